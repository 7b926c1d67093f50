// A retention run through the real window against the simulated memristor:
// drivers handed out by the window's Connect, Run and Abort pressed in its
// run header, the curve growing while the run goes, the files at the end.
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
#include "gui/tabs/module_mem_retention.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "plot_checks.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class RetentionWindow : public TabWindowTest<MemRetentionTab, &TamsoApp::mem_retention_tab> {
protected:
    void SetUp() override {
        sim.set_model(memristor);
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        // Above a read's cost, so no warning unless a test asks for one.
        tab->le_dt->setText("150");
    }
    std::size_t curve_size() const { return tamso::testing::curve_size(tab->curve); }

    std::shared_ptr<sim::Memristor> memristor = sim::make_memristor();
};

TEST_F(RetentionWindow, ARunProgramsTheDeviceGrowsTheCurveLiveAndSavesItsFiles) {
    tab->le_duration->setText("0.9");  // 7 samples on time
    tab->le_vprog->setText("2");
    bool looked = false;
    on_point(3, [&] {
        looked = true;
        EXPECT_TRUE(tab->running());
        EXPECT_EQ(curve_size(), 3u);
        EXPECT_EQ(tab->progress->maximum(), 7);
        EXPECT_EQ(tab->lbl_status->text(), "2 / 7");
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(win->run_header->btn_abort->isEnabled());
        EXPECT_FALSE(tab->gb_prog->isEnabled());
    });
    run_to_end();
    ASSERT_TRUE(looked);
    const std::size_t n = tab->_collected.size();
    EXPECT_GE(n, 6u);
    EXPECT_LE(n, 7u);
    EXPECT_EQ(curve_size(), n);
    // The program pulse above the threshold raised the conductance.
    EXPECT_GT(tab->_collected.front().g, 1.5e-5);
    EXPECT_NEAR(tab->_collected.front().i, tab->_collected.front().g * 0.1, 1e-9);

    auto at = [&](const std::string& prefix) {
        for (std::size_t k = 0; k < events.size(); ++k)
            if (events[k].rfind(prefix, 0) == 0) return static_cast<int>(k);
        return -1;
    };
    const int started_line = at("log: Mem retention started — Ch. A, program 2.0 V, read 0.1 V, 0.9 s, I cc ±1.000E-02 A");
    const int started = at("started");
    const int done = at("log: Mem retention done — " + std::to_string(n) + " points");
    const int pulses_line = at("log: Saved: ");
    const int finished = at("finished");
    ASSERT_GE(started_line, 0);
    EXPECT_LT(started_line, started);
    EXPECT_LT(started, done);
    EXPECT_LT(done, pulses_line);
    EXPECT_EQ(finished, static_cast<int>(events.size()) - 1);
    EXPECT_EQ(events[static_cast<std::size_t>(finished) - 1].rfind("log: Saved: ", 0), 0u);

    // The pulse record, then the CSV, then the screenshot.
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_NE(files[0].find("_pulses.csv  (1 pulses)"), std::string::npos) << files[0];
    const std::string pulses_path = files[0].substr(0, files[0].find("  ("));
    const auto pulse_rows = split_lines(read_file(pulses_path));
    ASSERT_EQ(pulse_rows.size(), 2u);
    EXPECT_EQ(pulse_rows[0].rfind("idx,label,v_req [V],v2_req [V],width_req [ms],width_act [ms],slot [s],start [s]", 0),
              0u);
    EXPECT_NE(pulse_rows[1].find(",prog,"), std::string::npos);
    const auto rows = split_lines(read_file(files[1]));
    ASSERT_EQ(rows.size(), n + 1);
    EXPECT_EQ(rows[0], "t [s],V_mon [V],I [A],G [S]\r");
    const QRegularExpression num(QStringLiteral("[+-]\\d\\.\\d{6}E[+-]\\d\\d"));
    const QRegularExpression row(QStringLiteral("^") + num.pattern() + "," + num.pattern() + "," + num.pattern() + "," +
                                 num.pattern() + QStringLiteral("\\r$"));
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_TRUE(row.match(QString::fromStdString(rows[k])).hasMatch()) << rows[k];
    const std::string md = metadata_of(files[1]);
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor — Memristor retention\n\nRecorded: ", 0), 0u);
    EXPECT_NE(md.find("- **Pulse record**: " + fs::path(pulses_path).filename().string() + "\n"), std::string::npos)
        << md;
    EXPECT_NE(md.find("- **V_prog**: 2.0 V\n- **Program width**: 10 ms\n- **Program width achieved**: "),
              std::string::npos);
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: false\n"), std::string::npos);
    QImage shot(QString::fromStdString(files[2]));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), win->size());
    EXPECT_NE(shot.pixel(shot.width() / 2, shot.height() / 2), shot.pixel(2, 2));
    outputs_off();
}

// The read slot due exactly at the duration is sampled: an interval equal
// to the duration takes two samples.
// The curve reads the run's own rows: every point the worker sent, in
// order, t against G as it came (folded on the log axis); a second run
// starts it empty and draws none of the first run's points.
TEST_F(RetentionWindow, TheCurveDrawsExactlyTheRunsRowsAndASecondRunNoneOfTheFirsts) {
    tab->le_duration->setText("1.5");
    std::vector<std::pair<double, double>> sent;  // (t, G) of each point as the worker sent it
    std::vector<std::size_t> at_start;
    QObject::connect(tab, &MeasurementTab::measurement_started, tab, [&] {
        at_start.push_back(curve_size());
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab, [&](const PointRecord& pt) {
            sent.emplace_back(get_double(pt, "t"), get_double(pt, "g"));
        });
    });
    auto drawn = [&] {
        std::vector<std::pair<double, double>> out;
        for (const CurvePoint& p : curve_points(tab->curve)) out.emplace_back(p.key, p.value);
        return out;
    };
    run_to_end();
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ(drawn(), sent);
    tab->axis_g->checkbox->setChecked(true);
    auto folded = sent;
    for (auto& p : folded) p.second = std::max(std::fabs(p.second), LOG_FLOOR);
    EXPECT_EQ(drawn(), folded);
    tab->axis_g->checkbox->setChecked(false);

    const std::size_t first = sent.size();
    sent.clear();
    tab->le_duration->setText("0.6");
    run_to_end();
    EXPECT_EQ(at_start, (std::vector<std::size_t>{0, 0}));
    ASSERT_GE(sent.size(), 3u);
    EXPECT_LT(sent.size(), first);
    EXPECT_EQ(drawn(), sent);
}

TEST_F(RetentionWindow, TheSlotAtTheDurationIsSampled) {
    struct Case {
        const char* dt_ms;
        std::size_t samples;
    };
    for (const Case c : {Case{"500", 3}, Case{"1000", 2}}) {
        SCOPED_TRACE(c.dt_ms);
        lines.clear();
        tab->le_dt->setText(c.dt_ms);
        tab->le_duration->setText("1");
        run_to_end();
        ASSERT_EQ(tab->_collected.size(), c.samples);
        EXPECT_GE(tab->_collected.back().t, 1.0);
        const auto files = saved();
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(split_lines(read_file(files[1])).size(), c.samples + 1);
        EXPECT_NE(metadata_of(files[1]).find("- **Total collected**: " + std::to_string(c.samples) + "\n"),
                  std::string::npos);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->worker()->isRunning(); }, 60000));
    }
}

TEST_F(RetentionWindow, AbortFromTheHeaderSavesTheSamplesSoFar) {
    tab->le_duration->setText("60");
    on_point(3, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    const auto n = tab->_collected.size();
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 401u);
    const int abort_line = index_of("Abort requested...");
    ASSERT_GE(abort_line, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(abort_line)].second, "");
    EXPECT_GT(index_of("Mem retention done — " + std::to_string(n) + " points"), abort_line);
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(split_lines(read_file(files[1])).size(), n + 1);
    EXPECT_NE(metadata_of(files[1]).find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"),
              std::string::npos);
    outputs_off();
}

// The worker's wait for the next sample wakes on the Abort: a run with ten
// minutes between its samples ends long before its second one.
TEST_F(RetentionWindow, AbortDuringATenMinuteIntervalEndsTheRunWithEveryOutputOff) {
    tab->le_dt->setText("600000");
    tab->le_duration->setText("1200");
    tab->cb_device->setCurrentIndex(1);
    tab->le_gate_v->setText("0.5");
    on_point(1, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    ASSERT_EQ(tab->_collected.size(), 1u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    const std::string md = metadata_of(files[1]);
    EXPECT_NE(md.find("- **Gate channel**: Ch. B (channel 2)\n- **Gate bias**: 0.5 V\n"), std::string::npos);
    EXPECT_NE(md.find("- **Late ticks**: 0 of 1\n"), std::string::npos);
    EXPECT_NE(md.find("- **Total collected**: 1\n- **aborted**: true\n"), std::string::npos);
    outputs_off();
}

// Reads that cost more than the interval: the warning after the last
// sample, before the done line.
TEST_F(RetentionWindow, ASlowInstrumentBringsOneRateWarning) {
    sim.set_emulate_timing(true);
    // A read costs about 33 ms (NPLC 1 and its autozero at 60 Hz): a 5 ms
    // grid is late at every sample.
    tab->le_dt->setText("5");
    tab->le_duration->setText("0.1");
    tab->cb_autosave->setChecked(false);
    run_to_end();
    const int floor = index_of("⚠ 5 ms per point is below what a read costs at NPLC 1");
    const int started = index_of("Mem retention started");
    const int rate = index_of("⚠ Sample interval 5 ms is shorter than a read takes. Achieved ");
    const int done = index_of("Mem retention done");
    ASSERT_GE(floor, 0);
    ASSERT_GE(rate, 0);
    EXPECT_LT(floor, started);
    EXPECT_LT(rate, done);
    EXPECT_EQ(lines[static_cast<std::size_t>(rate)].second, "orange");
    EXPECT_TRUE(saved().empty());
}

// A safety trip ends the run as an Abort does, with the engine's red line;
// the instrument's temperature moving is logged as sent, without a colour.
TEST_F(RetentionWindow, ASafetyTripEndsTheRunAndSavesItAsAborted) {
    tab->le_duration->setText("60");
    on_point(2, [&] { sim.set_temperature(48.0); });
    on_point(3, [&] { sim.trip_after(1, 0); });
    run_to_end();
    const int red = index_of("Mem retention error:\nOutput auto-OFF at t=");
    ASSERT_GE(red, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(red)].second, "red");
    const int moved = index_of("⚠ The instrument moved ");
    ASSERT_GE(moved, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(moved)].second, "");
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_NE(metadata_of(files[1]).find("- **aborted**: true\n"), std::string::npos);
    outputs_off();
}

TEST_F(RetentionWindow, AnUnwritableFolderRefusesTheRunBeforeAnyOutputGoesOn) {
    const fs::path blocker = home.path() / "blocker";
    write_file(blocker, "x");
    tab->le_dir->setText(QString::fromStdString((blocker / "sub").string()));
    QSignalSpy started(tab, &MeasurementTab::measurement_started);
    win->run_header->btn_run->click();
    EXPECT_EQ(started.count(), 0);
    const int refusal = index_of("Mem retention param error: cannot save into ");
    ASSERT_GE(refusal, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(refusal)].second, "red");
    EXPECT_FALSE(sim.channel(1).output_on);
}

// A metadata file that cannot be written: the samples and the pulse record
// stay on disk and are announced, no screenshot follows, the run still ends.
TEST_F(RetentionWindow, AFailedMetadataWriteKeepsTheCsvAndThePulseRecord) {
    tab->le_duration->setText("0.6");
    std::unique_ptr<FileSizeLimit> full;
    win->log->interpose([&](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        // Room for the CSV and the pulse record, not for the metadata.
        if (t.startsWith("Mem retention done")) full = std::make_unique<FileSizeLimit>(1000);
        kept(t, c);
    });
    run_to_end();
    full.reset();
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].find("_pulses.csv  (1 pulses)"), std::string::npos);
    const int md = index_of("MD save failed: ");
    ASSERT_GE(md, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(md)].second, "red");
    EXPECT_EQ(index_of("Saved: " + files[1]), md + 1);
    EXPECT_EQ(split_lines(read_file(files[1])).size(), tab->_collected.size() + 1);
    EXPECT_FALSE(fs::exists(fs::path(files[1]).replace_extension(".md")));
    EXPECT_FALSE(fs::exists(fs::path(files[1]).replace_extension(".jpg")));
    EXPECT_EQ(events.back(), "finished");
}

// The conductance plot at the window's size, linear and log: each axis
// writes its labels in one notation.
TEST_F(RetentionWindow, TheConductancePlotsAxesEachWriteOneNotation) {
    tab->le_duration->setText("1.5");
    tab->le_vprog->setText("2");
    win->resize(1400, 900);
    run_to_end();
    QCoreApplication::processEvents();
    EXPECT_EQ(notation_faults_both_ways(tab->axis_g), "");
}

// A retention run through the window: its conductance, within a tenth of a
// decade or so, reads in even steps of value under one exponent on the log
// axis as on the linear one.
TEST_F(RetentionWindow, TheConductanceAxesReadAtAGlance) {
    // Programmed up to 5.6×10⁻⁵ S, relaxing towards 4.5×10⁻⁵ S.
    sim::Memristor::Params device;
    device.g_min = 4.5e-5;
    device.g_max = 5.6e-5;
    device.g_init = 4.5e-5;
    device.retention_tau_s = 1.0;
    device.g_rest = 4.5e-5;
    sim.set_model(sim::make_memristor(device));
    tab->le_duration->setText("1.5");
    tab->le_vprog->setText("4");
    win->resize(1400, 900);
    run_to_end();
    QCoreApplication::processEvents();
    EXPECT_EQ(glance_faults(tab->axis_g), "");
}

}  // namespace
