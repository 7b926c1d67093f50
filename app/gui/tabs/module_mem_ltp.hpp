// The memristor LTP/LTD tab: a train of potentiation pulses at V_set, then
// one of depression pulses at V_reset, the device read at V_read after
// every pulse, the pair repeated for a number of cycles as one train with
// no gap at a cycle boundary. Two-terminal on one channel, or three-terminal
// with a second channel on the gate and the train on the gate or the drain.
// G is drawn against the running pulse number, each phase of each cycle
// its own line; an interval that cannot hold one step is warned about before the
// run, late pulses after it; the run is saved as a CSV of the reads, the
// per-pulse record, a Markdown metadata file and a screenshot, one stem.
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

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/packed_rows.hpp"
#include "core/records.hpp"
#include "core/shared_text.hpp"
#include "driver/smu_driver.hpp"
#include "framework/file_io.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/collecting_tab.hpp"
#include "gui/tabs/curve_stretches.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/paced_threads.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "pulse/mem_common.hpp"
#include "pulse/pulse_core.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

// One collected read: the running pulse index (from 0 over the whole
// train), the cycle (from 1), the phase word ("pot", "dep"), the monitored
// voltage (V), the current (A) and the conductance (S).
struct MemLtpRead {
    std::int64_t idx = 0;
    std::int64_t cycle = 1;
    SharedText phase;
    double v_mon = 0.0;
    double i = 0.0;
    double g = 0.0;
};

// How the tab keeps a run's reads: the two readings, 16 bytes a read. The
// engine reports one read a pulse in the train's order, each cycle its
// potentiation pulses then its depression ones, each conductance the
// current over the run's read bias; so the pulse index, the cycle and the
// phase come from the read's place in the train, and the conductance from
// its current. A read that is not so is kept whole (PackedRows).
struct MemLtpCodec {
    using Point = MemLtpRead;
    struct Packed {
        double v_mon = 0.0;
        double i = 0.0;
    };
    // The run's read bias (V) and pulses a cycle; before a run (none): every
    // read whole.
    double v_read = std::numeric_limits<double>::quiet_NaN();
    std::int64_t pot_count = 0;
    std::int64_t dep_count = 0;

    std::optional<Packed> pack(const MemLtpRead& r, std::size_t k) const;
    MemLtpRead unpack(const Packed& q, std::size_t k) const;
    // The conductance a packed read gives back (the read's idx is its row).
    double g(const Packed& q) const { return conductance(q.i, v_read); }
    static bool same(const MemLtpRead& a, const MemLtpRead& b);
};
template <>
struct KeptPoints<MemLtpRead> {
    using type = PackedRows<MemLtpCodec>;
};

// ---- Texts of a run ---------------------------------------------------------------------

// "Mem LTP/LTD started — Ch. A, 50 pot + 50 dep pulses, 10 ms every 1000 ms,
// I cc ±1.000E-02 A" (with " × 3 cycles (300 total)" after the counts when
// there is more than one cycle).
std::string mem_ltp_started_line(const RunParams& p);
// The warning that one step (width + settle + the predicted reading, all in
// s) does not fit into the interval; none when it does (equal fits).
std::optional<std::string> mem_ltp_interval_warning(double interval_s, double width_s, double settle_s,
                                                    double read_s);
// The line after a train with late pulses: requested and achieved (not a
// number: not measured) mean interval in s, and the count of late pulses.
std::string mem_ltp_pace_line(double requested_s, double achieved_s, std::int64_t late);
// "Mem LTP/LTD done — 12 reads".
std::string mem_ltp_done_line(std::size_t n_reads);
// The pulse interval as the metadata gives it: "1000 ms".
std::string mem_ltp_interval_meta(const RunParams& p);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> MEM_LTP_CSV_HEADER{"idx", "cycle", "phase", "V_mon [V]", "I [A]", "G [S]"};
inline constexpr char MEM_LTP_MD_TITLE[] = "Tamso I-V Vantor — Memristor LTP/LTD";
// The read as the tab collects it from the engine's record (a missing
// value not a number, the cycle counted from 1).
MemLtpRead mem_ltp_read_of(const PointRecord& pt);
CsvRow mem_ltp_csv_row(const MemLtpRead& read);
std::vector<CsvRow> mem_ltp_csv_rows(const std::vector<MemLtpRead>& reads);
// The metadata sections Measurement, Source / Sense, Timing and Points.
// `report` is the train's report (none when the engine failed before
// returning one); `record` the name of the per-pulse record written (none:
// not written); `run_end` (how a run that stopped short ended) goes at the
// end of Points.
MetaSections mem_ltp_metadata_sections(const RunParams& p, const PulseReport* report,
                                       const std::optional<std::string>& record, bool aborted,
                                       std::size_t n_reads, const MetaItems& run_end = {});

// ---- The tab ----------------------------------------------------------------------------

// Source / Sense: the read (drain) channel, its limit and range, and the
// gate of a three-terminal device (sampling is the base's).
class MemLtpTab : public CollectingTab<mem_ltp_read_of, mem_ltp_csv_row, MEM_LTP_CSV_HEADER>,
                  public ChannelSenseFields,
                  public DeviceGateFields,
                  public ReadBoxFields,
                  public PulseSchemeFields {
    Q_OBJECT
public:
    explicit MemLtpTab(LogPanel* log, QWidget* parent = nullptr);
    ~MemLtpTab() override;

    // Reads and checks the fields into the run's parameters; throws the
    // first refusal. Warnings go to the log as they are found.
    RunParams _collect_params() override;
    // The orange warning when one step does not fit into the interval.
    void _warn_if_the_interval_cannot_hold_a_step(const RunParams& p);
    // Stores the read; its phase's curve then reads one point more (after
    // a gap when the read starts a new cycle).
    void _on_point(const PointRecord& pt) override;
    void _on_pace_warning(double requested_s, double achieved_s, qint64 late);
    // The gate fields and where the pulses go usable only for a three-terminal device.
    void _on_device_changed(int idx);
    // The four files of the run, under one stem; the per-pulse record is
    // let go once written (the plot does not read it).
    void _save() override;

    // ---- Pulse scheme (its box, amplitudes, cycles and interval are PulseSchemeFields') ----
    QSpinBox* sb_pot = nullptr;
    QSpinBox* sb_dep = nullptr;
    QLineEdit* le_width = nullptr;
    // ---- Read: the box is ReadBoxFields' ----
    // ---- Source / Sense: where the pulses go (the device, which turns the gate on, is DeviceGateFields') ----
    QComboBox* cb_pulse_to = nullptr;
    // ---- Plot ----
    QCustomPlot* plot = nullptr;
    LogAxisToggle* axis_g = nullptr;

    // One curve a phase: its item on the plot and the reads it draws (G
    // against the pulse number idx + 1), read from _collected, each
    // cycle's reads a stretch of their own with a gap before the next, so
    // every phase of every cycle is still its own line and no line joins
    // one cycle to the next, while a run of many short cycles holds two
    // curve items, not two a cycle.
    struct PhaseCurve {
        QCPCurve* item = nullptr;
        CurveStretches points;
        std::int64_t last_cycle = -1;  // the cycle (from 0) of its last read
    };
    // Per phase word; the map's entries never move, so a curve reads
    // through its own entry.
    std::map<std::string, PhaseCurve> _curves;
    // The marker size of this run's curves (0: none).
    int _dot_size = 6;

protected:
    QString _label() const override { return QStringLiteral("Mem LTP"); }
    // The read channel, and the gate's for a three-terminal device.
    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    void _log_done() override;

private:
    void _build_ui();
    // The last curve that grew, so that a run of reads of one phase finds
    // it without a look-up.
    std::string _last_phase;
    PhaseCurve* _last = nullptr;
    // Cycles of this run: room for a stretch each in both curves.
    std::int64_t _run_cycles = 0;
    // The pens and markers of the curves, shared by all of them (every
    // curve of many holding its own copies costs more than its points);
    // the markers made again when the run's size changes them.
    std::array<QPen, 2> _pens;
    std::array<std::optional<QCPScatterStyle>, 2> _dots;
    int _dots_size = -1;
};

}  // namespace tamso
