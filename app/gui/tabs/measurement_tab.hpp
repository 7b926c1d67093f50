// What every measurement tab offers the window and the remote runner, and
// what they share: the Save box, the run row (Run, Abort, progress, status),
// the road of one run (parameters, worker, signals, started line, start,
// end, save) and the result files under one stem.
//
// A tab supplies its own fields, its parameter record, its worker, its
// point handling and its file contents; the base keeps the run's order and
// its rules:
// - one tab-level running flag decides whether Run is ignored (never the
//   worker's isRunning: the worker's finished signal goes out while its
//   thread is still winding down, so a Run chained on the tab's
//   measurement_finished must start);
// - Run and the fields are enabled only with a channel-1 driver and no run;
// - a selected channel without a driver is a parameter error;
// - a previous worker is kept until its thread has ended (its WorkerOwner).
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/csv_rows.hpp"
#include "framework/file_io.hpp"
#include "gui/base/data_place.hpp"
#include "gui/base/fit_label.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/worker_owner.hpp"
#include "pulse/mem_common.hpp"

class QCustomPlot;

namespace tamso {

// The parts a tab's page is built from: every field a named member (its
// object name is how tests and the remote runner write it).
namespace page_parts {

template <class W>
W* named(W* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}
// A field holding `text`, narrow unless asked otherwise.
inline QLineEdit* line_edit(const char* name, const char* text, bool narrow = true) {
    auto* le = named(new QLineEdit(QString::fromUtf8(text)), name);
    if (narrow) le->setMaximumWidth(80);
    return le;
}
// A caption, in the operator's language.
inline QLabel* label(const char* text) { return new QLabel(tamso::tr(text)); }
// A unit or symbol, shown as written.
inline QLabel* unit(const char* text) { return new QLabel(QString::fromUtf8(text)); }
// A quantity or unit written as the instrument's terms in every language,
// marked so that the check of the translation table passes it by.
inline QLabel* plain(const char* text) {
    QLabel* l = unit(text);
    l->setProperty(FIXED_TEXT_PROPERTY, true);
    return l;
}

}  // namespace page_parts

class LogAxisToggle;
class LogPanel;
class SamplingControls;

// The channels of a run's record under `keys`, in that order, each that the
// record holds as a whole number.
std::vector<int> channels_named(const RunParams& params, std::initializer_list<const char*> keys);
// The channels of a one-channel run with an optional gate: "channel" (1
// when absent), then "gate_channel" (2 when absent) when "three_terminal" is on.
std::vector<int> channel_and_gate_of(const RunParams& params);

// What a tab that works only from some firmware on is gated by: it keeps the
// connected unit's version and says whether the tab may be enabled.
class FirmwareRequirement {
public:
    virtual ~FirmwareRequirement() = default;
    virtual void set(const std::optional<std::array<int, 3>>& fw) = 0;
    virtual bool ok() const = 0;
};

class MeasurementTab : public QWidget {
    Q_OBJECT
public:
    explicit MeasurementTab(LogPanel* log, QWidget* parent = nullptr);
    ~MeasurementTab() override;

    // Starts a run from the tab's fields; silent while a run is going. With
    // auto-save on, a save folder that cannot take files refuses the run as
    // a parameter error before anything is sent.
    virtual void on_run();
    // Asks the running worker to stop and says so; nothing without a run.
    virtual void on_abort();
    // Keeps the drivers and enables the tab exactly when channel 1 is present
    // and no run is going.
    virtual void set_drivers(const ChannelDrivers& drivers);
    // Fields, Save box and Run; Run and the fields never while a run is going,
    // nor while _may_enable says no (a tab gated on firmware: a unit too old
    // for it keeps everything off). Disabling also disables Abort.
    virtual void set_enabled(bool enabled);
    // The connected firmware version (none: unknown or not connected). A tab
    // gated on firmware (_require_firmware) hands it to its requirement and
    // applies the enabling rule again; any other tab ignores it.
    virtual void set_firmware(const std::optional<std::array<int, 3>>& fw);
    // Opens the folder chooser for the save directory.
    void on_browse();

    // The worker of the latest run (kept after it ends), or none before the first run.
    MeasurementThread* worker() const { return _worker.get(); }
    // The same as the tab's own worker type, which the tab's runs are made as.
    template <class Worker>
    Worker* worker_as() const {
        return static_cast<Worker*>(worker());
    }
    bool running() const { return _running; }
    // The channels the latest run's parameters name (read by the live readout).
    std::vector<int> channels_used() const;

    // Refuses the run that is starting, from a handler of measurement_started:
    // the worker is not started, `reason` is logged in red and the run ends
    // at once (measurement_finished follows).
    void refuse_start(const QString& reason);

    // Set by the window: asked first by every Run press. A text refuses the
    // run at once (logged in red, nothing started); none lets it go on. The
    // window uses it to ask a unit it has seen go silent whether it answers
    // again, before a run is sent into it.
    std::function<std::optional<QString>()> answering_check;

    LogPanel* log;
    ChannelDrivers drivers{};
    SamplingControls* sampling = nullptr;

    QGroupBox* gb_save = nullptr;
    QLineEdit* le_dir = nullptr;
    QPushButton* btn_browse = nullptr;
    QLineEdit* le_name = nullptr;
    QCheckBox* cb_autosave = nullptr;
    QPushButton* btn_run = nullptr;
    QPushButton* btn_abort = nullptr;
    QProgressBar* progress = nullptr;
    FitLabel* lbl_status = nullptr;

signals:
    void measurement_started();
    void measurement_finished();

protected:
    // A line of the run in the log panel, in `colour` (none: the panel's own).
    void _log(const std::string& text, const QString& colour = QString());

    // ---- Building blocks ----
    // The Save box: Directory (default_save_dir()), Browse, Filename base
    // (default_name), Auto-save (checked).
    QGroupBox* _build_save_box(const QString& default_name);
    // Run, Abort (disabled), the progress bar (stretch 1), the status "Idle".
    QHBoxLayout* _build_run_row();
    // The page: the groups in a scrolling column on the left, `plots` beside
    // them taking the width left, the run row below.
    void _lay_out_page(std::initializer_list<QWidget*> groups, QLayout* plots, QHBoxLayout* run_row);
    // At a run's end, before the screenshot: the points still waiting for
    // their frame drawn and the plot's axes fitted to them.
    static void _draw_last(LogAxisToggle* axis, QCustomPlot* plot);

    // ---- What each tab supplies ----
    // The measurement's name in its log lines ("I-V" for "I-V param error: ").
    virtual QString _label() const = 0;
    // Reads and checks the fields; throws on a refused field (the message
    // is logged after "<label> param error: ").
    virtual RunParams _collect_params() = 0;
    // The channels a run of these parameters drives; by default the "channel"
    // key (1 when absent).
    virtual std::vector<int> _channels_of(const RunParams& params) const;
    virtual std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) = 0;
    // The widgets disabled during a run and without an instrument (besides Run).
    virtual std::vector<QWidget*> _form_widgets() const;
    // Extra condition for enabling the tab: by default that the firmware
    // requirement, if the tab has one, is met.
    virtual bool _may_enable() const { return !_firmware || _firmware->ok(); }
    // Gates the tab on `requirement` (kept by the tab, alive as long as it).
    void _require_firmware(FirmwareRequirement& requirement) { _firmware = &requirement; }
    // Before the worker is made: forget the previous run's points and curves.
    virtual void _clear_for_run() {}
    // The started line(s), after the tab is set to running.
    virtual void _log_started(const RunParams& params) { (void)params; }
    virtual void _on_point(const PointRecord& pt) { (void)pt; }
    virtual void _on_sweep_start(int sweep) { (void)sweep; }
    virtual void _on_progress(std::int64_t done, std::int64_t total);
    // The status count's total, its " / total" and its widest text, made
    // again only when the total changes.
    std::int64_t _status_total = -1;
    QString _status_of, _status_widest;
    // "<label> error:", a line break and the text, in red.
    virtual void _on_error(const QString& text);
    // An information line of the run, in "#06c".
    virtual void _on_info(const QString& text);
    // The done line(s) after a run that ran.
    virtual void _log_done() {}
    virtual bool _has_points() const = 0;
    // Writes the run's files (called with auto-save on and points collected).
    virtual void _save() {}
    // The CSV header of the run's partial file, which holds its points while
    // it runs (auto-save on); empty: the tab keeps no partial file.
    virtual std::vector<std::string> _csv_header() const { return {}; }
    // The partial file's CSV row of one point as it arrives (no value: none).
    virtual std::optional<CsvRow> _csv_row(const PointRecord& pt) const {
        (void)pt;
        return std::nullopt;
    }
    // The Points items that say how the run ended, for the metadata: "ended
    // by" with the failure that stopped the run, "teardown" with the
    // channels whose output could not be confirmed off; none after a run
    // that ended as it should.
    MetaItems _run_end_items() const;

    // ---- Result files ----
    struct ResultPaths {
        std::string dir;
        std::string stem;
        std::string base;  // dir / stem
        std::string csv() const { return base + ".csv"; }
        std::string md() const { return base + ".md"; }
        std::string jpg() const { return base + ".jpg"; }
    };
    // The save folder: le_dir, or default_save_dir() when blank.
    std::string _save_folder() const;
    // The directory (_save_folder()) and one unique stem for all of a run's
    // files (le_name, or default_name when blank).
    ResultPaths _result_paths(const std::string& default_name) const;
    // CSV, metadata, "Saved: " CSV, screenshot and "Saved: " JPG, in this
    // order, each file made new (never through a link or over a file; a
    // name taken moves the stem on). A CSV that cannot be written in the
    // folder goes with its files into the per-user folder (user_save_dir),
    // said in orange; when that fails too, "CSV save failed: " in red ends
    // the save, followed by the `lost` line of each side file. A failed
    // metadata write is logged, the CSV already on disk
    // is still announced and no screenshot is taken. True when the CSV and
    // the metadata were written.
    // A file of the run beside the CSV, on the stem and in the folder the
    // CSV went to, made after the CSV and before the metadata, which may
    // name it: `write` fills the new file and may change the sections; it
    // returns false when it wrote nothing (the file is then removed) and
    // never throws. A failed metadata write leaves it on disk with the CSV.
    // `lost` is the line that says what the file holds was not saved, for
    // a save that could not write it ("The 3 PPF values were not saved");
    // empty: it would hold nothing.
    struct SideFile {
        std::string suffix;
        std::function<bool(NewFile& file, MetaSections& sections)> write;
        std::string lost;
    };
    bool _write_result_files(const ResultPaths& paths, const std::vector<std::string>& header,
                             const CsvRows& rows, const std::string& title,
                             const MetaSections& sections, const std::vector<SideFile>& side = {});
    // The per-pulse record of a pulsed run as a side file ("_pulses.csv"),
    // written row by row from the report, with save_pulse_record's log lines
    // in the log panel, and its file name put in the metadata's "Pulse
    // record" item once written. With `drop` (the report itself), the
    // report's rows are let go as soon as the record is written, or could
    // not be: nothing reads them again, and the screenshot that follows is
    // the save's largest moment.
    SideFile _pulse_record_file(const PulseReport* report, PulseReport* drop = nullptr) const;
    // The CSV alone, for metadata that could not be made: written as above,
    // then "MD save failed: " + md_error and the CSV's "Saved: " line.
    void _write_points_only(const ResultPaths& paths, const std::vector<std::string>& header,
                            const CsvRows& rows, const std::string& md_error,
                            const std::vector<SideFile>& side = {});
    // A run's save: its files under one stem (default_name when le_name is
    // blank), the metadata from `sections`. Metadata that cannot be made
    // (`sections` throws) fails the metadata, never the points: the CSV is
    // then written alone (_write_points_only). Else as _write_result_files.
    void _save_run(const std::string& default_name, const std::vector<std::string>& header, const CsvRows& rows,
                   const std::string& title, const std::function<MetaSections()>& sections,
                   const std::vector<SideFile>& side = {});

    // Running state of the tab's own controls.
    void _set_running(bool running);

    // Whether a save names the screenshot in the log ("Saved: " or the
    // orange line when it could not be taken); a tab that keeps the
    // screenshot out of its log sets it false.
    bool _announce_screenshot = true;

private:
    void _on_done();
    void _end_run(bool ran);
    void _apply_enabled();
    void _set_form_enabled(bool enabled);
    bool _write_files(const ResultPaths& paths, const std::vector<std::string>& header,
                      const CsvRows& rows, const std::string& title, const MetaSections* sections,
                      const std::string& md_error, const std::vector<SideFile>& side = {});
    // ---- The partial file ----
    void _partial_point(const PointRecord& pt);
    void _partial_flush();
    void _partial_report();
    // After the save: removed when the points are in the final files or
    // there was nothing to save, else kept, and the log says how many of
    // the run's points it holds.
    void _partial_end(bool keep);
    // One red line for each side file that holds something and was not saved.
    void _log_side_not_saved(const std::vector<SideFile>& side);

    WorkerOwner<MeasurementThread> _worker;
    bool _running = false;
    std::optional<QString> _refusal;
    std::string _default_name;
    // Where this run's partial file goes (empty: none), and the file once
    // the first point has come.
    std::string _partial_dir;
    std::unique_ptr<PartialFile> _partial;
    // Whether this run's points go to a partial file (auto-save on), and
    // how many rows it was given (also those a failed write lost).
    bool _partial_wanted = false;
    std::size_t _partial_given = 0;
    bool _partial_reported = false;
    QTimer* _partial_timer = nullptr;
    // Whether the latest save put the points on disk.
    bool _points_saved = false;
    FirmwareRequirement* _firmware = nullptr;
};

// How a tab that queries the instrument from the window's thread shares the
// port with the window's own users of it. Every hook may be empty (a tab
// built without a window): the call then goes straight to the driver.
struct PortAccess {
    // While the idle poll holds the port: true when `again` was put off
    // until the poll has ended (the caller returns and does nothing now).
    std::function<bool(std::function<void()> again)> hold_for_poll;
    // Before a query: once the instrument has let a query go unanswered, one
    // short probe must be answered first; throws when it is not.
    std::function<void()> check_answering;
    // A failure met by a call: a port that is gone disconnects the window
    // (after the caller has ended).
    std::function<void(const std::exception&)> failed;
};

// The Debug tab's part that the window's lock-out uses.
class DebugTabBase : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Set by the window once the tab is built.
    PortAccess port_access;
    // Stops both channels' auto-read timers; which were running, channel 1 first.
    virtual std::array<bool, 2> suspend_auto_read() = 0;
    // Restarts each timer that was running, whose Auto box is still ticked
    // and whose channel has a driver.
    virtual void resume_auto_read(std::array<bool, 2> was) = 0;
    // At a run's end, before resume_auto_read: the channels whose output the
    // run's teardown turned off and saw off, channel 1 first.
    virtual void outputs_turned_off_by_run(std::array<bool, 2> off) = 0;
    virtual void set_drivers(const ChannelDrivers& drivers) = 0;
};

}  // namespace tamso
