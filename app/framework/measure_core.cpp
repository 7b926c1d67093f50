#include "framework/measure_core.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/ambient.hpp"
#include "framework/win_timer.hpp"

namespace tamso {

namespace {

using Clock = std::chrono::steady_clock;

double clock_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

void plain_sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- Console interrupt state ---------------------------------------------------------
// The handler touches only these two lock-free atomics and write(2), all
// async-signal-safe.
std::atomic<int> g_interrupt{0};
std::atomic<int> g_pipe_w{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// The session whose waiting query a stop wakes, and how many handlers are
// using it at this moment.
std::atomic<TamsoSession*> g_wake_session{nullptr};
std::atomic<int> g_handlers_in{0};
static_assert(std::atomic<TamsoSession*>::is_always_lock_free);

int g_pipe_r = -1;
std::atomic<bool> g_installed{false};
std::mutex g_install_m;
static_assert(STOP_SIGNALS[0] == SIGINT && STOP_SIGNALS[1] == SIGTERM && STOP_SIGNALS[2] == SIGHUP &&
              STOP_SIGNALS[3] == SIGQUIT);
std::array<struct sigaction, STOP_SIGNALS.size()> g_old_actions;
struct sigaction g_old_pipe_action;

extern "C" void on_console_interrupt(int sig) {
    const int saved = errno;
    int none = 0;
    g_interrupt.compare_exchange_strong(none, sig);  // the first request names the stop
    g_handlers_in.fetch_add(1);
    if (TamsoSession* s = g_wake_session.load()) s->interrupt();
    g_handlers_in.fetch_sub(1);
    const int fd = g_pipe_w.load();
    if (fd >= 0) {
        const char b = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

void drain_pipe() {
    if (g_pipe_r < 0) return;
    char buf[64];
    while (::read(g_pipe_r, buf, sizeof buf) > 0) {
    }
}

}  // namespace

void install_console_interrupt() {
    std::lock_guard<std::mutex> lk(g_install_m);
    if (g_installed.load()) return;
    if (g_pipe_r < 0) {
        int fds[2];
        if (::pipe(fds) == 0) {
            for (int fd : fds) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            g_pipe_r = fds[0];
            g_pipe_w.store(fds[1]);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_console_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t k = 0; k < STOP_SIGNALS.size(); ++k) ::sigaction(STOP_SIGNALS[k], &sa, &g_old_actions[k]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &g_old_pipe_action);
    g_installed.store(true);
}

void uninstall_console_interrupt() {
    std::lock_guard<std::mutex> lk(g_install_m);
    if (!g_installed.load()) return;
    for (std::size_t k = 0; k < STOP_SIGNALS.size(); ++k) ::sigaction(STOP_SIGNALS[k], &g_old_actions[k], nullptr);
    ::sigaction(SIGPIPE, &g_old_pipe_action, nullptr);
    g_installed.store(false);
    g_interrupt.store(0);
    drain_pipe();
}

void set_console_interrupt_session(TamsoSession* session) {
    g_wake_session.store(session);
    // A handler that read the old value before the store is out again
    // before the session it read can go.
    while (g_handlers_in.load() != 0) std::this_thread::yield();
}

bool console_interrupt_pending() { return g_interrupt.load() != 0; }

void check_console_interrupt() {
    if (const int sig = g_interrupt.exchange(0); sig != 0) {
        drain_pipe();
        throw KeyboardInterrupt(sig);
    }
}

void raise_write_failure(const std::string& message) {
    if (errno == EPIPE) throw KeyboardInterrupt(SIGPIPE);
    throw Error(message);
}

namespace {

struct timespec to_timespec(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    return ts;
}

// Sleeps until `deadline` (clock_s) or until `stop` answers true. Wakes at
// once for a byte on the console interrupt's pipe (when the interrupt is
// installed) and for one on `wake_fd` (when it is not -1); with neither
// fd to poll, it looks at `stop` every ABORT_WAKE_MS. A pending console
// interrupt throws KeyboardInterrupt.
void sleep_until(double deadline, int wake_fd, const std::function<bool()>& stop) {
    const bool console = g_installed.load();
    while (true) {
        if (console) check_console_interrupt();
        if (stop && stop()) return;
        const double remaining = deadline - clock_s();
        if (remaining <= 0) return;
        struct pollfd pfd[2];
        nfds_t n = 0;
        if (console && g_pipe_r >= 0) pfd[n++] = {g_pipe_r, POLLIN, 0};
        if (wake_fd >= 0) pfd[n++] = {wake_fd, POLLIN, 0};
        const bool chunked = n == 0 || (console && g_pipe_r < 0) || (stop && wake_fd < 0);
        const double slice = chunked ? std::min(remaining, ABORT_WAKE_MS / 1000.0) : remaining;
        if (n == 0) {
            plain_sleep(slice);
            continue;
        }
        const struct timespec ts = to_timespec(slice);
        if (::ppoll(pfd, n, &ts, nullptr) > 0 && console && g_pipe_r >= 0 && (pfd[0].revents & POLLIN))
            drain_pipe();
        // The wake pipe is never drained: an abort is never cleared, so a
        // later wait may as well return at once.
    }
}

}  // namespace

void interruptible_sleep(double seconds) {
    if (!(seconds > 0)) return;
    if (!g_installed.load()) {
        plain_sleep(seconds);
        return;
    }
    sleep_until(clock_s() + seconds, -1, {});
}

// ---- Precise waits ------------------------------------------------------------------

namespace {
// Beyond what a sleep overshoots with the timer slack at 1 ns on an ordinary
// machine (some 60 us), so that the sleep ends before the deadline.
constexpr double DEFAULT_WAIT_PRECISION_S = 150e-6;
std::atomic<double> g_wait_precision_s{DEFAULT_WAIT_PRECISION_S};
}  // namespace

double wait_precision_s() { return g_wait_precision_s.load(); }
double wait_clock_s() { return clock_s(); }

void finish_wait(const RunControlBase& ctl, double deadline_s) {
    while (clock_s() < deadline_s && !ctl.aborted()) {
    }
}

namespace detail {
void set_wait_precision_s(std::optional<double> seconds) {
    g_wait_precision_s.store(seconds && *seconds >= 0 ? *seconds : DEFAULT_WAIT_PRECISION_S);
}
}  // namespace detail

// ---- Run control --------------------------------------------------------------------

void RunControlBase::wait_unless_aborted(double seconds) {
    if (!(seconds > 0)) return;
    const double deadline = clock_s() + seconds;
    const double sleep_end = deadline - wait_precision_s();
    while (true) {
        if (aborted()) return;
        const double remaining_ms = (sleep_end - clock_s()) * 1000.0;
        if (remaining_ms <= 0) break;
        msleep(std::min(remaining_ms, ABORT_WAKE_MS));
    }
    finish_wait(*this, deadline);
}

RunControl::RunControl() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        _wake_r = fds[0];
        _wake_w = fds[1];
    }
}

RunControl::~RunControl() {
    if (_wake_r >= 0) ::close(_wake_r);
    if (_wake_w >= 0) ::close(_wake_w);
}

void RunControl::abort() {
    _abort.store(true);
    if (_wake_w >= 0) {
        const char b = 1;
        [[maybe_unused]] const ssize_t n = ::write(_wake_w, &b, 1);  // a full pipe is awake already
    }
}

bool RunControl::aborted() const {
    if (g_installed.load() && console_interrupt_pending()) {
        _abort.store(true);
        check_console_interrupt();
    }
    return _abort.load();
}

void RunControl::msleep(double ms) {
    try {
        interruptible_sleep(ms / 1000.0);
    } catch (const KeyboardInterrupt&) {
        _abort.store(true);
        throw;
    }
}

void RunControl::wait_unless_aborted(double seconds) {
    if (!(seconds > 0)) return;
    try {
        const double deadline = clock_s() + seconds;
        sleep_until(deadline - wait_precision_s(), _wake_r, [this] { return _abort.load(); });
        finish_wait(*this, deadline);
    } catch (const KeyboardInterrupt&) {
        _abort.store(true);
        throw;
    }
}

// ---- ConsoleReporter ----------------------------------------------------------------------

const std::array<ConsoleReporter::Field, 18> ConsoleReporter::FIELDS = {{
    {"idx", "[{:5d}]"},
    {"sweep", "sweep {}"},
    {"cycle", "cycle {}"},
    {"phase", "{}"},
    {"n", "n {}"},
    {"label", "{}"},
    {"t", "t {:8.3f}s"},
    {"dt", "dt {:+9.4f}"},
    {"level", "level {}"},
    {"vgs_set", "Vgs {:+8.4f}"},
    {"vds_set", "Vds {:+8.4f}"},
    {"v_set", "V_set {:+9.4f}"},
    {"v_req", "V_req {:+9.4f}"},
    {"vgs_mon", "Vgs_mon {:+8.4f}"},
    {"vds_mon", "Vds_mon {:+8.4f}"},
    {"v_mon", "V_mon {:+9.4f}"},
    {"i", "I {:+13.6e}"},
    {"g", "G {:+11.4e}"},
}};

namespace {

bool is_whole(const Record& v) { return v.is_number_integer() || v.is_boolean(); }

double as_double(const Record& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

std::string whole_text(const Record& v) {
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    return std::to_string(v.get<std::int64_t>());
}

// Renders one value with one row's format: the prefix, the replacement
// field and the suffix. No value when the value does not fit the field.
std::optional<std::string> render_field(const Record& v, const std::string& format) {
    const auto open = format.find('{');
    const auto close = format.find('}', open);
    const std::string prefix = format.substr(0, open);
    const std::string suffix = format.substr(close + 1);
    const std::string spec = format.substr(open + 1, close - open - 1);
    if (spec.empty()) return prefix + plain_value(v) + suffix;

    // ":" [+] width [. precision] type
    std::size_t k = 1;
    bool plus = false;
    if (k < spec.size() && spec[k] == '+') {
        plus = true;
        ++k;
    }
    std::size_t width = 0;
    while (k < spec.size() && std::isdigit(static_cast<unsigned char>(spec[k])))
        width = width * 10 + static_cast<std::size_t>(spec[k++] - '0');
    int precision = 6;
    if (k < spec.size() && spec[k] == '.') {
        ++k;
        precision = 0;
        while (k < spec.size() && std::isdigit(static_cast<unsigned char>(spec[k])))
            precision = precision * 10 + (spec[k++] - '0');
    }
    const char type = k < spec.size() ? spec[k] : 's';

    std::string body;
    if (type == 'd') {
        if (!is_whole(v)) return std::nullopt;
        body = whole_text(v);
        if (plus && body[0] != '-') body = "+" + body;
    } else if (type == 'f' || type == 'e') {
        if (!v.is_number() && !v.is_boolean()) return std::nullopt;
        const double x = as_double(v);
        body = type == 'f' ? fmt_fixed(x, precision, plus) : fmt_exp(x, precision, plus);
    } else {
        return std::nullopt;
    }
    if (body.size() < width) body = std::string(width - body.size(), ' ') + body;
    return prefix + body + suffix;
}

}  // namespace

ConsoleReporter::ConsoleReporter(bool quiet, std::ostream* stream)
    : quiet(quiet), stream(stream ? stream : &std::cerr) {}

std::string ConsoleReporter::format_point(const PointRecord& pt) {
    std::vector<std::string> items;
    const bool obj = pt.is_object();
    if (obj) {
        for (const auto& f : FIELDS) {
            const auto it = pt.find(f.key);
            if (it == pt.end() || it->is_null()) continue;
            if (auto s = render_field(*it, f.format))
                items.push_back(*s);
            else
                items.push_back(std::string(f.key) + "=" + plain_value(*it));
        }
        for (auto it = pt.begin(); it != pt.end(); ++it) {
            if (it->is_null()) continue;
            const bool known = std::any_of(FIELDS.begin(), FIELDS.end(),
                                           [&](const Field& f) { return it.key() == f.key; });
            if (known) continue;
            items.push_back(it.key() + "=" + plain_value(it.value()));
        }
    }
    if (items.empty()) return "  (no fields)";
    std::string line;
    for (const auto& s : items) line += "  " + s;
    return line;
}

void ConsoleReporter::_w(const std::string& text) {
    errno = 0;
    // A path or a value from outside may hold bytes that are not UTF-8.
    *stream << valid_utf8(text) << '\n';
    stream->flush();
    if (!*stream) raise_write_failure("console write failed");
}

void ConsoleReporter::point(const PointRecord& pt) {
    if (!quiet) _w(format_point(pt));
}

void ConsoleReporter::sweep_started(std::int64_t sweep) {
    if (!quiet) _w("-- sweep " + std::to_string(sweep) + " --");
}

void ConsoleReporter::progress(std::int64_t, std::int64_t) {}

void ConsoleReporter::error(const std::string& message) { _w("ERROR: " + message); }

void ConsoleReporter::info(const std::string& message) { _w("info: " + message); }

// ---- Teardown and temperature ------------------------------------------------------------

namespace {

std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return "Exception: unknown error";
    }
}

// Turns every present channel off, then asks each whether it is off: a
// write is never acknowledged, so only the instrument's answer confirms it.
// Returns the report lines of the channels that could not be confirmed off
// (the write failed, the question went unanswered or the answer was "on").
std::vector<std::string> outputs_off(const ChannelDrivers& drivers) {
    std::vector<std::string> failures;
    std::array<bool, 2> written{false, false};
    auto fail = [&](std::size_t k, const std::string& why) {
        failures.push_back("⚠ " + ch_name(static_cast<int>(k) + 1) + ": output off not confirmed: " + why);
    };
    for (std::size_t k = 0; k < drivers.size(); ++k) {
        const auto& d = drivers[k];
        if (!d) continue;
        try {
            d->output_off();
            written[k] = true;
        } catch (const KeyboardInterrupt&) {
            throw;
        } catch (...) {
            fail(k, current_error_text());
        }
    }
    for (std::size_t k = 0; k < drivers.size(); ++k) {
        if (!written[k]) continue;
        try {
            if (drivers[k]->is_output_on(teardown_timeout(drivers)))
                fail(k, "the instrument reports the output still on");
        } catch (const KeyboardInterrupt&) {
            throw;
        } catch (...) {
            fail(k, current_error_text());
        }
    }
    return failures;
}

void report_all(Reporter& rep, const std::vector<std::string>& lines) {
    for (const auto& l : lines) rep.error(l);
}

}  // namespace

void cleanup_outputs(const ChannelDrivers& drivers, Reporter* rep) {
    const auto failures = outputs_off(drivers);
    if (rep) report_all(*rep, failures);
}

std::optional<double> teardown_timeout(const ChannelDrivers& drivers) {
    for (const auto& d : drivers)
        if (d && d->sess().last_query_timed_out()) return TEARDOWN_SILENT_TIMEOUT_S;
    return std::nullopt;
}

void sample_ambient(const ChannelDrivers& drivers,
                    const std::function<void(std::optional<double>)>& note,
                    std::optional<double> timeout) {
    try {
        const DriverPtr& d = drivers[0] ? drivers[0] : drivers[1];
        if (!d) return;
        const std::optional<double> t = d->get_temperature(16, timeout);
        if (note) note(t);
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (...) {
        // A missing temperature is worth less than the measurement.
    }
}

// ---- Run wrapper ------------------------------------------------------------------------------

namespace {

std::string demangled_type(const std::exception& e) {
    const char* raw = typeid(e).name();
    int status = 0;
    char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string out = (status == 0 && dem) ? dem : raw;
    std::free(dem);
    return out;
}

}  // namespace

std::string failure_report(const std::exception& e, const std::vector<std::string>& frames) {
    const std::string head = error_text(e);
    std::string s = head + "\n";
    s += "Traceback (most recent call last):\n";
    for (const auto& f : frames) s += "  in " + f + "\n";
    s += "  raised as " + demangled_type(e) + "\n";
    s += head + "\n";
    return s;
}

bool run_measurement(RunControlBase& ctl, const ChannelDrivers& drivers, Reporter& rep,
                     const std::function<void()>& body, const std::function<void()>& cleanup) {
    ambient::reset();
    sample_ambient(drivers, ambient::note_start);

    high_resolution_timer timer;  // released on every exit below
    bool ok = false;
    // An error that must leave the wrapper once the teardown has run: a
    // console interrupt, or a reporter that failed while reporting.
    std::exception_ptr pending;
    try {
        if (body) body();
        ok = true;
    } catch (const KeyboardInterrupt&) {
        pending = std::current_exception();
    } catch (const QueryInterrupted& e) {
        // A query cut short by a stop from outside: the stop is the story.
        bool stopped = false;
        try {
            check_console_interrupt();
            stopped = ctl.aborted();  // may throw the console's request too
        } catch (const KeyboardInterrupt&) {
            pending = std::current_exception();
            stopped = true;
        }
        if (stopped) {
            ok = !pending;
        } else {
            const std::string report = failure_report(e, {"run_measurement", "<body>"});
            try {
                rep.error(report);
            } catch (...) {
                pending = std::current_exception();
            }
        }
    } catch (const std::exception& e) {
        const std::string report = failure_report(e, {"run_measurement", "<body>"});
        try {
            rep.error(report);
        } catch (...) {
            pending = std::current_exception();
        }
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must not be swallowed
    } catch (...) {
        const std::string report =
            "Exception: unknown error\nTraceback (most recent call last):\n  in run_measurement\n"
            "  in <body>\nException: unknown error\n";
        try {
            rep.error(report);
        } catch (...) {
            pending = std::current_exception();
        }
    }

    // Teardown: outputs off before the end sample.
    std::vector<std::string> off_failures;
    if (cleanup)
        cleanup();
    else
        off_failures = outputs_off(drivers);
    sample_ambient(drivers, ambient::note_end, teardown_timeout(drivers));
    try {
        report_all(rep, off_failures);
        if (const auto w = ambient::warning(); w && !w->empty()) rep.info(*w);
    } catch (...) {
        // A reporter that fails here (a terminal that hung up) does not hide
        // why the run was stopped.
        if (!pending) throw;
    }

    if (pending) std::rethrow_exception(pending);
    return ok;
}

// ---- Settling, soak, priming, error drain -------------------------------------------------------

double settle_point(RunControlBase& ctl, std::optional<double> ms) {
    if (!ms || !(*ms > 0)) return 0.0;
    const double start = clock_s();
    const double end = start + *ms / 1000.0;
    while (true) {
        const double remaining = (end - clock_s()) * 1000.0;
        if (remaining <= 0) break;
        if (ctl.aborted()) break;
        ctl.msleep(std::floor(std::min(20.0, std::max(1.0, remaining))));
    }
    return (clock_s() - start) * 1000.0;
}

std::pair<double, std::int64_t> soak_until_stable(RunControlBase& ctl, const DriverPtr& driver,
                                                  double settle_ms, double abs_tol, double rel_tol,
                                                  std::int64_t stable_reads, double max_ms) {
    if (!driver) return {0.0, 0};
    const double start = clock_s();
    std::optional<double> prev;
    std::int64_t consec = 0;
    std::int64_t reads = 0;
    while ((clock_s() - start) * 1000.0 < max_ms) {
        if (ctl.aborted()) break;
        ctl.msleep(settle_ms);
        double i = 0.0;
        try {
            i = driver->read_iv().second;
        } catch (const std::exception&) {
            break;  // not counted
        }
        reads += 1;
        if (std::fabs(i) > 1e30) break;  // the firmware's missing-reading value
        if (prev) {
            const double tol = std::max(abs_tol, rel_tol * std::fabs(i));
            if (std::fabs(i - *prev) <= tol) {
                consec += 1;
                if (consec >= stable_reads) break;
            } else {
                consec = 0;
            }
        }
        prev = i;
    }
    return {(clock_s() - start) * 1000.0, reads};
}

void prime_reads(RunControlBase& ctl, const DriverList& drivers, double settle_ms,
                 std::int64_t n) {
    ctl.msleep(settle_ms);
    for (std::int64_t pass = 0; pass < n; ++pass) {
        for (const auto& d : drivers) {
            if (!d) continue;
            try {
                (void)d->read_iv();
            } catch (const std::exception&) {
                // The turn-on transient is being thrown away anyway.
            }
        }
    }
}

void prime_reads(RunControlBase& ctl, const ChannelDrivers& drivers, double settle_ms,
                 std::int64_t n) {
    prime_reads(ctl, DriverList(drivers.begin(), drivers.end()), settle_ms, n);
}

void prime_reads(RunControlBase& ctl, std::initializer_list<DriverPtr> drivers, double settle_ms,
                 std::int64_t n) {
    prime_reads(ctl, DriverList(drivers), settle_ms, n);
}

std::vector<std::string> drain_errors(const DriverPtr& driver, std::int64_t limit) {
    std::vector<std::string> out;
    if (!driver) return out;
    try {
        for (std::int64_t k = 0; k < limit; ++k) {
            std::string reply = driver->get_last_error();
            if (reply.empty() || reply.rfind("E000", 0) == 0) break;
            out.push_back(std::move(reply));
        }
    } catch (const std::exception&) {
        // Best-effort: failing to read the queue must not stop a measurement.
    }
    return out;
}

std::string missing_reading_text(DriverVSMU& driver, const std::string& where, const std::string& trip_tail) {
    std::vector<std::string> seen;
    bool read_whole = false;
    try {
        for (int k = 0; k < 16; ++k) {
            std::string reply = driver.get_last_error(TEARDOWN_SILENT_TIMEOUT_S);
            if (reply.empty() || reply.rfind("E000", 0) == 0) {
                read_whole = true;
                break;
            }
            seen.push_back(std::move(reply));
        }
    } catch (const std::exception&) {
        // Unreadable: the trip is the cautious reading of a missing value.
    }
    const bool tripped = std::any_of(seen.begin(), seen.end(), [](const std::string& e) {
        return e.rfind("E402", 0) == 0 || e.rfind("E403", 0) == 0;
    });
    driver.sess().hold_errors(std::move(seen));
    if (tripped || !read_whole) return "Output auto-OFF " + where + trip_tail;
    return "Reading over range " + where +
           " — no firmware safety trip (E402/E403) is queued. Choose a larger range or AUTO and retry.";
}

namespace detail {

std::string cleared_text(const std::vector<std::string>& entries, const std::string& what) {
    std::string joined;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k) joined += "; ";
        joined += entries[k];
    }
    return "Cleared " + std::to_string(entries.size()) + " stale firmware error(s) from before the " + what +
           ": " + joined;
}

std::string listed_text(const std::string& header, const std::vector<std::string>& entries) {
    std::string out = header;
    for (const auto& e : entries) out += "\n  " + e;
    return out;
}

}  // namespace detail

void clear_stale_errors(const DriverPtr& driver, Reporter& rep, const std::string& what) {
    const auto stale = drain_errors(driver);
    if (!stale.empty()) rep.info(detail::cleared_text(stale, what));
}

namespace {
const std::string RUN_ERRORS_HEAD = "Firmware reported error(s) during the ";
const std::string RUN_ERRORS_TAIL = " — some points may be invalid";
}  // namespace

void report_run_errors(const DriverPtr& driver, Reporter& rep, const std::string& what) {
    const auto errs = drain_errors(driver);
    if (!errs.empty()) rep.error(detail::listed_text(RUN_ERRORS_HEAD + what + RUN_ERRORS_TAIL + ":", errs));
}

std::vector<std::string> run_error_entries(const std::string& message) {
    std::vector<std::string> entries;
    if (message.rfind(RUN_ERRORS_HEAD, 0) != 0) return entries;
    const std::size_t head_end = message.find('\n');
    if (head_end == std::string::npos) return entries;
    const std::string end = RUN_ERRORS_TAIL + ":";
    if (head_end < end.size() || message.compare(head_end - end.size(), end.size(), end) != 0) return entries;
    const std::string indent = "\n  ";
    for (std::size_t at = head_end; at != std::string::npos && message.compare(at, indent.size(), indent) == 0;) {
        const std::size_t from = at + indent.size();
        const std::size_t next = message.find('\n', from);
        entries.push_back(message.substr(from, next == std::string::npos ? std::string::npos : next - from));
        at = next;
    }
    return entries;
}

std::optional<std::string> run_errors_note(const std::vector<std::string>& entries) {
    if (entries.empty()) return std::nullopt;
    std::string codes;
    for (const auto& e : entries) codes += (codes.empty() ? "" : ", ") + e.substr(0, e.find(','));
    return codes + RUN_ERRORS_TAIL;
}

// ---- FollowTracker -------------------------------------------------------------------------------

std::optional<std::string> FollowTracker::note(const std::string& label, double v_set,
                                               double v_mon, std::optional<double> i_meas) {
    auto w = std::find_if(watches.begin(), watches.end(),
                          [&](const FollowWatch& x) { return x.label == label; });
    if (w == watches.end()) {
        watches.emplace_back(label);
        w = watches.end() - 1;
    }
    Potentials others;
    for (const auto& [k, v] : latest_v)
        if (k != label) others.emplace_back(k, v);
    auto lv = std::find_if(latest_v.begin(), latest_v.end(),
                           [&](const auto& x) { return x.first == label; });
    if (lv == latest_v.end())
        latest_v.emplace_back(label, v_mon);
    else
        lv->second = v_mon;
    auto pw = std::find_if(power.begin(), power.end(),
                           [&](const PowerWatch& x) { return x.label == label; });
    if (pw == power.end()) {
        power.emplace_back(label);
        pw = power.end() - 1;
    }
    if (auto line = pw->observe(v_set, v_mon, i_meas, others)) _infos.push_back(std::move(*line));
    if (w->note(v_set, v_mon, i_meas)) return w->warning();
    return std::nullopt;
}

std::vector<std::string> FollowTracker::observations() {
    std::vector<std::string> out;
    out.swap(_infos);
    return out;
}

std::string FollowTracker::summary() const { return summarize(watches); }

const FollowWatch* FollowTracker::watch(const std::string& label) const {
    for (const auto& w : watches)
        if (w.label == label) return &w;
    return nullptr;
}

}  // namespace tamso
