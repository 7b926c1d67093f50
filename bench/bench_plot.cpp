// Live plotting cost of a long run: a tab appends one point to its lists and
// hands the whole curve to the plot's log-axis toggle, which redraws it.
// Measured offscreen for a plot that already holds 100,000 points and for
// one of 1,000 (the floor of the same run), on a linear and on a
// logarithmic axis; printed as the time of one append-and-redraw and the
// ratio of the two sizes. Target: a redraw of 100,000 points within one
// frame (16 ms), so that a long run never makes the window lag.
#include <benchmark/benchmark.h>

#include "tab_feed.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "gui/base/plot_style.hpp"

namespace {

constexpr double FRAME_MS = 16.0;

// A current against time with noise and sign changes, as a long I-t run.
double current_at(long long k) {
    const double t = 0.01 * static_cast<double>(k);
    const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
    return 2e-6 * std::sin(0.05 * t) + 1e-8 * (noise - std::floor(noise) - 0.5);
}

// Mean milliseconds of one append-and-redraw, per (points, log axis).
std::map<std::pair<long long, bool>, double>& results() {
    static std::map<std::pair<long long, bool>, double> r;
    return r;
}

void BM_AppendAndRedraw(benchmark::State& state) {
    benchtab::app("bench_plot");
    const long long start_points = state.range(0);
    const bool log_axis = state.range(1) != 0;

    std::unique_ptr<QCustomPlot> pw(tamso::current_plot());
    pw->resize(900, 520);
    pw->show();
    tamso::LogAxisToggle toggle(pw.get(), QStringLiteral("I"), QStringLiteral("bench.current"),
                                QStringLiteral("A"), false, QStringLiteral("{sym} vs t"));
    toggle.checkbox->setChecked(log_axis);
    const int dots = tamso::dot_size_for(start_points);
    QCPCurve* curve = toggle.curve({tamso::curve_pen(0), tamso::curve_dots(0, dots), QString()});

    // What the tab keeps: its own growing lists.
    QVector<double> xs, ys;
    xs.reserve(static_cast<int>(start_points + 100000));
    ys.reserve(static_cast<int>(start_points + 100000));
    long long k = 0;
    for (; k < start_points; ++k) {
        xs << 0.01 * static_cast<double>(k);
        ys << current_at(k);
    }
    toggle.set_data(curve, xs, ys);
    pw->replot(QCustomPlot::rpImmediateRefresh);

    for (auto _ : state) {
        xs << 0.01 * static_cast<double>(k);
        ys << current_at(k);
        ++k;
        toggle.set_data(curve, xs, ys);
        pw->replot(QCustomPlot::rpImmediateRefresh);
    }
    const double ms = pw->replotTime(true);
    benchmark::DoNotOptimize(ms);
    state.counters["points"] = static_cast<double>(start_points);
    state.SetItemsProcessed(state.iterations());
    pw->hide();
}

BENCHMARK(BM_AppendAndRedraw)
    ->ArgsProduct({{1000, 100000}, {0, 1}})
    ->ArgNames({"points", "log"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// A long run fed to the plot as it arrives: 1,000,000 points appended one at
// a time, the event loop turning after each (as each point is one queued
// signal), so the plot fits and redraws once a frame as the window would.
// The cost a point of the first 10,000 is the floor; that of the last
// 10,000, when the curve holds almost a million, is set against it.
struct LongFeed {
    double first_us = 0, last_us = 0;
    long long frames = 0;
};
std::map<bool, LongFeed>& long_feeds() {
    static std::map<bool, LongFeed> r;
    return r;
}

void BM_AppendOneAtATime(benchmark::State& state) {
    benchtab::app("bench_plot");
    const bool log_axis = state.range(0) != 0;
    // BENCH_FEED_POINTS shortens the feed for a quick look.
    const long long TOTAL = qEnvironmentVariableIsSet("BENCH_FEED_POINTS")
                                ? std::max(20000LL, qEnvironmentVariable("BENCH_FEED_POINTS").toLongLong())
                                : 1000000LL;
    constexpr long long WINDOW = 10000;
    for (auto _ : state) {
        std::unique_ptr<QCustomPlot> pw(tamso::current_plot());
        pw->resize(900, 520);
        pw->show();
        tamso::LogAxisToggle toggle(pw.get(), QStringLiteral("I"), QStringLiteral("bench.feed"),
                                    QStringLiteral("A"), log_axis, QStringLiteral("{sym} vs t"));
        QCPCurve* curve = toggle.curve({tamso::curve_pen(0), std::nullopt, QString()});
        long long frames = 0;
        QObject::connect(pw.get(), &QCustomPlot::afterReplot, [&] { ++frames; });
        using Clock = std::chrono::steady_clock;
        Clock::time_point t0;
        double first = 0, last = 0;
        for (long long k = 0; k < TOTAL; ++k) {
            if (k == 0 || k == TOTAL - WINDOW) t0 = Clock::now();
            toggle.append(curve, 0.001 * static_cast<double>(k), current_at(k));
            QCoreApplication::processEvents();
            if (k == WINDOW - 1) first = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (k == TOTAL - 1) last = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }
        toggle.flush();
        QCoreApplication::processEvents();
        LongFeed& f = long_feeds()[log_axis];
        f.first_us = first / WINDOW;
        f.last_us = last / WINDOW;
        f.frames = frames;
        state.counters["first_us"] = f.first_us;
        state.counters["last_us"] = f.last_us;
        state.counters["ratio"] = f.last_us / f.first_us;
        pw->hide();
    }
}

BENCHMARK(BM_AppendOneAtATime)->Arg(0)->Arg(1)->ArgName("log")->Iterations(1)->Unit(benchmark::kSecond);

// One redraw of a long curve that the axes show whole, as every frame of a
// live run draws it: 10,000 points (the floor) and 1,000,000. The redraw
// goes through the curve's summaries, so its cost follows the plot's width,
// not the number of points (the ratio is the target: below 2).
std::map<long long, double>& redraws() {
    static std::map<long long, double> r;
    return r;
}

void BM_RedrawWholeCurve(benchmark::State& state) {
    benchtab::app("bench_plot");
    const long long n = state.range(0);
    std::unique_ptr<QCustomPlot> pw(tamso::current_plot());
    pw->resize(900, 520);
    pw->show();
    tamso::LogAxisToggle toggle(pw.get(), QStringLiteral("I"), QStringLiteral("bench.redraw"),
                                QStringLiteral("A"), false, QStringLiteral("{sym} vs t"));
    QCPCurve* curve = toggle.curve({tamso::curve_pen(0), std::nullopt, QString()});
    // The same picture at both lengths: one slow swing over the run, with
    // noise, on the same time axis.
    for (long long k = 0; k < n; ++k) {
        const double t = 1000.0 * static_cast<double>(k) / static_cast<double>(n);
        const double noise = std::sin(12.9898 * static_cast<double>(k)) * 43758.5453;
        toggle.append(curve, t, 2e-6 * std::sin(0.005 * t) + 1e-8 * (noise - std::floor(noise) - 0.5));
    }
    toggle.flush();
    pw->replot(QCustomPlot::rpImmediateRefresh);
    using Clock = std::chrono::steady_clock;
    double total_us = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pw->replot(QCustomPlot::rpImmediateRefresh);
        total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    redraws()[n] = total_us / static_cast<double>(state.iterations());
    state.counters["redraw_us"] = redraws()[n];
    pw->hide();
}

BENCHMARK(BM_RedrawWholeCurve)->Arg(10000)->Arg(1000000)->ArgName("points")->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The I-V tab's two plots while a fast sweep grows: one on a linear and one
// on a logarithmic current axis, a 2001-point sweep from 0 V to 2 V across
// 1 kOhm (what the simulated instrument answers) appended point by point
// and fitted and redrawn every ten points, as the window's frame clock
// does. Printed: the
// window thread's CPU time of one fit-and-redraw of both plots, the drawing
// a live sweep costs every frame.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e6 * static_cast<double>(ts.tv_sec) + 1e-3 * static_cast<double>(ts.tv_nsec);
}

double& growing_sweep_us() {
    static double us = 0;
    return us;
}

void BM_GrowingSweepRedraw(benchmark::State& state) {
    benchtab::app("bench_plot");
    constexpr int POINTS = 2001;
    const int every = static_cast<int>(state.range(0));
    std::unique_ptr<QCustomPlot> lin(tamso::current_plot()), lg(tamso::current_plot());
    std::vector<std::unique_ptr<tamso::LogAxisToggle>> toggles;
    for (QCustomPlot* pw : {lin.get(), lg.get()}) {
        tamso::frame_plot(pw, QStringLiteral("V (V)"));
        pw->resize(700, 340);
        pw->show();
    }
    toggles.push_back(std::make_unique<tamso::LogAxisToggle>(lin.get(), QStringLiteral("I"), QStringLiteral("bench.iv.lin"),
                                                             QStringLiteral("A"), false, QStringLiteral("{sym} vs V")));
    toggles.push_back(std::make_unique<tamso::LogAxisToggle>(lg.get(), QStringLiteral("I"), QStringLiteral("bench.iv.log"),
                                                             QStringLiteral("A"), true, QStringLiteral("{sym} vs V")));
    toggles[0]->checkbox->setChecked(false);
    toggles[1]->checkbox->setChecked(true);
    QCoreApplication::processEvents();
    double cpu_us = 0;
    long long redraws = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& t : toggles) t->clear();
        QCPCurve* a = toggles[0]->curve({tamso::curve_pen(0), std::nullopt, QStringLiteral("sweep 1")});
        QCPCurve* b = toggles[1]->curve({tamso::curve_pen(0), std::nullopt, QString()});
        QCoreApplication::processEvents();
        state.ResumeTiming();
        for (int k = 0; k < POINTS; ++k) {
            const double v = 0.001 * k;
            const double i = v / 1e3;
            toggles[0]->append(a, v, i);
            toggles[1]->append(b, v, i);
            if ((k + 1) % every == 0 || k + 1 == POINTS) {
                const double t0 = thread_cpu_us();
                toggles[0]->flush();
                toggles[1]->flush();
                cpu_us += thread_cpu_us() - t0;
                ++redraws;
                // The widgets painted from their buffers, outside the count.
                QCoreApplication::processEvents();
            }
        }
    }
    growing_sweep_us() = redraws > 0 ? cpu_us / static_cast<double>(redraws) : 0.0;
    state.counters["redraw_cpu_us"] = growing_sweep_us();
    for (auto& t : toggles) t.reset();
}

BENCHMARK(BM_GrowingSweepRedraw)->Arg(10)->ArgName("every")->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Collects the mean time per iteration of each run for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const auto points = r.counters.find("points");
            if (points == r.counters.end()) continue;
            const bool log_axis = r.benchmark_name().find("log:1") != std::string::npos;
            const double ms = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(r.time_unit) /
                              benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond);
            results()[{static_cast<long long>(points->second.value), log_axis}] = ms;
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

    benchverdict::Verdict verdict;
    std::printf("\nOne append and redraw (mean wall time):\n");
    for (const bool log_axis : {false, true}) {
        const auto small = results().find({1000, log_axis});
        const auto large = results().find({100000, log_axis});
        if (small == results().end() || large == results().end()) continue;
        const double ratio = small->second > 0 ? large->second / small->second : 0.0;
        std::printf("  %-6s axis:   1,000 points %8.3f ms   100,000 points %8.3f ms   ratio %6.1f   "
                    "target < %.0f ms: %s\n",
                    log_axis ? "log" : "linear", small->second, large->second, ratio, FRAME_MS,
                    large->second < FRAME_MS ? "met" : "not met");
        verdict.add(benchverdict::fmt("%s axis %.3f ms at 100,000 points", log_axis ? "log" : "linear", large->second),
                    benchverdict::fmt("below %.0f ms", FRAME_MS), large->second < FRAME_MS);
    }
    std::printf("\nA long feed of points appended one at a time (event loop after each point):\n");
    for (const auto& [log_axis, f] : long_feeds()) {
        const double ratio = f.first_us > 0 ? f.last_us / f.first_us : 0.0;
        std::printf("  %-6s axis: first 10,000 %.2f us a point (floor), last 10,000 %.2f us a point, "
                    "ratio %.2f (target below 2: %s), %lld redraws\n",
                    log_axis ? "log" : "linear", f.first_us, f.last_us, ratio, ratio < 2.0 ? "met" : "not met",
                    f.frames);
        verdict.add(benchverdict::fmt("%s feed %.2fx", log_axis ? "log" : "linear", ratio), "below 2x", ratio < 2.0);
    }
    const auto small = redraws().find(10000);
    const auto large = redraws().find(1000000);
    if (small != redraws().end() && large != redraws().end() && small->second > 0) {
        verdict.add(benchverdict::fmt("whole-curve redraw %.2fx", large->second / small->second), "below 2x",
                    large->second / small->second < 2.0);
        std::printf("\nOne redraw of a whole curve: 10,000 points %.0f us (floor), 1,000,000 points %.0f us, "
                    "ratio %.2f (target below 2: %s)\n",
                    small->second, large->second, large->second / small->second,
                    large->second / small->second < 2.0 ? "met" : "not met");
    }
    if (growing_sweep_us() > 0)
        std::printf("\nA growing 2001-point I-V sweep on a linear and a log plot: one fit and redraw of both "
                    "%.0f us of CPU\n",
                    growing_sweep_us());
    verdict.print("live plotting", benchverdict::fmt("below %.0f ms a redraw", FRAME_MS));
    return 0;
}
