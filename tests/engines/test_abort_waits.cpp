// An Abort from another thread ends the time-series engines' waits for the
// next tick at once: a one-hour interval aborted after its first point ends
// the run, outputs off.
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "engines/it_core.hpp"
#include "engines/vsense_core.hpp"

using namespace engtest;

TEST(AbortWaits, HourLongTickIntervalEndsOnAbort) {
    struct Case {
        const char* name;
        std::function<void(RunControlBase&, const ChannelDrivers&, Reporter&)> engine;
    };
    const std::vector<Case> cases = {
        {"it",
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const Record p{{"channel", 1}, {"bias", 0.5},     {"compliance", 0.01}, {"range", nullptr},
                            {"nplc", 1.0},  {"autozero", true}, {"dt", 3600.0},      {"duration", 7200.0},
                            {"three_terminal", true}, {"gate_channel", 2}, {"gate_bias", 0.2},
                            {"gate_compliance", 0.001}, {"gate_neg_compliance", nullptr}};
             run_it(ctl, d, p, rep);
         }},
        {"vsense with a bias channel",
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const Record p{{"sense_channel", 2}, {"v_start", 2.0},   {"v_lo", 0.0},       {"v_hi", 5.0},
                            {"sense_compliance", 1e-5}, {"sense_range", 1e-5}, {"nplc", 1.0},
                            {"autozero", true}, {"dt", 3600.0},   {"duration", 7200.0},
                            {"bias_channel", 1}, {"bias", 0.3}, {"bias_compliance", 0.001}};
             run_vsense(ctl, d, p, rep);
         }},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        AbortedRun run;
        abort_at_first(rig, "point", run, c.engine);
        EXPECT_TRUE(run.completed);
        EXPECT_TRUE(run.aborted);
        EXPECT_EQ(run.rep.points().size(), 1u);
        EXPECT_TRUE(run.rep.lines("error").empty());
        expect_outputs_left_off(rig, {1, 2});
    }
}
