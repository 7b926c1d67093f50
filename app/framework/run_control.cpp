#include "framework/run_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "core/errors.hpp"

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
// The session a stop holds, how many handlers are using it at this moment,
// and how many stops have come since it was set.
std::atomic<TamsoSession*> g_wake_session{nullptr};
std::atomic<int> g_handlers_in{0};
std::atomic<int> g_session_stops{0};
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
    if (TamsoSession* s = g_wake_session.load()) {
        if (g_session_stops.fetch_add(1) == 0) {
            // As the window's stop: nothing is set or turned on from here,
            // and the reading under way keeps its reply until it is overdue.
            s->hold_writes();
            s->stop_when_overdue();
        } else {
            // Asked again: the question under way ends now.
            s->interrupt();
        }
    }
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
    // A handler that read the old value before the store is out again
    // before the session it read can go, and before the new session's
    // count of stops begins.
    g_wake_session.store(nullptr);
    while (g_handlers_in.load() != 0) std::this_thread::yield();
    g_session_stops.store(0);
    g_wake_session.store(session);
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

// The calling thread's timer fd on the steady clock, made on first use and
// closed with the thread; -1 where the system has none.
struct DeadlineTimer {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    DeadlineTimer() = default;
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;
    ~DeadlineTimer() {
        if (fd >= 0) ::close(fd);
    }
};

int deadline_timer_fd() {
    thread_local DeadlineTimer timer;
    return timer.fd;
}

// Arms `fd` to expire once, `seconds` from now; setting it again forgets an
// expiry not yet read.
bool arm_in(int fd, double seconds) {
    struct itimerspec spec {};
    spec.it_value = to_timespec(seconds);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 would disarm it
    return ::timerfd_settime(fd, 0, &spec, nullptr) == 0;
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
        struct pollfd pfd[3];
        nfds_t n = 0;
        if (console && g_pipe_r >= 0) pfd[n++] = {g_pipe_r, POLLIN, 0};
        if (wake_fd >= 0) pfd[n++] = {wake_fd, POLLIN, 0};
        const bool chunked = n == 0 || (console && g_pipe_r < 0) || (stop && wake_fd < 0);
        const double slice = chunked ? std::min(remaining, ABORT_WAKE_MS / 1000.0) : remaining;
        if (n == 0) {
            plain_sleep(slice);
            continue;
        }
        // The end of the wait on a timer of its own: the kernel lets a
        // poll's own time-out run late by a thousandth of its length to
        // group wake-ups (10 us of a 10 ms wait), whatever the thread's
        // timer slack, where a timer fd expires on time. A wait sleeping to
        // its deadline (the precise waits' stretch held off) then ends as
        // precisely as a plain sleep.
        const int tfd = deadline_timer_fd();
        int polled = 0;
        if (tfd >= 0 && arm_in(tfd, slice)) {
            pfd[n] = {tfd, POLLIN, 0};
            polled = ::ppoll(pfd, n + 1, nullptr, nullptr);
        } else {
            const struct timespec ts = to_timespec(slice);
            polled = ::ppoll(pfd, n, &ts, nullptr);
        }
        if (polled > 0 && console && g_pipe_r >= 0 && (pfd[0].revents & POLLIN)) drain_pipe();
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

void ActiveWaitHold::lost(double now_s) {
    if (now_s < until_) return;
    const bool lasting = hold_ > 0 && now_s - until_ < hold_;
    hold_ = lasting ? std::min(2 * hold_, HOLD_MAX_S) : HOLD_MIN_S;
    until_ = now_s + hold_;
}

namespace {
std::mutex g_hold_m;
ActiveWaitHold g_hold;
}  // namespace

double wait_precision_s() { return g_wait_precision_s.load(); }
double wait_clock_s() { return clock_s(); }

double active_wait_s() {
    const double precision = wait_precision_s();
    if (precision <= 0) return 0.0;
    const double now = clock_s();
    std::lock_guard<std::mutex> g(g_hold_m);
    return g_hold.allows(now) ? precision : std::min(precision, ActiveWaitHold::HELD_STRETCH_S);
}

void finish_wait(const RunControlBase& ctl, double deadline_s, double active_s) {
    double last = clock_s();
    // Woken past the deadline from a sleep meant to end before it, or the
    // processor lost in the active stretch.
    bool lost = active_s > 0 && last - deadline_s > ActiveWaitHold::LOST_GAP_S;
    while (last < deadline_s && !ctl.aborted()) {
        const double now = clock_s();
        lost = lost || now - last > ActiveWaitHold::LOST_GAP_S;
        last = now;
    }
    if (lost) {
        std::lock_guard<std::mutex> g(g_hold_m);
        g_hold.lost(last);
    }
}

namespace detail {
void set_wait_precision_s(std::optional<double> seconds) {
    g_wait_precision_s.store(seconds && *seconds >= 0 ? *seconds : DEFAULT_WAIT_PRECISION_S);
}

void clear_active_wait_hold() {
    std::lock_guard<std::mutex> g(g_hold_m);
    g_hold = ActiveWaitHold{};
}
}  // namespace detail

// ---- Run control --------------------------------------------------------------------

bool stopped_by_abort(const RunControlBase& ctl, const std::exception& e) {
    return dynamic_cast<const QueryInterrupted*>(&e) != nullptr && ctl.aborted();
}

void RunControlBase::wait_unless_aborted(double seconds) {
    if (!(seconds > 0)) return;
    const double deadline = clock_s() + seconds;
    const double active = active_wait_s();
    const double sleep_end = deadline - active;
    while (true) {
        if (aborted()) return;
        const double remaining_ms = (sleep_end - clock_s()) * 1000.0;
        if (remaining_ms <= 0) break;
        msleep(std::min(remaining_ms, ABORT_WAKE_MS));
    }
    finish_wait(*this, deadline, active);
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
        const double active = active_wait_s();
        sleep_until(deadline - active, _wake_r, [this] { return _abort.load(); });
        finish_wait(*this, deadline, active);
    } catch (const KeyboardInterrupt&) {
        _abort.store(true);
        throw;
    }
}

}  // namespace tamso
