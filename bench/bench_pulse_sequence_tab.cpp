// The pulse sequence tab's point handling over a long train: 1,000,000 reads
// handed one by one to the tab's point slot (stored, appended to the run's
// curve), with the event loop run after each. Over the first and the last
// 10,000 reads the plot is also fitted and redrawn once every FRAME_POINTS
// reads, as a screen frame's redraw falls when reads come at the fastest
// pulse rate; in between, the reads only build the run up. Printed: the
// mean time of one read over each window, redraws included, and their
// ratio. Target: a ratio below 2.
#include <benchmark/benchmark.h>

#include "bench_verdict.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <qcustomplot.h>

#include "gui/base/settings_store.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"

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
        static char name[] = "bench_pulse_sequence_tab";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

// The read after each pulse of a train of potentiation and depression
// blocks (50 pulses each): the conductance ramps up through one block and
// down through the next, read at 0.1 V with a little reading noise.
tamso::PointRecord read_at(long long k) {
    constexpr long long BLOCK = 50;
    const bool up = (k / BLOCK) % 2 == 0;
    const double x = static_cast<double>(k % BLOCK) / static_cast<double>(BLOCK);
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    const double g = 1e-5 * (1.0 + 9.0 * (up ? x : 1.0 - x)) + 1e-8 * (noise - std::floor(noise) - 0.5);
    return tamso::PointRecord{{"idx", k},       {"label", "p"},     {"v_req", up ? 1.0 : -1.0},
                              {"v_mon", 0.1},   {"i", g * 0.1},     {"g", g}};
}

struct Figures {
    double first_us = 0;
    double last_us = 0;
    int first_redraws = 0;
    int last_redraws = 0;
};
Figures fig;

void BM_PulseSequencePointSlot(benchmark::State& state) {
    app();
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        tamso::PulseSequenceTab tab({});
        tab.resize(1280, 800);
        tab.show();
        QCoreApplication::processEvents();
        // The run's curve as a run of this length makes it: a line alone.
        tab._curve = tab.axis_i->curve(
            {tamso::curve_pen(0), tamso::curve_dots(0, tamso::dot_size_for(N_POINTS)), QString()});
        tab._collected.reserve(static_cast<std::size_t>(N_POINTS));
        int redraws = 0;
        QObject::connect(tab.plot, &QCustomPlot::afterReplot, &tab, [&redraws] { ++redraws; });
        double first_s = 0;
        auto window_start = clock::now();
        for (long long k = 0; k < N_POINTS; ++k) {
            if (k == N_POINTS - WINDOW) {
                window_start = clock::now();
                redraws = 0;
            }
            tab._on_point(read_at(k));
            QCoreApplication::processEvents();
            const bool timed = k < WINDOW || k >= N_POINTS - WINDOW;
            if (timed && k % FRAME_POINTS == FRAME_POINTS - 1) tab.axis_i->flush();
            if (k == WINDOW - 1) {
                first_s = std::chrono::duration<double>(clock::now() - window_start).count();
                fig.first_redraws = redraws;
            }
        }
        const double last_s = std::chrono::duration<double>(clock::now() - window_start).count();
        fig.last_redraws = redraws;
        fig.first_us = first_s / WINDOW * 1e6;
        fig.last_us = last_s / WINDOW * 1e6;
        if (tab._collected.size() != static_cast<std::size_t>(N_POINTS)) state.SkipWithError("reads lost");
        tab.hide();
    }
    state.counters["first_us"] = fig.first_us;
    state.counters["last_us"] = fig.last_us;
    state.counters["ratio"] = fig.first_us > 0 ? fig.last_us / fig.first_us : 0.0;
}

BENCHMARK(BM_PulseSequencePointSlot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures& f = fig;
    benchverdict::Verdict verdict;
    if (f.first_us > 0) {
        const double ratio = f.last_us / f.first_us;
        std::printf("\nOne read through the pulse sequence tab's point slot, %lld reads in all (mean wall time):\n", N_POINTS);
        std::printf("  first %lld reads %8.2f us (%d redraws)   last %lld reads %8.2f us (%d redraws)   ratio %5.2f\n",
                    WINDOW, f.first_us, f.first_redraws, WINDOW, f.last_us, f.last_redraws, ratio);
        verdict.add(benchverdict::fmt("last reads %.2fx the first", ratio), benchverdict::fmt("below %.0fx", TARGET_RATIO),
                    ratio < TARGET_RATIO);
    }
    verdict.print("pulse sequence tab point slot", benchverdict::fmt("below %.0fx", TARGET_RATIO));
    return 0;
}
