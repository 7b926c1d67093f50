// Typed-input validation: accepted values and the exact refusal messages.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "driver/input_check.hpp"

using namespace tamso;
namespace ic = tamso::input_check;

namespace {

// The message of the InputError that `f` throws, or a marker when it throws
// nothing or something else.
std::string refusal(const std::function<void()>& f) {
    // Handlers are tried in order, so the InputError one has to come first. Behind the general
    // handler, an exception that matches both would come back with the prefix, and no refusal row
    // would match.
    try {
        // Whatever the call returns is dropped; only the way it ends counts here.
        f();
    } catch (const InputError& e) {
        return e.what();
    } catch (const std::exception& e) {
        // The prefix makes a wrong exception type fail the comparison even when its text is right.
        // Something thrown that is not a std::exception passes through and fails the whole test
        // instead of one row.
        return std::string("other error: ") + e.what();
    }
    // Reached only when the call returned normally. The marker equals none of the expected
    // messages, so a value accepted by mistake shows up as a mismatch in its row.
    return "<accepted>";
}

// One refused input. The call is stored and not run while a table is built; it throws only later,
// inside refusal(), where the exception is caught.
struct Refusal {
    std::function<void()> call;
    // The full expected text. It is compared with the std::string from refusal(), so the contents
    // are compared and not the pointers.
    const char* message;
};

}  // namespace

// Blanks around the number are dropped, including the non-ASCII ones around the 7, and a single
// underscore between digits is skipped, so "1_000" reads as 1000.
TEST(InputCheck, NumAccepts) {
    struct Case {
        // Behaves like an optional string: it is built from a literal here, from std::nullopt in
        // the refusals, and is read with a star.
        ic::FieldText text;
        double want;
    };
    // The literal before the 7 is split on purpose: a hex escape takes every hex digit that
    // follows, so an unsplit "\xa07" would be read as one escape. The last row holds no ASCII
    // digit and must still read as 12.
    const std::vector<Case> cases = {
        {"12", 12.0},
        {"  12  ", 12.0},
        {"\t-3.5\n", -3.5},
        {"\xc2\xa0" "7\xe3\x80\x80", 7.0},
        {"1_000", 1000.0},
        {"1e-3", 0.001},
        {".5", 0.5},
        {"\xd9\xa1\xd9\xa2", 12.0},
    };
    // The comparison is exact, with no tolerance. It cannot tell minus zero from zero, which is
    // why the sign bit has a check of its own below. The text is dereferenced for the failure
    // message, so each row needs one.
    for (const auto& c : cases) EXPECT_EQ(ic::num(c.text, "X"), c.want) << *c.text;

    // Minus zero comes back as minus zero.
    EXPECT_TRUE(std::signbit(ic::num("-0", "X")));
    // Bounds are inclusive.
    EXPECT_EQ(ic::num("5", "X", {.lo = 5.0, .hi = 5.0}), 5.0);
    // An InputError is a ValueError, so handlers of value errors catch it.
    EXPECT_THROW(ic::num("", "X"), ValueError);
}

// The rows fix the order of the checks as well as the wording: empty, not a number, not finite,
// sign, then bounds. The quoted text is the trimmed one, so " 1 000 " is shown as '1 000', and the
// quotes become double when the text holds an apostrophe.
TEST(InputCheck, NumRefusals) {
    // Numbers print with six significant digits: 1234567 becomes 1.23457e+06, while 999999 still
    // fits and prints in full. A unit is set off by one space whether it is passed as "V" or "
    // ms". Forbidding only zero gives "must not be zero" without the value; forbidding negatives
    // too gives "must be positive" with it.
    const std::vector<Refusal> cases = {
        {[] { ic::num("", "V start"); }, "V start is empty"},
        {[] { ic::num("   \t", "V start"); }, "V start is empty"},
        {[] { ic::num(std::nullopt, "V start"); }, "V start is empty"},
        {[] { ic::num("1,5", "V start"); }, "V start: '1,5' is not a number"},
        {[] { ic::num(" 1 000 ", "V start"); }, "V start: '1 000' is not a number"},
        {[] { ic::num("0x10", "V start"); }, "V start: '0x10' is not a number"},
        {[] { ic::num("5V", "V start"); }, "V start: '5V' is not a number"},
        {[] { ic::num("1__0", "V start"); }, "V start: '1__0' is not a number"},
        {[] { ic::num("it's", "V start"); }, "V start: \"it's\" is not a number"},
        {[] { ic::num("a\tb", "V start"); }, "V start: 'a\\tb' is not a number"},
        {[] { ic::num("\xff", "V start"); }, "V start: '\\udcff' is not a number"},
        {[] { ic::num("nan", "V start"); }, "V start: 'nan' is not a finite number"},
        {[] { ic::num(" NaN ", "V start"); }, "V start: 'NaN' is not a finite number"},
        {[] { ic::num("inf", "V start"); }, "V start: 'inf' is not a finite number"},
        {[] { ic::num("-Infinity", "V start"); }, "V start: '-Infinity' is not a finite number"},
        {[] { ic::num("1e999", "V start"); }, "V start: '1e999' is not a finite number"},
        // A NaN never passes as "in range", whatever the bounds.
        {[] { ic::num("nan", "X", {.lo = 0.0, .hi = 1.0, .allow_zero = false}); },
         "X: 'nan' is not a finite number"},
        {[] { ic::num("-5", "Settle per point", {.unit = " ms", .allow_negative = false}); },
         "Settle per point=-5 ms must not be negative"},
        {[] { ic::num("0", "Offset", {.unit = "V", .allow_zero = false}); },
         "Offset must not be zero"},
        {[] { ic::num("-0", "Offset", {.unit = "V", .allow_zero = false}); },
         "Offset must not be zero"},
        {[] { ic::num("-2", "G", {.unit = "V", .allow_zero = false, .allow_negative = false}); },
         "G=-2 V must be positive"},
        // Sign checks come before the bounds.
        {[] { ic::num("-3", "N", {.lo = 1.0, .allow_negative = false}); },
         "N=-3 must not be negative"},
        {[] { ic::num("0.5", "N", {.lo = 1.0}); }, "N=0.5 is below the minimum 1"},
        {[] { ic::num("1234567", "X", {.hi = 999999.0}); },
         "X=1.23457e+06 is above the maximum 999999"},
        {[] { ic::num("0.1234567", "X", {.hi = 0.1}); },
         "X=0.123457 is above the maximum 0.1"},
        {[] { ic::num("1e9", "X", {.hi = 1000000.0, .unit = "Hz"}); },
         "X=1e+09 Hz is above the maximum 1e+06 Hz"},
        {[] { ic::num("4e6", "Delay", {.hi = ic::INTERVAL_MS_MAX, .unit = " ms"}); },
         "Delay=4e+06 ms is above the maximum 3.6e+06 ms"},
        // Values that differ beyond the sixth significant digit print alike.
        {[] { ic::num("1.0000001", "X", {.hi = 1.0}); }, "X=1 is above the maximum 1"},
    };
    // EXPECT and not ASSERT, so one wrong message does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.message);
}

// The accepted values include both ends of each range: -80 to 80 V, 1e-09 to 0.025 A and 0.01 to
// 100 for NPLC. The refusals then step just outside them.
TEST(InputCheck, VoltsComplianceNplc) {
    EXPECT_EQ(ic::volts("80", "V start"), 80.0);
    EXPECT_EQ(ic::volts("-80", "V start"), -80.0);
    EXPECT_EQ(ic::volts(" 0 ", "V start"), 0.0);
    EXPECT_EQ(ic::compliance("1e-09", "I cc"), 1e-09);
    EXPECT_EQ(ic::compliance("0.025", "I cc"), 0.025);
    // The field name may be left out; the refusals below show that it is then "NPLC".
    EXPECT_EQ(ic::nplc("0.01"), 0.01);
    EXPECT_EQ(ic::nplc("100"), 100.0);

    // The bound is tested on the full value and not on the printed one: 80.0000001 is refused
    // although it prints as 80. A zero compliance fails the sign check before the 1e-09 minimum is
    // looked at, and "-0" is printed there as plain 0.
    const std::vector<Refusal> cases = {
        {[] { ic::volts("80.0000001", "V start"); }, "V start=80 V is above the maximum 80 V"},
        {[] { ic::volts("85", "V start"); }, "V start=85 V is above the maximum 80 V"},
        {[] { ic::volts("-85", "V stop"); }, "V stop=-85 V is below the minimum -80 V"},
        {[] { ic::volts("nan", "V start"); }, "V start: 'nan' is not a finite number"},
        {[] { ic::volts("", "V start"); }, "V start is empty"},
        {[] { ic::compliance("0", "I cc"); }, "I cc=0 A must be positive"},
        {[] { ic::compliance("-0", "I cc"); }, "I cc=0 A must be positive"},
        {[] { ic::compliance("-0.001", "I cc"); }, "I cc=-0.001 A must be positive"},
        {[] { ic::compliance("5e-10", "I cc"); }, "I cc=5e-10 A is below the minimum 1e-09 A"},
        {[] { ic::compliance("0.03", "I cc"); }, "I cc=0.03 A is above the maximum 0.025 A"},
        {[] { ic::compliance("inf", "I cc"); }, "I cc: 'inf' is not a finite number"},
        {[] { ic::nplc("200"); }, "NPLC=200 is above the maximum 100"},
        {[] { ic::nplc("0"); }, "NPLC=0 must be positive"},
        {[] { ic::nplc("0.001"); }, "NPLC=0.001 is below the minimum 0.01"},
        {[] { ic::nplc("x", "NPLC (ch 2)"); }, "NPLC (ch 2): 'x' is not a number"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.message);
}

// Both helpers accept zero and refuse negatives unless told otherwise. The default ceilings are
// 60000 ms and 86400 s, and a caller's own `hi` replaces them.
TEST(InputCheck, MillisAndSeconds) {
    EXPECT_EQ(ic::millis("0", "Width"), 0.0);
    EXPECT_EQ(ic::millis("60000", "Width"), 60000.0);  // kept in milliseconds
    // Ten times the default ceiling, accepted only because `hi` is raised for this call.
    EXPECT_EQ(ic::millis("600000", "Settle", {.hi = ic::SETTLE_MS_MAX}), 600000.0);
    // An explicit std::nullopt removes the ceiling; it does not bring back the default 60000.
    EXPECT_EQ(ic::millis("1e9", "Wait", {.hi = std::nullopt}), 1e9);
    EXPECT_EQ(ic::seconds("86400", "Duration"), 86400.0);
    EXPECT_EQ(ic::seconds("0", "Duration"), 0.0);

    // With zero forbidden as well as negatives, the message becomes "must be positive". A replaced
    // ceiling keeps the helper's unit, as in "1.5 s".
    const std::vector<Refusal> cases = {
        {[] { ic::millis("0", "Width", {.allow_zero = false}); }, "Width=0 ms must be positive"},
        {[] { ic::millis("-1", "Width"); }, "Width=-1 ms must not be negative"},
        {[] { ic::millis("60001", "Width"); }, "Width=60001 ms is above the maximum 60000 ms"},
        {[] { ic::millis("700000", "Settle", {.hi = ic::SETTLE_MS_MAX}); },
         "Settle=700000 ms is above the maximum 600000 ms"},
        {[] { ic::millis("nan", "Width"); }, "Width: 'nan' is not a finite number"},
        {[] { ic::seconds("0", "Duration", {.allow_zero = false}); },
         "Duration=0 s must be positive"},
        {[] { ic::seconds("-2.5", "Duration"); }, "Duration=-2.5 s must not be negative"},
        {[] { ic::seconds("90000", "Duration"); },
         "Duration=90000 s is above the maximum 86400 s"},
        {[] { ic::seconds("2", "Hold", {.hi = 1.5}); }, "Hold=2 s is above the maximum 1.5 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.message);
}

// The text is read as a number first and only then has to be whole, so the spelling does not
// matter: "2.0", "2e0" and "20e-1" all give 2.
TEST(InputCheck, Count) {
    EXPECT_EQ(ic::count("2", "Number of pulses"), 2);
    EXPECT_EQ(ic::count("2.0", "Number of pulses"), 2);
    EXPECT_EQ(ic::count("2e0", "Number of pulses"), 2);
    EXPECT_EQ(ic::count("20e-1", "Number of pulses"), 2);
    EXPECT_EQ(ic::count("1_000", "Number of pulses"), 1000);
    // The minimum has to be lowered here, since the default of 1 refuses zero.
    EXPECT_EQ(ic::count("0", "Repeats", {.lo = 0.0}), 0);
    EXPECT_EQ(ic::count("1e15", "Number of pulses"), 1000000000000000);
    // Above 2^53 a double no longer holds every integer, but this value is a multiple of 1024, the
    // spacing of doubles at this size, so it converts exactly. It is still below 2^63, about
    // 9.223e18.
    EXPECT_EQ(ic::count("9.2e18", "Number of pulses"), 9200000000000000000);

    // The last row is 2^63, one more than the largest 64-bit integer. That integer itself rounds
    // to 2^63 as a double, so a check for "greater than the maximum" done in doubles would let
    // this row through to an overflowing conversion.
    const std::vector<Refusal> cases = {
        {[] { ic::count("2.5", "Number of pulses"); },
         "Number of pulses=2.5 must be a whole number"},
        {[] { ic::count("0", "Number of pulses"); },
         "Number of pulses=0 is below the minimum 1"},
        // Bounds come before the whole-number check.
        {[] { ic::count("0.5", "Number of pulses"); },
         "Number of pulses=0.5 is below the minimum 1"},
        {[] { ic::count("-3", "Number of pulses"); },
         "Number of pulses=-3 must not be negative"},
        {[] { ic::count("11", "Cycles", {.hi = 10.0}); }, "Cycles=11 is above the maximum 10"},
        {[] { ic::count("", "Cycles"); }, "Cycles is empty"},
        {[] { ic::count("inf", "Cycles"); }, "Cycles: 'inf' is not a finite number"},
        // Beyond the 64-bit range: refused, never wrapped.
        {[] { ic::count("1e19", "Cycles"); },
         "Cycles=1e+19 is above the largest whole number 9223372036854775807"},
        {[] { ic::count("9223372036854775808", "Cycles"); },
         "Cycles=9.22337e+18 is above the largest whole number 9223372036854775807"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.message);
}

// A list is split at commas, each piece is trimmed and blank pieces are dropped. The length and
// the positions in messages refer to what is left.
TEST(InputCheck, Lists) {
    using V = std::vector<double>;
    // The parentheses around the vector are needed: the preprocessor does not treat braces as
    // grouping, so the comma inside would split the macro's arguments.
    EXPECT_EQ(ic::num_list("1, ,2,", "Delays"), (V{1.0, 2.0}));
    EXPECT_EQ(ic::num_list(" 0.5,-1e-3 , 3 ", "Delays"), (V{0.5, -0.001, 3.0}));
    EXPECT_EQ(ic::num_list("0", "Delays"), (V{0.0}));
    // The minimum length is met exactly, and the non-ASCII blanks on both sides of the comma are
    // trimmed as spaces are.
    EXPECT_EQ(ic::num_list("1\xe3\x80\x80,\xc2\xa0" "2", "Delays", {.min_len = 2}), (V{1.0, 2.0}));
    EXPECT_EQ(ic::volt_list("-80, 0, 80", "Levels"), (V{-80.0, 0.0, 80.0}));

    // Text with nothing but commas and blanks counts as empty, not as too short. Only a comma
    // separates, so "1;2" is a single bad piece. volt_list takes its minimum length as a plain
    // argument and not in an options struct.
    const std::vector<Refusal> cases = {
        {[] { ic::num_list("", "Delays"); }, "Delays is empty"},
        {[] { ic::num_list(std::nullopt, "Delays"); }, "Delays is empty"},
        {[] { ic::num_list(" , ,, ", "Delays"); }, "Delays is empty"},
        {[] { ic::num_list("5", "Delays", {.min_len = 2}); },
         "Delays needs at least 2 value(s), got 1"},
        {[] { ic::num_list("1,,2", "Delays", {.min_len = 3}); },
         "Delays needs at least 3 value(s), got 2"},
        // Positions count the kept pieces only.
        {[] { ic::num_list("1,,nan", "Delays"); }, "Delays value 2: 'nan' is not a finite number"},
        {[] { ic::num_list("1,2,x", "Delays"); }, "Delays value 3: 'x' is not a number"},
        {[] { ic::num_list("1;2", "Delays"); }, "Delays value 1: '1;2' is not a number"},
        {[] { ic::num_list("5, 70", "Delays", {.lo = 0.0, .hi = 60.0, .unit = " ms"}); },
         "Delays value 2=70 ms is above the maximum 60 ms"},
        // Zero and negatives are allowed in lists; only the bounds apply.
        {[] { ic::num_list("0, -1", "Delays", {.lo = 0.0}); },
         "Delays value 2=-1 is below the minimum 0"},
        {[] { ic::volt_list("1, 90", "Levels"); }, "Levels value 2=90 V is above the maximum 80 V"},
        {[] { ic::volt_list("1", "Levels", 2); }, "Levels needs at least 2 value(s), got 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.message);
}
