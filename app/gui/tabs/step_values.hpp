// The stepped axis of a transistor family: the voltages one terminal steps
// through while the other is swept at each of them, typed as a
// comma-separated list or as a start / stop / step range, and shown back as
// one short line. Shared by the FET output and FET transfer tabs, which pass
// their own axis names ("Vgs", "Vds"); nothing here touches a widget or
// keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamso {

// The most values a range may give: each one is a whole sweep of the other axis.
inline constexpr std::int64_t STEP_RANGE_MAX = 201;

// The voltages of a comma-separated list in the order typed, repeats kept:
// each entry a set-point within ±V_OUT_MAX, named "<name> value <n>" in a
// refusal. InputError ("<name> is empty", or the first bad entry's message).
std::vector<double> parse_voltage_list(const std::string& text, const std::string& name = "Voltage list");

// The values from start to stop, both included, on the grid a single sweep
// of the same three numbers visits (build_sweep_voltages). ValueError
// "v_step must be positive", or a range of more than STEP_RANGE_MAX values
// (refused from its count, before any list is made).
std::vector<double> build_step_range(double start, double stop, double step, const std::string& name = "Vgs");

// The values in "g" form joined by ", " with " V" after them; a list of
// more than head + 2 values keeps its first `head` and its last, with ", … , "
// between them.
std::string format_values(const std::vector<double>& values, int head = 4);

// The step voltages of a FET tab's step input, from its fields as typed:
// with `range`, the start / stop / step fields ("<symbol> start" ... in a
// refusal) through build_step_range; else the list ("<symbol> values").
// InputError for a field, ValueError from the range builder.
struct StepFields {
    bool range = false;
    std::string list, start, stop, step;
};
std::vector<double> step_values_of(const StepFields& fields, const std::string& symbol);

// How the steps were asked for: "list", or the range fields as typed
// ("range: start 0 V, stop 5 V, step 1 V").
std::string step_source_of(const StepFields& fields);

}  // namespace tamso
