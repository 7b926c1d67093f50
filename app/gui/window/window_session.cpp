// The main window's instrument side: the port list, Connect with its
// identification and firmware gates, Disconnect, the driver and mains
// hand-out, the busy rule, the idle poll and the run readout, the zero
// operation (offset capture, zero convergence with its monitor, final REL)
// with the calibration history, the mains change and the error pop.
#include <QEventLoop>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/serial_port.hpp"
#include "engines/cal_log.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/live_status_panel.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/update/update_controller.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/live_poller.hpp"
#include "gui/window/settings_dialog.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "gui/window/zero_monitor.hpp"
#include "gui/window/zero_worker.hpp"

namespace tamso {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString qe(const std::exception& e) { return QString::fromUtf8(e.what()); }

const char* const RED = "red";
const char* const ORANGE = "orange";
const char* const GREEN = "#080";
const char* const PROGRESS = "#06c";

}  // namespace

void TamsoApp::_connect_session_signals() {
    connect(connection, &ConnectionBox::refresh_clicked, this, &TamsoApp::refresh_ports);
    connect(connection, &ConnectionBox::connect_clicked, this, &TamsoApp::on_connect);
    connect(connection, &ConnectionBox::disconnect_clicked, this, &TamsoApp::on_disconnect);
    connect(connection, &ConnectionBox::calibrate_clicked, this, &TamsoApp::on_zero);
    connect(connection, &ConnectionBox::line_freq_changed, this, &TamsoApp::on_line_freq_changed);
    connect(log->btn_pop_err, &QPushButton::clicked, this, [this] { on_pop_error(); });
}

void TamsoApp::refresh_ports() {
    const PortList pl = port_list(list_ports(), auto_detect_port());
    QStringList names;
    for (const auto& n : pl.names) names << q(n);
    connection->set_ports(names);
    log->append(q(pl.log_line), pl.empty_warning ? QString::fromLatin1(ORANGE) : QString());
}

// ---- Connect ---------------------------------------------------------------------------------------

void TamsoApp::on_connect(const QString& port) {
    QString idn;
    try {
        session = std::make_shared<TamsoSession>(port.toStdString());
        driver = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
        idn = q(driver[0]->get_idn());
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Connection error: ") + qe(e), RED);
        if (session) session->close();
        session.reset();
        driver = {};
        return;
    }
    _idn = idn;
    _port = port;
    ++_poll_seq;
    _disconnect_logged = false;
    _temp_ref.reset();
    _temp_since = QStringLiteral("connect");
    connection->set_connected(idn);
    live->blank(tamso::tr("connected — reading…"), QStringLiteral("idle"));
    _distribute_drivers();
    DriverVSMU& d1 = *driver[0];

    try {
        d1.set_autozero(true);
    } catch (...) {
    }

    try {
        const std::int64_t hz = d1.get_line_frequency();
        connection->set_line_freq_display(static_cast<int>(hz));
        connection->set_line_freq_enabled(true);
        _push_line_hz_to_tabs(static_cast<int>(hz));
        _line_hz = static_cast<int>(hz);
        const std::int64_t spc = d1.get_samples_per_cycle();
        log->append(q(mains_line(hz, spc)));
    } catch (...) {
        connection->set_line_freq_enabled(false);
        log->append(QStringLiteral("⚠ Firmware predates mains-synchronous sampling (v0.2.27) — NPLC is free-running "
                                   "samples, not cycles, and rejects no line frequency."),
                    ORANGE);
    }

    log->append(QStringLiteral("Connected to ") + port, GREEN);
    log->append(QStringLiteral("*IDN? → ") + idn);
    const std::optional<FwVersion> fw = _fw_version(idn.toStdString());
    _connected_fw = fw;
    for (MeasurementTab* tab : _measurement_tabs) tab->set_firmware(fw);
    if (const auto warn = version_warning(fw)) log->append(q(*warn), ORANGE);

    if (at_least(fw, OPA_PROT_LOOPSTATE_FW)) {
        try {
            d1.set_opa_protection(true);
            log->append(QStringLiteral(
                "OPA462 fault protection ON — the output relay opens on a real amplifier fault (E403) and the "
                "amplifier stays on. A flag that comes with the compliance clamp is the loop's own oscillation and "
                "is ignored (firmware v0.2.47)."));
        } catch (const std::exception& e) {
            log->append(QStringLiteral("⚠ could not set OPA462 fault protection: ") + qe(e), ORANGE);
        }
    }
    if (at_least(fw, SOFT_COMPLIANCE_FW)) {
        try {
            d1.set_compliance_mode("SOFT");
            driver[1]->set_compliance_mode("SOFT");
            log->append(QStringLiteral(
                "Software compliance ceiling ON — when a reading finds the hardware clamp in control, a second loop "
                "in the firmware moves the applied voltage against the current to just inside the node voltage, so "
                "the output stops oscillating within one integration block. The compliance limit itself stays on "
                "the hardware loop."));
        } catch (const std::exception& e) {
            log->append(QStringLiteral("⚠ could not enable the software compliance ceiling: ") + qe(e), ORANGE);
        }
    }
    if (at_least(fw, OUTPUT_OFF_MODE_FW)) {
        try {
            const std::string mode = q(d1.get_output_off_mode()).trimmed().toUpper().toStdString();
            log->append(QStringLiteral("Output off: ") + q(off_mode_text(mode)) +
                        QStringLiteral(" (Settings → Instrument settings…)."));
        } catch (const std::exception& e) {
            log->append(QStringLiteral("⚠ could not read the output-off setting: ") + qe(e), ORANGE);
        }
    }
    try {
        QString dac = q(d1.dac_status());
        if (!dac.startsWith(QStringLiteral("OK"))) {
            log->append(QStringLiteral("DAC self-test did not pass — retrying configuration…"), ORANGE);
            dac = q(d1.dac_reconfigure());
            if (dac.startsWith(QStringLiteral("OK")))
                log->append(QStringLiteral("DAC self-test passed after reconfigure."), GREEN);
            else
                log->append(QStringLiteral("⚠ DAC self-test FAILED — the instrument may not source any voltage at "
                                           "all. ") +
                                dac +
                                QStringLiteral("\n    Try :SYST:DAC:STAT RESET with both outputs OFF. Power-cycling "
                                               "does NOT clear this; re-flashing does."),
                            RED);
        }
    } catch (...) {
    }
    statusBar()->showMessage(tr_fill(QStringLiteral("Connected to {port}"), {{QStringLiteral("port"), port}}));
    if (updates) updates->on_connected(fw);
    try {
        const QString cal = q(d1.cal_status());
        if (cal.startsWith(QStringLiteral("DONE"))) {
            connection->set_cal_status(cal, GREEN);
            if (const auto warn = cold_cal_warning(cal.toStdString())) log->append(q(*warn), ORANGE);
        } else {
            connection->set_cal_status(tamso::tr("NEVER — run :CAL:FULL"), ORANGE);
        }
    } catch (const std::exception& e) {
        connection->set_cal_status(tr_fill(QStringLiteral("query failed: {e}"), {{QStringLiteral("e"), qe(e)}}), RED);
    }
}

bool TamsoApp::_wait_for_thread(QThread* w, int ms) {
    QPointer<QThread> alive(w);
    if (!alive || !alive->isRunning()) return true;
    QEventLoop loop;
    QTimer timer;
    bool finished = false;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(alive.data(), &QThread::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    if (ms >= 0) timer.start(ms);
    // Connected before this look: an end that comes now still quits the loop.
    if (alive->isRunning()) loop.exec();
    if (!alive || !alive->isRunning()) return true;
    // The finished signal comes just before the thread's very end; only then
    // is a short blocking wait for that end sound. A thread still inside its
    // run when the bound ran out has had its bound.
    return finished && alive->wait(200);
}

void TamsoApp::on_disconnect() {
    // A Disconnect already waiting for a run goes on with it.
    if (_disconnecting) return;
    struct Waiting {
        bool& flag;
        ~Waiting() { flag = false; }
    } waiting{_disconnecting};
    _disconnecting = true;
    // The idle poll sends nothing more; a result still on its way is not shown.
    _quiet_poll();
    ++_poll_seq;
    _after_poll.clear();
    // No zero or calibration thread may outlive its port: a zero left running
    // would end minutes later and record a history row for nothing.
    QPointer<ZeroConvergeThread> zw = qobject_cast<ZeroConvergeThread*>(zero_worker.data());
    const bool zero_running = zw && zw->isRunning();
    bool zero_recorded = false;
    // The stopped zero's row says why it stopped; nothing of it reaches the box.
    const auto record_stopped_zero = [&] {
        if (!zero_running || zero_recorded || !zw || zw->isRunning()) return;
        zero_recorded = true;
        if (const auto r = zw->result()) _write_cal_log(*r, QString(), QStringLiteral("zero did not settle"));
    };
    if (zero_running) {
        _zero_dropped = zw.data();
        _zero_drop_note.clear();  // its row is written here
        log->append(QStringLiteral("Stopping the zero convergence before disconnecting…"), ORANGE);
        // Its reading under way ends once overdue, then its teardown turns
        // the outputs off (ZeroConvergeThread::abort). Until then nothing
        // here talks to the unit, and the window goes on drawing and answering.
        zw->abort();
        if (!_wait_for_thread(zw, zero_stop_wait_ms)) {
            // Past its bound: the question it waits on now is ended, and its
            // teardown gets a last chance.
            for (const auto& d : zw->drivers)
                if (d && d->session_ptr()) d->session_ptr()->interrupt();
            if (!_wait_for_thread(zw, std::min(zero_stop_wait_ms, DISCONNECT_WAIT_MS / 3)))
                log->append(QStringLiteral("⚠ The zero convergence did not stop in %1 s; disconnecting anyway.")
                                .arg(static_cast<long long>(std::llround(zero_stop_wait_ms / 1000.0))),
                            RED);
        }
        record_stopped_zero();
    }
    if (cal_worker && cal_worker->isRunning()) {
        // The offset capture cannot be stopped: it ends by its answer, or
        // once the unit's progress lines stop coming (cal_full's stall limit).
        log->append(QStringLiteral("Waiting for the running calibration to end before disconnecting…"), ORANGE);
        _wait_for_thread(cal_worker, -1);
    }
    for (MeasurementTab* tab : _measurement_tabs) {
        QPointer<MeasurementThread> w = tab->worker();
        if (!w || !w->isRunning()) continue;
        log->append(QStringLiteral("Stopping the running measurement before disconnecting…"), QStringLiteral("orange"));
        // A query under way ends once its reply is overdue, and the unit is
        // then asked nothing more before the teardown (MeasurementThread::abort).
        w->abort();
        // The run ends within its own bound: what it said it still waits for
        // (a search under way), then its teardown. Until then nothing here
        // talks to the unit, and the window goes on drawing and answering.
        const double bound_ms = disconnect_wait_ms + 1000.0 * w->noted_wait_left_s();
        if (_wait_for_thread(w, static_cast<int>(std::ceil(bound_ms)))) continue;
        // Past its bound: the question it waits on now is ended, and its
        // teardown (with the unit's short waits) gets a last chance.
        for (const auto& d : w->drivers)
            if (d && d->session_ptr()) d->session_ptr()->interrupt();
        if (_wait_for_thread(w, std::min(disconnect_wait_ms, DISCONNECT_WAIT_MS / 3))) continue;
        log->append(QStringLiteral("⚠ The measurement thread did not stop in %1 s; disconnecting anyway.")
                        .arg(static_cast<long long>(std::llround(bound_ms / 1000.0))),
                    QStringLiteral("red"));
    }
    for (const auto& d : driver) {
        if (!d) continue;
        try {
            d->output_off();
        } catch (...) {
        }
    }
    if (session) {
        try {
            session->close();
        } catch (...) {
        }
    }
    // With its port closed a zero that did not stop in time fails at its next
    // command and sees its abort at the next check.
    if (zero_running && zw && zw->isRunning()) _wait_for_thread(zw, -1);
    record_stopped_zero();
    const bool was_connected = session != nullptr;
    session.reset();
    driver = {};
    _port.reset();
    _connected_fw.reset();
    _distribute_drivers();
    connection->set_disconnected();
    if (updates) updates->on_disconnected();
    live->blank(tamso::tr("not connected"));
    live->set_source(QStringLiteral("—"));
    live->set_temperature(std::nullopt);
    // Once per disconnect: a close after Disconnect has nothing to add.
    if (was_connected || !_disconnect_logged) log->append(QStringLiteral("Disconnected"));
    _disconnect_logged = true;
    statusBar()->showMessage(tamso::tr("Disconnected"));
}

bool TamsoApp::_activity_running() const {
    if ((cal_worker && cal_worker->isRunning()) || (zero_worker && zero_worker->isRunning())) return true;
    for (MeasurementTab* tab : _measurement_tabs)
        if (tab->running() || (tab->worker() && tab->worker()->isRunning())) return true;
    return false;
}

void TamsoApp::on_pop_error() {
    if (!driver[0]) {
        log->append(QStringLiteral("Not connected."), QStringLiteral("orange"));
        return;
    }
    // The error queue is the instrument's one queue: an entry popped here is
    // lost to the measurement that reports its errors at its end.
    if (_activity_running()) {
        log->append(QStringLiteral("Pop error refused: a measurement, Zero or calibration is running and reads the "
                                   "instrument's error queue itself."),
                    ORANGE);
        return;
    }
    if (_defer_for_poll([this] { on_pop_error(); })) return;
    try {
        _check_answering();
        const QString reply = QString::fromStdString(driver[0]->get_last_error());
        log->append(QStringLiteral(":SYST:ERR? → ") + reply,
                    reply.contains(QStringLiteral("E000")) ? QString() : QStringLiteral("red"));
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Error query failed: ") + QString::fromStdString(e.what()), QStringLiteral("red"));
        _note_port_error(e);
    }
}

void TamsoApp::on_line_freq_changed(int hz) {
    if (!driver[0]) return;
    if (_activity_running()) {
        if (_line_hz) connection->set_line_freq_display(*_line_hz);
        log->append(QStringLiteral("Mains frequency not changed: a measurement, Zero or calibration is running."),
                    ORANGE);
        return;
    }
    if (_defer_for_poll([this, hz] { on_line_freq_changed(hz); })) return;
    try {
        _check_answering();
        DriverVSMU& d1 = *driver[0];
        d1.set_line_frequency(hz);
        const QString reply = q(d1.get_last_error());
        if (!reply.startsWith(QStringLiteral("E000"))) {
            const int back = static_cast<int>(d1.get_line_frequency());
            connection->set_line_freq_display(back);
            _push_line_hz_to_tabs(back);
            _line_hz = back;
            log->append(QStringLiteral("Mains frequency not changed: ") + reply, ORANGE);
            return;
        }
        _push_line_hz_to_tabs(hz);
        _line_hz = hz;
        log->append(QStringLiteral("Mains: ") + QString::number(hz) + QStringLiteral(" Hz — 1 NPLC = ") +
                        q(fmt_fixed(1000.0 / hz, 2)) +
                        QStringLiteral(" ms. Re-run Zero: the stored zero was captured on the old grid."),
                    QStringLiteral("#c60"));
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Mains frequency set failed: ") + qe(e), RED);
        _note_port_error(e);
    }
}

void TamsoApp::_live_poll() {
    if (!live->cb_poll->isChecked()) return;
    if (!driver[0]) {
        live->blank(tamso::tr("not connected"));
        live->set_source(QStringLiteral("—"));
        live->set_temperature(std::nullopt);
        return;
    }
    if (_port_busy()) return;
    if (_poll_outstanding()) {
        // The last poll is still waiting for its reply: no second one behind it.
        if (session->last_query_timed_out()) live->set_source(tamso::tr("not answering"));
        return;
    }
    if (!_poller) _poller = std::make_unique<LivePoller>();
    LivePollWaits waits;
    if (live_query_s) waits.query_s = *live_query_s;
    waits.read_s = live_read_s;
    const std::uint64_t seq = _poll_seq;
    const bool started = _poller->start(driver, waits, [this, seq](LivePollResult r) {
        {
            std::lock_guard<std::mutex> lk(_polled_m);
            _polled.push_back([this, seq, r = std::move(r)] { _on_live_polled(seq, r); });
        }
        QMetaObject::invokeMethod(this, "_take_live_polled", Qt::QueuedConnection);
    });
    if (started) _poll_in_flight = true;
}

void TamsoApp::_take_live_polled() {
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard<std::mutex> lk(_polled_m);
        taken.swap(_polled);
    }
    for (const auto& show : taken) show();
}

bool TamsoApp::_poll_outstanding() const { return _poll_in_flight; }

void TamsoApp::_on_live_polled(std::uint64_t seq, const LivePollResult& r) {
    _poll_in_flight = false;
    // A poll of an earlier connection, or one overtaken by a run, shows nothing.
    const bool current = seq == _poll_seq && driver[0] && !_port_busy() && live->cb_poll->isChecked();
    if (current && r.port_error) {
        _port_lost(session, q(*r.port_error));
    } else if (current && !r.stopped) {
        for (int idx = 0; idx < 2; ++idx) {
            const auto& shown = r.channels[static_cast<std::size_t>(idx)];
            if (!shown) continue;
            const LiveChannel& c = *shown;
            const QString state =
                c.translate ? tr_fill(q(c.state), {{QStringLiteral("error"), q(c.error)}}) : q(c.state);
            live->set_values(idx, c.v_set, c.v_out, c.i_sense, state, q(c.kind));
        }
        live->set_source(r.timed_out ? tamso::tr("not answering")
                                     : tr_fill(QStringLiteral("poll {ms} ms"),
                                               {{QStringLiteral("ms"), std::int64_t{LIVE_POLL_MS}}}));
        // A temperature that was not read is not shown: the last one is no longer current.
        if (r.temp_c && !_temp_ref) _temp_ref = r.temp_c;
        live->set_temperature(r.temp_c, _temp_ref, _temp_since);
    }
    std::vector<std::function<void()>> pending;
    pending.swap(_after_poll);
    for (auto& fn : pending) fn();
}

bool TamsoApp::_defer_for_poll(std::function<void()> again) {
    if (!_poll_in_flight && _after_poll.empty()) return false;
    if (_after_poll.empty() && _poller) {
        _poller->yield();
        // A poll that ends within the short wait leaves the port free now.
        if (_poller->wait_idle(WINDOW_REPLY_S)) return false;
    }
    _after_poll.push_back(std::move(again));
    return true;
}

void TamsoApp::_quiet_poll() {
    if (!_poller || !_poll_in_flight) return;
    // Its query under way may be the full reply wait that tells a slow unit
    // from a silent one: cut short, not waited out on the window's thread.
    _poller->cut();
    _poller->wait_idle(std::nullopt);
}

std::optional<double> TamsoApp::_window_wait() const {
    if (session && session->seen_silent()) return WINDOW_REPLY_S;
    return std::nullopt;
}

double TamsoApp::_temperature_wait() const {
    // After a stop cut a reading short on a unit that did not answer (a zero
    // stopped on a silent unit), the unit is not yet taken as silent: its
    // temperature is asked with the short wait all the same.
    if (session && session->last_query_timed_out()) return WINDOW_REPLY_S;
    return _window_wait().value_or(LIVE_QUERY_TIMEOUT_S);
}

void TamsoApp::_check_answering() {
    // Only a query left unanswered within its own time-out makes the unit
    // silent: a shortened wait that ran out (the idle poll's) says nothing
    // of a unit that answers slower than that.
    if (!session || !driver[0] || !session->seen_silent()) return;
    try {
        driver[0]->get_voltage(WINDOW_REPLY_S);  // an answer clears the session's mark
    } catch (const TimeoutError&) {
        throw TimeoutError("the instrument is not answering");
    }
}

std::optional<QString> TamsoApp::_run_answering_refusal() {
    if (!session || !driver[0] || !session->seen_silent()) return std::nullopt;
    // The probe does not queue behind an idle poll's query.
    _quiet_poll();
    try {
        _check_answering();
    } catch (const TimeoutError&) {
        return QStringLiteral("⚠ The instrument is not answering; the measurement was not started. Disconnect and "
                              "Connect, or power-cycle it.");
    } catch (const std::exception& e) {
        _note_port_error(e);
        return QStringLiteral("⚠ The instrument could not be asked (") + qe(e) +
               QStringLiteral("); the measurement was not started.");
    }
    return std::nullopt;
}

void TamsoApp::_note_port_error(const std::exception& e) {
    if (dynamic_cast<const PortError*>(&e)) _port_lost(session, q(error_text(e)));
}

void TamsoApp::_port_lost(const std::shared_ptr<TamsoSession>& which, const QString& error) {
    if (!which) return;
    // Queued: the handler that met the failure ends first, with its drivers.
    QMetaObject::invokeMethod(
        this, [this, w = std::weak_ptr<TamsoSession>(which), error] { _drop_lost_port(w.lock(), error); },
        Qt::QueuedConnection);
}

void TamsoApp::_drop_lost_port(const std::shared_ptr<TamsoSession>& which, const QString& error) {
    if (!which || which != session) return;  // already disconnected, or another connection
    const QString port = _port.value_or(q(which->port_name()));
    _quiet_poll();
    ++_poll_seq;
    _after_poll.clear();
    // Nothing more is sent: the port is gone. Running work fails at its next
    // command; it is told to stop all the same.
    if (auto* zw = qobject_cast<ZeroConvergeThread*>(zero_worker.data()); zw && zw->isRunning()) {
        _zero_dropped = zw;
        _zero_drop_note = QStringLiteral("zero did not settle");
        zw->abort();
    }
    for (MeasurementTab* tab : _measurement_tabs)
        if (MeasurementThread* w = tab->worker(); w && w->isRunning()) w->abort();
    try {
        session->close();
    } catch (...) {
    }
    session.reset();
    driver = {};
    _port.reset();
    _connected_fw.reset();
    _distribute_drivers();
    connection->set_disconnected();
    if (updates) updates->on_disconnected();
    live->blank(tamso::tr("not connected"));
    live->set_source(QStringLiteral("—"));
    live->set_temperature(std::nullopt);
    log->append(QStringLiteral("⚠ Connection to ") + port + QStringLiteral(" lost (") + error +
                    QStringLiteral(") — disconnected. Connect again once the port is listed."),
                RED);
    statusBar()->showMessage(tamso::tr("Disconnected"));
}

void TamsoApp::_restamp_temp_ref() {
    _temp_since = QStringLiteral("last Zero");
    _temp_ref.reset();
    std::optional<double> t;
    if (driver[0] && !_port_busy() && !_poll_in_flight)
        t = driver[0]->get_temperature(16, _temperature_wait());
    _temp_ref = t;
    live->set_temperature(t, t, _temp_since);
}

void TamsoApp::_on_live_poll_toggled(bool checked) {
    if (checked) {
        live->set_source(tr_fill(QStringLiteral("poll {ms} ms"), {{QStringLiteral("ms"), std::int64_t{LIVE_POLL_MS}}}));
    } else {
        live->blank(tamso::tr("polling off"));
        live->set_source(tamso::tr("idle poll off"));
    }
}

bool TamsoApp::_port_busy() const {
    if ((cal_worker && cal_worker->isRunning()) || (zero_worker && zero_worker->isRunning())) return true;
    for (MeasurementTab* tab : _measurement_tabs)
        if (tab->running() || (tab->worker() && tab->worker()->isRunning())) return true;
    // The idle poll's own hold of the lock is no activity.
    return session && !_poll_in_flight && session->lock().locked();
}

struct TamsoApp::LiveRunShown {
    const MeasurementTab* tab = nullptr;
    const MeasurementThread* worker = nullptr;
    LiveRunLayout layout;
    std::array<QString, 2> state, kind;
    QString source;
};

void TamsoApp::_live_from_point(MeasurementTab* tab, const PointRecord& pt) {
    const MeasurementThread* worker = tab ? tab->worker() : nullptr;
    if (!_live_run || _live_run->tab != tab || _live_run->worker != worker) {
        auto shown = std::make_shared<LiveRunShown>();
        LiveRunShown& s = *shown;
        s.tab = tab;
        s.worker = worker;
        // The worker's own parameters; none without a worker.
        s.layout = live_run_layout(worker ? worker->params : RunParams());
        const auto states = live_run_states(s.layout, tabs->tabText(tabs->currentIndex()).toStdString(),
                                            tamso::tr("drain").toStdString(), tamso::tr("gate").toStdString());
        for (std::size_t k = 0; k < 2; ++k) {
            s.state[k] = states[k].translate ? tamso::tr(q(states[k].state)) : q(states[k].state);
            s.kind[k] = q(states[k].kind);
        }
        s.source = tamso::tr("from run");
        _live_run = std::move(shown);
    }
    const auto values = live_values(_live_run->layout, pt);
    for (int idx = 0; idx < 2; ++idx) {
        const auto k = static_cast<std::size_t>(idx);
        live->set_values(idx, values[k].v_set, values[k].v_out, values[k].i_sense, _live_run->state[k], _live_run->kind[k]);
    }
    live->set_source(_live_run->source);
}

void TamsoApp::_distribute_drivers() {
    if (debug_tab) debug_tab->set_drivers(driver);
    for (MeasurementTab* tab : _measurement_tabs) tab->set_drivers(driver);
    _sync_run_header();
}

void TamsoApp::_push_line_hz_to_tabs(int hz) {
    for (MeasurementTab* tab : _measurement_tabs)
        if (tab->sampling) tab->sampling->set_line_hz(hz);
}

// ---- Zero ------------------------------------------------------------------------------------------

namespace {

bool any_measurement_running(const std::vector<MeasurementTab*>& tabs) {
    for (MeasurementTab* tab : tabs)
        if (tab->worker() && tab->worker()->isRunning()) return true;
    return false;
}

}  // namespace

void TamsoApp::on_zero() {
    if (auto* zw = qobject_cast<ZeroConvergeThread*>(zero_worker.data()); zw && zw->isRunning()) {
        zw->abort();  // Skip: the worker ends soon with "skipped"
        return;
    }
    // Disconnect waiting for the work under way starts nothing new.
    if (_disconnecting) return;
    if (!driver[0]) {
        log->append(QStringLiteral("Not connected — cannot zero."), ORANGE);
        return;
    }
    if (cal_worker && cal_worker->isRunning()) return;
    if (any_measurement_running(_measurement_tabs)) {
        log->append(QStringLiteral("Measurement in progress — re-zero skipped."), ORANGE);
        return;
    }
    if (_defer_for_poll([this] { on_zero(); })) return;
    try {
        _check_answering();
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Zero: could not read the cal status: ") + qe(e), RED);
        _note_port_error(e);
        return;
    }
    _force_autozero_for_zero();
    std::string status;
    try {
        status = driver[0]->cal_status();
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Zero: could not read the cal status: ") + qe(e), RED);
        _note_port_error(e);
        return;
    }
    if (status.rfind("DONE", 0) != 0) {
        log->append(QStringLiteral("No offset table yet (fresh boot) — capturing it first."));
        on_calibrate();
        return;
    }
    connection->set_zero_button(tamso::tr("Zero"), false);
    if (!_start_zero_convergence(false)) connection->set_zero_button(tamso::tr("Zero"), true);
}

void TamsoApp::_force_autozero_for_zero() {
    if (!driver[0]) return;
    try {
        if (!driver[0]->get_autozero()) {
            driver[0]->set_autozero(true);
            log->append(QStringLiteral("ADC autozero switched ON for the zero — the reference has to be established "
                                       "the same way every time. Your measurement tab keeps its own setting and "
                                       "pushes it when it runs."),
                        PROGRESS);
        }
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Could not force ADC autozero on: ") + qe(e), ORANGE);
    }
}

bool TamsoApp::_start_zero_convergence(bool auto_start) {
    if (!driver[0] || _disconnecting) return false;
    if (zero_worker && zero_worker->isRunning()) return false;
    if (any_measurement_running(_measurement_tabs)) {
        if (!auto_start) log->append(QStringLiteral("Measurement in progress — re-zero skipped."), ORANGE);
        return false;
    }
    connection->lbl_zero->setText(tamso::tr("Auto-zeroing… 0 s"));
    connection->lbl_zero->setStyleSheet(QStringLiteral("color: #06c;"));
    connection->set_zero_button(tamso::tr("Skip"), true);
    log->append(QStringLiteral("Zero convergence started") +
                (auto_start ? QStringLiteral(" (auto, after REL)") : QString()) +
                QStringLiteral(" — probe should be OPEN."));
    auto* mon = qobject_cast<ZeroMonitor*>(zero_monitor.data());
    if (!mon) {
        mon = new ZeroMonitor(this);
        zero_monitor = mon;
    }
    mon->restart();
    mon->show();
    mon->raise();

    ZeroConvergeThread* w = _zero_owner.adopt(std::make_unique<ZeroConvergeThread>(driver));
    zero_worker = w;
    connect(w, &ZeroConvergeThread::tick, this, &TamsoApp::_on_zero_tick);
    // A zero stopped by Disconnect, a lost port or the close may still be
    // ending: its last ticks and lines reach neither the box nor the log.
    connect(w, &ZeroConvergeThread::progress_log, this, [this, w](const QString& line) {
        if (_zero_dropped != w) log->append(line, PROGRESS);
    });
    connect(w, &ZeroConvergeThread::failure_log, this, [this](const QString& line) { log->append(line, RED); });
    connect(w, &ZeroConvergeThread::sample, mon, &ZeroMonitor::on_sample);
    connect(w, &ZeroConvergeThread::finished_result, mon, &ZeroMonitor::on_finished);
    connect(w, &ZeroConvergeThread::finished_result, this, &TamsoApp::_on_zero_done);
    connect(w, &QThread::finished, this, [this, w] { _sync_debug_hold(w); });
    // A run that ended without its result leaves nothing behind a Skip button.
    QPointer<ZeroConvergeThread> guard(w);
    connect(w, &QThread::finished, this, [this, guard] {
        if (!guard || guard->delivered() || guard == _zero_dropped) return;
        connection->set_zero_button(tamso::tr("Zero"), true);
        const QString why = q(guard->failure().value_or("no result"));
        log->append(QStringLiteral("Zero convergence failed: ") + why, RED);
        if (why.startsWith(QString::fromLatin1(PortError("").type_name()) + QStringLiteral(": ")))
            _port_lost(session, why);
    });
    w->start();
    _sync_debug_hold();
    return true;
}

void TamsoApp::_on_zero_tick(int elapsed_s, int) {
    if (sender() && sender() == _zero_dropped) return;
    connection->lbl_zero->setText(tr_fill(QStringLiteral("Auto-zeroing… {elapsed} s / min {min} s"),
                                          {{QStringLiteral("elapsed"), std::int64_t{elapsed_s}},
                                           {QStringLiteral("min"), std::int64_t(zero_convergence::MIN_DURATION_S)}}));
}

void TamsoApp::_on_zero_done(const ZeroResult& result) {
    auto* from = qobject_cast<QThread*>(sender());
    if (from && from == _zero_dropped) {
        // Stopped by Disconnect, a lost port or the close: the box belongs to
        // what came after; only the history hears of it.
        MeasurementThread::zero_convergence_info = std::make_shared<const ZeroResult>(result);
        if (!_zero_drop_note.isEmpty()) _write_cal_log(result, QString(), _zero_drop_note);
        _zero_drop_note.clear();
        return;
    }
    connection->set_zero_button(tamso::tr("Zero"), false);
    MeasurementThread::zero_convergence_info = std::make_shared<const ZeroResult>(result);
    const bool stopped_by_run = from && from == _zero_stopped_by_run;
    // A zero the run stopped before it settled ends as any zero that did not
    // settle (skipped), below.
    if (stopped_by_run && result.converged && any_measurement_running(_measurement_tabs)) {
        connection->set_cal_button_enabled(true);
        connection->set_zero_button(tamso::tr("Zero"), true);
        // Settled just before the run: its capture stands, but the final
        // REL cannot run under a measurement.
        connection->lbl_zero->setText(tamso::tr("⚠ Zero settled; its final REL was not run (a measurement started)"));
        log->append(QStringLiteral("Zero converged, but the final REL was not run: a measurement started. Run "
                                   "Zero again to confirm it."),
                    ORANGE);
        _write_cal_log(result, QString(), QStringLiteral("final REL not run: a measurement started"));
        connection->lbl_zero->setStyleSheet(QStringLiteral("color: #c60;"));
        return;
    }
    if (result.converged) {
        log->append(QStringLiteral("Zero converged — ") + QString::number(result.iterations) +
                        QStringLiteral(" iters, ") + q(fmt_g(result.duration_s)) + QStringLiteral("s, baseline ") +
                        q(fmt_fixed(result.baseline_nA, 3, true)) + QStringLiteral(" nA"),
                    GREEN);
        // The capture is recorded as converged; a channel whose re-zero applied
        // nothing keeps its old zero, and the operator must know which.
        for (const auto& [ch, why] : rezero_failures(result)) log->append(q(rezero_failure_line(ch, why)), ORANGE);
        if (zero_worker) zero_worker->wait(3000);
        connection->lbl_zero->setText(tr_fill(QStringLiteral("Converged — running final REL… (zero {zero:+.2f} nA)"),
                                              {{QStringLiteral("zero"), result.baseline_nA}}));
        connection->lbl_zero->setStyleSheet(QStringLiteral("color: #06c;"));
        log->append(QStringLiteral("Zero settled — running a final REL to confirm on the warm front-end."), GREEN);
        _final_rel_after_zero = true;
        if (!on_calibrate()) {
            // Nothing ends this operation later: clear the flag (a stale one
            // would make a later offset capture count as a confirmed zero).
            _final_rel_after_zero = false;
            connection->set_zero_button(tamso::tr("Zero"), true);
        }
        return;
    }
    connection->set_cal_button_enabled(true);
    std::string reason = result.fail_reason.value_or("");
    if (reason.empty()) reason = "timeout";
    const std::string message = fail_message(reason).value_or(reason);
    connection->lbl_zero->setText(QStringLiteral("⚠ ") + tamso::tr(q(message)));
    connection->lbl_zero->setStyleSheet(QStringLiteral("color: #c60;"));
    log->append(QStringLiteral("Zero not converged (") + q(reason) + QStringLiteral("): ") + q(message) +
                    QStringLiteral(" — proceeding with the last value."),
                ORANGE);
    _restamp_temp_ref();
    _write_cal_log(result, QString(), QStringLiteral("zero did not settle"));
}

// ---- Calibration -----------------------------------------------------------------------------------

bool TamsoApp::on_calibrate() {
    if (!driver[0]) {
        log->append(QStringLiteral("Not connected — cannot calibrate."), ORANGE);
        return false;
    }
    if (cal_worker && cal_worker->isRunning()) return false;
    _quiet_poll();
    try {
        for (const auto& d : driver)
            if (d) d->output_off();
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Pre-cal OUTP OFF failed: ") + qe(e), RED);
        _note_port_error(e);
        return false;
    }
    if (debug_tab) debug_tab->set_drivers(driver);
    const double nplc = connection->cal_nplc();
    try {
        driver[0]->set_cal_nplc(nplc);
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Set cal NPLC failed: ") + qe(e), RED);
        _note_port_error(e);
        return false;
    }
    connection->set_cal_status(tamso::tr("running..."), PROGRESS);
    connection->set_cal_button_enabled(false);
    log->append(QStringLiteral("Calibration started (Cal NPLC=") + q(fmt_g(nplc)) +
                QStringLiteral(", blocks instrument). ⚠ fullcal captures the zero at 0 V — the input should be OPEN "
                               "(no DUT)."));
    CalWorker* w = _cal_owner.adopt(std::make_unique<CalWorker>(driver[0]));
    cal_worker = w;
    connect(w, &CalWorker::progress, this, &TamsoApp::_on_cal_progress);
    connect(w, &CalWorker::done, this, &TamsoApp::_on_cal_done);
    connect(w, &CalWorker::done, this, [this](bool ok, const QString& text) {
        if (!ok && text.startsWith(QString::fromLatin1(PortError("").type_name()) + QStringLiteral(": ")))
            _port_lost(session, text);
    });
    connect(w, &QThread::finished, this, [this, w] { _sync_debug_hold(w); });
    w->start();
    _sync_debug_hold();
    return true;
}

void TamsoApp::_on_cal_progress(const QString& line) {
    QString text = line;
    int k = 0;
    while (k < text.size() && (text[k] == QLatin1Char('#') || text[k].isSpace())) ++k;
    text = text.mid(k);
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    text.replace(QStringLiteral("VSMU1"), q(ch_name(1)));
    text.replace(QStringLiteral("VSMU2"), q(ch_name(2)));
    log->append(text, PROGRESS);
}

void TamsoApp::_on_cal_done(bool success, const QString& status) {
    const bool final_rel = _final_rel_after_zero;
    _final_rel_after_zero = false;
    if (!success || final_rel) connection->set_zero_button(tamso::tr("Zero"), true);
    if (success) {
        connection->set_cal_status(status, GREEN);
        log->append(QStringLiteral("Calibration done — ") + status, GREEN);
        if (const auto warn = cold_cal_warning(status.toStdString())) log->append(q(*warn), ORANGE);
        _check_opa_still_on(QStringLiteral("after the zero calibration"));
        if (final_rel) {
            connection->lbl_zero->setText(tamso::tr("✅ Ready — final REL confirmed"));
            connection->lbl_zero->setStyleSheet(QStringLiteral("color: #080;"));
            log->append(QStringLiteral("Final REL after convergence — zero confirmed. Ready to measure."), GREEN);
            std::optional<ZeroResult> zr;
            if (MeasurementThread::zero_convergence_info) zr = *MeasurementThread::zero_convergence_info;
            _write_cal_log(zr, status);
            _restamp_temp_ref();
        } else if (!_start_zero_convergence(true)) {
            connection->set_zero_button(tamso::tr("Zero"), true);
        }
        return;
    }
    connection->set_cal_status(tamso::tr("failed (see log)"), RED);
    log->append(QStringLiteral("Calibration failed: ") + status, RED);
    _write_cal_log(std::nullopt, status, QStringLiteral("cal failed"));
    if (final_rel) {
        connection->lbl_zero->setText(tamso::tr("⚠ Final REL failed — check the log"));
        connection->lbl_zero->setStyleSheet(QStringLiteral("color: #c60;"));
    }
}

void TamsoApp::_check_opa_still_on(const QString& when) {
    try {
        _check_answering();
        for (const auto& d : driver) {
            if (!d) continue;
            if (!d->opa_enabled())
                log->append(QStringLiteral("⚠ ") + q(ch_name(d->ch())) + QStringLiteral(": OPA462 is OFF ") + when +
                                QStringLiteral(". It should stay energised — cycling it restarts a ~25 min warm-up "
                                               "and moves the zero. Update the firmware to v0.2.34 or later."),
                            ORANGE);
        }
    } catch (...) {
        // Firmware before v0.2.34 has no such query: no line at all.
    }
}

void TamsoApp::_write_cal_log(const std::optional<ZeroResult>& result, const QString& status, const QString& note) {
    try {
        const QStringList fields = _idn.split(QLatin1Char(','));
        cal_log::AppendArgs a;
        a.cal_status = status.toStdString();
        if (!_idn.isEmpty() && fields.size() >= 3) a.serial = fields[2].trimmed().toStdString();
        if (!_idn.isEmpty() && fields.size() >= 4) a.fw_version = fields[3].trimmed().toStdString();
        a.cold_s = COLD_CAL_UPTIME_S;
        a.note = note.toStdString();
        // Read only where the port is free: never behind a run or the poll.
        if (driver[0] && !_port_busy() && !_poll_in_flight)
            a.temp_c = driver[0]->get_temperature(16, _temperature_wait());
        a.path = cal_log_path;
        std::string why;
        std::vector<std::string> passed_over;
        if (const auto path = cal_log::append(result, a, &why, &passed_over)) {
            // As for the logs: a folder that was passed over is named with why.
            for (const auto& folder : passed_over)
                log->append(QStringLiteral("Calibration history folder passed over: ") + q(folder),
                            QStringLiteral("#888"));
            log->append(QStringLiteral("Cal recorded → ") + q(*path), QStringLiteral("#888"));
        } else
            log->append(QStringLiteral("⚠ Calibration history not written: ") + q(why), ORANGE);
    } catch (...) {
        // The history is side work: it never fails the calibration.
    }
}

}  // namespace tamso
