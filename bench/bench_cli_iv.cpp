// What one point of `cli iv` costs against a bare client: the program itself
// runs a 20001-point and a 21-point sweep (0.0001 V and 0.1 V steps over 2
// V, NPLC 0.01, no settling) against the simulated instrument, and the
// difference of their wall times over the 19980 points between them is the
// cost of a point, whatever opening, set-up and teardown take (a long run
// of seconds, so that a process start slowed by the machine's load moves a
// point's figure by little). The floor,
// measured in the same run on a simulated instrument of its own: a bare
// client on the raw pseudo-terminal sending what a point needs (the voltage,
// then ":READ1?", each its own write, and the reply), with no session,
// reader thread or engine. Measured without and with --csv (which also
// keeps the points in a partial file while the run goes on). The two sides
// are measured in pairs, at once, each on its own simulated instrument, so
// that both see the same moment of a loaded machine (paired.hpp), and the verdict reads the
// median of the pairs' ratios with its spread; pairs are added until that
// median's interval clears the target (BENCH_CLI_IV_PAIRS, _MAX_PAIRS and
// _MAX_S bound them). Judged on wall time: the goal is the pace at which
// points come, which is what a user waits on. The CPU time of a point (the
// program's, and the simulated instrument's on either side) is printed
// beside it, not judged (the program's, with its instrument's firmware
// thread, against the bare client's thread with its instrument's): the
// program's reader thread and engine cost CPU that runs beside the line
// rather than in its way.
// Target: at most 1.3 times the floor.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_verdict.hpp"
#include "paired.hpp"
#include "cli_run.hpp"
#include "core/num_text.hpp"
#include "sim_instrument.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double RATIO_TARGET = 1.3;

std::string read_line(int fd, std::string& pending) {
    while (true) {
        const std::size_t lf = pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            return line;
        }
        struct pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("floor: no reply");
        char buf[512];
        const ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0) throw std::runtime_error("floor: read failed");
        pending.append(buf, static_cast<std::size_t>(k));
    }
}

// Seconds a point of the bare client: n points of set voltage and read.
double bare_points(tamso::sim::SimInstrument& sim, int n) {
    const int fd = ::open(sim.port().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    struct termios t;
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    std::string pending;
    auto send = [&](const std::string& s) {
        if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("write");
    };
    send(":SOUR1:VOLT 0.000000E+00\n:OUTP1 ON\n");
    const auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) {
        // Two commands, two writes, as any client that sets and then reads does.
        send(":SOUR1:VOLT " + tamso::fmt_e6(0.0001 * k) + "\n");
        send(":READ1?\n");
        benchmark::DoNotOptimize(read_line(fd, pending));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    send(":OUTP1 OFF\n");
    ::close(fd);
    return s / n;
}

constexpr double POINTS = 19980;  // between the long and the short sweep

benchpair::Spread g_ratio[2], g_cpu_ratio[2];
std::string g_stopped[2];
double g_point[2] = {0, 0}, g_floor[2] = {0, 0};

// range(0): 1 to write the points with --csv.
void BM_CliIvPointVsBareClient(benchmark::State& state) {
    tamso::sim::SimInstrument cli_sim, floor_sim;
    std::vector<double> point, floor;
    const bool with_csv = state.range(0) != 0;
    char dir_template[] = "/tmp/bench_cli_iv_XXXXXX";
    const std::string dir = with_csv && ::mkdtemp(dir_template) ? dir_template : "";
    const std::string csv = dir.empty() ? std::string() : dir + "/points.csv";
    benchpair::Paired paired;
    // CPU seconds of each side's point, for the CPU ratio printed beside the
    // judged one: the program's (its children's time, since only this side
    // starts any) and its simulated instrument's firmware thread, against
    // the bare client's own thread and its instrument's.
    std::vector<double> cpu_ratios;
    const benchpair::Budget budget = benchpair::budget_from_env("BENCH_CLI_IV", {9, 41, 240});
    for (auto _ : state) {
        double cli_cpu = -1, bare_cpu = -1;
        // The command line's point: the difference of its two runs.
        auto cli = [&] {
            const double c0 = benchpair::children_cpu_s() + cli_sim.cpu_seconds();
            const double long_s = benchcli::run_iv(cli_sim.port(), "0.0001", "2", csv);
            const double c1 = benchpair::children_cpu_s() + cli_sim.cpu_seconds();
            const double short_s = benchcli::run_iv(cli_sim.port(), "0.1", "2", csv);
            const double c2 = benchpair::children_cpu_s() + cli_sim.cpu_seconds();
            if (long_s < 0 || short_s < 0) return -1.0;
            cli_cpu = ((c1 - c0) - (c2 - c1)) / POINTS;
            point.push_back((long_s - short_s) / POINTS);
            return point.back();
        };
        auto bare = [&] {
            const double c0 = benchpair::thread_cpu_s() + floor_sim.cpu_seconds();
            floor.push_back(bare_points(floor_sim, static_cast<int>(POINTS)));
            bare_cpu = (benchpair::thread_cpu_s() + floor_sim.cpu_seconds() - c0) / POINTS;
            return floor.back();
        };
        // Both sides at once, each on its own instrument, so that both see
        // the same moment of a loaded machine; each pair's CPU ratio once
        // both are done.
        paired = benchpair::until_decided(
            RATIO_TARGET, budget, cli, bare, benchpair::Turns::side_by_side, [&] {
                if (bare_cpu > 0 && cli_cpu > 0) cpu_ratios.push_back(cli_cpu / bare_cpu);
                cli_cpu = bare_cpu = -1;
            });
    }
    if (!dir.empty()) {
        for (const char* name : {"/points.csv", "/points.md"}) ::unlink((dir + name).c_str());
        ::rmdir(dir.c_str());
    }
    if (paired.failed > 0 || paired.ratios.empty()) {
        state.SkipWithError("a run failed");
        return;
    }
    g_ratio[with_csv] = benchpair::spread_of(paired.ratios);
    g_cpu_ratio[with_csv] = benchpair::spread_of(cpu_ratios);
    g_stopped[with_csv] = paired.stopped;
    g_point[with_csv] = benchpair::spread_of(point).median;
    g_floor[with_csv] = benchpair::spread_of(floor).median;
    state.counters["point_us"] = g_point[with_csv] * 1e6;
    state.counters["floor_us"] = g_floor[with_csv] * 1e6;
    state.counters["ratio"] = g_ratio[with_csv].median;
}

// One iteration holds all the pairs.
BENCHMARK(BM_CliIvPointVsBareClient)->Arg(0)->Arg(1)->ArgName("csv")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchverdict::Verdict verdict;
    for (int csv = 0; csv < 2; ++csv)
        if (!g_ratio[csv].empty()) {
            const std::string what = csv ? "cli iv --csv" : "cli iv";
            std::printf("%s point %.1f us, bare client %.1f us (medians); the paired ratio of wall times (judged) "
                        "%s; target at most %.1fx: %s (%s; %s); the paired ratio of CPU times (not judged) %s\n",
                        what.c_str(), g_point[csv] * 1e6, g_floor[csv] * 1e6,
                        benchpair::text(g_ratio[csv], "%.2fx").c_str(), RATIO_TARGET,
                        benchpair::said(benchpair::at_most(g_ratio[csv], RATIO_TARGET)),
                        benchpair::why(g_ratio[csv], RATIO_TARGET, "%.2fx").c_str(), g_stopped[csv].c_str(),
                        benchpair::text(g_cpu_ratio[csv], "%.2fx").c_str());
            benchpair::add_judged(verdict, what + " against the bare client", g_ratio[csv], RATIO_TARGET, "%.2fx",
                                  "wall time", g_stopped[csv]);
        }
    verdict.print("cli iv point against a bare client", benchverdict::fmt("at most %.1fx", RATIO_TARGET));
    return 0;
}
