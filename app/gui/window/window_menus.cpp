// The main window's tab table, its View menu with the tabs' visibility, and
// its other menus with their handlers.
#include "gui/window/tamso_iv_vantor.hpp"

#include <QActionGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QPushButton>
#include <QDir>
#include <QIcon>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

#include "cli/tamso_cli.hpp"
#include "core/errors.hpp"
#include "engines/cal_log.hpp"
#include "gui/base/console_tee.hpp"
#include "gui/base/crash_handler.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/base/worker_owner.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/live_status_panel.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/remote/gui_bridge.hpp"
#include "gui/remote/remote_dialog.hpp"
#include "gui/remote/remote_runner.hpp"
#include "gui/remote/remote_window_bench.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/module_debug.hpp"
#include "gui/tabs/module_fet_output.hpp"
#include "gui/tabs/module_fet_transfer.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/tabs/module_mem_ltp.hpp"
#include "gui/tabs/module_mem_retention.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/tabs/module_synaptic_epsc_ppf.hpp"
#include "gui/tabs/module_vsense.hpp"
#include "gui/tabs/module_vtc.hpp"
#include "gui/update/update_controller.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/live_poller.hpp"
#include "gui/window/settings_dialog.hpp"
#include "gui/window/startup.hpp"
#include "gui/window/zero_worker.hpp"
#include "remote/remote_server.hpp"

namespace tamso {

// ---- The table of the twelve tabs -------------------------------------------------------------

namespace {

// The table's row of a tab of class Tab that this build has: made with the
// log panel and named after its member (the name the window and the tests
// find it by).
template <class Tab>
TabSpec tab_row(const char* title, const char* member, const char* class_name, int tab_pos, int built,
                std::optional<int> list_pos) {
    // The lambda keeps the bare member pointer, so the name has to outlive the table; tab_table
    // passes string literals. Each call makes a new tab and keeps no hold on it, so the caller
    // takes over the raw pointer.
    return {title, member, class_name, tab_pos, built, list_pos, [member](LogPanel* log) -> QWidget* {
                auto* made = new Tab(log);
                made->setObjectName(QString::fromLatin1(member));
                return made;
            }};
}

}  // namespace

// The three numbers in a row are separate numberings. tab_pos follows the row order from 0 to 11,
// built runs from 1 (Debug) to 12 (VTC), and list_pos runs from 0 to 10 with Debug left out. No
// number occurs twice within its column, which a new row has to keep.
TabTable tab_table() {
    // The tabs of this build have a maker; the others are left out until
    // they land.
    return {
        tab_row<IVTab>("I-V", "iv_tab", "IVTab", 0, 2, 0),
        tab_row<FETOutputTab>("FET output", "fet_output_tab", "FETOutputTab", 1, 3, 1),
        tab_row<FETTransferTab>("FET transfer", "fet_transfer_tab", "FETTransferTab", 2, 4, 2),
        tab_row<VTCTab>("VTC", "vtc_tab", "VTCTab", 3, 12, 9),
        tab_row<VSenseTab>("V-sense", "vsense_tab", "VSenseTab", 4, 11, 10),
        tab_row<ITTab>("I-t", "it_tab", "ITTab", 5, 5, 3),
        tab_row<MemLtpTab>("Mem LTP/LTD", "mem_ltp_tab", "MemLtpTab", 6, 6, 4),
        tab_row<MemEnduranceTab>("Mem Endurance", "mem_endurance_tab", "MemEnduranceTab", 7, 7, 5),
        tab_row<MemRetentionTab>("Mem Retention", "mem_retention_tab", "MemRetentionTab", 8, 8, 6),
        tab_row<SynapticEpscPpfTab>("EPSC / PPF", "epsc_ppf_tab", "SynapticEpscPpfTab", 9, 9, 7),
        tab_row<PulseSequenceTab>("Pulse Sequence", "pulse_seq_tab", "PulseSequenceTab", 10, 10, 8),
        tab_row<DebugTab>("Debug", "debug_tab", "DebugTab", 11, 1, std::nullopt),
    };
}

// ---- Tab visibility ---------------------------------------------------------------------------

QStringList TamsoApp::_load_hidden_tabs() const {
    // Whatever goes wrong while reading counts as nothing hidden, so a bad settings entry cannot
    // stop _build_view_menu.
    try {
        auto s = _ui_settings();
        const QVariant v = s->value(QString::fromLatin1(HIDDEN_TABS_KEY), QStringList());
        if (!v.isValid() || v.isNull()) return {};
        // QSettings can hand back a list of one title as a plain string. An empty string has to
        // become an empty list here, since toStringList would make it a list holding one empty
        // title.
        if (v.type() == QVariant::String) {
            const QString one = v.toString();
            return one.isEmpty() ? QStringList() : QStringList{one};
        }
        return v.toStringList();
    } catch (...) {
        return {};
    }
}

// Stores titles rather than indexes, so a change in the tab order does not hide the wrong tab. The
// list is built from the tabs that exist now, so a stored title that matches none of them is
// dropped at the next save.
void TamsoApp::_save_hidden_tabs() const {
    try {
        QStringList hidden;
        for (int i = 0; i < tabs->count(); ++i)
            if (!tabs->isTabVisible(i)) hidden << tabs->tabText(i);
        auto s = _ui_settings();
        s->setValue(QString::fromLatin1(HIDDEN_TABS_KEY), hidden);
        s->sync();
    } catch (...) {
        // The choice stands on screen; the next successful write stores it.
    }
}

// Needs the tabs to be in place already, because one action is made per existing tab and the
// stored visibility is applied on the way.
void TamsoApp::_build_view_menu() {
    view_menu = menuBar()->addMenu(tamso::tr("&View"));
    view_menu->setObjectName(QStringLiteral("view_menu"));
    _tab_actions.clear();
    const QStringList stored = _load_hidden_tabs();
    std::set<QString> hidden(stored.begin(), stored.end());
    // Stays true only if there is at least one tab and the stored list names every one. With
    // twelve tabs and twelve matching titles the list is then ignored and all twelve show; with
    // eleven matching titles it is obeyed and one tab shows.
    bool all = tabs->count() > 0;
    for (int i = 0; i < tabs->count(); ++i)
        if (!hidden.count(tabs->tabText(i))) all = false;
    if (all) hidden.clear();
    for (int i = 0; i < tabs->count(); ++i) {
        QWidget* page = tabs->widget(i);
        const QString title = tabs->tabText(i);
        QAction* act = view_menu->addAction(title);
        act->setCheckable(true);
        const bool shown = !hidden.count(title);
        act->setChecked(shown);
        tabs->setTabVisible(i, shown);
        // Connected after setChecked, so restoring the stored state does not run _set_tab_shown
        // and write the settings again. The page is captured instead of its index, and
        // _set_tab_shown looks up the index when it is needed.
        connect(act, &QAction::toggled, this, [this, page](bool on) { _set_tab_shown(page, on); });
        _tab_actions.emplace_back(page, act);
    }
    view_menu->addSeparator();
    act_show_all = view_menu->addAction(tamso::tr("Show &all tabs"));
    connect(act_show_all, &QAction::triggered, this, [this] { _show_all_tabs(); });
    // The tab that was current may be among those just hidden.
    _select_a_visible_tab();
    _sync_tab_actions();
}

void TamsoApp::_set_tab_shown(QWidget* widget, bool on) {
    const int i = tabs->indexOf(widget);
    // A page that is no longer in the tab widget, or one already in the wanted state, ends here
    // without a save.
    if (i < 0 || tabs->isTabVisible(i) == on) return;
    tabs->setTabVisible(i, on);
    // A tab switched on comes to the front. When _show_all_tabs brings back tabs 3 and 7 in that
    // order, the window therefore ends on tab 7.
    if (on) tabs->setCurrentIndex(i);
    _select_a_visible_tab();
    _save_hidden_tabs();
    _sync_tab_actions();
    _sync_run_header();
}

void TamsoApp::_show_all_tabs() {
    // setChecked emits toggled only on a change, so just the hidden tabs go through
    // _set_tab_shown, each with its own save; tabs already shown cost nothing.
    for (auto& [page, act] : _tab_actions) act->setChecked(true);
}

// Leaves a visible current tab alone, otherwise takes the visible tab with the lowest index. If
// none is visible the selection stays as it is.
void TamsoApp::_select_a_visible_tab() {
    const int cur = tabs->currentIndex();
    if (cur >= 0 && tabs->isTabVisible(cur)) return;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->isTabVisible(i)) {
            tabs->setCurrentIndex(i);
            return;
        }
}

// Greys out the action of the last shown tab, so the menu cannot hide them all. With A and B
// shown, unchecking B leaves one entry in the list and disables A; checking B again makes it two
// and enables both.
void TamsoApp::_sync_tab_actions() {
    std::vector<QWidget*> shown;
    for (auto& [page, act] : _tab_actions)
        if (act->isChecked()) shown.push_back(page);
    for (auto& [page, act] : _tab_actions) act->setEnabled(!(shown.size() == 1 && shown[0] == page));
}

// ---- Menus and handlers -----------------------------------------------------------------------------

void TamsoApp::_build_menu() {
    _build_view_menu();
    QMenu* settings = menuBar()->addMenu(tamso::tr("&Settings"));
    QAction* inst = settings->addAction(tamso::tr("&Instrument settings…"));
    connect(inst, &QAction::triggered, this, [this] { _on_settings(); });
    _build_language_menu(settings->addMenu(tamso::tr("&Language")));
    QMenu* remote = menuBar()->addMenu(tamso::tr("&Remote"));
    connect(remote->addAction(tamso::tr("Remote &control…")), &QAction::triggered, this, [this] { _on_remote(); });
    help_menu = menuBar()->addMenu(tamso::tr("&Help"));
    connect(help_menu->addAction(tamso::tr("&About Tamso I-V Vantor")), &QAction::triggered, this, [this] { _on_about(); });
    connect(help_menu->addAction(tamso::tr("Open &log folder")), &QAction::triggered, this, [this] { _on_open_logs(); });
    // Comes after the Help menu because it is handed that menu. on_connect and the disconnect
    // paths test updates for null, so they also work before this point.
    updates = new UpdateController(this, help_menu, QString::fromLatin1(APP_VERSION), SHIPPING_FW_VERSION);
}

void TamsoApp::_build_language_menu(QMenu* menu) {
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    // An empty preference matches the Automatic row, whose code is empty too. Setting the check
    // mark below does not emit triggered, so building the menu never calls _on_language.
    const QString stored = preference();
    std::vector<std::pair<QString, QString>> rows{{QString(), tamso::tr("Automatic")}};
    for (const auto& l : LANGUAGES) rows.emplace_back(QString::fromLatin1(l.code), QString::fromUtf8(l.name));
    for (const auto& [code, text] : rows) {
        QAction* act = menu->addAction(text);
        act->setCheckable(true);
        act->setChecked(code == stored);
        group->addAction(act);
        // The code is copied into the lambda by name because C++17 cannot capture a structured
        // binding directly, and the rows are gone once this method returns.
        connect(act, &QAction::triggered, this, [this, code = code] { _on_language(code); });
    }
}

namespace {
// Version {0, 2, 47} becomes "0.2.47".
QString dotted(const FwVersion& v) { return QStringLiteral("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]); }

// Where the logs are kept, or that none are: never a folder that holds none.
QString logs_place() {
    if (const auto dir = logs_kept_dir()) return QString::fromStdString(*dir);
    return tamso::tr("none are kept (no log folder can be used)");
}

}  // namespace

QString TamsoApp::_about_text() const {
    // Each name in braces needs an entry of the same name in the list below. Both firmware
    // versions come from constants, not from the connected unit, so the text does not depend on a
    // connection.
    const QString pattern = QStringLiteral("Tamso I-V Vantor {version}\nBuild: {build}\n"
                                           "Validated against firmware v{fw} (works from v{min_fw})\n\n") +
                            QString::fromUtf8(MAKER_LINES) + QStringLiteral("\n\nLogs: {logs}");
    return tr_fill(pattern, {{QStringLiteral("version"), QString::fromLatin1(APP_VERSION)},
                             {QStringLiteral("build"), QString::fromStdString(build_label())},
                             {QStringLiteral("fw"), dotted(SHIPPING_FW_VERSION)},
                             {QStringLiteral("min_fw"), dotted(MIN_FW_VERSION)},
                             {QStringLiteral("logs"), logs_place()}});
}

void TamsoApp::_on_about() { QMessageBox::about(this, tamso::tr("About Tamso I-V Vantor"), _about_text()); }

void TamsoApp::_on_open_logs() {
    if (!logs_kept_dir()) {
        log->append(QStringLiteral("Log folder: ") + logs_place());
        return;
    }
    const QString path = QString::fromStdString(logs_dir());
    bool opened = false;
    try {
        // open_folder may be unset, return false or throw. All three end in the log line with the
        // path, so the user can still find the folder by hand.
        opened = open_folder && open_folder(path);
    } catch (...) {
        opened = false;
    }
    if (!opened) log->append(QStringLiteral("Log folder: ") + path);
}

void TamsoApp::_on_language(const QString& code) {
    // Clicking the entry that is already checked still emits triggered; nothing is stored or shown
    // then.
    if (code == preference()) return;
    try {
        set_preference(code);
    } catch (const std::exception& e) {
        show_warning(tamso::tr("Language"), QString::fromStdString(e.what()));
        return;
    }
    const QString target = code.isEmpty() ? automatic_language() : code;
    const QString sentence = QStringLiteral("The new language is used from the next time the program starts.");
    QStringList paragraphs{tamso::tr(sentence)};
    // The notice is repeated in the chosen language if that differs from the running one. Choosing
    // Automatic when it resolves to the running language gives a single paragraph.
    if (target != language()) paragraphs << tr_for(target, sentence);
    show_info(tamso::tr("Language"), paragraphs.join(QStringLiteral("\n\n")));
}

// Returns the reason to refuse, or nothing if a change may go ahead. Without a session there is no
// output to protect, so the dialog may open.
std::optional<QString> TamsoApp::_settings_blocked_reason() {
    if (!session) return std::nullopt;
    if (_port_busy()) return tamso::tr("a measurement, Zero or calibration is running");
    // Cuts the idle poll short and waits for it to end, so the output queries below do not queue
    // behind its query.
    _quiet_poll();
    // The output state answers at once on a unit that answers: a short wait,
    // never the session's full one.
    const double wait = _window_wait().value_or(LIVE_QUERY_TIMEOUT_S);
    for (const auto& d : driver) {
        if (!d) continue;
        try {
            if (d->is_output_on(wait)) return tamso::tr("an output is on");
        } catch (const std::exception& e) {
            // A lost port is only queued for dropping here, so the driver array stays intact while
            // this loop is still walking it.
            _note_port_error(e);
            // An output whose state cannot be read may be on.
            return tamso::tr("the output state cannot be read");
        }
    }
    return std::nullopt;
}

void TamsoApp::_on_settings() {
    // With a poll still under way the whole handler is run again from _on_live_polled, so every
    // check below is made afresh.
    if (_defer_for_poll([this] { _on_settings(); })) return;
    if (const auto why = _settings_blocked_reason()) {
        show_info(tamso::tr("Instrument settings"),
                  tr_fill(QStringLiteral("Instrument settings cannot be changed while {why}.\nStop it and turn the "
                                         "outputs off first."),
                          {{QStringLiteral("why"), *why}}));
        return;
    }
    // The shared pointer keeps the driver object alive while the dialog is open, even if a
    // disconnect clears the driver array meanwhile. _idn keeps its text after a disconnect, so it
    // is read only when there is a driver.
    std::shared_ptr<DriverVSMU> d = session ? driver[0] : nullptr;
    std::optional<FwVersion> fw;
    if (d) fw = _fw_version(_idn.toStdString());
    SettingsDialog dlg(this, d, fw);
    if (!run_settings_dialog(dlg)) return;
    // The dialog's own event loop let other handlers run: a run, a Zero or a
    // calibration may have started, or an output gone on, while it was open.
    if (const auto why = _settings_blocked_reason()) {
        log->append(tr_fill(QStringLiteral("Instrument settings not changed: {why}."), {{QStringLiteral("why"), *why}}),
                    QStringLiteral("orange"));
        return;
    }
    try {
        const QString mode = dlg.apply();
        if (!mode.isEmpty())
            log->append(QStringLiteral("Output off: ") + QString::fromStdString(off_mode_text(mode.toStdString())) +
                        QStringLiteral(" (saved in the instrument)."));
    } catch (const std::exception& e) {
        log->append(QStringLiteral("⚠ Could not change the output-off setting: ") + QString::fromUtf8(e.what()),
                    QStringLiteral("red"));
    }
}

// Builds the remote parts on first use. They are held in locals until all exist, so an exception
// leaves the members unset and the next call starts over.
RemoteServer& TamsoApp::_remote() {
    if (!_remote_server) {
        // The runner connects to the tabs after the window's own handlers
        // (made in the constructor), so the window sees each start first.
        auto bridge = std::make_unique<GuiBridge>();
        auto registry = std::make_unique<RunRegistry>();
        auto runner = std::make_unique<RemoteRunner>(*this, *registry);
        // The server does not exist yet when the bench is made, so its limits are looked up at
        // each call, with default LabLimits until the server is in place.
        auto bench = std::make_unique<RemoteWindowBench>(*this, *runner, *registry, [this] {
            return _remote_server ? _remote_server->limits() : LabLimits();
        });
        auto server = std::make_unique<RemoteServer>(*bench, *registry, bridge->post());
        // Moving the unique pointers does not move the objects, so the references the parts hold
        // to each other stay valid. The server is stored last: once it is set, the other four are
        // too.
        _remote_bridge = std::move(bridge);
        _remote_registry = std::move(registry);
        _remote_runner = std::move(runner);
        _remote_bench = std::move(bench);
        _remote_server = std::move(server);
    }
    return *_remote_server;
}

void TamsoApp::_on_remote() {
    RemoteServer* server = nullptr;
    std::unique_ptr<RemoteDialog> dlg;
    try {
        server = &_remote();
        dlg = std::make_unique<RemoteDialog>(this, *server);
    } catch (const std::exception& e) {
        show_warning(tamso::tr("Remote control"),
                     tr_fill(QStringLiteral("Remote control is not available in this build: {error}"),
                             {{QStringLiteral("error"), QString::fromStdString(error_text(e))}}));
        return;
    }
    exec_remote_dialog(*dlg);
    dlg.reset();
    // The server may have been started or stopped from the dialog, so the banner is brought in
    // line after it closes.
    _sync_remote_banner();
}

void TamsoApp::_sync_remote_banner() {
    if (_remote_server && _remote_server->running()) {
        lbl_remote->setText(tr_fill(QStringLiteral("Remote control ON — {url}"),
                                    {{QStringLiteral("url"), QString::fromStdString(_remote_server->url())}}));
        lbl_remote->show();
    } else {
        lbl_remote->hide();
    }
}

}  // namespace tamso
