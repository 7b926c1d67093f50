// What a point costs in memory on a long run: the heap's peak of the
// command-line program running `it` at 0.2 ms against the simulated
// instrument, for two run lengths; the slope between them is the bytes one
// more point takes, whatever the program needs besides. Measured with the
// points CSV on the standard output and with --json. The floor is the
// point's own numbers: four keys (idx, t, v_mon, i) of 8 bytes each. Each
// run's peak is counted from its first command to the instrument on (see
// run_cli_peak).
// Target: at most 48 bytes a point, in both forms.
//
// The same for a pulsed run (`endurance`, two pulses a cycle): the bytes one
// more pulse takes, its step, its row of the per-pulse record and its share
// of the points. Target: at most 64 bytes a pulse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_verdict.hpp"
#include "cli_mem.hpp"
#include "sim_instrument.hpp"

namespace {

constexpr double FLOOR_BYTES = 4 * 8.0;
constexpr double TARGET_BYTES = 48.0;

using Run = benchcli::MemRun;

Run run_it(tamso::sim::SimInstrument& sim, double duration_s, bool json) {
    return benchcli::run_cli_peak({"it", "--port", sim.port(), "--dt", "0.0002", "--duration",
                                   std::to_string(duration_s), "--nplc", "0.01", "--quiet"},
                                  json, sim);
}

// A pulsed run: `cli endurance`, two pulses a cycle and one point a cycle,
// the pulses as close as the host plays them.
Run run_endurance(tamso::sim::SimInstrument& sim, long cycles) {
    Run r = benchcli::run_cli_peak({"endurance", "--port", sim.port(), "--cycles", std::to_string(cycles),
                                    "--pulse-interval", "0.0012", "--set-width", "0.0002", "--reset-width", "0.0002",
                                    "--read-settle", "0", "--nplc", "0.01", "--quiet"},
                                   false, sim);
    r.points *= 2;  // pulses, not points
    return r;
}

// The two run lengths at 0.2 ms: 2 s and 8 s (10,000 and 40,000 points), or
// BENCH_POINTS_SECONDS="a,b". A peak divided by its points is no figure: the
// program's start-up and the table's first chunks are a fixed cost that a
// short run spreads over few points (148 bytes a point for a run of a few
// thousand). The slope between two lengths cancels them; it needs the
// lengths far enough apart that the points' megabyte outweighs the
// allocator's page-sized steps.
double run_seconds(int which) {
    double a = 2.0, b = 8.0;
    if (const char* env = std::getenv("BENCH_POINTS_SECONDS")) std::sscanf(env, "%lf,%lf", &a, &b);
    return which == 0 ? a : b;
}

std::map<bool, double>& slopes() {
    static std::map<bool, double> s;
    return s;
}

void BM_BytesAPoint(benchmark::State& state) {
    const bool json = state.range(0) != 0;
    tamso::sim::SimInstrument sim;
    for (auto _ : state) {
        const Run short_run = run_it(sim, run_seconds(0), json);
        const Run long_run = run_it(sim, run_seconds(1), json);
        if (short_run.points <= 0 || long_run.points <= short_run.points) {
            state.SkipWithError("a run did not complete");
            return;
        }
        const double slope = benchcli::bytes_a_point(short_run, long_run);
        slopes()[json] = slope;
        state.counters["short_points"] = static_cast<double>(short_run.points);
        state.counters["long_points"] = static_cast<double>(long_run.points);
        state.counters["short_peak_MiB"] = static_cast<double>(short_run.peak_bytes) / 1048576.0;
        state.counters["long_peak_MiB"] = static_cast<double>(long_run.peak_bytes) / 1048576.0;
        state.counters["bytes_a_point"] = slope;
        state.counters["ratio"] = slope / FLOOR_BYTES;
    }
}

BENCHMARK(BM_BytesAPoint)->Arg(0)->Arg(1)->ArgName("json")->Iterations(1)->Unit(benchmark::kSecond);

// The two train lengths in cycles: 2,500 and 10,000, or
// BENCH_PULSE_CYCLES="a,b".
long run_cycles(int which) {
    long a = 2500, b = 10000;
    if (const char* env = std::getenv("BENCH_PULSE_CYCLES")) std::sscanf(env, "%ld,%ld", &a, &b);
    return which == 0 ? a : b;
}

double& pulse_slope() {
    static double s = -1;
    return s;
}

// What one more pulse costs a pulsed run: the step it plays, its row of the
// per-pulse record and its share of the points, whatever else the program
// holds.
constexpr double PULSE_TARGET_BYTES = 64.0;

void BM_BytesAPulse(benchmark::State& state) {
    tamso::sim::SimInstrument sim;
    for (auto _ : state) {
        const Run short_run = run_endurance(sim, run_cycles(0));
        const Run long_run = run_endurance(sim, run_cycles(1));
        if (short_run.points <= 0 || long_run.points <= short_run.points) {
            state.SkipWithError("a run did not complete");
            return;
        }
        const double slope = benchcli::bytes_a_point(short_run, long_run);
        pulse_slope() = slope;
        state.counters["short_pulses"] = static_cast<double>(short_run.points);
        state.counters["long_pulses"] = static_cast<double>(long_run.points);
        state.counters["short_peak_MiB"] = static_cast<double>(short_run.peak_bytes) / 1048576.0;
        state.counters["long_peak_MiB"] = static_cast<double>(long_run.peak_bytes) / 1048576.0;
        state.counters["bytes_a_pulse"] = slope;
    }
}

BENCHMARK(BM_BytesAPulse)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchverdict::Verdict verdict;
    for (const auto& [json, slope] : slopes()) {
        std::printf("cli it at 0.2 ms%s: %.1f bytes a point, %.2fx the floor of %.0f bytes (its numbers); "
                    "target at most %.0f bytes: %s\n",
                    json ? " --json" : "", slope, slope / FLOOR_BYTES, FLOOR_BYTES, TARGET_BYTES,
                    slope <= TARGET_BYTES ? "met" : "not met");
        verdict.add(benchverdict::fmt("cli it%s %.1f B a point", json ? " --json" : "", slope),
                    benchverdict::fmt("at most %.0f B", TARGET_BYTES), slope <= TARGET_BYTES);
    }
    if (pulse_slope() >= 0) {
        std::printf("cli endurance: %.1f bytes a pulse; target at most %.0f bytes: %s\n", pulse_slope(),
                    PULSE_TARGET_BYTES, pulse_slope() <= PULSE_TARGET_BYTES ? "met" : "not met");
        verdict.add(benchverdict::fmt("cli endurance %.1f B a pulse", pulse_slope()),
                    benchverdict::fmt("at most %.0f B", PULSE_TARGET_BYTES), pulse_slope() <= PULSE_TARGET_BYTES);
    }
    verdict.print("command-line memory", benchverdict::fmt("at most %.0f B a point", TARGET_BYTES));
    return 0;
}
