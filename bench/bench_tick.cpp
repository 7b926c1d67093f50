// Tick scheduler accuracy on this machine: a 1 ms and a 10 ms grid, a few
// seconds each. Reports the mean interval achieved and the 99th-percentile
// lateness of tick starts against their slots, beside the floor of the same
// run: the 99th-percentile overshoot of one plain sleep of the same length,
// under the same timer, over as many sleeps as the run had ticks.
//
// The run is made in SEGMENTS short stretches, each followed by its share of the
// floor's sleeps, so that the grid and its floor see the machine alike. A
// 99th percentile is a handful of the slowest wake-ups, and on a shared or
// virtual machine those come in bursts (another guest, a build starting): a
// floor measured wholly after a 3 s run compared its own quiet stretch with
// the run's burst, or the other way round, and said "worse than a plain
// sleep" of waits that were no worse.
//
// Target (ours): with the waits as the runs make them, the 99th-percentile
// lateness at most the floor's (a ratio of at most 1) on both grids: the
// active wait before each slot should never do worse than one plain sleep.
//
// The verdict is not read from the one run above: a machine's load moves the
// floor itself by two orders of magnitude between runs (a few hundredths of
// a millisecond when quiet, milliseconds under a parallel build), and one
// run's ratio then says met at one load and not met at another. It is read
// from pairs instead, as the ratio benchmarks read theirs: a stretch of the
// grid (one second, or 300 ticks where that is longer) and the floor of as
// many plain sleeps, side by side on threads of their own, so that a burst of
// the machine's load falls on both (taken one after the other, a burst fell
// on one side only and a pair's ratio said which); the ratio of each pair's two 99th
// percentiles; and the median of the ratios with its 95 % interval, met only
// when the whole interval is within the target (paired.hpp). Pairs are
// taken until the interval is clear of the target, at least 9, at most 81
// or 240 s a grid (BENCH_TICK_PAIRS, _MAX_PAIRS, _MAX_S): under a parallel
// build the 10 ms grid's median lies near half the floor, and forty pairs'
// interval still reaches past it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench_timing.hpp"
#include "bench_verdict.hpp"
#include "paired.hpp"
#include "framework/measure_core.hpp"
#include "framework/tick_core.hpp"
#include "framework/win_timer.hpp"

namespace {

using benchtiming::p99;
using benchtiming::add_sleep_overshoots;

struct Figure {
    double period_s, late99_s, floor_s;
};
std::vector<Figure>& precise_figures() {
    static std::vector<Figure> f;
    return f;
}

// One stretch of the grid with the waits as the runs make them: the 99th
// percentile of its ticks' lateness (at least a nanosecond, so that a pair
// is never dropped for a perfect stretch).
double stretch_late99(double period_s, double stretch_s) {
    tamso::high_resolution_timer timer;
    tamso::RunControl ctl;
    std::vector<double> lateness;
    double slot = 0.0;
    tamso::run_ticks(ctl, period_s, stretch_s, [&](double t, std::int64_t) {
        if (t > slot + period_s * tamso::LATE_FACTOR) slot = t;
        lateness.push_back(t - slot);
        slot += period_s;
    });
    return std::max(p99(lateness), 1e-9);
}

// The floor of one pair: the 99th-percentile overshoot of `samples` plain
// sleeps of the period, under the same timer.
double stretch_floor99(double period_s, int samples) {
    tamso::high_resolution_timer timer;
    std::vector<double> over;
    add_sleep_overshoots(period_s, samples, over);
    return std::max(p99(over), 1e-9);
}

// Arg 1: 1 for the waits as the runs make them (a sleep to just before each
// slot, then an active wait), 0 for a sleep alone to the slot.
void BM_TickGrid(benchmark::State& state) {
    const double period_s = static_cast<double>(state.range(0)) / 1000.0;
    const bool precise = state.range(1) != 0;
    tamso::detail::set_wait_precision_s(precise ? std::nullopt : std::optional<double>(0.0));
    constexpr int SEGMENTS = 30;
    const double segment_s = 3.0 / SEGMENTS;
    std::vector<double> lateness, overshoots;
    std::int64_t ticks = 0, late = 0;
    double achieved_sum = 0.0;  // of the segments' mean intervals, weighted by their intervals
    for (auto _ : state) {
        tamso::high_resolution_timer timer;  // as every run holds it
        lateness.clear();
        overshoots.clear();
        ticks = late = 0;
        achieved_sum = 0.0;
        for (int seg = 0; seg < SEGMENTS; ++seg) {
            tamso::RunControl ctl;
            const std::size_t before = lateness.size();
            double slot = 0.0;
            const tamso::TickReport rep = tamso::run_ticks(ctl, period_s, segment_s, [&](double t, std::int64_t) {
                // Follow the scheduler's grid, re-anchoring where it does.
                if (t > slot + period_s * tamso::LATE_FACTOR) slot = t;
                lateness.push_back(t - slot);
                slot += period_s;
            });
            ticks += rep.n;
            late += rep.late;
            if (rep.n >= 2) achieved_sum += rep.achieved_s * static_cast<double>(rep.n - 1);
            // The floor under the same timer as the run (a sleep's overshoot
            // follows the timer slack it sets), and of exactly as many sleeps
            // as the stretch had ticks, so that both 99th percentiles are the
            // same rank from the top: of 330 ticks on the 10 ms grid the 4th
            // largest, where 500 sleeps would put the floor's at the 6th.
            add_sleep_overshoots(period_s, static_cast<int>(lateness.size() - before), overshoots);
        }
    }
    const double late99 = p99(lateness);
    const double floor = p99(overshoots);
    state.counters["requested_ms"] = period_s * 1000.0;
    state.counters["achieved_ms"] = ticks > SEGMENTS ? achieved_sum / static_cast<double>(ticks - SEGMENTS) * 1000.0 : 0.0;
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["late"] = static_cast<double>(late);
    state.counters["p99_late_ms"] = late99 * 1000.0;
    state.counters["floor_p99_sleep_over_ms"] = floor * 1000.0;
    state.counters["p99_late_vs_floor"] = floor > 0 ? late99 / floor : 0.0;
    if (precise) precise_figures().push_back({period_s, late99, floor});
    tamso::detail::set_wait_precision_s(std::nullopt);
}

BENCHMARK(BM_TickGrid)->ArgsProduct({{1, 10}, {0, 1}})->ArgNames({"ms", "precise"})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    constexpr double TARGET = 1.0;
    constexpr double STRETCH_S = 1.0;
    const benchpair::Budget budget = benchpair::budget_from_env("BENCH_TICK", {9, 81, 240});
    benchverdict::Verdict verdict;
    for (const auto& f : precise_figures()) {
        const double ratio = f.floor_s > 0 ? f.late99_s / f.floor_s : 0.0;
        std::printf("one run: %.0f ms grid p99 late %.3f ms, %.2fx the sleep floor of %.3f ms (not judged)\n",
                    f.period_s * 1000.0, f.late99_s * 1000.0, ratio, f.floor_s * 1000.0);
    }
    for (const double period_s : {0.001, 0.010}) {
        // At least 300 ticks a stretch: of fewer, the 99th percentile is one
        // or two of the slowest wake-ups, and a pair's ratio whichever side
        // they fell on.
        const double stretch_s = std::max(STRETCH_S, 300 * period_s);
        const int samples = static_cast<int>(stretch_s / period_s + 0.5);
        const benchpair::Paired paired = benchpair::until_decided(
            TARGET, budget, [&] { return stretch_late99(period_s, stretch_s); },
            [&] { return stretch_floor99(period_s, samples); }, benchpair::Turns::side_by_side);
        benchpair::add_judged(verdict, benchverdict::fmt("%.0f ms grid p99 lateness against its sleep floor",
                                                         period_s * 1000.0),
                              benchpair::spread_of(paired.ratios), TARGET, "%.2fx",
                              benchverdict::fmt("pairs of a %.0f s stretch and %d sleeps", stretch_s, samples),
                              paired.stopped);
    }
    verdict.print("tick lateness against one plain sleep", benchverdict::fmt("at most %.1fx", TARGET));
    return 0;
}
