/*
 * Takes a run from the button to the saved files. on_run() checks the parameters, adopts a worker,
 * connects its signals and announces the start, which a receiver may still refuse. The worker's
 * signals then feed the log, the progress display and the points, and its end leads through
 * _end_run() to the optional save and the tab's own measurement_finished. _running covers that
 * whole stretch, saving included, and keeps set_enabled() from unlocking the form meanwhile.
 */
#include "gui/measurement_tab.hpp"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/errors.hpp"
#include "gui/diagnostics.hpp"
#include "gui/frame_gate.hpp"
#include "gui/gui_shot.hpp"
#include "gui/i18n.hpp"
#include "gui/ui.hpp"

namespace tamso {

namespace fs = std::filesystem;

// Prefers a data directory beside the application's own: /opt/x/app gives /opt/x/data. Where that
// is not writable it falls back to the user's generic data location, or to the home directory if
// Qt knows none.
std::string default_save_dir() {
    const fs::path beside = fs::absolute(fs::path(app_dir())).parent_path() / "data";
    if (_is_writable(beside.string())) return beside.string();
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::homePath();
    return (fs::path(base.toStdString()) / "TamsoIVVantor" / "data").string();
}


MeasurementTab::MeasurementTab(LogPanel* log_panel, QWidget* parent) : QWidget(parent), log(log_panel) {}

// A worker still running is aborted and deleted once its thread has ended.
MeasurementTab::~MeasurementTab() = default;

QGroupBox* MeasurementTab::_build_save_box(const QString& default_name) {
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
    lbl_status = new QLabel(tamso::tr("Idle"), this);
    lbl_status->setObjectName(QStringLiteral("lbl_status"));
    // Otherwise QLabel guesses the format and would render text that looks like markup.
    lbl_status->setTextFormat(Qt::PlainText);
    row->addWidget(btn_run);
    row->addWidget(btn_abort);
    row->addWidget(progress, 1);
    row->addWidget(lbl_status);
    connect(btn_run, &QPushButton::clicked, this, [this] { on_run(); });
    connect(btn_abort, &QPushButton::clicked, this, [this] { on_abort(); });
    return row;
}

std::vector<QWidget*> MeasurementTab::_form_widgets() const {
    std::vector<QWidget*> out;
    if (gb_save) out.push_back(gb_save);
    return out;
}

void MeasurementTab::_set_form_enabled(bool enabled) {
    for (QWidget* w : _form_widgets()) w->setEnabled(enabled);
    if (btn_run) btn_run->setEnabled(enabled);
}

// New drivers arriving during a run cannot unlock the form, while disabling takes effect at any
// time and takes Abort away too. Enabling does not bring Abort back; _set_running() does.
void MeasurementTab::set_enabled(bool enabled) {
    _set_form_enabled(enabled && !_running);
    if (!enabled && btn_abort) btn_abort->setEnabled(false);
}

void MeasurementTab::_apply_enabled() { set_enabled(drivers[0] != nullptr && _may_enable()); }

void MeasurementTab::set_drivers(const ChannelDrivers& d) {
    drivers = d;
    _apply_enabled();
}

// Passing false leaves the form locked: _end_run() decides about it separately.
void MeasurementTab::_set_running(bool running) {
    if (running) _set_form_enabled(false);
    if (btn_abort) btn_abort->setEnabled(running);
    if (lbl_status) lbl_status->setText(running ? tamso::tr("Running...") : tamso::tr("Idle"));
}

void MeasurementTab::on_browse() {
    const QString dir = QFileDialog::getExistingDirectory(this, tamso::tr("Save directory"), le_dir ? le_dir->text() : QString());
    if (!dir.isEmpty() && le_dir) le_dir->setText(dir);
}

// {"channel": 2} gives {2}; a missing or non-integer channel counts as channel 1.
std::vector<int> MeasurementTab::_channels_of(const RunParams& params) const {
    if (params.is_object() && params.contains("channel") && params["channel"].is_number_integer())
        return {params["channel"].get<int>()};
    return {1};
}

// The owner keeps its worker after the end, so this goes on naming the last run's channels until
// another worker is adopted or it is released.
std::vector<int> MeasurementTab::channels_used() const {
    if (!_worker) return {};
    return _channels_of(_worker->params);
}

// Works only from a receiver of measurement_started: on_run() clears the reason just before that
// signal and reads it just after.
void MeasurementTab::refuse_start(const QString& reason) { _refusal = reason; }

void MeasurementTab::on_run() {
    if (_running) return;
    RunParams params;
    try {
        params = _collect_params();
        // Channels count from 1 and drivers from 0, so channel 2 needs drivers[1]. Checking before
        // _clear_for_run() and adopt() means a rejected start keeps the previous worker.
        for (int ch : _channels_of(params)) {
            if (ch < 1 || ch > 2 || !drivers[static_cast<std::size_t>(ch - 1)])
                throw ValueError(ch_name(ch) + " is not connected");
        }
    } catch (const std::exception& e) {
        log->append(_label() + QStringLiteral(" param error: ") + QString::fromStdString(e.what()),
                    QStringLiteral("red"));
        return;
    }
    _clear_for_run();
    // The previous worker may still be winding its thread down: its owner
    // lets it go when its thread has ended.
    MeasurementThread* w = _worker.adopt(_make_worker(drivers, std::move(params)));
    connect(w, &MeasurementThread::point_ready, this, [this](const PointRecord& pt) { _on_point(pt); });
    connect(w, &MeasurementThread::sweep_started, this, [this](int sweep) { _on_sweep_start(sweep); });
    connect(w, &MeasurementThread::progress, this,
            [this](std::int64_t done, std::int64_t total) { _on_progress(done, total); });
    connect(w, &MeasurementThread::error_occurred, this, [this](const QString& text) { _on_error(text); });
    connect(w, &MeasurementThread::info, this, [this](const QString& text) { log->append(text, QStringLiteral("#06c")); });
    connect(w, &MeasurementThread::measurement_finished, this, [this, w] {
        // An end delivered after another worker was adopted would otherwise close that one's run.
        // The captured pointer is only compared, not dereferenced.
        if (w == _worker.get()) _on_done();
    });
    // Set before measurement_started, so a receiver that comes back into on_run() returns at once.
    _running = true;
    _refusal.reset();
    _set_running(true);
    _log_started(w->params);
    emit measurement_started();
    // This relies on the receiver being called directly; a queued one would answer after the test.
    if (_refusal) {
        log->append(*_refusal, QStringLiteral("red"));
        _refusal.reset();
        // A run that never started: marked aborted, so nothing calls it complete.
        w->abort();
        // Skips the done entry and the auto-save but still emits measurement_finished, the
        // counterpart of the start already announced.
        _end_run(false);
        return;
    }
    // Started last, with the connections made, so that the first signals are not lost.
    w->start();
}

// Only asks for the end: the tab stays in its running state until the worker's
// measurement_finished arrives.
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
        draw_at_frame_rate(progress, [&] {
            // A total of 3,000,000,000 exceeds the int limit of 2,147,483,647, so scale is 2 and
            // the maximum 1,500,000,000; done is divided alike. The maximum goes first because
            // QProgressBar ignores a value outside its range.
            progress->setMaximum(static_cast<int>(total / scale));
            progress->setValue(static_cast<int>(done / scale));
        });
    }
    if (lbl_status) {
        const QString text = QString::number(done) + QStringLiteral(" / ") + QString::number(total);
        // A count that grows a digit would re-lay (and redraw) the whole tab.
        hold_label_size(lbl_status, QString::number(total) + QStringLiteral(" / ") + QString::number(total));
        // Capturing by reference works because the gate calls the change before it returns; only
        // the drawing is put off.
        draw_at_frame_rate(lbl_status, [&] { lbl_status->setText(text); });
    }
}

void MeasurementTab::_on_error(const QString& text) {
    log->append(_label() + QStringLiteral(" error:\n") + text, QStringLiteral("red"));
}

void MeasurementTab::_on_done() { _end_run(true); }

void MeasurementTab::_end_run(bool ran) {
    _set_running(false);
    // The drivers held now decide: a Disconnect during the run has handed
    // out empty ones before this end arrived.
    _set_form_enabled(drivers[0] != nullptr && _may_enable());
    if (ran) {
        _log_done();
        // An aborted or failed run is saved too, provided it has points.
        if (cb_autosave && cb_autosave->isChecked() && _has_points()) _save();
    }
    // Cleared after the save, so no new run can start during it, and before the signal, so a
    // receiver may start the next run straight away.
    _running = false;
    emit measurement_finished();
}

// A field left blank falls back to its default. The stem is timestamped, so one result should
// serve all files of a run; a second call could give another name.
MeasurementTab::ResultPaths MeasurementTab::_result_paths(const std::string& default_name) const {
    ResultPaths p;
    const std::string name = le_name ? le_name->text().trimmed().toStdString() : std::string();
    const std::string dir = le_dir ? le_dir->text().trimmed().toStdString() : std::string();
    p.dir = dir.empty() ? default_save_dir() : dir;
    p.stem = timestamped_basename(name.empty() ? default_name : name, p.dir);
    p.base = (fs::path(p.dir) / p.stem).string();
    return p;
}

// True means the points and the metadata are both written. A CSV failure stops before the other
// files, and a missing screenshot is only logged.
bool MeasurementTab::_write_result_files(const ResultPaths& paths, const std::vector<std::string>& header,
                                         const std::vector<CsvRow>& rows, const std::string& title,
                                         const MetaSections& sections) {
    const QString ok_color = QStringLiteral("#080");
    try {
        save_csv(paths.csv(), header, rows);
    } catch (const std::exception& e) {
        log->append(QStringLiteral("CSV save failed: ") + QString::fromStdString(e.what()), QStringLiteral("red"));
        return false;
    }
    try {
        save_metadata_md(paths.md(), title, sections);
    } catch (const std::exception& e) {
        log->append(QStringLiteral("MD save failed: ") + QString::fromStdString(e.what()), QStringLiteral("red"));
        // The points are on disk: say where.
        log->append(QStringLiteral("Saved: ") + QString::fromStdString(paths.csv()), ok_color);
        return false;
    }
    log->append(QStringLiteral("Saved: ") + QString::fromStdString(paths.csv()), ok_color);
    if (auto shot = save_screenshot(window(), paths.jpg()))
        log->append(QStringLiteral("Saved: ") + QString::fromStdString(*shot), ok_color);
    else
        log->append(QStringLiteral("Screenshot not saved (data is safe)"), QStringLiteral("orange"));
    return true;
}

}  // namespace tamso
