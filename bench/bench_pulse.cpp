// Timing quality of a host-timed pulse train on this machine, to set
// expectations: requested against achieved pulse width and interval, late
// pulses and the spread of pulse starts against their slots. Two kinds of
// train: the phase engine alone (callbacks that do nothing: the scheduler's
// own floor) and a full LTP/LTD train against the simulated instrument (every
// phase's serial writes and the read). The simulated instrument's thread
// yields to the train's (SimInstrument::yield_to_host): a real instrument
// takes none of the host's processor, and on a loaded machine the stand-in,
// woken by each line the train writes, took the processor from the train
// for another thread's whole time slice in some of every thousand pulses,
// more often than a plain sleep beside the train ran that late. Beside each
// case, its floor: the 99th-percentile overshoot of plain sleeps of the pulse width,
// measured just before the train (its set-up done, under the same timer),
// so that a change of the machine's load bends the train and its floor alike. The floor takes
// enough sleeps for its p99 to settle: 2,000, or as many as fit in about
// five seconds for the wider pulses, never fewer than 500.
// Prints the ratio of the 99th-percentile width error to that floor.
// Target: every case of the precise waits (as every run makes them) at
// most RATIO_TARGET times its floor.
//
// The verdict is not read from the one run above: the machine's load moves
// the floor itself by orders of magnitude between runs, and one run's ratio
// then says met at one load and not met at another. Each judged case is
// measured in pairs instead, as the ratio benchmarks are: one train and the
// floor of as many plain sleeps of its width as the train has pulses (so
// that both 99th percentiles are the same rank from the top), taken on the
// train's own schedule (one at each of its slots, with the settling after
// it), so that the floor lasts as long as the train and wakes as often, side
// by side on threads of their own, so that a burst of the machine's load
// falls on both; the ratio of each pair's two 99th
// percentiles; and the median of the ratios with its 95 % interval, met only
// when the whole interval is within the target (paired.hpp). At least 9
// pairs a case, more until the interval is clear of the target, at most 41
// or 90 s a case (BENCH_PULSE_PAIRS, _MAX_PAIRS, _MAX_S).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.hpp"
#include "bench_verdict.hpp"
#include "paired.hpp"
#include "framework/measure_core.hpp"
#include "pulse/mem_core.hpp"
#include "pulse/pulse_core.hpp"
#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"
#include "framework/win_timer.hpp"

namespace {

using benchtiming::p99;
using benchtiming::sleep_floor_p99;

class QuietReporter : public tamso::Reporter {};

constexpr double RATIO_TARGET = 2.0;
// The settling wait of every train, between its pulse and its read.
constexpr double SETTLE_S = 0.0005;

// The floor of a case: the p99 overshoot of plain sleeps of its width,
// 2,000 of them, fewer for the wider pulses (about five seconds' worth), at
// least 500 so that the p99 is not one stray sleep.
double floor_of(double width_s) {
    const int samples = std::clamp(static_cast<int>(5.0 / width_s), 500, 2000);
    return sleep_floor_p99(width_s, samples);
}

// The worst case so far: its ratio and its name.
struct Worst {
    double ratio = -1;
    std::string name;
    double err_ms = 0, floor_ms = 0;
} worst;

// The figures of one train's report.
void report_counters(benchmark::State& state, const tamso::PulseReport& rep, double floor, double width_s,
                     double interval_s, const char* kind) {
    std::vector<double> width_err, start_off;
    double width_sum = 0.0;
    for (const auto& row : rep.steps) {
        width_sum += row.width_act_ms;
        width_err.push_back(std::fabs(row.width_act_ms - row.width_req_ms) / 1000.0);
        start_off.push_back(row.start_s - row.slot_s);
    }
    const double err99 = p99(width_err);
    // Judged: the waits as every run makes them. A sleep alone is what the
    // active wait is measured against, shown beside it, not judged.
    if (state.range(3) && floor > 0 && err99 / floor > worst.ratio) {
        worst.ratio = err99 / floor;
        char name[96];
        std::snprintf(name, sizeof name, "%s, %g ms wide %g ms apart", kind, width_s * 1000.0, interval_s * 1000.0);
        worst.name = name;
        worst.err_ms = err99 * 1000.0;
        worst.floor_ms = floor * 1000.0;
    }
    state.counters["pulses"] = static_cast<double>(rep.n);
    state.counters["late"] = static_cast<double>(rep.late);
    state.counters["req_width_ms"] = width_s * 1000.0;
    state.counters["mean_width_ms"] = rep.steps.empty() ? 0.0 : width_sum / static_cast<double>(rep.steps.size());
    state.counters["mean_excess_ms"] = state.counters["mean_width_ms"].value - width_s * 1000.0;
    state.counters["worst_width_err_ms"] = rep.worst_width_error_s * 1000.0;
    state.counters["p99_width_err_ms"] = err99 * 1000.0;
    state.counters["req_interval_ms"] = interval_s * 1000.0;
    state.counters["achieved_interval_ms"] = rep.achieved_interval_s * 1000.0;
    state.counters["p99_start_off_ms"] = p99(start_off) * 1000.0;
    state.counters["floor_p99_sleep_over_ms"] = floor * 1000.0;
    state.counters["p99_width_err_vs_floor"] = floor > 0 ? err99 / floor : 0.0;
    state.SetLabel(rep.interval_summary() + "; " + rep.width_summary());
}

// The waits as runs make them (a sleep to just before each deadline, then an
// active wait) when the last argument is 1; a sleep alone when it is 0.
struct WaitMode {
    explicit WaitMode(std::int64_t precise) {
        tamso::detail::set_wait_precision_s(precise ? std::nullopt : std::optional<double>(0.0));
    }
    ~WaitMode() { tamso::detail::set_wait_precision_s(std::nullopt); }
};

// The phase engine with callbacks that do nothing. Args: width and interval
// in ms, pulse count, wait mode.
void BM_PulseTrainBare(benchmark::State& state) {
    WaitMode mode(state.range(3));
    const double width_s = static_cast<double>(state.range(0)) / 1000.0;
    const double interval_s = static_cast<double>(state.range(1)) / 1000.0;
    const std::vector<tamso::PulseStep> steps(static_cast<std::size_t>(state.range(2)),
                                              tamso::PulseStep(1.0, width_s, "p"));
    tamso::PulseReport rep(interval_s);
    double floor = 0.0;
    for (auto _ : state) {
        tamso::RunControl ctl;
        tamso::high_resolution_timer timer;  // as every run holds it
        floor = floor_of(width_s);
        rep = tamso::run_pulse_steps(ctl, steps, interval_s, SETTLE_S,
                                     [](std::string_view, std::int64_t, const tamso::PulseStep&) { return true; });
    }
    report_counters(state, rep, floor, width_s, interval_s, "bare engine");
}

// One LTP/LTD train of `half` pulses each way on Ch. A's drain.
tamso::RunParams ltp_params(double width_s, double interval_s, std::int64_t half) {
    return tamso::RunParams{{"channel", 1},        {"v_read", 0.1},          {"pulse_interval", interval_s},
                           {"read_settle", SETTLE_S}, {"compliance", 0.001},  {"neg_compliance", nullptr},
                           {"range", nullptr},    {"nplc", 1.0},            {"autozero", true},
                           {"three_terminal", false}, {"cycles", 1},        {"pot_count", half},
                           {"dep_count", half},   {"v_set", 2.0},           {"v_reset", -2.0},
                           {"pulse_width", width_s}, {"pulse_target", "drain"}};
}

// A full LTP/LTD train on the simulated instrument: per pulse one write at
// PULSE, two at READ_BIAS, a read, one write at IDLE. Args as above.
void BM_PulseTrainLtpOnSim(benchmark::State& state) {
    WaitMode mode(state.range(3));
    const double width_s = static_cast<double>(state.range(0)) / 1000.0;
    const double interval_s = static_cast<double>(state.range(1)) / 1000.0;
    const std::int64_t half = state.range(2) / 2;
    tamso::sim::SimInstrument sim;
    sim.set_model(tamso::sim::make_memristor({}));
    sim.yield_to_host();
    auto sess = std::make_shared<tamso::TamsoSession>(sim.port());
    const tamso::ChannelDrivers drivers{std::make_shared<tamso::DriverVSMU>(sess, 1),
                                        std::make_shared<tamso::DriverVSMU>(sess, 2)};
    const tamso::RunParams p = ltp_params(width_s, interval_s, half);
    tamso::PulseReport rep(interval_s);
    double floor = 0.0;
    for (auto _ : state) {
        tamso::RunControl ctl;
        QuietReporter quiet;
        tamso::high_resolution_timer timer;
        floor = floor_of(width_s);
        rep = tamso::run_ltp(ctl, drivers, p, quiet);
    }
    sess->close();
    report_counters(state, rep, floor, width_s, interval_s, "LTP on the simulator");
}

// The p99 width error of one train's report, at least a nanosecond (so that
// a pair is never dropped for a perfect train).
double width_err99(const tamso::PulseReport& rep) {
    std::vector<double> err;
    for (const auto& row : rep.steps) err.push_back(std::fabs(row.width_act_ms - row.width_req_ms) / 1000.0);
    return std::max(p99(err), 1e-9);
}

// The floor of one pair: the p99 overshoot of `pulses` plain sleeps of the
// width, under the same timer as the train, taken on the train's own
// schedule: a sleep to each slot, the sleep of the width, then one of the
// settling. Taken back to back, the sleeps were over in a fifth of the
// train's time, and a pair compared the train's whole stretch of the
// machine's load with the floor's first moments of it.
double pair_floor(double width_s, double interval_s, int pulses) {
    using clock = std::chrono::steady_clock;
    tamso::high_resolution_timer timer;
    std::vector<double> over;
    over.reserve(static_cast<std::size_t>(pulses));
    const auto t0 = clock::now();
    for (int k = 0; k < pulses; ++k) {
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<clock::duration>(
                                               std::chrono::duration<double>(k * interval_s)));
        benchtiming::add_sleep_overshoots(width_s, 1, over);
        std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_S));
    }
    return std::max(p99(over), 1e-9);
}

// A judged case: its name, width and pulses, and one train of it (its p99
// width error), with the waits as every run makes them.
struct Judged {
    std::string name;
    double width_s = 0, interval_s = 0;
    int pulses = 0;
    std::function<double()> train;
};

std::vector<Judged> judged_cases(const tamso::ChannelDrivers& drivers) {
    std::vector<Judged> out;
    auto bare = [](double width_s, double interval_s, int n) {
        return [=] {
            const std::vector<tamso::PulseStep> steps(static_cast<std::size_t>(n), tamso::PulseStep(1.0, width_s, "p"));
            tamso::RunControl ctl;
            tamso::high_resolution_timer timer;
            return width_err99(tamso::run_pulse_steps(
                ctl, steps, interval_s, SETTLE_S, [](std::string_view, std::int64_t, const tamso::PulseStep&) { return true; }));
        };
    };
    auto ltp = [drivers](double width_s, double interval_s, int n) {
        return [=] {
            const std::int64_t half = n / 2;
            const tamso::RunParams p = ltp_params(width_s, interval_s, half);
            tamso::RunControl ctl;
            QuietReporter quiet;
            tamso::high_resolution_timer timer;
            return width_err99(tamso::run_ltp(ctl, drivers, p, quiet));
        };
    };
    out.push_back({"bare engine, 1 ms wide 5 ms apart", 0.001, 0.005, 400, bare(0.001, 0.005, 400)});
    // A hundred pulses, not the forty of the run above: of forty the 99th
    // percentile is the one worst pulse, and a pair's ratio is then whichever
    // side one stray wake-up fell on. The interval does not enter a pulse's
    // width, so it is shortened to keep a pair within a few seconds.
    out.push_back({"bare engine, 10 ms wide 15 ms apart", 0.010, 0.015, 100, bare(0.010, 0.015, 100)});
    out.push_back({"LTP on the simulator, 2 ms wide 10 ms apart", 0.002, 0.010, 200, ltp(0.002, 0.010, 200)});
    out.push_back({"LTP on the simulator, 1 ms wide 4 ms apart", 0.001, 0.004, 400, ltp(0.001, 0.004, 400)});
    return out;
}

BENCHMARK(BM_PulseTrainBare)
    ->Args({1, 5, 400, 0})
    ->Args({1, 5, 400, 1})
    ->Args({10, 50, 40, 0})
    ->Args({10, 50, 40, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PulseTrainLtpOnSim)
    ->Args({2, 10, 200, 0})
    ->Args({2, 10, 200, 1})
    ->Args({1, 4, 400, 0})
    ->Args({1, 4, 400, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (worst.ratio >= 0)
        std::printf("one run: worst p99 width error %.3f ms, %.2fx its sleep floor of %.3f ms (%s; not judged)\n",
                    worst.err_ms, worst.ratio, worst.floor_ms, worst.name.c_str());
    tamso::sim::SimInstrument sim;
    sim.set_model(tamso::sim::make_memristor({}));
    sim.yield_to_host();
    auto sess = std::make_shared<tamso::TamsoSession>(sim.port());
    const tamso::ChannelDrivers drivers{std::make_shared<tamso::DriverVSMU>(sess, 1),
                                        std::make_shared<tamso::DriverVSMU>(sess, 2)};
    const benchpair::Budget budget = benchpair::budget_from_env("BENCH_PULSE", {9, 41, 90});
    benchverdict::Verdict verdict;
    for (const Judged& j : judged_cases(drivers)) {
        const benchpair::Paired paired =
            benchpair::until_decided(RATIO_TARGET, budget, j.train, [&] { return pair_floor(j.width_s, j.interval_s, j.pulses); },
                                     benchpair::Turns::side_by_side);
        benchpair::add_judged(verdict, "p99 width error against its sleep floor, " + j.name,
                              benchpair::spread_of(paired.ratios), RATIO_TARGET, "%.2fx",
                              benchverdict::fmt("pairs of a train and %d sleeps", j.pulses), paired.stopped);
    }
    sess->close();
    verdict.print("pulse width", benchverdict::fmt("p99 width error at most %.1fx the sleep floor", RATIO_TARGET));
    return 0;
}
