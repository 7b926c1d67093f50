/*
 * Words the two messages about a pulse run's pace: one decided from the requested timing, one
 * built from what the train achieved. Both take seconds and print milliseconds, and neither
 * changes the interval or logs anything itself.
 */
#include "gui/tabs/pace_warnings.hpp"

#include <cmath>

#include "core/num_text.hpp"
#include "pulse/pulse_core.hpp"

namespace tamso::pace_warnings {

namespace {

std::string ms_g(double seconds) { return fmt_g(seconds * 1000.0); }

}  // namespace

std::optional<std::string> interval_warning(double interval_s, double pulse_s, double settle_s, double read_s,
                                            const std::string& what_runs) {
    const double need = minimum_interval_s(pulse_s, settle_s, read_s);
    // A NaN on either side makes this comparison false, so the warning is then given.
    if (interval_s >= need) return std::nullopt;
    return "⚠ Pulse interval " + ms_g(interval_s) + " ms cannot hold one step: " + ms_g(pulse_s) + " ms pulse + " +
           ms_g(settle_s) + " ms settle + about " + fmt_fixed(read_s * 1000.0, 0) + " ms for the reading = " +
           fmt_fixed(need * 1000.0, 0) + " ms. " + what_runs +
           " as fast as it can, count the late steps and save both numbers — the interval is NOT silently changed.";
}

std::string late_warning(double requested_s, double achieved_s, std::int64_t late, const std::string& consequence) {
    // NaN is tested before formatting, so an unmeasured mean reads "n/a" with no unit; 0.0123 s
    // reads "12 ms".
    const std::string achieved = std::isnan(achieved_s) ? "n/a" : fmt_fixed(achieved_s * 1000.0, 0) + " ms";
    return "⚠ " + std::to_string(late) + " pulse(s) started late. Requested " + ms_g(requested_s) +
           " ms between pulses, achieved " + achieved + " mean. " + consequence;
}

}  // namespace tamso::pace_warnings
