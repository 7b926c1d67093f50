// A stop asks the unit for nothing new beyond the read under way: a stop
// during a point's settle (or before the set-up's discarded readings) sends
// none of that point's readings, and a stop during a zero-current search
// keeps the answer the unit gives within the search's own time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/num_text.hpp"
#include "engine_support.hpp"
#include "engines/fet_core.hpp"
#include "engines/iv_core.hpp"
#include "engines/vsense_core.hpp"

using namespace engtest;

namespace {

bool is_reading(const std::string& c) {
    return c.rfind(":READ", 0) == 0 || (c.rfind(":MEAS", 0) == 0 && c.find('?') != std::string::npos);
}

std::size_t readings(const Rig& rig) {
    std::size_t n = 0;
    for (const auto& c : rig.sim.commands()) n += is_reading(c);
    return n;
}

Record iv_params(double settle_ms) {
    return Record{{"channel", 1},      {"compliance", 0.01},   {"neg_compliance", nullptr},
                  {"range", nullptr},  {"nplc", 1.0},          {"autozero", true},
                  {"sweep_type", "single"}, {"v_start", 0.0},  {"v_stop", 1.0},
                  {"v_step", 0.1},     {"n_sweeps", 1},        {"wait_ms", 0.0},
                  {"settle_ms", settle_ms}};
}

Record fet_params(double settle_ms) {
    return Record{{"drain_channel", 1},     {"gate_channel", 2},      {"drain_compliance", 0.01},
                  {"drain_neg_compliance", nullptr}, {"gate_compliance", 1e-3},
                  {"range", nullptr},       {"nplc", 1.0},            {"autozero", true},
                  {"sweep_type", "single"}, {"vds_start", 0.0},       {"vds_stop", 1.0},
                  {"vds_step", 0.1},        {"vgs_list", {0.0, 2.0}}, {"vgs_start", 0.0},
                  {"vgs_stop", 3.0},        {"vgs_step", 1.0},        {"vds_list", {0.5, 1.0}},
                  {"wait_ms", 0.0},         {"settle_ms", settle_ms}};
}

Record vtc_params(double settle_ms) {
    return Record{{"input_channel", 1},  {"sense_channel", 2},       {"sweep_type", "single"},
                  {"vin_start", 0.0},    {"vin_stop", 1.0},          {"vin_step", 0.1},
                  {"v_lo", 0.0},         {"v_hi", 5.0},              {"sense_compliance", 1e-5},
                  {"sense_range", 1e-5}, {"input_compliance", 1e-3}, {"input_range", nullptr},
                  {"settle_ms", settle_ms}, {"wait_ms", 0.0},        {"nplc", 1.0},
                  {"autozero", true}};
}

using Engine = std::function<void(RunControlBase&, const ChannelDrivers&, Reporter&)>;

struct SettleStopCase {
    const char* name;
    Engine engine;
    // Whether the stop comes at the set-up's wait before its discarded
    // readings (50 ms), rather than in a point's settle (a chunk of 20 ms
    // or less, once `points` points have been reported).
    bool at_prime;
    std::size_t points;
};

void PrintTo(const SettleStopCase& c, std::ostream* os) { *os << c.name; }

class StopInTheSettle : public ::testing::TestWithParam<SettleStopCase> {};

// The stop comes from the engine's own waits, so that it lands inside the
// settle whatever the machine's load: what the unit is sent afterwards
// holds no reading.
TEST_P(StopInTheSettle, SendsNoneOfThePointsReadings) {
    const SettleStopCase& c = GetParam();
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    std::atomic<std::size_t> at_stop{0};
    bool stopped = false;
    ctl.on_sleep = [&](double ms) {
        if (stopped) return;
        const bool here = c.at_prime ? ms == 50.0 : (ms <= 20.0 && rep.points().size() >= c.points);
        if (!here) return;
        stopped = true;
        // Every reading sent so far has been answered: the unit has had it.
        at_stop = readings(rig);
        ctl.abort_from_other_thread();
    };
    EXPECT_TRUE(wrapped(ctl, rig, rep, [&] { c.engine(ctl, rig.drivers, rep); }));
    ASSERT_TRUE(stopped);
    rig.sess->query("*IDN?");  // everything the run sent has been handled
    EXPECT_EQ(readings(rig), at_stop.load()) << rig.sim.commands().size();
    EXPECT_EQ(rep.points().size(), c.at_prime ? 0u : c.points);
    expect_outputs_left_off(rig, {1});
}

INSTANTIATE_TEST_SUITE_P(
    Engines, StopInTheSettle,
    ::testing::Values(
        SettleStopCase{"IvPoint",
                       [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
                           run_iv_sweep(ctl, d, iv_params(200.0), rep);
                       },
                       false, 2},
        SettleStopCase{"IvPrime",
                       [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
                           run_iv_sweep(ctl, d, iv_params(200.0), rep);
                       },
                       true, 0},
        SettleStopCase{"FetOutputPoint",
                       [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
                           run_fet_output(ctl, d, fet_params(200.0), rep);
                       },
                       false, 3},
        SettleStopCase{"FetTransferPrime",
                       [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
                           run_fet_transfer(ctl, d, fet_params(200.0), rep);
                       },
                       true, 0},
        SettleStopCase{"VtcPoint",
                       [](RunControlBase& ctl, const ChannelDrivers& d, Reporter& rep) {
                           run_vtc(ctl, d, vtc_params(200.0), rep);
                       },
                       false, 2}),
    [](const ::testing::TestParamInfo<SettleStopCase>& i) { return std::string(i.param.name); });

// A stop during a search the unit is still working on waits for its answer
// (a search takes as long as it is allowed), and the point is kept; the
// stop is stopped as the window's is: writes held, the query under way
// ended only once it is overdue.
TEST(StopInASearch, KeepsTheAnswerTheUnitGivesWithinTheSearchsTime) {
    Rig rig;
    Record p{{"sense_channel", 2}, {"v_start", 2.0},  {"v_lo", 0.0},
             {"v_hi", 5.0},        {"sense_compliance", 1e-5}, {"sense_range", 1e-5},
             {"nplc", 1.0},        {"autozero", true}, {"dt", 0.05},
             {"duration", 60.0}};
    // The first search's answer comes 2.5 s late: well within its own time
    // (6.9 s at NPLC 1), well past the session's margin after a stop.
    rig.sim.delay_reply_once(":MEAS2:VSEN?", 2.5);
    RecordingReporter rep;
    TestControl ctl;
    std::thread run([&] { wrapped(ctl, rig, rep, [&] { run_vsense(ctl, rig.drivers, p, rep); }); });
    ASSERT_TRUE(rig.sim.wait_for_count(1, 30.0));
    // The search went out; the stop comes half a second later.
    const auto sent_at = [&] {
        for (int k = 0; k < 3000; ++k) {
            for (const auto& c : rig.sim.commands())
                if (c.rfind(":MEAS2:VSEN?", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }();
    ASSERT_TRUE(sent_at);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ctl.abort();
    rig.sess->hold_writes();
    rig.sess->wake_overdue();
    run.join();
    ASSERT_EQ(rep.points().size(), 1u) << rep.kinds();
    EXPECT_EQ(rep.points()[0]["status"], "OK");
    EXPECT_FALSE(rep.points()[0]["v"].is_null());
    expect_outputs_left_off(rig, {2});
}

}  // namespace
