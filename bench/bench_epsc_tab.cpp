// The EPSC/PPF tab's point handling over one long trace: 1,000,000 points
// handed one by one to the tab's point slot (stored, appended to the trace
// curve, the progress bar and the status moved on), with the event loop run
// after each. Over the first and the last 10,000 points the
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
#include "gui/panels/log_panel.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/tabs/module_synaptic_epsc_ppf.hpp"

namespace {

constexpr long long N_POINTS = 1'000'000;
constexpr long long WINDOW = 10'000;
constexpr long long FRAME_POINTS = 9;
constexpr benchtab::Feed FEED{N_POINTS, WINDOW, FRAME_POINTS};
constexpr double TARGET_RATIO = 2.0;

// One long EPSC/PPF trace on 5 ms ticks: a drain current of 1 µA, a pulse
// pair from 3 s that lifts it by 3 µA, then the facilitation decaying back
// over minutes, with a little reading noise.
tamso::PointRecord point_at(long long k) {
    const double t = 0.005 * static_cast<double>(k);
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    const bool pulse = (t >= 3.0 && t < 3.1) || (t >= 3.2 && t < 3.3);
    const double decay = t >= 3.3 ? 2e-6 * std::exp(-(t - 3.3) / 50.0) : 0.0;
    const double i = 1e-6 + (pulse ? 3e-6 : decay) + 1e-9 * (noise - std::floor(noise) - 0.5);
    return tamso::PointRecord{{"dt", 0.1}, {"t", t}, {"level", pulse ? 1.0 : 0.0}, {"i", i}};
}

std::optional<benchtab::Figures> g_figures;

void BM_EpscTracePointSlot(benchmark::State& state) {
    benchtab::app("bench_epsc_tab");
    for (auto _ : state) {
        tamso::LogPanel log;
        tamso::SynapticEpscPpfTab tab(&log);
        benchtab::show(tab);
        tab.params = tamso::RunParams{{"width", 0.1}, {"duration", 0.005 * static_cast<double>(N_POINTS)}};
        tab._on_run_started(0, 0.1, {3.0}, N_POINTS);
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        g_figures = benchtab::feed(
            FEED, tab.plot, [&](long long k) { tab._on_point(point_at(k)); }, [&] { tab.axis_i->flush(); });
        if (static_cast<tamso::PlotCurve*>(tab.curve)->point_count() != N_POINTS) state.SkipWithError("points lost on the way to the curve");
        tab.hide();
    }
    if (g_figures) benchtab::set_counters(state, *g_figures);
}

BENCHMARK(BM_EpscTracePointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchtab::print_ratio("EPSC/PPF tab trace point slot", "One point through the EPSC/PPF tab's trace point slot", "points", FEED, g_figures, TARGET_RATIO);
    return 0;
}
