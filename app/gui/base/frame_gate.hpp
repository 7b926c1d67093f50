// Drawing what changes point after point at most once a screen frame, on one
// clock for the whole window.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

namespace tamso {

// The shortest time between two frames.
inline constexpr int GATE_FRAME_MS = 16;
// The longest: however dear a frame, the picture stays live.
inline constexpr int GATE_FRAME_MAX_MS = 200;
// The share of the window's thread that drawing may take while changes flow.
// The thread's own picture must not hold back the readings it shows: on a
// fast run, a frame every 16 ms that costs a few milliseconds would slow the
// instrument's round trips measurably, so a dear frame spaces the next ones.
inline constexpr double GATE_FRAME_DUTY = 0.025;

// The window's one frame clock. Everything that changes point after point (a
// worker's events taken in, a plot's fit and redraw, a readout's numbers, a
// progress bar) asks for the next tick instead of keeping a timer of its
// own, so a frame's changes are made together and painted in one pass. A
// tick comes as soon as the event loop's turn comes when a frame has passed
// since the last one, else when it has. The frame (the tick and the paint
// that follows it) is timed from the drawing on, and the next one waits long
// enough that drawing stays within GATE_FRAME_DUTY of the thread: between
// GATE_FRAME_MS and GATE_FRAME_MAX_MS. Main thread only.
class FrameClock : public QObject {
public:
    // At a tick, the events of every worker are taken in first, so that the
    // drawing that follows shows them.
    enum class Stage { events, draw };

    // The clock of the running application (made on first use, a child of
    // the application object).
    static FrameClock& instance();

    // Runs `due` at the next tick, in its stage; a later ask of the same
    // owner before it replaces the earlier one. An ask made during a tick
    // runs in it when its stage is still to come, else at the next tick. An
    // owner destroyed before the tick is forgotten.
    void ask(QObject* owner, std::function<void()> due, Stage stage = Stage::draw);
    // Whether owner waits for a tick.
    bool asked(const QObject* owner) const;
    // Forgets owner's ask.
    void drop(const QObject* owner);
    // Runs every drawing ask now instead of at the next tick (the events
    // stage waits for its tick): what the window shows is then what it
    // holds, as a screenshot must be.
    void draw_now() { _run_stage(Stage::draw); }
    // The time between two ticks now, in milliseconds.
    int interval_ms() const { return _interval_ms; }
    // The interval after frames that cost `cost_ms` of the thread's time.
    static int interval_after(double cost_ms);
    // What a frame's drawing is timed by: the thread's run time in
    // milliseconds. Tests give a clock of their own, so that the pacing is
    // judged on known costs rather than on the machine's speed; an empty
    // function restores the thread's clock. Costs measured by one clock mean
    // nothing on another: the pacing starts afresh.
    void set_cost_clock(std::function<double()> clock);

protected:
    bool event(QEvent* e) override;

private:
    explicit FrameClock(QObject* parent);
    struct Ask {
        QPointer<QObject> owner;
        std::function<void()> due;
        Stage stage;
    };
    void _schedule();
    void _tick();
    void _run_stage(Stage stage);
    double _cost_now() const;

    std::vector<Ask> _asks;
    QTimer _timer;
    QElapsedTimer _last_tick;
    bool _tick_posted = false;
    bool _measuring = false;
    double _tick_ran_at = 0;  // the thread's run time when the last tick began drawing
    double _cost_ms = 0;
    int _interval_ms = GATE_FRAME_MS;
    std::function<double()> _cost_clock;
};

// Makes `change` to `widget` at once, so the widget always holds the
// latest state (its value, its text), but lets the change draw only at the
// next tick of the frame clock: until then the widget's updates are held
// off, and at the tick they are let go with one update. A widget that
// repaints itself on every change (a progress bar does) then costs one paint
// a frame, however fast the changes come.
void draw_at_frame_rate(QWidget* widget, const std::function<void()>& change);

}  // namespace tamso
