// Number text: parsing and the output forms of numbers.
#include "core/num_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

namespace tamso {

namespace {

using detail::decode_at;
using detail::Decoded;
using detail::digit_value;
using detail::kReprChars;

// ---- Number text to ASCII ---------------------------------------------------

// The stripped text with every decimal digit of any script replaced by its
// ASCII digit. No value when the text is not valid UTF-8 or holds a
// character outside ASCII that is not a digit.
std::optional<std::string> to_ascii_number_text(std::string_view text) {
    const std::string stripped = strip_ws(text);
    std::string out;
    out.reserve(stripped.size());
    for (std::size_t pos = 0; pos < stripped.size();) {
        const Decoded d = decode_at(stripped, pos);
        if (!d.ok) return std::nullopt;
        pos += d.len;
        if (d.cp < 0x80) {
            out += static_cast<char>(d.cp);
            continue;
        }
        const int dv = digit_value(d.cp);
        if (dv < 0) return std::nullopt;
        out += static_cast<char>('0' + dv);
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between digits at `pos`; appends the
// digits to `out` and returns the number read, or -1 on a misplaced
// underscore (doubled, leading or trailing). Zero digits read is not an
// error here: the caller decides whether digits were required.
long long read_digit_part(const std::string& s, std::size_t& pos, std::string& out) {
    long long n = 0;
    if (pos < s.size() && s[pos] == '_') return -1;
    while (pos < s.size()) {
        if (is_ascii_digit(s[pos])) {
            out += s[pos++];
            ++n;
        } else if (s[pos] == '_') {
            if (pos + 1 >= s.size() || !is_ascii_digit(s[pos + 1])) return -1;
            ++pos;
        } else {
            break;
        }
    }
    return n;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// ---- Output helpers ---------------------------------------------------------

std::string printf_double(const char* fmt, int precision, double v) {
    char small[64];
    const int n = std::snprintf(small, sizeof small, fmt, precision, v);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt, precision, v);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// printf's "%[+].*e", "%[+].*E" and "%[+].*f" of a finite value, by
// std::to_chars, which is held to give printf's digits.
std::string to_chars_double(double v, std::chars_format form, int precision, bool plus, bool upper) {
    std::string out;
    char small[64];
    char* first = small;
    char* last = small + sizeof small;
    if (plus && !std::signbit(v)) *first++ = '+';
    auto res = std::to_chars(first, last, v, form, precision);
    if (res.ec == std::errc()) {
        out.assign(small, res.ptr);
    } else {
        // Long fixed forms: up to 309 integer digits and 400 decimals.
        out.resize(800);
        char* begin = out.data();
        if (plus && !std::signbit(v)) *begin++ = '+';
        res = std::to_chars(begin, out.data() + out.size(), v, form, precision);
        out.resize(static_cast<std::size_t>(res.ptr - out.data()));
    }
    if (upper) {
        for (char& c : out)
            if (c == 'e') {
                c = 'E';
                break;
            }
    }
    return out;
}

// The exact powers of ten a double holds: 10^0 to 10^22.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The significant digits of a number's shortest round-trip form and the
// decimal exponent of the first.
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int exp10 = 0;
};

// The shortest round-trip digits of a > 0 found by arithmetic, when they
// number at most 15 and the last stands at 10^-22 or above (short
// decimals, instrument readings): false otherwise. Two decimals of at most
// 15 significant digits never read as one double, so a decimal N * 10^-k of
// at most 15 digits that reads back as `a` is the shortest form.
bool shortest_by_arithmetic(double a, ShortestDigits& out) {
    if (!(a >= 1e-22 && a < 1e15)) return false;
    int e2 = 0;
    std::frexp(a, &e2);  // a in [2^(e2-1), 2^e2)
    // At most floor(log10(a)), and at most one below it.
    const int e10 = static_cast<int>(std::floor((e2 - 1) * 0.30102999566398120));
    // N of 15 digits, or fewer where 10^22 is the largest exact scale.
    for (int k = std::min(22, 14 - e10), tries = 0; tries < 2 && k >= 0; ++tries, --k) {
        // When such an N exists, a * 10^k lies within 0.2 of it.
        const double n = std::nearbyint(a * kExactPow10[k]);
        if (n >= 1e15) continue;  // the estimate was one low: one scale less
        // n and 10^k are exact, so the quotient is n * 10^-k read back.
        if (n == 0 || n / kExactPow10[k] != a) return false;
        // The trailing zeros go first (readings have many), then the digits.
        auto m = static_cast<std::uint64_t>(n);
        int zeros = 0;
        for (const auto& [step, count] : {std::pair<std::uint64_t, int>{100000000, 8}, {10000, 4}, {100, 2}, {10, 1}})
            if (m % step == 0) m /= step, zeros += count;
        out.count = static_cast<int>(std::to_chars(out.digits, out.digits + sizeof out.digits, m).ptr - out.digits);
        out.exp10 = out.count + zeros - 1 - k;
        return true;
    }
    return false;
}

// printf's ".6E" of a finite value, by arithmetic where a * 10^k for the k
// that leaves seven digits before the point can be made exactly (k from 0
// to 22): the exact product p + err rounded to the nearest integer, ties to
// even as printf rounds the exact binary value. No value elsewhere.
std::optional<std::string> e6_by_arithmetic(double v, bool plus) {
    const double a = std::fabs(v);
    if (!(a >= 1e-15 && a < 1e6)) return std::nullopt;
    int e2 = 0;
    std::frexp(a, &e2);
    const int e10 = static_cast<int>(std::floor((e2 - 1) * 0.30102999566398120));  // floor(log10(a)) or one less
    for (int k = 6 - e10, tries = 0; tries < 3 && k >= 0; ++tries, --k) {
        const double p = a * kExactPow10[k];
        const double err = std::fma(a, kExactPow10[k], -p);
        // p is below 2^52, so the half integers near it are doubles and the
        // exact product lies on p's side of each; only a p exactly halfway
        // leaves the choice to err.
        double n = std::nearbyint(p);
        const double frac = p - n;
        if (frac == 0.5 && err > 0) n += 1;
        if (frac == -0.5 && err < 0) n -= 1;
        if (n >= 1e7) continue;  // eight digits: one scale less
        char digits[8] = {};
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(n));
        const int exp10 = 6 - k;
        char buf[24];
        char* o = buf;
        if (std::signbit(v))
            *o++ = '-';
        else if (plus)
            *o++ = '+';
        *o++ = digits[0];
        *o++ = '.';
        std::memcpy(o, digits + 1, 6);
        o += 6;
        *o++ = 'E';
        *o++ = exp10 < 0 ? '-' : '+';
        const int ae = exp10 < 0 ? -exp10 : exp10;
        if (ae < 10) *o++ = '0';
        o = std::to_chars(o, buf + sizeof buf, ae).ptr;
        return std::string(buf, o);
    }
    return std::nullopt;
}

// The same digits from to_chars' shortest scientific form, for any finite a.
void shortest_by_to_chars(double a, ShortestDigits& out) {
    char sci[32];
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
    // "d[.ddd]e<sign>XX"
    const char* p = sci;
    out.count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') out.digits[out.count++] = *p;
    const bool exp_negative = p[1] == '-';
    int exp10 = 0;
    for (const char* q = p + 2; q < sci_end; ++q) exp10 = exp10 * 10 + (*q - '0');
    out.exp10 = exp_negative ? -exp10 : exp10;
}

}  // namespace

std::size_t detail::repr_chars(char* buf, double v) {
    char* o = buf;
    if (std::signbit(v)) *o++ = '-';
    ShortestDigits d;
    if (!shortest_by_arithmetic(std::fabs(v), d)) shortest_by_to_chars(std::fabs(v), d);
    const char* const digits = d.digits;
    const int n = d.count;
    const int exp10 = d.exp10;

    if (exp10 < -4 || exp10 >= 16) {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
            o += n - 1;
        }
        *o++ = 'e';
        *o++ = exp10 < 0 ? '-' : '+';
        const int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) *o++ = '0';
        o = std::to_chars(o, buf + kReprChars, a).ptr;
        return static_cast<std::size_t>(o - buf);
    }
    const int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int k = 0; k < -point; ++k) *o++ = '0';
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
    } else if (point >= n) {
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
        for (int k = n; k < point; ++k) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    } else {
        std::memcpy(o, digits, static_cast<std::size_t>(point));
        o += point;
        *o++ = '.';
        std::memcpy(o, digits + point, static_cast<std::size_t>(n - point));
        o += n - point;
    }
    return static_cast<std::size_t>(o - buf);
}

namespace {

// The word for a non-finite value, with the sign a format gives it.
std::string non_finite_word(double v, bool plus, bool upper) {
    std::string w;
    if (std::isnan(v)) {
        if (plus) w.push_back('+');
        w.append(upper ? "NAN" : "nan");
    } else {
        if (v < 0)
            w.push_back('-');
        else if (plus)
            w.push_back('+');
        w.append(upper ? "INF" : "inf");
    }
    return w;
}

int clamp_decimals(int decimals) { return std::clamp(decimals, 0, 400); }

}  // namespace

// ---- Parsing ----------------------------------------------------------------

namespace {

// White space that is a single ASCII byte: the ASCII part of the Unicode set.
bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// A plain ASCII number (ASCII white space around it, an optional sign,
// digits with an optional point, an optional exponent, no underscores). A
// mantissa of at most 2^53 with a power of ten up to 10^22 either way is
// one exact multiplication or division, so correctly rounded as it stands
// (instrument readings are such numbers); the others are read by
// from_chars. No value for any other text and for a value out of range:
// the general path decides those.
std::optional<double> parse_plain_number(std::string_view text) {
    const char* b = text.data();
    const char* e = b + text.size();
    while (b < e && is_ascii_space(*b)) ++b;
    while (e > b && is_ascii_space(e[-1])) --e;
    const char* p = b;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* const mantissa = p;
    // The mantissa as the integer m times 10^scale, while m holds every
    // digit after the leading zeros.
    std::uint64_t m = 0;
    int kept = 0;
    bool whole = true;
    int scale = 0;
    std::size_t digits = 0;
    const auto take = [&](char c) {
        ++digits;
        if (m == 0 && c == '0') return;
        if (kept == 19) {
            whole = false;
            return;
        }
        m = m * 10 + static_cast<std::uint64_t>(c - '0');
        ++kept;
    };
    for (; p < e && is_ascii_digit(*p); ++p) take(*p);
    if (p < e && *p == '.')
        for (++p; p < e && is_ascii_digit(*p); ++p) {
            take(*p);
            if (scale > -1000000)
                --scale;
            else
                whole = false;  // beyond any exact power: from_chars decides
        }
    if (digits == 0) return std::nullopt;
    int exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < e && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
        const char* const exp_digits = p;
        for (; p < e && is_ascii_digit(*p); ++p) {
            if (exponent < 100000)
                exponent = exponent * 10 + (*p - '0');
            else
                whole = false;
        }
        if (p == exp_digits) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (p != e) return std::nullopt;
    double value = 0.0;
    const int e10 = scale + exponent;
    if (whole && m <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
        const auto exact = static_cast<double>(m);
        value = e10 < 0 ? exact / kExactPow10[-e10] : exact * kExactPow10[e10];
    } else {
        const auto res = std::from_chars(mantissa, e, value, std::chars_format::general);
        if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    if (auto v = parse_plain_number(text)) return v;
    return detail::parse_number_general(text);
}

std::optional<double> detail::parse_number_general(std::string_view text) {
    const auto ascii = to_ascii_number_text(text);
    if (!ascii) return std::nullopt;
    const std::string& s = *ascii;

    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';

    const std::string_view rest = std::string_view(s).substr(pos);
    if (equals_nocase(rest, "inf") || equals_nocase(rest, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (equals_nocase(rest, "nan"))
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();

    // Mantissa: digits [ "." [digits] ] | "." digits, underscores removed.
    std::string clean;
    clean.reserve(s.size());
    const long long int_digits = read_digit_part(s, pos, clean);
    if (int_digits < 0) return std::nullopt;
    long long frac_digits = 0;
    std::string frac;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        frac_digits = read_digit_part(s, pos, frac);
        if (frac_digits < 0) return std::nullopt;
    }
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    const std::string int_part = clean;
    if (!frac.empty()) clean += '.' + frac;

    // Exponent: (e|E) [sign] digits.
    long long exponent = 0;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        clean += 'e';
        ++pos;
        bool exp_negative = false;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            exp_negative = s[pos] == '-';
            clean += s[pos++];
        }
        std::string exp_digits;
        const long long n = read_digit_part(s, pos, exp_digits);
        if (n <= 0) return std::nullopt;
        clean += exp_digits;
        for (const char c : exp_digits) {
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
        }
        if (exp_negative) exponent = -exponent;
    }
    if (pos != s.size()) return std::nullopt;

    double value = 0.0;
    const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                                     std::chars_format::general);
    if (res.ptr != clean.data() + clean.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range: decide between overflow and underflow from the
        // decimal position of the first significant digit.
        long long magnitude = 0;
        const auto first_int = int_part.find_first_not_of('0');
        if (first_int != std::string::npos) {
            magnitude = static_cast<long long>(int_part.size() - first_int);
        } else {
            const auto first_frac = frac.find_first_not_of('0');
            magnitude = first_frac == std::string::npos ? -1'000'000'000'000LL
                                                        : -static_cast<long long>(first_frac);
        }
        value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    const auto ascii = to_ascii_number_text(text);
    if (!ascii) return std::nullopt;
    const std::string& s = *ascii;
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    std::string digits;
    const long long n = read_digit_part(s, pos, digits);
    if (n <= 0 || pos != s.size()) return std::nullopt;
    // Accumulate towards the negative side, which holds one value more.
    std::int64_t acc = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const char c : digits) {
        const int d = c - '0';
        if (acc < (kMin + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
    }
    if (negative) return acc;
    if (acc == kMin) return std::nullopt;
    return -acc;
}
// ---- Output forms -------------------------------------------------------------

std::string fmt_e6(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, false, true);
    if (auto s = e6_by_arithmetic(v, false)) return std::move(*s);
    return to_chars_double(v, std::chars_format::scientific, 6, false, true);
}

std::string fmt_e6_signed(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, true, true);
    if (auto s = e6_by_arithmetic(v, true)) return std::move(*s);
    return to_chars_double(v, std::chars_format::scientific, 6, true, true);
}

std::string fmt_g(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, false, false);
    return printf_double("%.*g", 6, v);
}

std::string fmt_g(double v, int digits) {
    if (!std::isfinite(v)) return non_finite_word(v, false, false);
    return printf_double("%.*g", std::clamp(digits, 1, 17), v);
}

std::string fmt_plus_g(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, true, false);
    return printf_double("%+.*g", 6, v);
}

std::string fmt_fixed(double v, int decimals, bool plus) {
    if (!std::isfinite(v)) return non_finite_word(v, plus, false);
    return to_chars_double(v, std::chars_format::fixed, clamp_decimals(decimals), plus, false);
}

std::string fmt_exp(double v, int decimals, bool plus) {
    if (!std::isfinite(v)) return non_finite_word(v, plus, false);
    return to_chars_double(v, std::chars_format::scientific, clamp_decimals(decimals), plus, false);
}

std::string fmt_exp_upper(double v, int decimals, bool plus) {
    if (!std::isfinite(v)) return non_finite_word(v, plus, true);
    return to_chars_double(v, std::chars_format::scientific, clamp_decimals(decimals), plus, true);
}

std::string fmt_count(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16) return fmt_fixed(v, 0);
    return fmt_repr(v);
}

std::string fmt_repr(double v) {
    if (!std::isfinite(v)) return non_finite_word(v, false, false);
    char buf[kReprChars];
    return std::string(buf, detail::repr_chars(buf, v));
}

}  // namespace tamso
