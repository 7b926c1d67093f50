// The Debug tab's auto-read over a long session: readings handed one by one
// to the tab's point slot at the auto-read's 200 ms spacing, each drawn
// before the next (its frame falls between two readings). After
// the first 500 readings the plot window is full and each reading drops the
// oldest point. Printed: the mean time of one reading over the first and the
// last third of the readings, and their ratio. Target: a ratio below 2, so that an
// auto-read left on for days handles its readings as fast as at the start.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <qcustomplot.h>

#include "tab_feed.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_debug.hpp"

namespace {

// 3,000 readings (a reading costs a whole redraw, some 10 ms: the default
// run stays within a minute), or BENCH_DEBUG_READINGS; the first and the last
// third are compared, the last one long past the plot's 500-point window.
long long n_readings() {
    const char* env = std::getenv("BENCH_DEBUG_READINGS");
    const long long n = env ? std::atoll(env) : 3'000;
    return n >= 1'500 ? n : 3'000;
}
long long window_of(long long n) { return n / 3; }
constexpr double TARGET_RATIO = 2.0;

std::optional<benchtab::Figures> g_figures;

void BM_DebugAutoRead(benchmark::State& state) {
    benchtab::app("bench_debug_tab");
    for (auto _ : state) {
        tamso::LogPanel log;
        tamso::DebugTab tab(&log);
        benchtab::show(tab);
        const long long n = n_readings();
        // Readings 200 ms apart: each one's frame comes before the next, so
        // each reading is drawn as it comes, all through the run.
        const benchtab::Feed feed{n, window_of(n), 0};
        g_figures = benchtab::feed(
            feed, nullptr,
            [&](long long k) {
                const double t = 0.2 * static_cast<double>(k);
                const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
                const double v = 0.5 + 1e-4 * (noise - std::floor(noise) - 0.5);
                tab._plot_reading(0, t, v, v / 1e3);
                tab.axis_v->flush();
                tab.axis_i->flush();
            },
            [] {});
        if (tab.t_data[0].size() != static_cast<std::size_t>(tamso::PLOT_MAX_POINTS) ||
            tab.curve_v[0]->data()->size() != tamso::PLOT_MAX_POINTS)
            state.SkipWithError("the plot window does not hold its 500 points");
        tab.hide();
    }
    if (g_figures) benchtab::set_counters(state, *g_figures);
}

BENCHMARK(BM_DebugAutoRead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;

    benchverdict::Verdict verdict;
    if (g_figures && g_figures->first.wall_us > 0) {
        const benchtab::Span& first = g_figures->first;
        const benchtab::Span& last = g_figures->last;
        const long long n = n_readings(), w = window_of(n);
        const double ratio = g_figures->ratio();
        std::printf("\nOne reading through the Debug tab's point slot, %lld readings 200 ms apart (mean wall time):\n",
                    n);
        std::printf("  first %lld readings %8.2f us   last %lld readings %8.2f us\n", w, first.wall_us, w, last.wall_us);
        verdict.add(benchverdict::fmt("last readings %.2fx the first", ratio),
                    benchverdict::fmt("below %.0fx", TARGET_RATIO), ratio < TARGET_RATIO);
    }
    verdict.print("Debug tab auto-read over a long session", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
