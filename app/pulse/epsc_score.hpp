// Time line and score of one EPSC/PPF trace: where the pulses of a train
// start, whether a sample instant lies inside a pulse, whether a time lies
// on the sample grid, the rest level of the pulsed terminal, and the
// amplitudes A1, A2 and the paired-pulse facilitation index of a trace.
// Pure functions without state; used by the EPSC/PPF tab, the command line
// and the remote tool layer, and handed to the EPSC/PPF engine by its callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace tamso {

namespace detail {
// Edge nudge of the pulse test: snaps a comparison to the tick boundary
// without changing the width of a pulse window.
inline constexpr double EDGE_EPS_S = 1e-09;
}  // namespace detail

// The score of one trace. Each part is absent when it cannot be formed.
struct PpfScore {
    std::optional<double> a1;     // A, amplitude of the response to the first pulse
    std::optional<double> a2;     // A, amplitude of the response to the second pulse
    std::optional<double> index;  // A2 / A1
};

// Onsets pulse_start_s + i * (width_s + delay_s) for i = 0 .. n_pulses - 1;
// none for a count of 0 or less. The delay is the gap between pulses, not
// the period.
std::vector<double> build_pulse_times(double pulse_start_s, std::int64_t n_pulses,
                                      double width_s, double delay_s);

// Onset-to-onset spacing of a train: width + delay.
double onset_interval(double width_s, double delay_s);

// True when current_time lies in [onset, onset + width) of some onset, both
// edges moved down by the edge nudge.
bool is_pulse_rightnow(double current_time, const std::vector<double>& pulse_time_list,
                       double width_s);

// Absent when value_s is a whole number of sample intervals (within 1e-06 of
// a count), else the refusal text naming the two nearest legal values.
std::optional<std::string> check_grid(double value_s, double step_s, const std::string& name);

// Where the last pulse of a train ends: start + (n_pulses - 1) * (width +
// delay) + width, worked without building the onset list; the end of the
// first pulse for a count below 1.
double last_pulse_end(double pulse_start_s, std::int64_t n_pulses, double width_s, double delay_s);

// Whether a pulse ending at end_s ends after a trace of duration_s on the
// grid of step_s. An end that differs from the trace's end by rounding alone
// (less than a millionth of a tick, the grid check's tolerance) is not after
// it: 3000 ms + 2 x 100 ms + 100 ms adds up to a hair above 3.3 s.
bool ends_after(double end_s, double duration_s, double step_s);

// Sample ticks in the gap between two pulses: delay / step rounded half to
// even, at least 0; 0 for a step of 0 or less. A gap that is not a finite
// number of ticks counts as 0.
std::int64_t samples_between_pulses(double width_s, double delay_s, double step_s);

// The rest level of the pulsed terminal: "v_gate" when "pulse_on" is exactly
// "gate", else "v_read". ValueError naming the key when it is missing.
double pulse_base(const RunParams& p);

// Scores one trace (times ascending, currents of the same length) against
// its onset list: baseline = mean current before baseline_end_s, A1 = the
// largest |current - baseline| from the first onset up to the second, A2 the
// same from the second onset to the end of the trace, index = A2 / A1 when
// A1 is above zero. width_s does not enter the score.
PpfScore ppf_from_trace(const std::vector<double>& times, const std::vector<double>& currents,
                        const std::vector<double>& pulse_times, double width_s,
                        double baseline_end_s);

}  // namespace tamso
