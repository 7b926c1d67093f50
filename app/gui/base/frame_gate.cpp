#include "gui/base/frame_gate.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QPointer>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tamso {

namespace {

// The time this thread has run, in milliseconds: what a frame costs the
// thread, whatever else the machine does meanwhile.
double thread_run_ms() {
#ifdef CLOCK_THREAD_CPUTIME_ID
    timespec t{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0)
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
#endif
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch());
}

// A tick at the event loop's next turn.
const QEvent::Type FRAME_TICK = static_cast<QEvent::Type>(QEvent::registerEventType());
// Posted after a tick behind the paint it caused: the frame's cost is known.
const QEvent::Type FRAME_PAINTED = static_cast<QEvent::Type>(QEvent::registerEventType());

// The helper of kind T kept as owner's child, made on first use: it lives
// and dies with its owner, and a run asks for it at every point, so it is
// found by a name made once rather than through a property by name.
template <class T, class Owner>
T* attached(Owner* owner) {
    static const QString name = QString::fromLatin1(T::NAME);
    if (auto* found = dynamic_cast<T*>(owner->template findChild<QObject*>(name, Qt::FindDirectChildrenOnly)))
        return found;
    auto* made = new T(owner);
    made->setObjectName(name);
    return made;
}

// Holds a widget's updates off until the next tick.
class FrameGate : public QObject {
public:
    static constexpr const char* NAME = "tamso_frame_gate";

    explicit FrameGate(QWidget* widget) : QObject(widget), _widget(widget) {}

    void change(const std::function<void()>& fn) {
        FrameClock& clock = FrameClock::instance();
        if (!clock.asked(this)) {
            _widget->setUpdatesEnabled(false);
            clock.ask(this, [this] { _widget->setUpdatesEnabled(true); });  // one update of all that changed
        }
        fn();
    }

private:
    QWidget* _widget;
};

}  // namespace

FrameClock& FrameClock::instance() {
    static QPointer<FrameClock> clock;
    if (!clock) clock = new FrameClock(QCoreApplication::instance());
    return *clock;
}

FrameClock::FrameClock(QObject* parent) : QObject(parent) {
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
}

int FrameClock::interval_after(double cost_ms) {
    if (!(cost_ms > 0)) return GATE_FRAME_MS;
    const double ms = std::ceil(cost_ms / GATE_FRAME_DUTY);
    return static_cast<int>(std::clamp(ms, double(GATE_FRAME_MS), double(GATE_FRAME_MAX_MS)));
}

void FrameClock::ask(QObject* owner, std::function<void()> due, Stage stage) {
    for (Ask& a : _asks)
        if (a.owner.data() == owner) {
            a.due = std::move(due);
            a.stage = stage;
            return;
        }
    // A destroyed owner's ask is dropped here, or skipped at the tick.
    drop(nullptr);
    _asks.push_back({owner, std::move(due), stage});
    _schedule();
}

bool FrameClock::asked(const QObject* owner) const {
    return std::any_of(_asks.begin(), _asks.end(), [&](const Ask& a) { return a.owner.data() == owner; });
}

void FrameClock::drop(const QObject* owner) {
    _asks.erase(std::remove_if(_asks.begin(), _asks.end(), [&](const Ask& a) { return a.owner.data() == owner; }),
                _asks.end());
}

void FrameClock::set_cost_clock(std::function<double()> clock) {
    _cost_clock = std::move(clock);
    _cost_ms = 0;
    _interval_ms = GATE_FRAME_MS;
    _tick_ran_at = _cost_now();
}

double FrameClock::_cost_now() const { return _cost_clock ? _cost_clock() : thread_run_ms(); }

void FrameClock::_schedule() {
    if (_asks.empty() || _tick_posted || _timer.isActive()) return;
    const qint64 since = _last_tick.isValid() ? _last_tick.elapsed() : _interval_ms;
    if (since < _interval_ms) {
        _timer.start(static_cast<int>(_interval_ms - since));
        return;
    }
    // A frame has passed: the tick comes at the event loop's next turn,
    // after the events in hand (so that they are all in the frame) and
    // ahead of the paint of what they changed (so that one paint shows all).
    _tick_posted = true;
    QCoreApplication::postEvent(this, new QEvent(FRAME_TICK));
}

void FrameClock::_run_stage(Stage stage) {
    std::vector<Ask> now;
    for (auto it = _asks.begin(); it != _asks.end();) {
        if (it->stage == stage) {
            now.push_back(std::move(*it));
            it = _asks.erase(it);
        } else {
            ++it;
        }
    }
    for (Ask& a : now)
        if (a.owner) a.due();  // skipped when the owner is gone, an earlier call of this tick too
}

void FrameClock::_tick() {
    _timer.stop();
    if (_asks.empty()) return;
    _last_tick.start();
    // A call may run an event loop of its own: the asks made meanwhile get
    // ticks of their own inside it.
    _run_stage(Stage::events);
    // What the events cost is the run's own work, due whatever the frame
    // rate; the frame's cost is the drawing from here on.
    _tick_ran_at = _cost_now();
    _run_stage(Stage::draw);
    // The paint this tick asked for is posted at low priority; this comes
    // after it.
    if (!_measuring) {
        _measuring = true;
        QCoreApplication::postEvent(this, new QEvent(FRAME_PAINTED), Qt::LowEventPriority);
    }
    // What was asked of the next frame (or of this one, after its stage
    // had run) waits a whole interval.
    _timer.stop();
    _schedule();
}

bool FrameClock::event(QEvent* e) {
    if (e->type() == FRAME_TICK) {
        _tick_posted = false;
        _tick();
        return true;
    }
    if (e->type() != FRAME_PAINTED) return QObject::event(e);
    _measuring = false;
    const double cost = _cost_now() - _tick_ran_at;
    // Dearer frames space the next ones at once; cheaper ones bring them
    // closer again step by step, so one quick frame does not undo the pacing.
    _cost_ms = cost > _cost_ms ? cost : 0.75 * _cost_ms + 0.25 * cost;
    _interval_ms = interval_after(_cost_ms);
    if (_timer.isActive()) {
        _timer.stop();
        _schedule();
    }
    return true;
}

void draw_at_frame_rate(QWidget* widget, const std::function<void()>& change) {
    attached<FrameGate>(widget)->change(change);
}

}  // namespace tamso
