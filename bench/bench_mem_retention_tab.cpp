// The retention tab's point handling over a long run: 1,000,000 points handed one
// by one to the tab's point slot (stored, appended to the curve), with the
// event loop run after each. Over the first and the last 10,000 points the
// plot is also fitted and redrawn once every FRAME_POINTS points, as a
// screen frame's redraw falls when points come at the fastest read rate
// (about 1.75 ms a read, 16 ms a frame); in between, the points only build
// the run up. Printed: the mean time of one point over each window, redraws
// included, and their ratio. Target: a ratio below 2, so that a day-long
// run handles its last points about as fast as its first and never queues
// them behind the plot.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>

#include "tab_feed.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/tabs/module_mem_retention.hpp"

namespace {

constexpr long long N_POINTS = 1'000'000;
constexpr long long WINDOW = 10'000;
constexpr long long FRAME_POINTS = 9;
constexpr benchtab::Feed FEED{N_POINTS, WINDOW, FRAME_POINTS};
constexpr double TARGET_RATIO = 2.0;

// A conductance relaxing slowly at a 0.1 V read, 5 ms ticks, a little
// reading noise.
tamso::PointRecord point_at(long long k) {
    const double t = 0.005 * static_cast<double>(k);
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    const double g = 1e-6 + 4e-5 * std::exp(-t / 3600.0) + 1e-9 * (noise - std::floor(noise) - 0.5);
    return tamso::PointRecord{{"idx", k}, {"t", t}, {"v_mon", 0.1}, {"i", g * 0.1}, {"g", g}};
}

std::optional<benchtab::Figures> g_figures;

void BM_RetentionPointSlot(benchmark::State& state) {
    benchtab::app("bench_mem_retention_tab");
    for (auto _ : state) {
        tamso::MemRetentionTab tab({});
        benchtab::show(tab);
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        g_figures = benchtab::feed(
            FEED, tab.plot, [&](long long k) { tab._on_point(point_at(k)); }, [&] { tab.axis_g->flush(); });
        if (static_cast<tamso::PlotCurve*>(tab.curve)->point_count() != N_POINTS) state.SkipWithError("points lost on the way to the curve");
        tab.hide();
    }
    if (g_figures) benchtab::set_counters(state, *g_figures);
}

BENCHMARK(BM_RetentionPointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchtab::print_ratio("retention tab point slot", "One point through the retention tab's point slot", "points", FEED, g_figures, TARGET_RATIO);
    return 0;
}
