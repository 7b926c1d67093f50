// The heap's peak of a whole program, for the memory benchmarks that run the
// command line in a process of its own: loaded ahead of the C library
// (LD_PRELOAD), it counts every block the program allocates as the
// in-process benchmarks count theirs (heap_peak.hpp). SIGUSR1 starts the
// peak again from what is live then, so that a benchmark can leave the
// start-up out; at exit the peak and the live count, in bytes, go to the
// file that BENCH_HEAP_REPORT names.
#include "../heap_peak.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void on_reset(int) { benchheap::reset_peak(); }

__attribute__((constructor)) void start() {
    struct sigaction sa {};
    sa.sa_handler = on_reset;
    sa.sa_flags = SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, nullptr);
}

__attribute__((destructor)) void report() {
    const char* path = std::getenv("BENCH_HEAP_REPORT");
    if (!path || !*path) return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%lld %lld\n", benchheap::peak(), benchheap::live());
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
}

}  // namespace
