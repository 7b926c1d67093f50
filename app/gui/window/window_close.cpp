// The main window's orderly close.
#include "gui/window/tamso_iv_vantor.hpp"

#include <QCloseEvent>
#include <QStatusBar>
#include <QTimer>

#include <string>

#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/startup.hpp"
#include "gui/window/zero_worker.hpp"
#include "remote/remote_server.hpp"

namespace tamso {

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
    if (_activity_running() || _disconnecting) {
        // No window closes while one of its threads runs, and the session log
        // must hold the end of the last run (outputs off or not, its files):
        // the close waits for the workers' ends without holding the window.
        event->ignore();
        if (_close_pending) return;
        _close_pending = true;
        live_timer->stop();
        // The stops first, the words after: a run must not send another
        // set-point while the log and the status bar are drawn.
        int stopped = 0;
        for (MeasurementTab* tab : _measurement_tabs) {
            MeasurementThread* w = tab->worker();
            if (!w || !w->isRunning()) continue;
            w->abort();
            ++stopped;
        }
        if (auto* zw = qobject_cast<ZeroConvergeThread*>(zero_worker.data()); zw && zw->isRunning()) {
            _zero_dropped = zw;
            _zero_drop_note = QStringLiteral("zero stopped by closing the window");
            zw->abort();
        }
        log->append(QStringLiteral("Waiting for the instrument — the window closes once the running work has ended "
                                   "(outputs off, files saved)…"),
                    QStringLiteral("orange"));
        statusBar()->showMessage(tamso::tr("Waiting for the instrument…"));
        for (int k = 0; k < stopped; ++k)
            log->append(QStringLiteral("Stopping the running measurement before disconnecting…"),
                        QStringLiteral("orange"));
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
        if (_activity_running() || _disconnecting) {
            _retry_close();
            return;
        }
        close();
    });
}

}  // namespace tamso
