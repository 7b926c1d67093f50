// What Disconnect and closing the window wait for, through the real window
// against the simulated instrument: on a unit gone silent in the run's
// start-temperature burst both are over within 3.5 s, time after time; on a
// silent unit during a zero-current search the stop says what it waits for
// and at most how long, Disconnect goes on only once the run has ended,
// and the window keeps drawing and answering all the while.
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/vsense_core.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_vsense.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// The bound on a stop in the start-temperature burst of a silent unit.
constexpr double BURST_STOP_S = 3.5;

class StopInTheBurst : public ConnectingTest<IVTab, &TamsoApp::iv_tab> {};

// Five runs in a row, each on a fresh connection whose unit falls silent at
// the run's first start temperature, each stopped by Disconnect and then by
// closing the window.
TEST_F(StopInTheBurst, DisconnectAndCloseAreOverWithinTheirBoundTimeAfterTime) {
    const LongReplyWait long_wait;  // a stop that waits out a time-out shows
    for (int k = 0; k < 5; ++k) {
        for (const bool by_close : {false, true}) {
            SCOPED_TRACE(std::string(by_close ? "close " : "Disconnect ") + std::to_string(k + 1));
            ASSERT_NO_FATAL_FAILURE(connect_with({}));
            auto& r = *w;
            r.win->live_timer->stop();
            r.session->query("*IDN?");  // a poll under way has ended
            r.sim.silent_from(":SYST:TEMP?");
            r.win->run_header->btn_run->click();
            ASSERT_TRUE(r.tab->running());
            ASSERT_TRUE(r.sim.wait_for_unanswered(1, 60.0));
            QElapsedTimer took;
            took.start();
            if (by_close) {
                r.win->close();
                ASSERT_TRUE(QTest::qWaitFor([&] { return !r.win->isVisible(); }, 60000));
            } else {
                r.win->connection->btn_connect->click();
                EXPECT_EQ(r.win->session, nullptr);  // done when the click returns
            }
            const double seconds = static_cast<double>(took.elapsed()) / 1000.0;
            EXPECT_LT(seconds, BURST_STOP_S);
            EXPECT_EQ(r.index_of("⚠ The measurement thread did not stop"), -1);
            r.wait_idle(by_close);
            EXPECT_FALSE(r.sim.channel(1).output_on);
            EXPECT_FALSE(r.sim.channel(2).output_on);
            w.reset();
        }
    }
}

class StopBetweenReadings : public ConnectingTest<ITTab, &TamsoApp::it_tab> {};

// A unit that goes quiet between two ticks of a slow I-t run, stopped by
// Abort while the run waits for its next tick: nothing is under way, so
// nothing has yet gone unanswered. The questions after the stop (the run's
// closing look at the error queue, the outputs' confirmations) get short
// waits, not the full reply wait each, the stop is over within its bound,
// and the texts say what happened to each question.
TEST_F(StopBetweenReadings, AbortOnAUnitGoneQuietIsOverWithinItsBound) {
    const LongReplyWait long_wait;  // a confirmation given the full reply wait shows
    ASSERT_NO_FATAL_FAILURE(connect_with({}));
    auto& r = *w;
    r.win->live_timer->stop();
    r.tab->le_bias->setText("0.5");
    r.tab->le_dt->setText("5000");
    r.tab->le_duration->setText("600");
    bool quiet = false;
    on_point(2, [&] {
        r.sim.set_silent(true);
        quiet = true;
    });
    QSignalSpy finished(r.tab, &MeasurementTab::measurement_finished);
    r.win->run_header->btn_run->click();
    ASSERT_TRUE(r.tab->running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return quiet; }, 60000));
    QElapsedTimer took;
    took.start();
    r.win->run_header->btn_abort->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 120000));
    EXPECT_LT(static_cast<double>(took.elapsed()) / 1000.0, BURST_STOP_S);
    // The run's closing look at the error queue is the question the stop
    // cut; after it the line is out of step, and the texts say so.
    const auto log_text = [&] {
        std::string t;
        for (const auto& l : r.lines) t += l.first + "\n";
        return t;
    };
    EXPECT_GE(r.index_of("Firmware error queue not read at the end of the run: the stop ended its question before "
                         "an answer came within its time"),
              0)
        << log_text();
    EXPECT_NE(log_text().find("⚠ Ch. A: output off not confirmed: :OUTP1? not asked, the instrument being out of step"),
              std::string::npos)
        << log_text();
    r.wait_idle(false);
    r.sim.set_silent(false);
    EXPECT_FALSE(r.sim.channel(1).output_on);
    EXPECT_FALSE(r.sim.channel(2).output_on);
}

class StopInASearch : public ConnectingTest<VSenseTab, &TamsoApp::vsense_tab> {};

// NPLC 25: the search is given 13 s and more. The stop waits for it (a
// unit still searching keeps its answer), says so, and Disconnect neither
// turns the outputs off nor closes the port while the run still waits on
// the unit; the window meanwhile handles its events.
TEST_F(StopInASearch, DisconnectSaysWhatItWaitsForAndGoesOnOnlyOnceTheRunHasEnded) {
    const LongReplyWait long_wait;
    ASSERT_NO_FATAL_FAILURE(connect_with({}));
    auto& r = *w;
    r.win->live_timer->stop();
    r.session->query("*IDN?");
    r.tab->sampling->set_nplc(25.0);
    // Silent once the set-up's discarded reading is answered: the first
    // search goes unanswered.
    r.sim.silent_after(1);
    r.win->run_header->btn_run->click();
    ASSERT_TRUE(r.tab->running());
    ASSERT_TRUE(r.sim.wait_for_unanswered(1, 60.0));
    {
        const auto sent = r.sim.commands();
        ASSERT_FALSE(sent.empty());
        ASSERT_NE(sent.back().find(":VSEN?"), std::string::npos) << sent.back();
    }
    QPointer<MeasurementThread> worker = r.tab->worker();
    ASSERT_TRUE(worker);
    r.sim.clear_commands();

    // Watched from the window's own event loop while Disconnect waits.
    int ticks = 0;
    bool talked_while_running = false;  // the window went on while the run ran
    bool sent_during_search = false;
    QElapsedTimer took;
    QTimer watch;
    watch.setInterval(100);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        ++ticks;
        if (worker && worker->isRunning()) {
            if (!r.win->session || r.index_of("Disconnected") >= 0) talked_while_running = true;
            // Until the search is overdue nothing at all goes out.
            if (took.elapsed() < 5000 && !r.sim.commands().empty()) sent_during_search = true;
        }
    });
    watch.start();
    took.start();
    r.win->connection->btn_connect->click();
    const double seconds = static_cast<double>(took.elapsed()) / 1000.0;
    watch.stop();
    EXPECT_EQ(r.win->session, nullptr);

    // What the stop waits for, and at most how long, said at the stop.
    const int said = r.index_of("Stopping: waiting for the zero-current search under way to end (at most ");
    ASSERT_GE(said, 0);
    const std::string& line = r.lines[static_cast<std::size_t>(said)].first;
    const double at_most = std::stod(line.substr(line.find("at most ") + 8));
    const double search_s = vsense_timeout_s(25.0, 50.0) + TamsoSession::OVERDUE_MARGIN_S;
    EXPECT_GT(at_most, search_s - 3.0) << line;
    EXPECT_LE(at_most, search_s + 0.1) << line;
    EXPECT_LT(r.index_of("Stopping the running measurement before disconnecting…"), said);
    EXPECT_LT(said, r.index_of("Disconnected"));
    // The run's end came before Disconnect went on, within what was said.
    EXPECT_FALSE(talked_while_running);
    EXPECT_FALSE(sent_during_search);
    EXPECT_EQ(r.index_of("⚠ The measurement thread did not stop"), -1);
    EXPECT_LT(seconds, at_most + BURST_STOP_S);
    // The window drew and answered while it waited.
    EXPECT_GE(ticks, static_cast<int>(seconds * 10.0 / 2.0));
    r.wait_idle();
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->aborted());
    EXPECT_EQ(worker->ok(), true);
    EXPECT_FALSE(r.sim.channel(1).output_on);
    EXPECT_FALSE(r.sim.channel(2).output_on);
}

}  // namespace
