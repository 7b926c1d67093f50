#include "gui/base/diagnostics.hpp"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <cxxabi.h>
#include <link.h>
#include <signal.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <vector>

#include <boost/stacktrace.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>

#include "core/build_info.hpp"
#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/measure_core.hpp"
#include "gui/base/i18n.hpp"

namespace fs = std::filesystem;

namespace tamso {

namespace {

const char* const PRODUCT_LINE = "Tamso I-V Vantor\n";
const char* const APPDATA_DIRNAME = "TamsoIVVantor";
const char* const HOME_DIRNAME = ".tamso_iv_vantor";
const char* const TEMP_DIRNAME = "TamsoIVVantor-logs-";
const char* const PROBE_NAME = ".write_probe";
const char* const PACKAGED_MARKER = ".tamso_packaged";

// Process-wide state that must outlive static destruction (the tee writes
// while the streams are flushed at exit), so it is never destroyed.
struct Shared {
    std::mutex logs_mutex;
    std::optional<std::string> app_dir_override;
    std::string resolved_base;
    std::string resolved_logs;
    std::mutex tee_mutex;
};
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string exe_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) throw Error("the executable's folder cannot be resolved");
    return exe.parent_path().string();
}

// As detail::to_valid_utf8, but an incomplete sequence at the end is handed
// back in `carry` instead of being replaced (the rest may come in the next write).
std::string valid_utf8_prefix(const std::string& text, std::string& carry) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const int n = utf8_sequence_length(text, i);
        if (n > 0) {
            out.append(text, i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else if (n < 0) {
            carry = text.substr(i);
            return out;
        } else {
            out += '?';
            ++i;
        }
    }
    carry.clear();
    return out;
}

}  // namespace

namespace detail {

std::string to_valid_utf8(const std::string& text) {
    std::string carry;
    std::string out = valid_utf8_prefix(text, carry);
    out.append(carry.size(), '?');
    return out;
}

void set_app_dir_override(std::optional<std::string> dir) {
    std::lock_guard<std::mutex> g(shared().logs_mutex);
    shared().app_dir_override = std::move(dir);
}

void forget_resolved_logs() {
    std::lock_guard<std::mutex> g(shared().logs_mutex);
    shared().resolved_base.clear();
    shared().resolved_logs.clear();
}

bool is_private_dir(const std::string& d) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    // Group write counts only for a group that is not this user's own.
    return !(st.st_mode & S_IWOTH) && !((st.st_mode & S_IWGRP) && st.st_gid != ::getegid());
}

std::optional<std::string> temp_logs_dir() {
    try {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (ec || tmp.empty()) return std::nullopt;
        const uid_t uid = ::geteuid();
        const std::string dir = (tmp / (std::string(TEMP_DIRNAME) + repr_value(Record(static_cast<long long>(uid))))).string();
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
        // Whatever holds the name must be a real folder of this user that
        // nobody else can enter; a link or someone else's folder is refused.
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
        if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
        return dir;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace detail

// ---- Build identity and log folder ----------------------------------------------------

std::string build_label() {
    try {
        const char* label = BUILD_LABEL;
        if (!label || !*label) return "unknown";
        return label;
    } catch (...) {
        return "unknown";
    }
}

bool _is_frozen() {
#ifdef TAMSO_PACKAGED
    return true;
#else
    try {
        std::error_code ec;
        return fs::is_regular_file(fs::path(exe_dir()) / PACKAGED_MARKER, ec);
    } catch (...) {
        return false;
    }
#endif
}

std::string app_dir() {
    {
        std::lock_guard<std::mutex> g(shared().logs_mutex);
        if (shared().app_dir_override) return *shared().app_dir_override;
    }
    if (_is_frozen()) {
        try {
            return exe_dir();
        } catch (...) {
            // the development answer below
        }
    }
    // A development run stands for a program in the sources' app/ folder
    // (this unit lives one folder below it), so its logs and data stay in
    // the folders the repository ignores.
    std::error_code ec;
    fs::path src = fs::absolute(fs::path(__FILE__), ec);
    if (ec) src = fs::path(__FILE__);
    return src.parent_path().parent_path().string();
}

std::optional<std::string> _appdata_logs() {
    try {
        const char* local = std::getenv("LOCALAPPDATA");
        if (local && *local) return join(join(local, APPDATA_DIRNAME), LOG_DIRNAME);
        std::string home;
        if (const char* h = std::getenv("HOME")) {
            home = h;
        } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
            home = pw->pw_dir;
        } else {
            return std::nullopt;
        }
        if (home.empty() || home == "~") return std::nullopt;
        return join(join(home, HOME_DIRNAME), LOG_DIRNAME);
    } catch (...) {
        return std::nullopt;
    }
}

bool _is_writable(const std::string& d) {
    std::string probe;
    bool ok = false;
    try {
        std::error_code ec;
        if (!fs::is_directory(d, ec)) {
            fs::create_directories(d, ec);
            if (ec) throw Error(ec.message());
        }
        probe = join(d, PROBE_NAME);
        // A probe left behind is replaced by a new file, never written
        // through: a link under that name is not followed, and a second name
        // of someone else's file (a hard link) is unlinked, not truncated.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::open(probe.c_str(), flags, 0600);
        if (fd < 0 && errno == EEXIST) {
            struct stat st {};
            if (::lstat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(probe.c_str()) == 0)
                fd = ::open(probe.c_str(), flags, 0600);
        }
        if (fd < 0) throw Error("probe not created");
        const bool closed = ::close(fd) == 0;
        ok = closed;
    } catch (...) {
        ok = false;
    }
    if (!probe.empty()) {
        struct stat st {};
        if (::lstat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(probe.c_str());
    }
    return ok;
}

std::string logs_dir() {
    const std::string base = app_dir();
    {
        std::lock_guard<std::mutex> g(shared().logs_mutex);
        if (shared().resolved_base == base && !shared().resolved_logs.empty()) return shared().resolved_logs;
    }
    // Another user's folder, or one others may write to, is passed over: its
    // owner or writers could read the logs, or plant names in it.
    auto take = [&](const std::optional<std::string>& c) {
        if (!c || c->empty()) return false;
        std::error_code ec;
        if (fs::exists(*c, ec) && !detail::is_private_dir(*c)) return false;
        if (!_is_writable(*c) || !detail::is_private_dir(*c)) return false;
        std::lock_guard<std::mutex> g(shared().logs_mutex);
        shared().resolved_base = base;
        shared().resolved_logs = *c;
        return true;
    };
    const std::string beside = join(base, LOG_DIRNAME);
    if (take(beside)) return beside;
    if (const auto a = _appdata_logs(); take(a)) return *a;
    // The folder in the temporary folder is made only when it is needed:
    // making it is part of checking it.
    if (const auto t = detail::temp_logs_dir(); take(t)) return *t;
    return beside;
}

std::string _stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::string iso_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000 - (us % 1000000 < 0 ? 1 : 0));
    long long frac = us % 1000000;
    if (frac < 0) frac += 1000000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) out += fmt_fixed(static_cast<double>(frac) / 1e6, 6).substr(1);
    return out;
}

std::optional<LogFile> create_log_file(const std::string& stem, const std::string& ext) {
    try {
        const std::string dir = logs_dir();
        if (!detail::is_private_dir(dir)) return std::nullopt;
        for (int k = 1; k <= 1000; ++k) {
            const std::string name =
                k == 1 ? stem + ext : stem + "_" + repr_value(Record(static_cast<long long>(k))) + ext;
            const std::string path = join(dir, name);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) return LogFile{path, fd};
            if (errno != EEXIST) return std::nullopt;
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<int> replace_log_file(const std::string& path) {
    try {
        const fs::path p(path);
        const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
        if (!detail::is_private_dir(dir)) return std::nullopt;
        // A file of that name (or a link under it) goes first; the new one is
        // made only where nothing stands, so nothing is written through.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
    } catch (...) {
    }
    return std::nullopt;
}

namespace {

// Writes a whole log file; its path, or no value.
std::optional<std::string> write_log(const std::string& stem, const std::string& content) {
    auto lf = create_log_file(stem);
    if (!lf) return std::nullopt;
    const bool ok = write_all(lf->fd, content);
    const bool closed = ::close(lf->fd) == 0;
    if (!ok || !closed) return std::nullopt;
    return lf->path;
}

}  // namespace

// ---- Crash handler -------------------------------------------------------------------------

namespace {

std::atomic<bool> crash_handler_installed{false};
// The console log's descriptor once the tee is in place (the fatal-signal
// handler writes to it too).
std::atomic<int> tee_fd{-1};
// Set once a fatal end has been reported: by the terminate handler before
// it aborts (its SIGABRT is then no second crash), or by the first fatal
// signal. 0 nothing yet, 1 reported by the terminate handler, 2 a signal
// handler is writing its report.
std::atomic<int> fatal_state{0};
std::terminate_handler prev_hook = nullptr;

enum class Kind { Ordinary, Interrupt };

struct Failure {
    Kind kind = Kind::Ordinary;
    std::string type;
    std::string message;
};

Failure describe(std::exception_ptr e) {
    Failure f;
    if (!e) {
        f.type = "RuntimeError";
        f.message = "terminate called without an active exception";
        return f;
    }
    try {
        std::rethrow_exception(e);
    } catch (const KeyboardInterrupt& k) {
        f.kind = Kind::Interrupt;
        f.type = "KeyboardInterrupt";
    } catch (const std::exception& x) {
        f.type = error_type_name(x);
        f.message = x.what();
    } catch (...) {
        f.type = "UnknownException";
        f.message = "a failure that is not a standard exception";
    }
    return f;
}

std::string frame_text(const boost::stacktrace::frame& fr) {
    std::string name = fr.name();
    std::string where;
    Dl_info di{};
    if (fr.address() && ::dladdr(fr.address(), &di) && di.dli_fname) {
        char hex[32];
        const auto off = static_cast<unsigned long long>(static_cast<const char*>(fr.address()) -
                                                         static_cast<const char*>(di.dli_fbase));
        auto res = std::to_chars(hex, hex + sizeof hex, off, 16);
        where = std::string(di.dli_fname) + "+0x" + std::string(hex, res.ptr);
    }
    if (name.empty()) name = "??";
    return "  at " + name + (where.empty() ? std::string() : " (" + where + ")") + "\n";
}

std::string render(const Failure& f, const boost::stacktrace::stacktrace& st) {
    std::string out = "Traceback (most recent call last):\n";
    for (auto it = st.rbegin(); it != st.rend(); ++it) out += frame_text(*it);
    out += f.type;
    if (!f.message.empty()) out += ": " + f.message;
    out += "\n";
    return out;
}

bool on_gui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The ordinary failures of this process: how many there were, and which
// of them got a crash log. A storm of failures (a slot that throws at
// every point) must not bury the folder in crash logs.
struct CrashBook {
    std::mutex m;
    std::deque<double> logged_at;  // times of the crash logs inside the window
    long long failures = 0;
    long long unlogged = 0;  // failures since the last crash log that got none
    std::function<double()> clock;
};
CrashBook& crash_book() {
    static CrashBook* b = new CrashBook;
    return *b;
}

double crash_clock_now() {
    {
        std::lock_guard<std::mutex> g(crash_book().m);
        if (crash_book().clock) return crash_book().clock();
    }
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Whether a crash dialog is open; the GUI thread alone reads and writes it.
bool popup_open = false;

// The dialog of failure number n, on the GUI thread; only one at a time:
// a failure while one is open (inside its event loop) goes to the console.
void show_one_popup(const std::string& tb, const std::optional<std::string>& path, long long n) {
    if (popup_open) {
        try {
            std::fprintf(stderr, "(failure #%lld not shown: a crash dialog is already open)\n", n);
            std::fflush(stderr);
        } catch (...) {
        }
        return;
    }
    popup_open = true;
    _popup(tb, path);
    popup_open = false;
}

// Reports an ordinary failure. wait_for_popup: from a thread that is about
// to end the process, wait (bounded until the box appears) for the user to
// close the box on the GUI thread, so that it is seen at all.
void report(const Failure& f, const std::string& tb, bool wait_for_popup) {
    (void)f;
    long long n = 0, skipped = 0;
    bool log_it = false;
    const double now = crash_clock_now();
    {
        CrashBook& b = crash_book();
        std::lock_guard<std::mutex> g(b.m);
        n = ++b.failures;
        while (!b.logged_at.empty() && now - b.logged_at.front() >= CRASH_LOG_WINDOW_S) b.logged_at.pop_front();
        log_it = b.logged_at.size() < static_cast<std::size_t>(CRASH_LOG_BURST);
        if (log_it) {
            b.logged_at.push_back(now);
            skipped = std::exchange(b.unlogged, 0);
        } else {
            ++b.unlogged;
        }
    }
    try {
        std::fputs(tb.c_str(), stderr);
        if (!log_it)
            std::fprintf(stderr, "(failure #%lld not written to a crash log: more than %d in %g s)\n", n,
                         CRASH_LOG_BURST, CRASH_LOG_WINDOW_S);
        std::fflush(stderr);
    } catch (...) {
    }
    // Past the limit there is no crash log to point at, and no dialog: the
    // console has the trace.
    if (!log_it) return;
    std::string text = tb;
    if (n > 1) {
        std::string count = "Failure #" + std::to_string(n) + " of this run";
        if (skipped > 0) count += "; " + std::to_string(skipped) + " failures before it were not written to a crash log";
        text = count + ".\n" + tb;
    }
    const auto path = _write_crash(text);
    if (on_gui_thread()) {
        show_one_popup(tb, path, n);
        return;
    }
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    struct Handshake {
        std::mutex m;
        std::condition_variable cv;
        bool started = false, done = false;
    };
    auto hs = std::make_shared<Handshake>();
    QMetaObject::invokeMethod(
        app,
        [tb, path, hs, n] {
            {
                std::lock_guard<std::mutex> g(hs->m);
                hs->started = true;
            }
            hs->cv.notify_all();
            show_one_popup(tb, path, n);
            {
                std::lock_guard<std::mutex> g(hs->m);
                hs->done = true;
            }
            hs->cv.notify_all();
        },
        Qt::QueuedConnection);
    if (!wait_for_popup) return;
    std::unique_lock<std::mutex> lk(hs->m);
    if (hs->cv.wait_for(lk, std::chrono::seconds(5), [&] { return hs->started; }))
        hs->cv.wait(lk, [&] { return hs->done; });
}

}  // namespace

namespace detail {
void set_crash_clock(std::function<double()> clock) {
    std::lock_guard<std::mutex> g(crash_book().m);
    crash_book().clock = std::move(clock);
}

}  // namespace detail

namespace {

thread_local bool in_terminate = false;

[[noreturn]] void on_terminate() {
    if (in_terminate) std::abort();
    in_terminate = true;
    int none = 0;
    fatal_state.compare_exchange_strong(none, 1);
    try {
        const std::exception_ptr e = std::current_exception();
        const Failure f = describe(e);
        if (f.kind == Kind::Interrupt) {
            if (prev_hook) prev_hook();
            std::abort();
        }
        // The stack is still that of the throw when nothing caught the failure.
        const std::string tb = render(f, boost::stacktrace::stacktrace());
        report(f, tb, !on_gui_thread());
    } catch (...) {
    }
    std::abort();
}

}  // namespace

// ---- Fatal signals ---------------------------------------------------------------------------
//
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGABRT) leaves a crash log too.
// The handler may use only async-signal-safe calls: no allocation, no
// locks, no Qt, no stdio. Everything it needs (the log folder, the head of
// the log, the local time offset, the loaded modules) is prepared when the
// handler is installed; it formats into static buffers and writes with
// open/write; the stack comes from Boost.Stacktrace's safe dump. Then the
// signal's default action ends the process as before.

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
constexpr std::size_t MAX_MODULES = 128;
constexpr std::size_t MAX_FRAMES = 64;

struct Module {
    std::uintptr_t lo = 0, hi = 0, bias = 0;
    char name[256] = {};
};

struct FatalPrep {
    char dir[1024] = {};
    char head[512] = {};  // product line and "Build: ...\n"
    long tz_offset_s = 0;
    Module modules[MAX_MODULES];
    std::size_t n_modules = 0;
};
FatalPrep fatal_prep;
alignas(16) char alt_stack[64 * 1024];

// A fixed buffer that text is appended to; what does not fit is dropped.
struct SigText {
    char data[16384];
    std::size_t n = 0;
    void put(const char* s) {
        while (*s && n < sizeof data) data[n++] = *s++;
    }
    void put_dec(unsigned long long v, int width = 0) {
        char tmp[24];
        int k = 0;
        do {
            tmp[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (k < width) tmp[k++] = '0';
        while (k > 0 && n < sizeof data) data[n++] = tmp[--k];
    }
    void put_hex(std::uintptr_t v) {
        char tmp[2 * sizeof v];
        int k = 0;
        do {
            tmp[k++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v);
        put("0x");
        while (k > 0 && n < sizeof data) data[n++] = tmp[--k];
    }
};

void copy_text(char* out, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

int note_module(dl_phdr_info* info, std::size_t, void*) {
    if (fatal_prep.n_modules >= MAX_MODULES) return 1;
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
        hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    if (lo >= hi) return 0;
    Module& m = fatal_prep.modules[fatal_prep.n_modules++];
    m.lo = lo;
    m.hi = hi;
    m.bias = info->dlpi_addr;
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (name.empty()) {
        std::error_code ec;
        name = fs::read_symlink("/proc/self/exe", ec).string();
    }
    copy_text(m.name, sizeof m.name, name);
    return 0;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

const char* signal_meaning(int sig) {
    switch (sig) {
        case SIGSEGV: return "invalid memory access";
        case SIGBUS: return "bus error";
        case SIGFPE: return "arithmetic fault";
        case SIGABRT: return "the program aborted";
        default: return "fatal signal";
    }
}

// The local time from the offset taken at installation, by arithmetic
// alone (localtime is not async-signal-safe).
struct Civil {
    long long y;
    unsigned mo, d, h, mi, s, us;
};
Civil civil_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const long long t = static_cast<long long>(ts.tv_sec) + fatal_prep.tz_offset_s;
    long long days = t / 86400;
    long long rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    Civil c{};
    c.d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    c.mo = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    c.y = yoe + era * 400 + (c.mo <= 2 ? 1 : 0);
    c.h = static_cast<unsigned>(rem / 3600);
    c.mi = static_cast<unsigned>(rem % 3600 / 60);
    c.s = static_cast<unsigned>(rem % 60);
    c.us = static_cast<unsigned>(ts.tv_nsec / 1000);
    return c;
}

void write_fd(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

SigText fatal_text;  // the report (head, time, trace)
SigText fatal_name;  // the crash log's path

void report_fatal_signal(int sig, const siginfo_t* info) {
    const Civil c = civil_now();
    SigText& t = fatal_text;
    t.n = 0;
    t.put(fatal_prep.head);
    t.put("Time:  ");
    t.put_dec(static_cast<unsigned long long>(c.y), 4);
    t.put("-");
    t.put_dec(c.mo, 2);
    t.put("-");
    t.put_dec(c.d, 2);
    t.put("T");
    t.put_dec(c.h, 2);
    t.put(":");
    t.put_dec(c.mi, 2);
    t.put(":");
    t.put_dec(c.s, 2);
    if (c.us != 0) {
        t.put(".");
        t.put_dec(c.us, 6);
    }
    t.put("\n\n");
    const std::size_t trace_at = t.n;
    t.put("Traceback (most recent call last):\n");
    boost::stacktrace::frame::native_frame_ptr_t frames[MAX_FRAMES + 1];
    std::size_t n = boost::stacktrace::safe_dump_to(frames, sizeof frames);
    if (n > 0) --n;  // the terminating empty frame
    for (std::size_t i = n; i-- > 0;) {
        const auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (!addr) continue;
        t.put("  at ?? (");
        const Module* mod = nullptr;
        for (std::size_t k = 0; k < fatal_prep.n_modules; ++k)
            if (addr >= fatal_prep.modules[k].lo && addr < fatal_prep.modules[k].hi) mod = &fatal_prep.modules[k];
        if (mod) {
            t.put(mod->name);
            t.put("+");
            t.put_hex(addr - mod->bias);
        } else {
            t.put_hex(addr);
        }
        t.put(")\n");
    }
    t.put(signal_name(sig));
    t.put(": ");
    t.put(signal_meaning(sig));
    if (info && (sig == SIGSEGV || sig == SIGBUS)) {
        t.put(" at address ");
        t.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    t.put(" (fatal signal ");
    t.put_dec(static_cast<unsigned>(sig));
    t.put(")\n");

    // The console first (standard error and the console log), then the crash log.
    write_fd(STDERR_FILENO, t.data + trace_at, t.n - trace_at);
    const int tfd = tee_fd.load();
    if (tfd >= 0) write_fd(tfd, t.data + trace_at, t.n - trace_at);

    if (fatal_prep.dir[0] == '\0') return;  // no safe folder for it
    for (int k = 1; k <= 99; ++k) {
        SigText& p = fatal_name;
        p.n = 0;
        p.put(fatal_prep.dir);
        p.put("/crash_");
        p.put_dec(static_cast<unsigned long long>(c.y), 4);
        p.put_dec(c.mo, 2);
        p.put_dec(c.d, 2);
        p.put("_");
        p.put_dec(c.h, 2);
        p.put_dec(c.mi, 2);
        p.put_dec(c.s, 2);
        if (k > 1) {
            p.put("_");
            p.put_dec(static_cast<unsigned>(k));
        }
        p.put(".log");
        if (p.n >= sizeof p.data) return;
        p.data[p.n] = '\0';
        const int fd = ::open(p.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_fd(fd, t.data, t.n);
            ::close(fd);
            return;
        }
        if (errno != EEXIST) return;
    }
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    int none = 0;
    if (fatal_state.compare_exchange_strong(none, 2)) {
        report_fatal_signal(sig, info);
    } else if (none == 2) {
        // Another thread is writing its report: let it finish; its
        // signal's default action ends the process.
        for (;;) ::pause();
    }
    // The handler was reset to the default on entry (SA_RESETHAND); the
    // signal, blocked while this runs, takes its default action on return.
    ::raise(sig);
    errno = saved_errno;
}

void install_fatal_signal_handler() {
    try {
        // No crash log goes into a folder others may write to.
        const std::string dir = logs_dir();
        copy_text(fatal_prep.dir, sizeof fatal_prep.dir, detail::is_private_dir(dir) ? dir : std::string());
        copy_text(fatal_prep.head, sizeof fatal_prep.head,
                  std::string(PRODUCT_LINE) + "Build: " + detail::to_valid_utf8(build_label()) + "\n");
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        fatal_prep.tz_offset_s = tm.tm_gmtoff;
        fatal_prep.n_modules = 0;
        ::dl_iterate_phdr(&note_module, nullptr);
        // The first stack dump loads the unwinder; not inside the handler.
        boost::stacktrace::frame::native_frame_ptr_t warm[4];
        (void)boost::stacktrace::safe_dump_to(warm, sizeof warm);
    } catch (...) {
    }
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = &on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : FATAL_SIGNALS) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

std::string render_trace(std::exception_ptr failure) {
    return render(describe(failure), boost::stacktrace::stacktrace());
}

void install_crash_handler() {
    if (crash_handler_installed.exchange(true)) return;
    prev_hook = std::set_terminate(&on_terminate);
    install_fatal_signal_handler();
}

void _handle(std::exception_ptr failure) {
    try {
        const Failure f = describe(failure);
        if (f.kind == Kind::Interrupt) return;
        report(f, render(f, boost::stacktrace::stacktrace()), false);
    } catch (...) {
    }
}

void _thread_handle(std::exception_ptr failure) { _handle(failure); }

std::optional<std::string> _write_crash(const std::string& tb_text) {
    try {
        const std::string content = std::string(PRODUCT_LINE) + "Build: " + build_label() + "\n" +
                                    "Time:  " + iso_now() + "\n\n" + detail::to_valid_utf8(tb_text);
        return write_log("crash_" + _stamp(), content);
    } catch (...) {
        return std::nullopt;
    }
}

void _popup(const std::string& tb_text, const std::optional<std::string>& path) {
    try {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
        const QString where = path && !path->empty() ? QString::fromStdString(*path)
                                                     : tamso::tr("(could not write the log file)");
        const std::string stripped = strip_ws(tb_text);
        std::string error;
        if (!stripped.empty()) {
            const auto nl = stripped.find_last_of('\n');
            error = nl == std::string::npos ? stripped : stripped.substr(nl + 1);
        }
        const QString title = tamso::tr("Tamso I-V Vantor — unexpected error");
        const QString body = tr_fill(
            QString::fromUtf8(
                "The application hit an error it did not expect.\n\n{error}\n\nA full trace was saved "
                "to:\n{path}\n\nBuild: {build}\n\nPlease send that file with your report. The instrument "
                "itself is unaffected; its output was left in whatever state the last completed command "
                "put it in."),
            {{QStringLiteral("error"), QString::fromStdString(error)},
             {QStringLiteral("path"), where},
             {QStringLiteral("build"), QString::fromStdString(build_label())}});
        QMessageBox::critical(nullptr, title, body, QMessageBox::Ok);
    } catch (...) {
    }
}

bool run_guarded(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: not a fault, and it must go on
    } catch (const KeyboardInterrupt&) {
        return false;  // a request to stop, not a fault
    } catch (...) {
        _thread_handle(std::current_exception());
        return false;
    }
}

CrashGuardApplication::CrashGuardApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool CrashGuardApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (...) {
        _handle(std::current_exception());
        return false;
    }
}

// ---- Console tee ---------------------------------------------------------------------------

namespace {

bool tee_installed = false;

// One write through a tee: the original side, then the console log; never
// fails, one whole write at a time.
void tee_write(FILE* c_original, std::streambuf* cpp_original, std::string& carry, const char* data,
               std::size_t n) {
    std::lock_guard<std::mutex> g(shared().tee_mutex);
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
        const std::string text = valid_utf8_prefix(carry + std::string(data, n), next);
        carry = next;
        if (tee_fd >= 0) write_all(tee_fd, text);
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
        std::lock_guard<std::mutex> g(shared().tee_mutex);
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
        write_all(tee_fd, "Tamso I-V Vantor — build " + build_label() + " — " + iso_now() + "\n\n");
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

// ---- Session log -----------------------------------------------------------------------------

std::optional<std::string> save_session_log(const std::string& text) {
    try {
        if (strip_ws(text).empty()) return std::nullopt;
        const std::string content = std::string(PRODUCT_LINE) + "Build: " + build_label() + "\n" +
                                    "Closed: " + iso_now() + "\n\n" + detail::to_valid_utf8(text);
        return write_log("session_" + _stamp(), content);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tamso
