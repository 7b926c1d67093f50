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

#include "bench_verdict.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <qcustomplot.h>

#include "gui/base/settings_store.hpp"
#include "gui/tabs/module_vsense.hpp"

namespace {

constexpr long long N_POINTS = 1'000'000;
constexpr long long WINDOW = 10'000;
constexpr long long FRAME_POINTS = 9;
constexpr double TARGET_RATIO = 2.0;

QApplication* app() {
    static QApplication* a = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static QTemporaryDir store;
        tamso::detail::SETTINGS_INI = store.filePath(QStringLiteral("settings.ini"));
        static int argc = 1;
        static char name[] = "bench_vsense_tab";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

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

struct Figures {
    double first_us = 0;
    double last_us = 0;
    int first_redraws = 0;
    int last_redraws = 0;
};
Figures& figures() {
    static Figures f;
    return f;
}

void BM_VSensePointSlot(benchmark::State& state) {
    app();
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        tamso::VSenseTab tab({});
        tab.resize(1280, 800);
        tab.show();
        QCoreApplication::processEvents();
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        int redraws = 0;
        QObject::connect(tab.plot_v, &QCustomPlot::afterReplot, &tab, [&redraws] { ++redraws; });
        double first_s = 0;
        auto window_start = clock::now();
        for (long long k = 0; k < N_POINTS; ++k) {
            if (k == N_POINTS - WINDOW) {
                window_start = clock::now();
                redraws = 0;
            }
            tab._on_point(reading_at(k));
            QCoreApplication::processEvents();
            const bool timed = k < WINDOW || k >= N_POINTS - WINDOW;
            if (timed && k % FRAME_POINTS == FRAME_POINTS - 1) {
                tab.axis_v->flush();
                tab.axis_r->flush();
            }
            if (k == WINDOW - 1) {
                first_s = std::chrono::duration<double>(clock::now() - window_start).count();
                figures().first_redraws = redraws;
            }
        }
        const double last_s = std::chrono::duration<double>(clock::now() - window_start).count();
        figures().last_redraws = redraws;
        figures().first_us = first_s / WINDOW * 1e6;
        figures().last_us = last_s / WINDOW * 1e6;
        if (tab._collected.size() != static_cast<std::size_t>(N_POINTS)) state.SkipWithError("readings lost");
        tab.hide();
    }
    state.counters["first_us"] = figures().first_us;
    state.counters["last_us"] = figures().last_us;
    state.counters["ratio"] = figures().first_us > 0 ? figures().last_us / figures().first_us : 0.0;
}

BENCHMARK(BM_VSensePointSlot)->Iterations(1)->Unit(benchmark::kSecond);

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
        std::printf("\nOne reading through the V-sense tab's point slot, %lld readings in all (mean wall time):\n", N_POINTS);
        std::printf("  first %lld readings %8.2f us (%d redraws)   last %lld readings %8.2f us (%d redraws)   ratio %5.2f\n",
                    WINDOW, f.first_us, f.first_redraws, WINDOW, f.last_us, f.last_redraws, ratio);
        verdict.add(benchverdict::fmt("last readings %.2fx the first", ratio), benchverdict::fmt("below %.0fx", TARGET_RATIO),
                    ratio < TARGET_RATIO);
    }
    verdict.print("V-sense tab point slot", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
