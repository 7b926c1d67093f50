// The measurement tab base: its result files under one stem, the save
// folder, and the run rules a tab keeps without a window around it.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "gui/diagnostics.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// These tests call the tab's path and write methods directly, so no session, driver or run is
// needed. Each test gets a fresh temporary home, which keeps stems and folders from one test out
// of the next.
class TabFiles : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        // The default save folder is a sibling of this path: with the app at home/app,
        // default_save_dir() gives home/data.
        detail::set_app_dir_override(home.str("app"));
        log_panel = std::make_unique<LogPanel>();
        tab = std::make_unique<TestTab>(log_panel.get());
        tab->le_dir->setText(home.qstr("out"));
        // The padding is deliberate: the stems are later looked up by the prefix "run_", which
        // matches only if the name is trimmed.
        tab->le_name->setText("  run  ");
    }
    // The override is set through a free function and outlives the fixture, so it must be cleared
    // here or later tests would resolve their folders against this home.
    void TearDown() override { detail::set_app_dir_override(std::nullopt); }
    QStringList lines() const { return log_panel->text->toPlainText().split('\n'); }

    TempDir home;
    // Declared before tab because the tab holds a raw pointer to it; members are destroyed in
    // reverse order, so the tab goes first.
    std::unique_ptr<LogPanel> log_panel;
    std::unique_ptr<TestTab> tab;
    const MetaSections sections{MetaSection("Measurement", {{"Module", "Test"}})};
};

TEST_F(TabFiles, OneStemForAllFilesAndASecondSaveNeverReplacesTheFirst) {
    ASSERT_TRUE(tab->write_files("test_run", sections));
    ASSERT_TRUE(tab->write_files("test_run", sections));
    const auto csvs = files_with_prefix(home.path() / "out", "run_");
    // The set folds the three extensions of one save into one entry. Had the second save reused
    // the first stem, there would be 1 stem and 3 files instead of 2 and 6.
    std::set<std::string> stems;
    for (const auto& p : csvs) stems.insert(p.stem().string());
    ASSERT_EQ(stems.size(), 2u);  // two stems, each with its three files
    EXPECT_EQ(csvs.size(), 6u);
    for (const auto& stem : stems)
        for (const char* ext : {".csv", ".md", ".jpg"})
            EXPECT_TRUE(fs::exists(home.path() / "out" / (stem + ext))) << stem << ext;
    const QStringList l = lines();
    // Two lines per save, for the CSV and then the JPG; the metadata file is written without a
    // line of its own.
    ASSERT_EQ(l.size(), 4);
    for (const auto& line : l) EXPECT_TRUE(line.startsWith("Saved: ")) << line.toStdString();
    EXPECT_TRUE(l[0].endsWith(".csv"));
    EXPECT_TRUE(l[1].endsWith(".jpg"));
}

TEST_F(TabFiles, BlankNameAndFolderTakeTheDefaults) {
    tab->le_name->setText("   ");
    tab->le_dir->setText(" ");
    const auto p = tab->paths("test_run");
    EXPECT_EQ(p.dir, default_save_dir());
    // rfind with start position 0 can match only at the front, so this is a starts-with test that
    // leaves the rest of the stem open.
    EXPECT_EQ(p.stem.rfind("test_run_", 0), 0u);
    EXPECT_EQ(p.base, (fs::path(p.dir) / p.stem).string());
    // Beside the program's folder while it can be written.
    EXPECT_EQ(default_save_dir(), home.str("data"));
}

TEST_F(TabFiles, AFailedMetadataWriteStillAnnouncesTheCsvOnDisk) {
    // The paths are taken once and handed to write_files_at, so the obstacle sits at exactly the
    // name the save will use.
    const auto p = tab->paths("test_run");
    fs::create_directories(p.md());  // a folder stands where the metadata goes
    EXPECT_FALSE(tab->write_files_at(p, sections));
    EXPECT_TRUE(fs::exists(p.csv()));
    EXPECT_FALSE(fs::exists(p.jpg()));
    const QStringList l = lines();
    // The failure is logged before the CSV is announced, and the result is false even though the
    // CSV stays on disk.
    ASSERT_EQ(l.size(), 2);
    EXPECT_TRUE(l[0].startsWith("MD save failed: "));
    EXPECT_EQ(l[1], "Saved: " + QString::fromStdString(p.csv()));
}

TEST_F(TabFiles, AFailedCsvEndsTheSave) {
    const auto p = tab->paths("test_run");
    // The CSV is the first file of a save, so blocking it must leave no metadata file and no
    // "Saved: " line.
    fs::create_directories(p.csv());
    EXPECT_FALSE(tab->write_files_at(p, sections));
    EXPECT_FALSE(fs::exists(p.md()));
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 1);
    EXPECT_TRUE(l[0].startsWith("CSV save failed: "));
}

TEST_F(TabFiles, SaveFolderFallsBackToThePerUserFolderWhenBesideCannotBeWritten) {
    detail::set_app_dir_override(home.str("installed/app"));
    fs::create_directories(home.path() / "installed");
    // A plain file named data stops the folder from being created whatever the user's rights,
    // whereas permission bits would not stop root.
    write_file(home.path() / "installed" / "data", "a file where the folder would be");
    ScopedEnv data_home("XDG_DATA_HOME", home.str("userdata"));
    EXPECT_EQ(default_save_dir(), home.str("userdata/TamsoIVVantor/data"));
}

// ---- Run rules ----------------------------------------------------------------------------

class TabRun : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        detail::set_app_dir_override(home.str("app"));
        session = std::make_shared<TamsoSession>(sim.port());
        // Index 0 holds channel 1 and index 1 holds channel 2; both share the one session.
        drivers = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
        log_panel = std::make_unique<LogPanel>();
        tab = std::make_unique<TestTab>(log_panel.get());
        tab->le_dir->setText(home.qstr("out"));
    }
    // The order matters: the tab goes first, then workers that may still use the session are
    // waited for, and only then is the session closed.
    void TearDown() override {
        tab.reset();
        wait_for_workers();
        session->close();
        detail::set_app_dir_override(std::nullopt);
    }
    TempDir home;
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    ChannelDrivers drivers;
    std::unique_ptr<LogPanel> log_panel;
    std::unique_ptr<TestTab> tab;
};

TEST_F(TabRun, EnabledOnlyWithChannelOneAndNoRunAndRunIsIgnoredWhileRunning) {
    EXPECT_FALSE(tab->btn_run->isEnabled());
    // Channel 2 alone is not enough; the Run button stays off while slot 0 is null.
    tab->set_drivers({nullptr, drivers[1]});
    EXPECT_FALSE(tab->btn_run->isEnabled());
    tab->set_drivers(drivers);
    EXPECT_TRUE(tab->btn_run->isEnabled());
    EXPECT_TRUE(tab->gb_fields->isEnabled());
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    tab->on_abort();  // no run: nothing
    EXPECT_TRUE(log_panel->text->toPlainText().isEmpty());

    // Both spies must be attached before on_run, since the started signal is expected by the time
    // that call returns.
    QSignalSpy started(tab.get(), &MeasurementTab::measurement_started);
    QSignalSpy finished(tab.get(), &MeasurementTab::measurement_finished);
    tab->on_run();
    tab->on_run();  // silent while the run goes on
    EXPECT_EQ(started.count(), 1);
    EXPECT_TRUE(tab->running());
    EXPECT_FALSE(tab->btn_run->isEnabled());
    EXPECT_TRUE(tab->btn_abort->isEnabled());
    EXPECT_FALSE(tab->gb_save->isEnabled());
    EXPECT_EQ(tab->lbl_status->text(), "Running...");
    // Enabling the tab from outside during a run must not bring the Run button back.
    tab->set_enabled(true);
    EXPECT_FALSE(tab->btn_run->isEnabled());
    // qWaitFor keeps the event loop turning, so the end of the run can reach the tab; a plain
    // sleep would block it. The 60000 ms is an upper limit, and the wait ends as soon as the
    // signal is counted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 60000));
    EXPECT_FALSE(tab->running());
    EXPECT_TRUE(tab->btn_run->isEnabled());
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_EQ(tab->progress->value(), 4);
    EXPECT_EQ(tab->progress->maximum(), 4);
    tab->on_abort();  // after the end: nothing
    // The log now holds the run's own lines, so the check looks for the abort message instead of
    // an empty log.
    EXPECT_FALSE(log_panel->text->toPlainText().contains("Abort requested..."));
    EXPECT_TRUE(log_panel->text->toPlainText().contains("Test done — 4 points collected"));
}

TEST_F(TabRun, RunWithoutPointsOrWithAutoSaveOffSavesNothing) {
    tab->set_drivers(drivers);
    tab->cb_autosave->setChecked(false);
    QSignalSpy finished(tab.get(), &MeasurementTab::measurement_finished);
    tab->on_run();
    // Waiting for the end first gives the checks below their meaning, as a save could otherwise
    // still be to come.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 60000));
    EXPECT_FALSE(log_panel->text->toPlainText().contains("Saved: "));
    // Not even the folder may appear: it is created for a save, not by entering its name or
    // starting a run.
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

}  // namespace
