// The I-t tab: one channel held at a fixed bias (optionally a second one at
// a static gate bias, never read) and its monitored voltage and current
// sampled against time on the engine's absolute tick grid. The requested
// interval is never changed: an interval below the cost of one read is
// warned about before the run, late ticks after it. Every point is drawn
// live; the run is saved as a CSV of the points, a Markdown metadata file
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

namespace tamso {

// One collected point: the time of its tick since the grid started (s),
// the monitored voltage (V) and the current (A) of the measured channel.
struct ITPoint {
    double t = 0.0;
    double v_mon = 0.0;
    double i = 0.0;
};

// ---- Texts of a run ---------------------------------------------------------------------

// "I-t started — Ch. A, bias 0.1 V, dt 200 ms, 10.0 s, I cc ±1.000E-02 A".
std::string it_started_line(const RunParams& p);
// The warning that the interval (s) is below the predicted cost of one read
// (floor_s, at that NPLC and autozero state); no value when it is not.
std::optional<std::string> it_floor_warning(double dt, double floor_s, double nplc, bool autozero);
// The warning after a run with late ticks: requested, achieved mean and
// worst single gap, all in s.
std::string it_rate_warning(double requested_dt, double achieved_dt, double worst_dt);
// "I-t done — 12 points collected".
std::string it_done_line(std::size_t n_collected);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> IT_CSV_HEADER{"t [s]", "V_mon [V]", "I [A]"};
inline constexpr char IT_MD_TITLE[] = "Tamso I-V Vantor — I-t";
// The point as the tab collects it from the engine's record (a missing
// value not a number).
ITPoint it_point_of(const PointRecord& pt);
CsvRow it_csv_row(const ITPoint& point);
std::vector<CsvRow> it_csv_rows(const std::vector<ITPoint>& points);
// The metadata sections Measurement, Source / Sense, Timing and Points.
// `ticks` is the engine's timing report (none when the engine failed before
// returning one); `run_end` (how a run that stopped short ended) goes at the
// end of Points.
MetaSections it_metadata_sections(const RunParams& p, const std::optional<TickReport>& ticks, bool aborted,
                                  std::size_t n_collected, const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

class ITThread : public TickSeriesThread {
    Q_OBJECT
public:
    using TickSeriesThread::TickSeriesThread;

protected:
    void _run_impl() override;
};

// ---- The tab ----------------------------------------------------------------------------

// Source / Sense: the measured channel, its limit and range, and the gate
// that a 3-terminal run holds (sampling is the base's); the timing beside
// the bias.
class ITTab : public CollectingTab<it_point_of, it_csv_row, IT_CSV_HEADER, TickSeriesTab>,
              public ChannelSenseFields,
              public CheckedGateFields {
    Q_OBJECT
public:
    explicit ITTab(LogPanel* log, QWidget* parent = nullptr);
    ~ITTab() override;

    // The current (or last) run's worker, or null before the first run.
    ITThread* it_worker() const { return worker_as<ITThread>(); }

    // Reads and checks the fields into the run's parameters; throws the
    // parser's or the check's error. Warnings go to the log.
    RunParams _collect_params() override;
    // Stores the point and appends it to the curve.
    void _on_point(const PointRecord& pt) override;
    // The three files of the run, under one stem.
    void _save() override;

    // ---- Bias / timing (le_dt and le_duration are the TimingFields') ----
    QGroupBox* gb_bias = nullptr;
    QLineEdit* le_bias = nullptr;
    // ---- Source / Sense: the box that turns the gate on is CheckedGateFields' ----
    // ---- Plot (plot and curve are the TickSeriesTab's; the plotted series are the toggle's) ----
    LogAxisToggle* axis_i = nullptr;

protected:
    QString _label() const override { return QStringLiteral("I-t"); }
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    void _log_done() override;

private:
    void _build_ui();
    // Binds the curve to read its points from _collected.
    void _read_rows();
};

}  // namespace tamso
