// Pulse sequence runs through the real window against the simulated
// memristor: drivers handed out by the window's Connect, the sequence loaded
// and the fields written by name as the remote runner does, Run and Abort
// pressed in the window's run header, the curve growing while the run goes,
// the files at the end.
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "plot_checks.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class PulseSequenceWindow : public TabWindowTest<PulseSequenceTab, &TamsoApp::pulse_seq_tab> {
protected:
    void SetUp() override {
        sim.set_model(memristor);
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        // Steps that fit their interval: no warning unless a test asks.
        write("le_dir", home.str("out"));
        write("le_width", "5");
        write("le_interval", "150");
    }
    // The role combo entry for a role value, by its place in ROLES().
    static int role_index(const std::string& role) {
        const auto& roles = ROLES();
        for (std::size_t k = 0; k < roles.size(); ++k)
            if (roles[k].second == role) return static_cast<int>(k);
        return -1;
    }
    // A sequence file written and handed over by path, as the remote runner does.
    void load(const std::string& text) {
        const std::string path = home.str("seq_" + std::to_string(++files_made) + ".csv");
        write_file(path, text);
        seq->load_sequence(QString::fromStdString(path));
        ASSERT_EQ(seq->_seq_path, path);
    }
    static std::string rows_of(int n, const std::string& row) {
        std::string out;
        for (int k = 0; k < n; ++k) out += row + "\n";
        return out;
    }
    int at(const std::string& prefix) const { return event_of(prefix); }
    int line_at(const std::string& prefix) const { return index_of(prefix); }
    std::string colour_of(int line) const { return lines.at(static_cast<std::size_t>(line)).second; }
    std::size_t curve_size() const { return seq->_curve ? tamso::testing::curve_size(seq->_curve) : 0; }
    void expect_outputs_off() { outputs_off(); }

    std::shared_ptr<sim::Memristor> memristor = sim::make_memristor();
    PulseSequenceTab*& seq = tab;
    int files_made = 0;
};

const QRegularExpression NUM(QStringLiteral("[+-](\\d\\.\\d{6}E[+-]\\d\\d|NAN)"));

TEST_F(PulseSequenceWindow, ARunOnChannelAGrowsTheCurveLiveAndSavesItsFiles) {
    load("v,label\n1.5,set1\n1.5,\n1.5,set3\n-1.5,reset\n0.5,\n0.5,\n");
    bool looked = false;
    on_point(3, [&] {
        looked = true;
        EXPECT_TRUE(seq->running());
        EXPECT_EQ(curve_size(), 3u);
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(win->run_header->btn_abort->isEnabled());
        EXPECT_FALSE(seq->gb_seq->isEnabled());
        EXPECT_FALSE(seq->gb_chan->isEnabled());
    });
    run_to_end();
    ASSERT_TRUE(looked);
    ASSERT_EQ(seq->_collected.size(), 6u);
    EXPECT_EQ(curve_size(), 6u);
    EXPECT_EQ(seq->progress->maximum(), 6);
    EXPECT_EQ(seq->progress->value(), 6);
    EXPECT_EQ(seq->lbl_status->text(), "Idle");
    // Pulse k (from 0) is drawn at k + 1, at the current it read.
    const auto drawn = curve_points(seq->_curve);
    ASSERT_EQ(drawn.size(), 6u);
    for (std::size_t k = 0; k < drawn.size(); ++k) {
        EXPECT_EQ(drawn[k].key, static_cast<double>(k + 1)) << k;
        EXPECT_EQ(drawn[k].value, seq->_collected[k].i) << k;
    }
    EXPECT_EQ(seq->_curve->scatterStyle().size(), 6.0);
    // The per-pulse record, once written, is let go; the report's counts stay.
    ASSERT_TRUE(seq->sequence_worker()->pulse_report);
    EXPECT_TRUE(seq->sequence_worker()->pulse_report->steps.empty());
    EXPECT_EQ(seq->sequence_worker()->pulse_report->n, 6);

    const int started_line = at("log: Pulse sequence started — 6 pulses, read on Ch. A, Ch. A pulse, Ch. B off");
    const int started = at("started");
    const int record = at("log: Saved: ");
    const int finished = at("finished");
    ASSERT_GE(started_line, 0);
    EXPECT_LT(started_line, started);
    EXPECT_LT(started, record);
    EXPECT_EQ(finished, static_cast<int>(events.size()) - 1);
    EXPECT_EQ(events[static_cast<std::size_t>(finished) - 1].rfind("log: Saved: ", 0), 0u);
    EXPECT_EQ(line_at("Pulse sequence done"), -1);
    EXPECT_EQ(line_at("Two-channel run"), -1);
    EXPECT_EQ(colour_of(line_at("Pulse sequence started")), "");

    // The pulse record, then the CSV; the screenshot beside them, unnamed.
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].find("_pulses.csv  (6 pulses)"), std::string::npos) << files[0];
    const std::string pulses_path = files[0].substr(0, files[0].find("  ("));
    const auto pulse_rows = split_lines(read_file(pulses_path));
    ASSERT_EQ(pulse_rows.size(), 7u);
    EXPECT_EQ(pulse_rows[0].rfind("idx,label,v_req [V],v2_req [V],width_req [ms],width_act [ms],slot [s],start [s]", 0),
              0u);
    const std::string csv = files[1];
    const std::string stem = csv.substr(0, csv.size() - 4);
    EXPECT_EQ(fs::path(stem).filename().string().rfind("pulse_sequence_", 0), 0u);
    EXPECT_EQ(pulses_path, stem + "_pulses.csv");
    const auto rows = split_lines(read_file(csv));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0], "idx,label,V_req [V],V_mon [V],I [A],G [S]\r");
    const std::vector<std::string> labels{"set1", "p1", "set3", "reset", "p4", "p5"};
    const QRegularExpression row(QStringLiteral("^(\\d+),([a-z0-9]+),") + NUM.pattern() + "," + NUM.pattern() + "," +
                                 NUM.pattern() + "," + NUM.pattern() + QStringLiteral("\\r$"));
    for (std::size_t k = 1; k < rows.size(); ++k) {
        const auto m = row.match(QString::fromStdString(rows[k]));
        ASSERT_TRUE(m.hasMatch()) << rows[k];
        EXPECT_EQ(m.captured(1).toStdString(), std::to_string(k - 1));
        EXPECT_EQ(m.captured(2).toStdString(), labels[k - 1]);
    }
    EXPECT_EQ(rows[4].substr(0, rows[4].find(',', 8)), "3,reset,-1.500000E+00");
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(stem + ".jpg")));
    QImage shot(QString::fromStdString(stem + ".jpg"));
    EXPECT_FALSE(shot.isNull());
    const std::string md = metadata_of(csv);
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor — Pulse sequence\n\nRecorded: ", 0), 0u) << md.substr(0, 80);
    std::vector<std::string> headings;
    for (const auto& l : split_lines(md))
        if (l.rfind("## ", 0) == 0) headings.push_back(l);
    ASSERT_GE(headings.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(headings.begin(), headings.begin() + 5),
              (std::vector<std::string>{"## Measurement", "## Sequence source", "## Timing",
                                        "## Source / Sense", "## Points"}));
    for (const std::string& item : std::vector<std::string>
         {"- **Ch. A role**: pulse\n- **Ch. B role**: off\n- **Other channel V**: -\n",
          "- **# pulses**: 6\n", "- **File**: seq_1.csv\n",
          // No row sets its own interval: the run's, not "variable".
          "- **Interval**: requested 150.0 ms, achieved ",
          "- **Pulse record**: " + fs::path(pulses_path).filename().string() + "\n", "- **Channel skew**: -\n",
          "- **Late pulses**: ", "- **Other channel I cc**: -\n", "- **Range**: AUTO\n",
          "- **Total collected**: 6\n- **aborted**: false\n"})
        EXPECT_NE(md.find(item), std::string::npos) << item << md;
    expect_outputs_off();
}

// Both channels on Pulse: the skew line after the last point, then the pace
// line, which names the requested interval only when the rows keep it.
TEST_F(PulseSequenceWindow, BothChannelsPulsedReportTheSkewThenThePace) {
    sim.set_emulate_timing(true);
    struct Case {
        std::string rows;
        const char* pace;
        std::function<void()> set;
        std::vector<std::string> items;
    };
    // A read costs tens of ms: a 5 ms grid is late at every pulse.
    const std::vector<Case> cases{
        {"v,v2\n" + rows_of(5, "1.0,-0.5"),
         "pulse(s) started late. Requested 5.0 ms, achieved ",
         {},
         {"- **Compliance**: ±1.000E-03 A\n", "- **Range**: AUTO\n"}},
        {"v,v2,interval_ms\n" + rows_of(5, "1.0,-0.5,5"),
         "pulse(s) started late. Requested per-pulse (variable), achieved ",
         [this] {
             seq->cb_cc_asym->setChecked(true);
             write("le_cc_neg", "5E-4");
             write("cb_range", 2);
         },
         {"- **Compliance**: +1.000E-03 / −5.000E-04 A (asymmetric)\n", "- **Range**: 1E-03 A\n"}},
    };
    write("le_width", "2");
    write("le_interval", "5");
    write("le_vread", "0");
    write("cb_role_b", role_index("pulse"));
    write("le_other_v", "0.2");
    QObject::connect(seq, &MeasurementTab::measurement_started, seq, [this] {
        QObject::connect(seq->worker(), &MeasurementThread::point_ready, seq,
                         [this](const PointRecord&) { events.push_back("point"); });
    });
    for (const auto& c : cases) {
        lines.clear();
        events.clear();
        load(c.rows);
        if (c.set) c.set();
        run_to_end();
        ASSERT_EQ(seq->_collected.size(), 5u);
        const int skew = line_at("Two-channel run: the second channel's amplitude landed ");
        int pace_line = -1;
        for (std::size_t k = 0; k < lines.size(); ++k)
            if (lines[k].first.find(c.pace) != std::string::npos) pace_line = static_cast<int>(k);
        ASSERT_GE(skew, 0);
        ASSERT_GE(pace_line, 0) << c.pace;
        EXPECT_EQ(skew + 1, pace_line);
        EXPECT_EQ(colour_of(skew), "orange");
        EXPECT_EQ(colour_of(pace_line), "orange");
        // Both after every point of the run, before the files.
        EXPECT_LT(pace_line, line_at("Saved: "));
        int last_point = -1;
        for (std::size_t k = 0; k < events.size(); ++k)
            if (events[k] == "point") last_point = static_cast<int>(k);
        EXPECT_LT(last_point, at("log: Two-channel run"));
        EXPECT_GE(last_point, 0);
        const auto files = saved();
        ASSERT_EQ(files.size(), 2u);
        const auto rows = split_lines(read_file(files[1]));
        ASSERT_EQ(rows.size(), 6u);
        // A read bias of 0 V gives no conductance.
        for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(rows[k].substr(rows[k].size() - 6), ",+NAN\r") << rows[k];
        const std::string md = metadata_of(files[1]);
        EXPECT_NE(md.find("- **Ch. A role**: pulse\n- **Ch. B role**: pulse\n- **Other channel V**: 0.2 V\n"),
                  std::string::npos);
        EXPECT_NE(md.find(" ms mean (second channel after the first; the writes are sequential over serial)\n"),
                  std::string::npos)
            << md;
        EXPECT_NE(md.find("- **Other channel I cc**: 1.000E-03 A\n"), std::string::npos);
        for (const auto& item : c.items) EXPECT_NE(md.find(item), std::string::npos) << item << md;
        const auto pulse_rows = split_lines(read_file(files[0].substr(0, files[0].find("  ("))));
        ASSERT_EQ(pulse_rows.size(), 6u);
        EXPECT_NE(pulse_rows[1].find(",+1.000000E+00,-5.000000E-01,"), std::string::npos) << pulse_rows[1];
        expect_outputs_off();
    }
}

// The curve reads the run's own reads: run after run (one on the log axis
// at a negative read bias, one long enough to be drawn thinned), it draws
// exactly that run's reads, point for point at pulse k + 1, and nothing of
// the run before; the saved CSV holds the same currents.
TEST_F(PulseSequenceWindow, EveryRunsCurveIsItsOwnReadsPointForPoint) {
    struct Case {
        std::size_t rows;
        const char* vread;
        bool log;
    };
    const std::vector<Case> cases{{7, "0.1", false}, {3, "0.1", false}, {5, "-0.1", true}, {1000, "0.1", false}};
    write("le_width", "0.1");
    write("le_interval", "0.4");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        lines.clear();
        events.clear();
        // Pulses both ways, so that the memristor's current moves from read to read.
        std::string text = "v,label\n";
        for (std::size_t k = 0; k < c.rows; ++k) text += (k % 3 == 2 ? "-1.0" : "1.0") + std::string(",x\n");
        load(text);
        write("le_vread", c.vread);
        seq->axis_i->checkbox->setChecked(c.log);
        run_to_end();
        ASSERT_EQ(seq->_collected.size(), c.rows);
        EXPECT_EQ(seq->plot->plottableCount(), 1);
        EXPECT_EQ(seq->axis_i->curves(), std::vector<QCPCurve*>{seq->_curve});
        const auto drawn = curve_points(seq->_curve);
        ASSERT_EQ(drawn.size(), c.rows);
        for (std::size_t k = 0; k < c.rows; ++k) {
            const double i = seq->_collected[k].i;
            ASSERT_GT(std::fabs(i), LOG_FLOOR) << k;
            EXPECT_EQ(drawn[k].key, static_cast<double>(k + 1)) << k;
            EXPECT_EQ(drawn[k].value, c.log ? std::fabs(i) : i) << k;
        }
        const auto files = saved();
        ASSERT_EQ(files.size(), 2u);
        const auto rows = split_lines(read_file(files[1]));
        ASSERT_EQ(rows.size(), c.rows + 1);
        for (std::size_t k = 0; k < c.rows; ++k) {
            // idx, label, V_req, V_mon, I, G: the current in six decimals.
            const QStringList cells = QString::fromStdString(rows[k + 1]).trimmed().split(QLatin1Char(','));
            ASSERT_EQ(cells.size(), 6) << rows[k + 1];
            EXPECT_EQ(cells[0].toStdString(), std::to_string(k));
            EXPECT_EQ(cells[1].toStdString(), "x");
            EXPECT_EQ(cells[2].toStdString(), k % 3 == 2 ? "-1.000000E+00" : "+1.000000E+00");
            const double written = cells[4].toDouble();
            EXPECT_NEAR(written, seq->_collected[k].i, std::fabs(seq->_collected[k].i) * 1e-6) << rows[k + 1];
            EXPECT_NEAR(cells[5].toDouble(), written / std::stod(c.vread), std::fabs(written) * 1e-5) << rows[k + 1];
        }
    }
    seq->axis_i->checkbox->setChecked(false);
}

// Reads at a negative voltage, the log box ticked after the run, during
// the next and left ticked for a third: each time the plot draws the saved
// currents' magnitudes, on a positive log range that holds them all.
TEST_F(PulseSequenceWindow, TheLogBoxTickedAfterReadsAtANegativeVoltageDrawsTheSavedMagnitudes) {
    write("le_width", "0.1");
    write("le_interval", "0.4");
    std::string text = "v,label\n";
    for (int k = 0; k < 30; ++k) text += (k % 3 == 2 ? "-1.0" : "1.0") + std::string(",x\n");
    load(text);
    write("le_vread", "-0.3");
    seq->axis_i->checkbox->setChecked(false);
    // The currents of the run's CSV, as saved.
    const auto saved_currents = [&] {
        std::vector<double> out;
        std::string csv;
        for (const auto& f : saved())
            if (f.size() > 4 && f.substr(f.size() - 4) == ".csv" && f.find("_pulses.csv") == std::string::npos) csv = f;
        const auto rows = split_lines(read_file(csv));
        for (std::size_t k = 1; k < rows.size(); ++k)
            out.push_back(QString::fromStdString(rows[k]).trimmed().split(QLatin1Char(',')).value(4).toDouble());
        return out;
    };
    bool tick_during = false;
    on_point(10, [&] {
        if (tick_during) seq->axis_i->checkbox->setChecked(true);
    });
    for (const char* when : {"after the run", "during the next run", "before a third run"}) {
        SCOPED_TRACE(when);
        const std::string w = when;
        if (w != "before a third run") seq->axis_i->checkbox->setChecked(false);
        tick_during = w == "during the next run";
        run_to_end();
        const std::vector<double> i = saved_currents();
        ASSERT_EQ(i.size(), 30u);
        for (double v : i) ASSERT_LT(v, 0);
        if (w == "after the run") {
            ASSERT_FALSE(seq->axis_i->log());
            seq->axis_i->checkbox->setChecked(true);
        }
        ASSERT_TRUE(seq->axis_i->log());
        EXPECT_EQ(log_axis_faults(seq->plot, seq->_curve, i, 1e-6), "") << labels_text(seq->plot->yAxis);
    }
    seq->axis_i->checkbox->setChecked(false);
}

TEST_F(PulseSequenceWindow, TheMarkersAreSizedOnceForTheTrainsLength) {
    const std::vector<std::pair<int, double>> cases{{200, 6}, {201, 4}, {801, 0}};
    for (const auto& [n, size] : cases) {
        load("v,interval_ms\n" + rows_of(n, "0.5,1000"));
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(seq, &MeasurementTab::measurement_started, seq, [this, once] {
            QObject::disconnect(*once);
            seq->on_abort();
        });
        run_to_end();
        ASSERT_NE(seq->_curve, nullptr);
        if (size == 0) {
            EXPECT_EQ(seq->_curve->scatterStyle().shape(), QCPScatterStyle::ssNone) << n;
        } else {
            EXPECT_EQ(seq->_curve->scatterStyle().size(), size) << n;
            EXPECT_EQ(seq->_curve->scatterStyle().shape(), QCPScatterStyle::ssCircle) << n;
        }
        EXPECT_EQ(seq->plot->plottableCount(), 1);
    }
}

TEST_F(PulseSequenceWindow, AbortFromTheHeaderSavesTheReadsSoFar) {
    load("v\n" + rows_of(60, "1.0"));
    write("cb_role_b", role_index("constant"));
    write("le_other_v", "0.3");
    on_point(3, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    const auto n = seq->_collected.size();
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 60u);
    const int abort_line = line_at("Abort requested...");
    ASSERT_GE(abort_line, 0);
    EXPECT_EQ(colour_of(abort_line), "");
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[1])).size(), n + 1);
    const std::string md = metadata_of(files[1]);
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
    EXPECT_NE(md.find("- **# pulses**: 60\n"), std::string::npos);
    EXPECT_NE(md.find("- **Other channel V**: 0.3 V\n"), std::string::npos);
    // A stopped run's bar stays where it stopped.
    EXPECT_LT(seq->progress->value(), 60);
    expect_outputs_off();
}

// The wait for the next pulse wakes on the Abort: a train with ten minutes
// between its pulses ends long before its second one.
TEST_F(PulseSequenceWindow, AbortDuringATenMinuteIntervalEndsTheRunWithEveryOutputOff) {
    load("v,interval_ms\n1.0,600000\n1.0,600000\n");
    write("cb_role_b", role_index("constant"));
    write("le_other_v", "0.5");
    on_point(1, [&] {
        EXPECT_TRUE(sim.channel(2).output_on);
        win->run_header->btn_abort->click();
    });
    run_to_end();
    ASSERT_EQ(seq->_collected.size(), 1u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(metadata_of(files[1]).find("- **aborted**: true\n"), std::string::npos);
    expect_outputs_off();
}

// A safety trip ends the train with the engine's red line, as it wrote it;
// the instrument's temperature moving is logged as sent, without a colour.
TEST_F(PulseSequenceWindow, ASafetyTripEndsTheRunWithTheEnginesRedLine) {
    load("v\n" + rows_of(40, "1.0"));
    on_point(2, [&] { sim.set_temperature(48.0); });
    on_point(3, [&] { sim.trip_after(1, 0); });
    run_to_end();
    const int red = line_at("Output auto-OFF at pulse ");
    ASSERT_GE(red, 0) << (lines.empty() ? "" : lines.back().first);
    EXPECT_EQ(colour_of(red), "red");
    EXPECT_NE(lines[static_cast<std::size_t>(red)].first.find(" of 40 (p"), std::string::npos);
    const int moved = line_at("⚠ The instrument moved ");
    ASSERT_GE(moved, 0);
    EXPECT_EQ(colour_of(moved), "");
    EXPECT_LT(seq->_collected.size(), 40u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(metadata_of(files[1]).find("- **aborted**: true\n"), std::string::npos);
    expect_outputs_off();
}

// An engine failure (the unit stops answering): one red entry with the
// error's type and trace, no skew or pace line, no report; the reads so far
// are saved all the same.
TEST_F(PulseSequenceWindow, AnEngineFailureSavesTheReadsWithoutAReport) {
    load("v,v2\n" + rows_of(40, "1.0,0.5"));
    write("cb_role_b", role_index("pulse"));
    bool silenced = false;
    on_point(2, [&] {
        if (!silenced) sim.set_silent(true);
        silenced = true;
    });
    run_to_end();
    sim.set_silent(false);
    int red = -1;
    for (std::size_t k = 0; k < lines.size() && red < 0; ++k)
        if (lines[k].first.rfind("TimeoutError: ", 0) == 0) red = static_cast<int>(k);
    ASSERT_GE(red, 0);
    EXPECT_EQ(colour_of(red), "red");
    EXPECT_NE(lines[static_cast<std::size_t>(red)].first.find('\n'), std::string::npos);
    EXPECT_EQ(line_at("Two-channel run"), -1);
    EXPECT_EQ(line_at("pulse(s) started late"), -1);
    ASSERT_NE(seq->sequence_worker(), nullptr);
    EXPECT_FALSE(seq->sequence_worker()->pulse_report);
    EXPECT_TRUE(std::isnan(seq->sequence_worker()->skew_s));
    const auto n = seq->_collected.size();
    ASSERT_GE(n, 2u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    const std::string md = metadata_of(files[0]);
    EXPECT_NE(md.find("- **Interval**: —\n- **Late pulses**: —\n- **Width achieved**: —\n- **Pulse record**: not "
                      "written\n"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("- **Channel skew**: -\n"), std::string::npos);
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
}

TEST_F(PulseSequenceWindow, RefusalsLogOneRedLineStartNothingAndKeepThePreviousRun) {
    load("v\n" + rows_of(4, "1.0"));
    run_to_end();
    ASSERT_EQ(seq->_collected.size(), 4u);
    QCPCurve* curve = seq->_curve;
    struct Case {
        std::function<void()> set;
        std::string line;
    };
    const std::vector<Case> cases{
        {[&] { write("cb_role_a", role_index("off")); },
         "Pulse sequence param error: The read channel (Ch. A) is set to Off — it has to be driven to read a current "
         "through it"},
        {[&] {
             write("cb_role_a", role_index("pulse"));
             write("le_width", "abc");
         },
         "Pulse sequence param error: Pulse width: 'abc' is not a number"},
        {[&] {
             write("le_width", "5");
             load("v\n1\n-81\n");
         },
         "Pulse sequence param error: Sequence row 2: v=-81.0 out of ±80V range"},
        {[&] { load("v,width_ms,interval_ms\n1,50,100\n1,1,20\n"); },
         "Pulse sequence param error: The shortest interval (20 ms) is shorter than the widest pulse (50 ms) — check "
         "the units"},
        {[&] {
             seq->load_sequence(QString::fromStdString(home.str("no_such.csv")));
             ASSERT_EQ(lines.size(), 1u);
             lines.clear();
         },
         "Pulse sequence param error: No sequence loaded — use Load... first"},
    };
    QSignalSpy started(seq, &MeasurementTab::measurement_started);
    for (const auto& c : cases) {
        lines.clear();
        c.set();
        lines.clear();
        win->run_header->btn_run->click();
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].first, c.line);
        EXPECT_EQ(lines[0].second, "red");
        EXPECT_EQ(started.count(), 0);
        EXPECT_EQ(seq->_curve, curve);
        EXPECT_EQ(seq->axis_i->curves(), std::vector<QCPCurve*>{curve});
        EXPECT_EQ(curve_size(), 4u);
        EXPECT_EQ(seq->_collected.size(), 4u);
        EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    }
}

TEST_F(PulseSequenceWindow, AChannelWithoutADriverIsRefused) {
    // The window hands out the simulator's two channels: drop channel 2.
    seq->set_drivers({win->driver[0], nullptr});
    load("v\n1\n");
    write("cb_role_b", role_index("constant"));
    QSignalSpy started(seq, &MeasurementTab::measurement_started);
    seq->on_run();
    EXPECT_EQ(started.count(), 0);
    ASSERT_GE(line_at("Pulse sequence param error: Ch. B is not connected"), 0);
    write("cb_role_b", role_index("off"));
    seq->set_drivers({nullptr, win->driver[1]});
    EXPECT_FALSE(seq->btn_run->isEnabled());
    seq->set_drivers({win->driver[0], nullptr});
    EXPECT_TRUE(seq->btn_run->isEnabled());
}

TEST_F(PulseSequenceWindow, ACsvThatCannotBeWrittenIsOneRedLineAndNoFiles) {
    load("v\n" + rows_of(3, "1.0"));
    {
        FileSizeLimit limit(10);
        run_to_end();
    }
    const int failed = line_at("CSV save failed: ");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(colour_of(failed), "red");
    EXPECT_TRUE(saved().empty());
    EXPECT_EQ(events.back(), "finished");
}

// The save folder's disk fills during the run and the per-user folder has
// no room either: the partial file keeps only whole rows, the log counts
// them and says that the rest and the per-pulse record were not saved.
TEST_F(PulseSequenceWindow, ADiskThatFillsMidRunLeavesWholeRowsAndTheLogCountsThem) {
    ScopedEnv data_home("XDG_DATA_HOME", home.str("userdata"));
    load("v,label\n" + rows_of(16, "1.0,pulse"));
    std::unique_ptr<FileSizeLimit> full;
    on_point(1, [&] { full = std::make_unique<FileSizeLimit>(400); });
    run_to_end();
    full.reset();
    std::vector<std::string> rows;
    for (std::size_t k = 0; k < seq->_collected.size(); ++k)
        rows.push_back(csv_row_text(sequence_csv_row(seq->sequence_worker()->rows(),
                                                     get_double(seq->sequence_worker()->params, "v_read"), k,
                                                     seq->_collected[k])));
    ASSERT_EQ(rows.size(), 16u);
    ASSERT_GE(line_at("Partial file not written: cannot write '"), 0);
    EXPECT_GT(expect_partial_counted(home.path() / "out", rows), 0u);
    const int failed = line_at("CSV save failed: ");
    const int record = line_at("The per-pulse record of 16 pulses was not saved");
    EXPECT_GT(record, failed);
    if (record >= 0) {
        EXPECT_EQ(colour_of(record), "red");
    }
    EXPECT_TRUE(saved().empty());
    EXPECT_EQ(events.back(), "finished");
}

// The metadata cannot be written: the CSV and the pulse record stay on disk
// and are announced, no screenshot follows, the run still ends.
TEST_F(PulseSequenceWindow, AFailedMetadataWriteKeepsTheCsvAndThePulseRecord) {
    load("v\n" + rows_of(3, "1.0"));
    std::unique_ptr<FileSizeLimit> full;
    win->log->interpose([&](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        // Once the pulse record is written: no room for the metadata.
        if (t.startsWith("Saved: ") && t.contains("_pulses.csv")) full = std::make_unique<FileSizeLimit>(500);
        kept(t, c);
    });
    run_to_end();
    full.reset();
    std::vector<std::string> tail;
    for (const auto& l : lines)
        if (l.first.rfind("MD save failed: ", 0) == 0 || l.first.rfind("Saved: ", 0) == 0)
            tail.push_back(l.second + " " + l.first.substr(0, l.first.find(':')));
    EXPECT_EQ(tail, (std::vector<std::string>{"#080 Saved", "red MD save failed", "#080 Saved"}));
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[1])).size(), 4u);
    const std::string stem = files[1].substr(0, files[1].size() - 4);
    EXPECT_TRUE(fs::exists(stem + "_pulses.csv"));
    EXPECT_FALSE(fs::exists(stem + ".md"));
    EXPECT_FALSE(fs::exists(stem + ".jpg"));
    EXPECT_EQ(events.back(), "finished");
}

TEST_F(PulseSequenceWindow, AutoSaveOffWritesNoFile) {
    load("v\n" + rows_of(3, "1.0"));
    seq->cb_autosave->setChecked(false);
    run_to_end();
    EXPECT_EQ(seq->_collected.size(), 3u);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

// A sequence's reads through the window, from next to nothing up to 10⁻⁵ A:
// the linear axis from zero shares one exponent with mantissas from 1 to
// 10 (0, 2 … 10 ×10⁻⁶), the log axis has three labels.
TEST_F(PulseSequenceWindow, TheReadCurrentAxesReadAtAGlance) {
    // Reset hard, then set hard: reads from next to nothing up to 10⁻⁵ A.
    write("le_width", "20");
    load("v\n-3\n-3\n-3\n3\n3\n3\n");
    win->resize(1400, 900);
    run_to_end();
    QCoreApplication::processEvents();
    EXPECT_EQ(glance_faults(seq->axis_i), "");
}

}  // namespace
