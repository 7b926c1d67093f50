// The VTC engine against the simulated inverter, inside the run wrapper.
#include <gtest/gtest.h>

#include <limits>

#include "engine_support.hpp"
#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "engines/vsense_core.hpp"

using namespace engtest;

namespace {

// The defaults give three points, at 0, 0.5 and 1.0 V. The null input_range is a valid value that
// selects autoranging; leaving the key out is an error.
Record vtc_params() {
    return Record{{"input_channel", 1},  {"sense_channel", 2},     {"sweep_type", "single"},
                  {"vin_start", 0.0},    {"vin_stop", 1.0},        {"vin_step", 0.5},
                  {"v_lo", 0.0},         {"v_hi", 5.0},            {"sense_compliance", 1e-5},
                  {"sense_range", 1e-5}, {"input_compliance", 1e-3}, {"input_range", nullptr},
                  {"settle_ms", 0.0},    {"wait_ms", 0.0},         {"nplc", 1.0},
                  {"autozero", true}};
}

// A search as the VTC engine sends it: the entered rails widened by 0.1 V.
std::string search_cmd(double start) {
    // The rails are fixed to those of vtc_params, 0 and 5 V, which become -0.1 and 5.1. Only the
    // start varies, and it is sent without the margin.
    return ":MEAS2:VSEN? " + fmt_e6(start) + "," + fmt_e6(-0.1) + "," + fmt_e6(5.1);
}

using Result = std::pair<std::vector<PointRecord>, VtcSummary>;

}  // namespace

TEST(VtcEngine, SingleSweepSetUpAndPerPointCommands) {
    Rig rig;
    rig.sim.set_model(sim::make_inverter());
    RecordingReporter rep;
    TestControl ctl;
    Result res;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { res = run_vtc(ctl, rig.drivers, vtc_params(), rep); }));

    const auto cmds = rig.commands();
    // Both channels are fully set before the outputs go on, and each is read once before the loop.
    // The loop then sets the first input voltage again, although it is already 0 V, because every
    // point follows the same set, search, read pattern.
    const std::vector<std::string> expected = {
        ":SYST:LFR?", ":SYST:ERR?",
        ":SOUR1:CURR 1.000000E-03", ":SENS1:CURR:RANG:AUTO ON", ":SENS1:CURR:NPLC 1",
        ":SOUR2:CURR 1.000000E-05", ":SENS2:CURR:RANG 1.000000E-05", ":SENS2:CURR:NPLC 1",
        ":SYST:AZER:STAT ON",
        ":SOUR1:VOLT 0.000000E+00", ":SOUR2:VOLT 5.000000E+00",  // no v_guess: v_hi
        ":OUTP1 ON", ":OUTP2 ON", ":READ1?", ":READ2?",
        ":SOUR1:VOLT 0.000000E+00", search_cmd(5.0), ":READ1?"};
    ASSERT_GE(cmds.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + expected.size()), expected);
    // Nothing else per point: set, search, read; then the closing drain.
    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 3u);
    // The second search must start at the first point's answer, so its text is built from the
    // measured vout and not from a constant.
    const auto second = search_cmd(pts[0]["vout"].get<double>());
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + expected.size(), cmds.begin() + expected.size() + 4),
              (std::vector<std::string>{":SOUR1:VOLT 5.000000E-01", second, ":READ1?", ":SOUR1:VOLT 1.000000E+00"}));

    EXPECT_EQ(rep.sweeps(), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(rep.progress_list(),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
    std::vector<std::string> keys;
    for (auto it = pts[0].begin(); it != pts[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"idx", "sweep", "vin_set", "vin_mon", "iin", "vout",
                                              "i_resid", "r_out", "status", "iterations", "ms"}));
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(pts[k]["idx"], static_cast<int>(k));
        EXPECT_EQ(pts[k]["sweep"], 0);
        // Exact equality is fine here, since 0, 0.5 and 1.0 have exact binary forms.
        EXPECT_EQ(pts[k]["vin_set"].get<double>(), 0.5 * static_cast<double>(k));
        EXPECT_GT(pts[k]["vout"].get<double>(), 4.9);
    }
    // The caller gets the same points that were reported while the run was going on.
    EXPECT_EQ(res.first, pts);
    ASSERT_EQ(res.second["sweeps"].size(), 1u);
    // The summary is the last line of the run, as information.
    const auto infos = rep.lines("info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], res.second["text"].get<std::string>());
    EXPECT_EQ(rep.events.back().kind, "info");
    EXPECT_TRUE(rep.lines("error").empty());
}

TEST(VtcEngine, DoubleSweepFindsTheSwitchingVoltage) {
    Rig rig;
    rig.sim.set_model(sim::make_inverter());
    RecordingReporter rep;
    TestControl ctl;
    Record p = vtc_params();
    p["sweep_type"] = "double";
    p["vin_start"] = 5.0;  // descending up-sweep
    p["vin_stop"] = 0.0;
    // The step stays positive although the sweep runs downwards; the direction follows from start
    // and stop. From 5 to 0 V in steps of 0.25 V makes 21 points, and the way back makes 42 in
    // all.
    p["vin_step"] = 0.25;
    p["v_guess"] = 0.5;
    Result res;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { res = run_vtc(ctl, rig.drivers, p, rep); }));
    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 42u);
    EXPECT_EQ(rep.sweeps(), (std::vector<std::int64_t>{0, 1}));
    // sweep_started(1) just before idx 21, the second copy of the turning point.
    std::size_t k = 0;
    while (!(rep.events[k].kind == "sweep" && rep.events[k].data["sweep"] == 1)) ++k;
    EXPECT_EQ(rep.events[k + 1].data["idx"], 21);
    EXPECT_EQ(pts[20]["sweep"], 0);
    EXPECT_EQ(pts[21]["sweep"], 1);
    // The turning point is measured twice, as the last point of the first sweep and the first of
    // the second, so each sweep is complete by itself.
    EXPECT_EQ(pts[21]["vin_set"], pts[20]["vin_set"]);
    EXPECT_EQ(rep.progress_list().back(), (std::pair<std::int64_t, std::int64_t>(42, 42)));
    // v_guess sets the sense channel and starts the first search.
    EXPECT_EQ(rig.count(":SOUR2:VOLT 5.000000E-01"), 1u);
    EXPECT_EQ(rig.commands_starting(":MEAS2:VSEN?").at(0), search_cmd(0.5));
    // The inverter switches at VDD/2 in both sweeps, with a negative gain.
    const auto& sw = res.second["sweeps"];
    ASSERT_EQ(sw.size(), 2u);
    // Both sweeps must agree on the switching voltage although they cross it in opposite
    // directions. The gain is negative in both because it is a slope against the input voltage,
    // not against time.
    for (const auto& s : sw) {
        EXPECT_NEAR(s["v_m"].get<double>(), 2.5, 0.01);
        EXPECT_LT(s["gain"].get<double>(), -4.0);
        EXPECT_EQ(s["n"], 21);
    }
    EXPECT_TRUE(contains(res.second["text"].get<std::string>(), "VTC — up: V_M +2.5000 V"));
}

TEST(VtcEngine, StatusLinesAndSearchStarts) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = vtc_params();
    p["vin_stop"] = 2.0;  // 0, 0.5, 1.0, 1.5, 2.0
    // The script follows the rule for the start voltage. The first search starts at v_hi and
    // answers 4.9; the two MAXIT replies hold 3.1 and 3.0, but those are not used, so three
    // searches start at 4.9. The OK with 4.0 then moves the start for the last one.
    rig.sim.script_reply(search_cmd(5.0), "4.900000E+00,1.0E-12,1.0E+04,6,20,OK");
    rig.sim.script_reply(search_cmd(4.9), "3.100000E+00,2.0E-09,9.91E+37,40,90,MAXIT");
    rig.sim.script_reply(search_cmd(4.9), "3.000000E+00,2.0E-09,9.91E+37,40,90,MAXIT");
    rig.sim.script_reply(search_cmd(4.9), "4.000000E+00,1.0E-12,1.0E+04,6,20,OK");
    rig.sim.script_reply(search_cmd(4.0), "2.000000E+00,2.0E-09,9.91E+37,40,90,MAXIT");
    Result res;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { res = run_vtc(ctl, rig.drivers, p, rep); }));
    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 5u);
    // The failed points hold null even though their replies contained a voltage, while the
    // residual current and iterations of the same replies are kept.
    const std::vector<Record> vout = {4.9, nullptr, nullptr, 4.0, nullptr};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(pts[k]["vout"], vout[k]) << k;
    EXPECT_EQ(pts[1]["i_resid"], 2e-9);
    EXPECT_EQ(pts[1]["iterations"], 40);
    const auto infos = rep.lines("info");
    // The MAXIT at 1.0 V repeats the status of the point before and gives no line. The one at 2.0
    // V follows an OK and is reported again.
    ASSERT_EQ(infos.size(), 3u);  // two status lines and the summary
    EXPECT_EQ(infos[0], "Search did not settle at Vin=+0.5000 V; the point is left empty.");
    EXPECT_EQ(infos[1], "Search did not settle at Vin=+2.0000 V; the point is left empty.");
    EXPECT_EQ(rig.commands_starting(search_cmd(4.9)).size(), 3u);
    // The summary counts points that have an answer, two of the five here.
    EXPECT_EQ(res.second["sweeps"][0]["n"], 2);
}

TEST(VtcEngine, OpenSenseNodeLeavesEveryPointEmpty) {
    Rig rig;
    rig.sim.set_model(sim::make_open());
    RecordingReporter rep;
    TestControl ctl;
    Result res;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { res = run_vtc(ctl, rig.drivers, vtc_params(), rep); }));
    ASSERT_EQ(res.first.size(), 3u);
    for (const auto& pt : res.first) {
        EXPECT_EQ(pt["status"], "OPEN");
        EXPECT_TRUE(pt["vout"].is_null());
    }
    EXPECT_EQ(rep.lines("info"),
              (std::vector<std::string>{
                  "Sense input open at Vin=+0.0000 V: no current flows at any voltage (nothing "
                  "connected, or above ~100 Mohm).",
                  "VTC — up: V_M not crossed"}));
    // The sweep still has its entry in the summary, with a count of zero, because its points were
    // recorded even though none has a voltage.
    EXPECT_EQ(res.second["sweeps"][0]["n"], 0);
    // Every search starts at v_hi: there was never a good answer.
    EXPECT_EQ(rig.commands_starting(search_cmd(5.0)).size(), 3u);
}

TEST(VtcEngine, SafetyStopsAndAborts) {
    Rig rig;
    {
        SCOPED_TRACE("sense output off at the first point");
        rig.sim.set_model(sim::make_inverter());
        RecordingReporter rep;
        TestControl ctl;
        // Status OFF is handled apart from OPEN or MAXIT: it stops the run, and no point is
        // written for that input voltage.
        rig.sim.script_reply(search_cmd(5.0), "9.91E+37,9.91E+37,9.91E+37,0,0,OFF");
        Result res;
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { res = run_vtc(ctl, rig.drivers, vtc_params(), rep); }));
        EXPECT_TRUE(ctl.aborted());
        EXPECT_TRUE(res.first.empty());
        // Without a single point there is no sweep entry and no summary text, so the error is the
        // last event of the run.
        EXPECT_TRUE(res.second["sweeps"].empty());
        EXPECT_FALSE(res.second.contains("text"));
        EXPECT_EQ(rep.kinds(), "sweep error");
        EXPECT_EQ(rep.lines("error")[0],
                  "The sense channel's output went off at Vin=+0.0000 V (firmware safety: E402 / "
                  "E403). Check :SYST:ERR?.");
        // The input channel is not read after the search; the closing drain runs.
        const auto cmds = rig.commands();
        const auto s = rig.index_starting(":MEAS2:VSEN?");
        EXPECT_EQ(cmds.at(s + 1), ":SYST:ERR?");
    }
    {
        SCOPED_TRACE("input channel missing reading at the fourth point");
        rig.reset();
        rig.sim.set_model(sim::make_inverter());
        RecordingReporter rep;
        TestControl ctl;
        Record p = vtc_params();
        p["vin_stop"] = 2.0;
        rep.hook = [&](const Event& e) {
            // Channel 1 trips after the point at 1.0 V. At 1.5 V the search on channel 2 comes
            // first, and the loss shows at the input reading that follows.
            if (e.kind == "point" && e.data["idx"] == 2) rig.sim.trip_now(1);
        };
        Result res;
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { res = run_vtc(ctl, rig.drivers, p, rep); }));
        EXPECT_TRUE(ctl.aborted());
        // The fourth point is dropped as a whole, although its search had been made: without the
        // input reading it would be incomplete.
        EXPECT_EQ(res.first.size(), 3u);
        EXPECT_EQ(res.second["sweeps"][0]["n"], 3);
        const auto errs = rep.lines("error");
        ASSERT_EQ(errs.size(), 2u);
        EXPECT_EQ(errs[0], "The input channel's output went off at Vin=+1.5000 V (firmware safety: E402 / E403).");
        EXPECT_EQ(errs[1],
                  "Firmware reported error(s) during the run — some points may be invalid:\n"
                  "  E402,ADC saturation: output off");
        EXPECT_EQ(rep.events.back().kind, "info");  // the summary of the three points
    }
    {
        SCOPED_TRACE("abort from another thread after the second point");
        rig.reset();
        rig.sim.set_model(sim::make_inverter());
        RecordingReporter rep;
        TestControl ctl;
        Record p = vtc_params();
        p["vin_stop"] = 2.0;
        abort_after_point(rep, ctl, 1);
        Result res;
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { res = run_vtc(ctl, rig.drivers, p, rep); }));
        // A requested stop is not an error. The points taken so far are returned, and no error
        // line is written.
        EXPECT_EQ(res.first.size(), 2u);
        EXPECT_TRUE(rep.lines("error").empty());
        EXPECT_EQ(rig.count(":SYST:ERR?"), 2u);  // the closing report still ran
        EXPECT_EQ(res.second["sweeps"][0]["n"], 2);
        EXPECT_EQ(rep.events.back().kind, "info");  // and the summary of the two points
    }
    {
        SCOPED_TRACE("abort already set when the loop starts");
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = vtc_params();
        p["wait_ms"] = 200.0;
        // The abort is raised at a sleep shorter than 25 ms, which comes before the first sweep
        // event. The loop must therefore check for an abort before it announces a sweep.
        ctl.on_sleep = [&](double ms) {
            if (ms < 25) ctl.abort_from_other_thread();
        };
        Result res;
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { res = run_vtc(ctl, rig.drivers, p, rep); }));
        // Not even a summary line appears, since there are no points to sum up, but the opening
        // and closing error queries were both sent.
        EXPECT_EQ(rep.kinds(), "");
        EXPECT_TRUE(res.first.empty());
        EXPECT_TRUE(res.second["sweeps"].empty());
        EXPECT_EQ(rig.count(":SYST:ERR?"), 2u);
    }
}

TEST(VtcEngine, UnusableParameters) {
    Rig rig;
    {
        SCOPED_TRACE("step refused after the set-up, before any output is on");
        RecordingReporter rep;
        TestControl ctl;
        Record p = vtc_params();
        // The sign of the step is checked when the list of input voltages is made, which happens
        // after the channels are configured. The autozero command has been sent by then, so the
        // test can only ask that no output was switched on.
        p["vin_step"] = -0.5;
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_vtc(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(first_line(rep.lines("error").at(0)), "ValueError: v_step must be positive");
        EXPECT_EQ(rig.count(":SYST:AZER:STAT ON"), 1u);
        EXPECT_TRUE(rig.commands_starting(":OUTP1 ON").empty());
        EXPECT_TRUE(rig.commands_starting(":OUTP2 ON").empty());
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The input_range row removes the key, which is refused, in contrast to the null that the
    // defaults carry. v_guess may be left out, but once given it must be finite.
    const std::vector<BadParam> cases = {
        {"settle_ms", nullptr, true, "ValueError: missing required parameter 'settle_ms'"},
        {"input_range", nullptr, true, "ValueError: missing required parameter 'input_range'"},
        {"v_guess", nan, false, "ValueError: parameter 'v_guess' must be a finite number, got nan"},
        {"vin_stop", nan, false, "ValueError: parameter 'vin_stop' must be a finite number, got nan"},
        {"wait_ms", nan, false, "ValueError: parameter 'wait_ms' must be a finite number, got nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        const Record p = with_row(vtc_params(), c);
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_vtc(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(first_line(rep.lines("error").at(0)), c.message);
        // These refusals come earlier than the one for the step: no source command has been sent
        // at all.
        EXPECT_TRUE(rig.commands_starting(":SOUR").empty());
    }
}

// The margin past each rail never takes the search window past what a
// channel can be set to: rails at the output limit are sent as they are,
// rails inside it are widened by the margin.
TEST(VtcEngine, TheWidenedSearchWindowStaysWithinTheOutputLimit) {
    Rig rig;
    struct Case {
        double v_lo, v_hi;
        double sent_lo, sent_hi;
    };
    // Each side is treated by itself. For example, 79.95 + 0.1 = 80.05 is cut to 80, 79.9 + 0.1
    // lands on the limit, and 5 + 0.1 = 5.1 is left alone even when the other rail is at -80.
    const std::vector<Case> cases{
        {-80.0, 80.0, -80.0, 80.0},
        {0.0, 80.0, -0.1, 80.0},
        {-80.0, 5.0, -80.0, 5.1},
        {-79.95, 79.95, -80.0, 80.0},
        {-79.9, 79.9, -80.0, 80.0},
        {-1.0, 1.0, -1.1, 1.1},
    };
    for (const auto& c : cases) {
        rig.reset();
        // On an open node there is never an answer to start from, so both searches start at v_hi
        // and the expected text is the same for the two points.
        rig.sim.set_model(sim::make_open());
        RecordingReporter rep;
        TestControl ctl;
        Record p = vtc_params();
        // A stop at 0.5 V leaves two points, at 0 and 0.5 V, enough to show that the window does
        // not change from one search to the next.
        p["vin_stop"] = 0.5;
        p["v_lo"] = c.v_lo;
        p["v_hi"] = c.v_hi;
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_vtc(ctl, rig.drivers, p, rep); })) << c.v_lo;
        const auto searches = rig.commands_starting(":MEAS2:VSEN?");
        ASSERT_EQ(searches.size(), 2u) << c.v_lo;
        // The start is the entered v_hi, not the widened one: for rails of -1 and 1 the search
        // starts at 1.0 inside a window from -1.1 to 1.1.
        for (const auto& s : searches)
            EXPECT_EQ(s, ":MEAS2:VSEN? " + fmt_e6(c.v_hi) + "," + fmt_e6(c.sent_lo) + "," + fmt_e6(c.sent_hi))
                << c.v_lo << " " << c.v_hi;
    }
}
