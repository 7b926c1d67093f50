// EPSC/PPF runs through the real window against the simulated synaptic
// transistor: drivers handed out by the window's Connect, Run and Abort
// pressed in its run header, each trace and the PPF curve drawn while the
// run goes, the files at the end, and the runs that end early.
#include <QImage>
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
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_synaptic_epsc_ppf.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "plot_checks.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class EpscWindow : public TabWindowTest<SynapticEpscPpfTab, &TamsoApp::epsc_ppf_tab> {
protected:
    void SetUp() override {
        sim.set_model(sim::make_synapse());
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        // A short scheme on a 50 ms grid: pulses from 100 ms, 10 ticks a trace.
        write("le_start", "100");
        write("le_width", "50");
        write("le_n", "2");
        write("le_delay", "50");
        write("le_dur", "0.5");
        write("le_wait", "0");
        write("le_amp", "1.5");
        write("le_v_read", "0.1");
        // After the rig's "started" event.
        QObject::connect(tab, &MeasurementTab::measurement_started, tab, [this] {
            auto* w = tab->epsc_worker();
            // After the tab's own slots: what the tab holds once it has handled each event.
            QObject::connect(w, &EpscPpfThread::run_started, tab, [this](qint64 idx, double, QVector<double>, qint64) {
                events.push_back("trace " + std::to_string(idx));
                cleared_at_start.push_back(tab->_trace_size() == 0 && curve_size(tab->curve) == 0 &&
                                           tab->progress->value() == 0);
                maxima.push_back(tab->progress->maximum());
            });
            QObject::connect(w, &MeasurementThread::point_ready, tab, [this](const PointRecord& pt) {
                sent.push_back(pt);
                drawn.push_back({tab->_trace_size(), curve_size(tab->curve)});
                if (point_hook) point_hook();
            });
            QObject::connect(w, &EpscPpfThread::run_finished, tab, [this](const Record&) {
                events.push_back("scored");
                ppf_points.push_back(static_cast<std::size_t>(tab->curve_ppf->data()->size()));
            });
            QObject::connect(w, &MeasurementThread::info, tab, [this](const QString& text) {
                if (info_hook) info_hook(text);
            });
        });
    }
    int at(const std::string& prefix) const { return event_of(prefix); }
    int count_of(const std::string& prefix) const { return event_count(prefix); }
    void expect_outputs_off() { outputs_off(); }

    std::vector<bool> cleared_at_start;
    std::vector<int> maxima;
    std::vector<std::pair<std::size_t, std::size_t>> drawn;  // (trace points, curve points) at each point
    std::vector<std::size_t> ppf_points;                     // PPF curve points at each score
    std::vector<PointRecord> sent;                           // every point as the worker sent it
    std::function<void()> point_hook;
    std::function<void(const QString&)> info_hook;
};

// The tab keeps a trace's delay once, not in every point: the saved CSV
// still holds every point the worker sent, each with its own delay, byte
// for byte; the curve reads the last trace's rows alone (t against I as they
// came, folded on the log axis), and a second run's curve none of the first.
TEST_F(EpscWindow, TheCsvHoldsEveryPointWithItsDelayAndTheCurveReadsTheLastTraceAlone) {
    tab->cb_sweep->setChecked(true);
    write("le_sweep", "100, 50, 100");
    run_to_end();
    ASSERT_EQ(count_of("trace "), 3);
    ASSERT_EQ(sent.size(), tab->_collected.size());
    ASSERT_GE(sent.size(), 30u);
    std::string want = csv_record_text(EPSC_CSV_HEADER);
    for (const auto& pt : sent) want += csv_row_text(epsc_csv_row(epsc_point_of(pt)));
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(read_file(files[1]), want);
    EXPECT_EQ(tab->_delays.size(), 3u);

    auto last_trace = [&](bool folded) {
        std::vector<std::pair<double, double>> out;
        for (std::size_t k = sent.size() - tab->_trace_size(); k < sent.size(); ++k) {
            const double i = get_double(sent[k], "i");
            out.emplace_back(get_double(sent[k], "t"), folded ? std::max(std::fabs(i), LOG_FLOOR) : i);
        }
        return out;
    };
    auto drawn_now = [&] {
        std::vector<std::pair<double, double>> out;
        for (const CurvePoint& p : curve_points(tab->curve)) out.emplace_back(p.key, p.value);
        return out;
    };
    // The last trace is the last delay's points.
    EXPECT_EQ(sent.size() - tab->_trace_size(), tab->_delays.back().first);
    EXPECT_GE(tab->_trace_size(), 10u);
    EXPECT_EQ(drawn_now(), last_trace(false));
    tab->axis_i->checkbox->setChecked(true);
    EXPECT_EQ(drawn_now(), last_trace(true));
    tab->axis_i->checkbox->setChecked(false);
    EXPECT_EQ(drawn_now(), last_trace(false));

    // A second run of one delay: its own rows, its own delay, none of the first run's.
    tab->cb_sweep->setChecked(false);
    write("le_delay", "150");
    sent.clear();
    run_to_end();
    ASSERT_EQ(sent.size(), tab->_collected.size());
    EXPECT_EQ(tab->_trace_size(), sent.size());
    EXPECT_EQ(drawn_now(), last_trace(false));
    for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(tab->_point_at(k).delay, 0.15);
}

// Pulses and reads at negative voltages, the log box ticked after the run,
// during the next and left ticked for a third: each time the curve draws the
// magnitudes of the last trace's saved currents, on a positive log range
// that holds them all.
TEST_F(EpscWindow, TheLogBoxTickedAfterReadsAtANegativeVoltageDrawsTheSavedMagnitudes) {
    write("le_amp", "-1.5");
    write("le_v_read", "-0.2");
    tab->axis_i->checkbox->setChecked(false);
    bool tick_during = false;
    point_hook = [&] {
        if (tick_during && tab->_trace_size() == 4) tab->axis_i->checkbox->setChecked(true);
    };
    for (const char* when : {"after the run", "during the next run", "before a third run"}) {
        SCOPED_TRACE(when);
        const std::string w = when;
        if (w != "before a third run") tab->axis_i->checkbox->setChecked(false);
        tick_during = w == "during the next run";
        run_to_end();
        // The last trace's currents, as saved: the CSV's last rows.
        const auto files = saved();
        ASSERT_GE(files.size(), 2u);
        std::string csv;
        for (const auto& f : files)
            if (f.size() > 8 && f.substr(f.size() - 4) == ".csv" && f.substr(f.size() - 8) != "_ppf.csv") csv = f;
        const auto rows = split_lines(read_file(csv));
        ASSERT_GT(rows.size(), tab->_trace_size());
        std::vector<double> i;
        for (std::size_t k = rows.size() - tab->_trace_size(); k < rows.size(); ++k)
            i.push_back(QString::fromStdString(rows[k]).trimmed().split(QLatin1Char(',')).value(3).toDouble());
        ASSERT_GE(i.size(), 10u);
        for (double v : i) ASSERT_LT(v, 0);
        if (w == "after the run") {
            ASSERT_FALSE(tab->axis_i->log());
            tab->axis_i->checkbox->setChecked(true);
        }
        ASSERT_TRUE(tab->axis_i->log());
        EXPECT_EQ(log_axis_faults(tab->plot, tab->curve, i, 1e-6), "") << labels_text(tab->plot->yAxis);
    }
    tab->axis_i->checkbox->setChecked(false);
}

// A disk that fills mid-run: the partial file the points went into as they
// came keeps whole rows, each with its own trace's delay.
TEST_F(EpscWindow, ADiskThatFillsMidRunLeavesWholeRowsWithTheirDelays) {
    ScopedEnv data_home("XDG_DATA_HOME", home.str("userdata"));
    tab->le_dir->setText(home.qstr("out"));
    tab->cb_sweep->setChecked(true);
    write("le_sweep", "100, 50");
    std::unique_ptr<FileSizeLimit> full;
    on_point(1, [&] { full = std::make_unique<FileSizeLimit>(1200); });
    run_to_end();
    full.reset();
    std::vector<std::string> rows;
    for (const auto& pt : sent) rows.push_back(csv_row_text(epsc_csv_row(epsc_point_of(pt))));
    ASSERT_GE(rows.size(), 20u);
    EXPECT_GT(expect_partial_counted(home.path() / "out", rows), 12u);
}

TEST_F(EpscWindow, ASweepOfThreeDelaysDrawsEachTraceAndThePpfCurveLiveAndSavesItsFiles) {
    tab->cb_sweep->setChecked(true);
    write("le_sweep", "50, 100, 150");
    bool unstarted = false;
    QObject::connect(tab, &MeasurementTab::measurement_started, tab,
                     [&] { unstarted = tab->epsc_worker() && !tab->worker()->isRunning(); });
    run_to_end();
    EXPECT_TRUE(unstarted);

    // Three traces, each started from an empty curve and a bar sized to it.
    EXPECT_EQ(count_of("trace "), 3);
    EXPECT_EQ(cleared_at_start, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(maxima, (std::vector<int>{11, 11, 11}));
    // Every point drawn as it came: the curve holds the trace so far.
    ASSERT_FALSE(drawn.empty());
    for (const auto& [trace, curve] : drawn) EXPECT_EQ(trace, curve);
    // One PPF point more at every scored delay.
    EXPECT_EQ(ppf_points, (std::vector<std::size_t>{1, 2, 3}));
    ASSERT_EQ(tab->_ppf_rows.size(), 3u);
    const std::vector<double> dts{0.1, 0.15, 0.2};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(tab->_ppf_rows[k].dt, dts[k]);
        EXPECT_GT(tab->_ppf_rows[k].a1, 0.0);
    }
    // The points of every delay, in run order.
    const std::size_t n = tab->_collected.size();
    std::vector<double> order;
    for (std::size_t k = 0; k < n; ++k)
        if (const double delay = tab->_point_at(k).delay; order.empty() || order.back() != delay) order.push_back(delay);
    EXPECT_EQ(order, (std::vector<double>{0.05, 0.1, 0.15}));
    EXPECT_EQ(tab->progress->value(), static_cast<int>(tab->_trace_size()));
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    EXPECT_TRUE(tab->gb_pulse->isEnabled());

    // The log: start line, a score line per delay, done, the files, finished last.
    const int started_line = at("log: EPSC/PPF started — 2-terminal, pulse on the read/drain terminal, 2 pulse(s), "
                                "50 ms wide, step 50 ms, Δt sweep of 3");
    const int started = at("started");
    const int first_score = at("log: Δt 100 ms → A1 ");
    const int done = at("log: EPSC/PPF done — " + std::to_string(n) + " points, 3 PPF value(s)");
    const int first_saved = at("log: Saved: ");
    ASSERT_GE(started_line, 0);
    EXPECT_LT(started_line, started);
    EXPECT_LT(started, first_score);
    EXPECT_GE(at("log: Δt 150 ms → A1 "), 0);
    EXPECT_GE(at("log: Δt 200 ms → A1 "), 0);
    EXPECT_LT(first_score, done);
    EXPECT_LT(done, first_saved);
    EXPECT_EQ(at("finished"), static_cast<int>(events.size()) - 1);
    EXPECT_EQ(events[events.size() - 2].rfind("log: Saved: ", 0), 0u);

    // The PPF CSV, the points CSV and the screenshot, under one stem.
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    for (const auto& l : lines) {
        if (l.first.rfind("Saved: ", 0) == 0) {
            EXPECT_EQ(l.second, "#080");
        }
    }
    const std::string stem = files[1].substr(0, files[1].size() - 4);
    EXPECT_EQ(fs::path(stem).filename().string().rfind("epsc_ppf_", 0), 0u);
    EXPECT_EQ(files[0], stem + "_ppf.csv");
    EXPECT_EQ(files[2], stem + ".jpg");
    const auto rows = split_lines(read_file(files[1]));
    ASSERT_EQ(rows.size(), n + 1);
    EXPECT_EQ(rows[0], "delay [s],t [s],V_pulsed [V],I_read [A]\r");
    EXPECT_EQ(rows[1].rfind("+5.000000E-02,", 0), 0u);
    EXPECT_EQ(rows.back().rfind("+1.500000E-01,", 0), 0u);
    const auto ppf = split_lines(read_file(files[0]));
    ASSERT_EQ(ppf.size(), 4u);
    EXPECT_EQ(ppf[0], "delta_t [s],A1 [A],A2 [A],PPF index,late ticks\r");
    EXPECT_EQ(ppf[1].rfind("+1.000000E-01,", 0), 0u);
    EXPECT_EQ(ppf[3].rfind("+2.000000E-01,", 0), 0u);
    const std::string md = metadata_of(files[1]);
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor — Synaptic EPSC / PPF\n\nRecorded: ", 0), 0u);
    EXPECT_NE(md.find("- **Delay between pulses**: 50, 100, 150 ms\n- **Δt (onset to onset)**: 100, 150, 200 ms\n"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("- **Timing**: " + tab->_last_timing + "\n"), std::string::npos);
    EXPECT_NE(md.find("- **aborted**: false\n"), std::string::npos);
    QImage shot(QString::fromStdString(files[2]));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), win->size());
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 20)
        for (int x = 0; x < shot.width(); x += 20) colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 5u);
    expect_outputs_off();
}

// The same run saved again into folders that cannot take every file.
TEST_F(EpscWindow, SaveFailuresEndTheSaveWhereTheyMust) {
    tab->cb_sweep->setChecked(true);
    write("le_sweep", "50, 100");
    write("le_dur", "0.3");
    run_to_end();
    const auto first = saved();
    ASSERT_EQ(first.size(), 3u);
    const auto csv_size = fs::file_size(first[1]);
    const auto md_size = fs::file_size(fs::path(first[1]).replace_extension(".md"));
    ASSERT_LT(fs::file_size(first[0]), csv_size);
    ASSERT_LT(csv_size + 64, md_size);

    // No points file: a red line, and one for the PPF values saved nowhere.
    lines.clear();
    tab->le_dir->setText(home.qstr("full"));
    {
        FileSizeLimit full(64);
        tab->_save();
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first.rfind("CSV save failed: ", 0), 0u) << lines[0].first;
    EXPECT_EQ(lines[0].second, "red");
    EXPECT_EQ(lines[1].first, "The " + std::to_string(tab->_ppf_rows.size()) + " PPF values were not saved");
    EXPECT_EQ(lines[1].second, "red");

    // Both CSV files, no metadata: the PPF file and the points announced, no picture.
    lines.clear();
    tab->le_dir->setText(home.qstr("no_md"));
    {
        FileSizeLimit full(csv_size + 32);
        tab->_save();
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first.rfind("Saved: ", 0), 0u);
    EXPECT_EQ(lines[0].first.substr(lines[0].first.size() - 8), "_ppf.csv");
    EXPECT_EQ(lines[1].first.rfind("MD save failed: ", 0), 0u) << lines[1].first;
    EXPECT_EQ(lines[1].second, "red");
    EXPECT_EQ(lines[2].first.rfind("Saved: ", 0), 0u);
    const std::string csv = lines[2].first.substr(7);
    EXPECT_EQ(split_lines(read_file(csv)).size(), tab->_collected.size() + 1);
    EXPECT_EQ(split_lines(read_file(lines[0].first.substr(7))).size(), 3u);
    EXPECT_FALSE(fs::exists(fs::path(csv).replace_extension(".md")));
    EXPECT_FALSE(fs::exists(fs::path(csv).replace_extension(".jpg")));

    // Every data file but no picture: said in orange, the data kept.
    lines.clear();
    tab->le_dir->setText(home.qstr("no_jpg"));
    {
        FileSizeLimit full(md_size + 256);
        tab->_save();
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first.substr(lines[0].first.size() - 8), "_ppf.csv");
    EXPECT_EQ(lines[1].first.rfind("Saved: ", 0), 0u);
    EXPECT_EQ(lines[2].first, "Screenshot not saved (data is safe)");
    EXPECT_EQ(lines[2].second, "orange");
    const std::string kept = lines[1].first.substr(7);
    EXPECT_TRUE(fs::exists(fs::path(kept).replace_extension(".md")));
    EXPECT_FALSE(fs::exists(fs::path(kept).replace_extension(".jpg")));
}

// Late ticks of a trace without an index still reach the metadata's total.
namespace {

// Pixels of `shot` inside `r` within `tolerance` of `colour` in every channel.
int pixels_like(const QImage& shot, const QRect& r, const QColor& colour, int tolerance) {
    int n = 0;
    for (int y = std::max(0, r.top()); y <= std::min(shot.height() - 1, r.bottom()); ++y)
        for (int x = std::max(0, r.left()); x <= std::min(shot.width() - 1, r.right()); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance)
                ++n;
        }
    return n;
}

// Pixels inside `r` that stand out from the first one (a widget drawn,
// not just the background behind it).
int drawn_pixels(const QImage& shot, const QRect& r) {
    const QColor bg = shot.pixelColor(r.topLeft());
    return r.width() * r.height() - pixels_like(shot, r, bg, 40);
}

QRect rect_in(const QWidget* w, const QWidget* top) { return QRect(w->mapTo(top, QPoint(0, 0)), w->size()); }

}  // namespace

// The screenshot is of the finished run: the last scored Δt drawn, the
// progress row shown, the header's Run and Abort idle.
TEST_F(EpscWindow, TheScreenshotShowsTheFinishedRun) {
    struct Case {
        const char* name;
        const char* pulses;
        const char* sweep;  // none: one delay
    };
    const Case cases[] = {{"a sweep of two delays", "2", "50, 100"}, {"one pulse", "1", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        write("le_n", c.pulses);
        tab->cb_sweep->setChecked(c.sweep != nullptr);
        if (c.sweep) write("le_sweep", c.sweep);
        run_to_end();
        const auto files = saved();
        ASSERT_FALSE(files.empty());
        ASSERT_EQ(fs::path(files.back()).extension(), ".jpg");
        const QImage shot(QString::fromStdString(files.back()));
        ASSERT_EQ(shot.size(), win->size());
        // Abort drawn idle: none of its running red.
        const QRect abort = rect_in(win->run_header->btn_abort, win.get());
        EXPECT_EQ(pixels_like(shot, abort, QColor(0xb0, 0, 0), 60), 0);
        EXPECT_FALSE(win->run_header->btn_abort->isEnabled());
        EXPECT_TRUE(win->run_header->btn_run->isEnabled());
        // The progress row drawn: the bar and the status text.
        EXPECT_GT(drawn_pixels(shot, rect_in(tab->progress, win.get())), 50);
        EXPECT_GT(drawn_pixels(shot, rect_in(tab->lbl_status, win.get())), 5);
        if (!c.sweep) continue;
        // The last PPF point's marker, where the plot puts it.
        ASSERT_EQ(tab->_ppf_rows.size(), 2u);
        const auto& last = tab->_ppf_rows.back();
        const QPoint at = tab->plot_ppf->mapTo(
            win.get(), QPoint(static_cast<int>(tab->plot_ppf->xAxis->coordToPixel(last.dt)),
                              static_cast<int>(tab->plot_ppf->yAxis->coordToPixel(last.index))));
        EXPECT_GT(pixels_like(shot, QRect(at - QPoint(3, 3), QSize(7, 7)), curve_color(1), 60), 8);
    }
}

TEST_F(EpscWindow, AOnePulseRunSavesItsPointsWithoutPpfFileAndCountsEveryLateTick) {
    write("le_n", "1");
    // Every reply 60 ms late on a 50 ms grid: ticks come late.
    sim.set_reply_delay(0.06);
    run_to_end();
    EXPECT_EQ(count_of("trace "), 1);
    EXPECT_TRUE(tab->_ppf_rows.empty());
    EXPECT_EQ(tab->curve_ppf->data()->size(), 0);
    EXPECT_EQ(count_of("log: Δt "), 0);
    const std::size_t n = tab->_collected.size();
    ASSERT_GT(n, 0u);
    EXPECT_GE(at("log: EPSC/PPF done — " + std::to_string(n) + " points, 0 PPF value(s)"), 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".csv");
    EXPECT_FALSE(fs::exists(files[0].substr(0, files[0].size() - 4) + "_ppf.csv"));
    EXPECT_EQ(split_lines(read_file(files[0])).size(), n + 1);
    ASSERT_GT(tab->_late_total, 0);
    const auto orange = lines_in("orange");
    EXPECT_NE(std::find(orange.begin(), orange.end(), epsc_late_line(tab->_late_total)), orange.end());
    EXPECT_NE(metadata_of(files[0]).find("## Timing\n- **Late ticks (total)**: " + std::to_string(tab->_late_total) +
                                         "\n- **aborted**: false\n"),
              std::string::npos)
        << metadata_of(files[0]);
}

// A pulse pair at one delay: its one PPF value is saved in the PPF file
// beside the points, as a sweep's values are.
TEST_F(EpscWindow, APairAtOneDelaySavesItsOnePpfValueInThePpfFile) {
    run_to_end();
    ASSERT_EQ(tab->_ppf_rows.size(), 1u);
    const std::size_t n = tab->_collected.size();
    EXPECT_GE(at("log: EPSC/PPF done — " + std::to_string(n) + " points, 1 PPF value(s)"), 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    const std::string stem = files[1].substr(0, files[1].size() - 4);
    EXPECT_EQ(files[0], stem + "_ppf.csv");
    const auto ppf = split_lines(read_file(files[0]));
    ASSERT_EQ(ppf.size(), 2u);
    EXPECT_EQ(ppf[0], "delta_t [s],A1 [A],A2 [A],PPF index,late ticks\r");
    EXPECT_EQ(ppf[1].rfind("+1.000000E-01,", 0), 0u) << ppf[1];
    EXPECT_EQ(ppf[1] + "\n", csv_row_text(epsc_ppf_csv_rows(tab->_ppf_rows).at(0)));
}

TEST_F(EpscWindow, AbortMidTraceScoresAndSavesTheCutTraceWithEveryOutputOff) {
    write("le_dur", "20");
    point_hook = [this] {
        if (tab->_collected.size() == 3) win->run_header->btn_abort->click();
    };
    run_to_end();
    EXPECT_EQ(count_of("trace "), 1);
    EXPECT_EQ(count_of("scored"), 1);  // the cut trace is still scored
    EXPECT_GE(tab->_collected.size(), 3u);
    EXPECT_LT(tab->_collected.size(), 400u);
    EXPECT_FALSE(tab->_last_timing.empty());
    const int abort_line = at("log: Abort requested...");
    ASSERT_GE(abort_line, 0);
    EXPECT_LT(abort_line, at("log: EPSC/PPF done — "));
    const auto files = saved();
    ASSERT_FALSE(files.empty());
    const std::string csv = files[files.size() - 2];
    EXPECT_EQ(split_lines(read_file(csv)).size(), tab->_collected.size() + 1);
    EXPECT_NE(metadata_of(csv).find("- **aborted**: true\n"), std::string::npos);
    expect_outputs_off();
}

TEST_F(EpscWindow, ASafetyTripInTheSecondOfThreeDelaysEndsTheRunAfterThatDelay) {
    tab->cb_sweep->setChecked(true);
    write("le_sweep", "50, 100, 150");
    // Armed as the second trace begins: a few readings later the output trips.
    QObject::connect(tab, &MeasurementTab::measurement_started, tab, [this] {
        QObject::connect(tab->epsc_worker(), &EpscPpfThread::run_started, tab,
                         [this](qint64 idx, double, QVector<double>, qint64) {
                             if (idx == 1) sim.trip_after(1, 2);
                         });
    });
    run_to_end();
    EXPECT_EQ(count_of("trace "), 2);
    EXPECT_EQ(count_of("scored"), 2);
    // The trip, then the firmware's own entry for it.
    const auto red = lines_in("red");
    ASSERT_EQ(red.size(), 2u) << (red.empty() ? "" : red.back());
    EXPECT_EQ(red[0].rfind("Output auto-OFF at t=", 0), 0u) << red[0];
    EXPECT_NE(red[1].find("E402,ADC saturation: output off"), std::string::npos) << red[1];
    EXPECT_TRUE(tab->worker()->aborted());
    for (std::size_t k = 0; k < tab->_collected.size(); ++k) EXPECT_NE(tab->_point_at(k).delay, 0.15);
    const auto files = saved();
    ASSERT_GE(files.size(), 2u);
    EXPECT_NE(metadata_of(files[files.size() - 2]).find("- **aborted**: true\n"), std::string::npos);
    expect_outputs_off();
}

// The worker's hold before the first trace wakes on the Abort: a run that
// would wait ten minutes first ends at once, every output off.
TEST_F(EpscWindow, AbortDuringATenMinuteHoldEndsTheRunAtOnce) {
    write("le_wait", "600000");
    tab->rb_3t->setChecked(true);
    info_hook = [this](const QString& text) {
        if (text == "Settling...") win->run_header->btn_abort->click();
    };
    run_to_end();
    EXPECT_EQ(count_of("trace "), 0);
    EXPECT_TRUE(tab->_collected.empty());
    EXPECT_GE(at("log: Abort requested..."), 0);
    EXPECT_GE(at("log: EPSC/PPF done — 0 points, 0 PPF value(s)"), 0);
    EXPECT_TRUE(saved().empty());
    EXPECT_TRUE(tab->worker()->aborted());
    expect_outputs_off();
}

TEST_F(EpscWindow, ARefusedFormLogsOneRedLineAndStartsNothing) {
    struct Case {
        const char* field;
        const char* text;
        std::string line;
    };
    const std::vector<Case> cases{
        {"le_width", "75",
         "EPSC/PPF param error: Pulse width (75 ms) is not a whole number of 50 ms ticks. Nearest legal values: 50 ms "
         "or 100 ms."},
        {"le_dur", "0.2",
         "EPSC/PPF param error: With a 50 ms delay the last pulse ends at 0.250 s, past the 0.2 s measurement time."},
    };
    QSignalSpy started(tab, &MeasurementTab::measurement_started);
    for (const auto& c : cases) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(c.field));
        const QString before = le->text();
        le->setText(QString::fromUtf8(c.text));
        lines.clear();
        ASSERT_TRUE(win->run_header->btn_run->isEnabled());
        win->run_header->btn_run->click();
        const auto red = lines_in("red");
        ASSERT_EQ(red.size(), 1u) << (lines.empty() ? "" : lines.back().first);
        EXPECT_EQ(red[0], c.line);
        EXPECT_FALSE(tab->running());
        EXPECT_TRUE(win->run_header->btn_run->isEnabled());
        le->setText(before);
    }
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(tab->worker(), nullptr);
}

// Written as the remote runner writes them: by object name, the pulsed
// terminal by its item data, the range by its index.
TEST_F(EpscWindow, AThreeTerminalRunWrittenByNamePulsesTheGate) {
    tab->findChild<QRadioButton*>("rb_3t")->setChecked(true);
    auto* pulse_on = tab->findChild<QComboBox*>("cb_pulse_on");
    pulse_on->setCurrentIndex(pulse_on->findData(QStringLiteral("gate")));
    tab->findChild<QComboBox*>("cb_gate_ch")->setCurrentIndex(1);
    tab->findChild<QComboBox*>("cb_range")->setCurrentIndex(2);
    write("le_v_gate", "0.2");
    write("le_n", "1");
    tab->findChild<QCheckBox*>("cb_cc_asym")->setChecked(true);
    write("le_cc_neg", "5E-4");
    sim.clear_commands();
    run_to_end();
    const RunParams& p = tab->params;
    EXPECT_EQ(get_string(p, "pulse_on"), "gate");
    EXPECT_TRUE(get_bool(p, "three_terminal"));
    EXPECT_EQ(get_int(p, "gate_ch"), 2);
    EXPECT_EQ(get_opt_double(p, "range"), 0.001);
    const auto cmds = sim.commands();
    // The gate held at its base, pulsed to the amplitude, back at its base.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), ":SOUR2:VOLT 2.000000E-01"), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), ":SOUR2:VOLT 1.500000E+00"), cmds.end());
    EXPECT_EQ(tab->epsc_worker()->active_drivers().size(), 2u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const std::string md = metadata_of(files[0]);
    EXPECT_NE(md.find("- **Device**: 3-terminal\n- **Read channel**: Ch. A (channel 1)\n"
                      "- **Gate channel**: Ch. B (channel 2)\n- **Pulsed terminal**: gate\n- **Read bias**: 0.1 V\n"
                      "- **Gate base**: 0.2 V\n"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("- **Compliance**: +1.000E-03 / −5.000E-04 A (asymmetric)\n- **Range**: 1E-03 A\n"),
              std::string::npos);
    expect_outputs_off();
}

// Delays of 100, 150 and 200 ms: the PPF plot's Δt axis and both axes of
// the trace plot, at the window's size, each write one notation.
TEST_F(EpscWindow, TheDelayAndCurrentAxesEachWriteOneNotation) {
    tab->cb_sweep->setChecked(true);
    write("le_sweep", "100, 150, 200");
    win->resize(1400, 900);
    run_to_end();
    QCoreApplication::processEvents();
    EXPECT_EQ(plot_notation_faults(tab->plot_ppf), "");
    EXPECT_EQ(plot_notation_faults(tab->plot), "");
}

}  // namespace
