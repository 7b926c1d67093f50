// The memristor retention tab: one measured program pulse (SET or RESET) on
// a channel, then the read current and conductance at a fixed read bias
// sampled on the engine's tick grid for up to a day, G plotted against time
// while the run goes. On a 3-terminal device a second channel holds the gate
// at a static bias for the whole run. The requested interval is never
// changed: an interval below the cost of one read is warned about before the
// run, late ticks after it. A run is saved as a CSV of the samples, the
// per-pulse record of the program pulse, a Markdown metadata file and a
// screenshot of the window under one stem.
//
// The texts the tab writes (log lines, CSV rows, metadata sections) are
// built by the free functions below from plain values, so their exact form
// can be checked without a window; the tab only gathers the values.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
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
#include "framework/tick_core.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/collecting_tab.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/paced_threads.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "gui/tabs/tick_series_tab.hpp"
#include "pulse/pulse_core.hpp"

namespace tamso {

// One collected sample: its time since the grid started (s), the monitored
// voltage (V), the current (A) and the conductance (S; not a number at a
// read bias of 0 V or for a missing value).
struct RetentionPoint {
    double t = 0.0;
    double v_mon = 0.0;
    double i = 0.0;
    double g = 0.0;
};

// ---- Texts of a run ---------------------------------------------------------------------

// "Mem retention started — Ch. A, program 1.5 V, read 0.1 V, 60.0 s, I cc ±1.000E-02 A".
std::string retention_started_line(const RunParams& p);
// "Mem retention done — 61 points".
std::string retention_done_line(std::size_t n_collected);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> RETENTION_CSV_HEADER{"t [s]", "V_mon [V]", "I [A]", "G [S]"};
inline constexpr char RETENTION_MD_TITLE[] = "Tamso I-V Vantor — Memristor retention";
// The sample as the tab collects it from the engine's record (a missing
// value not a number).
RetentionPoint retention_point_of(const PointRecord& pt);
CsvRow retention_csv_row(const RetentionPoint& point);
std::vector<CsvRow> retention_csv_rows(const std::vector<RetentionPoint>& points);
// The metadata sections Measurement, Source / Sense, Timing and Points.
// `pulses` and `ticks` are the engine's reports (none when the engine failed
// before returning them); `pulse_record` the file name of the per-pulse
// record, none when it was not written; `run_end` (how a run that stopped
// short ended) goes at the end of Points.
MetaSections retention_metadata_sections(const RunParams& p, const PulseReport* pulses,
                                         const std::optional<TickReport>& ticks,
                                         const std::optional<std::string>& pulse_record, bool aborted,
                                         std::size_t n_collected, const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

class MemRetentionThread : public TickSeriesThread {
    Q_OBJECT
public:
    using TickSeriesThread::TickSeriesThread;

    // The program pulse's report; set only when the engine returned (none
    // after a failure; the sampling's tick_report also none when the run
    // was aborted before sampling began). Read once the run has ended.
    std::optional<PulseReport> pulse_report;

protected:
    void _run_impl() override;
};

// ---- The tab ----------------------------------------------------------------------------

// The "Program pulse" box: the one pulse that sets the state whose decay
// the run then samples, its amplitude and width.
struct RetentionProgramFields {
    QGroupBox* gb_prog = nullptr;
    QLineEdit* le_vprog = nullptr;
    QLineEdit* le_prog_w = nullptr;
};

// Source / Sense: the programmed and read channel, its limit and range, and
// the gate that a 3-terminal device holds (sampling is the base's); the
// read sampling's timing beside the read bias.
class MemRetentionTab
    : public CollectingTab<retention_point_of, retention_csv_row, RETENTION_CSV_HEADER, TickSeriesTab>,
      public RetentionProgramFields,
      public ChannelSenseFields,
      public DeviceGateFields {
    Q_OBJECT
public:
    explicit MemRetentionTab(LogPanel* log, QWidget* parent = nullptr);
    ~MemRetentionTab() override;

    // Reads and checks the fields into the run's parameters; throws the
    // parser's or the check's error. Warnings go to the log.
    RunParams _collect_params() override;
    // Stores the sample and appends it to the curve.
    void _on_point(const PointRecord& pt) override;
    // The four files of the run, under one stem.
    void _save() override;

    // ---- Program pulse: RetentionProgramFields' ----
    // ---- Read sampling (le_dt and le_duration are the TimingFields') ----
    QGroupBox* gb_read = nullptr;
    QLineEdit* le_vread = nullptr;
    // ---- Source / Sense: the device, which turns the gate on, is DeviceGateFields' ----
    // ---- Plot (plot and curve are the TickSeriesTab's; the plotted series are the toggle's) ----
    LogAxisToggle* axis_g = nullptr;

protected:
    QString _label() const override { return QStringLiteral("Mem retention"); }
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    // Logged as sent, without a colour.
    void _on_info(const QString& text) override;
    void _log_done() override;

private:
    void _build_ui();
    // Binds the curve to read its points from _collected.
    void _read_rows();
};

}  // namespace tamso
