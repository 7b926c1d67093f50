// The range of a plot's axis and the places of its labels, chosen together
// from the span of the data drawn on it and the number of labels the axis
// has room for. The rule, with no widget in it:
//
// - every value drawn lies inside the range, a margin in from its ends;
// - the data fill at least two thirds of the axis (of its decades, on a
//   logarithmic axis): the range reaches beyond the data only as far as a
//   label it needs, and never while the labels inside already number three;
// - at least three labels lie on the axis, and no more than it holds (an
//   axis that holds fewer than three, a plot squeezed small, gets as many
//   as it holds);
// - data that do not vary (one point, or every value alike) are drawn about
//   their own value at their own scale: a few per cent each side on a
//   linear axis, under a decade each side on a logarithmic one.
//
// Linear labels are evenly stepped (1, 2, 2.5 or 5 times a power of ten);
// logarithmic ones are one of the label sets below, or evenly stepped in
// value where the span is too short for any set to give three.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tamso {

// The share of the data's span left free beyond each end of the data.
inline constexpr double AXIS_MARGIN = 0.05;
// The least share of an axis the data fill.
inline constexpr double DATA_SHARE_LEAST = 2.0 / 3.0;
// The least number of labels an axis carries.
inline constexpr int LABELS_LEAST = 3;
// A linear axis of data that do not vary spans their value give or take
// this share of it (give or take 1 about zero); a logarithmic one this
// many decades each side (before the margin).
inline constexpr double FLAT_LINEAR_SHARE = 0.02;
inline constexpr double FLAT_LOG_DECADES = 0.5;

// A label set of a logarithmic axis: the mantissas of every `every`-th
// power of ten, written with `decimals` decimals (none for the bare powers).
struct LogLabelSet {
    std::vector<double> mantissas;
    int every = 1;
    int decimals = 0;
};

// Finest first: the preferred numbers 1.0, 1.6, 2.5, 4.0, 6.3 of each
// decade; 1 and 3 of each decade; every power of ten; every second, third,
// fifth, tenth, twentieth power.
const std::vector<LogLabelSet>& log_label_sets();

// The ticks of a set from lower to upper (both ends included), each with
// its power of ten.
std::vector<std::pair<double, int>> log_set_ticks(double lower, double upper, const LogLabelSet& set);

// The multiples of step from lower to upper (both ends included), in order.
std::vector<double> even_ticks(double lower, double upper, double step);

struct AxisFit {
    double lower = 0;
    double upper = 0;
    // Logarithmic axis: the index of the label set in log_label_sets(), or
    // -1 for labels evenly stepped in value; always -1 on a linear axis.
    int set = -1;
    // Evenly stepped labels: the step (0 for a label set).
    double step = 0;
    // The labels' places, inside the range, in order.
    std::vector<double> ticks;
};

// The fit of an axis to data from lo to hi (lo <= hi, both finite; both
// above zero on a logarithmic axis), for an axis that holds `most` labels
// (at least one). Where no step gives from three to `most` labels, one more
// than `most` may be given.
AxisFit fit_axis(double lo, double hi, bool log, int most);

}  // namespace tamso
