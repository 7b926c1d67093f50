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
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/base/worker_owner.hpp"
#include "gui/panels/ui.hpp"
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
#include "gui/window/zero_worker.hpp"
#include "remote/remote_server.hpp"

namespace tamso {

namespace fs = std::filesystem;

// The maker's identity in the About box, kept in this one place.
const char* const MAKER_LINES =
    "Vellmarch / KVLM\n"
    "Vellmarch instrument laboratory\n"
    "Contact: support@vellmarch.example";

TabTable tab_table() {
    // The tabs of this build have a maker; the others are left out until
    // they land.
    return {
        {"I-V", "iv_tab", "IVTab", 0, 2, 0, [](LogPanel* log) -> QWidget* {
             auto* tab = new IVTab(log);
             tab->setObjectName(QStringLiteral("iv_tab"));
             return tab;
         }},
        {"FET output", "fet_output_tab", "FETOutputTab", 1, 3, 1, [](LogPanel* log) -> QWidget* {
             auto* tab = new FETOutputTab(log);
             tab->setObjectName(QStringLiteral("fet_output_tab"));
             return tab;
         }},
        {"FET transfer", "fet_transfer_tab", "FETTransferTab", 2, 4, 2, [](LogPanel* log) -> QWidget* {
             auto* tab = new FETTransferTab(log);
             tab->setObjectName(QStringLiteral("fet_transfer_tab"));
             return tab;
         }},
        {"VTC", "vtc_tab", "VTCTab", 3, 12, 9, [](LogPanel* log) -> QWidget* {
             auto* tab = new VTCTab(log);
             tab->setObjectName(QStringLiteral("vtc_tab"));
             return tab;
         }},
        {"V-sense", "vsense_tab", "VSenseTab", 4, 11, 10, [](LogPanel* log) -> QWidget* {
             auto* tab = new VSenseTab(log);
             tab->setObjectName(QStringLiteral("vsense_tab"));
             return tab;
         }},
        {"I-t", "it_tab", "ITTab", 5, 5, 3, [](LogPanel* log) -> QWidget* {
             auto* tab = new ITTab(log);
             tab->setObjectName(QStringLiteral("it_tab"));
             return tab;
         }},
        {"Mem LTP/LTD", "mem_ltp_tab", "MemLtpTab", 6, 6, 4, [](LogPanel* log) -> QWidget* {
             auto* tab = new MemLtpTab(log);
             tab->setObjectName(QStringLiteral("mem_ltp_tab"));
             return tab;
         }},
        {"Mem Endurance", "mem_endurance_tab", "MemEnduranceTab", 7, 7, 5, [](LogPanel* log) -> QWidget* {
             auto* tab = new MemEnduranceTab(log);
             tab->setObjectName(QStringLiteral("mem_endurance_tab"));
             return tab;
         }},
        {"Mem Retention", "mem_retention_tab", "MemRetentionTab", 8, 8, 6, [](LogPanel* log) -> QWidget* {
             auto* tab = new MemRetentionTab(log);
             tab->setObjectName(QStringLiteral("mem_retention_tab"));
             return tab;
         }},
        {"EPSC / PPF", "epsc_ppf_tab", "SynapticEpscPpfTab", 9, 9, 7, [](LogPanel* log) -> QWidget* {
             auto* tab = new SynapticEpscPpfTab(log);
             tab->setObjectName(QStringLiteral("epsc_ppf_tab"));
             return tab;
         }},
        {"Pulse Sequence", "pulse_seq_tab", "PulseSequenceTab", 10, 10, 8, [](LogPanel* log) -> QWidget* {
             auto* tab = new PulseSequenceTab(log);
             tab->setObjectName(QStringLiteral("pulse_seq_tab"));
             return tab;
         }},
        {"Debug", "debug_tab", "DebugTab", 11, 1, std::nullopt, [](LogPanel* log) -> QWidget* {
             auto* tab = new DebugTab(log);
             tab->setObjectName(QStringLiteral("debug_tab"));
             return tab;
         }},
    };
}

// ---- The calibration worker ---------------------------------------------------------------

CalWorker::CalWorker(std::shared_ptr<DriverVSMU> d, QObject* parent) : QThread(parent), driver(std::move(d)) {
    track_worker_thread(this);
}

void CalWorker::run() {
    const ThreadSignalStack signal_stack;  // so that a stack overflow still leaves a crash log
    const bool returned = run_guarded([this] {
        try {
            driver->cal_full([this](const std::string& line) { emit progress(QString::fromStdString(line)); });
            const std::string status = driver->cal_status();
            emit done(true, QString::fromStdString(status));
        } catch (const std::exception& e) {
            emit done(false, QString::fromStdString(error_text(e)));
        }
    });
    // Something that is not an exception ended the body: it was reported as a crash.
    if (!returned) emit done(false, QStringLiteral("RuntimeError: the calibration ended unexpectedly"));
}

// ---- Free functions ---------------------------------------------------------------------

std::unique_ptr<QSettings> _ui_settings() { return _settings(); }

int run_cli(const std::vector<std::string>& argv) {
    activate(QStringLiteral("en"));
    return tamso_cli_main(argv, std::cout, std::cerr);
}

void claim_windows_taskbar_identity() {
    // Windows keeps the taskbar identity "Vellmarch.TamsoIVVantor"; other
    // systems have nothing of the kind.
}

void hold_running_mutex() {
    // The installer's named mutex "Vellmarch.TamsoIVVantor.Running" exists on
    // Windows only; nothing waits for it elsewhere.
}

std::optional<std::string> icon_path(const std::string& argv0) {
    std::vector<fs::path> folders;
    std::error_code ec;
    const QString exe = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (!exe.isEmpty()) folders.push_back(fs::path(exe.toStdString()));
    if (!argv0.empty()) folders.push_back(fs::absolute(fs::path(argv0), ec).parent_path());
    for (const auto& f : folders) {
        const fs::path p = f / "icon" / "icon.ico";
        if (fs::is_regular_file(p, ec)) return fs::absolute(p, ec).string();
    }
    return std::nullopt;
}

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

namespace {

// SIGINT and SIGTERM close the window through its close handler. The
// handler itself only writes one byte into a pipe that the GUI thread reads.
int g_close_pipe[2] = {-1, -1};

extern "C" void close_signal_handler(int) {
    const int saved = errno;
    if (g_close_pipe[1] >= 0) {
        const char byte = 'x';
        [[maybe_unused]] const ssize_t n = ::write(g_close_pipe[1], &byte, 1);
    }
    errno = saved;
}

void install_close_signals() {
    if (g_close_pipe[0] >= 0) return;
    if (::pipe2(g_close_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_close_pipe[0] = g_close_pipe[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = close_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void print_line(const std::string& line) {
    std::cout << line << std::endl;
    std::fflush(stdout);
}

}  // namespace

int window_main(int argc, char** argv) {
    try {
        install_crash_handler();
        // Before anything else can take time: a close asked for early is
        // kept in the pipe until the window can act on it.
        install_close_signals();
        const auto tee = install_console_tee();
        print_line("Tamso I-V Vantor — build " + build_label());
        if (tee) print_line("Console log: " + *tee);
        claim_windows_taskbar_identity();
        hold_running_mutex();
        CrashGuardApplication app(argc, argv);
        install_qt_translator(&app);
        // The calibration history is kept with the data, by the data
        // folder's rule (beside the application folder, whichever copy runs).
        cal_log::set_default_folder(data_dir_beside_app());
        if (const auto icon = icon_path(argc > 0 ? argv[0] : "")) app.setWindowIcon(QIcon(QString::fromStdString(*icon)));
        int status = 0;
        {
            TamsoApp win;
            QSocketNotifier notifier(g_close_pipe[0] >= 0 ? g_close_pipe[0] : 0, QSocketNotifier::Read);
            notifier.setEnabled(g_close_pipe[0] >= 0);
            QObject::connect(&notifier, &QSocketNotifier::activated, &win, [&win] {
                char buf[16];
                while (::read(g_close_pipe[0], buf, sizeof buf) > 0) {
                }
                win.close();
            });
            win.show();
            win.updates->start_startup_check();
            status = app.exec();
        }
        // The window is gone; a worker it had to let go may still be ending
        // its run (outputs off): the process waits for it.
        wait_for_workers();
        return status;
    } catch (...) {
        _handle(std::current_exception());
        return 1;
    }
}

int program_entry(int argc, char** argv, const CliEntry& cli) {
    if (argc >= 2 && std::string(argv[1]) == "cli") {
        try {
            return cli(std::vector<std::string>(argv + 2, argv + argc));
        } catch (...) {
            std::cerr << render_trace(std::current_exception()) << std::flush;
            return 1;
        }
    }
    return window_main(argc, argv);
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
    tabs = new QTabWidget;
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
    if (_layout_reported) return;
    _layout_reported = true;
    log->append(QStringLiteral("UI: buttons pinned — Connect ") + QString::number(connection->btn_connect->width()) +
                    QStringLiteral(" px, Zero ") + QString::number(connection->btn_cal->width()) + QStringLiteral(" px"),
                QStringLiteral("#888"));
}

// ---- Tab visibility ---------------------------------------------------------------------------

QStringList TamsoApp::_load_hidden_tabs() const {
    try {
        auto s = _ui_settings();
        const QVariant v = s->value(QString::fromLatin1(HIDDEN_TABS_KEY), QStringList());
        if (!v.isValid() || v.isNull()) return {};
        if (v.type() == QVariant::String) {
            const QString one = v.toString();
            return one.isEmpty() ? QStringList() : QStringList{one};
        }
        return v.toStringList();
    } catch (...) {
        return {};
    }
}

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

void TamsoApp::_build_view_menu() {
    view_menu = menuBar()->addMenu(tamso::tr("&View"));
    view_menu->setObjectName(QStringLiteral("view_menu"));
    _tab_actions.clear();
    const QStringList stored = _load_hidden_tabs();
    std::set<QString> hidden(stored.begin(), stored.end());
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
        connect(act, &QAction::toggled, this, [this, page](bool on) { _set_tab_shown(page, on); });
        _tab_actions.emplace_back(page, act);
    }
    view_menu->addSeparator();
    act_show_all = view_menu->addAction(tamso::tr("Show &all tabs"));
    connect(act_show_all, &QAction::triggered, this, [this] { _show_all_tabs(); });
    _select_a_visible_tab();
    _sync_tab_actions();
}

void TamsoApp::_set_tab_shown(QWidget* widget, bool on) {
    const int i = tabs->indexOf(widget);
    if (i < 0 || tabs->isTabVisible(i) == on) return;
    tabs->setTabVisible(i, on);
    if (on) tabs->setCurrentIndex(i);
    _select_a_visible_tab();
    _save_hidden_tabs();
    _sync_tab_actions();
    _sync_run_header();
}

void TamsoApp::_show_all_tabs() {
    for (auto& [page, act] : _tab_actions) act->setChecked(true);
}

void TamsoApp::_select_a_visible_tab() {
    const int cur = tabs->currentIndex();
    if (cur >= 0 && tabs->isTabVisible(cur)) return;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->isTabVisible(i)) {
            tabs->setCurrentIndex(i);
            return;
        }
}

void TamsoApp::_sync_tab_actions() {
    std::vector<QWidget*> shown;
    for (auto& [page, act] : _tab_actions)
        if (act->isChecked()) shown.push_back(page);
    for (auto& [page, act] : _tab_actions) act->setEnabled(!(shown.size() == 1 && shown[0] == page));
}

// ---- The one-run lock-out ------------------------------------------------------------------------

void TamsoApp::_on_measurement_started() {
    // The tab that starts is the one that runs; it is the showing one.
    auto* active = qobject_cast<MeasurementTab*>(sender());
    _live_run.reset();
    if (!active) active = qobject_cast<MeasurementTab*>(tabs->currentWidget());
    // The idle poll sends nothing more; the run's first command waits at most for its current query.
    if (_poller) _poller->yield();
    if (cal_worker && cal_worker->isRunning()) {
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

void TamsoApp::_on_measurement_finished() {
    for (int i = 0; i < tabs->count(); ++i) tabs->setTabEnabled(i, true);
    view_menu->setEnabled(true);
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
    updates = new UpdateController(this, help_menu, QString::fromLatin1(APP_VERSION), SHIPPING_FW_VERSION);
}

void TamsoApp::_build_language_menu(QMenu* menu) {
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    const QString stored = preference();
    std::vector<std::pair<QString, QString>> rows{{QString(), tamso::tr("Automatic")}};
    for (const auto& l : LANGUAGES) rows.emplace_back(QString::fromLatin1(l.code), QString::fromUtf8(l.name));
    for (const auto& [code, text] : rows) {
        QAction* act = menu->addAction(text);
        act->setCheckable(true);
        act->setChecked(code == stored);
        group->addAction(act);
        connect(act, &QAction::triggered, this, [this, code = code] { _on_language(code); });
    }
}

namespace {
QString dotted(const FwVersion& v) { return QStringLiteral("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]); }
}  // namespace

QString TamsoApp::_about_text() const {
    const QString pattern = QStringLiteral("Tamso I-V Vantor {version}\nBuild: {build}\n"
                                           "Validated against firmware v{fw} (works from v{min_fw})\n\n") +
                            QString::fromUtf8(MAKER_LINES) + QStringLiteral("\n\nLogs: {logs}");
    return tr_fill(pattern, {{QStringLiteral("version"), QString::fromLatin1(APP_VERSION)},
                             {QStringLiteral("build"), QString::fromStdString(build_label())},
                             {QStringLiteral("fw"), dotted(SHIPPING_FW_VERSION)},
                             {QStringLiteral("min_fw"), dotted(MIN_FW_VERSION)},
                             {QStringLiteral("logs"), QString::fromStdString(logs_dir())}});
}

void TamsoApp::_on_about() { QMessageBox::about(this, tamso::tr("About Tamso I-V Vantor"), _about_text()); }

void TamsoApp::_on_open_logs() {
    const QString path = QString::fromStdString(logs_dir());
    bool opened = false;
    try {
        opened = open_folder && open_folder(path);
    } catch (...) {
        opened = false;
    }
    if (!opened) log->append(QStringLiteral("Log folder: ") + path);
}

void TamsoApp::_on_language(const QString& code) {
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
    if (target != language()) paragraphs << tr_for(target, sentence);
    show_info(tamso::tr("Language"), paragraphs.join(QStringLiteral("\n\n")));
}

std::optional<QString> TamsoApp::_settings_blocked_reason() {
    if (!session) return std::nullopt;
    if (_port_busy()) return tamso::tr("a measurement, Zero or calibration is running");
    _quiet_poll();
    // The output state answers at once on a unit that answers: a short wait,
    // never the session's full one.
    const double wait = _window_wait().value_or(LIVE_QUERY_TIMEOUT_S);
    for (const auto& d : driver) {
        if (!d) continue;
        try {
            if (d->is_output_on(wait)) return tamso::tr("an output is on");
        } catch (const std::exception& e) {
            _note_port_error(e);
            // An output whose state cannot be read may be on.
            return tamso::tr("the output state cannot be read");
        }
    }
    return std::nullopt;
}

void TamsoApp::_on_settings() {
    if (_defer_for_poll([this] { _on_settings(); })) return;
    if (const auto why = _settings_blocked_reason()) {
        show_info(tamso::tr("Instrument settings"),
                  tr_fill(QStringLiteral("Instrument settings cannot be changed while {why}.\nStop it and turn the "
                                         "outputs off first."),
                          {{QStringLiteral("why"), *why}}));
        return;
    }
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

RemoteServer& TamsoApp::_remote() {
    if (!_remote_server) {
        // The runner connects to the tabs after the window's own handlers
        // (made in the constructor), so the window sees each start first.
        auto bridge = std::make_unique<GuiBridge>();
        auto registry = std::make_unique<RunRegistry>();
        auto runner = std::make_unique<RemoteRunner>(*this, *registry);
        auto bench = std::make_unique<RemoteWindowBench>(*this, *runner, *registry, [this] {
            return _remote_server ? _remote_server->limits() : LabLimits();
        });
        auto server = std::make_unique<RemoteServer>(*bench, *registry, bridge->post());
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

// ---- Close -------------------------------------------------------------------------------------------

void TamsoApp::closeEvent(QCloseEvent* event) {
    // A second close (a signal after the window was closed) has nothing left to do.
    if (_closed) {
        event->accept();
        return;
    }
    // The endpoint goes off with the window: a remote run still going is
    // aborted, and the close then waits for its end as for any run.
    if (_remote_server && _remote_server->running()) {
        _remote_server->stop();
        _sync_remote_banner();
    }
    if (_activity_running()) {
        // No window closes while one of its threads runs, and the session log
        // must hold the end of the last run (outputs off or not, its files):
        // the close waits for the workers' ends without holding the window.
        event->ignore();
        if (_close_pending) return;
        _close_pending = true;
        live_timer->stop();
        log->append(QStringLiteral("Waiting for the instrument — the window closes once the running work has ended "
                                   "(outputs off, files saved)…"),
                    QStringLiteral("orange"));
        statusBar()->showMessage(tamso::tr("Waiting for the instrument…"));
        for (MeasurementTab* tab : _measurement_tabs) {
            MeasurementThread* w = tab->worker();
            if (!w || !w->isRunning()) continue;
            log->append(QStringLiteral("Stopping the running measurement before disconnecting…"),
                        QStringLiteral("orange"));
            w->abort();
        }
        if (auto* zw = qobject_cast<ZeroConvergeThread*>(zero_worker.data()); zw && zw->isRunning()) {
            _zero_dropped = zw;
            _zero_drop_note = QStringLiteral("zero stopped by closing the window");
            zw->abort();
        }
        // A worker whose query waits on a silent unit would wait out its
        // time-out before it sees the abort: once a short wait shows it is
        // not stopping, wake that query (the teardown's own queries that
        // follow still run).
        QTimer::singleShot(200, this, [this] {
            if (!_close_pending || _closed || !session) return;
            for (MeasurementTab* tab : _measurement_tabs)
                if (tab->worker() && tab->worker()->isRunning()) {
                    session->interrupt();
                    return;
                }
        });
        _retry_close();
        return;
    }
    _closed = true;
    _close_pending = false;
    live_timer->stop();
    // A zero the close stopped has ended, but its result reaches this thread
    // through the event queue and may still be on its way: its history row
    // is written now, before the window goes, and the late result then
    // finds nothing left to write.
    if (auto* zw = qobject_cast<ZeroConvergeThread*>(_zero_dropped.data());
        zw && !zw->isRunning() && !_zero_drop_note.isEmpty()) {
        if (const auto r = zw->result()) _write_cal_log(*r, QString(), _zero_drop_note);
        _zero_drop_note.clear();
    }
    on_disconnect();
    try {
        std::string text = log->text->toPlainText().toStdString();
        if (!text.empty() && text.back() != '\n') text += '\n';
        if (const auto path = save_session_log(text)) print_line("Session log: " + *path);
    } catch (...) {
        // A log that cannot be written costs the log, never the close.
    }
    event->accept();
}

void TamsoApp::_retry_close() {
    if (!_close_pending || _closed) return;
    // Each worker's end arrives through the event loop; the close follows the last.
    QTimer::singleShot(50, this, [this] {
        if (!_close_pending || _closed) return;
        if (_activity_running()) {
            _retry_close();
            return;
        }
        close();
    });
}

}  // namespace tamso
