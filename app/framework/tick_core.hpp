// The absolute-grid tick scheduler of the time-series measurements. It runs a
// per-tick body on the caller's own thread (no event loop), with deadlines on
// a fixed grid from the start of the run, so the error of single waits does
// not accumulate. A tick that starts more than LATE_FACTOR periods after its
// slot is counted late and re-anchors the grid: the run goes on at the rate
// the instrument manages and says so, and never fires catch-up ticks, which
// would put points at times they were not taken.
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/measure_core.hpp"

namespace tamso {

inline constexpr double LATE_FACTOR = 1.5;
// A slot counts as within the duration up to this fraction of a period past
// it, so that rounding in the slot arithmetic never drops the last slot.
inline constexpr double SLOT_TOLERANCE = 1e-6;

// What a timed run achieved.
struct TickReport {
    explicit TickReport(double requested_s = std::numeric_limits<double>::quiet_NaN())
        : requested_s(requested_s) {}

    std::int64_t n = 0;       // ticks run, including the one that ended the run
    std::int64_t late = 0;    // ticks counted late
    double worst_s = 0.0;     // largest gap of a late tick: from the previous slot to its start
    double achieved_s = std::numeric_limits<double>::quiet_NaN();  // mean interval; NaN below 2 ticks
    double requested_s;       // the requested period
    bool aborted = false;               // the run control's abort ended the run
    bool stopped_by_callback = false;   // the tick body ended the run (verdict or error)
    std::exception_ptr callback_error;  // what the tick body threw, or null

    bool clean() const { return late == 0; }
    // "requested 200.00 ms, achieved 200.31 ms mean, 51 ticks, 0 late", or "no ticks".
    std::string summary() const;
    // "Type: message" of callback_error; no value when there is none.
    std::optional<std::string> callback_error_text() const;
};

// The per-tick body: measured start time t (s since the run's start) and the
// 0-based tick index; returning false stops the run.
using TickBody = std::function<bool(double t, std::int64_t idx)>;

namespace detail {
// The clock (monotonic seconds) and the sleep the scheduler uses; tests
// replace them to drive the grid arithmetic with a clock of their own.
struct TickClock {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
};
TickReport run_ticks_impl(RunControlBase& ctl, double period_s, double duration_s,
                          const TickBody& on_tick, const TickClock* clock = nullptr);
}  // namespace detail

// Runs on_tick on the grid 0, period_s, 2*period_s, ... while t <= duration_s,
// until the run control's abort (a wait for the next slot ends early on it;
// no tick runs after it), a false verdict or
// an error of the body (stored in callback_error, not rethrown; a
// KeyboardInterrupt passes through). A command of the body that the stop
// cut short (stopped_by_abort) is the abort: aborted, no callback_error.
// Returns at once with no tick for
// period_s <= 0 or duration_s < 0. on_tick may return void (continue),
// bool, std::optional<bool> or anything else; only an exact false stops.
template <class F>
TickReport run_ticks(RunControlBase& ctl, double period_s, double duration_s, F&& on_tick) {
    using R = std::invoke_result_t<F&, double, std::int64_t>;
    if constexpr (std::is_same_v<std::decay_t<R>, bool>) {
        return detail::run_ticks_impl(ctl, period_s, duration_s,
                                      [&on_tick](double t, std::int64_t idx) -> bool {
                                          return on_tick(t, idx);
                                      });
    } else if constexpr (std::is_same_v<std::decay_t<R>, std::optional<bool>>) {
        return detail::run_ticks_impl(ctl, period_s, duration_s,
                                      [&on_tick](double t, std::int64_t idx) -> bool {
                                          std::optional<bool> v = on_tick(t, idx);
                                          return !(v.has_value() && !*v);
                                      });
    } else {
        // void or any other result: continue.
        return detail::run_ticks_impl(ctl, period_s, duration_s,
                                      [&on_tick](double t, std::int64_t idx) -> bool {
                                          on_tick(t, idx);
                                          return true;
                                      });
    }
}

}  // namespace tamso
