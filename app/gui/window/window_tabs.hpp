// The window's tab widget, whose bar shows every visible tab whole.
//
// Twelve tab titles are wider together than the bar has room for at the
// window's size: the widget's own bar would cut the titles it reaches and
// put the rest behind scroll arrows. This bar first draws its tabs with less
// space around each title, then in a smaller font, a step at a time, until
// every visible tab fits the widget's width; only where even its least
// font cannot make them fit do the scroll arrows come back.
#pragma once

#include <QFont>
#include <QStringList>
#include <QTabWidget>

namespace tamso {

class WindowTabs : public QTabWidget {
    Q_OBJECT
public:
    explicit WindowTabs(QWidget* parent = nullptr);

    // The least font the bar is drawn in, as a share of the widget's own.
    static constexpr double LEAST_FONT_SCALE = 0.7;

    // Chooses the bar's spacing and font for the widget's width and the
    // tabs now visible (done again whenever either changes).
    void fit_bar();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class FitTabBar;
    bool _fitting = false;
    int _fit_width = -1;
    QStringList _fit_titles;
    QFont _fit_font;
};

}  // namespace tamso
