// Tick scheduler accuracy on this machine: a 1 ms and a 10 ms grid, a few
// seconds each. Reports the mean interval achieved and the 99th-percentile
// lateness of tick starts against their slots, beside the floor of the same
// run: the 99th-percentile overshoot of one plain sleep of the same length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "bench_timing.hpp"
#include "framework/measure_core.hpp"
#include "framework/tick_core.hpp"
#include "framework/win_timer.hpp"

namespace {

using benchtiming::p99;
using benchtiming::sleep_floor_p99;

// Arg 1: 1 for the waits as the runs make them (a sleep to just before each
// slot, then an active wait), 0 for a sleep alone to the slot.
void BM_TickGrid(benchmark::State& state) {
    const double period_s = static_cast<double>(state.range(0)) / 1000.0;
    const bool precise = state.range(1) != 0;
    tamso::detail::set_wait_precision_s(precise ? std::nullopt : std::optional<double>(0.0));
    const double duration_s = 3.0;
    tamso::TickReport rep;
    std::vector<double> lateness;
    for (auto _ : state) {
        tamso::RunControl ctl;
        tamso::high_resolution_timer timer;  // as every run holds it
        lateness.clear();
        double slot = 0.0;
        rep = tamso::run_ticks(ctl, period_s, duration_s, [&](double t, std::int64_t) {
            // Follow the scheduler's grid, re-anchoring where it does.
            if (t > slot + period_s * tamso::LATE_FACTOR) slot = t;
            lateness.push_back(t - slot);
            slot += period_s;
        });
    }
    const double floor = sleep_floor_p99(period_s, std::min(500, static_cast<int>(1.0 / period_s)));
    const double late99 = p99(lateness);
    state.counters["requested_ms"] = period_s * 1000.0;
    state.counters["achieved_ms"] = rep.achieved_s * 1000.0;
    state.counters["ticks"] = static_cast<double>(rep.n);
    state.counters["late"] = static_cast<double>(rep.late);
    state.counters["p99_late_ms"] = late99 * 1000.0;
    state.counters["floor_p99_sleep_over_ms"] = floor * 1000.0;
    state.counters["p99_late_vs_floor"] = floor > 0 ? late99 / floor : 0.0;
    tamso::detail::set_wait_precision_s(std::nullopt);
}

BENCHMARK(BM_TickGrid)->ArgsProduct({{1, 10}, {0, 1}})->ArgNames({"ms", "precise"})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
