// Zero-current search helpers, the V-sense and VTC engines and the VTC summary.
#include "engines/vsense_core.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "engines/it_core.hpp"
#include "engines/iv_core.hpp"

namespace tamso {

namespace {

// An absent value becomes null, so the key still stands in the record.
Record opt_value(const std::optional<double>& v) { return v ? Record(*v) : Record(nullptr); }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// What a stop during a search waits for, and at most how long: a search is
// kept until its own time and the session's margin have passed since its
// send (a unit still searching keeps its answer).
const std::string SEARCH_WAIT = "the zero-current search under way";
double search_wait_s(double nplc, double line_hz) {
    return vsense_timeout_s(nplc, line_hz) + TamsoSession::OVERDUE_MARGIN_S;
}

}  // namespace

// An absent or zero frequency counts as 60 Hz, which also keeps the division finite. At nplc 1 and
// 50 Hz the result is 6.6 + 8 * 0.02 * 2 = 6.92 s.
double vsense_timeout_s(double nplc, std::optional<double> line_hz) {
    const double hz = (line_hz && *line_hz != 0.0) ? *line_hz : 60.0;
    return 6.6 + 8.0 * nplc * (1.0 / hz) * 2.0;
}

namespace detail {

// The three parameters are read before the first command, so a refused one leaves the channel as
// it was.
void _setup_sense(DriverVSMU& sense, const RunParams& p) {
    const double cc = req_finite(p, "sense_compliance");
    const std::optional<double> range = req_nullable(p, "sense_range");
    const double nplc = req_finite(p, "nplc");
    apply_compliance(sense, cc, std::nullopt);
    sense.set_current_sense_range(range);
    sense.set_nplc(nplc);
}

// Finds the zero-current voltage once, starting at v_start, between the rails widened by margin.
// With v_lo 0, v_hi 5 and margin 0.5 the window is -0.5 to 5.5 V before the clamp. The rails and
// nplc are read from the parameters again at each call.
SearchResult _search(DriverVSMU& sense, double v_start, const RunParams& p, double margin,
                     double line_hz) {
    const double v_lo = req_finite(p, "v_lo");
    const double v_hi = req_finite(p, "v_hi");
    const double nplc = req_finite(p, "nplc");
    // The margin widens the window, never past what a channel can be set
    // to: a rail entered at the output limit stays at the limit.
    const double lo = std::max(v_lo - margin, -V_OUT_MAX);
    const double hi = std::min(v_hi + margin, V_OUT_MAX);
    return sense.measure_vsense(v_start, lo, hi, vsense_timeout_s(nplc, line_hz));
}

double _mains_hz(DriverVSMU& d) {
    try {
        const std::int64_t hz = d.get_line_frequency();
        if (hz == 50 || hz == 60) return static_cast<double>(hz);
    } catch (const std::exception&) {
        // No answer or an older firmware: fall through to the slower mains.
    }
    // A frequency other than 50 or 60 also ends here. The longer cycle of 50 Hz gives the longer
    // search timeout: 6.92 s at nplc 1, against about 6.87 s at 60 Hz.
    return 50.0;
}

// A voltage counts only under the status "OK"; one that comes with another status is dropped, so
// it cannot pass for a measured point.
std::optional<double> _answer(const SearchResult& r) {
    if (r.status == "OK") return r.v;
    return std::nullopt;
}

std::string _status_text(const std::string& status, const std::string& where) {
    if (status == "OPEN")
        return "Sense input open at " + where +
               ": no current flows at any voltage (nothing connected, or above ~100 Mohm).";
    if (status == "NONULL")
        return "No 0 A point at " + where +
               ": a constant current flows whatever the sense voltage (something forces current "
               "into the node, or the node sits outside the search rails).";
    if (status == "MAXIT") return "Search did not settle at " + where + "; the point is left empty.";
    return "Sense status " + status + " at " + where + ".";
}

// The first list takes the entries to report as errors, the second those that begin with E701,
// which a search is expected to cause. Both keep the order of the input.
std::pair<std::vector<std::string>, std::vector<std::string>> _split_errors(
    const std::vector<std::string>& entries) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& e : entries) (starts_with(e, "E701") ? out.second : out.first).push_back(e);
    return out;
}

void _report_errors(const DriverPtr& d, Reporter& rep) {
    const RunErrors drained = drain_run_errors(d);
    const auto [real, expected] = _split_errors(drained.entries);
    for (const auto& e : expected) rep.info("Expected in V-sense: " + e);
    if (!real.empty())
        rep.error(listed_text(
            "Firmware reported error(s) during the run — some points may be invalid:", real));
    if (drained.unread) rep.info(unread_errors_text("run", drained.why));
}

// Shared by both engines, which differ only in vkey: "v" for V-sense, "vout" for VTC, where
// VtcFold::add reads it back. A search that did not end "OK" still gets its status, step count and
// time, with null under vkey.
void add_search_fields(PointRecord& pt, const SearchResult& r, const char* vkey) {
    pt[vkey] = opt_value(_answer(r));
    pt["i_resid"] = opt_value(r.i);
    pt["r_out"] = opt_value(r.r_fit);
    pt["status"] = r.status;
    pt["iterations"] = r.iterations;
    pt["ms"] = r.ms;
}

}  // namespace detail

// ---- V-sense -------------------------------------------------------------------------------

TickReport run_vsense(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params,
                      Reporter& rep) {
    using namespace detail;
    // Every key is read before the first command.
    const int sense_ch = req_channel(params, "sense_channel", drivers);
    const double v_start = req_finite(params, "v_start");
    // The values of this and the next three reads are not used here, as _setup_sense and _search
    // read them again. Reading them now refuses a bad key before the channel is touched instead of
    // in the middle of a run.
    req_finite(params, "v_lo");
    req_finite(params, "v_hi");
    req_finite(params, "sense_compliance");
    req_nullable(params, "sense_range");
    const double nplc = req_finite(params, "nplc");
    const bool autozero = get_bool(params, "autozero");
    const double dt = req_finite(params, "dt");
    const double duration = req_finite(params, "duration");
    DriverPtr bias_d;
    double bias = 0.0;
    double bias_cc = 0.0;
    // Channel 0, or no key, means a run without bias: bias_d stays null and is what the later
    // steps test. The bias level and its compliance are required only when a channel is named.
    if (get_int(params, "bias_channel", 0) != 0) {
        bias_d = drivers[static_cast<std::size_t>(req_channel(params, "bias_channel", drivers) - 1)];
        bias = req_finite(params, "bias");
        bias_cc = req_finite(params, "bias_compliance");
    }

    const DriverPtr& sense = drivers[static_cast<std::size_t>(sense_ch - 1)];
    // Read before the drain: a refusal of this query by an older firmware is
    // then cleared with the stale entries instead of blamed on the run.
    const double line_hz = _mains_hz(*sense);
    const auto stale = drain_errors(sense);
    if (!stale.empty()) rep.info(cleared_text(stale, "run"));
    _setup_sense(*sense, params);
    sense->set_autozero(autozero);
    sense->set_voltage(v_start);
    if (bias_d) {
        // Limit, integration time and level are set before output_on, so the output comes up at
        // the bias with its limit already in place. The bias is switched on before the sense
        // channel.
        apply_compliance(*bias_d, bias_cc, std::nullopt);
        bias_d->set_nplc(nplc);
        bias_d->set_voltage(bias);
        bias_d->output_on();
    }
    sense->output_on();
    prime_reads(ctl, DriverList{sense});

    const std::int64_t total = expected_ticks(duration, dt);
    // Carried from tick to tick: each "OK" search moves it to the voltage found, so the next
    // search starts from there. After another status it keeps the last good value.
    double start_v = v_start;
    std::optional<std::string> last_status;

    auto sample = [&](double t, std::int64_t idx) -> bool {
        // The search runs in its own lambda so that the WaitNote ends with it; the bias reading
        // and the reports below are not covered by the note.
        const SearchResult r = [&] {
            const WaitNote waiting(ctl, SEARCH_WAIT, search_wait_s(nplc, line_hz));
            return _search(*sense, start_v, params, 0.0, line_hz);
        }();
        // This tick gives no point: the run is aborted and false is returned before a record is
        // made.
        if (r.status == "OFF") {
            rep.error("The sense channel's output went off at t=" + fmt_fixed(t, 3) +
                      " s (firmware safety: E402 / E403). Check :SYST:ERR?.");
            ctl.abort();
            return false;
        }
        PointRecord pt;
        pt["idx"] = idx;
        pt["t"] = t;
        add_search_fields(pt, r, "v");
        // Read after the search has ended, so these values belong to a slightly later moment than
        // the sense voltage. The two keys exist only in a run with bias, and a reading the
        // instrument marks as not a number is stored as null.
        if (bias_d) {
            const auto [bv, bi] = bias_d->read_iv();
            pt["bias_mon"] = is_scpi_nan(bv) ? Record(nullptr) : Record(bv);
            pt["bias_i"] = is_scpi_nan(bi) ? Record(nullptr) : Record(bi);
        }
        if (r.status == "OK") {
            // An "OK" without a voltage is not expected; the start then stays.
            if (r.v) start_v = *r.v;
        } else if (r.status != last_status) {
            // Only a change of status is told: the sequence OK, OPEN, OPEN, OK, OPEN gives two
            // messages, not three. That needs last_status to be updated on "OK" as well.
            rep.info(_status_text(r.status, "t=" + fmt_fixed(t, 3) + " s"));
        }
        last_status = r.status;
        rep.point(pt);
        // A tick beyond the expected count holds the progress at total instead of passing it.
        rep.progress(std::min(idx + 1, total), total);
        return true;
    };
    TickReport report = run_ticks(ctl, dt, duration, sample);
    // An exception caught during the ticks is handed back in the report and goes on to the caller
    // from here, ahead of the closing error report.
    if (report.callback_error) std::rethrow_exception(report.callback_error);
    _report_errors(sense, rep);
    return report;
}

// ---- VTC -------------------------------------------------------------------------------------

SweepVoltages vtc_vin_plan(const std::string& sweep_type, double start, double stop, double step) {
    return SweepVoltages(sweep_type, start, stop, step);
}

// Steps the input channel through the planned voltages and searches for the sense channel's
// zero-current voltage at each. Points go to the reporter and into a VtcFold. An abort, a stop or
// an output that went off leaves the loop early, yet the error report and the summary still follow
// for the points taken.
VtcSummary run_vtc_summary(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params,
                           Reporter& rep) {
    using namespace detail;
    // Every key is read before the first command.
    const int input_ch = req_channel(params, "input_channel", drivers);
    const int sense_ch = req_channel(params, "sense_channel", drivers);
    const std::string sweep_type = get_string(params, "sweep_type");
    const double vin_start = req_finite(params, "vin_start");
    const double vin_stop = req_finite(params, "vin_stop");
    const double vin_step = req_finite(params, "vin_step");
    req_finite(params, "v_lo");
    const double v_hi = req_finite(params, "v_hi");
    // Without the key the first search starts at the upper rail. Later the variable holds the last
    // voltage found, as start_v does in run_vsense.
    double v_guess = opt_finite(params, "v_guess", v_hi);
    req_finite(params, "sense_compliance");
    req_nullable(params, "sense_range");
    const double input_cc = req_finite(params, "input_compliance");
    const std::optional<double> input_range = req_nullable(params, "input_range");
    const double settle_ms = req_finite(params, "settle_ms");
    const double wait_ms = req_finite(params, "wait_ms");
    const double nplc = req_finite(params, "nplc");
    const bool autozero = get_bool(params, "autozero");

    const DriverPtr& input = drivers[static_cast<std::size_t>(input_ch - 1)];
    const DriverPtr& sense = drivers[static_cast<std::size_t>(sense_ch - 1)];

    const double line_hz = _mains_hz(*sense);
    const auto stale = drain_errors(sense);
    if (!stale.empty()) rep.info(cleared_text(stale, "sweep"));
    apply_compliance(*input, input_cc, std::nullopt);
    input->set_current_sense_range(input_range);
    input->set_nplc(nplc);
    _setup_sense(*sense, params);
    sense->set_autozero(autozero);
    const SweepVoltages vins = vtc_vin_plan(sweep_type, vin_start, vin_stop, vin_step);
    // Both channels are set to their first voltages before either output goes on, and wait_ms then
    // passes once, ahead of the loop's own settle at each point.
    input->set_voltage(vins[0]);
    sense->set_voltage(v_guess);
    input->output_on();
    sense->output_on();
    prime_reads(ctl, DriverList{input, sense});
    settle_point(ctl, wait_ms);
    // The length of the way up marks where the way back begins. If it is 3, the indexes 0 to 2
    // belong to sweep 0 and those from 3 on to sweep 1. A "single" sweep has exactly this length,
    // so its sweep 1 is not started.
    const std::size_t n_up = vtc_vin_plan("single", vin_start, vin_stop, vin_step).size();
    const auto total = static_cast<std::int64_t>(vins.size());

    // The summary folded as points come: a long run's records go to the
    // reporter and are not kept here.
    VtcFold rows;
    std::optional<std::string> last_status;
    // A command the stop cut short ends the sweep as the abort does: the
    // closing report and the summary of the points so far follow.
    until_stopped(ctl, [&] {
        for (std::size_t idx = 0; idx < vins.size(); ++idx) {
            if (ctl.aborted()) break;
            const double vin = vins[idx];
            const std::int64_t sweep = idx < n_up ? 0 : 1;
            if (idx == n_up)
                rep.sweep_started(1);
            else if (idx == 0)
                rep.sweep_started(0);
            input->set_voltage(vin);
            settle_point(ctl, settle_ms);
            // A stop during the settle asks for nothing new: no search.
            if (ctl.aborted()) break;
            const SearchResult r = [&] {
                const WaitNote waiting(ctl, SEARCH_WAIT, search_wait_s(nplc, line_hz));
                // Unlike V-sense, which passes a margin of 0, this lets the search reach past the
                // rails, so an output resting on a rail is not at the very edge of the window.
                return _search(*sense, v_guess, params, VTC_RAIL_MARGIN_V, line_hz);
            }();
            if (r.status == "OFF") {
                rep.error("The sense channel's output went off at Vin=" + fmt_fixed(vin, 4, true) +
                          " V (firmware safety: E402 / E403). Check :SYST:ERR?.");
                ctl.abort();
                break;
            }
            // Read after the search, with the input still at this set-point. If either value is
            // not a number the whole point is dropped, the finished search included, and the run
            // is aborted.
            const auto [vin_mon, iin] = input->read_iv();
            if (is_scpi_nan(vin_mon) || is_scpi_nan(iin)) {
                rep.error("The input channel's output went off at Vin=" + fmt_fixed(vin, 4, true) +
                          " V (firmware safety: E402 / E403).");
                ctl.abort();
                break;
            }
            if (r.status == "OK") {
                if (r.v) v_guess = *r.v;
            } else if (r.status != last_status) {
                rep.info(_status_text(r.status, "Vin=" + fmt_fixed(vin, 4, true) + " V"));
            }
            last_status = r.status;
            PointRecord pt;
            pt["idx"] = static_cast<std::int64_t>(idx);
            pt["sweep"] = sweep;
            pt["vin_set"] = vin;
            pt["vin_mon"] = vin_mon;
            pt["iin"] = iin;
            add_search_fields(pt, r, "vout");
            rows.add(pt);
            rep.point(pt);
            rep.progress(static_cast<std::int64_t>(idx) + 1, total);
        }
    });

    _report_errors(sense, rep);
    VtcSummary summary = rows.summary();
    // The text is missing when no point was taken, and then there is nothing to tell.
    if (summary.contains("text")) rep.info(summary["text"].get<std::string>());
    return summary;
}

// The same run as run_vtc_summary, for a caller that wants the points as well: a reporter placed
// in between copies each point and passes every call on. Memory therefore grows with the length of
// the sweep.
std::pair<std::vector<PointRecord>, VtcSummary> run_vtc(RunControlBase& ctl, const ChannelDrivers& drivers,
                                                        const RunParams& params, Reporter& rep) {
    // Every point kept on its way to the caller's reporter.
    struct Keeping : Reporter {
        Reporter& to;
        std::vector<PointRecord> points;
        explicit Keeping(Reporter& to) : to(to) {}
        void point(const PointRecord& pt) override {
            points.push_back(pt);
            to.point(pt);
        }
        void sweep_started(std::int64_t sweep) override { to.sweep_started(sweep); }
        void progress(std::int64_t current, std::int64_t total) override { to.progress(current, total); }
        void error(const std::string& message) override { to.error(message); }
        void info(const std::string& message) override { to.info(message); }
    } keeping(rep);
    VtcSummary summary = run_vtc_summary(ctl, drivers, params, keeping);
    return {std::move(keeping.points), std::move(summary)};
}

// ---- VTC summary ------------------------------------------------------------------------------

void VtcFold::add(const PointRecord& pt) {
    // The entry is made before V_out is tested, so a sweep whose searches all failed still appears
    // in the summary. Each sweep has its own previous point, so no pair joins the way up to the
    // way back.
    Sweep& s = _sweeps[get_int(pt, "sweep")];
    // A point without V_out is passed over and the previous one stays, so the next pair spans the
    // gap.
    if (!has_value(pt, "vout")) return;
    const double x1 = get_double(pt, "vin_set");
    const double y1 = get_double(pt, "vout");
    if (s.n > 0) {
        // The pair of this point and the one with a V_out before it: the
        // crossing is the first pair's that crosses, the gain the steepest.
        const double x0 = s.x, y0 = s.y;
        if (!s.crossed) {
            const double d0 = y0 - x0;
            const double d1 = y1 - x1;
            // d0 and d1 are the heights above the line V_out = V_in. A zero d0 puts the crossing
            // exactly on the earlier point. A zero d1 makes the product 0, and that point is taken
            // when it becomes the earlier one of the next pair.
            if (d0 == 0.0) {
                s.v_m = x0;
                s.crossed = true;
            } else if (d0 * d1 < 0.0) {
                // Linear interpolation to where the difference is zero. From (2, 3) to (3, 0), d0
                // = 1 and d1 = -3, so v_m = 2 + 1 * 1 / 4 = 2.25. The signs differ, so the divisor
                // cannot be zero.
                s.v_m = x0 + (x1 - x0) * d0 / (d0 - d1);
                s.crossed = true;
            }
        }
        // Two points at the same set-point have no slope, and the division would be by zero.
        if (x1 != x0) {
            const double g = (y1 - y0) / (x1 - x0);
            // Compared by size but kept with its sign: a slope of -3 outranks 2 and stays -3.
            // Among equal slopes the first stays. The place is the middle of the pair, 2.5 for
            // points at 2 and 3.
            if (!s.gain || std::fabs(g) > std::fabs(*s.gain)) {
                s.gain = g;
                s.gain_at = 0.5 * (x0 + x1);
            }
        }
    }
    s.x = x1;
    s.y = y1;
    ++s.n;
}

VtcSummary vtc_summary(const std::vector<PointRecord>& points) {
    VtcFold rows;
    for (const auto& pt : points) rows.add(pt);
    return rows.summary();
}

// Changes nothing in the fold, so it may be called at any point and more points added afterwards.
// A value not found is written as null.
VtcSummary VtcFold::summary() const {
    VtcSummary out = Record::object();
    out["sweeps"] = Record::array();
    for (const auto& [s, fold] : _sweeps) {
        Record entry = Record::object();
        entry["sweep"] = s;
        entry["v_m"] = opt_value(fold.v_m);
        entry["gain"] = opt_value(fold.gain);
        entry["gain_at"] = opt_value(fold.gain_at);
        entry["n"] = fold.n;
        out["sweeps"].push_back(entry);
    }
    // The texts are made from the record just filled, so the wording and the numbers come from the
    // same values.
    const std::vector<std::string> texts = vtc_sweep_texts(out);
    if (!texts.empty()) out["text"] = vtc_summary_line(texts, "; ");
    return out;
}

std::vector<std::string> vtc_sweep_texts(const VtcSummary& summary) {
    std::vector<std::string> texts;
    const auto sweeps = summary.find("sweeps");
    // A summary without a list of sweeps gives no texts rather than an error.
    if (sweeps == summary.end() || !sweeps->is_array()) return texts;
    for (const Record& entry : *sweeps) {
        const std::optional<double> v_m = get_opt_double(entry, "v_m");
        const std::optional<double> gain = get_opt_double(entry, "gain");
        // Sweep 0 is the way up; any other number reads as "back".
        std::string text = std::string(get_int(entry, "sweep") == 0 ? "up" : "back") + ": V_M " +
                           (v_m ? fmt_fixed(*v_m, 4, true) + " V" : std::string("not crossed"));
        // VtcFold::add sets gain_at together with gain, so the place is there whenever the gain
        // is.
        if (gain)
            text += ", peak gain " + fmt_fixed(*gain, 2, true) + " at Vin " +
                    fmt_fixed(get_double(entry, "gain_at"), 3, true) + " V";
        texts.push_back(std::move(text));
    }
    return texts;
}

std::string vtc_summary_line(const std::vector<std::string>& sweep_texts, const std::string& between) {
    std::string line = "VTC — ";
    // The separator goes before each text but the first: "a" and "b" with "; " between give "a; b"
    // after the heading.
    for (std::size_t k = 0; k < sweep_texts.size(); ++k) line += (k ? between : std::string()) + sweep_texts[k];
    return line;
}

}  // namespace tamso
