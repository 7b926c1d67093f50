// Retention against the simulated instrument: set-up order, the measured
// program pulse, the sampling on the tick grid, the stops and the failures.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "pulse_support.hpp"
#include "pulse/retention_core.hpp"

using namespace tamso;
using namespace pulsetest;

namespace {

RunParams retention_params() {
    return RunParams{{"channel", 1},      {"v_prog", 2.0},       {"prog_width", 0.004},   {"v_read", 0.1},
                     {"dt", 0.02},        {"duration", 0.1},     {"compliance", 0.001},   {"neg_compliance", nullptr},
                     {"range", nullptr},  {"nplc", 1.0},         {"autozero", false},     {"three_terminal", false},
                     {"gate_channel", 2}, {"gate_base_v", 0.0},  {"gate_compliance", 0.001},
                     {"gate_neg_compliance", nullptr}};
}

}  // namespace

TEST(Retention, ProgramPulseThenDecaySamples) {
    Rig rig;
    sim::Memristor::Params mp;
    // The simulated device lives on the real clock and sees the pulse only
    // as long as it sits between the two writes it reads: on a loaded
    // machine both can arrive in one read, microseconds apart. A fast
    // switching rate makes even that raise the state, and a time constant
    // well above the run's 0.1 s keeps the decay visible without it
    // reaching the rest level.
    mp.rate = 1e5;
    mp.retention_tau_s = 1.0;
    mp.g_rest = 1e-6;
    mp.g_init = 1e-6;
    auto mem = sim::make_memristor(mp);
    rig.sim.set_model(mem);
    Control ctl;
    Recorder rep;
    const auto [pulse, ticks] = run_retention(ctl, rig.drivers, retention_params(), rep);
    rig.sync();

    // The program pulse was played and measured.
    EXPECT_EQ(pulse.n, 1);
    ASSERT_EQ(pulse.steps.size(), 1u);
    EXPECT_EQ(pulse.steps[0].label, "prog");
    EXPECT_DOUBLE_EQ(pulse.steps[0].v_req, 2.0);
    EXPECT_DOUBLE_EQ(pulse.requested_interval_s, 0.004);
    EXPECT_GE(pulse.steps[0].width_act_ms, 4.0);  // a wait never ends before its deadline
    EXPECT_TRUE(std::isnan(pulse.achieved_interval_s));
    ASSERT_TRUE(ticks);
    EXPECT_DOUBLE_EQ(ticks->requested_s, 0.02);

    const auto pts = rep.points();
    ASSERT_GE(pts.size(), 2u);
    EXPECT_EQ(static_cast<std::int64_t>(pts.size()), ticks->n);
    std::vector<std::string> keys;
    for (auto it = pts[0].begin(); it != pts[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"idx", "t", "v_mon", "i", "g"}));
    for (std::size_t k = 0; k < pts.size(); ++k) {
        EXPECT_EQ(pts[k]["idx"], static_cast<std::int64_t>(k));
        if (k) {
            EXPECT_GT(pts[k]["t"].get<double>(), pts[k - 1]["t"].get<double>());
        }
        EXPECT_DOUBLE_EQ(pts[k]["g"].get<double>(), pts[k]["i"].get<double>() / 0.1);
    }
    // Programmed above the rest level, then relaxing back.
    EXPECT_GT(pts[0]["g"].get<double>(), 1.5 * mp.g_rest);
    EXPECT_LT(pts.back()["g"].get<double>(), pts[0]["g"].get<double>());
    // Progress never beyond the expected count round(0.1 / 0.02) + 1 = 6.
    for (const auto& [c, t] : rep.progress_list()) {
        EXPECT_EQ(t, 6);
        EXPECT_LE(c, 6);
    }

    // Set-up, program pulse (up, back to 0 V), then bias and read per tick.
    const auto cmds = rig.commands();
    const std::vector<std::string> head{":SYST:ERR?", ":SOUR1:CURR 1.000000E-03", ":SENS1:CURR:RANG:AUTO ON", ":SENS1:CURR:NPLC 1",
                                        ":SYST:AZER:STAT OFF",       ":SOUR1:VOLT 0.000000E+00", ":OUTP1 ON",
                                        ":SOUR1:VOLT 2.000000E+00", ":SOUR1:VOLT 0.000000E+00", ":SOUR1:VOLT 1.000000E-01",
                                        ":READ1?",                  ":SOUR1:VOLT 1.000000E-01", ":READ1?"};
    ASSERT_GE(cmds.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 13), head);
    // The queue read again once the samples are taken.
    EXPECT_EQ(rig.starting(":SYST:ERR?").size(), 2u);
    EXPECT_LT(std::find(cmds.rbegin(), cmds.rend(), ":SYST:ERR?"), std::find(cmds.rbegin(), cmds.rend(), ":READ1?"));
    EXPECT_TRUE(rig.starting(":SOUR2").empty());
    EXPECT_TRUE(rig.starting(":OUTP2").empty());
}

TEST(Retention, ThreeTerminalGateSetUpBeforeOutputs) {
    Rig rig;
    Control ctl;
    Recorder rep;
    RunParams p = retention_params();
    p["three_terminal"] = true;
    p["gate_base_v"] = 0.7;
    p["neg_compliance"] = 0.0002;
    p["range"] = 1e-5;
    p["duration"] = 0.02;
    run_retention(ctl, rig.drivers, p, rep);
    rig.sync();
    const auto cmds = rig.commands();
    const std::vector<std::string> setup{
        ":SYST:ERR?",
        ":SOUR1:CURR 1.000000E-03", ":SOUR1:CURR:NEG 2.000000E-04", ":SENS1:CURR:RANG 1.000000E-05",
        ":SENS1:CURR:NPLC 1",       ":SYST:AZER:STAT OFF",          ":SENS2:CURR:NPLC 1",
        ":SOUR1:VOLT 0.000000E+00", ":OUTP1 ON",                    ":SOUR2:CURR 1.000000E-03",
        ":SOUR2:VOLT 7.000000E-01", ":OUTP2 ON",                    ":SOUR1:VOLT 2.000000E+00"};
    ASSERT_GE(cmds.size(), setup.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 13), setup);
    EXPECT_TRUE(rep.lines("error").empty());  // no setting was refused
    EXPECT_EQ(rig.starting(":SOUR2:VOLT").size(), 1u);  // held, never rewritten
    EXPECT_TRUE(rig.sim.channel(2).output_on);
}

TEST(Retention, EdgeRuns) {
    Rig rig;
    {  // zero bias: conductance undefined, the run goes on
        rig.reset();  // the last run left its output on: settings would be refused
        Control ctl;
        Recorder rep;
        RunParams p = retention_params();
        p["v_read"] = 0.0;
        p["duration"] = 0.04;
        run_retention(ctl, rig.drivers, p, rep);
        ASSERT_FALSE(rep.points().empty());
        for (const auto& pt : rep.points()) EXPECT_TRUE(std::isnan(pt["g"].get<double>()));
        EXPECT_FALSE(ctl.aborted());
    }
    for (double dt : {0.0, -1.0}) {  // no sampling grid: no tick at all
        rig.reset();  // the last run left its output on: settings would be refused
        Control ctl;
        Recorder rep;
        RunParams p = retention_params();
        p["dt"] = dt;
        const auto [pulse, ticks] = run_retention(ctl, rig.drivers, p, rep);
        EXPECT_EQ(pulse.n, 1);
        ASSERT_TRUE(ticks);
        EXPECT_EQ(ticks->n, 0);
        EXPECT_EQ(ticks->summary(), "no ticks");
        EXPECT_TRUE(rep.events.empty());
    }
    {  // a program pulse narrower than the run-interval floor still plays at its own width
        rig.reset();  // the last run left its output on: settings would be refused
        Control ctl;
        Recorder rep;
        RunParams p = retention_params();
        p["prog_width"] = 0.0005;
        p["duration"] = 0.0;
        const auto [pulse, ticks] = run_retention(ctl, rig.drivers, p, rep);
        EXPECT_DOUBLE_EQ(pulse.requested_interval_s, 0.001);
        ASSERT_EQ(pulse.steps.size(), 1u);
        EXPECT_DOUBLE_EQ(pulse.steps[0].width_req_ms, 0.5);
        EXPECT_TRUE(ticks);
    }
    {  // zero width: still one pulse
        rig.reset();  // the last run left its output on: settings would be refused
        Control ctl;
        Recorder rep;
        RunParams p = retention_params();
        p["prog_width"] = 0.0;
        p["dt"] = 0.0;
        EXPECT_EQ(run_retention(ctl, rig.drivers, p, rep).first.n, 1);
    }
}

TEST(Retention, MissingReadingAbortAndFailures) {
    Rig rig;
    // A missing reading at the first tick: a trip when the queue holds
    // E402, else a reading over its range.
    for (const bool tripped : {true, false}) {
        rig.reset();
        Control ctl;
        Recorder rep;
        rig.sim.script_reply(":READ1?", "1.000000E-01,9.910000E+37");
        if (tripped) {
            rig.sim.script_reply(":SYST:ERR?", "E000,No error");  // the opening drain
            rig.sim.script_reply(":SYST:ERR?", "E402,ADC saturation: output off");
        }
        const auto [pulse, ticks] = run_retention(ctl, rig.drivers, retention_params(), rep);
        const auto errs = rep.lines("error");
        ASSERT_EQ(errs.size(), tripped ? 2u : 1u);
        const std::string e = errs[0];
        if (tripped) {
            EXPECT_EQ(e.rfind("Output auto-OFF at t=0.", 0), 0u) << e;
            EXPECT_TRUE(contains(e, "s — firmware safety tripped (E402/E403). Lower range/compliance and retry.")) << e;
            EXPECT_EQ(errs[1], TRIP_QUEUE_REPORT);
        } else {
            EXPECT_EQ(e.rfind("Reading over range at t=0.", 0), 0u) << e;
            EXPECT_TRUE(contains(e, "s — no firmware safety trip (E402/E403) is queued. Choose a larger range or AUTO "
                                    "and retry."))
                << e;
        }
        EXPECT_TRUE(rep.points().empty());
        EXPECT_TRUE(ctl.aborted());
        EXPECT_EQ(pulse.n, 1);
        ASSERT_TRUE(ticks);
        EXPECT_TRUE(ticks->stopped_by_callback);
    }
    {  // an abort during the program pulse: no sampling, no sampling report
        Control ctl;
        Recorder rep;
        ctl.abort_at_question = 2;  // when READ_BIAS is due
        rig.reset();  // the last run left its output on
        const auto [pulse, ticks] = run_retention(ctl, rig.drivers, retention_params(), rep);
        rig.sync();
        EXPECT_TRUE(pulse.aborted);
        EXPECT_FALSE(ticks);
        EXPECT_TRUE(rig.starting(":READ1").empty());
        // The pulse stands; the queue is read once more before the engine returns.
        const auto cmds = rig.commands();
        ASSERT_GE(cmds.size(), 3u);
        EXPECT_EQ(cmds[cmds.size() - 3], ":SOUR1:VOLT 2.000000E+00");
        EXPECT_EQ(cmds[cmds.size() - 2], ":SYST:ERR?");
        EXPECT_TRUE(rep.lines("error").empty());
    }
    {  // failures inside the tick are raised again
        Control ctl;
        Recorder rep;
        rig.sim.script_reply(":READ1?", "garbage");
        EXPECT_THROW(run_retention(ctl, rig.drivers, retention_params(), rep), IndexError);
        RunParams p = retention_params();
        p.erase("v_read");
        EXPECT_THROW(run_retention(ctl, rig.drivers, p, rep), ValueError);
    }
    {  // without a gate its keys are not read; a gate level that is no number still fails
        Control ctl;
        Recorder rep;
        RunParams p = retention_params();
        p["dt"] = 0.0;
        for (const char* k : {"gate_channel", "gate_compliance", "gate_neg_compliance"}) p.erase(k);
        EXPECT_NO_THROW(run_retention(ctl, rig.drivers, p, rep));
        p["gate_base_v"] = "abc";
        EXPECT_THROW(run_retention(ctl, rig.drivers, p, rep), ValueError);
    }
}

TEST(Retention, UnusableTimesAreRefusedBeforeAnythingIsSent) {
    Rig rig;
    struct Case {
        const char* key;
        double value;
    };
    for (const Case& c : {Case{"duration", INFINITY}, Case{"duration", NAN}, Case{"dt", NAN}, Case{"dt", INFINITY},
                          Case{"prog_width", INFINITY}, Case{"prog_width", NAN}, Case{"dt", 1e300}}) {
        Control ctl;
        Recorder rep;
        RunParams p = retention_params();
        p[c.key] = c.value;
        rig.clear();
        EXPECT_THROW(run_retention(ctl, rig.drivers, p, rep), ValueError) << c.key << " " << c.value;
        rig.sync();
        EXPECT_EQ(rig.commands(), std::vector<std::string>{"*IDN?"});
    }
}
