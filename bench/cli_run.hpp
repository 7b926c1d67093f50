// Runs the program's own command line as a child process and times it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace benchcli {

// Wall seconds of `TamsoIVVantor cli <args>` with its standard output into
// `out_path` and its errors into `err_path`; -1 when the program fails.
inline double run_timed(std::vector<std::string> args, const std::string& out_path = "/dev/null",
                        const std::string& err_path = "/dev/null") {
    args.insert(args.begin(), {TAMSO_EXE, "cli"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Wall seconds of one `cli iv` sweep from 0 to `v_stop` in `step` on the
// given port (NPLC 0.01, no autozero, settling or waiting; quiet, JSON out);
// -1 when the program fails. With `csv`, the points also go to that file
// (and to its partial file while the run goes).
inline double run_iv(const std::string& port, const char* step, const char* v_stop = "2",
                     const std::string& csv = {}) {
    std::vector<std::string> args = {"iv", "--port", port, "--v-start", "0", "--v-stop", v_stop,
                                     "--v-step", step, "--nplc", "0.01", "--no-autozero", "--settle-ms", "0",
                                     "--wait-ms", "0", "--quiet", "--json", "--compliance", "0.01"};
    if (!csv.empty()) {
        args.push_back("--csv");
        args.push_back(csv);
    }
    return run_timed(std::move(args));
}

struct CliRun {
    double wall_s = -1;    // -1 when the program failed
    long long points = 0;  // the points it took (n_points of its --json summary)
    std::string error;     // the last line it wrote to its standard error
};

// Wall seconds of `TamsoIVVantor cli <args> --json` and the points it took,
// read from the summary it prints at the end (no point is printed: the
// points' own path is what is timed, as `run_iv` times it).
inline CliRun run_cli(std::vector<std::string> args) {
    const std::string out_path =
        (std::filesystem::temp_directory_path() / ("bench_cli_run_" + std::to_string(::getpid()) + ".json")).string();
    const std::string err_path = out_path + ".err";
    args.emplace_back("--json");
    CliRun r;
    r.wall_s = run_timed(std::move(args), out_path, err_path);
    {
        std::ifstream err(err_path);
        for (std::string line; std::getline(err, line);)
            if (!line.empty()) r.error = line;
    }
    std::filesystem::remove(err_path);
    {
        std::ifstream in(out_path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto at = text.find("\"n_points\": ");
        if (at != std::string::npos) r.points = std::atoll(text.c_str() + at + 12);
    }
    std::filesystem::remove(out_path);
    return r;
}

}  // namespace benchcli
