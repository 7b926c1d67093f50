// A FET transfer run through the real window against the simulated
// transistor: the drivers handed out by the window's Connect, the fields
// written by name as the remote runner writes them, Run and Abort pressed in
// the run header; the live curves, the order of what the run reports, its
// refusals and its files.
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
#include "gui/tabs/module_fet_transfer.hpp"
#include "fet_curve_check.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// The simulated transistor, whose drain readings at a gate voltage at or
// above `hold_v` wait until released, so that a run cannot end before the
// test's abort is in.
class HeldFet : public sim::DeviceModel {
public:
    explicit HeldFet(double hold_v) : hold_v_(hold_v) {}
    // Only a channel 1 reading can wait; the gate channel's readings pass straight through. The
    // lock's scope ends before the inner model is asked, so the current itself is computed without
    // holding the mutex.
    double current(int ch, double v1, double v2) override {
        if (ch == 1 && v2 >= hold_v_) {
            std::unique_lock<std::mutex> lk(m_);
            // The predicate is tested before sleeping and after each wake-up, so a release that
            // came earlier is seen at once and a spurious wake-up does not end the wait. After
            // five seconds the reading goes on unreleased, which keeps a failing test from
            // hanging.
            cv_.wait_for(lk, std::chrono::seconds(5), [&] { return released_; });
        }
        return fet_->current(ch, v1, v2);
    }
    // One call is enough for the whole test: the flag is not set back, so later readings above the
    // threshold do not wait.
    void release() {
        {
            // The flag changes under the mutex so that a reader cannot test it, find it false and
            // then go to sleep just after the notification has passed.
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
    // Guarded by m_.
    bool released_ = false;
};

class TransferWindow : public TabWindowTest<FETTransferTab, &TamsoApp::fet_transfer_tab> {
protected:
    // GoogleTest runs the constructor before SetUp, so both settings are in place when the base
    // class builds the window.
    TransferWindow() {
        window_size = QSize(1200, 900);
        run_must_start = true;
    }
    void SetUp() override {
        sim.set_model(sim::make_fet());
        // A fatal failure inside the base SetUp returns from that function alone. The macro
        // carries it out to here, before win is dereferenced on the next line.
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        ASSERT_TRUE(win->driver[1]);
        // Three drain biases of six gate points each, no waiting.
        write("le_dir", home.qstr("out"));
        set_defaults();
        // Cleared last, so that nothing logged while connecting or filling the form counts in a
        // test's search of the lines.
        lines.clear();
    }

    // A widget found by the name the remote runner writes it under (the Save
    // box sits in the window's header, still the tab's member).
    template <class W>
    W* named(const char* name) {
        auto* w = fet->findChild<W*>(QString::fromLatin1(name));
        if (!w) w = fet->gb_save->findChild<W*>(QString::fromLatin1(name));
        // A fatal assertion cannot be used in a function that returns a value, so a missing widget
        // is recorded here and null goes back. The three writers below skip a null, and the test
        // fails without crashing there.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void write(const char* name, const QString& text) {
        if (auto* le = named<QLineEdit>(name)) le->setText(text);
    }
    void check(const char* name, bool on) {
        if (auto* b = named<QAbstractButton>(name)) b->setChecked(on);
    }
    void select(const char* name, int index) {
        if (auto* cb = named<QComboBox>(name)) cb->setCurrentIndex(index);
    }
    // The fixture's run, written field by field as the remote runner does.
    void set_defaults() {
        // Index 0 is Ch. A and index 1 is Ch. B. The refusal test calls this function again before
        // each case, so a field that a case changes has to be written back here or put out of use,
        // as rb_vds_list does for the bias range fields.
        select("cb_drain", 0);
        select("cb_gate", 1);
        check("rb_single", true);
        // 0 to 0.5 V in steps of 0.1 V gives six gate points, both ends included; with the three
        // biases below, a run has 3 × 6 = 18 points. Many expected counts in the tests rest on
        // these values.
        write("le_vgs_start", "0");
        write("le_vgs_stop", "0.5");
        write("le_vgs_step", "0.1");
        check("rb_vds_list", true);
        write("le_vds", "0.5, 1, 2");
        write("le_settle", "0");
        write("le_wait", "0");
        write("le_drain_cc", "1E-2");
        check("cb_drain_asym", false);
        // The negative limit is filled in even while its box is off, so a test that ticks the box
        // starts from a known value.
        write("le_drain_cc_neg", "1E-2");
        write("le_gate_cc", "1E-2");
        check("cb_gate_asym", false);
        write("le_gate_cc_neg", "1E-2");
        select("cb_range", 0);
        check("cb_autosave", true);
        auto* sampling = named<SamplingControls>("sampling");
        sampling->set_nplc(1);
        sampling->set_autozero(true);
    }
    std::vector<std::string> red() const { return lines_in("red"); }
    bool outputs_off() { return both_outputs_off(); }

    // A reference to the base's pointer, not a copy: it is bound at construction, before SetUp has
    // run, and still follows whatever the base stores in tab later.
    FETTransferTab*& fet = tab;
};

TEST_F(TransferWindow, ARunDrawsOnePairPerDrainBiasLiveAndSavesItsFiles) {
    std::vector<std::string> problems;
    // Counts the calls of the hook. Without it, a hook that was not called at all would leave
    // problems empty and the test would pass.
    std::size_t looked = 0;
    on_each_point([&](std::size_t n) {
        ++looked;
        // Every point so far is on the curves, one Ids and one Igs curve per
        // bias begun, the bias's own points in each, one pen on both panes.
        const std::size_t bias = (n - 1) / 6;
        // With six points a bias, point 6 gives (6 - 1) / 6 = 0 and point 7 gives 1, so the second
        // pair of curves must exist from point 7 on.
        if (fet->_items.size() != bias + 1) problems.push_back("curves at point " + std::to_string(n));
        std::size_t drawn = 0;
        for (std::size_t s = 0; s < fet->_items.size(); ++s) {
            // A finished bias has all six points and the current one has the rest: at point 8,
            // bias 0 wants 6 and bias 1 wants 8 - 6 = 2.
            const std::size_t want = s < bias ? 6 : n - 6 * bias;
            const auto [ids, ig] = fet->_items[s];
            if (curve_size(ids) != want || curve_size(ig) != want)
                problems.push_back("bias " + std::to_string(s) + " at point " + std::to_string(n));
            if (ids->pen() != ig->pen()) problems.push_back("pens of bias " + std::to_string(s));
            drawn += curve_size(ids);
        }
        if (drawn != n) problems.push_back("drawn " + std::to_string(drawn) + " of " + std::to_string(n));
        // The bar and the status follow the points reported before this one.
        if (n > 1 && (fet->progress->value() != static_cast<int>(n - 1) || fet->progress->maximum() != 18 ||
                      fet->lbl_status->text() != QString("%1 / 18").arg(n - 1)))
            problems.push_back("progress at point " + std::to_string(n));
        // During a run the drain settings are locked while Abort and the log toggle stay usable,
        // as the toggle changes the drawing and not the measurement.
        if (!fet->running() || fet->gb_drain->isEnabled() || !win->run_header->btn_abort->isEnabled() ||
            !fet->cb_log_id->isEnabled())
            problems.push_back("form at point " + std::to_string(n));
    });
    run_to_end();
    EXPECT_EQ(looked, 18u);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty vector. The checks on red() rely on the same thing.
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(fet->_collected.size(), 18u);
    ASSERT_EQ(fet->_items.size(), 3u);
    const QStringList names{"Vds=0.5 V", "Vds=1 V", "Vds=2 V"};
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(fet->_items[static_cast<std::size_t>(s)].first->name(), names[s]);
        EXPECT_EQ(fet->_items[static_cast<std::size_t>(s)].second->name(), names[s]);
    }
    EXPECT_NE(fet->_items[0].first->pen().color(), fet->_items[1].first->pen().color());
    EXPECT_EQ(fet->progress->value(), 18);
    EXPECT_EQ(fet->lbl_status->text(), "Idle");
    EXPECT_TRUE(outputs_off());
    EXPECT_TRUE(red().empty()) << red().front();

    // The files, each announced before the tab's end.
    const int done = index_of("FET transfer done — 18 points");
    // A line that is not found gives -1, which must stop the test here, before the value is used
    // as an index.
    ASSERT_GE(done, 0);
    const auto files = saved();
    // The list holds the CSV and the picture. The .md file beside them is not in it and is found
    // further down by swapping the extension.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(lines[static_cast<std::size_t>(done) + 1].first, "Saved: " + files[0]);
    EXPECT_EQ(lines[static_cast<std::size_t>(done) + 1].second, "#080");
    EXPECT_EQ(lines.back().first, "Saved: " + files[1]);
    const fs::path csv = files[0];
    EXPECT_EQ(csv.parent_path(), home.path() / "out");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same idiom is used throughout these tests.
    EXPECT_EQ(csv.filename().string().rfind("fet_transfer_", 0), 0u);
    EXPECT_EQ(fs::path(files[1]), fs::path(csv).replace_extension(".jpg"));

    const auto rows = split_lines(read_file(csv));
    ASSERT_EQ(rows.size(), 19u);
    // Lines in the file end in CR LF. The splitting takes the LF, so the CR is still on each row,
    // here and in the pattern below.
    EXPECT_EQ(rows[0], "Vds_set [V],Vds_mon [V],Vgs_set [V],Vgs_mon [V],Ids [A],Ig [A]\r");
    const std::regex row(R"(([+-]\d\.\d{6}E[+-]\d{2},){5}[+-]\d\.\d{6}E[+-]\d{2}\r)");
    for (std::size_t k = 1; k < rows.size(); ++k) {
        EXPECT_TRUE(std::regex_match(rows[k], row)) << rows[k];
        // Row 0 is the header, so row k belongs to point k - 1. The LF lost in splitting is put
        // back before comparing with the text the writer's own function gives.
        EXPECT_EQ(rows[k] + "\n", csv_row_text(fet_transfer_csv_row(fet->_collected[k - 1])));
    }
    // Bias by bias, each gate sweep in order.
    EXPECT_EQ(rows[1].rfind("+5.000000E-01,", 0), 0u);
    // Row 7 is the first after the header and the six rows of 0.5 V; row 18 is the last of 2 V.
    EXPECT_EQ(rows[7].rfind("+1.000000E+00,", 0), 0u);
    EXPECT_EQ(rows[18].rfind("+2.000000E+00,", 0), 0u);
    EXPECT_NE(rows[18].find(",+5.000000E-01,"), std::string::npos);

    const std::string md = read_file(fs::path(csv).replace_extension(".md"));
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor — FET transfer\n\nRecorded: ", 0), 0u);
    // The sections are compared as one text, so a line added, moved or reworded in the tab's
    // metadata has to be changed here too. Both compliances print as ± because the asymmetric
    // boxes are off.
    EXPECT_EQ(tab_sections(md),
              "## Measurement\n- **Module**: FET transfer\n- **Drain**: Ch. A (channel 1)\n"
              "- **Gate**: Ch. B (channel 2)\n- **Sweep type**: single\n- **Vgs start**: 0.0 V\n"
              "- **Vgs stop**: 0.5 V\n- **Vgs step**: 0.1 V\n- **Vds values**: [0.5, 1.0, 2.0]\n"
              "- **Vds source**: list\n- **Wait per Vds**: 0 ms\n- **Settle/point**: 0 ms\n\n"
              "## Sense\n- **Drain compliance**: ±1.000E-02 A\n- **Gate compliance**: ±1.000E-02 A\n"
              "- **Range**: AUTO\n- **NPLC**: 1.0\n- **ADC autozero**: on\n\n"
              "## Points\n- **Total collected**: 18\n- **aborted**: false\n"
              "- **Voltage reached**: all points reached their commanded voltage\n\n");
    // Only the key is checked; its value is left free.
    EXPECT_NE(md.find("## Environment\n- **temp_start_C**: "), std::string::npos);

    QImage shot(QString::fromStdString(files[1]));
    // QImage gives a null image when the file is absent or cannot be decoded, so this shows that
    // the picture is really readable.
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), win->size());
}

// Each drain bias's curves show its own rows through a run and after its
// save, folded as each toggle draws; a second, longer run's curves show its
// rows alone, none of the first run's.
TEST_F(TransferWindow, EachDrainBiasShowsItsRowsAndASecondRunItsOwnAlone) {
    run_to_end();
    ASSERT_EQ(fet->_collected.size(), 18u);
    ASSERT_EQ(fet->_items.size(), 3u);
    // The last argument goes with cb_x_vset: true here, and false in the calls that follow its
    // being unchecked.
    for (const std::string& m : fet_curve_mismatches(*fet, fet->_collected, true)) ADD_FAILURE() << m;
    ASSERT_EQ(saved().size(), 2u);

    fet->cb_x_vset->setChecked(false);
    write("le_vds", "2, 0.25");
    write("le_vgs_step", "0.001");
    run_to_end();
    // 0.5 V in steps of 0.001 V is 500 steps, so 501 points, and two biases make 1002.
    ASSERT_EQ(fet->_collected.size(), 1002u);
    // Two pairs and not five: the first run's three must be gone.
    ASSERT_EQ(fet->_items.size(), 2u);
    EXPECT_EQ(fet->_items[1].first->name(), "Vds=0.25 V");
    for (const auto& [ids, ig] : fet->_items) EXPECT_EQ(curve_size(ids), 501u);
    for (const std::string& m : fet_curve_mismatches(*fet, fet->_collected, false)) ADD_FAILURE() << m;
    for (QCheckBox* box : {fet->cb_log_id, fet->cb_log_ig}) {
        // The first box is not clicked back, so the second pass checks the curves with both
        // toggles changed. click() goes through the button as a user's press does.
        box->click();
        for (const std::string& m : fet_curve_mismatches(*fet, fet->_collected, false)) ADD_FAILURE() << m;
    }
    EXPECT_TRUE(red().empty()) << red().front();
}

TEST_F(TransferWindow, WhatARunReportsComesInItsOrder) {
    fet->sampling->set_nplc(0.5);
    check("rb_double", true);
    write("le_vgs_stop", "0.1");  // four gate points a bias, out and back
    write("le_vds", "1, 2");
    check("cb_gate_asym", true);
    write("le_gate_cc_neg", "5E-3");
    std::vector<std::string> events;
    // Calling kept hands each line on, so the hook records it without taking it away from the log.
    const auto id = win->log->interpose([&](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        events.push_back("log[" + c.toStdString() + "] " + t.toStdString());
        kept(t, c);
    });
    // Kept so that the worker found in the started signal can be told from one left by an earlier
    // run.
    MeasurementThread* previous = fet->worker();
    bool unstarted = false;
    QObject::connect(fet, &MeasurementTab::measurement_started, fet, [&] {
        events.push_back("measurement_started");
        MeasurementThread* w = fet->worker();
        // Neither running nor finished means the thread exists but has not begun, so the
        // connection made just below cannot miss a point.
        unstarted = w && w != previous && !w->isRunning() && !w->isFinished() &&
                    get_double_list(w->params, "vds_list") == std::vector<double>{1, 2};
        QObject::connect(w, &MeasurementThread::point_ready, fet, [&](const PointRecord& pt) {
            events.push_back("point " + std::to_string(pt["vds_idx"].get<int>()) + " " +
                             fmt_g(pt["vgs_set"].get<double>()));
        });
    });
    QObject::connect(fet, &MeasurementTab::measurement_finished, fet, [&] { events.push_back("measurement_finished"); });
    run_to_end();
    // The hook holds a reference to the local events, so it must be gone before this function
    // returns.
    win->log->withdraw(id);
    EXPECT_TRUE(unstarted);
    std::vector<std::string> kinds;
    // Saved lines lose their path and the NPLC warning its long text. Apart from the dropped
    // information lines, every other event is kept word for word, so an unexpected error line
    // breaks the comparison below.
    for (const auto& e : events) {
        if (e.rfind("log[#080] Saved: ", 0) == 0) kinds.push_back("saved");
        else if (e.rfind("log[orange] NPLC=0.5 is a partial mains cycle", 0) == 0) kinds.push_back("warning");
        else if (e.rfind("log[#06c] ", 0) == 0) continue;  // information lines of the run, wherever they fall
        else kinds.push_back(e);
    }
    // The double sweep measures its turning point twice: 0, 0.1, 0.1, 0. The minus in the gate
    // compliance is the typographic sign, not a hyphen, and has to stay so to match.
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "warning",
                         "log[] FET transfer started — Drain Ch. A, Gate Ch. B, 2 Vds step(s), I cc D ±1.000E-02 A, "
                         "G +1.000E-02/−5.000E-03 A",
                         "measurement_started", "point 0 0", "point 0 0.1", "point 0 0.1", "point 0 0", "point 1 0",
                         "point 1 0.1", "point 1 0.1", "point 1 0", "log[] FET transfer done — 8 points", "saved",
                         "saved", "measurement_finished"}));
    EXPECT_EQ(fet->progress->maximum(), 8);
    EXPECT_EQ(fet->progress->value(), 8);
}

TEST_F(TransferWindow, AbortFromTheHeaderEndsTheRunWithEveryOutputOffAndItsPointsSaved) {
    // The run waits at Vgs 0.3 V of the first bias until the abort is in.
    auto held = std::make_shared<HeldFet>(0.3);
    // The test keeps its own pointer to the model, since it must call release() on it during the
    // run.
    sim.set_model(held);
    std::string during;
    on_each_point([&](std::size_t n) {
        // The gate points are 0, 0.1, 0.2 and 0.3 V, so point 3 is the last one before the held
        // drain reading.
        if (n != 3) return;
        // Still going: the curve grows while the run runs.
        if (!fet->running() || fet->_items.size() != 1 || curve_size(fet->_items[0].first) != 3)
            during = "not live at point 3";
        // Abort goes in before the release. The other way round, the worker could take more
        // points, or even finish, before the request reached it.
        win->run_header->btn_abort->click();
        held->release();
    });
    run_to_end();
    EXPECT_EQ(during, "");
    const auto n = fet->_collected.size();
    // A range and not a fixed count, because the reading held at the time of the abort may or may
    // not still become a point.
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 18u);
    const int abort_line = index_of("Abort requested...");
    const int done = index_of("FET transfer done — " + std::to_string(n) + " points");
    ASSERT_GE(abort_line, 0);
    EXPECT_EQ(lines[static_cast<std::size_t>(abort_line)].second, "");
    EXPECT_GT(done, abort_line);
    EXPECT_TRUE(outputs_off());
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    // One header row and one row for each point taken.
    EXPECT_EQ(split_lines(read_file(files[0])).size(), n + 1);
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
    // Every bias asked for is listed, not only those measured.
    EXPECT_NE(md.find("- **Vds values**: [0.5, 1.0, 2.0]\n"), std::string::npos);
}

// The wait after a drain step may be ten minutes: an Abort during it ends
// the run at once, every output off.
TEST_F(TransferWindow, AbortDuringATenMinuteWaitEndsTheRun) {
    write("le_vds", "2, 3");
    write("le_wait", "600000");
    // Set up before Run is pressed, so the signal cannot come unseen.
    QSignalSpy finished(fet, &MeasurementTab::measurement_finished);
    // Run is pressed directly because this abort falls in the first wait, before any point is
    // reported that a hook could act on.
    win->run_header->btn_run->click();
    ASSERT_TRUE(fet->running());
    // The drain is at its first bias: the wait has begun.
    ASSERT_TRUE(sim.wait_for_command(":SOUR1:VOLT " + fmt_e6(2.0), 30));
    win->run_header->btn_abort->click();
    // Far less than the wait; the bound only keeps a failure from hanging.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 30000));
    EXPECT_GE(index_of("Abort requested..."), 0);
    EXPECT_GE(index_of("FET transfer done — 0 points"), 0);
    EXPECT_TRUE(fet->worker()->aborted());
    EXPECT_TRUE(outputs_off());
    EXPECT_TRUE(saved().empty());
    // With no point taken, not even the save folder is created.
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

TEST_F(TransferWindow, RefusalsStartNothingAndKeepThePreviousRun) {
    // A complete run comes first, so that there are a worker, points and curves for the refusals
    // to leave alone.
    run_to_end();
    MeasurementThread* previous = fet->worker();
    const auto collected = fet->_collected.size();
    const auto first_curve = fet->_items[0].first;
    QSignalSpy started(fet, &MeasurementTab::measurement_started);
    // set changes the default form into the refused one; logged is the complete list of lines
    // expected, each with its colour.
    struct Case {
        const char* what;
        std::function<void()> set;
        std::vector<std::pair<std::string, std::string>> logged;
    };
    const std::vector<Case> cases{
        {"a blank field", [&] { write("le_vgs_start", ""); }, {{"FET transfer param error: Vgs start is empty", "red"}}},
        {"an unusable list", [&] { write("le_vds", "1, x"); },
         {{"FET transfer param error: Vds values value 2: 'x' is not a number", "red"}}},
        {"a bias range over its bound",
         [&] {
             // 0 to 3 V by 0.01 V is 300 steps and so 301 biases, over the limit of 201.
             check("rb_vds_range", true);
             write("le_vds_start", "0");
             write("le_vds_stop", "3");
             write("le_vds_step", "0.01");
         },
         {{"FET transfer param error: Vds start/stop/step gives 301 steps, over the 201 limit. Each step is a whole "
           "sweep of the other axis -- widen the step or narrow the span.",
           "red"}}},
        {"a gate sweep over the bound",
         [&] {
             // A span of 160 V divided by 1e-5 V is 16000000 steps, plus one for the first point.
             write("le_vgs_start", "-80");
             write("le_vgs_stop", "80");
             write("le_vgs_step", "1e-5");
         },
         {{"FET transfer param error: Vgs start/stop/step gives 16000001 points per sweep, over the limit of 1000000 "
           "points per sweep -- widen the step or narrow the span.",
           "red"}}},
        {"drain and gate on one channel, after the warnings",
         [&] {
             // These two values are accepted with an orange warning each; it is the gate on index
             // 0, the drain's own channel, that refuses the run. The channels are thus compared
             // after the fields have been read.
             write("le_drain_cc", "5e-4");
             fet->sampling->set_nplc(0.1);
             select("cb_gate", 0);
         },
         {{"Drain compliance=0.0005 A is below ~0.001 A; on this board the 400Ω effective shunt is noise-limited "
           "there, so the clamp may be inaccurate/unstable",
           "orange"},
          {"NPLC=0.1 is a partial mains cycle: hum is not rejected and appears as a phase-dependent OFFSET, not as "
           "extra noise. Use NPLC 1 or more unless you are tracking a transient.",
           "orange"},
          {"Drain and Gate must be different channels.", "red"}}},
        {"a bad field and one channel: only the field",
         [&] {
             // The zero compliance fails while the fields are read, so the clash of channels, also
             // present, is not reported.
             write("le_gate_cc", "0");
             select("cb_drain", 1);
             select("cb_gate", 1);
         },
         {{"FET transfer param error: Gate I cc=0 A must be positive", "red"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: defaults first, to undo the previous case, then this case's change,
        // then an empty log, so that only the press of Run is recorded.
        set_defaults();
        c.set();
        lines.clear();
        win->run_header->btn_run->click();
        // Compares the whole list, so an extra line fails as surely as a missing one.
        EXPECT_EQ(lines, c.logged);
        EXPECT_FALSE(fet->running());
        // The same worker, point count and first curve as before show that a refusal neither made
        // a new thread nor cleared the previous run.
        EXPECT_EQ(fet->worker(), previous);
        EXPECT_EQ(fet->_collected.size(), collected);
        ASSERT_EQ(fet->_items.size(), 3u);
        EXPECT_EQ(fet->_items[0].first, first_curve);
        EXPECT_EQ(curve_size(fet->_items[0].first), 6u);
        EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    }
    // One spy covers all the cases together.
    EXPECT_EQ(started.count(), 0);
}

TEST_F(TransferWindow, AMissingReadingEndsTheRunWithItsErrorAndItsPointsSaved) {
    sim.trip_after(1, 10);
    run_to_end();
    const auto errors = red();
    ASSERT_FALSE(errors.empty());
    // Only the beginning is compared, which leaves open the bias at which the output went off.
    EXPECT_EQ(errors[0].rfind("FET transfer error:\nOutput auto-OFF at Vds=", 0), 0u) << errors[0];
    const auto n = fet->_collected.size();
    // The trip has to fall inside the run: at least one point before it, so that there is
    // something to save, and fewer than all 18.
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, 18u);
    // A run ended by an error counts as aborted too, both in the worker and in the metadata.
    EXPECT_TRUE(fet->worker()->aborted());
    EXPECT_TRUE(outputs_off());
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), n + 1);
    const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
}

TEST_F(TransferWindow, NoFileWithAutoSaveOffOrWithoutAPoint) {
    check("cb_autosave", false);
    // The end of the run is put among the log lines, so its place relative to them can be checked:
    // it must directly follow the done line, with no Saved line between.
    QObject::connect(fet, &MeasurementTab::measurement_finished, fet, [&] { lines.push_back({"finished", ""}); });
    run_to_end();
    EXPECT_EQ(fet->_collected.size(), 18u);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].first, "FET transfer done — 18 points");
    EXPECT_EQ(lines.back().first, "finished");
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));

    // Aborted before its first point: nothing to save.
    check("cb_autosave", true);
    lines.clear();
    // The started signal comes before the worker's thread is running, so the abort is already
    // requested when the thread begins.
    QObject::connect(fet, &MeasurementTab::measurement_started, fet, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    EXPECT_GE(index_of("Abort requested..."), 0);
    EXPECT_GE(index_of("FET transfer done — 0 points"), 0);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
    EXPECT_TRUE(outputs_off());
}

}  // namespace
