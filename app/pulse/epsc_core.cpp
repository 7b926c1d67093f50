#include "pulse/epsc_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/tick_core.hpp"
#include "pulse/mem_common.hpp"
#include "pulse/pulse_core.hpp"

namespace tamso {

namespace {
// Most ticks a trace's room is made for ahead (8 Mi, 128 MiB for its
// times and currents): a longer trace grows as its ticks come.
constexpr std::int64_t TRACE_RESERVE_MAX = std::int64_t{1} << 23;
}  // namespace

std::int64_t epsc_ticks_per_trace(double duration_s, double step_s) {
    if (!(step_s > 0)) return 1;
    // The tick loop samples a slot within SLOT_TOLERANCE of a period past the
    // duration, so the count takes the same allowance.
    const double q = std::floor(duration_s / step_s + SLOT_TOLERANCE);
    if (!(q < 9e18))
        throw ValueError("step is " + fmt_g(step_s) + " s: too small for a duration of " + fmt_g(duration_s) + " s");
    return q > 0 ? static_cast<std::int64_t>(q) + 1 : 1;
}

EpscFunctions epsc_functions() {
    EpscFunctions f;
    f.build_pulse_times = [](double start, std::int64_t n, double width, double delay) {
        return build_pulse_times(start, n, width, delay);
    };
    f.is_pulse_rightnow = [](double t, const std::vector<double>& onsets, double width) {
        return is_pulse_rightnow(t, onsets, width);
    };
    f.ppf_from_trace = [](const std::vector<double>& times, const std::vector<double>& currents,
                          const std::vector<double>& onsets, double width, double baseline_end_s) {
        return ppf_from_trace(times, currents, onsets, width, baseline_end_s);
    };
    f.pulse_base = [](const RunParams& p) { return pulse_base(p); };
    return f;
}

EpscRoles resolve_drivers(const ChannelDrivers& drivers, const RunParams& p) {
    EpscRoles r;
    r.d_read = channel_driver(drivers, get_int(p, "read_ch"));
    if (get_bool(p, "three_terminal")) r.d_gate = channel_driver(drivers, get_int(p, "gate_ch"));
    if (get_string(p, "pulse_on") == "gate") {
        // Pulsing the gate needs a gate: without one there is nothing to pulse.
        if (!r.d_gate) throw ValueError("pulse_on 'gate' needs three_terminal: there is no gate channel to pulse");
        r.d_pulse = r.d_gate;
    } else {
        r.d_pulse = r.d_read;
    }
    return r;
}

std::vector<std::shared_ptr<DriverVSMU>> active_drivers(const std::shared_ptr<DriverVSMU>& d_read,
                                                        const std::shared_ptr<DriverVSMU>& d_gate,
                                                        const std::shared_ptr<DriverVSMU>& d_pulse) {
    std::vector<std::shared_ptr<DriverVSMU>> out;
    for (const auto* d : {&d_read, &d_gate, &d_pulse}) {
        if (!*d) continue;
        bool taken = false;
        for (const auto& e : out)
            if (e.get() == d->get()) taken = true;
        if (!taken) out.push_back(*d);
    }
    return out;
}

void setup_outputs(RunControlBase& ctl, const std::shared_ptr<DriverVSMU>& d_read,
                   const std::shared_ptr<DriverVSMU>& d_gate, const std::shared_ptr<DriverVSMU>& d_pulse,
                   const RunParams& p, Reporter& rep) {
    // A hold that is no usable time is refused before any output comes on.
    check_time_param(p, "wait");
    const auto active = active_drivers(d_read, d_gate, d_pulse);
    for (const auto& d : active) {
        apply_compliance(*d, get_double(p, "compliance"), get_opt_double(p, "neg_compliance"));
        d->set_current_sense_range(get_required_opt_double(p, "range"));
        d->set_nplc(get_double(p, "nplc"));
        d->set_autozero(get_bool(p, "autozero"));
    }
    d_read->set_voltage(get_double(p, "v_read"));
    if (d_gate) {
        d_gate->set_voltage(get_double(p, "v_gate"));
        d_gate->output_on();
    }
    d_read->output_on();
    rep.info("Settling...");
    prime_reads(ctl, DriverList(active.begin(), active.end()));
    soak_until_stable(ctl, d_read);
    const double wait = get_double(p, "wait");
    if (wait > 0) ctl.wait_unless_aborted(wait);
}

void run_epsc_ppf(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params, Reporter& rep,
                  const EpscStarted& on_started, const EpscFinished& on_finished, const EpscFunctions& fns) {
    // Times that are not finite (or absurd) would make a trace that never
    // ends or a tick count that cannot be represented; refuse them first.
    check_time_param(params, "step");
    check_time_param(params, "wait");
    check_time_param(params, "duration", MAX_RUN_TIME_S);
    check_time_param(params, "width", MAX_RUN_TIME_S);
    check_time_param(params, "start", MAX_RUN_TIME_S);
    if (params.contains("delays") && params.at("delays").is_array())
        for (const auto& d : params.at("delays"))
            if (d.is_number()) check_time(d.get<double>(), "delay", MAX_RUN_TIME_S);

    check_pulse_count(get_double(params, "n_pulses"), "n_pulses");
    const EpscRoles roles = resolve_drivers(drivers, params);
    clear_stale_errors(roles.d_read, rep, "run");
    setup_outputs(ctl, roles.d_read, roles.d_gate, roles.d_pulse, params, rep);
    if (ctl.aborted()) {
        report_run_errors(roles.d_read, rep, "run");
        return;
    }

    const double base = fns.pulse_base(params);
    const double step = get_double(params, "step");
    const double duration = get_double(params, "duration");
    const std::int64_t n_ticks = epsc_ticks_per_trace(duration, step);

    const std::vector<double> delays = get_double_list(params, "delays");
    const double start = get_double(params, "start");
    const std::int64_t n_pulses = get_int(params, "n_pulses");
    const double width = get_double(params, "width");
    const double amp = get_double(params, "amp");
    DriverVSMU& d_pulse = *roles.d_pulse;
    DriverVSMU& d_read = *roles.d_read;

    for (std::size_t k = 0; k < delays.size(); ++k) {
        if (ctl.aborted()) break;
        const auto idx = static_cast<std::int64_t>(k);
        const double delay = delays[k];
        const std::vector<double> onsets = fns.build_pulse_times(start, n_pulses, width, delay);
        on_started(idx, delay, onsets, n_ticks);

        // The trace is scored once it ends. Its room is made for the ticks
        // planned (up to a bound), so that a growing trace is never copied
        // into a block twice its size, holding both for a moment.
        std::vector<double> times, currents;
        const auto room = static_cast<std::size_t>(std::clamp<std::int64_t>(n_ticks, 0, TRACE_RESERVE_MAX));
        times.reserve(room);
        currents.reserve(room);
        std::string trip;
        auto on_tick = [&](double t, std::int64_t) -> bool {
            const bool on = fns.is_pulse_rightnow(t, onsets, width);
            const double level = on ? amp : base;
            double v = 0.0, i = 0.0;
            try {
                d_pulse.set_voltage(level);
                std::tie(v, i) = d_read.read_iv();
            } catch (const std::exception& e) {
                // A stop that landed after the tick's own check refuses the
                // write or wakes the read: that is the stop, not a failure.
                if (stopped_by_abort(ctl, e)) return false;
                rep.error(std::string("EPSC/PPF read failed: ") + e.what());
                trip = "io";
                return false;
            }
            if (is_scpi_nan(v) || is_scpi_nan(i)) {
                rep.error(missing_reading_text(d_read, "at t=" + fmt_fixed(t, 3) + " s",
                                               " — firmware safety tripped (E402 saturation, or E403 OPA fault). "
                                               "Lower amplitude or compliance and retry."));
                trip = "nan";
                return false;
            }
            times.push_back(t);
            currents.push_back(i);
            PointRecord pt = PointRecord::object();
            pt["dt"] = delay;
            pt["t"] = t;
            pt["level"] = level;
            pt["i"] = i;
            rep.point(pt);
            return true;
        };
        const TickReport report = run_ticks(ctl, step, duration, on_tick);

        try {
            d_pulse.set_voltage(base);
        } catch (const std::exception&) {
            // the next trace or the run wrapper's teardown sets the level anyway
        }

        const PpfScore s = fns.ppf_from_trace(times, currents, onsets, width, start);
        auto opt = [](const std::optional<double>& v) { return v ? Record(*v) : Record(nullptr); };
        DelayScore score = DelayScore::object();
        score["idx"] = idx;
        score["delay"] = delay;
        score["a1"] = opt(s.a1);
        score["a2"] = opt(s.a2);
        score["index"] = opt(s.index);
        score["late"] = report.late;
        score["n"] = report.n;
        score["achieved_s"] = report.achieved_s;
        score["summary"] = report.summary();
        on_finished(score);

        // A failure of the tick step outside its guarded write and read (the
        // pulse test, the reporter) fails the run once the delay is reported.
        if (report.callback_error) std::rethrow_exception(report.callback_error);
        if (!trip.empty()) {
            ctl.abort();
            // An instrument that stopped answering has nothing to report.
            if (trip == "io") return;
            break;
        }
    }
    report_run_errors(roles.d_read, rep, "run");
}

}  // namespace tamso
