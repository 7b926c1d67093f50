// Typed-input validation: the one place where the text of a typed field
// becomes a number or is refused with an InputError whose message names the
// field, the offending value and the limit.
//
// Every parser takes the field's text and the field's name (the label that
// begins every message). Absent text is std::nullopt and counts as empty
// text. Finiteness is tested explicitly, never left to the range
// comparisons, since every ordered comparison with a NaN is false. All
// bounds are inclusive. The parsers hold no state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "driver/smu_limits.hpp"  // V_OUT_MAX, ICC_MAX

namespace tamso::input_check {

// Default upper bound of millis (ms).
inline constexpr double PULSE_MS_MAX = 60000.0;
// Upper bound callers give to settle and wait fields (ms).
inline constexpr double SETTLE_MS_MAX = 600000.0;
// Default upper bound of seconds (s).
inline constexpr double DURATION_S_MAX = 86400.0;
// Upper bound callers give to interval, delay and start-time fields (ms).
inline constexpr double INTERVAL_MS_MAX = 3600000.0;
// Lower bound of compliance (A).
inline constexpr double ICC_MIN_ACCEPTED = 1e-09;
// Bounds of nplc (power-line cycles).
inline constexpr double NPLC_MIN = 0.01;
inline constexpr double NPLC_MAX = 100.0;

// Absent text is std::nullopt.
using FieldText = std::optional<std::string_view>;

struct NumOptions {
    std::optional<double> lo{};
    std::optional<double> hi{};
    std::string unit{};  // for the messages only: "V", " ms", ...
    bool allow_zero = true;
    bool allow_negative = true;
};

// Strips white space, parses the number and checks, in this order: empty,
// not a number, not finite, positive (zero and negatives both refused), not
// negative, not zero, minimum, maximum. Minus zero is returned as it is.
double num(FieldText text, const std::string& name, const NumOptions& opt = {});

struct CountOptions {
    std::optional<double> lo = 1.0;
    std::optional<double> hi{};
};

// num with the bounds, no unit, zero allowed and negatives refused; then the
// value must be whole (2.0, 2e0 and 20e-1 give 2; 2.5 is refused, never
// rounded). A whole value beyond the 64-bit range is refused too.
std::int64_t count(FieldText text, const std::string& name, const CountOptions& opt = {});

// -V_OUT_MAX .. V_OUT_MAX, unit "V".
double volts(FieldText text, const std::string& name);

// ICC_MIN_ACCEPTED .. ICC_MAX, unit "A", zero and negatives refused.
double compliance(FieldText text, const std::string& name);

struct MillisOptions {
    std::optional<double> hi = PULSE_MS_MAX;
    bool allow_zero = true;
};
// 0 .. hi milliseconds (the value stays in milliseconds), unit " ms",
// negatives refused, zero as allow_zero says.
double millis(FieldText text, const std::string& name, const MillisOptions& opt = {});

struct SecondsOptions {
    std::optional<double> hi = DURATION_S_MAX;
    bool allow_zero = true;
};
// 0 .. hi seconds, unit " s", negatives refused, zero as allow_zero says.
double seconds(FieldText text, const std::string& name, const SecondsOptions& opt = {});

// NPLC_MIN .. NPLC_MAX, no unit, zero and negatives refused.
double nplc(FieldText text, const std::string& name = "NPLC");

struct ListOptions {
    std::optional<double> lo{};
    std::optional<double> hi{};
    std::string unit{};
    int min_len = 1;
};
// Comma-separated values: pieces stripped, empty pieces dropped, at least
// min_len pieces, each through num under "<name> value <position>" (counted
// among the kept pieces) with zero and negatives allowed. Never empty.
std::vector<double> num_list(FieldText text, const std::string& name,
                             const ListOptions& opt = {});

// num_list with -V_OUT_MAX .. V_OUT_MAX and unit "V".
std::vector<double> volt_list(FieldText text, const std::string& name, int min_len = 1);

}  // namespace tamso::input_check
