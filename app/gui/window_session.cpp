// The main window's instrument side: the port list, Disconnect, the error
// pop, the idle poll's switch, the busy rule, the run readout and the
// driver hand-out. Connect, the idle poll's readings, Zero, calibration,
// the mains frequency and the instrument settings dialog arrive with the
// instrument session and join _connect_session_signals here.
#include <QStatusBar>

#include <algorithm>
#include <set>

#include "driver/serial_port.hpp"
#include "gui/i18n.hpp"
#include "gui/measurement_tab.hpp"
#include "gui/tamso_iv_vantor.hpp"
#include "gui/ui.hpp"

namespace tamso {

// Keeps the main window in step with the instrument link and the runs that use it. The shared
// state is the driver array: an empty first entry is taken as not connected, and
// _distribute_drivers passes the array on to the tabs. Disconnecting works from the users of the
// link inwards: measurement threads, outputs, session, then the pointers. The live panel has two
// sources, the idle poll and the points of a run, and _port_busy keeps the poll back while a run
// or another holder has the port.
void TamsoApp::_connect_session_signals() {
    connect(connection, &ConnectionBox::refresh_clicked, this, &TamsoApp::refresh_ports);
    connect(connection, &ConnectionBox::disconnect_clicked, this, &TamsoApp::on_disconnect);
    connect(log->btn_pop_err, &QPushButton::clicked, this, [this] { on_pop_error(); });
}

void TamsoApp::refresh_ports() {
    QStringList names;
    for (const auto& p : list_ports()) names << QString::fromStdString(p.device);
    std::optional<QString> detected;
    if (const auto auto_port = auto_detect_port()) {
        const QString a = QString::fromStdString(*auto_port);
        // The detected port moves to the front: COM3, COM4, COM7 with COM7 detected becomes COM7,
        // COM3, COM4. The list and the detection are separate queries, so a detected port absent
        // from the list is ignored.
        if (names.contains(a)) {
            names.removeAll(a);
            names.prepend(a);
            detected = a;
        }
    }
    // Set before the empty check, so that the box also drops ports that have gone.
    connection->set_ports(names);
    if (names.isEmpty()) {
        log->append(QStringLiteral("No serial ports found."), QStringLiteral("orange"));
        return;
    }
    QString line = QStringLiteral("Found ") + QString::number(names.size()) + QStringLiteral(" serial port(s)");
    if (detected) line += QStringLiteral(", Teensy auto-detected at ") + *detected;
    log->append(line);
}

void TamsoApp::on_disconnect() {
    for (MeasurementTab* tab : _measurement_tabs) {
        MeasurementThread* w = tab->worker();
        if (!w || !w->isRunning()) continue;
        log->append(QStringLiteral("Stopping the running measurement before disconnecting…"), QStringLiteral("orange"));
        w->abort();
        // abort() only asks, so the thread is given a bounded time to end. wait() blocks the
        // calling thread meanwhile, and the bound applies to each running tab anew.
        if (!w->wait(static_cast<unsigned long>(disconnect_wait_ms)))
            log->append(QStringLiteral("⚠ The measurement thread did not stop in 15 s; disconnecting anyway."),
                        QStringLiteral("red"));
    }
    // Outputs go off while the session is still open. Each channel has its own try, so a failure
    // on one does not keep the next from being switched off.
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
    session.reset();
    driver = {};
    _port.reset();
    _connected_fw.reset();
    // Comes after the array is emptied, so that the tabs receive empty entries in place of the old
    // drivers.
    _distribute_drivers();
    connection->set_disconnected();
    live->blank(tamso::tr("not connected"));
    live->set_source(QStringLiteral("—"));
    log->append(QStringLiteral("Disconnected"));
    statusBar()->showMessage(tamso::tr("Disconnected"));
}

void TamsoApp::on_pop_error() {
    if (!driver[0]) {
        log->append(QStringLiteral("Not connected."), QStringLiteral("orange"));
        return;
    }
    try {
        // In SCPI this query removes the entry it returns, so repeated clicks walk through the
        // queue.
        const QString reply = QString::fromStdString(driver[0]->get_last_error());
        log->append(QStringLiteral(":SYST:ERR? → ") + reply,
                    reply.contains(QStringLiteral("E000")) ? QString() : QStringLiteral("red"));
    } catch (const std::exception& e) {
        log->append(QStringLiteral("Error query failed: ") + QString::fromStdString(e.what()), QStringLiteral("red"));
    }
}

void TamsoApp::_live_poll() {
    if (!live->cb_poll->isChecked()) return;
    if (!driver[0]) {
        live->blank(tamso::tr("not connected"));
        live->set_source(QStringLiteral("—"));
        return;
    }
    // Returns without touching the panel, so the values shown by a run stay in place.
    if (_port_busy()) return;
    // The idle readings of a connected instrument arrive with the session.
}

// Changes only the panel's texts; _live_poll reads the checkbox itself on each call.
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
    // Either sign is enough: the tab's own running state or a thread that has not ended yet. The
    // session lock, tested last, covers holders other than these workers; without a session the
    // answer is then false.
    for (MeasurementTab* tab : _measurement_tabs)
        if (tab->running() || (tab->worker() && tab->worker()->isRunning())) return true;
    return session && session->lock().locked();
}

void TamsoApp::_live_from_point(MeasurementTab* tab, const PointRecord& pt) {
    // Starts as an empty object, so with no tab or worker the channel lookups give -1 and both
    // rows end up as not in this run.
    RunParams params = RunParams::object();
    if (tab && tab->worker() && tab->worker()->params.is_object()) params = tab->worker()->params;
    const QString run = tabs->tabText(tabs->currentIndex());
    // A missing key and a value that is no number, such as null, both come back empty instead of
    // throwing.
    auto value = [&pt](const char* key) -> std::optional<double> {
        if (!pt.is_object() || !pt.contains(key) || !pt[key].is_number()) return std::nullopt;
        return pt[key].get<double>();
    };
    // The first key present decides, even when its value is no number: with vds_set null and vds
    // 0.5 the result is empty, not 0.5.
    auto first = [&pt, &value](std::initializer_list<const char*> keys) -> std::optional<double> {
        for (const char* k : keys)
            if (pt.is_object() && pt.contains(k)) return value(k);
        return std::nullopt;
    };
    // Parameters count channels from 1 and the panel from 0: channel 2 gives index 1. A missing or
    // non-integer entry gives -1, which the range tests below reject.
    auto channel_index = [&params](const char* key) {
        return params.contains(key) && params[key].is_number_integer() ? params[key].get<int>() - 1 : -1;
    };
    std::set<int> shown;
    if (params.contains("drain_channel")) {
        struct Role {
            const char* channel_key;
            std::initializer_list<const char*> set_keys;
            const char* mon_key;
            const char* cur_key;
            const char* role;
        };
        const Role roles[] = {{"drain_channel", {"vds_set", "vds"}, "vds_mon", "ids", "drain"},
                              {"gate_channel", {"vgs", "vgs_set"}, "vgs_mon", "ig", "gate"}};
        // Drain comes before gate, so if both name the same channel the gate's values are the ones
        // left in that row.
        for (const auto& r : roles) {
            const int idx = channel_index(r.channel_key);
            if (idx != 0 && idx != 1) continue;
            live->set_values(idx, first(r.set_keys), value(r.mon_key), value(r.cur_key),
                             run + QStringLiteral(" — ") + QString::fromLatin1(r.role), QStringLiteral("ok"));
            shown.insert(idx);
        }
    } else {
        const int idx = channel_index("channel");
        if (idx == 0 || idx == 1) {
            const auto i = pt.contains("i") ? value("i") : value("i_hrs");
            live->set_values(idx, value("v_set"), value("v_mon"), i, run, QStringLiteral("ok"));
            shown.insert(idx);
        }
    }
    // Rows the run does not use are cleared explicitly, or they would keep the values of an
    // earlier run or poll.
    for (int idx = 0; idx < 2; ++idx)
        if (!shown.count(idx))
            live->set_values(idx, std::nullopt, std::nullopt, std::nullopt, tamso::tr("not in this run"), QStringLiteral("idle"));
    live->set_source(tamso::tr("from run"));
}

// Needed after a change to the driver array, including its emptying on disconnect. The debug tab
// may be absent; the run header is synchronised last, once the tabs have their drivers.
void TamsoApp::_distribute_drivers() {
    if (debug_tab) debug_tab->set_drivers(driver);
    for (MeasurementTab* tab : _measurement_tabs) tab->set_drivers(driver);
    _sync_run_header();
}

}  // namespace tamso
