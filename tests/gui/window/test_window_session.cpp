// The real main window's instrument side against the simulated instrument:
// Connect by firmware, mains, DAC and calibration status; Disconnect; the
// busy rule; the idle poll; the zero operation end to end with its history
// rows; calibration failures; the mains change and Pop error; the settings
// dialog.
#include <QtTest/QTest>

#include <QLabel>
#include <QStatusBar>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "engines/cal_log.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/live_status_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/settings_dialog.hpp"
#include "gui/window/zero_monitor.hpp"
#include "gui_support.hpp"
#include "window_support.hpp"
#include "zero_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

struct Line {
    std::string text, color;
};

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        env.emplace(dir);
        cal_log::detail::set_locations(dir.str("data/cal_log.csv"), dir.str("user/cal_log.csv"));
        win = std::make_unique<TamsoApp>(test_table());
        win->live_timer->stop();  // the tests drive the poll themselves
        win->show_info = [this](const QString& t, const QString& x) { infos.emplace_back(t, x); };
        win->cal_log_path = dir.str("history.csv");
        win->log->interpose([this](const QString& m, const QString& c, const LogPanel::AppendFn& kept) {
            lines.push_back({m.toStdString(), c.toStdString()});
            kept(m, c);
        });
    }
    void TearDown() override {
        if (win) {
            win->on_disconnect();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !win->zero_worker || !win->zero_worker->isRunning(); }, 30000));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !win->cal_worker || !win->cal_worker->isRunning(); }, 30000));
            QCoreApplication::processEvents();
        }
        win.reset();
        detail::set_default_reply_s(std::nullopt);
        cal_log::detail::set_locations(std::nullopt, std::nullopt);
        env.reset();
    }
    // Connects as the operator does: the simulated port is listed through
    // TAMSO_EXTRA_PORTS, chosen in the connection box, and Connect pressed.
    void connect_sim() {
        ScopedEnv extra(EXTRA_PORTS_ENV, sim.port());
        win->refresh_ports();
        win->connection->cb_port->setCurrentText(QString::fromStdString(sim.port()));
        lines.clear();
        win->connection->btn_connect->click();
    }
    bool logged(const std::string& part, const std::string& color = "*") const {
        for (const auto& l : lines)
            if (l.text.find(part) != std::string::npos && (color == "*" || l.color == color)) return true;
        return false;
    }
    std::size_t count_cmd(const std::string& cmd) const {
        const auto all = sim.commands();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), cmd));
    }
    std::vector<std::string> history_rows() const {
        std::vector<std::string> rows;
        if (!std::filesystem::exists(dir.str("history.csv"))) return rows;
        for (const auto& l : split_lines(read_file(dir.str("history.csv"))))
            if (!l.empty() && l[0] != '#' && l.rfind("t_iso,", 0) != 0) rows.push_back(l);
        return rows;
    }
    std::string history_row_note(std::size_t k) const { return cal_log::parse_line(history_rows().at(k)).back(); }
    // One idle poll, through to its result on the panel.
    void poll() {
        win->_live_poll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !win->_poll_outstanding(); }, 60000));
    }
    // Until the zero operation has come back to idle (no worker running).
    void wait_zero_idle() {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QCoreApplication::processEvents();
                return (!win->zero_worker || !win->zero_worker->isRunning()) &&
                       (!win->cal_worker || !win->cal_worker->isRunning()) &&
                       win->connection->btn_cal->isEnabled() && win->connection->btn_cal->text() == "Zero";
            },
            60000));
        QCoreApplication::processEvents();
    }

    ScopedSettings settings;
    TempDir dir;
    std::optional<WindowEnv> env;
    FakeTime time;
    sim::SimInstrument sim;
    std::unique_ptr<TamsoApp> win;
    std::vector<Line> lines;
    std::vector<std::pair<QString, QString>> infos;
};

// ---- Connect -------------------------------------------------------------------------------------

TEST_F(Session, ConnectByFirmwareVersion) {
    struct Case {
        const char* version;  // nullptr: a reply without a version
        const char* warning;  // part of the orange version line; nullptr: none
        bool protection, ceiling, off_mode;
    };
    const std::vector<Case> cases{
        {"0.2.51", nullptr, true, true, true},
        {"0.2.100", nullptr, true, true, true},
        {"0.2.47", "⚠ Firmware v0.2.47 is behind the shipping build v0.2.51", true, true, false},
        {"0.2.20", "⚠ Firmware v0.2.20 is behind the shipping build", false, false, false},
        {"0.2.19", "⚠ Firmware v0.2.19 is older than v0.2.20", false, false, false},
        {nullptr, "⚠ Firmware unknown is older than v0.2.20", false, false, false},
    };
    // Older firmware leaves the queries it does not know unanswered: wait
    // for them a shorter while.
    detail::set_default_reply_s(1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "none");
        sim.power_cycle();
        if (c.version) {
            sim.set_idn("Vellmarch,Tamso-IV-Vantor,SN0042,v" + std::string(c.version) + ",CAL=FACTORY");
        } else {
            sim.set_idn("Vellmarch,Tamso-IV-Vantor,SN0042,V0.2.51,CAL=FACTORY");
        }
        connect_sim();
        ASSERT_TRUE(win->session);
        EXPECT_TRUE(logged("Connected to " + sim.port(), "#080"));
        EXPECT_TRUE(logged("*IDN? → Vellmarch,Tamso-IV-Vantor,SN0042,", ""));
        if (c.warning) EXPECT_TRUE(logged(c.warning, "orange"));
        else EXPECT_FALSE(logged("⚠ Firmware"));
        EXPECT_EQ(logged("OPA462 fault protection ON"), c.protection);
        EXPECT_EQ(sim.instrument().opa_protection, c.protection);
        EXPECT_EQ(logged("Software compliance ceiling ON"), c.ceiling);
        EXPECT_EQ(logged("Output off: open — an off output disconnects"), c.off_mode);
        EXPECT_EQ(win->_connected_fw.has_value(), c.version != nullptr);
        EXPECT_EQ(win->statusBar()->currentMessage(), QString::fromStdString("Connected to " + sim.port()));
        EXPECT_EQ(win->connection->btn_connect->text(), "Disconnect");
        EXPECT_EQ(win->live->lbl_state[0]->text(), "connected — reading…");
        win->on_disconnect();
    }
}

TEST_F(Session, ConnectMainsDacAndCalStatus) {
    // Mains.
    sim.script_reply(":SYST:LFR?", "50");
    connect_sim();
    EXPECT_TRUE(logged("Mains: 50 Hz — 1 NPLC = ", ""));
    EXPECT_TRUE(logged(" samples = 20.00 ms (paced)", ""));
    EXPECT_TRUE(win->connection->cb_lfr->isEnabled());
    EXPECT_EQ(win->connection->cb_lfr->currentIndex(), 1);
    win->on_disconnect();
    sim.script_reply(":SYST:LFR?", "0");
    connect_sim();
    EXPECT_FALSE(win->connection->cb_lfr->isEnabled());
    EXPECT_TRUE(logged("⚠ Firmware predates mains-synchronous sampling (v0.2.27)", "orange"));
    win->on_disconnect();

    // DAC self-test: healthy, passes after one reconfigure, never passes.
    struct Dac {
        int needed;
        bool retry, passed, failed;
    };
    for (const Dac& d : {Dac{0, false, false, false}, Dac{1, true, true, false}, Dac{-1, true, false, true}}) {
        SCOPED_TRACE(d.needed);
        sim.power_cycle();
        sim.set_dac_fault(d.needed);
        connect_sim();
        EXPECT_EQ(logged("DAC self-test did not pass — retrying configuration…", "orange"), d.retry);
        EXPECT_EQ(logged("DAC self-test passed after reconfigure.", "#080"), d.passed);
        EXPECT_EQ(logged("⚠ DAC self-test FAILED", "red"), d.failed);
        EXPECT_EQ(count_cmd(":SYST:DAC:STAT RESET"), 0u);
        win->on_disconnect();
    }

    // Calibration status.
    struct Cal {
        const char* reply;  // nullptr: never calibrated
        const char* label;
        const char* color;
        bool cold;
    };
    for (const Cal& c : {Cal{nullptr, "Zero: NEVER — run :CAL:FULL", "orange", false},
                         Cal{"DONE,899999", "Zero: DONE,899999", "#080", true},
                         Cal{"DONE,900000", "Zero: DONE,900000", "#080", false},
                         Cal{"DONE,abc", "Zero: DONE,abc", "#080", false}}) {
        SCOPED_TRACE(c.label);
        sim.power_cycle();
        if (c.reply) sim.script_reply(":CAL:STAT?", c.reply);
        connect_sim();
        EXPECT_EQ(win->connection->lbl_cal->text().toStdString(), c.label);
        EXPECT_EQ(win->connection->lbl_cal->styleSheet().toStdString(), std::string("color: ") + c.color + ";");
        EXPECT_EQ(logged("⚠ This cal ran 15.0 min after power-on", "orange"), c.cold);
        win->on_disconnect();
    }
}

TEST_F(Session, ConnectFailures) {
    win->on_connect(dir.qstr("no-such-port"));
    EXPECT_TRUE(logged("Connection error: ", "red"));
    EXPECT_FALSE(win->session);
    EXPECT_FALSE(win->driver[0]);
    EXPECT_EQ(win->connection->btn_connect->text(), "Connect");

    // A unit that does not answer: the session is closed, the port released.
    detail::set_default_reply_s(0.3);
    sim.set_silent(true);
    connect_sim();
    EXPECT_TRUE(logged("Connection error: No response to: *IDN?", "red"));
    EXPECT_FALSE(win->session);
    EXPECT_FALSE(win->driver[0]);
    sim.set_silent(false);
    detail::set_default_reply_s(std::nullopt);
    connect_sim();  // the port was released: it opens again
    EXPECT_TRUE(win->session);
}

TEST_F(Session, PortsWithExtraPortsAndDisconnectStates) {
    ScopedEnv extra(EXTRA_PORTS_ENV, sim.port());
    win->refresh_ports();
    EXPECT_EQ(win->connection->cb_port->itemText(0).toStdString(), sim.port());
    EXPECT_TRUE(logged("Found 1 serial port(s)", ""));

    // Disconnect with nothing connected: nothing sent, everything reset.
    sim.clear_commands();
    win->on_disconnect();
    EXPECT_TRUE(sim.commands().empty());
    EXPECT_TRUE(logged("Disconnected", ""));

    // Connected with an output on: both outputs off, then closed.
    connect_sim();
    win->driver[0]->output_on();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.channel(1).output_on; }, 60000));
    win->on_disconnect();
    // The disconnect's writes are never acknowledged: the unit acts on them
    // once it has read them.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sim.channel(1).output_on && !sim.channel(2).output_on; }, 60000));
    EXPECT_FALSE(win->session);
    EXPECT_FALSE(win->driver[0]);
    EXPECT_EQ(win->statusBar()->currentMessage(), "Disconnected");

    // After the cable was pulled: no error shown, still ends disconnected.
    connect_sim();
    sim.vanish();
    lines.clear();
    win->on_disconnect();
    EXPECT_FALSE(logged("", "red"));
    EXPECT_FALSE(win->session);
}

TEST_F(Session, BusyRule) {
    EXPECT_FALSE(win->_port_busy());
    connect_sim();
    EXPECT_FALSE(win->_port_busy());
    // Another thread holds the session lock.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        win->session->lock().lock();
        held = true;
        while (!release) std::this_thread::yield();
        win->session->lock().unlock();
    });
    while (!held) std::this_thread::yield();
    EXPECT_TRUE(win->_port_busy());
    release = true;
    holder.join();
    EXPECT_FALSE(win->_port_busy());
    // A finished calibration worker that is kept counts as free.
    ASSERT_TRUE(win->on_calibrate());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->cal_worker->isRunning(); }, 30000));
    // The calibration's end may already have started the zero convergence
    // that follows it (a slow machine handles its result in the same pass):
    // that worker is busy by right and not what is checked here.
    if (auto* zw = qobject_cast<ZeroConvergeThread*>(win->zero_worker.data())) {
        zw->abort();
        ASSERT_TRUE(zw->wait(30000));
    }
    EXPECT_TRUE(win->cal_worker);
    EXPECT_FALSE(win->_port_busy());
}

// ---- Live readout ----------------------------------------------------------------------------------

TEST_F(Session, IdlePollOutcomes) {
    connect_sim();
    auto state = [&](int k) { return win->live->lbl_state[static_cast<std::size_t>(k)]->text().toStdString(); };
    win->driver[0]->set_voltage(0.25);
    win->driver[1]->output_on();
    poll();
    EXPECT_EQ(state(0), "output OFF");
    EXPECT_EQ(state(1), "output ON");
    EXPECT_EQ(win->live->lbl_source->text(), "poll 500 ms");
    EXPECT_NE(win->live->lbl_temp->text().indexOf("(+0.0 since connect)"), -1);

    // The temperature line: 4.0 °C above stays black, 4.1 °C above or below turns red.
    const double t0 = *win->_temp_ref;
    for (const auto& [delta, red] : std::vector<std::pair<double, bool>>{{4.0, false}, {4.1, true}, {-4.1, true}}) {
        sim.set_temperature(t0 + delta);
        poll();
        EXPECT_EQ(win->live->lbl_temp->styleSheet().contains("#d00000"), red) << delta;
    }

    // A reading of the missing-reading value shows as off; a failed read names the type.
    win->driver[0]->output_on();
    sim.script_reply(":READ2?", "9.910000E+37,1.000000E-03");
    sim.script_reply(":READ1?", "abc,def");
    poll();
    EXPECT_EQ(state(1), "output OFF");
    EXPECT_EQ(state(0), "read failed (ValueError)");

    // Polling off: nothing sent at all.
    win->live->cb_poll->setChecked(false);
    EXPECT_EQ(win->live->lbl_source->text(), "idle poll off");
    EXPECT_EQ(state(0), "polling off");
    sim.clear_commands();
    poll();
    EXPECT_TRUE(sim.commands().empty());

    // A silent instrument: one short wait per tick, both channels read failed.
    win->live->cb_poll->setChecked(true);
    sim.set_silent(true);
    sim.clear_commands();
    poll();
    EXPECT_EQ(state(0), "read failed (TimeoutError)");
    EXPECT_EQ(state(1), "read failed (TimeoutError)");
    EXPECT_EQ(sim.commands().size(), 1u);
    // Nothing read is shown as current: no temperature, and the source says why.
    EXPECT_EQ(win->live->lbl_temp->text(), "");
    EXPECT_EQ(win->live->lbl_source->text(), "not answering");
    sim.set_silent(false);

    // Answering again: the next poll shows it all; Disconnect clears the temperature.
    poll();
    EXPECT_EQ(win->live->lbl_source->text(), "poll 500 ms");
    EXPECT_NE(win->live->lbl_temp->text().indexOf("MCU Temp"), -1);
    win->on_disconnect();
    EXPECT_EQ(win->live->lbl_temp->text(), "");
    EXPECT_EQ(state(0), "not connected");
}

TEST_F(Session, ATimeOutOnTheReadingAloneMarksTheUnitSilent) {
    connect_sim();
    detail::set_default_reply_s(0.3);
    win->driver[0]->output_on();
    ASSERT_TRUE(win->driver[0]->is_output_on());  // the write has acted
    // Past the reading's own time and the margin a late unit is given.
    sim.delay_reply_once(":READ1?", TamsoSession::OVERDUE_MARGIN_S + 1.5);
    sim.clear_commands();
    poll();
    auto state = [&](int k) { return win->live->lbl_state[static_cast<std::size_t>(k)]->text().toStdString(); };
    EXPECT_EQ(state(0), "read failed (TimeoutError)");
    EXPECT_EQ(state(1), "read failed (TimeoutError)");
    // The rest of the tick is skipped: nothing for channel 2, no temperature.
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{":SOUR1:VOLT?", ":OUTP1?", ":READ1?"}));
    EXPECT_EQ(win->live->lbl_temp->text(), "");
}

// The idle poll runs off the window's thread: while its query waits on a
// silent unit the window goes on handling events, and every query the
// window's thread then makes waits the short bound only.
TEST_F(Session, ASilentInstrumentNeverHoldsTheWindow) {
    connect_sim();
    win->live_query_s = 10.0;  // the poll's first query waits this long for its reply
    sim.set_silent(true);
    sim.clear_commands();
    win->live_timer->start();
    // The poll's first query is out and unanswered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return count_cmd(":SOUR1:VOLT?") > 0; }, 10000));
    ASSERT_TRUE(win->_poll_outstanding());
    bool handled = false;
    QTimer::singleShot(0, win.get(), [&] { handled = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled; }, 5000));
    // A click while the poll waits: taken at once, done once the poll has ended.
    lines.clear();
    win->log->btn_pop_err->click();
    EXPECT_TRUE(win->_poll_outstanding());  // the click came well inside the poll's wait
    EXPECT_FALSE(logged("Error query failed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged("Error query failed: the instrument is not answering", "red"); },
                                60000));
    EXPECT_LE(win->session->last_query_wait_s(), WINDOW_REPLY_S);
    win->live_timer->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->_poll_outstanding(); }, 60000));
    EXPECT_EQ(win->live->lbl_source->text(), "not answering");

    // Each handler on the window's thread: at most one query, with the short wait.
    struct Case {
        const char* name;
        std::function<void()> act;
        std::function<bool()> said;
    };
    const std::vector<Case> cases{
        {"pop error", [&] { win->on_pop_error(); },
         [&] { return logged("Error query failed: the instrument is not answering", "red"); }},
        {"mains", [&] { win->on_line_freq_changed(50); },
         [&] { return logged("Mains frequency set failed: the instrument is not answering", "red"); }},
        {"zero", [&] { win->on_zero(); },
         [&] { return logged("Zero: could not read the cal status: the instrument is not answering", "red"); }},
        {"settings", [&] { win->_on_settings(); },
         [&] { return !infos.empty() && infos.back().second.contains("the output state cannot be read"); }},
        {"history row", [&] { win->_write_cal_log(std::nullopt, "boom", "cal failed"); },
         [&] { return history_rows().size() == 1 && cal_log::parse_line(history_rows()[0])[2].empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        sim.clear_commands();
        c.act();
        EXPECT_TRUE(c.said());
        EXPECT_LE(sim.commands().size(), 1u);
        EXPECT_LE(win->session->last_query_wait_s(), WINDOW_REPLY_S);
    }
    EXPECT_FALSE(win->zero_worker);
    EXPECT_EQ(sim.instrument().line_hz, 60);
    sim.set_silent(false);
}

// A port that is gone disconnects the window wherever it is met: in the
// idle poll, in a window query, at the end of a run. Nothing more is sent,
// one red line names the port, and an instrument listed again connects.
TEST_F(Session, AVanishedPortDisconnectsTheWindow) {
    struct Case {
        const char* name;
        std::function<void(sim::SimInstrument&)> lose;
    };
    const std::vector<Case> cases{
        {"poll", [&](sim::SimInstrument& s) { s.vanish(); poll(); }},
        {"query", [&](sim::SimInstrument& s) { s.vanish(); win->on_pop_error(); }},
        {"run", [&](sim::SimInstrument& s) {
             auto* t = static_cast<TestTab*>(win->tab_member("iv_tab"));
             t->params = iv_run(5.0, 0.001);
             t->point_hook = [&s](TestTab& tab, const PointRecord&) {
                 if (tab.points.size() == 3) s.vanish();
             };
             win->tabs->setCurrentWidget(t);
             win->run_header->btn_run->click();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !t->running(); }, 60000));
             t->point_hook = nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = std::make_unique<sim::SimInstrument>();
        {
            ScopedEnv extra(EXTRA_PORTS_ENV, unit->port());
            win->refresh_ports();
        }
        win->connection->cb_port->setCurrentText(QString::fromStdString(unit->port()));
        win->connection->btn_connect->click();
        ASSERT_TRUE(win->session);
        lines.clear();
        c.lose(*unit);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !win->session; }, 30000));
        EXPECT_FALSE(win->driver[0]);
        EXPECT_FALSE(win->driver[1]);
        EXPECT_EQ(win->connection->btn_connect->text(), "Connect");
        EXPECT_TRUE(win->connection->cb_port->isEnabled());
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_EQ(win->live->lbl_state[0]->text(), "not connected");
        EXPECT_EQ(win->statusBar()->currentMessage(), "Disconnected");
        int notices = 0;
        for (const auto& l : lines)
            if (l.text.rfind("⚠ Connection to " + unit->port() + " lost (PortError: ", 0) == 0) {
                ++notices;
                EXPECT_EQ(l.color, "red");
            }
        EXPECT_EQ(notices, 1);
        EXPECT_FALSE(logged("Disconnected"));
        QCoreApplication::processEvents();
    }
    // A new instrument on a port listed again: connected, no restart.
    sim::SimInstrument fresh;
    {
        ScopedEnv extra(EXTRA_PORTS_ENV, fresh.port());
        win->refresh_ports();
    }
    win->connection->cb_port->setCurrentText(QString::fromStdString(fresh.port()));
    lines.clear();
    win->connection->btn_connect->click();
    ASSERT_TRUE(win->session);
    EXPECT_TRUE(logged("Connected to " + fresh.port(), "#080"));
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
}

TEST_F(Session, RunReadoutOverTheWindow) {
    auto* t = static_cast<TestTab*>(win->tab_member("fet_output_tab"));
    win->tabs->setCurrentWidget(t);
    PointRecord pt{{"vds_set", 1.0}, {"vgs", 2.0}, {"vds_mon", 0.99}, {"vgs_mon", 1.99}, {"ids", 1e-4}, {"ig", 0.0}};
    win->_live_from_point(t, pt);  // no worker: no parameters, nothing in this run
    EXPECT_EQ(win->live->lbl_state[0]->text(), "not in this run");
    EXPECT_EQ(win->live->lbl_source->text(), "from run");
}

// ---- Zero and calibration ------------------------------------------------------------------------------

TEST_F(Session, ZeroOnAFreshBootRunsEveryPhaseAndLeavesOneRow) {
    sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 0.03), zp(-0.1, 0.03)));
    connect_sim();
    ASSERT_FALSE(sim.instrument().cal_done_ms);
    sim.clear_commands();
    win->connection->btn_cal->click();
    EXPECT_TRUE(logged("No offset table yet (fresh boot) — capturing it first.", ""));
    // The offset capture, then the convergence (auto), then the final REL.
    wait_zero_idle();
    EXPECT_TRUE(logged("Zero convergence started (auto, after REL) — probe should be OPEN.", ""));
    EXPECT_TRUE(logged("Zero converged — ", "#080"));
    EXPECT_TRUE(logged("Final REL after convergence — zero confirmed. Ready to measure.", "#080"));
    EXPECT_TRUE(logged("Cal recorded → " + dir.str("history.csv"), "#888"));
    EXPECT_EQ(count_cmd(":CAL:FULL"), 2u);
    ASSERT_EQ(history_rows().size(), 1u);  // none after the offset capture
    EXPECT_EQ(history_row_note(0), "");
    EXPECT_EQ(win->connection->lbl_zero->text(), "✅ Ready — final REL confirmed");
    EXPECT_EQ(win->connection->btn_cal->text(), "Zero");
    EXPECT_FALSE(win->_final_rel_after_zero);
    ASSERT_TRUE(MeasurementThread::zero_convergence_info);
    EXPECT_TRUE(MeasurementThread::zero_convergence_info->converged);
    EXPECT_EQ(win->_temp_since, "last Zero");
    auto* mon = qobject_cast<ZeroMonitor*>(win->zero_monitor.data());
    ASSERT_NE(mon, nullptr);
    EXPECT_EQ(mon->run_number(), 1);

    // A second zero on a calibrated unit: no offset capture, the same monitor.
    lines.clear();
    win->connection->btn_cal->click();
    EXPECT_TRUE(logged("Zero convergence started — probe should be OPEN.", ""));
    EXPECT_EQ(win->connection->btn_cal->text(), "Skip");
    wait_zero_idle();
    EXPECT_EQ(mon, qobject_cast<ZeroMonitor*>(win->zero_monitor.data()));
    EXPECT_EQ(mon->run_number(), 2);
    EXPECT_EQ(history_rows().size(), 2u);
}

TEST_F(Session, SkipAndRefusals) {
    sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 3.0), zp()));
    win->on_zero();
    EXPECT_TRUE(logged("Not connected — cannot zero.", "orange"));
    connect_sim();
    sim.set_cal_done(1'000'000);
    win->driver[0]->set_autozero(true);
    ASSERT_TRUE(win->driver[0]->get_autozero());  // the write has acted
    sim.clear_commands();
    // Skip at the first pass, from the button as the operator would. The
    // zero's time stands still until the test watches its ticks: on the
    // fake clock it could otherwise run to its end before the connection.
    auto watching = std::make_shared<std::atomic<bool>>(false);
    ZeroConvergeThread::set_time_source(time.clock(), [watching, t = &time](double ms) {
        while (!*watching) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t->advance_ms(ms);
    });
    bool once = false;
    win->on_zero();
    auto* zw = qobject_cast<ZeroConvergeThread*>(win->zero_worker.data());
    ASSERT_NE(zw, nullptr);
    QObject::connect(zw, &ZeroConvergeThread::tick, win.get(), [&] {
        if (!once) win->connection->btn_cal->click();
        once = true;
    });
    *watching = true;
    wait_zero_idle();
    EXPECT_EQ(count_cmd(":SYST:AZER:STAT ON"), 0u);  // already on: nothing sent
    EXPECT_FALSE(logged("ADC autozero switched ON", "*"));
    EXPECT_EQ(win->connection->lbl_zero->text(), "⚠ Zero cal skipped — proceeding with the last value.");
    EXPECT_EQ(win->connection->lbl_zero->styleSheet(), "color: #c60;");
    EXPECT_TRUE(logged("Zero not converged (skipped): Zero cal skipped — proceeding with the last value. — proceeding "
                       "with the last value.",
                       "orange"));
    ASSERT_EQ(history_rows().size(), 1u);
    EXPECT_EQ(history_row_note(0), "zero did not settle");
    EXPECT_EQ(win->connection->btn_cal->text(), "Zero");

    // Pop error and the mains change are refused while an activity runs
    // (this zero waits in its first pause until skipped).
    std::atomic<bool> skipped{false};
    ZeroConvergeThread::set_time_source(time.clock(), [&](double) {
        while (!skipped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    lines.clear();
    win->on_zero();
    ASSERT_TRUE(win->zero_worker->isRunning());
    win->on_pop_error();
    EXPECT_TRUE(logged("Pop error refused", "orange"));
    win->on_line_freq_changed(50);
    EXPECT_TRUE(logged("Mains frequency not changed: a measurement, Zero or calibration is running.", "orange"));
    EXPECT_EQ(win->connection->cb_lfr->currentIndex(), 0);  // the 60 Hz in force
    EXPECT_EQ(count_cmd(":SYST:LFR 50"), 0u);
    EXPECT_EQ(count_cmd(":SYST:ERR?"), 0u);
    win->on_zero();  // Skip
    skipped = true;
    wait_zero_idle();
    EXPECT_EQ(history_rows().size(), 2u);
}

TEST_F(Session, ZeroDuringAMeasurementIsRefusedAndSendsNothing) {
    connect_sim();
    auto* t = static_cast<TestTab*>(win->tab_member("iv_tab"));
    t->params = iv_run(5.0, 0.001);  // long enough to be running below
    win->tabs->setCurrentWidget(t);
    win->run_header->btn_run->click();
    ASSERT_TRUE(t->worker() && t->worker()->isRunning());
    sim.clear_commands();
    lines.clear();
    win->on_zero();
    EXPECT_TRUE(logged("Measurement in progress — re-zero skipped.", "orange"));
    EXPECT_EQ(count_cmd(":CAL:STAT?"), 0u);
    EXPECT_EQ(count_cmd(":SYST:AZER:STAT?"), 0u);
    EXPECT_FALSE(win->zero_worker);
    t->on_abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t->running() && !t->worker()->isRunning(); }, 60000));
}

TEST_F(Session, ZeroThreadEndingWithoutAResultRestoresTheButton) {
    connect_sim();
    sim.set_cal_done(1'000'000);
    // The run fails outside its guarded reads (its clock gives out).
    std::atomic<int> calls{0};
    ZeroConvergeThread::set_time_source(
        [&] {
            if (++calls > 3) throw TimeoutError("clock gone");
            return time.now();
        },
        [](double) {});
    win->on_zero();
    EXPECT_EQ(win->connection->btn_cal->text(), "Skip");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->zero_worker->isRunning(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return win->connection->btn_cal->text() == "Zero"; }, 10000));
    EXPECT_TRUE(win->connection->btn_cal->isEnabled());
    EXPECT_TRUE(logged("Zero convergence failed: TimeoutError: clock gone", "red"));
    win->session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);  // the teardown still ran
    EXPECT_FALSE(sim.channel(2).output_on);
    EXPECT_TRUE(history_rows().empty());
    // The next press starts a new zero.
    ZeroConvergeThread::set_time_source(time.clock(), [&](double ms) { (void)ms; });
}

TEST_F(Session, CalibrationFailuresAndProgressLines) {
    connect_sim();
    sim.set_cal_done(1'000'000);
    // A failed offset capture writes one row with the note "cal failed".
    sim.set_cal_done(std::nullopt);
    sim.script_reply(":CAL:STAT?", "NEVER");
    sim.set_cal_progress(1, 1.0);  // the first progress line comes after the stall limit
    detail::set_cal_stall_s(0.2);
    win->on_zero();
    wait_zero_idle();
    detail::set_cal_stall_s(std::nullopt);
    EXPECT_TRUE(logged("Calibration failed: TimeoutError: cal_full: no progress for 0.2s", "red"));
    EXPECT_EQ(win->connection->lbl_cal->text(), "Zero: failed (see log)");
    ASSERT_EQ(history_rows().size(), 1u);
    EXPECT_EQ(history_row_note(0), "cal failed");
    EXPECT_TRUE(win->connection->btn_cal->isEnabled());

    // The cal NPLC field: out of range or not a number gives 25.
    for (const auto& [text, sent] : std::vector<std::pair<QString, std::string>>{
             {"abc", "25"}, {"0", "25"}, {"150", "25"}, {"0.5", "0.5"}, {"100", "100"}}) {
        win->connection->le_cal_nplc->setText(text);
        lines.clear();
        sim.clear_commands();
        sim.set_cal_progress(1, 0.001);
        win->_final_rel_after_zero = true;  // its end then ends the operation
        ASSERT_TRUE(win->on_calibrate());
        EXPECT_TRUE(logged("Calibration started (Cal NPLC=" + sent + ", blocks instrument). ⚠ fullcal", ""));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !win->cal_worker->isRunning(); }, 30000));
        QCoreApplication::processEvents();
        EXPECT_EQ(count_cmd(":CAL:NPLC " + sent), 1u) << text.toStdString();
    }

    // The amplifier check: an amplifier found off is named; the first failed
    // query ends the check (channel 2 is not asked).
    sim.script_reply(":SYST:OPA1:ENAB?", "0");
    lines.clear();
    win->_check_opa_still_on("after the zero calibration");
    EXPECT_TRUE(logged("⚠ Ch. A: OPA462 is OFF after the zero calibration. It should stay energised", "orange"));
    EXPECT_FALSE(logged("Ch. B: OPA462"));
    sim.set_firmware_version("0.2.30");  // no such query: left unanswered
    detail::set_default_reply_s(0.3);
    sim.clear_commands();
    lines.clear();
    win->_check_opa_still_on("after the zero calibration");
    detail::set_default_reply_s(std::nullopt);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(count_cmd(":SYST:OPA2:ENAB?"), 0u);

    // Progress lines: channel names the window's way.
    win->_on_cal_progress("#  step 3: VSMU2 zero, VSMU1 next   ");
    EXPECT_TRUE(logged("step 3: Ch. B zero, Ch. A next", "#06c"));
    EXPECT_FALSE(logged("step 3: Ch. B zero, Ch. A next ", "#06c"));

    // The outputs cannot be turned off: nothing is sent after, no worker.
    lines.clear();
    sim.vanish();
    EXPECT_FALSE(win->on_calibrate());
    EXPECT_TRUE(logged("Pre-cal OUTP OFF failed: ", "red"));
}

TEST_F(Session, DisconnectStopsAZeroAndWaitsForACalibration) {
    connect_sim();
    sim.set_cal_done(1'000'000);
    std::atomic<bool> hold{true};
    ZeroConvergeThread::set_time_source(time.clock(), [&](double) {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    win->zero_stop_wait_ms = 50;  // it does not stop in time: the closed port ends it
    win->on_zero();
    ASSERT_TRUE(win->zero_worker->isRunning());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hold = false;
    });
    win->on_disconnect();
    release.join();
    EXPECT_FALSE(win->zero_worker->isRunning());
    EXPECT_TRUE(logged("Stopping the zero convergence before disconnecting…", "orange"));
    ZeroConvergeThread::set_time_source(time.clock(), [](double) {});

    // A calibration is waited for: it ends with its status, not a failure.
    connect_sim();
    sim.set_cal_progress(3, 0.05);
    ASSERT_TRUE(win->on_calibrate());
    win->on_disconnect();
    EXPECT_FALSE(win->cal_worker->isRunning());
    QCoreApplication::processEvents();
    EXPECT_TRUE(logged("Calibration done — DONE,", "#080"));
    EXPECT_FALSE(logged("Calibration failed"));
}

// Disconnect during a settling zero: the stopped zero's end reaches
// neither the box nor the log after "Disconnected"; its row says why.
TEST_F(Session, DisconnectDuringASettlingZeroLeavesTheBoxAlone) {
    sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 3.0), zp()));
    connect_sim();
    sim.set_cal_done(1'000'000);
    std::atomic<ZeroConvergeThread*> running{nullptr};
    // Every pause lasts until the zero is told to stop.
    ZeroConvergeThread::set_time_source(time.clock(), [&](double) {
        for (;;) {
            ZeroConvergeThread* z = running.load();
            if (z && z->aborted()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    poll();
    ASSERT_NE(win->live->lbl_temp->text(), "");
    win->on_zero();
    auto* zw = qobject_cast<ZeroConvergeThread*>(win->zero_worker.data());
    ASSERT_NE(zw, nullptr);
    running = zw;
    ASSERT_TRUE(QTest::qWaitFor([&] { return win->connection->lbl_zero->text().startsWith("Auto-zeroing"); }, 10000));
    lines.clear();
    win->on_disconnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !zw->isRunning(); }, 30000));
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    EXPECT_EQ(win->connection->lbl_zero->text(), "");
    EXPECT_EQ(win->live->lbl_temp->text(), "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Disconnected");
    EXPECT_FALSE(logged("Zero cal skipped"));
    EXPECT_FALSE(logged("Zero not converged"));
    ASSERT_EQ(history_rows().size(), 1u);
    EXPECT_EQ(history_row_note(0), "zero did not settle");
    ZeroConvergeThread::set_time_source(time.clock(), [](double) {});
}

// Disconnect during a zero on a unit that stopped answering: the zero is
// still ending (its read waits out its time) when the window is
// disconnected, and what it says while it ends reaches neither the zero
// line, which the disconnected state cleared, nor the log after
// "Disconnected".
TEST_F(Session, DisconnectDuringAZeroOnASilentUnitKeepsTheZeroLineClear) {
    sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 3.0), zp()));
    connect_sim();
    sim.set_cal_done(1'000'000);
    // The unit stops answering once the zero line has shown a pass, and the
    // zero's next read waits out its time when the window disconnects; the
    // zero then goes on to the end of that pass. (Its pauses take a moment,
    // so that it cannot run to its end on the fake clock meanwhile.)
    ZeroConvergeThread::set_time_source(time.clock(), [&](double ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        time.advance_ms(ms);
    });
    win->on_zero();
    auto* zw = qobject_cast<ZeroConvergeThread*>(win->zero_worker.data());
    ASSERT_NE(zw, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return win->connection->lbl_zero->text().contains(" / min "); }, 30000));
    sim.set_silent(true);
    ASSERT_TRUE(sim.wait_for_unanswered(1, 30.0));
    win->zero_stop_wait_ms = 1;
    lines.clear();
    win->on_disconnect();
    EXPECT_EQ(win->connection->lbl_zero->text(), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !zw->isRunning(); }, 60000));
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    EXPECT_EQ(win->connection->lbl_zero->text(), "");
    bool after = false;
    for (const auto& l : lines) {
        if (l.text == "Disconnected") after = true;
        else if (after) ADD_FAILURE() << "logged after Disconnected: " << l.text;
    }
    EXPECT_TRUE(after);
    sim.set_silent(false);
    ZeroConvergeThread::set_time_source(time.clock(), [](double) {});
}

// Closing during a settling zero: the zero is stopped, the close waits for
// its end, and its row says why it stopped.
TEST_F(Session, CloseDuringAZeroWaitsForItsEnd) {
    sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 3.0), zp()));
    connect_sim();
    sim.set_cal_done(1'000'000);
    std::atomic<ZeroConvergeThread*> running{nullptr};
    ZeroConvergeThread::set_time_source(time.clock(), [&](double) {
        for (;;) {
            ZeroConvergeThread* z = running.load();
            if (z && z->aborted()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    win->show();
    win->on_zero();
    auto* zw = qobject_cast<ZeroConvergeThread*>(win->zero_worker.data());
    ASSERT_NE(zw, nullptr);
    // The zero's result is held back until the window has closed: it comes
    // through the event queue, so nothing orders it before the close's end.
    ASSERT_TRUE(QObject::disconnect(zw, &ZeroConvergeThread::finished_result, win.get(), &TamsoApp::_on_zero_done));
    std::optional<ZeroResult> held;
    QObject::connect(zw, &ZeroConvergeThread::finished_result, win.get(), [&](const ZeroResult& r) { held = r; });
    lines.clear();
    win->close();
    EXPECT_TRUE(win->isVisible());  // not while the zero's thread runs
    EXPECT_TRUE(logged("Waiting for the instrument — the window closes once the running work has ended", "orange"));
    running = zw;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->isVisible(); }, 30000));
    EXPECT_FALSE(win->session);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Disconnected");
    EXPECT_FALSE(logged("Zero cal skipped"));
    ASSERT_EQ(history_rows().size(), 1u);
    EXPECT_EQ(history_row_note(0), "zero did not settle");
    // The result arriving after the close writes no second row.
    QObject::disconnect(zw, &ZeroConvergeThread::finished_result, win.get(), nullptr);
    QObject::connect(zw, &ZeroConvergeThread::finished_result, win.get(), &TamsoApp::_on_zero_done);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.has_value(); }, 30000));
    emit zw->finished_result(*held);
    EXPECT_EQ(history_rows().size(), 1u);
    ZeroConvergeThread::set_time_source(time.clock(), [](double) {});
}

// ---- Stopping a zero or a calibration on a unit gone silent ---------------------------------------

namespace {

// Counts the ticks of a timer on the window's thread that come while
// `during` holds: the window goes on handling its events while they come.
struct WindowTicks {
    explicit WindowTicks(std::function<bool()> during) {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this, during = std::move(during)] {
            if (!during()) return;
            ++count;
            if (count == 1 && on_first) on_first();
        });
        timer.start();
    }
    QTimer timer;
    int count = 0;
    std::function<void()> on_first;
};

}  // namespace

class SilentZero : public Session {
protected:
    // A zero under way whose reading the unit has stopped answering: the
    // reading's reply wait is far longer than any wait of the tests.
    ZeroConvergeThread* zero_on_a_silent_unit() {
        sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 3.0), zp()));
        connect_sim();
        sim.set_cal_done(1'000'000);
        // Its pauses take a moment, so that it cannot run to its end on the fake clock.
        ZeroConvergeThread::set_time_source(time.clock(), [this](double ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            time.advance_ms(ms);
        });
        win->show();
        win->on_zero();
        auto* zw = qobject_cast<ZeroConvergeThread*>(win->zero_worker.data());
        if (!zw) return nullptr;
        if (!QTest::qWaitFor([&] { return win->connection->lbl_zero->text().contains(" / min "); }, 30000))
            return nullptr;
        sim.set_silent(true);
        if (!sim.wait_for_unanswered(1, 30.0)) return nullptr;
        sim.clear_commands();
        lines.clear();
        return zw;
    }
    // What holds after every stop: the zero's teardown turned the outputs
    // off, the zero's one row says it did not settle, and the stop did not
    // need the last resort.
    void expect_stopped_zero() {
        EXPECT_TRUE(sim.wait_for_command(":OUTP1 OFF", 30.0));
        EXPECT_TRUE(sim.wait_for_command(":OUTP2 OFF", 30.0));
        EXPECT_FALSE(sim.channel(1).output_on);
        EXPECT_FALSE(sim.channel(2).output_on);
        ASSERT_EQ(history_rows().size(), 1u);
        EXPECT_EQ(history_row_note(0), "zero did not settle");
        EXPECT_FALSE(logged("did not stop in"));
    }
    const LongReplyWait long_wait{120.0};
};

// Disconnect: the window answers while the zero stops (a second Disconnect
// goes on with the first, a Run is refused), and the zero's end comes
// within its bound, before the outputs go off and the port closes.
TEST_F(SilentZero, DisconnectKeepsTheWindowAnsweringWhileTheZeroStops) {
    ZeroConvergeThread* zw = zero_on_a_silent_unit();
    ASSERT_NE(zw, nullptr);
    auto* t = qobject_cast<TestTab*>(win->tabs->currentWidget());
    ASSERT_NE(t, nullptr);
    t->params = iv_run(0.2, 0.1);
    bool zero_ran_at_first_tick = false;
    WindowTicks ticks([&] { return win->_disconnecting; });
    ticks.on_first = [&] {
        zero_ran_at_first_tick = zw->isRunning();
        win->on_disconnect();
        win->_header_run();
    };
    win->on_disconnect();
    EXPECT_GT(ticks.count, 0);
    EXPECT_TRUE(zero_ran_at_first_tick);
    EXPECT_FALSE(zw->isRunning());
    EXPECT_FALSE(win->session);
    EXPECT_TRUE(logged("⚠ Disconnecting; the measurement was not started.", "red"));
    ASSERT_TRUE(t->worker());
    EXPECT_FALSE(t->worker()->isRunning());
    EXPECT_TRUE(t->worker()->aborted());  // it never ran
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Disconnected");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Line& l) { return l.text == "Disconnected"; }), 1);
    expect_stopped_zero();
}

// Skip: the zero's reading ends once overdue rather than at the end of its
// reply wait, and the window's reads after it (the reference temperature,
// the history row's) keep to the short wait.
TEST_F(SilentZero, SkipEndsTheZeroWithinItsBoundAndTheWindowAsksBriefly) {
    ZeroConvergeThread* zw = zero_on_a_silent_unit();
    ASSERT_NE(zw, nullptr);
    WindowTicks ticks([&] { return zw->isRunning(); });
    win->connection->btn_cal->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !zw->isRunning(); }, 60000));
    wait_zero_idle();
    EXPECT_GT(ticks.count, 0);
    EXPECT_TRUE(logged("Zero not converged (skipped)", "orange"));
    ASSERT_TRUE(win->session);
    EXPECT_LE(win->session->last_query_wait_s(), WINDOW_REPLY_S);
    // The session serves the window again: nothing of the stop is left holding it.
    EXPECT_FALSE(win->session->holding_writes());
    expect_stopped_zero();
    // The teardown put each channel's sense range and NPLC back.
    for (const std::string ch : {"1", "2"})
        for (const std::string what : {":CURR:RANG", ":CURR:NPLC "}) {
            const auto sent = sim.commands();
            EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& cmd) {
                return cmd.rfind(":SENS" + ch + what, 0) == 0 && cmd.find('?') == std::string::npos;
            })) << ch << what;
        }
}

// Close: the close waits for the zero's end, which comes within its bound.
TEST_F(SilentZero, CloseEndsWithinTheZerosBound) {
    ZeroConvergeThread* zw = zero_on_a_silent_unit();
    ASSERT_NE(zw, nullptr);
    WindowTicks ticks([&] { return win->isVisible(); });
    win->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->isVisible(); }, 60000));
    EXPECT_GT(ticks.count, 0);
    EXPECT_FALSE(zw->isRunning());
    EXPECT_FALSE(win->session);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Disconnected");
    expect_stopped_zero();
}

// A calibration cannot be stopped: Disconnect waits for its end, whether
// it finishes or the unit's progress stops, with the window answering
// meanwhile; its end is logged before "Disconnected" and starts no zero.
TEST_F(Session, DisconnectWaitsForACalibrationWithTheWindowAnswering) {
    struct Case {
        const char* name;
        int lines;
        double interval_s;
        std::optional<double> stall_s;
        const char* outcome;
        const char* color;
    };
    const std::vector<Case> cases{
        {"finishes", 3, 0.2, std::nullopt, "Calibration done — DONE,", "#080"},
        // The second line would come long after the stall limit: the unit
        // has stopped reporting.
        {"progress stops", 2, 600.0, 0.5, "Calibration failed: TimeoutError: cal_full: no progress for 0.5s", "red"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect_sim();
        sim.set_cal_done(1'000'000);
        sim.set_cal_progress(c.lines, c.interval_s);
        detail::set_cal_stall_s(c.stall_s);
        ASSERT_TRUE(win->on_calibrate());
        QPointer<QThread> cal = win->cal_worker;
        WindowTicks ticks([&] { return win->_disconnecting && cal && cal->isRunning(); });
        win->on_disconnect();
        detail::set_cal_stall_s(std::nullopt);
        EXPECT_GT(ticks.count, 0);
        ASSERT_TRUE(cal);
        EXPECT_FALSE(cal->isRunning());
        EXPECT_FALSE(win->session);
        const auto ended = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
            return l.text.find(c.outcome) != std::string::npos && l.color == c.color;
        });
        const auto disconnected =
            std::find_if(lines.begin(), lines.end(), [](const Line& l) { return l.text == "Disconnected"; });
        EXPECT_TRUE(ended < disconnected);
        EXPECT_NE(disconnected, lines.end());
        EXPECT_FALSE(logged("Zero convergence started"));
        EXPECT_FALSE(win->zero_worker && win->zero_worker->isRunning());
        EXPECT_FALSE(sim.channel(1).output_on);
        EXPECT_FALSE(sim.channel(2).output_on);
    }
}

// Run pressed during Zero: refused at once while the offset capture runs
// (it cannot be interrupted), and the Zero goes on; a settling zero is
// stopped with a word at once, and the zero line says it was stopped.
TEST_F(Session, RunDuringZero) {
    sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 0.03), zp(-0.1, 0.03)));
    connect_sim();
    auto* t = static_cast<TestTab*>(win->tab_member("iv_tab"));
    win->tabs->setCurrentWidget(t);
    sim.set_cal_progress(4, 0.2);
    win->connection->btn_cal->click();  // a fresh boot: the offset capture first
    ASSERT_TRUE(win->cal_worker && win->cal_worker->isRunning());
    lines.clear();
    sim.clear_commands();
    win->run_header->btn_run->click();
    EXPECT_TRUE(logged("⚠ Zero's offset capture (:CAL:FULL) is running and cannot be interrupted; the measurement "
                       "was not started. Run it again once Zero has finished.",
                       "red"));
    EXPECT_FALSE(t->running());
    EXPECT_EQ(count_cmd(":OUTP1 ON"), 0u);
    wait_zero_idle();
    EXPECT_EQ(win->connection->lbl_zero->text(), "✅ Ready — final REL confirmed");

    // A settling zero: told to stop, and the run follows it.
    std::atomic<ZeroConvergeThread*> running{nullptr};
    ZeroConvergeThread::set_time_source(time.clock(), [&](double) {
        for (;;) {
            ZeroConvergeThread* z = running.load();
            if (z && z->aborted()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    win->on_zero();
    auto* zw = qobject_cast<ZeroConvergeThread*>(win->zero_worker.data());
    ASSERT_NE(zw, nullptr);
    running = zw;
    lines.clear();
    QSignalSpy finished(t, &MeasurementTab::measurement_finished);
    win->run_header->btn_run->click();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text, "Stopping the zero convergence — the measurement starts once it has stopped…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
    wait_zero_idle();
    EXPECT_FALSE(t->points.empty());
    // Stopped by the run, the zero did not settle: skipped, said as any
    // zero that did not settle is.
    EXPECT_EQ(win->connection->lbl_zero->text(), "⚠ Zero cal skipped — proceeding with the last value.");
    EXPECT_TRUE(logged("Zero not converged (skipped): Zero cal skipped — proceeding with the last value. — "
                       "proceeding with the last value.",
                       "orange"));
    ASSERT_EQ(history_rows().size(), 2u);
    EXPECT_EQ(history_row_note(1), "zero did not settle");
    ZeroConvergeThread::set_time_source(time.clock(), [](double) {});
}

TEST_F(Session, HistoryRowFromTheIdentificationAndAnUnwritableHistory) {
    struct Case {
        const char* idn;
        const char* serial;
        const char* fw;
    };
    for (const Case& c : {Case{"Vellmarch,Tamso, SN7 ,v0.2.51 ,CAL", "SN7", "v0.2.51"}, Case{"Vellmarch,Tamso,SN8", "SN8", ""},
                          Case{"", "", ""}}) {
        std::filesystem::remove(dir.str("history.csv"));
        win->_idn = c.idn;
        win->_write_cal_log(std::nullopt, "boom", "cal failed");
        ASSERT_EQ(history_rows().size(), 1u) << c.idn;
        const auto cells = cal_log::parse_line(history_rows()[0]);
        EXPECT_EQ(cells[3], c.serial);
        EXPECT_EQ(cells[4], c.fw);
        EXPECT_EQ(cells[2], "");  // not connected: no temperature
    }
    // A history that cannot be written is said in orange, not lost silently.
    write_file(dir.path() / "blocker", "file");
    win->cal_log_path = dir.str("blocker/history.csv");
    lines.clear();
    win->_write_cal_log(std::nullopt, "boom", "cal failed");
    EXPECT_TRUE(logged("⚠ Calibration history not written: ", "orange"));
    EXPECT_FALSE(logged("Cal recorded"));
}

// The history line names the file really written: a folder moved aside
// after its check (and a link put in its place) is named where it now is;
// a history planted as a link is not written, and the line says so.
TEST_F(Session, TheHistoryLineNamesTheFileReallyWritten) {
    std::filesystem::create_directories(dir.path() / "hist");
    std::filesystem::create_directories(dir.path() / "elsewhere");
    win->cal_log_path = dir.str("hist/history.csv");
    cal_log::detail::set_after_folder_opened([&] {
        if (std::filesystem::is_symlink(dir.path() / "hist")) return;
        std::filesystem::rename(dir.path() / "hist", dir.path() / "moved");
        std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "hist");
    });
    win->_write_cal_log(std::nullopt, "boom", "cal failed");
    cal_log::detail::set_after_folder_opened({});
    EXPECT_TRUE(logged("Cal recorded → " + dir.str("moved/history.csv"), "#888"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));

    write_file(dir.path() / "secret", "secret");
    std::filesystem::create_symlink(dir.path() / "secret", dir.path() / "moved" / "linked.csv");
    win->cal_log_path = dir.str("moved/linked.csv");
    lines.clear();
    win->_write_cal_log(std::nullopt, "boom", "cal failed");
    EXPECT_TRUE(logged("⚠ Calibration history not written: " + dir.str("moved/linked.csv") + ": linked.csv is a link",
                       "orange"));
    EXPECT_FALSE(logged("Cal recorded"));
    EXPECT_EQ(read_file(dir.path() / "secret"), "secret");
}

// A home folder reached through a link root made (/home -> var/home) and a
// default history folder that cannot be made: the row is kept under HOME,
// and the line before it names the folder passed over and why.
TEST_F(Session, AHistoryUnderAHomeReachedThroughRootsLinkIsKept) {
    std::filesystem::create_directories(dir.path() / "var" / "home" / "u");
    std::filesystem::create_directory_symlink("var/home", dir.path() / "home");
    write_file(dir.path() / "blocker", "file");
    cal_log::detail::set_locations(dir.str("blocker/data/cal_log.csv"), std::nullopt);
    ScopedEnv home("HOME", dir.str("home/u"));
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    win->cal_log_path.reset();
    win->_write_cal_log(std::nullopt, "boom", "cal failed");
    EXPECT_TRUE(logged("Calibration history folder passed over: " + dir.str("blocker/data") + " (" +
                           dir.str("blocker") + " is not a folder)",
                       "#888"));
    EXPECT_TRUE(logged("Cal recorded → " + dir.str("var/home/u/.tamso_iv_vantor/data/cal_log.csv"), "#888"));
    const auto rows = split_lines(read_file(dir.path() / "home" / "u" / ".tamso_iv_vantor" / "data" / "cal_log.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[2].find("cal failed"), std::string::npos);
}

TEST_F(Session, FinalRelThatDoesNotStartEndsTheOperation) {
    connect_sim();
    win->_on_zero_tick(7, 3);
    EXPECT_EQ(win->connection->lbl_zero->text(), "Auto-zeroing… 7 s / min 20 s");
    ZeroResult r;
    r.converged = true;
    r.iterations = 20;
    r.duration_s = 38.0;
    r.baseline_nA = 0.4126;
    r.settled_nA = {{1, 0.4126}};
    r.captured = {{1, std::string("RATE")}};
    // The cal NPLC cannot be set: the port has gone.
    sim.vanish();
    win->_on_zero_done(r);
    EXPECT_TRUE(logged("Zero converged — 20 iters, 38s, baseline +0.413 nA", "#080"));
    EXPECT_TRUE(logged("⚠ Ch. A: the re-zero applied nothing (RATE)", "orange"));
    EXPECT_EQ(win->connection->lbl_zero->text(), "Converged — running final REL… (zero +0.41 nA)");
    EXPECT_TRUE(logged("Set cal NPLC failed: ", "red") || logged("Pre-cal OUTP OFF failed: ", "red"));
    EXPECT_FALSE(win->_final_rel_after_zero);
    EXPECT_EQ(win->connection->btn_cal->text(), "Zero");
    EXPECT_TRUE(win->connection->btn_cal->isEnabled());
}

// ---- Mains, error queue, settings ------------------------------------------------------------------

TEST_F(Session, MainsChangeAndPopError) {
    connect_sim();
    win->on_line_freq_changed(50);
    EXPECT_TRUE(logged("Mains: 50 Hz — 1 NPLC = 20.00 ms. Re-run Zero", "#c60"));
    EXPECT_EQ(sim.instrument().line_hz, 50);
    // Refused with an output on: the control shows the frequency read back.
    win->driver[0]->output_on();
    win->on_line_freq_changed(60);
    EXPECT_TRUE(logged("Mains frequency not changed: E303", "orange"));
    EXPECT_EQ(win->connection->cb_lfr->currentIndex(), 1);
    win->driver[0]->output_off();

    // Pop error: "contains" E000 is the default colour, anything else red.
    lines.clear();
    win->on_pop_error();
    EXPECT_TRUE(logged(":SYST:ERR? → E000,No error", ""));
    sim.push_error("E202,Compliance out of range");
    win->on_pop_error();
    EXPECT_TRUE(logged(":SYST:ERR? → E202,Compliance out of range", "red"));
    sim.script_reply(":SYST:ERR?", "queue: E000 empty");
    win->on_pop_error();
    EXPECT_TRUE(logged(":SYST:ERR? → queue: E000 empty", ""));
    // The mains change asks "begins with": the same reply is a refusal there.
    sim.script_reply(":SYST:ERR?", "queue: E000 empty");
    win->on_line_freq_changed(60);
    EXPECT_TRUE(logged("Mains frequency not changed: queue: E000 empty", "orange"));
}

TEST_F(Session, SettingsDialogCases) {
    // No session: the dialog opens disabled.
    {
        SettingsDialog dlg(nullptr, nullptr, std::nullopt);
        EXPECT_FALSE(dlg.gb_mode->isEnabled());
        EXPECT_EQ(dlg.status->text(), "Connect an instrument to change its settings.");
        EXPECT_EQ(dlg.apply(), "");
    }
    connect_sim();
    auto d1 = win->driver[0];
    // Firmware without the setting: nothing asked.
    sim.clear_commands();
    {
        SettingsDialog dlg(nullptr, d1, FwVersion{0, 2, 47});
        EXPECT_EQ(dlg.status->text(),
                  "This setting needs firmware v0.2.48 or later. Older firmware always leaves an off output open.");
        EXPECT_TRUE(sim.commands().empty());
    }
    sim.script_reply(":OUTP:SMOD?", " gnd ");
    {
        SettingsDialog dlg(nullptr, d1, FwVersion{0, 2, 48});
        EXPECT_TRUE(dlg.gb_mode->isEnabled());
        EXPECT_EQ(dlg.selected_mode(), "GND");
        EXPECT_EQ(dlg.apply(), "");  // unchanged: nothing sent
    }
    sim.script_reply(":OUTP:SMOD?", "FLOAT");
    {
        SettingsDialog dlg(nullptr, d1, FwVersion{0, 2, 51});
        EXPECT_FALSE(dlg.gb_mode->isEnabled());
        EXPECT_EQ(dlg.status->text(), "The instrument reported an unknown setting: 'FLOAT'");
    }

    // Through the window: OPEN to GND, then a read-back that differs.
    win->run_settings_dialog = [](QDialog& dlg) {
        static_cast<SettingsDialog&>(dlg).radios["GND"]->setChecked(true);
        return true;
    };
    lines.clear();
    win->_on_settings();
    EXPECT_EQ(sim.instrument().output_off_mode, "GND");
    EXPECT_TRUE(logged("Output off: grounded — an off output holds the probe at 0 V (100 µA limit) (saved in the "
                       "instrument).",
                       ""));
    win->run_settings_dialog = [&](QDialog& dlg) {
        static_cast<SettingsDialog&>(dlg).radios["OPEN"]->setChecked(true);
        sim.script_reply(":OUTP:SMOD?", "GND");
        return true;
    };
    win->_on_settings();
    EXPECT_TRUE(logged("⚠ Could not change the output-off setting: the instrument reads back 'GND', not 'OPEN'", "red"));

    // An output goes on while the dialog is open: nothing is written.
    win->run_settings_dialog = [&](QDialog& dlg) {
        static_cast<SettingsDialog&>(dlg).radios["OPEN"]->setChecked(true);
        win->driver[1]->output_on();
        return true;
    };
    sim.clear_commands();
    win->_on_settings();
    EXPECT_EQ(count_cmd(":OUTP:SMOD OPEN"), 0u);
    EXPECT_TRUE(logged("Instrument settings not changed: an output is on.", "orange"));
}

}  // namespace
