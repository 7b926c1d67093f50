#include "framework/tick_core.hpp"

#include <cxxabi.h>

#include <chrono>

#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

std::string TickReport::summary() const {
    if (n == 0) return "no ticks";
    const std::string achieved =
        std::isnan(achieved_s) ? "n/a" : fmt_fixed(achieved_s * 1000.0, 2) + " ms";
    std::string line = "requested " + fmt_fixed(requested_s * 1000.0, 2) + " ms, achieved " +
                       achieved + " mean, " + std::to_string(n) + " ticks";
    if (late != 0)
        line += ", " + std::to_string(late) + " LATE (worst gap " +
                fmt_fixed(worst_s * 1000.0, 1) + " ms)";
    else
        line += ", 0 late";
    return line;
}

std::optional<std::string> TickReport::callback_error_text() const {
    if (!callback_error) return std::nullopt;
    try {
        std::rethrow_exception(callback_error);
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return std::string("Exception: unknown error");
    }
}

namespace detail {

namespace {
double steady_s() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}
}  // namespace

TickReport run_ticks_impl(RunControlBase& ctl, double period_s, double duration_s,
                          const TickBody& on_tick, const TickClock* clock) {
    auto now_s = [clock]() { return (clock && clock->now) ? clock->now() : steady_s(); };
    auto sleep_s = [clock, &ctl](double s) {
        if (clock && clock->sleep)
            clock->sleep(s);
        else
            ctl.wait_unless_aborted(s);  // an abort ends the wait; the loop then stops
    };
    TickReport rep(period_s);
    if (!(period_s > 0) || duration_s < 0) return rep;

    std::int64_t idx = 0;
    double nxt = 0.0;
    // The grid is its origin plus a count of periods: one rounding per slot,
    // however long the run.
    double anchor = 0.0;
    std::int64_t since_anchor = 0;
    std::optional<double> first;
    double last = 0.0;
    const double t0 = now_s();
    while (true) {
        const double t = now_s() - t0;
        if (ctl.aborted()) {
            rep.aborted = true;
            break;
        }
        if (t > nxt + period_s * LATE_FACTOR) {
            rep.late += 1;
            rep.worst_s = std::max(rep.worst_s, t - nxt + period_s);
            nxt = anchor = t;  // re-anchor: no catch-up ticks
            since_anchor = 0;
        }
        if (!first) first = t;
        last = t;
        rep.n += 1;
        bool go_on = true;
        try {
            go_on = on_tick(t, idx);
        } catch (const KeyboardInterrupt&) {
            throw;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            // A command the stop cut short ends the loop as the abort does.
            end_on_callback_error(ctl, e, rep);
            break;
        } catch (...) {
            rep.callback_error = std::current_exception();
            rep.stopped_by_callback = true;
            break;
        }
        if (!go_on) {
            rep.stopped_by_callback = true;
            break;
        }
        idx += 1;
        // The next slot is the previous slot plus one period, never a fresh
        // interval from now, so single waits' errors do not accumulate.
        since_anchor += 1;
        nxt = anchor + static_cast<double>(since_anchor) * period_s;
        // The slot's planned time decides whether it is sampled, not the time
        // it is read at: the tick due exactly at the duration always starts a
        // little after its slot and would otherwise be dropped. Deciding before
        // the wait also spares a wait for a slot that will not be sampled.
        if (nxt > duration_s + period_s * SLOT_TOLERANCE) break;
        const double remaining = nxt - (now_s() - t0);
        if (remaining > 0) sleep_s(remaining);
    }
    if (rep.n >= 2) rep.achieved_s = (last - *first) / static_cast<double>(rep.n - 1);
    return rep;
}

}  // namespace detail

}  // namespace tamso
