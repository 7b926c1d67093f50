// The V-sense tab's point slot over a long run: 1,000,000 readings handed
// one by one to the tab's point slot (stored, appended to the voltage and
// the R_out curves, shown in the last-reading label), with the event loop
// run after each. Over the first and the last 10,000 readings both plots are
// also fitted and redrawn once every FRAME_POINTS readings, as a screen
// frame's redraw falls when searches come fast; in between, the readings
// only build the run up. Every hundredth search finds no 0 A (no voltage,
// no R_out). Printed: the mean time of one reading over each window,
// redraws included, and their ratio. Target: a ratio below 2, so that the
// end of a long run is drawn about as fast as its start.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>

#include "tab_feed.hpp"
#include "gui/tabs/module_vsense.hpp"

namespace {

constexpr long long N_POINTS = 1'000'000;
constexpr long long WINDOW = 10'000;
constexpr long long FRAME_POINTS = 9;
constexpr benchtab::Feed FEED{N_POINTS, WINDOW, FRAME_POINTS};
constexpr double TARGET_RATIO = 2.0;

// A node drifting slowly around 1.2 V behind about 12 kΩ, read every 0.1 s,
// with a little noise on both.
tamso::PointRecord reading_at(long long k) {
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    const double n = noise - std::floor(noise) - 0.5;
    const double t = 0.1 * static_cast<double>(k);
    const bool ok = k % 100 != 50;
    const double v = 1.2 + 0.05 * std::sin(t / 600.0) + 1e-4 * n;
    return tamso::PointRecord{{"idx", k},
                              {"t", t},
                              {"v", ok ? tamso::Record(v) : tamso::Record(nullptr)},
                              {"i_resid", 1e-12 * n},
                              {"r_out", ok ? tamso::Record(1.2e4 * (1.0 + 0.01 * n)) : tamso::Record(nullptr)},
                              {"status", ok ? "OK" : "NONULL"},
                              {"iterations", 6},
                              {"ms", 40}};
}

std::optional<benchtab::Figures> g_figures;

void BM_VSensePointSlot(benchmark::State& state) {
    benchtab::app("bench_vsense_tab");
    for (auto _ : state) {
        tamso::VSenseTab tab({});
        benchtab::show(tab);
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        g_figures = benchtab::feed(
            FEED, tab.plot_v, [&](long long k) { tab._on_point(reading_at(k)); }, [&] { 
                tab.axis_v->flush();
                tab.axis_r->flush();
             });
        if (tab._collected.size() != static_cast<std::size_t>(N_POINTS)) state.SkipWithError("readings lost");
        tab.hide();
    }
    if (g_figures) benchtab::set_counters(state, *g_figures);
}

BENCHMARK(BM_VSensePointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchtab::print_ratio("V-sense tab point slot", "One reading through the V-sense tab's point slot", "readings", FEED, g_figures, TARGET_RATIO);
    return 0;
}
