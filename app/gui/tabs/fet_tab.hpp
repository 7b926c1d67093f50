// What the FET output and FET transfer tabs share: one terminal swept
// (single, or out and back) at each step of the other's list or range,
// drain and gate on two channels with a current limit each, drain current
// and gate leakage drawn as one pair of curves per step. The two tabs are
// the same measurement with the axes swapped: the output tab sweeps the
// drain at each gate step, the transfer tab the gate at each drain bias.
//
// FETTab holds the fields, the reading of the record, the curves and the
// texts both write; a tab supplies its axis names, its own page parts (the
// step group's widgets, the plots' layout), its point type and its files.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "engines/fet_core.hpp"
#include "framework/file_io.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/collecting_tab.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "gui/tabs/step_list_fields.hpp"

class QCustomPlot;
class QCPCurve;

// A transistor tab's collected point `Name`: the stepped axis `s`'s index
// (from 0; -1 when the point named none), its value commanded and
// monitored, the swept axis `w`'s value commanded and monitored (V), the
// drain and the gate current (A). The two tabs name the same values by
// their own axes, so the struct is written once here. A tab keeps its
// points as FETPoints (the values one step shares kept once a step).
#define TAMSO_FET_POINT(Name, s, w)                 \
    struct Name {                                   \
        std::int64_t s##_idx = -1;                  \
        double s = 0.0;                             \
        double s##_mon = 0.0;                       \
        double w##_set = 0.0;                       \
        double w##_mon = 0.0;                       \
        double ids = 0.0;                           \
        double ig = 0.0;                            \
    };                                              \
    template <>                                     \
    struct KeptPoints<Name> {                       \
        using type = FETPoints<Name>;               \
    }

namespace tamso {

// A FET run's points as a tab keeps them, in arrival order: what changes
// from point to point in a row of its own (40 B), and the stepped axis's
// index and commanded value, which a whole sweep shares, once for each run
// of consecutive points that share both (bit for bit, so that every point
// reads back exactly as it came, whatever its values). Rows never move
// once appended: a curve may read them where they are.
class FETRows {
public:
    struct Row {
        double stepped_mon = 0.0;
        double swept_set = 0.0;
        double swept_mon = 0.0;
        double ids = 0.0;
        double ig = 0.0;
    };
    // The points from `first` on (to the next step's first) share these.
    struct Step {
        std::size_t first = 0;
        std::int64_t idx = -1;
        double stepped = 0.0;
    };

    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    void reserve(std::size_t n) { _rows.reserve(n); }
    void clear();
    const Row& row(std::size_t k) const { return _rows[k]; }
    // The step point k belongs to (k below size()); quickest read in order.
    const Step& step_of(std::size_t k) const;
    // The runs of points that share a step, in order.
    const std::vector<Step>& steps() const { return _steps; }

protected:
    void _push(std::int64_t idx, double stepped, const Row& row);

private:
    PointRows<Row> _rows;
    std::vector<Step> _steps;
    // The step step_of() found last: a save reads the points in order.
    mutable std::size_t _last_step = 0;
};

// FETRows over a tab's own point type (made by TAMSO_FET_POINT): points go
// in and come out whole, as the struct's seven values in their order.
template <class Point>
class FETPoints : public FETRows {
public:
    void push_back(const Point& point) {
        const auto& [idx, stepped, stepped_mon, swept_set, swept_mon, ids, ig] = point;
        _push(idx, stepped, Row{stepped_mon, swept_set, swept_mon, ids, ig});
    }
    Point operator[](std::size_t k) const {
        const Step& s = step_of(k);
        const Row& r = row(k);
        return Point{s.idx, s.stepped, r.stepped_mon, r.swept_set, r.swept_mon, r.ids, r.ig};
    }
    Point back() const { return (*this)[size() - 1]; }
};

// The two axes of a FET run by their symbols: `swept` ("Vds") is swept at
// each value of `stepped` ("Vgs"). Their lower-case forms are the record's
// keys ("vds_start", "vgs_list", "vgs_source", "vgs_idx").
struct FETAxes {
    std::string swept;
    std::string stepped;
    std::string swept_key() const;
    std::string stepped_key() const;
};

// The stepped values of a run's record (key "<stepped>_list"); none when the
// record holds no list, an entry that is not a number NaN.
std::vector<double> fet_steps_of(const RunParams& p, const std::string& key);

// "<module> started — Drain Ch. A, Gate Ch. B, <n><steps_text>, I cc D
// ±1.000E-02 A, G ±1.000E-02 A", n the count of the record's steps.
std::string fet_started_line(const RunParams& p, const std::string& module, const FETAxes& axes,
                             const std::string& steps_text);

// One point of a FET run: the stepped value's index (from 0; -1 when the
// point named none), the stepped value commanded and monitored, the swept
// value commanded and monitored (V), the drain and the gate current (A).
struct FETReading {
    std::int64_t step_idx = -1;
    double stepped = 0.0;
    double stepped_mon = 0.0;
    double swept_set = 0.0;
    double swept_mon = 0.0;
    double ids = 0.0;
    double ig = 0.0;
};
// The point from the engine's record, under the axes' keys ("vgs_idx",
// "vgs", "vgs_mon", "vds_set", "vds_mon", "ids", "ig" when Vds is swept at
// each Vgs): a missing value not a number, a missing index -1.
FETReading fet_reading_of(const PointRecord& pt, const FETAxes& axes);
// A tab's own point type holds the same seven values in the same order
// under its axes' names (an aggregate made by TAMSO_FET_POINT:
// FETOutputPoint, FETTransferPoint); these read and write it.
template <class Point>
Point fet_point_of(const PointRecord& pt, const FETAxes& axes);
// The CSV row of a point: its six values after the index, in their order.
template <class Point>
CsvRow fet_csv_row(const Point& point) {
    const auto& [step_idx, stepped, stepped_mon, swept_set, swept_mon, ids, ig] = point;
    (void)step_idx;
    return {Record(stepped), Record(stepped_mon), Record(swept_set), Record(swept_mon), Record(ids), Record(ig)};
}
template <class Point>
std::vector<CsvRow> fet_csv_rows(const std::vector<Point>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(fet_csv_row(pt));
    return rows;
}

// The metadata sections Measurement, Sense and Points of a FET run;
// `steps_caption` names the stepped values' item ("Vgs steps"); `run_end`
// (how a run that stopped short ended) goes at the end of Points.
MetaSections fet_metadata_sections(const RunParams& p, const std::string& module, const FETAxes& axes,
                                   const std::string& steps_caption, const std::string& follow_summary,
                                   bool aborted, std::size_t n_collected, const MetaItems& run_end);

// A transistor run's worker: the tab's engine (run_fet_output or
// run_fet_transfer) on the run's record, fed the run's follow tracker.
class FETThread : public MeasurementThread {
    Q_OBJECT
public:
    using Engine = decltype(&run_fet_output);

    FETThread(const ChannelDrivers& drivers, RunParams params, Engine engine);

protected:
    void _run_impl() override;

private:
    Engine _engine;
};

// The "Channel mapping" box: the drain's channel and the gate's.
struct FETChannelFields {
    QGroupBox* gb_ch = nullptr;
    QComboBox* cb_drain = nullptr;
    QComboBox* cb_gate = nullptr;
};

// The "Sense" box: each terminal's limit with its separate negative one
// (each off until its box is ticked), and the range.
struct FETSenseFields {
    QGroupBox* gb_sense = nullptr;
    QLineEdit* le_drain_cc = nullptr;
    QCheckBox* cb_drain_asym = nullptr;
    QLineEdit* le_drain_cc_neg = nullptr;
    QLineEdit* le_gate_cc = nullptr;
    QCheckBox* cb_gate_asym = nullptr;
    QLineEdit* le_gate_cc_neg = nullptr;
    QComboBox* cb_range = nullptr;
};

class FETTab : public MeasurementTab, public FETChannelFields, public SweepFields, public FETSenseFields {
    Q_OBJECT
public:
    // The sense-range choices in the order of cb_range; no value is auto range.
    static const std::vector<std::pair<QString, std::optional<double>>>& RANGE_OPTIONS();

    FETTab(LogPanel* log, const FETAxes& axes, FETThread::Engine engine, QWidget* parent = nullptr);
    ~FETTab() override;

    // Refuses drain and gate on one channel (a red line of its own) after
    // the fields were read, then runs as every tab does.
    void on_run() override;

    // Reads and checks the fields into the run's parameters; throws the
    // first refusal. Warnings go to the log.
    RunParams _collect_params() override;
    // Opens the curves of the step (and of any step before it not yet open,
    // so that entry k always belongs to step k); a step outside the run's
    // list gets none, an open one no second.
    void _on_sweep_start(int step_idx) override;

    // ---- Channel mapping: FETChannelFields' ----
    // ---- The drain's and the gate's boxes: one swept, one stepped ----
    QGroupBox* gb_drain = nullptr;
    QGroupBox* gb_gate = nullptr;
    // Each axis's start / stop / step: the swept one's in its box, the
    // stepped one's in its step group's range rows.
    QLineEdit* le_vds_start = nullptr;
    QLineEdit* le_vds_stop = nullptr;
    QLineEdit* le_vds_step = nullptr;
    QLineEdit* le_vgs_start = nullptr;
    QLineEdit* le_vgs_stop = nullptr;
    QLineEdit* le_vgs_step = nullptr;
    QCheckBox* cb_x_vset = nullptr;
    // ---- Sense: FETSenseFields' (sampling is the base's) ----
    // ---- Plots: the drain current's and the gate current's ----
    QCustomPlot* plot_ig = nullptr;
    LogAxisToggle* axis_id = nullptr;
    LogAxisToggle* axis_ig = nullptr;

    // Per step of the run's list: its Ids curve and its Ig curve.
    std::vector<std::pair<QCPCurve*, QCPCurve*>> _items;
    // Per step, beside _items: the rows its curves read (`count` of them
    // from `first`, over the swept value commanded when x_set, else the one
    // monitored), or that they hold their points (`held`) since a point came
    // that does not continue those rows.
    struct StepCurves {
        std::size_t first = 0;
        int count = 0;
        bool x_set = true;
        bool held = false;
    };
    std::vector<StepCurves> _curves_of;

protected:
    // ---- The page, built by the tab in this order ----
    // Channel mapping: Drain channel Ch. A, Gate channel Ch. B.
    void _build_channel_box();
    // The swept axis's box (gb_drain when the drain is swept, else gb_gate):
    // Single (checked) and `double_caption`, then its start / stop / step.
    void _build_sweep_box(const char* title, const char* double_caption);
    // The stepped axis's box (the other one) holding `steps`; the tab adds
    // its wait (row 7), X-axis (row 8) and settle (row 9) rows to the grid.
    QGridLayout* _build_step_box(const char* title, const StepListFields::Spec& spec,
                                 const StepListFields::Members& members);
    void _add_wait_row(QGridLayout* grid, const char* caption, const char* tip);
    void _add_x_axis_row(QGridLayout* grid, const char* caption, const char* tip);
    void _add_settle_row(QGridLayout* grid);
    // Sense: each terminal's limit with its separate negative one, Range, sampling.
    void _build_sense_box();
    // A plot framed with the swept axis below ("Vds (V)").
    QCustomPlot* _make_plot(const char* name);
    // The form column on the left (channels, swept, stepped, sense, save),
    // `plots` beside it, the run row below; then disabled and guarded.
    void _finish_page(QLayout* plots, QHBoxLayout* run_row);

    // ---- What each tab supplies ----
    // The name of a step's curves ("Vgs=2.5 V").
    virtual QString _curve_name(double step) const = 0;
    // "FET output done — 12 points".
    virtual std::string _done_line() const = 0;
    // The finished record held to the instrument's limits once more (none by default).
    virtual void _check_record(const RunParams& p) const { (void)p; }

    // Draws the last point of `rows` into its step's curves (opening them as
    // needed), over the swept value commanded or monitored as cb_x_vset
    // says; a point that names no step of the run is kept but not drawn.
    // The curves read the rows while the step's points come one after
    // another over one x choice; a point that breaks that turns them into
    // curves that hold their points, the same ones.
    void _draw_last(const FETRows& rows);
    // Keeps the point in `collected` (every point, whether or not it can be
    // drawn) and draws it.
    template <class Point>
    void _take_point(FETPoints<Point>& collected, const Point& point) {
        collected.push_back(point);
        _draw_last(collected);
    }
    // The metadata sections of a tab's run (as fet_metadata_sections).
    using Sections = MetaSections (*)(const RunParams& p, const std::string& follow_summary, bool aborted,
                                      std::size_t n_collected, const MetaItems& run_end);
    // The run's three files under `stem` (as _save_run): `collected` under
    // `header` in the CSV, the metadata that `sections` makes of the run,
    // under `title`. Nothing before a first run.
    template <class Point>
    void _save_points(const char* stem, const std::vector<std::string>& header, const char* title,
                      const FETPoints<Point>& collected, Sections sections) {
        const MeasurementThread* w = worker();
        if (!w) return;
        const CsvRows rows = csv_rows_of(collected, [](const Point& p) { return fet_csv_row(p); });
        // A run that a time-out or a lost port ended is saved as stopped short,
        // with what ended it.
        _save_run(stem, header, rows, title, [&] {
            return sections(w->params, w->follow_summary(), w->ended_early(), collected.size(), _run_end_items());
        });
    }

    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    // Forgets the curves; the tab forgets its points after (never a curve
    // left reading a forgotten row).
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override { _log(_started_line(params)); }
    virtual std::string _started_line(const RunParams& params) const = 0;
    // The last points drawn and the axes fitted, before the screenshot; the done line.
    void _log_done() override;

    const FETAxes _axes;
    const FETThread::Engine _engine;
    // The stepped axis's list or range.
    StepListFields _steps;

private:
    RunParams _read_params();
    // The step's curves hold the points they read until now, and their own from then on.
    void _hold(const FETRows& rows, std::size_t step);
    std::vector<QCustomPlot*> _plots;
    // The record on_run has read and checked, handed to the run it starts.
    std::optional<RunParams> _checked;
};

template <class Point>
Point fet_point_of(const PointRecord& pt, const FETAxes& axes) {
    const FETReading r = fet_reading_of(pt, axes);
    return Point{r.step_idx, r.stepped, r.stepped_mon, r.swept_set, r.swept_mon, r.ids, r.ig};
}

// A transistor tab over its own point type: each point kept and drawn as
// it comes, the points forgotten with the curves when a run starts. The
// tab supplies its texts, files and page.
template <auto POINT_OF, auto CSV_ROW, const std::vector<std::string>& CSV_HEADER>
class FETCollectingTab : public CollectingTab<POINT_OF, CSV_ROW, CSV_HEADER, FETTab> {
public:
    using CollectingTab<POINT_OF, CSV_ROW, CSV_HEADER, FETTab>::CollectingTab;

    // Stores the point and draws it into its step's curves.
    void _on_point(const PointRecord& pt) override { this->_take_point(this->_collected, POINT_OF(pt)); }

protected:
    void _clear_for_run() override {
        FETTab::_clear_for_run();
        this->_collected.clear();
    }
};

}  // namespace tamso
