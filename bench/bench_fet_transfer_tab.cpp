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

#include "tab_feed.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include <qcustomplot.h>

#include "driver/smu_driver.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_fet_transfer.hpp"
#include "sim_instrument.hpp"

namespace {

constexpr long long N_POINTS = 1'000'000;
constexpr long long WINDOW = 10'000;
constexpr long long FRAME_POINTS = 9;
constexpr benchtab::Feed FEED{N_POINTS, WINDOW, FRAME_POINTS};
constexpr double TARGET_RATIO = 2.0;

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

std::optional<benchtab::Figures> g_figures;

void BM_FETTransferPointSlot(benchmark::State& state) {
    benchtab::app("bench_fet_transfer_tab");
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
        g_figures = benchtab::feed(
            FEED, tab.plot_id, [&](long long k) { tab._on_point(point_at(k)); },
            [&] {
                tab.axis_id->flush();
                tab.axis_ig->flush();
                // The plots are painted in the event loop's next turn: part of the redraw.
                QCoreApplication::processEvents();
            });
        if (tab._items.size() != 1 || tab._items[0].first->data()->size() != N_POINTS ||
            tab._items[0].second->data()->size() != N_POINTS)
            state.SkipWithError("points lost on the way to the curves");
        tab.hide();
        session->close();
    }
    if (g_figures) {
        state.counters["first_us"] = g_figures->first.slot_us;
        state.counters["last_us"] = g_figures->last.slot_us;
        state.counters["ratio"] = g_figures->first.slot_us > 0 ? g_figures->last.slot_us / g_figures->first.slot_us : 0.0;
    }
}

BENCHMARK(BM_FETTransferPointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchverdict::Verdict verdict;
    if (g_figures && g_figures->first.slot_us > 0) {
        const benchtab::Span& first = g_figures->first;
        const benchtab::Span& last = g_figures->last;
        const double ratio = last.slot_us / first.slot_us;
        std::printf("\nOne point through the FET transfer tab's point slot, %lld points of one sweep (mean wall time):\n",
                    N_POINTS);
        std::printf("  slot: first %lld points %8.2f us   last %lld points %8.2f us   ratio %5.2f\n", WINDOW, first.slot_us,
                    WINDOW, last.slot_us, ratio);
        std::printf("  one frame's redraw of both plots: first %8.2f ms (%d redraws)   last %8.2f ms (%d redraws)\n",
                    first.redraw_ms, first.redraws, last.redraw_ms, last.redraws);
        verdict.add(benchverdict::fmt("last points %.2fx the first", ratio),
                    benchverdict::fmt("below %.0fx", TARGET_RATIO), ratio < TARGET_RATIO);
    }
    verdict.print("FET transfer tab point slot", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
