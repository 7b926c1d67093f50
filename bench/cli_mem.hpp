// The heap's peak of one command-line run, for the memory benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_instrument.hpp"

extern char** environ;

namespace benchcli {

struct MemRun {
    long long points = 0;      // CSV rows on the standard output (or n_points of --json)
    long long peak_bytes = 0;  // the child's heap peak from `reset_after` on
};

// What one more point costs, from a short and a long run: the growth in
// bytes over the growth in points.
inline double bytes_a_point(long long bytes_short, long long bytes_long, long long n_short, long long n_long) {
    return static_cast<double>(bytes_long - bytes_short) / static_cast<double>(n_long - n_short);
}
inline double bytes_a_point(const MemRun& shorter, const MemRun& longer) {
    return bytes_a_point(shorter.peak_bytes, longer.peak_bytes, shorter.points, longer.points);
}

// Runs `TamsoIVVantor cli <args>` with its standard output in a file, which
// is then read for the number of points, and the heap counter of
// preload/heap_preload.cpp loaded into it: every block the program holds,
// at its usable size, as the in-process benchmarks count the window's. The
// start-up (the libraries' own set-up, reading its settings) has a peak of
// its own that can exceed what a short run's points take: once `sim`, the
// instrument the run talks to, has read the run's first command line, the
// child is told to count its peak from what it holds then. A run that
// fails, or that ended before, counts no points.
inline MemRun run_cli_peak(std::vector<std::string> args, bool json, tamso::sim::SimInstrument& sim) {
    const std::string stem =
        (std::filesystem::temp_directory_path() / ("bench_cli_mem_" + std::to_string(::getpid()))).string();
    const std::string out_path = stem + ".out", heap_path = stem + ".heap";
    std::filesystem::remove(heap_path);
    args.insert(args.begin(), {TAMSO_EXE, "cli"});
    if (json) args.push_back("--json");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text(2);
    env_text[0].assign("LD_PRELOAD=").append(TAMSO_HEAP_PRELOAD);
    env_text[1].assign("BENCH_HEAP_REPORT=").append(heap_path);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "BENCH_HEAP_REPORT=", 18) != 0)
            envp.push_back(*e);
    envp.push_back(nullptr);
    sim.clear_commands();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    const bool talked = sim.wait_for_count(1, 60.0);
    const bool ended_early = ::waitpid(pid, &status, WNOHANG) != 0;
    if (!ended_early) {
        ::kill(pid, SIGUSR1);
        ::waitpid(pid, &status, 0);
    }
    MemRun r;
    {
        std::ifstream heap(heap_path);
        long long live = 0;
        if (!(heap >> r.peak_bytes >> live)) r.peak_bytes = -1;
    }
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
    std::filesystem::remove(heap_path);
    if (!talked || ended_early || r.peak_bytes < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) r.points = 0;
    return r;
}

}  // namespace benchcli
