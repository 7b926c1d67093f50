// The 1 ms system timer held around every run. Windows resolves every timed
// wait against a system-wide tick of about 15.6 ms unless a process asks for
// a finer one, and a process that has run a while without the foreground has
// those requests ignored unless it opted out of power throttling. On every
// other platform the sleeps already resolve far finer than 1 ms: there is
// nothing to ask for, the guard does nothing and never fails, and the
// diagnostics say so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tamso {

// Scoped guard: asks for a period_ms system tick for as long as it lives and
// withdraws exactly the request that was granted. Never throws.
//
// On Linux the nearest equivalent is the timer slack, by which the kernel
// may let a sleep of the calling thread run late to group wake-ups (50 us by
// default): the guard sets it to 1 ns on the thread that builds it (the
// run's own) and puts the old value back when it goes.
class high_resolution_timer {
public:
    static constexpr unsigned DEFAULT_PERIOD_MS = 1;

    explicit high_resolution_timer(unsigned period_ms = DEFAULT_PERIOD_MS) noexcept;
    ~high_resolution_timer();
    high_resolution_timer(const high_resolution_timer&) = delete;
    high_resolution_timer& operator=(const high_resolution_timer&) = delete;

    // Whether the system accepted the request.
    bool granted() const noexcept { return granted_; }
    unsigned period_ms() const noexcept { return period_ms_; }

private:
    unsigned period_ms_;
    bool granted_ = false;
    std::function<unsigned(unsigned)> release_;
    long saved_slack_ns_ = -1;  // the thread's timer slack before, when it was changed
};

namespace win_timer {

// Whether a request actually does something on this machine.
bool available() noexcept;
// Whether the system accepted the opt-out from timer throttling at load.
bool throttle_optout() noexcept;
// The system timer resolution in use, in ms, or no value.
std::optional<double> resolution_ms() noexcept;
// The calling thread's timer slack in ns, where the system has one.
std::optional<long> timer_slack_ns() noexcept;

// The system functions the unit reaches, bound once at load; all empty off
// Windows and where a library or function is missing. Tests replace them to
// exercise the request logic on any platform.
namespace detail {
struct Api {
    std::function<unsigned(unsigned)> begin_period;  // timeBeginPeriod: 0 is success
    std::function<unsigned(unsigned)> end_period;    // timeEndPeriod
    // NtQueryTimerResolution(min, max, current), 100 ns units; status ignored.
    std::function<long(std::uint32_t*, std::uint32_t*, std::uint32_t*)> query_resolution;
    bool throttle_optout = false;
};
// Installs `api` and returns the one it replaces.
Api set_api(Api api);
}  // namespace detail

}  // namespace win_timer

}  // namespace tamso
