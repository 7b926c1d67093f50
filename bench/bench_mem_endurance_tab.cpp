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

#include "bench_verdict.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <qcustomplot.h>

#include "gui/base/settings_store.hpp"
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
constexpr double TARGET_RATIO = 2.0;

QApplication* app() {
    static QApplication* a = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static QTemporaryDir store;
        tamso::detail::SETTINGS_INI = store.filePath(QStringLiteral("settings.ini"));
        static int argc = 1;
        static char name[] = "bench_mem_endurance_tab";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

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

struct Figures {
    double first_us = 0;
    double last_us = 0;
    int first_redraws = 0;  // redraws of the plot within each window
    int last_redraws = 0;
};
Figures& figures() {
    static Figures f;
    return f;
}

void BM_EndurancePointSlot(benchmark::State& state) {
    app();
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        tamso::MemEnduranceTab tab({});
        tab.resize(1280, 800);
        tab.show();
        QCoreApplication::processEvents();
        tab.sb_cycles->setValue(static_cast<int>(N_POINTS));
        if (tab.sb_cycles->value() != N_POINTS) state.SkipWithError("the cycle count does not allow the run");
        tab._clear_for_run();
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        int redraws = 0;
        QObject::connect(tab.plot, &QCustomPlot::afterReplot, &tab, [&redraws] { ++redraws; });
        double first_s = 0, last_s = 0;
        auto window_start = clock::now();
        for (long long k = 0; k < N_POINTS; ++k) {
            if (k == N_POINTS - WINDOW) {
                window_start = clock::now();
                redraws = 0;
            }
            tab._on_point(point_at(k));
            QCoreApplication::processEvents();
            const bool timed = k < WINDOW || k >= N_POINTS - WINDOW;
            if (timed && k % FRAME_POINTS == FRAME_POINTS - 1) tab.axis_i->flush();
            if (k == WINDOW - 1) {
                first_s = std::chrono::duration<double>(clock::now() - window_start).count();
                figures().first_redraws = redraws;
            }
        }
        last_s = std::chrono::duration<double>(clock::now() - window_start).count();
        figures().last_redraws = redraws;
        figures().first_us = first_s / WINDOW * 1e6;
        figures().last_us = last_s / WINDOW * 1e6;
        if (tab._curve_lrs->data()->size() != N_POINTS || tab._curve_hrs->data()->size() != N_POINTS ||
            tab._collected.size() != static_cast<std::size_t>(N_POINTS))
            state.SkipWithError("points lost on the way to the curves");
        tab.hide();
    }
    state.counters["first_us"] = figures().first_us;
    state.counters["last_us"] = figures().last_us;
    state.counters["ratio"] = figures().first_us > 0 ? figures().last_us / figures().first_us : 0.0;
}

BENCHMARK(BM_EndurancePointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures& f = figures();
    benchverdict::Verdict verdict;
    if (f.first_us > 0) {
        const double ratio = f.last_us / f.first_us;
        std::printf("\nOne cycle through the endurance tab's point slot, %lld cycles in all (mean wall time):\n", N_POINTS);
        std::printf("  first %lld cycles %8.2f us (%d redraws)   last %lld cycles %8.2f us (%d redraws)   ratio %5.2f\n",
                    WINDOW, f.first_us, f.first_redraws, WINDOW, f.last_us, f.last_redraws, ratio);
        verdict.add(benchverdict::fmt("last cycles %.2fx the first", ratio), benchverdict::fmt("below %.0fx", TARGET_RATIO),
                    ratio < TARGET_RATIO);
    }
    verdict.print("endurance tab point slot", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
