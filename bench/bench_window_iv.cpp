// The whole window's point path against the command line. The real window,
// offscreen and shown, connected to a simulated instrument that answers at
// once, runs an I-V sweep through its run header: every point goes through
// the tab (its table and both plots), the live status panel and the
// progress bar, and the run ends when the window has handled its last
// point. Beside it, in the same run, `cli iv` sweeps the same range on a
// simulated instrument of its own. Each side runs a 2001-point and a
// 21-point sweep (0.001 V and 0.1 V steps over 2 V, NPLC 0.01, no settling,
// no autozero) and the difference over the 1980 points between them is the
// cost of a point, whatever connecting, set-up and teardown take. The ratio
// is the median over the iterations of each iteration's own ratio, its
// window and command-line runs taken in turn (the window first in every
// other iteration), so that a change of the machine's load between
// iterations bends both sides of a pair alike. Also
// printed: the window thread's CPU time a point, as a share of a reading
// that takes a millisecond.
// Targets: the window at most 1.05 times the command line, and its thread
// below 25 % busy at a reading a millisecond.
//
// benchwin::run_tab() (window_run.hpp) measures any measurement tab of the window the same way: the
// tab is shown, Run pressed in the header, and the run timed to the tab's end.
#include <benchmark/benchmark.h>

#include "bench_verdict.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cli_run.hpp"
#include "gui/tabs/module_iv.hpp"
#include "tab_feed.hpp"
#include "window_run.hpp"

namespace {

constexpr double RATIO_TARGET = 1.05;
constexpr double BUSY_TARGET = 0.25;
constexpr double READING_S = 1e-3;
constexpr int LONG_POINTS = 2001, SHORT_POINTS = 21;

constexpr int ITERATIONS = 9;

struct Figures {
    double win_point = 0, win_cpu = 0, cli_point = 0, ratio = 0;
} g;

void BM_WindowIvPointVsCli(benchmark::State& state) {
    std::unique_ptr<benchwin::Window> w;
    try {
        w = std::make_unique<benchwin::Window>("bench_window_iv");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    tamso::sim::SimInstrument cli_sim;
    auto* iv = qobject_cast<tamso::IVTab*>(w->win->iv_tab);
    if (!iv) {
        state.SkipWithError("the window has no I-V tab");
        return;
    }
    iv->le_vstart->setText(QStringLiteral("0"));
    iv->le_vstop->setText(QStringLiteral("2"));
    iv->sb_nsweeps->setValue(1);
    iv->le_wait->setText(QStringLiteral("0"));
    iv->le_settle->setText(QStringLiteral("0"));
    iv->le_cc->setText(QStringLiteral("0.01"));
    iv->sampling->set_nplc(0.01);
    iv->sampling->set_autozero(false);
    iv->cb_autosave->setChecked(false);
    auto window_run = [&](const char* step, long long want) {
        iv->le_vstep->setText(QString::fromLatin1(step));
        const benchwin::TabRun r = benchwin::run_tab(*w->win, iv);
        if (r.points != want) throw std::runtime_error("the window's run took the wrong number of points");
        return r;
    };

    std::vector<double> win_point, win_cpu, cli_point, ratio;
    try {
        int iteration = 0;
        for (auto _ : state) {
            // The sides alternate run by run, so that a change of the
            // machine's load bends both sides of one pair alike, and which
            // side goes first alternates from one iteration to the next.
            const bool window_first = iteration++ % 2 == 0;
            auto pair_of = [&](const char* step, long long want) {
                std::pair<benchwin::TabRun, double> p;
                if (window_first) p.first = window_run(step, want);
                p.second = benchcli::run_iv(cli_sim.port(), step);
                if (!window_first) p.first = window_run(step, want);
                return p;
            };
            const auto [long_run, cli_long] = pair_of("0.001", LONG_POINTS);
            const auto [short_run, cli_short] = pair_of("0.1", SHORT_POINTS);
            if (cli_long < 0 || cli_short < 0) throw std::runtime_error("a cli run failed");
            const double n = LONG_POINTS - SHORT_POINTS;
            win_point.push_back((long_run.wall_s - short_run.wall_s) / n);
            win_cpu.push_back((long_run.cpu_s - short_run.cpu_s) / n);
            cli_point.push_back((cli_long - cli_short) / n);
            ratio.push_back(win_point.back() / cli_point.back());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    w.reset();
    g.win_point = benchwin::median(win_point, 0.0);
    g.win_cpu = benchwin::median(win_cpu, 0.0);
    g.cli_point = benchwin::median(cli_point, 0.0);
    g.ratio = benchwin::median(ratio, 0.0);
    state.counters["window_us"] = g.win_point * 1e6;
    state.counters["cli_us"] = g.cli_point * 1e6;
    state.counters["window_cpu_us"] = g.win_cpu * 1e6;
    state.counters["ratio"] = g.ratio;
}

BENCHMARK(BM_WindowIvPointVsCli)->Iterations(ITERATIONS)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchverdict::Verdict verdict;
    if (g.cli_point > 0) {
        const double ratio = g.ratio;
        const double busy = g.win_cpu / READING_S;
        std::printf("window I-V point %.1f us, cli iv point %.1f us (medians of %d); window %.2fx the command line "
                    "(median of the %d paired ratios); target at most %.2fx: %s\n",
                    g.win_point * 1e6, g.cli_point * 1e6, ITERATIONS, ratio, ITERATIONS, RATIO_TARGET,
                    ratio <= RATIO_TARGET ? "met" : "not met");
        std::printf("window thread CPU %.1f us a point: %.1f %% busy at a reading a millisecond; target below %.0f %%: %s\n",
                    g.win_cpu * 1e6, busy * 100, BUSY_TARGET * 100, busy < BUSY_TARGET ? "met" : "not met");
        verdict.add(benchverdict::fmt("%.2fx the command line", ratio), benchverdict::fmt("at most %.2fx", RATIO_TARGET),
                    ratio <= RATIO_TARGET);
        verdict.add(benchverdict::fmt("window thread %.1f %% busy", busy * 100),
                    benchverdict::fmt("below %.0f %%", BUSY_TARGET * 100), busy < BUSY_TARGET);
    }
    verdict.print("window I-V point", benchverdict::fmt("at most %.2fx the command line", RATIO_TARGET));
    return 0;
}
