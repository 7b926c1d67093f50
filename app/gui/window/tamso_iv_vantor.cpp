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
#include "gui/update/update_controller.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/live_poller.hpp"
#include "gui/window/settings_dialog.hpp"
#include "gui/window/startup.hpp"
#include "gui/window/window_tabs.hpp"
#include "gui/window/zero_worker.hpp"
#include "remote/remote_server.hpp"

namespace tamso {

namespace fs = std::filesystem;

// The maker's identity in the About box, kept in this one place.
const char* const MAKER_LINES =
    "Vellmarch / KVLM\n"
    "Vellmarch instrument laboratory\n"
    "Contact: support@vellmarch.example";

// ---- Layout helpers ------------------------------------------------------------------------

void _detach_from_layout(QWidget* w) {
    if (!w) return;
    QWidget* parent = w->parentWidget();
    if (!parent || !parent->layout()) return;
    std::vector<QLayout*> stack{parent->layout()};
    while (!stack.empty()) {
        QLayout* lay = stack.back();
        stack.pop_back();
        for (int i = 0; i < lay->count(); ++i) {
            QLayoutItem* item = lay->itemAt(i);
            if (!item) continue;
            if (item->widget() == w) {
                lay->removeWidget(w);
                return;
            }
            if (QLayout* inner = item->layout()) stack.push_back(inner);
        }
    }
}

void _widen_save_fields(MeasurementTab* tab, QWidget* gb) {
    if (auto* grid = qobject_cast<QGridLayout*>(gb->layout())) {
        grid->setColumnStretch(0, 0);
        grid->setColumnStretch(1, 1);
        grid->setColumnStretch(2, 0);
    }
    if (tab->btn_browse) tab->btn_browse->setMaximumWidth(90);
    for (QLineEdit* le : {tab->le_dir, tab->le_name}) {
        if (!le) continue;
        le->setMaximumWidth(QWIDGETSIZE_MAX);
        le->setMinimumWidth(160);
    }
}

// ---- The main window ------------------------------------------------------------------------

TamsoApp::TamsoApp(const TabTable& table) {
    show_info = [this](const QString& title, const QString& text) { QMessageBox::information(this, title, text); };
    show_warning = [this](const QString& title, const QString& text) { QMessageBox::warning(this, title, text); };
    open_folder = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    run_settings_dialog = [](QDialog& dialog) { return dialog.exec() == QDialog::Accepted; };

    setWindowTitle(QString::fromLatin1(WINDOW_TITLE));
    resize(WINDOW_W, WINDOW_H);
    session.reset();
    driver = {};
    connection = new ConnectionBox;
    connection->setObjectName(QStringLiteral("connection"));
    log = new LogPanel;
    log->setObjectName(QStringLiteral("log"));
    live = new LiveStatusPanel({QString::fromStdString(ch_name(1)), QString::fromStdString(ch_name(2))});
    live->setObjectName(QStringLiteral("live"));

    // The tabs, in their order of construction.
    std::vector<const TabSpec*> present;
    for (const auto& spec : table)
        if (spec.make) present.push_back(&spec);
    std::vector<const TabSpec*> by_build = present;
    std::stable_sort(by_build.begin(), by_build.end(), [](auto* a, auto* b) { return a->built < b->built; });
    std::map<const TabSpec*, QWidget*> made;
    for (const TabSpec* spec : by_build) {
        QWidget* w = spec->make(log);
        made[spec] = w;
        if (!spec->list_pos) debug_tab = qobject_cast<DebugTabBase*>(w);
        else if (MeasurementTab** slot = _slot_of(spec->member)) *slot = qobject_cast<MeasurementTab*>(w);
    }
    tabs = new WindowTabs;
    tabs->setObjectName(QStringLiteral("tabs"));
    std::vector<const TabSpec*> by_pos = present;
    std::stable_sort(by_pos.begin(), by_pos.end(), [](auto* a, auto* b) { return a->tab_pos < b->tab_pos; });
    for (const TabSpec* spec : by_pos) tabs->addTab(made[spec], QString::fromUtf8(spec->title));
    std::vector<const TabSpec*> by_list;
    for (const TabSpec* spec : present)
        if (spec->list_pos) by_list.push_back(spec);
    std::stable_sort(by_list.begin(), by_list.end(), [](auto* a, auto* b) { return *a->list_pos < *b->list_pos; });
    for (const TabSpec* spec : by_list)
        if (auto* tab = qobject_cast<MeasurementTab*>(made[spec])) _measurement_tabs.push_back(tab);

    for (MeasurementTab* tab : _measurement_tabs) {
        tab->answering_check = [this] { return _run_answering_refusal(); };
        connect(tab, &MeasurementTab::measurement_started, this, &TamsoApp::_on_measurement_started);
        connect(tab, &MeasurementTab::measurement_finished, this, &TamsoApp::_on_measurement_finished);
    }
    run_header = new RunHeader;
    run_header->setObjectName(QStringLiteral("run_header"));
    for (MeasurementTab* tab : _measurement_tabs) {
        // Hidden, and watched: the header shows their state as it changes,
        // so that a run's screenshot, taken before the run's end reaches the
        // window, already shows Run and Abort idle.
        for (QPushButton* b : {tab->btn_run, tab->btn_abort})
            if (b) {
                b->hide();
                b->installEventFilter(this);
            }
    }

    // The header's Save area: page 0 for a tab that records nothing, then
    // each tab's own box, moved out of its tab.
    save_stack = new QStackedWidget;
    save_stack->setObjectName(QStringLiteral("save_stack"));
    save_stack->addWidget(make_disabled_save_box());
    for (MeasurementTab* tab : _measurement_tabs) {
        QGroupBox* gb = tab->gb_save;
        if (!gb) continue;
        _detach_from_layout(gb);
        _widen_save_fields(tab, gb);
        _save_page[tab] = save_stack->addWidget(gb);
    }

    auto* central = new QWidget;
    auto* outer = new QVBoxLayout(central);
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    header_layout = new QHBoxLayout;
    header_layout->addWidget(save_stack, 3);
    header_layout->addWidget(run_header, 1);
    body_left = new QVBoxLayout;
    body_left->addWidget(log, 1);
    body_left->addWidget(live, 0);
    grid->addWidget(connection, 0, 0);
    grid->addLayout(header_layout, 0, 1);
    grid->addLayout(body_left, 1, 0);
    grid->addWidget(tabs, 1, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 4);
    grid->setRowStretch(0, 0);
    grid->setRowStretch(1, 1);
    outer->addLayout(grid);
    setCentralWidget(central);

    setStatusBar(new QStatusBar);
    _build_menu();

    cal_worker = nullptr;
    zero_worker = nullptr;
    zero_monitor = nullptr;
    _final_rel_after_zero = false;
    _idn.clear();
    _port.reset();
    _connected_fw.reset();
    _temp_ref.reset();
    _temp_since = QStringLiteral("connect");

    _connect_session_signals();
    // The Debug tab's calls share the port as the window's own do: behind
    // the idle poll, a short probe once the unit has gone silent, and a
    // port that is gone disconnects.
    if (debug_tab)
        debug_tab->port_access = {[this](std::function<void()> again) { return _defer_for_poll(std::move(again)); },
                                  [this] { _check_answering(); },
                                  [this](const std::exception& e) { _note_port_error(e); }};
    connect(run_header, &RunHeader::run_clicked, this, &TamsoApp::_header_run);
    connect(run_header, &RunHeader::abort_clicked, this, &TamsoApp::_header_abort);
    connect(tabs, &QTabWidget::currentChanged, this, [this](int) { _sync_run_header(); });
    connect(live->cb_poll, &QCheckBox::toggled, this, &TamsoApp::_on_live_poll_toggled);

    live_timer = new QTimer(this);
    live_timer->setObjectName(QStringLiteral("live_timer"));
    live_timer->setInterval(LIVE_POLL_MS);
    connect(live_timer, &QTimer::timeout, this, &TamsoApp::_live_poll);
    live_timer->start();

    refresh_ports();
    _sync_run_header();
    statusBar()->showMessage(tamso::tr("Ready. Select a port and connect."));
    // A server is on while its thread runs.
    remote_running = [this] { return _remote_server && _remote_server->running(); };
    exec_remote_dialog = [](RemoteDialog& dlg) { dlg.exec(); };
    lbl_remote = new QLabel;
    lbl_remote->setObjectName(QStringLiteral("lbl_remote"));
    lbl_remote->setTextFormat(Qt::PlainText);
    lbl_remote->setStyleSheet(QStringLiteral("background: #c60; color: white; padding: 2px 8px;"));
    lbl_remote->hide();
    statusBar()->addPermanentWidget(lbl_remote);
}

TamsoApp::~TamsoApp() {
    // The poller's thread ends first: a poll under way ends by its reply or its wait.
    _poller.reset();
    // The zero and calibration workers are children of the window: their
    // threads must have ended before they go with it.
    if (zero_worker && zero_worker->isRunning()) {
        QMetaObject::invokeMethod(zero_worker.data(), "abort", Qt::DirectConnection);
        zero_worker->wait();
    }
    if (cal_worker) cal_worker->wait();
}

MeasurementTab** TamsoApp::_slot_of(const std::string& m) {
    const std::pair<const char*, MeasurementTab**> members[] = {
        {"iv_tab", &iv_tab},
        {"fet_output_tab", &fet_output_tab},
        {"fet_transfer_tab", &fet_transfer_tab},
        {"vtc_tab", &vtc_tab},
        {"vsense_tab", &vsense_tab},
        {"it_tab", &it_tab},
        {"mem_ltp_tab", &mem_ltp_tab},
        {"mem_endurance_tab", &mem_endurance_tab},
        {"mem_retention_tab", &mem_retention_tab},
        {"epsc_ppf_tab", &epsc_ppf_tab},
        {"pulse_seq_tab", &pulse_seq_tab},
    };
    for (const auto& [name, slot] : members)
        if (m == name) return slot;
    return nullptr;
}

QWidget* TamsoApp::tab_member(const std::string& m) const {
    if (m == "debug_tab") return debug_tab;
    MeasurementTab** slot = const_cast<TamsoApp*>(this)->_slot_of(m);
    return slot ? *slot : nullptr;
}

// ---- Run header hosting ----------------------------------------------------------------------

MeasurementTab* TamsoApp::_active_measurement_tab() const {
    auto* tab = qobject_cast<MeasurementTab*>(tabs->currentWidget());
    if (!tab) return nullptr;
    return std::find(_measurement_tabs.begin(), _measurement_tabs.end(), tab) != _measurement_tabs.end() ? tab
                                                                                                          : nullptr;
}

void TamsoApp::_sync_run_header() {
    MeasurementTab* tab = _active_measurement_tab();
    if (!tab) {
        save_stack->setCurrentIndex(0);
        run_header->set_state(false, false, QStringLiteral("Debug"));
        return;
    }
    auto it = _save_page.find(tab);
    save_stack->setCurrentIndex(it != _save_page.end() ? it->second : 0);
    run_header->set_state(tab->btn_run && tab->btn_run->isEnabled(), tab->btn_abort && tab->btn_abort->isEnabled(),
                          tabs->tabText(tabs->currentIndex()));
}

bool TamsoApp::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::EnabledChange && run_header && tabs) {
        MeasurementTab* tab = _active_measurement_tab();
        if (tab && (watched == tab->btn_run || watched == tab->btn_abort)) _sync_run_header();
    }
    return QMainWindow::eventFilter(watched, event);
}

void TamsoApp::_header_run() {
    if (MeasurementTab* tab = _active_measurement_tab()) tab->on_run();
    _sync_run_header();
}

void TamsoApp::_header_abort() {
    if (MeasurementTab* tab = _active_measurement_tab()) tab->on_abort();
    _sync_run_header();
}

void TamsoApp::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (_shown_once) return;
    _shown_once = true;
    log->append(QStringLiteral("UI: buttons pinned — Connect ") + QString::number(connection->btn_connect->width()) +
                    QStringLiteral(" px, Zero ") + QString::number(connection->btn_cal->width()) + QStringLiteral(" px"),
                QStringLiteral("#888"));
    _report_what_is_not_kept();
}

void TamsoApp::_report_what_is_not_kept() {
    // What the program cannot keep is said once, where the operator looks.
    if (!logs_kept_dir()) {
        QString why;
        for (const auto& folder : log_folders_passed_over())
            why += (why.isEmpty() ? QString() : QStringLiteral("; ")) + QString::fromStdString(folder);
        log->append(QStringLiteral("⚠ No log is kept: no log folder can be used") +
                        (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QStringLiteral(")")),
                    QStringLiteral("orange"));
    }
    if (const auto folder = data_folder_passed_over())
        log->append(QStringLiteral("⚠ Data folder passed over: ") + QString::fromStdString(*folder),
                    QStringLiteral("orange"));
    if (const auto why = settings_not_kept())
        log->append(QStringLiteral("⚠ Settings will not be kept after this session: ") + *why, QStringLiteral("orange"));
}

// ---- The one-run lock-out ------------------------------------------------------------------------

void TamsoApp::_on_measurement_started() {
    // The tab that starts is the one that runs; it is the showing one.
    auto* active = qobject_cast<MeasurementTab*>(sender());
    _live_run.reset();
    if (!active) active = qobject_cast<MeasurementTab*>(tabs->currentWidget());
    // The idle poll sends nothing more; the run's first command waits at most for its current query.
    if (_poller) _poller->yield();
    if (_disconnecting) {
        // Disconnect is waiting for a zero or calibration to end: the port
        // closes after it.
        if (active) active->refuse_start(QStringLiteral("⚠ Disconnecting; the measurement was not started."));
    } else if (cal_worker && cal_worker->isRunning()) {
        // The offset capture cannot be interrupted and holds the instrument
        // for tens of seconds: refused now, rather than a run that sits silent.
        if (active)
            active->refuse_start(QStringLiteral(
                "⚠ Zero's offset capture (:CAL:FULL) is running and cannot be interrupted; the measurement was not "
                "started. Run it again once Zero has finished."));
    } else if (zero_worker && zero_worker->isRunning()) {
        log->append(QStringLiteral("Stopping the zero convergence — the measurement starts once it has stopped…"),
                    QStringLiteral("orange"));
        _zero_stopped_by_run = zero_worker;
        QMetaObject::invokeMethod(zero_worker.data(), "abort", Qt::DirectConnection);
        // Its teardown puts the outputs and sense settings back: it must
        // never run under the new measurement.
        if (!zero_worker->wait(static_cast<unsigned long>(zero_stop_wait_ms)) && active)
            active->refuse_start(QStringLiteral(
                "⚠ The zero run did not stop in time; the measurement was not started. Try again once it has ended."));
    }
    _debug_held_by_run = true;
    _sync_debug_hold();
    view_menu->setEnabled(false);
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->widget(i) != active) tabs->setTabEnabled(i, false);
    if (active && active->progress) active->progress->setValue(active->progress->minimum());
    if (active && active->worker()) {
        QPointer<MeasurementTab> tab(active);
        connect(active->worker(), &MeasurementThread::point_ready, this, [this, tab](const PointRecord& pt) {
            if (tab) _live_from_point(tab, pt);
        });
        // A run that ended on a failed port leaves a window that is not connected.
        _run_port_error.reset();
        connect(active->worker(), &MeasurementThread::error_occurred, this, [this](const QString& text) {
            if (text.startsWith(QString::fromLatin1(PortError("").type_name()) + QStringLiteral(": ")))
                _run_port_error = text.section(QLatin1Char('\n'), 0, 0);
        });
    }
    live->blank(tamso::tr("waiting for the first point"), QStringLiteral("idle"));
    live->set_source(tamso::tr("from run"));
    _sync_run_header();
}

void TamsoApp::_sync_debug_hold(const QThread* ended) {
    if (!debug_tab) return;
    const auto runs = [ended](const QPointer<QThread>& w) { return w && w.data() != ended && w->isRunning(); };
    // A zero or calibration holds the session for its whole exchange: a
    // Debug read would stall the window behind it, and a Debug command
    // could move the channel it is measuring.
    const bool held = _debug_held_by_run || runs(cal_worker) || runs(zero_worker);
    if (held && !_debug_auto_was) {
        _debug_auto_was = debug_tab->suspend_auto_read();
    } else if (!held && _debug_auto_was) {
        const std::array<bool, 2> was = *_debug_auto_was;
        _debug_auto_was.reset();
        debug_tab->resume_auto_read(was);
    }
    // A run disables the tab through the tab bar; a zero or calibration
    // greys its page and leaves it in view.
    if (!_debug_held_by_run) debug_tab->setEnabled(!held);
}

void TamsoApp::_settle_progress() {
    for (MeasurementTab* tab : _measurement_tabs) {
        if (!tab->progress) continue;
        // A run that was aborted or failed stops where it stopped; a
        // finished run is complete whatever its estimate said (and a tab
        // that never ran reads full).
        if (tab->worker() && tab->worker()->ended_early()) continue;
        tab->progress->setValue(tab->progress->maximum());
    }
}

namespace {

// The channels whose output a run's teardown turned off and saw off: each
// it held a driver for, but those it reported as not confirmed off ("⚠ Ch.
// A: output off not confirmed: ..."). None for a run that never ran.
std::array<bool, 2> outputs_seen_off(const MeasurementThread& w) {
    std::array<bool, 2> off{false, false};
    if (!w.ok()) return off;
    const auto unconfirmed = w.outputs_unconfirmed();
    for (std::size_t k = 0; k < 2; ++k) {
        if (!w.drivers[k]) continue;
        const std::string name = ch_name(static_cast<int>(k) + 1) + ":";
        off[k] = std::none_of(unconfirmed.begin(), unconfirmed.end(), [&](std::string line) {
            const std::string sign = "⚠ ";
            if (line.rfind(sign, 0) == 0) line.erase(0, sign.size());
            return line.rfind(name, 0) == 0;
        });
    }
    return off;
}

}  // namespace

void TamsoApp::_on_measurement_finished() {
    for (int i = 0; i < tabs->count(); ++i) tabs->setTabEnabled(i, true);
    view_menu->setEnabled(true);
    // The run's end turned off what the Debug tab may still show on: said
    // there before its auto-read resumes.
    const auto* ended = qobject_cast<MeasurementTab*>(sender());
    if (debug_tab && ended && ended->worker()) debug_tab->outputs_turned_off_by_run(outputs_seen_off(*ended->worker()));
    _debug_held_by_run = false;
    _sync_debug_hold();
    _settle_progress();
    live->blank(tamso::tr("run finished"), QStringLiteral("idle"));
    if (live->cb_poll->isChecked())
        live->set_source(tr_fill(QStringLiteral("poll {ms} ms"), {{QStringLiteral("ms"), std::int64_t{LIVE_POLL_MS}}}));
    else
        live->set_source(tamso::tr("idle poll off"));
    _sync_run_header();
    if (_run_port_error) {
        const QString why = *_run_port_error;
        _run_port_error.reset();
        _port_lost(session, why);
    }
}

}  // namespace tamso
