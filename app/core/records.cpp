/*
 * Reads typed values out of JSON records, turning a missing key or a wrong type into a ValueError
 * that names the key. Getters without a fallback look the key up through require, then test the
 * stored type before converting, so text is never parsed into a number. Those with a fallback, and
 * get_opt_double, ask has_value first.
 */
#include "core/records.hpp"

#include <cmath>
#include <cstdint>

#include "core/errors.hpp"

namespace tamso {
namespace {

// The reference points into r, so it must not outlive the record. A null value counts as present
// here and fails later, in the caller's type check.
const Record& require(const Record& r, const std::string& key) {
    if (!r.is_object() || !r.contains(key))
        throw ValueError("missing required parameter '" + key + "'");
    return r.at(key);
}

[[noreturn]] void wrong_type(const std::string& key, const char* what, const Record& v) {
    throw ValueError("parameter '" + key + "' must be " + what + ", got " + v.dump());
}

double as_double(const std::string& key, const Record& v) {
    if (v.is_number()) return v.get<double>();
    wrong_type(key, "a number", v);
}

}  // namespace

bool has_value(const Record& r, const std::string& key) {
    return r.is_object() && r.contains(key) && !r.at(key).is_null();
}

double get_double(const Record& r, const std::string& key) {
    return as_double(key, require(r, key));
}

double get_double(const Record& r, const std::string& key, double fallback) {
    // Only an absent key, a null or a non-object record gives the fallback; a value of the wrong
    // type still throws.
    if (!has_value(r, key)) return fallback;
    return as_double(key, r.at(key));
}

std::int64_t get_int(const Record& r, const std::string& key) {
    const Record& v = require(r, key);
    // Must come before is_number_integer, which is also true for unsigned values.
    if (v.is_number_unsigned()) {
        // A count beyond the signed range would wrap to a negative number.
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        // Range first: converting an out-of-range or non-finite double is undefined.
        const double d = v.get<double>();
        // 3.0 gives 3, while 2.5 goes on to wrong_type, as does NaN, which fails both comparisons.
        if (d > -9.2e18 && d < 9.2e18 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
    }
    wrong_type(key, "a whole number", v);
}

std::int64_t get_int(const Record& r, const std::string& key, std::int64_t fallback) {
    if (!has_value(r, key)) return fallback;
    return get_int(r, key);
}

bool get_bool(const Record& r, const std::string& key) {
    const Record& v = require(r, key);
    if (v.is_boolean()) return v.get<bool>();
    wrong_type(key, "true or false", v);
}

bool get_bool(const Record& r, const std::string& key, bool fallback) {
    if (!has_value(r, key)) return fallback;
    return get_bool(r, key);
}

std::string get_string(const Record& r, const std::string& key) {
    const Record& v = require(r, key);
    if (v.is_string()) return v.get<std::string>();
    wrong_type(key, "a text", v);
}

std::string get_string(const Record& r, const std::string& key, const std::string& fallback) {
    if (!has_value(r, key)) return fallback;
    return get_string(r, key);
}

std::optional<double> get_opt_double(const Record& r, const std::string& key) {
    if (!has_value(r, key)) return std::nullopt;
    return as_double(key, r.at(key));
}

std::vector<double> get_double_list(const Record& r, const std::string& key) {
    const Record& v = require(r, key);
    if (!v.is_array()) wrong_type(key, "a list of numbers", v);
    std::vector<double> out;
    out.reserve(v.size());
    // An error names the list's key but shows only the offending item: [1, "a"] reports "a". An
    // empty list gives an empty vector.
    for (const auto& item : v) out.push_back(as_double(key, item));
    return out;
}

}  // namespace tamso
