// The run infrastructure every measurement goes through, whoever starts it:
// the reporter interface (the events a run sends out), the console
// reporter, the output teardown, the die-temperature samples and the run
// wrapper. It includes the run control and console interrupt
// (framework/run_control.hpp) and the per-point helpers
// (framework/point_aids.hpp), so that this one header serves every caller.
// No window code in here.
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
#include "framework/point_aids.hpp"
#include "framework/run_control.hpp"

namespace tamso {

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
// `stopped`: the run was stopped (teardown_timeout).
void cleanup_outputs(const ChannelDrivers& drivers, Reporter* rep = nullptr, bool stopped = false);

// Whether the latest query of a present channel's session went unanswered
// (its time-out ran out, or a stop cut it short).
bool instrument_silent(const ChannelDrivers& drivers);
// How long a teardown query may wait once the instrument has gone silent.
// A stop gives the question under way its own time and the session's
// overdue margin; what is left of the stop's bound after that is this
// (the first confirmation's attempt to bring the line back in step).
inline constexpr double TEARDOWN_SILENT_TIMEOUT_S = 0.5;
// How long a stopped run's confirmation waits on a unit not yet seen
// silent: the margin a late reply is given anywhere, so that a unit
// answering late but in order is confirmed, and one that went quiet
// between two readings does not hold the stop for a full reply wait.
inline constexpr double STOPPED_CONFIRM_S = TamsoSession::OVERDUE_MARGIN_S;
// The time-out of the teardown's own queries: TEARDOWN_SILENT_TIMEOUT_S
// after a query of the run's session has timed out (a silent instrument
// would otherwise cost a full time-out per question), else
// STOPPED_CONFIRM_S for a stopped run, else none (the session's default).
std::optional<double> teardown_timeout(const ChannelDrivers& drivers, bool stopped = false);

// Reads the die temperature from the first present channel and hands it,
// no value included, to `note`. No driver: `note` is not called. Never
// throws (a failed read leaves `note` uncalled). Each query of the reading
// waits `timeout` (none: the session's default).
// `stop`, when given, ends the burst of readings early (get_temperature).
void sample_ambient(const ChannelDrivers& drivers,
                    const std::function<void(std::optional<double>)>& note,
                    std::optional<double> timeout = std::nullopt,
                    const std::function<bool()>& stop = {});

// How long a stopped run's teardown may go on asking after its start:
// the outputs are turned off and confirmed and the error queue is read
// whatever the time; the end temperature takes its first reading when the
// unit answers, and further ones only while they end within this bound.
inline constexpr double STOP_TEARDOWN_S = 2.0;
// The `stop` of a burst of readings (get_temperature) that keeps it within
// `deadline_s` (wait_clock_s): true once the next reading, taking as long
// as the one before it, would end past the deadline. Asked before every
// reading after the first.
std::function<bool()> readings_within(double deadline_s);

// ---- Run wrapper --------------------------------------------------------------------------

// The run wrapper every run goes through. In order:
//  1. reset the ambient record; 2. start temperature sample, its burst
//     ended by a stop (the body is then not called: a stopped run asks
//     nothing more of the set-up);
//  3. hold the 1 ms system timer for steps 4-5;
//  4. call body; an ordinary failure is reported once through rep.error
//     (failure_report) and makes the result false;
//  5. teardown, whatever happened: cleanup when given, else every present
//     channel's output off and confirmed (after a stop, the sessions take
//     questions again - TamsoSession::accept_commands - and each
//     confirmation waits teardown_timeout's short wait for a stopped run:
//     a unit that went quiet between two readings must not hold the stop
//     for a full reply wait); where the body's own closing
//     drain did not run (a stop before or during the set-up, a failure on
//     a reply that did not come) the firmware's error queue
//     (drain_run_errors: nothing asked of a unit that has just left a
//     question unanswered); end temperature sample, unless the instrument
//     has just left a query unanswered (instrument_silent: the end then
//     stays not read), after a stop kept within STOP_TEARDOWN_S
//     (readings_within); then what the drain found, or why the queue was
//     not read (report_drained_errors, "run"); for the default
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

}  // namespace tamso
