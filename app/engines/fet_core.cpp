// FET output and transfer engines and their shared channel set-up.
#include "engines/fet_core.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "engines/iv_core.hpp"

namespace tamso {

namespace detail {

void _configure(RunControlBase& ctl, const DriverPtr& drain, const DriverPtr& gate,
                const RunParams& p, Reporter& rep) {
    // All keys first: a missing one fails the run before anything is sent.
    const double drain_cc = req_finite(p, "drain_compliance");
    const std::optional<double> drain_neg = opt_nullable(p, "drain_neg_compliance");
    const double gate_cc = req_finite(p, "gate_compliance");
    const std::optional<double> gate_neg = opt_nullable(p, "gate_neg_compliance");
    const std::optional<double> range = req_nullable(p, "range");
    const double nplc = req_finite(p, "nplc");
    const bool autozero = get_bool(p, "autozero");

    // The drain comes before the first setting, so that a setting of this
    // run the firmware refuses is reported at the end, not cleared as stale.
    clear_stale_errors(drain, rep, "sweep");

    apply_compliance(*drain, drain_cc, drain_neg);
    drain->set_current_sense_range(range);
    drain->set_nplc(nplc);
    apply_compliance(*gate, gate_cc, gate_neg);
    gate->set_current_sense_range(range);
    gate->set_nplc(nplc);
    // Instrument-wide: one command sets it for both channels.
    gate->set_autozero(autozero);
    drain->set_voltage(0.0);
    gate->set_voltage(0.0);
    drain->output_on();
    gate->output_on();
    prime_reads(ctl, DriverList{drain, gate});
}

void _report_sweep_errors(const DriverPtr& drain, Reporter& rep) { report_run_errors(drain, rep, "sweep"); }

}  // namespace detail

namespace {

using namespace detail;

const char* const STOP_TAIL = " V — likely ADC saturation (E402). Lower range or compliance and retry.";

// The two families differ only in which channel is swept and which stepped.
// `swept` and `stepped` are the voltages' names in the parameter and point
// keys, the labels their names in the stop message.
struct FetAxes {
    const char* swept;
    const char* stepped;
    const char* swept_label;
    const char* stepped_label;
    bool drain_swept;
};

const FetAxes OUTPUT_AXES{"vds", "vgs", "Vds", "Vgs", true};
const FetAxes TRANSFER_AXES{"vgs", "vds", "Vgs", "Vds", false};

// What both FET engines read before the set-up.
struct FetRun {
    int drain_ch = 0;
    int gate_ch = 0;
    DriverPtr drain;
    DriverPtr gate;
    std::string drain_label;
    std::string gate_label;
    std::string sweep_type;
    double sw_start = 0, sw_stop = 0, sw_step = 0;
    std::vector<double> stepped;
    double wait_ms = 0;
    double settle_ms = 0;
};

FetRun read_run(const ChannelDrivers& drivers, const RunParams& p, const FetAxes& ax) {
    FetRun r;
    r.settle_ms = opt_finite(p, "settle_ms", 0.0);
    r.drain_ch = req_channel(p, "drain_channel", drivers);
    r.gate_ch = req_channel(p, "gate_channel", drivers);
    r.drain = drivers[static_cast<std::size_t>(r.drain_ch - 1)];
    r.gate = drivers[static_cast<std::size_t>(r.gate_ch - 1)];
    r.drain_label = ch_meta(r.drain_ch).value_or(ch_name(r.drain_ch));
    r.gate_label = ch_meta(r.gate_ch).value_or(ch_name(r.gate_ch));
    r.sweep_type = get_string(p, "sweep_type");
    const std::string sw(ax.swept);
    r.sw_start = req_finite(p, sw + "_start");
    r.sw_stop = req_finite(p, sw + "_stop");
    r.sw_step = req_finite(p, sw + "_step");
    r.stepped = req_finite_list(p, std::string(ax.stepped) + "_list");
    r.wait_ms = req_finite(p, "wait_ms");
    return r;
}

// Both notes are taken before anything is reported; the drain's warning first.
void note_both(FollowTracker& follow, Reporter& rep, const FetRun& r, double drain_set,
               std::pair<double, double> drain_rd, double gate_set,
               std::pair<double, double> gate_rd) {
    const auto w_drain = follow.note(r.drain_label, drain_set, drain_rd.first, drain_rd.second);
    const auto w_gate = follow.note(r.gate_label, gate_set, gate_rd.first, gate_rd.second);
    if (w_drain) rep.error(*w_drain);
    if (w_gate) rep.error(*w_gate);
    for (const auto& line : follow.observations()) rep.info(line);
}

bool any_missing(std::pair<double, double> a, std::pair<double, double> b) {
    return is_scpi_nan(a.first) || is_scpi_nan(a.second) || is_scpi_nan(b.first) ||
           is_scpi_nan(b.second);
}

// One family: a sweep of one channel at each voltage of the other, both read
// at every point, the swept channel first.
std::shared_ptr<FollowTracker> run_family(RunControlBase& ctl, const ChannelDrivers& drivers,
                                          const RunParams& params, Reporter& rep,
                                          std::shared_ptr<FollowTracker> follow, const FetAxes& ax) {
    if (!follow) follow = std::make_shared<FollowTracker>();
    const std::string sw(ax.swept);
    const std::string st(ax.stepped);
    const FetRun r = read_run(drivers, params, ax);
    // The sweep and its total come before the first command: an oversized
    // family is refused with every output still off.
    const std::vector<double> swept = build_sweep_voltages(r.sweep_type, r.sw_start, r.sw_stop, r.sw_step);
    const std::int64_t total = run_point_total(static_cast<std::int64_t>(swept.size()),
                                               static_cast<std::int64_t>(r.stepped.size()), "the family");
    _configure(ctl, r.drain, r.gate, params, rep);

    const DriverPtr& swept_drv = ax.drain_swept ? r.drain : r.gate;
    const DriverPtr& stepped_drv = ax.drain_swept ? r.gate : r.drain;
    const std::string stepped_idx_key = st + "_idx";
    const std::string stepped_mon_key = st + "_mon";
    const std::string swept_set_key = sw + "_set";
    const std::string swept_mon_key = sw + "_mon";

    std::int64_t idx = 0;

    // A command the stop cut short ends the family as the abort does: the
    // closing report follows.
    until_stopped(ctl, [&] {
        for (std::size_t si = 0; si < r.stepped.size(); ++si) {
            if (ctl.aborted()) break;
            const double stepped = r.stepped[si];
            stepped_drv->set_voltage(stepped);
            settle_point(ctl, r.wait_ms);
            rep.sweep_started(static_cast<std::int64_t>(si));
            for (std::size_t pi = 0; pi < swept.size(); ++pi) {
                if (ctl.aborted()) break;
                const double swept_set = swept[pi];
                swept_drv->set_voltage(swept_set);
                // The drain current is the characteristic of both families: soak the drain.
                if (pi == 0) soak_until_stable(ctl, r.drain);
                settle_point(ctl, r.settle_ms);
                // A stop during the settle asks for nothing new: neither of
                // the point's readings is taken.
                if (ctl.aborted()) break;
                const auto swept_rd = swept_drv->read_iv();
                const auto stepped_rd = stepped_drv->read_iv();
                const auto& drain_rd = ax.drain_swept ? swept_rd : stepped_rd;
                const auto& gate_rd = ax.drain_swept ? stepped_rd : swept_rd;
                if (any_missing(drain_rd, gate_rd)) {
                    rep.error(std::string("Output auto-OFF at ") + ax.stepped_label + "=" +
                              fmt_fixed(stepped, 3, true) + ", " + ax.swept_label + "=" +
                              fmt_fixed(swept_set, 3, true) + STOP_TAIL);
                    ctl.abort();
                    break;
                }
                const double drain_set = ax.drain_swept ? swept_set : stepped;
                const double gate_set = ax.drain_swept ? stepped : swept_set;
                note_both(*follow, rep, r, drain_set, drain_rd, gate_set, gate_rd);
                PointRecord pt;
                pt[stepped_idx_key] = static_cast<std::int64_t>(si);
                pt[st] = stepped;
                pt[stepped_mon_key] = stepped_rd.first;
                pt["idx"] = idx;
                pt[swept_set_key] = swept_set;
                pt[swept_mon_key] = swept_rd.first;
                pt["ids"] = drain_rd.second;
                pt["ig"] = gate_rd.second;
                rep.point(pt);
                ++idx;
                rep.progress(idx, total);
            }
        }
    });

    _report_sweep_errors(r.drain, rep);
    return follow;
}

}  // namespace

std::shared_ptr<FollowTracker> run_fet_output(RunControlBase& ctl, const ChannelDrivers& drivers,
                                              const RunParams& params, Reporter& rep,
                                              std::shared_ptr<FollowTracker> follow) {
    return run_family(ctl, drivers, params, rep, std::move(follow), OUTPUT_AXES);
}

std::shared_ptr<FollowTracker> run_fet_transfer(RunControlBase& ctl, const ChannelDrivers& drivers,
                                                const RunParams& params, Reporter& rep,
                                                std::shared_ptr<FollowTracker> follow) {
    return run_family(ctl, drivers, params, rep, std::move(follow), TRANSFER_AXES);
}

}  // namespace tamso
