// Abort on a unit that has stopped answering, through the real window on
// the I-V, I-t and endurance tabs: whether the unit falls silent during the
// run's set-up (the start temperature, the stale-error drain) or while it
// samples, the run ends as aborted and, once Abort is pressed, sends only
// the outputs off and their confirmations: no set-point, limit or output-on,
// and no end temperature asked of the silent unit.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Far longer than any wait below: a query left to its own time-out would
// hold the run past them.
struct LongReplyWait {
    LongReplyWait() { detail::set_default_reply_s(120.0); }
    ~LongReplyWait() { detail::set_default_reply_s(std::nullopt); }
};

// How the unit falls silent, set before Run.
struct Silence {
    const char* what;
    std::function<void(sim::SimInstrument&)> arm;
    bool sampling;  // during sampling (points kept and saved), else during the set-up
};

std::vector<Silence> silences() {
    return {
        {"at the start temperature", [](sim::SimInstrument& s) { s.silent_from(":SYST:TEMP?"); }, false},
        {"at the set-up's error drain", [](sim::SimInstrument& s) { s.silent_from(":SYST:ERR?"); }, false},
        {"while sampling", [](sim::SimInstrument& s) { s.silent_after(8); }, true},
    };
}

// Runs the tab into each silence, presses Abort once a query waits on the
// silent unit, and checks what the run sent after the Abort, how it ended
// and what it kept. `done` is the start of the tab's done line.
template <class Rig>
void expect_abort_holds_on_a_silent_unit(Rig& r, const std::string& done) {
    const LongReplyWait long_wait;
    r.win->live_timer->stop();  // nothing of the idle poll among the commands below
    for (const Silence& s : silences()) {
        SCOPED_TRACE(s.what);
        r.lines.clear();
        r.sim.set_silent(false);
        r.sim.clear_commands();
        s.arm(r.sim);
        QSignalSpy finished(r.tab, &MeasurementTab::measurement_finished);
        r.win->run_header->btn_run->click();
        ASSERT_TRUE(r.tab->running());
        // The run waits on a query the unit leaves unanswered.
        ASSERT_TRUE(r.sim.wait_for_unanswered(1, 60.0));
        const std::size_t at_abort = r.sim.commands().size();
        r.win->run_header->btn_abort->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));

        const auto commands = r.sim.commands();
        // A silence of the set-up comes before any output goes on.
        const bool on_before_abort =
            std::any_of(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(at_abort),
                        [](const std::string& c) { return c == ":OUTP1 ON" || c == ":OUTP2 ON"; });
        EXPECT_EQ(on_before_abort, s.sampling);
        const std::vector<std::string> after(commands.begin() + static_cast<std::ptrdiff_t>(at_abort),
                                             commands.end());
        EXPECT_EQ(after, (std::vector<std::string>{":OUTP1 OFF", ":OUTP2 OFF", ":OUTP1?", ":OUTP2?"}));
        EXPECT_FALSE(r.sim.channel(1).output_on);
        EXPECT_FALSE(r.sim.channel(2).output_on);

        MeasurementThread* w = r.tab->worker();
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->aborted());
        // The woken query is the abort, not a failure of the run.
        EXPECT_EQ(w->ok(), true);
        EXPECT_FALSE(w->failure()) << *w->failure();
        // The log: the Abort, each channel's output-off unconfirmed (the
        // run's only red lines), then the done line.
        const int abort_line = r.index_of("Abort requested...");
        int unconfirmed = -1;
        for (std::size_t k = 0; k < r.lines.size() && unconfirmed < 0; ++k)
            if (r.lines[k].first.find("⚠ Ch. A: output off not confirmed: ") != std::string::npos)
                unconfirmed = static_cast<int>(k);
        const int done_line = r.index_of(done);
        ASSERT_GE(abort_line, 0);
        EXPECT_GT(unconfirmed, abort_line);
        EXPECT_GT(done_line, unconfirmed);
        const auto red = r.lines_in("red");
        EXPECT_EQ(red.size(), 2u);
        for (const auto& line : red) EXPECT_NE(line.find(": output off not confirmed: "), std::string::npos) << line;

        if (s.sampling) {
            ASSERT_GT(r.tab->_collected.size(), 0u);
            ASSERT_FALSE(r.saved().empty());
            const std::string md = r.metadata_of(r.saved().front());
            EXPECT_NE(md.find("- **aborted**: true\n"), std::string::npos) << md;
            EXPECT_NE(md.find("Ch. A: output off not confirmed: "), std::string::npos) << md;
            // The start was read, the end not asked.
            EXPECT_NE(md.find("temp_start_C"), std::string::npos) << md;
            EXPECT_EQ(md.find("temp_end_C"), std::string::npos) << md;
        }
        // The unit answers again: the next Run is not refused.
        r.sim.set_silent(false);
        r.session->query("*IDN?");
    }
}

class IVAbortSilent : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {};

TEST_F(IVAbortSilent, AbortHoldsFromTheSetUpToTheLastPoint) {
    tab->le_vstop->setText("5");  // 101 points
    expect_abort_holds_on_a_silent_unit(*this, "I-V sweep done — ");
}

class ITAbortSilent : public TabWindowTest<ITTab, &TamsoApp::it_tab> {};

TEST_F(ITAbortSilent, AbortHoldsFromTheSetUpToTheLastPoint) {
    tab->le_dt->setText("100");
    tab->le_duration->setText("60");
    expect_abort_holds_on_a_silent_unit(*this, "I-t done — ");
}

class EnduranceAbortSilent : public TabWindowTest<MemEnduranceTab, &TamsoApp::mem_endurance_tab> {
protected:
    void SetUp() override {
        sim.set_model(sim::make_memristor());
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
    }
};

TEST_F(EnduranceAbortSilent, AbortHoldsFromTheSetUpToTheLastPoint) {
    tab->sb_cycles->setValue(1000);
    tab->le_interval->setText("50");
    expect_abort_holds_on_a_silent_unit(*this, "Mem endurance done — ");
}

}  // namespace
