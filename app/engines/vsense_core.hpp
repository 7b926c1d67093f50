// Zero-current sensing: the firmware's search that moves a channel's
// set-point until its current is 0 A, read as the open-circuit voltage of
// the node. The V-sense engine (one channel as a 0 A voltmeter on a time
// grid, optionally with a bias on the other channel) and the VTC engine (an
// inverter's transfer curve, the output read at 0 A at every input voltage)
// with its summary. Headless.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "engines/iv_core.hpp"
#include "framework/measure_core.hpp"
#include "framework/tick_core.hpp"

namespace tamso {

// The first firmware version with the zero-current search.
inline constexpr std::array<int, 3> VSENSE_FW{0, 2, 50};
// Extra room the VTC engine gives the search beyond each entered rail, V.
inline constexpr double VTC_RAIL_MARGIN_V = 0.1;

// The outcome of one search (v, i, r_fit absent for a missing reading;
// iterations, ms; status trimmed and upper-case).
using SearchResult = VsenseResult;

// The switching voltage and peak gain per sweep of a VTC run:
// {"sweeps": [{"sweep", "v_m", "gain", "gain_at", "n"}, ...], "text": "VTC — ..."};
// absent values are null; "text" only when there is at least one sweep.
using VtcSummary = Record;

// The time bound of one search, s: 6.6 + 8 * nplc / line_hz * 2, with 60 Hz
// when line_hz is absent or zero.
double vsense_timeout_s(double nplc, std::optional<double> line_hz = 60.0);

// Reads sense_channel, v_start, v_lo, v_hi, sense_compliance, sense_range,
// nplc, autozero, dt, duration, and optionally bias_channel (absent or 0:
// none) with bias and bias_compliance. Returns the tick loop's report; an
// error raised inside a tick is raised again after the loop. Never turns an
// output off.
TickReport run_vsense(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params,
                      Reporter& rep);

// The V_in set-points of a VTC run in the order it takes them, point k of
// the run at set-point k: exactly build_sweep_voltages's, one at a time.
SweepVoltages vtc_vin_plan(const std::string& sweep_type, double start, double stop, double step);

// Reads input_channel, sense_channel, sweep_type, vin_start, vin_stop,
// vin_step, v_lo, v_hi, v_guess (optional, default v_hi), sense_compliance,
// sense_range, input_compliance, input_range (may be empty), settle_ms,
// wait_ms, nplc, autozero. Returns the recorded points and their summary.
// Never turns an output off.
std::pair<std::vector<PointRecord>, VtcSummary> run_vtc(RunControlBase& ctl,
                                                        const ChannelDrivers& drivers,
                                                        const RunParams& params, Reporter& rep);

// The same run, its points only reported, never kept: the summary alone.
VtcSummary run_vtc_summary(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params,
                           Reporter& rep);

// V_M (first crossing of V_out = V_in) and the steepest neighbouring gain of
// every sweep of a VTC run's points.
VtcSummary vtc_summary(const std::vector<PointRecord>& points);

// The summary's text of each sweep, in the order of its "sweeps": "up: V_M
// +2.4970 V, peak gain -9.98 at Vin +2.490 V" (the peak gain part only with
// a gain; "V_M not crossed" without a crossing; every sweep but 0 "back").
std::vector<std::string> vtc_sweep_texts(const VtcSummary& summary);
// "VTC — " and the sweeps' texts with `between` between them; the summary's
// "text" has "; " there.
std::string vtc_summary_line(const std::vector<std::string>& sweep_texts, const std::string& between);

// vtc_summary folded a point at a time: per sweep only what the summary
// needs of the points seen so far (the last point with a V_out, the first
// crossing, the steepest gain), nothing a point, so a long run's summary
// costs no memory beside the points the caller keeps.
class VtcFold {
public:
    void add(const PointRecord& pt);
    // vtc_summary of the points added.
    VtcSummary summary() const;

private:
    struct Sweep {
        std::int64_t n = 0;      // points with a V_out
        double x = 0.0, y = 0.0;  // the last of them: V_in, V_out
        bool crossed = false;     // the first crossing found (v_m)
        std::optional<double> v_m, gain, gain_at;
    };
    std::map<std::int64_t, Sweep> _sweeps;
};

namespace detail {

// Sense channel set-up: symmetric sense_compliance, sense_range, nplc.
void _setup_sense(DriverVSMU& sense, const RunParams& p);

// One search from v_start within [v_lo - margin, v_hi + margin], that
// window kept within +-V_OUT_MAX, bounded by vsense_timeout_s at the mains
// frequency in force (line_hz).
SearchResult _search(DriverVSMU& sense, double v_start, const RunParams& p, double margin,
                     double line_hz);

// The mains frequency the instrument runs at, for the search's time bound:
// its answer when that is 50 or 60, else (no answer, older firmware) the
// slower 50 Hz, so the bound is never too short.
double _mains_hz(DriverVSMU& d);

// The search's voltage when its status is "OK", else no value.
std::optional<double> _answer(const SearchResult& r);

// The log line of a status other than "OK" at a place ("t=2.000 s").
std::string _status_text(const std::string& status, const std::string& where);

// (entries not beginning "E701", entries beginning "E701"), each in order.
std::pair<std::vector<std::string>, std::vector<std::string>> _split_errors(
    const std::vector<std::string>& entries);

// End-of-run queue report: E701 entries as information, the rest as one error.
void _report_errors(const DriverPtr& d, Reporter& rep);

// Adds the six search fields to a point: vkey ("v" or "vout"), i_resid,
// r_out, status, iterations, ms.
void add_search_fields(PointRecord& pt, const SearchResult& r, const char* vkey);

}  // namespace detail

}  // namespace tamso
