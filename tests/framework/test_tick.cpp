// The absolute-grid tick scheduler, driven by a clock of the test's own so
// that the grid arithmetic is checked exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "fakes.hpp"
#include "framework/tick_core.hpp"

namespace tamso {
namespace {

using test::FakeControl;

struct Grid {
    double t = 0.0;
    double step_per_read = 0.0;  // clock advance per reading (0: a still clock)
    detail::TickClock clock() {
        return {[this] {
                    const double v = t;
                    t += step_per_read;
                    return v;
                },
                [this](double s) { t += s; }};
    }
};

// Runs the scheduler on a fake clock; `work(idx)` gives the seconds each
// tick's body takes, and the start times seen by the body are collected.
struct GridRun {
    Grid grid;
    FakeControl ctl;
    std::vector<double> ts;
    TickReport go(double period, double duration, std::function<double(std::int64_t)> work = {},
                  std::function<bool(std::int64_t)> verdict = {}) {
        const auto clk = grid.clock();
        return detail::run_ticks_impl(
            ctl, period, duration,
            [&](double t, std::int64_t idx) {
                EXPECT_EQ(idx, static_cast<std::int64_t>(ts.size()));
                ts.push_back(t);
                if (work) grid.t += work(idx);
                return verdict ? verdict(idx) : true;
            },
            &clk);
    }
};

TEST(TickScheduler, RefusedArgumentsRunNothing) {
    for (auto [p, d] : {std::pair{0.0, 1.0}, {-0.1, 1.0}, {0.1, -1.0}}) {
        GridRun r;
        const auto rep = r.go(p, d);
        EXPECT_TRUE(r.ts.empty());
        EXPECT_EQ(rep.n, 0);
        EXPECT_TRUE(std::isnan(rep.achieved_s));
        EXPECT_FALSE(rep.aborted);
        EXPECT_EQ(rep.summary(), "no ticks");
        EXPECT_EQ(r.ctl.aborted_calls, 0);
    }
    GridRun r;
    r.ctl.abort_flag = true;
    const auto rep = r.go(0.1, 1.0);
    EXPECT_TRUE(r.ts.empty());
    EXPECT_TRUE(rep.aborted);
    EXPECT_TRUE(rep.clean());
    EXPECT_EQ(rep.summary(), "no ticks");
}

TEST(TickScheduler, TicksFallOnTheGridUpToTheDuration) {
    GridRun r;
    const auto rep = r.go(0.25, 1.0);
    EXPECT_EQ(r.ts, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(rep.n, 5);
    EXPECT_EQ(rep.late, 0);
    EXPECT_DOUBLE_EQ(rep.achieved_s, 0.25);
    EXPECT_DOUBLE_EQ(rep.requested_s, 0.25);
    EXPECT_FALSE(rep.aborted);
    EXPECT_FALSE(rep.stopped_by_callback);
    EXPECT_EQ(rep.summary(), "requested 250.00 ms, achieved 250.00 ms mean, 5 ticks, 0 late");
}

TEST(TickScheduler, ZeroDurationTakesTheFirstSlotWhetherOrNotTheClockMoved) {
    GridRun still;
    EXPECT_EQ(still.go(0.25, 0.0).n, 1);
    GridRun moving;
    moving.grid.step_per_read = 1e-6;
    EXPECT_EQ(moving.go(0.25, 0.0).n, 1);
}

// A real clock reads every tick a little after its slot; the slot at the
// duration must still be sampled, the slot past it neither sampled nor waited for.
TEST(TickScheduler, EverySlotUpToTheDurationIsSampledWhenTicksStartLate) {
    struct Case {
        double period, duration;
        std::size_t ticks;
    };
    for (const Case c : {Case{0.2, 1.0, 6}, {0.5, 1.0, 3}, {1.0, 1.0, 2}, {0.1, 0.3, 4},
                         {0.3, 1.0, 4}, {0.25, 0.9, 4}, {0.001, 2.0, 2001}}) {
        SCOPED_TRACE(testing::Message() << c.period << " s over " << c.duration << " s");
        GridRun r;
        r.grid.step_per_read = 3e-6;
        const auto rep = r.go(c.period, c.duration);
        ASSERT_EQ(r.ts.size(), c.ticks);
        EXPECT_EQ(rep.n, static_cast<std::int64_t>(c.ticks));
        EXPECT_EQ(rep.late, 0);
        EXPECT_FALSE(rep.stopped_by_callback);
        EXPECT_NEAR(r.ts.back(), static_cast<double>(c.ticks - 1) * c.period, 1e-3);
        // The run ends after its last tick, not one period later.
        EXPECT_LT(r.grid.t, r.ts.back() + 0.5 * c.period);
    }
}

TEST(TickScheduler, ASlotWithinTheDurationIsSampledEvenWhenItStartsAfterTheDuration) {
    GridRun r;
    // Tick 3 works two periods: tick 4, due at the duration, starts 1.25 s in
    // (within the late bound, so the grid is kept).
    const auto rep = r.go(0.25, 1.0, [](std::int64_t i) { return i == 3 ? 0.5 : 0.0; });
    EXPECT_EQ(r.ts, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.25}));
    EXPECT_EQ(rep.late, 0);
}

TEST(TickScheduler, SlightlySlowTickKeepsTheGrid) {
    GridRun r;
    // Tick 1 works 1.2 periods: tick 2 starts at once, 0.2 periods late, not counted.
    const auto rep = r.go(0.25, 1.0, [](std::int64_t i) { return i == 1 ? 0.3 : 0.0; });
    ASSERT_EQ(r.ts.size(), 5u);
    EXPECT_NEAR(r.ts[2], 0.55, 1e-12);
    EXPECT_NEAR(r.ts[3], 0.75, 1e-12);
    EXPECT_NEAR(r.ts[4], 1.0, 1e-12);
    EXPECT_EQ(rep.late, 0);
    EXPECT_TRUE(rep.clean());
}

TEST(TickScheduler, LateTickReanchorsWithoutBurst) {
    GridRun r;
    // Tick 1 works 3 periods: tick 2 starts 2 periods after its slot.
    const auto rep = r.go(0.25, 1.5, [](std::int64_t i) { return i == 1 ? 0.75 : 0.0; });
    EXPECT_EQ(r.ts, (std::vector<double>{0.0, 0.25, 1.0, 1.25, 1.5}));
    EXPECT_EQ(rep.late, 1);
    EXPECT_DOUBLE_EQ(rep.worst_s, 0.75);  // 3 periods: from the previous slot to its start
    EXPECT_FALSE(rep.clean());
    EXPECT_DOUBLE_EQ(rep.achieved_s, 1.5 / 4);
    EXPECT_EQ(rep.summary(),
              "requested 250.00 ms, achieved 375.00 ms mean, 5 ticks, 1 LATE (worst gap 750.0 ms)");
}

TEST(TickScheduler, CallbackVerdictsAndErrors) {
    {
        GridRun r;
        const auto rep = r.go(0.25, 10.0, {}, [](std::int64_t i) { return i != 0; });
        EXPECT_EQ(rep.n, 1);
        EXPECT_TRUE(rep.stopped_by_callback);
        EXPECT_TRUE(std::isnan(rep.achieved_s));
        EXPECT_EQ(rep.summary(), "requested 250.00 ms, achieved n/a mean, 1 ticks, 0 late");
    }
    {
        GridRun r;
        const auto rep = r.go(0.25, 10.0, {}, [](std::int64_t i) -> bool {
            if (i == 5) throw ValueError("boom");
            return true;
        });
        EXPECT_EQ(rep.n, 6);
        EXPECT_TRUE(rep.stopped_by_callback);
        ASSERT_TRUE(rep.callback_error);
        EXPECT_EQ(*rep.callback_error_text(), "ValueError: boom");
        EXPECT_THROW(std::rethrow_exception(rep.callback_error), ValueError);
        EXPECT_DOUBLE_EQ(rep.achieved_s, (r.ts[5] - r.ts[0]) / 5);
    }
    {
        // An abort requested inside a tick is seen at the next boundary.
        GridRun r;
        const auto rep = r.go(0.25, 10.0, {}, [&](std::int64_t i) {
            if (i == 2) r.ctl.abort();
            return true;
        });
        EXPECT_EQ(rep.n, 3);
        EXPECT_TRUE(rep.aborted);
        EXPECT_FALSE(rep.stopped_by_callback);
        EXPECT_TRUE(rep.clean());
    }
    {
        // A tick's command cut short by the stop is the abort, not an error:
        // the report keeps its timing and holds no error to raise again.
        GridRun r;
        const auto rep = r.go(0.25, 10.0, {}, [&](std::int64_t i) -> bool {
            if (i == 3) {
                r.ctl.abort();
                throw QueryInterrupted("No response to: :READ1? (the wait was interrupted)");
            }
            return true;
        });
        EXPECT_EQ(rep.n, 4);
        EXPECT_TRUE(rep.aborted);
        EXPECT_FALSE(rep.stopped_by_callback);
        EXPECT_FALSE(rep.callback_error);
        EXPECT_DOUBLE_EQ(rep.achieved_s, (r.ts[3] - r.ts[0]) / 3);
    }
    {
        // The same error of a run nobody stopped is the tick's failure.
        GridRun r;
        const auto rep = r.go(0.25, 10.0, {}, [](std::int64_t i) -> bool {
            if (i == 1) throw QueryInterrupted("Not sent: :SOUR1:VOLT 0.5 (the run was stopped)");
            return true;
        });
        EXPECT_FALSE(rep.aborted);
        EXPECT_TRUE(rep.stopped_by_callback);
        ASSERT_TRUE(rep.callback_error);
        EXPECT_THROW(std::rethrow_exception(rep.callback_error), QueryInterrupted);
    }
}

TEST(TickScheduler, PublicFormAcceptsVoidOptionalAndBoolBodies) {
    FakeControl ctl;
    int calls = 0;
    // No fake clock here: the real one with a short grid. Only counts are checked.
    auto rep = run_ticks(ctl, 0.001, 1.0, [&](double, std::int64_t idx) -> std::optional<bool> {
        ++calls;
        if (idx == 3) return false;
        return std::nullopt;  // continue
    });
    EXPECT_EQ(rep.n, 4);
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(rep.stopped_by_callback);

    int vcalls = 0;
    rep = run_ticks(ctl, 0.001, 1.0, [&](double, std::int64_t idx) {
        ++vcalls;
        if (idx == 2) ctl.abort();
    });
    EXPECT_EQ(vcalls, 3);
    EXPECT_TRUE(rep.aborted);

    FakeControl ctl2;
    std::vector<double> ts;
    rep = run_ticks(ctl2, 0.001, 1.0, [&](double t, std::int64_t) {
        ts.push_back(t);
        return ts.size() < 5;
    });
    ASSERT_EQ(ts.size(), 5u);
    for (std::size_t k = 1; k < ts.size(); ++k) EXPECT_GT(ts[k], ts[k - 1]);
    EXPECT_DOUBLE_EQ(rep.achieved_s, (ts[4] - ts[0]) / 4);
}

TEST(TickScheduler, KeyboardInterruptIsNotStored) {
    FakeControl ctl;
    EXPECT_THROW(run_ticks(ctl, 0.001, 1.0, [](double, std::int64_t) { throw KeyboardInterrupt(); }),
                 KeyboardInterrupt);
}

TEST(TickReport, SummaryTexts) {
    TickReport a(0.2);
    a.n = 51;
    a.achieved_s = 0.20031;
    EXPECT_EQ(a.summary(), "requested 200.00 ms, achieved 200.31 ms mean, 51 ticks, 0 late");
    TickReport b(0.2);
    b.n = 47;
    b.late = 3;
    b.worst_s = 0.512;
    b.achieved_s = 0.21407;
    EXPECT_EQ(b.summary(),
              "requested 200.00 ms, achieved 214.07 ms mean, 47 ticks, 3 LATE (worst gap 512.0 ms)");
    b.worst_s = 0.4123;
    EXPECT_NE(b.summary().find(", 3 LATE (worst gap 412.3 ms)"), std::string::npos);
    EXPECT_FALSE(b.clean());
    EXPECT_FALSE(b.callback_error_text());
}

}  // namespace
}  // namespace tamso
