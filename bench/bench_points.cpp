// What a point costs in memory on a long run: the peak resident size of the
// command-line program running `it` at 1 ms against the simulated
// instrument, for two run lengths; the slope between them is the bytes one
// more point takes, whatever the program needs besides. Measured with the
// points CSV on the standard output and with --json. The floor is the
// point's own numbers: four keys (idx, t, v_mon, i) of 8 bytes each. Each
// run's peak is counted from just after its start-up (see run_it).
// Target: at most 48 bytes a point, in both forms.
//
// The same for a pulsed run (`endurance`, two pulses a cycle): the bytes one
// more pulse takes, its step, its row of the per-pulse record and its share
// of the points. Target: at most 64 bytes a pulse.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_instrument.hpp"

extern char** environ;

namespace {

constexpr double FLOOR_BYTES = 4 * 8.0;
constexpr double TARGET_BYTES = 48.0;

struct Run {
    long long points = 0;
    long long peak_kib = 0;
};

// One `cli it` run; its standard output goes to a file, which is then read
// for the number of points.
Run run_cli(std::vector<std::string> args, bool json) {
    const std::string out_path =
        (std::filesystem::temp_directory_path() / ("bench_points_" + std::to_string(::getpid()) + ".out")).string();
    args.insert(args.begin(), {TAMSO_EXE, "cli"});
    if (json) args.push_back("--json");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    // The peak is read from the child's own VmHWM while it runs (the
    // rusage figure also counts the forked copy of this benchmark before the
    // exec). The start-up (loading the program's libraries, opening the
    // port) has a peak of its own that can exceed what a short run's points
    // take: once the run has begun, the peak is reset to what the child
    // holds then. Both runs are reset at the same moment of their run, so
    // the slope between them is unaffected; the last reading comes at most
    // one polling step before the end.
    auto hwm_kib = [pid]() -> long long {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
        return -1;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
        std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
        clear << "5";
    }
    long long peak = 0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        const long long now = hwm_kib();
        if (now > 0) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Run r;
    r.peak_kib = peak;
    std::ifstream in(out_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    if (json) {
        const auto at = s.find("\"n_points\": ");
        if (at != std::string::npos) r.points = std::atoll(s.c_str() + at + 12);
    } else {
        for (char c : s) r.points += c == '\n';
        r.points -= 1;  // the header
    }
    std::filesystem::remove(out_path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.points = 0;
    return r;
}

Run run_it(const std::string& port, double duration_s, bool json) {
    return run_cli({"it", "--port", port, "--dt", "0.001", "--duration", std::to_string(duration_s), "--nplc", "0.01",
                    "--quiet"},
                   json);
}

// A pulsed run: `cli endurance`, two pulses a cycle and one point a cycle,
// the pulses as close as the host plays them.
Run run_endurance(const std::string& port, long cycles) {
    Run r = run_cli({"endurance", "--port", port, "--cycles", std::to_string(cycles), "--pulse-interval", "0.0012",
                     "--set-width", "0.0002", "--reset-width", "0.0002", "--read-settle", "0", "--nplc", "0.01",
                     "--quiet"},
                    false);
    r.points *= 2;  // pulses, not points
    return r;
}

// The two run lengths: 30 s and 120 s, or BENCH_POINTS_SECONDS="a,b".
double run_seconds(int which) {
    double a = 30.0, b = 120.0;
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
        const Run short_run = run_it(sim.port(), run_seconds(0), json);
        const Run long_run = run_it(sim.port(), run_seconds(1), json);
        if (short_run.points <= 0 || long_run.points <= short_run.points) {
            state.SkipWithError("a run did not complete");
            return;
        }
        const double slope = 1024.0 * static_cast<double>(long_run.peak_kib - short_run.peak_kib) /
                             static_cast<double>(long_run.points - short_run.points);
        slopes()[json] = slope;
        state.counters["short_points"] = static_cast<double>(short_run.points);
        state.counters["long_points"] = static_cast<double>(long_run.points);
        state.counters["short_peak_MiB"] = static_cast<double>(short_run.peak_kib) / 1024.0;
        state.counters["long_peak_MiB"] = static_cast<double>(long_run.peak_kib) / 1024.0;
        state.counters["bytes_a_point"] = slope;
        state.counters["ratio"] = slope / FLOOR_BYTES;
    }
}

BENCHMARK(BM_BytesAPoint)->Arg(0)->Arg(1)->ArgName("json")->Iterations(1)->Unit(benchmark::kSecond);

// The two train lengths in cycles: 25,000 and 100,000, or
// BENCH_PULSE_CYCLES="a,b".
long run_cycles(int which) {
    long a = 25000, b = 100000;
    if (const char* env = std::getenv("BENCH_PULSE_CYCLES")) std::sscanf(env, "%ld,%ld", &a, &b);
    return which == 0 ? a : b;
}

double& pulse_slope() {
    static double s = -1;
    return s;
}

// What one more pulse costs a pulsed run: the step it plays, its row of the
// per-pulse record and its share of the points, whatever else the program
// holds. The floor is the row's own numbers: six reals of 8 bytes.
constexpr double PULSE_FLOOR_BYTES = 6 * 8.0;
constexpr double PULSE_TARGET_BYTES = 64.0;

void BM_BytesAPulse(benchmark::State& state) {
    tamso::sim::SimInstrument sim;
    for (auto _ : state) {
        const Run short_run = run_endurance(sim.port(), run_cycles(0));
        const Run long_run = run_endurance(sim.port(), run_cycles(1));
        if (short_run.points <= 0 || long_run.points <= short_run.points) {
            state.SkipWithError("a run did not complete");
            return;
        }
        const double slope = 1024.0 * static_cast<double>(long_run.peak_kib - short_run.peak_kib) /
                             static_cast<double>(long_run.points - short_run.points);
        pulse_slope() = slope;
        state.counters["short_pulses"] = static_cast<double>(short_run.points);
        state.counters["long_pulses"] = static_cast<double>(long_run.points);
        state.counters["short_peak_MiB"] = static_cast<double>(short_run.peak_kib) / 1024.0;
        state.counters["long_peak_MiB"] = static_cast<double>(long_run.peak_kib) / 1024.0;
        state.counters["bytes_a_pulse"] = slope;
        state.counters["ratio"] = slope / PULSE_FLOOR_BYTES;
    }
}

BENCHMARK(BM_BytesAPulse)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [json, slope] : slopes())
        std::printf("cli it at 1 ms%s: %.1f bytes a point, %.2fx the floor of %.0f bytes (its numbers); "
                    "target at most %.0f bytes: %s\n",
                    json ? " --json" : "", slope, slope / FLOOR_BYTES, FLOOR_BYTES, TARGET_BYTES,
                    slope <= TARGET_BYTES ? "met" : "NOT met");
    if (pulse_slope() >= 0)
        std::printf("cli endurance: %.1f bytes a pulse, %.2fx the floor of %.0f bytes (a row's numbers); "
                    "target at most %.0f bytes: %s\n",
                    pulse_slope(), pulse_slope() / PULSE_FLOOR_BYTES, PULSE_FLOOR_BYTES, PULSE_TARGET_BYTES,
                    pulse_slope() <= PULSE_TARGET_BYTES ? "met" : "NOT met");
    return 0;
}
