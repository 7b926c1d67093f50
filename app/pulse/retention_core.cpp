#include "pulse/retention_core.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "pulse/mem_common.hpp"
#include "pulse/mem_core.hpp"

namespace tamso {

std::pair<PulseReport, std::optional<TickReport>> run_retention(RunControlBase& ctl, const ChannelDrivers& drivers,
                                                                const RunParams& params, Reporter& rep) {
    check_time_param(params, "prog_width");
    check_time_param(params, "dt");
    check_time_param(params, "duration", MAX_RUN_TIME_S);

    // The gate level is read in every run, with or without a gate.
    (void)get_double(params, "gate_base_v", 0.0);
    // The same channel set-up as the memristor trains: the measured channel,
    // then with three_terminal the gate parked at its level, every setting
    // the firmware refuses while an output is on sent before the first one.
    clear_stale_errors(channel_driver(drivers, get_int(params, "channel")), rep, "run");
    const auto d = _configure(drivers, params).first;

    // Program pulse, timed by the phase engine so that its width is measured.
    const double prog_width = get_double(params, "prog_width");
    auto on_prog_phase = [&](std::string_view phase, std::int64_t, const PulseStep&) -> bool {
        if (phase == PULSE) d->set_voltage(get_double(params, "v_prog"));
        else if (phase == READ_BIAS) d->set_voltage(0.0);
        return true;
    };
    const std::vector<PulseStep> prog{PulseStep(get_double(params, "v_prog"), prog_width, "prog")};
    PulseReport pulse = run_pulse_steps(ctl, prog, std::max(prog_width, 0.001), 0.0, on_prog_phase);
    if (pulse.callback_error) std::rethrow_exception(pulse.callback_error);
    if (ctl.aborted()) {
        report_run_errors(d, rep, "run");
        return {pulse, std::nullopt};
    }

    // Sampling on the tick grid.
    const double dt = get_double(params, "dt");
    const double duration = get_double(params, "duration");
    std::int64_t total = 1;
    if (dt > 0) {
        // Only scales the progress reports; kept within range for any ratio.
        const double q = std::nearbyint(duration / dt) + 1;
        if (q >= 9e18) total = static_cast<std::int64_t>(9e18);
        else if (q > 1) total = static_cast<std::int64_t>(q);
    }
    auto sample = [&](double t, std::int64_t idx) -> bool {
        const double v_read = get_double(params, "v_read");
        const StateReading r = read_state(*d, v_read);
        if (is_scpi_nan(r.v_mon) || is_scpi_nan(r.i)) {
            rep.error(missing_reading_text(*d, "at t=" + fmt_fixed(t, 3) + "s",
                                           " — firmware safety tripped (E402/E403). Lower range/compliance and retry."));
            ctl.abort();
            return false;
        }
        PointRecord pt = PointRecord::object();
        pt["idx"] = idx;
        pt["t"] = t;
        pt["v_mon"] = r.v_mon;
        pt["i"] = r.i;
        pt["g"] = r.g;
        rep.point(pt);
        rep.progress(std::min(idx + 1, total), total);
        return true;
    };
    TickReport ticks = run_ticks(ctl, dt, duration, sample);
    if (ticks.callback_error) std::rethrow_exception(ticks.callback_error);
    report_run_errors(d, rep, "run");
    return {pulse, ticks};
}

}  // namespace tamso
