/*
 * Runs the pulse engine on the worker and turns the pace report it returns into at most one late
 * warning, queued behind the run's points.
 */
#include "gui/tabs/paced_threads.hpp"

#include <utility>

#include "core/records.hpp"

namespace tamso {

void PulseTrainThread::_warn_if_pulses_were_late() {
    // The numbers are captured by value, so the posted call does not read the report when it runs.
    if (pulse_report && pulse_report->late != 0)
        _post_in_order([this, requested = pulse_report->requested_interval_s,
                        achieved = pulse_report->achieved_interval_s,
                        late = pulse_report->late] { emit pace_warning(requested, achieved, late); });
}

PulseEngineThread::PulseEngineThread(const ChannelDrivers& drivers, RunParams params, Engine engine)
    : PulseTrainThread(drivers, std::move(params)), _engine(engine) {}

void PulseEngineThread::_run_impl() {
    auto rep = reporter();
    // An engine that throws leaves the report unset and skips the warning below.
    pulse_report = _engine(*this, drivers, params, *rep);
    // Said once, after the train's last point, completed or aborted alike.
    _warn_if_pulses_were_late();
}

void TickSeriesThread::_warn_if_ticks_were_late() {
    if (tick_report && tick_report->late != 0)
        _post_in_order([this, dt = get_double(params, "dt"), achieved = tick_report->achieved_s,
                        worst = tick_report->worst_s] { emit rate_warning(dt, achieved, worst); });
}

}  // namespace tamso
