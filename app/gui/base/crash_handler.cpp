#include "gui/base/crash_handler.hpp"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <cxxabi.h>
#include <link.h>
#include <signal.h>
#include <dlfcn.h>
#include <fcntl.h>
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
#include <vector>

#include <boost/stacktrace.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>

#include "core/build_info.hpp"
#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/measure_core.hpp"
#include "gui/base/console_tee.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"

namespace fs = std::filesystem;

namespace tamso {

namespace {

std::atomic<bool> crash_handler_installed{false};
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
// locks, no Qt, no stdio. Everything it needs (the log folder's descriptor,
// the head of the log, the local time offset, the loaded modules) is
// prepared when the handler is installed; it formats into static buffers and
// writes with openat/write; the stack comes from Boost.Stacktrace's safe dump. Then the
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
SigText fatal_name;  // the crash log's name in the log folder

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
    const int tfd = detail::console_log_fd();
    if (tfd >= 0) write_fd(tfd, t.data + trace_at, t.n - trace_at);

    // The log folder of the latest resolution, the console log's (a failed
    // first try at install leaves the later one's in its place).
    const int dir_fd = detail::signal_log_folder_fd();
    if (dir_fd < 0) return;  // no safe folder for it
    for (int k = 1; k <= 99; ++k) {
        SigText& p = fatal_name;
        p.n = 0;
        p.put("crash_");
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
        // openat is async-signal-safe.
        const int fd =
            ::openat(dir_fd, p.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
        // The crash log goes into the log folder by its descriptor, or
        // nowhere; resolved here for a crash before the console log starts.
        (void)logs_kept_dir();
        copy_text(fatal_prep.head, sizeof fatal_prep.head,
                  std::string(detail::PRODUCT_LINE) + "Build: " + detail::to_valid_utf8(build_label()) + "\n");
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
        const std::string content = std::string(detail::PRODUCT_LINE) + "Build: " + build_label() + "\n" +
                                    "Time:  " + iso_now() + "\n\n" + detail::to_valid_utf8(tb_text);
        return detail::write_log("crash_" + _stamp(), content);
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

}  // namespace tamso
