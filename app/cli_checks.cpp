// Parameter checks shared by the measuring commands, and those of iv, it and
// retention.
#include "cli_checks.hpp"

#include <cfenv>
#include <cmath>

#include "iv_core.hpp"
#include "num_text.hpp"
#include "smu_driver.hpp"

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
    if (!is_channel_value(v)) throw CommandStop(name + " must be 1 or 2, not " + repr_value(v));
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
