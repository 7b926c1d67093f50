// Ctrl-C during a console run: the handler only records the request; the run
// control turns it into a KeyboardInterrupt, which the run wrapper does not
// report but lets out only after its full teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "framework/ambient.hpp"
#include "fakes.hpp"
#include "framework/measure_core.hpp"
#include "framework/tick_core.hpp"
#include "framework/win_timer.hpp"

namespace tamso {
namespace {

using test::RecordingReporter;
using test::SimRig;

// Sends SIGINT to the calling thread after a short delay, from a helper
// thread (the signal is aimed at the waiting thread so that no other thread's
// system call is disturbed).
class DelayedInterrupt {
public:
    DelayedInterrupt() : target_(pthread_self()) {
        th_ = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(target_, SIGINT);
        });
    }
    ~DelayedInterrupt() { th_.join(); }

private:
    pthread_t target_;
    std::thread th_;
};

class ConsoleInterrupt : public ::testing::Test {
protected:
    void SetUp() override { install_console_interrupt(); }
    void TearDown() override { uninstall_console_interrupt(); }
};

TEST_F(ConsoleInterrupt, PendingRequestSurfacesOnceFromTheRunControl) {
    RunControl ctl;
    EXPECT_FALSE(console_interrupt_pending());
    EXPECT_FALSE(ctl.aborted());
    raise(SIGINT);  // the process survives: the handler only records it
    EXPECT_TRUE(console_interrupt_pending());
    EXPECT_THROW(ctl.aborted(), KeyboardInterrupt);
    EXPECT_FALSE(console_interrupt_pending());
    EXPECT_TRUE(ctl.aborted());  // the run is stopping; no second interrupt
    raise(SIGINT);
    EXPECT_THROW(check_console_interrupt(), KeyboardInterrupt);
    EXPECT_NO_THROW(check_console_interrupt());
}

TEST_F(ConsoleInterrupt, WaitsWakeAtOnce) {
    RunControl ctl;
    {
        DelayedInterrupt ki;
        EXPECT_THROW(ctl.msleep(600000), KeyboardInterrupt);  // would hang for 10 minutes
    }
    EXPECT_TRUE(ctl.aborted());
    {
        RunControl ctl2;
        DelayedInterrupt ki;
        EXPECT_THROW(ctl2.wait_unless_aborted(600.0), KeyboardInterrupt);
        EXPECT_TRUE(ctl2.aborted());
    }
    {
        RunControl ctl2;
        DelayedInterrupt ki;
        int ticks = 0;
        EXPECT_THROW(run_ticks(ctl2, 600.0, 6000.0, [&](double, std::int64_t) { ++ticks; }),
                     KeyboardInterrupt);
        EXPECT_EQ(ticks, 1);
    }
}

TEST_F(ConsoleInterrupt, RunWrapperTearsDownThenLetsItOut) {
    SimRig rig;
    std::vector<std::string> timer_calls;
    win_timer::detail::Api api;
    api.begin_period = [&](unsigned p) -> unsigned {
        timer_calls.push_back("begin " + std::to_string(p));
        return 0;
    };
    api.end_period = [&](unsigned p) -> unsigned {
        timer_calls.push_back("end " + std::to_string(p));
        return 0;
    };
    const auto previous = win_timer::detail::set_api(api);

    RunControl ctl;
    RecordingReporter rep;
    bool after_dwell = false;
    EXPECT_THROW(run_measurement(ctl, rig.drivers, rep,
                                 [&] {
                                     rig.drivers[0]->set_voltage(2.0);
                                     rig.drivers[0]->output_on();
                                     DelayedInterrupt ki;
                                     settle_point(ctl, 600000);
                                     after_dwell = true;
                                 }),
                 KeyboardInterrupt);
    win_timer::detail::set_api(previous);
    rig.sync();
    EXPECT_FALSE(after_dwell);
    EXPECT_TRUE(rep.events.empty());  // not reported as a failure
    EXPECT_GT(rig.find(":OUTP1 OFF"), rig.find(":OUTP1 ON"));
    EXPECT_GE(rig.find(":OUTP2 OFF"), 0);
    EXPECT_FALSE(rig.sim.channel(1).output_on);
    EXPECT_TRUE(ambient::end());  // the end sample was taken
    EXPECT_EQ(timer_calls, (std::vector<std::string>{"begin 1", "end 1"}));
}

// An abort from another thread ends a wait in progress; a wait that would
// take ten minutes shows a deaf wait as a test that never ends.
TEST(AbortableWait, AbortFromAnotherThreadEndsIt) {
    {
        RunControl ctl;
        std::thread other([&] { ctl.abort(); });
        ctl.wait_unless_aborted(600.0);
        other.join();
        EXPECT_TRUE(ctl.aborted());
        ctl.wait_unless_aborted(600.0);  // after the abort: at once
    }
    {
        // Any other run control waits in short chunks and asks before each.
        test::FakeControl ctl;
        ctl.on_msleep = [&] {
            if (ctl.sleeps.size() == 3) std::thread([&] { ctl.abort(); }).join();
        };
        ctl.wait_unless_aborted(600.0);
        ASSERT_EQ(ctl.sleeps.size(), 3u);
        for (double ms : ctl.sleeps) EXPECT_LE(ms, ABORT_WAKE_MS);
        EXPECT_EQ(ctl.aborted_calls, 4);
    }
}

TEST(AbortableWait, WithoutAnAbortItLastsItsLength) {
    using clock = std::chrono::steady_clock;
    for (double s : {0.0, -1.0}) {
        RunControl ctl;
        test::FakeControl fake;
        ctl.wait_unless_aborted(s);
        fake.wait_unless_aborted(s);
        EXPECT_TRUE(fake.sleeps.empty()) << s;
        EXPECT_EQ(fake.aborted_calls, 0) << s;
    }
    RunControl ctl;
    test::FakeControl fake;
    for (RunControlBase* c : {static_cast<RunControlBase*>(&ctl), static_cast<RunControlBase*>(&fake)}) {
        const auto t0 = clock::now();
        c->wait_unless_aborted(0.045);
        EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(45));
        EXPECT_FALSE(c->aborted());
    }
}

int g_previous_handler_calls = 0;
extern "C" void previous_handler(int) { ++g_previous_handler_calls; }

TEST(ConsoleInterruptInstall, UninstallRestoresThePreviousHandler) {
    struct sigaction mine {}, saved {};
    mine.sa_handler = previous_handler;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGINT, &mine, &saved);

    install_console_interrupt();
    install_console_interrupt();  // idempotent
    raise(SIGINT);
    EXPECT_EQ(g_previous_handler_calls, 0);
    EXPECT_TRUE(console_interrupt_pending());
    uninstall_console_interrupt();
    EXPECT_FALSE(console_interrupt_pending());
    raise(SIGINT);
    EXPECT_EQ(g_previous_handler_calls, 1);
    // Without the console interrupt installed the run control never throws.
    RunControl ctl;
    EXPECT_FALSE(ctl.aborted());
    sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
}  // namespace tamso
