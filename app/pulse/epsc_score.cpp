/*
 * Lays out a pulse train as a list of onsets and later cuts the recorded trace at those onsets to
 * get two peak amplitudes and their ratio. The list from build_pulse_times is what
 * is_pulse_rightnow compares an instant with and what ppf_from_trace takes as window bounds, so
 * both need the same list. The other functions compare times with the tick grid, with small
 * tolerances because sums and quotients of decimal times are rarely exact in binary.
 */
#include "pulse/epsc_score.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/num_text.hpp"

namespace tamso {

std::vector<double> build_pulse_times(double pulse_start_s, std::int64_t n_pulses,
                                      double width_s, double delay_s) {
    std::vector<double> onsets;
    if (n_pulses <= 0) return onsets;
    onsets.reserve(static_cast<std::size_t>(n_pulses));
    const double period = width_s + delay_s;
    for (std::int64_t i = 0; i < n_pulses; ++i)
        onsets.push_back(pulse_start_s + static_cast<double>(i) * period);
    return onsets;
}

double onset_interval(double width_s, double delay_s) { return width_s + delay_s; }

bool is_pulse_rightnow(double current_time, const std::vector<double>& pulse_time_list,
                       double width_s) {
    const double eps = detail::EDGE_EPS_S;
    for (double onset : pulse_time_list) {
        // Without the nudge, onset 0.2 plus width 0.1 gives 0.30000000000000004, and a tick at 0.3
        // would still count as inside the pulse.
        if (onset - eps <= current_time && current_time < (onset + width_s) - eps) return true;
    }
    return false;
}

std::optional<std::string> check_grid(double value_s, double step_s, const std::string& name) {
    if (!(step_s > 0)) return std::string("Sample interval must be positive");
    const double n = value_s / step_s;
    const double m = std::nearbyint(n);
    if (std::fabs(n - m) < 1e-06) return std::nullopt;
    // For 25 ms on a 10 ms grid n is 2.5, so the text offers 20 ms and 30 ms.
    const double lo = std::floor(n);
    const double hi = lo + 1.0;
    return name + " (" + fmt_g(value_s * 1000) + " ms) is not a whole number of " +
           fmt_g(step_s * 1000) + " ms ticks. Nearest legal values: " + fmt_g((lo * step_s) * 1000) +
           " ms or " + fmt_g((hi * step_s) * 1000) + " ms.";
}

double last_pulse_end(double pulse_start_s, std::int64_t n_pulses, double width_s, double delay_s) {
    // Three pulses from 1 s with width 0.1 and delay 0.4 end at 1 + 2 * 0.5 + 0.1 = 2.1 s.
    const double last = n_pulses > 1 ? static_cast<double>(n_pulses - 1) : 0.0;
    return pulse_start_s + last * (width_s + delay_s) + width_s;
}

bool ends_after(double end_s, double duration_s, double step_s) {
    // Far below one tick, and never below what the sum's own rounding can
    // reach at this size.
    const double rounding = 8 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(end_s), std::fabs(duration_s));
    // At a 10 ms step the tick term is 1e-08 s and decides; the rounding term takes over for steps
    // tiny beside the times, or not above zero.
    const double tolerance = std::max(step_s > 0 ? 1e-06 * step_s : 0.0, rounding);
    return end_s - duration_s > tolerance;
}

std::int64_t samples_between_pulses(double width_s, double delay_s, double step_s) {
    (void)width_s;  // the count is of the gap alone
    if (!(step_s > 0)) return 0;
    const double q = std::nearbyint(delay_s / step_s);  // ties to even
    if (!std::isfinite(q)) return q > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    if (q <= 0) return 0;
    // Stops just short of 2^63, since converting a larger double to int64 is undefined.
    if (q >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(q);
}

double pulse_base(const RunParams& p) {
    // A missing or non-text pulse_on raises nothing and selects v_read.
    const bool gate = p.is_object() && p.contains("pulse_on") && p.at("pulse_on").is_string() &&
                      p.at("pulse_on").get<std::string>() == "gate";
    return gate ? get_double(p, "v_gate") : get_double(p, "v_read");
}

PpfScore ppf_from_trace(const std::vector<double>& times, const std::vector<double>& currents,
                        const std::vector<double>& pulse_times, double width_s,
                        double baseline_end_s) {
    (void)width_s;  // accepted for the callers' sake; the windows are bounded by onsets
    const std::size_t n = std::min(times.size(), currents.size());
    // A1 needs the second onset as the end of its window, so a single pulse leaves even A1 absent.
    if (pulse_times.size() < 2 || n == 0) return {};

    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (times[k] < baseline_end_s) {
            sum += currents[k];
            ++count;
        }
    }
    // With no sample before baseline_end_s the baseline is zero and the amplitudes are plain
    // absolute currents.
    const double baseline = count ? sum / static_cast<double>(count) : 0.0;

    auto peak = [&](double t_from, double t_to) -> std::optional<double> {
        std::optional<double> best;
        for (std::size_t k = 0; k < n; ++k) {
            if (t_from <= times[k] && times[k] < t_to) {
                const double a = std::fabs(currents[k] - baseline);
                if (!best || a > *best) best = a;
            }
        }
        return best;
    };

    PpfScore s;
    s.a1 = peak(pulse_times[0], pulse_times[1]);
    // The window is half-open, so the added second keeps the last sample in it. In a longer train,
    // responses to the third and later pulses also compete for A2.
    s.a2 = peak(pulse_times[1], times[n - 1] + 1.0);
    // A flat first response keeps its amplitudes but gets no index, which avoids dividing by zero.
    if (!s.a1 || !s.a2 || !(*s.a1 > 0)) return s;
    s.index = *s.a2 / *s.a1;
    return s;
}

}  // namespace tamso
