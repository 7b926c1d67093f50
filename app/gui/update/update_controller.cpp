/*
 * Drives two updates from the Help menu and two status bar buttons: that of the application itself
 * and that of the connected instrument's firmware. The slow work runs in worker threads that
 * collect their outcome in locals, store it under `outcome_lock` and then emit `done`; the
 * controller copies it out under the same lock in the window's thread. A check stores what it
 * found in `release`, which the status bar button offers later, and `offer` leads on to `install`.
 * Both updates ask `blocked_reason` before they begin. The work itself is reached through tables
 * of calls, and the boxes through function members, so either can be exchanged without touching
 * the flow.
 */
#include "gui/update/update_controller.hpp"

#include <QAction>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string_view>

#include <unistd.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/update/update_host.hpp"

namespace tamso {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A failure's message with the program's own forms kept apart from what a
// server or the system said, so that a box can show it in the operator's
// language while the log keeps its English.
FixedText failure_of(const std::exception_ptr& p) {
    // An exception_ptr cannot be looked into directly; throwing it again lets the catch clauses
    // sort it by type.
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return fixed_text_of(e);
    } catch (...) {
        // Something thrown that is no std::exception still yields a text, so a worker that failed
        // never reports an empty `err_text`.
        return FixedText("unknown failure");
    }
}

}  // namespace

// The numbers 1, 4, 2 give "v1.4.2"; an empty list gives a bare "v".
QString _vstr(const std::vector<std::int64_t>& v) {
    QStringList parts;
    for (const auto n : v) parts << QString::number(n);
    return QStringLiteral("v") + parts.join(QLatin1Char('.'));
}

// Progress on the 0 to 1000 scale of the download dialog, rounded down: 512 of 2048 bytes gives
// 250, and 2047 of 2048 gives 999, so 1000 is not reached early. A total of 0 gives 0 instead of a
// division by zero. The product is formed in double, where a large byte count cannot overflow.
int _per_mille(std::int64_t received, std::int64_t total) {
    if (total == 0) return 0;
    return static_cast<int>(1000.0 * static_cast<double>(received) / static_cast<double>(total));
}

// The table that leads to the real `app_update` functions. Workers take the table by value and
// keep their own copy, so they do not depend on the controller's.
AppUpdateCalls default_app_update_calls() {
    AppUpdateCalls c;
    c.check = [](const std::string& current) { return app_update::check(current); };
    c.download = [](const app_update::Release& rel, const std::string& current, const app_update::Progress& progress,
                    const app_update::Cancelled& cancelled) {
        return app_update::download(rel, current, progress, cancelled);
    };
    c.installed_for_all_users = [] { return app_update::installed_for_all_users(); };
    c.start_installer = [](const std::string& path, bool all_users, const std::string& sha256) {
        app_update::start_installer(path, all_users, sha256);
    };
    return c;
}

// ---- Workers ------------------------------------------------------------------------------------

_CheckThread::_CheckThread(std::string current_, AppUpdateCalls calls)
    : current(std::move(current_)), calls_(std::move(calls)) {}

// Runs in the worker thread. An exception that left `run` would end the program, so whatever the
// call throws is turned into a failure text here.
void _CheckThread::run() {
    std::optional<app_update::Release> found;
    std::optional<FixedText> failure;
    try {
        found = calls_.check(current);
    } catch (...) {
        failure = failure_of(std::current_exception());
    }
    {
        // The lock is held just for the handover, not during the call, so a reader in the window's
        // thread never waits for the network.
        const std::lock_guard<std::mutex> hold(outcome_lock);
        rel = std::move(found);
        // `err` is the English text and is empty on success, but an empty text alone does not
        // prove success; whether `err_text` is set does.
        err = failure ? q(failure->english()) : QString();
        err_text = std::move(failure);
    }
    // Emitted after the outcome is stored and the lock released: a slot that runs on `done` finds
    // all three fields from the same check.
    emit done();
}

_DownloadThread::_DownloadThread(app_update::Release rel_, std::string current_, AppUpdateCalls calls)
    : rel(std::move(rel_)), current(std::move(current_)), calls_(std::move(calls)) {}

// Works like the check's `run`, with two lines to the window while it lasts: progress goes out as
// a signal, and a cancel comes in through the flag the download asks for. That flag is read here
// and set in the window's thread, hence the `load`.
void _DownloadThread::run() {
    QString got_path, failure;
    std::optional<FixedText> failure_text;
    try {
        got_path = q(calls_.download(
            rel, current, [this](std::int64_t got, std::int64_t total) { emit progress(got, total); },
            [this] { return cancel.load(); }));
    } catch (...) {
        got_path.clear();
        failure_text = failure_of(std::current_exception());
        failure = q(failure_text->english());
    }
    {
        // Stored before `done` goes out, because `install` reads these fields after waiting for
        // the thread and does not rely on the signal having been delivered.
        const std::lock_guard<std::mutex> hold(outcome_lock);
        path = got_path;
        err = failure;
        err_text = std::move(failure_text);
    }
    emit done(got_path, failure);
}

// ---- The controller -------------------------------------------------------------------------------

UpdateController::UpdateController(UpdateHost* win_, QMenu* help_menu, QString app_version_,
                                   const std::array<int, 3>& shipping, AppUpdateCalls calls_)
    : QObject(win_->update_main_window()),
      win(win_),
      window(win_->update_main_window()),
      app_version(std::move(app_version_)),
      shipping_fw{shipping[0], shipping[1], shipping[2]},
      calls(std::move(calls_)) {
    // The three dialog functions get their usual modal form here. `show_box`, `ask` and
    // `run_offer` block until the operator has answered, and the code that calls them counts on
    // that.
    show_box = [this](QMessageBox::Icon icon, const QString& title, const QString& text) {
        QMessageBox box(icon, title, text, QMessageBox::Ok, window);
        box.exec();
    };
    ask = [this](const QString& title, const QString& text) {
        return QMessageBox::question(window, title, text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    run_offer = [](QDialog& dialog) { dialog.exec(); };

    help_menu->addSeparator();
    act_check = help_menu->addAction(tamso::tr("Check for &updates…"));
    connect(act_check, &QAction::triggered, this, [this] { check(true); });
    act_auto = help_menu->addAction(tamso::tr("Check for updates at &startup"));
    act_auto->setCheckable(true);
    // Set before `toggled` is connected; the other way round, showing the stored setting could
    // write it straight back.
    act_auto->setChecked(_check_at_startup());
    connect(act_auto, &QAction::toggled, this, [this](bool on) { _set_check_at_startup(on); });
    act_fw = help_menu->addAction(tamso::tr("Update instrument &firmware…"));
    connect(act_fw, &QAction::triggered, this, [this] { update_firmware(); });

    QStatusBar* bar = window->statusBar();
    btn_app = new QPushButton;
    btn_app->setObjectName(QStringLiteral("btn_app_update"));
    btn_app->setStyleSheet(QString::fromLatin1(BANNER_STYLE));
    // Reads `release` at the moment of the click, so the button offers the latest release found,
    // not the one known when it was made.
    connect(btn_app, &QPushButton::clicked, this, [this] { offer(release); });
    // Hidden before it goes into the bar, so it stays out of sight until a quiet check finds a
    // release. The bar becomes its parent and deletes it.
    btn_app->hide();
    bar->addPermanentWidget(btn_app);
    btn_fw = new QPushButton;
    btn_fw->setObjectName(QStringLiteral("btn_fw_update"));
    btn_fw->setStyleSheet(QString::fromLatin1(FW_BANNER_STYLE));
    connect(btn_fw, &QPushButton::clicked, this, [this] { update_firmware(); });
    btn_fw->hide();
    bar->addPermanentWidget(btn_fw);
}

// The setting is read at this call; when it is off no timer is made. The timer is a child of the
// controller, so it cannot fire after the controller is gone. The check it starts is the quiet
// kind, which opens no box.
void UpdateController::start_startup_check() {
    if (!_check_at_startup()) return;
    startup_timer = new QTimer(this);
    startup_timer->setSingleShot(true);
    startup_timer->setInterval(STARTUP_DELAY_MS);
    connect(startup_timer, &QTimer::timeout, this, [this] { check(false); });
    startup_timer->start();
}

// A setting that cannot be read counts as on, for the menu's tick as well as for the startup
// check.
bool UpdateController::_check_at_startup() const {
    try {
        return read_check_at_startup();
    } catch (...) {
        return true;
    }
}

// A failure to store is ignored: the tick in the menu stays as the operator set it, but the next
// start reads whatever was stored before.
void UpdateController::_set_check_at_startup(bool on) {
    try {
        auto s = _settings();
        s->setValue(QString::fromLatin1(KEY_CHECK_AT_STARTUP), on);
        s->sync();
    } catch (...) {
    }
}

// When the setting cannot be read, no version counts as skipped, so a release is announced once
// too often rather than missed.
QString UpdateController::_skipped() const {
    try {
        return read_skipped_version();
    } catch (...) {
        return QString();
    }
}

// Returns why an update must wait, or an empty string when nothing stands in its way. The text is
// a fragment that callers set into a sentence after "while", so it has no capital and no full
// stop. The first reason found is the one given. Outputs are looked at for a firmware write only;
// the application's install tells the operator that they will be turned off.
QString UpdateController::blocked_reason(bool firmware) {
    if (win->update_remote_running())
        return tamso::tr("remote control is on (Remote → Remote control… to turn it off)");
    if (win->_port_busy()) return tamso::tr("a measurement, Zero or calibration is running");
    if (!firmware) return QString();
    for (const auto& d : win->update_drivers()) {
        // Places in the list without a driver are passed over; one output that is on is enough to
        // block the write.
        if (!d) continue;
        try {
            if (d->is_output_on()) return tamso::tr("an output is on");
        } catch (...) {
            // A write must not begin on a unit whose outputs may be on.
            return tamso::tr("the output state cannot be read");
        }
    }
    return QString();
}

// Must be called before the thread is started, so that its `finished` cannot be missed. The slot
// has the controller as its context and so runs in the controller's thread, which means `_threads`
// needs no lock. Deleting is left to `deleteLater`, which waits for the event loop.
void UpdateController::_keep(QThread* t) {
    _threads.push_back(t);
    connect(t, &QThread::finished, this, [this, t] {
        const auto it = std::find(_threads.begin(), _threads.end(), t);
        if (it != _threads.end()) _threads.erase(it);
        t->deleteLater();
    });
}

// ---- The application update --------------------------------------------------------------------------

void UpdateController::check(bool manual) {
    auto* t = new _CheckThread(app_version.toStdString(), calls);
    // The controller is the context, so the slot is queued from the worker to the window's thread,
    // where boxes may be opened. `manual` is captured per call: a startup check and one from the
    // menu can overlap without mixing up their manners.
    connect(t, &_CheckThread::done, this, [this, t, manual] {
        // Copies: the offer may run dialogs in which the finished worker goes.
        std::optional<app_update::Release> rel;
        std::optional<FixedText> err;
        {
            const std::lock_guard<std::mutex> hold(t->outcome_lock);
            rel = t->rel;
            err = t->err_text;
        }
        _checked(rel, err, manual);
    });
    _keep(t);
    t->start();
}

// Sorts a check into failed, nothing newer, or a release. A manual check answers the operator in
// every case; a quiet one writes a failure to the log, says nothing when there is no newer
// version, and shows the status bar button for a release.
void UpdateController::_checked(const std::optional<app_update::Release>& rel, const std::optional<FixedText>& err,
                                bool manual) {
    // Tested first, because a failed check has no release either and would otherwise be reported
    // as "newest version".
    if (err) {
        // The log keeps the English; the box speaks the operator's language.
        win->update_log()->append(QStringLiteral("Update check: ") + q(err->english()), QStringLiteral("#888"));
        if (manual)
            show_box(QMessageBox::Information, tamso::tr("Check for updates"),
                     tr_fill(QStringLiteral("Could not check for updates:\n{err}"),
                             {{QStringLiteral("err"), tr_text(*err)}}));
        return;
    }
    if (!rel) {
        if (manual)
            show_box(QMessageBox::Information, tamso::tr("Check for updates"),
                     tr_fill(QStringLiteral("Tamso I-V Vantor {version} is the newest version."),
                             {{QStringLiteral("version"), app_version}}));
        return;
    }
    // Kept before the paths part, so a status bar button that is already showing offers this
    // release from now on.
    release = rel;
    const QString version = q(rel->version);
    if (manual) {
        offer(rel);
        return;
    }
    // Comes after the manual path, so a skipped version is still offered to an operator who asks
    // for it. The texts must be equal: with 2.1.0 skipped, 2.1.0 stays quiet and 2.1.1 is
    // announced.
    if (version == _skipped()) return;
    btn_app->setText(
        tr_fill(QStringLiteral("Update available: v{version}"), {{QStringLiteral("version"), version}}));
    btn_app->show();
    win->update_log()->append(QStringLiteral("Update available: v%1 (Help → Check for updates…)").arg(version),
                     QStringLiteral("#2a7"));
}

// Gives an empty string, and so no label in the offer, when the release does not name its
// firmware, when no unit's version is known, or when the unit is already as new.
QString UpdateController::_firmware_note(const app_update::Release& rel) const {
    const auto have = win->update_connected_fw();
    if (!rel.shipping_fw || !have) return QString();
    const std::array<std::int64_t, 3> h{(*have)[0], (*have)[1], (*have)[2]};
    // Arrays compare number by number from the left, not as text: 1.10.0 counts as newer than
    // 1.9.3, because 10 is greater than 9 in the second place.
    if (h >= *rel.shipping_fw) return QString();
    return tr_fill(QStringLiteral("This version comes with instrument firmware {new} (the connected unit has {have}). "
                                  "After installing, the app will offer to update it: Help → Update instrument "
                                  "firmware…"),
                   {{QStringLiteral("new"), _vstr(*rel.shipping_fw)}, {QStringLiteral("have"), _vstr(h)}});
}

// Shows one release and acts on the button chosen. Without a release it does nothing, which covers
// a click on the status bar button before `release` is filled.
void UpdateController::offer(const std::optional<app_update::Release>& rel) {
    if (!rel) return;
    QDialog dialog(window);
    dialog.setObjectName(QStringLiteral("update_offer"));
    dialog.setWindowTitle(tamso::tr("Update available"));
    dialog.setMinimumWidth(560);
    auto* lay = new QVBoxLayout(&dialog);
    auto* head = new QLabel(tr_fill(QStringLiteral("<b>Tamso I-V Vantor v{new}</b> is available (you have v{have})."),
                                    {{QStringLiteral("new"), q(rel->version)}, {QStringLiteral("have"), app_version}}));
    head->setObjectName(QStringLiteral("lbl_offer"));
    // Set for the bold name in the sentence; the release notes further down go through
    // `setPlainText` instead, so marks in them appear as written.
    head->setTextFormat(Qt::RichText);
    head->setWordWrap(false);
    lay->addWidget(head);
    if (const QString note = _firmware_note(*rel); !note.isEmpty()) {
        auto* fw = new QLabel(note);
        fw->setObjectName(QStringLiteral("lbl_fw_note"));
        fw->setWordWrap(true);
        lay->addWidget(fw);
    }
    auto* notes = new QPlainTextEdit;
    notes->setObjectName(QStringLiteral("txt_notes"));
    notes->setReadOnly(true);
    notes->setPlainText(rel->notes.empty() ? tamso::tr("(no release notes)") : q(rel->notes));
    notes->setMinimumHeight(260);
    lay->addWidget(notes);
    auto* box = new QDialogButtonBox;
    QPushButton* b_install = box->addButton(tamso::tr("Install now"), QDialogButtonBox::AcceptRole);
    QPushButton* b_skip = box->addButton(tamso::tr("Skip this version"), QDialogButtonBox::RejectRole);
    QPushButton* b_later = box->addButton(tamso::tr("Later"), QDialogButtonBox::RejectRole);
    b_install->setObjectName(QStringLiteral("btn_install"));
    b_skip->setObjectName(QStringLiteral("btn_skip"));
    b_later->setObjectName(QStringLiteral("btn_later"));
    lay->addWidget(box);
    // Stays null when the dialog is closed without a button. That ends like "Later": nothing is
    // stored and the status bar button is left as it is.
    QAbstractButton* choice = nullptr;
    // "Skip this version" and "Later" share a role, and the dialog ends with 0 for whichever
    // button is pressed, so the button itself is remembered. The first click counts.
    connect(box, &QDialogButtonBox::clicked, &dialog, [&](QAbstractButton* b) {
        if (!choice) choice = b;
        dialog.done(0);
    });
    // Must not return before the dialog is over, since `choice` is read right after it.
    run_offer(dialog);
    if (choice == b_install) {
        install(*rel);
    } else if (choice == b_skip) {
        // If the version cannot be stored, the button still goes for this run, and a check at a
        // later start announces the release again.
        try {
            auto s = _settings();
            s->setValue(QString::fromLatin1(KEY_SKIPPED), q(rel->version));
            s->sync();
        } catch (...) {
        }
        btn_app->hide();
    }
}

// Goes through fixed stages: nothing in the way, download, read the worker's outcome, ask, start
// the installer, close the window. Leaving at any stage before the last keeps the app open.
void UpdateController::install(const app_update::Release& rel) {
    const QString title = tamso::tr("Install update");
    const QString version = q(rel.version);
    if (const QString why = blocked_reason(); !why.isEmpty()) {
        show_box(QMessageBox::Information, title,
                 tr_fill(QStringLiteral("The update cannot be installed while {why}.\nThe button stays in the status "
                                        "bar; install it when that is finished."),
                         {{QStringLiteral("why"), why}}));
        return;
    }
    QProgressDialog dialog(
        tr_fill(QStringLiteral("Downloading v{version}…"), {{QStringLiteral("version"), version}}),
        tamso::tr("Cancel"), 0, 1000, window);
    dialog.setObjectName(QStringLiteral("download_progress"));
    dialog.setWindowTitle(title);
    // Shows the dialog without the usual delay, so even a short download has a window that can be
    // cancelled.
    dialog.setMinimumDuration(0);
    // Left to itself the dialog would reset and close on reaching 1000, which can happen before
    // `download` has returned. With both settings off, it is the `done` slot that closes it.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setWindowModality(Qt::WindowModal);
    auto* t = new _DownloadThread(rel, app_version.toStdString(), calls);
    connect(t, &_DownloadThread::progress, &dialog,
            [&dialog](qint64 got, qint64 total) { dialog.setValue(_per_mille(got, total)); });
    // The Cancel button and closing the window ask for a cancel; Esc rejects.
    connect(&dialog, &QProgressDialog::canceled, t, [t] { t->cancel = true; }, Qt::DirectConnection);
    // Direct, so the flag is set during the click itself. It only asks: the worker ends when the
    // download next looks at the flag.
    connect(&dialog, &QDialog::rejected, t, [t] { t->cancel = true; }, Qt::DirectConnection);
    // A plain bool is enough: the `done` slot has the dialog as its context, so the flag is
    // written and read in the window's thread.
    bool reported = false;
    connect(t, &_DownloadThread::done, &dialog, [&dialog, &reported] {
        reported = true;
        // Closing a progress dialog also counts as a cancel and sets the worker's flag. By now the
        // download has returned, so that changes nothing, but it is a reason not to judge the
        // outcome by `wasCanceled`.
        dialog.reset();
        dialog.close();
    });
    _keep(t);
    t->start();
    // An optional hook, called with the download already running. It may let events through, so
    // `done` can arrive before the dialog is run; hence the test of `reported` that follows.
    if (progress_shown) progress_shown(dialog);
    // A report that came in meanwhile has closed the window already.
    if (!reported && !dialog.wasCanceled()) dialog.exec();
    // After a cancel the window is gone while the download may still be ending. Waiting makes sure
    // the outcome is stored before it is read.
    t->wait();
    // The outcome is the worker's own, also after a cancel that closed the
    // window before the report arrived.
    QString path, err;
    std::optional<FixedText> err_text;
    {
        const std::lock_guard<std::mutex> hold(t->outcome_lock);
        path = t->path;
        err = t->err;
        err_text = t->err_text;
    }
    // A failure whatever its message, even an empty one.
    if (err_text) {
        // A cancel arrives as a failure with a fixed English text, so it is known by comparing
        // `err` and not the translated form. It gets a log line and no box, as the operator asked
        // for it.
        if (err == QLatin1String(app_update::CANCELLED)) {
            win->update_log()->append(QStringLiteral("Update v%1: the download was cancelled").arg(version));
            return;
        }
        win->update_log()->append(QStringLiteral("Update v%1 not installed: %2").arg(version, err), QStringLiteral("red"));
        show_box(QMessageBox::Warning, title,
                 tr_fill(QStringLiteral("The update was not installed:\n{err}"),
                         {{QStringLiteral("err"), tr_text(*err_text)}}));
        return;
    }
    // Reached whenever the download gave a file, even if Cancel was pressed too late to stop it;
    // the question below is then the place to decline.
    const bool all_users = calls.installed_for_all_users();
    QString question = tr_fill(QStringLiteral("v{version} is downloaded and verified.\n\nThe app will close, the "
                                              "instrument's outputs will be turned off, and the update will install "
                                              "and start the new version."),
                               {{QStringLiteral("version"), version}});
    if (all_users)
        question += QStringLiteral("\n\n") +
                    tamso::tr("This copy is installed for all users, so Windows will ask for administrator permission.");
    // Nothing has been started yet; declining leaves the app and its status bar button as they
    // were.
    if (!ask(title, question)) return;
    try {
        calls.start_installer(path.toStdString(), all_users, rel.sha256);
    } catch (const UpdateError& e) {
        show_box(QMessageBox::Warning, title, tr_text(e.text()));
        return;
    }
    // Comes last, so an installer that could not be started leaves the app running. `close` goes
    // through the window's own close handling, as when the operator closes it.
    window->close();
}

// ---- The firmware update -------------------------------------------------------------------------------

FwFlashCalls default_fw_flash_calls() {
    FwFlashCalls c;
    c.bundled_firmware = [](const VersionTriple& want) { return fw_flash::bundled_firmware(want); };
    c.capture_state = [](const std::string& port) { return fw_flash::capture_state(port); };
    c.flash_unit = [](const std::string& port, const std::string& serial, const std::filesystem::path& loader,
                      const std::filesystem::path& hex, const fw_flash::Say& say) {
        return fw_flash::flash_unit(port, serial, loader, hex, say);
    };
    return c;
}

// Builds a file name from what the instrument reports as its serial. Control characters and those
// Windows forbids in names become "_": the serial A/1:2 gives A_1_2. With no slash left the result
// is a single path component, which `_FlashThread` relies on when it takes the name back out of
// the path.
std::string fw_log_name(const std::string& serial, const std::string& stamp) {
    std::string safe;
    for (const char ch : serial) {
        // As a plain char, a byte above 0x7F can be negative and would pass for a control
        // character; unsigned, the bytes of non-ASCII letters are kept.
        const auto u = static_cast<unsigned char>(ch);
        safe += (u < 0x20 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos) ? '_' : ch;
    }
    return "fw_update_" + safe + "_" + stamp + ".log";
}

_FlashThread::_FlashThread(std::string port_, std::string serial_, std::filesystem::path loader_,
                           std::filesystem::path hex_path_, std::filesystem::path log_path_, FwFlashCalls calls)
    : port(std::move(port_)),
      serial(std::move(serial_)),
      loader(std::move(loader_)),
      hex_path(std::move(hex_path_)),
      log_path(std::move(log_path_)),
      calls_(std::move(calls)) {}

// Notes the unit's state, flashes it, writes the log file, then stores the outcome and reports.
// The log comes before `done`, so by the time a box names the file it has been written, if it
// could be made.
void _FlashThread::run() {
    std::vector<std::string> lines;
    std::optional<Record> written;
    std::optional<FlashError> failure;
    // Each message goes to the window at once and into `lines` for the file. `lines` has no lock,
    // so this must be called from the worker's own thread.
    const fw_flash::Say say = [this, &lines](const std::string& msg) {
        lines.push_back(msg);
        emit line(QString::fromStdString(msg));
    };
    // The state is for the log file alone. A unit that cannot be asked adds an error line there,
    // and the flash is still tried.
    try {
        const fw_flash::QueryResult state = calls_.capture_state(port);
        // Text values are written bare; others go through `dump`, which gives their JSON form, as
        // strings would otherwise appear in quotes.
        for (const auto& [key, value] : state.items())
            lines.push_back("  " + key + " " + (value.is_string() ? value.get<std::string>() : value.dump()));
    } catch (const std::exception& e) {
        lines.push_back(std::string("  error ") + e.what());
    }
    try {
        written = calls_.flash_unit(port, serial, loader, hex_path, say);
        lines.push_back("RESULT " + literal_value(*written));
    } catch (const FlashError& e) {
        // Keeps the error's own `written` flag, where the catches below set it to true. That flag
        // later decides between "not changed" and the recovery steps.
        failure = e;
    } catch (const std::exception& e) {
        // Nothing is known about the flash memory: the operator gets the
        // recovery instructions.
        failure = FlashError(FixedText("{0}: {1}", {FixedText::as_given(error_type_name(e)), fixed_text_of(e)}), true);
    } catch (...) {
        failure = FlashError(FixedText("unknown failure"), true);
    }
    if (failure)
        lines.push_back(std::string("FAILED ") + failure->what() + " (written=" + py_bool(failure->written) + ")");
    // Replaces a log of that name in the log folder (by its descriptor)
    // without writing through a link planted under the (predictable) name; a
    // log that cannot be made is skipped.
    if (const auto lf = replace_log_file(log_path.filename().string())) {
        // Joined first, so the file gets the lines in the order they were collected, ended by the
        // RESULT or FAILED line.
        std::string text;
        for (const auto& l : lines) text += l + '\n';
        detail::write_all(lf->fd, text);
        ::close(lf->fd);
    }
    {
        const std::lock_guard<std::mutex> hold(outcome_lock);
        result = std::move(written);
        error = std::move(failure);
    }
    emit done();
}

// Shows the firmware button only when the unit's version is known, an image is at hand and the
// image is newer: a unit at 1.9.3 with an image of 1.10.0 gets it. Every other case hides it, so a
// button from a unit connected earlier does not stay.
void UpdateController::on_connected(const std::optional<std::array<int, 3>>& fw) {
    std::optional<fw_flash::BundledFirmware> image;
    try {
        image = fw_calls.bundled_firmware(shipping_fw);
    } catch (...) {
    }
    if (fw && image) {
        const std::array<std::int64_t, 3> have{(*fw)[0], (*fw)[1], (*fw)[2]};
        if (have < image->version) {
            btn_fw->setText(tr_fill(QStringLiteral("Firmware update: {have} → {new}"),
                                    {{QStringLiteral("have"), _vstr(have)},
                                     {QStringLiteral("new"), _vstr(image->version)}}));
            btn_fw->show();
            return;
        }
    }
    btn_fw->hide();
}

void UpdateController::on_disconnected() { btn_fw->hide(); }

// Every check that can turn the update down comes before the confirmation, and the connection is
// given up only after it. From there on the worker has the port, and the method waits for its end
// before it reads the result and tells the operator.
void UpdateController::update_firmware() {
    const QString title = tamso::tr("Update instrument firmware");
    auto info = [&](const QString& text) { show_box(QMessageBox::Information, title, text); };
    auto warn = [&](const QString& text) { show_box(QMessageBox::Warning, title, text); };
    if (!win->update_instrument_connected()) {
        info(tamso::tr("Connect the instrument first."));
        return;
    }
    std::optional<fw_flash::BundledFirmware> image;
    try {
        image = fw_calls.bundled_firmware(shipping_fw);
    } catch (...) {
    }
    if (!image) {
        info(tamso::tr("This copy of the app carries no firmware image (it is running from source, or the "
                       "installation is damaged)."));
        return;
    }
    const std::string idn = win->update_instrument_idn().toStdString();
    const fw_flash::IdnFields fields = fw_flash::parse_idn(idn);
    const QString serial = q(fields.serial);
    const QString ver = q(fields.version);
    // Empty when the version text cannot be read as numbers. The update is then still offered,
    // since such a unit cannot be shown to be up to date.
    const auto have = fw_flash::version_tuple(fields.version);
    const VersionTriple want = image->version;
    // The serial is required as well: it is handed to `flash_unit`, shown in the confirmation and
    // made part of the log's name.
    if (!fw_flash::is_vantor(idn) || fields.serial.empty()) {
        warn(tr_fill(QStringLiteral("The connected instrument did not identify itself as an Tamso I-V Vantor:\n{idn}"),
                     {{QStringLiteral("idn"), win->update_instrument_idn()}}));
        return;
    }
    // Equal or newer firmware ends here, so this path does not put an older image on a unit: with
    // 1.4.2 wanted, a unit at 1.4.2 or 1.5.0 is left alone.
    if (have && *have >= want) {
        info(tr_fill(QStringLiteral("The instrument already runs {ver}, the firmware this version of the app was "
                                    "validated with."),
                     {{QStringLiteral("ver"), ver}}));
        return;
    }
    if (const QString why = blocked_reason(true); !why.isEmpty()) {
        info(tr_fill(QStringLiteral("The firmware cannot be updated while {why}."), {{QStringLiteral("why"), why}}));
        return;
    }
    // Taken, and copied below, while the unit is still connected; the worker is given the port by
    // name after the disconnect.
    const std::optional<QString> on_port = win->update_instrument_port();
    if (!on_port || on_port->isEmpty()) {
        warn(tamso::tr("Could not tell which port the instrument is on. Reconnect and try again."));
        return;
    }
    const QString port = *on_port;
    const QString confirm = tr_fill(
        QStringLiteral("Update the instrument's firmware?\n\nSerial:\t\t{serial}\nFirmware now:\t{have}\nWill "
                       "install:\t{new}\n\nKept: the factory gain calibration, the serial number and the line "
                       "frequency (stored in the instrument).\nCleared: the offset zero, as by any power cycle. Let "
                       "the instrument warm up for about 25 minutes and press Zero afterwards.\n\nIt takes about 10 "
                       "seconds. Do not unplug the USB cable."),
        {{QStringLiteral("serial"), serial}, {QStringLiteral("have"), ver}, {QStringLiteral("new"), _vstr(want)}});
    // The last point at which the operator can decline; what follows has no cancel.
    if (!ask(title, confirm)) return;

    win->update_log()->append(QStringLiteral("Firmware update: %1 %2 → %3 on %4").arg(serial, ver, _vstr(want), port),
                     QStringLiteral("#c60"));
    // The app must let go of the port before the worker starts, since the worker opens its own
    // dealings with the unit through that port's name.
    win->on_disconnect();
    const std::string stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString();
    // The full path is for the messages. The worker uses only the file name from it, and
    // `replace_log_file` makes the file.
    const std::filesystem::path log_path = std::filesystem::path(logs_dir()) / fw_log_name(fields.serial, stamp);
    const QString log_text = QString::fromStdString(log_path.string());

    // A range of 0 to 0 gives a bar that shows activity without an amount, as the flash reports
    // lines of text and no progress.
    QProgressDialog wait(tr_fill(QStringLiteral("Updating the firmware of {serial}…\nDo not unplug the USB cable."),
                                 {{QStringLiteral("serial"), serial}}),
                         QString(), 0, 0, window);
    wait.setObjectName(QStringLiteral("firmware_wait"));
    // A write to the flash memory is not to be broken off, and the worker has no cancel flag that
    // a button could set.
    wait.setCancelButton(nullptr);
    wait.setWindowTitle(title);
    wait.setMinimumDuration(0);
    wait.setAutoClose(false);
    wait.setAutoReset(false);
    wait.setWindowModality(Qt::WindowModal);
    auto* t = new _FlashThread(port.toStdString(), fields.serial, image->loader, image->hex, log_path, fw_calls);
    // Queued to the window's thread, where the log panel may be touched. The lines appear while
    // the write runs.
    connect(t, &_FlashThread::line, this, [this](const QString& text) { win->update_log()->append(text, QStringLiteral("#888")); });
    bool reported = false;
    connect(t, &_FlashThread::done, &wait, [&wait, &reported] {
        reported = true;
        wait.close();
    });
    _keep(t);
    t->start();
    if (progress_shown) progress_shown(wait);
    // If `done` was already handled during the hook above, nothing would be left to close the
    // window, and running it would wait for the operator.
    if (!reported) wait.exec();
    // Closing the wait window does not stop a write: wait for its end.
    t->wait();
    // The worker goes once its finish is handled: keep its outcome here.
    std::optional<Record> result;
    std::optional<FlashError> error;
    {
        const std::lock_guard<std::mutex> hold(t->outcome_lock);
        result = t->result;
        error = t->error;
    }
    // Both are tested: a failure raised after `flash_unit` had returned leaves a result as well as
    // an error, and counts as a failure.
    if (result && !error) {
        const Record& r = *result;
        win->update_log()->append(QStringLiteral("Firmware updated: ") + q(r.value("idn", std::string())),
                         QStringLiteral("#080"));
        // The list of ports is renewed before connecting, and the port is taken from the result
        // and not from the one used before the update.
        win->refresh_ports();
        win->on_connect(q(r.value("port", std::string())));
        info(tr_fill(QStringLiteral("The firmware is now {new}.\n\nLet the instrument warm up for about 25 minutes, "
                                    "then press Zero.\n\nLog: {log}"),
                     {{QStringLiteral("new"), _vstr(want)}, {QStringLiteral("log"), log_text}}));
        return;
    }
    // With neither a result nor an error the flash memory is taken as written, so the operator
    // gets the recovery steps and not a promise that nothing changed.
    const FlashError err = error.value_or(FlashError(FixedText("unknown failure"), true));
    // The log keeps the English; the box speaks the operator's language.
    win->update_log()->append(QStringLiteral("Firmware update failed: ") + QString::fromUtf8(err.what()),
                              QStringLiteral("red"));
    const QString msg = tr_text(err.text());
    // Once writing had begun, or may have, the old firmware cannot be counted on, so the box tells
    // how to recover. Otherwise it says that the unit still runs its earlier version.
    if (err.written) {
        const QString recovery = QStringLiteral("The update did not finish:\n{err}\n\n1. Unplug the USB cable, plug it back in, and connect "
                      "again.\n2. If the instrument does not appear, download the Tamso firmware updater from "
                      "{site} and run \"Recover (instrument not found).bat\" in it.\n3. If that does not find it "
                      "either, contact Vellmarch. Do not open the enclosure.\n\nLog: {log}");
        warn(tr_fill(recovery, {{QStringLiteral("err"), msg},
                                    {QStringLiteral("site"), download_site},
                                    {QStringLiteral("log"), log_text}}));
    } else {
        warn(tr_fill(QStringLiteral("The firmware was not changed:\n{err}\n\nThe instrument still runs {ver}. "
                                    "Reconnect it as usual."),
                     {{QStringLiteral("err"), msg}, {QStringLiteral("ver"), ver}}));
    }
    // After a failure the ports are listed anew but no connection is tried; both messages leave
    // that to the operator.
    win->refresh_ports();
}

}  // namespace tamso
