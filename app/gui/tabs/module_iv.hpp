// The I-V tab: one channel swept through a voltage list (single, double or
// cycle, repeated), every point drawn live on a linear and a logarithmic
// plot, and the run saved as a CSV of the points, a Markdown metadata file
// and a screenshot of the window under one stem.
//
// The texts the tab writes (log lines, CSV rows, metadata sections) are
// built by the free functions below from plain values, so their exact form
// can be checked without a window; the tab only gathers the values.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QString>
#include <QVector>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "engines/zero_convergence.hpp"
#include "framework/file_io.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/collecting_tab.hpp"
#include "gui/tabs/curve_stretches.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/sense_rows.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

// One collected point: the sweep index (from 0), the commanded and the
// monitored voltage (V) and the current (A).
struct IVPoint {
    std::int64_t sweep = 0;
    double v_set = 0.0;
    double v_mon = 0.0;
    double i = 0.0;
};

// ---- Texts of a run ---------------------------------------------------------------------

// The compliance as the started line shows it: "±1.000E-02 A", or with a
// separate negative limit "+1.000E-02/−5.000E-03 A".
std::string iv_limit_text(double compliance, std::optional<double> neg_compliance);
// "I-V sweep started — Ch. A, single, 1 cycle(s), I cc ±1.000E-02 A".
std::string iv_started_line(const RunParams& p);
// "Settle 200 ms/point × 84 points adds 16.8 s to the run." (no value
// when settle_ms is 0).
std::optional<std::string> iv_settle_line(const RunParams& p);
// The report of a run's end: the done line, and with points the V_set span
// (and the V_mon span when the monitored voltage was the X axis).
std::vector<std::string> iv_done_lines(const std::vector<IVPoint>& points, bool x_is_vset);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> IV_CSV_HEADER{"sweep", "V_set [V]", "V_mon [V]", "I [A]", "log10|I|"};
inline constexpr char IV_MD_TITLE[] = "Tamso I-V Vantor — I-V sweep";
// The point as the tab collects it from the engine's record (a missing
// value not a number, a missing or negative sweep 0).
IVPoint iv_point_of(const PointRecord& pt);
// The CSV row of one point: the sweep, V_set, V_mon, I and the base-10
// logarithm of |I|, or the whole number -15 at or below 1e-15 A (and for a
// current that is not a number).
CsvRow iv_csv_row(const IVPoint& point);
// The CSV rows, one per point in order.
std::vector<CsvRow> iv_csv_rows(const std::vector<IVPoint>& points);
// The metadata sections Measurement, Source / Sense, Points and, with a
// zero result, Zero convergence. `run_end` (how a run that stopped short
// ended) goes at the end of Points.
MetaSections iv_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                  std::size_t n_collected, const ZeroResult* zero, const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

class IVSweepThread : public MeasurementThread {
    Q_OBJECT
public:
    using MeasurementThread::MeasurementThread;

protected:
    void _run_impl() override;
};

// ---- The tab ----------------------------------------------------------------------------

// Source / Sense: the swept channel, its limit and range (sampling is the base's).
class IVTab : public CollectingTab<iv_point_of, iv_csv_row, IV_CSV_HEADER>,
              public ChannelSenseFields,
              public SweepFields {
    Q_OBJECT
public:
    explicit IVTab(LogPanel* log, QWidget* parent = nullptr);
    ~IVTab() override;

    // The current (or last) run's worker, or null before the first run.
    IVSweepThread* iv_worker() const { return worker_as<IVSweepThread>(); }

    // Reads and checks the fields into the run's parameters; throws the
    // parser's or the sweep builder's error. Warnings go to the log.
    RunParams _collect_params() override;
    // Opens the sweep's curves (and those of any sweep before it not yet open).
    void _on_sweep_start(int sweep) override;
    // Stores the point and draws it into its sweep's curves in both plots.
    void _on_point(const PointRecord& pt) override;
    // The three files of the run, under one stem.
    void _save() override;

    // ---- Sweep ----
    QGroupBox* gb_sweep = nullptr;
    QRadioButton* rb_cycle = nullptr;
    QLineEdit* le_vstart = nullptr;
    QLineEdit* le_vstop = nullptr;
    QLineEdit* le_vstep = nullptr;
    QSpinBox* sb_nsweeps = nullptr;
    QCheckBox* cb_x_vset = nullptr;
    // ---- Plots ----
    QCustomPlot* plot_lin = nullptr;
    QCustomPlot* plot_log = nullptr;
    LogAxisToggle* axis_lin = nullptr;
    LogAxisToggle* axis_log = nullptr;

    // Per sweep: its curve in the linear plot and in the log plot. Sweeps
    // of one colour share them (the ninth sweep draws into the first's
    // curves, after a gap), so that many short sweeps hold a curve item per
    // colour, not one a sweep.
    std::vector<std::pair<QCPCurve*, QCPCurve*>> _items;

private:
    // The curves read the kept points, never a copy of them: per colour,
    // the stretches of consecutive rows its sweeps drew (a sweep's points
    // are consecutive rows: the engine gives sweep after sweep), and the
    // sweep of its last point.
    struct ColourRows {
        CurveStretches points;
        std::int64_t last_sweep = -1;
    };
    std::array<ColourRows, CURVE_COLORS.size()> _colour_rows;
    // Sweeps of this run: room for a stretch each.
    std::int64_t _run_sweeps = 0;
    // The X axis choice as it was when each point came (the row it was made
    // at, V_set or V_mon), so that a point already drawn never moves.
    std::vector<std::pair<std::size_t, bool>> _x_choice;
    double _x_of(std::size_t row) const;

protected:
    QString _label() const override { return QStringLiteral("I-V"); }
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    void _log_done() override;

private:
    void _build_ui();
};

}  // namespace tamso
