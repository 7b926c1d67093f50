// Typed-input validation.
#include "driver/input_check.hpp"

#include <cmath>
#include <limits>

#include "core/num_text.hpp"

namespace tamso::input_check {

namespace {

// A number in a message: whole values below a million in magnitude as plain
// integers (minus zero as 0), everything else in the "g" form.
std::string _fmt(double v) {
    // The magnitude test also keeps the cast within the range of long long. So 5.0 shows as 5,
    // while 1000000 and 0.5 go to the "g" form.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1000000.0)
        return std::to_string(static_cast<long long>(v));
    return fmt_g(v);
}

// A unit in a message: empty stays empty, a unit that begins with a blank
// is used as it is, any other gets one blank in front.
std::string _u(const std::string& unit) {
    if (unit.empty() || unit.front() == ' ') return unit;
    return " " + unit;
}

// Never returns, so the code after a check runs only when the check has passed; num relies on this
// when it reads *parsed.
[[noreturn]] void refuse(const std::string& message) { throw InputError(message); }

// A time span: 0 .. hi in `unit`, negatives refused, zero as allow_zero says.
double span(FieldText text, const std::string& name, const char* unit,
            std::optional<double> hi, bool allow_zero) {
    NumOptions o;
    // num tests the sign before the bounds, so a negative span is reported as a wrong sign, not as
    // below the minimum.
    o.lo = 0.0;
    o.hi = hi;
    o.unit = unit;
    o.allow_zero = allow_zero;
    o.allow_negative = false;
    return num(text, name, o);
}

}  // namespace

double num(FieldText text, const std::string& name, const NumOptions& opt) {
    const std::string stripped = strip_ws(text.value_or(std::string_view{}));
    if (stripped.empty()) refuse(name + " is empty");

    const std::optional<double> parsed = parse_number(stripped);
    if (!parsed) refuse(name + ": " + clipped(repr_string(stripped)) + " is not a number");
    const double v = *parsed;
    // Explicit: a NaN would slip through every comparison below.
    if (!std::isfinite(v)) refuse(name + ": " + clipped(repr_string(stripped)) + " is not a finite number");

    const std::string unit = _u(opt.unit);
    const std::string shown = name + "=" + _fmt(v) + unit;
    // The order of these checks picks the message: with zero and negatives both refused, -1 "must
    // be positive" and never reaches the next two lines.
    if (!opt.allow_zero && !opt.allow_negative && v <= 0) refuse(shown + " must be positive");
    if (!opt.allow_negative && v < 0) refuse(shown + " must not be negative");
    // Decides only where negatives are allowed. Minus zero equals 0 and is refused too.
    if (!opt.allow_zero && v == 0) refuse(name + " must not be zero");
    if (opt.lo && v < *opt.lo) refuse(shown + " is below the minimum " + _fmt(*opt.lo) + unit);
    if (opt.hi && v > *opt.hi) refuse(shown + " is above the maximum " + _fmt(*opt.hi) + unit);
    return v;
}

std::int64_t count(FieldText text, const std::string& name, const CountOptions& opt) {
    NumOptions o;
    o.lo = opt.lo;
    o.hi = opt.hi;
    // Zero is left to the lower bound: with the default of 1 it is refused as below the minimum,
    // and a caller that sets lo to 0 accepts it.
    o.allow_zero = true;
    o.allow_negative = false;
    const double v = num(text, name, o);
    // The bounds have been tested by now, so with the default minimum 0.5 is refused as too small
    // and 2.5 as not whole.
    if (v != std::trunc(v)) refuse(name + "=" + _fmt(v) + " must be a whole number");
    // 2^63 is the first double beyond the 64-bit range; refuse rather than wrap.
    constexpr double kLimit = 9223372036854775808.0;
    // Doubles just below 2^63 are 1024 apart, so the largest value that passes is 2^63 - 1024. No
    // lower test is needed, since num has refused negatives.
    if (v >= kLimit)
        refuse(name + "=" + _fmt(v) + " is above the largest whole number " +
               std::to_string(std::numeric_limits<std::int64_t>::max()));
    return static_cast<std::int64_t>(v);
}

double volts(FieldText text, const std::string& name) {
    NumOptions o;
    o.lo = -V_OUT_MAX;
    o.hi = V_OUT_MAX;
    o.unit = "V";
    return num(text, name, o);
}

double compliance(FieldText text, const std::string& name) {
    NumOptions o;
    o.lo = ICC_MIN_ACCEPTED;
    o.hi = ICC_MAX;
    o.unit = "A";
    // Zero and negatives are told to be positive; a positive value that is too small, such as
    // 1e-10, meets the minimum instead.
    o.allow_zero = false;
    o.allow_negative = false;
    return num(text, name, o);
}

double millis(FieldText text, const std::string& name, const MillisOptions& opt) {
    return span(text, name, " ms", opt.hi, opt.allow_zero);
}

double seconds(FieldText text, const std::string& name, const SecondsOptions& opt) {
    return span(text, name, " s", opt.hi, opt.allow_zero);
}

double nplc(FieldText text, const std::string& name) {
    NumOptions o;
    o.lo = NPLC_MIN;
    o.hi = NPLC_MAX;
    o.allow_zero = false;
    o.allow_negative = false;
    return num(text, name, o);
}

std::vector<double> num_list(FieldText text, const std::string& name, const ListOptions& opt) {
    const std::string stripped = strip_ws(text.value_or(std::string_view{}));
    if (stripped.empty()) refuse(name + " is empty");

    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = stripped.find(',', start);
        const std::string piece =
            strip_ws(std::string_view(stripped).substr(start, comma == std::string::npos
                                                                  ? std::string::npos
                                                                  : comma - start));
        // Dropping empty pieces lets "1,,2," pass as two values.
        if (!piece.empty()) pieces.push_back(piece);
        // Tested after the piece is kept, because the last one has no comma behind it.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // A text of commas alone passes the first test but leaves no pieces. Testing this apart from
    // min_len keeps the result from being empty even when min_len is 0.
    if (pieces.empty()) refuse(name + " is empty");
    if (static_cast<long long>(pieces.size()) < opt.min_len)
        refuse(name + " needs at least " + std::to_string(opt.min_len) + " value(s), got " +
               std::to_string(pieces.size()));

    NumOptions o;
    o.lo = opt.lo;
    o.hi = opt.hi;
    o.unit = opt.unit;
    std::vector<double> values;
    values.reserve(pieces.size());
    // Positions count the kept pieces from 1, so in "1,,x" the x is reported as value 2. The first
    // bad piece refuses the whole list.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        values.push_back(num(pieces[i], name + " value " + std::to_string(i + 1), o));
    return values;
}

std::vector<double> volt_list(FieldText text, const std::string& name, int min_len) {
    ListOptions o;
    o.lo = -V_OUT_MAX;
    o.hi = V_OUT_MAX;
    o.unit = "V";
    // Counted after empty pieces are dropped: "1,," with a minimum of 2 is refused as having 1.
    o.min_len = min_len;
    return num_list(text, name, o);
}

}  // namespace tamso::input_check
