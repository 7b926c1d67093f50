// Each kind's check: the command line's own check of the parameters, then
// the stricter rules of a remote run, and what the run will do.
#include "remote/remote_tools.hpp"

#include "remote/remote_tools_internal.hpp"

#include <algorithm>
#include <cmath>

#include "cli/cli_checks.hpp"
#include "core/num_text.hpp"
#include "pulse/epsc_core.hpp"
#include "pulse/epsc_score.hpp"
#include "pulse/sequence_core.hpp"

namespace tamso {

using input_check::DURATION_S_MAX;
using input_check::ICC_MIN_ACCEPTED;
using input_check::INTERVAL_MS_MAX;
using input_check::PULSE_MS_MAX;
using input_check::SETTLE_MS_MAX;

// ---- Kind checks ---------------------------------------------------------------------------

namespace detail {

// The nearest multiple of 0.001 to the exact value, ties to the even digit.
double round3(double v) { return *parse_number(fmt_fixed(v, 3)); }

// Starting from an explicit array makes an empty list come out as [] and not as null.
Record number_list(const std::vector<double>& v) {
    Record out = Record::array();
    for (double x : v) out.push_back(x);
    return out;
}

// `count` times the value of `key`, rounded to three decimals; a whole
// value stays whole.
Record count_times(std::int64_t count, const RunParams& p, const std::string& key) {
    const Record& v = p.at(key);
    if (v.is_number_integer()) return Record(count * v.get<std::int64_t>());
    return Record(round3(static_cast<double>(count) * v.get<double>()));
}

CheckResult check_iv(RunParams& p) {
    auto [points, warnings] = check_iv_params(p);
    Record s = Record::object();
    // The plan counts the points of all sweeps but lists those of one: 21 points with n_sweeps 3
    // give n_points 63 beside 21 set_points.
    s["n_points"] = static_cast<std::int64_t>(points.size()) * get_int(p, "n_sweeps");
    s["set_points"] = number_list(points);
    return {s, warnings};
}

// The flag picks which command-line check runs; the dt rule and the summary are the same for both.
CheckResult check_time_series(RunParams& p, bool retention) {
    auto [n, warnings] = retention ? check_retention_params(p) : check_it_params(p);
    _dt_within_duration(p);
    Record s = Record::object();
    s["n_points"] = n;
    s["duration_s"] = p.at("duration");
    return {s, warnings};
}

CheckResult check_fet(RunParams& p, const std::string& swept) {
    FetPlan plan = check_fet_params(p, swept);
    Record s = Record::object();
    // Each swept value is counted once per stepped value: 41 swept by 5 stepped makes 205 points.
    s["n_points"] = static_cast<std::int64_t>(plan.v_list.size() * plan.stepped.size());
    s["set_points"] = number_list(plan.v_list);
    s["stepped"] = plan.stepped;
    return {s, plan.warnings};
}

CheckResult check_endurance(RunParams& p) {
    auto [n, warnings] = check_endurance_params(p);
    // Set and reset pulses share one interval, so it has to hold the wider of the two.
    _interval_holds(p, {"set_width", "reset_width"});
    Record s = Record::object();
    s["n_pulses"] = n;
    // Points follow the cycles, while n_pulses and the duration follow the pulse count. The cast
    // stores an integer even where cycles came as 100.0.
    s["n_points"] = static_cast<std::int64_t>(std::trunc(get_double(p, "cycles")));
    s["duration_s"] = count_times(n, p, "pulse_interval");
    return {s, warnings};
}

CheckResult check_ltp(RunParams& p) {
    auto [n, warnings] = check_ltp_params(p);
    _interval_holds(p, {"pulse_width"});
    Record s = Record::object();
    s["n_pulses"] = n;
    s["duration_s"] = count_times(n, p, "pulse_interval");
    return {s, warnings};
}

CheckResult check_sequence(RunParams& p) {
    auto [n, warnings] = check_sequence_params(p);
    const Record& roles = p.at("role");
    const std::string other = get_double(p, "read_channel") == 1.0 ? "2" : "1";
    // Changes the caller's parameters, not a copy: when the channel that is not read is off, its
    // base becomes 0 V and its compliance null, whatever was sent.
    if (roles.contains(other) && roles.at(other) == ROLE_OFF) {
        p["other_base_v"] = 0.0;
        p["other_compliance"] = nullptr;
    }
    const bool both_pulsed = roles.value("1", Record()) == ROLE_PULSE && roles.value("2", Record()) == ROLE_PULSE;
    const Record& items = p.at("items");
    const std::vector<SequenceItem> list(items.begin(), items.end());
    const std::vector<PulseStep> steps =
        build_steps(list, get_double(p, "pulse_width"), get_double(p, "pulse_interval"), both_pulsed);
    double widest = 0.0;
    double shortest = 0.0;
    double total = 0.0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // A step without an interval of its own falls back to pulse_interval.
        const double interval = steps[k].interval_s.value_or(get_double(p, "pulse_interval"));
        // The first step seeds both extremes; starting the minimum from 0.0 would leave it there
        // and refuse any sequence with a positive width.
        widest = k == 0 ? steps[k].width_s : std::max(widest, steps[k].width_s);
        shortest = k == 0 ? interval : std::min(shortest, interval);
        total += interval;
    }
    // The extremes are compared across the whole sequence, not step by step: a 10 ms pulse with a
    // 40 ms interval is refused if another pulse lasts 50 ms. Equal values pass.
    if (shortest < widest)
        throw ToolError("the shortest interval (" + fmt_g(shortest * 1000.0) +
                        " ms) is shorter than the widest pulse (" + fmt_g(widest * 1000.0) +
                        " ms); check the units");
    // The total is stored as an integer when pulse_interval is one and no item carries
    // interval_ms: 5 steps at 2 s give 10, at 2.0 s they give 10.0. The key's presence alone is
    // enough to switch to the rounded form.
    bool whole_sum = p.at("pulse_interval").is_number_integer();
    for (const auto& item : items)
        if (item.contains("interval_ms")) whole_sum = false;
    Record s = Record::object();
    s["n_pulses"] = n;
    s["duration_s"] = whole_sum ? Record(static_cast<std::int64_t>(total)) : Record(round3(total));
    return {s, warnings};
}

CheckResult check_epsc(RunParams& p) {
    auto [n, warnings] = check_epsc_params(p);
    const Record& n_pulses = p.at("n_pulses");
    // With several delays the count must be the integer 2; a 2.0 is refused too. A single delay
    // skips this rule.
    if (n > 1 && !(n_pulses.is_number_integer() && n_pulses.get<std::int64_t>() == 2))
        throw ToolError(std::to_string(n) + " delays make a PPF sweep, which needs exactly 2 pulses, not " +
                        literal_value(n_pulses));
    const double start = get_double(p, "start");
    const double width = get_double(p, "width");
    const double duration = get_double(p, "duration");
    // The last onset is what the onset list's last element would hold; the
    // list itself is never built, since the count has no upper bound.
    const double last_index = static_cast<double>(get_int(p, "n_pulses") - 1);
    for (double d : get_double_list(p, "delays")) {
        // A delay runs from one pulse's end to the next one's start, so onsets lie width + d
        // apart. With start 0.1, width 0.01, d 0.05 and 2 pulses, the end is 0.1 + 0.06 + 0.01 =
        // 0.17 s.
        const double end = start + last_index * (width + d) + width;
        // An end that only rounding puts past the duration is not past it.
        if (ends_after(end, duration, get_double(p, "step")))
            throw ToolError("with a " + fmt_g(d * 1000.0) + " ms delay the last pulse ends at " +
                            fmt_fixed(end, 3) + " s, past the " + fmt_g(duration) + " s duration");
    }
    Record s = Record::object();
    s["n_traces"] = n;
    s["ticks_per_trace"] = epsc_ticks_per_trace(duration, get_double(p, "step"));
    return {s, warnings};
}

}  // namespace detail

void _dt_within_duration(const RunParams& p) {
    const double duration = get_double(p, "duration");
    const double dt = get_double(p, "dt");
    // Written as a negation so that a NaN duration is refused along with zero and negative ones. A
    // dt equal to the duration passes the next test.
    if (!(duration > 0)) throw ToolError("duration must be > 0 s");
    if (dt > duration)
        throw ToolError("dt=" + fmt_g(dt) + " s is longer than the whole run (" + fmt_g(duration) +
                        " s); check the units");
}

// `widths` holds parameter names, not values. The widest one decides: widths of 0.005 and 0.02 s
// refuse an interval of 0.01 s, while 0.02 s is accepted, with pulses back to back.
void _interval_holds(const RunParams& p, const std::vector<std::string>& widths) {
    double widest = 0.0;
    for (std::size_t k = 0; k < widths.size(); ++k)
        widest = k == 0 ? get_double(p, widths[k]) : std::max(widest, get_double(p, widths[k]));
    const double interval = get_double(p, "pulse_interval");
    if (interval < widest)
        throw ToolError("pulse_interval=" + fmt_g(interval) + " s is shorter than the widest pulse (" +
                        fmt_g(widest) + " s); check the units");
}

}  // namespace tamso
