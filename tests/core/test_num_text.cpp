// Number text: parsing grammar and output forms, by tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/num_text.hpp"

using namespace tamso;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The tables use this with both signs. Negating a NaN only flips its sign bit, and the forms
// ignore that bit: -kNan still prints as nan, or as +nan where a plus is asked for. A NaN also
// compares unequal to itself, so parsed NaNs are checked with std::isnan and not against a table
// value.
const double kNan = std::numeric_limits<double>::quiet_NaN();

struct FmtCase {
    double v;
    const char* want;
};

}  // namespace

// The default is six significant digits with trailing zeros dropped. Exponent form starts below
// 1e-4 and at 1e6, and the choice is made after rounding: 999999.4 rounds to 999999 and stays
// positional, while 999999.5 rounds up to a seventh digit and becomes 1e+06.
TEST(NumText, GForm) {
    const std::vector<FmtCase> cases = {
        {0.0, "0"},           {-0.0, "-0"},          {1.0, "1"},
        {10.0, "10"},         {0.5, "0.5"},          {0.1, "0.1"},
        {2.5, "2.5"},         {-80.0, "-80"},        {0.01, "0.01"},
        {1e-4, "0.0001"},     {1e-5, "1e-05"},       {100000.0, "100000"},
        {999999.4, "999999"}, {999999.5, "1e+06"},   {1e6, "1e+06"},
        {1234567.0, "1.23457e+06"}, {0.1234567, "0.123457"}, {3.6e6, "3.6e+06"},
        {1e-9, "1e-09"},      {1e300, "1e+300"},     {kNan, "nan"},
        {-kNan, "nan"},       {kInf, "inf"},         {-kInf, "-inf"},
    };
    // The wanted text is also the failure message, because a double streamed by default shows only
    // six digits and would not tell 999999.4 from a neighbouring row.
    for (const auto& c : cases) EXPECT_EQ(fmt_g(c.v), c.want) << c.want;

    // With a digit count: twelve digits drop the noise of a product.
    const std::vector<FmtCase> twelve = {
        {0.0131 * 1000.0, "13.1"}, {1e-05, "1e-05"}, {1e12, "1e+12"}, {123456789012.0, "123456789012"},
        {0.5, "0.5"},              {-0.0, "-0"},     {kNan, "nan"},   {-kInf, "-inf"},
    };
    // The digit count also moves the switch to exponent form. With twelve digits 123456789012
    // still fits and is written in full, while 1e12 would need a thirteenth and turns into 1e+12.
    for (const auto& c : twelve) EXPECT_EQ(fmt_g(c.v, 12), c.want) << c.want;
    // Seventeen digits are enough to tell any two doubles apart, so the rounding error of the
    // product becomes visible here, the same error that twelve digits hide in the table above.
    EXPECT_EQ(fmt_g(0.0131 * 1000.0, 17), "13.100000000000001");
    EXPECT_EQ(fmt_g(3.7, 0), "4");  // below one digit: one

    // The plus goes before everything that carries no minus, zero and NaN included. Negative zero
    // keeps its minus, so the two zeros stay distinct as +0 and -0.
    const std::vector<FmtCase> plus = {
        {0.8, "+0.8"}, {-0.4, "-0.4"}, {0.0, "+0"},   {-0.0, "-0"},
        {kNan, "+nan"}, {-kNan, "+nan"}, {kInf, "+inf"}, {-kInf, "-inf"},
        {1e-5, "+1e-05"},
    };
    for (const auto& c : plus) EXPECT_EQ(fmt_plus_g(c.v), c.want) << c.want;
}

// Each row sends one value and one count of decimals through both forms. The count is of digits
// after the point, so the two forms round at different places: 12345.678 with four decimals is
// 12345.6780 in fixed form but 1.2346e+04 with an exponent, where only five significant digits
// remain.
TEST(NumText, FixedAndExponentForms) {
    struct Case {
        double v;
        int decimals;
        bool plus;
        const char* fixed;
        const char* exp;
    };
    // 0.25 is held exactly, so one decimal is a true tie and goes to the even 0.2; 0.375 is a tie
    // too and goes to 0.38. 0.35 is held slightly below its decimal and gives 0.3, while 1.35 is
    // held slightly above and gives 1.4. Scaling by a power of ten before rounding could turn such
    // near-ties into false ties.
    const std::vector<Case> cases = {
        // Exact ties go to the even digit; near-ties follow the binary value.
        {0.25, 1, false, "0.2", "2.5e-01"},
        {0.35, 1, false, "0.3", "3.5e-01"},
        {0.125, 2, false, "0.12", "1.25e-01"},
        {0.375, 2, false, "0.38", "3.75e-01"},
        {2.675, 2, false, "2.67", "2.67e+00"},
        {2.5, 0, false, "2", "2e+00"},
        {3.5, 0, false, "4", "4e+00"},
        {1.35, 1, false, "1.4", "1.4e+00"},
        // A negative value that rounds to zero keeps its minus.
        {-0.0001, 2, false, "-0.00", "-1.00e-04"},
        {-0.0, 3, false, "-0.000", "-0.000e+00"},
        {1.0, 9, false, "1.000000000", "1.000000000e+00"},
        {12345.678, 4, false, "12345.6780", "1.2346e+04"},
        {0.5, 2, true, "+0.50", "+5.00e-01"},
        {0.0, 2, true, "+0.00", "+0.00e+00"},
        {-1.5, 2, true, "-1.50", "-1.50e+00"},
        {1e100, 4, true, "+10000000000000000159028911097599180468360808563945281389781327557747838772170381060813469985856815104.0000", "+1.0000e+100"},
        {1e-300, 12, false, "0.000000000000", "1.000000000000e-300"},
        {kNan, 2, false, "nan", "nan"},
        {-kNan, 2, true, "+nan", "+nan"},
        {kInf, 3, true, "+inf", "+inf"},
        {-kInf, 3, false, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_fixed(c.v, c.decimals, c.plus), c.fixed) << c.fixed;
        EXPECT_EQ(fmt_exp(c.v, c.decimals, c.plus), c.exp) << c.exp;
    }
    // Twelve decimals make thirteen significant digits, too few to show the binary error of 0.1.
    // Leaving out the last argument means no forced plus.
    EXPECT_EQ(fmt_exp(0.1, 12), "1.000000000000e-01");
    EXPECT_EQ(fmt_exp(1.0 / 3.0, 12), "3.333333333333e-01");
}

// The mantissa has six decimals and the exponent at least two digits, growing to three for 1e200.
// The letters of NAN and INF are capitals like the E. For the ties, 12345625 is 1.2345625E+07 and
// goes down to the even 2, while 12345635 goes up to the even 4.
TEST(NumText, UpperExponentForms) {
    struct Case {
        double v;
        const char* plain;
        // The trailing underscore is needed because signed is a keyword.
        const char* signed_;
    };
    const std::vector<Case> cases = {
        {0.001, "1.000000E-03", "+1.000000E-03"},
        {-0.0025, "-2.500000E-03", "-2.500000E-03"},
        {0.0, "0.000000E+00", "+0.000000E+00"},
        {-0.0, "-0.000000E+00", "-0.000000E+00"},
        {80.0, "8.000000E+01", "+8.000000E+01"},
        {12345625.0, "1.234562E+07", "+1.234562E+07"},  // exact ties to even
        {12345635.0, "1.234564E+07", "+1.234564E+07"},
        {1e200, "1.000000E+200", "+1.000000E+200"},
        {kNan, "NAN", "+NAN"},
        {kInf, "INF", "+INF"},
        {-kInf, "-INF", "-INF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_e6(c.v), c.plain) << c.plain;
        EXPECT_EQ(fmt_e6_signed(c.v), c.signed_) << c.signed_;
    }
    // The same form with fewer decimals, as compliance and range texts use it.
    struct Short {
        double v;
        int decimals;
        bool plus;
        const char* want;
    };
    // With no decimals the point goes as well, giving 1E-03. Rounding to even still holds there:
    // 2.5 lies halfway between 2 and 3 and becomes 2E+00.
    const std::vector<Short> shorter = {
        {0.01, 3, false, "1.000E-02"},  {0.005, 3, false, "5.000E-03"}, {1e-3, 0, false, "1E-03"},
        {1e-5, 0, false, "1E-05"},      {2.5, 0, false, "2E+00"},    {0.01, 3, true, "+1.000E-02"},
        {kNan, 3, false, "NAN"},        {-kInf, 0, true, "-INF"},
    };
    for (const auto& c : shorter) EXPECT_EQ(fmt_exp_upper(c.v, c.decimals, c.plus), c.want) << c.want;
}

// The digits are the fewest that read back to the same double, which is why 0.1 stays short and
// 0.1 + 0.2 needs seventeen. Values from 1e-4 up to just below 1e16 are positional, and whole ones
// get .0 so that they still read as reals. Outside that range exponent form is used, without .0:
// 1e+16.
TEST(NumText, ShortestRoundTripForm) {
    const std::vector<FmtCase> cases = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {0.00015, "0.00015"},
        {1e-5, "1e-05"},
        {-2e-11, "-2e-11"},
        {1.5e-7, "1.5e-07"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e22, "1e+22"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {kNan, "nan"},
        {-kNan, "nan"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_repr(c.v), c.want) << c.want;

    // Every form reads back to the same double.
    for (const double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-200, 123.456e78, 5e-324, -7.000000000000001}) {
        // This ties the writer to the parser: what fmt_repr writes, parse_number must take back.
        // The samples cover both layouts, a negative value and the smallest subnormal, 5e-324.
        const auto back = parse_number(fmt_repr(v));
        // The check has to stop the test on failure, since the next line dereferences the
        // optional.
        ASSERT_TRUE(back.has_value()) << fmt_repr(v);
        EXPECT_EQ(*back, v) << fmt_repr(v);
    }
}

// A whole value below 1e16 is written with all its digits and no point. Six significant digits
// would turn 1000002 into 1e+06 and lose the count. A value that is not whole, or is 1e16 and
// above, reads as it does in the shortest round-trip form: 2000000.5, 1e+16.
TEST(NumText, CountsAreWholeNumbers) {
    struct Case {
        double v;
        const char* want;
    };
    const std::vector<Case> cases = {
        {0.0, "0"},         {1000002.0, "1000002"},    {2e6, "2000000"},
        {-3.0, "-3"},       {1e15, "1000000000000000"}, {9999999999999998.0, "9999999999999998"},
        {1e16, "1e+16"},    {2000000.5, "2000000.5"},  {1e300, "1e+300"},
        {kInf, "inf"},      {kNan, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_count(c.v), c.want) << c.want;
}

// A number outside the range of a double is still accepted: too large gives infinity with its
// sign, too small gives zero. Digits may come from any decimal script, even mixed within one text,
// but the sign, point, underscore and exponent letter are the ASCII ones.
TEST(NumText, ParseNumberAccepted) {
    struct Case {
        std::string text;
        double want;
    };
    // The smallest double is about 4.94e-324, so 2e-324 lies below half of it and becomes zero,
    // while 3e-324 lies above half and rounds up to it. In the row with 400 zeros the digit stands
    // at 10^-401 and the exponent brings it back to 0.1, so range can be judged only once fraction
    // and exponent are combined. Literals are split after a hex escape wherever the next character
    // would otherwise be read as part of it.
    const std::vector<Case> cases = {
        {"12", 12.0},
        {"  12\t\n", 12.0},
        {"\xc2\xa0" "12\xe3\x80\x80", 12.0},         // U+00A0 and U+3000 around
        {"\xe2\x80\x83" "1.5\xe2\x80\xa8", 1.5},     // U+2003, U+2028
        {"\x1c" "7\x1f", 7.0},
        {"+1.5", 1.5},
        {"-1.5", -1.5},
        {"1.", 1.0},
        {".5", 0.5},
        {"1e5", 1e5},
        {"1E-5", 1e-5},
        {"1.e3", 1e3},
        {".5e+1", 5.0},
        {"1_000", 1000.0},
        {"1_000.000_1", 1000.0001},
        {"1e1_0", 1e10},
        {"0012", 12.0},
        {"\xd9\xa1\xd9\xa2\xd9\xa3", 123.0},                      // Arabic-Indic 123
        {"\xef\xbc\x91\xef\xbc\x92.\xef\xbc\x95", 12.5},          // fullwidth 12.5
        {"\xd9\xa1" "e" "\xd9\xa2", 100.0},                       // Arabic-Indic 1e2
        {"\xe0\xa5\xa8_\xe0\xa5\xab", 25.0},                      // Devanagari 2_5
        {"\xf0\x9d\x9f\x8f\xf0\x9d\x9f\x90", 12.0},               // mathematical bold 12
        {"1e999", kInf},
        {"-1e999", -kInf},
        {"1" + std::string(400, '0'), kInf},
        {"1e-999", 0.0},
        {"2e-324", 0.0},
        {"3e-324", 5e-324},
        {"1e-320", 1e-320},
        {"0." + std::string(400, '0') + "1e400", 0.1},
        {"0e999999999999999999999", 0.0},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"+INF", kInf},
        {"iNfInItY", kInf},
    };
    for (const auto& c : cases) {
        const auto got = parse_number(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // These have a loop of their own because comparing a NaN with a wanted value fails even when
    // the parse is right.
    for (const char* text : {"nan", "NaN", "-nan", "+NAN", " nan "}) {
        const auto got = parse_number(text);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_TRUE(std::isnan(*got)) << text;
    }
    // The sign survives on zero and on an underflow.
    EXPECT_TRUE(std::signbit(parse_number("-0").value()));
    // Comparison treats -0.0 and 0.0 as equal, so the table above cannot notice a lost sign; only
    // the sign bit shows it.
    EXPECT_TRUE(std::signbit(parse_number("-1e-400").value()));
    EXPECT_FALSE(std::signbit(parse_number("0").value()));
}

TEST(NumText, ParseNumberRefused) {
    // An underscore must stand between two digits, so leading, trailing, doubled ones and those
    // beside a point, exponent letter or sign are refused. White space is allowed at the ends
    // only. The text with the NUL is built with its length, as otherwise it would end at the NUL
    // and be the valid number 1. The overlong row would decode to the digit 1 in a lax decoder.
    const std::vector<std::string> cases = {
        "",        "   ",     "+",        "-",        ".",       "e5",
        "1e",      "1e+",     ".e5",      "1,5",      "1 000",   "12V",
        "12 V",    "1.2.3",   "--1",      "+-1",      "1e5.5",   "0x10",
        "0b1",     "1_",      "_1",       "1__0",     "1_.5",    "1._5",
        "1e_5",    "1_e5",    "1e5_",     "1e-_5",    "_",       "inf1",
        "infin",   "infinit", "nan(1)",   "nana",     "in f",    "- 1",
        std::string("1\0", 2),
        "\xff" "1",          // not UTF-8
        "1\xe2\x80",         // truncated sequence
        "\xc0\xb1",          // overlong '1'
        "\xed\xa0\x80",      // encoded surrogate
        "1\xe2\x80\x8b",     // U+200B is not white space
        "\xef\xbb\xbf" "1",  // U+FEFF is not white space
        "1\xef\xbd\x85" "5", // fullwidth e is no exponent letter
        "\xd9\xab",          // Arabic decimal separator is no point
        "\xc2\xb2",          // superscript two is no decimal digit
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_number(text).has_value()) << text;
}

// Unlike parse_number, a value out of range is refused and not replaced by a limit. The lowest
// value has a magnitude one larger than the highest, so reading the digits as a positive int64 and
// negating afterwards would lose -9223372036854775808. Points and exponents are refused even when
// the value is whole, as in 1.0 and 1e3.
TEST(NumText, ParseInteger) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    };
    const std::vector<Case> cases = {
        {"42", 42},
        {" -7 ", -7},
        {"+0", 0},
        {"-0", 0},
        {"1_000", 1000},
        {"00012", 12},
        {"\xd9\xa4\xd9\xa2", 42},
        {"\xc2\xa0" "5\xe3\x80\x80", 5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"inf", std::nullopt},
        {"0x10", std::nullopt},
        {"\xff", std::nullopt},
    };
    // Comparing the optionals themselves covers both outcomes, so a refused text needs no separate
    // table.
    for (const auto& c : cases) EXPECT_EQ(parse_integer(c.text), c.want) << c.text;
}

TEST(NumText, WhiteSpace) {
    for (const char32_t c : {U'\t', U'\r', U'\x1c', U'\x1f', U' ', U'\x85', U'\xa0', U'\x1680',
                             U'\x2000', U'\x200a', U'\x2028', U'\x2029', U'\x202f', U'\x205f',
                             U'\x3000'})
        EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
    // Several of these sit right beside an accepted range: U+0008 before the tab, U+000E after the
    // carriage return, U+001B before U+001C and U+200B after U+200A. A range widened by one is
    // caught here.
    for (const char32_t c : {U'\x08', U'\x0e', U'\x1b', U'a', U'\x180e', U'\x200b', U'\x2060',
                             U'\xfeff', U'\x2030'})
        EXPECT_FALSE(is_unicode_space(c)) << static_cast<unsigned>(c);

    struct Case {
        std::string text;
        std::string want;
    };
    // Only the ends are stripped; the space inside "x y" stays. Invalid bytes count as ordinary
    // content, so the space after the stray byte is still removed and a truncated sequence comes
    // back unchanged.
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n", ""},
        {"\xc2\xa0 x y\xe3\x80\x80\t", "x y"},
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B stays
        {"x\xff ", "x\xff"},                  // an invalid byte is kept, never a crash
        {"\xe2\x80", "\xe2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_ws(c.text), c.want) << c.text;
}

TEST(NumText, ReprString) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", "''"},
        {"x", "'x'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"\t\n\r", "'\\t\\n\\r'"},
        {std::string("\0\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
        {"a b", "'a b'"},
        {"\xc2\x85\xc2\xa0\xc2\xad", "'\\x85\\xa0\\xad'"},     // NEL, NBSP, soft hyphen
        {"h\xc3\xa9llo", "'h\xc3\xa9llo'"},                    // printable stays
        {"\xe2\x80\xa8\xe2\x80\xa9", "'\\u2028\\u2029'"},      // line/paragraph separators
        {"\xe2\x80\x8b\xe2\x80\x8f", "'\\u200b\\u200f'"},      // format characters
        {"\xe2\x81\xa0\xef\xbb\xbf", "'\\u2060\\ufeff'"},
        {"\xe3\x80\x80", "'\\u3000'"},                          // ideographic space
        {"\xee\x80\x80", "'\\ue000'"},                          // private use
        {"\xef\xbf\xbf", "'\\uffff'"},                          // noncharacter
        {"\xcd\xb8", "'\\u0378'"},                              // unassigned
        {"\xed\xa0\x80", "'\\ud800'"},                          // surrogate
        {"\xf0\x9f\x98\x80!", "'\xf0\x9f\x98\x80!'"},           // emoji stays
        {"\xf3\xb0\x80\x80", "'\\U000f0000'"},                  // plane 15 private use
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},                  // language tag
        {"\xff" "a", "'\\udcffa'"},                             // undecodable byte
    };
    for (const auto& c : cases) EXPECT_EQ(repr_string(c.text), c.want) << c.text;
}

// The two forms differ only for a text at the top level, which the plain form gives without
// quotes; inside an array or object texts are quoted in both. Entries keep the order in which they
// were given.
TEST(NumText, ReprAndPlainValue) {
    struct Case {
        Record value;
        const char* repr;
        const char* plain;
    };
    // A key is shown as a bare number only if it is spelled exactly as that integer would be
    // written, so 1 and -3 lose their quotes. 01, -0 and 1.5 are not such spellings and stay
    // quoted.
    const std::vector<Case> cases = {
        {Record(nullptr), "None", "None"},
        {Record(true), "True", "True"},
        {Record(false), "False", "False"},
        {Record(3), "3", "3"},
        {Record(-7), "-7", "-7"},
        {Record(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615",
         "18446744073709551615"},
        {Record(3.0), "3.0", "3.0"},
        {Record(1e-5), "1e-05", "1e-05"},
        {Record(kNan), "nan", "nan"},
        {Record("drain"), "'drain'", "drain"},
        {Record("it's"), "\"it's\"", "it's"},
        {Record::array({0.0, 0.5}), "[0.0, 0.5]", "[0.0, 0.5]"},
        {Record::array(), "[]", "[]"},
        {Record::array({1, "a", nullptr, Record::array({true})}), "[1, 'a', None, [True]]",
         "[1, 'a', None, [True]]"},
        {Record::object(), "{}", "{}"},
        {Record{{"1", "drain"}, {"2", "gate"}}, "{1: 'drain', 2: 'gate'}",
         "{1: 'drain', 2: 'gate'}"},
        {Record{{"b", 1}, {"a", 2.5}}, "{'b': 1, 'a': 2.5}", "{'b': 1, 'a': 2.5}"},
        {Record{{"-3", nullptr}, {"01", 1}, {"-0", 2}, {"1.5", 3}},
         "{-3: None, '01': 1, '-0': 2, '1.5': 3}", "{-3: None, '01': 1, '-0': 2, '1.5': 3}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repr_value(c.value), c.repr) << c.repr;
        EXPECT_EQ(plain_value(c.value), c.plain) << c.plain;
    }
    EXPECT_EQ(py_bool(true), "True");
    EXPECT_EQ(py_bool(false), "False");
}

// A value as a JSON client sent it: the same as the representation form,
// except that object keys, being texts, are always quoted.
TEST(NumText, LiteralValueQuotesEveryKey) {
    // The rule holds at every depth: the key -3 is quoted although its object lies inside an
    // array, where repr_value would show it bare.
    const std::vector<std::pair<Record, const char*>> cases = {
        {Record{{"1", "drain"}, {"b", 2}}, "{'1': 'drain', 'b': 2}"},
        {Record::array({Record{{"-3", nullptr}}, 1.0, "it's"}), "[{'-3': None}, 1.0, \"it's\"]"},
        {Record(1e16), "1e+16"},
        {Record(-kInf), "-inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(literal_value(value), text) << text;
}

// The output is pure ASCII: control characters, U+007F and everything above it are escaped, in
// keys as in values. Beyond U+FFFF two escapes are needed: U+1F600 less 0x10000 is 0xF600, whose
// upper ten bits 0x3D give d83d and lower ten bits 0x200 give de00. Whole reals keep their .0,
// which separates them from integers, and NaN and the infinities are written as bare words that
// strict JSON does not have.
TEST(NumText, JsonTextForm) {
    struct Case {
        Record value;
        const char* want;
    };
    Record ports = Record::object();
    ports["ports"] = Record::array();
    ports["ports"].push_back(Record{{"port", "/dev/ttyACM0"}, {"idn", "Tamso,SN 12"}});
    const std::vector<Case> cases = {
        {ports, "{\"ports\": [{\"port\": \"/dev/ttyACM0\", \"idn\": \"Tamso,SN 12\"}]}"},
        {Record{{"ports", Record::array()}}, "{\"ports\": []}"},
        {Record{{"z", 1}, {"a", 2}, {"m", 3}}, "{\"z\": 1, \"a\": 2, \"m\": 3}"},
        {Record{{"1", "pulse"}, {"2", "off"}}, "{\"1\": \"pulse\", \"2\": \"off\"}"},
        {Record::array({2.0, 0.5, 1e-5, 1e16, -0.0, 3, -4}),
         "[2.0, 0.5, 1e-05, 1e+16, -0.0, 3, -4]"},
        {Record::array({kNan, kInf, -kInf}), "[NaN, Infinity, -Infinity]"},
        {Record::array({true, false, nullptr}), "[true, false, null]"},
        {Record(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Record(INT64_MIN), "-9223372036854775808"},
        {Record::object(), "{}"},
        {Record(nullptr), "null"},
        {Record("q\"b\\s/"), "\"q\\\"b\\\\s/\""},
        {Record("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\""},
        {Record(std::string("\x01\x1f\x7f\0", 4)), "\"\\u0001\\u001f\\u007f\\u0000\""},
        {Record("\xc3\xa9\xe2\x82\xac"), "\"\\u00e9\\u20ac\""},          // é €
        {Record("\xf0\x9f\x98\x80"), "\"\\ud83d\\ude00\""},              // astral: surrogate pair
        {Record("\xf4\x8f\xbf\xbf"), "\"\\udbff\\udfff\""},              // U+10FFFF
        {Record("a\xff"), "\"a\\udcff\""},                               // undecodable byte
        {Record{{"\xc2\xb5s", 1}}, "{\"\\u00b5s\": 1}"},                 // key escaped too
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.want) << c.want;
}

// A positive length is a complete sequence, 0 one that can no longer become valid, and -1 one that
// ends too early but could still be completed. Hence a lone 0xE9 gives -1, while 0xE9 followed by
// x gives 0. A whole text is invalid in both cases.
TEST(StrictUtf8, SequencesAndWholeTexts) {
    struct Case {
        const char* text;
        int first;  // utf8_sequence_length at 0
        bool valid;
    };
    const std::vector<Case> cases{
        {"a", 1, true},          {"\xc3\xa9", 2, true},        {"\xe2\x82\xac", 3, true},
        {"\xf0\x9f\x98\x80", 4, true}, {"\xe9", -1, false},    {"\xe9x", 0, false},       {"\xc0\xaf", 0, false},  // overlong
        {"\xed\xa0\x80", 0, false},    // a surrogate
        {"\xf4\x90\x80\x80", 0, false},  // above U+10FFFF
        {"\xe2\x82", -1, false},         // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tamso::utf8_sequence_length(c.text, 0), c.first) << c.text;
        EXPECT_EQ(tamso::is_valid_utf8(c.text), c.valid) << c.text;
    }
    // An empty text holds no sequence that could be wrong, so it counts as valid.
    EXPECT_TRUE(tamso::is_valid_utf8(""));
    EXPECT_FALSE(tamso::is_valid_utf8("caf\xc3\xa9 \xff"));
}

// What a message quotes of a file, a reply or a request: the whole quoted
// form when it is short, else the quoted form of the longest start that
// fits, closed and marked as cut; never half an escape.
TEST(MessageTexts, Excerpt) {
    const std::string cut = "\u2026";
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit includes both quotes but not the mark: 38 letters fill 40 exactly, and with 39 the
    // quoted start stays at 40 and the mark is added. A NUL takes four characters as an escape, so
    // nine of them and the quotes make 38, and a tenth would reach 42.
    for (const auto& c : std::vector<Case>{
             {"abc", 40, "'abc'"},
             {"", 40, "''"},
             {std::string(38, 'x'), 40, "'" + std::string(38, 'x') + "'"},
             {std::string(39, 'x'), 40, "'" + std::string(38, 'x') + "'" + cut},
             {std::string(1000, '\0'), 40, "'" + [] { std::string s; for (int k = 0; k < 9; ++k) s += "\\x00"; return s; }() + "'" + cut},
             {"ab\ncd", 6, "'ab\\n'" + cut},
             {"ab\ncd", 5, "'ab'" + cut},               // "\n" is not split
             {"\u00e9\u00e9\u00e9\u00e9", 4, "'\u00e9\u00e9'" + cut},  // counted in characters
         }) {
        EXPECT_EQ(excerpt(c.text, c.max), c.expected) << c.text.size();
    }
    // The default is short: a megabyte of text quotes in a line.
    EXPECT_LE(excerpt(std::string(1 << 20, '\x01')).size(), EXCERPT_CHARS + 3);
    // Here the value's finished representation is cut, so the opening quote and 39 letters make up
    // the 40 characters and no closing quote follows, unlike in excerpt.
    EXPECT_EQ(excerpt_value(Record(std::string(100, 'y')), 40), "'" + std::string(39, 'y') + cut);
    EXPECT_EQ(excerpt_value(Record(12)), "12");
}

TEST(MessageTexts, ClippedAndValidUtf8) {
    const std::string e = "\u00e9";  // two bytes, one character
    struct Clip {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit counts characters, not bytes, and the mark comes on top of it. A text of exactly
    // the limit is returned without a mark.
    for (const auto& c : std::vector<Clip>{
             {"abc", 3, "abc"},
             {"abcd", 3, "abc\u2026"},
             {"", 0, ""},
             {e + e + e, 2, e + e + "\u2026"},    // never cut inside a character
             {"a\xff" "bc", 2, "a\xff\u2026"},    // a stray byte counts as one
             {std::string(300, 'x'), MESSAGE_VALUE_CHARS, std::string(200, 'x') + "\u2026"},
         }) {
        EXPECT_EQ(clipped(c.text, c.max), c.expected) << c.text.size();
    }
    const std::string fffd = "\xEF\xBF\xBD";
    struct Fix {
        std::string text;
        std::string expected;
    };
    // Each byte that starts no valid sequence is replaced on its own and reading resumes at the
    // very next byte. So a truncated pair before x gives two replacement characters and the x is
    // kept, not swallowed with the broken sequence.
    for (const auto& c : std::vector<Fix>{
             {"plain " + e + " \u2026", "plain " + e + " \u2026"},
             {"a\xff" "b", "a" + fffd + "b"},
             {"\xc3", fffd},                                      // cut short
             {"\xe2\x82" "x", fffd + fffd + "x"},
             {"\xed\xa0\x80", fffd + fffd + fffd},                // a surrogate
             {"\xc0\xaf", fffd + fffd},                           // overlong
             {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},     // beyond U+10FFFF
         }) {
        EXPECT_EQ(valid_utf8(c.text), c.expected);
    }
}
