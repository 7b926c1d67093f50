// The active stretch at the end of every timed wait, and when it is held
// off: after it lost the processor on a contended machine, the waits sleep
// alone for a while, longer while the contention lasts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "fakes.hpp"
#include "framework/run_control.hpp"

namespace tamso {
namespace {

// Each loss, in order, and the end of the hold it leaves (seconds).
TEST(ActiveWaitHold, HoldsOffAfterALossLongerWhileTheContentionLasts) {
    ActiveWaitHold hold;
    EXPECT_TRUE(hold.allows(-1e9));
    EXPECT_EQ(hold.until_s(), -std::numeric_limits<double>::infinity());
    struct Step {
        double lost_at, until;
        const char* why;
    };
    const std::vector<Step> steps{
        {10.0, 10.5, "the first loss: half a second"},
        {10.6, 11.6, "again within as long after the end: twice as long"},
        {11.7, 13.7, "and again"},
        {14.0, 18.0, "and again"},
        {17.9, 18.0, "a loss while the hold lasts changes nothing"},
        {18.1, 26.1, "eight seconds"},
        {26.2, 42.2, "and so on"},
        {42.3, 74.3, "and so on"},
        {74.4, 138.4, "64 seconds"},
        {138.5, 202.5, "no longer than 64 seconds"},
        {266.6, 267.1, "after a spell as long as the hold: half a second again"},
        {267.2, 268.2, "within the half second after: twice again"},
    };
    for (const Step& s : steps) {
        hold.lost(s.lost_at);
        EXPECT_DOUBLE_EQ(hold.until_s(), s.until) << s.why;
        EXPECT_FALSE(hold.allows(std::nextafter(s.until, 0.0))) << s.why;
        EXPECT_TRUE(hold.allows(s.until)) << s.why;
    }
}

class ActiveWait : public ::testing::Test {
protected:
    void SetUp() override {
        detail::set_wait_precision_s(std::nullopt);
        detail::clear_active_wait_hold();
    }
    void TearDown() override { detail::clear_active_wait_hold(); }
};

// A stretch that lost the processor, or a wait whose sleep ended past its
// deadline, leaves the waits that follow without an active stretch; a wait
// that was to sleep alone and ended late leaves them as they were.
TEST_F(ActiveWait, AStretchThatLostTheProcessorHoldsTheWaitsOff) {
    const auto lose = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
    struct Case {
        const char* what;
        std::optional<double> precision_s;
        double wait_s;
        bool in_stretch;  // the processor lost in the active stretch, else in the sleep
        bool held;
    };
    const std::vector<Case> cases{
        {"lost in the active stretch", std::nullopt, 100e-6, true, true},
        {"lost in the sleep before it", std::nullopt, 0.020, false, true},
        {"a sleep alone that ended late", 0.0, 0.020, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        detail::clear_active_wait_hold();
        detail::set_wait_precision_s(c.precision_s);
        test::FakeControl ctl;
        // The wait asks aborted() once before it sleeps or waits actively.
        if (c.in_stretch)
            ctl.on_aborted = [&] {
                if (ctl.aborted_calls == 2) lose();
            };
        else
            ctl.on_msleep = lose;
        ctl.wait_unless_aborted(c.wait_s);
        detail::set_wait_precision_s(std::nullopt);
        ASSERT_GT(wait_precision_s(), 0.0);
        EXPECT_EQ(active_wait_s(), c.held ? ActiveWaitHold::HELD_STRETCH_S : wait_precision_s());
    }
}

}  // namespace
}  // namespace tamso
