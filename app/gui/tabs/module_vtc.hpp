// The VTC tab: an inverter's voltage transfer curve. The input channel
// sweeps V_in (single, or out and back); at every set-point the sense channel
// finds the voltage at which it draws no current, the inverter's unloaded
// output; VDD comes from an external supply. V_out is drawn over a dashed
// V_out = V_in line and the gain dV_out/dV_in beside it, one curve pair per
// sweep, point by point; at the run's end the engine's summary (switching
// voltage and peak gain) is shown under the plots, a line a sweep. The run
// is saved as a CSV of the points, a Markdown metadata file and a screenshot
// of the window under one stem.
//
// The zero-current search exists only from firmware VSENSE_FW on, so the
// tab is gated on the connected unit's version (search_fields, with the
// search's window and the sense-range table the V-sense tab shares).
//
// The log lines the tab writes are built by the free functions below from
// plain values, so their exact form can be checked without a window; the
// points it keeps and its result files are vtc_rows'.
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
#include "gui/base/type_fit.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/search_fields.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "gui/tabs/vtc_rows.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

namespace vtc {

// The input channel's current range by combo index; no value is auto range
// (its item "AUTO" is shown translated). The sense channel's is
// zero_search::sense_ranges().
const std::vector<std::pair<QString, std::optional<double>>>& INPUT_RANGES();

}  // namespace vtc

// ---- Texts of a run ---------------------------------------------------------------------

// "VTC started — input Ch. A, V_out sense Ch. B (0 A, search 0...5 V, I cc 1.0E-05 A)".
std::string vtc_started_line(const RunParams& p);
// "VTC done — 101 points (99 OK)".
std::string vtc_done_line(std::size_t n_points, std::size_t n_ok);
// The engine's summary as the tab shows it under the plots: its sweeps'
// texts a line a sweep ("VTC — up: ...;\nback: ..."); empty without a sweep.
QString vtc_summary_shown(const VtcSummary& summary);
// The refusal of a V_in sweep over the engine's bound of one sweep list,
// from its count alone.
std::string vtc_sweep_over_bound(double count);

// The most points of one sweep drawn with markers; a longer sweep's V_out
// curve is a line alone.
inline constexpr int VTC_MARKERS_MAX = 800;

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
               public zero_search::FirmwareNoteFields,
               public zero_search::SearchWindowFields,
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
    // Smaller type for a summary whose lines are wider than the plots.
    TypeFit* _summary_type = nullptr;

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
