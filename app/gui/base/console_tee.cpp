#include "gui/base/console_tee.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "gui/base/diagnostics.hpp"

namespace tamso {

namespace {

bool tee_installed = false;
// The console log's descriptor once the tee is in place.
std::atomic<int> tee_fd{-1};

// Held for each write through a tee. Never destroyed: the streams are
// written to while they are flushed at exit.
std::mutex& tee_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// One write through a tee: the original side, then the console log; never
// fails, one whole write at a time.
void tee_write(FILE* c_original, std::streambuf* cpp_original, std::string& carry, const char* data,
               std::size_t n) {
    std::lock_guard<std::mutex> g(tee_mutex());
    try {
        if (c_original) {
            std::fwrite(data, 1, n, c_original);
            std::fflush(c_original);
        } else if (cpp_original) {
            cpp_original->sputn(data, static_cast<std::streamsize>(n));
            cpp_original->pubsync();
        }
    } catch (...) {
    }
    try {
        std::string next;
        const std::string text = detail::valid_utf8_prefix(carry + std::string(data, n), next);
        carry = next;
        if (tee_fd >= 0) detail::write_all(tee_fd, text);
    } catch (...) {
    }
}

class TeeStreambuf : public std::streambuf {
public:
    explicit TeeStreambuf(std::streambuf* original) : original_(original) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        tee_write(nullptr, original_, carry_, &ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n > 0) tee_write(nullptr, original_, carry_, s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        std::lock_guard<std::mutex> g(tee_mutex());
        try {
            if (original_) original_->pubsync();
        } catch (...) {
        }
        return 0;
    }

private:
    std::streambuf* original_;
    std::string carry_;
};

struct CTee {
    FILE* original;
    std::string carry;
};

ssize_t ctee_write(void* cookie, const char* buf, size_t size) {
    auto* t = static_cast<CTee*>(cookie);
    tee_write(t->original, nullptr, t->carry, buf, size);
    return static_cast<ssize_t>(size);
}

// Puts a tee in place of one standard C stream; the original stays open
// beneath it. False when the process has no such stream.
bool tee_c_stream(FILE*& stream, int fd) {
    if (!stream || ::fcntl(fd, F_GETFD) == -1) return false;
    auto* t = new CTee{stream, {}};  // lives as long as the process
    cookie_io_functions_t io{};
    io.write = &ctee_write;
    FILE* f = ::fopencookie(t, "w", io);
    if (!f) {
        delete t;
        return false;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    stream = f;
    return true;
}

}  // namespace

std::optional<std::string> install_console_tee() {
    if (tee_installed) return std::nullopt;
    std::optional<LogFile> lf;
    try {
        lf = create_log_file("console_" + _stamp());
    } catch (...) {
        lf.reset();
    }
    if (!lf) return std::nullopt;
    tee_installed = true;
    tee_fd.store(lf->fd);
    try {
        detail::write_all(tee_fd, "Tamso I-V Vantor — build " + build_label() + " — " + iso_now() + "\n\n");
    } catch (...) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (tee_c_stream(stdout, STDOUT_FILENO)) {
        std::cout.flush();
        std::cout.rdbuf(new TeeStreambuf(std::cout.rdbuf()));
    }
    if (tee_c_stream(stderr, STDERR_FILENO)) {
        std::cerr.rdbuf(new TeeStreambuf(std::cerr.rdbuf()));
        std::clog.rdbuf(new TeeStreambuf(std::clog.rdbuf()));
    }
    return lf->path;
}

namespace detail {
int console_log_fd() { return tee_fd.load(); }
}  // namespace detail

}  // namespace tamso
