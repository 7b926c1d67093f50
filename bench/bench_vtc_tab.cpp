// The VTC tab's point slot over a long sweep out and back (20,000 set-points
// in all, 200 times the default run): each point stored, appended to its
// sweep's V_out curve and given one gain point, with the event loop run
// after each. Over the first and the last 2,000 points the plots are also
// fitted and redrawn once every FRAME_POINTS points, as a screen frame's
// redraw falls when searches come fast. Printed: the mean time of one point
// over each window, redraws included, and their ratio. Target: a ratio below
// 2, so that the end of a long sweep is drawn about as fast as its start.
#include <benchmark/benchmark.h>

#include "bench_verdict.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <qcustomplot.h>

#include "gui/base/settings_store.hpp"
#include "gui/tabs/module_vtc.hpp"

namespace {

constexpr long long N_POINTS = 20'000;
constexpr long long WINDOW = 2'000;
constexpr long long FRAME_POINTS = 9;
constexpr double TARGET_RATIO = 2.0;

QApplication* app() {
    static QApplication* a = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static QTemporaryDir store;
        tamso::detail::SETTINGS_INI = store.filePath(QStringLiteral("settings.ini"));
        static int argc = 1;
        static char name[] = "bench_vtc_tab";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

// A 5 V inverter switching at 2.5 V, swept 0 to 5 V and back; every tenth
// hundredth search left empty.
tamso::PointRecord point_at(long long k) {
    const long long half = N_POINTS / 2;
    const long long j = k < half ? k : N_POINTS - 1 - k;
    const double vin = 5.0 * static_cast<double>(j) / static_cast<double>(half - 1);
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

void BM_VTCPointSlot(benchmark::State& state) {
    app();
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        tamso::VTCTab tab({});
        tab.resize(1280, 800);
        tab.show();
        QCoreApplication::processEvents();
        int redraws = 0;
        QObject::connect(tab.plot_vtc, &QCustomPlot::afterReplot, &tab, [&redraws] { ++redraws; });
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
            if (timed && k % FRAME_POINTS == FRAME_POINTS - 1) {
                tab.axis_vtc->flush();
                tab.axis_gain->flush();
            }
            if (k == WINDOW - 1) {
                first_s = std::chrono::duration<double>(clock::now() - window_start).count();
                figures().first_redraws = redraws;
            }
        }
        last_s = std::chrono::duration<double>(clock::now() - window_start).count();
        figures().last_redraws = redraws;
        figures().first_us = first_s / WINDOW * 1e6;
        figures().last_us = last_s / WINDOW * 1e6;
        if (tab._collected.size() != static_cast<std::size_t>(N_POINTS))
            state.SkipWithError("points lost on the way to the tab");
        tab.hide();
    }
    state.counters["first_us"] = figures().first_us;
    state.counters["last_us"] = figures().last_us;
    state.counters["ratio"] = figures().first_us > 0 ? figures().last_us / figures().first_us : 0.0;
}

BENCHMARK(BM_VTCPointSlot)->Iterations(1)->Unit(benchmark::kSecond);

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
        std::printf("\nOne point through the VTC tab's point slot, %lld points in all (mean wall time):\n", N_POINTS);
        std::printf("  first %lld points %8.2f us (%d redraws)   last %lld points %8.2f us (%d redraws)   ratio %5.2f\n",
                    WINDOW, f.first_us, f.first_redraws, WINDOW, f.last_us, f.last_redraws, ratio);
        verdict.add(benchverdict::fmt("last points %.2fx the first", ratio), benchverdict::fmt("below %.0fx", TARGET_RATIO),
                    ratio < TARGET_RATIO);
    }
    verdict.print("VTC tab point slot", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
