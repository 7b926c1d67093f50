// The pulse sequence tab's point handling over a long train: 1,000,000 reads
// handed one by one to the tab's point slot (stored, and one more point for
// the run's curve, which reads the stored reads), with the event loop run
// after each. Over the first and the last
// 10,000 reads the plot is also fitted and redrawn once every FRAME_POINTS
// reads, as a screen frame's redraw falls when reads come at the fastest
// pulse rate; in between, the reads only build the run up. Printed: the
// mean time of one read over each window, redraws included, and their
// ratio. Target: a ratio below 2.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>

#include "tab_feed.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"

namespace {

constexpr long long N_POINTS = 1'000'000;
constexpr long long WINDOW = 10'000;
constexpr long long FRAME_POINTS = 9;
constexpr benchtab::Feed FEED{N_POINTS, WINDOW, FRAME_POINTS};
constexpr double TARGET_RATIO = 2.0;

// The read after each pulse of a train of potentiation and depression
// blocks (50 pulses each): the conductance ramps up through one block and
// down through the next, read at 0.1 V with a little reading noise.
tamso::PointRecord read_at(long long k) {
    constexpr long long BLOCK = 50;
    const bool up = (k / BLOCK) % 2 == 0;
    const double x = static_cast<double>(k % BLOCK) / static_cast<double>(BLOCK);
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    const double g = 1e-5 * (1.0 + 9.0 * (up ? x : 1.0 - x)) + 1e-8 * (noise - std::floor(noise) - 0.5);
    return tamso::PointRecord{{"idx", k},       {"label", "p"},     {"v_req", up ? 1.0 : -1.0},
                              {"v_mon", 0.1},   {"i", g * 0.1},     {"g", g}};
}

std::optional<benchtab::Figures> g_figures;

void BM_PulseSequencePointSlot(benchmark::State& state) {
    benchtab::app("bench_pulse_sequence_tab");
    for (auto _ : state) {
        tamso::PulseSequenceTab tab({});
        benchtab::show(tab);
        // The run's curve as a run of this length makes it: a line alone,
        // reading the tab's reads.
        tab._new_curve(static_cast<std::size_t>(N_POINTS));
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        g_figures = benchtab::feed(
            FEED, tab.plot, [&](long long k) { tab._on_point(read_at(k)); }, [&] { tab.axis_i->flush(); });
        if (tab._collected.size() != static_cast<std::size_t>(N_POINTS)) state.SkipWithError("reads lost");
        tab.hide();
    }
    if (g_figures) benchtab::set_counters(state, *g_figures);
}

BENCHMARK(BM_PulseSequencePointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchtab::print_ratio("pulse sequence tab point slot", "One read through the pulse sequence tab's point slot", "reads", FEED, g_figures, TARGET_RATIO);
    return 0;
}
