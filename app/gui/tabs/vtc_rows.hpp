// The points of a VTC run as the tab keeps them, and the result files made
// from them. A run's points are kept as compact rows in arrival order
// (VtcRows over SearchRows, which the V-sense tab's rows share), each given
// back whole for its CSV row and its metadata count; the CSV's cells, the
// metadata's sections and the rows a curve draws (RowPicks) are made here
// from plain values, so their exact form can be checked without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "core/shared_text.hpp"
#include "engines/iv_core.hpp"
#include "framework/file_io.hpp"
#include "gui/base/plot_curve.hpp"

namespace tamso {

// A number of a point's record, or no value where it has none.
std::optional<double> vtc_number_of(const PointRecord& pt, const char* key);
// A whole number of a point's record, 0 where it has none.
std::int64_t vtc_integer_of(const PointRecord& pt, const char* key);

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

// A search's step count, time and status as a run's row keeps them, in 8
// bytes: the status by its number among the run's texts (TextCodes). `bits`
// holds the row's own flags and WHOLE, set on a row whose point did not fit
// (SearchRows); `ms` then says where the point is kept.
struct SearchCells {
    static constexpr std::uint8_t WHOLE = 0x80;
    std::uint32_t ms = 0;
    std::uint16_t iterations = 0;
    std::uint8_t status = 0;
    std::uint8_t bits = 0;
    // Whether a step count and a time fit their cells.
    static bool fit(std::int64_t iterations, std::int64_t ms);
};

// A run's points as rows of the search tabs keep them, in arrival order, in
// fixed chunks that never move: each a Row (a SearchCells with the point's
// numbers) made from its whole point (Row::Point) and giving it back. A
// point a row cannot hold exactly (a status past the run's 256th distinct
// text, a step count or time out of its cells, or what Row::fits refuses)
// is kept whole beside the rows, its row still holding its numbers.
template <class Row>
class SearchRows {
public:
    using Point = typename Row::Point;

    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    // Room in the chunk list for n rows (PointRows::reserve).
    void reserve(std::size_t n) { _rows.reserve(n); }
    void clear() {
        _rows.clear();
        _codes.clear();
        _whole.clear();
        _whole.shrink_to_fit();
    }
    void push_back(const Point& p) { _push_back(p, true); }
    // The row of point k, for what draws it.
    const Row& row(std::size_t k) const { return _rows[k]; }
    // Point k, whole.
    Point operator[](std::size_t k) const {
        const Row& r = _rows[k];
        if (r.bits & SearchCells::WHOLE) return _whole[r.ms];
        Point p = r.point();
        p.status = _codes.text(r.status);
        p.iterations = r.iterations;
        p.ms = r.ms;
        return p;
    }
    const SharedText& status(std::size_t k) const {
        const Row& r = _rows[k];
        return (r.bits & SearchCells::WHOLE) ? _whole[r.ms].status : _codes.text(r.status);
    }
    // How many points' search ended "OK".
    std::size_t ok_count() const {
        std::size_t n = 0;
        for (std::size_t k = 0; k < size(); ++k) n += status(k) == "OK";
        return n;
    }
    // How many points are kept whole beside the rows.
    std::size_t whole_count() const { return _whole.size(); }

protected:
    // The whole point of a row marked WHOLE.
    const Point& _whole_point(const Row& r) const { return _whole[r.ms]; }
    // `fits`: whether the row may hold the point as far as what keeps the
    // rows knows (its place in the run, say); else it is kept whole.
    void _push_back(const Point& p, bool fits) {
        Row row(p);
        const auto code = _codes.code(p.status);
        if (fits && code && SearchCells::fit(p.iterations, p.ms) && row.fits(p)) {
            row.ms = static_cast<std::uint32_t>(p.ms);
            row.iterations = static_cast<std::uint16_t>(p.iterations);
            row.status = *code;
        } else {
            row.bits |= SearchCells::WHOLE;
            row.ms = static_cast<std::uint32_t>(_whole.size());
            _whole.push_back(p);
        }
        _rows.push_back(row);
    }

private:
    PointRows<Row> _rows;
    TextCodes _codes;
    std::vector<Point> _whole;
};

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

// Which of a run's rows a curve draws, in order, added in the order of the
// rows: while they are every row from the first on, nothing is kept a
// point; from the first row passed over on, the rows' indexes (4 bytes a
// point).
class RowPicks {
public:
    void add(std::size_t row);
    std::size_t size() const { return _n; }
    std::size_t operator[](std::size_t i) const { return _listed.empty() ? _first + i : _listed[i]; }

private:
    std::size_t _first = 0, _n = 0;
    std::vector<std::uint32_t> _listed;
};

}  // namespace tamso
