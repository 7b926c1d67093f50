/*
 * Applies each change at once but spaces out the repaints. A gate object, found again by name
 * among the widget's direct children, remembers when the widget last drew and keeps its updates
 * off until the frame is over. Label sizing is separate and keeps its memory in a dynamic property
 * of the label.
 */
#include "gui/frame_gate.hpp"

#include <QElapsedTimer>
#include <QTimer>
#include <QVariant>

#include <algorithm>

namespace tamso {

namespace {

// Kept as a child of the widget it gates, so it lives and dies with it.
class FrameGate : public QObject {
public:
    static constexpr const char* NAME = "tamso_frame_gate";

    explicit FrameGate(QWidget* widget) : QObject(widget), _widget(widget) {
        setObjectName(QString::fromLatin1(NAME));
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        connect(&_timer, &QTimer::timeout, this, [this] {
            _drawn.start();
            _widget->setUpdatesEnabled(true);  // one update of all that changed
        });
    }

    void change(const std::function<void()>& fn) {
        // Updates are already off and the pending timeout will show this change too; restarting
        // the timer here would let a fast stream postpone the paint for ever.
        if (_timer.isActive()) {
            fn();
            return;
        }
        if (!_drawn.isValid() || _drawn.elapsed() >= GATE_FRAME_MS) {
            _drawn.start();
            fn();
            return;
        }
        _widget->setUpdatesEnabled(false);
        fn();
        // With 5 ms gone since the last draw the timer gets 16 - 5 = 11 ms; the max covers a
        // change that itself outlasts the frame.
        _timer.start(static_cast<int>(std::max<qint64>(0, GATE_FRAME_MS - _drawn.elapsed())));
    }

private:
    QWidget* _widget;
    QElapsedTimer _drawn;
    QTimer _timer;
};

}  // namespace

void hold_label_size(QLabel* label, const QString& widest) {
    // Measured once for each widest text: a run asks at every point.
    static const char* const HELD_FOR = "tamso_held_for";
    if (label->property(HELD_FOR).toString() == widest) return;
    label->setProperty(HELD_FOR, widest);
    const QMargins m = label->contentsMargins();
    const int need = label->fontMetrics().horizontalAdvance(widest) + m.left() + m.right() + 2 * label->margin() + 2;
    const bool fixed = label->minimumWidth() == label->maximumWidth() && label->minimumHeight() == label->maximumHeight();
    if (fixed && label->maximumWidth() >= need) return;
    const QSize hint = label->sizeHint();
    const int width = std::max({need, hint.width(), fixed ? label->maximumWidth() : 0});
    label->setFixedSize(width, std::max(hint.height(), fixed ? label->maximumHeight() : 0));
}

void draw_at_frame_rate(QWidget* widget, const std::function<void()>& change) {
    auto* gate = dynamic_cast<FrameGate*>(
        widget->findChild<QObject*>(QString::fromLatin1(FrameGate::NAME), Qt::FindDirectChildrenOnly));
    if (!gate) gate = new FrameGate(widget);
    gate->change(change);
}

}  // namespace tamso
