// How a run is stopped and how it waits: the run control (stop request and
// the abortable waits), the precise end of a timed wait, and the console
// interrupt (Ctrl-C) of a command-line run. No window code in here.
//
// Run control in engines: every engine-facing function takes a
// RunControlBase&. RunControl is the headless implementation; the window's
// worker implements RunControlBase itself and passes *this.
//
// Console interrupt (command-line runs), in short:
//
//     install_console_interrupt();          // once, before the run
//     RunControl ctl;
//     try {
//         bool ok = run_measurement(ctl, drivers, rep, body);
//         ...
//     } catch (const KeyboardInterrupt&) {
//         // outputs are already off, the end temperature sampled and the
//         // timer released; end the command here
//     }
//
// After install_console_interrupt() the handler of SIGINT - and of SIGTERM,
// SIGHUP and SIGQUIT, which end a run the same way - only records the
// request (the signal's number and one byte on a self-pipe); SIGPIPE is
// ignored, so that a write to a closed pipe fails instead of killing the
// process with an output on. The request surfaces
// as a KeyboardInterrupt thrown from the next RunControl::aborted() or
// RunControl::msleep() (msleep wakes at once), from settle_point and
// soak_until_stable through those, and from the waits of run_ticks.
// KeyboardInterrupt is deliberately not a std::exception: code that swallows
// ordinary failures with `catch (const std::exception&)` lets it through, and
// run_measurement does not report it but runs its whole teardown and then
// rethrows it. Never swallow it with `catch (...)`.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "driver/smu_driver.hpp"

namespace tamso {

// ---- Run control -----------------------------------------------------------------

// The run-control interface: what engines, the settling waits and the tick
// scheduler rely on. One run control serves one run.
class RunControlBase {
public:
    virtual ~RunControlBase() = default;
    // Requests a stop; callable from any thread; never cleared.
    virtual void abort() = 0;
    // Whether a stop was requested.
    virtual bool aborted() const = 0;
    // A plain wait of ms milliseconds; it does not look at the abort flag and
    // does not return early on an abort. 0 or less returns at once.
    virtual void msleep(double ms) = 0;
    // A wait of `seconds` (none for 0 or less) that ends early once a stop is
    // requested: within ABORT_WAKE_MS of abort() from any thread. Every wait
    // of the engines and the framework that can last longer than that goes
    // through here, so that an Abort never leaves a bias on until the next
    // deadline. This default waits in chunks of at most ABORT_WAKE_MS
    // through msleep and asks aborted() before each; the run controls that
    // can be woken (RunControl, the window's worker) wake at once.
    virtual void wait_unless_aborted(double seconds);
    // What the run is waiting for now and at most how long (seconds from
    // now), so that a stop can say what it still waits for: a command whose
    // answer may take long (a zero-current search). An empty `what` ends the
    // note. The default keeps nothing. Engines use WaitNote.
    virtual void note_wait(const std::string& what, double at_most_s) {
        (void)what;
        (void)at_most_s;
    }
};

// Notes a wait of the run (RunControlBase::note_wait) for its scope.
class WaitNote {
public:
    WaitNote(RunControlBase& ctl, const std::string& what, double at_most_s) : _ctl(ctl) {
        _ctl.note_wait(what, at_most_s);
    }
    ~WaitNote() { _ctl.note_wait(std::string(), 0.0); }
    WaitNote(const WaitNote&) = delete;
    WaitNote& operator=(const WaitNote&) = delete;

private:
    RunControlBase& _ctl;
};

// The longest an abortable wait keeps sleeping after a stop was requested.
inline constexpr double ABORT_WAKE_MS = 20.0;

// Whether `e` is a command of the run that its stop cut short or refused: a
// QueryInterrupted (a query woken, a command not sent) once `ctl` is
// aborted. That is the abort, not a failure of the run: an engine that
// meets it goes on as after any other Abort, to its closing report and its
// result. (With the console interrupt pending, asking `ctl` throws that
// KeyboardInterrupt instead.)
bool stopped_by_abort(const RunControlBase& ctl, const std::exception& e);

// How a loop that calls back into its caller ends on the callback's error
// `e`; called while `e` is being handled. A command the stop cut short is
// the abort (`report.aborted`); any other error is kept in
// `report.callback_error` and ends the loop as the callback's
// (`report.stopped_by_callback`).
template <class Report>
void end_on_callback_error(const RunControlBase& ctl, const std::exception& e, Report& report) {
    if (stopped_by_abort(ctl, e)) {
        report.aborted = true;
    } else {
        report.callback_error = std::current_exception();
        report.stopped_by_callback = true;
    }
}

// Runs `steps` (an engine's loop of points) so that a command the stop cut
// short ends them as the abort does: what the engine does after its loop
// (its closing error report, its summary, its result) still follows. Any
// other failure, and a QueryInterrupted of a run not aborted, leaves as
// before.
template <class F>
void until_stopped(const RunControlBase& ctl, F&& steps) {
    try {
        steps();
    } catch (const std::exception& e) {
        if (!stopped_by_abort(ctl, e)) throw;
    }
}

// The precise end of a timed wait. A sleep of the system ends some tens of
// microseconds after its deadline, more on a busy machine, which is most of
// the error of a 1 ms pulse or tick. So every wait_unless_aborted sleeps to
// active_wait_s() before its deadline and waits the rest actively,
// asking aborted() as it goes.
double wait_precision_s();
// The active stretch the next wait may take: wait_precision_s(), or no more
// than ActiveWaitHold::HELD_STRETCH_S while ActiveWaitHold holds the full
// stretch off.
double active_wait_s();
// The clock the waits run on: steady, in seconds.
double wait_clock_s();
// Waits actively until `deadline_s` (wait_clock_s) or until ctl is aborted,
// after a sleep that was to end `active_s` (active_wait_s) before it. An
// active stretch that lost the processor (ActiveWaitHold::LOST_GAP_S), or
// whose sleep ended that long past the deadline, holds the active stretches
// of every wait off for a while; a sleep alone that ends late does not.
void finish_wait(const RunControlBase& ctl, double deadline_s, double active_s);

// When the waits' active stretch is worth taking. On a machine with more
// runnable threads than processors, a thread that keeps the processor for
// the whole stretch is the first the scheduler takes it from, and gets it
// back only after another thread's full time slice: a few milliseconds late,
// in some of every hundred waits, where a sleep alone, running only for the
// moment it takes to wake, is almost never preempted. So once an active
// stretch has lost the processor, the waits sleep nearly to their deadline
// for a while (HELD_STRETCH_S): half a second, twice as long each time the
// loss comes back within as long again after the hold's end (the contention
// lasting), up to 64 seconds, and half a second again after a quieter
// spell. Each try of the full stretch under lasting contention costs a late
// wait or two; a long hold keeps them rare, and costs no more than the
// precision of a sleep alone. A loss while the hold lasts (in the short
// stretch, or another thread's stretch begun before it) changes nothing. Fed with
// wait_clock_s times by the waits; one for the whole process, since the
// contention is the machine's.
class ActiveWaitHold {
public:
    // A gap this long between two readings of the clock in an active
    // stretch is the processor lost to another thread's time slice (some
    // milliseconds): longer than an interrupt takes, and than the latest a
    // sleep wakes on a quiet machine (a few tenths of a millisecond).
    static constexpr double LOST_GAP_S = 0.5e-3;
    static constexpr double HOLD_MIN_S = 0.5;
    static constexpr double HOLD_MAX_S = 64.0;
    // The stretch a wait still takes while the hold lasts: about what a
    // sleep takes to wake on a busy machine (a few tens of microseconds),
    // so that the wait wakes near its deadline and spins only the rest. A
    // sleep alone to the deadline ended exactly as late as a plain sleep,
    // never earlier; a stretch this short is a third as long for another
    // thread to preempt as the full one.
    static constexpr double HELD_STRETCH_S = 50e-6;

    // Whether an active stretch may begin at `now_s`.
    bool allows(double now_s) const { return now_s >= until_; }
    // An active stretch lost the processor; `now_s` is when it noticed.
    void lost(double now_s);
    // Until when active stretches are held off (-infinity before any loss).
    double until_s() const { return until_; }

private:
    double until_ = -std::numeric_limits<double>::infinity();
    double hold_ = 0.0;  // the last hold's length; 0 before the first
};
namespace detail {
// Sets the active stretch (0: sleeps alone); no value restores the default.
// For the timing benchmark, which compares the two.
void set_wait_precision_s(std::optional<double> seconds);
// Forgets every lost active stretch: the waits take theirs again. For tests.
void clear_active_wait_hold();
}  // namespace detail

// The run control of headless runs (command line, remote layer, tests).
// With the console interrupt installed, aborted(), msleep() and
// wait_unless_aborted() also throw KeyboardInterrupt once Ctrl-C was pressed
// (and set the abort flag); the waits wake at once for it.
class RunControl : public RunControlBase {
public:
    RunControl();
    ~RunControl() override;
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    void abort() override;
    bool aborted() const override;
    void msleep(double ms) override;
    // Wakes at once on abort() (a byte on a pipe of its own) and on Ctrl-C.
    void wait_unless_aborted(double seconds) override;

private:
    mutable std::atomic<bool> _abort{false};
    // abort() writes one byte here, which a wait in progress polls for; -1
    // when no pipe could be made (the wait then falls back to chunks).
    int _wake_r = -1;
    int _wake_w = -1;
};

// ---- Console interrupt ---------------------------------------------------------------

// A request to stop a command-line run from outside: the console's interrupt
// key, a termination signal, or a closed output stream (SIGPIPE). Not an
// ordinary error: not derived from std::exception (see the top of this
// header).
class KeyboardInterrupt {
public:
    explicit KeyboardInterrupt(int signal_number = 2 /* SIGINT */) : signal_number(signal_number) {}
    const char* what() const noexcept { return "KeyboardInterrupt"; }
    // The signal that asked for the stop.
    int signal_number;
};

// The signals that stop a command-line run the way Ctrl-C does.
inline constexpr std::array<int, 4> STOP_SIGNALS{2 /* SIGINT */, 15 /* SIGTERM */, 1 /* SIGHUP */,
                                                 3 /* SIGQUIT */};

// Installs the handler of the STOP_SIGNALS and ignores SIGPIPE (idempotent).
// The handler only records the first signal's number and writes one byte to
// a self-pipe.
void install_console_interrupt();
// Restores the dispositions that were in place before
// install_console_interrupt() and drops a pending request.
void uninstall_console_interrupt();
// For a write to a stream that has just failed: KeyboardInterrupt(SIGPIPE)
// when the reader of the pipe has gone (errno EPIPE), else Error(message).
[[noreturn]] void raise_write_failure(const std::string& message);
// While a session is set here, the handler also stops that session as the
// window's stop does, so that a stop never waits out a reply time-out
// before the teardown: the first stop holds every write but an output off
// (TamsoSession::hold_writes) and lets the query under way wait for its
// reply only until it is overdue (TamsoSession::stop_when_overdue); a
// further stop ends the query under way at once (TamsoSession::interrupt).
// The run wrapper's teardown takes questions again (run_measurement).
// nullptr clears it; the clearing call returns only once no handler can
// still be using the session it replaced. One session at a time; clear it
// before the session goes.
void set_console_interrupt_session(TamsoSession* session);
// Whether an interrupt is pending (not yet turned into a KeyboardInterrupt).
bool console_interrupt_pending();
// Throws KeyboardInterrupt (with the signal's number) when an interrupt is
// pending, consuming it.
void check_console_interrupt();
// Sleeps `seconds` (nothing for 0 or less). With the console interrupt
// installed the sleep wakes at once on Ctrl-C and throws KeyboardInterrupt;
// otherwise it is one plain sleep. It does not see a run control's abort:
// waits inside a run go through RunControlBase::wait_unless_aborted.
void interruptible_sleep(double seconds);

}  // namespace tamso
