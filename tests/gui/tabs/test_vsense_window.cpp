// A V-sense run through the real window: drivers and the firmware version
// handed out by the window's Connect, the fields written by name, Run and
// Abort pressed in its run header, the curves and the last reading growing
// while the run goes, the files at the end.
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
#include <set>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_vsense.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "plot_checks.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {


class VSenseWindow : public ConnectingTest<VSenseTab, &TamsoApp::vsense_tab> {
protected:
    void connect_to(std::shared_ptr<sim::DeviceModel> model) {
        ASSERT_NO_FATAL_FAILURE(connect_with([model](sim::SimInstrument& s) { s.set_model(model); }));
        vs = w->tab;
        // A short run unless a test asks for another.
        write("le_dt", "50");
        write("le_duration", "1");
    }
    // Sensing Ch. B, the inverter's output, with its input on Ch. A held at `bias` V.
    void sense_b_with_bias(const char* bias) {
        vs->cb_sense->setCurrentIndex(1);
        vs->cb_bias->setChecked(true);
        write("le_bias", bias);
    }
    const std::string& colour_of(int line) const { return w->lines[static_cast<std::size_t>(line)].second; }
    static std::size_t size_of(QCPCurve* c) { return curve_size(c); }

    VSenseTab* vs = nullptr;
};

const char* const E = "[+-]\\d\\.\\d{6}E[+-]\\d\\d";

TEST_F(VSenseWindow, AnInverterOutputSensedWithItsInputHeldGrowsLiveAndSavesItsFiles) {
    connect_to(sim::make_inverter());
    sense_b_with_bias("2.5");  // the switching point: the output sits at 2.5 V
    bool looked = false;
    on_point(4, [&] {
        looked = true;
        EXPECT_TRUE(vs->running());
        EXPECT_EQ(size_of(vs->curve_v), 4u);
        EXPECT_EQ(size_of(vs->curve_r), 4u);
        for (const CurvePoint& p : curve_points(vs->curve_r)) EXPECT_GT(p.value, 0.0);
        const QRegularExpression last(
            QString::fromUtf8("^\\+2\\.5000 V   \\(\\d+ steps, \\d+ ms, R_out ≈ 10\\.0 kΩ\\)$"));
        EXPECT_TRUE(last.match(vs->lbl_last->text()).hasMatch()) << vs->lbl_last->text().toStdString();
        EXPECT_GT(vs->progress->maximum(), 4);
        EXPECT_EQ(vs->progress->value(), 3);  // this reading's progress comes after it
        EXPECT_EQ(vs->lbl_status->text(), "3 / " + QString::number(vs->progress->maximum()));
        EXPECT_FALSE(w->win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(w->win->run_header->btn_abort->isEnabled());
        EXPECT_FALSE(vs->gb_ch->isEnabled());
        EXPECT_TRUE(vs->axis_r->checkbox->isEnabled());
        // Run during a run does nothing and says nothing.
        const std::size_t before = w->lines.size();
        vs->on_run();
        EXPECT_EQ(w->lines.size(), before);
    });
    run_to_end();
    ASSERT_TRUE(looked);
    const std::size_t n = vs->_collected.size();
    ASSERT_GE(n, 5u);
    EXPECT_EQ(size_of(vs->curve_v), n);
    EXPECT_TRUE(w->win->run_header->btn_run->isEnabled());

    // Started line, started, the timing summary in "#06c", the done line,
    // the CSV and the screenshot, then finished.
    const int started_line = event_of("log: V-sense started — Ch. B at 0 A, search -10...10 V, Ch. A held at +2.5 V");
    const int started = event_of("started");
    const int summary = event_of("log: requested 50.00 ms, achieved ");
    const int done = event_of("log: V-sense done — " + std::to_string(n) + " readings (" + std::to_string(n) + " OK)");
    const int saved_line = event_of("log: Saved: ");
    ASSERT_GE(started_line, 0);
    EXPECT_LT(started_line, started);
    ASSERT_GE(summary, 0);
    EXPECT_LT(started, summary);
    EXPECT_EQ(summary + 1, done);
    EXPECT_LT(done, saved_line);
    EXPECT_EQ(w->events.back(), "finished");
    EXPECT_EQ(colour_of(index_of("V-sense started")), "");
    EXPECT_EQ(colour_of(index_of("V-sense done")), "");
    const int summary_line = index_of("requested 50.00 ms, achieved ");
    EXPECT_EQ(colour_of(summary_line), "#06c");
    const std::string summary_text = w->lines[static_cast<std::size_t>(summary_line)].first;

    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(w->events[w->events.size() - 2], "log: Saved: " + files[1]);
    EXPECT_EQ(fs::path(files[0]).extension(), ".csv");
    EXPECT_EQ(fs::path(files[1]).replace_extension(".csv").string(), files[0]);
    EXPECT_EQ(fs::path(files[0]).filename().string().rfind("vsense_", 0), 0u);
    const auto rows = split_lines(read_file(files[0]));
    ASSERT_EQ(rows.size(), n + 1);
    EXPECT_EQ(rows[0], "t [s],V [V],I_resid [A],R_out [ohm],Status,Iterations,Search [ms],Bias_mon [V],Bias_I [A]\r");
    const QRegularExpression row(
        QStringLiteral("^%1,\\+2\\.500000E\\+00,%1,\\+1\\.0000\\d\\dE\\+04,OK,\\d+,\\d+,%1,%1\\r$").arg(QLatin1String(E)));
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_TRUE(row.match(QString::fromStdString(rows[k])).hasMatch()) << rows[k];
    // Times from the start of the grid, rising.
    for (std::size_t k = 2; k < rows.size(); ++k)
        EXPECT_GT(std::stod(rows[k].substr(0, rows[k].find(','))), std::stod(rows[k - 1].substr(0, rows[k - 1].find(','))));

    const auto md = split_lines(read_file(fs::path(files[0]).replace_extension(".md")));
    const std::vector<std::string> want{
        "# Tamso I-V Vantor — V-sense",
        "",
        "",  // Recorded
        "",
        "## Measurement",
        "- **Module**: V-sense (voltage at 0 A)",
        "- **Sense**: Ch. B (channel 2)",
        "- **Bias**: Ch. A (channel 1) at 2.5 V, I cc 1.000E-03 A",
        "- **Search rails**: -10.0 … 10.0 V, start 0.0 V",
        "- **Interval**: 50 ms",
        "- **Duration**: 1.0 s",
        "",
        "## Sense",
        "- **Compliance**: ±1.000E-05 A",
        "- **Range**: 1E-05 A",
        "- **NPLC**: 1.0",
        "- **ADC autozero**: on",
        "- **Method**: firmware :MEAS:VSEN? (0 A tracking, docs/VSENSE_STUDY.md)",
        "",
        "## Timing",
        "- **summary**: " + summary_text,
        "",
        "## Points",
        "- **Total collected**: " + std::to_string(n),
        "- **OK**: " + std::to_string(n),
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

// Nothing on the sense channel: every search answers OPEN, every reading is
// kept with an empty voltage and none is drawn.
TEST_F(VSenseWindow, AnOpenNodeShowsItsStatusAndSavesSevenColumns) {
    connect_to(sim::make_open());
    write("le_duration", "0.3");
    run_to_end();
    const std::size_t n = vs->_collected.size();
    ASSERT_GE(n, 2u);
    EXPECT_EQ(vs->lbl_last->text(), "OPEN");
    EXPECT_EQ(size_of(vs->curve_v), 0u);
    EXPECT_EQ(size_of(vs->curve_r), 0u);
    // The status change is said once, as run information.
    int opens = 0;
    for (const auto& l : w->lines)
        if (l.first.rfind("Sense input open at t=", 0) == 0) {
            ++opens;
            EXPECT_EQ(l.second, "#06c") << l.first;
        }
    EXPECT_EQ(opens, 1);
    EXPECT_GE(index_of("V-sense done — " + std::to_string(n) + " readings (0 OK)"), 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const auto rows = split_lines(read_file(files[0]));
    ASSERT_EQ(rows.size(), n + 1);
    EXPECT_EQ(rows[0], "t [s],V [V],I_resid [A],R_out [ohm],Status,Iterations,Search [ms]\r");
    const QRegularExpression empty(QStringLiteral("^%1,,%1,,OPEN,\\d+,\\d+\\r$").arg(QLatin1String(E)));
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_TRUE(empty.match(QString::fromStdString(rows[k])).hasMatch()) << rows[k];
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Sense**: Ch. A (channel 1)\n- **Bias**: none\n"), std::string::npos) << md;
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **OK**: 0\n- **aborted**: false\n"),
              std::string::npos)
        << md;
    outputs_off();
}

// The worker's wait for the next tick wakes on the Abort: a run with ten
// minutes between its readings ends long before its second one.
TEST_F(VSenseWindow, AbortDuringATenMinuteIntervalEndsTheRunWithEveryOutputOff) {
    connect_to(sim::make_inverter());
    sense_b_with_bias("1");
    write("le_dt", "600000");
    write("le_duration", "3600");
    on_point(1, [&] {
        // Both outputs are on while the run waits for its next tick.
        EXPECT_TRUE(w->sim.channel(1).output_on);
        EXPECT_TRUE(w->sim.channel(2).output_on);
        w->win->run_header->btn_abort->click();
    });
    run_to_end();
    ASSERT_EQ(vs->_collected.size(), 1u);
    const int abort_line = index_of("Abort requested...");
    ASSERT_GE(abort_line, 0);
    EXPECT_EQ(colour_of(abort_line), "");
    const int summary = index_of("requested 600000.00 ms, achieved n/a mean, 1 ticks, 0 late");
    const int done = index_of("V-sense done — 1 readings (1 OK)");
    EXPECT_GT(summary, abort_line);
    EXPECT_EQ(summary + 1, done);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), 2u);
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Interval**: 600000 ms\n- **Duration**: 3600.0 s\n"), std::string::npos) << md;
    EXPECT_NE(md.find("- **Total collected**: 1\n- **OK**: 1\n- **aborted**: true\n"), std::string::npos) << md;
    outputs_off();
}

// An Abort before the first reading: the done line with nothing, no file,
// and still the end of the run.
TEST_F(VSenseWindow, AbortBeforeTheFirstReadingWritesNoFile) {
    connect_to(sim::make_inverter());
    QObject::connect(vs, &MeasurementTab::measurement_started, vs, [this] { vs->btn_abort->click(); });
    run_to_end();
    EXPECT_TRUE(vs->_collected.empty());
    EXPECT_GE(index_of("Abort requested..."), 0);
    EXPECT_GT(index_of("V-sense done — 0 readings (0 OK)"), index_of("Abort requested..."));
    EXPECT_EQ(vs->lbl_last->text(), QString::fromUtf8("—"));
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
    EXPECT_EQ(w->events.back(), "finished");
    outputs_off();
}

// The end of a run applies the drivers and the firmware gate held then: a
// Disconnect during the run has handed out none, so Run stays disabled.
TEST_F(VSenseWindow, ARunEndedByADisconnectLeavesRunDisabled) {
    connect_to(sim::make_inverter());
    write("le_dt", "200");
    write("le_duration", "60");
    on_point(2, [&] { QTimer::singleShot(0, w->win.get(), [this] { w->win->connection->btn_connect->click(); }); });
    run_to_end();
    EXPECT_FALSE(w->win->session);
    EXPECT_GE(event_of("log: Stopping the running measurement before disconnecting"), 0);
    EXPECT_FALSE(vs->btn_run->isEnabled());
    EXPECT_FALSE(w->win->run_header->btn_run->isEnabled());
    for (QWidget* g : {(QWidget*)vs->gb_ch, (QWidget*)vs->gb_sense, (QWidget*)vs->gb_time, (QWidget*)vs->gb_save})
        EXPECT_FALSE(g->isEnabled()) << g->objectName().toStdString();
    EXPECT_FALSE(w->sim.channel(2).output_on);
    EXPECT_FALSE(w->sim.channel(1).output_on);
    w->session.reset();
}

TEST_F(VSenseWindow, RefusalsLeaveThePreviousRunAndStartNothing) {
    connect_to(sim::make_inverter());
    sense_b_with_bias("2.5");
    write("le_duration", "0.2");
    run_to_end();
    const std::size_t n = vs->_collected.size();
    ASSERT_GE(n, 2u);
    MeasurementThread* const worker = vs->worker();
    const QString last = vs->lbl_last->text();
    struct Case {
        std::function<void()> set;
        std::string line;
    };
    const std::vector<Case> cases{
        {[&] { write("le_v_lo", "10"); }, "V-sense param error: Search low must be below search high"},
        {[&] { write("le_v_start", "-11"); }, "V-sense param error: Start at must lie between search low and high"},
        {[&] { write("le_dt", "0"); }, "V-sense param error: Interval=0 ms must be positive"},
        {[&] { write("le_bias", "abc"); }, "V-sense param error: Bias: 'abc' is not a number"},
        {[&] { write("le_cc", ""); }, "V-sense param error: I cc is empty"},
    };
    for (const auto& c : cases) {
        write("le_v_lo", "-10");
        write("le_v_start", "0");
        write("le_dt", "50");
        write("le_bias", "2.5");
        write("le_cc", "1E-5");
        c.set();
        QSignalSpy started(vs, &MeasurementTab::measurement_started);
        const std::size_t before = w->lines.size();
        w->win->run_header->btn_run->click();
        ASSERT_EQ(w->lines.size(), before + 1) << c.line;
        EXPECT_EQ(w->lines.back().first, c.line);
        EXPECT_EQ(w->lines.back().second, "red");
        EXPECT_EQ(started.count(), 0);
        EXPECT_EQ(vs->worker(), worker);
        EXPECT_EQ(vs->_collected.size(), n);
        EXPECT_EQ(size_of(vs->curve_v), n);
        EXPECT_EQ(size_of(vs->curve_r), n);
        EXPECT_EQ(vs->lbl_last->text(), last);
    }
}

// The curves read the readings the tab keeps: after a long run with a bias
// (stopped by Abort) and its save, the voltage curve is exactly the readings with a voltage
// (t, V) and the R_out curve those with a positive R_out, in order; the file
// holds every reading with its bias numbers; a second run without a bias
// draws its own readings alone, from its first on.
TEST_F(VSenseWindow, TheCurvesShowTheRunsReadingsAfterTheSaveAndANewRunItsOwn) {
    connect_to(sim::make_inverter());
    sense_b_with_bias("2.5");
    vs->sampling->set_nplc(0.01);
    // A long run stopped once it holds more readings than markers show.
    write("le_dt", "1");
    write("le_duration", "600");
    on_point(VSENSE_MARKERS_MAX + 100, [&] { w->win->run_header->btn_abort->click(); });
    auto expect_curves_show_the_rows = [&] {
        std::vector<CurvePoint> want_v, want_r;
        for (std::size_t k = 0; k < vs->_collected.size(); ++k) {
            const VSenseReading r = vs->_collected[k];
            if (r.v) want_v.push_back({r.t, *r.v});
            if (r.r_out && *r.r_out > 0.0) want_r.push_back({r.t, *r.r_out});
        }
        for (const auto& [curve, want] : {std::pair(vs->curve_v, want_v), std::pair(vs->curve_r, want_r)}) {
            const auto got = curve_points(curve);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].key, want[i].key) << i;
                EXPECT_EQ(got[i].value, want[i].value) << i;
            }
        }
    };
    w->run_to_end(240000);
    const std::size_t n = vs->_collected.size();
    ASSERT_GT(n, static_cast<std::size_t>(VSENSE_MARKERS_MAX));
    expect_curves_show_the_rows();
    EXPECT_EQ(vs->curve_v->scatterStyle().shape(), QCPScatterStyle::ssNone);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const auto rows = split_lines(read_file(files[0]));
    ASSERT_EQ(rows.size(), n + 1);
    const QRegularExpression with_bias(QStringLiteral("^%1,%1,%1,%1,OK,\\d+,\\d+,%1,%1\\r$").arg(QLatin1String(E)));
    for (std::size_t k = 1; k < rows.size(); ++k)
        ASSERT_TRUE(with_bias.match(QString::fromStdString(rows[k])).hasMatch()) << k << ": " << rows[k];
    vs->plot_v->replot();
    vs->plot_r->replot();

    vs->cb_bias->setChecked(false);
    write("le_dt", "50");
    write("le_duration", "0.2");
    bool looked = false;
    on_point(1, [&] {
        looked = true;
        EXPECT_EQ(size_of(vs->curve_v), 1u);
        EXPECT_EQ(size_of(vs->curve_r), 1u);
        vs->plot_v->replot();
    });
    run_to_end();
    EXPECT_TRUE(looked);
    ASSERT_GE(vs->_collected.size(), 2u);
    ASSERT_LT(vs->_collected.size(), n);
    expect_curves_show_the_rows();
    EXPECT_EQ(vs->curve_v->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    EXPECT_EQ(split_lines(read_file(saved().at(2))).front(),
              "t [s],V [V],I_resid [A],R_out [ohm],Status,Iterations,Search [ms]\r");
    outputs_off();
}

TEST_F(VSenseWindow, AutoSaveOffWritesNoFile) {
    connect_to(sim::make_inverter());
    write("le_duration", "0.2");
    vs->cb_autosave->setChecked(false);
    run_to_end();
    EXPECT_GE(vs->_collected.size(), 2u);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

// The node voltage of an inverter at its switching point, flat within
// fractions of a millivolt, and its R_out, at the window's size: each axis
// writes its labels in one notation.
TEST_F(VSenseWindow, TheNodeVoltageAndROutAxesEachWriteOneNotation) {
    connect_to(sim::make_inverter());
    sense_b_with_bias("2.5");
    w->win->resize(1400, 900);
    w->run_to_end();
    QCoreApplication::processEvents();
    EXPECT_EQ(plot_notation_faults(vs->plot_v), "");
    EXPECT_EQ(plot_notation_faults(vs->plot_r), "");
}

// The labels of an axis whose mantissas could each lose their last decimal
// and still tell every tick from its neighbours: a digit more than the
// reader needs. Empty: none to spare.
std::string spare_digit(const QStringList& labels) {
    std::vector<ReadLabel> read;
    for (const QString& l : labels)
        if (auto r = read_label(l)) read.push_back(*r);
    int decimals = 0;
    for (const auto& r : read) decimals = std::max(decimals, decimals_of(r.mantissa));
    if (decimals == 0 || read.size() < 2) return "";
    std::set<QString> shorter;
    for (const auto& r : read)
        shorter.insert(QString::number(QLocale::c().toDouble(r.mantissa), 'f', decimals - 1) + QLatin1Char('e') +
                       QString::number(r.exponent.value_or(0)));
    return shorter.size() == read.size() ? "a decimal to spare in " + joined(labels) + "; " : "";
}

// The exponents among an axis' drawn labels other than a bare zero's.
std::set<int> exponents_of(const QStringList& labels) {
    std::set<int> out;
    for (const QString& l : labels)
        if (auto r = read_label(l); r && !(r->value == 0 && !r->exponent)) out.insert(r->exponent.value_or(0));
    return out;
}

// Whole runs in each language the window speaks.
class VSenseWindowIn : public VSenseWindow, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
        activate(QString::fromLatin1(GetParam()));
        VSenseWindow::SetUp();
    }
    void TearDown() override {
        VSenseWindow::TearDown();
        activate(QStringLiteral("en"));
        detail::locales_dir_override.clear();
    }
};

// A node behind a resistance that wanders over 0.03 % either side of
// 10 kΩ: on the log axis and on the linear one, the R_out labels share
// one exponent, carry no decimal more than tells the ticks apart, read as
// a glance expects, and leave the plot's frame most of the plot for the
// data.
TEST_P(VSenseWindowIn, AnROutWithinAFewHundredthsOfAPercentReadsUnderOneExponentAndKeepsThePlot) {
    connect_to(sim::make_swinging_source(1.0, 10e3, 3e-4));
    w->win->resize(WINDOW_W, WINDOW_H);
    run_to_end();
    QCoreApplication::processEvents();
    double lo = std::numeric_limits<double>::infinity(), hi = 0;
    for (const CurvePoint& p : curve_points(vs->curve_r)) lo = std::min(lo, p.value), hi = std::max(hi, p.value);
    // The span the check is about: both sides of 10⁴, a few hundredths of a percent.
    ASSERT_LT(lo, 1e4);
    ASSERT_GT(hi, 1e4);
    ASSERT_LT(hi / lo - 1, 3.1e-4);
    for (bool log : {true, false}) {
        SCOPED_TRACE(log ? "log" : "linear");
        vs->axis_r->checkbox->setChecked(log);
        QCoreApplication::processEvents();
        vs->plot_r->replot();
        vs->plot_r->replot();
        const QCPAxis* y = vs->plot_r->yAxis;
        const QStringList labels = drawn_labels(y);
        EXPECT_EQ(exponents_of(labels).size(), 1u) << joined(labels);
        EXPECT_EQ(spare_digit(labels), "");
        EXPECT_EQ(reading_faults(y, log ? std::vector<std::pair<double, double>>{{lo, hi}}
                                        : std::vector<std::pair<double, double>>{}),
                  "");
        EXPECT_GE(exponent_digit_contrast(y), CLEAR_DIGITS);
        // The frame the data are drawn in keeps a fair share of the plot,
        // near what the node voltage's plot of the same size beside it
        // keeps: the labels do not crowd the data out.
        const QRect frame = vs->plot_r->axisRect()->rect();
        const QRect beside = vs->plot_v->axisRect()->rect();
        EXPECT_GE(frame.width(), vs->plot_r->width() * 2 / 5) << joined(labels);
        EXPECT_GE(frame.height(), vs->plot_r->height() / 2) << joined(labels);
        EXPECT_GE(frame.width(), beside.width() * 3 / 5) << joined(labels);
    }
    outputs_off();
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, VSenseWindowIn, ::testing::Values("en", "ko"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "en" ? std::string("English") : std::string("Korean");
                         });

}  // namespace
