// The calibration and the idle poll against the unit's own word, through
// the real window: a calibration counts as done only when the unit's status
// names one taken after it was asked and its error queue holds no refusal;
// a unit slower than the idle poll's wait is not taken for a silent one.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/num_text.hpp"
#include "engines/cal_log.hpp"
#include "gui/panels/channel_panel.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_debug.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"
#include "zero_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class CalWindow : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {
protected:
    void SetUp() override {
        start_env();
        ASSERT_NO_FATAL_FAILURE(build(home));
        win->live_timer->stop();  // each test starts the idle poll when it wants it
        win->cal_log_path = home.str("history.csv");
        show();
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    void TearDown() override {
        if (win) {
            win->live_timer->stop();
            wait_idle();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !win->zero_worker || !win->zero_worker->isRunning(); }, 60000));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !win->cal_worker || !win->cal_worker->isRunning(); }, 60000));
            win->on_disconnect();
            QCoreApplication::processEvents();
        }
        TabWindowTest::TearDown();
        MeasurementThread::zero_convergence_info.reset();
    }
    bool logged(const std::string& text, const std::string& colour = "*") const {
        for (const auto& l : lines)
            if (l.first == text && (colour == "*" || l.second == colour)) return true;
        return false;
    }
    bool logged_prefix(const std::string& prefix) const { return index_of(prefix) >= 0; }
    // The history's rows, each as its cells.
    std::vector<std::vector<std::string>> history() const {
        std::vector<std::vector<std::string>> rows;
        if (!std::filesystem::exists(home.str("history.csv"))) return rows;
        for (const auto& l : split_lines(read_file(home.str("history.csv"))))
            if (!l.empty() && l[0] != '#' && l.rfind("t_iso,", 0) != 0) rows.push_back(cal_log::parse_line(l));
        return rows;
    }
    static std::string cell(const std::vector<std::string>& row, const std::string& column) {
        const auto& f = cal_log::FIELDS();
        const auto at = std::find(f.begin(), f.end(), column) - f.begin();
        return row.at(static_cast<std::size_t>(at));
    }
    // One calibration started as the zero operation starts it, to its end.
    void calibrate(bool final_rel) {
        win->_final_rel_after_zero = final_rel;
        ASSERT_TRUE(win->on_calibrate());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !win->cal_worker->isRunning(); }, 60000));
        for (int k = 0; k < 3; ++k) QCoreApplication::processEvents();
    }
    // Until the zero operation has come back to idle.
    void wait_zero_idle(int timeout_ms) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return (!win->zero_worker || !win->zero_worker->isRunning()) &&
                       (!win->cal_worker || !win->cal_worker->isRunning()) &&
                       win->connection->btn_cal->isEnabled() && win->connection->btn_cal->text() == "Zero";
            },
            timeout_ms));
        for (int k = 0; k < 3; ++k) QCoreApplication::processEvents();
    }
    // The idle poll running until one of its queries has gone unanswered
    // within the poll's short wait: the unit has looked silent once.
    void poll_until_a_query_went_unanswered() {
        win->live_timer->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return session->last_query_timed_out(); }, 60000));
    }
    // A temperature cell holds the unit's own answer, or nothing.
    void expect_own_temperature(const std::vector<std::string>& row, double answered) {
        const std::string t = cell(row, "temp_C");
        if (t.empty()) return;
        const auto v = parse_number(t);
        ASSERT_TRUE(v) << t;
        EXPECT_NEAR(*v, answered, 0.051) << t;
    }

    std::string dump() const {
        std::string out = "log:\n";
        for (const auto& l : lines) out += "  " + l.first + "\n";
        out += "sent:\n";
        for (const auto& e : sim.exchanges()) out += "  " + e.command + " -> " + e.reply.value_or("(none)") + "\n";
        return out;
    }

    FakeTime time;
};

// The unit did not take the calibration: it refused it (E603, queued, with
// an output it kept on), or its status still names the one from before.
// Each is a failure with the reason shown, its history row "cal failed",
// and after an offset capture no convergence starts.
TEST_F(CalWindow, ACalibrationTheUnitDidNotTakeIsReportedFailed) {
    const std::string refused =
        "TamsoError: the instrument refused the calibration (E603,Calibration refused: output on)";
    struct Case {
        const char* name;
        bool final_rel;
        std::function<void()> prepare;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"refused offset capture", false,
         [&] {
             sim.set_cal_done(4'000'000);
             sim.keep_output_on(1, true);
             win->driver[0]->output_on();
         },
         refused},
        {"refused final REL", true,
         [&] {
             sim.keep_output_on(1, true);
             win->driver[0]->output_on();
         },
         refused},
        {"status from before (final REL)", true,
         [&] {
             sim.script_reply(":CAL:STAT?", "DONE,85000");
             sim.script_reply(":CAL:STAT?", "DONE,85000");
         },
         "TamsoError: the instrument's calibration status (DONE,85000) names its calibration from before this "
         "one was asked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        lines.clear();
        const std::size_t rows_before = history().size();
        ASSERT_NO_FATAL_FAILURE(calibrate(c.final_rel));
        EXPECT_TRUE(logged("Calibration failed: " + c.failure, "red"));
        EXPECT_FALSE(logged_prefix("Calibration done"));
        EXPECT_EQ(win->connection->lbl_cal->text(), "Zero: failed (see log)");
        const auto rows = history();
        ASSERT_EQ(rows.size(), rows_before + 1);
        EXPECT_EQ(cell(rows.back(), "note"), "cal failed");
        EXPECT_EQ(cell(rows.back(), "cal_status"), c.failure);
        if (c.final_rel)
            EXPECT_EQ(win->connection->lbl_zero->text(), "⚠ Final REL failed — check the log");
        else
            EXPECT_FALSE(win->zero_worker);
        EXPECT_TRUE(win->connection->btn_cal->isEnabled());
        sim.keep_output_on(1, false);
        win->driver[0]->output_off();
    }
}

// A calibration the unit took: done with its own status in the row, and an
// error entry it did not raise is still there for the next reader.
TEST_F(CalWindow, ACalibrationTakenKeepsTheOtherErrorEntries) {
    sim.set_cal_done(1'000'000);
    sim.set_temperature(44.9);
    sim.push_error("E202,Compliance out of range");
    lines.clear();
    ASSERT_NO_FATAL_FAILURE(calibrate(true));
    const auto done = sim.instrument().cal_done_ms;
    ASSERT_TRUE(done);
    ASSERT_GT(*done, 1'000'000);
    const std::string status = "DONE," + std::to_string(*done);
    EXPECT_TRUE(logged("Calibration done — " + status, "#080"));
    const auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(cell(rows[0], "cal_status"), status);
    EXPECT_EQ(cell(rows[0], "note"), "");
    EXPECT_EQ(cell(rows[0], "temp_C"), "44.9");
    lines.clear();
    win->on_pop_error();
    EXPECT_TRUE(logged(":SYST:ERR? → E202,Compliance out of range", "red"));
    win->on_pop_error();
    EXPECT_TRUE(logged(":SYST:ERR? → E000,No error", ""));
}

// A calibration whose line went out of step: one that stalled past the
// stall limit and then answered, and one whose zero refresh's reply came a
// second time while the final REL was under way. Whatever the
// outcome, the history row holds no other query's reply: its status is the
// unit's own calibration status or the failure, its temperature what the
// unit answered to ":SYST:TEMP?".
TEST_F(CalWindow, ACalibrationOutOfStepLeavesNoOtherQuerysReplyInTheRow) {
    struct Case {
        const char* name;
        std::function<void()> go;
    };
    const std::vector<Case> cases{
        {"stalled, then answered",
         [&] {
             // The one progress line comes at once, the answer 0.6 s past the limit.
             detail::set_cal_stall_s(0.3);
             sim.set_cal_progress(1, 0.9);
             ASSERT_NO_FATAL_FAILURE(calibrate(true));
             detail::set_cal_stall_s(std::nullopt);
             EXPECT_TRUE(logged("Calibration failed: TimeoutError: cal_full: no progress for 0.3s", "red"));
         }},
        {"a zero refresh's reply repeated",
         [&] {
             sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 0.03), zp(-0.1, 0.03)));
             // The copy comes once the final REL is under way (the unit busy
             // with it for a second).
             sim.set_cal_progress(10, 0.1);
             sim.duplicate_reply_once(":CAL2:REZERO", 0.3);
             win->connection->btn_cal->click();
             ASSERT_NO_FATAL_FAILURE(wait_zero_idle(60000));
             EXPECT_FALSE(logged_prefix("Calibration done — 1"));
         }},
    };
    sim.set_temperature(44.9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.set_cal_done(1'000'000);
        lines.clear();
        const std::size_t rows_before = history().size();
        c.go();
        // Whatever is still to come has come before the next case.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sim.instrument().cal_running; }, 30000));
        const auto rows = history();
        ASSERT_EQ(rows.size(), rows_before + 1) << dump();
        const std::string status = cell(rows.back(), "cal_status");
        if (cell(rows.back(), "note").empty()) {
            const auto done = sim.instrument().cal_done_ms;
            ASSERT_TRUE(done);
            EXPECT_EQ(status, "DONE," + std::to_string(*done));
        } else {
            EXPECT_EQ(cell(rows.back(), "note"), "cal failed");
            EXPECT_EQ(status.rfind("TimeoutError: ", 0) == 0 || status.rfind("TamsoError: ", 0) == 0, true)
                << status;
        }
        expect_own_temperature(rows.back(), 44.9);
        EXPECT_TRUE(win->connection->btn_cal->isEnabled());
    }
}

// A unit answering every query 0.5–1.5 s late, in order, with the idle poll
// running (its 1 s waits run out now and then): Zero reads the calibration
// status, converges and runs its final REL, and the history row holds the
// unit's own answers.
TEST_F(CalWindow, ZeroOnAUnitAnsweringInHalfToOneAndAHalfSeconds) {
    sim.set_model(sim::make_zero_current(time.clock(), zp(0.2, 0.03), zp(-0.1, 0.03)));
    sim.set_cal_done(1'000'000);
    sim.set_temperature(44.9);
    sim.set_reply_delay_between(0.5, 1.5, 73);
    ASSERT_NO_FATAL_FAILURE(poll_until_a_query_went_unanswered());
    sim.clear_commands();
    lines.clear();
    win->connection->btn_cal->click();
    // The convergence's own samples are not what is under test: the unit
    // answers them at once, and late again for the final REL and its row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return win->zero_worker && win->zero_worker->isRunning(); }, 60000))
        << dump();
    sim.set_reply_delay_between(0.0, 0.0);
    QObject::connect(static_cast<ZeroConvergeThread*>(win->zero_worker.data()), &ZeroConvergeThread::finished_result,
                     win.get(), [&] { sim.set_reply_delay_between(0.5, 1.5, 74); });
    ASSERT_NO_FATAL_FAILURE(wait_zero_idle(240000));
    win->live_timer->stop();
    EXPECT_FALSE(logged_prefix("Zero: could not read the cal status"));
    const auto sent = sim.commands();
    EXPECT_GE(std::count(sent.begin(), sent.end(), ":CAL:STAT?"), 3);  // the press's, and the REL's before and after
    EXPECT_TRUE(logged("Final REL after convergence — zero confirmed. Ready to measure.", "#080"))
        << (lines.empty() ? "" : lines.back().first);
    const auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    const auto done = sim.instrument().cal_done_ms;
    ASSERT_TRUE(done);
    EXPECT_EQ(cell(rows[0], "cal_status"), "DONE," + std::to_string(*done));
    EXPECT_EQ(cell(rows[0], "note"), "");
    expect_own_temperature(rows[0], 44.9);
}

// The same slow unit after the idle poll has seen a reply come later than
// its wait: Run starts, and after the run Debug's Read once shows the
// unit's reading.
TEST_F(CalWindow, RunAndReadOnceOnAUnitSlowerThanThePollsWait) {
    sim.set_reply_delay_between(0.5, 1.5, 75);
    ASSERT_NO_FATAL_FAILURE(poll_until_a_query_went_unanswered());
    tab->le_vstop->setText("0.1");
    tab->le_vstep->setText("0.1");
    lines.clear();
    QSignalSpy started(tab, &MeasurementTab::measurement_started);
    QSignalSpy finished(tab, &MeasurementTab::measurement_finished);
    win->run_header->btn_run->click();
    // Run waits for the poll under way, then starts or is refused.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return started.count() > 0 || logged_prefix("⚠ The instrument is not answering"); }, 60000));
    ASSERT_EQ(started.count(), 1) << dump();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 240000));
    win->live_timer->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->_poll_outstanding(); }, 60000));

    auto* dbg = qobject_cast<DebugTab*>(win->debug_tab);
    ASSERT_NE(dbg, nullptr);
    win->tabs->setCurrentWidget(dbg);
    sim.keep_output_on(1, false);
    win->driver[0]->set_voltage(0.25);
    win->driver[0]->output_on();
    lines.clear();
    dbg->panel[0]->btn_read->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dbg->t_data[0].empty() || !lines.empty(); }, 60000));
    EXPECT_TRUE(lines.empty()) << lines.front().first;
    ASSERT_EQ(dbg->v_data[0].size(), 1u);
    EXPECT_NEAR(dbg->v_data[0][0], 0.25, 1e-3);  // the reading of :READ1? at 0.25 V into 1 kΩ
    EXPECT_NEAR(dbg->i_data[0][0], 0.25e-3, 1e-5);
    win->driver[0]->output_off();
}

// After a shortened wait of the idle poll ran out, its next query waits the
// full reply wait on the poll's own thread. On a silent unit, Disconnect
// meanwhile cuts that wait short instead of waiting it out.
TEST_F(CalWindow, DisconnectCutsThePollsFullWaitShort) {
    sim.set_silent(true);
    win->live_timer->start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return win->_poll_outstanding() && session->last_query_timed_out() &&
                   session->last_query_wait_s() >= TamsoSession::DEFAULT_TIMEOUT_S;
        },
        30000));
    QElapsedTimer took;
    took.start();
    win->on_disconnect();
    EXPECT_LT(took.elapsed(), 3000);
    EXPECT_FALSE(win->session);
    sim.set_silent(false);
}

}  // namespace
