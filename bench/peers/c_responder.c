/* A minimal instrument responder in plain C, for the command line's
 * benchmark: the floor a client on the other end can reach is set by how
 * little the responder itself costs. It opens a pseudo-terminal, prints the
 * path of its terminal side on its standard output, and answers each line
 * that arrives:
 *   - ":SOUR<n>:VOLT <v>" sets channel n's voltage (no reply);
 *   - ":READ<n>?" answers "<v>,<i>" with the channel's voltage as it was
 *     sent and the current of a 1 kOhm resistor to ground, in the form the
 *     firmware gives them ("%.6E");
 *   - any other line found in the table file (learned from one run of the
 *     same client against the project's simulated instrument) answers as the
 *     simulated instrument did; a query not in it answers as the table's
 *     line of the same head did, else "0".
 * The table file: one entry a line, "<command>\t<reply>" ("\n" inside a
 * reply written as the two characters backslash and n). It runs until it
 * is killed. Usage: c_responder TABLE */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define MAX_ENTRIES 512

struct entry {
    char* command;
    char* reply;
    size_t head_len; /* the command's length up to its first blank */
};

static struct entry table[MAX_ENTRIES];
static int entries = 0;
static char volts[3][64] = {"0.000000E+00", "0.000000E+00", "0.000000E+00"};

static size_t head_len(const char* s) {
    size_t n = 0;
    while (s[n] && s[n] != ' ' && s[n] != '\t') ++n;
    return n;
}

static void load(const char* path) {
    FILE* f = fopen(path, "r");
    char line[8192];
    if (!f) {
        perror("c_responder: table");
        exit(2);
    }
    while (entries < MAX_ENTRIES && fgets(line, sizeof line, f)) {
        char* tab = strchr(line, '\t');
        char *r, *w;
        size_t n = strlen(line);
        if (!tab) continue;
        if (n && line[n - 1] == '\n') line[--n] = 0;
        *tab = 0;
        table[entries].command = strdup(line);
        table[entries].head_len = head_len(line);
        /* Unescape the reply's line feeds. */
        table[entries].reply = strdup(tab + 1);
        for (r = w = table[entries].reply; *r; ++r) {
            if (r[0] == '\\' && r[1] == 'n') {
                *w++ = '\n';
                ++r;
            } else {
                *w++ = *r;
            }
        }
        *w = 0;
        ++entries;
    }
    fclose(f);
}

static void send_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, s, n);
        if (k <= 0) return;
        s += k;
        n -= (size_t)k;
    }
}

static void answer(int fd, const char* line) {
    char out[256];
    size_t n = strlen(line), h = head_len(line);
    int c, i;
    if (strncmp(line, ":SOUR", 5) == 0 && (line[5] == '1' || line[5] == '2') && strncmp(line + 6, ":VOLT ", 6) == 0) {
        c = line[5] - '0';
        snprintf(volts[c], sizeof volts[c], "%.63s", line + 12);
        return;
    }
    if (strncmp(line, ":READ", 5) == 0 && (line[5] == '1' || line[5] == '2') && strcmp(line + 6, "?") == 0) {
        c = line[5] - '0';
        n = (size_t)snprintf(out, sizeof out, "%s,%.6E\n", volts[c], strtod(volts[c], NULL) / 1000.0);
        send_all(fd, out, n);
        return;
    }
    for (i = 0; i < entries; ++i)
        if (strcmp(table[i].command, line) == 0) break;
    if (i == entries && h > 0 && line[h - 1] == '?') {
        for (i = 0; i < entries; ++i)
            if (table[i].head_len == h && strncmp(table[i].command, line, h) == 0) break;
        if (i == entries) {
            send_all(fd, "0\n", 2);
            return;
        }
    }
    if (i < entries) {
        send_all(fd, table[i].reply, strlen(table[i].reply));
        send_all(fd, "\n", 1);
    }
    (void)n;
}

int main(int argc, char** argv) {
    int master, slave;
    const char* name;
    struct termios t;
    char buf[4096], line[8192];
    size_t used = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: c_responder TABLE\n");
        return 2;
    }
    load(argv[1]);
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !(name = ptsname(master))) {
        perror("c_responder: pty");
        return 1;
    }
    /* The terminal side stays open here too, raw, so that a client that
     * closes it and the next that opens it find it as the last left it. */
    slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        perror("c_responder: terminal");
        return 1;
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    printf("%s\n", name);
    fflush(stdout);
    for (;;) {
        ssize_t k = read(master, buf, sizeof buf);
        ssize_t j;
        if (k <= 0) {
            usleep(1000);
            continue;
        }
        for (j = 0; j < k; ++j) {
            char ch = buf[j];
            if (ch == '\n') {
                while (used > 0 && (line[used - 1] == '\r' || line[used - 1] == ' ')) --used;
                line[used] = 0;
                if (used > 0) answer(master, line);
                used = 0;
            } else if (used + 1 < sizeof line) {
                line[used++] = ch;
            }
        }
    }
}
