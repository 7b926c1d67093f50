// The VTC tab's point slot over a long sweep out and back (20,000 set-points
// in all, 200 times the default run): each point stored, appended to its
// sweep's V_out curve and given one gain point, with the event loop run
// after each. Over the first and the last 2,000 points the plots are also
// fitted and redrawn once every FRAME_POINTS points, as a screen frame's
// redraw falls when searches come fast. Printed: the mean time of one point
// over each window, redraws included, and their ratio. Target: a ratio below
// 2, so that the end of a long sweep is drawn about as fast as its start.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>

#include "tab_feed.hpp"
#include "gui/tabs/module_vtc.hpp"

namespace {

constexpr long long N_POINTS = 20'000;
constexpr long long WINDOW = 2'000;
constexpr long long FRAME_POINTS = 9;
constexpr benchtab::Feed FEED{N_POINTS, WINDOW, FRAME_POINTS};
constexpr double TARGET_RATIO = 2.0;

// The run's set-points, 0 to 5 V and back, as the engine takes them (the
// tab keeps its points against them, as in a run).
const tamso::SweepVoltages& plan() {
    static const tamso::SweepVoltages p =
        tamso::vtc_vin_plan("double", 0.0, 5.0, 5.0 / static_cast<double>(N_POINTS / 2 - 1));
    return p;
}

// A 5 V inverter switching at 2.5 V, swept 0 to 5 V and back; every tenth
// hundredth search left empty.
tamso::PointRecord point_at(long long k) {
    const long long half = N_POINTS / 2;
    const double vin = plan()[static_cast<std::size_t>(k)];
    const double vout = 5.0 / (1.0 + std::exp((vin - 2.5) / 0.25));
    const bool ok = k % 100 != 50;
    return tamso::PointRecord{{"idx", k},
                              {"sweep", k < half ? 0 : 1},
                              {"vin_set", vin},
                              {"vin_mon", vin},
                              {"iin", 1e-12},
                              {"vout", ok ? tamso::Record(vout) : tamso::Record(nullptr)},
                              {"i_resid", 1e-12},
                              {"r_out", 1e4},
                              {"status", ok ? "OK" : "MAXIT"},
                              {"iterations", 6},
                              {"ms", 20}};
}

std::optional<benchtab::Figures> g_figures;

void BM_VTCPointSlot(benchmark::State& state) {
    benchtab::app("bench_vtc_tab");
    for (auto _ : state) {
        tamso::VTCTab tab({});
        benchtab::show(tab);
        if (plan().size() != static_cast<std::size_t>(N_POINTS)) state.SkipWithError("the plan is not the run's length");
        tab._collected.clear(plan());

        g_figures = benchtab::feed(
            FEED, tab.plot_vtc, [&](long long k) { tab._on_point(point_at(k)); }, [&] { 
                tab.axis_vtc->flush();
                tab.axis_gain->flush();
             });
        if (tab._collected.size() != static_cast<std::size_t>(N_POINTS))
            state.SkipWithError("points lost on the way to the tab");
        if (tab._collected.whole_count() != 0) state.SkipWithError("points off the plan: kept whole");
        tab.hide();
    }
    if (g_figures) benchtab::set_counters(state, *g_figures);
}

BENCHMARK(BM_VTCPointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchtab::print_ratio("VTC tab point slot", "One point through the VTC tab's point slot", "points", FEED, g_figures, TARGET_RATIO);
    return 0;
}
