// A VTC run through the real window: drivers and the firmware version handed
// out by the window's Connect, Run and Abort pressed in its run header, the
// curves and the summary growing while the run goes, the files at the end.
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

#include "core/num_text.hpp"
#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_vtc.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {


class VTCWindow : public ConnectingTest<VTCTab, &TamsoApp::vtc_tab> {
protected:
    void connect_to(std::shared_ptr<sim::DeviceModel> model) {
        ASSERT_NO_FATAL_FAILURE(connect_with([model](sim::SimInstrument& s) { s.set_model(model); }));
        vtc = w->tab;
    }
    static std::size_t size_of(QCPCurve* c) { return curve_size(c); }

    VTCTab* vtc = nullptr;
};

const char* const CSV_HEADER =
    "Sweep,Vin_set [V],Vin_mon [V],Iin [A],Vout [V],I_resid [A],R_out [ohm],Status,Iterations,Search [ms]\r";
const char* const E = "[+-]\\d\\.\\d{6}E[+-]\\d\\d";

TEST_F(VTCWindow, ADoubleSweepDrawsLiveShowsTheSummaryAndSavesItsFiles) {
    connect_to(sim::make_inverter());
    vtc->rb_double->setChecked(true);
    vtc->le_vin_step->setText("0.5");  // 11 set-points up, 11 back
    vtc->le_wait->setText("0");
    vtc->le_input_cc->setText("5e-4");  // a compliance warning before the started line
    bool looked = false;
    on_point(14, [&] {
        looked = true;
        EXPECT_TRUE(vtc->running());
        // The reference line first, without a legend entry; then "up" and "back".
        ASSERT_GE(vtc->plot_vtc->plottableCount(), 3);
        auto* ref = qobject_cast<QCPCurve*>(vtc->plot_vtc->plottable(0));
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(ref, vtc->_reference);
        EXPECT_FALSE(vtc->plot_vtc->legend->hasItemWithPlottable(ref));
        EXPECT_EQ(ref->pen().style(), Qt::DashLine);
        EXPECT_EQ(ref->pen().color(), QColor(QStringLiteral("#999")));
        ASSERT_EQ(vtc->plot_vtc->legend->itemCount(), 2);
        ASSERT_EQ(vtc->plot_gain->legend->itemCount(), 2);
        for (QCustomPlot* pw : {vtc->plot_vtc, vtc->plot_gain}) {
            EXPECT_EQ(pw->plottable(pw == vtc->plot_vtc ? 1 : 0)->name(), "up");
            EXPECT_EQ(pw->plottable(pw == vtc->plot_vtc ? 2 : 1)->name(), "back");
        }
        // Up: 11 points drawn and 10 gains at the mid-points; back: 3 and 2.
        EXPECT_EQ(size_of(vtc->_items.at(0)), 11u);
        EXPECT_EQ(size_of(vtc->_gain_items.at(0)), 10u);
        EXPECT_EQ(size_of(vtc->_items.at(1)), 3u);
        EXPECT_EQ(size_of(vtc->_gain_items.at(1)), 2u);
        EXPECT_EQ(curve_points(vtc->_gain_items.at(0)).at(0).key, 0.25);
        EXPECT_EQ(vtc->progress->maximum(), 22);
        EXPECT_GE(vtc->progress->value(), 13);
        EXPECT_TRUE(vtc->lbl_summary->text().isEmpty());
        EXPECT_FALSE(w->win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(w->win->run_header->btn_abort->isEnabled());
        EXPECT_FALSE(vtc->gb_sense->isEnabled());
    });
    run_to_end();
    ASSERT_TRUE(looked);
    ASSERT_EQ(vtc->_collected.size(), 22u);
    EXPECT_EQ(vtc->progress->value(), 22);
    // The engine's summary, as it gave it, in the log, and under the plots
    // a line a sweep.
    const QString shown = vtc->lbl_summary->text();
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8("VTC — up: V_M +2.5"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8(";\nback: V_M +2.5"))) << shown.toStdString();
    const QString summary = QString(shown).replace(QStringLiteral(";\n"), QStringLiteral("; "));
    ASSERT_TRUE(vtc->vtc_worker()->result);
    EXPECT_EQ(summary.toStdString(), vtc->vtc_worker()->result->second["text"].get<std::string>());
    const int summary_line = index_of(summary.toStdString());
    ASSERT_GE(summary_line, 0);
    EXPECT_EQ(w->lines[static_cast<std::size_t>(summary_line)].second, "#06c");

    const int warning = event_of("log: Input compliance=0.0005 A is below ~0.001 A");
    const int started_line =
        event_of("log: VTC started — input Ch. A, V_out sense Ch. B (0 A, search 0...5 V, I cc 1.0E-05 A)");
    const int started = event_of("started");
    const int done = event_of("log: VTC done — 22 points (22 OK)");
    const int saved_line = event_of("log: Saved: ");
    ASSERT_GE(warning, 0);
    EXPECT_LT(warning, started_line);
    EXPECT_LT(started_line, started);
    EXPECT_LT(started, done);
    EXPECT_LT(done, saved_line);
    EXPECT_EQ(w->events.back(), "finished");
    EXPECT_EQ(w->events[w->events.size() - 2].rfind("log: Saved: ", 0), 0u);
    EXPECT_EQ(w->lines[static_cast<std::size_t>(index_of("VTC started"))].second, "");

    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const auto rows = split_lines(read_file(files[0]));
    ASSERT_EQ(rows.size(), 23u);
    EXPECT_EQ(rows[0], CSV_HEADER);
    const QRegularExpression ok(QStringLiteral("^[01],%1,%1,%1,%1,%1,%1,OK,\\d+,\\d+\\r$").arg(QLatin1String(E)));
    for (std::size_t k = 1; k < rows.size(); ++k) {
        EXPECT_TRUE(ok.match(QString::fromStdString(rows[k])).hasMatch()) << rows[k];
        EXPECT_EQ(rows[k][0], k <= 11 ? '0' : '1') << rows[k];
    }
    EXPECT_EQ(rows[1].rfind("0,+0.000000E+00,", 0), 0u);
    EXPECT_EQ(rows[12].rfind("1,+5.000000E+00,", 0), 0u);

    const auto md = split_lines(read_file(fs::path(files[0]).replace_extension(".md")));
    const std::vector<std::string> want{
        "# Tamso I-V Vantor — VTC",
        "",
        "",  // Recorded
        "",
        "## Measurement",
        "- **Module**: VTC (V_out at 0 A)",
        "- **Input**: Ch. A (channel 1)",
        "- **Output sense**: Ch. B (channel 2)",
        "- **Sweep type**: double",
        "- **V_in**: 0.0 → 5.0 V, step 0.5 V",
        "- **Search rails**: 0.0 … 5.0 V",
        "- **Settle/point**: 0 ms",
        "- **Wait before sweep**: 0 ms",
        "- **VDD**: external supply (not recorded by the Tamso)",
        "",
        "## Sense",
        "- **Sense compliance**: ±1.000E-05 A",
        "- **Sense range**: 1E-05 A",
        "- **Input compliance**: ±5.000E-04 A",
        "- **Input range**: AUTO",
        "- **NPLC**: 1.0",
        "- **ADC autozero**: on",
        "- **Method**: firmware :MEAS:VSEN? (0 A tracking, docs/VSENSE_STUDY.md)",
        "",
        "## Result",
        "- **Summary**: " + summary.toStdString(),
        "",
        "## Points",
        "- **Total collected**: 22",
        "- **OK**: 22",
        "- **aborted**: false",
        "",
    };
    ASSERT_GE(md.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        if (k == 2)
            EXPECT_EQ(md[k].rfind("Recorded: ", 0), 0u) << md[k];
        else
            EXPECT_EQ(md[k], want[k]) << k;
    }
    QImage shot(QString::fromStdString(files[1]));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), w->win->size());
    outputs_off();
}

// An open sense node: every search answers OPEN, every point is kept with an
// empty V_out and none is drawn; the summary says the curve never crossed.
TEST_F(VTCWindow, PointsWithoutAnOutputVoltageAreSavedButNotDrawn) {
    connect_to(sim::make_open());
    vtc->le_vin_step->setText("1");
    vtc->le_wait->setText("0");
    run_to_end();
    ASSERT_EQ(vtc->_collected.size(), 6u);
    EXPECT_TRUE(vtc->_items.empty());
    EXPECT_TRUE(vtc->_drawn.empty());
    EXPECT_EQ(vtc->plot_vtc->plottableCount(), 1);  // the reference line alone
    EXPECT_EQ(vtc->plot_vtc->legend->itemCount(), 0);
    EXPECT_EQ(vtc->plot_gain->plottableCount(), 0);
    EXPECT_EQ(vtc->lbl_summary->text(), QString::fromUtf8("VTC — up: V_M not crossed"));
    const int open = index_of("Sense input open at Vin=+0.0000 V: no current flows at any voltage");
    ASSERT_GE(open, 0);
    EXPECT_EQ(w->lines[static_cast<std::size_t>(open)].second, "#06c");
    EXPECT_GE(index_of("VTC done — 6 points (0 OK)"), 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const auto rows = split_lines(read_file(files[0]));
    ASSERT_EQ(rows.size(), 7u);
    const QRegularExpression empty(QStringLiteral("^0,%1,%1,%1,,%1,,OPEN,\\d+,\\d+\\r$").arg(QLatin1String(E)));
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_TRUE(empty.match(QString::fromStdString(rows[k])).hasMatch()) << rows[k];
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Summary**: VTC — up: V_M not crossed\n"), std::string::npos);
    EXPECT_NE(md.find("- **Total collected**: 6\n- **OK**: 0\n- **aborted**: false\n"), std::string::npos);
}

// An engine that ends with an error after some points: those points are
// saved as stopped short, with no summary ("—"), for the engine gave none.
TEST_F(VTCWindow, AnEngineErrorSavesThePointsWithoutASummary) {
    connect_to(sim::make_open());
    vtc->le_vin_step->setText("1");
    vtc->le_wait->setText("0");
    // Every search starts at the high rail: none ends "OK".
    const std::string search = ":MEAS2:VSEN? " + fmt_e6(5.0) + "," + fmt_e6(-0.1) + "," + fmt_e6(5.1);
    w->sim.script_reply(search, "9.91E+37,1.0E-15,9.91E+37,3,20,OPEN");
    w->sim.script_reply(search, "9.91E+37,1.0E-15,9.91E+37,3,20,OPEN");
    w->sim.script_reply(search, "garbled");
    run_to_end();
    ASSERT_EQ(vtc->_collected.size(), 2u);
    const VTCThread* worker = vtc->vtc_worker();
    ASSERT_NE(worker, nullptr);
    EXPECT_FALSE(worker->result.has_value());
    EXPECT_TRUE(vtc->lbl_summary->text().isEmpty());
    const int error = index_of("VTC error:\n");
    ASSERT_GE(error, 0);
    EXPECT_EQ(w->lines[static_cast<std::size_t>(error)].second, "red");
    EXPECT_GT(index_of("VTC done — 2 points (0 OK)"), error);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), 3u);
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("## Result\n- **Summary**: —\n\n## Points\n- **Total collected**: 2\n- **OK**: 0\n"
                      "- **aborted**: true\n- **ended by**: "),
              std::string::npos)
        << md;
    outputs_off();
}

TEST_F(VTCWindow, AbortFromTheHeaderSavesThePointsSoFarWithTheirSummary) {
    connect_to(sim::make_inverter());
    vtc->le_settle->setText("100");
    on_point(3, [&] { w->win->run_header->btn_abort->click(); });
    run_to_end();
    const auto n = vtc->_collected.size();
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 101u);
    const int abort_line = index_of("Abort requested...");
    const int done = index_of("VTC done — " + std::to_string(n) + " points (" + std::to_string(n) + " OK)");
    ASSERT_GE(abort_line, 0);
    EXPECT_EQ(w->lines[static_cast<std::size_t>(abort_line)].second, "");
    EXPECT_GT(done, abort_line);
    // The engine's summary over the points taken, then the done line.
    const std::string summary = vtc->lbl_summary->text().toStdString();
    EXPECT_EQ(summary.rfind("VTC — up: ", 0), 0u);
    EXPECT_LT(index_of(summary), done);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), n + 1);
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Summary**: " + summary + "\n"), std::string::npos) << md;
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **OK**: " + std::to_string(n) +
                      "\n- **aborted**: true\n"),
              std::string::npos)
        << md;
    outputs_off();
}

// The worker's wait before the sweep wakes on the Abort: a run that would
// wait ten minutes before its first point ends at once, every output off.
TEST_F(VTCWindow, AbortDuringATenMinuteWaitEndsTheRunWithEveryOutputOff) {
    connect_to(sim::make_inverter());
    vtc->le_wait->setText("600000");
    w->sim.clear_commands();
    QSignalSpy finished(vtc, &MeasurementTab::measurement_finished);
    w->win->run_header->btn_run->click();
    ASSERT_TRUE(w->sim.wait_for_command(":READ2?", 30));
    w->win->run_header->btn_abort->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
    EXPECT_TRUE(vtc->_collected.empty());
    EXPECT_GE(index_of("Abort requested..."), 0);
    EXPECT_GE(index_of("VTC done — 0 points (0 OK)"), 0);
    EXPECT_TRUE(vtc->lbl_summary->text().isEmpty());
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
    outputs_off();
}

// A rail at the output limit is sent as it is: the margin past it stops at 80 V.
TEST_F(VTCWindow, SearchRailsAtTheOutputLimitAreSentAtTheLimit) {
    connect_to(sim::make_inverter());
    vtc->le_vin_stop->setText("1");
    vtc->le_vin_step->setText("1");
    vtc->le_wait->setText("0");
    vtc->le_v_lo->setText("-80");
    vtc->le_v_hi->setText("80");
    w->sim.clear_commands();
    run_to_end();
    std::vector<std::string> searches;
    for (const auto& c : w->sim.commands())
        if (c.rfind(":MEAS2:VSEN? ", 0) == 0) searches.push_back(c);
    ASSERT_EQ(searches.size(), 2u);
    for (const auto& s : searches)
        EXPECT_EQ(s.substr(s.find(',')), "," + fmt_e6(-80.0) + "," + fmt_e6(80.0)) << s;
    EXPECT_EQ(searches[0], ":MEAS2:VSEN? " + fmt_e6(80.0) + "," + fmt_e6(-80.0) + "," + fmt_e6(80.0));
}

TEST_F(VTCWindow, RefusalsLeaveThePreviousRunAndStartNothing) {
    connect_to(sim::make_inverter());
    vtc->le_vin_step->setText("1");
    vtc->le_wait->setText("0");
    run_to_end();
    ASSERT_EQ(vtc->_collected.size(), 6u);
    MeasurementThread* const worker = vtc->worker();
    const QString summary = vtc->lbl_summary->text();
    ASSERT_FALSE(summary.isEmpty());
    struct Case {
        std::function<void()> set;
        std::string line;
    };
    const std::vector<Case> cases{
        {[&] { vtc->le_v_lo->setText("5"); }, "VTC param error: Search low must be below search high"},
        {[&] { vtc->cb_sense->setCurrentIndex(0); },
         "VTC param error: Input and output sense must be different channels"},
        {[&] { vtc->le_vin_start->setText("abc"); }, "VTC param error: V_in start: 'abc' is not a number"},
        {[&] { vtc->le_vin_step->setText("1e-7"); },
         "VTC param error: V_in start/stop/step gives 50000001 points per sweep, over the limit of 1000000 points "
         "per sweep -- widen the step or narrow the span."},
    };
    for (const auto& c : cases) {
        vtc->le_v_lo->setText("0");
        vtc->cb_sense->setCurrentIndex(1);
        vtc->le_vin_start->setText("0");
        vtc->le_vin_step->setText("1");
        c.set();
        QSignalSpy started(vtc, &MeasurementTab::measurement_started);
        const std::size_t before = w->lines.size();
        w->win->run_header->btn_run->click();
        ASSERT_EQ(w->lines.size(), before + 1) << c.line;
        EXPECT_EQ(w->lines.back().first, c.line);
        EXPECT_EQ(w->lines.back().second, "red");
        EXPECT_EQ(started.count(), 0);
        EXPECT_EQ(vtc->worker(), worker);
        EXPECT_EQ(vtc->_collected.size(), 6u);
        EXPECT_EQ(size_of(vtc->_items.at(0)), 6u);
        EXPECT_EQ(vtc->lbl_summary->text(), summary);
    }
}

// The curves read the rows the tab keeps: after a long double sweep and
// its save, each sweep's V_out curve is exactly that sweep's points with a
// V_out (commanded V_in, V_out, in order, as the engine reported them) and
// its gain curve the slopes between neighbours, and the saved CSV is the
// points' own rows byte for byte, every point held in a row (none kept
// whole); a second, shorter run downwards draws its own points alone, from
// its first point on.
TEST_F(VTCWindow, TheCurvesShowTheRunsRowsAfterTheSaveAndANewRunItsOwn) {
    connect_to(sim::make_inverter());
    // Every point as the worker reported it, before the tab kept it.
    std::vector<PointRecord> came;
    QObject::connect(vtc, &MeasurementTab::measurement_started, vtc, [&] {
        came.clear();
        QObject::connect(vtc->worker(), &MeasurementThread::point_ready, vtc,
                         [&](const PointRecord& pt) { came.push_back(pt); });
    });
    vtc->rb_double->setChecked(true);
    vtc->le_vin_step->setText("0.004");  // 1251 set-points each way: past the markers and the thinning
    vtc->le_wait->setText("0");
    vtc->sampling->set_nplc(0.01);
    w->run_to_end(240000);
    ASSERT_EQ(vtc->_collected.size(), 2502u);
    ASSERT_EQ(came.size(), 2502u);
    ASSERT_EQ(saved().size(), 2u);
    auto expect_curves_show_the_points = [&](std::size_t sweeps) {
        EXPECT_EQ(vtc->_collected.whole_count(), 0u);
        ASSERT_EQ(vtc->_items.size(), sweeps);
        for (std::int64_t s = 0; s < static_cast<std::int64_t>(sweeps); ++s) {
            SCOPED_TRACE("sweep " + std::to_string(s));
            std::vector<CurvePoint> want, want_gain;
            for (const PointRecord& pt : came) {
                const VtcPoint p = vtc_point_of(pt);
                if (p.sweep != s || !(p.has & VtcPoint::HAS_VOUT)) continue;
                if (!want.empty()) {
                    const CurvePoint& a = want.back();
                    const double dx = p.vin_set - a.key;
                    want_gain.push_back({0.5 * (a.key + p.vin_set), dx == 0.0 ? 0.0 : (p.vout - a.value) / dx});
                }
                want.push_back({p.vin_set, p.vout});
            }
            ASSERT_FALSE(want.empty());
            const auto got = curve_points(vtc->_items.at(s));
            const auto got_gain = curve_points(vtc->_gain_items.at(s));
            ASSERT_EQ(got.size(), want.size());
            ASSERT_EQ(got_gain.size(), want_gain.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].key, want[i].key) << i;
                EXPECT_EQ(got[i].value, want[i].value) << i;
            }
            for (std::size_t i = 0; i < want_gain.size(); ++i) {
                EXPECT_EQ(got_gain[i].key, want_gain[i].key) << i;
                EXPECT_EQ(got_gain[i].value, want_gain[i].value) << i;
            }
        }
    };
    auto expect_the_file_holds_the_points = [&] {
        std::string want = csv_record_text(VTC_CSV_HEADER);
        for (const PointRecord& pt : came) want += csv_row_text(vtc_csv_row(pt));
        // The run's CSV, then its screenshot.
        const auto files = saved();
        ASSERT_GE(files.size(), 2u);
        EXPECT_EQ(read_file(files[files.size() - 2]), want);
    };
    expect_curves_show_the_points(2);
    expect_the_file_holds_the_points();
    // The saved file holds every row the curves read, in order.
    const auto rows = split_lines(read_file(saved()[0]));
    ASSERT_EQ(rows.size(), 2503u);
    EXPECT_EQ(rows[1].rfind("0,+0.000000E+00,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[1252].rfind("1,+5.000000E+00,", 0), 0u) << rows[1252];
    // Drawn after the save, from the rows.
    vtc->plot_vtc->replot();
    vtc->plot_gain->replot();
    EXPECT_FALSE(vtc->plot_vtc->toPixmap(200, 150).isNull());

    // A single sweep of six points down from 5 V, the last the end 0.3 V:
    // at its first point the curves hold it alone.
    vtc->rb_single->setChecked(true);
    vtc->le_vin_start->setText("5");
    vtc->le_vin_stop->setText("0.3");
    vtc->le_vin_step->setText("1");
    bool looked = false;
    on_point(1, [&] {
        looked = true;
        ASSERT_EQ(vtc->_items.size(), 1u);
        EXPECT_EQ(curve_size(vtc->_items.at(0)), 1u);
        EXPECT_EQ(curve_size(vtc->_gain_items.at(0)), 0u);
        vtc->plot_vtc->replot();
    });
    run_to_end();
    EXPECT_TRUE(looked);
    ASSERT_EQ(vtc->_collected.size(), 6u);
    ASSERT_EQ(came.size(), 6u);
    EXPECT_EQ(vtc->_collected[5].vin_set, 0.3);
    expect_curves_show_the_points(1);
    EXPECT_EQ(curve_size(vtc->_items.at(0)), 6u);
    ASSERT_EQ(saved().size(), 4u);
    expect_the_file_holds_the_points();
    outputs_off();
}

TEST_F(VTCWindow, AutoSaveOffWritesNoFile) {
    connect_to(sim::make_inverter());
    vtc->le_vin_step->setText("1");
    vtc->le_wait->setText("0");
    vtc->cb_autosave->setChecked(false);
    run_to_end();
    EXPECT_EQ(vtc->_collected.size(), 6u);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

}  // namespace
