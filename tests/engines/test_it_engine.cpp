// The I-t engine against the simulated instrument, inside the run wrapper.
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "engine_support.hpp"
#include "core/errors.hpp"
#include "engines/it_core.hpp"

using namespace engtest;

namespace {

// Two-terminal base set: the negative compliance and the gate keys are left out, and tests add
// them when needed. 0.3 s at 0.05 s gives seven slots, both ends included.
Record it_params() {
    return Record{{"channel", 1},     {"bias", 0.5},   {"compliance", 0.01},
                  {"range", nullptr}, {"nplc", 1.0},   {"autozero", true},
                  {"dt", 0.05},       {"duration", 0.3}};
}

}  // namespace

// The count is duration / dt rounded to the nearest integer, halves to even, plus one for the tick
// at time zero; it never drops below 1 in these cases.
TEST(ItEngine, ExpectedTickCount) {
    using tamso::detail::expected_ticks;
    // 10 / 0.1 is 100 intervals, so 101 ticks.
    EXPECT_EQ(expected_ticks(10, 0.1), 101);
    EXPECT_EQ(expected_ticks(10, 0.2), 51);
    EXPECT_EQ(expected_ticks(5, 2), 3);  // 2.5 goes to the even 2
    EXPECT_EQ(expected_ticks(7, 2), 5);  // 3.5 goes to the even 4
    // With a zero or negative interval there is no meaningful quotient, and the count falls back
    // to the single first tick.
    EXPECT_EQ(expected_ticks(10, 0), 1);
    EXPECT_EQ(expected_ticks(10, -1), 1);
    EXPECT_EQ(expected_ticks(-3, 0.5), 1);
    EXPECT_EQ(expected_ticks(3e9, 0.5), 6000000001LL);  // beyond 32 bits
    // The quotient overflows to infinity, and converting that to an integer is undefined in C++,
    // so the count has to be capped instead.
    EXPECT_EQ(expected_ticks(1e300, 1e-300), std::numeric_limits<std::int64_t>::max());
}

// A complete two-terminal run: exact set-up order, silence on the second channel, then time,
// values and progress of the samples. Timing is real, so the number of points is bounded and not
// fixed.
TEST(ItEngine, SamplesOneChannelOnTheTickGrid) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = it_params();
    p["neg_compliance"] = 0.004;
    TickReport report;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { report = run_it(ctl, rig.drivers, p, rep); }));

    const auto cmds = rig.commands();
    const std::vector<std::string> setup = {
        ":SYST:ERR?",  // the queue emptied before the first setting
        ":SOUR1:CURR 1.000000E-02", ":SOUR1:CURR:NEG 4.000000E-03", ":SENS1:CURR:RANG:AUTO ON",
        ":SENS1:CURR:NPLC 1",       ":SYST:AZER:STAT ON",           ":SOUR1:VOLT 5.000000E-01",
        ":OUTP1 ON",                ":READ1?"};
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + setup.size()), setup);
    // One channel only; the queue read again once the samples are taken.
    for (const char* other : {":SOUR2", ":SENS2", ":OUTP2 ON", ":READ2"})
        EXPECT_TRUE(rig.commands_starting(other).empty()) << other;
    EXPECT_EQ(rig.count(":SYST:ERR?"), 2u);
    // The argument 1 picks the second queue read, the closing one. It must come after the last
    // sample, so that it covers the whole run, and before the output goes off.
    const std::size_t end_read = rig.index_of(":SYST:ERR?", 1);
    EXPECT_EQ(std::count(cmds.begin() + static_cast<std::ptrdiff_t>(end_read), cmds.end(), ":READ1?"), 0);
    EXPECT_LT(end_read, rig.index_of(":OUTP1 OFF"));
    EXPECT_TRUE(rep.lines("error").empty());
    EXPECT_TRUE(rep.lines("info").empty());
    EXPECT_TRUE(rep.sweeps().empty());

    const auto pts = rep.points();
    ASSERT_GE(pts.size(), 2u);
    // The slots every 0.05 s up to and including the duration, seven at
    // most: the last one is read a little after its slot, so its time may
    // pass 0.3 s, and a late tick only moves the grid later.
    EXPECT_LE(pts.size(), 7u);
    EXPECT_EQ(static_cast<std::int64_t>(pts.size()), report.n);
    // Starts below zero so that a first sample at exactly t = 0 passes the strictly increasing
    // check.
    double last_t = -1;
    for (std::size_t k = 0; k < pts.size(); ++k) {
        std::vector<std::string> keys;
        for (auto it = pts[k].begin(); it != pts[k].end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"idx", "t", "v_mon", "i"}));
        EXPECT_EQ(pts[k]["idx"], static_cast<int>(k));
        EXPECT_GT(pts[k]["t"].get<double>(), last_t);
        last_t = pts[k]["t"].get<double>();
        EXPECT_NEAR(pts[k]["v_mon"].get<double>(), 0.5, 1e-3);
        // 0.5 V across the simulated 1 kOhm load.
        EXPECT_NEAR(pts[k]["i"].get<double>(), 0.5e-3, 1e-6);
    }
    const auto prog = rep.progress_list();
    ASSERT_EQ(prog.size(), pts.size());
    // The total stays at the expected seven, and the done count is capped there so that it can't
    // exceed the total.
    for (std::size_t k = 0; k < prog.size(); ++k)
        EXPECT_EQ(prog[k], (std::pair<std::int64_t, std::int64_t>(std::min<std::int64_t>(k + 1, 7), 7)));
    EXPECT_FALSE(report.callback_error);
    EXPECT_DOUBLE_EQ(report.requested_s, 0.05);
}

// In three-terminal mode the gate is biased after the first channel is on, and gets no range and
// no reading. Its NPLC is the one gate setting that has to move ahead of the first :OUTP ON.
TEST(ItEngine, GateIsHeldNeverReadAndItsNplcPrecedesTheFirstOutput) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = it_params();
    p["three_terminal"] = true;
    p["gate_channel"] = 2;
    p["gate_bias"] = 1.5;
    p["gate_compliance"] = 1e-3;
    p["gate_neg_compliance"] = nullptr;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_it(ctl, rig.drivers, p, rep); }));

    const auto cmds = rig.commands();
    const std::vector<std::string> setup = {
        ":SYST:ERR?",
        ":SOUR1:CURR 1.000000E-02", ":SENS1:CURR:RANG:AUTO ON", ":SENS1:CURR:NPLC 1",
        ":SYST:AZER:STAT ON",       ":SOUR1:VOLT 5.000000E-01",
        // The firmware refuses an NPLC while any output is on.
        ":SENS2:CURR:NPLC 1",
        ":OUTP1 ON",
        ":SOUR2:CURR 1.000000E-03", ":SOUR2:VOLT 1.500000E+00", ":OUTP2 ON",
        ":READ1?"};
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + setup.size()), setup);
    EXPECT_EQ(rig.count(":READ2?"), 0u);
    EXPECT_TRUE(rig.commands_starting(":SENS2:CURR:RANG").empty());
    EXPECT_TRUE(rep.lines("error").empty());  // no setting was refused (no E303)
    // Looks at the simulated channel's state, not at the log: a command that was sent may still
    // have been refused.
    EXPECT_DOUBLE_EQ(rig.sim.channel(2).nplc, 1.0);
    EXPECT_FALSE(rep.points().empty());

    // A different NPLC shows that the gate's value really lands.
    rig.reset();
    p["nplc"] = 2.0;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_it(ctl, rig.drivers, p, rep); }));
    EXPECT_TRUE(rep.lines("error").empty());
    EXPECT_DOUBLE_EQ(rig.sim.channel(2).nplc, 2.0);
}

// The trip follows point 1, so the third tick finds no value. The long duration leaves plenty of
// ticks for that to happen before the run would end by itself.
TEST(ItEngine, MissingReadingStopsAtItsTick) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = it_params();
    p["duration"] = 5.0;
    rep.hook = [&](const Event& e) {
        if (e.kind == "point" && e.data["idx"] == 1) rig.sim.trip_now(1);
    };
    TickReport report;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { report = run_it(ctl, rig.drivers, p, rep); }));
    EXPECT_EQ(rep.points().size(), 2u);
    EXPECT_TRUE(ctl.aborted());
    EXPECT_TRUE(report.stopped_by_callback);
    // The failing tick is counted although it gives no record, hence three ticks and two points.
    EXPECT_EQ(report.n, 3);
    const auto errs = rep.lines("error");
    ASSERT_EQ(errs.size(), 2u);
    // The time in the message varies from run to run, so a pattern is used. regex_match needs the
    // whole text to fit, which also fixes the wording after the time.
    EXPECT_TRUE(std::regex_match(
        errs[0], std::regex("Output auto-OFF at t=[0-9]+\\.[0-9]{3}s — firmware safety tripped "
                            "\\(ADC saturation E402, or OPA462 fault E403 if :SYST:OPA:PROT is "
                            "on\\)\\. Check :SYST:ERR\\?, lower range/compliance, and retry\\.")))
        << errs[0];
    // The firmware's own entry for the trip, read from its queue at the end.
    EXPECT_EQ(errs[1],
              "Firmware reported error(s) during the run — some points may be invalid:\n"
              "  E402,ADC saturation: output off");
}

// A missing value alone doesn't prove a trip. With no E402 or E403 queued the engine still aborts,
// but blames the range; and since the queue is empty, no firmware error follows the message.
TEST(ItEngine, OverRangeReadingIsNotCalledATrip) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = it_params();
    p["duration"] = 5.0;
    rep.hook = [&](const Event& e) {
        if (e.kind == "point" && e.data["idx"] == 1) rig.sim.over_range_after(1, 0);
    };
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_it(ctl, rig.drivers, p, rep); }));
    EXPECT_EQ(rep.points().size(), 2u);
    EXPECT_TRUE(ctl.aborted());
    const auto errs = rep.lines("error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(std::regex_match(errs[0], std::regex("Reading over range at t=[0-9]+\\.[0-9]{3}s — no firmware "
                                                     "safety trip \\(E402/E403\\) is queued\\. Choose a larger "
                                                     "range or AUTO and retry\\.")))
        << errs[0];
}

TEST(ItEngine, AbortAndTickErrors) {
    Rig rig;
    {
        SCOPED_TRACE("abort from another thread");
        RecordingReporter rep;
        TestControl ctl;
        Record p = it_params();
        p["duration"] = 5.0;
        // Aborting after idx 2 leaves three points. A requested stop is not a failure, so no error
        // is reported.
        abort_after_point(rep, ctl, 2);
        TickReport report;
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { report = run_it(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(rep.points().size(), 3u);
        EXPECT_TRUE(report.aborted);
        EXPECT_TRUE(rep.lines("error").empty());
    }
    {
        SCOPED_TRACE("a malformed reply in the fifth tick is raised after the loop");
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = it_params();
        p["duration"] = 5.0;
        rep.hook = [&](const Event& e) {
            // Set when idx 3 is reported, so the bad reply meets idx 4. Unlike a missing value, it
            // is thrown: the wrapper returns false and reports one error, while the control isn't
            // marked aborted.
            if (e.kind == "point" && e.data["idx"] == 3) rig.sim.script_reply(":READ1?", "garbage");
        };
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_it(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(rep.points().size(), 4u);
        ASSERT_EQ(rep.lines("error").size(), 1u);
        EXPECT_FALSE(ctl.aborted());
        EXPECT_FALSE(rig.sim.channel(1).output_on);  // the wrapper turned it off
    }
    {
        SCOPED_TRACE("a zero interval runs no tick");
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = it_params();
        p["dt"] = 0.0;
        TickReport report;
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { report = run_it(ctl, rig.drivers, p, rep); }));
        // The run ends normally with no samples, although expected_ticks gives 1 for such an
        // interval: that number is just the progress total.
        EXPECT_EQ(report.n, 0);
        EXPECT_EQ(rep.kinds(), "");
    }
}

TEST(ItEngine, UnusableParametersFailBeforeAnythingIsSent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Rows marked true expect the key to be reported as missing; range shows the difference, since
    // null is a valid value in the base set. NaN needs its own check because ordinary comparisons
    // with it are false. The last row turns on three-terminal mode without a gate, which makes
    // gate_channel required.
    const std::vector<BadParam> cases = {
        {"duration", inf, false, "ValueError: parameter 'duration' must be a finite number, got inf"},
        {"dt", nan, false, "ValueError: parameter 'dt' must be a finite number, got nan"},
        {"bias", nan, false, "ValueError: parameter 'bias' must be a finite number, got nan"},
        {"bias", nullptr, true, "ValueError: missing required parameter 'bias'"},
        {"range", nullptr, true, "ValueError: missing required parameter 'range'"},
        {"dt", nullptr, true, "ValueError: missing required parameter 'dt'"},
        {"three_terminal", true, false, "ValueError: missing required parameter 'gate_channel'"},
    };
    Rig rig;
    expect_refused_before_sending(rig, it_params(), cases, run_it);
}
