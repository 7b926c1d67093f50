// Sweep set-point lists and the I-V sweep engine.
#include "engines/iv_core.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

namespace {

// A last grid point and the leg's end closer than this are one point.
constexpr double END_MERGE_V = 0.00305;

// Absorbs the shortfall of floating-point division (0.3 / 0.1 is
// 2.9999999999999996, and that leg still has three steps).
constexpr double COUNT_EPS = 1e-09;

// The number of points of one leg, computed without building it. A count
// that does not fit the bound comes back as the (possibly huge) real count.
double leg_count(double start, double stop, double step) {
    if (start == stop) return 1.0;
    const int direction = stop > start ? 1 : -1;
    const double span = std::fabs(stop - start);
    const double q = std::floor(span / step + COUNT_EPS);
    if (!(q < static_cast<double>(MAX_SWEEP_POINTS) + 2.0)) return q + 1.0;
    const auto n = static_cast<std::int64_t>(q);
    const double last = detail::grid_point(start, n, direction, step);
    const double stop_r = detail::round6(stop);
    return static_cast<double>(n + 1) + (std::fabs(last - stop_r) > END_MERGE_V ? 1.0 : 0.0);
}

std::string count_text(double count) {
    return count < 1e15 ? fmt_fixed(count, 0) : fmt_g(count);
}

void check_count(double count) {
    if (count > static_cast<double>(MAX_SWEEP_POINTS))
        throw ValueError("Sweep would have " + count_text(count) + " points, more than the limit of " +
                         fmt_fixed(static_cast<double>(MAX_SWEEP_POINTS), 0) + " points per sweep");
}

void check_finite_arg(const char* name, double v) {
    if (!std::isfinite(v))
        throw ValueError(std::string(name) + " must be a finite number, got " + fmt_repr(v));
}

}  // namespace

namespace detail {

double round6_text(double v) {
    if (!std::isfinite(v)) return v;
    // The decimal text of the exact binary value, correctly rounded (ties to
    // even), read back as the nearest double.
    const auto r = parse_number(fmt_fixed(v, 6));
    return r ? *r : v;
}

double req_finite(const Record& p, const std::string& key) {
    const double v = get_double(p, key);
    if (!std::isfinite(v))
        throw ValueError("parameter '" + key + "' must be a finite number, got " + fmt_repr(v));
    return v;
}

double opt_finite(const Record& p, const std::string& key, double fallback) {
    if (!has_value(p, key)) return fallback;
    return req_finite(p, key);
}

std::optional<double> req_nullable(const Record& p, const std::string& key) {
    if (!p.is_object() || !p.contains(key))
        throw ValueError("missing required parameter '" + key + "'");
    return opt_nullable(p, key);
}

std::optional<double> opt_nullable(const Record& p, const std::string& key) {
    if (!has_value(p, key)) return std::nullopt;
    return req_finite(p, key);
}

std::vector<double> req_finite_list(const Record& p, const std::string& key) {
    std::vector<double> out = get_double_list(p, key);
    for (double v : out)
        if (!std::isfinite(v))
            throw ValueError("parameter '" + key + "' must hold finite numbers, got " +
                             fmt_repr(v));
    return out;
}

int req_channel(const Record& p, const std::string& key, const ChannelDrivers& drivers) {
    const std::int64_t ch = get_int(p, key);
    if (ch != 1 && ch != 2)
        throw ValueError("parameter '" + key + "' must be 1 or 2, got " + excerpt_value(p.at(key)));
    if (!drivers[static_cast<std::size_t>(ch - 1)])
        throw ValueError("parameter '" + key + "': no instrument channel " + ch_name(static_cast<int>(ch)));
    return static_cast<int>(ch);
}

std::int64_t run_point_total(std::int64_t per_run, std::int64_t runs, const std::string& what) {
    std::int64_t total = 0;
    if (per_run < 0 || runs < 0 || __builtin_mul_overflow(per_run, runs, &total) || total > MAX_RUN_POINTS)
        throw ValueError(what + " would take more than " + std::to_string(MAX_RUN_POINTS) + " points in one run");
    return total;
}

}  // namespace detail

double sweep_point_count(const std::string& sweep_type, double v_start, double v_stop, double v_step) {
    if (!(v_step > 0)) {
        if (std::isnan(v_step)) check_finite_arg("v_step", v_step);
        throw ValueError("v_step must be positive");
    }
    check_finite_arg("v_start", v_start);
    check_finite_arg("v_stop", v_stop);
    check_finite_arg("v_step", v_step);

    if (sweep_type == "cycle") {
        if (v_stop <= 0 || v_start >= 0)
            throw ValueError("Cycle sweep requires v_stop > 0 and v_start < 0");
        return leg_count(0.0, v_stop, v_step) + leg_count(v_stop, v_start, v_step) - 1.0 +
               leg_count(v_start, 0.0, v_step) - 1.0;
    }
    if (sweep_type != "single" && sweep_type != "double")
        throw ValueError("Unknown sweep_type: " + excerpt(sweep_type));
    const double seg_count = leg_count(v_start, v_stop, v_step);
    return sweep_type == "double" ? 2.0 * seg_count : seg_count;
}

SweepVoltages::Leg SweepVoltages::_leg(double start, double stop, double step) {
    Leg leg;
    leg.start = start;
    leg.step = step;
    if (start == stop) {
        // The end alone, as it was entered.
        leg.end = start;
        leg.size = 1;
        return leg;
    }
    leg.direction = stop > start ? 1 : -1;
    const double span = std::fabs(stop - start);
    const auto n = static_cast<std::int64_t>(std::floor(span / step + COUNT_EPS));
    leg.end = detail::round6(stop);
    // The last grid point and the end closer than END_MERGE_V are one point,
    // the end; farther apart, the end comes after it.
    const bool apart = std::fabs(detail::grid_point(start, n, leg.direction, step) - leg.end) > END_MERGE_V;
    leg.size = static_cast<std::size_t>(n) + (apart ? 2 : 1);
    return leg;
}

void SweepVoltages::_add(const Leg& leg, std::size_t from, bool backwards) {
    _pieces[_n_pieces++] = Piece{leg, from, backwards};
    _size += leg.size - from;
}

SweepVoltages::SweepVoltages(const std::string& sweep_type, double v_start, double v_stop, double v_step) {
    // The count first: a list over the bound is never made.
    check_count(sweep_point_count(sweep_type, v_start, v_stop, v_step));

    if (sweep_type == "cycle") {
        // Out to v_stop, down to v_start and back to 0, each turning point once.
        _add(_leg(0.0, v_stop, v_step), 0, false);
        _add(_leg(v_stop, v_start, v_step), 1, false);
        _add(_leg(v_start, 0.0, v_step), 1, false);
        return;
    }
    const Leg seg = _leg(v_start, v_stop, v_step);
    _add(seg, 0, false);
    if (sweep_type == "double") _add(seg, 0, true);
}

std::vector<double> build_sweep_voltages(const std::string& sweep_type, double v_start,
                                         double v_stop, double v_step) {
    const SweepVoltages plan(sweep_type, v_start, v_stop, v_step);
    std::vector<double> out;
    out.reserve(plan.size());
    for (std::size_t k = 0; k < plan.size(); ++k) out.push_back(plan[k]);
    return out;
}

std::shared_ptr<FollowTracker> run_iv_sweep(RunControlBase& ctl, const ChannelDrivers& drivers,
                                            const RunParams& params, Reporter& rep,
                                            std::shared_ptr<FollowTracker> follow) {
    using namespace detail;
    if (!follow) follow = std::make_shared<FollowTracker>();

    // Every key is read before the first command, so a missing or unusable
    // value leaves the instrument untouched.
    const int channel = req_channel(params, "channel", drivers);
    const double compliance = req_finite(params, "compliance");
    const std::optional<double> neg_compliance = opt_nullable(params, "neg_compliance");
    const std::optional<double> range = req_nullable(params, "range");
    const double nplc = req_finite(params, "nplc");
    const bool autozero = get_bool(params, "autozero");
    const std::string sweep_type = get_string(params, "sweep_type");
    const double v_start = req_finite(params, "v_start");
    const double v_stop = req_finite(params, "v_stop");
    const double v_step = req_finite(params, "v_step");
    const std::int64_t n_sweeps = get_int(params, "n_sweeps");
    const double wait_ms = req_finite(params, "wait_ms");
    const double settle_ms = opt_finite(params, "settle_ms", 0.0);

    const DriverPtr& d = drivers[static_cast<std::size_t>(channel - 1)];
    const std::string label = ch_meta(channel).value_or(ch_name(channel));

    // The sweep and its total are worked out before the first command, so
    // that an oversized run is refused with every output still off.
    const std::vector<double> volts = build_sweep_voltages(sweep_type, v_start, v_stop, v_step);
    const auto len = static_cast<std::int64_t>(volts.size());
    const std::int64_t total =
        run_point_total(len, std::max<std::int64_t>(n_sweeps, 0), "n_sweeps=" + std::to_string(n_sweeps));

    clear_stale_errors(d, rep, "sweep");

    apply_compliance(*d, compliance, neg_compliance);
    d->set_current_sense_range(range);
    d->set_nplc(nplc);
    d->set_autozero(autozero);
    d->set_voltage(0.0);
    d->output_on();
    prime_reads(ctl, DriverList{d});

    std::int64_t idx = 0;
    // One record for every point: its keys are made once and its values set
    // in place; a reporter that keeps a point copies it.
    PointRecord pt = PointRecord::object();
    auto& cells = pt.get_ref<PointRecord::object_t&>();
    for (const char* key : {"sweep", "idx", "v_set", "v_mon", "i"}) cells.emplace_back(key, nullptr);
    auto* const cell = cells.data();

    // A command the stop cut short ends the sweep as the abort does: the
    // closing report follows.
    until_stopped(ctl, [&] {
        for (std::int64_t sweep = 0; sweep < n_sweeps; ++sweep) {
            if (ctl.aborted()) break;
            rep.sweep_started(sweep);
            if (sweep > 0) settle_point(ctl, wait_ms);
            for (std::size_t pi = 0; pi < volts.size(); ++pi) {
                if (ctl.aborted()) break;
                const double v_set = volts[pi];
                d->set_voltage(v_set);
                if (pi == 0) soak_until_stable(ctl, d);
                settle_point(ctl, settle_ms);
                // A stop during the settle asks for nothing new: the point's
                // reading is not taken.
                if (ctl.aborted()) break;
                const auto [v_mon, i] = d->read_iv();
                if (is_scpi_nan(v_mon) || is_scpi_nan(i)) {
                    rep.error(missing_reading_text(*d, "at V_set=" + fmt_fixed(v_set, 3, true) + " V",
                                                   " — firmware safety tripped (ADC saturation E402, or OPA462 fault "
                                                   "E403 if :SYST:OPA:PROT is on). Check :SYST:ERR?, lower "
                                                   "range/compliance, and retry."));
                    ctl.abort();
                    break;
                }
                if (auto missed = follow->note(label, v_set, v_mon, i)) rep.error(*missed);
                for (const auto& line : follow->observations()) rep.info(line);
                cell[0].second = sweep;
                cell[1].second = idx;
                cell[2].second = v_set;
                cell[3].second = v_mon;
                cell[4].second = i;
                rep.point(pt);
                ++idx;
                rep.progress(idx, total);
            }
        }
    });

    report_run_errors(d, rep, "sweep");
    return follow;
}

}  // namespace tamso
