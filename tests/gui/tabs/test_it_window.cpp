// An I-t run through the real window: drivers handed out by the window's
// Connect, Run and Abort pressed in its run header, the curve growing while
// the run goes, the files at the end.
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class ITWindow : public TabWindowTest<ITTab, &TamsoApp::it_tab> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        // Above a read's cost, so no warning unless a test asks for one.
        it->le_dt->setText("150");
    }
    std::size_t curve_size() const { return tamso::testing::curve_size(it->curve); }

    ITTab*& it = tab;
};

TEST_F(ITWindow, ARunGrowsTheCurveLiveAndSavesItsFilesBeforeItEnds) {
    it->le_duration->setText("1.6");  // 11 ticks on time (12 planned: the count rounds)
    it->le_cc->setText("5e-4");       // a compliance warning before the started line
    bool looked = false;
    on_point(3, [&] {
        looked = true;
        EXPECT_TRUE(it->running());
        EXPECT_EQ(curve_size(), 3u);
        // The point's progress report comes after the point itself.
        EXPECT_EQ(it->progress->maximum(), 12);
        EXPECT_EQ(it->progress->value(), 2);
        EXPECT_EQ(it->lbl_status->text(), "2 / 12");
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(win->run_header->btn_abort->isEnabled());
        EXPECT_FALSE(it->gb_bias->isEnabled());
        EXPECT_TRUE(it->axis_i->checkbox->isEnabled());
    });
    bool unstarted = false;
    QObject::connect(it, &MeasurementTab::measurement_started, it, [&] {
        unstarted = qobject_cast<ITThread*>(it->worker()) && !it->worker()->isRunning();
    });
    run_to_end();
    ASSERT_TRUE(looked);
    EXPECT_TRUE(unstarted);
    const std::size_t n = it->_collected.size();
    // A late tick on a loaded machine moves the grid on: a tick fewer for
    // each (the ticks' timing is the tick benchmark's to judge). Never more
    // than the grid's 11 on time, never fewer than the 3 looked at above.
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 11u);
    EXPECT_EQ(curve_size(), n);
    EXPECT_EQ(it->progress->value(), it->progress->maximum());
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());

    // The order: warning, started line, started, done line, both Saved
    // lines, finished.
    auto at = [&](const std::string& prefix) {
        for (std::size_t k = 0; k < events.size(); ++k)
            if (events[k].rfind(prefix, 0) == 0) return static_cast<int>(k);
        return -1;
    };
    const int warning = at("log: Compliance=0.0005 A is below");
    const int started_line = at("log: I-t started — Ch. A, bias 0.1 V, dt 150 ms, 1.6 s, I cc ±5.000E-04 A");
    const int started = at("started");
    const int done = at("log: I-t done — " + std::to_string(n) + " points collected");
    const int saved_line = at("log: Saved: ");
    const int finished = at("finished");
    ASSERT_GE(warning, 0);
    EXPECT_LT(warning, started_line);
    EXPECT_LT(started_line, started);
    EXPECT_LT(started, done);
    EXPECT_LT(done, saved_line);
    EXPECT_EQ(finished, static_cast<int>(events.size()) - 1);
    EXPECT_EQ(events[static_cast<std::size_t>(finished) - 1].rfind("log: Saved: ", 0), 0u);

    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(lines[static_cast<std::size_t>(index_of("Saved: "))].second, "#080");
    const auto rows = split_lines(read_file(files[0]));
    ASSERT_EQ(rows.size(), n + 1);
    EXPECT_EQ(rows[0], "t [s],V_mon [V],I [A]\r");
    const QRegularExpression row(QStringLiteral("^[+-]\\d\\.\\d{6}E[+-]\\d\\d,[+-]\\d\\.\\d{6}E[+-]\\d\\d,"
                                                "[+-]\\d\\.\\d{6}E[+-]\\d\\d\\r$"));
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_TRUE(row.match(QString::fromStdString(rows[k])).hasMatch()) << rows[k];
    // 0.1 V over 1 kΩ.
    EXPECT_NEAR(it->_collected.back().i, 1e-4, 1e-6);

    const std::string md = metadata_of(files[0]);
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor — I-t\n\nRecorded: ", 0), 0u);
    EXPECT_NE(md.find("\n\n## Measurement\n- **Module**: I-t\n- **Channel**: Ch. A (channel 1)\n"
                      "- **Gate channel**: -\n- **Gate bias**: -\n- **Bias**: 0.1 V\n- **Interval**: 150 ms\n"
                      "- **Duration**: 1.6 s\n\n## Source / Sense\n- **Compliance**: ±5.000E-04 A\n"
                      "- **Range**: AUTO\n- **NPLC**: 1.0\n- **ADC autozero**: on\n\n## Timing\n"
                      "- **Requested interval**: 150 ms\n- **Interval achieved**: "),
              std::string::npos)
        << md;
    EXPECT_NE(md.find(" of " + std::to_string(n) + "\n"), std::string::npos);
    EXPECT_NE(md.find("## Points\n- **Total collected**: " + std::to_string(n) + "\n- **aborted**: false\n\n## Environment"),
              std::string::npos)
        << md;

    QImage shot(QString::fromStdString(files[1]));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), win->size());
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
}

// The slot due exactly at the duration is sampled: an interval equal to the
// duration takes two samples. Intervals long enough that no tick of a
// loaded machine comes late (a late tick moves the grid on).
TEST_F(ITWindow, TheSlotAtTheDurationIsSampled) {
    struct Case {
        const char* dt_ms;
        std::size_t samples;
    };
    for (const Case c : {Case{"500", 3}, Case{"1000", 2}}) {
        SCOPED_TRACE(c.dt_ms);
        lines.clear();
        it->le_dt->setText(c.dt_ms);
        it->le_duration->setText("1");
        std::pair<qint64, qint64> last_progress{-1, -1};
        auto hook = QObject::connect(it, &MeasurementTab::measurement_started, it, [&] {
            QObject::connect(it->worker(), &MeasurementThread::progress, it,
                             [&](qint64 cur, qint64 total) { last_progress = {cur, total}; });
        });
        run_to_end();
        QObject::disconnect(hook);
        ASSERT_EQ(it->_collected.size(), c.samples);
        EXPECT_GE(it->_collected.back().t, 1.0);
        const auto total = static_cast<qint64>(c.samples);
        EXPECT_EQ(last_progress, std::make_pair(total, total));
        const auto files = saved();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(split_lines(read_file(files[0])).size(), c.samples + 1);
        EXPECT_NE(metadata_of(files[0]).find("- **Total collected**: " + std::to_string(c.samples) + "\n"),
                  std::string::npos);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !it->worker()->isRunning(); }, 60000));
    }
}

// What the run's closing error drain found is in the metadata's Points:
// here the Ch. A output left on (as the Debug tab can leave it) makes the
// firmware refuse Ch. B's range and NPLC.
TEST_F(ITWindow, FirmwareErrorsOfTheRunAreWrittenIntoThePoints) {
    it->cb_channel->setCurrentIndex(1);
    it->le_duration->setText("0.3");
    session->write(":OUTP1 ON");
    session->query("*IDN?");
    ASSERT_TRUE(sim.channel(1).output_on);
    run_to_end();
    ASSERT_GE(index_of("I-t error:\nFirmware reported error(s) during the run — some points may be invalid:\n  E303"),
              0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const std::string md = metadata_of(files[0]);
    EXPECT_NE(md.find("## Points\n- **Total collected**: " + std::to_string(it->_collected.size()) +
                      "\n- **aborted**: false\n- **firmware errors**: E303, E303 — some points may be invalid\n\n"),
              std::string::npos)
        << md;
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
}

// A run refused for its save folder logs its one red line and none of the
// warnings the fields would give (an interval below a read's cost, a weak
// compliance, an NPLC off the mains).
TEST_F(ITWindow, ARunRefusedForItsFolderLogsNoWarning) {
    const fs::path blocker = home.path() / "blocker";
    write_file(blocker, "x");
    it->le_dir->setText(QString::fromStdString((blocker / "sub").string()));
    it->le_dt->setText("1");
    it->le_cc->setText("5e-4");
    QSignalSpy started(it, &MeasurementTab::measurement_started);
    lines.clear();
    win->run_header->btn_run->click();
    EXPECT_EQ(started.count(), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first.rfind("I-t param error: cannot save into ", 0), 0u) << lines[0].first;
    EXPECT_EQ(lines[0].second, "red");
    // With the folder usable, the same fields warn and run.
    it->le_dir->setText(home.qstr("out"));
    it->le_duration->setText("0.05");
    run_to_end();
    EXPECT_GE(index_of("Compliance=0.0005 A is below"), 0);
    EXPECT_GE(index_of("⚠ 1 ms per point is below what a read costs"), 0);
}

// The save folder's disk fills during the run and the per-user folder has
// no room either: the partial file keeps only whole rows, and the log says
// how many of the run's points it holds and that the rest were not saved.
TEST_F(ITWindow, ADiskThatFillsMidRunLeavesWholeRowsAndTheLogCountsThem) {
    ScopedEnv data_home("XDG_DATA_HOME", home.str("userdata"));
    it->le_duration->setText("2.4");  // 17 points of about 45 bytes
    const std::string head = csv_record_text(IT_CSV_HEADER);
    struct Case {
        const char* folder;
        std::uint64_t room;  // bytes a file may hold once the run has begun
        bool some_kept;
    };
    std::uint64_t room = 0;
    std::unique_ptr<FileSizeLimit> full;
    on_point(1, [&] { full = std::make_unique<FileSizeLimit>(room); });
    for (const Case& c : {Case{"out_some", 300, true}, Case{"out_none", head.size(), false}}) {
        SCOPED_TRACE(c.folder);
        lines.clear();
        it->le_dir->setText(home.qstr(c.folder));
        room = c.room;
        run_to_end();
        full.reset();
        std::vector<std::string> rows;
        for (std::size_t k = 0; k < it->_collected.size(); ++k) rows.push_back(csv_row_text(it_csv_row(it->_collected[k])));
        ASSERT_GE(rows.size(), 10u);
        const int not_written = index_of("Partial file not written: cannot write '");
        ASSERT_GE(not_written, 0);
        EXPECT_EQ(lines[static_cast<std::size_t>(not_written)].second, "orange");
        EXPECT_NE(lines[static_cast<std::size_t>(not_written)].first.find(": File too large"), std::string::npos);
        const std::size_t held = expect_partial_counted(home.path() / c.folder, rows);
        EXPECT_EQ(held > 0, c.some_kept);
        EXPECT_TRUE(saved().empty());
    }
}

// The save folder gives way to a file before the run's first point and the
// per-user folder cannot be made: no partial file was ever made, the save
// fails in both folders, and the log says that none of the run's points
// were saved.
TEST_F(ITWindow, PointsThatNoFileEverHeldAreCountedAsLost) {
    ScopedEnv data_home("XDG_DATA_HOME", home.str("userdata"));
    fs::create_directories(home.path() / "userdata");
    write_file(home.path() / "userdata" / "TamsoIVVantor", "not a folder");
    const fs::path out = home.path() / "out_gone";
    fs::create_directories(out);
    it->le_dir->setText(home.qstr("out_gone"));
    it->le_duration->setText("0.8");
    QObject::connect(it, &MeasurementTab::measurement_started, it, [&] {
        fs::remove_all(out);
        write_file(out, "not a folder");
    });
    run_to_end();
    const std::size_t n = it->_collected.size();
    ASSERT_GE(n, 3u);
    const int not_written = index_of("Partial file not written: ");
    const int failed = index_of("CSV save failed: ");
    const int none = index_of("None of the run's " + std::to_string(n) + " points were saved");
    ASSERT_GE(not_written, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(not_written)].second, "orange");
    ASSERT_GT(failed, not_written);
    ASSERT_GT(none, failed);
    EXPECT_EQ(lines[static_cast<std::size_t>(none)].second, "red");
    EXPECT_EQ(index_of("The points are kept in "), -1);
    EXPECT_TRUE(saved().empty());
}

// The curve reads the run's own rows: every point the worker sent, in
// order, t against I as it came (folded on the log axis); a second run
// starts it empty and draws none of the first run's points.
TEST_F(ITWindow, TheCurveDrawsExactlyTheRunsRowsAndASecondRunNoneOfTheFirsts) {
    it->le_dt->setText("50");
    it->le_duration->setText("0.6");
    std::vector<std::pair<double, double>> sent;  // (t, I) of each point as the worker sent it
    std::vector<std::size_t> at_start;
    QObject::connect(it, &MeasurementTab::measurement_started, it, [&] {
        at_start.push_back(curve_size());
        QObject::connect(it->worker(), &MeasurementThread::point_ready, it, [&](const PointRecord& pt) {
            sent.emplace_back(get_double(pt, "t"), get_double(pt, "i"));
        });
    });
    auto drawn = [&] {
        std::vector<std::pair<double, double>> out;
        for (const CurvePoint& p : curve_points(it->curve)) out.emplace_back(p.key, p.value);
        return out;
    };
    run_to_end();
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ(drawn(), sent);
    it->axis_i->checkbox->setChecked(true);
    auto folded = sent;
    for (auto& p : folded) p.second = std::max(std::fabs(p.second), LOG_FLOOR);
    EXPECT_EQ(drawn(), folded);
    it->axis_i->checkbox->setChecked(false);

    const std::size_t first = sent.size();
    sent.clear();
    it->le_duration->setText("0.3");
    run_to_end();
    EXPECT_EQ(at_start, (std::vector<std::size_t>{0, 0}));
    ASSERT_GE(sent.size(), 3u);
    EXPECT_LT(sent.size(), first);
    EXPECT_EQ(drawn(), sent);
}

TEST_F(ITWindow, AbortFromTheHeaderSavesThePointsSoFar) {
    it->le_duration->setText("60");
    on_point(3, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    const auto n = it->_collected.size();
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 401u);
    const int abort_line = index_of("Abort requested...");
    const int done = index_of("I-t done — " + std::to_string(n) + " points collected");
    ASSERT_GE(abort_line, 0);
    EXPECT_GT(done, abort_line);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), n + 1);
    EXPECT_NE(metadata_of(files[0]).find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"),
              std::string::npos);
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
}

// The worker's wait for the next tick wakes on the Abort: a run with ten
// minutes between its points ends long before its second one.
TEST_F(ITWindow, AbortDuringATenMinuteIntervalEndsTheRunWithEveryOutputOff) {
    it->le_dt->setText("600000");
    it->le_duration->setText("1200");
    it->cb_3t->setChecked(true);
    it->le_gate_v->setText("0.5");
    on_point(1, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    ASSERT_EQ(it->_collected.size(), 1u);
    EXPECT_GE(index_of("Abort requested..."), 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(metadata_of(files[0]).find("- **Late ticks**: 0 of 1\n"), std::string::npos);
    EXPECT_NE(metadata_of(files[0]).find("- **Total collected**: 1\n- **aborted**: true\n"), std::string::npos);
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
}

TEST_F(ITWindow, AutoSaveOffWritesNoFile) {
    it->le_duration->setText("0.3");
    it->cb_autosave->setChecked(false);
    run_to_end();
    EXPECT_GT(it->_collected.size(), 0u);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

}  // namespace
