// The short paths of number text against the general ones they stand in
// for: the same text, the same bits, over tables of edge cases and large
// pseudo-random samples (fixed seeds, so that a failure repeats).
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/num_text.hpp"

using namespace tamso;

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMin = std::numeric_limits<double>::min();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

std::string printf_text(const char* fmt, int precision, double v) {
    std::vector<char> buf(1024);
    const int n = std::snprintf(buf.data(), buf.size(), fmt, precision, v);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string printf_plain(const char* fmt, double v) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, fmt, v);
    return std::string(buf, static_cast<std::size_t>(n));
}

// The shortest round-trip form as the program wrote it through text
// operations: split to_chars' scientific form into digits and exponent, then
// lay it out positional for decimal exponents -4..15, else exponent form.
std::string reference_repr(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        ++i;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    const int exp10 = std::stoi(sci.substr(e + 1));
    const int n = static_cast<int>(digits.size());
    if (exp10 >= -4 && exp10 < 16) {
        const int point = exp10 + 1;
        if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        if (point >= n) return out + digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
        return out + digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    const int a = std::abs(exp10);
    return out + (exp10 < 0 ? "e-" : "e+") + (a < 10 ? "0" : "") + std::to_string(a);
}

// Finite doubles of every kind: random bits (all magnitudes, subnormals),
// short decimals, values one or two ulps from a decimal, and the usual edges.
std::vector<double> sample_doubles(std::size_t n, std::uint64_t seed) {
    std::vector<double> out = {0.0,   -0.0,  1.0,    -1.0,  0.1,   0.5,    1.5,    2.5,
                               1e-4,  1e-5,  9.9999e-5, 1e15, 1e16, 9.999999999999998e15,
                               123456789012345678.0, kMax, -kMax,  kMin, kTiny, -kTiny,
                               0.000994, 9.94e-4, 1e-300, 1e300, 0.3, 2.0 / 3.0, 4.35, 5e-324};
    std::mt19937_64 rng(seed);
    while (out.size() < n) {
        double v = 0;
        switch (rng() % 5) {
            case 0: v = std::bit_cast<double>(rng()); break;
            case 4: {
                // A decimal of 1 to 17 significant digits, read as the nearest double.
                std::string t = std::to_string(rng() % 9 + 1);
                for (int k = static_cast<int>(rng() % 17); k > 0; --k) t += static_cast<char>('0' + rng() % 10);
                t += "e" + std::to_string(static_cast<int>(rng() % 50) - 32);
                std::from_chars(t.data(), t.data() + t.size(), v);
                break;
            }
            case 1: v = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 1000.0; break;
            case 2: {
                const double base = static_cast<double>(rng() % 10000000) * std::pow(10.0, static_cast<int>(rng() % 40) - 25);
                v = std::nextafter(base, (rng() & 1) ? kMax : -kMax);
                break;
            }
            default: v = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 120) - 90); break;
        }
        if (!std::isfinite(v)) continue;
        out.push_back((rng() & 1) ? -v : v);
    }
    return out;
}

}  // namespace

TEST(NumTextPaths, PrintfFormsAreThoseOfPrintf) {
    // Ties of the exact binary value, carries into a new digit, the longest
    // fixed forms and the smallest subnormals, then the sample.
    std::vector<double> values = {0.5,    1.5,    2.5,   -0.5, 0.125, 0.375, 9.9999995, 999999.5,
                                  9.5,    0.05,   1e22,  1e23, kMax,  -kMax, kMin,  kTiny,
                                  -kTiny, 5e-7,   -0.0,  0.0};
    for (double v : sample_doubles(20000, 11)) values.push_back(v);
    // Seven significant digits and a half, exactly (odd multiples of
    // 2^-(k+1) that are n + 0.5 at the scale 10^k) or as the nearest double
    // to the decimal, and their neighbours: the ties of ".6E".
    std::mt19937_64 rng(15);
    for (int j = 0; j < 20000; ++j) {
        double v = 0;
        if (j % 2) {
            const int k = static_cast<int>(rng() % 9);
            const double lo = std::ldexp(std::pow(10.0, 6 - k), k + 1);
            const double odd = std::floor((lo + static_cast<double>(rng() % static_cast<std::uint64_t>(9 * lo))) / 2) * 2 + 1;
            v = std::ldexp(odd, -(k + 1));
        } else {
            const std::string t = std::to_string(1000000 + rng() % 9000000) + "5e" +
                                  std::to_string(static_cast<int>(rng() % 40) - 30);
            std::from_chars(t.data(), t.data() + t.size(), v);
        }
        for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, kMax)}) {
            values.push_back(w);
            values.push_back(-w);
        }
    }
    for (double v : values) {
        ASSERT_EQ(fmt_e6(v), printf_text("%.*E", 6, v)) << v;
        ASSERT_EQ(fmt_e6_signed(v), printf_text("%+.*E", 6, v)) << v;
        ASSERT_EQ(fmt_exp(v, 12), printf_text("%.*e", 12, v)) << v;
        ASSERT_EQ(fmt_exp(v, 0, true), printf_text("%+.*e", 0, v)) << v;
        ASSERT_EQ(fmt_exp_upper(v, 3, true), printf_text("%+.*E", 3, v)) << v;
        ASSERT_EQ(fmt_fixed(v, 9), printf_text("%.*f", 9, v)) << v;
        ASSERT_EQ(fmt_fixed(v, 0), printf_text("%.*f", 0, v)) << v;
        ASSERT_EQ(fmt_fixed(v, 3, true), printf_text("%+.*f", 3, v)) << v;
    }
    // The widest forms the decimals allow (400 is the most).
    for (double v : {kMax, -kMax, kTiny, 1.0 / 3.0}) {
        EXPECT_EQ(fmt_fixed(v, 400, true), printf_text("%+.*f", 400, v)) << v;
        EXPECT_EQ(fmt_exp_upper(v, 400), printf_text("%.*E", 400, v)) << v;
        EXPECT_EQ(fmt_fixed(v, 1000), printf_text("%.*f", 400, v)) << v;
    }
}

TEST(NumTextPaths, ShortestFormMatchesTheTextLayoutAndRoundTrips) {
    for (double v : sample_doubles(200000, 12)) {
        const std::string s = fmt_repr(v);
        ASSERT_EQ(s, reference_repr(v)) << s;
        double back = 0;
        std::from_chars(s.data() + (s[0] == '-'), s.data() + s.size(), back);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(s[0] == '-' ? -back : back), std::bit_cast<std::uint64_t>(v)) << s;
        ASSERT_EQ(write_json(Record(v)), s);
    }
}

namespace {

// Same answer and, for a number, the same bits.
void expect_same_parse(const std::string& text) {
    const std::optional<double> fast = parse_number(text);
    const std::optional<double> general = detail::parse_number_general(text);
    ASSERT_EQ(fast.has_value(), general.has_value()) << "'" << text << "'";
    if (fast) {
        if (std::isnan(*general)) {
            ASSERT_TRUE(std::isnan(*fast)) << "'" << text << "'";
            ASSERT_EQ(std::signbit(*fast), std::signbit(*general)) << "'" << text << "'";
        } else {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(*fast), std::bit_cast<std::uint64_t>(*general))
                << "'" << text << "'";
        }
    }
}

}  // namespace

TEST(NumTextPaths, ParseNumberTakesTheShortPathWithTheSameResults) {
    const std::vector<std::string> table = {
        "", " ", "+", "-", ".", "e5", "1e", "1e+", "1e-", "+-1", "--1", "1..2", "1e5.5", "1e5e5",
        "0", "-0", "+0", "-0.0", "00012", "1.", "-1.", ".5", "-.5", "+.5e-3", "1.e5", "1.E-400",
        "9.940000E-04", "-9.940000E-04", "+1.000000E+00", "9.91E+37", "  1.5  ", "\t1.5\n", "\x1c" "7\x1f",
        "\v\f\r2", "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2.4703282292062327e-324",
        "2.4703282292062328e-324", "1.7976931348623157e308", "1.7976931348623159e308",
        "0.000000000000000000000000000000000000001e-300", "1e999999999999999999999",
        "1_000", "1__0", "_1", "1_", "1_.5", "1._5", "1e1_0", "inf", "-Infinity", "nan", "-NaN",
        "0x1p3", "1,5", "1.5 V", "1 5", "\u00a01.5", "1.5\u3000", "\u20001.5\u2029", "\u0661\u0662",
        "1\u0660", "\xff", "1.5\xc2", "12345678901234567890123456789", "0.1000000000000000055511151231257827",
        // Around the mantissa and power bounds of the exact operations.
        "9007199254740992", "9007199254740993", "-9007199254740993e-3", "9007199254740992e22", "1e22",
        "1e23", "1e-22", "1e-23", "4.5e-22", "0.000000000000000000000000001e27", "00000000000000000000000001",
        "1.0000000000000000000e5", "1234567890123456789", "12345678901234567890", "0.0000000000000000001234",
    };
    for (const auto& t : table) expect_same_parse(t);
    // Long fractions and exponents whose sum is small: neither may be cut short.
    for (const std::size_t zeros : {99990, 1000010})
        for (const char* exp : {"e99999", "e100001", "e999999", "e1000012", "e1000020"})
            expect_same_parse("0." + std::string(zeros, '0') + "1" + exp);

    std::mt19937_64 rng(13);
    // Reply-like texts and every other form of the sampled values, dressed
    // with signs and white space of both kinds.
    const char* const forms[] = {"%.6E", "%.17g", "%.3f", "%.0e", "%.12e", "%g"};
    const char* const spaces[] = {"", " ", "\t", "\r\n", "\u00a0", "\u3000", "\x1c"};
    for (double v : sample_doubles(20000, 14)) {
        std::string t = printf_plain(forms[rng() % std::size(forms)], v);
        if (rng() % 4 == 0 && t[0] != '-') t.insert(0, "+");
        if (rng() % 4 == 0) t = spaces[rng() % std::size(spaces)] + t;
        if (rng() % 4 == 0) t += spaces[rng() % std::size(spaces)];
        expect_same_parse(t);
    }
    // Short strings over the grammar's own characters, most of them not numbers.
    const std::string alphabet = "0123456789+-.eE_ \t";
    for (int k = 0; k < 50000; ++k) {
        std::string t;
        const std::size_t len = rng() % 10;
        for (std::size_t j = 0; j < len; ++j) t += alphabet[rng() % alphabet.size()];
        expect_same_parse(t);
    }
}
