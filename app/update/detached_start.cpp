#include "update/detached_start.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamso::app_update {

namespace {

std::optional<StartStep> g_failing_step;
int g_failing_err = 0;

// The planted failure of `step` (a test's), else what the call gave: 0 or errno.
int planted(StartStep step, int err) { return g_failing_step == step ? g_failing_err : err; }

const char* step_text(StartStep step) {
    switch (step) {
        case StartStep::report_pipe: return "cannot make the pipe the new process reports through";
        case StartStep::fork: return "cannot fork the new process";
        case StartStep::descriptor: return "cannot keep the program's descriptor for the new process";
        case StartStep::session: return "the new process cannot lead a session of its own";
        case StartStep::null_device: return "the new process cannot open /dev/null";
        case StartStep::standard_streams: return "the new process cannot put its standard streams on /dev/null";
        case StartStep::exec: return "cannot run the program";
    }
    return "cannot start the program";
}

// The report the new process sends when it cannot become the program.
struct Report {
    int step;
    int err;
};

void send_report(int fd, StartStep step, int err) {
    const Report r{static_cast<int>(step), err};
    ssize_t w;
    do w = write(fd, &r, sizeof r);
    while (w < 0 && errno == EINTR);
}

// Closes every descriptor from `first` on except `keep_a` and `keep_b` (each
// may be -1).
void close_from(int first, int keep_a, int keep_b) {
    if (keep_a > keep_b) std::swap(keep_a, keep_b);
    const int keeps[2] = {keep_a, keep_b};
    bool ok = true;
    unsigned from = static_cast<unsigned>(first);
    for (const int keep : keeps) {
        if (keep < first) continue;
        if (static_cast<unsigned>(keep) > from)
            ok = ok && syscall(SYS_close_range, from, static_cast<unsigned>(keep - 1), 0u) == 0;
        from = static_cast<unsigned>(keep) + 1;
    }
    ok = ok && syscall(SYS_close_range, from, ~0u, 0u) == 0;
    if (ok) return;
    const long max = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 ? max : 65536); ++fd)
        if (fd != keep_a && fd != keep_b) close(fd);
}

// Moves `fd` to a number of 3 or more, close-on-exec; -1 when it cannot.
int above_standard_streams(int fd) {
    if (fd >= 3) return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Whether the file behind `fd` is a program the system runs by itself (an
// ELF file). Anything else (a script beginning with "#!", a format that the
// system hands to a registered interpreter) is run by an interpreter that
// is given "/dev/fd/N" to read it from, so the descriptor must stay open for
// it across the exec.
bool runs_by_itself(int fd) {
    char magic[4] = {};
    ssize_t n;
    do n = ::pread(fd, magic, sizeof magic, 0);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof magic) && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
           magic[3] == 'F';
}

// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void become_program(const char* file, char* const* args, int report_fd, int program_fd,
                                 bool keep_program_fd) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);  // fails harmlessly for KILL, STOP
    // Keep the report pipe and the program's descriptor out of the way of
    // the standard streams.
    report_fd = above_standard_streams(report_fd);
    if (report_fd < 0) _exit(127);
    StartStep step = StartStep::descriptor;
    int err = 0;
    if (program_fd >= 0) {
        const int moved = above_standard_streams(program_fd);
        if (moved < 0) err = errno;
        program_fd = moved;
        // A program never holds it: it closes at the exec. An interpreter
        // reads the verified file through it, so for one it stays open (read
        // only, and naming that file whatever its path names by now).
        if (!err && fcntl(program_fd, F_SETFD, keep_program_fd ? 0 : FD_CLOEXEC) < 0) err = errno;
    }
    err = planted(step, err);
    if (!err) {
        step = StartStep::session;
        err = planted(step, setsid() < 0 ? errno : 0);
    }
    int null_fd = -1;
    if (!err) {
        step = StartStep::null_device;
        null_fd = open("/dev/null", O_RDWR);
        err = planted(step, null_fd < 0 ? errno : 0);
    }
    if (!err) {
        step = StartStep::standard_streams;
        for (int fd = 0; !err && fd < 3; ++fd)
            if (null_fd != fd && dup2(null_fd, fd) < 0) err = errno;
        err = planted(step, err);
    }
    if (!err) {
        step = StartStep::exec;
        // Close everything else but the report pipe, which closes itself at
        // exec, and the program's descriptor.
        close_from(3, report_fd, program_fd);
        if (!planted(step, 0)) {
            if (program_fd >= 0)
                fexecve(program_fd, args, environ);
            else
                execv(file, args);
        }
        err = planted(step, errno);
    }
    send_report(report_fd, step, err);
    _exit(127);
}

}  // namespace

StartFailure::StartFailure(StartStep step, int err)
    : std::system_error(err, std::generic_category(), step_text(step)), _step(step) {}

void start_detached(const std::vector<std::string>& argv, int program_fd) {
    if (argv.empty()) throw StartFailure(StartStep::exec, EINVAL);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const bool keep_program_fd = program_fd >= 0 && !runs_by_itself(program_fd);

    int pipe_fds[2] = {-1, -1};
    if (const int e = planted(StartStep::report_pipe, pipe2(pipe_fds, O_CLOEXEC) < 0 ? errno : 0)) {
        for (const int fd : pipe_fds)
            if (fd >= 0) close(fd);
        throw StartFailure(StartStep::report_pipe, e);
    }
    const pid_t middle = planted(StartStep::fork, 0) ? -1 : fork();
    if (middle < 0) {
        const int e = planted(StartStep::fork, errno);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        throw StartFailure(StartStep::fork, e);
    }
    if (middle == 0) {
        close(pipe_fds[0]);
        const pid_t program = fork();
        if (program == 0) become_program(args[0], args.data(), pipe_fds[1], program_fd, keep_program_fd);
        if (program < 0) send_report(pipe_fds[1], StartStep::fork, errno);
        _exit(0);
    }
    close(pipe_fds[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe reaches its end when the program has started (the exec closed
    // it) or tells why it could not.
    Report report{};
    std::size_t got = 0;
    char* into = reinterpret_cast<char*>(&report);
    while (got < sizeof report) {
        const ssize_t n = read(pipe_fds[0], into + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(pipe_fds[0]);
    if (got == sizeof report && report.err != 0)
        throw StartFailure(static_cast<StartStep>(report.step), report.err);
}

namespace detail {
void fail_start_step(std::optional<StartStep> step, int err) {
    g_failing_step = step;
    g_failing_err = err;
}
}  // namespace detail

}  // namespace tamso::app_update
