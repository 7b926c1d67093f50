// The 1 ms system-timer guard. On this platform the unit binds nothing; the
// request logic is exercised through replacement system functions.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "framework/measure_core.hpp"
#include "framework/win_timer.hpp"

namespace tamso {
namespace {

namespace wd = win_timer::detail;

TEST(WinTimer, OffWindowsEverythingIsANoOp) {
#ifndef _WIN32
    EXPECT_FALSE(win_timer::available());
    EXPECT_FALSE(win_timer::throttle_optout());
    EXPECT_FALSE(win_timer::resolution_ms());
    high_resolution_timer g;
    EXPECT_FALSE(g.granted());
    // The guard reports the period it was asked for, 1 ms by default, even though nothing was
    // granted.
    EXPECT_EQ(g.period_ms(), 1u);
#else
    GTEST_SKIP() << "Windows binds the real functions";
#endif
}

TEST(WinTimer, ARunSleepsWithTheFinestTimerSlack) {
#ifdef __linux__
    const auto before = win_timer::timer_slack_ns();
    ASSERT_TRUE(before.has_value());
    // Were the slack already 1 ns here, the checks below could not tell a guard that sets and
    // restores it from one that does nothing.
    ASSERT_GT(*before, 1);  // the default of an ordinary thread
    {
        high_resolution_timer outer;
        EXPECT_EQ(win_timer::timer_slack_ns(), 1);
        { high_resolution_timer inner; }
        EXPECT_EQ(win_timer::timer_slack_ns(), 1);  // the inner guard put back what it found
    }
    EXPECT_EQ(win_timer::timer_slack_ns(), before);
    // Every run holds the guard on the thread that runs the body.
    RunControl ctl;
    Reporter quiet;
    // Stays empty unless the body runs, so the comparison with 1 below also proves that the body
    // was called.
    std::optional<long> during;
    ASSERT_TRUE(run_measurement(ctl, ChannelDrivers{}, quiet, [&] { during = win_timer::timer_slack_ns(); }));
    EXPECT_EQ(during, 1);
    EXPECT_EQ(win_timer::timer_slack_ns(), before);
#else
    GTEST_SKIP() << "the timer slack is a Linux setting";
#endif
}

// Replacement functions that log their calls.
struct FakeApi {
    // Each call is logged before it can throw, so a failed attempt still shows up in the list.
    std::vector<std::string> calls;
    unsigned begin_result = 0;
    bool begin_throws = false;
    bool end_throws = false;
    std::uint32_t current = 10000;

    // The functions capture this object by pointer, so it must outlive their installation; the
    // tests declare it ahead of the Installed that uses it.
    wd::Api api() {
        wd::Api a;
        a.begin_period = [this](unsigned p) -> unsigned {
            calls.push_back("begin " + std::to_string(p));
            if (begin_throws) throw std::runtime_error("no winmm");
            return begin_result;
        };
        a.end_period = [this](unsigned p) -> unsigned {
            calls.push_back("end " + std::to_string(p));
            if (end_throws) throw std::runtime_error("gone");
            return 0;
        };
        // Values are in units of 100 ns: the default current value of 10000 reads as 1 ms.
        a.query_resolution = [this](std::uint32_t* mn, std::uint32_t* mx, std::uint32_t* cur) -> long {
            *mn = 156250;
            *mx = 5000;
            *cur = current;
            return 0;
        };
        a.throttle_optout = true;
        return a;
    }
};

// Swaps the system functions for one scope and puts the previous ones back at its end. A timer
// guard has to be declared after it, so that the guard is destroyed first and its release still
// reaches the replacements.
struct Installed {
    explicit Installed(wd::Api api) : previous(wd::set_api(std::move(api))) {}
    ~Installed() { wd::set_api(previous); }
    wd::Api previous;
};

TEST(WinTimer, GrantedRequestIsReleasedOnEveryExit) {
    FakeApi f;
    Installed in(f.api());
    EXPECT_TRUE(win_timer::available());
    EXPECT_TRUE(win_timer::throttle_optout());
    try {
        // Unwinding destroys the guard before the handler runs, which puts "end 1" in the log on
        // the exception path too.
        high_resolution_timer g;
        EXPECT_TRUE(g.granted());
        throw ValueError("body failed");
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "body failed");  // passes through unchanged
    }
    EXPECT_EQ(f.calls, (std::vector<std::string>{"begin 1", "end 1"}));
}

TEST(WinTimer, NestedGuardsAndOtherPeriods) {
    FakeApi f;
    Installed in(f.api());
    {
        high_resolution_timer outer;
        {
            high_resolution_timer inner(5);
            EXPECT_TRUE(inner.granted());
        }
    }
    // Each guard releases the period it requested itself, innermost first, so 5 ends before 1.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"begin 1", "begin 5", "end 5", "end 1"}));
}

TEST(WinTimer, RefusedOrFailedRequestIsNeverReleased) {
    FakeApi refused;
    refused.begin_result = 97;  // TIMERR_NOCANDO
    {
        Installed in(refused.api());
        high_resolution_timer g;
        EXPECT_FALSE(g.granted());
    }
    EXPECT_EQ(refused.calls, (std::vector<std::string>{"begin 1"}));

    FakeApi failing;
    // Here the request throws instead of returning an error code; the constructor must absorb that
    // and leave the guard not granted.
    failing.begin_throws = true;
    {
        Installed in(failing.api());
        high_resolution_timer g;
        EXPECT_FALSE(g.granted());
    }
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"begin 1"}));

    FakeApi end_fails;
    end_fails.end_throws = true;
    {
        Installed in(end_fails.api());
        // The inner braces end the guard's life inside the checked statement, so the throwing
        // release happens there and has to be swallowed by the destructor.
        EXPECT_NO_THROW({ high_resolution_timer g; });
    }
    EXPECT_EQ(end_fails.calls, (std::vector<std::string>{"begin 1", "end 1"}));
}

TEST(WinTimer, ResolutionInMilliseconds) {
    FakeApi f;
    f.current = 5000;
    Installed in(f.api());
    ASSERT_TRUE(win_timer::resolution_ms());
    EXPECT_DOUBLE_EQ(*win_timer::resolution_ms(), 0.5);
    // The installed query reads this field at call time, so the new value takes effect without
    // reinstalling: 156250 / 10000 = 15.625 ms.
    f.current = 156250;
    EXPECT_DOUBLE_EQ(*win_timer::resolution_ms(), 15.625);
}

}  // namespace
}  // namespace tamso
