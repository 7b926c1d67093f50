// An Abort from another thread ends the pulse engines' waits at once: a train
// or a sampling grid with a one-hour interval, and the EPSC/PPF hold, end the
// run as soon as the abort comes, outputs off. And a train too long for a run
// never starts.
#include <gtest/gtest.h>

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
