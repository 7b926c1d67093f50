#include "gui/base/scroll_column.hpp"

#include <QEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace tamso {

namespace {

// The least height the area settles for: a few lines of a form, so that a
// column never collapses to nothing.
constexpr int LEAST_HEIGHT = 80;

class ColumnScroll : public QScrollArea {
public:
    ColumnScroll() {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
        viewport()->setAutoFillBackground(false);
    }

    QSize sizeHint() const override {
        const QWidget* w = widget();
        if (!w) return QScrollArea::sizeHint();
        const QSize hint = w->sizeHint().expandedTo(w->minimumSizeHint());
        return {hint.width() + _bar_room(), hint.height()};
    }

    QSize minimumSizeHint() const override {
        const QWidget* w = widget();
        if (!w) return QScrollArea::minimumSizeHint();
        const int width = std::max(w->minimumSizeHint().width(), w->sizeHint().width());
        return {width + _bar_room(), std::min(LEAST_HEIGHT, w->minimumSizeHint().height())};
    }

protected:
    bool event(QEvent* e) override {
        // The column's own size changed (a text, a shown field): the area
        // follows, as the column's layout would have.
        if (e->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::event(e);
    }

    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == widget() && e->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(o, e);
    }

private:
    int _bar_room() const { return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this); }
};

}  // namespace

QScrollArea* scroll_column(QLayout* column) {
    auto* area = new ColumnScroll;
    auto* inner = new QWidget;
    inner->setAutoFillBackground(false);
    inner->setLayout(column);
    // The column's margins are the area's: it sits where the column sat.
    column->setContentsMargins(0, 0, 0, 0);
    area->setWidget(inner);
    inner->installEventFilter(area);
    return area;
}

}  // namespace tamso
