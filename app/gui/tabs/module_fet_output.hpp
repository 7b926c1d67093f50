// The FET output tab: the drain channel swept (single, or out and back) at
// each gate step of a typed list or a start / stop / step range, drain
// current and gate leakage read at every point and drawn live as one Ids
// and one Ig curve per gate step; the run saved as a CSV of the points, a
// Markdown metadata file and a screenshot of the window under one stem.
//
// The stepped-axis operations (parse_voltage_list, build_step_range,
// format_values, STEP_RANGE_MAX) come with this header; the FET transfer
// tab uses the same ones. The texts the tab writes (log lines, CSV rows,
// metadata sections) are built by the free functions below from plain
// values, so their exact form can be checked without a window.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/file_io.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/collecting_tab.hpp"
#include "gui/tabs/fet_tab.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/step_values.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

// One collected point: the gate step's index (from 0; -1 when the point
// named none), the commanded and monitored gate voltage, the commanded and
// monitored drain voltage (V), the drain and the gate current (A).
struct FETOutputPoint {
    std::int64_t vgs_idx = -1;
    double vgs = 0.0;
    double vgs_mon = 0.0;
    double vds_set = 0.0;
    double vds_mon = 0.0;
    double ids = 0.0;
    double ig = 0.0;
};

// ---- Texts of a run ---------------------------------------------------------------------

// "FET output started — Drain Ch. A, Gate Ch. B, 6 Vgs steps, I cc D
// ±1.000E-02 A, G ±1.000E-02 A".
std::string fet_output_started_line(const RunParams& p);
// "FET output done — 12 points".
std::string fet_output_done_line(std::size_t n_points);
// The name of a gate step's curves: "Vgs=2.5 V".
QString fet_output_curve_name(double vgs);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> FET_OUTPUT_CSV_HEADER{"Vgs_set [V]", "Vgs_mon [V]", "Vds_set [V]",
                                                            "Vds_mon [V]", "Ids [A]",     "Ig [A]"};
inline constexpr char FET_OUTPUT_MD_TITLE[] = "Tamso I-V Vantor — FET output";
// The point as the tab collects it from the engine's record (a missing
// value not a number, a missing index -1).
FETOutputPoint fet_output_point_of(const PointRecord& pt);
// The CSV row of one point: the six values in the header's order.
CsvRow fet_output_csv_row(const FETOutputPoint& point);
std::vector<CsvRow> fet_output_csv_rows(const std::vector<FETOutputPoint>& points);
// The metadata sections Measurement, Sense and Points; `run_end` (how a run
// that stopped short ended) goes at the end of Points.
MetaSections fet_output_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                          std::size_t n_collected, const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

class FETOutputThread : public MeasurementThread {
    Q_OBJECT
public:
    using MeasurementThread::MeasurementThread;

protected:
    void _run_impl() override;
};

// ---- The tab ----------------------------------------------------------------------------

class FETOutputTab
    : public CollectingTab<fet_output_point_of, fet_output_csv_row, FET_OUTPUT_CSV_HEADER, FETTab> {
    Q_OBJECT
public:
    explicit FETOutputTab(LogPanel* log, QWidget* parent = nullptr);
    ~FETOutputTab() override;

    FETOutputThread* fet_worker() const { return static_cast<FETOutputThread*>(worker()); }

    // ---- Gate steps (the start / stop / step fields are the base's) ----
    QRadioButton* rb_vgs_list = nullptr;
    QRadioButton* rb_vgs_range = nullptr;
    QLabel* lbl_vgs_list = nullptr;
    QLineEdit* le_vgs = nullptr;
    QLabel* lbl_vgs_start = nullptr;
    QLabel* lbl_vgs_start_u = nullptr;
    QLabel* lbl_vgs_stop = nullptr;
    QLabel* lbl_vgs_stop_u = nullptr;
    QLabel* lbl_vgs_step = nullptr;
    QLabel* lbl_vgs_step_u = nullptr;
    QLabel* lbl_vgs_preview = nullptr;
    // The drain current's plot (the gate current's is the base's plot_ig).
    QCustomPlot* plot = nullptr;

    // ---- Gate steps ----
    // The gate voltages the run will use, from the input in force.
    // InputError for a field, ValueError from the range builder.
    std::vector<double> _vgs_values() const { return _steps.values(); }
    // The step input's fields as typed.
    StepFields _vgs_fields() const { return _steps.fields(); }
    // "list", or the range as typed (step_source_of).
    std::string _vgs_source() const { return _steps.source(); }
    // The steps, or why they cannot be had, in lbl_vgs_preview.
    void _update_vgs_preview() { _steps.update_preview(); }
    // Only the input in force is editable; then the preview.
    void _sync_vgs_mode() { _steps.sync_mode(); }

    // Stores the point and draws it into its gate step's curves.
    void _on_point(const PointRecord& pt) override;
    // The three files of the run, under one stem.
    void _save() override;

protected:
    QString _label() const override { return QStringLiteral("FET output"); }
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    void _clear_for_run() override;
    std::string _started_line(const RunParams& params) const override { return fet_output_started_line(params); }
    std::string _done_line() const override { return fet_output_done_line(_collected.size()); }
    QString _curve_name(double vgs) const override { return fet_output_curve_name(vgs); }

private:
    void _build_ui();
};

}  // namespace tamso
