// The defaults tables, parameter assembly (table, file, flags) and the
// checks of iv, it and retention.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/cli_args.hpp"
#include "cli/cli_checks.hpp"
#include "cli/cli_defaults.hpp"
#include "cli_support.hpp"
#include "cli/tamso_cli.hpp"
#include "core/num_text.hpp"

using namespace tamso;
using clitest::TempDir;
using clitest::keys_of;
using clitest::write_file;

namespace {

// Status -1 means the parser has produced arguments to run with; other values end the command.
// EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a Record.
Record args_of(const std::vector<std::string>& argv) {
    ParsedCommandLine r = parse_command_line(argv, 80);
    EXPECT_EQ(r.status, -1) << r.err;
    return r.args;
}

// The message a parameter record's check stops with ("" when it passes).
template <class Check>
std::string stop_of(Check check, const RunParams& p) {
    // Just CommandStop is turned into text. Another exception, such as a ValueError from the
    // validator, passes through and fails the calling test, so a case cannot mistake one kind of
    // refusal for the other.
    try {
        check(p);
    } catch (const CommandStop& e) {
        return e.what();
    }
    return "";
}

// The message the check of the table's command stops with.
std::string stop_of_command(const DefaultsTable& t, const RunParams& p) {
    // The table is recognised by its address, not its contents, so callers must pass the shared
    // table object itself. A copy, or a table of another command, would fall through to the
    // retention check.
    if (&t == &*IV_DEFAULTS) return stop_of(check_iv_params, p);
    if (&t == &*IT_DEFAULTS) return stop_of(check_it_params, p);
    return stop_of(check_retention_params, p);
}

// Changes are written straight into a fresh copy, without the key and kind checks of load_params.
// This lets a test hand a check values such as an integer voltage or an infinity, but a misspelt
// key would be added silently and leave the default in force.
RunParams with(const DefaultsTable& t, const Record& changes) {
    RunParams p = t.copy();
    for (const auto& [k, v] : changes.items()) p[k] = v;
    return p;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// keys_of is compared as a sequence, so moving a key within a table fails here even if no value
// changes.
TEST(DefaultsTables, KeysComeInTheirFixedOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(keys_of(IV_DEFAULTS->values()),
              (V{"channel", "sweep_type", "v_start", "v_stop", "v_step", "n_sweeps", "compliance",
                 "neg_compliance", "range", "nplc", "autozero", "wait_ms", "settle_ms"}));
    EXPECT_EQ(keys_of(IT_DEFAULTS->values()),
              (V{"channel", "bias", "dt", "duration", "compliance", "neg_compliance", "range", "nplc",
                 "autozero", "three_terminal", "gate_channel", "gate_bias", "gate_compliance",
                 "gate_neg_compliance"}));
    EXPECT_EQ(keys_of(RETENTION_DEFAULTS->values()),
              (V{"channel", "v_prog", "prog_width", "v_read", "dt", "duration", "compliance",
                 "neg_compliance", "range", "nplc", "autozero", "three_terminal", "gate_channel",
                 "gate_base_v", "gate_compliance", "gate_neg_compliance"}));
    // The memory commands share these keys as a prefix: endurance and ltp take the list whole and
    // append their own, so a key added to MEM_COMMON has to be added here once and then shifts the
    // later ones in both.
    const V mem{"channel", "v_read", "pulse_interval", "read_settle", "compliance", "neg_compliance",
                "range", "nplc", "autozero", "three_terminal", "gate_channel", "gate_base_v",
                "gate_compliance", "gate_neg_compliance"};
    EXPECT_EQ(keys_of(MEM_COMMON->values()), mem);
    V endurance = mem;
    for (const char* k : {"cycles", "v_set", "set_width", "v_reset", "reset_width"}) endurance.push_back(k);
    EXPECT_EQ(keys_of(ENDURANCE_DEFAULTS->values()), endurance);
    V ltp = mem;
    for (const char* k : {"cycles", "pot_count", "dep_count", "v_set", "v_reset", "pulse_width", "pulse_target"})
        ltp.push_back(k);
    EXPECT_EQ(keys_of(LTP_DEFAULTS->values()), ltp);
    // The sequence table leaves out channel, the first shared key, and has read_channel among its
    // own. Hence the copy starts one entry in, and a file that sets channel for this command is
    // refused further down.
    V seq(mem.begin() + 1, mem.end());
    for (const char* k : {"read_channel", "role", "other_base_v", "other_compliance", "pulse_width", "items"})
        seq.push_back(k);
    EXPECT_EQ(keys_of(SEQUENCE_DEFAULTS->values()), seq);
    EXPECT_EQ(keys_of(EPSC_DEFAULTS->values()),
              (V{"read_ch", "gate_ch", "three_terminal", "pulse_on", "v_read", "v_gate", "amp", "width",
                 "start", "step", "duration", "delays", "n_pulses", "wait", "compliance", "neg_compliance",
                 "range", "nplc", "autozero"}));
    // For this table the number of keys is checked, not their names or order.
    EXPECT_EQ(keys_of(FET_DEFAULTS->values()).size(), 20u);
}

// The text form is compared because 1 and 1.0 are equal as numbers, so a plain value comparison
// would not notice an integer default that had become a real one.
TEST(DefaultsTables, ValuesKeepTheirKinds) {
    // As the JSON form shows them: integers plain, reals with a point, empty as null.
    EXPECT_EQ(write_json(IV_DEFAULTS->values()),
              "{\"channel\": 1, \"sweep_type\": \"single\", \"v_start\": 0.0, \"v_stop\": 1.0, "
              "\"v_step\": 0.1, \"n_sweeps\": 1, \"compliance\": 0.001, \"neg_compliance\": null, "
              "\"range\": 1e-06, \"nplc\": 1.0, \"autozero\": true, \"wait_ms\": 0.0, \"settle_ms\": 0.0}");
    EXPECT_EQ(write_json(FET_DEFAULTS->values()["vgs_list"]), "[0.0, 0.5, 1.0]");
    EXPECT_EQ(write_json(EPSC_DEFAULTS->values()["delays"]), "[0.1]");
    EXPECT_EQ(write_json(SEQUENCE_DEFAULTS->values()["role"]), "{\"1\": \"pulse\", \"2\": \"off\"}");
    // The same role table is shown in two ways: JSON has to write the channel numbers as string
    // keys, whereas repr_value shows them as whole numbers.
    EXPECT_EQ(repr_value(SEQUENCE_DEFAULTS->values()["role"]), "{1: 'pulse', 2: 'off'}");
    EXPECT_EQ(ENDURANCE_DEFAULTS->values()["v_reset"].get<double>(), -1.0);
    EXPECT_EQ(LTP_DEFAULTS->values()["pulse_target"], "drain");
    EXPECT_EQ(ENDURANCE_DEFAULTS->values()["cycles"].get<std::int64_t>(), 10);
    EXPECT_EQ(EPSC_DEFAULTS->values()["start"].get<double>(), 3.0);
}

// Each layer overrides the one before it, key by key. A key that neither the file nor a flag
// mentions keeps its table value.
TEST(LoadParams, LayersStackDefaultsThenFileThenFlags) {
    TempDir dir;
    // No file and no flags: the table, key for key.
    EXPECT_EQ(load_params(args_of({"iv"}), IV_DEFAULTS), IV_DEFAULTS->values());
    EXPECT_EQ(load_params(args_of({"iv", "--params", ""}), IV_DEFAULTS), IV_DEFAULTS->values());

    const std::string it_file = dir.str("it.json");
    // The file covers a boolean switched on, an optional limit given a number, and an explicit
    // null. The null must arrive as null and not fall back to the table's range.
    write_file(it_file, R"({"three_terminal": true, "neg_compliance": 0.002, "range": null})");
    RunParams from_file = load_params(args_of({"it", "--params", it_file}), IT_DEFAULTS);
    EXPECT_TRUE(from_file["three_terminal"].get<bool>());  // no flag turns it off
    EXPECT_TRUE(from_file["range"].is_null());
    EXPECT_EQ(from_file["neg_compliance"].get<double>(), 0.002);
    EXPECT_TRUE(load_params(args_of({"it", "--params", it_file, "--three-terminal"}), IT_DEFAULTS)["three_terminal"]
                    .get<bool>());

    const std::string file = dir.str("run.json");
    write_file(file, R"({"v_stop": 2})");
    RunParams iv_file = load_params(args_of({"iv", "--params", file}), IV_DEFAULTS);
    EXPECT_TRUE(iv_file["v_stop"].is_number_integer());  // the file's 2 stays 2
    RunParams iv_flag = load_params(args_of({"iv", "--params", file, "--v-stop", "3"}), IV_DEFAULTS);
    // The flag beats the file's 2, and its text "3" becomes a real number because v_stop is a real
    // in the table. A number from the file keeps the kind it was written with.
    EXPECT_TRUE(iv_flag["v_stop"].is_number_float());
    EXPECT_EQ(iv_flag["v_stop"].get<double>(), 3.0);
    // Overriding a key leaves it in its place, so the parameters list in table order whichever
    // layer set them.
    EXPECT_EQ(keys_of(iv_flag), keys_of(IV_DEFAULTS->values()));

    // An empty object is a valid file that changes nothing, so the one difference from the
    // defaults comes from the flag.
    write_file(file, "{}");
    RunParams empty = load_params(args_of({"iv", "--params", file, "--no-autozero"}), IV_DEFAULTS);
    EXPECT_FALSE(empty["autozero"].get<bool>());
    // The runner's own flags never enter the parameters.
    EXPECT_FALSE(empty.contains("params"));
    EXPECT_FALSE(empty.contains("dry_run"));

    // Each run starts from a fresh copy.
    EXPECT_EQ(IV_DEFAULTS->values()["v_stop"].get<double>(), 1.0);
}

// There are two kinds of failure. Text that does not parse raises a ValueError naming the file,
// while well-formed JSON with the wrong content raises a CommandStop with an exact message.
TEST(LoadParams, FilesThatCannotBeUsedStopBeforeAnythingRuns) {
    TempDir dir;
    const std::string file = dir.str("run.json");
    struct Case {
        std::string text;
        std::string message;  // "" : a reading failure that is not a command stop
    };
    // The first case has nplc as a known key, so it is not reported, and the two unknown keys are
    // listed sorted: Vstart comes before zz although the file has them the other way round. The
    // last four cannot be read at all: no text, a missing brace, a byte order mark, and a byte
    // that is not UTF-8.
    const std::vector<Case> cases = {
        {R"({"zz": 1, "Vstart": 0, "nplc": 2})", "unknown parameter(s) in " + file + ": Vstart, zz"},
        {R"([1, 2])", "parameter file " + file + " must hold one JSON object of parameters, not a list"},
        // Values of the wrong kind are refused naming the key.
        {R"({"v_stop": "2"})", "parameter file " + file + ": v_stop must be a number, not \"2\""},
        {R"({"compliance": [0.001]})", "parameter file " + file + ": compliance must be a number, not [0.001]"},
        {R"({"compliance": null})", "parameter file " + file + ": compliance must be a number, not null"},
        {R"({"autozero": 1})", "parameter file " + file + ": autozero must be true or false, not 1"},
        {R"({"sweep_type": 3})", "parameter file " + file + ": sweep_type must be a text, not 3"},
        {R"({"n_sweeps": "2"})", "parameter file " + file + ": n_sweeps must be a whole number, not \"2\""},
        {"", ""},
        {"{\"v_stop\": 1", ""},
        {"\xEF\xBB\xBF{}", ""},
        {"{\"sweep_type\": \"\xff\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text);
        Record args = args_of({"iv", "--params", file});
        if (c.message.empty()) {
            // Handlers are tried from top to bottom, so a command stop is singled out first and
            // reported as the wrong kind of failure before the ValueError handler is considered.
            try {
                load_params(args, IV_DEFAULTS);
                // Reached only when load_params returns normally. Without it, a file that was
                // wrongly accepted would pass the test unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const CommandStop& e) {
                ADD_FAILURE() << "a command stop: " << e.what();
            } catch (const ValueError& e) {
                EXPECT_TRUE(clitest::contains(e.what(), file));
            }
        } else {
            try {
                load_params(args, IV_DEFAULTS);
                ADD_FAILURE() << "accepted";
            } catch (const CommandStop& e) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
    EXPECT_THROW(load_params(args_of({"iv", "--params", dir.str("missing.json")}), IV_DEFAULTS), Error);

    // Kinds the table allows pass: an empty range, a channel given as text
    // (which the check refuses with its own message), lists and tables.
    write_file(file, R"({"range": null, "channel": "1"})");
    RunParams p = load_params(args_of({"iv", "--params", file}), IV_DEFAULTS);
    // The quotes around 1 in the message show that the value is a text. The same message for the
    // number 3 has none, which tells the user why a seemingly valid channel is refused.
    EXPECT_EQ(stop_of(check_iv_params, p), "channel must be 1 or 2, not '1'");
    write_file(file, R"({"role": {"1": "pulse", "2": "constant"}, "items": [{"v": 1, "label": "a"}]})");
    EXPECT_NO_THROW(load_params(args_of({"sequence", "--params", file}), SEQUENCE_DEFAULTS));
    // The kind check reaches into nested entries: items is a list as required, but the v inside
    // its first entry is a text where a number belongs.
    write_file(file, R"({"items": [{"v": "1"}]})");
    EXPECT_THROW(load_params(args_of({"sequence", "--params", file}), SEQUENCE_DEFAULTS), CommandStop);
    // A single number does not stand in for a list of one, so delays has to be written as [0.1].
    write_file(file, R"({"delays": 0.1})");
    EXPECT_THROW(load_params(args_of({"epsc", "--params", file}), EPSC_DEFAULTS), CommandStop);
    // This key and the one after it are valid in other tables but not in these: sequence has
    // read_channel, and epsc has read_ch. A file meant for one command is refused by another
    // instead of being partly ignored.
    write_file(file, R"({"channel": 1})");
    EXPECT_THROW(load_params(args_of({"sequence", "--params", file}), SEQUENCE_DEFAULTS), CommandStop);
    write_file(file, R"({"read_channel": 1})");
    EXPECT_THROW(load_params(args_of({"epsc", "--params", file}), EPSC_DEFAULTS), CommandStop);
    write_file(file, R"({"vgs_start": 0.5, "vds_list": [1]})");
    EXPECT_NO_THROW(load_params(args_of({"fet-output", "--params", file}), FET_DEFAULTS));
}

TEST(Checks, RefusalsOfIvItAndRetention) {
    struct Case {
        // A reference and not a copy, because stop_of_command compares table addresses. Held by
        // value, the iv and it cases would be sent to the retention check.
        const DefaultsTable& table;
        Record changes;
        std::string message;
    };
    // The limits are inclusive: 80 V passes and 80.5 V does not. Several cases fix which rule
    // speaks first or applies at all: with an unknown sweep type and a zero step, the step is
    // reported, and a gate channel equal to the measured one matters only when three_terminal is
    // set.
    const std::vector<Case> cases = {
        {IV_DEFAULTS, {{"channel", 3}}, "channel must be 1 or 2, not 3"},
        {IV_DEFAULTS, {{"channel", 3.0}}, "channel must be 1 or 2, not 3.0"},
        {IV_DEFAULTS, {{"channel", 1.0}}, ""},
        {IV_DEFAULTS, {{"v_stop", 80}}, ""},
        {IV_DEFAULTS, {{"v_stop", 80.5}}, "v_stop=80.5 V is outside the +/-80 V output range"},
        {IV_DEFAULTS, {{"v_start", -100}}, "v_start=-100 V is outside the +/-80 V output range"},
        {IV_DEFAULTS, {{"sweep_type", "cycle"}}, "Cycle sweep requires v_stop > 0 and v_start < 0"},
        {IV_DEFAULTS, {{"sweep_type", "triangle"}}, "Unknown sweep_type: 'triangle'"},
        {IV_DEFAULTS, {{"sweep_type", "triangle"}, {"v_step", 0}}, "v_step must be positive"},
        {IT_DEFAULTS, {{"dt", 0}}, "dt=0 s must be > 0"},
        {IT_DEFAULTS, {{"duration", -1}}, "duration=-1 s must be >= 0"},
        {IT_DEFAULTS, {{"duration", 0}}, ""},
        {IT_DEFAULTS, {{"bias", 81}}, "bias=81 V is outside the +/-80 V output range"},
        {IT_DEFAULTS, {{"three_terminal", true}, {"gate_channel", 1}},
         "the gate and the measured channel cannot be the same channel"},
        {IT_DEFAULTS, {{"gate_channel", 1}}, ""},
        {IT_DEFAULTS, {{"three_terminal", true}, {"gate_channel", 3}}, "gate channel must be 1 or 2, not 3"},
        {IT_DEFAULTS, {{"three_terminal", true}, {"gate_bias", 90}},
         "gate bias=90 V is outside the +/-80 V output range"},
        {IT_DEFAULTS, {{"three_terminal", true}, {"gate_neg_compliance", 0.05}}, ""},
        {RETENTION_DEFAULTS, {{"prog_width", 0}}, "prog_width=0 s must be > 0"},
        {RETENTION_DEFAULTS, {{"v_read", -80.01}}, "v_read=-80.01 V is outside the +/-80 V output range"},
        {RETENTION_DEFAULTS, {{"three_terminal", true}, {"gate_base_v", 90}},
         "gate base=90 V is outside the +/-80 V output range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table.name() + " " + c.changes.dump());
        EXPECT_EQ(stop_of_command(c.table, with(c.table, c.changes)), c.message);
    }
}

// NaN and infinity can be refused by different rules, so each case pins the exact message and not
// merely the refusal.
TEST(Checks, ValuesThatAreNotFiniteAreRefusedBeforeAnyPort) {
    struct Case {
        const DefaultsTable& table;
        std::string key;
        double value;
        std::string message;
    };
    // NaN makes every ordered comparison false, so dt=nan fails the "> 0" rule, whereas dt=inf
    // satisfies it and is caught by the separate finite check. Voltages need no second message, as
    // neither value lies within +/-80 V.
    const std::vector<Case> cases = {
        {IV_DEFAULTS, "compliance", kNaN, "Compliance=nan A is not a finite number"},
        {IV_DEFAULTS, "neg_compliance", kNaN, "Negative compliance=nan A is not a finite number"},
        {IV_DEFAULTS, "nplc", kInf, "NPLC=inf is not a finite number"},
        {IV_DEFAULTS, "nplc", kNaN, "NPLC=nan is not a finite number"},
        {IV_DEFAULTS, "range", kNaN, "range=nan A is not a finite number"},
        {IV_DEFAULTS, "v_start", kNaN, "v_start=nan V is outside the +/-80 V output range"},
        {IV_DEFAULTS, "v_stop", -kInf, "v_stop=-inf V is outside the +/-80 V output range"},
        {IV_DEFAULTS, "v_step", kNaN, "v_step must be a finite number, got nan"},
        {IV_DEFAULTS, "wait_ms", kInf, "wait_ms=inf ms is not a finite number"},
        {IV_DEFAULTS, "settle_ms", kNaN, "settle_ms=nan ms is not a finite number"},
        {IT_DEFAULTS, "bias", kNaN, "bias=nan V is outside the +/-80 V output range"},
        {IT_DEFAULTS, "dt", kNaN, "dt=nan s must be > 0"},
        {IT_DEFAULTS, "dt", kInf, "dt=inf s is not a finite number"},
        {IT_DEFAULTS, "duration", kNaN, "duration=nan s must be >= 0"},
        {IT_DEFAULTS, "duration", kInf, "duration=inf s is not a finite number"},
        {RETENTION_DEFAULTS, "prog_width", kInf, "prog_width=inf s is not a finite number"},
        {RETENTION_DEFAULTS, "v_prog", kInf, "v_prog=inf V is outside the +/-80 V output range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table.name() + " " + c.key);
        EXPECT_EQ(stop_of_command(c.table, with(c.table, {{c.key, c.value}})), c.message);
    }
    // The gate's limit is judged only with three_terminal on, so this case needs two changes and
    // does not fit the table of single keys above.
    RunParams gate = with(IT_DEFAULTS, {{"three_terminal", true}, {"gate_compliance", kNaN}});
    EXPECT_EQ(stop_of(check_it_params, gate), "Gate compliance=nan A is not a finite number");
    // The gate's negative limit is sent too: finite values of any size pass
    // (the check does not judge them), others are refused.
    for (double v : {kNaN, kInf, -kInf}) {
        RunParams it = with(IT_DEFAULTS, {{"three_terminal", true}, {"gate_neg_compliance", v}});
        EXPECT_EQ(stop_of(check_it_params, it), "Gate negative compliance=" + fmt_g(v) + " A is not a finite number");
        // Retention must give the same wording as the it check, which the next line tests by
        // comparing the two messages directly.
        RunParams ret = with(RETENTION_DEFAULTS, {{"three_terminal", true}, {"gate_neg_compliance", v}});
        EXPECT_EQ(stop_of(check_retention_params, ret), stop_of(check_it_params, it));
        // Without the gate nothing of it is used or judged.
        EXPECT_EQ(stop_of(check_it_params, with(IT_DEFAULTS, {{"gate_neg_compliance", v}})), "");
    }
    // An infinite compliance is the validator's own refusal.
    EXPECT_THROW(check_iv_params(with(IV_DEFAULTS, {{"compliance", kInf}})), ValueError);
}

TEST(Checks, ValidatorRefusalsPassAndWarningsComeInOrder) {
    try {
        // 0.03 A lies above the 0.025 A maximum, so the validator throws. The handlers then
        // establish that it is a ValueError and not a CommandStop.
        check_iv_params(with(IV_DEFAULTS, {{"compliance", 0.03}}));
        FAIL();
    } catch (const CommandStop&) {
        FAIL() << "the validator's refusal is not a command stop";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Compliance=0.03 A exceeds max 0.025 A \u2014 firmware rejects it (E202) and keeps the previous value");
    }
    // A zero limit is refused for the negative side here and for the gate in the next check, in
    // each case by the validator's ValueError.
    EXPECT_THROW(check_retention_params(with(RETENTION_DEFAULTS, {{"neg_compliance", 0}})), ValueError);
    EXPECT_THROW(check_it_params(with(IT_DEFAULTS, {{"three_terminal", true}, {"gate_compliance", 0}})),
                 ValueError);

    auto [v_list, none] = check_iv_params(IV_DEFAULTS->copy());
    // From 0 to 1 V in steps of 0.1 V makes ten steps, and with both ends included eleven
    // voltages.
    EXPECT_EQ(v_list.size(), 11u);
    EXPECT_TRUE(none.empty());
    // The maximum itself is allowed and draws no warning, so the upper limit is inclusive.
    EXPECT_TRUE(check_iv_params(with(IV_DEFAULTS, {{"compliance", 0.025}})).second.empty());

    // Four settings each earn one warning. The order is fixed by the check and is not that of the
    // table, where neg_compliance comes before nplc.
    auto [n, w] = check_it_params(
        with(IT_DEFAULTS, {{"compliance", 0.0005}, {"nplc", 0.5}, {"neg_compliance", -0.0002},
                           {"three_terminal", true}, {"gate_compliance", 0.0001}}));
    EXPECT_EQ(n, 101);
    // Stops the test on a wrong count, as the lines below index up to w[3].
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].rfind("Compliance=0.0005 A is below ~0.001 A;", 0), 0u);
    EXPECT_EQ(w[1].rfind("NPLC=0.5 is a partial mains cycle", 0), 0u);
    // The limit was given as -0.0002 and is reported as 0.0002, so the sign is dropped before the
    // value is judged and shown.
    EXPECT_EQ(w[2].rfind("Negative compliance=0.0002 A is below", 0), 0u);
    EXPECT_EQ(w[3].rfind("Gate compliance=0.0001 A is below", 0), 0u);

    // Above one cycle a fractional value gets a different text from the partial-cycle one for 0.5,
    // and it names the whole numbers on either side, here 2 and 3.
    auto w25 = check_iv_params(with(IV_DEFAULTS, {{"nplc", 2.5}})).second;
    ASSERT_EQ(w25.size(), 1u);
    EXPECT_EQ(w25[0], "NPLC=2.5 is not a whole number of mains cycles, so it does not null the line "
                      "frequency (x.5 is the worst case). Use 2 or 3.");
}

TEST(Checks, PointCountsOfTheTickGrid) {
    struct Case {
        double duration, dt;
        std::int64_t n;
    };
    // The count is the rounded number of intervals plus one for the point at time zero: 10 / 0.1
    // gives 100 + 1. Halves go to the even neighbour, so 1.5 and 2.5 both round to 2 and give 3
    // points. 0.35 / 0.1 falls just under 3.5 in floating point, rounds to 3 and gives 4.
    for (const Case& c : std::vector<Case>{{10, 0.1, 101}, {60, 1, 61}, {0, 1, 1}, {0.25, 0.1, 3},
                                           {1.5, 1, 3}, {0.35, 0.1, 4}, {2.5, 1, 3}}) {
        EXPECT_EQ(tick_point_count(c.duration, c.dt), c.n) << c.duration << " / " << c.dt;
        // The retention check must return the same count as the helper, including for a duration
        // of zero, which still yields one point.
        EXPECT_EQ(check_retention_params(with(RETENTION_DEFAULTS, {{"duration", c.duration}, {"dt", c.dt}})).first,
                  c.n);
    }
    // The quotient overflows to infinity and has no whole-number count, so it must be refused
    // before any conversion to an integer.
    EXPECT_THROW(tick_point_count(1e300, 1e-300), CommandStop);
}
