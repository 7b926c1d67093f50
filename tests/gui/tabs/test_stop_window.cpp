// Stopping a run through the real window against the simulated instrument.
// Disconnect and closing the window while the run waits on a unit that has
// stopped answering, on the I-V and VTC tabs, in the run's set-up and
// while it samples: either ends the run as Abort does, soon, with nothing
// sent after it but the outputs off and their confirmations. And Abort on
// an answering unit: pressed in the set-up it holds every write that
// follows; pressed in the teardown it holds nothing the window sends later.
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engines/vsense_core.hpp"
#include "core/num_text.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_vtc.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "test_names.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// How the unit falls silent, armed once the window is connected.
struct Silence {
    const char* what;
    std::function<void(sim::SimInstrument&)> arm;
    bool sampling = false;  // while sampling (points taken, to be saved), else in the set-up
};

// Silent from the next command that begins with `prefix`, or after
// `readings` more readings answered.
std::function<void(sim::SimInstrument&)> silent_from(std::string prefix) {
    return [prefix](sim::SimInstrument& s) { s.silent_from(prefix); };
}
std::function<void(sim::SimInstrument&)> silent_after(int readings) {
    return [readings](sim::SimInstrument& s) { s.silent_after(readings); };
}

enum class Stop { disconnect, close };

const char* stop_name(Stop s) { return s == Stop::disconnect ? "Disconnect" : "close"; }

// What reaches the unit once the run is stopped: the teardown's outputs off
// and, for the first confirmation, the question that would bring the line
// back in step behind the cut query (unanswered, the confirmation itself is
// not sent, nor the second one: the unit is out of step), then the window's
// own outputs off as it lets go of the port.
const std::vector<std::string> AFTER_THE_STOP{":OUTP1 OFF", ":OUTP2 OFF", "*IDN?", ":OUTP1 OFF", ":OUTP2 OFF"};

// The required bound on a silent unit is 3.5 s; the stop's own waits come
// to about 3.1 s at NPLC 1 (the waiting query until it is overdue: its
// reading's time and 1 s, then each output's confirmation left unanswered
// for its 1 s). The margin is for a loaded
// machine: a stop that waits out any query's time-out takes 120 s here.
constexpr double STOP_BOUND_S = 3.5 + 2.5;

// One row of a tab's table: a silence and the stop that meets it.
struct SilentStop {
    Silence silence;
    Stop stop;
};

std::string name_of(const SilentStop& row) { return std::string(row.silence.what) + ", " + stop_name(row.stop); }

// A row shows in a failure's text by its silence and its stop.
void PrintTo(const SilentStop& row, std::ostream* os) { *os << name_of(row); }

// Each silence met by each stop, a row apiece.
std::vector<SilentStop> each_stop(const std::vector<Silence>& silences) {
    std::vector<SilentStop> rows;
    for (const Silence& s : silences)
        for (Stop stop : {Stop::disconnect, Stop::close}) rows.push_back({s, stop});
    return rows;
}

std::string row_name(const ::testing::TestParamInfo<SilentStop>& info) { return test_name_of(name_of(info.param)); }

template <class Tab, MeasurementTab* TamsoApp::*Member>
class StopSilent : public ConnectingTest<Tab, Member>, public ::testing::WithParamInterface<SilentStop> {
protected:
    // For the row's silence and stop, a fresh window: Run, wait until the
    // run's query goes unanswered, stop, then check how long the stop took,
    // what the unit was sent after it and how the run ended.
    void expect_the_stop_holds(const std::function<void(sim::SimInstrument&)>& prepare,
                               const std::function<void(Tab&)>& fields) {
        const LongReplyWait long_wait;
        const Silence& s = this->GetParam().silence;
        const Stop stop = this->GetParam().stop;
        ASSERT_NO_FATAL_FAILURE(this->connect_with(prepare));
        auto& r = *this->w;
        r.win->live_timer->stop();  // nothing of the idle poll among the commands below
        fields(*r.tab);
        s.arm(r.sim);
        r.win->run_header->btn_run->click();
        ASSERT_TRUE(r.tab->running());
        ASSERT_TRUE(r.sim.wait_for_unanswered(1, 60.0));
        QPointer<MeasurementThread> worker = r.tab->worker();
        ASSERT_TRUE(worker);
        // The stop waits for the unanswered query until it is
        // overdue: a search is given its own time-out.
        const auto sent = r.sim.commands();
        const double own_s = !sent.empty() && sent.back().find(":VSEN?") != std::string::npos
                                 ? vsense_timeout_s(r.tab->sampling ? r.tab->sampling->nplc() : 1.0, 50.0)
                                 : 0.0;
        r.sim.clear_commands();

        QElapsedTimer took;
        took.start();
        if (stop == Stop::disconnect) {
            r.win->connection->btn_connect->click();
            EXPECT_EQ(r.win->session, nullptr);  // done when the click returns
        } else {
            r.win->close();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !r.win->isVisible(); }, 30000));
        }
        const double seconds = static_cast<double>(took.elapsed()) / 1000.0;
        EXPECT_LT(seconds, own_s + STOP_BOUND_S);

        ASSERT_TRUE(r.sim.wait_for_count(AFTER_THE_STOP.size(), 10.0));
        EXPECT_EQ(r.sim.commands(), AFTER_THE_STOP);
        EXPECT_FALSE(r.sim.channel(1).output_on);
        EXPECT_FALSE(r.sim.channel(2).output_on);

        r.wait_idle();
        ASSERT_TRUE(worker);
        EXPECT_TRUE(worker->aborted());
        // The woken query is the stop, not a failure of the run.
        EXPECT_EQ(worker->ok(), true);
        EXPECT_FALSE(worker->failure()) << *worker->failure();
        EXPECT_GE(r.index_of("Stopping the running measurement before disconnecting…"), 0);
        EXPECT_EQ(r.index_of("⚠ The measurement thread did not stop in "), -1);
        EXPECT_GE(r.index_of("Disconnected"), 0);
        // What the run took before the stop is saved whole.
        if (s.sampling) {
            const std::size_t n = r.tab->_collected.size();
            EXPECT_GT(n, 0u);
            const auto files = r.saved();
            ASSERT_FALSE(files.empty());
            EXPECT_EQ(split_lines(read_file(files.front())).size(), n + 1);
            EXPECT_NE(r.metadata_of(files.front()).find("- **aborted**: true\n"), std::string::npos);
        } else {
            EXPECT_TRUE(r.tab->_collected.empty());
        }
        this->w.reset();
    }
};

class IVStopSilent : public StopSilent<IVTab, &TamsoApp::iv_tab> {};

TEST_P(IVStopSilent, DisconnectAndCloseHoldTheRunAsAbortDoesFromTheSetUpToTheLastPoint) {
    expect_the_stop_holds({}, [](IVTab& t) { t.le_vstop->setText("5"); });  // 101 points
}

INSTANTIATE_TEST_SUITE_P(EachSilence, IVStopSilent,
                         ::testing::ValuesIn(each_stop({
                             {"at the start temperature", silent_from(":SYST:TEMP?")},
                             {"at the set-up's error drain", silent_from(":SYST:ERR?")},
                             {"at the read at 0 V before the sweep", silent_from(":READ1?")},
                             {"while sampling", silent_after(8), true},
                         })),
                         row_name);

class VTCStopSilent : public StopSilent<VTCTab, &TamsoApp::vtc_tab> {};

TEST_P(VTCStopSilent, DisconnectAndCloseHoldTheRunAsAbortDoesFromTheSetUpToTheLastPoint) {
    expect_the_stop_holds([](sim::SimInstrument& s) { s.set_model(sim::make_inverter()); },
                          [](VTCTab& t) { t.le_wait->setText("0"); });
}

INSTANTIATE_TEST_SUITE_P(EachSilence, VTCStopSilent,
                         ::testing::ValuesIn(each_stop({
                             {"at the start temperature", silent_from(":SYST:TEMP?")},
                             {"at the mains-frequency check", silent_from(":SYST:LFR?")},
                             {"while sampling", silent_after(10), true},
                         })),
                         row_name);

class IVStop : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        win->live_timer->stop();  // nothing of the idle poll among the commands below
        tab->le_vstop->setText("0.3");
        tab->le_vstep->setText("0.1");
    }
    // Whether a command changes the unit's state (a set-point, a limit, an
    // output on), as opposed to a question or an output off.
    static bool is_write(const std::string& c) {
        return c.empty() || (c.back() != '?' && c != ":OUTP1 OFF" && c != ":OUTP2 OFF");
    }
};

// Abort while the set-up's error drain waits on an answering unit: the
// answer comes, and the set-up's limits, set-point and output-on that
// would follow it are held. The answer is delayed less than Abort waits
// before it wakes a waiting query, so the hold alone stops them.
TEST_F(IVStop, AbortInTheSetUpOnAnAnsweringUnitHoldsEveryWriteAfterIt) {
    bool judged = false;
    for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        sim.clear_commands();
        sim.delay_reply_once(":SYST:ERR?", 0.8);
        QSignalSpy finished(tab, &MeasurementTab::measurement_finished);
        win->run_header->btn_run->click();
        ASSERT_TRUE(tab->running());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto c = sim.commands();
                return std::find(c.begin(), c.end(), ":SYST:ERR?") != c.end();
            },
            30000));
        const std::size_t at_abort = sim.commands().size();
        win->run_header->btn_abort->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
        const auto commands = sim.commands();
        // Pressed only once the answer was in (a machine too busy to press
        // it within the delay): this run cannot tell, the next one can.
        if (commands[at_abort - 1] != ":SYST:ERR?") continue;
        judged = true;
        const std::vector<std::string> after(commands.begin() + static_cast<std::ptrdiff_t>(at_abort), commands.end());
        for (const auto& c : after) EXPECT_FALSE(is_write(c)) << c;
        EXPECT_NE(std::find(after.begin(), after.end(), ":OUTP1 OFF"), after.end());
        EXPECT_FALSE(sim.channel(1).output_on);
        EXPECT_TRUE(tab->worker()->aborted());
        EXPECT_EQ(tab->worker()->ok(), true);
        EXPECT_FALSE(tab->worker()->failure()) << *tab->worker()->failure();
        EXPECT_TRUE(tab->_collected.empty());
    }
    EXPECT_TRUE(judged);
}

// Abort pressed while the run's teardown waits for an output's
// confirmation: the run's set-up and body are over, and the stop neither
// cuts the teardown's questions short nor holds anything that comes after
// it; the next Run sends its set-up and sweep in full.
TEST_F(IVStop, AbortInTheTeardownHoldsNothingOfTheWindowsLaterWrites) {
    sim.clear_commands();
    sim.delay_reply_once(":OUTP1?", 3.0);
    QSignalSpy finished(tab, &MeasurementTab::measurement_finished);
    win->run_header->btn_run->click();
    // The teardown's first confirmation, after the outputs off.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto c = sim.commands();
            const auto off = std::find(c.begin(), c.end(), ":OUTP1 OFF");
            return std::find(off, c.end(), ":OUTP1?") != c.end();
        },
        30000));
    ASSERT_TRUE(tab->running());
    win->run_header->btn_abort->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
    wait_idle();
    EXPECT_EQ(tab->_collected.size(), 4u);  // the sweep had ended before the stop
    // The teardown's own questions were answered, none cut short by the stop.
    EXPECT_TRUE(tab->worker()->outputs_unconfirmed().empty());
    EXPECT_TRUE(lines_in("red").empty());
    EXPECT_FALSE(session->holding_writes());

    sim.clear_commands();
    lines.clear();
    run_must_start = true;
    ASSERT_NO_FATAL_FAILURE(run_to_end());
    MeasurementThread* w = tab->worker();
    EXPECT_FALSE(w->aborted());
    EXPECT_EQ(w->ok(), true);
    EXPECT_FALSE(w->failure()) << *w->failure();
    EXPECT_EQ(tab->_collected.size(), 4u);
    const auto commands = sim.commands();
    for (const std::string& c : {std::string(":OUTP1 ON"), ":SOUR1:VOLT " + fmt_e6(0.3)})
        EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << c;
    EXPECT_TRUE(lines_in("red").empty());
}

}  // namespace
