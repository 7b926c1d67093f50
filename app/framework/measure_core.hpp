// The run infrastructure every measurement goes through, whoever starts it:
// the run control (stop request and wait), the reporter interface (the events
// a run sends out), the console reporter, the output teardown, the
// die-temperature samples and the run wrapper; the per-point dwell, the soak
// after a large step, the read priming and the firmware error drain; the
// per-run output-follow tracker; and the console interrupt (Ctrl-C) of a
// command-line run. No window code in here.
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
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/follow_check.hpp"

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
};

// The longest an abortable wait keeps sleeping after a stop was requested.
inline constexpr double ABORT_WAKE_MS = 20.0;

// The precise end of a timed wait. A sleep of the system ends some tens of
// microseconds after its deadline, more on a busy machine, which is most of
// the error of a 1 ms pulse or tick. So every wait_unless_aborted sleeps to
// wait_precision_s() before its deadline and waits the rest actively,
// asking aborted() as it goes.
double wait_precision_s();
// The clock the waits run on: steady, in seconds.
double wait_clock_s();
// Waits actively until `deadline_s` (wait_clock_s) or until ctl is aborted.
void finish_wait(const RunControlBase& ctl, double deadline_s);
namespace detail {
// Sets the active stretch (0: sleeps alone); no value restores the default.
// For the timing benchmark, which compares the two.
void set_wait_precision_s(std::optional<double> seconds);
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
// While a session is set here, the handler also wakes that session's query
// waiting for its reply (TamsoSession::interrupt), so that a stop never
// waits out a reply time-out before the teardown. nullptr clears it; the
// clearing call returns only once no handler can still be using the session
// it replaced. One session at a time; clear it before the session goes.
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

// ---- Reporter ----------------------------------------------------------------------

// The events of a run. Each operation does nothing by default, so an
// implementation overrides only what it needs. Called on the run's thread.
class Reporter {
public:
    virtual ~Reporter() = default;
    // One measured point.
    virtual void point(const PointRecord& pt) { (void)pt; }
    // A new sweep (a new trace of a plot) begins.
    virtual void sweep_started(std::int64_t sweep) { (void)sweep; }
    // Progress, for a bar or a percentage.
    virtual void progress(std::int64_t current, std::int64_t total) { (void)current; (void)total; }
    // Something went wrong; the run may go on.
    virtual void error(const std::string& message) { (void)message; }
    // A status line worth putting in the log.
    virtual void info(const std::string& message) { (void)message; }
};

// A reporter for a terminal: one line per event, each flushed at once.
class ConsoleReporter : public Reporter {
public:
    struct Field {
        const char* key;
        const char* format;  // "{}" plain form, or "{:[+]W[.P](d|f|e)}"
    };
    // The console format of a PointRecord, in this order.
    static const std::array<Field, 18> FIELDS;

    // `stream` null means standard error. Points go to standard error so that
    // the command line's standard output stays free for machine output.
    explicit ConsoleReporter(bool quiet = false, std::ostream* stream = nullptr);

    // The console line of one point: "  " + items joined by "  ", or
    // "  (no fields)".
    static std::string format_point(const PointRecord& pt);

    void point(const PointRecord& pt) override;            // unless quiet
    void sweep_started(std::int64_t sweep) override;        // "-- sweep N --", unless quiet
    void progress(std::int64_t current, std::int64_t total) override;  // nothing
    void error(const std::string& message) override;        // "ERROR: " + message
    void info(const std::string& message) override;         // "info: " + message

    bool quiet;
    std::ostream* stream;

private:
    // Writes text and one line feed, then flushes; a stream that fails
    // throws Error("console write failed"), or KeyboardInterrupt(SIGPIPE)
    // when its reader has gone (raise_write_failure).
    void _w(const std::string& text);
};

// ---- Teardown and temperature samples ----------------------------------------------------

// Turns the output of every present channel off, channel 1 first, then asks
// each channel whether its output is off (is_output_on). A channel whose
// output-off fails (port gone) does not stop the others. A channel that
// cannot be confirmed off - its write failed, the question got no answer,
// or the answer was "on" - is reported through rep->error, when rep is
// given, as "⚠ Ch. A: output off not confirmed: Type: message" (or "...: the
// instrument reports the output still on"), after every channel has been
// tried. Without rep nothing is reported. Never throws for a driver's failure.
void cleanup_outputs(const ChannelDrivers& drivers, Reporter* rep = nullptr);

// How long a teardown query may wait once the instrument has gone silent.
inline constexpr double TEARDOWN_SILENT_TIMEOUT_S = 1.0;
// The time-out of the teardown's own queries: TEARDOWN_SILENT_TIMEOUT_S
// after a query of the run's session has timed out (a silent instrument
// would otherwise cost a full time-out per question), else none (the
// session's default).
std::optional<double> teardown_timeout(const ChannelDrivers& drivers);

// Reads the die temperature from the first present channel and hands it,
// no value included, to `note`. No driver: `note` is not called. Never
// throws (a failed read leaves `note` uncalled). Each query of the reading
// waits `timeout` (none: the session's default).
void sample_ambient(const ChannelDrivers& drivers,
                    const std::function<void(std::optional<double>)>& note,
                    std::optional<double> timeout = std::nullopt);

// ---- Run wrapper --------------------------------------------------------------------------

// The run wrapper every run goes through. In order:
//  1. reset the ambient record; 2. start temperature sample;
//  3. hold the 1 ms system timer for steps 4-5;
//  4. call body; an ordinary failure is reported once through rep.error
//     (failure_report) and makes the result false;
//  5. teardown, whatever happened: cleanup when given, else every present
//     channel's output off and confirmed; end temperature sample (short
//     time-outs once the instrument has gone silent); then, for the default
//     teardown, one rep.error per channel not confirmed off (as
//     cleanup_outputs words it); the ambient warning, when there is one,
//     through rep.info;
//  6. release the timer; 7. return whether body returned normally.
// An abort does not change the result. A body ended by a QueryInterrupted
// (a query cut short by a stop) is not a failure either: with a console
// interrupt pending it leaves as that KeyboardInterrupt, after the
// teardown; when the run was aborted it counts as the abort. A
// KeyboardInterrupt is not
// reported: the teardown runs in full and it is rethrown. A cleanup that
// throws ends the teardown there and its error leaves the wrapper; so does
// a reporter that throws from error (after the full teardown) or from info,
// unless an interrupt or an earlier reporter failure is already leaving,
// which then goes on.
bool run_measurement(RunControlBase& ctl, const ChannelDrivers& drivers, Reporter& rep,
                     const std::function<void()>& body,
                     const std::function<void()>& cleanup = {});

// The failure report of run_measurement: the first line "Type: message",
// then a trace of our own (C++ keeps no trace of a thrown exception): the
// calls named in `frames`, outermost first, and the dynamic type that was
// thrown, closed by the first line again. Every line ends with a line feed:
//     "ValueError: bad step\n"
//     "Traceback (most recent call last):\n"
//     "  in run_measurement\n"
//     "  in <body>\n"
//     "  raised as tamso::ValueError\n"
//     "ValueError: bad step\n"
std::string failure_report(const std::exception& e, const std::vector<std::string>& frames);

// ---- Settling, soak, priming, error drain ----------------------------------------------------

using DriverPtr = std::shared_ptr<DriverVSMU>;
using DriverList = std::vector<DriverPtr>;

// The fixed per-point dwell, cut into waits of at most 20 ms (at least 1 ms,
// whole milliseconds) so that an abort is seen within one chunk. Returns the
// milliseconds actually elapsed; 0.0 at once for no value, 0 or less.
double settle_point(RunControlBase& ctl, std::optional<double> ms);

// The adaptive soak after a large step: reads and discards the channel's
// current until 3 successive differences lie within max(abs_tol,
// rel_tol*|I|), the budget is spent, an abort is seen, a reading fails or a
// reading is a missing value. Returns (elapsed ms, readings taken).
std::pair<double, std::int64_t> soak_until_stable(RunControlBase& ctl, const DriverPtr& driver,
                                                  double settle_ms = 25, double abs_tol = 5e-10,
                                                  double rel_tol = 0.02,
                                                  std::int64_t stable_reads = 3,
                                                  double max_ms = 2000);

// Waits settle_ms (a plain msleep), then n passes of one discarded read_iv of
// every present driver in list order; failed reads are swallowed.
void prime_reads(RunControlBase& ctl, const DriverList& drivers, double settle_ms = 50,
                 std::int64_t n = 1);
void prime_reads(RunControlBase& ctl, const ChannelDrivers& drivers, double settle_ms = 50,
                 std::int64_t n = 1);
// prime_reads(ctl, {drv}) and prime_reads(ctl, {drain, gate}).
void prime_reads(RunControlBase& ctl, std::initializer_list<DriverPtr> drivers,
                 double settle_ms = 50, std::int64_t n = 1);

// Empties the firmware error queue: up to `limit` queries, stopping at an
// empty reply or one beginning "E000"; returns the other replies unchanged,
// oldest first. A failing query ends the drain quietly. Never throws.
std::vector<std::string> drain_errors(const DriverPtr& driver, std::int64_t limit = 16);

// Empties the queue before a run's own settings go out, so that what an
// earlier activity left there is not blamed on this run, and says what it
// cleared through rep.info: "Cleared N stale firmware error(s) from before
// the <what>: a; b". Nothing is said for an empty queue.
void clear_stale_errors(const DriverPtr& driver, Reporter& rep, const std::string& what);
// At the end of a run: what the firmware queued during it (a refused
// setting, a safety trip), through rep.error: "Firmware reported error(s)
// during the <what> — some points may be invalid:" and one "\n  " + entry
// per entry. Nothing for an empty queue.
void report_run_errors(const DriverPtr& driver, Reporter& rep, const std::string& what);
// The entries of such an error line (a run's "Firmware reported error(s)
// during the ..." report), oldest first; empty for any other message.
std::vector<std::string> run_error_entries(const std::string& message);
// The metadata note on what a run's error drain found: the codes in order
// (each entry up to its first comma), then " — some points may be invalid".
// No value for no entries.
std::optional<std::string> run_errors_note(const std::vector<std::string>& entries);

// The error text of a missing reading (the firmware's missing-reading value)
// at `where` ("at V_set=+0.200 V", "during cycle 5 (SET)"). The firmware
// answers that value both when its safety turned the output off (E402 or
// E403 queued) and for a reading beyond its range (nothing queued), so the
// queue is read once: up to 16 entries, each query waiting at most
// TEARDOWN_SILENT_TIMEOUT_S, the first unanswered one ending the look. What
// was read is handed back to the session (hold_errors), so that the run's
// own drain still reports it. With E402 or E403 queued, or when the queue
// could not be read: "Output auto-OFF " + where + trip_tail (trip_tail
// begins " — firmware safety tripped"). Otherwise "Reading over range " +
// where + " — no firmware safety trip (E402/E403) is queued. Choose a
// larger range or AUTO and retry." Never throws.
std::string missing_reading_text(DriverVSMU& driver, const std::string& where, const std::string& trip_tail);

namespace detail {
// "Cleared N stale firmware error(s) from before the <what>: a; b".
std::string cleared_text(const std::vector<std::string>& entries, const std::string& what);
// The header line followed by "\n  " + entry for each entry.
std::string listed_text(const std::string& header, const std::vector<std::string>& entries);
}  // namespace detail

// ---- Output-follow tracker -----------------------------------------------------------------------

// The per-run watch over labelled channels of commanded against monitored
// voltage, and of power direction. One tracker per run; feed it from one
// thread.
class FollowTracker {
public:
    FollowTracker() = default;

    // Records one point of one channel. Returns the follow warning the first
    // time that channel misses its commanded voltage, else no value; queues
    // power-direction lines for observations().
    std::optional<std::string> note(const std::string& label, double v_set, double v_mon,
                                    std::optional<double> i_meas = std::nullopt);
    // The lines queued since the last call, oldest first; empties the queue.
    std::vector<std::string> observations();
    // The metadata value "Voltage reached".
    std::string summary() const;

    // Per-label state, in the order in which each label was first noted.
    std::vector<FollowWatch> watches;
    std::vector<PowerWatch> power;
    std::vector<std::pair<std::string, double>> latest_v;

    const FollowWatch* watch(const std::string& label) const;

private:
    std::vector<std::string> _infos;
};

}  // namespace tamso
