// The memristor endurance tab: the device cycled between its two states
// (a SET pulse, a read of the low-resistance state, a RESET pulse, a read of
// the high-resistance state) for a chosen number of cycles, every pulse on
// one fixed time grid, optionally with a second channel holding a gate at a
// static bias. The read currents of both states are drawn against the cycle
// while the run goes; an interval too short for one step is warned about
// before the run and the late pulses after it, never silently changed. The
// run is saved as a CSV of the cycles, the per-pulse record, a Markdown
// metadata file and a screenshot of the window under one stem.
//
// The texts the tab writes (log lines, CSV rows, metadata sections) are
// built by the free functions below from plain values, so their exact form
// can be checked without a window; the tab only gathers the values.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/packed_rows.hpp"
#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/file_io.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/collecting_tab.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/paced_threads.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "pulse/pulse_core.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

// The magnitude of a read current as a log plot shows it: |i|, floored at
// LOG_FLOOR so that zero and tiny readings stay on a log axis. A current
// that is not a number stays not a number: a missing reading is a gap in
// the curve, never drawn as a reading. Shared by the memristor tabs.
double _absclip(double i);

// One completed cycle as the engine reported it: the cycle from 0, the read
// currents (A) and conductances (S) of both states, signed, a missing value
// not a number.
struct EndurancePoint {
    std::int64_t cycle = 0;
    double i_lrs = 0.0;
    double i_hrs = 0.0;
    double g_lrs = 0.0;
    double g_hrs = 0.0;
};

// How the tab keeps a run's cycles: the two read currents of a cycle, 16
// bytes. The engine reports the cycles in order, each conductance its
// current over the run's read bias, so the cycle is the row's place and the
// conductances come back from the currents; a cycle that is not so is kept
// whole (PackedRows).
struct EnduranceCodec {
    using Point = EndurancePoint;
    struct Packed {
        double i_lrs = 0.0;
        double i_hrs = 0.0;
    };
    // The run's read bias (V); not a number before a run: every cycle whole.
    double v_read = std::numeric_limits<double>::quiet_NaN();

    std::optional<Packed> pack(const EndurancePoint& p, std::size_t k) const;
    EndurancePoint unpack(const Packed& q, std::size_t k) const;
    static bool same(const EndurancePoint& a, const EndurancePoint& b);
};
using EnduranceRows = PackedRows<EnduranceCodec>;
template <>
struct KeptPoints<EndurancePoint> {
    using type = EnduranceRows;
};

// ---- Texts of a run ---------------------------------------------------------------------

// "Mem endurance started — Ch. A, 100 SET/RESET cycles, I cc ±1.000E-02 A"
// (and ", gate Ch. B held at 0.5 V" in a 3-terminal run).
std::string endurance_started_line(const RunParams& p);
// The warning that the pulse interval cannot hold one step (the widest
// pulse, the settle and one read, all in s); no value when it can.
std::optional<std::string> endurance_interval_warning(double interval_s, double widest_s, double settle_s,
                                                      double read_s);
// The warning after a run with late pulses: requested and achieved (NaN:
// not measured) interval in s, and the late count.
std::string endurance_pace_warning(double requested_s, double achieved_s, std::int64_t late);
// "Mem endurance done — 12 cycles".
std::string endurance_done_line(std::size_t n_collected);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> ENDURANCE_CSV_HEADER{"cycle", "I_LRS [A]", "I_HRS [A]", "G_LRS [S]",
                                                           "G_HRS [S]"};
inline constexpr char ENDURANCE_MD_TITLE[] = "Tamso I-V Vantor — Memristor endurance";
inline constexpr char ENDURANCE_DEFAULT_NAME[] = "mem_endurance";
EndurancePoint endurance_point_of(const PointRecord& pt);
CsvRow endurance_csv_row(const EndurancePoint& point);
std::vector<CsvRow> endurance_csv_rows(const std::vector<EndurancePoint>& points);
// The requested pulse interval: "1000 ms".
std::string endurance_interval_meta(const RunParams& p);
// The metadata sections Measurement, Source / Sense, Timing and Points.
// `report` is the engine's pulse report (none when the engine failed
// before returning one), `pulse_record` the file name of the written
// per-pulse record (none: not written); `run_end` (how a run that stopped
// short ended) goes at the end of Points.
MetaSections endurance_metadata_sections(const RunParams& p, const PulseReport* report,
                                         const std::optional<std::string>& pulse_record, bool aborted,
                                         std::size_t n_collected, const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

// The run's worker: run_endurance on the tab's record.
using MemEnduranceThread = PulseEngineThread;

// ---- The tab ----------------------------------------------------------------------------

// Source / Sense: the pulsed and read channel, its limit and range, and the
// gate that a 3-terminal device holds (sampling is the base's).
class MemEnduranceTab : public CollectingTab<endurance_point_of, endurance_csv_row, ENDURANCE_CSV_HEADER>,
                        public ChannelSenseFields,
                        public DeviceGateFields,
                        public ReadBoxFields,
                        public PulseSchemeFields {
    Q_OBJECT
public:
    explicit MemEnduranceTab(LogPanel* log, QWidget* parent = nullptr);
    ~MemEnduranceTab() override;

    // The current (or last) run's worker, or null before the first run.
    MemEnduranceThread* endurance_worker() const { return worker_as<MemEnduranceThread>(); }

    // Reads and checks the fields into the run's parameters; throws the
    // parser's or the check's error. Warnings go to the log.
    RunParams _collect_params() override;
    // The warning that the interval of p cannot hold one step.
    void _warn_if_the_interval_cannot_hold_a_step(const RunParams& p);
    // Forgets the previous run's cycles and makes the two curves anew,
    // reading the cycles the tab keeps.
    void _clear_for_run() override;
    // Stores the cycle; each curve then reads one point more.
    void _on_point(const PointRecord& pt) override;
    void _on_pace_warning(double requested_s, double achieved_s, std::int64_t late);
    // The four files of the run, under one stem; the per-pulse record is
    // let go once written (the plot does not read it).
    void _save() override;

    // ---- Pulse scheme (its box, amplitudes, cycles and interval are PulseSchemeFields') ----
    QLineEdit* le_set_w = nullptr;
    QLineEdit* le_reset_w = nullptr;
    // ---- Read: the box is ReadBoxFields'; the device, which turns the gate on, DeviceGateFields' ----
    // ---- Plot (the plotted series are the toggle's) ----
    QCustomPlot* plot = nullptr;
    LogAxisToggle* axis_i = nullptr;
    // Made anew for each run (none before the first); they read their
    // points from _collected: |I_LRS| and |I_HRS| (_absclip) against the
    // cycle counted from 1.
    QCPCurve* _curve_lrs = nullptr;
    QCPCurve* _curve_hrs = nullptr;

protected:
    QString _label() const override { return QStringLiteral("Mem endurance"); }
    // The drain, and the gate's in a 3-terminal run.
    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _log_started(const RunParams& params) override;
    // Logged as sent, without a colour.
    void _on_info(const QString& text) override;
    void _log_done() override;

private:
    void _build_ui();
};

}  // namespace tamso
