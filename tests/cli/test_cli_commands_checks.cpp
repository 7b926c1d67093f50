// The checks of the FET and pulsed commands: what they refuse, in which
// order, what they warn about and what they plan.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "cli/cli_checks.hpp"
#include "cli/cli_defaults.hpp"
#include "cli_support.hpp"
#include "core/num_text.hpp"

using namespace tamso;

namespace {

// Changes replace a key's whole value; nested records are not merged. Passing role as {"2":
// "pulse"} therefore drops any default role for channel 1, which is what the "read channel without
// a role" row relies on. The overrides go into a copy, so the shared defaults table stays as it
// was for the next row.
RunParams with(const DefaultsTable& t, const Record& changes) {
    RunParams p = t.copy();
    for (const auto& [k, v] : changes.items()) p[k] = v;
    return p;
}

// Non-finite inputs need their own rows, because an ordinary limit test does not catch them all:
// NaN compares false with both < and >, so it would slip past a plain "too high" comparison.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text starts after the number, so a row puts its own label and value in front: "Gate
// compliance=0.0005" + kBelowFloor. This one is a warning and the run still gets its count.
const std::string kBelowFloor =
    " A is below ~0.001 A; on this board the 400\u03a9 effective shunt is noise-limited there, so the clamp "
    "may be inaccurate/unstable";
// Also begins right after the number, but unlike the low-current text it is a refusal, so rows
// using it expect a count of -1 or an empty plan.
const std::string kExceeds = " A exceeds max 0.025 A \u2014 firmware rejects it (E202) and keeps the previous value";
// Follows the sum of pulse width and settle time, printed with one decimal. A width of 0.01 s and
// a settle of 0.005 s give "below the 15.0" plus this tail.
const std::string kIntervalTail =
    " ms the pulse and settle alone need, before the read; every step will be late and the spacing in the "
    "file will not be the spacing that happened";

// One run of a check: the planned count (or -1 when it refused), the refusal
// ("" when it passed), the warnings.
struct Outcome {
    // Starts at -1 so that a refusal can be told from a planned count without a separate flag.
    std::int64_t count = -1;
    std::string stop;
    // Stays empty on a refusal, even if the check had gathered warnings before it threw.
    Warnings warnings;
};

using Check = std::function<std::pair<std::int64_t, Warnings>(RunParams&)>;

// The parameters come in by value because the checks take a non-const reference and may rewrite
// them. CommandStop is the one exception turned into an outcome; anything else escapes and fails
// the test, which is how a validator leaking its own exception type would show up.
Outcome run_check(const Check& check, RunParams p) {
    Outcome o;
    try {
        // The fields are filled after the check has returned, so a throw leaves count at -1 and
        // warnings empty.
        auto [n, w] = check(p);
        o.count = n;
        o.warnings = w;
    } catch (const CommandStop& e) {
        o.stop = e.what();
    }
    return o;
}

// The wrappers give the four pulsed checks one callable type, so a single table and a single loop
// can drive them all.
const Check kEndurance = [](RunParams& p) { return check_endurance_params(p); };
const Check kLtp = [](RunParams& p) { return check_ltp_params(p); };
const Check kSequence = [](RunParams& p) { return check_sequence_params(p); };
const Check kEpsc = [](RunParams& p) { return check_epsc_params(p); };

// Builds items that carry nothing but a voltage. Rows that need a second voltage, a width or an
// interval spell out their item records by hand.
Record pulses(std::initializer_list<double> vs) {
    Record items = Record::array();
    for (double v : vs) items.push_back(Record{{"v", v}});
    return items;
}

// One row is a set of overrides on a defaults table plus the complete expected outcome. A refused
// row has count -1, a non-empty stop and no warnings; a passing row has an empty stop.
struct Case {
    // Used as the trace label alone; it takes no part in the comparison.
    const char* what;
    Check check;
    // Held by reference, so the table must outlive the row. Nothing is written through it, since
    // with() works on a copy.
    const DefaultsTable& table;
    Record changes;
    std::int64_t count;  // -1 when refused
    // Compared as a whole string, so a changed unit, number format or dash in a message breaks the
    // row.
    std::string stop;
    Warnings warnings;
};

}  // namespace

// Rows that break two rules at once pin the order of the checks: the message expected is that of
// the rule tested first. With cycles=-2 and set_width=0 the cycles text must win, and with step=0
// and start=3.01 the step text must come before the grid text. Reordering checks in a command can
// therefore fail rows whose individual rules still work.
TEST(PulsedChecks, RefuseWarnAndCountInTheirOrder) {
    // Both voltages are within +/-80 V, so sequence rows using this list either count 2 or are
    // refused for the override beside it.
    const Record seq_items = pulses({0.5, 1.0});
    // Counts follow the command. Endurance plans two per cycle after cutting fractions: 2.7
    // becomes 2 and gives 4, while 0.5 is refused. LTP gives 20 for one cycle with the default
    // pulses, treats 0 and -5 as one cycle, and gives 60 for 3. A sequence counts its items and
    // EPSC its delays. EPSC times must sit on a 50 ms grid: 0.12 s is 120 ms, between 100 and 150.
    // A delay of -0.1 s is on that grid, so it reaches the sign check instead.
    const std::vector<Case> cases = {
        // endurance
        {"cycles 0", kEndurance, ENDURANCE_DEFAULTS, {{"cycles", 0}}, -1, "cycles=0 must be at least 1", {}},
        {"cycles -2 before any width", kEndurance, ENDURANCE_DEFAULTS, {{"cycles", -2}, {"set_width", 0.0}}, -1,
         "cycles=-2 must be at least 1", {}},
        {"cycles 1", kEndurance, ENDURANCE_DEFAULTS, {{"cycles", 1}}, 2, "", {}},
        {"fractional cycles cut", kEndurance, ENDURANCE_DEFAULTS, {{"cycles", 2.7}}, 4, "", {}},
        {"fractional cycles below one", kEndurance, ENDURANCE_DEFAULTS, {{"cycles", 0.5}}, -1,
         "cycles=0.5 must be at least 1", {}},
        {"infinite cycles", kEndurance, ENDURANCE_DEFAULTS, {{"cycles", kInf}}, -1, "cycles=inf is not a usable count",
         {}},
        {"compliance validator refusal is a stop", kEndurance, ENDURANCE_DEFAULTS, {{"compliance", 0.03}}, -1,
         "Compliance=0.03" + kExceeds, {}},
        {"reset width 0", kEndurance, ENDURANCE_DEFAULTS, {{"reset_width", 0.0}}, -1, "reset_width=0 s must be > 0",
         {}},
        {"v_reset out of range", kEndurance, ENDURANCE_DEFAULTS, {{"v_reset", -81.0}}, -1,
         "v_reset=-81 V is outside the +/-80 V output range", {}},
        // ltp
        {"ltp 3 cycles", kLtp, LTP_DEFAULTS, {{"cycles", 3}}, 60, "", {}},
        {"ltp 0 cycles count one", kLtp, LTP_DEFAULTS, {{"cycles", 0}}, 20, "", {}},
        {"ltp -5 cycles count one", kLtp, LTP_DEFAULTS, {{"cycles", -5}}, 20, "", {}},
        {"dep_count 0", kLtp, LTP_DEFAULTS, {{"dep_count", 0}, {"pot_count", 50}}, -1,
         "pot_count and dep_count must both be at least 1", {}},
        {"gate target before voltages", kLtp, LTP_DEFAULTS, {{"pulse_target", "gate"}, {"v_set", 90.0}}, -1,
         "pulsing the gate needs --three-terminal", {}},
        {"target letter case", kLtp, LTP_DEFAULTS, {{"pulse_target", "Gate"}}, -1,
         "pulse target must be drain or gate, not 'Gate'", {}},
        {"gate target with three terminals", kLtp, LTP_DEFAULTS,
         {{"pulse_target", "gate"}, {"three_terminal", true}}, 20, "", {}},
        {"read_settle 0", kLtp, LTP_DEFAULTS, {{"read_settle", 0.0}}, 20, "", {}},
        {"read_settle negative", kLtp, LTP_DEFAULTS, {{"read_settle", -0.001}}, -1,
         "read_settle=-0.001 s must be >= 0", {}},
        {"interval 0", kLtp, LTP_DEFAULTS, {{"pulse_interval", 0.0}}, -1, "pulse_interval=0 s must be > 0", {}},
        {"interval at the floor", kLtp, LTP_DEFAULTS,
         {{"pulse_width", 0.01}, {"read_settle", 0.005}, {"pulse_interval", 0.015}}, 20, "", {}},
        {"interval under the floor", kLtp, LTP_DEFAULTS,
         {{"pulse_width", 0.01}, {"read_settle", 0.005}, {"pulse_interval", 0.012}}, 20, "",
         {"pulse_interval=12 ms is below the 15.0" + kIntervalTail}},
        {"sense warnings first, then the interval", kLtp, LTP_DEFAULTS,
         {{"nplc", 0.5}, {"compliance", 0.0005}, {"pulse_interval", 0.001}}, 20, "",
         {"Compliance=0.0005" + kBelowFloor,
          "NPLC=0.5 is a partial mains cycle: hum is not rejected and appears as a phase-dependent OFFSET, not as "
          "extra noise. Use NPLC 1 or more unless you are tracking a transient.",
          "pulse_interval=1 ms is below the 6.0" + kIntervalTail}},
        {"measured channel 3", kLtp, LTP_DEFAULTS, {{"channel", 3}}, -1, "channel must be 1 or 2, not 3", {}},
        // the gate of a three-terminal pulsed run
        {"gate channel 3", kEndurance, ENDURANCE_DEFAULTS, {{"three_terminal", true}, {"gate_channel", 3}}, -1,
         "gate channel must be 1 or 2, not 3", {}},
        {"gate on the measured channel", kEndurance, ENDURANCE_DEFAULTS,
         {{"three_terminal", true}, {"gate_channel", 1}}, -1,
         "the gate and the measured channel cannot be the same channel", {}},
        {"gate base out of range", kEndurance, ENDURANCE_DEFAULTS, {{"three_terminal", true}, {"gate_base_v", 81.0}},
         -1, "gate base=81 V is outside the +/-80 V output range", {}},
        {"gate compliance too high", kEndurance, ENDURANCE_DEFAULTS,
         {{"three_terminal", true}, {"gate_compliance", 0.05}}, -1, "Gate compliance=0.05" + kExceeds, {}},
        {"negative gate compliance judged by magnitude", kEndurance, ENDURANCE_DEFAULTS,
         {{"three_terminal", true}, {"gate_neg_compliance", -0.0005}}, 20, "",
         {"Gate negative compliance=0.0005" + kBelowFloor}},
        {"negative gate compliance too high", kEndurance, ENDURANCE_DEFAULTS,
         {{"three_terminal", true}, {"gate_neg_compliance", 0.03}}, -1, "Gate negative compliance=0.03" + kExceeds,
         {}},
        {"negative gate compliance 0", kEndurance, ENDURANCE_DEFAULTS,
         {{"three_terminal", true}, {"gate_neg_compliance", 0.0}}, -1, "Gate negative compliance=0 A must be > 0",
         {}},
        {"two-terminal run leaves the gate alone", kEndurance, ENDURANCE_DEFAULTS,
         {{"gate_channel", 3}, {"gate_neg_compliance", 0.03}}, 20, "", {}},
        // sequence
        {"read channel 3", kSequence, SEQUENCE_DEFAULTS, {{"read_channel", 3}, {"items", seq_items}}, -1,
         "read channel must be 1 or 2, not 3", {}},
        {"role letter case", kSequence, SEQUENCE_DEFAULTS,
         {{"role", {{"1", "Pulse"}, {"2", "off"}}}, {"items", seq_items}}, -1,
         "role for channel 1 must be pulse, constant or off, not 'Pulse'", {}},
        {"read channel off", kSequence, SEQUENCE_DEFAULTS,
         {{"role", {{"1", "off"}, {"2", "pulse"}}}, {"items", seq_items}}, -1, "the read channel cannot be off", {}},
        {"read channel without a role", kSequence, SEQUENCE_DEFAULTS,
         {{"role", {{"2", "pulse"}}}, {"items", seq_items}}, 2, "", {}},
        {"no items", kSequence, SEQUENCE_DEFAULTS, {}, -1, "no sequence loaded: give --csv-in a pulse file", {}},
        {"second item out of range", kSequence, SEQUENCE_DEFAULTS, {{"items", pulses({1.0, 90.0})}}, -1,
         "item 1 v=90 V is outside the +/-80 V output range", {}},
        {"v2 out of range", kSequence, SEQUENCE_DEFAULTS, {{"items", {{{"v", 1.0}, {"v2", -85.0}}}}}, -1,
         "item 0 v2=-85 V is outside the +/-80 V output range", {}},
        {"item interval 0", kSequence, SEQUENCE_DEFAULTS,
         {{"items", {{{"v", 1.0}}, {{"v", 1.0}, {"interval_ms", 0.0}}}}}, -1,
         "item 1 interval_ms=0 ms must be > 0", {}},
        {"item interval negative", kSequence, SEQUENCE_DEFAULTS, {{"items", {{{"v", 1.0}, {"interval_ms", -5.0}}}}},
         -1, "item 0 interval_ms=-5 ms must be > 0", {}},
        {"item width 0", kSequence, SEQUENCE_DEFAULTS, {{"items", {{{"v", 1.0}, {"width_ms", 0.0}}}}}, -1,
         "item 0 width_ms=0 ms must be > 0", {}},
        {"item width infinite", kSequence, SEQUENCE_DEFAULTS, {{"items", {{{"v", 1.0}, {"width_ms", kInf}}}}}, -1,
         "item 0 width_ms=inf ms is not a finite number", {}},
        {"item timing given", kSequence, SEQUENCE_DEFAULTS,
         {{"items", {{{"v", 1.0}, {"width_ms", 2.0}, {"interval_ms", 20.0}, {"label", "a"}}}}}, 1, "", {}},
        {"other base out of range", kSequence, SEQUENCE_DEFAULTS, {{"items", seq_items}, {"other_base_v", 90.0}}, -1,
         "other_base_v=90 V is outside the +/-80 V output range", {}},
        {"other compliance too high", kSequence, SEQUENCE_DEFAULTS,
         {{"items", seq_items}, {"other_compliance", 0.05}}, -1, "Other compliance=0.05" + kExceeds, {}},
        {"other compliance not a number", kSequence, SEQUENCE_DEFAULTS,
         {{"items", seq_items}, {"other_compliance", kNaN}}, -1, "Other compliance=nan A is not a finite number", {}},
        {"other compliance low", kSequence, SEQUENCE_DEFAULTS, {{"items", seq_items}, {"other_compliance", 0.0005}},
         2, "", {"Other compliance=0.0005" + kBelowFloor}},
        {"sequence gate is checked without a measured channel", kSequence, SEQUENCE_DEFAULTS,
         {{"items", seq_items}, {"three_terminal", true}, {"gate_channel", 1}, {"gate_compliance", 0.0005}}, 2, "",
         {"Gate compliance=0.0005" + kBelowFloor}},
        {"sequence gate channel 3", kSequence, SEQUENCE_DEFAULTS,
         {{"items", seq_items}, {"three_terminal", true}, {"gate_channel", 3}}, -1,
         "gate channel must be 1 or 2, not 3", {}},
        // epsc
        {"gate channel 3 in a two-terminal run", kEpsc, EPSC_DEFAULTS, {{"gate_ch", 3}}, -1,
         "gate channel must be 1 or 2, not 3", {}},
        {"read and gate the same", kEpsc, EPSC_DEFAULTS, {{"three_terminal", true}, {"gate_ch", 1}}, -1,
         "the gate and the read channel cannot be the same", {}},
        {"gate pulse without three terminals", kEpsc, EPSC_DEFAULTS, {{"pulse_on", "gate"}}, -1,
         "pulsing the gate needs --three-terminal", {}},
        {"no delays", kEpsc, EPSC_DEFAULTS, {{"delays", Record::array()}}, -1,
         "no delays given; there is nothing to sweep", {}},
        {"step 0 before the grid", kEpsc, EPSC_DEFAULTS, {{"step", 0.0}, {"start", 3.01}}, -1,
         "step=0 s must be > 0", {}},
        {"start off the grid", kEpsc, EPSC_DEFAULTS, {{"start", 3.01}, {"delays", {0.12}}}, -1,
         "start (3010 ms) is not a whole number of 50 ms ticks. Nearest legal values: 3000 ms or 3050 ms.", {}},
        {"delay off the grid", kEpsc, EPSC_DEFAULTS, {{"delays", {0.1, 0.12}}}, -1,
         "delay (120 ms) is not a whole number of 50 ms ticks. Nearest legal values: 100 ms or 150 ms.", {}},
        {"compliance 0", kEpsc, EPSC_DEFAULTS, {{"compliance", 0.0}}, -1, "Compliance=0 A must be > 0", {}},
        {"nplc 0.5 only warns", kEpsc, EPSC_DEFAULTS, {{"nplc", 0.5}, {"delays", {0.1, 0.2, 0.3}}}, 3, "",
         {"NPLC=0.5 is a partial mains cycle: hum is not rejected and appears as a phase-dependent OFFSET, not as "
          "extra noise. Use NPLC 1 or more unless you are tracking a transient."}},
        {"negative compliance too high", kEpsc, EPSC_DEFAULTS, {{"neg_compliance", -0.05}}, -1,
         "Negative compliance=0.05" + kExceeds, {}},
        {"negative compliance low", kEpsc, EPSC_DEFAULTS, {{"neg_compliance", -0.0005}}, 1, "",
         {"Negative compliance=0.0005" + kBelowFloor}},
        {"negative start on the grid", kEpsc, EPSC_DEFAULTS, {{"start", -1.0}}, -1, "start=-1 s must be >= 0", {}},
        {"start 0", kEpsc, EPSC_DEFAULTS, {{"start", 0.0}, {"delays", {0.0}}}, 1, "", {}},
        {"negative delay on the grid", kEpsc, EPSC_DEFAULTS, {{"delays", {0.1, -0.1}}}, -1,
         "delay=-0.1 s must be >= 0", {}},
        {"no pulses", kEpsc, EPSC_DEFAULTS, {{"n_pulses", 0}}, -1, "n_pulses=0 must be at least 1", {}},
        {"negative pulses", kEpsc, EPSC_DEFAULTS, {{"n_pulses", -1}}, -1, "n_pulses=-1 must be at least 1", {}},
        {"fractional pulses", kEpsc, EPSC_DEFAULTS, {{"n_pulses", 2.5}}, -1, "n_pulses=2.5 must be a whole number",
         {}},
        {"one pulse", kEpsc, EPSC_DEFAULTS, {{"n_pulses", 1}}, 1, "", {}},
        {"negative hold", kEpsc, EPSC_DEFAULTS, {{"wait", -1.0}}, -1, "wait=-1 s must be >= 0", {}},
        {"endless hold", kEpsc, EPSC_DEFAULTS, {{"wait", kInf}}, -1, "wait=inf s is not a finite number", {}},
        {"amp out of range", kEpsc, EPSC_DEFAULTS, {{"amp", 80.5}}, -1,
         "amp=80.5 V is outside the +/-80 V output range", {}},
    };
    // The expectations are non-fatal, so one bad row does not hide the results of the rows after
    // it.
    for (const auto& c : cases) {
        // Adds the row's label to failure messages, which would otherwise all point at the same
        // few lines below.
        SCOPED_TRACE(c.what);
        // Parameters are built afresh for each row, so nothing a check writes into them can reach
        // the next one.
        Outcome o = run_check(c.check, with(c.table, c.changes));
        EXPECT_EQ(o.stop, c.stop);
        EXPECT_EQ(o.count, c.count);
        // Expected warnings are listed in the order they are raised. In the LTP row with three of
        // them, compliance comes before NPLC and the interval comes last.
        EXPECT_EQ(o.warnings, c.warnings);
    }
}

// The check also normalises its input: role keys are turned into channel numbers and written back
// into the caller's parameters, so code that runs after it can look a channel up by one spelling.
TEST(PulsedChecks, SequenceRolesEndKeyedByChannelNumber) {
    // The key "01" is the point of the test: it names channel 1 but would not match a lookup for
    // "1" until it has been normalised.
    RunParams p = with(SEQUENCE_DEFAULTS, {{"role", {{"01", "pulse"}, {"2", "constant"}}}, {"items", pulses({1.0})}});
    // Called directly and not through run_check, which works on its own copy and would lose the
    // rewritten role record.
    auto [n, w] = check_sequence_params(p);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(w.empty());
    // The leading zero is gone, and the roles stay with their channels.
    EXPECT_EQ(p["role"], (Record{{"1", "pulse"}, {"2", "constant"}}));
    // The printed form shows the channel keys as bare numbers while the role names keep their
    // quotes.
    EXPECT_EQ(repr_value(p["role"]), "{1: 'pulse', 2: 'constant'}");
}

// The second argument names the voltage that is swept; the other one is stepped through its list.
// "vds" sweeps the vds_ keys and steps vgs_list, and "vgs" does the reverse. As in the pulsed
// table, rows with two faults fix the order: a bad gate channel is reported before a bad drain
// compliance, and a bad stepped value before a zero sweep step.
TEST(FetChecks, PlanTheSweepOrRefuseInOrder) {
    // Needs its own row type because this check returns a plan instead of a count, and its rows
    // all start from the same defaults.
    struct FetCase {
        const char* what;
        std::string swept;
        Record changes;
        std::string stop;
        // Length of the swept list, not multiplied by the number of stepped values. It is 0 for a
        // refused row.
        std::size_t n_set_points;
        Warnings warnings;
    };
    // Expected for NPLC 0.5. A fractional value above one, such as 2.5, gets a different text that
    // offers the whole numbers on either side, 2 or 3.
    const std::string partial =
        "NPLC=0.5 is a partial mains cycle: hum is not rejected and appears as a phase-dependent OFFSET, not as "
        "extra noise. Use NPLC 1 or more unless you are tracking a transient.";
    // The cycle row runs between -1 V and 1 V in 0.5 V steps: 4 steps each way make 8, and a
    // closed round trip has one more point than steps, hence 9. The row with two warnings expects
    // NPLC before compliance, the opposite of the order in the LTP row.
    const std::vector<FetCase> cases = {
        {"defaults, output", "vds", {}, "", 11, {}},
        {"defaults, transfer", "vgs", {}, "", 11, {}},
        {"gate channel 3 before compliances", "vds", {{"gate_channel", 3}, {"drain_compliance", 0.05}},
         "gate channel must be 1 or 2, not 3", 0, {}},
        {"drain channel text", "vds", {{"drain_channel", "1"}}, "drain channel must be 1 or 2, not '1'", 0, {}},
        {"same channel", "vds", {{"drain_channel", 2}}, "the drain and the gate cannot be the same channel", 0, {}},
        {"drain compliance too high", "vds", {{"drain_compliance", 0.05}}, "Drain compliance=0.05" + kExceeds, 0, {}},
        {"gate compliance low", "vds", {{"gate_compliance", 0.0001}}, "", 11, {"Gate compliance=0.0001" + kBelowFloor}},
        {"negative gate compliance", "vgs", {{"gate_neg_compliance", -0.0005}}, "", 11,
         {"Gate negative compliance=0.0005" + kBelowFloor}},
        {"negative drain compliance too high", "vgs", {{"drain_neg_compliance", -0.03}},
         "Drain negative compliance=0.03" + kExceeds, 0, {}},
        {"nplc half-way", "vds", {{"nplc", 2.5}}, "", 11,
         {"NPLC=2.5 is not a whole number of mains cycles, so it does not null the line frequency (x.5 is the "
          "worst case). Use 2 or 3."}},
        {"nplc partial, then compliance", "vds", {{"nplc", 0.5}, {"drain_compliance", 0.0005}}, "", 11,
         {partial, "Drain compliance=0.0005" + kBelowFloor}},
        {"nplc 3", "vds", {{"nplc", 3.0}}, "", 11, {}},
        {"nplc not a number", "vds", {{"nplc", kNaN}}, "NPLC=nan is not a finite number", 0, {}},
        {"empty stepped list", "vgs", {{"vds_list", Record::array()}}, "vds_list is empty; there is nothing to step",
         0, {}},
        {"stepped value out of range before the sweep keys", "vds", {{"vgs_list", {0.0, 90.0}}, {"vds_step", 0.0}},
         "vgs_list=90 V is outside the +/-80 V output range", 0, {}},
        {"sweep stop out of range", "vgs", {{"vgs_stop", -80.5}}, "vgs_stop=-80.5 V is outside the +/-80 V output range",
         0, {}},
        {"cycle without a negative start", "vds", {{"sweep_type", "cycle"}}, "Cycle sweep requires v_stop > 0 and v_start < 0",
         0, {}},
        {"cycle", "vds", {{"sweep_type", "cycle"}, {"vds_start", -1.0}, {"vds_stop", 1.0}, {"vds_step", 0.5}}, "", 9,
         {}},
        {"step 0", "vgs", {{"vgs_step", 0.0}}, "v_step must be positive", 0, {}},
        {"unknown sweep type", "vds", {{"sweep_type", "triple"}}, "Unknown sweep_type: 'triple'", 0, {}},
        {"endless wait", "vds", {{"wait_ms", kInf}}, "wait_ms=inf ms is not a finite number", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string stop;
        // Declared outside the try so that it can be checked after a refusal too; it then still
        // has its empty list and no warnings, matching the 0 and {} in the row.
        FetPlan plan;
        try {
            // Plan and stop exclude each other: a throw skips the assignment, and a normal return
            // leaves stop empty.
            plan = check_fet_params(with(FET_DEFAULTS, c.changes), c.swept);
        } catch (const CommandStop& e) {
            stop = e.what();
        }
        EXPECT_EQ(stop, c.stop);
        EXPECT_EQ(plan.v_list.size(), c.n_set_points);
        EXPECT_EQ(plan.warnings, c.warnings);
    }
    // The table checks the number of points; the plans from here on check the values, with the
    // defaults untouched. An output sweep steps the gate list.
    FetPlan out = check_fet_params(FET_DEFAULTS->copy(), "vds");
    EXPECT_EQ(out.stepped, (Record{0.0, 0.5, 1.0}));
    // Compared with a tolerance of a few units in the last place, so rounding while the points are
    // built does not fail the test.
    EXPECT_DOUBLE_EQ(out.v_list.back(), 1.0);
    // Sweeping the gate swaps the roles, so the stepped values are now the drain list.
    FetPlan tr = check_fet_params(FET_DEFAULTS->copy(), "vgs");
    EXPECT_EQ(tr.stepped, (Record{0.5, 1.0}));
    // The stepped list comes back as the parameters hold it.
    FetPlan ints = check_fet_params(with(FET_DEFAULTS, {{"vgs_list", {0, 2}}}), "vds");
    // The type is asked for directly, because the value 2 alone would not show whether the integer
    // had been turned into a floating-point number on the way.
    EXPECT_TRUE(ints.stepped[1].is_number_integer());
}
