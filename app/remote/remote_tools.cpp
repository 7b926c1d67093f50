// The remote tool layer: field tables, schemas, value checks, lab limits,
// preparation, the run registry and point pages.
#include "remote/remote_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

#include "cli/cli_checks.hpp"
#include "cli/cli_defaults.hpp"
#include "core/num_text.hpp"
#include "core/point_table.hpp"
#include "driver/smu_driver.hpp"
#include "pulse/epsc_score.hpp"
#include "pulse/sequence_core.hpp"

namespace tamso {

using input_check::DURATION_S_MAX;
using input_check::ICC_MIN_ACCEPTED;
using input_check::INTERVAL_MS_MAX;
using input_check::PULSE_MS_MAX;
using input_check::SETTLE_MS_MAX;

// ---- Field tables ------------------------------------------------------------------------

FieldTable::FieldTable(std::initializer_list<Entry> entries) {
    for (const auto& [name, field] : entries) put(name, field);
}

void FieldTable::put(const std::string& name, FieldPtr field) {
    for (auto& e : entries_) {
        if (e.first == name) {
            e.second = std::move(field);
            return;
        }
    }
    entries_.emplace_back(name, std::move(field));
}

void FieldTable::merge(const FieldTable& other) {
    for (const auto& [name, field] : other) put(name, field);
}

const Field* FieldTable::find(const std::string& name) const {
    for (const auto& e : entries_)
        if (e.first == name) return e.second.get();
    return nullptr;
}

const Field& FieldTable::at(const std::string& name) const {
    const Field* f = find(name);
    if (!f) throw Error("no field '" + name + "' in this table");
    return *f;
}

std::vector<std::string> FieldTable::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

namespace {

Record whole(double v) { return Record(static_cast<std::int64_t>(v)); }

Record choice_list(std::initializer_list<Record> values) {
    Record out = Record::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

FieldPtr make(Field f) { return std::make_shared<const Field>(std::move(f)); }

FieldPtr enum_field(const std::string& desc, Record choices, const std::string& unit = "") {
    Field f;
    f.type = "enum";
    f.desc = desc;
    f.unit = unit;
    f.choices = std::move(choices);
    return make(std::move(f));
}

FieldPtr bool_field(const std::string& desc) {
    Field f;
    f.type = "boolean";
    f.desc = desc;
    return make(std::move(f));
}

FieldPtr count_field(const std::string& desc, std::int64_t lo, std::optional<std::int64_t> hi) {
    Field f;
    f.type = "integer";
    f.desc = desc;
    f.lo = lo;
    if (hi) f.hi = *hi;
    return make(std::move(f));
}

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

const Record& NPLC_CHOICES() {
    static const Record c = choice_list({0.025, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 25, 50, 100});
    return c;
}

const Record& RANGE_CHOICES() {
    static const Record c = choice_list({nullptr, 0.01, 0.001, 1e-05, 1e-06});
    return c;
}

const Record& SEQUENCE_ROLES() {
    static const Record c = choice_list({ROLE_PULSE, ROLE_CONST, ROLE_OFF});
    return c;
}

FieldPtr _volts(const std::string& desc) {
    Field f;
    f.type = "number";
    f.desc = desc;
    f.unit = "V";
    f.lo = -V_OUT_MAX;
    f.hi = V_OUT_MAX;
    f.role = "volts";
    return make(std::move(f));
}

FieldPtr _step(const std::string& desc) {
    Field f;
    f.type = "number";
    f.desc = desc + " Must be > 0.";
    f.unit = "V";
    f.lo = 0.0;
    f.hi = 2 * V_OUT_MAX;
    return make(std::move(f));
}

FieldPtr _icc(const std::string& desc, bool nullable) {
    Field f;
    f.type = "number";
    f.desc = desc;
    f.unit = "A";
    f.lo = ICC_MIN_ACCEPTED;
    f.hi = ICC_MAX;
    f.nullable = nullable;
    f.role = "compliance";
    return make(std::move(f));
}

FieldPtr _channel(const std::string& desc) { return enum_field(desc, choice_list({1, 2})); }

FieldPtr _ms(const std::string& desc) {
    Field f;
    f.type = "number";
    f.desc = desc;
    f.unit = "ms";
    f.lo = 0.0;
    f.hi = whole(SETTLE_MS_MAX);
    return make(std::move(f));
}

FieldPtr _secs(const std::string& desc, const Record& hi) {
    Field f;
    f.type = "number";
    f.desc = desc;
    f.unit = "s";
    f.lo = 0.0;
    f.hi = hi;
    return make(std::move(f));
}

const FieldPtr& SWEEP_TYPE() {
    static const FieldPtr f = enum_field(
        "single: start to stop once. double: start to stop and back. cycle: 0 to stop, to start, "
        "back to 0; needs start < 0 < stop.",
        choice_list({"single", "double", "cycle"}));
    return f;
}

const FieldPtr& FET_SWEEP_TYPE() {
    static const FieldPtr f = enum_field("single: start to stop once. double: start to stop and back.",
                                         choice_list({"single", "double"}));
    return f;
}

const FieldTable& SENSE() {
    static const FieldTable t{
        {"range", enum_field("Current sense range in A, or null for AUTO. Pick the smallest range above "
                             "the largest current you expect.",
                             RANGE_CHOICES(), "A")},
        {"nplc", enum_field("Integration time in mains cycles. 1 or more rejects mains hum; below 1 is for "
                            "transients only.",
                            NPLC_CHOICES())},
        {"autozero", bool_field("Re-zero the current reading before each point. Slower, steadier at low "
                                "current.")},
    };
    return t;
}

const FieldTable& DWELL() {
    static const FieldTable t{
        {"wait_ms", _ms("Hold at the first set-point before the sweep starts.")},
        {"settle_ms", _ms("Dwell between setting each point and reading it. Multiplies by every point.")},
    };
    return t;
}

const FieldTable& PULSE_TIMING() {
    static const FieldTable t{
        {"v_read", _volts("Read voltage, held between pulses and at each read.")},
        {"pulse_interval", _secs("Start of one pulse to the start of the next. Must be at least the widest "
                                 "pulse, and should also hold read_settle and the read.",
                                 INTERVAL_S_MAX)},
        {"read_settle", _secs("Wait after each pulse before reading.", PULSE_S_MAX)},
    };
    return t;
}

const FieldTable& PULSE_ITEM() {
    static const FieldTable t = [] {
        Field width;
        width.type = "number";
        width.desc = "Width; omitted = pulse_width.";
        width.unit = "ms";
        width.lo = 0.0;
        width.hi = whole(PULSE_MS_MAX);
        Field interval = width;
        interval.desc = "Start to next start; omitted = pulse_interval.";
        interval.hi = whole(INTERVAL_MS_MAX);
        Field label;
        label.type = "string";
        label.desc = "Free text saved with the point.";
        return FieldTable{
            {"v", _volts("Amplitude on the read channel.")},
            {"v2", _volts("Amplitude on the other channel; used only when both channels are pulse.")},
            {"width_ms", make(width)},
            {"interval_ms", make(interval)},
            {"label", make(label)},
        };
    }();
    return t;
}

FieldTable _fet_fields(const std::string& swept, const std::string& stepped) {
    const std::string SWEPT = upper(swept);
    const std::string STEPPED = upper(stepped);
    Field list;
    list.type = "list";
    list.desc = STEPPED + " values; one full sweep per value.";
    list.unit = "V";
    list.lo = -V_OUT_MAX;
    list.hi = V_OUT_MAX;
    list.role = "volts";
    list.max_items = FET_STEPS_MAX;
    FieldTable t{
        {"drain_channel", _channel("Drain channel: 1 = Ch. A, 2 = Ch. B.")},
        {"gate_channel", _channel("Gate channel; must differ from drain.")},
        {"sweep_type", FET_SWEEP_TYPE()},
        {swept + "_start", _volts("First " + SWEPT + " of each sweep.")},
        {swept + "_stop", _volts("Last " + SWEPT + " of each sweep.")},
        {swept + "_step", _step(SWEPT + " increment.")},
        {stepped + "_list", make(list)},
        {"drain_compliance", _icc("Drain current limit.")},
        {"drain_neg_compliance", _icc("Drain negative-current limit; null = same as drain_compliance.", true)},
        {"gate_compliance", _icc("Gate current limit.")},
        {"gate_neg_compliance", _icc("Gate negative-current limit; null = same as gate_compliance.", true)},
    };
    t.merge(SENSE());
    t.merge(DWELL());
    return t;
}

FieldTable _sensed(const std::string& channel_desc) {
    FieldTable t{
        {"channel", _channel(channel_desc)},
        {"compliance", _icc("Current limit on the read channel.")},
        {"neg_compliance", _icc("Negative-current limit as a positive magnitude; null = same as compliance.", true)},
    };
    t.merge(SENSE());
    return t;
}

FieldTable _gate(const std::string& bias_desc) {
    return FieldTable{
        {"three_terminal", bool_field("Hold a gate on the other channel for the whole run.")},
        {"gate_channel", _channel("Gate channel, when three_terminal; must differ from channel.")},
        {"gate_base_v", _volts(bias_desc)},
        {"gate_compliance", _icc("Gate current limit, when three_terminal.")},
    };
}

// ---- Kinds ---------------------------------------------------------------------------------

namespace {

FieldTable iv_fields() {
    FieldTable t{
        {"channel", _channel("Output channel: 1 = Ch. A, 2 = Ch. B.")},
        {"sweep_type", SWEEP_TYPE()},
        {"v_start", _volts("First voltage.")},
        {"v_stop", _volts("Last voltage.")},
        {"v_step", _step("Voltage increment.")},
        {"n_sweeps", count_field("How many times to repeat the sweep.", 1, N_SWEEPS_MAX)},
        {"compliance", _icc("Current limit (both polarities unless neg_compliance is set).")},
        {"neg_compliance",
         _icc("Separate limit for negative current, as a positive magnitude; null = same as compliance.", true)},
    };
    t.merge(SENSE());
    t.merge(DWELL());
    return t;
}

FieldTable it_fields() {
    FieldTable t{
        {"channel", _channel("Output channel: 1 = Ch. A, 2 = Ch. B.")},
        {"bias", _volts("Voltage held for the whole run.")},
        {"dt", _secs("Sample interval. Must be > 0.", INTERVAL_S_MAX)},
        {"duration", _secs("Run length.", whole(DURATION_S_MAX))},
        {"compliance", _icc("Current limit.")},
        {"neg_compliance", _icc("Negative-current limit as a positive magnitude; null = same as compliance.", true)},
        {"three_terminal", bool_field("Also hold a gate bias on the other channel.")},
        {"gate_channel", _channel("Gate channel, when three_terminal.")},
        {"gate_bias", _volts("Gate voltage, when three_terminal.")},
        {"gate_compliance", _icc("Gate current limit, when three_terminal.")},
    };
    t.merge(SENSE());
    return t;
}

FieldTable retention_fields() {
    FieldTable t{
        {"v_prog", _volts("Program pulse (SET or RESET), applied once first.")},
        {"prog_width", _secs("Program pulse width. Must be > 0.", PULSE_S_MAX)},
        {"v_read", _volts("Read voltage held while sampling.")},
        {"dt", _secs("Sample interval. Must be > 0 and no longer than duration.", INTERVAL_S_MAX)},
        {"duration", _secs("How long to sample after the program pulse. Must be > 0.", whole(DURATION_S_MAX))},
    };
    t.merge(_sensed("Channel the device is programmed and read on."));
    t.merge(_gate("Gate voltage held from before the program pulse to the last sample, when three_terminal."));
    return t;
}

FieldTable endurance_fields() {
    FieldTable t{
        {"cycles", count_field("SET/RESET cycles; each is two pulses, each read.", 1, ENDURANCE_CYCLES_MAX)},
        {"v_set", _volts("SET pulse amplitude.")},
        {"set_width", _secs("SET pulse width. Must be > 0.", PULSE_S_MAX)},
        {"v_reset", _volts("RESET pulse amplitude.")},
        {"reset_width", _secs("RESET pulse width. Must be > 0.", PULSE_S_MAX)},
    };
    t.merge(PULSE_TIMING());
    t.merge(_sensed("Channel the device is pulsed and read on."));
    t.merge(_gate("Gate voltage held for the whole run, when three_terminal."));
    return t;
}

FieldTable ltp_fields() {
    FieldTable t{
        {"pot_count", count_field("Potentiation pulses (at v_set) per cycle.", 1, LTP_COUNT_MAX)},
        {"dep_count", count_field("Depression pulses (at v_reset) per cycle.", 1, LTP_COUNT_MAX)},
        {"cycles", count_field("How many potentiation+depression pairs.", 1, LTP_CYCLES_MAX)},
        {"v_set", _volts("Potentiation pulse amplitude.")},
        {"v_reset", _volts("Depression pulse amplitude.")},
        {"pulse_width", _secs("Pulse width. Must be > 0.", PULSE_S_MAX)},
        {"pulse_target", enum_field("Which electrode the train goes to; gate needs three_terminal. The current "
                                    "is always read on channel.",
                                    choice_list({"drain", "gate"}))},
    };
    t.merge(PULSE_TIMING());
    t.merge(_sensed("Read (drain) channel."));
    t.merge(_gate("Gate rest level between gate pulses, or its static bias when the drain is pulsed; when "
                  "three_terminal."));
    return t;
}

FieldTable sequence_fields() {
    Field items;
    items.type = "pulse_list";
    items.desc = "The pulses, in order: one object per pulse. Only v is required.";
    items.role = "volts";
    items.max_items = SEQUENCE_ROWS_MAX;
    items.required = true;
    const auto& timing = PULSE_TIMING();
    FieldTable t{
        {"items", make(items)},
        {"read_channel", _channel("Channel the current is read on; must not be off.")},
        {"ch1_role", enum_field("Ch. A: pulse follows items, constant holds other_base_v (if it is not the read "
                                "channel), off is not driven.",
                                SEQUENCE_ROLES())},
        {"ch2_role", enum_field("Ch. B, as ch1_role.", SEQUENCE_ROLES())},
        {"pulse_width", _secs("Width for items without width_ms. Must be > 0.", PULSE_S_MAX)},
        {"pulse_interval", _secs("Interval for items without interval_ms. Must be at least the widest pulse.",
                                 INTERVAL_S_MAX)},
    };
    for (const auto& [name, field] : timing)
        if (name == "read_settle") t.put(name, field);
    for (const auto& [name, field] : timing)
        if (name == "v_read") t.put(name, field);
    t.put("other_base_v",
          _volts("Voltage on the non-read channel when it is constant, or its rest level when pulsed."));
    t.put("other_compliance", _icc("Current limit on the non-read channel."));
    t.put("compliance", _icc("Current limit on the read channel."));
    t.put("neg_compliance", _icc("Negative-current limit on the read channel as a positive magnitude; null = "
                                 "same as compliance.",
                                 true));
    t.merge(SENSE());
    return t;
}

FieldTable epsc_fields() {
    Field delays;
    delays.type = "list";
    delays.desc = "Gap between one pulse's end and the next one's start; each a whole number of steps. More "
                  "than one value runs one trace per value (a PPF sweep), which needs n_pulses = 2.";
    delays.unit = "s";
    delays.lo = 0.0;
    delays.hi = INTERVAL_S_MAX;
    FieldTable t{
        {"read_ch", _channel("Channel the current trace is read on.")},
        {"gate_ch", _channel("Gate channel, when three_terminal.")},
        {"three_terminal", bool_field("Use a second channel as the gate.")},
        {"pulse_on", enum_field("Electrode the pulses go to; gate needs three_terminal.",
                                choice_list({"drain", "gate"}))},
        {"v_read", _volts("Read (drain) bias, held for the whole trace.")},
        {"v_gate", _volts("Gate rest level, when three_terminal.")},
        {"amp", _volts("Pulse amplitude on the pulsed electrode.")},
        {"width", _secs("Pulse width. A whole number of steps.", PULSE_S_MAX)},
        {"start", _secs("First pulse onset, from the start of the trace. A whole number of steps.", INTERVAL_S_MAX)},
        {"step", _secs("Sample interval of the trace. Must be > 0.", INTERVAL_S_MAX)},
        {"duration", _secs("Length of each trace; every pulse must end inside it.", whole(DURATION_S_MAX))},
        {"delays", make(delays)},
        {"n_pulses", count_field("Pulses per trace.", 1, std::nullopt)},
        {"wait", _secs("Delay before the first trace.", INTERVAL_S_MAX)},
        {"compliance", _icc("Current limit on the read channel.")},
        {"neg_compliance", _icc("Negative-current limit as a positive magnitude; null = same as compliance.", true)},
    };
    t.merge(SENSE());
    return t;
}

// The sequence tool's defaults: the command line's table with its role map
// given as the two role fields.
const Record& sequence_tool_defaults() {
    static const Record t = [] {
        const Record& cli = SEQUENCE_DEFAULTS->values();
        Record out = Record::object();
        for (const auto& [key, value] : cli.items())
            if (key != "role") out[key] = value;
        out["ch1_role"] = cli.at("role").at("1");
        out["ch2_role"] = cli.at("role").at("2");
        return out;
    }();
    return t;
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    return out;
}

std::size_t kind_index(const std::string& kind) {
    for (std::size_t k = 0; k < KINDS.size(); ++k)
        if (kind == KINDS[k]) return k;
    return KINDS.size();
}

}  // namespace

const std::vector<std::pair<std::string, FieldTable>>& FIELDS() {
    static const std::vector<std::pair<std::string, FieldTable>> t{
        {"iv", iv_fields()},
        {"it", it_fields()},
        {"fet_output", _fet_fields("vds", "vgs")},
        {"fet_transfer", _fet_fields("vgs", "vds")},
        {"retention", retention_fields()},
        {"endurance", endurance_fields()},
        {"ltp", ltp_fields()},
        {"sequence", sequence_fields()},
        {"epsc", epsc_fields()},
    };
    return t;
}

const FieldTable& _kind(const std::string& kind) {
    const std::size_t k = kind_index(kind);
    if (k == KINDS.size())
        throw ToolError("unknown measurement " + repr_string(kind) + "; one of " +
                        joined(std::vector<std::string>(KINDS.begin(), KINDS.end()), ", "));
    return FIELDS()[k].second;
}

const Record& DEFAULTS(const std::string& kind) {
    switch (kind_index(kind)) {
    case 0: return IV_DEFAULTS->values();
    case 1: return IT_DEFAULTS->values();
    case 2:
    case 3: return FET_DEFAULTS->values();
    case 4: return RETENTION_DEFAULTS->values();
    case 5: return ENDURANCE_DEFAULTS->values();
    case 6: return LTP_DEFAULTS->values();
    case 7: return sequence_tool_defaults();
    case 8: return EPSC_DEFAULTS->values();
    default: _kind(kind);  // raises
    }
    throw ToolError("unknown measurement " + repr_string(kind));
}

const std::string& DESCRIPTIONS(const std::string& kind) {
    static const std::array<std::string, 9> d = {
        "Sweep the voltage on one channel and measure the current.",
        "Hold one voltage and sample the current over time.",
        "FET output curves: sweep Vds, one sweep per Vgs value.",
        "FET transfer curves: sweep Vgs, one sweep per Vds value.",
        "Memristor retention: one program pulse, then read the conductance every dt for duration.",
        "Memristor endurance: alternate SET and RESET pulses for cycles, reading after each pulse.",
        "Synaptic LTP/LTD: pot_count pulses at v_set then dep_count at v_reset, reading after each, repeated "
        "cycles times.",
        "Play an arbitrary pulse train given as items, reading after each pulse. The items are saved as a CSV "
        "beside the data on the bench PC.",
        "EPSC/PPF: sample the current trace while n_pulses short pulses are applied; several delays make a "
        "paired-pulse sweep.",
    };
    _kind(kind);
    return d[kind_index(kind)];
}

// ---- Schema --------------------------------------------------------------------------------

namespace {

std::string described(const Field& f) { return f.unit.empty() ? f.desc : f.desc + " Unit: " + f.unit + "."; }

}  // namespace

Record _field_schema(const Field& f) {
    Record s = Record::object();
    if (f.type == "enum") {
        s["enum"] = f.choices;
        s["description"] = described(f);
    } else if (f.type == "list") {
        s["type"] = "array";
        s["minItems"] = 1;
        s["items"] = Record{{"type", "number"}, {"minimum", f.lo}, {"maximum", f.hi}};
        s["description"] = described(f);
        if (f.max_items) s["maxItems"] = *f.max_items;
    } else if (f.type == "pulse_list") {
        s["type"] = "array";
        s["minItems"] = 1;
        if (f.max_items) s["maxItems"] = *f.max_items;
        Record props = Record::object();
        for (const auto& [name, item] : PULSE_ITEM()) props[name] = _field_schema(*item);
        s["items"] = Record{{"type", "object"},
                            {"properties", props},
                            {"required", Record::array({"v"})},
                            {"additionalProperties", false}};
        s["description"] = described(f);
    } else {
        if (f.nullable)
            s["type"] = Record::array({f.type, "null"});
        else
            s["type"] = f.type;
        s["description"] = described(f);
        if (!f.lo.is_null()) s["minimum"] = f.lo;
        if (!f.hi.is_null()) s["maximum"] = f.hi;
    }
    return s;
}

Record input_schema(const std::string& kind) {
    const FieldTable& fields = _kind(kind);
    const Record& defaults = DEFAULTS(kind);
    Record props = Record::object();
    Record required = Record::array();
    for (const auto& [name, field] : fields) {
        Record s = _field_schema(*field);
        if (field->required)
            required.push_back(name);
        else
            s["default"] = defaults.at(name);
        props[name] = std::move(s);
    }
    Record out = Record::object();
    out["type"] = "object";
    out["properties"] = std::move(props);
    out["additionalProperties"] = false;
    if (!required.empty()) out["required"] = std::move(required);
    return out;
}

// ---- Value checks ----------------------------------------------------------------------------

bool _is_number(const Record& v) { return v.is_number(); }

namespace {

// Numbers by value (1 is the choice 1.0), text with text; never true or
// false, an array or an object.
bool same_choice(const Record& v, const Record& c) {
    if (v.is_boolean() || c.is_boolean()) return false;
    if (v.is_number() && c.is_number()) {
        if (v.is_number_integer() && c.is_number_integer()) return v == c;
        return v.get<double>() == c.get<double>();
    }
    if (v.is_string() && c.is_string()) return v == c;
    return v.is_null() && c.is_null();
}

}  // namespace

std::optional<std::string> _check_scalar(const std::string& name, const Field& f, const Record& v) {
    if (!_is_number(v)) return name + " must be a number";
    const double x = v.get<double>();
    if (!std::isfinite(x)) return name + "=" + literal_value(v) + " is not a finite number";
    const std::string unit = f.unit.empty() ? "" : " " + f.unit;
    if (!f.lo.is_null() && x < f.lo.get<double>())
        return name + "=" + fmt_g(x) + unit + " is below the minimum " + fmt_g(f.lo.get<double>()) + unit;
    if (!f.hi.is_null() && x > f.hi.get<double>())
        return name + "=" + fmt_g(x) + unit + " is above the maximum " + fmt_g(f.hi.get<double>()) + unit;
    return std::nullopt;
}

std::optional<std::string> _check_pulse(const std::string& name, const Record& item) {
    if (!item.is_object()) return name + " must be an object like {\"v\": 1.0}";
    const FieldTable& keys = PULSE_ITEM();
    std::vector<std::string> unknown;
    for (const auto& [key, value] : item.items()) {
        (void)value;
        if (!keys.contains(key)) unknown.push_back(key);
    }
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        return name + ": unknown key(s) " + joined(unknown, ", ") + "; allowed " + joined(keys.names(), ", ");
    }
    if (!item.contains("v")) return name + " has no v";
    for (const auto& [key, field] : keys) {
        if (!item.contains(key)) continue;
        if (auto e = _check_value(name + "." + key, *field, item.at(key))) return e;
    }
    for (const char* key : {"width_ms", "interval_ms"}) {
        if (item.contains(key) && item.at(key).get<double>() == 0.0) return name + "." + key + " must be > 0";
    }
    return std::nullopt;
}

std::optional<std::string> _check_value(const std::string& name, const Field& f, const Record& v) {
    if (v.is_null()) {
        if (f.nullable) return std::nullopt;
        if (f.type == "enum")
            for (const auto& c : f.choices)
                if (c.is_null()) return std::nullopt;
        return name + " must not be null";
    }
    if (f.type == "enum") {
        for (const auto& c : f.choices)
            if (same_choice(v, c)) return std::nullopt;
        return name + "=" + literal_value(v) + " is not one of " + literal_value(f.choices);
    }
    if (f.type == "boolean") {
        if (v.is_boolean()) return std::nullopt;
        return name + " must be true or false";
    }
    if (f.type == "string") {
        if (v.is_string()) return std::nullopt;
        return name + " must be text";
    }
    if (f.type == "integer") {
        if (!v.is_number_integer()) return name + " must be a whole number";
        return _check_scalar(name, f, v);
    }
    if (f.type == "list" || f.type == "pulse_list") {
        const bool pulses = f.type == "pulse_list";
        const std::string noun = pulses ? "pulses" : "values";
        if (!v.is_array() || v.empty()) return name + " must be a non-empty list of " + noun;
        if (f.max_items && static_cast<std::int64_t>(v.size()) > *f.max_items)
            return name + " has " + std::to_string(v.size()) + " " + noun + "; at most " +
                   std::to_string(*f.max_items);
        for (std::size_t k = 0; k < v.size(); ++k) {
            auto e = pulses ? _check_pulse(name + "[" + std::to_string(k) + "]", v[k])
                            : _check_scalar(name + " value", f, v[k]);
            if (e) return e;
        }
        return std::nullopt;
    }
    return _check_scalar(name, f, v);
}

// ---- Lab limits -------------------------------------------------------------------------------

std::vector<std::string> _check_limits(const FieldTable& fields, const RunParams& p, const LabLimits& limits) {
    std::vector<std::string> out;
    for (const auto& [name, field] : fields) {
        if (!p.contains(name) || p.at(name).is_null()) continue;
        if (name.rfind("gate_", 0) == 0 && p.contains("three_terminal") && p.at("three_terminal").is_boolean() &&
            !p.at("three_terminal").get<bool>())
            continue;
        const Record& value = p.at(name);
        if (field->role == "volts" && limits.max_abs_volts) {
            std::vector<double> values;
            if (field->type == "pulse_list") {
                for (const auto& item : value)
                    for (const char* key : {"v", "v2"})
                        if (item.contains(key) && item.at(key).is_number()) values.push_back(item.at(key).get<double>());
            } else if (value.is_array()) {
                for (const auto& x : value) values.push_back(x.get<double>());
            } else {
                values.push_back(value.get<double>());
            }
            for (double x : values) {
                if (std::fabs(x) > *limits.max_abs_volts) {
                    out.push_back(name + "=" + fmt_g(x) + " V exceeds this lab's remote limit of ±" +
                                  fmt_g(*limits.max_abs_volts) + " V");
                    break;
                }
            }
        }
        if (field->role == "compliance" && limits.max_compliance) {
            const double x = value.get<double>();
            if (x > *limits.max_compliance)
                out.push_back(name + "=" + fmt_g(x) + " A exceeds this lab's remote limit of " +
                              fmt_g(*limits.max_compliance) + " A");
        }
    }
    return out;
}

// ---- Kind checks ---------------------------------------------------------------------------

namespace {

// The nearest multiple of 0.001 to the exact value, ties to the even digit.
double round3(double v) { return *parse_number(fmt_fixed(v, 3)); }

Record string_list(const std::vector<std::string>& v) {
    Record out = Record::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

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
    s["n_points"] = static_cast<std::int64_t>(points.size()) * get_int(p, "n_sweeps");
    s["set_points"] = number_list(points);
    return {s, warnings};
}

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
    s["n_points"] = static_cast<std::int64_t>(plan.v_list.size() * plan.stepped.size());
    s["set_points"] = number_list(plan.v_list);
    s["stepped"] = plan.stepped;
    return {s, plan.warnings};
}

CheckResult check_endurance(RunParams& p) {
    auto [n, warnings] = check_endurance_params(p);
    _interval_holds(p, {"set_width", "reset_width"});
    Record s = Record::object();
    s["n_pulses"] = n;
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
        const double interval = steps[k].interval_s.value_or(get_double(p, "pulse_interval"));
        widest = k == 0 ? steps[k].width_s : std::max(widest, steps[k].width_s);
        shortest = k == 0 ? interval : std::min(shortest, interval);
        total += interval;
    }
    if (shortest < widest)
        throw ToolError("the shortest interval (" + fmt_g(shortest * 1000.0) +
                        " ms) is shorter than the widest pulse (" + fmt_g(widest * 1000.0) +
                        " ms); check the units");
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
        const double end = start + last_index * (width + d) + width;
        // An end that only rounding puts past the duration is not past it.
        if (ends_after(end, duration, get_double(p, "step")))
            throw ToolError("with a " + fmt_g(d * 1000.0) + " ms delay the last pulse ends at " +
                            fmt_fixed(end, 3) + " s, past the " + fmt_g(duration) + " s duration");
    }
    Record s = Record::object();
    s["n_traces"] = n;
    s["ticks_per_trace"] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(duration / get_double(p, "step"))));
    return {s, warnings};
}

}  // namespace

void _dt_within_duration(const RunParams& p) {
    const double duration = get_double(p, "duration");
    const double dt = get_double(p, "dt");
    if (!(duration > 0)) throw ToolError("duration must be > 0 s");
    if (dt > duration)
        throw ToolError("dt=" + fmt_g(dt) + " s is longer than the whole run (" + fmt_g(duration) +
                        " s); check the units");
}

void _interval_holds(const RunParams& p, const std::vector<std::string>& widths) {
    double widest = 0.0;
    for (std::size_t k = 0; k < widths.size(); ++k)
        widest = k == 0 ? get_double(p, widths[k]) : std::max(widest, get_double(p, widths[k]));
    const double interval = get_double(p, "pulse_interval");
    if (interval < widest)
        throw ToolError("pulse_interval=" + fmt_g(interval) + " s is shorter than the widest pulse (" +
                        fmt_g(widest) + " s); check the units");
}

CheckResult _check_kind(const std::string& kind, RunParams& p) {
    switch (kind_index(kind)) {
    case 0: return check_iv(p);
    case 1: return check_time_series(p, false);
    case 2: return check_fet(p, "vds");
    case 3: return check_fet(p, "vgs");
    case 4: return check_time_series(p, true);
    case 5: return check_endurance(p);
    case 6: return check_ltp(p);
    case 7: return check_sequence(p);
    case 8: return check_epsc(p);
    default: break;
    }
    _kind(kind);
    throw ToolError("unknown measurement " + repr_string(kind));
}

// ---- Preparation ---------------------------------------------------------------------------

RunParams& _to_cli(const std::string& kind, RunParams& p) {
    if (kind == "sequence") {
        Record role = Record::object();
        role["1"] = p.at("ch1_role");
        role["2"] = p.at("ch2_role");
        p["role"] = std::move(role);
    }
    return p;
}

CheckResult _run_cli_check(const std::string& kind, RunParams& p) {
    try {
        return _check_kind(kind, p);
    } catch (const CommandStop& e) {
        throw ToolError(e.what());
    } catch (const ValueError& e) {
        throw ToolError(e.what());
    }
}

Prepared prepare(const std::string& kind, const Record& args, const std::optional<LabLimits>& limits) {
    const FieldTable& fields = _kind(kind);
    if (!args.is_null() && !args.is_object()) throw ToolError("the arguments must be an object of named values");
    const Record given = args.is_null() ? Record::object() : args;

    std::vector<std::string> unknown;
    for (const auto& [name, value] : given.items()) {
        (void)value;
        if (!fields.contains(name)) unknown.push_back(name);
    }
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        throw ToolError("unknown parameter(s) for " + kind + ": " + joined(unknown, ", "));
    }

    std::vector<std::string> problems;
    for (const auto& [name, field] : fields)
        if (field->required && !given.contains(name)) problems.push_back(name + " is required");
    for (const auto& [name, value] : given.items())
        if (auto e = _check_value(name, fields.at(name), value)) problems.push_back(*e);
    if (!problems.empty()) throw ToolError(joined(problems, "; "));

    RunParams p = DEFAULTS(kind);
    for (const auto& [name, value] : given.items()) p[name] = value;
    _to_cli(kind, p);

    auto [check_summary, warnings] = _run_cli_check(kind, p);

    const auto over = _check_limits(fields, p, limits.value_or(LabLimits{}));
    if (!over.empty()) throw ToolError(joined(over, "; "));

    Record shown = Record::object();
    for (const auto& [name, field] : fields) {
        (void)field;
        shown[name] = p.at(name);
    }
    Record summary = Record::object();
    summary["kind"] = kind;
    summary["params"] = std::move(shown);
    for (const auto& [key, value] : check_summary.items()) summary[key] = value;
    summary["warnings"] = string_list(warnings);
    return Prepared{kind, std::move(p), std::move(summary), std::move(warnings)};
}

Record dry_run(const std::string& kind, const Record& args, const std::optional<LabLimits>& limits) {
    return prepare(kind, args, limits).summary;
}

// ---- Points: pages and decimation ----------------------------------------------------------

namespace {

// What pages and decimation read of a list of points. Both views answer the
// same questions; the table's view reads the run's points in place.
struct VectorView {
    const std::vector<PointRecord>& v;
    std::size_t size() const { return v.size(); }
    const PointRecord& record(std::size_t k) const { return v[k]; }
    bool first_has(const char* key) const { return !v.empty() && v[0].is_object() && v[0].contains(key); }
    // The number under `key` of point k; none when it has none.
    std::optional<double> number(std::size_t k, const std::string& key) const {
        const PointRecord& pt = v[k];
        if (!pt.is_object() || !pt.contains(key) || !pt.at(key).is_number()) return std::nullopt;
        return pt.at(key).get<double>();
    }
};

// The first `n` points of a run's table. Filed points never change or move,
// so this reads them without the registry's lock while the run goes on.
struct TableView {
    const PointTable& t;
    std::size_t n;
    // The column of the key last asked for: decimation asks for one key only.
    mutable std::string looked_up;
    mutable std::optional<std::size_t> col;
    std::size_t size() const { return n; }
    PointRecord record(std::size_t k) const { return t.point(k); }
    bool first_has(const char* key) const {
        const auto col = t.column(key);
        return n > 0 && col && t.has(0, *col);
    }
    std::optional<double> number(std::size_t k, const std::string& key) const {
        if (key != looked_up) {
            looked_up = key;
            col = t.column(key);
        }
        if (!col || !t.has(k, *col)) return std::nullopt;
        const double x = t.number(k, *col);
        if (std::isnan(x) && !t.cell(k, *col).is_number()) return std::nullopt;
        return x;
    }
};

// A count argument cut toward zero; one that is not a number has no count.
std::int64_t truncated(double x, const char* name) {
    if (std::isnan(x)) throw ValueError(std::string(name) + " must be a number, not nan");
    return static_cast<std::int64_t>(std::trunc(std::clamp(x, -1e18, 1e18)));
}

template <class View>
std::optional<std::string> current_key_of(const View& points) {
    for (const char* key : {"i", "ids", "i_hrs"})
        if (points.first_has(key)) return std::string(key);
    return std::nullopt;
}

template <class View>
Record page_of(const View& points, std::int64_t offset, double limit) {
    if (offset < 0) throw ToolError("offset must be >= 0");
    const std::int64_t lim = std::max<std::int64_t>(1, std::min(truncated(limit, "limit"), PAGE_MAX));
    const auto n = static_cast<std::int64_t>(points.size());
    Record out = Record::object();
    out["offset"] = offset;
    out["n_total"] = n;
    Record pts = Record::array();
    for (std::int64_t k = offset; k < n && k - offset < lim; ++k) pts.push_back(points.record(static_cast<std::size_t>(k)));
    out["points"] = std::move(pts);
    return out;
}

template <class View>
std::vector<std::size_t> decimated_indices(const View& points, double n_wanted) {
    const std::int64_t n = std::max<std::int64_t>(2, truncated(n_wanted, "n"));
    const std::size_t N = points.size();
    std::vector<std::size_t> keep;
    if (static_cast<std::int64_t>(N) <= n) {
        for (std::size_t k = 0; k < N; ++k) keep.push_back(k);
        return keep;
    }
    const auto key = current_key_of(points);
    auto current = [&](std::size_t k) {
        const auto x = points.number(k, *key);
        if (!x) throw ValueError("point " + std::to_string(k) + " holds no number under '" + *key + "'");
        return *x;
    };
    keep.push_back(0);
    keep.push_back(N - 1);
    const std::int64_t n_buckets = (n - 2) / 2;
    const std::size_t interior = N - 2;
    if (n_buckets == 0) {
        if (n == 3 && key) {
            std::size_t pick = 1;
            double best = std::fabs(current(1));
            for (std::size_t k = 2; k <= interior; ++k) {
                const double m = std::fabs(current(k));
                if (m > best) {
                    best = m;
                    pick = k;
                }
            }
            keep.push_back(pick);
        }
    } else {
        const auto nb = static_cast<std::size_t>(n_buckets);
        const std::size_t size = (interior + nb - 1) / nb;
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t first = 1 + b * size;
            if (first > interior) break;
            const std::size_t last = std::min((b + 1) * size, interior);
            if (!key) {
                keep.push_back(first);
                continue;
            }
            std::size_t lo = first, hi = first;
            double lo_v = current(first), hi_v = lo_v;
            for (std::size_t k = first + 1; k <= last; ++k) {
                const double x = current(k);
                if (x < lo_v) {
                    lo_v = x;
                    lo = k;
                }
                if (x > hi_v) {
                    hi_v = x;
                    hi = k;
                }
            }
            keep.push_back(lo);
            keep.push_back(hi);
        }
    }
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    return keep;
}

}  // namespace

std::optional<std::string> current_key(const std::vector<PointRecord>& points) {
    return current_key_of(VectorView{points});
}

Record page(const std::vector<PointRecord>& points, std::int64_t offset, double limit) {
    return page_of(VectorView{points}, offset, limit);
}

std::vector<PointRecord> decimate(const std::vector<PointRecord>& points, double n) {
    std::vector<PointRecord> out;
    for (std::size_t k : decimated_indices(VectorView{points}, n)) out.push_back(points[k]);
    return out;
}

// ---- Run registry ------------------------------------------------------------------------------

namespace detail {

struct RegistryCore {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable std::size_t waiting = 0;  // calls of wait() blocked now, under mu
    std::vector<RunRecordPtr> runs;  // oldest first
    std::int64_t next_id = 1;
    RunRecordPtr active;
    RunRegistry::Clock clock;

    // With the lock held.
    RunRecordPtr get(const std::string& run_id) const {
        for (const auto& r : runs)
            if (r->run_id == run_id) return r;
        std::vector<std::string> ids;
        for (const auto& r : runs) ids.push_back(r->run_id);
        throw ToolError("no run " + repr_string(run_id) + "; runs kept: " + (ids.empty() ? "none" : joined(ids, ", ")));
    }
};

class RecordReporter : public Reporter {
public:
    static constexpr std::size_t INFOS_KEPT = 50;
    RecordReporter(std::shared_ptr<RegistryCore> reg, RunRecordPtr rec) : reg_(std::move(reg)), rec_(std::move(rec)) {}

    void point(const PointRecord& pt) override {
        std::lock_guard<std::mutex> lock(reg_->mu);
        rec_->points_->append(pt);
    }
    void progress(std::int64_t current, std::int64_t total) override {
        std::lock_guard<std::mutex> lock(reg_->mu);
        rec_->progress_current_ = current;
        rec_->progress_total_ = total;
    }
    void error(const std::string& message) override {
        std::lock_guard<std::mutex> lock(reg_->mu);
        rec_->errors_.push_back(message);
    }
    void info(const std::string& message) override {
        std::lock_guard<std::mutex> lock(reg_->mu);
        auto& infos = rec_->infos_;
        infos.push_back(message);
        if (infos.size() > INFOS_KEPT) infos.erase(infos.begin(), infos.end() - INFOS_KEPT);
    }

private:
    std::shared_ptr<RegistryCore> reg_;
    RunRecordPtr rec_;
};

}  // namespace detail

RunRecord::RunRecord(std::string run_id_, std::string kind_, std::string client_, RunParams params_,
                     std::vector<std::string> warnings_, double started)
    : run_id(std::move(run_id_)),
      kind(std::move(kind_)),
      client(std::move(client_)),
      params(std::move(params_)),
      warnings(std::move(warnings_)),
      started_(started),
      points_(std::make_unique<PointTable>()) {}

RunRecord::~RunRecord() = default;

double _wait_seconds(double timeout_s) {
    double t = std::min(timeout_s, WAIT_MAX_S);  // a NaN timeout stays NaN here
    t = std::max(0.0, t);                         // and ends as 0.0 here
    return t;
}

namespace {

double wall_clock_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

RunRegistry::RunRegistry(Clock clock) : core_(std::make_shared<detail::RegistryCore>()) {
    core_->clock = clock ? std::move(clock) : Clock(&wall_clock_now);
}

RunRegistry::~RunRegistry() = default;

RunRecordPtr RunRegistry::begin(const Prepared& prepared, const std::string& client) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->active)
        throw ToolError("busy: " + core_->active->run_id + " (" + core_->active->kind + ") is still running");
    const std::string id = "run-" + std::to_string(core_->next_id++);
    RunRecordPtr rec(new RunRecord(id, prepared.kind, client, prepared.params, prepared.warnings, core_->clock()));
    core_->runs.push_back(rec);
    core_->active = rec;
    // Evict the oldest runs that are not running beyond RUNS_KEPT.
    std::size_t excess = core_->runs.size() > RUNS_KEPT ? core_->runs.size() - RUNS_KEPT : 0;
    for (auto it = core_->runs.begin(); excess > 0 && it != core_->runs.end();) {
        if (*it != core_->active) {
            it = core_->runs.erase(it);
            --excess;
        } else {
            ++it;
        }
    }
    return rec;
}

std::unique_ptr<Reporter> RunRegistry::reporter(const RunRecordPtr& rec) {
    return std::make_unique<detail::RecordReporter>(core_, rec);
}

void RunRegistry::finish(const RunRecordPtr& rec, bool ok, bool aborted, const Record& summary,
                         const std::vector<std::string>& files) {
    std::lock_guard<std::mutex> lock(core_->mu);
    rec->state_ = aborted ? "aborted" : ok ? "done" : "failed";
    rec->finished_ = core_->clock();
    rec->summary_ = summary.is_object() ? summary : Record::object();
    rec->files_ = files;
    if (core_->active == rec) core_->active.reset();
    core_->cv.notify_all();
}

void RunRegistry::discard(const RunRecordPtr& rec) {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto& runs = core_->runs;
    runs.erase(std::remove_if(runs.begin(), runs.end(), [&](const RunRecordPtr& r) { return r->run_id == rec->run_id; }),
               runs.end());
    if (core_->active == rec) core_->active.reset();
    core_->cv.notify_all();
}

RunRecordPtr RunRegistry::active() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->active;
}

Record RunRegistry::_status(const RunRecord& rec, double now) {
    Record s = Record::object();
    s["run_id"] = rec.run_id;
    s["kind"] = rec.kind;
    s["state"] = rec.state_;
    s["client"] = rec.client;
    s["progress"] = Record{{"current", rec.progress_current_}, {"total", rec.progress_total_}};
    s["n_points"] = static_cast<std::int64_t>(rec.points_->size());
    // To the nearest tenth, ties to the even tenth.
    s["elapsed_s"] = *parse_number(fmt_fixed(rec.finished_.value_or(now) - rec.started_, 1));
    s["warnings"] = string_list(rec.warnings);
    s["errors"] = string_list(rec.errors_);
    const auto& infos = rec.infos_;
    const std::size_t from = infos.size() > 5 ? infos.size() - 5 : 0;
    s["recent_info"] =
        string_list(std::vector<std::string>(infos.begin() + static_cast<std::ptrdiff_t>(from), infos.end()));
    return s;
}

Record RunRegistry::status(const std::string& run_id) const {
    std::lock_guard<std::mutex> lock(core_->mu);
    const RunRecordPtr rec = core_->get(run_id);
    return _status(*rec, core_->clock());
}

Record RunRegistry::wait(const std::string& run_id, double timeout_s) const {
    const double t = _wait_seconds(timeout_s);
    std::unique_lock<std::mutex> lock(core_->mu);
    const RunRecordPtr rec = core_->get(run_id);
    // Woken by the run's end, and by its discard (it will never end then).
    const auto ended_or_gone = [&] {
        if (rec->state_ != "running") return true;
        const auto& runs = core_->runs;
        return std::find(runs.begin(), runs.end(), rec) == runs.end();
    };
    ++core_->waiting;
    core_->cv.wait_for(lock, std::chrono::duration<double>(t), ended_or_gone);
    --core_->waiting;
    return _status(*rec, core_->clock());
}

std::size_t RunRegistry::waiting() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->waiting;
}

Record RunRegistry::result(const std::string& run_id) const {
    std::lock_guard<std::mutex> lock(core_->mu);
    const RunRecordPtr rec = core_->get(run_id);
    Record r = _status(*rec, core_->clock());
    r["params"] = rec->params;
    r["summary"] = rec->summary_;
    r["files"] = string_list(rec->files_);
    return r;
}


Record RunRegistry::data(const std::string& run_id, std::int64_t offset, double limit,
                         std::optional<double> max_points) const {
    // Under the lock only the count; the points below it are read after.
    RunRecordPtr rec;
    std::size_t n_total = 0;
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        rec = core_->get(run_id);
        n_total = rec->points_->size();
    }
    const TableView snap{*rec->points_, n_total, {}, std::nullopt};
    if (!max_points) return page_of(snap, offset, limit);
    const std::int64_t n = std::min(truncated(*max_points, "max_points"), PAGE_MAX);
    Record pts = Record::array();
    for (std::size_t k : decimated_indices(snap, static_cast<double>(n))) pts.push_back(snap.record(k));
    Record out = Record::object();
    out["n_total"] = static_cast<std::int64_t>(snap.size());
    out["decimated_to"] = static_cast<std::int64_t>(pts.size());
    out["points"] = std::move(pts);
    return out;
}

}  // namespace tamso
