// The measurement tab base: its result files under one stem, the save
// folder, and the run rules a tab keeps without a window around it.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "gui/base/diagnostics.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class TabFiles : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        detail::set_app_dir_override(home.str("app"));
        log_panel = std::make_unique<LogPanel>();
        tab = std::make_unique<TestTab>(log_panel.get());
        tab->le_dir->setText(home.qstr("out"));
        tab->le_name->setText("  run  ");
    }
    void TearDown() override { detail::set_app_dir_override(std::nullopt); }
    QStringList lines() const { return log_panel->text->toPlainText().split('\n'); }

    TempDir home;
    std::unique_ptr<LogPanel> log_panel;
    std::unique_ptr<TestTab> tab;
    const MetaSections sections{MetaSection("Measurement", {{"Module", "Test"}})};
};

TEST_F(TabFiles, OneStemForAllFilesAndASecondSaveNeverReplacesTheFirst) {
    ASSERT_TRUE(tab->write_files("test_run", sections));
    ASSERT_TRUE(tab->write_files("test_run", sections));
    const auto csvs = files_with_prefix(home.path() / "out", "run_");
    std::set<std::string> stems;
    for (const auto& p : csvs) stems.insert(p.stem().string());
    ASSERT_EQ(stems.size(), 2u);  // two stems, each with its three files
    EXPECT_EQ(csvs.size(), 6u);
    for (const auto& stem : stems)
        for (const char* ext : {".csv", ".md", ".jpg"})
            EXPECT_TRUE(fs::exists(home.path() / "out" / (stem + ext))) << stem << ext;
    const QStringList l = lines();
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
    EXPECT_EQ(p.stem.rfind("test_run_", 0), 0u);
    EXPECT_EQ(p.base, (fs::path(p.dir) / p.stem).string());
    // Beside the program's folder while it can be written.
    EXPECT_EQ(default_save_dir(), home.str("data"));
}

// Every file of a run is made new: a name taken in any form (a folder, a
// file, a link) moves the stem on, and nothing already there is written.
TEST_F(TabFiles, ANameTakenInAnyFormMovesTheStemOn) {
    for (const char* ext : {".csv", ".md", ".jpg"}) {
        SCOPED_TRACE(ext);
        log_panel->text->clear();
        const auto p = tab->paths("test_run");
        fs::create_directories(p.base + ext);  // a folder stands where one file goes
        ASSERT_TRUE(tab->write_files_at(p, sections));
        const QStringList l = lines();
        ASSERT_EQ(l.size(), 2);
        EXPECT_EQ(l[0], "Saved: " + QString::fromStdString(p.base + "_2.csv"));
        EXPECT_EQ(l[1], "Saved: " + QString::fromStdString(p.base + "_2.jpg"));
        EXPECT_TRUE(fs::exists(p.base + "_2.md"));
        EXPECT_TRUE(fs::is_empty(p.base + ext));
        for (const char* other : {".csv", ".md", ".jpg"}) {
            if (std::string(other) != ext) {
                EXPECT_FALSE(fs::exists(p.base + other)) << other;
            }
        }
        fs::remove_all(home.path() / "out");
    }
}

TEST_F(TabFiles, AFailedMetadataWriteStillAnnouncesTheCsvOnDisk) {
    const auto p = tab->paths("test_run");
    {
        // Room for the CSV's 33 bytes, not for the metadata.
        FileSizeLimit full(48);
        EXPECT_FALSE(tab->write_files_at(p, sections));
    }
    EXPECT_EQ(read_file(p.csv()), "a,b\r\n+1.000000E+00,+2.000000E+00\r\n");
    EXPECT_FALSE(fs::exists(p.md()));  // a part of it is not left behind
    EXPECT_FALSE(fs::exists(p.jpg()));
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 2);
    EXPECT_TRUE(l[0].startsWith("MD save failed: "));
    EXPECT_TRUE(l[0].contains("File too large")) << l[0].toStdString();
    EXPECT_EQ(l[1], "Saved: " + QString::fromStdString(p.csv()));
}

// The per-pulse record, written row by row from the report, holds the bytes
// save_pulse_record writes and says so in the same words; a report without
// pulses writes and says nothing.
TEST_F(TabFiles, PulseRecordHoldsWhatSavePulseRecordWrites) {
    PulseReport report(0.01);
    report.steps.push_back({0, "set", 1.5, std::nullopt, 10.0, 10.25, 0.0, 0.0001});
    report.steps.push_back({1, "re,set \"b\"", -1.5, 0.5, 10.0, 9.75, 0.01, 0.0102});
    for (std::int64_t k = 2; k < 3000; ++k) report.steps.push_back({k, "read", 0.1, std::nullopt, 1.0, 1.0, 0.01 * k, 0.01 * k});

    struct Lines : LogSink {
        std::vector<std::pair<std::string, std::string>> lines;
        void append(const std::string& text, const std::string& colour) override { lines.emplace_back(text, colour); }
    } sink;
    fs::create_directories(home.str("out"));
    const std::string expected = home.str("out/expected_pulses.csv");
    ASSERT_TRUE(save_pulse_record(expected, &report, sink));

    auto file = NewFile::create(home.str("out/run_pulses.csv"));
    ASSERT_TRUE(file);
    MetaSections md{MetaSection("Points", {{"Pulse record", "—"}})};
    const auto side = tab->pulse_record_file(&report);
    EXPECT_EQ(side.suffix, "_pulses.csv");
    ASSERT_TRUE(side.write(*file, md));
    EXPECT_EQ(read_file(home.str("out/run_pulses.csv")), read_file(expected));
    EXPECT_EQ(md[0].items[0].second, Record("run_pulses.csv"));
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 1);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(l[0].toStdString(), "Saved: " + home.str("out/run_pulses.csv") + "  (3000 pulses)");
    EXPECT_EQ(sink.lines[0].first, "Saved: " + expected + "  (3000 pulses)");

    PulseReport none(0.01);
    auto other = NewFile::create(home.str("out/none_pulses.csv"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(tab->pulse_record_file(&none).write(*other, md));
    EXPECT_FALSE(tab->pulse_record_file(nullptr).write(*other, md));
    EXPECT_EQ(lines().size(), 1);
}

// A folder that cannot take the files at the end sends them, under the same
// stem, to the per-user folder; only when that fails too is the run unsaved.
TEST_F(TabFiles, ACsvThatCannotBeWrittenGoesToThePerUserFolderOrEndsTheSave) {
    write_file(home.path() / "blocker", "a file where a folder would be");
    tab->le_dir->setText(home.qstr("blocker/out"));
    const std::string blocked_err = "cannot create folder '" + home.str("blocker/out") + "': Not a directory";
    {
        ScopedEnv data_home("XDG_DATA_HOME", home.str("userdata"));
        const auto p = tab->paths("test_run");
        ASSERT_TRUE(tab->write_files_at(p, sections));
        const std::string fallback = home.str("userdata/TamsoIVVantor/data");
        EXPECT_EQ(user_save_dir(), fallback);
        const QStringList l = lines();
        ASSERT_EQ(l.size(), 3);
        EXPECT_EQ(l[0].toStdString(), "Could not save into '" + home.str("blocker/out") + "' (" + blocked_err +
                                          "): saved into the fall-back folder '" + fallback + "' instead");
        EXPECT_EQ(l[1].toStdString(), "Saved: " + fallback + "/" + p.stem + ".csv");
        EXPECT_EQ(l[2].toStdString(), "Saved: " + fallback + "/" + p.stem + ".jpg");
        EXPECT_TRUE(fs::exists(fallback + "/" + p.stem + ".md"));
    }
    log_panel->text->clear();
    {
        ScopedEnv data_home("XDG_DATA_HOME", home.str("blocker/userdata"));
        const auto p = tab->paths("test_run");
        EXPECT_FALSE(tab->write_files_at(p, sections));
        const QStringList l = lines();
        ASSERT_EQ(l.size(), 1);
        EXPECT_EQ(l[0].toStdString(), "CSV save failed: " + blocked_err + "; fall-back folder '" +
                                          home.str("blocker/userdata/TamsoIVVantor/data") + "': " +
                                          home.str("blocker") + " is not a folder");
    }
}

TEST_F(TabFiles, SaveFolderFallsBackToThePerUserFolderWhenBesideCannotBeWritten) {
    detail::set_app_dir_override(home.str("installed/app"));
    fs::create_directories(home.path() / "installed");
    write_file(home.path() / "installed" / "data", "a file where the folder would be");
    ScopedEnv data_home("XDG_DATA_HOME", home.str("userdata"));
    EXPECT_EQ(default_save_dir(), home.str("userdata/TamsoIVVantor/data"));
    // Asking makes no folder: it comes with the first save into it.
    EXPECT_FALSE(fs::exists(home.path() / "userdata"));
    detail::set_app_dir_override(home.str("app"));
    EXPECT_EQ(default_save_dir(), home.str("data"));
    EXPECT_FALSE(fs::exists(home.path() / "data"));
}

// An installed copy run by root in a home another user owns (uid 65534),
// whose folder beside the program takes no data: that user's link at the
// per-user data folder's place, into a folder of root's, is not proposed,
// and a save that fails beside the program does not fall back through it.
// The folder passed over is named with why; nothing lands in root's folder.
TEST_F(TabFiles, APerUserDataFolderAnotherUserCouldSteerIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home folder to another user";
    const fs::path theirs = home.path() / "theirs";
    const fs::path roots = home.path() / "roots";
    ASSERT_TRUE(plant_steered_data_home(theirs, roots));
    detail::set_app_dir_override(home.str("installed/app"));
    fs::create_directories(home.path() / "installed");
    write_file(home.path() / "installed" / "data", "a file where the folder would be");
    ScopedEnv h("HOME", theirs.string());
    ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    const std::string proposed = (theirs / ".local" / "share" / "TamsoIVVantor" / "data").string();
    const std::string why = theirs.string() + " belongs to another user (uid 65534)";

    EXPECT_EQ(default_save_dir(), home.str("installed/data"));
    EXPECT_EQ(data_folder_passed_over(), proposed + " (" + why + ")");

    tab->le_dir->setText(QString::fromStdString(default_save_dir()));
    EXPECT_FALSE(tab->write_files_at(tab->paths("test_run"), sections));
    const QStringList l = lines();
    ASSERT_FALSE(l.isEmpty());
    EXPECT_TRUE(l[0].toStdString().find("; fall-back folder '" + proposed + "': " + why) != std::string::npos)
        << l[0].toStdString();
    EXPECT_TRUE(fs::is_empty(roots));
}

// ---- Run rules ----------------------------------------------------------------------------

class TabRun : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        detail::set_app_dir_override(home.str("app"));
        session = std::make_shared<TamsoSession>(sim.port());
        drivers = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
        log_panel = std::make_unique<LogPanel>();
        tab = std::make_unique<TestTab>(log_panel.get());
        tab->le_dir->setText(home.qstr("out"));
    }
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
    tab->set_drivers({nullptr, drivers[1]});
    EXPECT_FALSE(tab->btn_run->isEnabled());
    tab->set_drivers(drivers);
    EXPECT_TRUE(tab->btn_run->isEnabled());
    EXPECT_TRUE(tab->gb_fields->isEnabled());
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    tab->on_abort();  // no run: nothing
    EXPECT_TRUE(log_panel->text->toPlainText().isEmpty());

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
    tab->set_enabled(true);
    EXPECT_FALSE(tab->btn_run->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 60000));
    EXPECT_FALSE(tab->running());
    EXPECT_TRUE(tab->btn_run->isEnabled());
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_EQ(tab->progress->value(), 4);
    EXPECT_EQ(tab->progress->maximum(), 4);
    tab->on_abort();  // after the end: nothing
    EXPECT_FALSE(log_panel->text->toPlainText().contains("Abort requested..."));
    EXPECT_TRUE(log_panel->text->toPlainText().contains("Test done — 4 points collected"));
}

TEST_F(TabRun, RunWithoutPointsOrWithAutoSaveOffSavesNothing) {
    tab->set_drivers(drivers);
    tab->cb_autosave->setChecked(false);
    QSignalSpy finished(tab.get(), &MeasurementTab::measurement_finished);
    tab->on_run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 60000));
    EXPECT_FALSE(log_panel->text->toPlainText().contains("Saved: "));
    EXPECT_FALSE(fs::exists(home.path() / "out"));
}

}  // namespace
