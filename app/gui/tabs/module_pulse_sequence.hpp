// The pulse sequence tab: an arbitrary pulse train read from a
// pulse-sequence CSV file, played on one or both channels, each channel in
// a role (Pulse follows the file's rows, Constant holds one level for the
// whole run, Off is not driven). The read channel's current is read after
// every pulse and drawn against the pulse number while the run goes; late
// pulses are reported after the train, and when both channels pulse, how far
// apart their two writes landed. A run is saved as a CSV of the reads, the
// per-pulse record, a Markdown metadata file and a screenshot of the window
// under one stem.
//
// The remote runner drives the tab through its widgets by object name and
// `load_sequence`: the names, the order of ROLES() and the order of every
// combo's entries are part of that contract.
//
// The texts the tab writes (log lines, CSV rows, metadata sections) are
// built by the free functions below from plain values, so their exact form
// can be checked without a window; the tab only gathers the values.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTextEdit>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/csv_rows.hpp"
#include "framework/file_io.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/paced_threads.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "pulse/pulse_core.hpp"
#include "pulse/pulse_sequence_csv.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

// The channel roles in the order of both role combos: (label through tr,
// role value). Built once, on first use, with the process's language.
const std::vector<std::pair<QString, std::string>>& ROLES();

// The folder of example sequences: examples/pulse_sequence beside the
// program, then beside the program file that was started (argv[0]), then
// docs/pulse_sequence in the program folder's parent; none when none exists.
std::optional<std::string> examples_dir();

namespace detail {
// examples_dir's search with the two folders given.
std::optional<std::string> examples_dir_from(const std::string& program_dir, const std::string& started_dir);
// When set, examples_dir() searches this folder in place of the program's
// and the started program file's (tests only).
void set_program_dir_override(std::optional<std::string> dir);
}  // namespace detail

// One collected read: the monitored voltage (V) and the current (A). Its
// pulse is its position among the run's reads: the engine reports every
// pulse in order and stops at the first it cannot read, so the k-th read is
// the k-th pulse, whose label and requested amplitude the played rows
// already hold (kept there once rather than in every read); its conductance
// is the current over the run's read bias, as the engine worked it out.
struct SequenceRead {
    double v_mon = 0.0;
    double i = 0.0;
};

// ---- Texts of a run ---------------------------------------------------------------------

// "Sequence loaded: train.csv — 3 pulses, amplitude -0.4 to +1.2 V; width ...".
std::string sequence_loaded_line(const std::string& path, const std::vector<std::string>& summary);
// The refusal of a row the instrument cannot play ("Sequence row 3: v=85.0
// out of ±80V range", "Sequence row 2: width_ms=0.0 must be positive"), or
// none when every row can be played. Rows are counted from 1.
std::optional<std::string> sequence_row_problem(const SequenceRows& items);
// "Pulse sequence started — 120 pulses, read on Ch. A, Ch. A pulse, Ch. B off",
// the pulses counted in `items`, or `n_pulses` given.
std::string pulse_sequence_started_line(const RunParams& p);
std::string pulse_sequence_started_line(const RunParams& p, std::size_t n_pulses);
// "3 pulse(s) started late. Requested 100.0 ms, achieved 131.2 ms mean.";
// with `variable` (rows set their own intervals) "Requested per-pulse
// (variable)" in place of the one requested interval.
std::string pulse_sequence_pace_line(double requested_s, double achieved_s, std::int64_t late, bool variable);
// "Two-channel run: the second channel's amplitude landed 0.05 ms after ...".
std::string pulse_sequence_skew_line(double skew_s);
// Whether any row of `items` sets its own interval.
bool rows_set_intervals(const RunParams& p);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> PULSE_SEQ_CSV_HEADER{"idx", "label", "V_req [V]", "V_mon [V]", "I [A]",
                                                           "G [S]"};
inline constexpr char PULSE_SEQ_MD_TITLE[] = "Tamso I-V Vantor — Pulse sequence";
// The read as the tab collects it from the engine's record (a missing value
// not a number).
SequenceRead sequence_read_of(const PointRecord& pt);
// The CSV row of the pulse at position `idx`.
CsvRow sequence_csv_row(std::int64_t idx, const std::string& label, double v_req, double v_mon, double i, double g);
// The CSV row of the k-th read of a run that played `rows` at the read bias
// `v_read`.
CsvRow sequence_csv_row(const SequenceRows& rows, double v_read, std::size_t k, const SequenceRead& read);
// The CSV row of the engine's record of one pulse, as it comes (a missing
// number not a number, a missing label empty).
CsvRow sequence_csv_row(const PointRecord& pt);
// The metadata sections Measurement, Sequence source, Timing, Source / Sense
// and Points. `report` is the train's report (none when the engine failed
// before returning one), `skew_s` the mean channel skew (not a number when
// none was measured); the "Pulse record" item reads "not written" until the
// record is written. `run_end` (how a run that stopped short ended) goes at
// the end of Points.
MetaSections pulse_sequence_metadata_sections(const RunParams& p, const PulseReport* report, double skew_s,
                                              bool aborted, std::size_t n_collected, const MetaItems& run_end = {});
// The same for a run whose `n_rows` pulses were given apart from its
// parameters (no `items` in them).
MetaSections pulse_sequence_metadata_sections(const RunParams& p, std::size_t n_rows, const PulseReport* report,
                                              double skew_s, bool aborted, std::size_t n_collected,
                                              const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

class PulseSequenceThread : public PulseTrainThread {
    Q_OBJECT
public:
    // The pulses given as rows, shared with the tab that loaded them (the
    // parameters need no `items`).
    PulseSequenceThread(ChannelDrivers drivers, RunParams params,
                        std::shared_ptr<const SequenceRows> rows, QObject* parent = nullptr);

    // The rows played.
    const SequenceRows& rows() const { return *_rows; }

    // The mean channel skew (s; not a number when none was measured); set
    // only when the engine returned, like pulse_report. Read once the run
    // has ended.
    double skew_s;

signals:
    // After a train on which both channels pulsed: the mean skew in s.
    void channel_skew(double skew_s);

protected:
    void _run_impl() override;

private:
    std::shared_ptr<const SequenceRows> _rows;
};

// ---- The tab ----------------------------------------------------------------------------

// Source / Sense: the read channel's limit and range (sampling is the base's).
class PulseSequenceTab : public MeasurementTab, public SenseFields, public ReadFields {
    Q_OBJECT
public:
    // The sense-range choices in the order of cb_range; no value is auto
    // range. The same ranges as SenseFields', with AUTO left as it is in
    // every language (cb_range is marked as fixed text).
    static const page_parts::RangeOptions& RANGE_OPTIONS();
    // The save folder when le_dir is blank (and le_dir's first text).
    static std::string DEFAULT_SAVE_DIR();

    explicit PulseSequenceTab(LogPanel* log, QWidget* parent = nullptr);
    ~PulseSequenceTab() override;

    PulseSequenceThread* sequence_worker() const { return worker_as<PulseSequenceThread>(); }

    // Reads the file as the tab's sequence, shows its summary and logs one
    // line; a file that cannot be used drops the previous sequence, empties
    // the file field and the summary and is logged in red. Never throws.
    void load_sequence(const QString& path);
    // The save folder (le_dir, or the default when blank): where a remote
    // run's sequence file goes.
    using MeasurementTab::_save_folder;
    // Asks for a file (starting at the loaded file, the examples folder or
    // the save folder) and loads it; a cancelled dialog changes nothing.
    void on_load();
    // The open-file dialog (parent, title, starting place, filter); tests
    // replace it.
    static std::function<QString(QWidget*, const QString&, const QString&, const QString&)> open_file_dialog;

    // {"1": role of Ch. A, "2": role of Ch. B}.
    Record _roles() const;
    // Reads and checks the fields and the rows into the run's parameters;
    // throws the first refusal. Warnings go to the log after every check.
    RunParams _collect_params() override;
    // Stores the read; the curve reads it from there.
    void _on_point(const PointRecord& pt) override;
    // The run's curve (_curve) for a train of n_rows pulses, its markers
    // sized for that length, reading its points from _collected.
    void _new_curve(std::size_t n_rows);
    void _on_pace_warning(double requested_s, double achieved_s, qint64 late);
    void _on_skew(double skew_s);
    // The four files of the run, under one stem.
    void _save() override;

    // ---- Sequence ----
    QGroupBox* gb_seq = nullptr;
    QLineEdit* le_seq = nullptr;
    QPushButton* btn_load = nullptr;
    QTextEdit* txt_summary = nullptr;
    // The loaded sequence (empty: none) and the file it came from. A run
    // shares the rows it started with; a later load gives the tab new ones.
    const SequenceRows& items() const { return *_items; }
    std::shared_ptr<const SequenceRows> _items = std::make_shared<const SequenceRows>();
    std::optional<std::string> _seq_path;
    // ---- Defaults for columns the file omits ----
    QGroupBox* gb_pulse = nullptr;
    QLineEdit* le_width = nullptr;
    QLineEdit* le_interval = nullptr;
    // (and the read's settle and bias, ReadFields')
    // ---- Channels ----
    QGroupBox* gb_chan = nullptr;
    QComboBox* cb_read = nullptr;
    QComboBox* cb_role_a = nullptr;
    QComboBox* cb_role_b = nullptr;
    QLineEdit* le_other_v = nullptr;
    QLineEdit* le_other_cc = nullptr;
    // The run's reads in arrival order (the k-th is pulse k of the worker's
    // rows).
    PointRows<SequenceRead> _collected;
    // ---- Plot (the plotted series are the toggle's) ----
    QCustomPlot* plot = nullptr;
    LogAxisToggle* axis_i = nullptr;
    // The run's curve, which reads its points from _collected; none before
    // the first run.
    QCPCurve* _curve = nullptr;


protected:
    QString _label() const override { return QStringLiteral("Pulse sequence"); }
    // The read channel, and the other one unless it is Off.
    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    bool _has_points() const override { return !_collected.empty(); }
    std::vector<std::string> _csv_header() const override { return PULSE_SEQ_CSV_HEADER; }
    std::optional<CsvRow> _csv_row(const PointRecord& pt) const override { return sequence_csv_row(pt); }
    void _log_started(const RunParams& params) override;
    // The engine's and the run wrapper's messages, in red as they come.
    void _on_error(const QString& text) override;
    // Logged as sent, without a colour.
    void _on_info(const QString& text) override;
    // No done line: the last points drawn before the screenshot.
    void _log_done() override;

private:
    void _build_ui();
    // Whether the run under way has rows with their own intervals.
    bool _variable_interval = false;
};

}  // namespace tamso
