// Preparation of a remote request: the layers and what each refuses, the
// kinds' checks with their summaries, the lab caps and the dry run.
#include <limits>
#include <optional>

#include "cli/cli_defaults.hpp"
#include "remote_support.hpp"

using namespace tamso;
using namespace remote_test;

namespace {

// One text of the tables by kind and the three named ones, so that comparing two calls shows a
// change to any of their values.
std::string all_defaults() {
    std::string out;
    for (const char* kind : KINDS) out += form(DEFAULTS(kind)) + "\n";
    for (const DefaultsTable* t : {&*SEQUENCE_DEFAULTS, &*MEM_COMMON, &*IT_DEFAULTS}) out += form(t->values()) + "\n";
    return out;
}

// The entries of a summary after "kind" and "params", without "warnings".
std::string check_part(const Record& summary) {
    // The result is compared as text, so the order of the entries and the way numbers print count
    // as well: 1 and 1.0 are different answers.
    Record out = Record::object();
    for (const auto& [k, v] : summary.items())
        if (k != "kind" && k != "params" && k != "warnings") out[k] = v;
    return form(out);
}

// At most 5 V either way and 0.001 A; the cases below step just over or exactly onto these.
const LabLimits CAPS{5.0, 0.001};

}  // namespace

// ---- Layers ---------------------------------------------------------------------------------

TEST(RemotePrepare, NoArgumentsGiveTheDefaults) {
    // A default Record is null, not an object, so this covers a call with no arguments at all
    // beside one with an empty object. Both must give the untouched defaults, while an array, as
    // in the last check, is refused.
    for (const Record& args : {Record(), J("{}")}) {
        const Prepared pr = prepare("iv", args);
        EXPECT_EQ(pr.kind, "iv");
        EXPECT_EQ(form(pr.params), form(IV_DEFAULTS->values()));
        EXPECT_EQ(form(pr.summary["params"]), form(IV_DEFAULTS->values()));
        EXPECT_EQ(form(pr.summary["warnings"]), "[]");
        EXPECT_TRUE(pr.warnings.empty());
    }
    EXPECT_EQ(refusal([] { prepare("iv", J("[1]")); }), "the arguments must be an object of named values");
}

// One request meets the problems of one layer only, every problem of that
// layer in one message.
TEST(RemotePrepare, ARefusalHoldsTheFirstFailingLayerOnly) {
    struct Case {
        const char* kind;
        const char* args;
        std::optional<LabLimits> limits;
        std::string expected;
    };
    // Most cases carry faults for later layers too, to show that those stay unmentioned. In the
    // first, v_start is true where a number belongs, yet the message holds just the two unknown
    // names, Alpha before zeta because capitals have lower codes. In the case with v_step 1e-9, a
    // span of 1 V gives 10^9 points, and the compliance of 0.002 A, over the cap, is left out.
    const std::vector<Case> cases = {
        // Names first, alone, sorted by character code.
        {"iv", R"({"zeta": 1, "v_start": true, "Alpha": 2})", CAPS, "unknown parameter(s) for iv: Alpha, zeta"},
        {"sequence", R"({"role": {"1": "pulse"}})", {}, "unknown parameter(s) for sequence: role"},
        {"sequence", R"({"three_terminal": true, "gate_channel": 1})", {},
         "unknown parameter(s) for sequence: gate_channel, three_terminal"},
        {"fet_output", R"({"vgs_start": 0.0})", {}, "unknown parameter(s) for fet_output: vgs_start"},
        {"it", R"({"gate_neg_compliance": null})", {}, "unknown parameter(s) for it: gate_neg_compliance"},
        {"retention", R"({"gate_neg_compliance": 0.001})", {}, "unknown parameter(s) for retention: gate_neg_compliance"},
        // Then presence and values: the required field first, then the
        // arguments in the order the client gave them.
        {"sequence", R"({})", {}, "items is required"},
        {"sequence", R"({"items": null})", {}, "items must not be null"},
        {"sequence", R"({"read_channel": 3, "pulse_width": -1})", {},
         "items is required; read_channel=3 is not one of [1, 2]; pulse_width=-1 s is below the minimum 0 s"},
        {"iv", R"({"v_stop": 6, "n_sweeps": 0, "v_start": "0"})", CAPS,
         "n_sweeps=0 is below the minimum 1; v_start must be a number"},
        // Then the kind's check, its first problem only, the command line's
        // own text unchanged.
        {"iv", R"({"v_step": 1e-9, "compliance": 0.002})", CAPS,
         "Sweep would have 1000000000 points, more than the limit of 1000000 points per sweep"},
        {"iv", R"({"v_step": 0})", {}, "v_step must be positive"},
        {"iv", R"({"sweep_type": "cycle"})", {}, "Cycle sweep requires v_stop > 0 and v_start < 0"},
        {"it", R"({"three_terminal": true, "gate_channel": 1})", {},
         "the gate and the measured channel cannot be the same channel"},
        {"fet_output", R"({"drain_channel": 2})", {}, "the drain and the gate cannot be the same channel"},
        {"ltp", R"({"pulse_target": "gate"})", {}, "pulsing the gate needs --three-terminal"},
        {"sequence", R"({"items": [{"v": 1}], "ch1_role": "off"})", {}, "the read channel cannot be off"},
        {"epsc", R"({"width": 0.12})", {}, "width (120 ms) is not a whole number of 50 ms ticks. Nearest legal values: 100 ms or 150 ms."},
        // Last the lab's caps, every field over one, defaults included.
        {"iv", R"({"v_start": -6, "v_stop": 6, "compliance": 0.002})", CAPS,
         "v_start=-6 V exceeds this lab's remote limit of ±5 V; v_stop=6 V exceeds this lab's remote limit of ±5 V; "
         "compliance=0.002 A exceeds this lab's remote limit of 0.001 A"},
        {"it", R"({})", LabLimits{std::nullopt, 0.0005},
         "compliance=0.001 A exceeds this lab's remote limit of 0.0005 A"},
        {"it", R"({"three_terminal": true})", LabLimits{std::nullopt, 0.0005},
         "compliance=0.001 A exceeds this lab's remote limit of 0.0005 A; "
         "gate_compliance=0.001 A exceeds this lab's remote limit of 0.0005 A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.args);
        // prepare and dry_run must refuse with the same words, so a client that tries a request
        // dry learns exactly what the real one would answer.
        EXPECT_EQ(refusal([&] { prepare(c.kind, J(c.args), c.limits); }), c.expected);
        EXPECT_EQ(refusal([&] { dry_run(c.kind, J(c.args), c.limits); }), c.expected);
    }
}

// Neither the defaults tables nor the caller's arguments change, whether
// the request passes or is refused; the same request prepares the same way.
TEST(RemotePrepare, TablesAndArgumentsAreLeftAsTheyWere) {
    // Taken before the first request and compared after the last, so a write into a shared table
    // by any request in between shows up.
    const std::string before = all_defaults();
    // The requests mix ones that make the preparation derive values, such as role from ch2_role,
    // with one that is refused for an unknown name, since a table could be touched on either path.
    const std::vector<std::pair<const char*, const char*>> requests = {
        {"sequence", R"({"items": [{"v": 1, "v2": 0.5}], "ch2_role": "pulse", "other_base_v": 2.0})"},
        {"sequence", R"({"items": [{"v": 1, "width_ms": 5}], "pulse_interval": 0.004})"},
        {"fet_transfer", R"({"vds_list": [0.1, 0.2], "gate_neg_compliance": 0.001})"},
        {"epsc", R"({"delays": [0.1, 0.2]})"},
        {"iv", R"({"zeta": 1})"},
    };
    for (const auto& [kind, text] : requests) {
        SCOPED_TRACE(text);
        const Record args = J(text);
        const std::string args_before = form(args);
        std::string first, second;
        // Each holds the prepared parameters or, on a refusal, its message. Both outcomes go
        // through the same comparison, so anything the first call left behind that alters the
        // second is caught.
        try {
            first = form(prepare(kind, args).params);
        } catch (const ToolError& e) {
            first = e.what();
        }
        try {
            second = form(prepare(kind, args).params);
        } catch (const ToolError& e) {
            second = e.what();
        }
        EXPECT_EQ(first, second);
        EXPECT_EQ(form(args), args_before);
    }
    EXPECT_EQ(all_defaults(), before);
    // role is worked out for each sequence request and put into its parameters; it must stay out
    // of the table those parameters start from, or later requests would inherit it.
    EXPECT_FALSE(DEFAULTS("sequence").contains("role"));
}

TEST(RemotePrepare, ParametersCarryTheDefaultsThatAreNoField) {
    // A client that sends vgs_start for fet_output is refused, as the layer cases show, yet the
    // prepared parameters must hold it with its default, because they start from the whole table.
    const Prepared fet = prepare("fet_output", J(R"({"vgs_list": [0.5]})"));
    EXPECT_EQ(form(fet.params["vgs_start"]), "0.0");
    EXPECT_EQ(form(fet.params["vds_list"]), "[0.5, 1.0]");
    // The summary shows the fields of the kind and nothing else, in the order names() gives them,
    // so the extra defaults in params do not reach the client.
    std::vector<std::string> shown;
    for (const auto& [k, v] : fet.summary["params"].items()) shown.push_back(k);
    EXPECT_EQ(shown, _kind("fet_output").names());

    const Prepared it = prepare("it");
    // Present with null is not the same as absent. The client cannot send this name for it, but
    // the key must still be there.
    EXPECT_TRUE(it.params.contains("gate_neg_compliance"));
    EXPECT_TRUE(it.params["gate_neg_compliance"].is_null());

    const Prepared seq = prepare("sequence", J(R"({"items": [{"v": 1}], "ch2_role": "constant"})"));
    // role is built from the two channel roles and keyed by channel number as text. The client
    // sent ch2_role alone, so the "pulse" for channel 1 comes from the default of ch1_role. The
    // summary keeps the two fields the client knows and leaves role out.
    EXPECT_EQ(form(seq.params["role"]), R"({"1": "pulse", "2": "constant"})");
    EXPECT_EQ(form(seq.params["ch1_role"]), "\"pulse\"");
    EXPECT_FALSE(seq.summary["params"].contains("role"));
    EXPECT_EQ(form(seq.summary["params"]["ch2_role"]), "\"constant\"");
    // three_terminal and gate_channel are refused when a client sends them for a sequence, but the
    // parameters carry them all the same, together with the other gate settings.
    for (const char* key : {"three_terminal", "gate_channel", "gate_base_v", "gate_compliance", "gate_neg_compliance"})
        EXPECT_TRUE(seq.params.contains(key)) << key;
    EXPECT_FALSE(seq.params.contains("channel"));
}

TEST(RemotePrepare, DryRunIsThePreparedSummary) {
    const char* args = R"({"n_sweeps": 3, "nplc": 0.1, "settle_ms": 5})";
    const Prepared pr = prepare("iv", J(args), CAPS);
    EXPECT_EQ(form(dry_run("iv", J(args), CAPS)), form(pr.summary));
    // The order matters here as well: the kind and its parameters first, then what the kind's
    // check adds, then the warnings. check_part relies on these three names to cut out the middle.
    std::vector<std::string> keys;
    for (const auto& [k, v] : pr.summary.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "params", "n_points", "set_points", "warnings"}));
    // The check's warnings, the same in the record and in the summary.
    ASSERT_FALSE(pr.warnings.empty());
    EXPECT_EQ(form(pr.summary["warnings"]), form(Record(pr.warnings)));
    EXPECT_EQ(form(pr.summary["params"]["nplc"]), "0.1");
}

// ---- Kinds' checks ------------------------------------------------------------------------------

TEST(RemoteKindChecks, SummariesSayWhatTheRunWillDo) {
    struct Case {
        const char* kind;
        const char* args;
        std::string expected;
    };
    // The counts can be worked out by hand. Sweeps multiply: 11 set-points by 3 sweeps, or by 3
    // gate values, give 33. Timed runs count both ends: 2.0 s at 0.5 s gives 5 points, and 3.75 s
    // at 0.05 s gives 76 ticks. A sequence adds up its intervals, 1 ms + 2 ms + the default 50 ms
    // = 0.053 s. Whole numbers sent by the client stay whole, so a duration of 1 prints as 1 and
    // not 1.0.
    const std::vector<Case> cases = {
        {"iv", R"({"n_sweeps": 3})",
         R"({"n_points": 33, "set_points": [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]})"},
        {"fet_output", R"({"vgs_list": [0.0, 0.5, 1.0]})",
         R"({"n_points": 33, "set_points": [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0], "stepped": [0.0, 0.5, 1.0]})"},
        {"fet_transfer", R"({"vgs_step": 0.5, "vds_list": [1]})",
         R"({"n_points": 3, "set_points": [0.0, 0.5, 1.0], "stepped": [1]})"},
        {"it", R"({"dt": 1, "duration": 1})", R"({"n_points": 2, "duration_s": 1})"},
        {"it", R"({})", R"({"n_points": 101, "duration_s": 10.0})"},
        {"retention", R"({"dt": 0.5, "duration": 2.0})", R"({"n_points": 5, "duration_s": 2.0})"},
        {"endurance", R"({})", R"({"n_pulses": 20, "n_points": 10, "duration_s": 1.0})"},
        {"endurance", R"({"pulse_interval": 1})", R"({"n_pulses": 20, "n_points": 10, "duration_s": 20})"},
        {"ltp", R"({})", R"({"n_pulses": 20, "duration_s": 1.0})"},
        {"ltp", R"({"pulse_width": 0.001, "pulse_interval": 0.001})", R"({"n_pulses": 20, "duration_s": 0.02})"},
        {"sequence", R"({"items": [{"v": 1, "interval_ms": 1}, {"v": 1, "interval_ms": 2}, {"v": 1}]})",
         R"({"n_pulses": 3, "duration_s": 0.053})"},
        {"epsc", R"({})", R"({"n_traces": 1, "ticks_per_trace": 201})"},
        {"epsc", R"({"delays": [0.1], "n_pulses": 3})", R"({"n_traces": 1, "ticks_per_trace": 201})"},
        {"epsc", R"({"start": 3.0, "width": 0.25, "n_pulses": 2, "delays": [0.25], "step": 0.05, "duration": 3.75})",
         R"({"n_traces": 1, "ticks_per_trace": 76})"},
        // 3 s + 2 x 100 ms + 100 ms adds up to 3.3000000000000003 s: on the end, not past it.
        {"epsc", R"({"start": 3.0, "width": 0.1, "n_pulses": 2, "delays": [0.1], "step": 0.05, "duration": 3.3})",
         R"({"n_traces": 1, "ticks_per_trace": 67})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.args);
        EXPECT_EQ(check_part(dry_run(c.kind, J(c.args))), c.expected);
    }
}

TEST(RemoteKindChecks, RemoteRulesRefuseWhatTheCommandLineAccepts) {
    struct Case {
        const char* kind;
        const char* args;
        std::string expected;
    };
    // The last pulse ends at start + n_pulses x width + (n_pulses - 1) x delay. For the case with
    // start 3 that is 3 + 2 x 0.25 + 0.25 = 3.75 s, refused for a duration of 3.5 s, while the
    // summaries above accept the same pulses in exactly 3.75 s. In the sequence case the second
    // item takes the defaults it was sent with, 1 ms in 4 ms, and that 4 ms is held against the
    // first item's 5 ms.
    const std::vector<Case> cases = {
        {"it", R"({"duration": 0})", "duration must be > 0 s"},
        {"retention", R"({"duration": 0.0})", "duration must be > 0 s"},
        {"it", R"({"dt": 2, "duration": 1})", "dt=2 s is longer than the whole run (1 s); check the units"},
        {"retention", R"({"dt": 90.0})", "dt=90 s is longer than the whole run (60 s); check the units"},
        {"ltp", R"({"pulse_width": 0.001, "pulse_interval": 0.0005})",
         "pulse_interval=0.0005 s is shorter than the widest pulse (0.001 s); check the units"},
        {"endurance", R"({"set_width": 0.001, "reset_width": 0.004, "pulse_interval": 0.003})",
         "pulse_interval=0.003 s is shorter than the widest pulse (0.004 s); check the units"},
        // Each item's own interval holds its own width, yet the sequence's
        // shortest interval does not hold its widest pulse.
        {"sequence",
         R"({"items": [{"v": 1, "width_ms": 5, "interval_ms": 10}, {"v": 1}], "pulse_width": 0.001, "pulse_interval": 0.004})",
         "the shortest interval (4 ms) is shorter than the widest pulse (5 ms); check the units"},
        {"epsc", R"({"delays": [0.1, 0.2], "n_pulses": 3})",
         "2 delays make a PPF sweep, which needs exactly 2 pulses, not 3"},
        {"epsc", R"({"delays": [0.1, 0.2, 0.3], "n_pulses": 1})",
         "3 delays make a PPF sweep, which needs exactly 2 pulses, not 1"},
        {"epsc", R"({"start": 3.0, "width": 0.25, "n_pulses": 2, "delays": [0.25], "step": 0.05, "duration": 3.5})",
         "with a 250 ms delay the last pulse ends at 3.750 s, past the 3.5 s duration"},
        // The first delay whose last pulse ends too late is the one named.
        {"epsc", R"({"width": 0.1, "n_pulses": 2, "delays": [0.1, 5, 6], "duration": 8})",
         "with a 5000 ms delay the last pulse ends at 8.200 s, past the 8 s duration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.args);
        EXPECT_EQ(refusal([&] { dry_run(c.kind, J(c.args)); }), c.expected);
    }
}

// The last pulse's end comes from the count, not from a list of every
// onset: the largest count a run may play is judged at once, and a count of
// 10^15 is refused by the command line's own pulse bound, never by filling
// memory.
TEST(RemoteKindChecks, AHugePulseCountIsJudgedWithoutAnOnsetList) {
    // A million pulses pass the bound of 2000000 and so reach the check of the end time. The gaps
    // of 100 ms alone come to about 100000 s, far past 10 s. The message is matched at its start
    // and its tail, leaving the exact time in the middle open.
    const std::string msg = refusal([] { dry_run("epsc", J(R"({"n_pulses": 1000000})")); });
    EXPECT_EQ(msg.rfind("with a 100 ms delay the last pulse ends at ", 0), 0u) << msg;
    EXPECT_NE(msg.find(" s, past the 10 s duration"), std::string::npos) << msg;
    // 10^15 still fits a signed 64-bit integer and gets the message about the bound. The count
    // after it is 2^64 - 1, which does not fit one, and is refused earlier with other words.
    EXPECT_EQ(refusal([] { dry_run("epsc", J(R"({"n_pulses": 1000000000000000})")); }),
              "n_pulses would play 1000000000000000 pulses, more than the 2000000 a run may play");
    // Past what any run could play, the command line's own check refuses it.
    EXPECT_EQ(refusal([] { dry_run("epsc", J(R"({"n_pulses": 18446744073709551615})")); }),
              "n_pulses=18446744073709551615 is not a usable count");
}

// A channel that is not driven rests at 0 V behind no limit, whatever the
// client sent, and the lab cap judges what will be applied.
TEST(RemoteKindChecks, AnOffChannelDropsItsLevelBeforeTheCaps) {
    // A voltage cap with no current cap, so a refusal here can come from a level alone.
    const LabLimits one_volt{1.0, std::nullopt};
    // The 5 V sent is five times the cap, and the request passes just because channel 2 is off:
    // the level is set to 0 before the caps are checked. Swapping those two steps would refuse it.
    const Prepared off = prepare("sequence", J(R"({"items": [{"v": 0.5}], "ch2_role": "off", "other_base_v": 5.0})"), one_volt);
    EXPECT_EQ(form(off.params["other_base_v"]), "0.0");
    EXPECT_TRUE(off.params["other_compliance"].is_null());
    // The summary has to show the replaced values, not the ones sent, so the client sees what will
    // be applied.
    EXPECT_EQ(form(off.summary["params"]["other_base_v"]), "0.0");
    EXPECT_TRUE(off.summary["params"]["other_compliance"].is_null());

    // The counterpart: the same 5 V on a channel that is driven is kept, and the cap then refuses
    // it.
    EXPECT_EQ(refusal([&] {
                  prepare("sequence", J(R"({"items": [{"v": 0.5}], "ch2_role": "constant", "other_base_v": 5.0})"),
                          one_volt);
              }),
              "other_base_v=5 V exceeds this lab's remote limit of ±1 V");
    // Read on channel 2, channel 1 is the other one.
    const Prepared other = prepare(
        "sequence", J(R"({"items": [{"v": 0.5}], "read_channel": 2.0, "ch1_role": "off", "ch2_role": "pulse", "other_base_v": 3})"));
    // Which channel counts as the other follows read_channel, sent here as 2.0 and taken as
    // channel 2. The 3 V therefore belongs to channel 1, which is off, and is dropped.
    EXPECT_EQ(form(other.params["other_base_v"]), "0.0");
}

// ---- Lab limits ---------------------------------------------------------------------------------------

TEST(RemoteLabLimits, CapsByRoleOnTheMergedParameters) {
    struct Case {
        const char* kind;
        const char* overrides;
        LabLimits limits;
        std::vector<std::string> expected;
    };
    // The cap itself is allowed, so 5 and -5.0 pass, and v_step is not judged because it is a
    // distance and not an applied level. A list gives one message with its first value over the
    // cap, 6 and not 7. For it, the gate fields count just when three_terminal is true, while
    // v_gate of epsc is judged even when it is false. A null compliance or an unset cap leaves
    // nothing to compare.
    const std::vector<Case> cases = {
        {"iv", R"({"v_stop": 6})", CAPS, {"v_stop=6 V exceeds this lab's remote limit of ±5 V"}},
        {"iv", R"({"v_start": -6})", CAPS, {"v_start=-6 V exceeds this lab's remote limit of ±5 V"}},
        {"iv", R"({"v_stop": 5, "v_start": -5.0})", CAPS, {}},
        {"iv", R"({"v_step": 100})", CAPS, {}},
        {"fet_output", R"({"vgs_list": [0, 6, 7]})", CAPS, {"vgs_list=6 V exceeds this lab's remote limit of ±5 V"}},
        {"sequence", R"({"items": [{"v": 1}, {"v": 2, "v2": -6}]})", CAPS,
         {"items=-6 V exceeds this lab's remote limit of ±5 V"}},
        {"iv", R"({"compliance": 0.002})", CAPS, {"compliance=0.002 A exceeds this lab's remote limit of 0.001 A"}},
        {"iv", R"({"compliance": 0.001, "neg_compliance": null})", CAPS, {}},
        {"iv", R"({"neg_compliance": 0.002})", CAPS, {"neg_compliance=0.002 A exceeds this lab's remote limit of 0.001 A"}},
        {"it", R"({"three_terminal": false, "gate_bias": 6, "gate_compliance": 0.01})", CAPS, {}},
        {"it", R"({"three_terminal": true, "gate_bias": 6})", CAPS, {"gate_bias=6 V exceeds this lab's remote limit of ±5 V"}},
        {"fet_transfer", R"({"gate_compliance": 0.002})", CAPS,
         {"gate_compliance=0.002 A exceeds this lab's remote limit of 0.001 A"}},
        {"epsc", R"({"three_terminal": false, "v_gate": 6})", CAPS, {"v_gate=6 V exceeds this lab's remote limit of ±5 V"}},
        {"iv", R"({"v_start": -7.5, "v_stop": 6, "neg_compliance": 0.0015})", CAPS,
         {"v_start=-7.5 V exceeds this lab's remote limit of ±5 V", "v_stop=6 V exceeds this lab's remote limit of ±5 V",
          "neg_compliance=0.0015 A exceeds this lab's remote limit of 0.001 A"}},
        {"iv", R"({"v_start": -80, "compliance": 0.025})", LabLimits{}, {}},
        {"iv", R"({})", LabLimits{std::nullopt, 0.00001},
         {"compliance=0.001 A exceeds this lab's remote limit of 1e-05 A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.overrides);
        // p is a copy, so the overrides do not reach the shared table. They are laid over it by
        // hand and go straight to _check_limits, past the checks of names, values and kind, so
        // each case tests the caps alone. The messages come back as a list, one for each field,
        // before anything joins them.
        RunParams p = DEFAULTS(c.kind);
        const Record overrides = J(c.overrides);
        for (const auto& [k, v] : overrides.items()) p[k] = v;
        EXPECT_EQ(_check_limits(_kind(c.kind), p, c.limits), c.expected);
    }
}

TEST(RemoteLabLimits, RefusesACapThatIsNotAFinitePositiveNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> volts, compliance;
        const char* expected;  // nullptr: accepted
    };
    // NaN needs a case of its own because each ordered comparison with it is false, so a test for
    // "at or below 0" would let it through. Zero is refused too: no cap is said by leaving the
    // value out, as in the last case, and not by 0.
    const std::vector<Case> cases = {
        {nan, std::nullopt, "max_abs_volts must be a finite number above 0, not nan"},
        {-1.0, std::nullopt, "max_abs_volts must be a finite number above 0, not -1.0"},
        {0.0, std::nullopt, "max_abs_volts must be a finite number above 0, not 0.0"},
        {inf, std::nullopt, "max_abs_volts must be a finite number above 0, not inf"},
        {std::nullopt, nan, "max_compliance must be a finite number above 0, not nan"},
        {std::nullopt, -0.001, "max_compliance must be a finite number above 0, not -0.001"},
        {5.0, 0.001, nullptr},
        {std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        if (!c.expected) {
            EXPECT_NO_THROW(LabLimits(c.volts, c.compliance));
            continue;
        }
        // The constructor itself has to throw, so no LabLimits with a bad cap can exist for
        // prepare to use. ADD_FAILURE records a wrongly accepted value without leaving the loop,
        // and the remaining cases still run.
        try {
            LabLimits limits(c.volts, c.compliance);
            ADD_FAILURE() << "accepted " << c.expected;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}
