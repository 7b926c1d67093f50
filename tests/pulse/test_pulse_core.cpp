// Pulse steps, the pulse report's texts and the phase engine's schedule,
// played on a virtual clock so that every time of the run is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/packed_rows.hpp"
#include "pulse/pulse_core.hpp"
#include "pulse_support.hpp"

using namespace tamso;
using namespace pulsetest;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

struct Call {
    std::string phase;
    std::int64_t idx;
    double t;  // on the run clock
};

// Runs steps on a virtual clock; `act` may pass time or answer stop.
struct Train {
    VirtualClock clock;
    Control ctl;
    std::vector<Call> calls;
    double origin = clock.t;

    PulseReport run(const std::vector<PulseStep>& steps, double interval, double settle,
                    std::function<bool(std::string_view, std::int64_t)> act = {}) {
        origin = clock.t;
        return detail::run_pulse_steps_impl(
            ctl, steps, interval, settle,
            [&](std::string_view ph, std::int64_t idx, const PulseStep&) -> bool {
                calls.push_back({std::string(ph), idx, clock.t - origin});
                return act ? act(ph, idx) : true;
            },
            clock);
    }
};

std::vector<PulseStep> same(int n, double width, const std::string& label = "p") {
    return std::vector<PulseStep>(static_cast<std::size_t>(n), PulseStep(1.0, width, label));
}

}  // namespace

TEST(PulseStep, TextForm) {
    EXPECT_EQ(PulseStep(1.5, 0.01, "pot").str(), "PulseStep(1.5 V, 10 ms, 'pot')");
    EXPECT_EQ(PulseStep(1.5, 0.01, "pot", 0.25, 0.5).str(), "PulseStep(1.5 V, 10 ms, 'pot', every 250 ms, aux 0.5 V)");
    // A second level of 0 is a value, not an absence.
    EXPECT_EQ(PulseStep(-0.4, 0.0001234567, "", std::nullopt, 0.0).str(), "PulseStep(-0.4 V, 0.123457 ms, '', aux 0 V)");
    EXPECT_DOUBLE_EQ(minimum_interval_s(0.01, 0.001, 0.05), 0.061);
}

TEST(PulseReport, SummaryTexts) {
    PulseReport never(0.5);
    EXPECT_EQ(never.interval_summary(), "no pulses");
    EXPECT_EQ(never.width_summary(), "no pulses");
    EXPECT_TRUE(std::isnan(never.achieved_interval_s));

    PulseReport a(0.5);
    a.n = 50;
    a.achieved_interval_s = 0.5004;
    EXPECT_EQ(a.interval_summary(), "requested 500.0 ms, achieved 500.4 ms mean, 50 pulses, 0 late");
    EXPECT_EQ(a.width_summary(), "not measured");
    a.worst_width_error_s = 0.00043;
    a.worst_width_step = 2;
    EXPECT_EQ(a.width_summary(), "worst deviation +0.43 ms (pulse 3 of 50)");
    a.worst_width_error_s = -0.00012;
    EXPECT_EQ(a.width_summary(), "worst deviation -0.12 ms (pulse 3 of 50)");

    PulseReport b(0.1);
    b.n = 20;
    b.late = 3;
    b.worst_start_s = 0.0625;
    b.achieved_interval_s = 0.1312;
    EXPECT_EQ(b.interval_summary(), "requested 100.0 ms, achieved 131.2 ms mean, 20 pulses, 3 LATE (worst start 62.5 ms off slot)");

    PulseReport c(0.1);
    c.n = 1;
    c.variable_interval = true;
    EXPECT_EQ(c.interval_summary(), "requested per-pulse (variable), achieved n/a mean, 1 pulses, 0 late");
}

TEST(PulseReport, RowCells) {
    StepRow r;
    r.idx = 0;
    r.label = "pot";
    r.v_req = 1.5;
    r.width_req_ms = 10;
    r.width_act_ms = 10.4;
    r.start_s = 0.0012;
    const auto cells = r.cells();
    ASSERT_EQ(cells.size(), PulseReport::STEP_HEADER.size());
    EXPECT_EQ(cells[0], 0);
    EXPECT_EQ(cells[1], "pot");
    EXPECT_EQ(cells[3], "");  // no second level: the empty text, not 0
    r.v2_req = 0.0;
    EXPECT_EQ(r.cells()[3], 0.0);
    EXPECT_EQ(PulseReport(1).header(),
              (std::vector<std::string>{"idx", "label", "v_req [V]", "v2_req [V]", "width_req [ms]", "width_act [ms]",
                                        "slot [s]", "start [s]"}));
}

// A long train holds one cycle of steps, and its per-pulse record reads a
// row's requested values back from the steps exactly as a row given whole
// keeps them.
TEST(PulseReport, CompactRowsReadBackWhatWasRecorded) {
    const StepList train = StepList::repeated(
        {PulseStep(1.0, 0.001, "set"), PulseStep(-1.0, 0.002, "reset", std::nullopt, 0.5)}, 1000000);
    ASSERT_EQ(train.size(), 2000000u);
    EXPECT_EQ(train.distinct_count(), 2u);
    EXPECT_EQ(train[1999999].label, "reset");

    StepRows rows;
    rows.bind(train, 4);
    rows.record(1999999, 2.1, 3.5, 3.5004);
    ASSERT_EQ(rows.size(), 1u);
    StepRow whole;
    whole.idx = 1999999;
    whole.label = "reset";
    whole.v_req = -1.0;
    whole.v2_req = 0.5;
    whole.width_req_ms = 0.002 * 1000;
    whole.width_act_ms = 2.1;
    whole.slot_s = 3.5;
    whole.start_s = 3.5004;
    EXPECT_EQ(rows[0].cells(), whole.cells());
    EXPECT_THROW(rows.record(2000000, 0, 0, 0), ValueError);  // beyond the train

    StepRows given;
    given.push_back(whole);
    whole.label = "set";
    whole.v2_req.reset();
    given.push_back(whole);
    EXPECT_EQ(given[1].cells(), whole.cells());
    EXPECT_EQ(given[0].label, "reset");
    EXPECT_EQ(given[0].v2_req, 0.5);
}

// The engine's rows keep a pulse's width and start, and give its index and
// slot back by rule: the row's own place, the slot before it plus the
// interval after it (a step's own or the train's), its own start where the
// train was re-anchored. An index or slot that no rule gives (a slot off the
// grid by one bit, a row whose index is not its place) reads back as
// recorded too, before and after every kept mark of the slots.
TEST(PulseReport, TimedRowsGiveBackEverySlotAndIndexAsRecorded) {
    const StepList train = StepList::repeated(
        {PulseStep(1.0, 0.001, "a"), PulseStep(-1.0, 0.002, "b", 0.3), PulseStep(0.5, 0.001, "c")}, 40);
    struct Row {
        std::int64_t idx;
        double width_ms, slot, start;
    };
    std::vector<Row> rows;
    double slot = 0.0;
    std::int64_t idx = 0;
    for (int k = 0; k < 57; ++k) {
        const double start = slot + 1e-4 * k + 3e-9;
        if (k == 7 || k == 16 || k == 33) {
            slot = start;  // late: re-anchored at its start
        } else if (k == 20) {
            slot = std::nextafter(slot, 10.0);  // off the grid by one bit
        } else if (k == 40) {
            idx += 2;  // a row whose index is not its place
        }
        rows.push_back({idx, 1.0 + 1e-3 * k, slot, k == 44 ? slot : start});
        const PulseStep& step = train[static_cast<std::size_t>(idx)];
        slot += step.interval_s ? *step.interval_s : 0.1;
        ++idx;
    }
    StepRows kept;
    kept.bind(train, rows.size(), 0.1);
    for (const Row& r : rows) kept.record(r.idx, r.width_ms, r.slot, r.start);
    ASSERT_EQ(kept.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const StepRow got = kept[k];
        const PulseStep& step = train[static_cast<std::size_t>(rows[k].idx)];
        EXPECT_EQ(got.idx, rows[k].idx) << k;
        EXPECT_EQ(got.label, step.label) << k;
        EXPECT_EQ(got.v_req, step.amplitude) << k;
        EXPECT_TRUE(same_bits(got.width_act_ms, rows[k].width_ms)) << k;
        EXPECT_TRUE(same_bits(got.slot_s, rows[k].slot)) << k << ": " << got.slot_s << " for " << rows[k].slot;
        EXPECT_TRUE(same_bits(got.start_s, rows[k].start)) << k;
    }
    // A train bound without its interval keeps every slot as it came.
    StepRows unpaced;
    unpaced.bind(train, rows.size());
    for (const Row& r : rows) unpaced.record(r.idx, r.width_ms, r.slot, r.start);
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_TRUE(same_bits(unpaced[k].slot_s, rows[k].slot)) << k;
}

// The worked schedule: on time, behind but within the margin, late with
// re-anchoring, a slow pulse write that lengthens the width and shortens
// the settling, and the phase deadlines counted from the pulse start.
TEST(PhaseEngine, ScheduleLatenessAndWidths) {
    Train tr;
    const std::vector<PulseStep> steps = same(5, 0.125);
    auto act = [&](std::string_view ph, std::int64_t idx) {
        if (ph == READ && idx == 0) tr.clock.pass(0.5);      // ends at 0.75: next pulse waits for its slot
        if (ph == READ && idx == 1) tr.clock.pass(1.125);    // ends at 2.375: 0.375 behind, not late
        if (ph == PULSE && idx == 2) tr.clock.pass(0.1875);  // the write outlasts the width
        if (ph == READ && idx == 2) tr.clock.pass(1.0);      // ends at 3.625: late
        return true;
    };
    const PulseReport rep = tr.run(steps, 1.0, 0.125, act);

    EXPECT_EQ(rep.n, 5);
    EXPECT_EQ(rep.late, 1);
    EXPECT_DOUBLE_EQ(rep.worst_start_s, 0.625);
    ASSERT_EQ(rep.steps.size(), 5u);
    const double slot_times[] = {0.0, 1.0, 2.0, 3.625, 4.625};
    const double starts[] = {0.0, 1.0, 2.375, 3.625, 4.625};
    for (int k = 0; k < 5; ++k) {
        EXPECT_DOUBLE_EQ(rep.steps[k].slot_s, slot_times[k]) << k;
        EXPECT_DOUBLE_EQ(rep.steps[k].start_s, starts[k]) << k;
        EXPECT_EQ(rep.steps[k].idx, k);
        EXPECT_DOUBLE_EQ(rep.steps[k].width_req_ms, 125.0);
    }
    EXPECT_DOUBLE_EQ(rep.steps[2].width_act_ms, 187.5);
    EXPECT_DOUBLE_EQ(rep.worst_width_error_s, 0.0625);
    EXPECT_EQ(rep.worst_width_step, 2);
    EXPECT_DOUBLE_EQ(rep.achieved_interval_s, 4.625 / 4);
    EXPECT_FALSE(rep.aborted);
    EXPECT_FALSE(rep.stopped_by_callback);
    EXPECT_EQ(rep.width_summary(), "worst deviation +62.50 ms (pulse 3 of 5)");
    EXPECT_EQ(rep.interval_summary(), "requested 1000.0 ms, achieved 1156.2 ms mean, 5 pulses, 1 LATE (worst start 625.0 ms off slot)");

    // Phases in order, each at its deadline; READ counts from the real pulse
    // start, so the slow write of step 2 shortened its settling by as much.
    ASSERT_EQ(tr.calls.size(), 20u);
    const char* order[] = {"pulse", "read_bias", "read", "idle"};
    for (std::size_t k = 0; k < tr.calls.size(); ++k) {
        EXPECT_EQ(tr.calls[k].phase, order[k % 4]);
        EXPECT_EQ(tr.calls[k].idx, static_cast<std::int64_t>(k / 4));
    }
    EXPECT_DOUBLE_EQ(tr.calls[1].t, 0.125);
    EXPECT_DOUBLE_EQ(tr.calls[2].t, 0.25);
    EXPECT_DOUBLE_EQ(tr.calls[3].t, 0.75);  // IDLE at once after the (half-second) read
    EXPECT_DOUBLE_EQ(tr.calls[9].t, 2.5625);
    EXPECT_DOUBLE_EQ(tr.calls[10].t, 2.625);  // 2.375 + width + settle, not READ_BIAS + settle
    // No burst: one sleep per wait, never a sleep for a deadline already past.
    for (double s : tr.clock.sleeps) EXPECT_GT(s, 0.0);
}

TEST(PhaseEngine, HalfIntervalMarginIsOnTime) {
    for (const double extra : {0.0, 1.0 / 1024}) {
        Train tr;
        // Step 0's IDLE ends at exactly 1.5 (+ extra): its successor's slot is 1.0.
        const PulseReport rep =
            tr.run(same(3, 0.125), 1.0, 0.125, [&](std::string_view ph, std::int64_t idx) {
                if (ph == READ && idx == 0) tr.clock.pass(1.25 + extra);
                return true;
            });
        ASSERT_EQ(rep.steps.size(), 3u);
        if (extra == 0.0) {
            EXPECT_EQ(rep.late, 0);
            EXPECT_DOUBLE_EQ(rep.steps[1].slot_s, 1.0);
            EXPECT_DOUBLE_EQ(rep.steps[2].slot_s, 2.0);  // back on the grid
        } else {
            EXPECT_EQ(rep.late, 1);
            EXPECT_DOUBLE_EQ(rep.steps[1].slot_s, rep.steps[1].start_s);
            EXPECT_DOUBLE_EQ(rep.steps[2].slot_s, 2.5 + extra);  // counted from the real start
        }
    }
}

TEST(PhaseEngine, PerStepIntervals) {
    Train tr;
    std::vector<PulseStep> steps{PulseStep(1, 0.125, "a", 0.5), PulseStep(1, 0.125, "b"), PulseStep(1, 0.125, "c", 4.0),
                                 PulseStep(1, 0.125, "d")};
    // Step 2's own interval of 4 s widens its margin to 2 s: 1.5 s behind is on time.
    const PulseReport rep = tr.run(steps, 1.0, 0.0, [&](std::string_view ph, std::int64_t idx) {
        if (ph == READ && idx == 1) tr.clock.pass(2.875);
        return true;
    });
    EXPECT_TRUE(rep.variable_interval);
    EXPECT_EQ(rep.late, 0);
    ASSERT_EQ(rep.steps.size(), 4u);
    EXPECT_DOUBLE_EQ(rep.steps[1].slot_s, 0.5);
    EXPECT_DOUBLE_EQ(rep.steps[2].slot_s, 1.5);
    EXPECT_DOUBLE_EQ(rep.steps[2].start_s, 3.5);
    EXPECT_DOUBLE_EQ(rep.steps[3].slot_s, 5.5);
    EXPECT_TRUE(contains(rep.interval_summary(), "requested per-pulse (variable), achieved"));
}

TEST(PhaseEngine, RefusedTrainsAreEmptyReports) {
    struct Case {
        const char* what;
        std::vector<PulseStep> steps;
        double interval, settle;
    };
    const std::vector<Case> cases = {
        {"no steps", {}, 1.0, 0.0},
        {"zero interval", same(2, 0.01), 0.0, 0.0},
        {"negative interval", same(2, 0.01), -1.0, 0.0},
        {"negative settling", same(2, 0.01), 1.0, -0.001},
        {"a step's own zero interval", {PulseStep(1, 0.01), PulseStep(1, 0.01, "", 0.0)}, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        Train tr;
        const PulseReport rep = tr.run(c.steps, c.interval, c.settle);
        EXPECT_EQ(rep.n, 0) << c.what;
        EXPECT_TRUE(tr.calls.empty()) << c.what;
        EXPECT_TRUE(rep.steps.empty()) << c.what;
        EXPECT_EQ(rep.interval_summary(), "no pulses") << c.what;
        EXPECT_EQ(rep.requested_interval_s, c.interval) << c.what;
    }
}

// Times that cannot be meant end in a ValueError before anything is played,
// rather than a wait that never ends or a clock conversion that overflows.
TEST(PhaseEngine, NonFiniteOrAbsurdTimesAreValueErrors) {
    struct Case {
        const char* what;
        std::vector<PulseStep> steps;
        double interval, settle;
    };
    const std::vector<Case> cases = {
        {"NaN interval", same(2, 0.01), NaN, 0.0},
        {"infinite interval", same(2, 0.01), Inf, 0.0},
        {"infinite settling", same(2, 0.01), 1.0, Inf},
        {"NaN width", {PulseStep(1, 0.01), PulseStep(1, NaN)}, 1.0, 0.0},
        {"infinite width", same(1, Inf), 1.0, 0.0},
        {"absurd width", same(1, 1e300), 1.0, 0.0},
        {"infinite own interval", {PulseStep(1, 0.01, "", Inf)}, 1.0, 0.0},
        {"NaN own interval", {PulseStep(1, 0.01, "", NaN)}, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        Train tr;
        EXPECT_THROW(tr.run(c.steps, c.interval, c.settle), ValueError) << c.what;
        EXPECT_TRUE(tr.calls.empty()) << c.what;
    }
}

TEST(PhaseEngine, StopAnswerErrorAndAbort) {
    {  // stop at READ of step 3
        Train tr;
        const PulseReport rep = tr.run(same(8, 0.125), 1.0, 0.0, [](std::string_view ph, std::int64_t idx) {
            return !(ph == READ && idx == 3);
        });
        EXPECT_EQ(rep.n, 4);
        EXPECT_EQ(rep.steps.size(), 4u);
        EXPECT_TRUE(rep.stopped_by_callback);
        EXPECT_FALSE(rep.aborted);
        EXPECT_EQ(tr.calls.back().idx, 3);
        EXPECT_EQ(tr.calls.back().phase, "read");
        EXPECT_DOUBLE_EQ(rep.achieved_interval_s, 1.0);
    }
    {  // a failure in PULSE of step 2 is kept, not raised
        Train tr;
        const PulseReport rep = tr.run(same(5, 0.125), 1.0, 0.0, [](std::string_view ph, std::int64_t idx) -> bool {
            if (ph == PULSE && idx == 2) throw TimeoutError("No response to: :READ1?");
            return true;
        });
        EXPECT_EQ(rep.n, 3);
        EXPECT_EQ(rep.steps.size(), 2u);
        EXPECT_TRUE(rep.stopped_by_callback);
        EXPECT_FALSE(rep.aborted);
        ASSERT_TRUE(rep.callback_error);
        EXPECT_THROW(std::rethrow_exception(rep.callback_error), TimeoutError);
    }
    {  // a read of step 2 cut short by the stop: the abort, the report kept
        Train tr;
        const PulseReport rep = tr.run(same(5, 0.125), 1.0, 0.0, [&](std::string_view ph, std::int64_t idx) -> bool {
            if (ph == READ && idx == 2) {
                tr.ctl.abort();
                throw QueryInterrupted("No response to: :READ1? (the wait was interrupted)");
            }
            return true;
        });
        EXPECT_EQ(rep.n, 3);
        EXPECT_EQ(rep.steps.size(), 3u);
        EXPECT_TRUE(rep.aborted);
        EXPECT_FALSE(rep.stopped_by_callback);
        EXPECT_FALSE(rep.callback_error);
        EXPECT_DOUBLE_EQ(rep.achieved_interval_s, 1.0);
    }
    {  // the same error in a train nobody stopped is the callback's failure
        Train tr;
        const PulseReport rep = tr.run(same(5, 0.125), 1.0, 0.0, [](std::string_view ph, std::int64_t idx) -> bool {
            if (ph == READ && idx == 2) throw QueryInterrupted("No response to: :READ1? (the wait was interrupted)");
            return true;
        });
        EXPECT_FALSE(rep.aborted);
        EXPECT_TRUE(rep.stopped_by_callback);
        ASSERT_TRUE(rep.callback_error);
        EXPECT_THROW(std::rethrow_exception(rep.callback_error), QueryInterrupted);
    }
    {  // abort seen when READ_BIAS of step 1 is due (the sixth question)
        Train tr;
        tr.ctl.abort_at_question = 6;
        const PulseReport rep = tr.run(same(5, 0.125), 1.0, 0.0);
        EXPECT_TRUE(rep.aborted);
        EXPECT_FALSE(rep.stopped_by_callback);
        EXPECT_EQ(rep.n, 2);
        EXPECT_EQ(rep.steps.size(), 1u);
        EXPECT_EQ(tr.calls.back().phase, "pulse");  // no callback for the READ_BIAS
        EXPECT_EQ(tr.calls.back().idx, 1);
    }
    {  // one pulse: no achieved interval; the width summary stays unmeasured
        Train tr;
        tr.ctl.abort_at_question = 2;
        const PulseReport rep = tr.run(same(3, 0.125), 1.0, 0.0);
        EXPECT_EQ(rep.n, 1);
        EXPECT_TRUE(rep.steps.empty());
        EXPECT_FALSE(rep.worst_width_step);
        EXPECT_EQ(rep.width_summary(), "not measured");
        EXPECT_TRUE(std::isnan(rep.achieved_interval_s));
    }
}

TEST(PhaseEngine, CallbacksWithoutAnAnswerGoOn) {
    VirtualClock clock;
    Control ctl;
    int calls = 0;
    // Through the public entry: a callback returning nothing, and one
    // answering "no answer".
    auto none = [&](std::string_view, std::int64_t, const PulseStep&) { ++calls; };
    const PulseReport a = run_pulse_steps(ctl, same(2, 0.0), 0.001, 0.0, none);
    EXPECT_EQ(a.n, 2);
    EXPECT_EQ(calls, 8);
    auto maybe = [&](std::string_view, std::int64_t, const PulseStep&) -> std::optional<bool> { return std::nullopt; };
    EXPECT_EQ(run_pulse_steps(ctl, same(3, 0.0), 0.001, 0.0, maybe).steps.size(), 3u);
    auto no = [&](std::string_view ph, std::int64_t, const PulseStep&) -> std::optional<bool> {
        return ph == READ ? std::optional<bool>(false) : std::nullopt;
    };
    EXPECT_EQ(run_pulse_steps(ctl, same(3, 0.0), 0.001, 0.0, no).n, 1);
}

TEST(PhaseEngine, EqualWidthErrorsKeepTheEarlierStep) {
    Train tr;
    tr.clock.short_by = 1.0 / 256;  // every wait ends early: every width comes out short by the same
    const PulseReport rep = tr.run(same(3, 0.125), 1.0, 0.0);
    EXPECT_EQ(rep.worst_width_step, 0);
    EXPECT_DOUBLE_EQ(rep.worst_width_error_s, -1.0 / 256);
    EXPECT_EQ(rep.width_summary(), "worst deviation -3.91 ms (pulse 1 of 3)");
}

TEST(PhaseEngine, NonPositiveWidthRunsReadBiasAtOnce) {
    Train tr;
    const PulseReport rep = tr.run({PulseStep(1, 0.0), PulseStep(1, -0.25)}, 1.0, 0.0);
    ASSERT_EQ(rep.steps.size(), 2u);
    EXPECT_DOUBLE_EQ(rep.steps[0].width_act_ms, 0.0);
    EXPECT_DOUBLE_EQ(rep.steps[1].width_act_ms, 0.0);
    EXPECT_DOUBLE_EQ(rep.worst_width_error_s, 0.25);
    EXPECT_EQ(rep.worst_width_step, 1);
}

// A cycle given as runs of equal steps plays each step its count in a row,
// the runs in order, the cycle over and over: step for step the list the
// same cycle written out whole gives, while it holds one step a run. Runs
// of no steps are left out, and a cycle of none is no train.
TEST(StepList, ACycleOfRunsPlaysAsTheCycleWrittenOut) {
    const PulseStep pot(1.5, 0.001, "pot"), dep(-1.0, 0.002, "dep", 0.3), set(0.5, 0.001, "set", std::nullopt, 0.25);
    struct Case {
        std::vector<StepList::Run> runs;
        std::size_t times;
        std::size_t distinct;
    };
    const std::vector<Case> cases{
        {{{pot, 3}, {dep, 2}}, 2, 2},
        {{{pot, 0}, {dep, 4}}, 3, 1},
        {{{pot, 1}, {dep, 0}, {set, 2}, {pot, 1}}, 2, 3},
        {{{pot, 5}}, 1, 1},
        {{{pot, 0}, {dep, 0}}, 4, 0},
        {{{pot, 2}, {dep, 2}}, 0, 2},
    };
    for (const auto& c : cases) {
        std::vector<PulseStep> whole;
        for (const auto& [step, count] : c.runs)
            for (std::size_t k = 0; k < count; ++k) whole.push_back(step);
        const StepList written = StepList::repeated(whole, c.times);
        const StepList runs = StepList::repeated_runs(c.runs, c.times);
        ASSERT_EQ(runs.size(), written.size());
        EXPECT_EQ(runs.empty(), written.empty());
        EXPECT_EQ(runs.distinct_count(), c.distinct);
        for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].str(), written[k].str()) << k;
    }
    // A long train holds its two levels, not its pulses.
    const StepList train = StepList::repeated_runs({{pot, 50000}, {dep, 50000}}, 20);
    EXPECT_EQ(train.size(), 2000000u);
    EXPECT_EQ(train.distinct_count(), 2u);
    EXPECT_EQ(train[49999].label, "pot");
    EXPECT_EQ(train[50000].label, "dep");
    EXPECT_EQ(train[1999999].label, "dep");
    EXPECT_EQ(train[1949999].label, "pot");
    EXPECT_EQ(train[1950000].label, "dep");
}
