// An Abort from another thread ends the pulse engines' waits at once: a train
// or a sampling grid with a one-hour interval, and the EPSC/PPF hold, end the
// run as soon as the abort comes, outputs off. And a train too long for a run
// never starts. An Abort that wakes a query waiting on a unit gone silent
// ends every pulse engine as an Abort does.
#include <gtest/gtest.h>

#include <cmath>

#include "pulse/epsc_core.hpp"
#include "pulse/mem_core.hpp"
#include "pulse/retention_core.hpp"
#include "pulse/sequence_core.hpp"
#include "pulse_support.hpp"

using namespace pulsetest;
using engtest::AbortedRun;
using engtest::abort_at_first;
using engtest::expect_outputs_left_off;

namespace {

RunParams mem_params() {
    return RunParams{{"channel", 1},        {"v_read", 0.1},      {"pulse_interval", 3600.0}, {"read_settle", 0.0005},
                     {"compliance", 0.001}, {"neg_compliance", nullptr}, {"range", nullptr}, {"nplc", 1.0},
                     {"autozero", true},    {"three_terminal", true},    {"gate_channel", 2}, {"gate_base_v", 0.2},
                     {"gate_compliance", 0.001}, {"gate_neg_compliance", nullptr}, {"cycles", 2},
                     {"pot_count", 3},      {"dep_count", 2},     {"v_set", 2.0},            {"v_reset", -2.0},
                     {"pulse_width", 0.001}, {"pulse_target", "drain"}};
}

RunParams epsc_params(double wait, double step) {
    return RunParams{{"read_ch", 1},     {"gate_ch", 2},     {"three_terminal", true}, {"pulse_on", "gate"},
                     {"v_read", 0.1},    {"v_gate", 0.0},    {"amp", 1.5},             {"width", 0.04},
                     {"start", 0.04},    {"step", step},     {"duration", 3.0 * step}, {"delays", Record::array({0.06})},
                     {"n_pulses", 2},    {"wait", wait},     {"compliance", 0.001},    {"neg_compliance", nullptr},
                     {"range", nullptr}, {"nplc", 1.0},      {"autozero", true}};
}

}  // namespace

TEST(AbortWaits, HourLongPulseWaitsEndOnAbort) {
    using Engine = std::function<void(RunControlBase&, const ChannelDrivers&, Reporter&)>;
    struct Case {
        const char* name;
        const char* at;        // the event after which the engine waits an hour
        std::size_t points;    // points reported before the abort
        Engine engine;
    };
    const auto epsc = [](double wait, double step) {
        return [wait, step](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
            run_epsc_ppf(ctl, d, epsc_params(wait, step), rep, [](auto&&...) {}, [](auto&&...) {}, epsc_functions());
        };
    };
    const std::vector<Case> cases = {
        {"ltp: the next pulse an hour on", "point", 1,
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) { run_ltp(ctl, d, mem_params(), rep); }},
        {"retention: the next sample an hour on", "point", 1,
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             RunParams p = mem_params();
             p["v_prog"] = 2.0;
             p["prog_width"] = 0.004;
             p["dt"] = 3600.0;
             p["duration"] = 7200.0;
             run_retention(ctl, d, p, rep);
         }},
        {"sequence", "point", 1,
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const RunParams p{{"v_read", 0.1},       {"pulse_interval", 3600.0}, {"read_settle", 0.0005},
                               {"compliance", 0.001}, {"neg_compliance", nullptr}, {"range", nullptr},
                               {"nplc", 1.0},         {"autozero", true},        {"read_channel", 1},
                               {"role", {{"1", "pulse"}, {"2", "constant"}}},     {"other_base_v", 0.3},
                               {"other_compliance", 0.002}, {"pulse_width", 0.001},
                               {"items", Record::array({Record{{"v", 1.0}}, Record{{"v", -1.0}}})}};
             run_sequence(ctl, d, p, rep);
         }},
        {"epsc: an hour's hold before the first trace", "info", 0, epsc(3600.0, 0.01)},
        {"epsc: an hour between two ticks of a trace", "point", 1, epsc(0.0, 3600.0)},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        AbortedRun run;
        abort_at_first(rig, c.at, run, c.engine);
        EXPECT_TRUE(run.completed);
        EXPECT_TRUE(run.aborted);
        EXPECT_EQ(run.rep.points().size(), c.points);
        EXPECT_TRUE(run.rep.lines("error").empty());
        expect_outputs_left_off(rig, {1, 2});
    }
}

// A train too long to hold is refused before its first command, whichever
// engine plays it: the steps of 10^15 pulses would not fit in memory.
TEST(PulseCounts, OversizedTrainsAreRefusedBeforeAnyCommand) {
    using Engine = std::function<void(RunControlBase&, const ChannelDrivers&, Reporter&)>;
    struct Case {
        const char* message;
        Engine engine;
    };
    const std::vector<Case> cases = {
        {"ValueError: pot_count, dep_count and cycles would play 2000000000000004 pulses, more than the 2000000 a run may play",
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             RunParams p = mem_params();  // two cycles
             p["pot_count"] = 1000000000000000LL;
             run_ltp(ctl, d, p, rep);
         }},
        {"ValueError: cycles would play 2000002 pulses, more than the 2000000 a run may play",
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             RunParams p = mem_params();
             p["cycles"] = 1000001;
             p["set_width"] = 0.001;
             p["reset_width"] = 0.001;
             run_endurance(ctl, d, p, rep);
         }},
        {"ValueError: n_pulses would play 1000000000000000 pulses, more than the 2000000 a run may play",
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             RunParams p = epsc_params(0.0, 0.01);
             p["n_pulses"] = 1000000000000000LL;
             run_epsc_ppf(ctl, d, p, rep, [](auto&&...) {}, [](auto&&...) {}, epsc_functions());
         }},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        rig.reset();
        Recorder rep;
        Control ctl;
        EXPECT_FALSE(engtest::wrapped(ctl, rig, rep, [&] { c.engine(ctl, rig.drivers, rep); }));
        ASSERT_EQ(rep.lines("error").size(), 1u);
        EXPECT_EQ(engtest::first_line(rep.lines("error")[0]), c.message);
        EXPECT_TRUE(rig.starting(":SOUR").empty());
        EXPECT_TRUE(rig.starting(":SYST:ERR?").empty());
        EXPECT_TRUE(rig.starting(":OUTP1 ON").empty());
    }
}

// An Abort that has to wake a query waiting on a unit gone silent mid-run
// ends every pulse engine as any other Abort does: the engine returns its
// pulse report (per-pulse rows and timing), its sampling report, the
// sequence's channel skew and the EPSC/PPF score of the trace under way,
// instead of leaving by the woken query; its closing report says that the
// firmware error queue could not be read.
TEST(AbortWaits, AbortOnAUnitGoneSilentKeepsWhatTheRunHas) {
    using Engine = std::function<void(RunControlBase&, const ChannelDrivers&, Reporter&)>;
    struct Case {
        const char* name;
        int readings;  // answered before the unit falls silent
        Engine engine;  // checks its result
    };
    auto train = [](const PulseReport& r) {
        EXPECT_TRUE(r.aborted);
        EXPECT_FALSE(r.stopped_by_callback);
        EXPECT_FALSE(r.callback_error);
        EXPECT_GE(r.n, 2);
        EXPECT_FALSE(r.steps.empty());
        EXPECT_FALSE(std::isnan(r.achieved_interval_s));
    };
    auto quick = [] {
        RunParams p = mem_params();
        p["pulse_interval"] = 0.02;
        p["three_terminal"] = false;
        return p;
    };
    const std::vector<Case> cases = {
        {"ltp", 5,
         [&](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             RunParams p = quick();
             p["cycles"] = 50;
             train(run_ltp(ctl, d, p, rep));
         }},
        {"endurance", 6,
         [&](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             RunParams p = quick();
             p["cycles"] = 200;
             p["set_width"] = 0.001;
             p["reset_width"] = 0.001;
             train(run_endurance(ctl, d, p, rep));
         }},
        {"retention", 4,
         [&](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             RunParams p = quick();
             p["v_prog"] = 2.0;
             p["prog_width"] = 0.004;
             p["dt"] = 0.02;
             p["duration"] = 60.0;
             const auto [pulse, ticks] = run_retention(ctl, d, p, rep);
             EXPECT_EQ(pulse.n, 1);
             EXPECT_EQ(pulse.steps.size(), 1u);
             ASSERT_TRUE(ticks);
             EXPECT_TRUE(ticks->aborted);
             EXPECT_FALSE(ticks->callback_error);
             EXPECT_GE(ticks->n, 2);
         }},
        {"sequence", 5,
         [&](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             Record items = Record::array();
             for (int k = 0; k < 200; ++k) items.push_back(Record{{"v", k % 2 ? -1.0 : 1.0}, {"v2", 0.5}});
             const RunParams p{{"v_read", 0.1},       {"pulse_interval", 0.02}, {"read_settle", 0.0005},
                               {"compliance", 0.001}, {"neg_compliance", nullptr}, {"range", nullptr},
                               {"nplc", 1.0},         {"autozero", true},        {"read_channel", 1},
                               {"role", {{"1", "pulse"}, {"2", "pulse"}}},       {"other_base_v", 0.3},
                               {"other_compliance", 0.002}, {"pulse_width", 0.001}, {"items", items}};
             const auto [report, skew] = run_sequence(ctl, d, p, rep);
             train(report);
             EXPECT_FALSE(std::isnan(skew));
         }},
        {"epsc", 12,
         [&](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             RunParams p = epsc_params(0.0, 0.01);
             p["duration"] = 2.0;
             p["delays"] = Record::array({0.06, 0.03});
             std::vector<DelayScore> scores;
             run_epsc_ppf(ctl, d, p, rep, [](auto&&...) {}, [&](const DelayScore& s) { scores.push_back(s); },
                          epsc_functions());
             ASSERT_EQ(scores.size(), 1u);
             EXPECT_GE(scores[0]["n"].get<std::int64_t>(), 2) << scores[0].dump();
         }},
    };
    Rig rig;
    for (const bool refuse : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (refuse ? ", questions refused" : ", the query woken only"));
            rig.reset();
            engtest::SilentAbort run;
            engtest::abort_on_silence(rig, c.readings, run, c.engine, refuse);
            EXPECT_TRUE(run.returned) << run.failure;
            // Nothing more is asked of the silent unit, nor set on it.
            EXPECT_TRUE(run.after_stop.empty()) << run.after_stop.front();
            EXPECT_GE(run.rep.points().size(), 1u);
            EXPECT_TRUE(run.rep.lines("error").empty()) << run.rep.lines("error").front();
            EXPECT_TRUE(run.said("info", engtest::UNREAD_ERRORS)) << run.rep.kinds();
        }
    }
}
