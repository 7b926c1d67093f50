// The FET transfer tab: the gate channel swept (single, or out and back for
// hysteresis) at each drain bias of a typed list or a start / stop / step
// range, drain current and gate leakage read at every point and drawn live
// as one Ids and one Igs curve per drain bias; the run saved as a CSV of the
// points, a Markdown metadata file and a screenshot of the window under one
// stem. The remote runner drives it by its field names.
//
// The drain-bias list, range and preview use the stepped-axis operations of
// step_values. The texts the tab writes (log lines, CSV rows, metadata
// sections) are built by the free functions below from plain values, so
// their exact form can be checked without a window.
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

// One collected point: the drain bias's index (from 0; -1 when the point
// named none), the commanded and monitored drain voltage, the commanded and
// monitored gate voltage (V), the drain and the gate current (A).
struct FETTransferPoint {
    std::int64_t vds_idx = -1;
    double vds = 0.0;
    double vds_mon = 0.0;
    double vgs_set = 0.0;
    double vgs_mon = 0.0;
    double ids = 0.0;
    double ig = 0.0;
};

// ---- Texts of a run ---------------------------------------------------------------------

// "FET transfer started — Drain Ch. A, Gate Ch. B, 2 Vds step(s), I cc D
// ±1.000E-02 A, G +1.000E-02/−5.000E-03 A".
std::string fet_transfer_started_line(const RunParams& p);
// "FET transfer done — 12 points".
std::string fet_transfer_done_line(std::size_t n_points);
// The name of a drain bias's curves: "Vds=1.5 V".
QString fet_transfer_curve_name(double vds);
// The finished record held to the instrument's limits once more: every
// voltage within ±V_OUT_MAX, a positive Vgs step, an NPLC from 0.01 to 100.
// ValueError with the first failure.
void check_fet_transfer_record(const RunParams& p);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> FET_TRANSFER_CSV_HEADER{"Vds_set [V]", "Vds_mon [V]", "Vgs_set [V]",
                                                              "Vgs_mon [V]", "Ids [A]",     "Ig [A]"};
inline constexpr char FET_TRANSFER_MD_TITLE[] = "Tamso I-V Vantor — FET transfer";
// The point as the tab collects it from the engine's record (a missing
// value not a number, a missing index -1).
FETTransferPoint fet_transfer_point_of(const PointRecord& pt);
// The CSV row of one point: the six values in the header's order.
CsvRow fet_transfer_csv_row(const FETTransferPoint& point);
std::vector<CsvRow> fet_transfer_csv_rows(const std::vector<FETTransferPoint>& points);
// The metadata sections Measurement, Sense and Points; `run_end` (how a run
// that stopped short ended) goes at the end of Points.
MetaSections fet_transfer_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                            std::size_t n_collected, const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

class FETTransferThread : public MeasurementThread {
    Q_OBJECT
public:
    using MeasurementThread::MeasurementThread;

protected:
    void _run_impl() override;
};

// ---- The tab ----------------------------------------------------------------------------

class FETTransferTab : public MeasurementTab {
    Q_OBJECT
public:
    // The sense-range choices in the order of cb_range; no value is auto range.
    static const std::vector<std::pair<QString, std::optional<double>>>& RANGE_OPTIONS();

    explicit FETTransferTab(LogPanel* log, QWidget* parent = nullptr);
    ~FETTransferTab() override;

    FETTransferThread* fet_worker() const { return static_cast<FETTransferThread*>(worker()); }

    // Refuses drain and gate on one channel (a red line of its own) after
    // the fields were read, then runs as every tab does.
    void on_run() override;

    // ---- Channel mapping ----
    QGroupBox* gb_ch = nullptr;
    QComboBox* cb_drain = nullptr;
    QComboBox* cb_gate = nullptr;
    // ---- Gate sweep ----
    QGroupBox* gb_gate = nullptr;
    QRadioButton* rb_single = nullptr;
    QRadioButton* rb_double = nullptr;
    QLineEdit* le_vgs_start = nullptr;
    QLineEdit* le_vgs_stop = nullptr;
    QLineEdit* le_vgs_step = nullptr;
    // ---- Drain bias ----
    QGroupBox* gb_drain = nullptr;
    QRadioButton* rb_vds_list = nullptr;
    QRadioButton* rb_vds_range = nullptr;
    QLabel* lbl_vds_list = nullptr;
    QLineEdit* le_vds = nullptr;
    QLabel* lbl_vds_start = nullptr;
    QLineEdit* le_vds_start = nullptr;
    QLabel* lbl_vds_start_u = nullptr;
    QLabel* lbl_vds_stop = nullptr;
    QLineEdit* le_vds_stop = nullptr;
    QLabel* lbl_vds_stop_u = nullptr;
    QLabel* lbl_vds_step = nullptr;
    QLineEdit* le_vds_step = nullptr;
    QLabel* lbl_vds_step_u = nullptr;
    QLabel* lbl_vds_preview = nullptr;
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
    QCustomPlot* plot_id = nullptr;
    QCustomPlot* plot_ig = nullptr;
    LogAxisToggle* axis_id = nullptr;
    LogAxisToggle* axis_ig = nullptr;
    QCheckBox* cb_log_id = nullptr;
    QCheckBox* cb_log_ig = nullptr;

    // The run's points in arrival order.
    PointRows<FETTransferPoint> _collected;
    // Per drain bias of the run's list: its Ids curve and its Igs curve
    // (each toggle keeps the curve's signed data).
    std::vector<std::pair<QCPCurve*, QCPCurve*>> _items;

    // ---- Drain biases ----
    // The drain biases the run will use, from the input in force.
    // InputError for a field, ValueError from the range builder.
    std::vector<double> _vds_values() const;
    // The step input's fields as typed.
    StepFields _vds_fields() const;
    // "list", or the range as typed (step_source_of).
    std::string _vds_source() const;
    // The biases, or why they cannot be had, in lbl_vds_preview.
    void _update_vds_preview();
    // Only the input in force is editable; then the preview.
    void _sync_vds_mode();

    // Reads and checks the fields into the run's parameters; throws the
    // first refusal. Warnings go to the log.
    RunParams _collect_params() override;
    // Opens the curves of the drain bias (and of any bias before it not yet
    // open); a bias outside the run's list gets none, an open one no second.
    void _on_sweep_start(int vds_idx) override;
    // Stores the point and draws it into its drain bias's curves.
    void _on_point(const PointRecord& pt) override;
    // The three files of the run, under one stem.
    void _save() override;

protected:
    QString _label() const override { return QStringLiteral("FET transfer"); }
    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    void _log_done() override;
    bool _has_points() const override { return !_collected.empty(); }
    std::vector<std::string> _csv_header() const override { return FET_TRANSFER_CSV_HEADER; }
    std::optional<CsvRow> _csv_row(const PointRecord& pt) const override {
        return fet_transfer_csv_row(fet_transfer_point_of(pt));
    }

private:
    void _build_ui();
    RunParams _read_params();
    void _log(const std::string& text, const QString& colour = QString());
    // The record on_run has read and checked, handed to the run it starts.
    std::optional<RunParams> _checked;
};

}  // namespace tamso
