// Abort on a unit that has stopped answering, through the real window on
// the I-V, I-t and endurance tabs: whether the unit falls silent during the
// run's set-up (the start temperature, the stale-error drain) or while it
// samples, the run ends as aborted and, once Abort is pressed, sends only
// the outputs off and their confirmations: no set-point, limit or output-on,
// and no end temperature asked of the silent unit. And on every tab, such
// an Abort keeps what an Abort on a unit that answers keeps: the same files
// and the same filled metadata (the points so far, the pulse record and its
// timing, the tick timing, the VTC summary, the PPF scores); where the
// silent unit keeps something of the run (the firmware errors it queued),
// the log says so.
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "test_names.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// The files the log says were saved ("Saved: " lines, a pulse record's
// count of pulses taken off), and among them the run's own CSV: the
// shortest name ending ".csv" (its side files, such as the pulse record,
// begin with its stem).
std::vector<std::string> saved_paths(const std::vector<std::string>& saved) {
    std::vector<std::string> paths;
    for (const auto& line : saved) paths.push_back(line.substr(0, line.find("  (")));
    return paths;
}
std::string run_csv(const std::vector<std::string>& paths) {
    std::string csv;
    for (const auto& path : paths)
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".csv") == 0 && (csv.empty() || path.size() < csv.size()))
            csv = path;
    return csv;
}

// How the unit falls silent, set before Run.
struct Silence {
    const char* what;
    std::function<void(sim::SimInstrument&)> arm;
    bool sampling;  // during sampling (points kept and saved), else during the set-up
};

std::vector<Silence> silences() {
    return {
        {"at the start temperature", [](sim::SimInstrument& s) { s.silent_from(":SYST:TEMP?"); }, false},
        {"at the set-up's error drain", [](sim::SimInstrument& s) { s.silent_from(":SYST:ERR?"); }, false},
        {"while sampling", [](sim::SimInstrument& s) { s.silent_after(8); }, true},
    };
}

// Once the unit answers again after such an Abort, the next Run on the
// window is not refused (then stopped at once).
template <class Rig>
void expect_the_next_run_starts(Rig& r, MeasurementTab* t) {
    QSignalSpy finished(t, &MeasurementTab::measurement_finished);
    r.win->run_header->btn_run->click();
    ASSERT_TRUE(t->running()) << (r.lines.empty() ? "" : r.lines.back().first);
    r.win->run_header->btn_abort->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
}

// A row shows in a failure's text by its silence.
void PrintTo(const Silence& s, std::ostream* os) { *os << s.what; }

std::string silence_name(const ::testing::TestParamInfo<Silence>& info) { return test_name_of(info.param.what); }

// Runs the tab into the silence, presses Abort once a query waits on the
// silent unit, and checks what the run sent after the Abort, how it ended
// and what it kept. `done` is the start of the tab's done line.
template <class Rig>
void expect_abort_holds_on_a_silent_unit(Rig& r, const Silence& s, const std::string& done) {
    const LongReplyWait long_wait;
    r.win->live_timer->stop();  // nothing of the idle poll among the commands below
    r.lines.clear();
    r.sim.set_silent(false);
    r.sim.clear_commands();
    s.arm(r.sim);
    QSignalSpy finished(r.tab, &MeasurementTab::measurement_finished);
    r.win->run_header->btn_run->click();
    ASSERT_TRUE(r.tab->running());
    // The run waits on a query the unit leaves unanswered.
    ASSERT_TRUE(r.sim.wait_for_unanswered(1, 60.0));
    const std::size_t at_abort = r.sim.commands().size();
    r.win->run_header->btn_abort->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));

    const auto commands = r.sim.commands();
    // A silence of the set-up comes before any output goes on.
    const bool on_before_abort =
        std::any_of(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(at_abort),
                    [](const std::string& c) { return c == ":OUTP1 ON" || c == ":OUTP2 ON"; });
    EXPECT_EQ(on_before_abort, s.sampling);
    const std::vector<std::string> after(commands.begin() + static_cast<std::ptrdiff_t>(at_abort),
                                         commands.end());
    // The first confirmation first asks the unit to bring the line back in
    // step (the cut query's reply may still come); unanswered, neither
    // confirmation is sent: the unit is out of step.
    EXPECT_EQ(after, (std::vector<std::string>{":OUTP1 OFF", ":OUTP2 OFF", "*IDN?"}));
    EXPECT_FALSE(r.sim.channel(1).output_on);
    EXPECT_FALSE(r.sim.channel(2).output_on);

    MeasurementThread* w = r.tab->worker();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->aborted());
    // The woken query is the abort, not a failure of the run.
    EXPECT_EQ(w->ok(), true);
    EXPECT_FALSE(w->failure()) << *w->failure();
    // The log: the Abort, each channel's output-off unconfirmed (the
    // run's only red lines), then the done line.
    const int abort_line = r.index_of("Abort requested...");
    int unconfirmed = -1;
    for (std::size_t k = 0; k < r.lines.size() && unconfirmed < 0; ++k)
        if (r.lines[k].first.find("⚠ Ch. A: output off not confirmed: ") != std::string::npos)
            unconfirmed = static_cast<int>(k);
    const int done_line = r.index_of(done);
    ASSERT_GE(abort_line, 0);
    EXPECT_GT(unconfirmed, abort_line);
    EXPECT_GT(done_line, unconfirmed);
    const auto red = r.lines_in("red");
    EXPECT_EQ(red.size(), 2u);
    for (const auto& line : red) EXPECT_NE(line.find(": output off not confirmed: "), std::string::npos) << line;

    if (s.sampling) {
        ASSERT_GT(r.tab->_collected.size(), 0u);
        const std::string csv = run_csv(saved_paths(r.saved()));
        ASSERT_FALSE(csv.empty());
        const std::string md = r.metadata_of(csv);
        EXPECT_NE(md.find("- **aborted**: true\n"), std::string::npos) << md;
        EXPECT_NE(md.find("Ch. A: output off not confirmed: "), std::string::npos) << md;
        // The start was read, the end not asked.
        EXPECT_NE(md.find("temp_start_C"), std::string::npos) << md;
        EXPECT_EQ(md.find("temp_end_C"), std::string::npos) << md;
    }
    // The unit answers again: the next Run is not refused.
    r.sim.set_silent(false);
    r.session->query("*IDN?");
    expect_the_next_run_starts(r, r.tab);
}

// Each silence of each tab is a test of its own, so that they run side by side.
class IVAbortSilent : public TabWindowTest<IVTab, &TamsoApp::iv_tab>, public ::testing::WithParamInterface<Silence> {};

TEST_P(IVAbortSilent, AbortHoldsFromTheSetUpToTheLastPoint) {
    tab->le_vstop->setText("5");  // 101 points
    expect_abort_holds_on_a_silent_unit(*this, GetParam(), "I-V sweep done — ");
}

INSTANTIATE_TEST_SUITE_P(EachSilence, IVAbortSilent, ::testing::ValuesIn(silences()), silence_name);

class ITAbortSilent : public TabWindowTest<ITTab, &TamsoApp::it_tab>, public ::testing::WithParamInterface<Silence> {};

TEST_P(ITAbortSilent, AbortHoldsFromTheSetUpToTheLastPoint) {
    tab->le_dt->setText("100");
    tab->le_duration->setText("60");
    expect_abort_holds_on_a_silent_unit(*this, GetParam(), "I-t done — ");
}

INSTANTIATE_TEST_SUITE_P(EachSilence, ITAbortSilent, ::testing::ValuesIn(silences()), silence_name);

class EnduranceAbortSilent : public TabWindowTest<MemEnduranceTab, &TamsoApp::mem_endurance_tab>,
                             public ::testing::WithParamInterface<Silence> {
protected:
    void SetUp() override {
        sim.set_model(sim::make_memristor());
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
    }
};

TEST_P(EnduranceAbortSilent, AbortHoldsFromTheSetUpToTheLastPoint) {
    tab->sb_cycles->setValue(1000);
    tab->le_interval->setText("50");
    expect_abort_holds_on_a_silent_unit(*this, GetParam(), "Mem endurance done — ");
}

INSTANTIATE_TEST_SUITE_P(EachSilence, EnduranceAbortSilent, ::testing::ValuesIn(silences()), silence_name);

// One tab's run: the device, the fields (by name: a line edit's text, a
// spin box's value, a combo box's entry, a check box's state as "1" or
// "0"), anything more the tab needs, and how many readings the unit answers
// before it falls silent (past the run's set-up, before its end).
struct TabRun {
    const char* name;
    MeasurementTab* TamsoApp::*member;
    std::function<std::shared_ptr<sim::DeviceModel>()> model;
    std::vector<std::pair<const char*, std::string>> fields;
    int readings;
    std::function<void(MeasurementTab*, const TempDir&)> prepare = {};
};

// A row shows in a failure's text by its tab's name.
void PrintTo(const TabRun& run, std::ostream* os) { *os << run.name; }

void set_field(MeasurementTab* tab, const char* name, const std::string& value) {
    const QString n = QString::fromLatin1(name);
    if (auto* le = tab->findChild<QLineEdit*>(n)) return le->setText(QString::fromStdString(value));
    if (auto* sb = tab->findChild<QSpinBox*>(n)) return sb->setValue(std::stoi(value));
    if (auto* cb = tab->findChild<QComboBox*>(n)) return cb->setCurrentIndex(std::stoi(value));
    auto* b = tab->findChild<QAbstractButton*>(n);
    ASSERT_NE(b, nullptr) << name;
    b->setChecked(value == "1");
}

// A run's error: queued by the firmware during the run, drained at its end.
const char* const QUEUED = "E202,Compliance out of range";

// What an Abort left: the files saved (each named by what follows the stem),
// the metadata's items as section, key and whether a value was filled in,
// and the log.
struct Left {
    std::vector<std::string> files;
    std::vector<std::string> items;
    bool firmware_errors = false;  // the metadata names the run's firmware errors
    std::size_t points = 0;
    std::string md;
    int ppf_values = -1;  // EPSC/PPF: the values its done line says were scored
};

// The number of PPF values the EPSC/PPF done line of the log states, or -1.
int ppf_values_said(const std::vector<std::pair<std::string, std::string>>& lines) {
    const std::string done = "EPSC/PPF done — ";
    for (const auto& [text, colour] : lines) {
        if (text.rfind(done, 0) != 0) continue;
        const std::size_t at = text.find(" points, ");
        if (at == std::string::npos) return -1;
        return std::stoi(text.substr(at + 9));
    }
    return -1;
}

// The file kinds less the PPF file.
std::vector<std::string> without_ppf(std::vector<std::string> files) {
    std::erase(files, std::string("_ppf.csv"));
    return files;
}

// A value left unfilled shows as one of these; anything else is filled.
std::string shape_of(const std::string& value) {
    for (const char* none : {"—", "-", "not written", "none", "n/a", "None", ""})
        if (value == none) return value;
    return "filled";
}

Left left_by(const std::vector<std::string>& saved, std::size_t points) {
    Left out;
    out.points = points;
    const std::vector<std::string> paths = saved_paths(saved);
    const std::string csv = run_csv(paths);
    if (csv.empty()) return out;
    const std::string stem = csv.substr(0, csv.size() - 4);
    for (const auto& path : paths) out.files.push_back(path.rfind(stem, 0) == 0 ? path.substr(stem.size()) : path);
    std::sort(out.files.begin(), out.files.end());
    out.md = WindowRig::metadata_of(csv);
    std::string section;
    std::size_t at = 0;
    const std::string tab = WindowRig::tab_sections(out.md);
    while (at < tab.size()) {
        const std::size_t end = std::min(tab.find('\n', at), tab.size());
        const std::string line = tab.substr(at, end - at);
        at = end + 1;
        if (line.rfind("## ", 0) == 0) section = line.substr(3);
        if (line.rfind("- **", 0) != 0) continue;
        const std::size_t key_end = line.find("**: ");
        if (key_end == std::string::npos) continue;
        const std::string key = line.substr(4, key_end - 4);
        // What the teardown could not confirm of a silent unit is its own.
        if (key == "teardown") continue;
        if (key == "firmware errors") {
            out.firmware_errors = true;
            continue;
        }
        out.items.push_back(section + " / " + key + ": " + shape_of(line.substr(key_end + 4)));
    }
    return out;
}

class AbortKeepsWindow : public TabWindowTest<IVTab, &TamsoApp::iv_tab>,
                         public ::testing::WithParamInterface<TabRun> {
protected:
    // Runs the tab once: the firmware queues an error at the first point;
    // with `silent_after` the unit falls silent after that many readings
    // and Abort is pressed once a query waits on it, else Abort is pressed
    // at the third point.
    Left abort_run(MeasurementTab* t, std::optional<int> silent_after) {
        lines.clear();
        sim.set_silent(false);
        sim.clear_commands();
        // Each answer a little late: the run is still going when the window
        // has taken in its third point.
        sim.set_reply_delay(0.02);
        if (silent_after) sim.silent_after(*silent_after);
        std::size_t points = 0;
        const auto counting = QObject::connect(t, &MeasurementTab::measurement_started, t, [&, t] {
            QObject::connect(t->worker(), &MeasurementThread::point_ready, t, [&](const PointRecord&) {
                if (++points == 1) sim.push_error(QUEUED);
                if (points == 3 && !silent_after) win->run_header->btn_abort->click();
            });
        });
        QSignalSpy finished(t, &MeasurementTab::measurement_finished);
        win->run_header->btn_run->click();
        EXPECT_TRUE(t->running()) << (lines.empty() ? "" : lines.back().first);
        if (silent_after) {
            EXPECT_TRUE(sim.wait_for_unanswered(1, 60.0));
            win->run_header->btn_abort->click();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 120000));
        QObject::disconnect(counting);
        MeasurementThread* w = t->worker();
        EXPECT_NE(w, nullptr);
        if (w) {
            EXPECT_TRUE(w->aborted());
            EXPECT_EQ(w->ok(), true);
            EXPECT_FALSE(w->failure()) << *w->failure();
        }
        // The unit answers again, both outputs off.
        sim.silent_after(-1);
        sim.set_silent(false);
        sim.set_reply_delay(0.0);
        EXPECT_TRUE(both_outputs_off());
        Left left = left_by(saved(), points);
        left.ppf_values = ppf_values_said(lines);
        return left;
    }
};

std::vector<TabRun> tab_runs() {
    const auto resistor = [] { return sim::make_resistor(); };
    const auto memristor = [] { return sim::make_memristor(); };
    const auto fet = [] { return sim::make_fet(); };
    return {
        {"I-V", &TamsoApp::iv_tab, resistor, {{"le_vstop", "5"}}, 14},
        {"I-t", &TamsoApp::it_tab, resistor, {{"le_dt", "50"}, {"le_duration", "60"}}, 12},
        {"FET output", &TamsoApp::fet_output_tab, fet,
         {{"le_vgs", "0, 2, 3"}, {"le_vds_start", "0"}, {"le_vds_stop", "2"}, {"le_vds_step", "0.1"}, {"le_wait", "0"}},
         16},
        {"FET transfer", &TamsoApp::fet_transfer_tab, fet,
         {{"le_vgs_start", "0"}, {"le_vgs_stop", "3"}, {"le_vgs_step", "0.1"}, {"le_vds", "0.5, 1"},
          {"le_settle", "0"}, {"le_wait", "0"}},
         16},
        {"VTC", &TamsoApp::vtc_tab, [] { return sim::make_inverter(); }, {{"le_vin_step", "0.1"}, {"le_wait", "0"}},
         10},
        {"V-sense", &TamsoApp::vsense_tab, resistor, {{"le_dt", "50"}, {"le_duration", "60"}}, 6},
        {"LTP/LTD", &TamsoApp::mem_ltp_tab, memristor,
         {{"sb_pot", "50"}, {"sb_dep", "50"}, {"sb_cycles", "10"}, {"le_width", "5"}, {"le_settle", "1"},
          {"le_interval", "50"}},
         6},
        {"Endurance", &TamsoApp::mem_endurance_tab, memristor, {{"sb_cycles", "1000"}, {"le_interval", "50"}}, 8},
        {"Retention", &TamsoApp::mem_retention_tab, memristor, {{"le_dt", "100"}, {"le_duration", "60"}}, 5},
        {"Pulse sequence", &TamsoApp::pulse_seq_tab, memristor, {{"le_width", "5"}, {"le_interval", "50"}}, 6,
         [](MeasurementTab* t, const TempDir& home) {
             std::string text = "v\n";
             for (int k = 0; k < 200; ++k) text += k % 2 ? "-1.5\n" : "1.5\n";
             const std::string path = home.str("sequence.csv");
             write_file(path, text);
             qobject_cast<PulseSequenceTab*>(t)->load_sequence(QString::fromStdString(path));
         }},
        {"EPSC/PPF", &TamsoApp::epsc_ppf_tab, [] { return sim::make_synapse(); },
         {{"cb_sweep", "1"}, {"le_sweep", "50, 100"}, {"le_start", "100"}, {"le_width", "50"}, {"le_n", "2"},
          {"le_step", "10"}, {"le_dur", "2"}, {"le_wait", "0"}, {"le_amp", "1.5"}, {"le_v_read", "0.1"}},
         12},
    };
}

// Each tab is a test of its own, so that the tabs' runs go side by side.
TEST_P(AbortKeepsWindow, AnAbortThatWakesASilentUnitKeepsWhatAnAbortOnAnAnsweringUnitKeeps) {
    const LongReplyWait long_wait;
    win->live_timer->stop();  // nothing of the idle poll among the run's commands
    const TabRun& row = GetParam();
    MeasurementTab* t = (*win).*row.member;
    ASSERT_NE(t, nullptr);
    sim.set_model(row.model());
    win->tabs->setCurrentWidget(t);
    t->le_dir->setText(home.qstr("out"));
    for (const auto& [name, value] : row.fields) ASSERT_NO_FATAL_FAILURE(set_field(t, name, value));
    if (row.prepare) row.prepare(t, home);

    const Left answering = abort_run(t, std::nullopt);
    ASSERT_GE(answering.points, 3u);
    ASSERT_FALSE(answering.files.empty());
    // The answering unit's error drain found the queued error.
    EXPECT_TRUE(answering.firmware_errors) << answering.md;
    EXPECT_EQ(index_of("Firmware error queue not read"), -1);

    const Left silent = abort_run(t, row.readings);
    ASSERT_GE(silent.points, 1u) << "the unit fell silent in the set-up";
    if (answering.ppf_values < 0) {
        EXPECT_EQ(silent.files, answering.files);
    } else {
        // A pair is scored only once its trace has seen both pulses, and
        // how far into a trace Abort lands depends on the machine's pace:
        // each run keeps a PPF file exactly when it scored a value.
        EXPECT_EQ(without_ppf(silent.files), without_ppf(answering.files));
        for (const Left* run : {&answering, &silent})
            EXPECT_EQ(run->files != without_ppf(run->files), run->ppf_values > 0) << run->md;
    }
    EXPECT_EQ(silent.items, answering.items) << "answering:\n" << answering.md << "\nsilent:\n" << silent.md;
    // What the silent unit kept of the run is told in the log.
    EXPECT_FALSE(silent.firmware_errors);
    EXPECT_GE(index_of("Firmware error queue not read at the end of the "), 0);
    expect_the_next_run_starts(*this, t);
}

INSTANTIATE_TEST_SUITE_P(EveryTab, AbortKeepsWindow, ::testing::ValuesIn(tab_runs()),
                         [](const ::testing::TestParamInfo<TabRun>& info) { return test_name_of(info.param.name); });

}  // namespace
