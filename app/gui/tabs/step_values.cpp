/*
 * Turns the typed fields of a stepped axis into voltages, and voltages into a short line of text.
 * step_values_of() chooses between list and range, and a range passes its field checks before
 * build_step_range() counts and then builds it.
 */
#include "gui/tabs/step_values.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "engines/iv_core.hpp"

namespace tamso {

std::vector<double> parse_voltage_list(const std::string& text, const std::string& name) {
    return input_check::volt_list(text, name);
}

std::vector<double> build_step_range(double start, double stop, double step, const std::string& name) {
    // Counted before anything is built, so that a step tiny against its span
    // is refused at once rather than after making an enormous list.
    const double count = sweep_point_count("single", start, stop, step);
    // Exactly STEP_RANGE_MAX values still pass. The count stays a double because a tiny step can
    // push it beyond any integer type; from 1e15 on it is printed in short form.
    if (count > static_cast<double>(STEP_RANGE_MAX)) {
        const std::string n = count < 1e15 ? fmt_fixed(count, 0) : fmt_g(count);
        throw ValueError(name + " start/stop/step gives " + n + " steps, over the " + std::to_string(STEP_RANGE_MAX) +
                         " limit. Each step is a whole sweep of the other axis -- widen the step or narrow the span.");
    }
    return build_sweep_voltages("single", start, stop, step);
}

std::string format_values(const std::vector<double>& values, int head) {
    // A negative head counts as 0. With head 4, six values are shown in full, while 0 to 6 in ones
    // gives "0, 1, 2, 3, … , 6 V", so a cut hides at least two values.
    const std::size_t keep = head > 0 ? static_cast<std::size_t>(head) : 0;
    std::string out;
    auto add = [&](double v) {
        if (!out.empty()) out += ", ";
        out += fmt_g(v);
    };
    if (values.size() <= keep + 2) {
        for (double v : values) add(v);
    } else {
        for (std::size_t k = 0; k < keep; ++k) add(values[k]);
        // With nothing kept in front, the leading comma is dropped.
        out += out.empty() ? "… , " : ", … , ";
        out += fmt_g(values.back());
    }
    return out + " V";
}

std::vector<double> step_values_of(const StepFields& f, const std::string& symbol) {
    namespace ic = input_check;
    if (!f.range) return parse_voltage_list(f.list, symbol + " values");
    const double start = ic::volts(f.start, symbol + " start");
    const double stop = ic::volts(f.stop, symbol + " stop");
    // The upper bound is the whole distance from −V_OUT_MAX to +V_OUT_MAX.
    const double step = ic::num(f.step, symbol + " step",
                                {.lo = 0.0, .hi = 2 * V_OUT_MAX, .unit = "V", .allow_zero = false,
                                 .allow_negative = false});
    return build_step_range(start, stop, step, symbol);
}

std::string step_source_of(const StepFields& f) {
    if (!f.range) return "list";
    return "range: start " + strip_ws(f.start) + " V, stop " + strip_ws(f.stop) + " V, step " + strip_ws(f.step) +
           " V";
}

}  // namespace tamso
