// The peak resident size of one command-line run, for the memory benchmarks.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchcli {

struct MemRun {
    long long points = 0;    // CSV rows on the standard output (or n_points of --json)
    long long peak_kib = 0;  // the child's VmHWM from `reset_after` on
};

// Runs `TamsoIVVantor cli <args>` with its standard output in a file, which
// is then read for the number of points. The peak is read from the child's
// own VmHWM while it runs (the rusage figure also counts the forked copy of
// the parent before the exec). The start-up (loading the program's
// libraries, opening the port) has a peak of its own that can exceed what a
// short run's points take: `reset_after` into the run, the peak is reset to
// what the child holds then. Two runs reset at the same moment of their run
// give a slope that does not depend on it; the last reading comes at most
// one polling step before the end. A run that fails counts no points.
inline MemRun run_cli_peak(std::vector<std::string> args, bool json = false,
                           std::chrono::milliseconds reset_after = std::chrono::milliseconds(1500)) {
    const std::string out_path =
        (std::filesystem::temp_directory_path() / ("bench_cli_mem_" + std::to_string(::getpid()) + ".out")).string();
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
    auto hwm_kib = [pid]() -> long long {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
        return -1;
    };
    std::this_thread::sleep_for(reset_after);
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
    MemRun r;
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

}  // namespace benchcli
