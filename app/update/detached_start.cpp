#include "update/detached_start.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamso::app_update {

namespace {

// Closes every descriptor from `first` on except `keep`.
void close_from(int first, int keep) {
    bool ok = true;
    if (keep > first) ok = syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0u) == 0;
    ok = ok && syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
    if (ok) return;
    const long max = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 ? max : 65536); ++fd)
        if (fd != keep) close(fd);
}

// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void become_program(const char* file, char* const* args, int report_fd) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);  // fails harmlessly for KILL, STOP
    int err = 0;
    if (report_fd < 3) {
        // Keep the report pipe out of the way of the standard streams.
        const int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) _exit(127);
        report_fd = moved;
    }
    if (setsid() < 0) err = errno;
    const int null_fd = err ? -1 : open("/dev/null", O_RDWR);
    if (!err && null_fd < 0) err = errno;
    for (int fd = 0; !err && fd < 3; ++fd)
        if (null_fd != fd && dup2(null_fd, fd) < 0) err = errno;
    if (!err) {
        // Close everything else but the report pipe, which closes itself at exec.
        close_from(3, report_fd);
        execv(file, args);
        err = errno;
    }
    ssize_t w;
    do w = write(report_fd, &err, sizeof err);
    while (w < 0 && errno == EINTR);
    _exit(127);
}

}  // namespace

void start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) throw std::system_error(errno, std::generic_category());
    const pid_t middle = fork();
    if (middle < 0) {
        const int e = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        throw std::system_error(e, std::generic_category());
    }
    if (middle == 0) {
        close(pipe_fds[0]);
        const pid_t program = fork();
        if (program == 0) become_program(args[0], args.data(), pipe_fds[1]);
        if (program < 0) {
            const int e = errno;
            ssize_t w;
            do w = write(pipe_fds[1], &e, sizeof e);
            while (w < 0 && errno == EINTR);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe reaches its end when the program has started (the exec closed
    // it) or tells why it could not.
    int err = 0;
    std::size_t got = 0;
    char* into = reinterpret_cast<char*>(&err);
    while (got < sizeof err) {
        const ssize_t n = read(pipe_fds[0], into + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(pipe_fds[0]);
    if (got == sizeof err && err != 0) throw std::system_error(err, std::generic_category());
}

}  // namespace tamso::app_update
