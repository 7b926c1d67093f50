// What one point of `cli iv` costs against a C client: the program itself
// runs a 20001-point and a 21-point sweep (0.0001 V and 0.1 V steps over 2
// V, NPLC 0.01, no settling), and the difference of their wall times over the
// 19980 points between them is the cost of a point, whatever opening, set-up
// and teardown take. The floor: a client in plain C (bench/peers/c_client.c)
// on the raw pseudo-terminal sending what a point needs (the voltage, then
// ":READ1?", each its own write, and the reply), with no session, reader
// thread or engine, timed over as many points. Each side talks to a
// responder of its own in plain C (bench/peers/c_responder.c), so that
// neither pays for the project's simulated instrument (a session of its own,
// a firmware model, a reader thread), which would dilute the ratio: the
// responder answers the program's set-up queries as the simulated instrument
// answered them in a run made first to learn them, and each reading from the
// voltage last set. Measured without and with --csv (which also keeps the
// points in a partial file while the run goes on). The two sides are
// measured in pairs, side by side, so that both see the same moment of a
// loaded machine (paired.hpp); pairs are added until the median of the wall
// ratios has its interval clear of the target (BENCH_CLI_IV_PAIRS,
// _MAX_PAIRS and _MAX_S bound them).
// Judged on both figures of a point, each the median of the pairs' ratios
// with its interval: the wall time (the pace at which points come, which a
// user waits on) and the CPU time (the program's process, all its threads,
// against the C client's; the responders' CPU on either side is left out).
// Target: wall at most 1.05 times the C client's, CPU at most 1.3 times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_verdict.hpp"
#include "paired.hpp"
#include "cli_run.hpp"
#include "core/num_text.hpp"
#include "sim_instrument.hpp"

namespace {

constexpr double WALL_TARGET = 1.05;
constexpr double CPU_TARGET = 1.3;

// A child's wall and CPU seconds (all its threads, user and system), or a
// wall of -1 when it failed; its standard output into `out_path`.
struct Child {
    double wall_s = -1, cpu_s = -1;
};
Child run_child(std::vector<std::string> args, const std::string& out_path = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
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
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    Child c;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return c;
    c.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    c.cpu_s = secs(ru.ru_utime) + secs(ru.ru_stime);
    return c;
}

// One `cli iv` sweep from 0 to 2 V in `step` on `port` (as benchcli::run_iv
// runs it), with its CPU time.
Child run_iv(const std::string& port, const char* step, const std::string& csv) {
    std::vector<std::string> args = {TAMSO_EXE, "cli", "iv", "--port", port, "--v-start", "0", "--v-stop", "2",
                                     "--v-step", step, "--nplc", "0.01", "--no-autozero", "--settle-ms", "0",
                                     "--wait-ms", "0", "--quiet", "--json", "--compliance", "0.01"};
    if (!csv.empty()) {
        args.push_back("--csv");
        args.push_back(csv);
    }
    return run_child(std::move(args));
}

// A C responder in a process of its own, until this is destroyed.
class Responder {
public:
    explicit Responder(const std::string& table) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("responder: pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::string exe = BENCH_C_RESPONDER, t = table;
            char* argv[] = {exe.data(), t.data(), nullptr};
            ::execve(argv[0], argv, environ);
            ::_exit(127);
        }
        ::close(fds[1]);
        char buf[256];
        std::size_t n = 0;
        while (n + 1 < sizeof buf) {
            const ssize_t k = ::read(fds[0], buf + n, 1);
            if (k <= 0 || buf[n] == '\n') break;
            ++n;
        }
        ::close(fds[0]);
        port_.assign(buf, n);
        if (port_.empty()) throw std::runtime_error("responder: no terminal");
    }
    ~Responder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    const std::string& port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

// What the responders answer: every line the simulated instrument answered
// in one short run of the program (with and without --csv), most frequent
// first.
void learn_table(const std::string& path, const std::string& csv) {
    tamso::sim::SimInstrument sim;
    for (const std::string& c : {std::string(), csv})
        if (run_iv(sim.port(), "0.1", c).wall_s < 0) throw std::runtime_error("the learning run failed");
    std::map<std::string, std::pair<int, std::string>> seen;
    for (const auto& e : sim.exchanges()) {
        if (!e.reply) continue;
        auto& [n, reply] = seen[e.command];
        ++n;
        reply = *e.reply;
    }
    std::vector<std::pair<int, std::string>> order;
    for (const auto& [cmd, v] : seen) order.emplace_back(-v.first, cmd);
    std::sort(order.begin(), order.end());
    std::ofstream out(path);
    for (const auto& [neg, cmd] : order) {
        std::string reply;
        for (char ch : seen[cmd].second) reply += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        out << cmd << '\t' << reply << '\n';
    }
}

// The C client's wall and CPU seconds a point over `n` points on `port`.
Child c_client_points(const std::string& port, int n, const std::string& out_path) {
    const Child run = run_child({BENCH_C_CLIENT, port, std::to_string(n)}, out_path);
    if (run.wall_s < 0) return {};
    std::ifstream in(out_path);
    Child c;
    if (!(in >> c.wall_s >> c.cpu_s)) return {};
    c.wall_s /= n;
    c.cpu_s /= n;
    return c;
}

constexpr double POINTS = 19980;  // between the long and the short sweep

benchpair::Spread g_ratio[2], g_cpu_ratio[2];
std::string g_stopped[2];
double g_point[2] = {0, 0}, g_floor[2] = {0, 0}, g_point_cpu[2] = {0, 0}, g_floor_cpu[2] = {0, 0};

// range(0): 1 to write the points with --csv.
void BM_CliIvPointVsCClient(benchmark::State& state) {
    const bool with_csv = state.range(0) != 0;
    char dir_template[] = "/tmp/bench_cli_iv_XXXXXX";
    const std::string dir = ::mkdtemp(dir_template) ? dir_template : "/tmp";
    const std::string csv = with_csv ? dir + "/points.csv" : std::string();
    const std::string table = dir + "/replies.tsv";
    const std::string client_out = dir + "/client.txt";
    std::vector<double> point, floor, point_cpu, floor_cpu, cpu_ratios;
    benchpair::Paired paired;
    const benchpair::Budget budget = benchpair::budget_from_env("BENCH_CLI_IV", {9, 41, 240});
    try {
        learn_table(table, dir + "/learn.csv");
        Responder cli_side(table), client_side(table);
        // The program must be served by its responder as by the simulator.
        if (run_iv(cli_side.port(), "0.1", csv).wall_s < 0)
            throw std::runtime_error("the program failed against the C responder");
        for (auto _ : state) {
            double cli_cpu = -1, c_cpu = -1;
            // The command line's point: the difference of its two runs.
            auto cli = [&] {
                const Child l = run_iv(cli_side.port(), "0.0001", csv);
                const Child sh = run_iv(cli_side.port(), "0.1", csv);
                if (l.wall_s < 0 || sh.wall_s < 0) return -1.0;
                cli_cpu = (l.cpu_s - sh.cpu_s) / POINTS;
                point.push_back((l.wall_s - sh.wall_s) / POINTS);
                return point.back();
            };
            auto client = [&] {
                const Child c = c_client_points(client_side.port(), static_cast<int>(POINTS), client_out);
                if (c.wall_s <= 0) return -1.0;
                c_cpu = c.cpu_s;
                floor.push_back(c.wall_s);
                return c.wall_s;
            };
            paired = benchpair::until_decided(
                WALL_TARGET, budget, cli, client, benchpair::Turns::side_by_side, [&] {
                    if (c_cpu > 0 && cli_cpu > 0) {
                        cpu_ratios.push_back(cli_cpu / c_cpu);
                        point_cpu.push_back(cli_cpu);
                        floor_cpu.push_back(c_cpu);
                    }
                    cli_cpu = c_cpu = -1;
                });
        }
    } catch (const std::exception& e) {
        std::filesystem::remove_all(dir);
        state.SkipWithError(e.what());
        return;
    }
    std::filesystem::remove_all(dir);
    if (paired.ratios.empty()) {
        state.SkipWithError("every pair failed");
        return;
    }
    g_ratio[with_csv] = benchpair::spread_of(paired.ratios);
    g_cpu_ratio[with_csv] = benchpair::spread_of(cpu_ratios);
    g_stopped[with_csv] = paired.stopped + (paired.failed ? benchverdict::fmt(", %d pairs failed", paired.failed) : "");
    g_point[with_csv] = benchpair::spread_of(point).median;
    g_floor[with_csv] = benchpair::spread_of(floor).median;
    g_point_cpu[with_csv] = benchpair::spread_of(point_cpu).median;
    g_floor_cpu[with_csv] = benchpair::spread_of(floor_cpu).median;
    state.counters["point_us"] = g_point[with_csv] * 1e6;
    state.counters["c_client_us"] = g_floor[with_csv] * 1e6;
    state.counters["point_cpu_us"] = g_point_cpu[with_csv] * 1e6;
    state.counters["c_client_cpu_us"] = g_floor_cpu[with_csv] * 1e6;
    state.counters["wall_ratio"] = g_ratio[with_csv].median;
    state.counters["cpu_ratio"] = g_cpu_ratio[with_csv].median;
}

// One iteration holds all the pairs.
BENCHMARK(BM_CliIvPointVsCClient)->Arg(0)->Arg(1)->ArgName("csv")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchverdict::Verdict verdict;
    for (int csv = 0; csv < 2; ++csv) {
        const std::string what = csv ? "cli iv --csv" : "cli iv";
        if (g_ratio[csv].empty()) {
            verdict.add(what + " no figure", benchverdict::fmt("wall at most %.2fx, CPU at most %.1fx", WALL_TARGET,
                                                               CPU_TARGET), false);
            continue;
        }
        std::printf("%s point %.1f us wall, %.1f us CPU; C client %.1f us wall, %.1f us CPU (medians)\n", what.c_str(),
                    g_point[csv] * 1e6, g_point_cpu[csv] * 1e6, g_floor[csv] * 1e6, g_floor_cpu[csv] * 1e6);
        benchpair::add_judged(verdict, what + " against the C client", g_ratio[csv], WALL_TARGET, "%.2fx",
                              "wall time", g_stopped[csv]);
        benchpair::add_judged(verdict, what + " against the C client", g_cpu_ratio[csv], CPU_TARGET, "%.2fx",
                              "CPU time (the responders' left out)", "");
    }
    verdict.print("cli iv point against a C client on a C responder",
                  benchverdict::fmt("wall at most %.2fx and CPU at most %.1fx", WALL_TARGET, CPU_TARGET));
    return 0;
}
