// What the tab benchmarks share: the offscreen application, the loop that
// feeds a long run's points one by one to a tab's point slot with the plot's
// frame redraws over a first and a last window, and the figures they print.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <optional>

#include <qcustomplot.h>

#include "bench_verdict.hpp"
#include "gui/base/settings_store.hpp"

namespace benchtab {

// The application of a tab benchmark: offscreen unless a platform is set,
// its settings in a folder of its own.
inline QApplication* app(const char* name) {
    static QApplication* a = [name] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static QTemporaryDir store;
        tamso::detail::SETTINGS_INI = store.filePath(QStringLiteral("settings.ini"));
        static int argc = 1;
        static char* argv[] = {const_cast<char*>(name), nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

// The tab at a window's size, shown and laid out.
inline void show(QWidget& tab) {
    tab.resize(1280, 800);
    tab.show();
    QCoreApplication::processEvents();
}

// Runs the registered benchmarks; false when the command line was not understood.
inline bool run_benchmarks(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

struct Feed {
    long long points = 0;        // in all
    long long window = 0;        // the first and the last this many are timed
    long long frame_points = 0;  // within the windows, a frame's redraw after every this many; 0: none
};

// One timed window.
struct Span {
    double wall_us = 0;   // a point's mean wall time, redraws included
    double slot_us = 0;   // a point's mean time through the slot and the event loop, redraws left out
    double redraw_ms = 0; // a frame's redraw, mean
    int redraws = 0;      // replots of the counted plot
};

struct Figures {
    Span first, last;
    double ratio() const { return first.wall_us > 0 ? last.wall_us / first.wall_us : 0.0; }
};

// Feeds points 0 .. f.points-1: `point(k)` hands the k-th to the tab, then
// the event loop runs; within the first and the last window `redraw()` (the
// plots fitted and drawn, as a screen frame does) follows every
// f.frame_points-th point. `counted` is the plot whose replots are counted.
template <class Point, class Redraw>
Figures feed(const Feed& f, QCustomPlot* counted, Point&& point, Redraw&& redraw) {
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    int redraws = 0;
    const auto counting =
        counted ? QObject::connect(counted, &QCustomPlot::afterReplot, [&redraws] { ++redraws; }) : QMetaObject::Connection();
    Figures out;
    double slot_s = 0, redraw_s = 0;
    int frames = 0;
    auto window_start = clock::now();
    auto span = [&] {
        const double n = static_cast<double>(f.window);
        return Span{seconds(clock::now() - window_start) / n * 1e6, slot_s / n * 1e6,
                    frames ? redraw_s / frames * 1e3 : 0.0, redraws};
    };
    for (long long k = 0; k < f.points; ++k) {
        if (k == f.points - f.window) {
            window_start = clock::now();
            slot_s = redraw_s = 0;
            frames = redraws = 0;
        }
        const bool timed = k < f.window || k >= f.points - f.window;
        const auto t0 = timed ? clock::now() : clock::time_point();
        point(k);
        QCoreApplication::processEvents();
        if (timed) {
            const auto t1 = clock::now();
            slot_s += seconds(t1 - t0);
            if (f.frame_points > 0 && k % f.frame_points == f.frame_points - 1) {
                redraw();
                redraw_s += seconds(clock::now() - t1);
                ++frames;
            }
        }
        if (k == f.window - 1) out.first = span();
    }
    out.last = span();
    QObject::disconnect(counting);
    return out;
}

inline void set_counters(benchmark::State& state, const Figures& f) {
    state.counters["first_us"] = f.first.wall_us;
    state.counters["last_us"] = f.last.wall_us;
    state.counters["ratio"] = f.ratio();
}

// The two windows' wall time a point and their ratio against `target`,
// printed under `heading` ("One point through the I-t tab's point slot"),
// then the verdict line for `title`.
inline void print_ratio(const char* title, const char* heading, const char* unit, const Feed& feed,
                        const std::optional<Figures>& f, double target) {
    benchverdict::Verdict verdict;
    if (f && f->first.wall_us > 0) {
        const double ratio = f->ratio();
        std::printf("\n%s, %lld %s in all (mean wall time):\n", heading, feed.points, unit);
        std::printf("  first %lld %s %8.2f us (%d redraws)   last %lld %s %8.2f us (%d redraws)   ratio %5.2f\n",
                    feed.window, unit, f->first.wall_us, f->first.redraws, feed.window, unit, f->last.wall_us,
                    f->last.redraws, ratio);
        verdict.add(benchverdict::fmt("last %s %.2fx the first", unit, ratio), benchverdict::fmt("below %.0fx", target),
                    ratio < target);
    }
    verdict.print(title, benchverdict::fmt("below %.0fx", target));
}

}  // namespace benchtab
