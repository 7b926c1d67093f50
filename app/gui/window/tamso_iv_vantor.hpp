// The main window (the program's start-up is startup.hpp).
//
// TamsoApp owns the shared panels, the tabs (built from one table of the
// twelve tabs), the run header with the showing tab's Save box, the one-run
// lock-out (this unit), tab visibility and the View menu, the Settings,
// Remote and Help menus (window_menus.cpp), the orderly close
// (window_close.cpp) and the instrument side (window_session.cpp). Its members are read by name
// by the instrument side of the window; the remote side and the update
// controller, which the window is built from, read it through their own
// views of it (RemoteWindow, UpdateHost).
#pragma once

#include <QAction>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "engines/zero_convergence.hpp"
#include "gui/base/worker_owner.hpp"
#include "gui/window/cal_worker.hpp"
#include "gui/remote/remote_window.hpp"
#include "gui/update/update_host.hpp"
#include "gui/window/instrument_session.hpp"

class QSettings;

namespace tamso {

class ConnectionBox;
class LivePoller;
struct LivePollResult;
class ZeroConvergeThread;
class DebugTabBase;
class LiveStatusPanel;
class LogPanel;
class MeasurementTab;
class RunHeader;
class UpdateController;

// ---- Module constants ---------------------------------------------------------------

inline constexpr char APP_VERSION[] = "1.8.0";
inline constexpr char WINDOW_TITLE[] = "Tamso I-V Vantor";
inline constexpr int WINDOW_W = 1400;
inline constexpr int WINDOW_H = 900;
inline constexpr int LIVE_POLL_MS = 500;
inline constexpr char HIDDEN_TABS_KEY[] = "ui/hidden_tabs";
// The firmware version triple and its gates, the warm-up time and the
// output-off modes' texts are the instrument session's (instrument_session.hpp).
// The maker's lines of the About box.
extern const char* const MAKER_LINES;
// How long a starting run or Disconnect waits for a zero convergence to stop (ms).
inline constexpr int ZERO_STOP_WAIT_MS = 10000;
// How long Disconnect waits for a running measurement (ms), beyond what the
// run says it still waits for (a search under way).
inline constexpr int DISCONNECT_WAIT_MS = 15000;

// ---- The table of the twelve tabs -----------------------------------------------------

class TamsoApp;
class GuiBridge;
class RemoteDialog;
class RemoteRunner;
class RemoteServer;
class RemoteWindowBench;
class RunRegistry;

// One tab of the window: its title (never translated: also its View-menu
// entry and the name under which it is stored as hidden), the member that
// holds it, its class, its three orders, and how it is made. A tab whose
// maker is empty is left out of the window.
struct TabSpec {
    const char* title;
    const char* member;
    const char* class_name;
    int tab_pos;                  // position in the tab bar
    int built;                    // order of construction (1 first)
    std::optional<int> list_pos;  // position in _measurement_tabs; none for the Debug tab
    std::function<QWidget*(LogPanel*)> make;
};
using TabTable = std::vector<TabSpec>;

// The window's table: the twelve tabs with the makers of the tabs this build has.
TabTable tab_table();

// ---- Layout helpers of the window ------------------------------------------------------

// Takes w out of whichever layout under its parent holds it (depth first).
void _detach_from_layout(QWidget* w);
// A moved Save box gives its width to its fields.
void _widen_save_fields(MeasurementTab* tab, QWidget* gb);

// ---- The main window ----------------------------------------------------------------------

class TamsoApp : public QMainWindow, public RemoteWindow, public UpdateHost {
    Q_OBJECT
public:
    // Built from `table` (the window's own by default; tests give their own).
    explicit TamsoApp(const TabTable& table = tab_table());
    ~TamsoApp() override;

    // ---- Instrument side ----
    std::shared_ptr<TamsoSession> session;
    ChannelDrivers driver{};
    QString _idn;
    std::optional<QString> _port;
    std::optional<FwVersion> _connected_fw;
    std::optional<double> _temp_ref;
    QString _temp_since = QStringLiteral("connect");
    // The calibration and zero workers of the current or last run; the
    // zero worker offers an invokable abort().
    QPointer<QThread> cal_worker;
    QPointer<QThread> zero_worker;
    // Their owners: a worker is deleted only once its thread has ended.
    WorkerOwner<CalWorker> _cal_owner;
    WorkerOwner<ZeroConvergeThread> _zero_owner;
    QPointer<QWidget> zero_monitor;
    bool _final_rel_after_zero = false;

    // ---- Panels and tabs ----
    ConnectionBox* connection = nullptr;
    LogPanel* log = nullptr;
    LiveStatusPanel* live = nullptr;
    DebugTabBase* debug_tab = nullptr;
    MeasurementTab* iv_tab = nullptr;
    MeasurementTab* fet_output_tab = nullptr;
    MeasurementTab* fet_transfer_tab = nullptr;
    MeasurementTab* vtc_tab = nullptr;
    MeasurementTab* vsense_tab = nullptr;
    MeasurementTab* it_tab = nullptr;
    MeasurementTab* mem_ltp_tab = nullptr;
    MeasurementTab* mem_endurance_tab = nullptr;
    MeasurementTab* mem_retention_tab = nullptr;
    MeasurementTab* epsc_ppf_tab = nullptr;
    MeasurementTab* pulse_seq_tab = nullptr;
    QTabWidget* tabs = nullptr;
    std::vector<MeasurementTab*> _measurement_tabs;
    RunHeader* run_header = nullptr;
    QStackedWidget* save_stack = nullptr;
    std::map<MeasurementTab*, int> _save_page;
    QHBoxLayout* header_layout = nullptr;
    QVBoxLayout* body_left = nullptr;
    QTimer* live_timer = nullptr;
    QLabel* lbl_remote = nullptr;
    // Remote control, made together the first time the operator opens it and
    // kept for the window's life (declared so the server goes first: it
    // posts through the bridge and calls the bench, which uses the runner
    // and the registry).
    std::unique_ptr<GuiBridge> _remote_bridge;
    std::unique_ptr<RunRegistry> _remote_registry;
    std::unique_ptr<RemoteRunner> _remote_runner;
    std::unique_ptr<RemoteWindowBench> _remote_bench;
    std::unique_ptr<RemoteServer> _remote_server;
    // Whether remote control is on: the update controller asks it before
    // anything is installed or written into the instrument.
    std::function<bool()> remote_running;

    // ---- Menus ----
    QMenu* view_menu = nullptr;
    std::vector<std::pair<QWidget*, QAction*>> _tab_actions;
    QAction* act_show_all = nullptr;
    QMenu* help_menu = nullptr;
    // The application and firmware updates (made by _build_menu).
    UpdateController* updates = nullptr;

    // The member that holds a tab, by its member name (nullptr when absent).
    QWidget* tab_member(const std::string& member) const override;

    // ---- What the remote side and the update controller read ----
    QTabWidget* remote_tab_widget() const override { return tabs; }
    const std::vector<MeasurementTab*>& remote_measurement_tabs() const override { return _measurement_tabs; }
    bool remote_instrument_connected() const override { return session != nullptr; }
    QString remote_instrument_idn() const override { return _idn; }
    QMainWindow* update_main_window() override { return this; }
    bool update_remote_running() const override { return remote_running && remote_running(); }
    const ChannelDrivers& update_drivers() const override { return driver; }
    LogPanel* update_log() const override { return log; }
    bool update_instrument_connected() const override { return session != nullptr; }
    std::optional<FwVersion> update_connected_fw() const override { return _connected_fw; }
    QString update_instrument_idn() const override { return _idn; }
    std::optional<QString> update_instrument_port() const override { return _port; }

    // ---- Run header hosting ----
    MeasurementTab* _active_measurement_tab() const;
    void _sync_run_header();
    void _header_run();
    void _header_abort();

    // ---- Tab visibility ----
    void _build_view_menu();
    QStringList _load_hidden_tabs() const;
    void _save_hidden_tabs() const;
    void _set_tab_shown(QWidget* widget, bool on);
    void _show_all_tabs();
    void _select_a_visible_tab();
    void _sync_tab_actions();

    // ---- Lock-out ----
    void _on_measurement_started();
    void _on_measurement_finished();
    void _settle_progress();
    // While a run, a zero or a calibration holds the instrument, the Debug
    // tab's auto-read is suspended (which timers ran is kept here) and the
    // tab disabled; `ended` is a worker whose thread is ending.
    std::optional<std::array<bool, 2>> _debug_auto_was;
    bool _debug_held_by_run = false;
    void _sync_debug_hold(const QThread* ended = nullptr);

    // ---- Menus and handlers ----
    void _build_menu();
    void _build_language_menu(QMenu* menu);
    void _on_about();
    QString _about_text() const;
    void _on_open_logs();
    void _on_language(const QString& code);
    std::optional<QString> _settings_blocked_reason();
    void _on_settings();
    // The window's one remote server, made with its registry, runner and
    // bench on the first call.
    RemoteServer& _remote();
    void _on_remote();
    // Runs the dialog of _on_remote (modal; tests replace it).
    std::function<void(RemoteDialog&)> exec_remote_dialog;
    void _sync_remote_banner() override;

    // ---- Instrument session (window_session.cpp) ----
    void refresh_ports() override;
    void on_connect(const QString& port) override;
    void on_disconnect() override;
    void on_pop_error();
    void on_line_freq_changed(int hz);
    void _live_poll();
    void _on_live_poll_toggled(bool checked);
    bool _port_busy() const override;
    void _live_from_point(MeasurementTab* tab, const PointRecord& pt);
    // What the readout shows for the run under way, worked out at its first
    // point (its channels, their names as shown); a new run starts afresh.
    struct LiveRunShown;
    std::shared_ptr<const LiveRunShown> _live_run;
    void _restamp_temp_ref();
    void _distribute_drivers();
    void _push_line_hz_to_tabs(int hz);
    // Whether a measurement, a zero or a calibration runs (they own the
    // instrument's one error queue).
    bool _activity_running() const;
    // Waits up to `ms` (a negative `ms`: until it ends) for `w`'s thread to
    // end while the window goes on handling its events; whether it has ended.
    bool _wait_for_thread(QThread* w, int ms);
    // Whether Disconnect is waiting for a run, zero or calibration to end (a
    // second Disconnect then has nothing to do, a close waits for it, and
    // nothing new starts).
    bool _disconnecting = false;
    // The mains frequency the instrument holds, as last read or set.
    std::optional<int> _line_hz;

    // ---- The idle poll off the window's thread, and a port that is gone ----
    // The poll's reads run on the poller's thread; the window shows each
    // result when it arrives and, meanwhile, defers its own instrument
    // actions rather than wait for the port.
    std::unique_ptr<LivePoller> _poller;
    // Whether a poll is under way (its result not yet shown).
    bool _poll_outstanding() const;
    // The poll's reply waits while the instrument answers (none: the
    // poll's own; tests lengthen them).
    std::optional<double> live_query_s, live_read_s;
    void _on_live_polled(std::uint64_t seq, const LivePollResult& r);
    // Runs `again` once the poll under way has ended, when it does not end
    // within the short wait; whether it was deferred (the caller returns).
    bool _defer_for_poll(std::function<void()> again);
    // Stops the poll's further queries and waits for the one under way.
    void _quiet_poll();
    // The reply wait for a window-thread query: the short one once the
    // session has seen a time-out, else none (the query's own).
    std::optional<double> _window_wait() const;
    // The reply wait of the temperature read for the reference and the
    // history: the short one also when the latest query went unanswered.
    double _temperature_wait() const;
    // Before window-thread queries without a wait of their own: once the
    // session has seen a time-out, one short probe must be answered first
    // (TimeoutError "the instrument is not answering" when it is not).
    void _check_answering();
    // Asked by every Run press: once the session has seen the unit stop
    // answering, the short probe of _check_answering; the text of the red
    // line that refuses the run when the unit still does not answer.
    std::optional<QString> _run_answering_refusal();
    // A PortError met anywhere: the session that met it is dropped (queued).
    void _note_port_error(const std::exception& e);
    void _port_lost(const std::shared_ptr<TamsoSession>& which, const QString& error);
    void _drop_lost_port(const std::shared_ptr<TamsoSession>& which, const QString& error);

    // ---- Zero and calibration (window_session.cpp) ----
    void on_zero();
    void _force_autozero_for_zero();
    bool _start_zero_convergence(bool auto_start = false);
    void _on_zero_tick(int elapsed_s, int iteration);
    void _on_zero_done(const tamso::ZeroResult& result);
    // Starts the calibration; whether a worker was started.
    bool on_calibrate();
    void _on_cal_progress(const QString& line);
    void _on_cal_done(bool success, const QString& status);
    void _check_opa_still_on(const QString& when);
    void _write_cal_log(const std::optional<ZeroResult>& result, const QString& status,
                        const QString& note = QString());
    // Tests: another calibration history file (empty: the default).
    std::optional<std::string> cal_log_path;
    // A zero the window stopped (Disconnect, a run, a lost port, the close):
    // its result reaches the history with this note, never the box.
    QPointer<QThread> _zero_dropped;
    QString _zero_drop_note;
    // A zero a starting measurement stopped: its result says so in the box.
    QPointer<QThread> _zero_stopped_by_run;
    // Whether "Disconnected" was logged since the last Connect.
    bool _disconnect_logged = false;
    // A close waiting for workers to end (the instrument may be hung).
    bool _close_pending = false;
    void _retry_close();
    // The connection box's signals that the instrument session answers.
    void _connect_session_signals();

    // The bounded waits of the lock-out and of Disconnect (ms).
    int zero_stop_wait_ms = ZERO_STOP_WAIT_MS;
    int disconnect_wait_ms = DISCONNECT_WAIT_MS;

    // Seams for tests: the dialogs and the desktop's URL opener.
    std::function<void(const QString& title, const QString& text)> show_info;
    std::function<void(const QString& title, const QString& text)> show_warning;
    std::function<bool(const QString& path)> open_folder;
    // Runs the instrument settings dialog modally; whether it was accepted.
    std::function<bool(QDialog& dialog)> run_settings_dialog;

protected:
    void showEvent(QShowEvent* event) override;
    // The header follows the showing tab's own Run and Abort the moment the
    // tab enables or disables one of them.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    MeasurementTab** _slot_of(const std::string& member);
    // The first show's report (the pinned buttons, what is not kept) is made.
    bool _shown_once = false;
    // Says once, in the log, what the program cannot keep: no log folder,
    // a per-user data folder passed over, settings kept for this session only.
    void _report_what_is_not_kept();
    bool _closed = false;
    std::uint64_t _poll_seq = 0;
    bool _poll_in_flight = false;
    // Poll results handed over by the poller's thread, taken on this one by
    // a call Qt builds itself (invoked by name), so the result crosses
    // threads under a lock of ours rather than inside Qt's event queue.
    std::mutex _polled_m;
    std::vector<std::function<void()>> _polled;
    Q_INVOKABLE void _take_live_polled();
    std::vector<std::function<void()>> _after_poll;
    // The error text of a run that ended on a failed port.
    std::optional<QString> _run_port_error;
};

}  // namespace tamso
