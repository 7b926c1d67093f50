/* A minimal client in plain C, for the command line's benchmark: on the
 * terminal PORT it switches channel 1 on, then takes N points, each the
 * voltage set (its own write) and ":READ1?" (its own write) and its reply
 * read, as any client that sets and then reads does, and switches the
 * channel off. Prints "<wall seconds> <CPU seconds>" of the N points (its
 * own process's CPU, user and system), and exits 0; 1 on a failure.
 * Usage: c_client PORT N */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int send_text(int fd, const char* s) {
    size_t n = strlen(s);
    return write(fd, s, n) == (ssize_t)n ? 0 : -1;
}

static char pending[8192];
static size_t have = 0;

/* Reads one reply line; -1 on a time-out or a failure. */
static int read_line(int fd) {
    for (;;) {
        char* lf = memchr(pending, '\n', have);
        struct pollfd p;
        ssize_t k;
        if (lf) {
            size_t used = (size_t)(lf - pending) + 1;
            memmove(pending, pending + used, have - used);
            have -= used;
            return 0;
        }
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        if (poll(&p, 1, 5000) <= 0) return -1;
        k = read(fd, pending + have, sizeof pending - have);
        if (k <= 0) return -1;
        have += (size_t)k;
    }
}

static double now_s(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char** argv) {
    int fd, k, n;
    struct termios t;
    char cmd[64];
    double w0, c0;
    if (argc != 3) {
        fprintf(stderr, "usage: c_client PORT N\n");
        return 2;
    }
    n = atoi(argv[2]);
    fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0 || tcgetattr(fd, &t) != 0) return 1;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    if (send_text(fd, ":SOUR1:VOLT 0.000000E+00\n:OUTP1 ON\n") != 0) return 1;
    w0 = now_s(CLOCK_MONOTONIC);
    c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
    for (k = 0; k < n; ++k) {
        snprintf(cmd, sizeof cmd, ":SOUR1:VOLT %.6E\n", 0.0001 * k);
        if (send_text(fd, cmd) != 0 || send_text(fd, ":READ1?\n") != 0 || read_line(fd) != 0) return 1;
    }
    printf("%.9f %.9f\n", now_s(CLOCK_MONOTONIC) - w0, now_s(CLOCK_PROCESS_CPUTIME_ID) - c0);
    send_text(fd, ":OUTP1 OFF\n");
    close(fd);
    return 0;
}
