// One client value against its field: type, null, choices and bounds, with
// the text the client reads. Values are decoded from JSON text, as a client
// sends them.
#include <cmath>
#include <limits>

#include "remote_support.hpp"

using namespace tamso;
using namespace remote_test;

namespace {

// `expected` is matched whole against the refusal, so a change of wording, quoting or number
// format fails the case just as a wrong verdict does.
struct ValueCase {
    const char* kind;
    const char* field;
    std::string json;
    std::string expected;  // empty: accepted
};

// The comma goes before each item but the first: 2 gives [{"v": 1}, {"v": 1}], and 0 gives an
// empty list.
std::string items_of(int n) {
    std::string s = "[";
    for (int k = 0; k < n; ++k) s += k ? ", {\"v\": 1}" : "{\"v\": 1}";
    return s + "]";
}

// Each element is 0.5, within the field's bounds, so that only the length of the list can be
// refused.
std::string numbers_of(int n) {
    std::string s = "[";
    for (int k = 0; k < n; ++k) s += k ? ", 0.5" : "0.5";
    return s + "]";
}

// The tail shared by the unknown-key messages. It is a plain pointer, so the cases wrap the text
// before it in std::string to join the two.
const char* const ALLOWED = "; allowed v, v2, width_ms, interval_ms, label";

}  // namespace

// Each row runs alone, and limits are tested from both sides: 201 list values pass and 202 are
// refused, 20000 pulses pass and 20001 are refused. Where a value has several problems, the row
// fixes which one is told: in [0.5, 100, true] the 100 is reported before true is reached, and an
// unknown key x is reported before the v of 100 beside it.
TEST(RemoteValues, ClientValuesAgainstTheirFields) {
    // Messages print numbers with six significant digits, while the comparison uses the full
    // value. So -80.0000001 is refused although its text reads "v_start=-80 V is below the minimum
    // -80 V", and 0.1234567e7 appears as 1.23457e+06. Unknown keys are listed in sorted order,
    // capitals first: w and A come out as "A, w".
    const std::vector<ValueCase> cases = {
        // Choices: compared by value, never true or false, text with text.
        {"iv", "channel", "true", "channel=True is not one of [1, 2]"},
        {"iv", "channel", "1.0", ""},
        {"iv", "channel", "2", ""},
        {"iv", "channel", "\"1\"", "channel='1' is not one of [1, 2]"},
        {"iv", "channel", "{\"1\": 2}", "channel={'1': 2} is not one of [1, 2]"},
        {"iv", "channel", "[1]", "channel=[1] is not one of [1, 2]"},
        {"iv", "sweep_type", "\"triple\"", "sweep_type='triple' is not one of ['single', 'double', 'cycle']"},
        {"iv", "sweep_type", "\"it's\"", "sweep_type=\"it's\" is not one of ['single', 'double', 'cycle']"},
        {"iv", "range", "0.002", "range=0.002 is not one of [None, 0.01, 0.001, 1e-05, 1e-06]"},
        {"iv", "range", "null", ""},
        {"iv", "range", "1e-6", ""},
        {"iv", "nplc", "3", "nplc=3 is not one of [0.025, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 25, 50, 100]"},
        {"iv", "nplc", "1.0", ""},
        {"iv", "nplc", "1e2", ""},
        // Null only where the field or its choices allow it.
        {"iv", "neg_compliance", "null", ""},
        {"iv", "v_start", "null", "v_start must not be null"},
        {"iv", "autozero", "null", "autozero must not be null"},
        // Types: no coercion, true is no number.
        {"iv", "v_start", "true", "v_start must be a number"},
        {"iv", "v_start", "\"1.5\"", "v_start must be a number"},
        {"iv", "v_start", "[1.5]", "v_start must be a number"},
        {"iv", "autozero", "1", "autozero must be true or false"},
        {"iv", "autozero", "false", ""},
        {"iv", "n_sweeps", "2.0", "n_sweeps must be a whole number"},
        {"iv", "n_sweeps", "true", "n_sweeps must be a whole number"},
        {"sequence", "items", "[{\"v\": 1, \"label\": 5}]", "items[0].label must be text"},
        // Bounds, inclusive, in the general number form with the unit.
        {"iv", "v_start", "100", "v_start=100 V is above the maximum 80 V"},
        {"iv", "v_start", "-80", ""},
        {"iv", "v_start", "80.0", ""},
        {"iv", "v_start", "-80.0000001", "v_start=-80 V is below the minimum -80 V"},
        {"iv", "compliance", "1e-10", "compliance=1e-10 A is below the minimum 1e-09 A"},
        {"iv", "n_sweeps", "0", "n_sweeps=0 is below the minimum 1"},
        {"iv", "n_sweeps", "10000", ""},
        {"endurance", "cycles", "2000000", "cycles=2e+06 is above the maximum 1e+06"},
        {"it", "duration", "86400.5", "duration=86400.5 s is above the maximum 86400 s"},
        {"iv", "wait_ms", "0.1234567e7", "wait_ms=1.23457e+06 ms is above the maximum 600000 ms"},
        {"iv", "v_step", "0", ""},
        // Whole numbers past the 64-bit range, as the decoder keeps them.
        {"iv", "n_sweeps", "18446744073709551615", "n_sweeps=1.84467e+19 is above the maximum 10000"},
        {"iv", "n_sweeps", "100000000000000000000", "n_sweeps must be a whole number"},
        {"iv", "v_start", "100000000000000000000", "v_start=1e+20 V is above the maximum 80 V"},
        {"iv", "v_start", "-100000000000000000000", "v_start=-1e+20 V is below the minimum -80 V"},
        {"iv", "channel", "100000000000000000000", "channel=1e+20 is not one of [1, 2]"},
        {"epsc", "n_pulses", "-100000000000000000000", "n_pulses must be a whole number"},
        {"epsc", "n_pulses", "0", "n_pulses=0 is below the minimum 1"},
        {"epsc", "n_pulses", "1000000000000000", ""},
        // Lists: shape, length, then each element.
        {"fet_output", "vgs_list", "[]", "vgs_list must be a non-empty list of values"},
        {"fet_output", "vgs_list", "0.5", "vgs_list must be a non-empty list of values"},
        {"fet_output", "vgs_list", numbers_of(202), "vgs_list has 202 values; at most 201"},
        {"fet_output", "vgs_list", numbers_of(201), ""},
        {"fet_output", "vgs_list", "[0.5, 100]", "vgs_list value=100 V is above the maximum 80 V"},
        {"fet_output", "vgs_list", "[0.5, null]", "vgs_list value must be a number"},
        {"fet_output", "vgs_list", "[0.5, 100, true]", "vgs_list value=100 V is above the maximum 80 V"},
        {"epsc", "delays", "[0.1, -0.05]", "delays value=-0.05 s is below the minimum 0 s"},
        // Pulse lists: one item at a time, the first problem of the first bad item.
        {"sequence", "items", "[]", "items must be a non-empty list of pulses"},
        {"sequence", "items", "{\"v\": 1}", "items must be a non-empty list of pulses"},
        {"sequence", "items", "[5]", "items[0] must be an object like {\"v\": 1.0}"},
        {"sequence", "items", "[{\"v\": 1, \"w\": 2, \"A\": 3}]", std::string("items[0]: unknown key(s) A, w") + ALLOWED},
        {"sequence", "items", "[{\"v\": 100, \"x\": 1}]", std::string("items[0]: unknown key(s) x") + ALLOWED},
        {"sequence", "items", "[{\"v2\": 1}]", "items[0] has no v"},
        {"sequence", "items", "[{\"v\": 1}, {\"v\": 1, \"width_ms\": 0}]", "items[1].width_ms must be > 0"},
        {"sequence", "items", "[{\"v\": 1, \"interval_ms\": -0.0}]", "items[0].interval_ms must be > 0"},
        {"sequence", "items", "[{\"v\": 1, \"width_ms\": -1}]", "items[0].width_ms=-1 ms is below the minimum 0 ms"},
        {"sequence", "items", "[{\"v\": 1, \"interval_ms\": 4000000}]",
         "items[0].interval_ms=4e+06 ms is above the maximum 3.6e+06 ms"},
        {"sequence", "items", "[{\"v\": null}]", "items[0].v must not be null"},
        {"sequence", "items", "[{\"v\": 1, \"width_ms\": null}]", "items[0].width_ms must not be null"},
        {"sequence", "items", "[{\"v\": 1}, {\"v\": 1}, {\"v\": 1}, {\"v\": 1, \"v2\": 90}]",
         "items[3].v2=90 V is above the maximum 80 V"},
        {"sequence", "items", "[{\"v\": 1, \"v2\": -1, \"width_ms\": 60000, \"interval_ms\": 3600000, \"label\": \"\"}]", ""},
        {"sequence", "items", items_of(20000), ""},
        {"sequence", "items", items_of(20001), "items has 20001 pulses; at most 20000"},
    };
    for (const auto& c : cases) {
        // The text is cut to 80 characters because the longest row, 20001 pulses, is about 200 KB
        // of JSON and would bury a failure report.
        SCOPED_TRACE(std::string(c.kind) + "." + c.field + " = " + c.json.substr(0, 80));
        // The field's own entry is looked up by kind, so the same field name may have other rules
        // in another kind.
        const auto got = _check_value(c.field, _kind(c.kind).at(c.field), J(c.json));
        // An accepted value comes back as nullopt. In the other branch a value accepted by mistake
        // reads "<accepted>", so the check fails with a clear text instead of reading an empty
        // optional.
        if (c.expected.empty())
            EXPECT_EQ(got, std::nullopt);
        else
            EXPECT_EQ(got.value_or("<accepted>"), c.expected);
    }
}

// A JSON parser refuses NaN and the infinities; a decoder that admits them
// must still meet a refusal, before any bound is compared.
TEST(RemoteValues, ValuesThatAreNotFiniteAreRefusedBeforeTheBounds) {
    // NaN compares false with every number, so neither "below the minimum" nor "above the maximum"
    // would catch it; the finite check has to come first. The values are put into a Record
    // directly because JSON text has no way to write them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const FieldTable& iv = _kind("iv");
    // value_or("") turns an acceptance into an empty text, which matches none of the messages
    // expected here.
    EXPECT_EQ(_check_value("v_start", iv.at("v_start"), Record(nan)).value_or(""), "v_start=nan is not a finite number");
    EXPECT_EQ(_check_value("v_start", iv.at("v_start"), Record(-inf)).value_or(""), "v_start=-inf is not a finite number");
    // This field accepts null, as the table above shows, but that allowance must not extend to
    // infinity.
    EXPECT_EQ(_check_value("neg_compliance", iv.at("neg_compliance"), Record(inf)).value_or(""),
              "neg_compliance=inf is not a finite number");
    // A field with choices answers with its list instead: NaN equals none of them, so the choice
    // check already refuses it.
    EXPECT_EQ(_check_value("nplc", iv.at("nplc"), Record(nan)).value_or(""),
              "nplc=nan is not one of [0.025, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 25, 50, 100]");
    // 0.5 is fine, so the refusal must come from the second element. List messages name the field
    // and the value, not the position.
    Record list = Record::array({0.5, inf});
    EXPECT_EQ(_check_value("vgs_list", _kind("fet_output").at("vgs_list"), list).value_or(""),
              "vgs_list value=inf is not a finite number");
    Record items = J("[{\"v\": 1}]");
    // Set after parsing, since the text could not carry it. The item keeps a good v, which leaves
    // width_ms as its sole problem.
    items[0]["width_ms"] = nan;
    EXPECT_EQ(_check_value("items", _kind("sequence").at("items"), items).value_or(""),
              "items[0].width_ms=nan is not a finite number");
}

// Guards against treating true as 1, which would let a boolean through a numeric field.
TEST(RemoteValues, IsNumberTellsBooleansApart) {
    // The last value is 2^64 - 1, the largest unsigned 64-bit integer, which does not fit a signed
    // one.
    for (const char* text : {"1", "1.0", "-3", "1e3", "18446744073709551615"}) EXPECT_TRUE(_is_number(J(text))) << text;
    // A number inside quotes or a list is not a number either; nothing is unwrapped or converted.
    for (const char* text : {"true", "false", "null", "\"1\"", "[1]", "{}"}) EXPECT_FALSE(_is_number(J(text))) << text;
}

// A client's value nested however deep, or however long, is refused with a
// short message and without exhausting the stack. (Values are moved, never
// copied, here: a copy of a JSON value recurses.)
TEST(RemoteValues, DeepOrHugeValuesGetAShortRefusal) {
    // Deep enough that a function calling itself once per level would be likely to run out of
    // stack.
    constexpr int DEPTH = 200000;
    // Builds from the inside out: three rounds would give [[[1]]]. Each round moves the value so
    // far into a new one-element array, so no round walks the levels beneath it.
    auto deep = [] {
        Record v = 1;
        for (int k = 0; k < DEPTH; ++k) v = Record::array({std::move(v)});
        return v;
    };
    // Holds a function that makes the value, not the value itself: filling the vector from a
    // braced list copies its elements, and copying a deep value would recurse.
    struct Case {
        const char* field;
        std::function<Record()> make;
        std::string starts;
    };
    // A choice field echoes the client's value, so its message must be clipped. A number field
    // such as v_stop tells only the type it wants. The long cases are a text of 1048576 letters
    // and a list of 100000 numbers.
    const std::vector<Case> cases = {
        {"sweep_type", deep, "sweep_type=[[[[["},
        {"v_stop", deep, "v_stop must be a number"},
        {"sweep_type", [] { return Record(std::string(1 << 20, 'a')); }, "sweep_type='aaaa"},
        {"sweep_type", [] { return Record(std::vector<int>(100000, 7)); }, "sweep_type=[7, 7, 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Record args = Record::object();
        // The result of make() is a temporary, so it is moved into the arguments.
        args[c.field] = c.make();
        // Goes through prepare with a whole argument object, unlike the tests above, so the steps
        // around the single-value check must cope with such a value too.
        const std::string text = refusal([&] { prepare("iv", args); });
        // rfind with position 0 can match only at the start, which makes this a prefix test that
        // does not search the rest.
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text.substr(0, 80);
        // Counted in bytes; the limit leaves room for the clipped value and the list of choices.
        EXPECT_LT(text.size(), 400u);
        // Only these cases show the value, so only they must carry the ellipsis, placed directly
        // before the list of choices.
        if (std::string(c.field) == "sweep_type") {
            EXPECT_NE(text.find("… is not one of"), std::string::npos) << text.substr(0, 400);
        }
    }
    // An unknown name is clipped the same way.
    Record args = Record::object();
    // Here the key is the long part. Its value is a plain 1, so the length of the message can come
    // only from the name.
    args[std::string(100000, 'k')] = 1;
    EXPECT_LT(refusal([&] { prepare("iv", args); }).size(), 400u);
    // The literal form itself holds at any depth.
    EXPECT_EQ(literal_value(deep()).size(), 2u * DEPTH + 1);
}
