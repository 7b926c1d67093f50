// Runs the program's own command line as a child process and times it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace benchcli {

// Wall seconds of one `cli iv` sweep from 0 to `v_stop` in `step` on the
// given port (NPLC 0.01, no autozero, settling or waiting; quiet, JSON out);
// -1 when the program fails. With `csv`, the points also go to that file
// (and to its partial file while the run goes).
inline double run_iv(const std::string& port, const char* step, const char* v_stop = "2",
                     const std::string& csv = {}) {
    std::vector<std::string> args = {TAMSO_EXE, "cli", "iv", "--port", port, "--v-start", "0", "--v-stop", v_stop,
                                     "--v-step", step, "--nplc", "0.01", "--no-autozero", "--settle-ms", "0",
                                     "--wait-ms", "0", "--quiet", "--json", "--compliance", "0.01"};
    if (!csv.empty()) {
        args.push_back("--csv");
        args.push_back(csv);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

struct CliRun {
    double wall_s = -1;    // -1 when the program failed
    long long points = 0;  // the CSV rows it wrote on its standard output
};

// Wall seconds of `TamsoIVVantor cli <args>` and the points it wrote (the
// CSV on its standard output, counted from a file once it has ended).
inline CliRun run_cli(std::vector<std::string> args) {
    const std::string out_path =
        (std::filesystem::temp_directory_path() / ("bench_cli_run_" + std::to_string(::getpid()) + ".csv")).string();
    args.insert(args.begin(), {TAMSO_EXE, "cli"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    CliRun r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    {
        std::ifstream in(out_path, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) ++r.points;
        r.points -= 1;  // the header
    }
    std::filesystem::remove(out_path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) r.wall_s = s;
    return r;
}

}  // namespace benchcli
