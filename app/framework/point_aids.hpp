// What an engine calls around its points: the per-point dwell, the soak
// after a large step, the read priming, the firmware error queue (its drain
// and the texts of what it held) and the per-run output-follow tracker.
// No window code in here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/smu_driver.hpp"
#include "framework/follow_check.hpp"
#include "framework/run_control.hpp"

namespace tamso {

// The events of a run (framework/measure_core.hpp).
class Reporter;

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

// The closing drain of a run: the entries drain_errors returns, and whether
// the queue could not be read because the unit had stopped answering, so
// that what it held is not known: a query of the drain left unanswered,
// refused or cut by the run's stop (QueryInterrupted), or the session's latest query left
// unanswered (a time-out, or a stop that cut it short), in which case
// nothing is asked: each question would wait out its own time-out. Entries
// read ahead of the drain (TamsoSession::hold_errors) are taken either way.
// Why the queue could not be read, for the text that says so.
enum class UnreadWhy {
    none,
    // A question went out and got no answer within its time (the drain's
    // own, or the session's latest, so that the drain asked nothing).
    unanswered,
    // Not asked: the session was out of step with the unit (a reply it
    // owed had not come), so no question could go out.
    out_of_step,
    // Not asked: the run's stop let no further question go out.
    stopped,
    // Asked, and ended by the run's stop before an answer came in its time.
    cut,
    // Not asked: the unit answered with another identity than its own.
    identity_changed,
};
struct RunErrors {
    std::vector<std::string> entries;
    bool unread = false;
    UnreadWhy why = UnreadWhy::none;
};
RunErrors drain_run_errors(const DriverPtr& driver, std::int64_t limit = 16);

// Empties the queue before a run's own settings go out, so that what an
// earlier activity left there is not blamed on this run, and says what it
// cleared through rep.info: "Cleared N stale firmware error(s) from before
// the <what>: a; b". Nothing is said for an empty queue.
void clear_stale_errors(const DriverPtr& driver, Reporter& rep, const std::string& what);
// At the end of a run: what the firmware queued during it (a refused
// setting, a safety trip), through rep.error: "Firmware reported error(s)
// during the <what> — some points may be invalid:" and one "\n  " + entry
// per entry. Nothing for an empty queue. A queue that could not be read
// (drain_run_errors) is said through rep.info (unread_errors_text).
void report_run_errors(const DriverPtr& driver, Reporter& rep, const std::string& what);
// What report_run_errors says of a drain already made.
void report_drained_errors(const RunErrors& errs, Reporter& rep, const std::string& what);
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
// "Firmware error queue not read at the end of the <what>: " + what
// happened (UnreadWhy) + ", so any error(s) it queued are not reported."
std::string unread_errors_text(const std::string& what, UnreadWhy why);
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
