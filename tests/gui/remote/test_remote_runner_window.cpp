// Remote runs through the real window and its tabs, against the simulated
// instrument: the runner started and aborted directly (as the endpoint does
// on the window's thread), the registry followed, and the bench status.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/remote/remote_runner.hpp"
#include "gui/remote/remote_window_bench.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "remote/remote_tools.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;
namespace fs = std::filesystem;

namespace {

class RemoteRunnerWindow : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {
protected:
    void SetUp() override {
        start_env();
        ASSERT_NO_FATAL_FAILURE(build(home));
        runner = std::make_unique<RemoteRunner>(*win, reg);
        bench = std::make_unique<RemoteWindowBench>(*win, *runner, reg, [this] { return limits; });
        show();
    }
    void connect_sim() { ASSERT_NO_FATAL_FAILURE(connect()); }
    void TearDown() override {
        if (win) wait_idle(tab_left_running);
        bench.reset();
        runner.reset();
        shut(true);
        TabWindowTest::TearDown();
    }
    static Prepared iv_request(double v_stop = 0.3, double v_step = 0.1) {
        return prepare("iv", Record{{"v_stop", v_stop}, {"v_step", v_step}});
    }
    // The refusal text of start(), or "" when it started.
    std::string refusal(const Prepared& p) {
        try {
            runner->start(p);
            return "";
        } catch (const ToolError& e) {
            return e.what();
        }
    }
    std::string state_of(const std::string& id) const { return reg.status(id).at("state").get<std::string>(); }
    bool wait_done(const std::string& id) {
        return QTest::qWaitFor([&] { return state_of(id) != "running"; }, 60000);
    }
    bool holds(const std::string& id) const {
        try {
            reg.status(id);
            return true;
        } catch (const ToolError&) {
            return false;
        }
    }

    IVTab*& iv = tab;
    RunRegistry reg;
    LabLimits limits;
    std::unique_ptr<RemoteRunner> runner;
    std::unique_ptr<RemoteWindowBench> bench;
    // A tab whose on_run failed half-way stays marked running: nothing ends it.
    bool tab_left_running = false;
};

TEST_F(RemoteRunnerWindow, AnIvRunIsStartedByTheTabSavedAndFinishedWithItsFiles) {
    connect_sim();
    iv->cb_autosave->setChecked(false);
    win->tabs->setCurrentWidget(win->it_tab);
    const RunRecordPtr rec = runner->start(iv_request());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->run_id, "run-1");
    EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>{"Remote run run-1 started by remote", "#c60"}));
    EXPECT_EQ(win->tabs->currentWidget(), iv);
    EXPECT_TRUE(iv->cb_autosave->isChecked());
    EXPECT_TRUE(runner->active());
    ASSERT_TRUE(wait_done(rec->run_id));
    EXPECT_FALSE(runner->active());

    const Record result = reg.result(rec->run_id);
    EXPECT_EQ(result.at("state"), "done");
    EXPECT_EQ(result.at("n_points"), 4);
    const auto files = result.at("files").get<std::vector<std::string>>();
    ASSERT_EQ(files.size(), 3u) << result.at("files").dump();
    const std::string base = files[0].substr(0, files[0].size() - 4);
    EXPECT_EQ(files, (std::vector<std::string>{base + ".csv", base + ".jpg", base + ".md"}));
    const std::string md = read_file(files[2]);
    const std::string tail = "\n\n## Remote\n- **Started by**: remote (MCP)\n- **Run id**: run-1\n";
    ASSERT_GE(md.size(), tail.size());
    EXPECT_EQ(md.substr(md.size() - tail.size()), tail);
    const Record& summary = result.at("summary");
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary.begin().key(), "voltage_reached");
    EXPECT_EQ(summary.at("voltage_reached"), "all points reached their commanded voltage");
    EXPECT_TRUE(summary.at("bench_log").is_array());
    // The widgets keep the request's values for the next bench run.
    EXPECT_EQ(iv->le_vstop->text(), "0.3");
}

TEST_F(RemoteRunnerWindow, AMemristorRunListsThePulseRecordFirst) {
    connect_sim();
    auto* tab = win->mem_retention_tab;
    tab->le_dir->setText(home.qstr("mem"));
    const RunRecordPtr rec = runner->start(prepare("retention", Record{{"duration", 1}, {"dt", 0.2}}));
    ASSERT_TRUE(wait_done(rec->run_id));
    const Record result = reg.result(rec->run_id);
    EXPECT_EQ(result.at("state"), "done");
    const auto files = result.at("files").get<std::vector<std::string>>();
    ASSERT_EQ(files.size(), 4u) << result.at("files").dump();
    const std::string base = files[1].substr(0, files[1].size() - 4);
    EXPECT_EQ(files, (std::vector<std::string>{base + "_pulses.csv", base + ".csv", base + ".jpg", base + ".md"}));
    EXPECT_NE(read_file(base + ".md").find("## Remote\n- **Started by**: remote (MCP)\n- **Run id**: run-1\n"),
              std::string::npos);
}

// The pulse-sequence run through its real tab: the sequence file goes into
// the tab's folder and its loader; the tab saves the pulse record, the
// reads and the sidecar, then its screenshot without a log line.
TEST_F(RemoteRunnerWindow, APulseSequenceRunGoesThroughTheTabsLoaderAndListsItsFourFiles) {
    connect_sim();
    auto* tab = qobject_cast<PulseSequenceTab*>(win->pulse_seq_tab);
    ASSERT_NE(tab, nullptr);
    tab->le_dir->setText(home.qstr("seq"));
    const Record items = Record::array({Record{{"v", 0.2}, {"label", "first, \"one\""}}, Record{{"v", -0.2}},
                                        Record{{"v", 0.1}, {"width_ms", 2}}});
    const RunRecordPtr rec = runner->start(prepare(
        "sequence", Record{{"items", items}, {"ch1_role", "pulse"}, {"ch2_role", "off"}, {"read_channel", 1},
                           {"pulse_width", 0.002}, {"pulse_interval", 0.01}}));
    ASSERT_TRUE(rec);
    ASSERT_TRUE(tab->_seq_path);
    EXPECT_EQ(fs::path(*tab->_seq_path).parent_path(), fs::path(home.str("seq")));
    EXPECT_EQ(tab->items().size(), 3u);
    ASSERT_TRUE(wait_done(rec->run_id));
    const Record result = reg.result(rec->run_id);
    EXPECT_EQ(result.at("state"), "done") << result.dump();
    EXPECT_EQ(result.at("n_points"), 3);
    const auto files = result.at("files").get<std::vector<std::string>>();
    ASSERT_EQ(files.size(), 4u) << result.at("files").dump();
    const std::string base = files[1].substr(0, files[1].size() - 4);
    EXPECT_EQ(files, (std::vector<std::string>{base + "_pulses.csv", base + ".csv", base + ".md", base + ".jpg"}));
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(f)) << f;
    const std::string md = read_file(base + ".md");
    EXPECT_NE(md.find("## Remote\n- **Started by**: remote (MCP)\n- **Run id**: run-1\n"), std::string::npos);
}

TEST_F(RemoteRunnerWindow, AnEpscRunThroughItsRealTabListsThePairedPulseCsvFirst) {
    connect_sim();
    auto* tab = win->epsc_ppf_tab;
    tab->le_dir->setText(home.qstr("epsc"));
    const RunRecordPtr rec = runner->start(prepare(
        "epsc", Record{{"three_terminal", false}, {"read_ch", 1}, {"v_read", 0.1}, {"amp", 0.5}, {"width", 0.01},
                       {"start", 0.02}, {"step", 0.01}, {"duration", 0.1}, {"delays", Record::array({0.02})},
                       {"n_pulses", 2}, {"wait", 0}}));
    ASSERT_TRUE(rec);
    EXPECT_EQ(win->tabs->currentWidget(), tab);
    ASSERT_TRUE(wait_done(rec->run_id));
    const Record result = reg.result(rec->run_id);
    EXPECT_EQ(result.at("state"), "done") << result.dump();
    const auto files = result.at("files").get<std::vector<std::string>>();
    // Two pulses per trace: the paired-pulse CSV is logged first; its own
    // base has no sidecar beside it.
    ASSERT_EQ(files.size(), 4u) << result.at("files").dump();
    const std::string base = files[1].substr(0, files[1].size() - 4);
    EXPECT_EQ(files, (std::vector<std::string>{base + "_ppf.csv", base + ".csv", base + ".jpg", base + ".md"}));
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(f)) << f;
    EXPECT_NE(read_file(base + ".md").find("## Remote\n- **Started by**: remote (MCP)\n- **Run id**: run-1\n"),
              std::string::npos);
}

// Files that cannot grow past 420 bytes once the last point is
// in: the CSV fits, the metadata does not. The CSV is announced; the list
// names it alone (no sidecar, and no screenshot is taken). A sidecar that
// turns up under the run's stem once its own was given up (an earlier
// run's, put back) is not the run's: it is neither stamped nor listed.
TEST_F(RemoteRunnerWindow, AFailedMetadataWriteListsOnlyTheFilesOnDisk) {
    connect_sim();
    std::optional<FileSizeLimit> limit;
    QObject::connect(iv, &MeasurementTab::measurement_started, iv, [&] {
        QObject::connect(iv->worker(), &MeasurementThread::point_ready, iv, [&](const PointRecord&) {
            if (iv->_collected.size() == 4 && !limit) limit.emplace(420);
        });
    });
    const std::string earlier = "# Tamso I-V Vantor \u2014 I-V sweep\n\nRecorded: earlier\n";
    std::string earlier_md;
    bool md_failed_seen = false;
    const auto id = win->log->interpose([&](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        kept(t, c);
        md_failed_seen = md_failed_seen || t.startsWith(QStringLiteral("MD save failed: "));
        if (md_failed_seen && earlier_md.empty() && t.startsWith(QStringLiteral("Saved: ")) && t.endsWith(".csv")) {
            const std::string csv = t.mid(7).toStdString();
            earlier_md = csv.substr(0, csv.size() - 4) + ".md";
            write_file(earlier_md, earlier);
        }
    });
    const RunRecordPtr rec = runner->start(iv_request());
    ASSERT_TRUE(wait_done(rec->run_id));
    limit.reset();
    win->log->withdraw(id);
    ASSERT_FALSE(earlier_md.empty());
    EXPECT_EQ(read_file(earlier_md), earlier);
    const Record result = reg.result(rec->run_id);
    const auto files = result.at("files").get<std::vector<std::string>>();
    ASSERT_EQ(files.size(), 1u) << result.dump();
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".csv");
    EXPECT_TRUE(fs::is_regular_file(files[0]));
    bool md_failed = false;
    for (const auto& l : result.at("summary").at("bench_log"))
        md_failed = md_failed || l.get<std::string>().rfind("MD save failed: ", 0) == 0;
    EXPECT_TRUE(md_failed) << result.at("summary").dump();
}

TEST_F(RemoteRunnerWindow, RefusalsLeaveNoRecord) {
    // Not connected: every visible tab's Run is disabled.
    EXPECT_EQ(refusal(iv_request()),
              "the bench cannot start a run now: the instrument is not connected, or a measurement is already running "
              "there");
    connect_sim();
    // Hidden (and visibility comes before anything else).
    win->_set_tab_shown(iv, false);
    EXPECT_EQ(refusal(iv_request()),
              "the I-V tab is hidden on the bench PC (View menu); it has to be shown there first");
    win->_set_tab_shown(iv, true);
    // The tab's own check: a save folder that is a file.
    write_file(home.path() / "not_a_dir", "x");
    iv->le_dir->setText(home.qstr("not_a_dir"));
    const std::string own = refusal(iv_request());
    EXPECT_EQ(own.rfind("the I-V tab refused to start: I-V param error: cannot save into ", 0), 0u) << own;
    iv->le_dir->setText(home.qstr("out"));
    // The set-up failing on a record the writer cannot take.
    Prepared broken = iv_request();
    broken.params.erase("nplc");
    win->tabs->setCurrentWidget(win->it_tab);
    iv->cb_autosave->setChecked(false);
    const std::string setup = refusal(broken);
    EXPECT_EQ(setup, "the I-V tab could not be set up: LookupError: the run's parameters have no 'nplc'");
    EXPECT_EQ(win->tabs->currentWidget(), win->it_tab);
    EXPECT_FALSE(iv->cb_autosave->isChecked());
    // Refused as the start was announced (the window's own start check).
    auto hook = QObject::connect(iv, &MeasurementTab::measurement_started, iv,
                                 [this] { iv->refuse_start("⚠ not now"); });
    EXPECT_EQ(refusal(iv_request()), "the I-V tab refused to start: ⚠ not now");
    QObject::disconnect(hook);
    EXPECT_FALSE(runner->pending());
    EXPECT_FALSE(runner->active());
    EXPECT_FALSE(reg.active());
    for (const char* id : {"run-1", "run-2", "run-3", "run-4", "run-5"}) EXPECT_FALSE(holds(id)) << id;
    // No tap stayed behind: the next run starts and finishes as usual.
    const RunRecordPtr rec = runner->start(iv_request());
    ASSERT_TRUE(wait_done(rec->run_id));
    EXPECT_EQ(state_of(rec->run_id), "done");
}

TEST_F(RemoteRunnerWindow, TwoRedLinesBecomeTwoReasonsAndOrangeIsNone) {
    connect_sim();
    auto hook = QObject::connect(iv, &MeasurementTab::measurement_started, iv, [this] {
        win->log->append("first", "red");
        win->log->append("a warning", "orange");
        iv->refuse_start("second");
    });
    EXPECT_EQ(refusal(iv_request()), "the I-V tab refused to start: first; second");
    QObject::disconnect(hook);
}

TEST_F(RemoteRunnerWindow, ABenchRunIsNotTheRunnersAndBlocksARemoteStart) {
    connect_sim();
    auto held = std::make_shared<HeldResistor>(0.15);
    sim.set_model(held);
    win->tabs->setCurrentWidget(iv);
    win->run_header->btn_run->click();
    ASSERT_TRUE(iv->running());
    EXPECT_FALSE(runner->active());
    EXPECT_FALSE(runner->abort());
    EXPECT_EQ(refusal(prepare("it")),
              "the bench cannot start a run now: the instrument is not connected, or a measurement is already running "
              "there");
    const Record status = bench->bench_status();
    EXPECT_TRUE(status.at("bench_busy").get<bool>());
    EXPECT_TRUE(status.at("remote_run").is_null());
    held->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !iv->running(); }, 60000));
    EXPECT_FALSE(holds("run-1"));
}

TEST_F(RemoteRunnerWindow, AbortEndsTheRemoteRunAsAborted) {
    connect_sim();
    auto held = std::make_shared<HeldResistor>(0.25);
    sim.set_model(held);
    const RunRecordPtr rec = runner->start(iv_request(2.0, 0.05));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reg.status(rec->run_id).at("n_points").get<int>() >= 2; }, 60000));
    const Record status = bench->bench_status();
    EXPECT_EQ(status.at("remote_run"), (Record{{"run_id", rec->run_id}, {"kind", "iv"}}));
    EXPECT_TRUE(status.at("bench_busy").get<bool>());
    EXPECT_TRUE(runner->abort());
    EXPECT_TRUE(runner->abort());  // again before the end: pressed again
    held->release();
    ASSERT_TRUE(wait_done(rec->run_id));
    EXPECT_EQ(state_of(rec->run_id), "aborted");
    EXPECT_FALSE(runner->abort());
}

// A remote stop (the abort tool, or the endpoint turned off) while the
// run's set-up waits on a unit gone silent holds the run as Abort does: the
// run ends aborted well before any query's time-out (made far longer here),
// and the unit is sent nothing after the stop but the outputs off and their
// confirmations.
TEST_F(RemoteRunnerWindow, ARemoteStopInTheSetUpOnASilentUnitHoldsTheRunAsAbortDoes) {
    const LongReplyWait long_wait;
    connect_sim();
    win->live_timer->stop();  // nothing of the idle poll among the commands below
    sim.silent_from(":SYST:TEMP?");
    const RunRecordPtr rec = runner->start(iv_request(5.0, 0.05));
    ASSERT_TRUE(sim.wait_for_unanswered(1, 60.0));
    sim.clear_commands();
    QElapsedTimer took;
    took.start();
    EXPECT_TRUE(bench->abort_remote_run());
    ASSERT_TRUE(wait_done(rec->run_id));
    // Required within 3.5 s on a silent unit, with room for a loaded machine.
    EXPECT_LT(static_cast<double>(took.elapsed()) / 1000.0, 3.5 + 2.5);
    EXPECT_EQ(state_of(rec->run_id), "aborted");
    // The first confirmation first asks the unit to bring the line back in
    // step behind the cut question; unanswered, neither confirmation is
    // sent: the unit is out of step.
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{":OUTP1 OFF", ":OUTP2 OFF", "*IDN?"}));
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
    sim.set_silent(false);
}

TEST_F(RemoteRunnerWindow, ARunWhoseInstrumentVanishesFails) {
    connect_sim();
    auto held = std::make_shared<HeldResistor>(0.15);
    sim.set_model(held);
    const RunRecordPtr rec = runner->start(iv_request(1.0, 0.05));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reg.status(rec->run_id).at("n_points").get<int>() >= 1; }, 60000));
    sim.vanish();
    held->release();
    ASSERT_TRUE(wait_done(rec->run_id));
    EXPECT_EQ(state_of(rec->run_id), "failed");
    EXPECT_FALSE(reg.status(rec->run_id).at("errors").empty());
}

TEST_F(RemoteRunnerWindow, AnErrorAfterTheStartWasAnnouncedStopsTheWorkerAndFailsTheRecord) {
    connect_sim();
    auto hook = QObject::connect(iv, &MeasurementTab::measurement_started, iv,
                                 [] { throw std::runtime_error("late trouble"); });
    const RunRecordPtr rec = runner->start(iv_request());
    QObject::disconnect(hook);
    ASSERT_TRUE(rec);
    EXPECT_EQ(state_of(rec->run_id), "failed");
    EXPECT_FALSE(runner->active());
    EXPECT_FALSE(reg.active());
    const Record errors = reg.status(rec->run_id).at("errors");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "the I-V tab failed after starting: RuntimeError: late trouble");
    ASSERT_TRUE(iv->worker());
    EXPECT_TRUE(iv->worker()->aborted());
    tab_left_running = iv->running();
}

TEST_F(RemoteRunnerWindow, BenchStatusBeforeDuringAndAfterAConnection) {
    sim.set_idn("TAMSO,SIM,1");
    Record s = bench->bench_status();
    EXPECT_EQ(s, (Record{{"connected", false},
                         {"instrument", nullptr},
                         {"remote_run", nullptr},
                         {"bench_busy", false},
                         {"measurements", Record::array({"iv", "it", "fet_output", "fet_transfer", "retention",
                                                         "endurance", "ltp", "sequence", "epsc"})},
                         {"lab_limits", {{"max_abs_volts", nullptr}, {"max_compliance_A", nullptr}}},
                         {"instrument_limits", {{"max_abs_volts", 80.0}, {"max_compliance_A", 0.025}}}}));
    connect_sim();
    limits = LabLimits{5.0, 0.001};
    win->_set_tab_shown(iv, false);
    s = bench->bench_status();
    EXPECT_TRUE(s.at("connected").get<bool>());
    EXPECT_EQ(s.at("instrument"), "TAMSO,SIM,1");
    EXPECT_EQ(s.at("measurements").front(), "it");
    EXPECT_EQ(s.at("lab_limits"), (Record{{"max_abs_volts", 5.0}, {"max_compliance_A", 0.001}}));
    win->on_disconnect();
    s = bench->bench_status();
    EXPECT_FALSE(s.at("connected").get<bool>());
    EXPECT_EQ(s.at("instrument"), "TAMSO,SIM,1");
}

}  // namespace
