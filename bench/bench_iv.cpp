// Points per second of an I-V sweep at the shortest integration time (NPLC
// 0.01, autozero off) against the simulated instrument, beside the floor of
// bare read_iv round trips measured in the same run.
//
// Every pair measures, one after the other and each on a simulated
// instrument and session of its own: one sweep through the engine inside
// the run wrapper, then as many bare read_iv round trips, then as many
// set-and-read pairs (the two commands a sweep point cannot do without).
// Interleaving keeps a drift of the machine's load from landing on one side
// of the comparison, and the sweep goes first in every other pair
// (paired.hpp). The two are not run at once: with an instrument that
// answers at once, each side is a chain of thread hand-overs and nothing
// else, and two such chains side by side on a loaded machine slow each
// other unevenly (tried, the median's interval came out three times as
// wide, and below 1). The sweep's rate is taken between its
// first and its last point, so the once-per-run set-up (priming, soak) does
// not count. Each pair's own ratios are taken, and their medians,
// with their spread, printed at the end: the engine's time per point over
// the read_iv floor (the ratio the target is set against) and over the
// set-and-read floor (the engine's own work alone).
//
// Targets (ours: a sweep point is a set and a read where the floor is a read
// alone): at most 1.3 times the read_iv floor with the instrument answering
// at once, where the host's costs are all there is; at most 1.1 times with
// the integration time emulated, where the reading dominates. The first
// judged on CPU time, the second on wall time (judged_on_cpu below). At
// least nine pairs (fifteen
// with the instant instrument), then more until the median's interval
// clears the target on one side, within a bound of pairs and seconds.
//
// Arg 0: the simulated instrument answers at once (only the host's and the
// pseudo-terminal's costs remain); 1: it emulates the integration time of
// each reading, as a real unit would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_verdict.hpp"
#include "paired.hpp"
#include "engines/iv_core.hpp"
#include "framework/measure_core.hpp"
#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

using namespace tamso;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SWEEP_POINTS = 2001;  // 0 .. 2 V in 1 mV steps

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// At least nine pairs, more until the median's interval clears the target
// (BENCH_IV_PAIRS, BENCH_IV_MAX_PAIRS and BENCH_IV_MAX_S bound them); an
// instant pair takes well under a second, an emulated one seconds.
benchpair::Budget budget(std::int64_t mode) {
    return benchpair::budget_from_env("BENCH_IV", mode == 0 ? benchpair::Budget{15, 61, 60} : benchpair::Budget{9, 41, 120});
}

// The instant instrument's figure is about the host's costs, and is
// judged on this process's CPU time (the engine, the session's reader and
// the simulated firmware alike on either side); the emulated one is about
// the sweep's pace, and is judged on wall time. With an instrument that
// answers at once, a point's wall time is a chain of thread hand-overs,
// each of which a loaded machine can hold up: between two runs under one
// parallel build its median went from 1.09x to 1.29x, where the CPU time
// a point costs stays what the code costs.
bool judged_on_cpu(std::int64_t mode) { return mode == 0; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The reporter timestamps the first and the last point, on the clock and
// on this process's CPU clock.
class TimingReporter : public Reporter {
public:
    Clock::time_point first, last;
    double cpu_first = 0, cpu_last = 0;
    std::int64_t n = 0;
    void point(const PointRecord&) override {
        last = Clock::now();
        cpu_last = benchpair::process_cpu_s();
        if (n++ == 0) {
            first = last;
            cpu_first = cpu_last;
        }
    }
};

struct Figures {
    std::vector<double> engine, read, set_read;  // seconds per point, one per iteration
    std::vector<double> engine_cpu, read_cpu;      // CPU seconds per point (this process), one per pair
    std::vector<double> over_read, over_set_read;  // each pair's own ratios
    std::string stopped;                           // why no more pairs were taken
};
std::map<std::int64_t, Figures> g_figures;

void BM_IvSweepVsFloor(benchmark::State& state) {
    sim::SimInstrument sim;
    sim.set_emulate_timing(state.range(0) != 0);
    auto sess = std::make_shared<TamsoSession>(sim.port());
    const ChannelDrivers drivers = {std::make_shared<DriverVSMU>(sess, 1),
                                    std::make_shared<DriverVSMU>(sess, 2)};
    // The floor's own instrument and session, so that it can run at once
    // with the sweep without either seeing the other's traffic.
    sim::SimInstrument floor_sim;
    floor_sim.set_emulate_timing(state.range(0) != 0);
    auto floor_sess = std::make_shared<TamsoSession>(floor_sim.port());
    DriverVSMU d(floor_sess, 1);
    // The sweep's own settings (the run applies them to its instrument).
    d.set_current_compliance(0.01);
    d.set_current_sense_range(std::nullopt);
    d.set_nplc(0.01);
    d.set_autozero(false);
    const RunParams p = {{"channel", 1},   {"compliance", 0.01}, {"range", nullptr},
                         {"nplc", 0.01},   {"autozero", false},  {"sweep_type", "single"},
                         {"v_start", 0.0}, {"v_stop", 2.0},      {"v_step", 0.001},
                         {"n_sweeps", 1},  {"wait_ms", 0.0},     {"settle_ms", 0.0}};
    Figures& fig = g_figures[state.range(0)];
    constexpr int intervals = SWEEP_POINTS - 1;

    const double target = state.range(0) == 0 ? 1.3 : 1.1;
    const bool on_cpu = judged_on_cpu(state.range(0));
    for (auto _ : state) {
        double read_s = 0, set_read_s = 0, total_engine_s = 0;
        bool failed = false;
        auto sweep = [&] {
            RunControl ctl;
            TimingReporter rep;
            run_measurement(ctl, drivers, rep, [&] { run_iv_sweep(ctl, drivers, p, rep); });
            if (rep.n != SWEEP_POINTS) {
                failed = true;
                return -1.0;
            }
            const double engine_s = std::chrono::duration<double>(rep.last - rep.first).count();
            total_engine_s += engine_s;
            fig.engine.push_back(engine_s / intervals);
            fig.engine_cpu.push_back((rep.cpu_last - rep.cpu_first) / intervals);
            return on_cpu ? fig.engine_cpu.back() : fig.engine.back();
        };
        auto floors = [&] {
            // With the output on.
            d.set_voltage(0.0);
            d.output_on();
            auto t0 = Clock::now();
            const double c0 = benchpair::process_cpu_s();
            for (int k = 0; k < intervals; ++k) benchmark::DoNotOptimize(d.read_iv());
            read_s = seconds_since(t0) / intervals;
            fig.read_cpu.push_back((benchpair::process_cpu_s() - c0) / intervals);
            t0 = Clock::now();
            for (int k = 0; k < intervals; ++k) {
                d.set_voltage(0.001 * static_cast<double>(k));
                benchmark::DoNotOptimize(d.read_iv());
            }
            set_read_s = seconds_since(t0) / intervals;
            d.output_off();
            fig.read.push_back(read_s);
            fig.set_read.push_back(set_read_s);
            return on_cpu ? fig.read_cpu.back() : read_s;
        };
        // The pair's ratio over the set-and-read floor is taken beside the
        // judged one, once both sides of the pair have run.
        const benchpair::Paired paired = benchpair::until_decided(
            target, budget(state.range(0)), sweep, floors, benchpair::Turns::in_turn, [&] {
                if (fig.engine.size() == fig.read.size() && !fig.engine.empty())
                    fig.over_set_read.push_back(fig.engine.back() / fig.set_read.back());
            });
        if (failed) {
            state.SkipWithError("the sweep did not complete");
            break;
        }
        fig.over_read = paired.ratios;
        fig.stopped = paired.stopped;
        state.SetIterationTime(total_engine_s);
    }
    sess->close();
    floor_sess->close();
    if (fig.engine.empty()) return;
    const double engine = median(fig.engine);
    state.counters["points_per_s"] = 1.0 / engine;
    state.counters["floor_reads_per_s"] = 1.0 / median(fig.read);
    state.counters["ratio"] = benchpair::spread_of(fig.over_read).median;
}

}  // namespace

// One iteration holds all the pairs.
BENCHMARK(BM_IvSweepVsFloor)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IvSweepVsFloor)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchverdict::Verdict verdict;
    for (const auto& [mode, fig] : g_figures) {
        if (fig.engine.empty()) continue;
        const double engine = median(fig.engine);
        const double read = median(fig.read);
        const double pair = median(fig.set_read);
        const benchpair::Spread over_read = benchpair::spread_of(fig.over_read);
        const benchpair::Spread over_pair = benchpair::spread_of(fig.over_set_read);
        const double target = mode == 0 ? 1.3 : 1.1;
        const bool on_cpu = judged_on_cpu(mode);
        std::printf("%s: I-V sweep %.1f us/point (%.0f points/s, %.1f us of CPU); read_iv floor %.1f us (%.0f/s, "
                    "%.1f us of CPU), set+read floor %.1f us (medians)\n  over the read_iv floor on %s %s\n"
                    "  over the set+read floor on wall time %s\n",
                    mode == 0 ? "instant instrument" : "emulated NPLC 0.01", engine * 1e6, 1.0 / engine,
                    median(fig.engine_cpu) * 1e6, read * 1e6, 1.0 / read, median(fig.read_cpu) * 1e6, pair * 1e6,
                    on_cpu ? "CPU time" : "wall time", benchpair::text(over_read, "%.3fx").c_str(),
                    benchpair::text(over_pair, "%.3fx").c_str());
        std::printf("  %s: %s (%s); judged on %s\n", benchpair::said(benchpair::at_most(over_read, target)),
                    benchpair::why(over_read, target, "%.3fx").c_str(), fig.stopped.c_str(),
                    on_cpu ? "CPU time: the goal is the host's cost of a point" : "wall time: the goal is the sweep's pace");
        benchpair::add_judged(verdict, std::string(mode == 0 ? "instant" : "emulated") + " against the read_iv floor",
                              over_read, target, "%.2fx", on_cpu ? "CPU time" : "wall time", fig.stopped);
    }
    verdict.print("I-V sweep point against the read_iv floor", "at most 1.3x (instant), 1.1x (emulated)");
    return 0;
}
