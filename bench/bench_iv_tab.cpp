// The I-V tab's point handling in a long run: one point handed to the tab's
// point slot (stored, added to its sweep's curves in both plots, both plots
// shown), in a sweep that already holds 1,000 points (the floor of the same
// run) and one that holds 100,000. Measured twice: with the plots' redraws
// left to the screen-frame timer, as while points arrive faster than a
// frame, and with both plots fitted and redrawn after every point. Printed as the
// cost of one point at each size and the ratio of the two. Target: under
// 1 ms a point at 100,000 points with the redraws coalescing; the fastest
// reading takes about 1.75 ms, so a long sweep must never queue its points
// behind the plots.
#include <benchmark/benchmark.h>

#include "tab_feed.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include <qcustomplot.h>

#include "gui/tabs/module_iv.hpp"

namespace {

constexpr double TARGET_MS = 1.0;

// A fine sweep from -0.5 V in 10 µV steps over a 10 kΩ device, with a
// little reading noise.
double volts_at(long long k) { return -0.5 + 1e-5 * static_cast<double>(k); }
double current_at(long long k) {
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    return volts_at(k) / 1e4 + 1e-9 * (noise - std::floor(noise) - 0.5);
}

std::map<std::pair<long long, bool>, double>& results() {
    static std::map<std::pair<long long, bool>, double> r;
    return r;
}

// range(0): the points already in the sweep; range(1): 1 to redraw both
// plots after every point, 0 to leave the redraws to the frame timer.
void BM_TabPoint(benchmark::State& state) {
    benchtab::app("bench_iv_tab");
    const long long start_points = state.range(0);
    const bool redraw_each = state.range(1) != 0;
    tamso::IVTab tab({});
    tab.resize(1280, 800);
    tab.show();
    QCoreApplication::processEvents();

    // The sweep as the run has left it so far, filled through the same
    // append path, then drawn once.
    tab._on_sweep_start(0);
    tab._collected.reserve(static_cast<std::size_t>(start_points) + 200000);
    long long k = 0;
    for (; k < start_points; ++k) {
        const double v = volts_at(k);
        const double i = current_at(k);
        tab._collected.push_back({0, v, v, i});
        tab.axis_lin->append(tab._items[0].first, v, i);
        tab.axis_log->append(tab._items[0].second, v, i);
    }
    tab.axis_lin->flush();
    tab.axis_log->flush();
    QCoreApplication::processEvents();

    for (auto _ : state) {
        const double v = volts_at(k);
        tab._on_point(tamso::PointRecord{{"sweep", 0}, {"idx", k}, {"v_set", v}, {"v_mon", v}, {"i", current_at(k)}});
        ++k;
        if (redraw_each) {
            // Both plots fitted and drawn after this very point, as if
            // every point arrived a screen frame after the last.
            tab.axis_lin->flush();
            tab.axis_log->flush();
            QCoreApplication::processEvents();
        } else {
            // Points arriving faster than a frame: the drawing waits for
            // the frame timer, which the event loop runs in its turn.
            QCoreApplication::processEvents();
        }
    }
    state.counters["points"] = static_cast<double>(start_points);
    state.counters["redraw"] = redraw_each ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
    tab.hide();
}

BENCHMARK(BM_TabPoint)
    ->ArgsProduct({{1000, 100000}, {0, 1}})
    ->ArgNames({"points", "redraw"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const auto points = r.counters.find("points");
            if (points == r.counters.end()) continue;
            const auto redraw = r.counters.find("redraw");
            const bool each = redraw != r.counters.end() && redraw->second.value > 0;
            results()[{static_cast<long long>(points->second.value), each}] =
                r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(r.time_unit) /
                benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nOne point through the tab's point slot (mean wall time):\n");
    benchverdict::Verdict verdict;
    for (const bool each : {false, true}) {
        const auto small = results().find({1000, each});
        const auto large = results().find({100000, each});
        if (small == results().end() || large == results().end()) continue;
        const double ratio = small->second > 0 ? large->second / small->second : 0.0;
        std::printf("  %-28s 1,000 points %8.3f ms   100,000 points %8.3f ms   ratio %6.1f",
                    each ? "with both plots redrawn:" : "redraws left to coalesce:", small->second,
                    large->second, ratio);
        if (!each) {
            verdict.add(benchverdict::fmt("%.3f ms a point at 100,000 points", large->second),
                        benchverdict::fmt("below %.0f ms", TARGET_MS), large->second < TARGET_MS);
        }
        std::printf("\n");
    }
    verdict.print("I-V tab point slot, redraws left to coalesce", benchverdict::fmt("below %.0f ms a point", TARGET_MS));
    return 0;
}
