// The LTP/LTD tab's point handling over a long train: 1,000,000 reads handed
// one by one to the tab's point slot (stored, appended to the curve of its
// phase and cycle), with the event loop run after each. The reads are kept
// against the train's settings as Run keeps them, so each is packed as a
// real train's is. Over the first and
// the last 10,000 reads the plot is also fitted and redrawn once every
// FRAME_POINTS reads, as a screen frame's redraw falls when reads come at the
// fastest pulse rate; in between, the reads only build the run up. The
// train: 100,000 + 100,000 pulses over 5 cycles, 10 curves of 100,000
// reads. (The same number of reads as 50 + 50 pulses over 10,000 cycles is
// 20,000 curves, and every redraw then costs in the order of the curves:
// with Arg(50) in place of Arg(100'000) the run takes minutes.) Printed: the mean time of
// one read over each window, redraws included, and their ratio. Target: a
// ratio below 2.
#include <benchmark/benchmark.h>

#include "tab_feed.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

#include "gui/tabs/module_mem_ltp.hpp"
#include "pulse/mem_common.hpp"

namespace {

constexpr long long N_POINTS = 1'000'000;
constexpr long long WINDOW = 10'000;
constexpr long long FRAME_POINTS = 9;
constexpr benchtab::Feed FEED{N_POINTS, WINDOW, FRAME_POINTS};
constexpr double TARGET_RATIO = 2.0;

// The read bias of the train.
constexpr double V_READ = 0.1;

// A conductance that rises through each potentiation phase and falls
// through each depression phase, with a little reading noise; the read's g
// is its current over the read bias, as the engine gives it.
tamso::PointRecord read_at(long long k, long long per_phase) {
    const long long per_cycle = 2 * per_phase;
    const long long in_cycle = k % per_cycle;
    const bool pot = in_cycle < per_phase;
    const double x = static_cast<double>(pot ? in_cycle : in_cycle - per_phase) / static_cast<double>(per_phase);
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    const double g = 1e-5 * (1.0 + 9.0 * (pot ? x : 1.0 - x)) + 1e-8 * (noise - std::floor(noise) - 0.5);
    const double i = g * V_READ;
    return tamso::PointRecord{{"phase", pot ? "pot" : "dep"}, {"idx", k},          {"n", 0},
                              {"cycle", k / per_cycle},      {"v_mon", V_READ}, {"i", i},
                              {"g", tamso::conductance(i, V_READ)}};
}

// The figures of each train: [0] 10 curves, [1] 20,000 curves.
std::optional<benchtab::Figures> g_figures[2];

void BM_MemLtpPointSlot(benchmark::State& state) {
    benchtab::app("bench_mem_ltp_tab");
    const long long per_phase = state.range(0);
    std::optional<benchtab::Figures>& fig = g_figures[per_phase == 50 ? 1 : 0];
    for (auto _ : state) {
        tamso::MemLtpTab tab({});
        benchtab::show(tab);
        tab._dot_size = tamso::dot_size_for(N_POINTS);
        // Kept against the train's settings, as Run keeps them.
        tab._collected.clear(tamso::MemLtpCodec{V_READ, per_phase, per_phase});
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        fig = benchtab::feed(
            FEED, tab.plot, [&](long long k) { tab._on_point(read_at(k, per_phase)); }, [&] { tab.axis_g->flush(); });
        if (tab._collected.size() != static_cast<std::size_t>(N_POINTS)) state.SkipWithError("reads lost");
        if (tab._collected.whole_count() != 0) state.SkipWithError("reads kept whole: not a train's reads");
        tab.hide();
    }
    if (fig) benchtab::set_counters(state, *fig);
}

BENCHMARK(BM_MemLtpPointSlot)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;

    std::printf("\nOne read through the LTP/LTD tab's point slot, %lld reads in all (mean wall time):\n", N_POINTS);
    const char* names[2] = {"100000 + 100000 pulses x 5 cycles (10 curves)",
                            "50 + 50 pulses x 10000 cycles (20000 curves)"};
    benchverdict::Verdict verdict;
    for (int k = 0; k < 2; ++k) {
        if (!g_figures[k] || g_figures[k]->first.wall_us <= 0) continue;
        const benchtab::Figures& f = *g_figures[k];
        const double ratio = f.ratio();
        verdict.add(benchverdict::fmt("%s: last reads %.2fx the first", k == 0 ? "10 curves" : "20000 curves", ratio),
                    benchverdict::fmt("below %.0fx", TARGET_RATIO), ratio < TARGET_RATIO);
        std::printf("  %s\n    first %lld reads %8.2f us (%d redraws)   last %lld reads %8.2f us (%d redraws)   "
                    "ratio %5.2f\n",
                    names[k], WINDOW, f.first.wall_us, f.first.redraws, WINDOW, f.last.wall_us, f.last.redraws, ratio);
    }
    verdict.print("LTP/LTD tab point slot", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
