// The remote tool layer's value checks and the lab's caps.
#include "remote/remote_tools.hpp"

#include "remote/remote_tools_internal.hpp"

#include <algorithm>
#include <cmath>

#include "core/num_text.hpp"

namespace tamso {

using detail::joined;
using detail::string_list;

// ---- Value checks ----------------------------------------------------------------------------

bool _is_number(const Record& v) { return v.is_number(); }

namespace {

// Numbers by value (1 is the choice 1.0), text with text; never true or
// false, an array or an object.
bool same_choice(const Record& v, const Record& c) {
    if (v.is_boolean() || c.is_boolean()) return false;
    if (v.is_number() && c.is_number()) {
        // Two integers are compared as integers, because doubles cannot tell large neighbours
        // apart: 9007199254740993 would equal 9007199254740992.
        if (v.is_number_integer() && c.is_number_integer()) return v == c;
        return v.get<double>() == c.get<double>();
    }
    if (v.is_string() && c.is_string()) return v == c;
    // Null matches only null. Mixed kinds, such as the text "1" and the number 1, end here as no
    // match.
    return v.is_null() && c.is_null();
}

}  // namespace

// Returns nothing when the value is accepted, else the text of the first problem. The other checks
// here follow the same convention.
std::optional<std::string> _check_scalar(const std::string& name, const Field& f, const Record& v) {
    if (!_is_number(v)) return name + " must be a number";
    const double x = v.get<double>();
    // Has to come before the range tests: not-a-number compares false with both bounds and would
    // pass them.
    if (!std::isfinite(x)) return name + "=" + literal_value(v) + " is not a finite number";
    const std::string unit = f.unit.empty() ? "" : " " + f.unit;
    // The bounds are inclusive and a null bound leaves that side open. With a minimum of 0 and the
    // unit V, 0 passes and -1 is reported as "-1 V is below the minimum 0 V".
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
    // All unknown keys are gathered and sorted first, so one message names them all in a steady
    // order.
    for (const auto& [key, value] : item.items()) {
        (void)value;
        if (!keys.contains(key)) unknown.push_back(key);
    }
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        return name + ": unknown key(s) " + clipped(joined(unknown, ", ")) + "; allowed " + joined(keys.names(), ", ");
    }
    if (!item.contains("v")) return name + " has no v";
    // Goes through the table and not the item, so which error is reported first does not depend on
    // the order of keys the client sent.
    for (const auto& [key, field] : keys) {
        if (!item.contains(key)) continue;
        if (auto e = _check_value(name + "." + key, *field, item.at(key))) return e;
    }
    // Zero needs its own test because the bounds of a field are inclusive: a minimum of 0 would
    // let it through.
    for (const char* key : {"width_ms", "interval_ms"}) {
        if (item.contains(key) && item.at(key).get<double>() == 0.0) return name + "." + key + " must be > 0";
    }
    return std::nullopt;
}

std::optional<std::string> _check_value(const std::string& name, const Field& f, const Record& v) {
    // Null is settled before the types, so the branches below never see it. An enum accepts it
    // when null is one of its choices, even if the field is not marked nullable.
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
        // The value comes from the client and can be long, so it is clipped; the choices are
        // printed whole.
        return name + "=" + clipped(literal_value(v)) + " is not one of " + literal_value(f.choices);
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
        // Goes by how the number is stored, not by its value: 5 passes, while 5.0 is held as a
        // floating-point number and is refused.
        if (!v.is_number_integer()) return name + " must be a whole number";
        return _check_scalar(name, f, v);
    }
    if (f.type == "list" || f.type == "pulse_list") {
        const bool pulses = f.type == "pulse_list";
        const std::string noun = pulses ? "pulses" : "values";
        if (!v.is_array() || v.empty()) return name + " must be a non-empty list of " + noun;
        // The count is tested before the entries, so a list that is too long is refused without
        // walking through it.
        if (f.max_items && static_cast<std::int64_t>(v.size()) > *f.max_items)
            return name + " has " + std::to_string(v.size()) + " " + noun + "; at most " +
                   std::to_string(*f.max_items);
        // Stops at the first bad entry. Pulses are named by their index from 0, as in
        // "items[2].v"; plain values are named only as "<name> value".
        for (std::size_t k = 0; k < v.size(); ++k) {
            auto e = pulses ? _check_pulse(name + "[" + std::to_string(k) + "]", v[k])
                            : _check_scalar(name + " value", f, v[k]);
            if (e) return e;
        }
        return std::nullopt;
    }
    // Any type not handled above is checked as a plain number.
    return _check_scalar(name, f, v);
}

// ---- Lab limits -------------------------------------------------------------------------------

namespace {

// No cap means no limit and passes through. Not-a-number has to be refused, since every comparison
// with it is false and the limit would never apply.
std::optional<double> checked_cap(const char* name, std::optional<double> cap) {
    if (cap && !(std::isfinite(*cap) && *cap > 0.0))
        throw ValueError(std::string(name) + " must be a finite number above 0, not " + fmt_repr(*cap));
    return cap;
}

}  // namespace

// The caps are checked while the members are set up, so a LabLimits with an unusable cap never
// comes to exist.
LabLimits::LabLimits(std::optional<double> max_abs_volts, std::optional<double> max_compliance)
    : max_abs_volts_(checked_cap("max_abs_volts", max_abs_volts)),
      max_compliance_(checked_cap("max_compliance", max_compliance)) {}

// Gathers the breaches of all fields instead of stopping at the first; an empty list means the run
// is within the limits. The values must have passed _check_value before, because reading a
// non-number as a double throws.
std::vector<std::string> _check_limits(const FieldTable& fields, const RunParams& p, const LabLimits& limits) {
    std::vector<std::string> out;
    for (const auto& [name, field] : fields) {
        if (!p.contains(name) || p.at(name).is_null()) continue;
        // Gate fields are left out only when three_terminal is present and false. If it is absent
        // or not a boolean, they are still held to the limits.
        if (name.rfind("gate_", 0) == 0 && p.contains("three_terminal") && p.at("three_terminal").is_boolean() &&
            !p.at("three_terminal").get<bool>())
            continue;
        const Record& value = p.at(name);
        if (field->role == "volts" && limits.max_abs_volts()) {
            std::vector<double> values;
            if (field->type == "pulse_list") {
                // Both levels of a pulse count, so a v2 over the cap is caught even when v is
                // within it.
                for (const auto& item : value)
                    for (const char* key : {"v", "v2"})
                        if (item.contains(key) && item.at(key).is_number()) values.push_back(item.at(key).get<double>());
            } else if (value.is_array()) {
                for (const auto& x : value) values.push_back(x.get<double>());
            } else {
                values.push_back(value.get<double>());
            }
            for (double x : values) {
                // Compares the magnitude, and a value equal to the cap passes. One message a field
                // is enough: with a cap of 10, the list 1, -12, 15 reports only -12.
                if (std::fabs(x) > *limits.max_abs_volts()) {
                    out.push_back(name + "=" + fmt_g(x) + " V exceeds this lab's remote limit of ±" +
                                  fmt_g(*limits.max_abs_volts()) + " V");
                    break;
                }
            }
        }
        if (field->role == "compliance" && limits.max_compliance()) {
            const double x = value.get<double>();
            if (x > *limits.max_compliance())
                out.push_back(name + "=" + fmt_g(x) + " A exceeds this lab's remote limit of " +
                              fmt_g(*limits.max_compliance()) + " A");
        }
    }
    return out;
}

}  // namespace tamso
