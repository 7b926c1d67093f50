// An endurance run through the real window against the simulated
// memristor: drivers handed out by the window's Connect, Run and Abort
// pressed in its run header, both curves growing while the run goes, the
// four files at the end.
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <filesystem>
#include <string>
#include <functional>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "plot_checks.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class EnduranceWindow : public TabWindowTest<MemEnduranceTab, &TamsoApp::mem_endurance_tab> {
protected:
    void SetUp() override {
        sim.set_model(sim::make_memristor());
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        // Short runs whose interval holds a step: no warning unless a test
        // asks for one.
        tab->sb_cycles->setValue(4);
        tab->le_interval->setText("150");
    }
    int count_of(const std::string& prefix) const { return line_count(prefix); }
    // The measurement CSV among the saved files.
    std::string csv_of() const {
        for (const auto& f : saved())
            if (f.size() > 4 && f.substr(f.size() - 4) == ".csv" && f.find("_pulses.csv") == std::string::npos)
                return f;
        return {};
    }
    std::string metadata() const { return read_file(fs::path(csv_of()).replace_extension(".md")); }
    void expect_outputs_off() { outputs_off(); }
};

TEST_F(EnduranceWindow, ARunGrowsBothCurvesLiveAndSavesItsFourFilesBeforeItEnds) {
    tab->le_cc->setText("5e-4");  // a compliance warning before the started line
    bool looked = false;
    on_point(2, [&] {
        looked = true;
        EXPECT_TRUE(tab->running());
        EXPECT_EQ(curve_size(tab->_curve_lrs), 2u);
        EXPECT_EQ(curve_size(tab->_curve_hrs), 2u);
        // The point's progress report comes after the point itself.
        EXPECT_EQ(tab->progress->maximum(), 4);
        EXPECT_EQ(tab->progress->value(), 1);
        EXPECT_EQ(tab->lbl_status->text(), "1 / 4");
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(win->run_header->btn_abort->isEnabled());
        EXPECT_FALSE(tab->gb_pulse->isEnabled());
    });
    bool unstarted = false;
    QObject::connect(tab, &MeasurementTab::measurement_started, tab, [&] {
        unstarted = qobject_cast<MemEnduranceThread*>(tab->worker()) && !tab->worker()->isRunning();
    });
    run_to_end();
    ASSERT_TRUE(looked);
    EXPECT_TRUE(unstarted);
    ASSERT_EQ(tab->_collected.size(), 4u);
    EXPECT_EQ(curve_size(tab->_curve_lrs), 4u);
    EXPECT_EQ(tab->progress->value(), 4);
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    // The SET state conducts more than the RESET state.
    EXPECT_GT(tab->_collected.back().i_lrs, tab->_collected.back().i_hrs);

    // The order: warning, started line, started, done line, the three
    // Saved lines (pulse record, CSV, JPG), finished.
    auto at = [&](const std::string& prefix) {
        for (std::size_t k = 0; k < events.size(); ++k)
            if (events[k].rfind(prefix, 0) == 0) return static_cast<int>(k);
        return -1;
    };
    const int warning = at("log: Compliance=0.0005 A is below");
    const int started_line = at("log: Mem endurance started — Ch. A, 4 SET/RESET cycles, I cc ±5.000E-04 A");
    const int started = at("started");
    const int done = at("log: Mem endurance done — 4 cycles");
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
    ASSERT_EQ(files.size(), 3u);
    const std::string csv = csv_of();
    const std::string stem = fs::path(csv).replace_extension("").string();
    EXPECT_EQ(files[0], stem + "_pulses.csv  (8 pulses)");
    EXPECT_EQ(files[1], csv);
    EXPECT_EQ(files[2], stem + ".jpg");
    EXPECT_EQ(fs::path(csv).filename().string().rfind("mem_endurance_", 0), 0u);
    for (const auto& l : lines) {
        if (l.first.rfind("Saved: ", 0) == 0) {
            EXPECT_EQ(l.second, "#080");
        }
    }

    const auto rows = split_lines(read_file(csv));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], "cycle,I_LRS [A],I_HRS [A],G_LRS [S],G_HRS [S]\r");
    const QRegularExpression row(QStringLiteral("^\\d+(,[+-]\\d\\.\\d{6}E[+-]\\d\\d){4}\\r$"));
    for (std::size_t k = 1; k < rows.size(); ++k) {
        EXPECT_TRUE(row.match(QString::fromStdString(rows[k])).hasMatch()) << rows[k];
        EXPECT_EQ(rows[k].substr(0, rows[k].find(',')), std::to_string(k - 1));
    }
    const auto pulses = split_lines(read_file(stem + "_pulses.csv"));
    ASSERT_EQ(pulses.size(), 9u);
    EXPECT_EQ(pulses[0].rfind("idx,label,", 0), 0u);
    EXPECT_NE(pulses[1].find(",set,"), std::string::npos);
    EXPECT_NE(pulses[2].find(",reset,"), std::string::npos);

    const std::string md = metadata();
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor — Memristor endurance\n\nRecorded: ", 0), 0u);
    EXPECT_NE(md.find("\n\n## Measurement\n- **Module**: Memristor endurance\n- **Device**: 2-terminal\n"
                      "- **Channel (drain/read)**: Ch. A (channel 1)\n- **Gate channel**: -\n- **Gate bias**: -\n"
                      "- **V_set**: 1.5 V\n- **SET width**: 10 ms\n- **V_reset**: -1.5 V\n- **RESET width**: 10 ms\n"
                      "- **# cycles**: 4\n- **V_read**: 0.1 V\n- **Read settle**: 1 ms\n"
                      "- **Pulse interval**: 150 ms (per pulse)\n\n## Source / Sense\n"
                      "- **Compliance**: ±5.000E-04 A\n- **Range**: AUTO\n- **NPLC**: 1.0\n- **ADC autozero**: on\n\n"
                      "## Timing\n- **Timer**: Qt.PreciseTimer phase machine, worker-thread event loop\n"
                      "- **Requested interval**: 150 ms\n- **Interval achieved**: "),
              std::string::npos)
        << md;
    const auto* w = tab->endurance_worker();
    ASSERT_TRUE(w->pulse_report);
    EXPECT_NE(md.find("- **Late pulses**: " + std::to_string(w->pulse_report->late) + " of 8\n"), std::string::npos);
    EXPECT_NE(md.find("- **Pulse record**: " + fs::path(stem + "_pulses.csv").filename().string() + "\n"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("## Points\n- **Total cycles**: 4\n- **aborted**: false\n\n## Environment"), std::string::npos)
        << md;
    // A pace warning exactly when pulses came late.
    EXPECT_EQ(count_of("⚠ "), w->pulse_report->late != 0 ? 1 : 0);

    QImage shot(QString::fromStdString(stem + ".jpg"));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), win->size());
    const QColor corner = shot.pixelColor(0, 0);
    bool varied = false;
    for (int y = 0; y < shot.height() && !varied; y += 7)
        for (int x = 0; x < shot.width() && !varied; x += 7) varied = shot.pixelColor(x, y) != corner;
    EXPECT_TRUE(varied);
    expect_outputs_off();
}

// Every reading takes its real integration time: a 12 ms interval cannot
// hold a step, which is said before the run and, with the late count,
// after its last point.
// Two runs in turn: each run's cycles are all kept packed, both curves show
// exactly that run's cycles (none of the first run's after the second), as
// the saved CSV has them, and still after the save, which has let the
// per-pulse record go once it was written.
TEST_F(EnduranceWindow, EachRunsCurvesShowItsOwnCyclesAsSavedAndThePulseRowsGoAfterTheSave) {
    tab->le_interval->setText("60");
    for (const int cycles : {6, 3}) {
        lines.clear();
        tab->sb_cycles->setValue(cycles);
        run_to_end();
        const auto n = static_cast<std::size_t>(cycles);
        ASSERT_EQ(tab->_collected.size(), n) << cycles;
        EXPECT_EQ(tab->_collected.whole_count(), 0u) << cycles;
        const auto rows = split_lines(read_file(csv_of()));
        ASSERT_EQ(rows.size(), n + 1) << cycles;
        const auto lrs = curve_points(tab->_curve_lrs);
        const auto hrs = curve_points(tab->_curve_hrs);
        ASSERT_EQ(lrs.size(), n) << cycles;
        ASSERT_EQ(hrs.size(), n) << cycles;
        for (std::size_t k = 0; k < n; ++k) {
            const EndurancePoint p = tab->_collected[k];
            EXPECT_EQ(p.cycle, static_cast<std::int64_t>(k));
            EXPECT_EQ(rows[k + 1] + "\n", csv_row_text(endurance_csv_row(p))) << k;
            EXPECT_EQ(lrs[k].key, static_cast<double>(k + 1));
            EXPECT_EQ(lrs[k].value, _absclip(p.i_lrs)) << k;
            EXPECT_EQ(hrs[k].key, static_cast<double>(k + 1));
            EXPECT_EQ(hrs[k].value, _absclip(p.i_hrs)) << k;
        }
        const std::string stem = fs::path(csv_of()).replace_extension("").string();
        EXPECT_EQ(split_lines(read_file(stem + "_pulses.csv")).size(), 2 * n + 1) << cycles;
        ASSERT_TRUE(tab->endurance_worker()->pulse_report);
        EXPECT_TRUE(tab->endurance_worker()->pulse_report->steps.empty());
        EXPECT_EQ(tab->endurance_worker()->pulse_report->n, static_cast<std::int64_t>(2 * n));
    }
}

TEST_F(EnduranceWindow, ASlowInstrumentGivesTheIntervalAndThePaceWarnings) {
    sim.set_emulate_timing(true);
    tab->sb_cycles->setValue(3);
    tab->le_interval->setText("12");
    tab->sampling->set_nplc(0.5);
    run_to_end();
    ASSERT_EQ(tab->_collected.size(), 3u);
    const int interval = index_of("⚠ Pulse interval 12 ms cannot hold one step: 10 ms pulse + 1 ms settle + about ");
    const int started = index_of("Mem endurance started — ");
    const int pace = index_of("⚠ ");
    const int pace_line = [&] {
        for (std::size_t k = 0; k < lines.size(); ++k)
            if (lines[k].first.find(" pulse(s) started late. Requested 12 ms between pulses, achieved ") !=
                std::string::npos)
                return static_cast<int>(k);
        return -1;
    }();
    const int done = index_of("Mem endurance done — 3 cycles");
    ASSERT_GE(interval, 0);
    EXPECT_EQ(pace, interval);
    EXPECT_LT(interval, started);
    ASSERT_GT(pace_line, started);
    EXPECT_LT(pace_line, done);
    EXPECT_EQ(lines[static_cast<std::size_t>(pace_line)].second, "orange");
    const auto* w = tab->endurance_worker();
    ASSERT_TRUE(w->pulse_report);
    EXPECT_GT(w->pulse_report->late, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(pace_line)].first.rfind("⚠ " + std::to_string(w->pulse_report->late), 0),
              0u);
}

TEST_F(EnduranceWindow, AbortFromTheHeaderSavesTheCyclesSoFarWithEveryOutputOff) {
    tab->sb_cycles->setValue(1000);
    tab->cb_device->setCurrentIndex(1);
    tab->le_gate_v->setText("0.5");
    on_point(2, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    const auto n = tab->_collected.size();
    EXPECT_GE(n, 2u);
    EXPECT_LT(n, 1000u);
    const int abort_line = index_of("Abort requested...");
    ASSERT_GE(abort_line, 0);
    EXPECT_GT(index_of("Mem endurance done — " + std::to_string(n) + " cycles"), abort_line);
    EXPECT_GE(index_of("Mem endurance started — Ch. A, 1000 SET/RESET cycles, I cc ±1.000E-02 A, gate Ch. B held at "
                       "0.5 V"),
              0);
    EXPECT_EQ(split_lines(read_file(csv_of())).size(), n + 1);
    const std::string md = metadata();
    EXPECT_NE(md.find("- **Device**: 3-terminal\n- **Channel (drain/read)**: Ch. A (channel 1)\n"
                      "- **Gate channel**: Ch. B (channel 2)\n- **Gate bias**: 0.5 V\n"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("- **# cycles**: 1000\n"), std::string::npos);
    EXPECT_NE(md.find("- **Total cycles**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
    expect_outputs_off();
}

// The worker's wait for the next pulse wakes on the Abort: a run with ten
// minutes between its pulses ends long before its second cycle.
TEST_F(EnduranceWindow, AbortDuringATenMinuteIntervalEndsTheRunWithEveryOutputOff) {
    tab->le_interval->setText("600000");
    tab->cb_device->setCurrentIndex(1);
    tab->le_gate_v->setText("0.5");
    bool asked = false;
    QObject::connect(tab, &MeasurementTab::measurement_started, tab, [&] {
        // The first SET pulse has been given: the train now waits for the
        // RESET slot ten minutes on.
        QTimer::singleShot(0, tab, [&] {
            const bool read = QTest::qWaitFor(
                [&] {
                    for (const auto& c : sim.commands())
                        if (c.rfind(":READ", 0) == 0 || c.rfind(":MEAS", 0) == 0) return true;
                    return false;
                },
                30000);
            EXPECT_TRUE(read);
            asked = true;
            win->run_header->btn_abort->click();
        });
    });
    run_to_end();
    EXPECT_TRUE(asked);
    EXPECT_EQ(tab->_collected.size(), 0u);
    EXPECT_GE(index_of("Abort requested..."), 0);
    EXPECT_GE(index_of("Mem endurance done — 0 cycles"), 0);
    EXPECT_TRUE(tab->worker()->aborted());
    // No cycle completed: nothing to save.
    EXPECT_TRUE(saved().empty());
    expect_outputs_off();
}

// The firmware's safety ends the run as an Abort does, with the engine's
// red line; the cycles so far are saved as aborted.
TEST_F(EnduranceWindow, ASafetyTripEndsTheRunWithTheEnginesRedLine) {
    tab->sb_cycles->setValue(50);
    on_point(2, [&] { sim.trip_after(1, 0); });
    run_to_end();
    const int red = index_of("Mem endurance error:\nOutput auto-OFF during cycle ");
    ASSERT_GE(red, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(red)].second, "red");
    EXPECT_NE(lines[static_cast<std::size_t>(red)].first.find(
                  ") — firmware safety tripped (E402/E403). Lower amplitude/compliance and retry."),
              std::string::npos);
    const auto n = tab->_collected.size();
    EXPECT_GE(n, 2u);
    EXPECT_LT(n, 50u);
    ASSERT_TRUE(tab->endurance_worker()->pulse_report);
    EXPECT_NE(metadata().find("- **Total cycles**: " + std::to_string(n) + "\n- **aborted**: true\n"),
              std::string::npos);
    expect_outputs_off();
}

TEST_F(EnduranceWindow, RefusalsLogOneRedLineAndStartNothing) {
    struct Case {
        const char* what;
        std::function<void()> set;
        std::string line;
    };
    std::vector<Case> cases{
        {"a bad field, the first in order wins",
         [&] {
             tab->le_vset->setText("x");
             tab->le_vread->setText("y");
         },
         "Mem endurance param error: V_set: 'x' is not a number"},
        {"interval shorter than the widest pulse", [&] { tab->le_reset_w->setText("200"); },
         "Mem endurance param error: Pulse interval (150 ms) is shorter than the widest pulse (200 ms) — check the "
         "units"},
        {"gate on the read channel",
         [&] {
             tab->cb_device->setCurrentIndex(1);
             tab->cb_gate->setCurrentIndex(0);
         },
         "Mem endurance param error: Gate channel and read (drain) channel are the same (Ch. A) — a 3-terminal "
         "measurement needs two channels"},
    };
    write_file(home.path() / "a_file", "x");
    cases.push_back({"a save folder that is a file", [&] { tab->le_dir->setText(home.qstr("a_file")); },
                     "Mem endurance param error: cannot save into '" + home.str("a_file") + "': '" +
                         home.str("a_file") + "' is not a folder"});
    QSignalSpy started(tab, &MeasurementTab::measurement_started);
    for (const auto& c : cases) {
        tab->le_dir->setText(home.qstr("out"));
        tab->le_vset->setText("1.5");
        tab->le_vread->setText("0.1");
        tab->le_reset_w->setText("10");
        tab->cb_device->setCurrentIndex(0);
        tab->cb_gate->setCurrentIndex(1);
        tab->sb_cycles->setValue(4);
        c.set();
        lines.clear();
        win->run_header->btn_run->click();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].first, c.line) << c.what;
        EXPECT_EQ(lines[0].second, "red");
        EXPECT_FALSE(tab->running());
        EXPECT_EQ(tab->worker(), nullptr);
    }
    EXPECT_EQ(started.count(), 0);
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
}

// Files that cannot be written past a few hundred bytes: the CSV of six
// cycles fits, the per-pulse record and the metadata do not. The pulse
// record's failure is an orange line, the metadata's a red one; the CSV
// stays on disk and is announced, and no screenshot is taken.
TEST_F(EnduranceWindow, AFailingPulseRecordAndSidecarKeepTheCycles) {
    tab->sb_cycles->setValue(6);
    std::optional<FileSizeLimit> limit;
    QObject::connect(tab, &MeasurementTab::measurement_started, tab, [&] {
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab, [&](const PointRecord&) {
            if (tab->_collected.size() == 6 && !limit) limit.emplace(800);
        });
    });
    run_to_end();
    limit.reset();
    ASSERT_EQ(tab->_collected.size(), 6u);
    const int pulses = index_of("Pulse record save failed: ");
    const int md = index_of("MD save failed: ");
    ASSERT_GE(pulses, 0);
    ASSERT_GT(md, pulses);
    EXPECT_EQ(lines[static_cast<std::size_t>(pulses)].second, "orange");
    EXPECT_EQ(lines[static_cast<std::size_t>(md)].second, "red");
    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), 7u);
    const std::string stem = fs::path(files[0]).replace_extension("").string();
    EXPECT_FALSE(fs::exists(stem + "_pulses.csv"));
    EXPECT_FALSE(fs::exists(stem + ".md"));
    EXPECT_FALSE(fs::exists(stem + ".jpg"));
    EXPECT_EQ(events.back(), "finished");
}

// A unit that stops answering ends the run with the engine's failure: no
// pulse report, so no pulse record and no achieved timing; the cycles so
// far are saved as stopped short. With auto-save off nothing is written.
TEST_F(EnduranceWindow, AnEngineFailureSavesTheCyclesWithoutAPulseRecord) {
    tab->sb_cycles->setValue(50);
    bool silenced = false;
    on_point(2, [&] {
        if (!silenced) sim.set_silent(true);
        silenced = true;
    });
    run_to_end();
    sim.set_silent(false);
    const int red = index_of("Mem endurance error:\n");
    ASSERT_GE(red, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(red)].second, "red");
    EXPECT_FALSE(tab->endurance_worker()->pulse_report);
    EXPECT_EQ(count_of("⚠ "), 0);
    const auto n = tab->_collected.size();
    ASSERT_GE(n, 2u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], csv_of());
    const std::string md = metadata();
    EXPECT_NE(md.find("- **Interval achieved**: —\n- **Late pulses**: —\n- **Width achieved**: —\n"
                      "- **Pulse record**: not written\n"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("- **Total cycles**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);

    lines.clear();
    tab->sb_cycles->setValue(2);
    tab->le_dir->setText(home.qstr("off"));
    tab->cb_autosave->setChecked(false);
    run_to_end();
    EXPECT_EQ(tab->_collected.size(), 2u);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "off"));
}

// A 100-cycle run at the window's size: the log axis of the read currents
// labels evenly apart from the HRS reads at its bottom to the LRS reads at
// its top, in one notation; linear, one notation too.
TEST_F(EnduranceWindow, AHundredCyclesLogAxisLabelsEvenlyFromTheHrsToTheLrsReads) {
    tab->sb_cycles->setValue(100);
    tab->le_interval->setText("20");
    win->resize(1400, 900);
    tab->axis_i->checkbox->setChecked(true);
    run_to_end();
    QCoreApplication::processEvents();
    ASSERT_EQ(tab->_collected.size(), 100u);
    double lo = std::numeric_limits<double>::infinity(), hi = 0;
    for (QCPCurve* c : {tab->_curve_lrs, tab->_curve_hrs})
        for (const CurvePoint& p : curve_points(c)) {
            lo = std::min(lo, p.value);
            hi = std::max(hi, p.value);
        }
    ASSERT_GT(lo, 0);
    ASSERT_GT(hi / lo, 2.0);
    EXPECT_EQ(plot_notation_faults(tab->plot), "");
    EXPECT_EQ(log_spacing_faults(tab->plot->yAxis, lo, hi), "");
    tab->axis_i->checkbox->setChecked(false);
    EXPECT_EQ(plot_notation_faults(tab->plot), "");
}

// Cycles through the window on a device whose read currents the pulse width
// sets apart: 20 ms pulses switch it fully between flat HRS reads near
// 1.4×10⁻⁶ A and flat LRS reads near 10⁻⁵ A; 10 ms pulses swing it between
// reads near 2.8×10⁻⁶ A and 7×10⁻⁶ A. Either way the read currents' log
// axis has at least three labels, evenly stepped in one form, with both
// levels between its outermost labels; the linear axis shares one exponent.
struct WidthCase {
    const char* width_ms;
    const char* name;
};

class EnduranceAxes : public EnduranceWindow, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(EnduranceAxes, TheReadCurrentAxesReadAtAGlanceOverHrsAndLrsReads) {
    sim::Memristor::Params device;
    device.g_min = 3e-6;
    device.g_max = 1e-4;
    sim.set_model(sim::make_memristor(device));
    tab->sb_cycles->setValue(20);
    write("le_vset", "3");
    write("le_vreset", "-3");
    write("le_set_w", GetParam().width_ms);
    write("le_reset_w", GetParam().width_ms);
    tab->le_interval->setText("60");
    win->resize(1400, 900);
    run_to_end();
    QCoreApplication::processEvents();
    EXPECT_EQ(glance_faults(tab->axis_i), "");
}

INSTANTIATE_TEST_SUITE_P(PulseWidths, EnduranceAxes,
                         ::testing::Values(WidthCase{"20", "FlatLevels"}, WidthCase{"10", "CloseLevels"}),
                         [](const ::testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

}  // namespace
