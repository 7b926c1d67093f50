// Tick scheduler accuracy on this machine: a 1 ms and a 10 ms grid, a few
// seconds each. Reports the mean interval achieved and the 99th-percentile
// lateness of tick starts against their slots, beside the floor of the same
// run: the 99th-percentile overshoot of one plain sleep of the same length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "measure_core.hpp"
#include "tick_core.hpp"
#include "win_timer.hpp"

namespace {

double p99(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(0.99 * (v.size() - 1) + 0.5));
    return v[k];
}

// Overshoot of plain sleeps of `period_s`, in seconds.
double sleep_floor_p99(double period_s, int samples) {
    std::vector<double> over;
    over.reserve(static_cast<std::size_t>(samples));
    for (int k = 0; k < samples; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(period_s));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        over.push_back(took - period_s);
    }
    return p99(over);
}

void BM_TickGrid(benchmark::State& state) {
    const double period_s = static_cast<double>(state.range(0)) / 1000.0;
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
}

BENCHMARK(BM_TickGrid)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
