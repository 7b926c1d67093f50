// Query round trips through the session (session lock, the query reading
// its reply beside the standing-aside reader thread, line framing) against
// the simulated instrument, beside a floor measured in the
// same run on the same kind of pseudo-terminal and the same simulated
// firmware: a bare write of the command and a read of its one reply line,
// with no session, no reader thread and no queue. Prints the ratio.
#include <benchmark/benchmark.h>

#include "bench_verdict.hpp"
#include "paired.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

namespace {

const std::string kIdn = "*IDN?";
const std::string kReadIV = ":READ1?";

// One line from a raw descriptor, waiting as long as needed.
std::string read_line(int fd, std::string& pending) {
    while (true) {
        std::size_t lf = pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            return line;
        }
        struct pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("floor: no reply");
        char buf[512];
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0) throw std::runtime_error("floor: read failed");
        pending.append(buf, static_cast<std::size_t>(k));
    }
}

void bare_write_read(benchmark::State& state, const std::string& command) {
    tamso::sim::SimInstrument sim;
    int fd = ::open(sim.port().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    struct termios t;
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    const std::string line = command + "\n";
    std::string pending;
    for (auto _ : state) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("write failed");
            break;
        }
        benchmark::DoNotOptimize(read_line(fd, pending));
    }
    ::close(fd);
}

void BM_Floor_Idn(benchmark::State& state) { bare_write_read(state, kIdn); }
void BM_Floor_ReadIV(benchmark::State& state) { bare_write_read(state, kReadIV); }

// A raw descriptor on a pseudo-terminal, in raw mode.
int open_raw(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    struct termios t;
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// The floor and the session in pairs of blocks of round trips, the two
// blocks of a pair run at once (paired.hpp), so that a change of machine
// load during the run bends both alike: this pairing gives the ratio the
// target is about. At least nine pairs, then more until the median's
// interval clears the target (BENCH_SESSION_PAIRS, _MAX_PAIRS and _MAX_S
// bound them). Judged on wall time: a round trip's latency is what a run
// waits on. The floor and the session each talk to a simulated instrument
// of their own, so that neither sees the other's traffic. Argument 0:
// "*IDN?" through the session's query; 1: ":READ1?" through the channel
// driver's read_iv.
constexpr double RATIO_TARGET = 1.15;
constexpr int BLOCK = 500;  // round trips a side of a pair

struct PairedFigures {
    benchpair::Spread ratio;
    std::string stopped;
    double session_us = 0, floor_us = 0;  // medians, a round trip
};
std::map<int, PairedFigures> g_paired;  // by argument

void BM_Paired_SessionOverFloor(benchmark::State& state) {
    const bool read_iv = state.range(0) == 1;
    tamso::sim::SimInstrument floor_sim, sess_sim;
    int fd = open_raw(floor_sim.port());
    if (fd < 0) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    auto sess = std::make_shared<tamso::TamsoSession>(sess_sim.port());
    tamso::DriverVSMU d(sess, 1);
    const std::string line = (read_iv ? kReadIV : kIdn) + "\n";
    std::string pending;
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    std::vector<double> floor_s, sess_s;
    benchpair::Paired paired;
    const benchpair::Budget budget = benchpair::budget_from_env("BENCH_SESSION", {9, 61, 60});
    try {
        for (auto _ : state) {
            auto floor = [&] {
                const auto t0 = Clock::now();
                for (int k = 0; k < BLOCK; ++k) {
                    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                        throw std::runtime_error("write failed");
                    benchmark::DoNotOptimize(read_line(fd, pending));
                }
                floor_s.push_back(since(t0) / BLOCK);
                return floor_s.back();
            };
            auto session = [&] {
                const auto t0 = Clock::now();
                for (int k = 0; k < BLOCK; ++k) {
                    if (read_iv)
                        benchmark::DoNotOptimize(d.read_iv());
                    else
                        benchmark::DoNotOptimize(sess->query(kIdn));
                }
                sess_s.push_back(since(t0) / BLOCK);
                return sess_s.back();
            };
            paired = benchpair::until_decided(RATIO_TARGET, budget, session, floor, benchpair::Turns::side_by_side);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    ::close(fd);
    if (paired.ratios.empty()) return;
    PairedFigures& f = g_paired[static_cast<int>(state.range(0))];
    f.ratio = benchpair::spread_of(paired.ratios);
    f.stopped = paired.stopped;
    f.session_us = benchpair::spread_of(sess_s).median * 1e6;
    f.floor_us = benchpair::spread_of(floor_s).median * 1e6;
    state.counters["floor_us"] = f.floor_us;
    state.counters["session_us"] = f.session_us;
    state.counters["ratio"] = f.ratio.median;
}

void BM_Session_Query(benchmark::State& state) {
    tamso::sim::SimInstrument sim;
    tamso::TamsoSession sess(sim.port());
    for (auto _ : state) benchmark::DoNotOptimize(sess.query(kIdn));
}

void BM_Driver_ReadIV(benchmark::State& state) {
    tamso::sim::SimInstrument sim;
    auto sess = std::make_shared<tamso::TamsoSession>(sim.port());
    tamso::DriverVSMU d(sess, 1);
    for (auto _ : state) benchmark::DoNotOptimize(d.read_iv());
}

// Keeps the time per iteration of every benchmark for the ratios: the
// median over repetitions when there are several, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.iterations <= 0) continue;
            const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Iteration && !median.count(name)) single[name] = t;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") median[name] = t;
        }
    }
    double get(const std::string& name) const {
        if (auto it = median.find(name); it != median.end()) return it->second;
        if (auto it = single.find(name); it != single.end()) return it->second;
        return 0.0;
    }

private:
    std::map<std::string, double> single, median;
};

}  // namespace

// One iteration holds all the pairs.
BENCHMARK(BM_Paired_SessionOverFloor)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Idn)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Session_Query)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Floor_ReadIV)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Driver_ReadIV)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct Label {
        int arg;
        const char* what;
    };
    benchverdict::Verdict verdict;
    for (const Label& l : {Label{0, "session query *IDN?"}, Label{1, "driver read_iv :READ1?"}}) {
        auto it = g_paired.find(l.arg);
        if (it == g_paired.end()) continue;
        const PairedFigures& f = it->second;
        std::printf("%s / bare write-read floor, paired blocks of %d (%.1f us vs %.1f us per round trip, medians), "
                    "on wall time: %s; target at most %.2fx: %s (%s; %s)\n",
                    l.what, BLOCK, f.session_us, f.floor_us, benchpair::text(f.ratio, "%.3fx").c_str(), RATIO_TARGET,
                    benchpair::said(benchpair::at_most(f.ratio, RATIO_TARGET)),
                    benchpair::why(f.ratio, RATIO_TARGET, "%.3fx").c_str(), f.stopped.c_str());
        benchpair::add_judged(verdict, std::string(l.what) + " against the bare floor", f.ratio, RATIO_TARGET, "%.2fx",
                              "wall time", f.stopped);
    }
    // The separate runs give each side's own figure; their quotient also
    // carries any change of machine load between the two runs.
    struct Pair {
        const char* what;
        const char* floor;
        const char* label;
    };
    for (const Pair& p : {Pair{"BM_Session_Query", "BM_Floor_Idn", "session query *IDN?"},
                          Pair{"BM_Driver_ReadIV", "BM_Floor_ReadIV", "driver read_iv :READ1?"}}) {
        const double t = reporter.get(p.what), f = reporter.get(p.floor);
        if (t > 0 && f > 0)
            std::printf("%s, separate runs: %.1f us per round trip, floor %.1f us (quotient %.2fx)\n", p.label,
                        t * 1e6, f * 1e6, t / f);
    }
    benchmark::Shutdown();
    verdict.print("session round trip", benchverdict::fmt("at most %.2fx the bare floor", RATIO_TARGET));
    return 0;
}
