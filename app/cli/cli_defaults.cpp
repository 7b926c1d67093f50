// The parameter defaults tables of the command line and the remote layer.
#include "cli/cli_defaults.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

// Builds the tables of default run parameters and checks single values against them. A table is
// made from a list of key specs, kept both as that list and as a record of key to default. The
// detail functions each hold one table, and the endurance, ltp and sequence tables are derived
// from a shared pulsed one. A spec looked up in a table is what the kind check takes to judge a
// value. That check returns a message instead of throwing, whereas a badly built table throws.
DefaultsTable::DefaultsTable(std::string name, std::vector<ParamSpec> entries)
    : name_(std::move(name)), specs_(std::move(entries)), values_(Record::object()) {
    // The loop reads the member, because entries has already been moved from.
    for (const auto& s : specs_) {
        // Without this check a repeated key would overwrite the earlier default in values_ while
        // specs_ kept both entries, and spec() would go on returning the first.
        if (values_.contains(s.key)) throw Error("duplicate key '" + s.key + "' in " + name_);
        values_[s.key] = s.value;
    }
}

// A linear scan in table order. The pointer refers into specs_, so it is good only as long as this
// table lives; an unknown key gives null, which has() relies on.
const ParamSpec* DefaultsTable::spec(const std::string& key) const {
    for (const auto& s : specs_)
        if (s.key == key) return &s;
    return nullptr;
}

// drop filters both the inherited entries and those in more, and a dropped name that matches
// nothing is ignored. A key present in both lists is not merged or overridden: the constructor
// throws on it, so replacing an inherited default is not possible this way. The sequence table
// shows the count: 14 shared entries, less "channel", plus 6 of its own, make 19.
DefaultsTable DefaultsTable::extended(std::string name, const std::vector<ParamSpec>& more,
                                      const std::vector<std::string>& drop) const {
    std::vector<ParamSpec> all;
    for (const auto& s : specs_)
        if (std::find(drop.begin(), drop.end(), s.key) == drop.end()) all.push_back(s);
    for (const auto& s : more)
        if (std::find(drop.begin(), drop.end(), s.key) == drop.end()) all.push_back(s);
    return DefaultsTable(std::move(name), std::move(all));
}

namespace {

using K = ParamKind;

ParamSpec I(const char* key, std::int64_t v) { return {key, K::Integer, false, v}; }
ParamSpec R(const char* key, double v) { return {key, K::Real, false, v}; }
// A number that may be empty; no default value means empty.
ParamSpec RN(const char* key, std::optional<double> v = std::nullopt) {
    // Both arms are made a Record so that the conditional has a single type.
    return {key, K::Real, true, v ? Record(*v) : Record(nullptr)};
}
ParamSpec B(const char* key, bool v) { return {key, K::Bool, false, v}; }
ParamSpec T(const char* key, const char* v) { return {key, K::Text, false, v}; }
ParamSpec C(const char* key, std::int64_t v) { return {key, K::Channel, false, v}; }
ParamSpec L(const char* key, std::vector<double> v) {
    // Starting from an explicit array makes an empty list come out as [] and not as null, which
    // the RealList check would refuse.
    Record list = Record::array();
    for (double x : v) list.push_back(x);
    return {key, K::RealList, false, list};
}

}  // namespace

namespace detail {

const DefaultsTable& iv_defaults() {
    // A function-local static is built by the first call, and later calls return the same object.
    // If the constructor throws, the static stays unbuilt and the next call tries again.
    static const DefaultsTable t("IV_DEFAULTS",
                                 {C("channel", 1), T("sweep_type", "single"), R("v_start", 0.0),
                                  R("v_stop", 1.0), R("v_step", 0.1), I("n_sweeps", 1),
                                  R("compliance", 0.001), RN("neg_compliance"), RN("range", 1e-06),
                                  R("nplc", 1.0), B("autozero", true), R("wait_ms", 0.0),
                                  R("settle_ms", 0.0)});
    return t;
}

const DefaultsTable& it_defaults() {
    static const DefaultsTable t(
        "IT_DEFAULTS",
        {C("channel", 1), R("bias", 0.5), R("dt", 0.1), R("duration", 10.0),
         R("compliance", 0.001), RN("neg_compliance"), RN("range", 1e-06), R("nplc", 1.0),
         B("autozero", true), B("three_terminal", false), C("gate_channel", 2),
         R("gate_bias", 0.0), R("gate_compliance", 0.001), RN("gate_neg_compliance")});
    return t;
}

const DefaultsTable& fet_defaults() {
    static const DefaultsTable t(
        "FET_DEFAULTS",
        {C("drain_channel", 1), C("gate_channel", 2), T("sweep_type", "single"),
         R("vds_start", 0.0), R("vds_stop", 1.0), R("vds_step", 0.1), R("vgs_start", 0.0),
         R("vgs_stop", 1.0), R("vgs_step", 0.1), L("vgs_list", {0.0, 0.5, 1.0}),
         L("vds_list", {0.5, 1.0}), R("drain_compliance", 0.001), RN("drain_neg_compliance"),
         R("gate_compliance", 0.001), RN("gate_neg_compliance"), RN("range", 1e-06),
         R("nplc", 1.0), B("autozero", true), R("wait_ms", 0.0), R("settle_ms", 0.0)});
    return t;
}

const DefaultsTable& retention_defaults() {
    static const DefaultsTable t(
        "RETENTION_DEFAULTS",
        {C("channel", 1), R("v_prog", 1.0), R("prog_width", 0.001), R("v_read", 0.1),
         R("dt", 1.0), R("duration", 60.0), R("compliance", 0.001), RN("neg_compliance"),
         RN("range", 1e-06), R("nplc", 1.0), B("autozero", true), B("three_terminal", false),
         C("gate_channel", 2), R("gate_base_v", 0.0), R("gate_compliance", 0.001),
         RN("gate_neg_compliance")});
    return t;
}

// A key added here reaches the endurance, ltp and sequence tables. It must not be one they add
// themselves: "pulse_width" here, for example, would make the ltp and sequence tables throw when
// first built, while endurance would still work.
const DefaultsTable& mem_common() {
    static const DefaultsTable t(
        "_MEM_COMMON",
        {C("channel", 1), R("v_read", 0.1), R("pulse_interval", 0.05), R("read_settle", 0.005),
         R("compliance", 0.001), RN("neg_compliance"), RN("range", 1e-06), R("nplc", 1.0),
         B("autozero", true), B("three_terminal", false), C("gate_channel", 2),
         R("gate_base_v", 0.0), R("gate_compliance", 0.001), RN("gate_neg_compliance")});
    return t;
}

const DefaultsTable& endurance_defaults() {
    // Calling mem_common() inside the initialiser builds the shared table first, whichever table
    // is asked for first.
    static const DefaultsTable t = mem_common().extended(
        "ENDURANCE_DEFAULTS", {I("cycles", 10), R("v_set", 1.0), R("set_width", 0.001),
                               R("v_reset", -1.0), R("reset_width", 0.001)});
    return t;
}

const DefaultsTable& ltp_defaults() {
    static const DefaultsTable t = mem_common().extended(
        "LTP_DEFAULTS", {I("cycles", 1), I("pot_count", 10), I("dep_count", 10), R("v_set", 1.0),
                         R("v_reset", -1.0), R("pulse_width", 0.001), T("pulse_target", "drain")});
    return t;
}

const DefaultsTable& sequence_defaults() {
    // The role table is keyed by the channel numbers; a record keeps its
    // keys as text, so the keys are "1" and "2" here and the sequence check
    // reads them as numbers.
    static const DefaultsTable t = mem_common().extended(
        "SEQUENCE_DEFAULTS",
        {C("read_channel", 1),
         {"role", K::RoleTable, false, Record{{"1", "pulse"}, {"2", "off"}}},
         R("other_base_v", 0.0), R("other_compliance", 0.001), R("pulse_width", 0.001),
         {"items", K::ItemList, false, Record::array()}},
        {"channel"});
    return t;
}

// Written out in full and not derived from mem_common(), so a change to a shared default has to be
// repeated here. The channel keys also differ: "read_ch" and "gate_ch".
const DefaultsTable& epsc_defaults() {
    static const DefaultsTable t(
        "EPSC_DEFAULTS",
        {C("read_ch", 1), C("gate_ch", 2), B("three_terminal", false), T("pulse_on", "drain"),
         R("v_read", 0.1), R("v_gate", 0.0), R("amp", 1.0), R("width", 0.1), R("start", 3.0),
         R("step", 0.05), R("duration", 10.0), L("delays", {0.1}), I("n_pulses", 2),
         R("wait", 0.0), R("compliance", 0.001), RN("neg_compliance"), RN("range", 1e-06),
         R("nplc", 1.0), B("autozero", true)});
    return t;
}

}  // namespace detail

namespace {

// Nine digits at most, so the largest key, 999999999, fits a 32-bit int. Only the form is judged:
// "0", "7" and "01" pass, while "", "-1" and "1a" do not.
bool is_channel_key_text(const std::string& k) {
    return !k.empty() && k.size() < 10 &&
           std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writing the value as JSON keeps the quotes of a text, so the message tells "2" from the number
// 2.
std::string misfit(const std::string& key, const std::string& wanted, const Record& v) {
    return key + " must be " + wanted + ", not " + clipped(write_json(v));
}

}  // namespace

std::optional<std::string> param_kind_problem(const ParamSpec& spec, const Record& v) {
    const std::string& key = spec.key;
    // Null is settled before the switch. For a key that is not nullable it falls through to its
    // kind's test, which refuses it, except for a channel key, which takes anything.
    if (v.is_null() && spec.nullable) return std::nullopt;
    switch (spec.kind) {
    case K::Channel:
        return std::nullopt;
    case K::Integer:
        if (!v.is_number()) return misfit(key, "a whole number", v);
        return std::nullopt;
    case K::Real:
        if (!v.is_number())
            return misfit(key, spec.nullable ? "a number or null" : "a number", v);
        return std::nullopt;
    case K::Bool:
        if (!v.is_boolean()) return misfit(key, "true or false", v);
        return std::nullopt;
    case K::Text:
        if (!v.is_string()) return misfit(key, "a text", v);
        return std::nullopt;
    case K::RealList:
        // An empty list passes. One wrong element refuses the whole list, and the message shows
        // the list, not the element.
        if (!v.is_array()) return misfit(key, "a list of numbers", v);
        for (const auto& x : v)
            if (!x.is_number()) return misfit(key, "a list of numbers", v);
        return std::nullopt;
    case K::RoleTable:
        if (!v.is_object()) return misfit(key, "an object of channel roles", v);
        // Only the keys are checked here; a role of any type passes, and so does an empty object.
        for (const auto& [k, role] : v.items()) {
            (void)role;
            if (!is_channel_key_text(k))
                return key + " must be keyed by channel numbers, not " + excerpt(k);
        }
        return std::nullopt;
    case K::ItemList:
        if (!v.is_array()) return misfit(key, "a list of pulses", v);
        // Positions count from 0, so a fault in the third pulse of "items" is reported as "items
        // 2". The first fault found ends the check.
        for (std::size_t n = 0; n < v.size(); ++n) {
            const Record& it = v[n];
            const std::string where = key + " " + std::to_string(n);
            if (!it.is_object()) return misfit(where, "an object", it);
            // contains() comes first so that the lookup is made only for a key that exists. A null
            // v is refused too, unlike the optional fields below.
            if (!it.contains("v") || !it["v"].is_number())
                return where + " must hold a number v";
            // These may be absent or null. With "width_ms" given as the text "5" in the first
            // pulse, the result reads: items 0 width_ms must be a number, not "5". Keys not named
            // in this loop or beside it are passed over without a message.
            for (const char* k : {"v2", "width_ms", "interval_ms"})
                if (it.contains(k) && !it[k].is_number() && !it[k].is_null())
                    return misfit(where + " " + k, "a number", it[k]);
            if (it.contains("label") && !it["label"].is_string() && !it["label"].is_null())
                return misfit(where + " label", "a text", it["label"]);
        }
        return std::nullopt;
    }
    // Each case above returns, so this is reached only by a kind outside the enumerators. A new
    // ParamKind without its own case would end here and accept any value.
    return std::nullopt;
}

}  // namespace tamso
