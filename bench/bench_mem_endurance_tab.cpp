// The endurance tab's point handling over a long run: 500,000 cycles by
// default (BENCH_ENDURANCE_CYCLES, up to the 1,000,000 the cycle count
// allows) handed one by one to the tab's point slot (stored, one point
// appended to each of the two curves), with the event loop run after each.
// Over the first and the last hundredth of the run (5,000 points by
// default; the redraws there take most of the time, so the default run
// stays within a minute) the plot is also fitted and redrawn once every
// FRAME_POINTS points, as a screen frame's redraw falls when cycles come at
// the fastest pace the host can time (two 2 ms pulses and two reads of
// about 1.75 ms: ~8 ms a cycle, 16 ms a frame); in between, the points only
// build the run up. Printed: the mean time of one point over each window,
// redraws included, and their ratio. Target: a ratio below 2, so that the
// last cycles of a long run are handled about as fast as its first and
// never queue behind the plot.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "tab_feed.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/tabs/module_mem_endurance.hpp"

namespace {

constexpr long long MAX_CYCLES = 1'000'000;

long long n_cycles() {
    const char* env = std::getenv("BENCH_ENDURANCE_CYCLES");
    const long long n = env ? std::atoll(env) : 500'000;
    return n >= 10'000 && n <= MAX_CYCLES ? n : 500'000;
}
const long long N_POINTS = n_cycles();
const long long WINDOW = N_POINTS / 100;
constexpr long long FRAME_POINTS = 2;
const benchtab::Feed FEED{N_POINTS, WINDOW, FRAME_POINTS};
constexpr double TARGET_RATIO = 2.0;

// A window that slowly closes: LRS near 10 µA, HRS near 1 µA at 0.1 V, a
// little reading noise on both.
tamso::PointRecord point_at(long long k) {
    const double c = static_cast<double>(k);
    const double noise = std::sin(12.9898 * c) * 43758.5453;
    const double n = noise - std::floor(noise) - 0.5;
    const double i_lrs = 1e-5 * (1.0 - 0.3 * c / N_POINTS) * (1.0 + 0.02 * n);
    const double i_hrs = 1e-6 * (1.0 + 0.5 * c / N_POINTS) * (1.0 - 0.02 * n);
    return tamso::PointRecord{
        {"cycle", k}, {"i_lrs", i_lrs}, {"i_hrs", i_hrs}, {"g_lrs", i_lrs / 0.1}, {"g_hrs", i_hrs / 0.1}};
}

std::optional<benchtab::Figures> g_figures;

void BM_EndurancePointSlot(benchmark::State& state) {
    benchtab::app("bench_mem_endurance_tab");
    for (auto _ : state) {
        tamso::MemEnduranceTab tab({});
        benchtab::show(tab);
        tab.sb_cycles->setValue(static_cast<int>(N_POINTS));
        if (tab.sb_cycles->value() != N_POINTS) state.SkipWithError("the cycle count does not allow the run");
        tab._clear_for_run();
        // Kept as a run keeps them: against its read bias (the points'
        // conductances are their currents over 0.1 V).
        tab._collected.clear(tamso::EnduranceCodec{0.1});
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        g_figures = benchtab::feed(
            FEED, tab.plot, [&](long long k) { tab._on_point(point_at(k)); }, [&] { tab.axis_i->flush(); });
        auto drawn = [](QCPCurve* c) { return static_cast<tamso::PlotCurve*>(c)->point_count(); };
        if (drawn(tab._curve_lrs) != N_POINTS || drawn(tab._curve_hrs) != N_POINTS ||
            tab._collected.size() != static_cast<std::size_t>(N_POINTS))
            state.SkipWithError("points lost on the way to the curves");
        tab.hide();
    }
    if (g_figures) benchtab::set_counters(state, *g_figures);
}

BENCHMARK(BM_EndurancePointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchtab::print_ratio("endurance tab point slot", "One cycle through the endurance tab's point slot", "cycles", FEED, g_figures, TARGET_RATIO);
    return 0;
}
