/*
 * Turns the rows of a pulse sequence into pulse steps and runs them as a train on one or two
 * channels. run_sequence reads the parameters, sets up and turns on the outputs, then gives
 * run_pulse_steps a list of steps and a callback that writes the voltages and takes the read in
 * each phase. Both the stored list of build_steps and the on-demand list of sequence_steps go
 * through sequence_step, so the two agree on widths, labels and levels. sequence_step does not
 * check times, so check_sequence_times has to run before its steps are used.
 */
#include "pulse/sequence_core.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "pulse/mem_common.hpp"

namespace tamso {
namespace {

// Channels are keyed by their decimal text, so channel 2 looks up "2". A role that is absent or
// not text raises ValueError. The caller tests that 'role' itself exists, so its absence gets a
// message of its own.
std::string role_of(const RunParams& p, std::int64_t ch) {
    const Record& roles = p.at("role");
    const std::string key = std::to_string(ch);
    if (roles.is_object() && roles.contains(key) && roles.at(key).is_string()) return roles.at(key).get<std::string>();
    throw ValueError("parameter 'role' has no role for channel " + key);
}

}  // namespace

std::vector<PulseStep> build_steps(const std::vector<SequenceItem>& items, double default_width_s,
                                   double default_interval_s, bool both_pulsed) {
    // The conversion to rows comes first; the row overload then does the time checks.
    return build_steps(sequence_rows(items), default_width_s, default_interval_s, both_pulsed);
}

std::string sequence_label(const SequenceRow& row, std::size_t n) {
    if (!row.label.empty()) return row.label;
    // Positions count from 0 here but from 1 in the error texts: an unlabelled third row is "p2",
    // while check_sequence_times calls it "pulse 3".
    std::string from_position("p");
    from_position += std::to_string(n);
    return from_position;
}

PulseStep sequence_step(const SequenceRow& row, std::size_t n, double default_width_s, double default_interval_s,
                        bool both_pulsed) {
    // Rows hold milliseconds and the defaults hold seconds, so only the row's own value is
    // divided: width_ms 250 gives 0.25 s.
    const double width = row.has_width ? row.width_ms / 1000 : default_width_s;
    const double interval = row.has_interval ? row.interval_ms / 1000 : default_interval_s;
    std::optional<double> aux;
    // Left unset when one channel is pulsed. When both are, it is always filled, with 0.0 for a
    // row without v2, because the run callback dereferences it without a test.
    if (both_pulsed) aux = row.has_v2 ? row.v2 : 0.0;
    return PulseStep(row.v, width, sequence_label(row, n), interval, aux);
}

void check_sequence_times(const SequenceRows& rows, double default_width_s, double default_interval_s) {
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const SequenceRow& row = rows[n];
        const std::string which = "pulse " + std::to_string(n + 1);
        // The default is checked only through the rows that fall back on it, and the error then
        // names the first such pulse. An empty list checks nothing.
        check_time(row.has_width ? row.width_ms / 1000 : default_width_s, "the width of " + which);
        check_time(row.has_interval ? row.interval_ms / 1000 : default_interval_s, "the interval of " + which);
    }
}

std::vector<PulseStep> build_steps(const SequenceRows& rows, double default_width_s,
                                   double default_interval_s, bool both_pulsed) {
    // Every row is checked before the first step is made, so a bad time in the last row still
    // gives an error and no partial list.
    check_sequence_times(rows, default_width_s, default_interval_s);
    std::vector<PulseStep> steps;
    steps.reserve(rows.size());
    for (std::size_t n = 0; n < rows.size(); ++n)
        steps.push_back(sequence_step(rows[n], n, default_width_s, default_interval_s, both_pulsed));
    return steps;
}

StepList sequence_steps(std::shared_ptr<const SequenceRows> rows, double default_width_s,
                        double default_interval_s, bool both_pulsed) {
    // Taken before the call below: arguments have no fixed order of evaluation, and the capture
    // moves `rows` away, so reading the size there could go through an empty pointer.
    const std::size_t n = rows->size();
    // The function owns a share of the rows, so the list stays valid after the caller lets go of
    // its own pointer.
    return StepList::made(n, [rows = std::move(rows), default_width_s, default_interval_s, both_pulsed](std::size_t k) {
        return sequence_step((*rows)[k], k, default_width_s, default_interval_s, both_pulsed);
    });
}

bool sequence_sets_intervals(const SequenceRows& rows) {
    // The presence bit alone: no row is rebuilt (with its label) to ask it.
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (rows.has_interval(k)) return true;
    return false;
}

std::pair<PulseReport, double> run_sequence(RunControlBase& ctl, const ChannelDrivers& drivers,
                                            const RunParams& params, Reporter& rep) {
    // The pulses are read before the first command: a list that is missing,
    // too long or holds a row that is not a pulse is refused with every
    // output still off.
    if (!params.contains("items") || !params.at("items").is_array())
        throw ValueError("missing required parameter 'items'");
    // Counted on the raw array, so a list that is too long is refused before any of it is
    // converted to rows.
    check_pulse_count(static_cast<double>(params.at("items").size()), "the sequence");
    return run_sequence(
        ctl, drivers, params,
        std::make_shared<const SequenceRows>(sequence_rows(params.at("items").get_ref<const Record::array_t&>())),
        rep);
}

std::pair<PulseReport, double> run_sequence(RunControlBase& ctl, const ChannelDrivers& drivers,
                                            const RunParams& params,
                                            std::shared_ptr<const SequenceRows> rows, Reporter& rep) {
    const SequenceRows& items = *rows;
    check_time_param(params, "pulse_width");
    check_time_param(params, "pulse_interval");
    check_time_param(params, "read_settle");

    const std::int64_t read_ch = get_int(params, "read_channel");
    auto d = channel_driver(drivers, read_ch);
    // Channel 1 pairs with 2; any other value pairs with 1.
    const std::int64_t other_ch = read_ch == 1 ? 2 : 1;
    if (!params.contains("role")) throw ValueError("missing required parameter 'role'");
    const std::string role_read = role_of(params, read_ch);
    const std::string role_other = role_of(params, other_ch);
    // The second channel follows the sequence only when both roles are "pulse". In any other mix
    // where it is on, the callback leaves it at other_base_v.
    const bool both_pulsed = role_read == ROLE_PULSE && role_other == ROLE_PULSE;
    const bool other_on = role_other != ROLE_OFF;
    std::shared_ptr<DriverVSMU> o;
    if (other_on) o = channel_driver(drivers, other_ch);

    // Repeated from the other overload because this one can be called directly with rows.
    check_pulse_count(static_cast<double>(items.size()), "the sequence");

    const double nplc = get_double(params, "nplc");
    clear_stale_errors(d, rep, "run");
    apply_compliance(*d, get_double(params, "compliance"), get_opt_double(params, "neg_compliance"));
    d->set_current_sense_range(get_required_opt_double(params, "range"));
    d->set_nplc(nplc);
    d->set_autozero(get_bool(params, "autozero"));
    // The firmware refuses an integration time while either output is on.
    if (o) o->set_nplc(nplc);
    // The level is set before the output goes on, so the channel comes up at 0 V and not at a
    // level left from earlier. The second channel below follows the same order with its base
    // level.
    d->set_voltage(0.0);
    d->output_on();

    if (o) {
        apply_compliance(*o, get_double(params, "other_compliance"));
        o->set_voltage(get_double(params, "other_base_v"));
        o->output_on();
    }

    // Every row's times are checked now; the steps themselves are made from
    // the rows one at a time as the train reaches them.
    const double pulse_width = get_double(params, "pulse_width");
    const double pulse_interval = get_double(params, "pulse_interval");
    check_sequence_times(items, pulse_width, pulse_interval);
    const StepList steps = sequence_steps(rows, pulse_width, pulse_interval, both_pulsed);
    const auto total = static_cast<std::int64_t>(steps.size());
    // Gets one entry for each pulse written on both channels and stays empty otherwise, which
    // makes the returned mean not-a-number.
    std::vector<double> skews;

    using Clock = std::chrono::steady_clock;
    // Returns true to go on and false after a missing reading. It captures the locals of this
    // function by reference, so it must not outlive the call.
    auto on_phase = [&](std::string_view phase, std::int64_t idx, const PulseStep& step) -> bool {
        if (phase == PULSE) {
            if (both_pulsed) {
                d->set_voltage(step.amplitude);
                // The clock starts once the first write has returned, so the skew is the time the
                // second write takes. Any command put between the two would be counted in it.
                const auto t_first = Clock::now();
                o->set_voltage(*step.aux_amplitude);
                skews.push_back(std::chrono::duration<double>(Clock::now() - t_first).count());
            } else {
                d->set_voltage(step.amplitude);
            }
        } else if (phase == READ_BIAS) {
            const double v_read = get_double(params, "v_read");
            // The level passes through 0 V on its way to the read bias: a 3 V pulse read at 0.2 V
            // is written as 3, 0, 0.2.
            d->set_voltage(0.0);
            d->set_voltage(v_read);
            // Takes the second channel off its pulse level before the read. With one channel
            // pulsed it never left the base, so nothing is written.
            if (both_pulsed) o->set_voltage(get_double(params, "other_base_v"));
        } else if (phase == READ) {
            const double v_read = get_double(params, "v_read");
            const StateReading r = measure_state(*d, v_read);
            // One missing value, voltage or current, is enough to end the run, and no point is
            // recorded for that pulse.
            if (is_scpi_nan(r.v_mon) || is_scpi_nan(r.i)) {
                rep.error(missing_reading_text(*d,
                                               "at pulse " + std::to_string(idx + 1) + " of " + std::to_string(total) +
                                                   " (" + step.label + ")",
                                               " — firmware safety tripped (E402/E403). Lower amplitude/compliance and "
                                               "retry."));
                ctl.abort();
                return false;
            }
            PointRecord pt = PointRecord::object();
            // The point counts from 0 and the progress from 1: the first of 10 pulses has idx 0
            // and reports 1 of 10.
            pt["idx"] = idx;
            pt["label"] = step.label;
            pt["v_req"] = step.amplitude;
            pt["v_mon"] = r.v_mon;
            pt["i"] = r.i;
            pt["g"] = r.g;
            rep.point(pt);
            rep.progress(idx + 1, total);
        } else if (phase == IDLE) {
            d->set_voltage(0.0);
        }
        return true;
    };

    PulseReport report = run_pulse_steps(ctl, steps, get_double(params, "pulse_interval"),
                                         get_double(params, "read_settle"), on_phase);
    // An exception thrown in the callback comes back inside the report. Raising it here skips the
    // rest, so no report is returned.
    if (report.callback_error) std::rethrow_exception(report.callback_error);
    // Every step carries an interval, the run's default included: the
    // intervals vary only where a row set its own.
    report.variable_interval = sequence_sets_intervals(items);
    report_run_errors(d, rep, "run");
    double skew = std::numeric_limits<double>::quiet_NaN();
    if (!skews.empty()) {
        double sum = 0.0;
        for (double s : skews) sum += s;
        // The mean covers the pulses really written, so a run stopped early still has one: skews
        // of 0.002 s and 0.004 s give 0.003 s.
        skew = sum / static_cast<double>(skews.size());
    }
    return {std::move(report), skew};
}

}  // namespace tamso
