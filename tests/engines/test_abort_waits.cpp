// An Abort from another thread ends the time-series engines' waits for the
// next tick at once: a one-hour interval aborted after its first point ends
// the run, outputs off. An Abort that wakes a query waiting on a unit gone
// silent ends every sweep and time-series engine as an Abort does.
#include <gtest/gtest.h>

#include <cmath>

#include "engine_support.hpp"
#include "engines/fet_core.hpp"
#include "engines/it_core.hpp"
#include "engines/iv_core.hpp"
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

// An Abort that has to wake a query waiting on a unit gone silent mid-run
// ends each sweep and time-series engine as any other Abort does: the engine
// returns what it has (its points, its tick report, the VTC summary) instead
// of leaving by the woken query, and its closing report says that the
// firmware error queue could not be read.
TEST(AbortWaits, AbortOnAUnitGoneSilentKeepsWhatTheRunHas) {
    struct Case {
        const char* name;
        int readings;  // answered before the unit falls silent
        std::function<void(RunControlBase&, const ChannelDrivers&, Reporter&)> engine;  // checks its result
    };
    auto timed = [](const TickReport& r) {
        EXPECT_TRUE(r.aborted);
        EXPECT_FALSE(r.callback_error) << r.callback_error_text().value_or("");
        EXPECT_GE(r.n, 2);
        EXPECT_FALSE(std::isnan(r.achieved_s));
    };
    const std::vector<Case> cases = {
        {"iv", 14,
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const Record p{{"channel", 1},      {"compliance", 0.01}, {"neg_compliance", nullptr},
                            {"range", nullptr},  {"nplc", 1.0},        {"autozero", true},
                            {"sweep_type", "single"}, {"v_start", 0.0}, {"v_stop", 5.0},
                            {"v_step", 0.05},    {"n_sweeps", 1},      {"wait_ms", 0.0},
                            {"settle_ms", 0.0}};
             run_iv_sweep(ctl, d, p, rep);
         }},
        {"fet output", 16,
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const Record p{{"drain_channel", 1},     {"gate_channel", 2},      {"drain_compliance", 0.01},
                            {"drain_neg_compliance", nullptr}, {"gate_compliance", 1e-3},
                            {"range", nullptr},       {"nplc", 1.0},            {"autozero", true},
                            {"sweep_type", "single"}, {"vds_start", 0.0},       {"vds_stop", 2.0},
                            {"vds_step", 0.1},        {"vgs_list", {0.0, 2.0, 3.0}},
                            {"wait_ms", 0.0},         {"settle_ms", 0.0}};
             run_fet_output(ctl, d, p, rep);
         }},
        {"fet transfer", 16,
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const Record p{{"drain_channel", 1},     {"gate_channel", 2},      {"drain_compliance", 0.01},
                            {"drain_neg_compliance", nullptr}, {"gate_compliance", 1e-3},
                            {"range", nullptr},       {"nplc", 1.0},            {"autozero", true},
                            {"sweep_type", "single"}, {"vgs_start", 0.0},       {"vgs_stop", 3.0},
                            {"vgs_step", 0.1},        {"vds_list", {0.5, 1.0}},
                            {"wait_ms", 0.0},         {"settle_ms", 0.0}};
             run_fet_transfer(ctl, d, p, rep);
         }},
        {"it", 9,
         [timed](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const Record p{{"channel", 1},     {"bias", 0.5},   {"compliance", 0.01},
                            {"range", nullptr}, {"nplc", 1.0},   {"autozero", true},
                            {"dt", 0.02},       {"duration", 60.0}};
             timed(run_it(ctl, d, p, rep));
         }},
        {"vsense", 4,
         [timed](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const Record p{{"sense_channel", 2}, {"v_start", 2.0},  {"v_lo", 0.0},
                            {"v_hi", 5.0},        {"sense_compliance", 1e-5}, {"sense_range", 1e-5},
                            {"nplc", 1.0},        {"autozero", true}, {"dt", 0.02},
                            {"duration", 60.0}};
             timed(run_vsense(ctl, d, p, rep));
         }},
        {"vtc", 8,
         [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
             const Record p{{"input_channel", 1},  {"sense_channel", 2},     {"sweep_type", "double"},
                            {"vin_start", 0.0},    {"vin_stop", 5.0},        {"vin_step", 0.1},
                            {"v_lo", 0.0},         {"v_hi", 5.0},            {"sense_compliance", 1e-5},
                            {"sense_range", 1e-5}, {"input_compliance", 1e-3}, {"input_range", nullptr},
                            {"settle_ms", 0.0},    {"wait_ms", 0.0},         {"nplc", 1.0},
                            {"autozero", true}};
             const VtcSummary s = run_vtc_summary(ctl, d, p, rep);
             ASSERT_EQ(s["sweeps"].size(), 1u) << s.dump();
             EXPECT_GE(s["sweeps"][0]["n"].get<std::int64_t>(), 2) << s.dump();
             EXPECT_TRUE(s.contains("text")) << s.dump();
         }},
    };
    Rig rig;
    for (const bool refuse : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (refuse ? ", questions refused" : ", the query woken only"));
            rig.reset();
            SilentAbort run;
            abort_on_silence(rig, c.readings, run, c.engine, refuse);
            EXPECT_TRUE(run.returned) << run.failure;
            // Nothing more is asked of the silent unit, nor set on it.
            EXPECT_TRUE(run.after_stop.empty()) << run.after_stop.front();
            EXPECT_GE(run.rep.points().size(), 2u);
            EXPECT_TRUE(run.rep.lines("error").empty()) << run.rep.lines("error").front();
            // What was lost is said: the queue could not be read.
            EXPECT_TRUE(run.said("info", UNREAD_ERRORS)) << run.rep.kinds();
            if (std::string(c.name) == "vtc") {
                EXPECT_TRUE(run.said("info", "VTC — "));
            }
        }
    }
}
