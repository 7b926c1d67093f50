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
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "bench_timing.hpp"
#include "bench_verdict.hpp"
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
    benchverdict::Verdict verdict;
    for (const auto& f : precise_figures()) {
        const double ratio = f.floor_s > 0 ? f.late99_s / f.floor_s : 0.0;
        verdict.add(benchverdict::fmt("%.0f ms grid p99 late %.3f ms, %.2fx the sleep floor of %.3f ms",
                                      f.period_s * 1000.0, f.late99_s * 1000.0, ratio, f.floor_s * 1000.0),
                    benchverdict::fmt("at most %.1fx", TARGET), f.floor_s > 0 && ratio <= TARGET);
    }
    verdict.print("tick lateness against one plain sleep", benchverdict::fmt("at most %.1fx", TARGET));
    return 0;
}
