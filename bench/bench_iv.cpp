// Points per second of an I-V sweep at the shortest integration time (NPLC
// 0.01, autozero off) against the simulated instrument, beside the floor of
// bare read_iv round trips measured in the same run. The sweep's rate is
// taken between its first and its last point, so the once-per-run set-up
// (priming, soak) does not count; what is left is the per-point cost: one
// set command, one reading and the engine's own work. Printed at the end:
// the engine's time per point over the floor's.
//
// Arg 0: the simulated instrument answers at once; 1: it emulates the
// integration time of each reading.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "iv_core.hpp"
#include "measure_core.hpp"
#include "sim_instrument.hpp"
#include "smu_driver.hpp"

using namespace tamso;

namespace {

using Clock = std::chrono::steady_clock;

struct Bench {
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> sess;
    ChannelDrivers drivers;

    explicit Bench(bool emulate) {
        sim.set_emulate_timing(emulate);
        sess = std::make_shared<TamsoSession>(sim.port());
        drivers = {std::make_shared<DriverVSMU>(sess, 1), std::make_shared<DriverVSMU>(sess, 2)};
        DriverVSMU& d = *drivers[0];
        d.set_autozero(false);
        d.set_nplc(0.01);
        d.set_voltage(0.1);
        d.output_on();
    }
    ~Bench() { sess->close(); }
};

// Seconds per operation, by benchmark name and argument.
std::map<std::string, double> g_per_op;

// The reporter timestamps the first and the last point.
class TimingReporter : public Reporter {
public:
    Clock::time_point first, last;
    std::int64_t n = 0;
    void point(const PointRecord&) override {
        last = Clock::now();
        if (n++ == 0) first = last;
    }
};

constexpr int SWEEP_POINTS = 2001;  // 0 .. 2 V in 1 mV steps

void BM_ReadIvFloor(benchmark::State& state) {
    Bench b(state.range(0) != 0);
    DriverVSMU& d = *b.drivers[0];
    std::int64_t n = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.read_iv());
        ++n;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    g_per_op["floor/" + std::to_string(state.range(0))] = s / static_cast<double>(n);
}

void BM_SetAndReadFloor(benchmark::State& state) {
    Bench b(state.range(0) != 0);
    DriverVSMU& d = *b.drivers[0];
    std::int64_t n = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        d.set_voltage(0.001 * static_cast<double>(n % 2000));
        benchmark::DoNotOptimize(d.read_iv());
        ++n;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    g_per_op["set+read/" + std::to_string(state.range(0))] = s / static_cast<double>(n);
}

void BM_IvSweepEngine(benchmark::State& state) {
    Bench b(state.range(0) != 0);
    b.drivers[0]->output_off();
    const RunParams p = {{"channel", 1},         {"compliance", 0.01}, {"range", nullptr},
                         {"nplc", 0.01},         {"autozero", false},  {"sweep_type", "single"},
                         {"v_start", 0.0},       {"v_stop", 2.0},      {"v_step", 0.001},
                         {"n_sweeps", 1},        {"wait_ms", 0.0},     {"settle_ms", 0.0}};
    double total_s = 0.0;
    std::int64_t total_pts = 0;
    for (auto _ : state) {
        RunControl ctl;
        TimingReporter rep;
        run_measurement(ctl, b.drivers, rep, [&] { run_iv_sweep(ctl, b.drivers, p, rep); });
        if (rep.n != SWEEP_POINTS) state.SkipWithError("the sweep did not complete");
        const double s = std::chrono::duration<double>(rep.last - rep.first).count();
        state.SetIterationTime(s);
        total_s += s;
        total_pts += rep.n - 1;  // intervals between the first and the last point
    }
    state.counters["points_per_s"] =
        benchmark::Counter(static_cast<double>(total_pts) / total_s);
    g_per_op["engine/" + std::to_string(state.range(0))] = total_s / static_cast<double>(total_pts);
}

}  // namespace

BENCHMARK(BM_ReadIvFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetAndReadFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IvSweepEngine)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* arg : {"0", "1"}) {
        const std::string a(arg);
        if (!g_per_op.count("engine/" + a) || !g_per_op.count("floor/" + a)) continue;
        const double engine = g_per_op["engine/" + a];
        const double floor = g_per_op["floor/" + a];
        std::printf("%s: engine %.1f us/point (%.0f points/s), read_iv floor %.1f us, ratio %.3f",
                    a == "0" ? "instant instrument" : "emulated NPLC 0.01", engine * 1e6,
                    1.0 / engine, floor * 1e6, engine / floor);
        if (g_per_op.count("set+read/" + a)) {
            const double pair = g_per_op["set+read/" + a];
            std::printf("; set+read floor %.1f us, ratio %.3f", pair * 1e6, engine / pair);
        }
        std::printf("\n");
    }
    return 0;
}
