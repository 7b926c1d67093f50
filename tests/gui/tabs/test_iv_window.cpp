// An I-V run through the real window: drivers handed out by the window, Run
// and Abort pressed in its run header, the live panel and the lock-out, the
// files at the end.
#include <QImage>
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <filesystem>
#include <set>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/live_status_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class IVWindow : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {
protected:
    IVTab*& iv = tab;
};

TEST_F(IVWindow, ARunGrowsThePlotsLocksTheOtherTabsAndSavesAtTheEnd) {
    iv->le_vstop->setText("0.5");  // 11 points a sweep
    iv->le_vstep->setText("0.05");
    iv->sb_nsweeps->setValue(2);
    // The run waits at its 6th point until the 5th has been looked at.
    auto held = std::make_shared<HeldResistor>(0.22);
    sim.set_model(held);
    bool looked = false;
    on_point(5, [&] {
        looked = true;
        // The curves grow while the run goes on.
        ASSERT_EQ(iv->_items.size(), 1u);
        EXPECT_EQ(curve_size(iv->_items[0].first), 5u);
        EXPECT_EQ(curve_size(iv->_items[0].second), 5u);
        // The progress of a point follows it.
        EXPECT_EQ(iv->progress->value(), 4);
        EXPECT_EQ(iv->progress->maximum(), 22);
        EXPECT_EQ(iv->lbl_status->text(), "4 / 22");
        // The live panel shows the run's own points, the latest within a frame.
        EXPECT_EQ(win->live->lbl_source->text(), "from run");
        EXPECT_EQ(win->live->lbl_state[0]->text(), "I-V");
        EXPECT_TRUE(QTest::qWaitFor([&] { return win->live->lbl_vset[0]->text() == "+0.2000"; }, 10000))
            << win->live->lbl_vset[0]->text().toStdString();
        held->release();
        // Every other tab and the View menu are locked; this one is not.
        for (int i = 0; i < win->tabs->count(); ++i)
            EXPECT_EQ(win->tabs->isTabEnabled(i), win->tabs->widget(i) == iv) << i;
        EXPECT_FALSE(win->view_menu->isEnabled());
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(win->run_header->btn_abort->isEnabled());
        EXPECT_FALSE(iv->gb_save->isEnabled());
        EXPECT_TRUE(iv->axis_log->checkbox->isEnabled());
    });
    run_to_end();
    ASSERT_TRUE(looked);
    EXPECT_EQ(iv->_collected.size(), 22u);
    ASSERT_EQ(iv->_items.size(), 2u);
    EXPECT_EQ(static_cast<int>(curve_size(iv->_items[1].first)), 11);
    for (int i = 0; i < win->tabs->count(); ++i) EXPECT_TRUE(win->tabs->isTabEnabled(i)) << i;
    EXPECT_TRUE(win->view_menu->isEnabled());
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    EXPECT_EQ(win->live->lbl_source->text(), "poll 500 ms");

    const int done = index_of("I-V sweep done — 22 points collected");
    ASSERT_GE(done, 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".csv");
    EXPECT_EQ(fs::path(files[1]).extension(), ".jpg");
    EXPECT_EQ(split_lines(read_file(files[0])).size(), 23u);
    EXPECT_NE(metadata_of(files[0]).find("- **aborted**: false\n"), std::string::npos);
    // The picture is the whole window, not the tab alone.
    QImage shot(QString::fromStdString(files[1]));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), win->size());
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 5)
        for (int x = 0; x < shot.width(); x += 5) colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 20u);
}

TEST_F(IVWindow, AbortFromTheHeaderEndsTheRunWithItsPointsSaved) {
    iv->le_vstop->setText("5");  // 101 points
    // The run waits at 0.5 V until the abort is in.
    auto held = std::make_shared<HeldResistor>(0.5);
    sim.set_model(held);
    on_point(3, [&] {
        win->run_header->btn_abort->click();
        held->release();
    });
    run_to_end();
    const auto n = iv->_collected.size();
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 101u);
    const int abort_line = index_of("Abort requested...");
    const int done = index_of("I-V sweep done — " + std::to_string(n) + " points collected");
    ASSERT_GE(abort_line, 0);
    EXPECT_GT(done, abort_line);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(metadata_of(files[0]).find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"),
              std::string::npos);
    // The bar stays where the run stopped.
    EXPECT_EQ(iv->progress->value(), static_cast<int>(n));
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
}

// Closing mid-run on a unit that has stopped answering: the window says it
// waits for the instrument and goes on handling events; it closes once the
// run has ended, and the session log holds that end.
TEST_F(IVWindow, CloseMidRunWithAHungUnitWaitsForTheRunsEndBeforeTheSessionLog) {
    detail::set_default_reply_s(0.5);
    iv->le_vstop->setText("5");  // 101 points
    auto held = std::make_shared<HeldResistor>(0.5);
    sim.set_model(held);
    bool asked = false;
    on_point(3, [&] {
        asked = true;
        sim.set_silent(true);
        held->release();
        win->close();
        EXPECT_TRUE(win->isVisible());
    });
    QSignalSpy finished(iv, &MeasurementTab::measurement_finished);
    win->run_header->btn_run->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked; }, 60000));
    EXPECT_GE(index_of("Waiting for the instrument — the window closes once the running work has ended"), 0);
    EXPECT_EQ(win->statusBar()->currentMessage(), "Waiting for the instrument…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->isVisible(); }, 60000));
    EXPECT_EQ(finished.count(), 1);
    detail::set_default_reply_s(std::nullopt);
    sim.set_silent(false);

    const auto logs_found = files_with_prefix(home.path() / "app" / "logs", "session_");
    ASSERT_EQ(logs_found.size(), 1u);
    const std::string saved = read_file(logs_found[0]);
    const auto at = [&](const std::string& part) { return saved.find(part); };
    const auto off = at("⚠ Ch. A: output off not confirmed: :OUTP1? not ");
    const auto done = at("I-V sweep done — ");
    const auto files = at("Saved: ");
    const auto disconnected = at("\nDisconnected\n");
    ASSERT_NE(off, std::string::npos) << saved;
    ASSERT_NE(done, std::string::npos);
    ASSERT_NE(files, std::string::npos);
    ASSERT_NE(disconnected, std::string::npos);
    EXPECT_LT(off, done);
    EXPECT_LT(done, files);
    EXPECT_LT(files, disconnected);
    EXPECT_EQ(saved.find("\nDisconnected\n", disconnected + 1), std::string::npos);  // once
    EXPECT_EQ(saved.back(), '\n');
    EXPECT_EQ(saved.size(), disconnected + std::string("\nDisconnected\n").size());
}

TEST_F(IVWindow, AMissingReadingEndsTheRunWithItsError) {
    sim.trip_after(1, 6);
    run_to_end();
    const int err = index_of("I-V error:\nOutput auto-OFF at V_set=");
    ASSERT_GE(err, 0);
    EXPECT_EQ(lines[err].second, "red");
    const auto n = iv->_collected.size();
    ASSERT_GT(n, 0u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(metadata_of(files[0]).find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"),
              std::string::npos);
}

// A reading over its range (the missing-reading value, nothing queued) is
// not reported as a safety trip.
TEST_F(IVWindow, AnOverRangeReadingIsNotCalledATrip) {
    sim.over_range_after(1, 6);
    run_to_end();
    const int err = index_of("I-V error:\nReading over range at V_set=");
    ASSERT_GE(err, 0);
    EXPECT_EQ(lines[err].second, "red");
    const std::string tail =
        " V — no firmware safety trip (E402/E403) is queued. Choose a larger range or AUTO and retry.";
    const std::string& text = lines[err].first;
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_LT(index_of("I-V error:\nOutput auto-OFF"), 0);
    const auto n = iv->_collected.size();
    ASSERT_GT(n, 0u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(metadata_of(files[0]).find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"),
              std::string::npos);
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
}

// The metadata's Zero convergence section comes from the window's last
// zero result, and only after there was one.
TEST_F(IVWindow, TheLastZeroResultIsRecordedInTheMetadata) {
    MeasurementThread::zero_convergence_info.reset();
    run_to_end();
    auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(metadata_of(files[0]).find("## Zero convergence"), std::string::npos);

    ZeroResult unsettled;
    unsettled.converged = false;
    unsettled.iterations = 12;
    unsettled.duration_s = 30.0;
    unsettled.baseline_nA = 1.5;
    unsettled.fail_reason = "timeout";
    MeasurementThread::zero_convergence_info = std::make_shared<const ZeroResult>(unsettled);
    lines.clear();
    run_to_end();
    files = saved();
    MeasurementThread::zero_convergence_info.reset();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(metadata_of(files[0]).find("## Zero convergence\n- **zero_converged**: False\n- **zero_iterations**: 12\n"),
              std::string::npos)
        << metadata_of(files[0]);
}

TEST_F(IVWindow, ARunWithNoPointsWritesNoFile) {
    QObject::connect(iv, &MeasurementTab::measurement_started, iv, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    EXPECT_GE(index_of("I-V sweep done — 0 points collected"), 0);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
    for (int i = 0; i < win->tabs->count(); ++i) EXPECT_TRUE(win->tabs->isTabEnabled(i)) << i;
}

}  // namespace
