// The pulse-sequence engine: step building, channel roles and their
// commands, the skew, the stops and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>

#include "core/errors.hpp"
#include "framework/file_io.hpp"
#include "pulse_support.hpp"
#include "pulse/pulse_sequence_csv.hpp"
#include "pulse/sequence_core.hpp"

using namespace tamso;
using namespace pulsetest;

namespace {

RunParams seq_params(const std::string& role1, const std::string& role2, Record items) {
    return RunParams{{"v_read", 0.1},          {"pulse_interval", 0.004}, {"read_settle", 0.0005},
                     {"compliance", 0.001},    {"neg_compliance", nullptr}, {"range", nullptr},
                     {"nplc", 1.0},            {"autozero", true},        {"read_channel", 1},
                     {"role", {{"1", role1}, {"2", role2}}}, {"other_base_v", 0.3},
                     {"other_compliance", 0.002}, {"pulse_width", 0.001}, {"items", std::move(items)}};
}

Record two_items() {
    return Record::array({Record{{"v", 1.0}, {"v2", 0.5}, {"label", "a"}}, Record{{"v", -1.0}, {"width_ms", 2.0}}});
}

}  // namespace

TEST(SequenceSteps, BuildFillsWhatTheFileLeftOut) {
    const std::vector<SequenceItem> items{
        {{"v", 0.8}},
        {{"v", 0.5}, {"label", ""}, {"width_ms", 0.0}},
        {{"v", -0.4}, {"label", "x"}, {"interval_ms", 250.0}, {"v2", 0.2}},
        {{"v", 1}, {"width_ms", 5}},
    };
    const auto one = build_steps(items, 0.01, 0.1, false);
    ASSERT_EQ(one.size(), 4u);
    EXPECT_EQ(one[0].str(), "PulseStep(0.8 V, 10 ms, 'p0', every 100 ms)");
    EXPECT_EQ(one[1].str(), "PulseStep(0.5 V, 0 ms, 'p1', every 100 ms)");  // an explicit 0 stays 0
    EXPECT_EQ(one[2].str(), "PulseStep(-0.4 V, 10 ms, 'x', every 250 ms)");
    EXPECT_EQ(one[3].str(), "PulseStep(1 V, 5 ms, 'p3', every 100 ms)");
    const auto both = build_steps(items, 0.01, 0.1, true);
    EXPECT_EQ(both[0].aux_amplitude, 0.0);  // no v2: the second channel goes to 0 V
    EXPECT_EQ(both[2].aux_amplitude, 0.2);
    EXPECT_FALSE(one[2].aux_amplitude);

    EXPECT_THROW(build_steps({{{"width_ms", 1.0}}}, 0.01, 0.1, false), ValueError);
    EXPECT_THROW(build_steps({{{"v", "high"}}}, 0.01, 0.1, false), ValueError);
    // Widths and intervals that are no usable time (the file allows nan and inf).
    for (const char* key : {"width_ms", "interval_ms"})
        for (double bad : {double(NAN), double(INFINITY), -double(INFINITY)})
            EXPECT_THROW(build_steps({{{"v", 1.0}, {key, bad}}}, 0.01, 0.1, false), ValueError) << key;
    EXPECT_THROW(build_steps({{{"v", 1.0}}}, double(NAN), 0.1, false), ValueError);
}

// The engine's steps are made from the rows as it reaches them: each is the
// step build_steps gives, and the list holds the rows, so that the report's
// per-pulse record still reads them once the run's parameters are gone.
// The per-pulse record of a file as users write it (each row's width,
// interval and label; one row leaving them to the defaults), byte for byte:
// what every row asked for reads back from the loaded rows as the file gave
// it. A second file whose width column holds more levels than the rows name
// by a byte reads back row for row the same as its first rows did.
TEST(SequenceSteps, ThePulseRecordOfAFileWithWidthsIntervalsAndLabelsByteForByte) {
    auto record_of = [](const SequenceRows& loaded, std::size_t n) {
        auto rows = std::make_shared<const SequenceRows>(loaded);
        StepRows steps;
        steps.bind(sequence_steps(rows, 0.002, 0.2, false), n, 0.2);
        double slot = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const PulseStep step = sequence_step((*rows)[k], k, 0.002, 0.2, false);
            steps.record(static_cast<std::int64_t>(k), step.width_s * 1000.0 + 0.25, slot, slot + 0.0005);
            slot += step.interval_s.value_or(0.2);
        }
        std::string text = csv_record_text({PulseReport::STEP_HEADER.begin(), PulseReport::STEP_HEADER.end()});
        for (const StepRow& r : steps) text += csv_row_text(r.cells());
        return text;
    };
    const SequenceRows loaded =
        parse_sequence_rows("v,width_ms,interval_ms,label\n0.8,10,100,write1\n-0.4,5,,erase 2\n1.2,,50,\n"
                            "0.8,10,100,write1\n");
    EXPECT_EQ(record_of(loaded, 4),
              "idx,label,v_req [V],v2_req [V],width_req [ms],width_act [ms],slot [s],start [s]\r\n"
              "0,write1,+8.000000E-01,,+1.000000E+01,+1.025000E+01,+0.000000E+00,+5.000000E-04\r\n"
              "1,erase 2,-4.000000E-01,,+5.000000E+00,+5.250000E+00,+1.000000E-01,+1.005000E-01\r\n"
              "2,p2,+1.200000E+00,,+2.000000E+00,+2.250000E+00,+3.000000E-01,+3.005000E-01\r\n"
              "3,write1,+8.000000E-01,,+1.000000E+01,+1.025000E+01,+3.500000E-01,+3.505000E-01\r\n");

    // 300 widths, all different, beside intervals and labels that repeat.
    std::string many = "v,width_ms,interval_ms,label\n";
    for (int k = 0; k < 300; ++k)
        many += (k % 2 ? "-0.5," : "0.5,") + std::to_string(1 + k) + ".125," + (k % 3 ? "400" : "500") +
                ",w" + std::to_string(k % 7) + "\n";
    const SequenceRows wide = parse_sequence_rows(many);
    ASSERT_EQ(wide.size(), 300u);
    for (std::size_t k = 0; k < wide.size(); ++k) {
        const SequenceRow r = wide[k];
        EXPECT_EQ(r.v, k % 2 ? -0.5 : 0.5) << k;
        EXPECT_EQ(r.width_ms, 1.125 + static_cast<double>(k)) << k;
        EXPECT_EQ(r.interval_ms, k % 3 ? 400.0 : 500.0) << k;
        EXPECT_EQ(r.label, "w" + std::to_string(k % 7)) << k;
    }
}

TEST(SequenceSteps, MadeStepsAreTheBuiltOnesAndOutliveTheParameters) {
    const std::vector<SequenceItem> items{
        {{"v", 0.8}},
        {{"v", 0.5}, {"label", ""}, {"width_ms", 0.0}},
        {{"v", -0.4}, {"label", "x"}, {"interval_ms", 250.0}, {"v2", 0.2}},
    };
    for (bool both : {false, true}) {
        const auto built = build_steps(items, 0.01, 0.1, both);
        const StepList made =
            sequence_steps(std::make_shared<const SequenceRows>(sequence_rows(items)), 0.01, 0.1, both);
        ASSERT_EQ(made.size(), built.size());
        ASSERT_EQ(made.distinct_count(), built.size());
        for (std::size_t k = 0; k < built.size(); ++k) {
            EXPECT_EQ(made[k].str(), built[k].str()) << k;
            EXPECT_EQ(made.distinct_step(k).aux_amplitude, built[k].aux_amplitude) << k;
        }
    }

    Rig rig;
    Control ctl;
    Recorder rep;
    std::optional<PulseReport> report;
    {
        const RunParams p = seq_params("pulse", "off", two_items());
        report = run_sequence(ctl, rig.drivers, p, rep).first;
    }
    ASSERT_EQ(report->steps.size(), 2u);
    EXPECT_EQ(report->steps[0].label, "a");
    EXPECT_EQ(report->steps[1].label, "p1");
    EXPECT_EQ(report->steps[1].v_req, -1.0);
    EXPECT_DOUBLE_EQ(report->steps[1].width_req_ms, 2.0);
}

// A refused time names its value so that it visibly differs from the limit.
TEST(SequenceSteps, ARefusedTimeShowsItsValueInFull) {
    struct Case {
        const char* key;
        double ms;
        std::string message;
    };
    const std::string tail = " s: not a usable time (it must be finite and at most 86400 s)";
    const std::vector<Case> cases{
        {"interval_ms", 86400001.0, "the interval of pulse 1 is 86400.001" + tail},
        {"width_ms", 86400100.0, "the width of pulse 1 is 86400.1" + tail},
        {"interval_ms", 1e12, "the interval of pulse 1 is 1000000000.0" + tail},
        {"width_ms", double(INFINITY), "the width of pulse 1 is inf" + tail},
        {"interval_ms", double(NAN), "the interval of pulse 1 is nan" + tail},
    };
    for (const auto& c : cases) {
        try {
            build_steps({{{"v", 1.0}, {c.key, c.ms}}}, 0.01, 0.1, false);
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // At the limit the row is taken.
    EXPECT_NO_THROW(build_steps({{{"v", 1.0}, {"interval_ms", 86400000.0}}}, 0.01, 0.1, false));
}

TEST(Sequence, BothChannelsPulsed) {
    Rig rig;
    Control ctl;
    Recorder rep;
    const auto [report, skew] = run_sequence(ctl, rig.drivers, seq_params("pulse", "pulse", two_items()), rep);
    rig.sync();

    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 2u);
    std::vector<std::string> keys;
    for (auto it = pts[0].begin(); it != pts[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"idx", "label", "v_req", "v_mon", "i", "g"}));
    EXPECT_EQ(pts[0]["label"], "a");
    EXPECT_EQ(pts[1]["label"], "p1");
    EXPECT_EQ(pts[1]["v_req"], -1.0);
    EXPECT_EQ(rep.progress_list(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));
    EXPECT_TRUE(std::isfinite(skew));
    EXPECT_GE(skew, 0.0);
    EXPECT_FALSE(report.variable_interval);  // no row sets its own interval
    ASSERT_EQ(report.steps.size(), 2u);
    EXPECT_EQ(report.steps[0].v2_req, 0.5);
    EXPECT_EQ(report.steps[1].v2_req, 0.0);
    EXPECT_DOUBLE_EQ(report.steps[1].width_req_ms, 2.0);

    const auto cmds = rig.commands();
    const std::vector<std::string> expected{
        ":SYST:ERR?",  // the queue emptied before the first setting
        ":SOUR1:CURR 1.000000E-03", ":SENS1:CURR:RANG:AUTO ON", ":SENS1:CURR:NPLC 1", ":SYST:AZER:STAT ON",
        ":SENS2:CURR:NPLC 1", ":SOUR1:VOLT 0.000000E+00", ":OUTP1 ON", ":SOUR2:CURR 2.000000E-03",
        ":SOUR2:VOLT 3.000000E-01", ":OUTP2 ON",
        // step 0: read channel first, then the other; pulse end, read bias, other back to base
        ":SOUR1:VOLT 1.000000E+00", ":SOUR2:VOLT 5.000000E-01", ":SOUR1:VOLT 0.000000E+00", ":SOUR1:VOLT 1.000000E-01",
        ":SOUR2:VOLT 3.000000E-01", ":READ1?", ":SOUR1:VOLT 0.000000E+00",
        // step 1: no v2 in the file: 0 V on the other channel
        ":SOUR1:VOLT -1.000000E+00", ":SOUR2:VOLT 0.000000E+00", ":SOUR1:VOLT 0.000000E+00", ":SOUR1:VOLT 1.000000E-01",
        ":SOUR2:VOLT 3.000000E-01", ":READ1?", ":SOUR1:VOLT 0.000000E+00",
        // and read again after the train
        ":SYST:ERR?", "*IDN?"};
    EXPECT_EQ(cmds, expected);
    EXPECT_TRUE(rep.lines("error").empty());  // no setting was refused
}

// The intervals vary only where a row sets its own: otherwise the report
// names the run's interval, which every step then carries.
TEST(Sequence, TheIntervalIsVariableOnlyWhereARowSetsItsOwn) {
    struct Case {
        const char* what;
        Record items;
        bool variable;
    };
    const std::vector<Case> cases{
        {"v only", Record::array({Record{{"v", 0.5}}, Record{{"v", -0.5}}}), false},
        {"widths of their own", Record::array({Record{{"v", 0.5}, {"width_ms", 2.0}}, Record{{"v", -0.5}}}), false},
        {"one row with its interval", Record::array({Record{{"v", 0.5}}, Record{{"v", -0.5}, {"interval_ms", 8.0}}}),
         true},
        {"the default written out", Record::array({Record{{"v", 0.5}, {"interval_ms", 4.0}}}), true},
    };
    for (const auto& c : cases) {
        Rig rig;
        Control ctl;
        Recorder rep;
        const auto [report, skew] = run_sequence(ctl, rig.drivers, seq_params("pulse", "off", c.items), rep);
        rig.sync();
        EXPECT_EQ(report.variable_interval, c.variable) << c.what;
        const std::string head = c.variable ? "requested per-pulse (variable), achieved " : "requested 4.0 ms, achieved ";
        EXPECT_EQ(report.interval_summary().rfind(head, 0), 0u) << c.what << ": " << report.interval_summary();
    }
}

TEST(Sequence, ReadOnChannelTwo) {
    Rig rig;
    Control ctl;
    Recorder rep;
    RunParams p = seq_params("off", "pulse", Record::array({Record{{"v", 0.7}}}));
    p["read_channel"] = 2;
    p["role"] = {{"1", "constant"}, {"2", "pulse"}};
    const auto [report, skew] = run_sequence(ctl, rig.drivers, p, rep);
    rig.sync();
    EXPECT_TRUE(std::isnan(skew));  // the other channel is not pulsed
    EXPECT_EQ(rep.points().size(), 1u);
    EXPECT_EQ(rig.count(":SOUR2:VOLT 7.000000E-01"), 1u);
    EXPECT_EQ(rig.starting(":SOUR1:VOLT"), std::vector<std::string>{":SOUR1:VOLT 3.000000E-01"});
    EXPECT_EQ(rig.starting(":READ"), std::vector<std::string>{":READ2?"});
    EXPECT_LT(rig.index_of(":SENS1:CURR:NPLC 1"), rig.index_of(":OUTP2 ON"));
    EXPECT_TRUE(rig.sim.error_queue().empty());
}

TEST(Sequence, RolesOfTheOtherChannel) {
    {  // off: nothing reaches it, and its driver may be absent
        Rig rig;
        Control ctl;
        Recorder rep;
        const ChannelDrivers one{rig.drivers[0], nullptr};
        const auto [report, skew] = run_sequence(ctl, one, seq_params("pulse", "off", two_items()), rep);
        rig.sync();
        EXPECT_TRUE(std::isnan(skew));
        EXPECT_EQ(rep.points().size(), 2u);
        for (const auto& c : rig.commands()) {
            EXPECT_EQ(c.find("2:"), std::string::npos) << c;
            EXPECT_EQ(c.find("OUTP2"), std::string::npos) << c;
        }
        EXPECT_FALSE(report.steps[0].v2_req);
    }
    {  // constant: set once and held, the read channel plays the train
        Rig rig;
        Control ctl;
        Recorder rep;
        const auto [report, skew] = run_sequence(ctl, rig.drivers, seq_params("pulse", "constant", two_items()), rep);
        rig.sync();
        EXPECT_TRUE(std::isnan(skew));
        EXPECT_EQ(rig.starting(":SOUR2:VOLT"), std::vector<std::string>{":SOUR2:VOLT 3.000000E-01"});
        EXPECT_EQ(rig.count(":SOUR1:VOLT 1.000000E+00"), 1u);
    }
    {  // read channel constant, other on pulse: still one channel pulsed
        Rig rig;
        Control ctl;
        Recorder rep;
        const auto [report, skew] = run_sequence(ctl, rig.drivers, seq_params("constant", "pulse", two_items()), rep);
        rig.sync();
        EXPECT_TRUE(std::isnan(skew));
        EXPECT_EQ(rig.starting(":SOUR2:VOLT").size(), 1u);
        EXPECT_FALSE(report.steps[0].v2_req);
        EXPECT_EQ(rig.count(":SOUR1:VOLT -1.000000E+00"), 1u);
    }
}

TEST(Sequence, TrainsThatPlayNothing) {
    struct Case {
        const char* what;
        std::function<void(RunParams&)> change;
    };
    const std::vector<Case> cases = {
        {"an item with interval 0", [](RunParams& p) { p["items"][1]["interval_ms"] = 0.0; }},
        {"pulse_interval 0", [](RunParams& p) { p["pulse_interval"] = 0.0; }},
        {"negative read_settle", [](RunParams& p) { p["read_settle"] = -0.001; }},
        {"no items", [](RunParams& p) { p["items"] = Record::array(); }},
    };
    Rig rig;
    for (const auto& c : cases) {
        Control ctl;
        Recorder rep;
        RunParams p = seq_params("pulse", "pulse", two_items());
        c.change(p);
        rig.reset();  // the last case left its outputs on: settings would be refused
        const auto [report, skew] = run_sequence(ctl, rig.drivers, p, rep);
        rig.sync();
        EXPECT_EQ(report.n, 0) << c.what;
        EXPECT_TRUE(rep.events.empty()) << c.what;
        EXPECT_TRUE(std::isnan(skew)) << c.what;
        EXPECT_NE(rig.index_of(":OUTP1 ON"), std::string::npos) << c.what;
        EXPECT_NE(rig.index_of(":OUTP2 ON"), std::string::npos) << c.what;
    }
}

TEST(Sequence, MissingReadingAndAbortStopTheTrain) {
    // The missing-reading value is a trip when the queue holds E402/E403,
    // else a reading over its range.
    struct Case {
        const char* queued;  // what the queue holds at the missing reading
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {"E403,OPA462 fault: output off",
         {"Output auto-OFF at pulse 1 of 10 (a) — firmware safety tripped (E402/E403). Lower amplitude/compliance "
          "and retry.",
          "Firmware reported error(s) during the run — some points may be invalid:\n  E403,OPA462 fault: output off"}},
        {"", {"Reading over range at pulse 1 of 10 (a) — no firmware safety trip (E402/E403) is queued. Choose a "
              "larger range or AUTO and retry."}},
    };
    Rig rig;
    Record items = Record::array();
    items.push_back(Record{{"v", 1.0}, {"label", "a"}});
    for (int k = 1; k < 10; ++k) items.push_back(Record{{"v", 1.0}});
    for (const auto& c : cases) {
        rig.reset();
        Control ctl;
        Recorder rep;
        rig.sim.script_reply(":READ1?", "9.910000E+37,1.000000E-06");
        if (*c.queued) {
            // The run's opening drain finds the queue empty; the entry is there
            // when the missing reading is looked into.
            rig.sim.script_reply(":SYST:ERR?", "E000,No error");
            rig.sim.script_reply(":SYST:ERR?", c.queued);
        }
        const auto [report, skew] = run_sequence(ctl, rig.drivers, seq_params("pulse", "pulse", items), rep);
        EXPECT_EQ(rep.lines("error"), c.errors);
        EXPECT_TRUE(rep.points().empty());
        EXPECT_TRUE(rep.progress_list().empty());
        EXPECT_TRUE(ctl.aborted());
        EXPECT_TRUE(report.stopped_by_callback);
        EXPECT_EQ(report.n, 1);
        EXPECT_TRUE(std::isfinite(skew));  // the started pulse counts
    }

    // Zero read bias: g undefined, the run goes on.
    rig.reset();
    Control ctl2;
    Recorder rep2;
    RunParams p = seq_params("pulse", "off", two_items());
    p["v_read"] = 0.0;
    run_sequence(ctl2, rig.drivers, p, rep2);
    ASSERT_EQ(rep2.points().size(), 2u);
    EXPECT_TRUE(std::isnan(rep2.points()[1]["g"].get<double>()));
    EXPECT_FALSE(ctl2.aborted());

    // An abort after the second reading: the train ends at the next phase,
    // with what was played and the skew of the pulses started.
    rig.reset();
    Control ctl3;
    Recorder rep3;
    rep3.hook = [&](const Event& e) {
        if (e.kind == "point" && rep3.points().size() == 2) ctl3.abort();
    };
    const auto [aborted, skew3] = run_sequence(ctl3, rig.drivers, seq_params("pulse", "pulse", items), rep3);
    EXPECT_TRUE(aborted.aborted);
    EXPECT_FALSE(aborted.stopped_by_callback);
    EXPECT_EQ(aborted.n, 2);
    EXPECT_EQ(rep3.points().size(), 2u);
    EXPECT_EQ(rep3.progress_list().back(), (std::pair<std::int64_t, std::int64_t>{2, 10}));
    EXPECT_TRUE(std::isfinite(skew3));
    EXPECT_TRUE(rep3.lines("error").empty());
}

TEST(Sequence, Failures) {
    Rig rig;
    Control ctl;
    Recorder rep;
    rig.sim.script_reply(":READ1?", "garbage");
    EXPECT_THROW(run_sequence(ctl, rig.drivers, seq_params("pulse", "off", two_items()), rep), IndexError);

    RunParams p = seq_params("pulse", "off", two_items());
    p.erase("v_read");  // read inside the train: raised again after it
    EXPECT_THROW(run_sequence(ctl, rig.drivers, p, rep), ValueError);
    p = seq_params("pulse", "off", two_items());
    p["role"] = {{"1", "pulse"}};
    EXPECT_THROW(run_sequence(ctl, rig.drivers, p, rep), ValueError);
    p = seq_params("pulse", "off", Record::array({Record{{"width_ms", 1.0}}}));
    EXPECT_THROW(run_sequence(ctl, rig.drivers, p, rep), ValueError);
    p = seq_params("pulse", "pulse", two_items());
    EXPECT_THROW(run_sequence(ctl, ChannelDrivers{rig.drivers[0], nullptr}, p, rep), ValueError);
    for (const char* key : {"pulse_width", "pulse_interval", "read_settle"}) {
        p = seq_params("pulse", "off", two_items());
        p[key] = INFINITY;
        rig.sync();
        rig.clear();
        EXPECT_THROW(run_sequence(ctl, rig.drivers, p, rep), ValueError) << key;
        rig.sync();
        EXPECT_EQ(rig.commands(), std::vector<std::string>{"*IDN?"}) << key;
    }
    p = seq_params("pulse", "off", Record::array({Record{{"v", 1.0}, {"width_ms", NAN}}}));
    EXPECT_THROW(run_sequence(ctl, rig.drivers, p, rep), ValueError);
}
