/*
 * Drives trains of write pulses on a device and reports its state from the reads between them.
 * Both runs check their timing and counts, clear stale errors, let _configure bias the channels,
 * and hand run_pulse_steps a step plan with a callback. The callback does the voltage writes and
 * the readings, one phase at a time, and keeps what must last from one step to the next. A missing
 * reading aborts the run through the control object, while an exception from the callback comes
 * back in the report and is raised again.
 */
#include "pulse/mem_core.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "pulse/mem_common.hpp"

namespace tamso {
namespace {

const char* const TRIP_TAIL = " — firmware safety tripped (E402/E403). Lower amplitude/compliance and retry.";

// A count given as a number, truncated toward zero. ValueError for a value
// that is not finite or too large to be a count.
std::int64_t truncated_count(double v, const std::string& key) {
    // Must come before the cast, because converting a NaN or an out-of-range double to an integer
    // is undefined. In range, 2.9 becomes 2 and -2.9 becomes -2.
    if (!std::isfinite(v) || std::fabs(v) > 1e15)
        throw ValueError(key + " is " + fmt_g(v) + ": not a usable count");
    return static_cast<std::int64_t>(std::trunc(v));
}

// The timing keys of a pulse train, checked before anything is sent.
void check_train_times(const RunParams& p, std::initializer_list<const char*> widths) {
    for (const char* key : widths) check_time_param(p, key);
    check_time_param(p, "pulse_interval");
    check_time_param(p, "read_settle");
}

}  // namespace

// The call order matters: both channels get their NPLC before the first output goes on, so the
// gate is resolved early although it is biased last. The returned gate is null in a two-terminal
// run.
std::pair<std::shared_ptr<DriverVSMU>, std::shared_ptr<DriverVSMU>> _configure(const ChannelDrivers& drivers,
                                                                                const RunParams& p) {
    auto drain = channel_driver(drivers, get_int(p, "channel"));
    const double nplc = get_double(p, "nplc");
    apply_compliance(*drain, get_double(p, "compliance"), get_opt_double(p, "neg_compliance"));
    drain->set_current_sense_range(get_required_opt_double(p, "range"));
    drain->set_nplc(nplc);
    drain->set_autozero(get_bool(p, "autozero"));

    std::shared_ptr<DriverVSMU> gate;
    const bool three_terminal = get_bool(p, "three_terminal", false);
    if (three_terminal) {
        gate = channel_driver(drivers, get_int(p, "gate_channel"));
        // The firmware refuses an integration time while either output is on.
        gate->set_nplc(nplc);
    }

    // Written while the output is still off, so the drain comes on at 0 V and not at a level left
    // from before.
    drain->set_voltage(0.0);
    drain->output_on();

    if (three_terminal) {
        apply_compliance(*gate, get_double(p, "gate_compliance"), get_opt_double(p, "gate_neg_compliance"));
        gate->set_voltage(get_double(p, "gate_base_v", 0.0));
        gate->output_on();
    }
    return {drain, gate};
}

PulseReport run_ltp(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params, Reporter& rep) {
    check_train_times(params, {"pulse_width"});
    // A pulse_target of "gate" counts only with three_terminal set. That is also the condition
    // under which _configure returns a gate, so dereferencing it for src below is valid.
    const bool pulse_g = get_bool(params, "three_terminal", false) &&
                         get_string(params, "pulse_target", "drain") == "gate";
    const double g_base = get_double(params, "gate_base_v", 0.0);
    // Negative counts become zero, and a zero count drops that half of the cycle.
    const std::int64_t pot = std::max<std::int64_t>(0, get_int(params, "pot_count"));
    const std::int64_t dep = std::max<std::int64_t>(0, get_int(params, "dep_count"));
    // At least one cycle runs: 2.7 gives 2, and 0.5 truncates to 0 and is raised to 1.
    const std::int64_t cycles =
        std::max<std::int64_t>(1, truncated_count(get_double(params, "cycles", 1.0), "cycles"));
    // Worked in doubles so that huge counts reach the check instead of overflowing an integer
    // product; the integer total is formed only afterwards.
    check_pulse_count((static_cast<double>(pot) + static_cast<double>(dep)) * static_cast<double>(cycles),
                      "pot_count, dep_count and cycles");

    // Comes before _configure so that errors caused by the set-up itself are not cleared with the
    // old ones.
    clear_stale_errors(channel_driver(drivers, get_int(params, "channel")), rep, "run");
    // Plain names, not a structured binding: the phase callback below
    // captures them, which clang (before C++20 support for it) refuses.
    const auto configured = _configure(drivers, params);
    const std::shared_ptr<DriverVSMU>& drain = configured.first;
    const std::shared_ptr<DriverVSMU>& gate = configured.second;
    const double v_read = get_double(params, "v_read");
    // With the gate pulsed, the drain holds the read bias for the whole run, since the callback
    // then writes only to the gate. Otherwise the drain stays at 0 V until its first pulse.
    if (pulse_g) drain->set_voltage(v_read);

    const double v_set = get_double(params, "v_set");
    const double v_reset = get_double(params, "v_reset");
    const double width = get_double(params, "pulse_width");

    // A cycle is two runs of equal steps: the plan holds the two levels,
    // not a step for every pulse of a long train.
    const std::int64_t per_cycle = pot + dep;
    // With 50 pot, 50 dep and 3 cycles, steps 0 to 49 are pot, 50 to 99 dep, and the pattern
    // repeats up to step 299.
    const StepList steps = StepList::repeated_runs(
        {{PulseStep(v_set, width, "pot"), static_cast<std::size_t>(pot)},
         {PulseStep(v_reset, width, "dep"), static_cast<std::size_t>(dep)}},
        static_cast<std::size_t>(cycles));
    const std::int64_t total = per_cycle * cycles;

    DriverVSMU& src = pulse_g ? *gate : *drain;
    // Pulses seen per label over the whole run, not reset at a new cycle. With 50 pot and 50 dep,
    // the first pot point of the second cycle has idx 100, cycle 1 and n 50.
    std::map<std::string, std::int64_t> seen{{"pot", 0}, {"dep", 0}};

    auto on_phase = [&](std::string_view phase, std::int64_t idx, const PulseStep& step) -> bool {
        if (phase == PULSE) {
            src.set_voltage(step.amplitude);
        } else if (phase == READ_BIAS) {
            // Returning the gate to its base is enough here, because the drain already sits at
            // v_read.
            if (pulse_g) {
                src.set_voltage(g_base);
            } else {
                // Ends the pulse at 0 V first, so the step to the read bias starts from zero
                // whatever the pulse's sign: from -2 V the drain goes to 0 and then to v_read.
                drain->set_voltage(0.0);
                drain->set_voltage(v_read);
            }
        } else if (phase == READ) {
            const StateReading r = measure_state(*drain, v_read);
            std::int64_t& count = seen[step.label];
            const std::int64_t cyc = per_cycle > 0 ? idx / per_cycle : 0;
            // Tested before the point is built, so the missing-reading value never reaches a point
            // or a conductance. Either half of the pair missing is enough to stop.
            if (is_scpi_nan(r.v_mon) || is_scpi_nan(r.i)) {
                std::string place = step.label + " pulse " + std::to_string(count + 1);
                if (cycles > 1) place += " of cycle " + std::to_string(cyc + 1);
                rep.error(missing_reading_text(*drain, "during " + place, TRIP_TAIL));
                ctl.abort();
                return false;
            }
            PointRecord pt = PointRecord::object();
            pt["phase"] = step.label;
            pt["idx"] = idx;
            pt["n"] = count;
            pt["cycle"] = cyc;
            pt["v_mon"] = r.v_mon;
            pt["i"] = r.i;
            pt["g"] = r.g;
            rep.point(pt);
            // Raised only after the point is delivered, so n counts from 0; count refers to the
            // map entry, so the change lasts into the next read.
            count += 1;
            rep.progress(idx + 1, total);
        } else if (phase == IDLE) {
            // Between pulses the pulsed terminal rests: the gate at its base, with the drain still
            // at v_read, or the drain at 0 V.
            if (pulse_g) src.set_voltage(g_base);
            else drain->set_voltage(0.0);
        }
        return true;
    };

    PulseReport report = run_pulse_steps(ctl, steps, get_double(params, "pulse_interval"),
                                         get_double(params, "read_settle"), on_phase);
    // Raises the callback's original exception. The closing error report is then skipped and the
    // caller gets no PulseReport.
    if (report.callback_error) std::rethrow_exception(report.callback_error);
    report_run_errors(drain, rep, "run");
    return report;
}

PulseReport run_endurance(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params,
                          Reporter& rep) {
    check_train_times(params, {"set_width", "reset_width"});
    // Unlike in run_ltp, cycles has no default, and a zero or negative count gives an empty plan
    // instead of one cycle.
    const std::int64_t cycles = truncated_count(get_double(params, "cycles"), "cycles");
    // Each cycle is two pulses, one set and one reset.
    check_pulse_count(2.0 * static_cast<double>(cycles), "cycles");
    clear_stale_errors(channel_driver(drivers, get_int(params, "channel")), rep, "run");
    // Only the drain is kept. A gate switched on by _configure stays at gate_base_v, since the
    // callback below writes to the drain alone.
    auto drain = _configure(drivers, params).first;

    const double v_set = get_double(params, "v_set");
    const double set_width = get_double(params, "set_width");
    const double v_reset = get_double(params, "v_reset");
    const double reset_width = get_double(params, "reset_width");
    const StepList steps = StepList::repeated(
        {PulseStep(v_set, set_width, "set"), PulseStep(v_reset, reset_width, "reset")},
        static_cast<std::size_t>(std::max<std::int64_t>(0, cycles)));
    const std::int64_t total = cycles;
    // Current and conductance of each set pulse, held by cycle until the reset read of the same
    // cycle completes the point.
    std::map<std::int64_t, std::pair<double, double>> half;
    const double v_read = get_double(params, "v_read");

    auto on_phase = [&](std::string_view phase, std::int64_t idx, const PulseStep& step) -> bool {
        // Set steps have even indices and reset steps odd ones, so steps 6 and 7 both belong to
        // cycle 3, shown as cycle 4 in the error text.
        const std::int64_t cycle = idx / 2;
        if (phase == PULSE) {
            drain->set_voltage(step.amplitude);
        } else if (phase == READ_BIAS) {
            drain->set_voltage(0.0);
            drain->set_voltage(v_read);
        } else if (phase == READ) {
            const StateReading r = measure_state(*drain, v_read);
            if (is_scpi_nan(r.v_mon) || is_scpi_nan(r.i)) {
                std::string upper = step.label;
                for (char& ch : upper)
                    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
                rep.error(missing_reading_text(*drain, "during cycle " + std::to_string(cycle + 1) + " (" + upper + ")",
                                               TRIP_TAIL));
                ctl.abort();
                return false;
            }
            // A set read gives no point and no progress; a run that stops before the matching
            // reset therefore reports nothing for that cycle.
            if (step.label == "set") {
                half[cycle] = {r.i, r.g};
                return true;
            }
            // Stand for the set half if no reading was kept, so the reset values are still
            // reported.
            const double nan = std::numeric_limits<double>::quiet_NaN();
            std::pair<double, double> lrs{nan, nan};
            if (auto it = half.find(cycle); it != half.end()) {
                lrs = it->second;
                // Dropping the used entry keeps the map from growing with the number of cycles.
                half.erase(it);
            }
            PointRecord pt = PointRecord::object();
            pt["cycle"] = cycle;
            pt["i_lrs"] = lrs.first;
            pt["i_hrs"] = r.i;
            pt["g_lrs"] = lrs.second;
            pt["g_hrs"] = r.g;
            rep.point(pt);
            // Progress counts whole cycles here, not single pulses as in run_ltp.
            rep.progress(cycle + 1, total);
        } else if (phase == IDLE) {
            drain->set_voltage(0.0);
        }
        return true;
    };

    PulseReport report = run_pulse_steps(ctl, steps, get_double(params, "pulse_interval"),
                                         get_double(params, "read_settle"), on_phase);
    // Comes before the final error report, so a failed callback surfaces as its own exception.
    if (report.callback_error) std::rethrow_exception(report.callback_error);
    report_run_errors(drain, rep, "run");
    return report;
}

}  // namespace tamso
