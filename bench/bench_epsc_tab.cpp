// The EPSC/PPF tab's point handling over one long trace: 1,000,000 points
// handed one by one to the tab's point slot (stored, appended to the trace
// curve, the progress bar and the status moved on), with the event loop run
// after each. Over the first and the last 10,000 points the
// plot is also fitted and redrawn once every FRAME_POINTS points, as a
// screen frame's redraw falls when points come at the fastest read rate
// (about 1.75 ms a read, 16 ms a frame); in between, the points only build
// the run up. Printed: the mean time of one point over each window, redraws
// included, and their ratio. Target: a ratio below 2, so that a day-long
// run handles its last points about as fast as its first and never queues
// them behind the plot.
#include <benchmark/benchmark.h>

#include "bench_verdict.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <qcustomplot.h>

#include "gui/base/settings_store.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_synaptic_epsc_ppf.hpp"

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
        static char name[] = "bench_epsc_tab";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

// One long EPSC/PPF trace on 5 ms ticks: a drain current of 1 µA, a pulse
// pair from 3 s that lifts it by 3 µA, then the facilitation decaying back
// over minutes, with a little reading noise.
tamso::PointRecord point_at(long long k) {
    const double t = 0.005 * static_cast<double>(k);
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    const bool pulse = (t >= 3.0 && t < 3.1) || (t >= 3.2 && t < 3.3);
    const double decay = t >= 3.3 ? 2e-6 * std::exp(-(t - 3.3) / 50.0) : 0.0;
    const double i = 1e-6 + (pulse ? 3e-6 : decay) + 1e-9 * (noise - std::floor(noise) - 0.5);
    return tamso::PointRecord{{"dt", 0.1}, {"t", t}, {"level", pulse ? 1.0 : 0.0}, {"i", i}};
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

void BM_EpscTracePointSlot(benchmark::State& state) {
    app();
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        tamso::LogPanel log;
        tamso::SynapticEpscPpfTab tab(&log);
        tab.resize(1280, 800);
        tab.show();
        QCoreApplication::processEvents();
        tab.params = tamso::RunParams{{"width", 0.1}, {"duration", 0.005 * static_cast<double>(N_POINTS)}};
        tab._on_run_started(0, 0.1, {3.0}, N_POINTS);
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
        if (tab.curve->data()->size() != N_POINTS) state.SkipWithError("points lost on the way to the curve");
        tab.hide();
    }
    state.counters["first_us"] = figures().first_us;
    state.counters["last_us"] = figures().last_us;
    state.counters["ratio"] = figures().first_us > 0 ? figures().last_us / figures().first_us : 0.0;
}

BENCHMARK(BM_EpscTracePointSlot)->Iterations(1)->Unit(benchmark::kSecond);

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
        std::printf("\nOne point through the EPSC/PPF tab's trace point slot, %lld points in all (mean wall time):\n", N_POINTS);
        std::printf("  first %lld points %8.2f us (%d redraws)   last %lld points %8.2f us (%d redraws)   ratio %5.2f\n",
                    WINDOW, f.first_us, f.first_redraws, WINDOW, f.last_us, f.last_redraws, ratio);
        verdict.add(benchverdict::fmt("last points %.2fx the first", ratio), benchverdict::fmt("below %.0fx", TARGET_RATIO),
                    ratio < TARGET_RATIO);
    }
    verdict.print("EPSC/PPF tab trace point slot", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
