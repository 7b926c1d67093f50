// The I-t engine.
#include "engines/it_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "engines/iv_core.hpp"

namespace tamso {

namespace detail {

std::int64_t expected_ticks(double duration, double dt) {
    if (!(dt > 0)) return 1;
    // Halves go to the even neighbour (the default rounding mode).
    const double q = std::nearbyint(duration / dt) + 1.0;
    if (!(q > 1.0)) return 1;
    if (q >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(q);
}

}  // namespace detail

TickReport run_it(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params,
                  Reporter& rep) {
    using namespace detail;
    // Every key is read before the first command.
    const int channel = req_channel(params, "channel", drivers);
    const double bias = req_finite(params, "bias");
    const double compliance = req_finite(params, "compliance");
    const std::optional<double> neg_compliance = opt_nullable(params, "neg_compliance");
    const std::optional<double> range = req_nullable(params, "range");
    const double nplc = req_finite(params, "nplc");
    const bool autozero = get_bool(params, "autozero");
    const double dt = req_finite(params, "dt");
    const double duration = req_finite(params, "duration");
    const bool three_terminal = get_bool(params, "three_terminal", false);
    DriverPtr gate;
    double gate_bias = 0.0;
    double gate_cc = 0.0;
    std::optional<double> gate_neg;
    if (three_terminal) {
        gate = drivers[static_cast<std::size_t>(req_channel(params, "gate_channel", drivers) - 1)];
        gate_bias = req_finite(params, "gate_bias");
        gate_cc = req_finite(params, "gate_compliance");
        gate_neg = opt_nullable(params, "gate_neg_compliance");
    }

    const DriverPtr& d = drivers[static_cast<std::size_t>(channel - 1)];
    // Cleared before the first setting, so that a setting of this run the
    // firmware refuses is reported at the end, not cleared as stale.
    clear_stale_errors(d, rep, "run");
    apply_compliance(*d, compliance, neg_compliance);
    d->set_current_sense_range(range);
    d->set_nplc(nplc);
    d->set_autozero(autozero);
    d->set_voltage(bias);
    // The firmware refuses an integration time while any output is on, so
    // the gate's NPLC goes out before the measured channel is switched on.
    if (gate) gate->set_nplc(nplc);
    d->output_on();
    if (gate) {
        apply_compliance(*gate, gate_cc, gate_neg);
        gate->set_voltage(gate_bias);
        gate->output_on();
    }
    prime_reads(ctl, DriverList{d});
    soak_until_stable(ctl, d);

    const std::int64_t total = expected_ticks(duration, dt);
    auto sample = [&](double t, std::int64_t idx) -> bool {
        const auto [v_mon, i] = d->read_iv();
        if (is_scpi_nan(v_mon) || is_scpi_nan(i)) {
            rep.error(missing_reading_text(*d, "at t=" + fmt_fixed(t, 3) + "s",
                                           " — firmware safety tripped (ADC saturation E402, or OPA462 fault E403 if "
                                           ":SYST:OPA:PROT is on). Check :SYST:ERR?, lower range/compliance, and "
                                           "retry."));
            ctl.abort();
            return false;
        }
        PointRecord pt;
        pt["idx"] = idx;
        pt["t"] = t;
        pt["v_mon"] = v_mon;
        pt["i"] = i;
        rep.point(pt);
        rep.progress(std::min(idx + 1, total), total);
        return true;
    };
    TickReport report = run_ticks(ctl, dt, duration, sample);
    if (report.callback_error) std::rethrow_exception(report.callback_error);
    report_run_errors(d, rep, "run");
    return report;
}

}  // namespace tamso
