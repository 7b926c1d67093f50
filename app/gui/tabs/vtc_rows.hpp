// The points of a VTC run as the tab keeps them, and the result files made
// from them. A run's points are kept as compact rows in arrival order
// (VtcRows over search_rows' SearchRows), each given back whole for its CSV
// row and its metadata count; the CSV's cells and the metadata's sections
// are made here from plain values, so their exact form can be checked
// without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/shared_text.hpp"
#include "engines/iv_core.hpp"
#include "framework/file_io.hpp"
#include "gui/base/plot_curve.hpp"
#include "engines/search_rows.hpp"

namespace tamso {

inline const std::vector<std::string> VTC_CSV_HEADER{"Sweep",    "Vin_set [V]", "Vin_mon [V]", "Iin [A]",
                                                     "Vout [V]", "I_resid [A]", "R_out [ohm]", "Status",
                                                     "Iterations", "Search [ms]"};
inline constexpr char VTC_MD_TITLE[] = "Tamso I-V Vantor — VTC";
// One point of the run, whole: the columns its CSV saves, a missing V_out,
// residual or R_out marked in `has`, the status text shared.
struct VtcPoint {
    enum : std::uint8_t { HAS_VOUT = 1, HAS_I_RESID = 2, HAS_R_OUT = 4 };
    std::int64_t sweep = 0;
    double vin_set = 0.0, vin_mon = 0.0, iin = 0.0;  // not a number where the point has none
    double vout = 0.0, i_resid = 0.0, r_out = 0.0;
    SharedText status;
    std::int64_t iterations = 0, ms = 0;
    std::uint8_t has = 0;
};
VtcPoint vtc_point_of(const PointRecord& pt);
CsvRow vtc_point_csv_row(const VtcPoint& p);

// A VTC point as the tab keeps it: its numbers but its set-point, the
// search's cells, its flags (VtcPoint::has) and the return sweep's bit; 48
// bytes. The set-point is the run's own (VtcRows).
struct VtcRow : SearchCells {
    using Point = VtcPoint;
    static constexpr std::uint8_t BACK = 8;  // sweep 1
    VtcRow() = default;
    explicit VtcRow(const VtcPoint& p);
    // Only the two sweeps fit the row's bit.
    static bool fits(const VtcPoint& p) { return p.sweep == 0 || p.sweep == 1; }
    // The point but its search's cells and its set-point (not a number).
    VtcPoint point() const;

    double vin_mon = 0.0, iin = 0.0, vout = 0.0, i_resid = 0.0, r_out = 0.0;
};

// A run's VTC points. The engine takes the run's set-points in order (point
// k at set-point k of vtc_vin_plan), so a row keeps no V_in_set: a point
// whose V_in_set is, bit for bit, its place's set-point has a row, and its
// set-point is given back from the plan; any other point (past the plan,
// off it by a bit, not a number, or a run without a plan) is kept whole.
class VtcRows : public SearchRows<VtcRow> {
public:
    // Forgets every point; the next are read against `plan` (none: every
    // point kept whole).
    void clear(SweepVoltages plan = {});
    void push_back(const VtcPoint& p);
    VtcPoint operator[](std::size_t k) const;
    // Point k as its V_out curve draws it: V_out (whatever the point's
    // flags say of it) over V_in_set. Here, as the curves read it at every
    // redraw.
    CurvePoint drawn(std::size_t k) const {
        const VtcRow& r = row(k);
        return {(r.bits & SearchCells::WHOLE) ? _whole_point(r).vin_set : _plan[k], r.vout};
    }
    const SweepVoltages& plan() const { return _plan; }

private:
    SweepVoltages _plan;
};

// The CSV row of one engine point: a missing vout, i_resid or r_out is an
// empty field.
CsvRow vtc_csv_row(const PointRecord& pt);
std::vector<CsvRow> vtc_csv_rows(const std::vector<PointRecord>& points);
// How many points' search ended "OK".
std::size_t vtc_ok_count(const std::vector<PointRecord>& points);
std::size_t vtc_ok_count(const VtcRows& points);
// The metadata sections Measurement, Sense, Result and Points. `summary` is
// the engine's summary text (none or empty: written "—"); `run_end` (how a
// run that stopped short ended) goes at the end of Points.
// `collected`: the points as a list, or as the tab keeps them.
template <class Points>
MetaSections vtc_metadata_sections(const RunParams& p, const std::optional<std::string>& summary, bool aborted,
                                   const Points& collected, const MetaItems& run_end = {});

}  // namespace tamso
