// The pace warnings of the runs that keep a time grid, through the real
// window: one reading answered late makes a single late pulse or tick, and
// the warning after the run's last point says so with the run's own
// figures, each in its place.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/num_text.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/tabs/module_mem_retention.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Far more than the late margin of the grids below (half a pulse interval,
// half a tick interval).
constexpr double READ_HELD_S = 0.9;

class EndurancePace : public TabWindowTest<MemEnduranceTab, &TamsoApp::mem_endurance_tab> {
protected:
    void SetUp() override {
        sim.set_model(sim::make_memristor());
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
    }
};

// A train with one late pulse warns as one with many does.
TEST_F(EndurancePace, OneLatePulseIsWarnedOf) {
    tab->sb_cycles->setValue(4);
    tab->le_interval->setText("300");  // a step fits with room to spare
    tab->cb_autosave->setChecked(false);
    on_point(2, [&] { sim.delay_reply_once(":READ", READ_HELD_S); });
    run_to_end();
    const auto* w = tab->endurance_worker();
    ASSERT_TRUE(w->pulse_report);
    // One on a quiet machine; a loaded one may add its own.
    ASSERT_GE(w->pulse_report->late, 1);
    EXPECT_EQ(line_count("⚠ " + std::to_string(w->pulse_report->late) +
                         " pulse(s) started late. Requested 300 ms between pulses, achieved "),
              1);
}

// The rate warning of a tick series carries the run's achieved mean
// interval and its worst gap, each where the text names it.
template <class Rig>
void expect_rate_warning_with_the_runs_figures(Rig& r, const TickSeriesThread* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->tick_report);
    const TickReport& t = *w->tick_report;
    ASSERT_GE(t.late, 1);
    const std::string mean = fmt_fixed(t.achieved_s * 1000.0, 1);
    const std::string worst = fmt_fixed(t.worst_s * 1000.0, 1);
    // The held reading makes the worst gap far wider than the mean.
    ASSERT_NE(mean, worst);
    EXPECT_EQ(r.line_count("⚠ Sample interval 200 ms is shorter than a read takes. Achieved " + mean +
                           " ms per point (worst single gap " + worst + " ms). "),
              1)
        << (r.lines.empty() ? "" : r.lines.back().first);
}

class ITPace : public TabWindowTest<ITTab, &TamsoApp::it_tab> {};

TEST_F(ITPace, TheRateWarningGivesTheAchievedMeanAndTheWorstGap) {
    tab->le_dt->setText("200");
    tab->le_duration->setText("2");
    tab->cb_autosave->setChecked(false);
    on_point(3, [&] { sim.delay_reply_once(":READ", READ_HELD_S); });
    run_to_end();
    expect_rate_warning_with_the_runs_figures(*this, tab->it_worker());
}

class RetentionPace : public TabWindowTest<MemRetentionTab, &TamsoApp::mem_retention_tab> {
protected:
    void SetUp() override {
        sim.set_model(sim::make_memristor());
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
    }
};

TEST_F(RetentionPace, TheRateWarningGivesTheAchievedMeanAndTheWorstGap) {
    tab->le_dt->setText("200");
    tab->le_duration->setText("2");
    tab->cb_autosave->setChecked(false);
    on_point(3, [&] { sim.delay_reply_once(":READ", READ_HELD_S); });
    run_to_end();
    expect_rate_warning_with_the_runs_figures(*this, qobject_cast<const TickSeriesThread*>(tab->worker()));
}

}  // namespace
