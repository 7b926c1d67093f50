// An LTP/LTD run through the real window: drivers handed out by the
// window's Connect, the fields written by name as the remote runner does,
// Run and Abort pressed in its run header, the curves growing while the run
// goes, the files at the end.
#include <QImage>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <filesystem>
#include <functional>
#include <map>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_mem_ltp.hpp"
#include "gui/window/instrument_session.hpp"
#include "curve_lines.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "plot_checks.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class MemLtpWindow : public TabWindowTest<MemLtpTab, &TamsoApp::mem_ltp_tab> {
protected:
    void SetUp() override {
        sim.set_model(memristor);
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        // A short train whose steps fit their interval: no warning unless a
        // test asks for one.
        write("le_dir", home.str("out"));
        write("sb_pot", 4);
        write("sb_dep", 4);
        write("le_vset", "1.5");
        write("le_vreset", "-1.5");
        write("le_width", "5");
        write("le_settle", "1");
        write("le_interval", "120");
    }
    int at(const std::string& prefix) const { return event_of(prefix); }
    void expect_outputs_off() { outputs_off(); }

    std::shared_ptr<sim::Memristor> memristor = sim::make_memristor();
    MemLtpTab*& ltp = tab;
};

TEST_F(MemLtpWindow, AMemristorRunGrowsItsCurvesLiveAndSavesItsFourFilesBeforeItEnds) {
    write("sb_cycles", 2);
    bool looked = false;
    on_point(6, [&] {
        looked = true;
        EXPECT_TRUE(ltp->running());
        const auto curves = ltp->axis_g->curves();
        ASSERT_EQ(curves.size(), 2u);  // pot and dep
        EXPECT_EQ(curves[0]->name(), "potentiation");
        EXPECT_EQ(curves[1]->name(), "depression");
        EXPECT_EQ(curve_size(curves[0]), 4u);
        EXPECT_EQ(curve_size(curves[1]), 2u);
        EXPECT_EQ(curve_points(curves[1]).at(0).key, 5.0);
        EXPECT_EQ(curves[0]->scatterStyle().size(), dot_size_for(16));
        EXPECT_EQ(ltp->progress->maximum(), 16);
        EXPECT_EQ(ltp->progress->value(), 5);  // this point's progress comes after it
        EXPECT_EQ(ltp->lbl_status->text(), "5 / 16");
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(win->run_header->btn_abort->isEnabled());
        EXPECT_FALSE(ltp->gb_pulse->isEnabled());
        EXPECT_TRUE(ltp->axis_g->checkbox->isEnabled());
    });
    run_to_end();
    ASSERT_TRUE(looked);
    ASSERT_EQ(ltp->_collected.size(), 16u);
    const auto curves = ltp->axis_g->curves();
    ASSERT_EQ(curves.size(), 2u);
    // Each cycle's phase a line of its own: pulses 1-4 and 9-12 blue, 5-8
    // and 13-16 red.
    for (std::size_t k = 0; k < 2; ++k) {
        const auto drawn = curve_lines(curves[k]);
        ASSERT_EQ(drawn.size(), 2u) << k;
        for (std::size_t c = 0; c < 2; ++c) {
            ASSERT_EQ(drawn[c].size(), 4u) << k << " " << c;
            EXPECT_EQ(drawn[c].front().first, static_cast<double>(8 * c + 4 * k + 1)) << k << " " << c;
        }
    }
    EXPECT_EQ(ltp->progress->value(), 16);
    // The memristor moved up with the pot pulses and down with the dep ones.
    EXPECT_GT(ltp->_collected[3].g, ltp->_collected[0].g);
    EXPECT_LT(ltp->_collected[7].g, ltp->_collected[4].g);
    EXPECT_NEAR(ltp->_collected[0].g, ltp->_collected[0].i / 0.1, 1e-12);

    const int started_line =
        at("log: Mem LTP/LTD started — Ch. A, 4 pot + 4 dep pulses × 2 cycles (16 total), 5 ms every 120 ms, I cc "
           "±1.000E-02 A");
    const int started = at("started");
    const int done = at("log: Mem LTP/LTD done — 16 reads");
    const int record = at("log: Saved: ");
    ASSERT_GE(started_line, 0);
    EXPECT_LT(started_line, started);
    EXPECT_LT(started, done);
    EXPECT_LT(done, record);
    EXPECT_EQ(at("finished"), static_cast<int>(events.size()) - 1);
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    // The pulse record, the CSV, the screenshot, under one stem.
    EXPECT_EQ(events[static_cast<std::size_t>(record)], "log: Saved: " + files[0]);
    ASSERT_GT(files[0].size(), std::string(" (16 pulses)").size());
    const std::string record_path = files[0].substr(0, files[0].find("  (16 pulses)"));
    EXPECT_EQ(files[0], record_path + "  (16 pulses)");
    const std::string stem = files[1].substr(0, files[1].size() - 4);
    EXPECT_EQ(record_path, stem + "_pulses.csv");
    EXPECT_EQ(files[2], stem + ".jpg");
    for (const auto& l : lines)
        if (l.first.rfind("Saved: ", 0) == 0) {
            EXPECT_EQ(l.second, "#080");
        }
    // Nothing is warned of, but for pulses that a loaded machine started
    // late: the program says so, as it must, and that is not this test's.
    for (const auto& l : lines)
        if (l.second == "orange") {
            EXPECT_NE(l.first.find(" pulse(s) started late."), std::string::npos) << l.first;
        }

    const auto rows = split_lines(read_file(files[1]));
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows[0], "idx,cycle,phase,V_mon [V],I [A],G [S]\r");
    EXPECT_EQ(rows[1].rfind("0,1,pot,+", 0), 0u);
    EXPECT_EQ(rows[16].rfind("15,2,dep,+", 0), 0u);
    const auto pulses = split_lines(read_file(record_path));
    ASSERT_EQ(pulses.size(), 17u);
    EXPECT_EQ(pulses[0], "idx,label,v_req [V],v2_req [V],width_req [ms],width_act [ms],slot [s],start [s]\r");

    const std::string md = metadata_of(files[1]);
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor — Memristor LTP/LTD\n\nRecorded: ", 0), 0u);
    for (const std::string& item : std::vector<std::string>{"## Measurement\n- **Module**: Memristor LTP/LTD\n- **Device**: 2-terminal\n",
          "- **# cycles**: 2\n- **Total pulses**: 16\n- **Pulse width**: 5 ms\n- **Pulse interval**: 120 ms\n",
          "- **Late pulses**: ", "- **Pulse record**: " + fs::path(record_path).filename().string() + "\n",
          "## Points\n- **Total reads**: 16\n- **aborted**: false\n\n"})
        EXPECT_NE(md.find(item), std::string::npos) << item << md;
    QImage shot(QString::fromStdString(files[2]));
    EXPECT_FALSE(shot.isNull());
    expect_outputs_off();
}

// Three-terminal on the synaptic transistor: the gate train, then the drain train.
TEST_F(MemLtpWindow, AThreeTerminalTrainOnTheGateThenOnTheDrain) {
    sim.set_model(sim::make_synapse(1e-6, 2e-3, 5.0, 1.0));
    write("cb_device", 1);
    write("le_vset", "2");
    write("le_vreset", "-2");
    write("le_gate_v", "0");
    struct Case {
        int target;
        const char* electrode;
    };
    for (const Case& c : std::vector<Case>{{0, "gate"}, {1, "drain"}}) {
        write("cb_pulse_to", c.target);
        lines.clear();
        run_to_end();
        ASSERT_EQ(ltp->_collected.size(), 8u) << c.electrode;
        // Every pulse above the threshold raises the drain's conductance.
        EXPECT_GT(ltp->_collected[0].g, 1e-6) << c.electrode;
        EXPECT_GT(ltp->_collected[7].g, ltp->_collected[0].g) << c.electrode;
        const auto files = saved();
        ASSERT_EQ(files.size(), 3u);
        const std::string md = metadata_of(files[1]);
        EXPECT_NE(md.find("- **Device**: 3-terminal\n- **Channel (drain/read)**: Ch. A (channel 1)\n"
                          "- **Gate channel**: Ch. B (channel 2)\n- **Pulsed electrode**: " +
                          std::string(c.electrode) + "\n- **Gate bias**: 0 V\n"),
                  std::string::npos)
            << md;
        expect_outputs_off();
    }
}

// Two runs in turn, the second smaller: each run's reads are all kept
// packed, every curve draws exactly its own phase of its own cycle of that
// run (none of the first run's), as the saved CSV has them, and still after
// the save, which has let the per-pulse record go once it was written.
TEST_F(MemLtpWindow, EachRunsCurvesDrawItsOwnReadsAsSavedAndThePulseRowsGoAfterTheSave) {
    struct Run {
        int pot, dep, cycles;
    };
    for (const Run& run : {Run{3, 2, 2}, Run{2, 1, 1}}) {
        lines.clear();
        write("sb_pot", run.pot);
        write("sb_dep", run.dep);
        write("sb_cycles", run.cycles);
        run_to_end();
        const auto n = static_cast<std::size_t>((run.pot + run.dep) * run.cycles);
        ASSERT_EQ(ltp->_collected.size(), n);
        EXPECT_EQ(ltp->_collected.whole_count(), 0u);
        const auto files = saved();
        ASSERT_EQ(files.size(), 3u);
        const auto rows = split_lines(read_file(files[1]));
        ASSERT_EQ(rows.size(), n + 1);
        // Per phase a line a cycle.
        std::map<std::string, std::vector<CurveLine>> want;
        for (std::size_t k = 0; k < n; ++k) {
            const MemLtpRead r = ltp->_collected[k];
            EXPECT_EQ(rows[k + 1] + "\n", csv_row_text(mem_ltp_csv_row(r))) << k;
            auto& lines = want[r.phase.str()];
            if (lines.size() < static_cast<std::size_t>(r.cycle)) lines.emplace_back();
            lines.back().emplace_back(static_cast<double>(r.idx + 1), r.g);
        }
        ASSERT_EQ(want.size(), 2u);
        ASSERT_EQ(ltp->axis_g->curves().size(), want.size());
        for (const auto& [phase, lines] : want) {
            EXPECT_EQ(lines.size(), static_cast<std::size_t>(run.cycles)) << phase;
            const auto it = ltp->_curves.find(phase);
            ASSERT_NE(it, ltp->_curves.end()) << phase;
            EXPECT_EQ(curve_lines(it->second.item), lines) << phase;
        }
        const auto* w = qobject_cast<PulseEngineThread*>(ltp->worker());
        ASSERT_TRUE(w && w->pulse_report);
        EXPECT_TRUE(w->pulse_report->steps.empty());
        // files[0] is "<path>  (<n> pulses)".
        EXPECT_EQ(files[0], files[1].substr(0, files[1].size() - 4) + "_pulses.csv  (" + std::to_string(n) + " pulses)");
        EXPECT_EQ(split_lines(read_file(files[1].substr(0, files[1].size() - 4) + "_pulses.csv")).size(), n + 1);
    }
}

TEST_F(MemLtpWindow, AbortFromTheHeaderSavesTheReadsSoFar) {
    write("sb_pot", 50);
    write("sb_dep", 50);
    on_point(3, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    const auto n = ltp->_collected.size();
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 100u);
    const int abort_line = at("log: Abort requested...");
    ASSERT_GE(abort_line, 0);
    EXPECT_GT(at("log: Mem LTP/LTD done — " + std::to_string(n) + " reads"), abort_line);
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(split_lines(read_file(files[1])).size(), n + 1);
    EXPECT_NE(metadata_of(files[1]).find("- **Total reads**: " + std::to_string(n) + "\n- **aborted**: true\n"),
              std::string::npos);
    expect_outputs_off();
}

// The worker's wait for the next pulse wakes on the Abort: a train with ten
// minutes between its pulses ends long before its second one.
TEST_F(MemLtpWindow, AbortDuringATenMinuteIntervalEndsTheTrainWithEveryOutputOff) {
    write("le_interval", "600000");
    write("cb_device", 1);
    write("cb_pulse_to", 1);
    write("le_gate_v", "0.5");
    on_point(1, [&] { win->run_header->btn_abort->click(); });
    run_to_end();
    ASSERT_EQ(ltp->_collected.size(), 1u);
    EXPECT_GE(at("log: Abort requested..."), 0);
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    const std::string md = metadata_of(files[1]);
    EXPECT_NE(md.find("- **Interval achieved**: —\n- **Late pulses**: 0 of 1\n"), std::string::npos) << md;
    EXPECT_NE(md.find("- **Pulse interval**: 600000 ms\n"), std::string::npos) << md;
    EXPECT_NE(md.find("- **Total reads**: 1\n- **aborted**: true\n"), std::string::npos);
    expect_outputs_off();
}

// The end of a run applies the drivers held then: a Disconnect during the
// run has handed out none, so Run stays disabled.
TEST_F(MemLtpWindow, ARunEndedByADisconnectLeavesRunDisabled) {
    write("sb_pot", 50);
    write("le_interval", "200");
    on_point(2, [&] { QTimer::singleShot(0, win.get(), [this] { win->connection->btn_connect->click(); }); });
    run_to_end();
    EXPECT_FALSE(win->session);
    EXPECT_GE(at("log: Stopping the running measurement before disconnecting"), 0);
    EXPECT_FALSE(ltp->btn_run->isEnabled());
    EXPECT_FALSE(win->run_header->btn_run->isEnabled());
    for (QWidget* w : {(QWidget*)ltp->gb_pulse, (QWidget*)ltp->gb_read, (QWidget*)ltp->gb_sense, (QWidget*)ltp->gb_save})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_FALSE(sim.channel(1).output_on);
    session.reset();
}

// The interval warning before the run, the pace line after the train and
// before the done line.
TEST_F(MemLtpWindow, LatePulsesGiveOnePaceLineBeforeTheDoneLine) {
    // Each step needs its 20 ms settle: a 10 ms interval cannot hold it.
    write("le_width", "10");
    write("le_settle", "20");
    write("le_interval", "10");
    run_to_end();
    const int warning = at("log: ⚠ Pulse interval 10 ms cannot hold one step: 10 ms pulse + 20 ms settle + about ");
    const int started = at("started");
    const int pace = at("log: ⚠ 7 pulse(s) started late. Requested 10 ms between pulses, achieved ");
    const int done = at("log: Mem LTP/LTD done — 8 reads");
    ASSERT_GE(warning, 0);
    EXPECT_LT(warning, started);
    ASSERT_GE(pace, 0);
    EXPECT_LT(pace, done);
    int paces = 0;
    for (const auto& l : lines) paces += l.first.find("pulse(s) started late") != std::string::npos;
    EXPECT_EQ(paces, 1);
    EXPECT_NE(metadata_of(saved()[1]).find("- **Late pulses**: 7 of 8\n"), std::string::npos);
}

TEST_F(MemLtpWindow, RefusalsLogOneRedLineStartNothingAndKeepThePreviousRun) {
    run_to_end();
    const auto curves = ltp->axis_g->curves();
    ASSERT_EQ(curves.size(), 2u);
    struct Case {
        std::function<void()> set;
        const char* line;
    };
    const std::vector<Case> cases{
        {[&] { write("le_vset", ""); }, "Mem LTP param error: V_set is empty"},
        {[&] { write("le_vset", "1.5"); write("sb_pot", 0); write("sb_dep", 0); },
         "Mem LTP param error: At least one pulse required"},
        {[&] { write("sb_pot", 4); write("cb_device", 1); write("cb_gate", 0); },
         "Mem LTP param error: Drain and gate are the same channel - a 3-terminal measurement needs one channel on "
         "each electrode"},
        {[&] { write("cb_gate", 1); write("le_dir", "/proc/no_such_folder"); },
         nullptr},  // the save folder: a refusal of the base
    };
    QSignalSpy started(ltp, &MeasurementTab::measurement_started);
    for (const auto& c : cases) {
        c.set();
        lines.clear();
        win->run_header->btn_run->click();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].second, "red");
        if (c.line) {
            EXPECT_EQ(lines[0].first, c.line);
        }
        EXPECT_EQ(started.count(), 0);
        EXPECT_EQ(ltp->axis_g->curves(), curves);
        EXPECT_EQ(ltp->_collected.size(), 8u);
        EXPECT_TRUE(ltp->btn_run->isEnabled());
    }
}

// A per-pulse record that cannot be written costs one orange line and the
// save goes on; metadata that cannot be written is one red line, the CSV
// already on disk still announced.
TEST_F(MemLtpWindow, ARecordOrMetadataThatCannotBeWrittenKeepsTheCsv) {
    {
        // Room for the CSV of 8 reads, not for the record or the metadata.
        FileSizeLimit limit(600);
        run_to_end();
    }
    std::vector<std::string> tail;
    for (const auto& l : lines)
        if (l.first.rfind("Pulse record save failed: ", 0) == 0 || l.first.rfind("MD save failed: ", 0) == 0 ||
            l.first.rfind("Saved: ", 0) == 0)
            tail.push_back(l.second + " " + l.first.substr(0, l.first.find(':')));
    EXPECT_EQ(tail, (std::vector<std::string>{"orange Pulse record save failed", "red MD save failed", "#080 Saved"}));
    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), 9u);
    const std::string stem = files[0].substr(0, files[0].size() - 4);
    EXPECT_FALSE(fs::exists(stem + "_pulses.csv"));
    EXPECT_FALSE(fs::exists(stem + ".md"));
    EXPECT_FALSE(fs::exists(stem + ".jpg"));
}

TEST_F(MemLtpWindow, AutoSaveOffWritesNoFile) {
    ltp->cb_autosave->setChecked(false);
    run_to_end();
    EXPECT_EQ(ltp->_collected.size(), 8u);
    EXPECT_TRUE(saved().empty());
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

// The conductance plot at the window's size, linear and log: each axis
// writes its labels in one notation.
TEST_F(MemLtpWindow, TheConductancePlotsAxesEachWriteOneNotation) {
    win->resize(1400, 900);
    run_to_end();
    QCoreApplication::processEvents();
    EXPECT_EQ(notation_faults_both_ways(tab->axis_g), "");
}

// 10 + 10 pulses at ±2.0 V through the window: the conductance's log axis
// has at least three labels reaching the pot and dep reads, evenly apart
// in one form, and its linear axis shares one exponent; so at the sizes a
// plot takes on screen and off it.
TEST_F(MemLtpWindow, TheConductanceAxesReadAtAGlanceAfterTwentyPulsesAtTwoVolts) {
    write("sb_pot", 10);
    write("sb_dep", 10);
    write("le_vset", "2.0");
    write("le_vreset", "-2.0");
    win->resize(1400, 900);
    run_to_end();
    QCoreApplication::processEvents();
    EXPECT_EQ(glance_faults(tab->axis_g), "");
}

}  // namespace
