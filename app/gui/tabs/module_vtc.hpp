// The VTC tab: an inverter's voltage transfer curve. The input channel
// sweeps V_in (single, or out and back); at every set-point the sense channel
// finds the voltage at which it draws no current, the inverter's unloaded
// output; VDD comes from an external supply. V_out is drawn over a dashed
// V_out = V_in line and the gain dV_out/dV_in beside it, one curve pair per
// sweep, point by point; the engine's one-line summary (switching voltage
// and peak gain per sweep) is shown under the plots. The run is saved as a
// CSV of the points, a Markdown metadata file and a screenshot of the window
// under one stem.
//
// The zero-current search exists only from firmware VSENSE_FW on, so the
// tab is gated on the connected unit's version. The gate (fw_text, fw_ok,
// FirmwareGate and its note) and the sense-range table are shared with the
// V-sense tab; they live in namespace vtc so that this fw_text (a version or
// "unknown", with its "v") is never mixed up with the session's bare
// version text.
//
// The texts the tab writes (log lines, CSV rows, metadata sections) are
// built by the free functions below from plain values, so their exact form
// can be checked without a window.
#pragma once

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "core/shared_text.hpp"
#include "driver/smu_driver.hpp"
#include "engines/iv_core.hpp"
#include "engines/vsense_core.hpp"
#include "framework/file_io.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/sense_rows.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

namespace vtc {

using Version = std::array<int, 3>;

// The sense channel's current range by combo index (no auto): 10 µA, 1 µA,
// 1 mA, 10 mA. The V-sense tab's sense range uses the same table and items.
const std::vector<std::pair<QString, double>>& SENSE_RANGES();
// The input channel's current range by combo index; no value is auto range
// (its item "AUTO" is shown translated).
const std::vector<std::pair<QString, std::optional<double>>>& INPUT_RANGES();

// "unknown" for none, else "v0.2.47".
std::string fw_text(const std::optional<Version>& fw);
// Whether the firmware has the zero-current search: unknown firmware is
// never blocked; a known one must be VSENSE_FW or newer (numerically,
// element by element).
bool fw_ok(const std::optional<Version>& fw);
// The note for a unit too old for the search (the template translated, then
// filled in); empty for one that has it or is unknown.
QString fw_note(const std::optional<Version>& fw);

// The firmware gate of a tab that needs the zero-current search: keeps the
// connected unit's version and shows the note in its label. The tab hands
// it to _require_firmware.
class FirmwareGate : public FirmwareRequirement {
public:
    // The note's label, named "lbl_fw": word wrap on, "#c60" text, empty.
    static QLabel* make_note(QWidget* parent = nullptr);
    explicit FirmwareGate(QLabel* note = nullptr) : _note(note) {}
    void set_note(QLabel* note) { _note = note; }

    // Stores the version and sets or clears the note (never hidden: an
    // empty note shows nothing).
    void set(const std::optional<Version>& fw) override;
    bool ok() const override { return fw_ok(_fw); }
    const std::optional<Version>& fw() const { return _fw; }

private:
    QLabel* _note;
    std::optional<Version> _fw;
};

// A tab's firmware note (lbl_fw) and the gate that fills it.
struct FirmwareNoteFields {
    QLabel* lbl_fw = nullptr;
    FirmwareGate _gate;

    // Whether the connected unit (or an unknown one) has the search.
    bool _fw_ok() const { return _gate.ok(); }
    // The note across the three columns of `row`; the tab then hands
    // _gate to _require_firmware.
    void add_firmware_note(QGridLayout* grid, int row);
};

// The zero-current search's window: the searched node never leaves
// [le_v_lo, le_v_hi] (V).
struct SearchWindowFields {
    QLineEdit* le_v_lo = nullptr;
    QLineEdit* le_v_hi = nullptr;

    // The run's "v_lo" and "v_hi", read in that order; InputError for a field.
    void read_window(RunParams& p) const;
};

}  // namespace vtc

// ---- Texts of a run ---------------------------------------------------------------------

// "VTC started — input Ch. A, V_out sense Ch. B (0 A, search 0...5 V, I cc 1.0E-05 A)".
std::string vtc_started_line(const RunParams& p);
// "VTC done — 101 points (99 OK)".
std::string vtc_done_line(std::size_t n_points, std::size_t n_ok);
// Whether an information line is the engine's summary ("VTC — ...").
bool is_vtc_summary_line(const QString& line);
// The refusal of a V_in sweep over the engine's bound of one sweep list,
// from its count alone.
std::string vtc_sweep_over_bound(double count);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> VTC_CSV_HEADER{"Sweep",    "Vin_set [V]", "Vin_mon [V]", "Iin [A]",
                                                     "Vout [V]", "I_resid [A]", "R_out [ohm]", "Status",
                                                     "Iterations", "Search [ms]"};
// The most points of one sweep drawn with markers; a longer sweep's V_out
// curve is a line alone.
inline constexpr int VTC_MARKERS_MAX = 800;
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

// ---- The worker -------------------------------------------------------------------------

class VTCThread : public MeasurementThread {
    Q_OBJECT
public:
    using MeasurementThread::MeasurementThread;

    // What run_vtc returned, without its points (the tab keeps them as they
    // come; the engine's copy is let go when the run ends); set only when
    // the engine returned (none after a failure). Read once the run has ended.
    std::optional<std::pair<std::vector<PointRecord>, VtcSummary>> result;

protected:
    void _run_impl() override;
};

// ---- The tab ----------------------------------------------------------------------------

// The "V_out sense" box beside the search window: each channel's limit
// and range, the sensed output's and the driven input's.
struct VtcSenseFields {
    QGroupBox* gb_sense = nullptr;
    QLineEdit* le_sense_cc = nullptr;
    QLineEdit* le_input_cc = nullptr;
    QComboBox* cb_sense_range = nullptr;
    QComboBox* cb_input_range = nullptr;
};

// The points it keeps are every point of the run, those without a V_out too.
class VTCTab : public MeasurementTab,
               public vtc::FirmwareNoteFields,
               public vtc::SearchWindowFields,
               public VtcSenseFields,
               public SweepFields {
    Q_OBJECT
public:
    explicit VTCTab(LogPanel* log, QWidget* parent = nullptr);
    ~VTCTab() override;

    VTCThread* vtc_worker() const { return worker_as<VTCThread>(); }

    // Reads and checks the fields into the run's parameters; throws the
    // first refusal. Warnings go to the log.
    RunParams _collect_params() override;
    // Stores the point; one with a V_out is added to its sweep's curve,
    // and from its second on one gain point at the mid-point.
    void _on_point(const PointRecord& pt) override;
    // An information line of the run: the engine's summary also fills lbl_summary.
    void _on_info(const QString& msg) override;
    // The three files of the run, under one stem.
    void _save() override;

    // ---- Channels ----
    QGroupBox* gb_ch = nullptr;
    QComboBox* cb_input = nullptr;
    QComboBox* cb_sense = nullptr;
    // ---- Input sweep ----
    QGroupBox* gb_sweep = nullptr;
    QLineEdit* le_vin_start = nullptr;
    QLineEdit* le_vin_stop = nullptr;
    QLineEdit* le_vin_step = nullptr;
    // ---- V_out sense: VtcSenseFields', the window SearchWindowFields' (sampling is the base's) ----
    // ---- Plots and summary ----
    QCustomPlot* plot_vtc = nullptr;
    QCustomPlot* plot_gain = nullptr;
    // Linear only, their check boxes never shown: their curves read the
    // points from _collected and draw a frame at a time.
    LogAxisToggle* axis_vtc = nullptr;
    LogAxisToggle* axis_gain = nullptr;
    FitLabel* lbl_summary = nullptr;

    // The run's points in arrival order.
    VtcRows _collected;
    // Per sweep index that has had a point with a V_out: the rows its curves
    // draw (its points with a V_out, in order), and its two curves; the
    // gain curve's point i lies between the V_out curve's points i and i + 1.
    std::map<std::int64_t, RowPicks> _drawn;
    std::map<std::int64_t, QCPCurve*> _items;
    std::map<std::int64_t, QCPCurve*> _gain_items;
    // The dashed V_out = V_in line of the run.
    QCPCurve* _reference = nullptr;

protected:
    QString _label() const override { return QStringLiteral("VTC"); }
    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    void _log_done() override;
    bool _has_points() const override { return !_collected.empty(); }
    std::vector<std::string> _csv_header() const override { return VTC_CSV_HEADER; }
    std::optional<CsvRow> _csv_row(const PointRecord& pt) const override;

private:
    void _build_ui();
};

}  // namespace tamso
