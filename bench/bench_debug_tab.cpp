// The Debug tab's auto-read over a long session: readings handed one by one
// to the tab's point slot at the auto-read's 200 ms spacing, each drawn
// before the next (its frame falls between two readings). After
// the first 500 readings the plot window is full and each reading drops the
// oldest point. Printed: the mean time of one reading over the first and the
// last third of the readings, and their ratio. Target: a ratio below 2, so that an
// auto-read left on for days handles its readings as fast as at the start.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <qcustomplot.h>

#include "bench_verdict.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_debug.hpp"

namespace {

// 3,000 readings (a reading costs a whole redraw, some 10 ms: the default
// run stays within a minute), or BENCH_DEBUG_READINGS; the first and the last
// third are compared, the last one long past the plot's 500-point window.
long long n_readings() {
    const char* env = std::getenv("BENCH_DEBUG_READINGS");
    const long long n = env ? std::atoll(env) : 3'000;
    return n >= 1'500 ? n : 3'000;
}
long long window_of(long long n) { return n / 3; }
constexpr double TARGET_RATIO = 2.0;

QApplication* app() {
    static QApplication* a = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static QTemporaryDir store;
        tamso::detail::SETTINGS_INI = store.filePath(QStringLiteral("settings.ini"));
        static int argc = 1;
        static char name[] = "bench_debug_tab";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

struct Figures {
    double first_us = 0;
    double last_us = 0;
};
Figures& figures() {
    static Figures f;
    return f;
}

void BM_DebugAutoRead(benchmark::State& state) {
    app();
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        tamso::LogPanel log;
        tamso::DebugTab tab(&log);
        tab.resize(1280, 800);
        tab.show();
        QCoreApplication::processEvents();
        const long long N_READINGS = n_readings(), WINDOW = window_of(N_READINGS);
        double first_s = 0;
        auto window_start = clock::now();
        for (long long k = 0; k < N_READINGS; ++k) {
            if (k == N_READINGS - WINDOW) window_start = clock::now();
            const double t = 0.2 * static_cast<double>(k);
            const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
            const double v = 0.5 + 1e-4 * (noise - std::floor(noise) - 0.5);
            tab._plot_reading(0, t, v, v / 1e3);
            // Readings 200 ms apart: each one's frame comes before the next.
            tab.axis_v->flush();
            tab.axis_i->flush();
            QCoreApplication::processEvents();
            if (k == WINDOW - 1) first_s = std::chrono::duration<double>(clock::now() - window_start).count();
        }
        const double last_s = std::chrono::duration<double>(clock::now() - window_start).count();
        figures().first_us = first_s / WINDOW * 1e6;
        figures().last_us = last_s / WINDOW * 1e6;
        if (tab.t_data[0].size() != static_cast<std::size_t>(tamso::PLOT_MAX_POINTS) ||
            tab.curve_v[0]->data()->size() != tamso::PLOT_MAX_POINTS)
            state.SkipWithError("the plot window does not hold its 500 points");
        tab.hide();
    }
    state.counters["first_us"] = figures().first_us;
    state.counters["last_us"] = figures().last_us;
    state.counters["ratio"] = figures().first_us > 0 ? figures().last_us / figures().first_us : 0.0;
}

BENCHMARK(BM_DebugAutoRead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures& f = figures();
    benchverdict::Verdict verdict;
    if (f.first_us > 0) {
        const long long n = n_readings(), w = window_of(n);
        const double ratio = f.last_us / f.first_us;
        std::printf("\nOne reading through the Debug tab's point slot, %lld readings 200 ms apart (mean wall time):\n",
                    n);
        std::printf("  first %lld readings %8.2f us   last %lld readings %8.2f us\n", w, f.first_us, w, f.last_us);
        verdict.add(benchverdict::fmt("last readings %.2fx the first", ratio),
                    benchverdict::fmt("below %.0fx", TARGET_RATIO), ratio < TARGET_RATIO);
    }
    verdict.print("Debug tab auto-read over a long session", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
