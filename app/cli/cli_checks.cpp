// Parameter checks shared by the measuring commands, and those of iv, it and
// retention.
#include "cli/cli_checks.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "core/num_text.hpp"
#include "driver/smu_driver.hpp"
#include "engines/iv_core.hpp"
#include "pulse/epsc_score.hpp"
#include "pulse/pulse_core.hpp"
#include "pulse/sequence_core.hpp"

namespace tamso {

Warnings non_empty(const WarningSlots& slots) {
    Warnings out;
    for (const auto& s : slots)
        if (!s.empty()) out.push_back(s);
    return out;
}

void _check_volts(const std::string& label, double v) {
    // Written so that a NaN, which fails every comparison, is outside too.
    if (!(std::fabs(v) <= V_OUT_MAX))
        throw CommandStop(label + "=" + fmt_g(v) + " V is outside the +/-" + fmt_g(V_OUT_MAX) +
                          " V output range");
}

void _check_finite(const std::string& label, double v, const std::string& unit) {
    if (!std::isfinite(v))
        throw CommandStop(label + "=" + fmt_g(v) + (unit.empty() ? "" : " " + unit) +
                          " is not a finite number");
}

bool is_channel_value(const Record& v) {
    if (!v.is_number()) return false;
    const double d = v.get<double>();
    return d == 1.0 || d == 2.0;
}

namespace {

// A compliance as the validator judges it, after refusing a NaN, which the
// validator's comparisons would let through without a word (an infinity is
// the validator's own refusal).
std::string compliance_slot(double amps, const std::string& label) {
    if (std::isnan(amps)) _check_finite(label, amps, "A");
    return validate_compliance(amps, label).value_or("");
}

void check_channel(const RunParams& p, const std::string& key, const std::string& name) {
    const Record v = p.contains(key) ? p.at(key) : Record(nullptr);
    if (!is_channel_value(v)) throw CommandStop(name + " must be 1 or 2, not " + excerpt_value(v));
}

void check_positive_time(const RunParams& p, const std::string& key) {
    const double v = get_double(p, key);
    if (!(v > 0)) throw CommandStop(key + "=" + fmt_g(v) + " s must be > 0");
    _check_finite(key, v, "s");
}

void check_duration(const RunParams& p) {
    const double v = get_double(p, "duration");
    if (!(v >= 0)) throw CommandStop("duration=" + fmt_g(v) + " s must be >= 0");
    _check_finite("duration", v, "s");
}

// The gate steps of the it and retention checks.
void check_gate(const RunParams& p, WarningSlots& w, const std::string& volts_key,
                const std::string& volts_label) {
    if (!get_bool(p, "three_terminal")) return;
    check_channel(p, "gate_channel", "gate channel");
    if (get_double(p, "gate_channel") == get_double(p, "channel"))
        throw CommandStop("the gate and the measured channel cannot be the same channel");
    _check_volts(volts_label, get_double(p, volts_key));
    w.push_back(compliance_slot(get_double(p, "gate_compliance"), "Gate compliance"));
    // The gate's negative limit is not judged here, but it is sent as given.
    if (auto neg = get_opt_double(p, "gate_neg_compliance"))
        _check_finite("Gate negative compliance", *neg, "A");
}

}  // namespace

WarningSlots _check_sense(const RunParams& p) {
    WarningSlots w;
    w.push_back(compliance_slot(get_double(p, "compliance"), "Compliance"));
    const double nplc = get_double(p, "nplc");
    _check_finite("NPLC", nplc, "");
    w.push_back(validate_nplc(nplc).value_or(""));
    if (auto neg = get_opt_double(p, "neg_compliance"))
        w.push_back(compliance_slot(std::fabs(*neg), "Negative compliance"));
    // The sense range is sent to the instrument as given; empty is auto.
    if (auto range = get_opt_double(p, "range")) _check_finite("range", *range, "A");
    return w;
}

WarningSlots _check_common(const RunParams& p) {
    check_channel(p, "channel", "channel");
    return _check_sense(p);
}

std::int64_t tick_point_count(double duration, double dt) {
    if (!(dt > 0)) return 1;
    const double intervals = duration / dt;
    // 2^53: beyond it the count is no longer a whole number a run could take.
    if (!(std::fabs(intervals) < 9007199254740992.0))
        throw CommandStop("duration=" + fmt_g(duration) + " s at dt=" + fmt_g(dt) +
                          " s gives more samples than a run can take");
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(intervals);
    std::fesetround(saved);
    const auto n = static_cast<std::int64_t>(rounded) + 1;
    return n < 1 ? 1 : n;
}

std::pair<std::vector<double>, Warnings> check_iv_params(const RunParams& p) {
    WarningSlots w = _check_common(p);
    _check_volts("v_start", get_double(p, "v_start"));
    _check_volts("v_stop", get_double(p, "v_stop"));
    std::vector<double> v_list;
    try {
        v_list = build_sweep_voltages(get_string(p, "sweep_type"), get_double(p, "v_start"),
                                      get_double(p, "v_stop"), get_double(p, "v_step"));
    } catch (const ValueError& e) {
        throw CommandStop(e.what());
    }
    // The count and the waits are used as given; they must at least be numbers
    // a run can count and wait.
    _check_finite("n_sweeps", get_double(p, "n_sweeps"), "");
    // At least one sweep, and no more points in all than a run can take
    // (worked out in floating point, so that the product cannot wrap).
    const double n_sweeps = std::trunc(get_double(p, "n_sweeps"));
    const std::string shown = "n_sweeps=" + excerpt_value(p.at("n_sweeps"));
    if (!(n_sweeps >= 1)) throw CommandStop(shown + " must be at least 1");
    if (static_cast<double>(v_list.size()) * n_sweeps > static_cast<double>(MAX_RUN_POINTS))
        throw CommandStop(shown + " would take more than " + std::to_string(MAX_RUN_POINTS) + " points in one run");
    _check_finite("wait_ms", get_double(p, "wait_ms"), "ms");
    _check_finite("settle_ms", get_double(p, "settle_ms"), "ms");
    return {std::move(v_list), non_empty(w)};
}

std::pair<std::int64_t, Warnings> check_it_params(const RunParams& p) {
    WarningSlots w = _check_common(p);
    _check_volts("bias", get_double(p, "bias"));
    check_positive_time(p, "dt");
    check_duration(p);
    check_gate(p, w, "gate_bias", "gate bias");
    return {tick_point_count(get_double(p, "duration"), get_double(p, "dt")), non_empty(w)};
}

std::pair<std::int64_t, Warnings> check_retention_params(const RunParams& p) {
    WarningSlots w = _check_common(p);
    _check_volts("v_prog", get_double(p, "v_prog"));
    _check_volts("v_read", get_double(p, "v_read"));
    check_positive_time(p, "prog_width");
    check_positive_time(p, "dt");
    check_duration(p);
    check_gate(p, w, "gate_base_v", "gate base");
    return {tick_point_count(get_double(p, "duration"), get_double(p, "dt")), non_empty(w)};
}

}  // namespace tamso

// ---- FET and pulsed runs ------------------------------------------------------------

namespace tamso {

namespace {

[[noreturn]] void stop(const std::string& message) { throw CommandStop(message); }

// A count the run plays: a fractional value is cut toward zero. One that is
// not a number, or beyond what any run could play, cannot be counted.
std::int64_t usable_count(const RunParams& p, const std::string& key) {
    const double v = get_double(p, key);
    if (!(std::fabs(v) <= 1e15)) stop(key + "=" + excerpt_value(p.at(key)) + " is not a usable count");
    return static_cast<std::int64_t>(std::trunc(v));
}

// A time that may be zero but never negative (a hold, a first onset, a gap).
void check_non_negative_time(const std::string& label, double v) {
    if (!(v >= 0)) stop(label + "=" + fmt_g(v) + " s must be >= 0");
    _check_finite(label, v, "s");
}

// Runs a check whose validator refusals (ValueErrors) are refusals of the
// command: the operator gets the validator's message alone.
template <typename F>
auto refusing(F&& check) -> decltype(check()) {
    try {
        return check();
    } catch (const ValueError& e) {
        throw CommandStop(e.what());
    }
}

}  // namespace

FetPlan check_fet_params(const RunParams& p, const std::string& swept) {
    if (swept != "vds" && swept != "vgs") throw Error("the swept axis must be vds or vgs, not " + swept);
    return refusing([&] {
        check_channel(p, "drain_channel", "drain channel");
        check_channel(p, "gate_channel", "gate channel");
        if (get_double(p, "drain_channel") == get_double(p, "gate_channel"))
            stop("the drain and the gate cannot be the same channel");
        WarningSlots w;
        const double nplc = get_double(p, "nplc");
        _check_finite("NPLC", nplc, "");
        w.push_back(validate_nplc(nplc).value_or(""));
        w.push_back(compliance_slot(get_double(p, "drain_compliance"), "Drain compliance"));
        w.push_back(compliance_slot(get_double(p, "gate_compliance"), "Gate compliance"));
        for (const char* side : {"drain", "gate"}) {
            if (auto neg = get_opt_double(p, std::string(side) + "_neg_compliance")) {
                std::string label = std::string(side) + " negative compliance";
                label[0] = static_cast<char>(label[0] - 'a' + 'A');
                w.push_back(compliance_slot(std::fabs(*neg), label));
            }
        }
        const std::string stepped_key = swept == "vds" ? "vgs_list" : "vds_list";
        FetPlan plan;
        plan.stepped = p.at(stepped_key);
        if (!plan.stepped.is_array()) throw ValueError(stepped_key + " must be a list of voltages");
        if (plan.stepped.empty()) stop(stepped_key + " is empty; there is nothing to step");
        for (const auto& v : plan.stepped) _check_volts(stepped_key, v.get<double>());
        _check_volts(swept + "_start", get_double(p, swept + "_start"));
        _check_volts(swept + "_stop", get_double(p, swept + "_stop"));
        plan.v_list = build_sweep_voltages(get_string(p, "sweep_type"), get_double(p, swept + "_start"),
                                           get_double(p, swept + "_stop"), get_double(p, swept + "_step"));
        if (static_cast<double>(plan.v_list.size()) * static_cast<double>(plan.stepped.size()) >
            static_cast<double>(MAX_RUN_POINTS))
            stop("the family would take more than " + std::to_string(MAX_RUN_POINTS) + " points in one run");
        // Sent or waited as given: they must at least be numbers.
        if (auto range = get_opt_double(p, "range")) _check_finite("range", *range, "A");
        _check_finite("wait_ms", get_double(p, "wait_ms"), "ms");
        _check_finite("settle_ms", get_double(p, "settle_ms"), "ms");
        plan.warnings = non_empty(w);
        return plan;
    });
}

Warnings _check_mem_common(const RunParams& p, const std::vector<std::string>& widths,
                           const std::vector<std::string>& amps, bool channel) {
    return refusing([&] {
        WarningSlots w = channel ? _check_common(p) : _check_sense(p);
        _check_volts("v_read", get_double(p, "v_read"));
        for (const auto& key : amps) _check_volts(key, get_double(p, key));
        double widest = 0.0;
        for (const auto& key : widths) {
            check_positive_time(p, key);
            widest = std::max(widest, get_double(p, key));
        }
        check_positive_time(p, "pulse_interval");
        const double settle = get_double(p, "read_settle");
        if (!(settle >= 0)) stop("read_settle=" + fmt_g(settle) + " s must be >= 0");
        _check_finite("read_settle", settle, "s");

        const double interval = get_double(p, "pulse_interval");
        const double floor = minimum_interval_s(widest, settle, 0.0);
        if (interval < floor)
            w.push_back("pulse_interval=" + fmt_g(interval * 1000) + " ms is below the " +
                        fmt_fixed(floor * 1000, 1) +
                        " ms the pulse and settle alone need, before the read; every step will be late "
                        "and the spacing in the file will not be the spacing that happened");

        if (get_bool(p, "three_terminal")) {
            check_channel(p, "gate_channel", "gate channel");
            // A run without a single measured channel has nothing to compare.
            if (channel && get_double(p, "gate_channel") == get_double(p, "channel"))
                stop("the gate and the measured channel cannot be the same channel");
            _check_volts("gate base", get_double(p, "gate_base_v"));
            w.push_back(compliance_slot(get_double(p, "gate_compliance"), "Gate compliance"));
            // The gate's negative limit is sent to the instrument as well.
            if (auto neg = get_opt_double(p, "gate_neg_compliance"))
                w.push_back(compliance_slot(std::fabs(*neg), "Gate negative compliance"));
        }
        return non_empty(w);
    });
}

std::pair<std::int64_t, Warnings> check_endurance_params(const RunParams& p) {
    const std::int64_t cycles = usable_count(p, "cycles");
    if (cycles < 1) stop("cycles=" + excerpt_value(p.at("cycles")) + " must be at least 1");
    refusing([&] { check_pulse_count(2.0 * static_cast<double>(cycles), "cycles"); });
    Warnings w = _check_mem_common(p, {"set_width", "reset_width"});
    return {2 * cycles, std::move(w)};
}

std::pair<std::int64_t, Warnings> check_ltp_params(const RunParams& p) {
    // Written so that a count that is not a number is short too.
    if (!(get_double(p, "pot_count") >= 1) || !(get_double(p, "dep_count") >= 1))
        stop("pot_count and dep_count must both be at least 1");
    const Record target = p.contains("pulse_target") ? p.at("pulse_target") : Record(nullptr);
    const bool to_gate = target == "gate";
    if (!to_gate && target != "drain") stop("pulse target must be drain or gate, not " + excerpt_value(target));
    if (to_gate && !get_bool(p, "three_terminal", false)) stop("pulsing the gate needs --three-terminal");
    Warnings w = _check_mem_common(p, {"pulse_width"});
    const std::int64_t per_cycle = usable_count(p, "pot_count") + usable_count(p, "dep_count");
    // The engine plays one cycle for a count of 0 or less, and so counts the plan.
    const std::int64_t cycles = std::max<std::int64_t>(1, usable_count(p, "cycles"));
    std::int64_t total = 0;
    if (__builtin_mul_overflow(per_cycle, cycles, &total))
        stop("pot_count, dep_count and cycles give more pulses than a run can play");
    refusing([&] { check_pulse_count(static_cast<double>(total), "pot_count, dep_count and cycles"); });
    return {total, std::move(w)};
}

std::pair<std::int64_t, Warnings> check_sequence_params(RunParams& p) {
    const Record read = p.contains("read_channel") ? p.at("read_channel") : Record(nullptr);
    if (!is_channel_value(read)) stop("read channel must be 1 or 2, not " + excerpt_value(read));

    // The roles keyed by channel number, whatever text the file used for it.
    const Record& given = p.at("role");
    if (!given.is_object()) throw ValueError("role must be an object of channel roles, not " + write_json(given));
    Record roles = Record::object();
    for (const auto& [key, role] : given.items()) {
        const auto ch = parse_integer(key);
        if (!ch) throw ValueError("role must be keyed by channel numbers, not " + excerpt(key));
        roles[std::to_string(*ch)] = role;
    }
    p["role"] = roles;
    for (const auto& [key, role] : roles.items()) {
        if (role != ROLE_PULSE && role != ROLE_CONST && role != ROLE_OFF)
            stop("role for channel " + key + " must be pulse, constant or off, not " + excerpt_value(role));
    }
    const std::string read_key = std::to_string(static_cast<std::int64_t>(read.get<double>()));
    if (roles.contains(read_key) && roles.at(read_key) == ROLE_OFF) stop("the read channel cannot be off");

    const Record& items = p.at("items");
    if (!items.is_array()) throw ValueError("items must be a list of pulses");
    if (items.empty()) stop("no sequence loaded: give --csv-in a pulse file");
    refusing([&] { check_pulse_count(static_cast<double>(items.size()), "the sequence"); });

    Warnings w = _check_mem_common(p, {"pulse_width"}, {}, false);

    for (std::size_t n = 0; n < items.size(); ++n) {
        const Record& item = items[n];
        const std::string name = "item " + std::to_string(n);
        _check_volts(name + " v", get_double(item, "v"));
        if (has_value(item, "v2")) _check_volts(name + " v2", get_double(item, "v2"));
        // A row's own width and interval are played as given: an interval of
        // 0 or less would end the train before its first pulse.
        for (const char* key : {"width_ms", "interval_ms"}) {
            if (!has_value(item, key)) continue;
            const double ms = get_double(item, key);
            if (!(ms > 0)) stop(name + " " + key + "=" + fmt_g(ms) + " ms must be > 0");
            _check_finite(name + " " + key, ms, "ms");
        }
    }
    // The channel that is not read rests at this level behind this limit.
    _check_volts("other_base_v", get_double(p, "other_base_v"));
    const std::string other =
        refusing([&] { return compliance_slot(get_double(p, "other_compliance"), "Other compliance"); });
    if (!other.empty()) w.push_back(other);
    return {static_cast<std::int64_t>(items.size()), std::move(w)};
}

std::pair<std::int64_t, Warnings> check_epsc_params(const RunParams& p) {
    check_channel(p, "read_ch", "read channel");
    check_channel(p, "gate_ch", "gate channel");
    const bool three_terminal = get_bool(p, "three_terminal");
    if (three_terminal && get_double(p, "read_ch") == get_double(p, "gate_ch"))
        stop("the gate and the read channel cannot be the same");
    const Record target = p.contains("pulse_on") ? p.at("pulse_on") : Record(nullptr);
    if (target != "drain" && target != "gate") stop("pulse target must be drain or gate, not " + excerpt_value(target));
    if (target == "gate" && !three_terminal) stop("pulsing the gate needs --three-terminal");
    const std::vector<double> delays = get_double_list(p, "delays");
    if (delays.empty()) stop("no delays given; there is nothing to sweep");

    WarningSlots w;
    const double nplc = get_double(p, "nplc");
    _check_finite("NPLC", nplc, "");
    w.push_back(validate_nplc(nplc).value_or(""));
    refusing([&] {
        w.push_back(compliance_slot(get_double(p, "compliance"), "Compliance"));
        // The negative limit is sent as well when one is given.
        if (auto neg = get_opt_double(p, "neg_compliance"))
            w.push_back(compliance_slot(std::fabs(*neg), "Negative compliance"));
    });
    if (auto range = get_opt_double(p, "range")) _check_finite("range", *range, "A");
    for (const char* key : {"v_read", "amp", "v_gate"}) _check_volts(key, get_double(p, key));
    for (const char* key : {"step", "width", "duration"}) check_positive_time(p, key);

    const double step = get_double(p, "step");
    const double duration = get_double(p, "duration");
    // The trace's tick count must be a count a run can take.
    if (!(duration / step < 9e18))
        stop("duration=" + fmt_g(duration) + " s at step=" + fmt_g(step) + " s gives more ticks than a trace can take");
    // A negative onset or gap would start a pulse before the trace or before
    // the end of the previous pulse.
    check_non_negative_time("start", get_double(p, "start"));
    for (const char* key : {"start", "width"})
        if (auto refusal = check_grid(get_double(p, key), step, key)) stop(*refusal);
    for (double delay : delays) {
        check_non_negative_time("delay", delay);
        if (auto refusal = check_grid(delay, step, "delay")) stop(*refusal);
    }

    // A count of 0 or less would play no pulse at all, and the engine takes
    // the count as a whole number; the hold is slept as given.
    const double n_pulses = get_double(p, "n_pulses");
    if (!(n_pulses >= 1)) stop("n_pulses=" + excerpt_value(p.at("n_pulses")) + " must be at least 1");
    if (!(n_pulses <= 1e15)) stop("n_pulses=" + excerpt_value(p.at("n_pulses")) + " is not a usable count");
    refusing([&] { check_pulse_count(n_pulses, "n_pulses"); });
    if (n_pulses != std::trunc(n_pulses))
        stop("n_pulses=" + excerpt_value(p.at("n_pulses")) + " must be a whole number");
    check_non_negative_time("wait", get_double(p, "wait"));
    return {static_cast<std::int64_t>(delays.size()), non_empty(w)};
}

}  // namespace tamso
