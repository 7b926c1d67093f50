// Which reply answers which reading, through the real window, on a unit
// whose readings take their calibrated time.
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gui/tabs/module_iv.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class RepliesWindow : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {
protected:
    IVTab*& iv = tab;
};

// A second copy of one reading, 30 or 200 ms after the first (NPLC 1 at
// 50 Hz: a reading takes 0.12 s, so the copy comes before the next reading
// or the one after could be answered): it answers no later reading, and
// every row holds the unit's reading of its own set-point (1 kΩ to ground).
TEST_F(RepliesWindow, ADuplicatedReadingLeavesNoRowWithANeighboursValue) {
    win->on_line_freq_changed(50);
    ASSERT_EQ(sim.instrument().line_hz, 50);
    double late_s = 0.0;
    on_point(3, [&] { sim.duplicate_reply_once(":READ1?", late_s); });
    for (const double late : {0.03, 0.2}) {
        late_s = late;
        SCOPED_TRACE("copy " + std::to_string(late_s) + " s late");
        sim.set_calibrated_timing(true);
        iv->le_vstop->setText("0.5");  // 11 points
        iv->le_vstep->setText("0.05");
        run_to_end();
        ASSERT_EQ(iv->_collected.size(), 11u);
        for (std::size_t k = 0; k < iv->_collected.size(); ++k) {
            const IVPoint p = iv->_collected[k];
            EXPECT_NEAR(p.i, p.v_set / 1e3, 2e-5) << "row " << k << " holds another point's reading";
        }
        sim.set_calibrated_timing(false);
    }
}

// NPLC 100 with autozero at 50 Hz: a reading takes 10.02 s, past the
// default 10 s reply wait; the run still takes each reading and saves it.
TEST_F(RepliesWindow, AReadingLongerThanTheDefaultWaitIsTakenAndSaved) {
    win->on_line_freq_changed(50);
    ASSERT_EQ(sim.instrument().line_hz, 50);
    sim.set_calibrated_timing(true);
    iv->le_vstart->setText("0");
    iv->le_vstop->setText("0.05");
    iv->le_vstep->setText("0.05");  // 2 points
    iv->sampling->set_nplc(100);
    iv->sampling->set_autozero(true);
    ASSERT_NEAR(iv->sampling->read_time_s(), 10.02, 0.005);
    run_to_end(180000);
    sim.set_calibrated_timing(false);
    ASSERT_EQ(iv->_collected.size(), 2u);
    EXPECT_GE(index_of("I-V sweep done — 2 points collected"), 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), 3u);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(iv->_collected[k].i, iv->_collected[k].v_set / 1e3, 2e-5);
}

}  // namespace
