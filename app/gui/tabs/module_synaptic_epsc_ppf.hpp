// The synaptic EPSC/PPF tab: a read bias held on a two- or three-terminal
// device, one pulse (EPSC) or a pulse pair (PPF) inserted on the tick grid
// while the current is sampled, and with a delay sweep one trace per gap
// between the two pulses. The trace being recorded is drawn live, and each
// scored delay adds its A2/A1 to the PPF curve against the onset-to-onset
// interval Δt = width + delay. A pulse edge off the tick grid is refused with
// the two nearest legal values, never rounded. The run is saved as a CSV of
// every delay's points, a CSV of the PPF values, a Markdown metadata file
// and a screenshot, one stem.
//
// The texts the tab writes (log lines, the derived-values label, CSV rows,
// metadata sections) and the checks of a collected record are built by the
// free functions below from plain values, so their exact form can be
// checked without a window; the tab only gathers the values.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QString>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/input_check.hpp"
#include "driver/smu_driver.hpp"
#include "framework/file_io.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/collecting_tab.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "pulse/epsc_core.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

// One collected point: the delay (gap, s) of its trace, the time of its
// tick since that trace started (s), the level on the pulsed terminal (V)
// and the current read (A).
struct EpscPoint {
    double delay = 0.0;
    double t = 0.0;
    double level = 0.0;
    double i = 0.0;
};

// One collected point as the tab keeps it: an EpscPoint without its
// delay, which the tab keeps once per trace.
struct EpscRead {
    double t = 0.0;
    double level = 0.0;
    double i = 0.0;
};

// One scored delay: the onset-to-onset interval Δt (s), A1 and A2 (A), the
// index A2/A1 and the late ticks of its trace.
struct PpfRow {
    double dt = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double index = 0.0;
    std::int64_t late = 0;
};

// ---- Checks of a run ----------------------------------------------------------------------

// The checks of a collected record that has its "delays", in this order:
// the grid of "Pulse start", "Pulse width" and every delay, the end of the
// last pulse against the measurement time for every delay, and a sweep's
// two pulses. Throws ValueError with the first refusal.
void epsc_check_record(const RunParams& p);
// "With a 100 ms delay the last pulse ends at 3.300 s, past the 3.25 s
// measurement time."
std::string epsc_last_pulse_refusal(double delay_s, double end_s, double duration_s);

// ---- Texts of a run -----------------------------------------------------------------------

// The derived-values label from the texts of the width, delay, interval
// and pulse-count fields: Δt and the samples between the pulses, with a
// warning when they are too few; the one-pulse text below 2 pulses; empty
// when a field does not parse.
QString epsc_derived_text(const std::string& width_ms, const std::string& delay_ms, const std::string& step_ms,
                          const std::string& n_pulses);
// "EPSC/PPF started — 3-terminal, pulse on the gate, 2 pulse(s), 100 ms
// wide, step 50 ms, Δt sweep of 5" (the sweep part only with a sweep).
std::string epsc_started_line(const RunParams& p, std::size_t n_delays);
// "Δt 150 ms → A1 1.000e-06 A, A2 1.500e-06 A, PPF 1.500" with "  (2 late
// ticks)" after it when there were any.
std::string epsc_score_line(const PpfRow& row);
// "3 late tick(s) in this run".
std::string epsc_late_line(std::int64_t late);
// "EPSC/PPF done — 120 points, 2 PPF value(s)".
std::string epsc_done_line(std::size_t n_points, std::size_t n_ppf);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> EPSC_CSV_HEADER{"delay [s]", "t [s]", "V_pulsed [V]", "I_read [A]"};
inline const std::vector<std::string> EPSC_PPF_CSV_HEADER{"delta_t [s]", "A1 [A]", "A2 [A]", "PPF index",
                                                          "late ticks"};
inline constexpr char EPSC_MD_TITLE[] = "Tamso I-V Vantor — Synaptic EPSC / PPF";
// The point as the tab collects it from the engine's record (a missing
// value not a number).
EpscPoint epsc_point_of(const PointRecord& pt);
// The same point as the tab keeps it, without the delay.
EpscRead epsc_read_of(const PointRecord& pt);
CsvRow epsc_csv_row(const EpscPoint& point);
std::vector<CsvRow> epsc_csv_rows(const std::vector<EpscPoint>& points);
std::vector<CsvRow> epsc_ppf_csv_rows(const std::vector<PpfRow>& rows);
// The PPF row of a delay's score (Δt from the run's width), or none when
// the delay gave no index.
std::optional<PpfRow> epsc_ppf_row_of(const DelayScore& score, double width_s);
// The metadata sections Measurement, Pulse scheme, Source / Sense and
// Timing. `timing` is the last scored delay's timing summary (empty: none),
// `late_total` the late ticks of every delay's trace; `run_end` (how a run
// that stopped short ended) goes at the end of Timing.
MetaSections epsc_metadata_sections(const RunParams& p, const std::string& timing, std::int64_t late_total,
                                    bool aborted, const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

class EpscPpfThread : public MeasurementThread {
    Q_OBJECT
public:
    EpscPpfThread(ChannelDrivers drivers, RunParams params, QObject* parent = nullptr);

    // The channels the run touched, each once: filled when the engine
    // returned (completed or aborted), empty before and after a failure.
    std::vector<std::shared_ptr<DriverVSMU>> active_drivers() const;
    // Thin delegations to the engine's own (it resolves and sets up by itself).
    void _resolve_drivers();
    void _setup_outputs();

signals:
    // A delay's trace is about to begin: its position (from 0), the gap (s),
    // the pulse onsets (s from the trace's start) and the ticks expected.
    void run_started(qint64 idx, double delay, QVector<double> times, qint64 n_ticks);
    // That delay's trace has been scored (the engine's DelayScore).
    void run_finished(const tamso::Record& score);

protected:
    void _run_impl() override;

private:
    std::shared_ptr<DriverVSMU> _d_read, _d_gate, _d_pulse;
};

// ---- The tab ----------------------------------------------------------------------------

// The "Device" box: two or three terminals, the read channel, and for a
// gated device the gate's channel, where the pulses go and the gate's
// bias (those rows shown for three terminals only); the read bias.
struct EpscDeviceFields {
    QGroupBox* gb_device = nullptr;
    QRadioButton* rb_2t = nullptr;
    QRadioButton* rb_3t = nullptr;
    QComboBox* cb_read_ch = nullptr;
    QLabel* lbl_gate_ch = nullptr;
    QComboBox* cb_gate_ch = nullptr;
    QLabel* lbl_pulse_on = nullptr;
    QComboBox* cb_pulse_on = nullptr;
    QLineEdit* le_v_read = nullptr;
    QLabel* lbl_v_gate = nullptr;
    QLineEdit* le_v_gate = nullptr;
};

// The "Pulse scheme" box: the pulse pair's amplitude and width, the
// trace's start, its length in pulses, the pair's delay, the tick, the
// trace's duration and the wait between delays.
struct EpscPulseFields {
    QGroupBox* gb_pulse = nullptr;
    QLineEdit* le_amp = nullptr;
    QLineEdit* le_width = nullptr;
    QLineEdit* le_start = nullptr;
    QLineEdit* le_n = nullptr;
    QLineEdit* le_delay = nullptr;
    QLineEdit* le_step = nullptr;
    QLineEdit* le_dur = nullptr;
    QLineEdit* le_wait = nullptr;
};

// Source / Sense: the read channel's limit and range (sampling is the base's).
// The points it keeps are every delay's, in arrival order, each trace's
// delay kept once beside them.
class SynapticEpscPpfTab : public CollectingTab<epsc_read_of, nullptr, EPSC_CSV_HEADER>,
                           public SenseFields,
                           public EpscDeviceFields,
                           public EpscPulseFields {
    Q_OBJECT
public:
    explicit SynapticEpscPpfTab(LogPanel* log, QWidget* parent = nullptr);
    ~SynapticEpscPpfTab() override;

    EpscPpfThread* epsc_worker() const { return worker_as<EpscPpfThread>(); }

    RunParams _collect_params() override;
    // The delays the run traces (s): the sweep list, or the one delay.
    std::vector<double> _sweep_delays(const RunParams& p) const;
    void _refresh_derived();
    void _on_device_mode();

    void _on_run_started(qint64 idx, double delay, const QVector<double>& times, qint64 n_ticks);
    void _on_point(const PointRecord& pt) override;
    void _on_run_finished(const Record& score);
    // The worker's failure and warning texts, in red as they are.
    void _on_error(const QString& text) override;
    // The files of the run, under one stem.
    void _save() override;

    // ---- Device: EpscDeviceFields' ----
    // ---- Pulse scheme: EpscPulseFields' ----
    // ---- Δt sweep ----
    QGroupBox* gb_sweep = nullptr;
    QCheckBox* cb_sweep = nullptr;
    QLineEdit* le_sweep = nullptr;
    QLabel* lbl_derived = nullptr;
    // ---- Plots ----
    QCustomPlot* plot = nullptr;
    LogAxisToggle* axis_i = nullptr;
    QCPCurve* curve = nullptr;
    QCustomPlot* plot_ppf = nullptr;
    QCPCurve* curve_ppf = nullptr;

    // The parameters of the current or last run.
    RunParams params;
    // The collected point k with its delay, as the CSV writes it.
    EpscPoint _point_at(std::size_t k) const;
    // Where the trace being recorded starts in _collected, and its points
    // so far (the curve reads them there).
    std::size_t _trace_first = 0;
    std::size_t _trace_size() const { return _collected.size() - _trace_first; }
    // The delay of the collected points from `first` on, up to the next
    // entry's first: one entry a trace, not a value a point.
    struct DelayFrom {
        std::size_t first = 0;
        double delay = 0.0;
    };
    std::vector<DelayFrom> _delays;
    // One row per delay that gave an index, in scoring order.
    std::vector<PpfRow> _ppf_rows;
    // The run's delays (s), in run order.
    std::vector<double> _dt_list;
    // The last scored delay's timing summary.
    std::string _last_timing;
    // The late ticks of every delay's trace, scored or not.
    std::int64_t _late_total = 0;

protected:
    QString _label() const override { return QStringLiteral("EPSC/PPF"); }
    // The read channel, and the gate's for a three-terminal device.
    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    void _log_done() override;
    std::optional<CsvRow> _csv_row(const PointRecord& pt) const override;

private:
    void _build_ui();
    // Binds the curve to read the trace being recorded from _collected.
    void _read_trace();
    // A trace's tick count shown to scale on the bar, which holds ints.
    std::int64_t _progress_scale = 1;
};

}  // namespace tamso
