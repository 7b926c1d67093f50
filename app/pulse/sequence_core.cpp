#include "pulse/sequence_core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "pulse/mem_common.hpp"

namespace tamso {
namespace {

std::string role_of(const RunParams& p, std::int64_t ch) {
    const Record& roles = p.at("role");
    const std::string key = std::to_string(ch);
    if (roles.is_object() && roles.contains(key) && roles.at(key).is_string()) return roles.at(key).get<std::string>();
    throw ValueError("parameter 'role' has no role for channel " + key);
}

}  // namespace

std::vector<PulseStep> build_steps(const std::vector<SequenceItem>& items, double default_width_s,
                                   double default_interval_s, bool both_pulsed) {
    return build_steps(sequence_rows(items), default_width_s, default_interval_s, both_pulsed);
}

std::vector<PulseStep> build_steps(const std::vector<SequenceRow>& rows, double default_width_s,
                                   double default_interval_s, bool both_pulsed) {
    std::vector<PulseStep> steps;
    steps.reserve(rows.size());
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const SequenceRow& item = rows[n];
        const std::string which = "pulse " + std::to_string(n + 1);
        const double width = item.has_width ? item.width_ms / 1000 : default_width_s;
        const double interval = item.has_interval ? item.interval_ms / 1000 : default_interval_s;
        check_time(width, "the width of " + which);
        check_time(interval, "the interval of " + which);
        std::string label = item.label;
        if (label.empty()) {
            std::string from_position("p");
            from_position += std::to_string(n);
            label = std::move(from_position);
        }
        std::optional<double> aux;
        if (both_pulsed) aux = item.has_v2 ? item.v2 : 0.0;
        steps.emplace_back(item.v, width, std::move(label), interval, aux);
    }
    return steps;
}

bool sequence_sets_intervals(const std::vector<SequenceRow>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const SequenceRow& row) { return row.has_interval; });
}

std::pair<PulseReport, double> run_sequence(RunControlBase& ctl, const ChannelDrivers& drivers,
                                            const RunParams& params, Reporter& rep) {
    // The pulses are read before the first command: a list that is missing,
    // too long or holds a row that is not a pulse is refused with every
    // output still off.
    if (!params.contains("items") || !params.at("items").is_array())
        throw ValueError("missing required parameter 'items'");
    check_pulse_count(static_cast<double>(params.at("items").size()), "the sequence");
    return run_sequence(ctl, drivers, params,
                        sequence_rows(params.at("items").get_ref<const Record::array_t&>()), rep);
}

std::pair<PulseReport, double> run_sequence(RunControlBase& ctl, const ChannelDrivers& drivers,
                                            const RunParams& params, const std::vector<SequenceRow>& items,
                                            Reporter& rep) {
    check_time_param(params, "pulse_width");
    check_time_param(params, "pulse_interval");
    check_time_param(params, "read_settle");

    const std::int64_t read_ch = get_int(params, "read_channel");
    auto d = channel_driver(drivers, read_ch);
    const std::int64_t other_ch = read_ch == 1 ? 2 : 1;
    if (!params.contains("role")) throw ValueError("missing required parameter 'role'");
    const std::string role_read = role_of(params, read_ch);
    const std::string role_other = role_of(params, other_ch);
    const bool both_pulsed = role_read == ROLE_PULSE && role_other == ROLE_PULSE;
    const bool other_on = role_other != ROLE_OFF;
    std::shared_ptr<DriverVSMU> o;
    if (other_on) o = channel_driver(drivers, other_ch);

    check_pulse_count(static_cast<double>(items.size()), "the sequence");

    const double nplc = get_double(params, "nplc");
    clear_stale_errors(d, rep, "run");
    apply_compliance(*d, get_double(params, "compliance"), get_opt_double(params, "neg_compliance"));
    d->set_current_sense_range(get_required_opt_double(params, "range"));
    d->set_nplc(nplc);
    d->set_autozero(get_bool(params, "autozero"));
    // The firmware refuses an integration time while either output is on.
    if (o) o->set_nplc(nplc);
    d->set_voltage(0.0);
    d->output_on();

    if (o) {
        apply_compliance(*o, get_double(params, "other_compliance"));
        o->set_voltage(get_double(params, "other_base_v"));
        o->output_on();
    }

    const StepList steps =
        build_steps(items, get_double(params, "pulse_width"), get_double(params, "pulse_interval"), both_pulsed);
    const auto total = static_cast<std::int64_t>(steps.size());
    std::vector<double> skews;

    using Clock = std::chrono::steady_clock;
    auto on_phase = [&](std::string_view phase, std::int64_t idx, const PulseStep& step) -> bool {
        if (phase == PULSE) {
            if (both_pulsed) {
                d->set_voltage(step.amplitude);
                const auto t_first = Clock::now();
                o->set_voltage(*step.aux_amplitude);
                skews.push_back(std::chrono::duration<double>(Clock::now() - t_first).count());
            } else {
                d->set_voltage(step.amplitude);
            }
        } else if (phase == READ_BIAS) {
            const double v_read = get_double(params, "v_read");
            d->set_voltage(0.0);
            d->set_voltage(v_read);
            if (both_pulsed) o->set_voltage(get_double(params, "other_base_v"));
        } else if (phase == READ) {
            const double v_read = get_double(params, "v_read");
            const StateReading r = measure_state(*d, v_read);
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
    if (report.callback_error) std::rethrow_exception(report.callback_error);
    // Every step carries an interval, the run's default included: the
    // intervals vary only where a row set its own.
    report.variable_interval = sequence_sets_intervals(items);
    report_run_errors(d, rep, "run");
    double skew = std::numeric_limits<double>::quiet_NaN();
    if (!skews.empty()) {
        double sum = 0.0;
        for (double s : skews) sum += s;
        skew = sum / static_cast<double>(skews.size());
    }
    return {report, skew};
}

}  // namespace tamso
