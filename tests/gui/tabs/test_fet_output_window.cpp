// A FET output run through the real window against the simulated
// transistor: the drivers handed out by the window's Connect, the fields
// written by name, Run and Abort pressed in the run header; the live
// curves, the order of what the run reports, its refusals and its files.
#include <QImage>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <filesystem>
#include <regex>

#include "core/num_text.hpp"
#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_fet_output.hpp"
#include "fet_curve_check.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// The simulated transistor, whose drain readings at or above `hold_v` wait
// until released, so that a run cannot end before the test's abort is in.
class HeldFet : public sim::DeviceModel {
public:
    explicit HeldFet(double hold_v) : hold_v_(hold_v) {}
    double current(int ch, double v1, double v2) override {
        if (ch == 1 && v1 >= hold_v_) {
            std::unique_lock<std::mutex> lk(m_);
            cv_.wait_for(lk, std::chrono::seconds(5), [&] { return released_; });
        }
        return fet_->current(ch, v1, v2);
    }
    void release() {
        {
            std::lock_guard<std::mutex> lk(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    const double hold_v_;
    std::shared_ptr<sim::DeviceModel> fet_ = sim::make_fet();
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

class FETWindow : public TabWindowTest<FETOutputTab, &TamsoApp::fet_output_tab> {
protected:
    FETWindow() {
        window_size = QSize(1200, 900);
        run_must_start = true;
    }
    void SetUp() override {
        sim.set_model(sim::make_fet());
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        ASSERT_TRUE(win->driver[1]);
        // Three gate steps of six drain points each, no waiting.
        write("le_dir", home.qstr("out"));
        write("le_vgs", "0, 2, 3");
        write("le_vds_start", "0");
        write("le_vds_stop", "0.5");
        write("le_vds_step", "0.1");
        write("le_wait", "0");
        lines.clear();
    }

    void write(const char* name, const QString& text) { TabWindowTest::write(name, text.toStdString()); }
    std::vector<std::string> red() const { return lines_in("red"); }
    bool outputs_off() { return both_outputs_off(); }

    FETOutputTab*& fet = tab;
};

TEST_F(FETWindow, ARunDrawsOnePairPerGateStepLiveAndSavesItsFiles) {
    std::vector<std::string> problems;
    std::size_t looked = 0;
    on_each_point([&](std::size_t n) {
        ++looked;
        // Every point so far is on the curves, one Ids and one Ig curve per
        // gate step begun, the step's own points in each.
        const std::size_t step = (n - 1) / 6;
        if (fet->_items.size() != step + 1) problems.push_back("curves at point " + std::to_string(n));
        std::size_t drawn = 0;
        for (std::size_t s = 0; s < fet->_items.size(); ++s) {
            const std::size_t want = s < step ? 6 : n - 6 * step;
            if (curve_size(fet->_items[s].first) != want || curve_size(fet->_items[s].second) != want)
                problems.push_back("step " + std::to_string(s) + " at point " + std::to_string(n));
            drawn += curve_size(fet->_items[s].first);
        }
        if (drawn != n) problems.push_back("drawn " + std::to_string(drawn) + " of " + std::to_string(n));
        // The bar and the status follow the points reported before this one.
        if (n > 1 && (fet->progress->value() != static_cast<int>(n - 1) || fet->progress->maximum() != 18 ||
                      fet->lbl_status->text() != QString("%1 / 18").arg(n - 1)))
            problems.push_back("progress at point " + std::to_string(n));
        if (!fet->running() || fet->gb_gate->isEnabled() || !win->run_header->btn_abort->isEnabled())
            problems.push_back("form at point " + std::to_string(n));
    });
    run_to_end();
    EXPECT_EQ(looked, 18u);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(fet->_collected.size(), 18u);
    ASSERT_EQ(fet->_items.size(), 3u);
    const QStringList names{"Vgs=0 V", "Vgs=2 V", "Vgs=3 V"};
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(fet->_items[static_cast<std::size_t>(s)].first->name(), names[s]);
        EXPECT_EQ(fet->_items[static_cast<std::size_t>(s)].second->name(), names[s]);
    }
    EXPECT_EQ(fet->progress->value(), 18);
    EXPECT_EQ(fet->lbl_status->text(), "Idle");
    EXPECT_TRUE(outputs_off());
    EXPECT_TRUE(red().empty()) << red().front();

    // The files, each announced before the tab's end.
    const int done = index_of("FET output done — 18 points");
    ASSERT_GE(done, 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(lines[static_cast<std::size_t>(done) + 1].first, "Saved: " + files[0]);
    EXPECT_EQ(lines[static_cast<std::size_t>(done) + 1].second, "#080");
    EXPECT_EQ(lines.back().first, "Saved: " + files[1]);
    const fs::path csv = files[0];
    EXPECT_EQ(csv.parent_path(), home.path() / "out");
    EXPECT_EQ(csv.filename().string().rfind("fet_output_", 0), 0u);
    EXPECT_EQ(fs::path(files[1]), fs::path(csv).replace_extension(".jpg"));

    const auto rows = split_lines(read_file(csv));
    ASSERT_EQ(rows.size(), 19u);
    EXPECT_EQ(rows[0], "Vgs_set [V],Vgs_mon [V],Vds_set [V],Vds_mon [V],Ids [A],Ig [A]\r");
    const std::regex row(R"(([+-]\d\.\d{6}E[+-]\d{2},){5}[+-]\d\.\d{6}E[+-]\d{2}\r)");
    for (std::size_t k = 1; k < rows.size(); ++k) {
        EXPECT_TRUE(std::regex_match(rows[k], row)) << rows[k];
        EXPECT_EQ(rows[k] + "\n", csv_row_text(fet_output_csv_row(fet->_collected[k - 1])));
    }
    // Gate step by gate step, each drain sweep in order.
    EXPECT_EQ(rows[1].rfind("+0.000000E+00,", 0), 0u);
    EXPECT_EQ(rows[7].rfind("+2.000000E+00,", 0), 0u);
    EXPECT_EQ(rows[18].rfind("+3.000000E+00,", 0), 0u);
    EXPECT_NE(rows[18].find(",+5.000000E-01,"), std::string::npos);

    const std::string md = read_file(fs::path(csv).replace_extension(".md"));
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor — FET output\n\nRecorded: ", 0), 0u);
    EXPECT_EQ(tab_sections(md),
              "## Measurement\n- **Module**: FET output\n- **Drain**: Ch. A (channel 1)\n"
              "- **Gate**: Ch. B (channel 2)\n- **Sweep type**: single\n- **Vds start**: 0.0 V\n"
              "- **Vds stop**: 0.5 V\n- **Vds step**: 0.1 V\n- **Vgs steps**: [0.0, 2.0, 3.0]\n"
              "- **Vgs source**: list\n- **Wait per Vgs**: 0 ms\n- **Settle/point**: 0 ms\n\n"
              "## Sense\n- **Drain compliance**: ±1.000E-02 A\n- **Gate compliance**: ±1.000E-02 A\n"
              "- **Range**: AUTO\n- **NPLC**: 1.0\n- **ADC autozero**: on\n\n"
              "## Points\n- **Total collected**: 18\n- **aborted**: false\n"
              "- **Voltage reached**: all points reached their commanded voltage\n\n");
    EXPECT_NE(md.find("## Environment\n- **temp_start_C**: "), std::string::npos);

    // The picture is the whole window.
    QImage shot(QString::fromStdString(files[1]));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), win->size());
}

// Each step's curves show its own rows through a run and after its save,
// over the x the box chose and folded as each toggle draws; a second run's
// curves show its rows alone, none of the first run's.
TEST_F(FETWindow, EachStepsCurvesShowItsRowsAndASecondRunItsOwnAlone) {
    fet->axis_id->checkbox->setChecked(true);
    run_to_end();
    ASSERT_EQ(fet->_collected.size(), 18u);
    ASSERT_EQ(fet->_items.size(), 3u);
    for (const auto& [ids, ig] : fet->_items) EXPECT_EQ(curve_size(ids), 6u);
    for (const std::string& m : fet_curve_mismatches(*fet, fet->_collected, true)) ADD_FAILURE() << m;
    ASSERT_EQ(saved().size(), 2u);

    // A longer run of two other steps over the monitored drain voltage.
    fet->axis_id->checkbox->setChecked(false);
    fet->cb_x_vset->setChecked(false);
    write("le_vgs", "1, 4");
    write("le_vds_step", "0.001");
    // A drain limit the upper gate step reaches: the drain is held below its
    // commanded voltage there.
    write("le_drain_cc", "1E-3");
    run_to_end();
    ASSERT_EQ(fet->_collected.size(), 1002u);
    ASSERT_EQ(fet->_items.size(), 2u);
    EXPECT_EQ(fet->_items[1].first->name(), "Vgs=4 V");
    for (const auto& [ids, ig] : fet->_items) EXPECT_EQ(curve_size(ids), 501u);
    for (const std::string& m : fet_curve_mismatches(*fet, fet->_collected, false)) ADD_FAILURE() << m;
    // The monitored voltage is not always the commanded one: the x choice shows.
    std::size_t apart = 0;
    for (std::size_t k = 0; k < fet->_collected.size(); ++k)
        apart += fet->_collected[k].vds_mon != fet->_collected[k].vds_set;
    EXPECT_GT(apart, 0u);
    // Folded and unfolded again, still the rows.
    for (LogAxisToggle* t : {fet->axis_id, fet->axis_ig}) t->checkbox->click();
    for (const std::string& m : fet_curve_mismatches(*fet, fet->_collected, false)) ADD_FAILURE() << m;
    for (LogAxisToggle* t : {fet->axis_id, fet->axis_ig}) t->checkbox->click();
    for (const std::string& m : fet_curve_mismatches(*fet, fet->_collected, false)) ADD_FAILURE() << m;
    // The limit's own warning is all that went wrong.
    for (const std::string& r : red()) EXPECT_NE(r.find("did not reach the commanded voltage"), std::string::npos) << r;
}

TEST_F(FETWindow, WhatARunReportsComesInItsOrder) {
    fet->sampling->set_nplc(0.5);
    write("le_vgs", "1, 2");
    write("le_vds_stop", "0.1");  // two points a step
    std::vector<std::string> events;
    const auto id = win->log->interpose([&](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        events.push_back("log[" + c.toStdString() + "] " + t.toStdString());
        kept(t, c);
    });
    MeasurementThread* previous = fet->worker();
    bool unstarted = false;
    QObject::connect(fet, &MeasurementTab::measurement_started, fet, [&] {
        events.push_back("measurement_started");
        MeasurementThread* w = fet->worker();
        // The new worker, holding the run's record, not started yet.
        unstarted = w && w != previous && !w->isRunning() && !w->isFinished() &&
                    get_double_list(w->params, "vgs_list") == std::vector<double>{1, 2};
        QObject::connect(w, &MeasurementThread::point_ready, fet, [&](const PointRecord& pt) {
            events.push_back("point " + std::to_string(pt["vgs_idx"].get<int>()) + " " +
                             fmt_g(pt["vds_set"].get<double>()));
        });
    });
    QObject::connect(fet, &MeasurementTab::measurement_finished, fet, [&] { events.push_back("measurement_finished"); });
    run_to_end();
    win->log->withdraw(id);
    EXPECT_TRUE(unstarted);
    ASSERT_GE(events.size(), 4u);
    std::vector<std::string> kinds;
    for (const auto& e : events) {
        if (e.rfind("log[#080] Saved: ", 0) == 0) kinds.push_back("saved");
        else if (e.rfind("log[orange] NPLC=0.5 is a partial mains cycle", 0) == 0) kinds.push_back("warning");
        else if (e.rfind("log[#06c] ", 0) == 0) continue;  // information lines of the run, wherever they fall
        else kinds.push_back(e);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "warning",
                         "log[] FET output started — Drain Ch. A, Gate Ch. B, 2 Vgs steps, I cc D ±1.000E-02 A, G "
                         "±1.000E-02 A",
                         "measurement_started", "point 0 0", "point 0 0.1", "point 1 0", "point 1 0.1",
                         "log[] FET output done — 4 points", "saved", "saved", "measurement_finished"}));
}

TEST_F(FETWindow, AbortFromTheHeaderEndsTheRunWithEveryOutputOffAndItsPointsSaved) {
    // The run waits at Vds 0.3 V of the first step until the abort is in.
    auto held = std::make_shared<HeldFet>(0.3);
    sim.set_model(held);
    on_each_point([&](std::size_t n) {
        if (n != 3) return;
        win->run_header->btn_abort->click();
        held->release();
    });
    run_to_end();
    const auto n = fet->_collected.size();
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 18u);
    const int abort_line = index_of("Abort requested...");
    const int done = index_of("FET output done — " + std::to_string(n) + " points");
    ASSERT_GE(abort_line, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(abort_line)].second, "");
    EXPECT_GT(done, abort_line);
    EXPECT_TRUE(outputs_off());
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), n + 1);
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
    // Every gate step asked for is listed, not only those measured.
    EXPECT_NE(md.find("- **Vgs steps**: [0.0, 2.0, 3.0]\n"), std::string::npos);
}

// The hold after a gate step may be ten minutes: an Abort during it ends the
// run at once, every output off.
TEST_F(FETWindow, AbortDuringATenMinuteWaitEndsTheRun) {
    write("le_vgs", "2, 3");
    write("le_wait", "600000");
    QSignalSpy finished(fet, &MeasurementTab::measurement_finished);
    win->run_header->btn_run->click();
    ASSERT_TRUE(fet->running());
    // The gate is at its first step: the wait has begun.
    ASSERT_TRUE(sim.wait_for_command(":SOUR2:VOLT " + fmt_e6(2.0), 30));
    win->run_header->btn_abort->click();
    // Far less than the wait; the bound only keeps a failure from hanging.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 30000));
    EXPECT_GE(index_of("Abort requested..."), 0);
    EXPECT_GE(index_of("FET output done — 0 points"), 0);
    EXPECT_TRUE(fet->worker()->aborted());
    EXPECT_TRUE(outputs_off());
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

TEST_F(FETWindow, RefusalsStartNothingAndKeepThePreviousRun) {
    run_to_end();
    MeasurementThread* previous = fet->worker();
    const auto collected = fet->_collected.size();
    const auto first_curve = fet->_items[0].first;
    write_file(home.path() / "blocked", "x");
    QSignalSpy started(fet, &MeasurementTab::measurement_started);
    struct Case {
        const char* what;
        std::function<void()> set;
        std::vector<std::pair<std::string, std::string>> logged;
    };
    const std::vector<Case> cases{
        {"a blank field", [&] { write("le_vds_stop", ""); }, {{"FET output param error: Vds stop is empty", "red"}}},
        {"an unusable list", [&] { write("le_vgs", "1, x"); },
         {{"FET output param error: Vgs values value 2: 'x' is not a number", "red"}}},
        {"a gate range over its bound",
         [&] {
             fet->rb_vgs_range->setChecked(true);
             write("le_vgs_stop", "20.1");
             write("le_vgs_step", "0.1");
         },
         {{"FET output param error: Vgs start/stop/step gives 202 steps, over the 201 limit. Each step is a whole "
           "sweep of the other axis -- widen the step or narrow the span.",
           "red"}}},
        {"a drain sweep over the bound",
         [&] {
             write("le_vds_start", "-80");
             write("le_vds_stop", "80");
             write("le_vds_step", "1e-5");
         },
         {{"FET output param error: Vds start/stop/step gives 16000001 points per sweep, over the limit of 1000000 "
           "points per sweep -- widen the step or narrow the span.",
           "red"}}},
        {"drain and gate on one channel, after the warnings",
         [&] {
             write("le_drain_cc", "5e-4");
             fet->cb_gate->setCurrentIndex(0);
         },
         {{"Drain compliance=0.0005 A is below ~0.001 A; on this board the 400Ω effective shunt is noise-limited "
           "there, so the clamp may be inaccurate/unstable",
           "orange"},
          {"Drain and Gate must be different channels.", "red"}}},
        {"a save folder that cannot be", [&] { write("le_dir", home.qstr("blocked/sub")); },
         {{"FET output param error: cannot save into '" + home.str("blocked/sub") + "': '" + home.str("blocked") +
               "' is not a folder",
           "red"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // As built for this fixture, then the case's change.
        write("le_dir", home.qstr("out"));
        write("le_vgs", "0, 2, 3");
        write("le_vds_start", "0");
        write("le_vds_stop", "0.5");
        write("le_vds_step", "0.1");
        write("le_drain_cc", "1E-2");
        fet->rb_vgs_list->setChecked(true);
        fet->cb_gate->setCurrentIndex(1);
        c.set();
        lines.clear();
        win->run_header->btn_run->click();
        EXPECT_EQ(lines, c.logged);
        EXPECT_FALSE(fet->running());
        EXPECT_EQ(fet->worker(), previous);
        EXPECT_EQ(fet->_collected.size(), collected);
        ASSERT_EQ(fet->_items.size(), 3u);
        EXPECT_EQ(fet->_items[0].first, first_curve);
        EXPECT_EQ(curve_size(fet->_items[0].first), 6u);
        EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    }
    EXPECT_EQ(started.count(), 0);
}

TEST_F(FETWindow, AMissingReadingEndsTheRunWithItsErrorAndItsPointsSaved) {
    sim.trip_after(1, 10);
    run_to_end();
    const auto errors = red();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("FET output error:\nOutput auto-OFF at Vgs=", 0), 0u) << errors[0];
    const auto n = fet->_collected.size();
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, 18u);
    EXPECT_TRUE(fet->worker()->aborted());
    EXPECT_TRUE(outputs_off());
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), n + 1);
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
}

TEST_F(FETWindow, NoFileWithAutoSaveOffOrWithoutAPoint) {
    fet->cb_autosave->setChecked(false);
    QObject::connect(fet, &MeasurementTab::measurement_finished, fet, [&] { lines.push_back({"finished", ""}); });
    run_to_end();
    EXPECT_EQ(fet->_collected.size(), 18u);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].first, "FET output done — 18 points");
    EXPECT_EQ(lines.back().first, "finished");
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));

    // Aborted before its first point: nothing to save.
    fet->cb_autosave->setChecked(true);
    lines.clear();
    QObject::connect(fet, &MeasurementTab::measurement_started, fet, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    EXPECT_GE(index_of("Abort requested..."), 0);
    EXPECT_GE(index_of("FET output done — 0 points"), 0);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
    EXPECT_TRUE(outputs_off());
}

// The bound of one drain sweep, 1,000,000 points, through Run: the bound and
// the counts below it start the run (stopped at once here), the counts above
// it are refused with their count, nothing started; a double sweep counts
// both of its legs.
TEST_F(FETWindow, TheSweepsPointBoundHoldsAtItsNeighbours) {
    struct Case {
        const char* stop;
        bool twice;  // a double sweep
        const char* count;  // refused with this count; null: the run starts
    };
    const Case cases[] = {
        {"9.99998", false, nullptr},     // 999,999
        {"9.99999", false, nullptr},     // 1,000,000
        {"10", false, "1000001"},        //
        {"10.00001", false, "1000002"},  //
        {"4.99999", true, nullptr},      // 2 x 500,000
        {"5", true, "1000002"},          // 2 x 500,001
    };
    QObject::connect(fet, &MeasurementTab::measurement_started, fet, [&] { win->run_header->btn_abort->click(); });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stop) + (c.twice ? " double" : " single"));
        (c.twice ? fet->rb_double : fet->rb_single)->setChecked(true);
        write("le_vds_start", "0");
        write("le_vds_stop", c.stop);
        write("le_vds_step", "1e-5");
        lines.clear();
        QSignalSpy started(fet, &MeasurementTab::measurement_started);
        QSignalSpy finished(fet, &MeasurementTab::measurement_finished);
        win->run_header->btn_run->click();
        if (c.count) {
            EXPECT_EQ(red(), std::vector<std::string>{"FET output param error: Vds start/stop/step gives " +
                                                      std::string(c.count) +
                                                      " points per sweep, over the limit of 1000000 points per "
                                                      "sweep -- widen the step or narrow the span."});
            EXPECT_EQ(started.count(), 0);
            EXPECT_FALSE(fet->running());
        } else {
            EXPECT_EQ(red(), std::vector<std::string>{});
            EXPECT_EQ(started.count(), 1);
            ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
            EXPECT_TRUE(fet->worker()->aborted());
        }
    }
    EXPECT_TRUE(outputs_off());
}

}  // namespace
