// Where an I-V run's points go, through the real window against the
// simulated instrument: a save folder that cannot take them refused at Run,
// a folder gone by the end, a run that a silent unit or a lost port ended,
// links planted among the result files, and the partial file that holds the
// points while the run goes on (read back after the program was killed).
#include <QDateTime>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "core/num_text.hpp"
#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

extern char** environ;

using namespace tamso;
using namespace tamso::testing;

namespace {

// The window with the simulated instrument connected as the operator does
// it, its I-V tab saving into <home>/out.
struct Rig : WindowEnv, TabWindow<IVTab, &TamsoApp::iv_tab> {
    Rig(const TempDir& home, sim::SimInstrument& instrument) : WindowEnv(home), TabWindow(instrument) { open(home); }
    IVTab*& iv = tab;
};

// The partial files in a folder.
std::vector<fs::path> partial_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 12 && name.compare(name.size() - 12, 12, ".partial.csv") == 0) out.push_back(e.path());
    }
    return out;
}

class IVSave : public ::testing::Test {
protected:
    void SetUp() override {
        rig = std::make_unique<Rig>(home, sim);
        ASSERT_NE(rig->iv, nullptr);
        ASSERT_TRUE(rig->session);
        iv = rig->iv;
        win = rig->win.get();
        iv->le_vstop->setText("0.3");
        iv->le_vstep->setText("0.05");
    }
    void TearDown() override { rig.reset(); }

    void run_to_end() { rig->run_to_end(120000); }
    void on_point(std::size_t n, std::function<void()> fn) { rig->on_point(n, std::move(fn)); }
    const std::vector<std::pair<std::string, std::string>>& lines() const { return rig->lines; }
    std::vector<std::string> saved() const { return rig->saved(); }
    int index_of(const std::string& prefix) const { return rig->index_of(prefix); }
    // A run that something other than the operator ended: saved as stopped
    // short, with the failure and the unconfirmed teardown in its metadata,
    // its bar where it stopped and every point it took on disk.
    void expect_saved_as_stopped_short(const std::string& failure_type) {
        std::string all;
        for (const auto& l : lines()) all += "[" + l.second + "] " + l.first + "\n";
        const int err = index_of("I-V error:\n" + failure_type + ": ");
        ASSERT_GE(err, 0) << all;
        EXPECT_EQ(lines()[err].second, "red");
        const std::string report = lines()[err].first.substr(std::string("I-V error:\n").size());
        const std::string failure = report.substr(0, report.find('\n'));
        // One line per channel not confirmed off; one metadata item for all.
        std::string teardown;
        for (const auto& l : lines()) {
            const std::string head = "I-V error:\n⚠ ";
            if (l.first.rfind(head, 0) != 0) continue;
            EXPECT_EQ(l.second, "red");
            EXPECT_NE(l.first.find(": output off not confirmed: "), std::string::npos) << l.first;
            teardown += (teardown.empty() ? "" : "; ") + l.first.substr(head.size());
        }
        ASSERT_EQ(teardown.rfind("Ch. A: output off not confirmed: ", 0), 0u) << all;
        const auto n = iv->_collected.size();
        ASSERT_GE(n, 3u);
        const auto files = saved();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(split_lines(read_file(files[0])).size(), n + 1);
        const std::string md = read_file(fs::path(files[0]).replace_extension(".md"));
        EXPECT_NE(md.find("## Points\n- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n" +
                          "- **ended by**: " + failure + "\n- **teardown**: " + teardown + "\n"),
                  std::string::npos)
            << md << all;
        EXPECT_LT(iv->progress->value(), iv->progress->maximum());
        EXPECT_EQ(iv->progress->value(), static_cast<int>(n));
        EXPECT_TRUE(partial_files(home.path() / "out").empty());
    }

    ScopedSettings settings;
    TempDir home;
    sim::SimInstrument sim;
    std::unique_ptr<Rig> rig;
    TamsoApp* win = nullptr;
    IVTab* iv = nullptr;
};

TEST_F(IVSave, AFolderThatCannotTakeTheFilesIsRefusedAtRunWithNothingSent) {
    // The window's start made no folder: the default one comes with a save.
    EXPECT_EQ(default_save_dir(), home.str("data"));
    EXPECT_FALSE(fs::exists(home.path() / "data"));
    write_file(home.path() / "file.txt", "x");
    struct Case {
        std::string dir;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"/proc/tamso_x", "I-V param error: cannot save into '/proc/tamso_x': no file can be made in '/proc' "
                          "(No such file or directory)"},
        {home.str("file.txt/sub"),
         "I-V param error: cannot save into '" + home.str("file.txt/sub") + "': '" + home.str("file.txt") +
             "' is not a folder"},
        {home.str("file.txt"), "I-V param error: cannot save into '" + home.str("file.txt") + "': '" +
                                   home.str("file.txt") + "' is not a folder"},
    };
    QSignalSpy started(iv, &MeasurementTab::measurement_started);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        iv->le_dir->setText(QString::fromStdString(c.dir));
        sim.clear_commands();
        win->run_header->btn_run->click();
        EXPECT_EQ(lines().back().first, c.line);
        EXPECT_EQ(lines().back().second, "red");
        EXPECT_FALSE(iv->running());
        EXPECT_EQ(iv->worker(), nullptr);
        EXPECT_TRUE(win->run_header->btn_run->isEnabled());
        // Only the live panel's questions reach the instrument: no setting.
        for (const auto& cmd : sim.commands()) EXPECT_EQ(cmd.back(), '?') << cmd;
    }
    EXPECT_EQ(started.count(), 0);
    EXPECT_FALSE(sim.channel(1).output_on);

    // With auto-save off nothing goes there, so nothing is refused.
    iv->cb_autosave->setChecked(false);
    run_to_end();
    EXPECT_GE(index_of("I-V sweep done — 7 points collected"), 0);
    EXPECT_TRUE(saved().empty());
}

TEST_F(IVSave, AFolderGoneByTheEndSendsTheFilesToThePerUserFolder) {
    ScopedEnv data_home("XDG_DATA_HOME", home.str("userdata"));
    const std::string out = home.str("out");
    const std::string fallback = home.str("userdata/TamsoIVVantor/data");
    // Mid-run the folder goes, and a file takes its name.
    on_point(3, [&] {
        fs::remove_all(out);
        write_file(out, "not a folder");
    });
    run_to_end();
    const int moved = index_of("Could not save into '" + out + "' (");
    ASSERT_GE(moved, 0);
    EXPECT_EQ(lines()[moved].second, "orange");
    const std::string& text = lines()[moved].first;
    const std::string tail = "): saved into the fall-back folder '" + fallback + "' instead";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::path(files[0]).parent_path(), fs::path(fallback));
    EXPECT_EQ(fs::path(files[1]).parent_path(), fs::path(fallback));
    EXPECT_EQ(split_lines(read_file(files[0])).size(), 8u);
    EXPECT_TRUE(fs::exists(fs::path(files[0]).replace_extension(".md")));
    EXPECT_GT(index_of("Saved: "), moved);
    EXPECT_EQ(fs::path(files[0]).stem(), fs::path(files[1]).stem());
    EXPECT_TRUE(partial_files(fallback).empty());
}

// When neither the folder asked for nor the per-user folder can take the
// CSV, the partial file is the only copy of the points: it stays, whole,
// and the log says where.
TEST_F(IVSave, ASaveThatFailsInBothFoldersKeepsThePartialFileWhole) {
    write_file(home.path() / "blocker", "a file where a folder would be");
    ScopedEnv data_home("XDG_DATA_HOME", home.str("blocker/userdata"));
    const fs::path out = home.path() / "out";
    std::vector<fs::path> during;
    on_point(3, [&] {
        during = partial_files(out);
        iv->le_dir->setText(home.qstr("blocker/out"));
    });
    run_to_end();
    const int failed = index_of("CSV save failed: ");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(lines()[failed].second, "red");
    ASSERT_EQ(during.size(), 1u);
    const auto kept = partial_files(out);
    ASSERT_EQ(kept, during);
    const int told = index_of("The points are kept in " + kept[0].string());
    EXPECT_GT(told, failed);
    const auto rows = split_lines(read_file(kept[0]));
    ASSERT_EQ(rows.size(), 8u);  // the header and all seven points
    EXPECT_EQ(rows[0], "sweep,V_set [V],V_mon [V],I [A],log10|I|\r");
    EXPECT_EQ(rows[7].rfind("0," + fmt_e6_signed(0.3) + ",", 0), 0u) << rows[7];
}

TEST_F(IVSave, AUnitThatStopsAnsweringMidRunIsSavedAsStoppedShort) {
    iv->le_vstop->setText("2");  // 41 points
    // The run waits at 0.5 V until the unit has gone silent.
    auto held = std::make_shared<HeldResistor>(0.5);
    sim.set_model(held);
    on_point(3, [&] {
        sim.set_silent(true);
        held->release();
    });
    run_to_end();
    expect_saved_as_stopped_short("TimeoutError");
    // Its writes still act: the output went off.
    sim.set_silent(false);
    rig->session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
}

TEST_F(IVSave, APortThatVanishesMidRunIsSavedAsStoppedShort) {
    iv->le_vstop->setText("2");
    auto held = std::make_shared<HeldResistor>(0.5);
    sim.set_model(held);
    // The port goes right after the held reading's reply: a loaded machine
    // cannot let the run race on between the release and the vanish.
    on_point(3, [&] {
        sim.vanish_after_this_reply();
        held->release();
    });
    run_to_end();
    expect_saved_as_stopped_short("PortError");
}

// A link planted at a result file's name, pointing where nothing is, would
// have the write create its target: every name of the coming two minutes'
// stems is taken by one, and the run's files go to the next stem.
TEST_F(IVSave, LinksPlantedAmongTheResultFilesAreNeverWrittenThrough) {
    const fs::path out = home.path() / "out";
    const fs::path targets = home.path() / "targets";
    fs::create_directories(out);
    const QDateTime now = QDateTime::currentDateTime();
    std::vector<fs::path> links;
    for (int k = -2; k <= 120; ++k) {
        const std::string stem = "iv_sweep_" + now.addSecs(k).toString("yyyyMMdd_HHmmss").toStdString();
        for (const char* ext : {".csv", ".md", ".jpg", ".partial.csv"}) {
            links.push_back(out / (stem + ext));
            fs::create_symlink(targets / (stem + ext), links.back());
        }
    }
    std::vector<fs::path> partial_seen;
    on_point(2, [&] { partial_seen = partial_files(out); });
    run_to_end();
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) {
        const std::string stem = fs::path(f).stem().string();
        EXPECT_EQ(stem.substr(stem.size() - 2), "_2") << f;
        EXPECT_FALSE(fs::is_symlink(f)) << f;
    }
    EXPECT_EQ(split_lines(read_file(files[0])).size(), 8u);
    // The partial file went to a stem of its own too, and is gone now.
    ASSERT_EQ(partial_seen.size(), links.size() / 4 + 1);
    EXPECT_FALSE(fs::exists(targets));
    for (const auto& l : links) EXPECT_TRUE(fs::is_symlink(l)) << l;
}

// While the run goes on its points are on disk, in the CSV's own rows; at
// the end the partial file gives way to the final files.
TEST_F(IVSave, ThePointsAreOnDiskWhileTheRunGoesOnAndTheEndLeavesNoPartialFile) {
    auto held = std::make_shared<HeldResistor>(0.25);  // the run waits at its sixth point
    sim.set_model(held);
    const fs::path out = home.path() / "out";
    QSignalSpy finished(iv, &MeasurementTab::measurement_finished);
    win->run_header->btn_run->click();
    std::vector<std::string> rows;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto p = partial_files(out);
            if (p.size() != 1) return false;
            rows = split_lines(read_file(p[0]));
            return rows.size() >= 6;
        },
        60000));
    held->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
    EXPECT_EQ(rows[0], "sweep,V_set [V],V_mon [V],I [A],log10|I|\r");
    EXPECT_TRUE(partial_files(out).empty());
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const auto final_rows = split_lines(read_file(files[0]));
    ASSERT_EQ(final_rows.size(), 8u);
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k], final_rows[k]) << k;

    // A run with auto-save off keeps no partial file at all.
    iv->cb_autosave->setChecked(false);
    std::vector<fs::path> during{fs::path("not looked")};
    on_point(3, [&] { during = partial_files(out); });
    run_to_end();
    EXPECT_TRUE(during.empty());
}

// ---- Killed mid-run --------------------------------------------------------------------------

// Runs this test program again as the child below, in `dir`.
struct Killed {
    int signal = 0;
    std::string out;
};
Killed run_killed_child(const std::string& dir) {
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_s{"TAMSO_SAVE_CHILD_DIR=" + dir};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TAMSO_SAVE_CHILD_DIR=", 0) != 0) env_s.push_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string a1 = "--gtest_filter=IVSaveChild.DISABLED_KilledMidRun";
    std::string a2 = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>(exe.c_str()), a1.data(), a2.data(), nullptr};
    const std::string out_path = dir + "/child.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    Killed k;
    if (rc != 0) return k;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) k.signal = WTERMSIG(status);
    k.out = read_file(out_path);
    return k;
}

TEST(IVSaveKilled, APartialFileKeepsThePointsOfARunKilledMidway) {
    app();
    TempDir dir;
    const Killed k = run_killed_child(dir.str());
    ASSERT_EQ(k.signal, SIGKILL) << k.out;
    const auto partial = partial_files(dir.path() / "out");
    ASSERT_EQ(partial.size(), 1u) << k.out;
    EXPECT_EQ(partial[0].filename().string().rfind("iv_sweep_", 0), 0u);
    const auto rows = split_lines(read_file(partial[0]));
    // The points the run had when it was killed: 0 V to 0.25 V at least
    // (it waits at 0.3 V), in order.
    ASSERT_GE(rows.size(), 7u) << k.out;
    EXPECT_EQ(rows[0], "sweep,V_set [V],V_mon [V],I [A],log10|I|\r");
    for (std::size_t r = 1; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r].rfind("0," + fmt_e6_signed(0.05 * static_cast<double>(r - 1)) + ",", 0), 0u) << rows[r];
        EXPECT_EQ(std::count(rows[r].begin(), rows[r].end(), ','), 4) << rows[r];
        EXPECT_EQ(rows[r].back(), '\r') << rows[r];
    }
    // Nothing was saved the ordinary way.
    EXPECT_EQ(files_with_prefix(dir.path() / "out", "iv_sweep_").size(), 1u);
}

// The child: the window, a run that waits at its seventh point, killed (by
// itself, as from outside: no handler runs) once six points are on disk.
TEST(IVSaveChild, DISABLED_KilledMidRun) {
    const char* dir_env = std::getenv("TAMSO_SAVE_CHILD_DIR");
    if (!dir_env) GTEST_SKIP() << "runs only as a child process";
    const fs::path dir = dir_env;
    detail::SETTINGS_INI = QString::fromStdString((dir / "settings.ini").string());
    TempDir home;
    sim::SimInstrument sim;
    auto held = std::make_shared<HeldResistor>(0.3);
    sim.set_model(held);
    {
        Rig rig(home, sim);
        rig.iv->le_dir->setText(QString::fromStdString((dir / "out").string()));
        rig.iv->le_vstop->setText("1");
        rig.iv->le_vstep->setText("0.05");
        rig.win->run_header->btn_run->click();
        const bool on_disk = QTest::qWaitFor(
            [&] {
                const auto p = partial_files(dir / "out");
                return p.size() == 1 && split_lines(read_file(p[0])).size() >= 7;
            },
            60000);
        std::printf("collected=%zu on_disk=%d\n", rig.iv->_collected.size(), on_disk ? 1 : 0);
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
    }
}

}  // namespace
