/*
 * Carries one measurement run from the Run press to the result files, with the tab-specific parts
 * left to virtual methods. on_run checks the save folder, the instrument and the fields, makes a
 * worker, connects its signals and starts it. Points then arrive through those signals and go both
 * to the tab's own handler and to a partial file on disk. When the worker finishes, _end_run
 * writes the final files and then removes or keeps the partial file, depending on whether the
 * points reached the disk. _running spans that whole road and is cleared just before
 * measurement_finished goes out, so a handler of that signal may start the next run.
 */
#include "gui/tabs/measurement_tab.hpp"

#include <QFileDialog>
#include <QGridLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "gui/base/data_place.hpp"
#include "gui/base/fit_label.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/gui_shot.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

const QString ORANGE = QStringLiteral("orange");
const QString RED = QStringLiteral("red");
const QString GREEN = QStringLiteral("#080");

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

MeasurementTab::MeasurementTab(LogPanel* log_panel, QWidget* parent) : QWidget(parent), log(log_panel) {
    // Points that arrive less often than once a second are written out a
    // second after they came, not only with the next point.
    _partial_timer = new QTimer(this);
    // Single shot, because _partial_point starts it again only when rows are waiting; an idle tab
    // has no timer firing.
    _partial_timer->setSingleShot(true);
    _partial_timer->setInterval(static_cast<int>(PartialFile::FLUSH_INTERVAL_S * 1000));
    connect(_partial_timer, &QTimer::timeout, this, [this] { _partial_flush(); });
}

// A worker still running is aborted and deleted once its thread has ended.
MeasurementTab::~MeasurementTab() = default;

QGroupBox* MeasurementTab::_build_save_box(const QString& default_name) {
    // Kept for _partial_point, which names its file before _save supplies a default name of its
    // own.
    _default_name = default_name.toStdString();
    gb_save = new QGroupBox(tamso::tr("Save"), this);
    gb_save->setObjectName(QStringLiteral("gb_save"));
    auto* grid = new QGridLayout(gb_save);
    grid->addWidget(new QLabel(tamso::tr("Directory:"), gb_save), 0, 0);
    le_dir = new QLineEdit(QString::fromStdString(default_save_dir()), gb_save);
    le_dir->setObjectName(QStringLiteral("le_dir"));
    grid->addWidget(le_dir, 0, 1);
    btn_browse = new QPushButton(tamso::tr("Browse..."), gb_save);
    btn_browse->setObjectName(QStringLiteral("btn_browse"));
    grid->addWidget(btn_browse, 0, 2);
    grid->addWidget(new QLabel(tamso::tr("Filename base:"), gb_save), 1, 0);
    le_name = new QLineEdit(default_name, gb_save);
    le_name->setObjectName(QStringLiteral("le_name"));
    grid->addWidget(le_name, 1, 1, 1, 2);
    cb_autosave = new QCheckBox(tamso::tr("Auto-save on completion"), gb_save);
    cb_autosave->setObjectName(QStringLiteral("cb_autosave"));
    cb_autosave->setChecked(true);
    grid->addWidget(cb_autosave, 2, 0, 1, 3);
    connect(btn_browse, &QPushButton::clicked, this, [this] { on_browse(); });
    return gb_save;
}

QHBoxLayout* MeasurementTab::_build_run_row() {
    auto* row = new QHBoxLayout;
    btn_run = new QPushButton(tamso::tr("Run"), this);
    btn_run->setObjectName(QStringLiteral("btn_run"));
    btn_abort = new QPushButton(tamso::tr("Abort"), this);
    btn_abort->setObjectName(QStringLiteral("btn_abort"));
    btn_abort->setEnabled(false);
    progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    lbl_status = new FitLabel(tamso::tr("Idle"));
    lbl_status->setObjectName(QStringLiteral("lbl_status"));
    row->addWidget(btn_run);
    row->addWidget(btn_abort);
    row->addWidget(progress, 1);
    row->addWidget(lbl_status->room());
    connect(btn_run, &QPushButton::clicked, this, [this] { on_run(); });
    connect(btn_abort, &QPushButton::clicked, this, [this] { on_abort(); });
    return row;
}

// The null test lets a tab without a Save box use the base as it is. An override that leaves out
// gb_save would leave the folder and name editable during a run.
std::vector<QWidget*> MeasurementTab::_form_widgets() const {
    std::vector<QWidget*> out;
    if (gb_save) out.push_back(gb_save);
    return out;
}

void MeasurementTab::_set_form_enabled(bool enabled) {
    for (QWidget* w : _form_widgets()) w->setEnabled(enabled);
    if (btn_run) btn_run->setEnabled(enabled);
}

// Asking to enable during a run leaves the form off and does not touch Abort, so the run can still
// be stopped. Asking to disable turns Abort off as well, even while a run is going. With a
// firmware requirement that is not met, a true argument is handled exactly like false.
void MeasurementTab::set_enabled(bool enabled) {
    enabled = enabled && _may_enable();
    _set_form_enabled(enabled && !_running);
    if (!enabled && btn_abort) btn_abort->setEnabled(false);
}

// The requirement must hold the new version before the enabling rule is applied, since _may_enable
// reads its answer from there.
void MeasurementTab::set_firmware(const std::optional<std::array<int, 3>>& fw) {
    if (!_firmware) return;
    _firmware->set(fw);
    _apply_enabled();
}

void MeasurementTab::_apply_enabled() { set_enabled(drivers[0] != nullptr); }

void MeasurementTab::set_drivers(const ChannelDrivers& d) {
    drivers = d;
    _apply_enabled();
}

// Changes the controls only, not _running. With false it leaves the form disabled on purpose:
// whether it may come back depends on the drivers, which _end_run looks at.
void MeasurementTab::_set_running(bool running) {
    if (running) _set_form_enabled(false);
    if (btn_abort) btn_abort->setEnabled(running);
    if (lbl_status) lbl_status->setText(running ? tamso::tr("Running...") : tamso::tr("Idle"));
}

void MeasurementTab::on_browse() {
    // The dialog keeps its history in Qt's own settings as it closes.
    place_qt_settings();
    const QString dir = QFileDialog::getExistingDirectory(this, tamso::tr("Save directory"), le_dir ? le_dir->text() : QString());
    // A cancelled dialog returns an empty string, and the typed folder then stays.
    if (!dir.isEmpty() && le_dir) le_dir->setText(dir);
}

// A "channel" that is present but not an integer also falls back to channel 1. on_run checks the
// result against the drivers, so a tab driving more channels has to override this.
std::vector<int> MeasurementTab::_channels_of(const RunParams& params) const {
    if (params.is_object() && params.contains("channel") && params["channel"].is_number_integer())
        return {params["channel"].get<int>()};
    return {1};
}

// Keys that are absent or hold another type are skipped without a placeholder, so positions in the
// result need not match positions in `keys`. Two keys naming the same channel give it twice.
std::vector<int> channels_named(const RunParams& params, std::initializer_list<const char*> keys) {
    std::vector<int> out;
    for (const char* key : keys)
        if (params.is_object() && params.contains(key) && params[key].is_number_integer())
            out.push_back(params[key].get<int>());
    return out;
}

std::vector<int> channel_and_gate_of(const RunParams& params) {
    std::vector<int> out{static_cast<int>(get_int(params, "channel", 1))};
    // With "channel" 2, "three_terminal" on and no "gate_channel", the result is {2, 2}: equal
    // channels are not merged or refused here.
    if (get_bool(params, "three_terminal", false)) out.push_back(static_cast<int>(get_int(params, "gate_channel", 2)));
    return out;
}

void MeasurementTab::_draw_last(LogAxisToggle* axis, QCustomPlot* plot) {
    // The waiting points have to be in the curves before the axes are fitted, or the last ones
    // could fall outside the range. The queued replot is drawn when control returns to the event
    // loop, and several requests before that become one.
    axis->flush();
    fit_axes(plot);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

// Reads the parameters held by the worker, not the fields, so edits made after the start do not
// change the answer. It still answers after the run has ended.
std::vector<int> MeasurementTab::channels_used() const {
    if (!_worker) return {};
    return _channels_of(_worker->params);
}

// Only stores the reason. on_run reads it right after emitting measurement_started, so the call
// must come from a handler that runs directly within that emit; a reason stored at another time is
// dropped by the next run.
void MeasurementTab::refuse_start(const QString& reason) { _refusal = reason; }

// Everything that can refuse the run by a check comes before _clear_for_run, so a refused press
// leaves the previous run's points and curves in place.
void MeasurementTab::on_run() {
    if (_running) return;
    RunParams params;
    const bool autosave = cb_autosave && cb_autosave->isChecked();
    std::string folder;
    try {
        // Where the points will go is settled before any output goes on:
        // a folder found unusable only at the end would lose the run. It is
        // settled before the fields too, whose warnings a refused run must
        // not log.
        if (autosave) {
            folder = _save_folder();
            if (const auto why = folder_problem(folder)) throw ValueError("cannot save into '" + folder + "': " + *why);
        }
    } catch (const std::exception& e) {
        log->append(_label() + QStringLiteral(" param error: ") + QString::fromStdString(e.what()),
                    QStringLiteral("red"));
        return;
    }
    // Asked after the folder check and before the fields are read, so a silent unit refuses the
    // run without any field warnings in the log.
    if (answering_check) {
        if (const auto refusal = answering_check()) {
            log->append(*refusal, QStringLiteral("red"));
            return;
        }
    }
    try {
        params = _collect_params();
        for (int ch : _channels_of(params)) {
            // The range test must come first, because ch - 1 indexes a two-element array: channel
            // 2 reads drivers[1], while 0 or 3 would read outside it.
            if (ch < 1 || ch > 2 || !drivers[static_cast<std::size_t>(ch - 1)])
                throw ValueError(ch_name(ch) + " is not connected");
        }
    } catch (const std::exception& e) {
        log->append(_label() + QStringLiteral(" param error: ") + QString::fromStdString(e.what()),
                    QStringLiteral("red"));
        return;
    }
    _clear_for_run();
    // A partial file left by the previous run was dealt with at its end.
    _partial_timer->stop();
    // Must be gone before the first new point, since _partial_point makes a file only when none is
    // held; otherwise the new rows would go into the old file.
    _partial.reset();
    _partial_reported = false;
    // Both conditions are needed: a tab whose header is empty keeps no partial file even with
    // auto-save on.
    _partial_dir = autosave && !_csv_header().empty() ? folder : std::string();
    // Separate from _partial_dir, which is emptied when the file cannot be made. This flag stays
    // true then, so the points go on being counted.
    _partial_wanted = !_partial_dir.empty();
    _partial_given = 0;
    // The previous worker may still be winding its thread down: its owner
    // lets it go when its thread has ended.
    MeasurementThread* w = _worker.adopt(_make_worker(drivers, std::move(params)));
    // With `this` as context, Qt runs the handler in the tab's thread, where widgets may be
    // touched, and drops the connection when the tab goes.
    connect(w, &MeasurementThread::point_ready, this, [this](const PointRecord& pt) {
        _on_point(pt);
        _partial_point(pt);
    });
    // Rows still waiting from the sweep before are written out now instead of waiting for the
    // timer.
    connect(w, &MeasurementThread::sweep_started, this, [this](int sweep) {
        _on_sweep_start(sweep);
        _partial_flush();
    });
    connect(w, &MeasurementThread::progress, this,
            [this](std::int64_t done, std::int64_t total) { _on_progress(done, total); });
    connect(w, &MeasurementThread::error_occurred, this, [this](const QString& text) {
        _on_error(text);
        _partial_flush();
    });
    connect(w, &MeasurementThread::info, this, [this](const QString& text) { _on_info(text); });
    // An earlier worker's finish may arrive after a new one was adopted. Comparing with the
    // current worker keeps that late signal from ending the new run.
    connect(w, &MeasurementThread::measurement_finished, this, [this, w] {
        if (w == _worker.get()) _on_done();
    });
    _running = true;
    // Cleared before the emit below, whose handlers may set it; clearing it afterwards would lose
    // their refusal.
    _refusal.reset();
    _set_running(true);
    _log_started(w->params);
    emit measurement_started();
    // Looked at before start(), so a refused run sends nothing from the worker. _end_run still
    // emits measurement_finished, which balances the measurement_started already sent.
    if (_refusal) {
        log->append(*_refusal, QStringLiteral("red"));
        _refusal.reset();
        // A run that never started: marked aborted, so nothing calls it complete.
        w->abort();
        _end_run(false);
        return;
    }
    // Started last, with all signals connected, so no early point is missed.
    w->start();
}

// Only passes the request on. The tab stays in its running state until the worker's finish signal
// reaches _on_done, and points collected so far are then saved as after a full run.
void MeasurementTab::on_abort() {
    if (!_running || !_worker) return;
    _worker->abort();
    log->append(QStringLiteral("Abort requested..."));
}

void MeasurementTab::_on_progress(std::int64_t done, std::int64_t total) {
    // Both always hold the latest point's progress and draw it at most once
    // a screen frame: the bar would otherwise repaint at every point.
    if (progress) {
        // A bar holds ints: very long runs are shown to scale.
        std::int64_t scale = 1;
        while (total / scale > std::numeric_limits<int>::max()) scale *= 2;
        // For a total of 3,000,000,000 the scale becomes 2, and the bar gets a maximum of
        // 1,500,000,000; 1,000,000,000 done is shown as 500,000,000. Dividing both by the same
        // scale keeps the proportion.
        draw_at_frame_rate(progress, [&] {
            progress->setMaximum(static_cast<int>(total / scale));
            progress->setValue(static_cast<int>(done / scale));
        });
    }
    if (lbl_status) {
        // For a total of 250 this makes " / 250" and "250 / 250", the latter being the longest
        // text the count reaches. Later points of the run reuse both strings.
        if (total != _status_total) {
            _status_total = total;
            _status_of = QStringLiteral(" / ") + QString::number(total);
            _status_widest = QString::number(total) + _status_of;
        }
        const QString text = QString::number(done) + _status_of;
        // A count that grows a digit would re-lay (and redraw) the whole tab.
        lbl_status->hold(_status_widest);
        draw_at_frame_rate(lbl_status, [&] { lbl_status->setText(text); });
    }
}

void MeasurementTab::_on_error(const QString& text) {
    log->append(_label() + QStringLiteral(" error:\n") + text, QStringLiteral("red"));
}

void MeasurementTab::_on_info(const QString& text) { log->append(text, QStringLiteral("#06c")); }

void MeasurementTab::_log(const std::string& text, const QString& colour) {
    log->append(QString::fromStdString(text), colour);
}

void MeasurementTab::_on_done() { _end_run(true); }

// `ran` is false for a run refused at its start: no done line and no save, only the controls, the
// partial file and the closing signal.
void MeasurementTab::_end_run(bool ran) {
    _set_running(false);
    // The drivers held now decide: a Disconnect during the run has handed
    // out empty ones before this end arrived.
    _set_form_enabled(drivers[0] != nullptr && _may_enable());
    bool keep_partial = false;
    if (ran) {
        _log_done();
        if (_partial) {
            _partial_timer->stop();
            // Finished before the save, so that a write error is already reported and the file is
            // complete should the save fail.
            _partial->finish();
            _partial_report();
        }
        if (cb_autosave && cb_autosave->isChecked() && _has_points()) {
            // _write_files sets this once the CSV is written. It is reset first, so a success of
            // an earlier save cannot let this run's partial file be deleted.
            _points_saved = false;
            _save();
            keep_partial = !_points_saved;
        }
    }
    // Comes after _save, which still needs _partial to tell the run's own file name from a foreign
    // one.
    _partial_end(keep_partial);
    // Until here on_run returns at once, even though the Run button is already enabled. Clearing
    // it before the emit is what lets a handler start the next run.
    _running = false;
    emit measurement_finished();
}

// Empty before the first run. The texts come from the latest worker, so a tab should read them
// while saving, before another run replaces it.
MetaItems MeasurementTab::_run_end_items() const {
    MetaItems items;
    if (!_worker) return items;
    if (const auto failure = _worker->failure()) items.emplace_back("ended by", *failure);
    const auto unconfirmed = _worker->outputs_unconfirmed();
    if (!unconfirmed.empty()) {
        std::string text;
        for (const auto& line : unconfirmed) {
            std::string l = line;
            const std::string sign = "⚠ ";
            // Only a sign at the very start is cut, by its length in bytes since it is a
            // multi-byte character. Lines "⚠ A" and "⚠ B" become the single text "A; B".
            if (l.rfind(sign, 0) == 0) l.erase(0, sign.size());
            text += (text.empty() ? "" : "; ") + l;
        }
        items.emplace_back("teardown", text);
    }
    if (const auto note = run_errors_note(_worker->firmware_errors())) items.emplace_back("firmware errors", *note);
    return items;
}

// ---- The partial file ---------------------------------------------------------------------

void MeasurementTab::_partial_point(const PointRecord& pt) {
    if (!_partial_wanted) return;
    if (!_partial && !_partial_dir.empty()) {
        // Made with the first point: a run without points leaves nothing.
        try {
            const std::string name = le_name ? le_name->text().trimmed().toStdString() : std::string();
            NewFile file = create_partial_file(_partial_dir, timestamped_basename(name.empty() ? _default_name : name));
            _partial = std::make_unique<PartialFile>(std::move(file), csv_record_text(_csv_header()));
        } catch (const std::exception& e) {
            // An empty folder stops further attempts, so a failure is logged once and not at every
            // point.
            _partial_dir.clear();
            log->append(QStringLiteral("Partial file not written: ") + q(e.what()), ORANGE);
        }
    }
    // Points without a row are neither written nor counted, so the loss message compares rows with
    // rows.
    const auto row = _csv_row(pt);
    if (!row) return;
    // Counted also without a file: the end of a failed save says how many
    // points were lost.
    ++_partial_given;
    if (!_partial) return;
    _partial->add(csv_row_text(*row));
    _partial_report();
    // A running timer is not restarted. Points arriving steadily would otherwise push the flush
    // ahead of them, and the oldest waiting row could stay in memory for long.
    if (_partial->pending() && !_partial_timer->isActive()) _partial_timer->start();
}

void MeasurementTab::_partial_flush() {
    if (!_partial) return;
    _partial->flush();
    _partial_report();
}

void MeasurementTab::_partial_report() {
    // One line per run is enough: this is called after every added row, and the error may still
    // stand each time. on_run clears the flag.
    if (!_partial || _partial_reported || !_partial->error()) return;
    _partial_reported = true;
    log->append(QStringLiteral("Partial file not written: ") + q(*_partial->error()), ORANGE);
}

void MeasurementTab::_partial_end(bool keep) {
    _partial_timer->stop();
    // Without a file there is still something to say when the save failed and rows were given:
    // they are lost. In the other cases without a file nothing is left to do.
    if (!_partial && !(keep && _partial_given > 0)) return;
    if (keep) {
        std::size_t held = 0;
        if (_partial) {
            _partial->finish();
            // Taking an error code keeps a failed lookup from throwing; it then counts as no file.
            // A file removed during the run thus holds 0 rows, whatever number was written to it.
            std::error_code ec;
            if (fs::exists(fs::symlink_status(_partial->path(), ec))) held = _partial->rows();
        }
        // With 100 rows given, 100 held are reported as kept, 0 as lost, and 60 as "Only 60" with
        // the other 40 not saved. Without a file `held` is 0 and the count is above 0, so the
        // branches that read _partial's path are not reached.
        if (held >= _partial_given) {
            log->append(QStringLiteral("The points are kept in ") + q(_partial->path()), ORANGE);
        } else if (held == 0) {
            log->append(QStringLiteral("None of the run's ") + QString::number(_partial_given) +
                            QStringLiteral(" points were saved"),
                        RED);
        } else {
            log->append(QStringLiteral("Only ") + QString::number(held) + QStringLiteral(" of the run's ") +
                            QString::number(_partial_given) + QStringLiteral(" points are kept, in ") +
                            q(_partial->path()) + QStringLiteral("; the other ") +
                            QString::number(_partial_given - held) + QStringLiteral(" were not saved"),
                        RED);
        }
    } else if (_partial) {
        _partial->remove();
    }
    _partial.reset();
}

void MeasurementTab::_log_side_not_saved(const std::vector<SideFile>& side) {
    for (const auto& f : side)
        if (!f.lost.empty()) log->append(q(f.lost), RED);
}

// ---- Result files -------------------------------------------------------------------------

std::string MeasurementTab::_save_folder() const {
    const std::string dir = le_dir ? le_dir->text().trimmed().toStdString() : std::string();
    return dir.empty() ? default_save_dir() : dir;
}

MeasurementTab::ResultPaths MeasurementTab::_result_paths(const std::string& default_name) const {
    ResultPaths p;
    const std::string name = le_name ? le_name->text().trimmed().toStdString() : std::string();
    p.dir = _save_folder();
    // The run's own partial file is about to give way to these files.
    const std::string own =
        _partial && _partial_dir == p.dir ? fs::path(_partial->path()).filename().string() : std::string();
    // The time stamp is taken at the save, so the stem can differ from that of the partial file,
    // which was stamped at the first point.
    p.stem = unique_stem(p.dir, timestamped_basename(name.empty() ? default_name : name), own);
    p.base = (fs::path(p.dir) / p.stem).string();
    return p;
}

bool MeasurementTab::_write_result_files(const ResultPaths& paths, const std::vector<std::string>& header,
                                         const CsvRows& rows, const std::string& title,
                                         const MetaSections& sections, const std::vector<SideFile>& side) {
    // A non-null sections pointer is what tells _write_files that metadata is to be written; the
    // error text is then unused.
    return _write_files(paths, header, rows, title, &sections, {}, side);
}

void MeasurementTab::_write_points_only(const ResultPaths& paths, const std::vector<std::string>& header,
                                        const CsvRows& rows, const std::string& md_error,
                                        const std::vector<SideFile>& side) {
    _write_files(paths, header, rows, {}, nullptr, md_error, side);
}

void MeasurementTab::_lay_out_page(std::initializer_list<QWidget*> groups, QLayout* plots, QHBoxLayout* run_row) {
    auto* left = new QVBoxLayout;
    for (QWidget* g : groups) left->addWidget(g);
    // Takes up the spare height, so the groups stay together at the top of the column.
    left->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(scroll_column(left), 0);
    top->addLayout(plots, 1);
    // Installs itself as the tab's layout. A widget holds one layout, so a tab calls this once.
    auto* page = new QVBoxLayout(this);
    page->addLayout(top, 1);
    page->addLayout(run_row);
}

void MeasurementTab::_save_run(const std::string& default_name, const std::vector<std::string>& header,
                               const CsvRows& rows, const std::string& title,
                               const std::function<MetaSections()>& sections, const std::vector<SideFile>& side) {
    const ResultPaths paths = _result_paths(default_name);
    MetaSections made;
    try {
        // Only the making of the metadata is inside the try. A failure of the writing that follows
        // is handled in _write_files and must not lead to a second CSV.
        made = sections();
    } catch (const std::exception& e) {
        _write_points_only(paths, header, rows, e.what(), side);
        return;
    }
    _write_result_files(paths, header, rows, title, made, side);
}

// Tries each folder until one takes the CSV, then makes the rest beside it. The return value
// speaks for CSV and metadata together, so false does not mean that the points are lost;
// _points_saved tells that.
bool MeasurementTab::_write_files(const ResultPaths& paths, const std::vector<std::string>& header,
                                  const CsvRows& rows, const std::string& title,
                                  const MetaSections* sections, const std::string& md_error,
                                  const std::vector<SideFile>& side) {
    // The folder asked for, then the per-user folder.
    std::vector<std::string> folders{paths.dir};
    std::string refused;
    const auto user = user_save_dir(&refused);
    const std::string fallback = user ? *user : user_data_dir();
    // When the folder asked for already is the per-user folder, it is tried once, not twice.
    if (fallback != paths.dir && user) folders.push_back(fallback);
    std::optional<ClaimedFiles> files;
    std::vector<std::string> failures;
    for (const auto& folder : folders) {
        try {
            const std::string own = _partial && _partial_dir == folder
                                        ? fs::path(_partial->path()).filename().string()
                                        : std::string();
            // The order fixes the indices used below: 0 CSV, 1 metadata, 2 screenshot, then side
            // file k at 3 + k. Two side files therefore sit at 3 and 4.
            std::vector<std::string> suffixes{".csv", ".md", ".jpg"};
            for (const auto& f : side) suffixes.push_back(f.suffix);
            ClaimedFiles c = claim_files(folder, paths.stem, suffixes, own);
            try {
                write_csv_rows(c.files[0], header, rows);
            } catch (...) {
                // The names were claimed as one set, so a failed CSV gives them all up. The
                // rethrow lets the outer handler note the reason and the loop go on to the next
                // folder.
                for (auto& f : c.files) f.discard();
                throw;
            }
            files = std::move(c);
            break;
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    }
    // A per-user folder the walk refused is named with why.
    if (!files && !user && fallback != paths.dir) failures.push_back(refused);
    if (!files) {
        // failures.front() belongs to the folder asked for, because it is tried first; a second
        // entry concerns the per-user folder.
        QString text = QStringLiteral("CSV save failed: ") + q(failures.front());
        if (failures.size() > 1) text += QStringLiteral("; fall-back folder '") + q(fallback) + QStringLiteral("': ") + q(failures[1]);
        log->append(text, RED);
        _log_side_not_saved(side);
        return false;
    }
    // Set as soon as the CSV is written, so a later metadata failure does not keep the partial
    // file as well.
    _points_saved = true;
    NewFile& csv = files->files[0];
    NewFile& md = files->files[1];
    NewFile& jpg = files->files[2];
    if (files->dir != paths.dir)
        log->append(QStringLiteral("Could not save into '") + q(paths.dir) + QStringLiteral("' (") + q(failures.front()) +
                        QStringLiteral("): saved into the fall-back folder '") + q(files->dir) +
                        QStringLiteral("' instead"),
                    ORANGE);
    std::optional<std::string> md_failure;
    if (!sections) {
        md_failure = md_error;
        for (std::size_t k = 0; k < side.size(); ++k) files->files[3 + k].discard();
        _log_side_not_saved(side);
    } else {
        // A copy, since side files may change the sections while the caller's stay const. They run
        // before write_metadata so that what they put in, such as a file name, reaches the
        // metadata file.
        MetaSections named = *sections;
        for (std::size_t k = 0; k < side.size(); ++k) {
            NewFile& f = files->files[3 + k];
            if (!side[k].write(f, named)) f.discard();
        }
        try {
            write_metadata(md, title, named);
        } catch (const std::exception& e) {
            md_failure = e.what();
        }
    }
    if (md_failure) {
        // Side files already written stay beside the CSV; only the unfinished metadata and the
        // unused screenshot file go.
        md.discard();
        jpg.discard();
        log->append(QStringLiteral("MD save failed: ") + q(*md_failure), RED);
        // The points are on disk: say where.
        log->append(QStringLiteral("Saved: ") + q(csv.path()), GREEN);
        return false;
    }
    log->append(QStringLiteral("Saved: ") + q(csv.path()), GREEN);
    if (save_screenshot_to(window(), jpg)) {
        if (_announce_screenshot) log->append(QStringLiteral("Saved: ") + q(jpg.path()), GREEN);
    } else {
        jpg.discard();
        if (_announce_screenshot) log->append(QStringLiteral("Screenshot not saved (data is safe)"), ORANGE);
    }
    // Also reached without a screenshot, which does not count as a failed save.
    return true;
}

MeasurementTab::SideFile MeasurementTab::_pulse_record_file(const PulseReport* report, PulseReport* drop) const {
    std::string lost;
    if (report && !report->steps.empty())
        lost = "The per-pulse record of " + std::to_string(report->steps.size()) + " pulses was not saved";
    // The returned function holds plain pointers, so the report must outlive the save. `lost` is a
    // finished string: for 3 pulses, "The per-pulse record of 3 pulses was not saved".
    return {"_pulses.csv", [panel = log, report, drop](NewFile& file, MetaSections& md) {
                // The pulses' rows straight from the report, one at a time:
                // a train of millions of pulses never has them all built.
                if (!report || report->steps.empty()) return false;
                // Taken before `drop` empties the steps, which may be the same report; the log
                // line below still needs the number.
                const std::size_t n = report->steps.size();
                try {
                    write_csv_rows(file, report->header(),
                              CsvRows(n, [report](std::size_t k) { return report->steps[k].cells(); }));
                } catch (const std::exception& e) {
                    if (drop) drop->steps = StepRows();
                    panel->append(QStringLiteral("Pulse record save failed: ") + q(e.what()), ORANGE);
                    return false;
                }
                if (drop) drop->steps = StepRows();
                panel->append(QStringLiteral("Saved: ") + q(file.path()) + QStringLiteral("  (") +
                                  QString::number(n) + QStringLiteral(" pulses)"),
                              GREEN);
                const std::string name = fs::path(file.path()).filename().string();
                // Replaces the value of existing "Pulse record" items and adds none, so the caller
                // has to put the item into its sections for the name to appear.
                for (auto& section : md)
                    for (auto& item : section.items)
                        if (item.first == "Pulse record") item.second = name;
                return true;
            },
            lost};
}

}  // namespace tamso
