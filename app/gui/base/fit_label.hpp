// A label whose text never sets the width of the window it is in.
//
// A plain QLabel asks its layout for at least the width of its text: a long
// reading, status or summary written into it during a run widens its column
// and, once that is more than the window has, the window itself, which then
// stays wider on every tab. A FitLabel asks for a few characters at least:
// a text wider than the room its layout gives it is drawn cut at its end with
// "…", and while it is cut the whole text is the label's tool tip.
//
// The label sits in a room of its own, and the room is what goes into a
// layout (room()). The room asks for the width of the widest text the label
// has shown or was held for (hold()) and settles for a few characters; a new
// text no wider than that redraws the label alone and never lays the window
// out again.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

namespace tamso {

class FitLabel : public QLabel {
    Q_OBJECT
public:
    explicit FitLabel(const QString& text = QString());

    // The widget to put into a layout in the label's place.
    QWidget* room() const { return _room; }
    // Asks the layout for room for `widest` and for the text shown now, and
    // never for less than asked before. Measured once for each widest text.
    void hold(const QString& widest);
    // The width the room asks its layout for (the least it settles for is
    // a few characters).
    int wanted_width() const { return _wanted; }
    // True while the text is wider than the label and drawn cut.
    bool cut() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The text as drawn in the label's width, each line cut where it must be.
    QString _shown() const;
    // The tool tip follows whether the text is cut: the whole text while it
    // is, the label's own tool tip otherwise.
    void _sync_tip();
    int _text_width(const QString& text) const;

    QWidget* _room;
    QString _held;
    int _wanted = 0;
    bool _tip_is_text = false;
    QString _own_tip;  // the tool tip it had before its text was its tool tip
};

}  // namespace tamso
