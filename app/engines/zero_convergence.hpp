// Zero convergence: watches each channel's zero current at 0 V on the 1 µA
// range until its drift is small and known to be small, then captures it
// once with one re-zero per channel.
//
// Settling is judged by a least-squares fit over a window of readings, never
// by consecutive differences: a fast read scatters by as much as the drift
// being looked for, and the noise has no direction. Settled means the fitted
// drift is small (SETTLE_BAND_NA) and its standard error is small too
// (SETTLE_ERR_BAND_NA), both in nA moved across one WINDOW_S window.
//
// Units: currents in nA, drift rates in nA per minute, times in seconds.
//
// This unit holds the statistics, the outcome record with its failure
// messages, and the watch itself as a plain function over the channel
// drivers; the Qt worker thread (gui/window/zero_worker) only runs it and turns its
// events into signals.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"

namespace tamso {

// ---- Tunables (in the module's own namespace: other modules have their own
// MIN_SAMPLES) ------------------------------------------------------------------
namespace zero_convergence {
inline constexpr double SENSE_RANGE_A = 1e-6;
inline constexpr double SAMPLE_PERIOD_S = 2.0;
inline constexpr double WINDOW_S = 50.0;
inline constexpr std::size_t MIN_SAMPLES = 20;
inline constexpr double SAMPLE_NPLC = 10.0;
inline constexpr double SETTLE_BAND_NA = 0.5;
inline constexpr double SETTLE_ERR_BAND_NA = 0.75;
inline constexpr double MIN_DURATION_S = 20;
inline constexpr double TIMEOUT_S = 300;
inline constexpr double EXTEND_ONCE_S = 60;
inline constexpr double ABS_LIMIT_NA = 10.0;
inline constexpr double LOG_INTERVAL_S = 15;
}  // namespace zero_convergence

// ---- Statistics ----------------------------------------------------------------------

// A drift fit: (slope, standard error of the slope), both in nA per minute.
// The no-fit pair (0, +inf) marks a fit that cannot be decided.
struct DriftFit {
    double slope = 0.0;
    double stderr_ = std::numeric_limits<double>::infinity();
    bool operator==(const DriftFit&) const = default;
};
inline constexpr DriftFit NO_FIT{};

// Least squares over (times in s, values in nA), centred on the means, with
// compensated sums. The no-fit pair for fewer than three samples or times
// without spread.
DriftFit drift_fit(const std::vector<double>& times, const std::vector<double>& values);
// The nA moved across one regression window at rate_per_min: |r|·WINDOW_S/60.
double moved_na(double rate_per_min);
// Small drift and small standard error (both strict); never for stderr +inf.
bool is_settled(double slope_per_min, double stderr_per_min);

// ---- Outcome ---------------------------------------------------------------------------

// Failure reason to the operator's message, in table order.
const std::vector<std::pair<std::string, std::string>>& FAIL_MESSAGES();
// The message of a reason; no value for a reason not in the table.
std::optional<std::string> fail_message(const std::string& reason);

// What a channel's re-zero gave: the applied correction in nA, or the reason
// it applied none ("RATE", "ABS", "FAIL", "parse", "unknown", "error").
using Captured = std::variant<double, std::string>;

// The outcome of one zero run. Maps are keyed by channel number, in the
// order of the channel list.
struct ZeroResult {
    bool converged = false;
    std::int64_t iterations = 0;
    double duration_s = 0.0;
    double baseline_nA = 0.0;
    std::vector<std::pair<int, double>> settled_nA;
    std::int64_t n_averaged = 0;
    std::vector<std::pair<int, Captured>> captured;
    std::optional<std::string> fail_reason;
};

// Channels whose re-zero applied nothing, with the reason, in list order.
std::vector<std::pair<int, std::string>> rezero_failures(const ZeroResult& r);
// The warning for one such channel, as a template with {ch} and {why}
// (for translation), and filled: "⚠ Ch. A: the re-zero applied nothing (RATE) — ..."
std::string rezero_failure_template();
std::string rezero_failure_line(int ch, const std::string& reason);

// One pass of a zero run, for the live plot.
struct ZeroSampleChannel {
    int ch = 0;
    std::optional<double> zero_nA;
    double drift_per_min = 0.0;
    double drift_err = std::numeric_limits<double>::infinity();
    bool settled = false;
};
struct ZeroSample {
    double elapsed = 0.0;
    std::int64_t iteration = 0;
    std::vector<ZeroSampleChannel> channels;
};

// One channel's window of readings (time in s, zero in nA), oldest first.
using ZeroWindow = std::vector<std::pair<double, double>>;
// Appends a reading, then drops the oldest while the window holds more than
// MIN_SAMPLES and the oldest is more than WINDOW_S older than t (both strict).
void push_zero_reading(ZeroWindow& w, double t, double value);

// The working state of a watch, by position in the channel list.
using ZeroLast = std::vector<std::optional<double>>;
using ZeroFits = std::vector<DriftFit>;

// One re-zero per channel, in order; an error of the call counts as "error".
std::vector<std::pair<int, Captured>> capture_zero(const DriverList& chans);
// Why a watch did not settle: "dut_current", "warmup", "noise" or "timeout".
std::string classify_zero(const ZeroLast& last, const ZeroFits& fit);
// "  zero settling 45s: Ch. A +1.204nA drift -0.38±0.11nA/min | Ch. B — drift —"
std::string zero_progress_line(double elapsed, const std::vector<int>& channels,
                               const ZeroLast& last, const ZeroFits& fit);
// The outcome record; `channels` gives the channel number of each position of `last`.
ZeroResult zero_result(bool converged, std::int64_t it, double dur, const ZeroLast& last,
                       std::optional<std::string> reason,
                       std::vector<std::pair<int, Captured>> applied = {},
                       std::vector<std::pair<int, double>> settled = {},
                       std::int64_t n_averaged = 0);
// Rounds to `decimals` on the exact binary value, ties to even (45.25 -> 45.2).
double round_half_even(double v, int decimals);

// ---- The watch ----------------------------------------------------------------------------

// What the watch reports while it runs, and where its time comes from.
struct ZeroWatchIo {
    // Monotonic seconds (any origin).
    std::function<double()> clock;
    std::function<void(std::int64_t elapsed_s, std::int64_t iteration)> on_tick;
    std::function<void(const ZeroSample&)> on_sample;
    std::function<void(const std::string&)> on_progress;
    // A failure the operator must see (a red log line).
    std::function<void(const std::string&)> on_failure;
    // Once the run has stopped (settled, past its deadline, stopped or
    // failed), just before the teardown's commands go out; at most once.
    std::function<void()> before_teardown;
};

// Waits `seconds` in 50 ms steps of ctl.msleep, returning early once
// ctl.aborted(); 0 or less returns at once.
void interruptible_sleep(RunControlBase& ctl, const std::function<double()>& clock, double seconds);

// The whole run over the present channels (empty slots already removed):
// prepare (range, NPLC, 0 V, output on), prime, watch until settled, past the
// deadline or aborted, capture when settled, then tear down (every output
// off, each range and NPLC put back). The outcome is returned; an error
// outside the guarded steps passes out after the teardown.
ZeroResult run_zero_convergence(const DriverList& chans, RunControlBase& ctl, const ZeroWatchIo& io);

}  // namespace tamso
