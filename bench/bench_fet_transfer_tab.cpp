// The FET transfer tab's point handling over the longest gate sweep a run
// may hold: 1,000,000 points of one drain bias handed one by one to the
// tab's point slot (stored, appended to both panes' curves), with the event
// loop run after each. Over the first and the last 10,000 points both plots
// are also fitted and redrawn once every FRAME_POINTS points, as a screen
// frame's redraw falls at the fastest read rate; in between, the points
// only build the sweep up. Printed, over each window: the mean time of one
// point through the slot (the event loop included, the redraws not), and
// their ratio; and the mean time of one frame's redraw of both plots.
// Target: a slot ratio below 2, so that a point late in a long sweep costs
// about what an early one does (the curve is appended to, never handed over
// whole). The redraw of a curve grows with its length; its figure says how
// much of a 16 ms frame a sweep of that many points takes.
#include <benchmark/benchmark.h>

#include "bench_verdict.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include <qcustomplot.h>

#include "driver/smu_driver.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_fet_transfer.hpp"
#include "sim_instrument.hpp"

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
        static char name[] = "bench_fet_transfer_tab";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

// A gate sweep of 10 µV steps over a square-law transistor at 1 V drain,
// with a little gate leakage of either sign.
tamso::PointRecord point_at(long long k) {
    const double vgs = 1e-5 * static_cast<double>(k);
    const double over = std::max(0.0, vgs - 1.0);
    const double ids = 1e-3 * over * over + 1e-12;
    const double ig = 1e-12 * std::sin(0.001 * static_cast<double>(k));
    return tamso::PointRecord{{"vds_idx", 0},     {"vds", 1.0},       {"vds_mon", 0.9999}, {"idx", k},
                              {"vgs_set", vgs},   {"vgs_mon", vgs},   {"ids", ids},        {"ig", ig}};
}

struct Figures {
    double first_us = 0;
    double last_us = 0;
    double first_redraw_ms = 0;
    double last_redraw_ms = 0;
    int first_redraws = 0;  // redraws of the Ids plot within each window
    int last_redraws = 0;
};
Figures& figures() {
    static Figures f;
    return f;
}

void BM_FETTransferPointSlot(benchmark::State& state) {
    app();
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        tamso::sim::SimInstrument sim;
        auto session = std::make_shared<tamso::TamsoSession>(sim.port());
        tamso::LogPanel log;
        tamso::FETTransferTab tab(&log);
        tab.resize(1280, 800);
        tab.show();
        tab.set_drivers({std::make_shared<tamso::DriverVSMU>(session, 1), std::make_shared<tamso::DriverVSMU>(session, 2)});
        tab.cb_autosave->setChecked(false);
        // A run made and held at its start: the worker carries the run's
        // one drain bias, nothing is sent to the instrument.
        QObject::connect(&tab, &tamso::MeasurementTab::measurement_started, &tab,
                         [&tab] { tab.refuse_start(QStringLiteral("held for the benchmark")); });
        tab.on_run();
        QCoreApplication::processEvents();
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        int redraws = 0;
        QObject::connect(tab.plot_id, &QCustomPlot::afterReplot, &tab, [&redraws] { ++redraws; });
        double slot_s = 0, redraw_s = 0;
        int frames = 0;
        for (long long k = 0; k < N_POINTS; ++k) {
            if (k == N_POINTS - WINDOW) {
                slot_s = redraw_s = 0;
                frames = redraws = 0;
            }
            const bool timed = k < WINDOW || k >= N_POINTS - WINDOW;
            const auto t0 = clock::now();
            tab._on_point(point_at(k));
            QCoreApplication::processEvents();
            const auto t1 = clock::now();
            if (timed) slot_s += std::chrono::duration<double>(t1 - t0).count();
            if (timed && k % FRAME_POINTS == FRAME_POINTS - 1) {
                tab.axis_id->flush();
                tab.axis_ig->flush();
                // The plots are painted in the event loop's next turn: part of the redraw.
                QCoreApplication::processEvents();
                redraw_s += std::chrono::duration<double>(clock::now() - t1).count();
                ++frames;
            }
            if (k == WINDOW - 1) {
                figures().first_us = slot_s / WINDOW * 1e6;
                figures().first_redraw_ms = frames ? redraw_s / frames * 1e3 : 0.0;
                figures().first_redraws = redraws;
            }
        }
        figures().last_us = slot_s / WINDOW * 1e6;
        figures().last_redraw_ms = frames ? redraw_s / frames * 1e3 : 0.0;
        figures().last_redraws = redraws;
        if (tab._items.size() != 1 || tab._items[0].first->data()->size() != N_POINTS ||
            tab._items[0].second->data()->size() != N_POINTS)
            state.SkipWithError("points lost on the way to the curves");
        tab.hide();
        session->close();
    }
    state.counters["first_us"] = figures().first_us;
    state.counters["last_us"] = figures().last_us;
    state.counters["ratio"] = figures().first_us > 0 ? figures().last_us / figures().first_us : 0.0;
}

BENCHMARK(BM_FETTransferPointSlot)->Iterations(1)->Unit(benchmark::kSecond);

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
        std::printf("\nOne point through the FET transfer tab's point slot, %lld points of one sweep (mean wall time):\n",
                    N_POINTS);
        std::printf("  slot: first %lld points %8.2f us   last %lld points %8.2f us   ratio %5.2f\n", WINDOW, f.first_us,
                    WINDOW, f.last_us, ratio);
        std::printf("  one frame's redraw of both plots: first %8.2f ms (%d redraws)   last %8.2f ms (%d redraws)\n",
                    f.first_redraw_ms, f.first_redraws, f.last_redraw_ms, f.last_redraws);
        verdict.add(benchverdict::fmt("last points %.2fx the first", ratio),
                    benchverdict::fmt("below %.0fx", TARGET_RATIO), ratio < TARGET_RATIO);
    }
    verdict.print("FET transfer tab point slot", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
