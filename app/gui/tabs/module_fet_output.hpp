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

class FETOutputTab : public MeasurementTab {
    Q_OBJECT
public:
    // The sense-range choices in the order of cb_range; no value is auto range.
    static const std::vector<std::pair<QString, std::optional<double>>>& RANGE_OPTIONS();

    explicit FETOutputTab(LogPanel* log, QWidget* parent = nullptr);
    ~FETOutputTab() override;

    FETOutputThread* fet_worker() const { return static_cast<FETOutputThread*>(worker()); }

    // Refuses drain and gate on one channel (a red line of its own) after
    // the fields were read, then runs as every tab does.
    void on_run() override;

    // ---- Channel mapping ----
    QGroupBox* gb_ch = nullptr;
    QComboBox* cb_drain = nullptr;
    QComboBox* cb_gate = nullptr;
    // ---- Drain sweep ----
    QGroupBox* gb_drain = nullptr;
    QRadioButton* rb_single = nullptr;
    QRadioButton* rb_double = nullptr;
    QLineEdit* le_vds_start = nullptr;
    QLineEdit* le_vds_stop = nullptr;
    QLineEdit* le_vds_step = nullptr;
    // ---- Gate steps ----
    QGroupBox* gb_gate = nullptr;
    QRadioButton* rb_vgs_list = nullptr;
    QRadioButton* rb_vgs_range = nullptr;
    QLabel* lbl_vgs_list = nullptr;
    QLineEdit* le_vgs = nullptr;
    QLabel* lbl_vgs_start = nullptr;
    QLineEdit* le_vgs_start = nullptr;
    QLabel* lbl_vgs_start_u = nullptr;
    QLabel* lbl_vgs_stop = nullptr;
    QLineEdit* le_vgs_stop = nullptr;
    QLabel* lbl_vgs_stop_u = nullptr;
    QLabel* lbl_vgs_step = nullptr;
    QLineEdit* le_vgs_step = nullptr;
    QLabel* lbl_vgs_step_u = nullptr;
    QLabel* lbl_vgs_preview = nullptr;
    QLineEdit* le_wait = nullptr;
    QCheckBox* cb_x_vset = nullptr;
    QLineEdit* le_settle = nullptr;
    // ---- Sense (sampling is the base's) ----
    QGroupBox* gb_sense = nullptr;
    QLineEdit* le_drain_cc = nullptr;
    QCheckBox* cb_drain_asym = nullptr;
    QLineEdit* le_drain_cc_neg = nullptr;
    QLineEdit* le_gate_cc = nullptr;
    QCheckBox* cb_gate_asym = nullptr;
    QLineEdit* le_gate_cc_neg = nullptr;
    QComboBox* cb_range = nullptr;
    // ---- Plots ----
    QCustomPlot* plot = nullptr;
    QCustomPlot* plot_ig = nullptr;
    LogAxisToggle* axis_id = nullptr;
    LogAxisToggle* axis_ig = nullptr;

    // The run's points in arrival order.
    PointRows<FETOutputPoint> _collected;
    // Per gate step of the run's list: its Ids curve and its Ig curve.
    std::vector<std::pair<QCPCurve*, QCPCurve*>> _items;

    // ---- Gate steps ----
    // The gate voltages the run will use, from the input in force.
    // InputError for a field, ValueError from the range builder.
    std::vector<double> _vgs_values() const;
    // The step input's fields as typed.
    StepFields _vgs_fields() const;
    // "list", or the range as typed (step_source_of).
    std::string _vgs_source() const;
    // The steps, or why they cannot be had, in lbl_vgs_preview.
    void _update_vgs_preview();
    // Only the input in force is editable; then the preview.
    void _sync_vgs_mode();

    // Reads and checks the fields into the run's parameters; throws the
    // first refusal. Warnings go to the log.
    RunParams _collect_params() override;
    // Opens the curves of the gate step (and of any step before it not yet
    // open); a step outside the run's list gets none, an open one no second.
    void _on_sweep_start(int vgs_idx) override;
    // Stores the point and draws it into its gate step's curves.
    void _on_point(const PointRecord& pt) override;
    // The three files of the run, under one stem.
    void _save() override;

protected:
    QString _label() const override { return QStringLiteral("FET output"); }
    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    void _log_done() override;
    bool _has_points() const override { return !_collected.empty(); }
    std::vector<std::string> _csv_header() const override { return FET_OUTPUT_CSV_HEADER; }
    std::optional<CsvRow> _csv_row(const PointRecord& pt) const override {
        return fet_output_csv_row(fet_output_point_of(pt));
    }

private:
    void _build_ui();
    RunParams _read_params();
    void _log(const std::string& text, const QString& colour = QString());
    // The record on_run has read and checked, handed to the run it starts.
    std::optional<RunParams> _checked;
};

}  // namespace tamso
