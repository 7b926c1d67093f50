// The Debug tab in the real window: its auto-read paused for a run on
// another tab and for a zero or calibration, its reads and commands sharing
// the port with the idle poll, a silent unit and a vanished port.
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/channel_panel.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_debug.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "plot_checks.hpp"
#include "window_support.hpp"
#include "zero_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

struct Line {
    std::string text, colour;
};

class DebugWindow : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {
protected:
    void SetUp() override {
        start_env();
        ASSERT_NO_FATAL_FAILURE(build(home));
        win->cal_log_path = home.str("history.csv");
        dbg = qobject_cast<DebugTab*>(win->debug_tab);
        ASSERT_NE(dbg, nullptr);
        win->log->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            lines.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        show();
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(dbg->panel[0]->btn_read->isEnabled());
    }
    void TearDown() override {
        if (win) {
            wait_idle();
            win->on_disconnect();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !win->zero_worker || !win->zero_worker->isRunning(); }, 30000));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !win->cal_worker || !win->cal_worker->isRunning(); }, 30000));
            QCoreApplication::processEvents();
        }
        TabWindowTest::TearDown();
        // A zero here leaves its result for the runs of other tests.
        MeasurementThread::zero_convergence_info.reset();
    }
    bool logged(const std::string& text, const std::string& colour = "*") const {
        for (const auto& l : lines)
            if (l.text == text && (colour == "*" || l.colour == colour)) return true;
        return false;
    }
    bool logged_prefix(const std::string& prefix, const std::string& colour) const {
        for (const auto& l : lines)
            if (l.text.rfind(prefix, 0) == 0 && l.colour == colour) return true;
        return false;
    }
    // The idle poll stopped, and none under way.
    void quiet_poll() {
        win->live_timer->stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !win->_poll_outstanding(); }, 60000));
    }
    bool zero_or_cal_running() const {
        return (win->cal_worker && win->cal_worker->isRunning()) ||
               (win->zero_worker && win->zero_worker->isRunning());
    }

    FakeTime time;
    DebugTab* dbg = nullptr;
    IVTab*& iv = tab;
    // The log as (text, colour), in the rig's place.
    std::vector<Line> lines;
};

// A run on another tab stops the Debug auto-read for its length; afterwards
// the timer runs again only while its box is ticked and the driver present.
TEST_F(DebugWindow, ARunOnAnotherTabPausesAutoReadAndRestartsItAfter) {
    struct Case {
        const char* name;
        std::function<void()> during_run;  // as the run starts
        std::function<void()> on_point;    // at the run's first point
        bool running_after;
    };
    const std::vector<Case> cases{
        {"box kept ticked", [] {}, [] {}, true},
        {"box cleared during the run", [&] { dbg->panel[0]->cb_auto->setChecked(false); }, [] {}, false},
        // Last: the window stays disconnected.
        {"disconnected during the run", [] {}, [&] { win->on_disconnect(); }, false},
    };
    iv->le_vstop->setText("0.2");
    iv->le_vstep->setText("0.1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        win->tabs->setCurrentWidget(dbg);
        dbg->panel[0]->cb_auto->setChecked(true);
        ASSERT_TRUE(dbg->auto_timer[0]->isActive());
        bool seen = false;
        QObject probe;
        QObject::connect(iv, &MeasurementTab::measurement_started, &probe, [&] {
            seen = true;
            EXPECT_FALSE(dbg->auto_timer[0]->isActive());
            EXPECT_FALSE(dbg->auto_timer[1]->isActive());
            EXPECT_FALSE(win->tabs->isTabEnabled(win->tabs->indexOf(dbg)));
            EXPECT_TRUE(dbg->panel[0]->cb_auto->isChecked());
            c.during_run();
            bool first = true;
            QObject::connect(iv->worker(), &MeasurementThread::point_ready, &probe, [&, first](const PointRecord&) mutable {
                if (!first) return;
                first = false;
                c.on_point();
            });
        });
        // No Debug reading is taken while the run goes.
        int reads_during_run = 0;
        QObject::connect(dbg->auto_timer[0], &QTimer::timeout, &probe, [&] {
            if (iv->running()) ++reads_during_run;
        });
        QSignalSpy finished(iv, &MeasurementTab::measurement_finished);
        win->tabs->setCurrentWidget(iv);
        ASSERT_TRUE(win->run_header->btn_run->isEnabled());
        win->run_header->btn_run->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
        EXPECT_TRUE(seen);
        EXPECT_EQ(reads_during_run, 0);
        EXPECT_TRUE(win->tabs->isTabEnabled(win->tabs->indexOf(dbg)));
        EXPECT_TRUE(dbg->isEnabled());
        EXPECT_EQ(dbg->auto_timer[0]->isActive(), c.running_after);
        EXPECT_EQ(dbg->panel[0]->cb_auto->isChecked(), c.running_after);
        EXPECT_FALSE(dbg->auto_timer[1]->isActive());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !iv->worker()->isRunning(); }, 60000));
        dbg->panel[0]->cb_auto->setChecked(false);
    }
}

// Ch. A at -0.5 V on 10 kΩ under auto-read: the log box ticked after a
// stretch of readings, then while they come, then left ticked after the
// plots are cleared: each time the current plot draws the magnitudes of
// the readings the tab keeps, on a positive log range that holds them all.
TEST_F(DebugWindow, TheLogBoxTickedAfterNegativeReadingsDrawsTheirMagnitudes) {
    sim.set_model(sim::make_resistor(1e4, 1e4));
    win->tabs->setCurrentWidget(dbg);
    ChannelPanel* a = dbg->panel[0];
    dbg->axis_i->checkbox->setChecked(false);
    a->le_v->setText("-0.5");
    a->btn_set_v->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged("Ch. A: V set to -0.5 V", ""); }, 60000));
    a->cb_outp->setChecked(true);
    ASSERT_TRUE(logged("Ch. A: OUTP ON", "#080"));
    dbg->clear_plots();
    const auto readings = [&](std::size_t n) {
        a->cb_auto->setChecked(true);
        const std::size_t from = dbg->i_data[0].size();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dbg->i_data[0].size() >= from + n; }, 60000));
        a->cb_auto->setChecked(false);
    };
    ASSERT_NO_FATAL_FAILURE(readings(6));
    const auto check = [&] {
        dbg->axis_i->flush();
        ASSERT_FALSE(dbg->i_data[0].empty());
        for (double i : dbg->i_data[0]) ASSERT_NEAR(i, -5e-5, 1e-6);
        ASSERT_TRUE(dbg->axis_i->log());
        EXPECT_EQ(log_axis_faults(dbg->plot_i, dbg->curve_i[0], dbg->i_data[0]), "")
            << labels_text(dbg->plot_i->yAxis);
    };
    SCOPED_TRACE("after the readings");
    dbg->axis_i->checkbox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(check());
    {
        SCOPED_TRACE("while they come");
        dbg->axis_i->checkbox->setChecked(false);
        a->cb_auto->setChecked(true);
        const std::size_t from = dbg->i_data[0].size();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dbg->i_data[0].size() >= from + 2; }, 60000));
        dbg->axis_i->checkbox->setChecked(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dbg->i_data[0].size() >= from + 5; }, 60000));
        a->cb_auto->setChecked(false);
        ASSERT_NO_FATAL_FAILURE(check());
    }
    {
        SCOPED_TRACE("ticked before, the plots cleared");
        dbg->clear_plots();
        ASSERT_NO_FATAL_FAILURE(readings(4));
        ASSERT_NO_FATAL_FAILURE(check());
    }
    a->cb_outp->setChecked(false);
    dbg->axis_i->checkbox->setChecked(false);
}

// A run on Ch. B turns every output off at its end, Ch. A's too, which the
// Debug tab had on under auto-read: Debug shows it off and says the run's
// end turned it off, sends nothing for it, and its auto-read does not come
// back to blame the firmware for the missing reading. Ch. B, off in Debug,
// is left as it was.
TEST_F(DebugWindow, AnOutputARunsEndTurnedOffIsShownOffAndSaidSo) {
    win->tabs->setCurrentWidget(dbg);
    ChannelPanel* a = dbg->panel[0];
    ChannelPanel* b = dbg->panel[1];
    a->cb_outp->setChecked(true);
    ASSERT_TRUE(logged("Ch. A: OUTP ON", "#080"));
    a->cb_auto->setChecked(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dbg->t_data[0].empty(); }, 20000));
    ASSERT_TRUE(sim.channel(1).output_on);
    ASSERT_FALSE(a->cb_range->isEnabled());
    iv->cb_channel->setCurrentIndex(1);
    iv->le_vstop->setText("0.2");
    iv->le_vstep->setText("0.1");
    win->tabs->setCurrentWidget(iv);
    lines.clear();
    QSignalSpy finished(iv, &MeasurementTab::measurement_finished);
    win->run_header->btn_run->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !iv->worker()->isRunning(); }, 60000));
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);

    EXPECT_FALSE(a->cb_outp->isChecked());
    EXPECT_TRUE(a->cb_range->isEnabled());
    EXPECT_TRUE(a->le_nplc->isEnabled());
    EXPECT_EQ(a->lbl_vmon->text(), "--- (OUTP OFF)");
    EXPECT_FALSE(a->cb_auto->isChecked());
    EXPECT_FALSE(dbg->auto_timer[0]->isActive());
    EXPECT_TRUE(logged("Ch. A: OUTP OFF \u2014 turned off at the end of the run", ""));
    EXPECT_TRUE(logged("Ch. A: auto-read stopped"));
    EXPECT_FALSE(b->cb_outp->isChecked());
    std::vector<std::string> debug_lines;
    for (const auto& l : lines)
        if (l.text.rfind("Ch. ", 0) == 0) debug_lines.push_back(l.text);
    EXPECT_EQ(debug_lines, (std::vector<std::string>{"Ch. A: OUTP OFF \u2014 turned off at the end of the run",
                                                     "Ch. A: auto-read stopped"}));
    for (const auto& l : lines) EXPECT_EQ(l.text.find("read returned N/A"), std::string::npos) << l.text;
    // The box works as before: ticked, it turns the output on.
    a->cb_outp->setChecked(true);
    session->query("*IDN?");
    EXPECT_TRUE(sim.channel(1).output_on);
    a->cb_outp->setChecked(false);
}

// A zero or calibration holds the instrument for its whole exchange: the
// Debug tab is disabled and its auto-read suspended for all of it, then
// both come back.
TEST_F(DebugWindow, AZeroOrCalibrationHoldsTheDebugTab) {
    sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 0.03), zp(-0.1, 0.03)));
    sim.set_cal_progress(4, 0.05);
    win->tabs->setCurrentWidget(dbg);
    dbg->panel[0]->cb_auto->setChecked(true);
    int seen_while_held = 0, open_while_held = 0, reads_while_held = 0;
    win->log->interpose([&](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        if (zero_or_cal_running()) {
            ++seen_while_held;
            if (dbg->isEnabled() || dbg->auto_timer[0]->isActive()) ++open_while_held;
        }
        kept(t, c);
    });
    QObject probe;
    QObject::connect(dbg->auto_timer[0], &QTimer::timeout, &probe, [&] {
        if (zero_or_cal_running()) ++reads_while_held;
    });
    // A fresh boot: the offset capture, the convergence, the final REL.
    win->connection->btn_cal->click();
    ASSERT_TRUE(zero_or_cal_running());
    EXPECT_FALSE(dbg->isEnabled());
    EXPECT_FALSE(dbg->auto_timer[0]->isActive());
    EXPECT_EQ(win->tabs->currentWidget(), dbg);  // greyed, still in view
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return logged("Final REL after convergence — zero confirmed. Ready to measure.", "#080"); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !zero_or_cal_running() && dbg->isEnabled(); }, 60000));
    EXPECT_GT(seen_while_held, 3);
    EXPECT_EQ(open_while_held, 0);
    EXPECT_EQ(reads_while_held, 0);
    EXPECT_TRUE(dbg->auto_timer[0]->isActive());
    EXPECT_TRUE(dbg->panel[0]->cb_auto->isChecked());
    EXPECT_TRUE(dbg->panel[0]->btn_read->isEnabled());
    // And the auto-read reads again.
    const std::size_t before = dbg->t_data[0].size();
    EXPECT_TRUE(QTest::qWaitFor([&] { return dbg->t_data[0].size() > before; }, 20000));
}

// A reading that meets a port that is gone: the red line, the auto-read
// stopped, and the window disconnects, which clears the tab.
TEST_F(DebugWindow, AVanishedPortStopsAutoAndDisconnects) {
    quiet_poll();
    dbg->panel[0]->btn_read->click();
    ASSERT_EQ(dbg->t_data[0].size(), 1u);
    dbg->panel[0]->cb_auto->setChecked(true);
    sim.vanish();
    lines.clear();
    dbg->panel[0]->btn_read->click();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].colour, "red");
    EXPECT_EQ(lines[0].text.rfind("Ch. A read error: ", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[1].text, "Ch. A: auto-read stopped");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->session; }, 30000));
    EXPECT_TRUE(logged_prefix("⚠ Connection to " + sim.port() + " lost (PortError: ", "red"));
    EXPECT_FALSE(dbg->driver[0]);
    EXPECT_FALSE(dbg->auto_timer[0]->isActive());
    EXPECT_FALSE(dbg->panel[0]->btn_read->isEnabled());
    EXPECT_TRUE(dbg->t_data[0].empty());
}

// Once the unit has let a query go unanswered within its own time-out, a
// Debug reading fails after the short probe, not after the full reply wait
// on the window's thread.
TEST_F(DebugWindow, ASilentUnitFailsAReadingAtOnce) {
    quiet_poll();
    sim.set_silent(true);
    detail::set_default_reply_s(0.3);  // a query's own time-out, short here
    EXPECT_THROW(win->driver[0]->get_voltage(), TimeoutError);
    detail::set_default_reply_s(std::nullopt);
    ASSERT_TRUE(session->seen_silent());
    dbg->panel[0]->cb_auto->setChecked(true);
    lines.clear();
    dbg->panel[0]->btn_read->click();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Ch. A read error: the instrument is not answering");
    EXPECT_EQ(lines[0].colour, "red");
    EXPECT_EQ(lines[1].text, "Ch. A: auto-read stopped");
    EXPECT_LE(session->last_query_wait_s(), WINDOW_REPLY_S);
    EXPECT_TRUE(win->session);  // silent is not gone
    sim.set_silent(false);
    // An answer clears the mark: the next reading goes through.
    lines.clear();
    dbg->panel[0]->btn_read->click();
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(dbg->t_data[0].size(), 1u);
}

// A command pressed while the idle poll waits for a late reply is done once
// the poll has ended, not behind the port's lock on the window's thread.
TEST_F(DebugWindow, ACommandWhileThePollWaitsIsDoneAfterIt) {
    quiet_poll();
    win->live_query_s = 10.0;
    sim.delay_reply_once(":SOUR1:VOLT?", 3.0);
    sim.clear_commands();
    win->_live_poll();
    ASSERT_TRUE(win->_poll_outstanding());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto all = sim.commands();
            return std::find(all.begin(), all.end(), ":SOUR1:VOLT?") != all.end();
        },
        10000));
    lines.clear();
    dbg->panel[0]->le_v->setText("0.3");
    dbg->panel[0]->btn_set_v->click();
    if (win->_poll_outstanding()) {
        EXPECT_FALSE(logged("Ch. A: V set to 0.3 V"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged("Ch. A: V set to 0.3 V", ""); }, 60000));
    EXPECT_TRUE(sim.wait_for_command(":SOUR1:VOLT 3.000000E-01"));
    EXPECT_FALSE(win->_poll_outstanding());
}

}  // namespace
