#include "framework/win_timer.hpp"

#include <mutex>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tamso {

namespace win_timer::detail {

namespace {

#ifdef _WIN32
// The power-throttling state record, passed by address with its size (12).
struct State {
    std::uint32_t Version;
    std::uint32_t ControlMask;
    std::uint32_t StateMask;
};
constexpr std::uint32_t PROCESS_POWER_THROTTLING_CURRENT_VERSION = 1;
constexpr std::uint32_t PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION = 4;
constexpr int ProcessPowerThrottling = 4;

using TimePeriodFn = unsigned(WINAPI*)(unsigned);
using NtQueryFn = long(WINAPI*)(std::uint32_t*, std::uint32_t*, std::uint32_t*);
using GetCurrentProcessFn = HANDLE(WINAPI*)();
using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, int, void*, DWORD);

// Opts the process out of the throttling under which its timer requests are
// ignored while the request still reports success. StateMask 0 switches the
// "ignore timer resolution" policy off: the requests are honoured.
bool always_honour_timer_requests(GetCurrentProcessFn gcp, SetProcessInformationFn spi) {
    if (!gcp || !spi) return false;
    State st{PROCESS_POWER_THROTTLING_CURRENT_VERSION,
             PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION, 0};
    return spi(gcp(), ProcessPowerThrottling, &st, static_cast<DWORD>(sizeof st)) != 0;
}

Api bind_system() {
    Api api;
    HMODULE winmm = LoadLibraryW(L"winmm");
    HMODULE ntdll = LoadLibraryW(L"ntdll");
    HMODULE kernel32 = LoadLibraryW(L"kernel32");
    if (!winmm || !ntdll || !kernel32) return api;
    auto begin = reinterpret_cast<TimePeriodFn>(GetProcAddress(winmm, "timeBeginPeriod"));
    auto end = reinterpret_cast<TimePeriodFn>(GetProcAddress(winmm, "timeEndPeriod"));
    auto query = reinterpret_cast<NtQueryFn>(GetProcAddress(ntdll, "NtQueryTimerResolution"));
    auto gcp = reinterpret_cast<GetCurrentProcessFn>(GetProcAddress(kernel32, "GetCurrentProcess"));
    auto spi = reinterpret_cast<SetProcessInformationFn>(
        GetProcAddress(kernel32, "SetProcessInformation"));
    // Without the two kernel functions the machine is treated like any
    // other platform: no timer request at all.
    if (!gcp || !spi) return api;
    // A multimedia or native function missing only at call time behaves as
    // a failed call.
    api.begin_period = [begin](unsigned p) -> unsigned { return begin ? begin(p) : 1u; };
    api.end_period = [end](unsigned p) -> unsigned { return end ? end(p) : 1u; };
    if (query) api.query_resolution = query;
    api.throttle_optout = always_honour_timer_requests(gcp, spi);
    return api;
}
#else
Api bind_system() { return {}; }
#endif

struct Bound {
    std::mutex m;
    Api api = bind_system();
};

Bound& bound() {
    static Bound b;
    return b;
}

}  // namespace

Api current() {
    std::lock_guard<std::mutex> lk(bound().m);
    return bound().api;
}

Api set_api(Api api) {
    std::lock_guard<std::mutex> lk(bound().m);
    std::swap(api, bound().api);
    return api;
}

}  // namespace win_timer::detail

namespace {
// Bind at load, as the unit's load does on Windows.
[[maybe_unused]] const bool bound_at_load = (win_timer::detail::current(), true);
}  // namespace

high_resolution_timer::high_resolution_timer(unsigned period_ms) noexcept
    : period_ms_(period_ms) {
#ifdef __linux__
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack > 0 && ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0) saved_slack_ns_ = slack;
#endif
    try {
        const auto api = win_timer::detail::current();
        if (!api.begin_period) return;
        granted_ = api.begin_period(period_ms_) == 0;
        if (granted_) release_ = api.end_period;
    } catch (...) {
        granted_ = false;
    }
}

high_resolution_timer::~high_resolution_timer() {
#ifdef __linux__
    if (saved_slack_ns_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_slack_ns_), 0, 0, 0);
#endif
    if (!granted_) return;
    try {
        if (release_) release_(period_ms_);
    } catch (...) {
        // A failed release is ignored.
    }
}

namespace win_timer {

bool available() noexcept {
    try {
        return static_cast<bool>(detail::current().begin_period);
    } catch (...) {
        return false;
    }
}

bool throttle_optout() noexcept {
    try {
        return detail::current().throttle_optout;
    } catch (...) {
        return false;
    }
}

std::optional<long> timer_slack_ns() noexcept {
#ifdef __linux__
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack >= 0) return slack;
#endif
    return std::nullopt;
}

std::optional<double> resolution_ms() noexcept {
    try {
        const auto api = detail::current();
        if (!api.query_resolution) return std::nullopt;
        std::uint32_t mn = 0, mx = 0, cur = 0;
        (void)api.query_resolution(&mn, &mx, &cur);
        return static_cast<double>(cur) / 10000.0;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace win_timer

}  // namespace tamso
