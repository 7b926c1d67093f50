// Shared rig of the command-line tests: a temporary folder, the runner called
// in-process with captured streams, and the real executable started as a
// child process with its two streams captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../framework/fakes.hpp"
#include "cli/tamso_cli.hpp"
#include "core/records.hpp"

namespace clitest {

// The temporary folder and file reading of the framework tests.
using tamso::test::read_file;
using tamso::test::TempDir;

inline void write_file(const std::string& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The keys of a record, in its order.
inline std::vector<std::string> keys_of(const tamso::Record& r) {
    std::vector<std::string> k;
    for (const auto& [key, v] : r.items()) {
        (void)v;
        k.push_back(key);
    }
    return k;
}

inline bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// The ticks a time-series run says it took: the sum of "N ticks" over every
// timing summary ("requested 10.00 ms, achieved 10.05 ms mean, 30 ticks, 0
// late") in the text. A tick that came late re-anchors the grid and the
// run takes fewer than planned, so rows are counted against this, never
// against the plan.
inline long reported_ticks(const std::string& text) {
    static const std::regex summary(R"(requested [0-9.]+ ms, achieved (?:[0-9.]+ ms|n/a) mean, ([0-9]+) ticks, )");
    long n = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), summary), end; it != end; ++it) n += std::stol((*it)[1]);
    return n;
}

// The runner called in this process.
struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The one JSON line of the output stream (an empty record, and a failed
// expectation, when there is not exactly one line).
inline tamso::Record only_json_line(const CliResult& r) {
    auto lines = lines_of(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    if (lines.size() != 1) return tamso::Record();
    return tamso::Record::parse(lines[0]);
}

inline CliResult run_cli(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    CliResult r;
    r.status = tamso::tamso_cli_main(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// The program under test.
inline std::string exe_path() {
    if (const char* p = std::getenv("TAMSO_EXE"); p && *p) return p;
    return std::string(TAMSO_BINARY_DIR) + "/TamsoIVVantor";
}

// Which of the child's output pipes has no reader from the start (as with
// `... | head` once head has quit).
enum class ClosedPipe { none, out, err };

// The executable as a child process: "TamsoIVVantor" + args, both streams
// read on threads of their own so that the child never blocks on a pipe.
class ExeProcess {
public:
    explicit ExeProcess(const std::vector<std::string>& args, ClosedPipe closed = ClosedPipe::none)
        : ExeProcess(exe_path(), args, {}, closed) {}
    // Another program (such as this test program in a child mode), with
    // `extra_env` ("NAME=value") added to the environment.
    ExeProcess(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
               ClosedPipe closed = ClosedPipe::none) {
        int out_p[2], err_p[2];
        if (::pipe(out_p) != 0 || ::pipe(err_p) != 0) throw std::runtime_error("pipe failed");
        // Everything the child needs is made before the fork: only calls
        // that are safe after forking a threaded process run in the child.
        std::vector<std::string> argv_s{exe};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s{"COLUMNS=80"};
        env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("COLUMNS=", 0) != 0) env_s.push_back(*e);
        std::vector<char*> argv, envp;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(out_p[1], 1);
            ::dup2(err_p[1], 2);
            ::close(out_p[0]);
            ::close(err_p[0]);
            ::close(out_p[1]);
            ::close(err_p[1]);
            // The default dispositions, whatever the test runner set.
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out_p[1]);
        ::close(err_p[1]);
        if (closed == ClosedPipe::out)
            ::close(out_p[0]);
        else
            out_reader_ = std::thread([this, fd = out_p[0]] { drain(fd, out_); });
        if (closed == ClosedPipe::err)
            ::close(err_p[0]);
        else
            err_reader_ = std::thread([this, fd = err_p[0]] {
                drain(fd, err_);
                std::lock_guard<std::mutex> lk(m_);
                err_done_ = true;
                seen_.notify_all();
            });
    }
    ~ExeProcess() {
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Waits until the child's error stream holds `text` (true), or until
    // it has ended or `timeout_s` has passed without it (false).
    bool wait_for_err(const std::string& text, double timeout_s = 60.0) {
        std::unique_lock<std::mutex> lk(m_);
        return seen_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] {
            return err_.find(text) != std::string::npos || err_done_;
        }) && err_.find(text) != std::string::npos;
    }

    // Waits for the child (killing it after `timeout_s`) and for its output.
    CliResult wait(double timeout_s = 60.0) {
        CliResult r;
        int st = 0;
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration<double>(timeout_s);
        while (true) {
            pid_t w = ::waitpid(pid_, &st, WNOHANG);
            if (w == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        waited_ = true;
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::lock_guard<std::mutex> lk(m_);
        r.out = out_;
        r.err = err_;
        return r;
    }

    bool timed_out = false;

private:
    void drain(int fd, std::string& into) {
        char buf[4096];
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lk(m_);
            into.append(buf, static_cast<std::size_t>(n));
            seen_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    bool waited_ = false;
    std::mutex m_;
    std::condition_variable seen_;
    bool err_done_ = false;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

inline CliResult run_exe(const std::vector<std::string>& args, double timeout_s = 60.0) {
    ExeProcess p(args);
    return p.wait(timeout_s);
}

// "cli" + args.
inline std::vector<std::string> cli(std::vector<std::string> args) {
    args.insert(args.begin(), "cli");
    return args;
}

}  // namespace clitest
