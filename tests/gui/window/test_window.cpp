// The main window: its tabs and their orders, the run header, tab
// visibility and the View menu, the menus, the one-run lock-out with a real
// engine on the simulated instrument, and the close.
#include <unistd.h>

#include <QMenuBar>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/base/worker_owner.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/live_status_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/remote/remote_dialog.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui_support.hpp"
#include "remote/remote_server.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

const QStringList ALL_TITLES{"I-V",           "FET output",    "FET transfer", "VTC",        "V-sense",        "I-t",
                             "Mem LTP/LTD",   "Mem Endurance", "Mem Retention", "EPSC / PPF", "Pulse Sequence", "Debug"};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's folder inside the test's own: logs and data stay there.
        env.emplace(logs);
    }
    void TearDown() override {
        win.reset();
        env.reset();
    }
    void store_hidden(const QVariant& v) {
        auto s = _settings();
        s->setValue(HIDDEN_TABS_KEY, v);
        s->sync();
    }
    QVariant stored_hidden() const { return _settings()->value(HIDDEN_TABS_KEY); }
    TamsoApp& make(std::vector<std::string>* built = nullptr, std::vector<std::string> without_save = {}) {
        win = std::make_unique<TamsoApp>(test_table(built, std::move(without_save)));
        win->show_info = [this](const QString& t, const QString& x) { infos.emplace_back(t, x); };
        win->show_warning = [this](const QString& t, const QString& x) { warnings.emplace_back(t, x); };
        return *win;
    }
    // Shows the window, hides it and shows it again: what its first show
    // does happens once.
    void show_twice() {
        win->show();
        QCoreApplication::processEvents();
        win->hide();
        win->show();
        QCoreApplication::processEvents();
    }
    TestTab* tab(const char* member) const { return static_cast<TestTab*>(win->tab_member(member)); }
    QStringList titles_in_tab_order() const {
        QStringList out;
        for (int i = 0; i < win->tabs->count(); ++i) out << win->tabs->tabText(i);
        return out;
    }
    // The four View-menu invariants.
    void expect_view_invariants() {
        ASSERT_EQ(win->_tab_actions.size(), static_cast<std::size_t>(win->tabs->count()));
        int visible = 0;
        for (int i = 0; i < win->tabs->count(); ++i) {
            auto [page, act] = win->_tab_actions[static_cast<std::size_t>(i)];
            EXPECT_EQ(page, win->tabs->widget(i));
            EXPECT_EQ(act->isChecked(), win->tabs->isTabVisible(i)) << i;
            visible += win->tabs->isTabVisible(i);
        }
        EXPECT_GE(visible, 1);
        for (auto [page, act] : win->_tab_actions)
            EXPECT_EQ(act->isEnabled(), !(visible == 1 && act->isChecked())) << act->text().toStdString();
        EXPECT_TRUE(win->act_show_all->isEnabled());
        EXPECT_TRUE(win->tabs->isTabVisible(win->tabs->currentIndex()));
    }

    ScopedSettings settings;
    TempDir logs;
    std::optional<WindowEnv> env;
    std::unique_ptr<TamsoApp> win;
    std::vector<std::pair<QString, QString>> infos, warnings;
};

// ---- Construction ------------------------------------------------------------------------------

TEST_F(WindowTest, TheThreeOrdersOfTheTwelveTabs) {
    std::vector<std::string> built;
    make(&built);
    EXPECT_EQ(built, (std::vector<std::string>{"debug_tab", "iv_tab", "fet_output_tab", "fet_transfer_tab", "it_tab",
                                               "mem_ltp_tab", "mem_endurance_tab", "mem_retention_tab",
                                               "epsc_ppf_tab", "pulse_seq_tab", "vsense_tab", "vtc_tab"}));
    EXPECT_EQ(titles_in_tab_order(), ALL_TITLES);
    std::vector<std::string> list;
    for (auto* t : win->_measurement_tabs) list.push_back(t->objectName().toStdString());
    EXPECT_EQ(list, (std::vector<std::string>{"iv_tab", "fet_output_tab", "fet_transfer_tab", "it_tab", "mem_ltp_tab",
                                              "mem_endurance_tab", "mem_retention_tab", "epsc_ppf_tab",
                                              "pulse_seq_tab", "vtc_tab", "vsense_tab"}));
    // Save pages follow the list, not the tab bar.
    EXPECT_EQ(win->_save_page.at(win->vtc_tab), 10);
    EXPECT_EQ(win->_save_page.at(win->vsense_tab), 11);
    EXPECT_EQ(win->_save_page.at(win->iv_tab), 1);
    EXPECT_EQ(win->save_stack->count(), 12);
    EXPECT_EQ(win->tabs->currentIndex(), 0);
    EXPECT_EQ(win->windowTitle(), "Tamso I-V Vantor");
    EXPECT_EQ(win->size(), QSize(1400, 900));
    EXPECT_EQ(win->statusBar()->currentMessage(), "Ready. Select a port and connect.");
    EXPECT_FALSE(win->lbl_remote->isVisible());
    // The only line of construction is the port line.
    EXPECT_EQ(win->log->text->toPlainText(), "No serial ports found.");
    for (auto* t : win->_measurement_tabs) {
        EXPECT_TRUE(t->btn_run->isHidden());
        EXPECT_TRUE(t->btn_abort->isHidden());
    }
}

TEST_F(WindowTest, TabsOfThisBuildAreLeftOutWhenTheyHaveNoMaker) {
    win = std::make_unique<TamsoApp>();
    int expected = 0;
    for (const auto& spec : tab_table()) expected += spec.make ? 1 : 0;
    EXPECT_EQ(win->tabs->count(), expected);
    EXPECT_EQ(win->_tab_actions.size(), static_cast<std::size_t>(expected));
    // The I-V tab is in this build: the window opens on it.
    ASSERT_NE(qobject_cast<IVTab*>(win->iv_tab), nullptr);
    EXPECT_EQ(win->iv_tab->objectName(), "iv_tab");
    EXPECT_EQ(win->run_header->lbl_target->text(), "I-V");
    EXPECT_FALSE(win->run_header->btn_run->isEnabled());
}

TEST_F(WindowTest, AMovedSaveBoxLeavesNoGapInItsTab) {
    make({}, {"it_tab"});
    for (auto* t : win->_measurement_tabs) {
        if (!t->gb_save) continue;
        EXPECT_EQ(t->gb_save->parentWidget(), win->save_stack);
        // No layout of the tab still holds an item for the box.
        std::vector<QLayout*> stack{t->layout()};
        while (!stack.empty()) {
            QLayout* lay = stack.back();
            stack.pop_back();
            for (int i = 0; i < lay->count(); ++i) {
                EXPECT_NE(lay->itemAt(i)->widget(), t->gb_save);
                if (lay->itemAt(i)->layout()) stack.push_back(lay->itemAt(i)->layout());
            }
        }
        EXPECT_LE(t->btn_browse->maximumWidth(), 90);
        EXPECT_EQ(t->le_dir->minimumWidth(), 160);
        EXPECT_EQ(t->le_name->maximumWidth(), QWIDGETSIZE_MAX);
        auto* grid = static_cast<QGridLayout*>(t->gb_save->layout());
        EXPECT_EQ(std::make_tuple(grid->columnStretch(0), grid->columnStretch(1), grid->columnStretch(2)),
                  std::make_tuple(0, 1, 0));
    }
    // A tab without a Save box shows page 0.
    EXPECT_EQ(win->_save_page.count(win->it_tab), 0u);
    win->tabs->setCurrentWidget(win->it_tab);
    EXPECT_EQ(win->save_stack->currentIndex(), 0);
    EXPECT_EQ(win->run_header->lbl_target->text(), "I-t");
}

TEST_F(WindowTest, DetachFindsTheWidgetTwoLayoutsDown) {
    QWidget parent;
    auto* top = new QVBoxLayout(&parent);
    auto* mid = new QHBoxLayout;
    auto* deep = new QVBoxLayout;
    auto* box = new QGroupBox(&parent);
    auto* other = new QLabel("stays", &parent);
    deep->addWidget(box);
    deep->addWidget(other);
    mid->addLayout(deep);
    top->addLayout(mid);
    _detach_from_layout(box);
    EXPECT_EQ(deep->indexOf(box), -1);
    EXPECT_EQ(deep->indexOf(other), 0);
    EXPECT_EQ(box->parentWidget(), &parent);
    QGroupBox orphan;
    _detach_from_layout(&orphan);  // no parent: nothing happens
    QWidget bare;
    auto* child = new QLabel(&bare);
    _detach_from_layout(child);  // a parent without a layout
    EXPECT_EQ(child->parentWidget(), &bare);
}

// ---- Run header ----------------------------------------------------------------------------------

TEST_F(WindowTest, HeaderFollowsTheShowingTab) {
    make();
    struct Case {
        const char* title;
        int page;
        const char* header;
    };
    const Case cases[] = {{"I-V", 1, "I-V"},      {"Debug", 0, "Debug"}, {"VTC", 10, "VTC"},
                          {"V-sense", 11, "V-sense"}, {"I-t", 4, "I-t"}};
    for (const auto& c : cases) {
        win->tabs->setCurrentIndex(ALL_TITLES.indexOf(c.title));
        EXPECT_EQ(win->save_stack->currentIndex(), c.page) << c.title;
        EXPECT_EQ(win->run_header->lbl_target->text(), c.header);
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_FALSE(win->run_header->btn_abort->isEnabled());
    }
    // The Save box shown is the tab's own, with its own fields.
    win->tabs->setCurrentWidget(win->fet_output_tab);
    EXPECT_EQ(win->save_stack->currentWidget(), win->fet_output_tab->gb_save);
    // Drivers handed out re-sync the header without a tab change.
    sim::SimInstrument sim;
    auto session = std::make_shared<TamsoSession>(sim.port());
    win->driver = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
    win->_distribute_drivers();
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    EXPECT_FALSE(win->run_header->btn_abort->isEnabled());
    // A refused parameter set: logged, nothing locked, Run stays enabled.
    tab("fet_output_tab")->refuse = true;
    QSignalSpy started(win->fet_output_tab, &MeasurementTab::measurement_started);
    win->run_header->btn_run->click();
    EXPECT_EQ(started.count(), 0);
    EXPECT_TRUE(win->log->text->toPlainText().endsWith("Test param error: V start is empty"));
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    for (int i = 0; i < win->tabs->count(); ++i) EXPECT_TRUE(win->tabs->isTabEnabled(i));
    win->tabs->setCurrentIndex(ALL_TITLES.indexOf("Debug"));
    EXPECT_FALSE(win->run_header->btn_run->isEnabled());
    win->driver = {};
    win->_distribute_drivers();
    win->tabs->setCurrentWidget(win->iv_tab);
    EXPECT_FALSE(win->run_header->btn_run->isEnabled());
    session->close();
}

TEST_F(WindowTest, FirstShowLogsThePinnedWidthsOnce) {
    make();
    show_twice();
    const QStringList lines = win->log->text->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], QString("UI: buttons pinned — Connect %1 px, Zero %2 px")
                            .arg(win->connection->btn_connect->width())
                            .arg(win->connection->btn_cal->width()));
    win->hide();
}

// ---- Tab visibility and the View menu ----------------------------------------------------------------

TEST_F(WindowTest, StoredHiddenTabsAtStart) {
    struct Case {
        const char* name;
        QVariant stored;
        QStringList hidden;
        const char* current;
        int page;
    };
    QStringList eleven = ALL_TITLES;
    eleven.removeAll("Mem Retention");
    QStringList but_debug = ALL_TITLES;
    but_debug.removeAll("Debug");
    const Case cases[] = {
        {"nothing stored", QVariant(), {}, "I-V", 1},
        {"single text", QVariant(QString("Debug")), {"Debug"}, "I-V", 1},
        {"empty text", QVariant(QString("")), {}, "I-V", 1},
        {"two first ones", QVariant(QStringList{"I-V", "FET output"}), {"I-V", "FET output"}, "FET transfer", 3},
        {"eleven", QVariant(eleven), eleven, "Mem Retention", 7},
        {"all twelve", QVariant(ALL_TITLES), {}, "I-V", 1},
        {"unknown titles", QVariant(QStringList{"Old tab", "i-v"}), {}, "I-V", 1},
        {"only Debug visible", QVariant(but_debug), but_debug, "Debug", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _settings()->remove(HIDDEN_TABS_KEY);
        if (c.stored.isValid()) store_hidden(c.stored);
        make();
        QStringList hidden;
        for (int i = 0; i < win->tabs->count(); ++i)
            if (!win->tabs->isTabVisible(i)) hidden << win->tabs->tabText(i);
        EXPECT_EQ(hidden, c.hidden);
        EXPECT_EQ(win->tabs->tabText(win->tabs->currentIndex()), c.current);
        EXPECT_EQ(win->save_stack->currentIndex(), c.page);
        if (QString(c.current) == "Debug") {
            EXPECT_EQ(win->run_header->lbl_target->text(), "Debug");
        }
        expect_view_invariants();
        // Building writes nothing.
        EXPECT_EQ(stored_hidden(), c.stored.isValid() ? c.stored : QVariant());
        win.reset();
    }
}

TEST_F(WindowTest, ViewMenuHidesShowsAndStoresEveryChange) {
    make();
    auto act = [&](const QString& title) { return win->_tab_actions[static_cast<std::size_t>(ALL_TITLES.indexOf(title))].second; };
    // Hiding the current tab: a visible one becomes current and the header follows.
    act("I-V")->setChecked(false);
    expect_view_invariants();
    EXPECT_FALSE(win->tabs->isTabVisible(0));
    EXPECT_EQ(win->run_header->lbl_target->text(), win->tabs->tabText(win->tabs->currentIndex()));
    EXPECT_EQ(stored_hidden().toStringList(), QStringList{"I-V"});
    // Showing it again brings it back at its place with its fields, current.
    tab("iv_tab")->le_value->setText("7.5");
    act("I-V")->setChecked(true);
    EXPECT_EQ(win->tabs->currentIndex(), 0);
    EXPECT_EQ(tab("iv_tab")->le_value->text(), "7.5");
    EXPECT_EQ(stored_hidden().toStringList(), QStringList{});
    // One by one down to the last: its entry greys; ticking another frees it.
    for (int i = 0; i < 11; ++i) {
        act(ALL_TITLES[i])->setChecked(false);
        expect_view_invariants();
    }
    EXPECT_FALSE(act("Debug")->isEnabled());
    act("VTC")->setChecked(true);
    expect_view_invariants();
    EXPECT_TRUE(act("Debug")->isEnabled());
    win->act_show_all->trigger();
    expect_view_invariants();
    EXPECT_EQ(stored_hidden().toStringList(), QStringList{});
    // A stored title that matches no tab drops out at the next write.
    win.reset();
    store_hidden(QStringList{"Old tab"});
    make();
    act("Debug")->setChecked(false);
    EXPECT_EQ(stored_hidden().toStringList(), QStringList{"Debug"});
}

TEST_F(WindowTest, ShowAllShowsEachHiddenTabAndWritesOncePerTab) {
    store_hidden(QStringList{"FET transfer", "Mem Endurance"});
    make();
    int writes = 0;
    QObject counter;
    // Each write is one _set_tab_shown: count the tabs shown.
    for (auto& [page, a] : win->_tab_actions)
        QObject::connect(a, &QAction::toggled, &counter, [&writes](bool on) { writes += on; });
    win->act_show_all->trigger();
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(win->tabs->tabText(win->tabs->currentIndex()), "Mem Endurance");
    EXPECT_EQ(stored_hidden().toStringList(), QStringList{});
    expect_view_invariants();
    win->tabs->setCurrentIndex(2);
    win->act_show_all->trigger();
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(win->tabs->currentIndex(), 2);
}

TEST_F(WindowTest, ShowingAnAlreadyVisibleTabOrAStrangerDoesNothing) {
    make();
    QWidget stranger;
    win->_set_tab_shown(&stranger, false);
    win->_set_tab_shown(win->tabs->widget(3), true);
    EXPECT_FALSE(stored_hidden().isValid());
    expect_view_invariants();
}

// ---- Menus --------------------------------------------------------------------------------------------

TEST_F(WindowTest, MenuBarOrderAndEntries) {
    make();
    QStringList menus;
    for (QAction* a : win->menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"&View", "&Settings", "&Remote", "&Help"}));
    auto entries = [](QMenu* m) {
        QStringList out;
        for (QAction* a : m->actions()) out << (a->isSeparator() ? QString("|") : a->text());
        return out;
    };
    QStringList view = ALL_TITLES;
    view << "|" << "Show &all tabs";
    EXPECT_EQ(entries(win->view_menu), view);
    QMenu* settings = win->menuBar()->actions()[1]->menu();
    EXPECT_EQ(entries(settings), (QStringList{"&Instrument settings…", "&Language"}));
    QMenu* lang = settings->actions()[1]->menu();
    EXPECT_EQ(entries(lang), (QStringList{"Automatic", "English", "한국어"}));
    EXPECT_EQ(entries(win->menuBar()->actions()[2]->menu()), QStringList{"Remote &control…"});
    EXPECT_EQ(entries(win->help_menu),
              (QStringList{"&About Tamso I-V Vantor", "Open &log folder", "|", "Check for &updates…",
                           "Check for updates at &startup", "Update instrument &firmware…"}));
}

TEST_F(WindowTest, LanguageMenuTicksTheStoredChoice) {
    struct Case {
        QVariant stored;
        int ticked;
    };
    const Case cases[] = {{QVariant(), 0}, {QVariant("xx"), 0}, {QVariant("en"), 1}, {QVariant("ko"), 2}};
    for (const auto& c : cases) {
        _settings()->remove(SETTING_KEY);
        if (c.stored.isValid()) _settings()->setValue(SETTING_KEY, c.stored);
        make();
        QMenu* lang = win->menuBar()->actions()[1]->menu()->actions()[1]->menu();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(lang->actions()[i]->isChecked(), i == c.ticked) << i;
        win.reset();
    }
}

class LanguageNotice : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        detail::locales_dir_override = locales.qstr();
        write_file(locales.path() / "ko.json",
                   R"({"The new language is used from the next time the program starts.": "다음 실행부터 새 언어가 사용됩니다."})");
        make();
    }
    void TearDown() override {
        detail::locales_dir_override.clear();
        WindowTest::TearDown();
    }
    TempDir locales;
};

TEST_F(LanguageNotice, OneOrTwoParagraphsAndNothingForTheStoredChoice) {
    const QString en = "The new language is used from the next time the program starts.";
    const QString ko = "다음 실행부터 새 언어가 사용됩니다.";
    win->_on_language("");  // the stored choice (nothing stored means Automatic)
    EXPECT_TRUE(infos.empty());
    EXPECT_FALSE(_settings()->contains(SETTING_KEY));
    win->_on_language("ko");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].first, "Language");
    EXPECT_EQ(infos[0].second, en + "\n\n" + ko);
    EXPECT_EQ(language(), "en");  // the running language does not change
    win->_on_language("ko");
    EXPECT_EQ(infos.size(), 1u);
    win->_on_language("en");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].second, en);
    // Automatic, resolving to the installer's Korean: two paragraphs.
    write_file(locales.path() / "installer.ini", "[ui]\nlanguage=korean\n");
    win->_on_language("");
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[2].second, en + "\n\n" + ko);
    // A target whose table lacks the sentence shows it in English.
    write_file(locales.path() / "ko.json", "{}");
    win->_on_language("ko");
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos[3].second, en + "\n\n" + en);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(LanguageNotice, AnUnknownStoredCodeReadsAsAutomatic) {
    _settings()->setValue(SETTING_KEY, "xx");
    win->_on_language("");
    EXPECT_TRUE(infos.empty());
    EXPECT_EQ(_settings()->value(SETTING_KEY).toString(), "xx");
}

TEST_F(WindowTest, OpenLogFolderNamesTheFolderOnlyWhenTheOpenFails) {
    make();
    const QString before = win->log->text->toPlainText();
    QString asked;
    win->open_folder = [&](const QString& p) {
        asked = p;
        return true;
    };
    win->_on_open_logs();
    EXPECT_EQ(asked.toStdString(), logs_dir());
    EXPECT_EQ(win->log->text->toPlainText(), before);
    win->open_folder = [](const QString&) -> bool { throw std::runtime_error("no desktop"); };
    win->_on_open_logs();
    EXPECT_EQ(win->log->text->toPlainText(), before + "\nLog folder: " + QString::fromStdString(logs_dir()));
    EXPECT_TRUE(infos.empty());
    EXPECT_TRUE(warnings.empty());
}

TEST_F(WindowTest, AboutNamesVersionBuildFirmwareAndLogs) {
    make();
    const QStringList lines = win->_about_text().split('\n');
    ASSERT_EQ(lines.size(), 9);
    EXPECT_EQ(lines[0], "Tamso I-V Vantor 1.8.0");
    EXPECT_EQ(lines[1], "Build: " + QString::fromStdString(build_label()));
    EXPECT_EQ(lines[2], "Validated against firmware v0.2.51 (works from v0.2.20)");
    EXPECT_TRUE(lines[4].endsWith(" / KVLM"));
    EXPECT_TRUE(lines[6].startsWith("Contact: "));
    EXPECT_EQ(lines[8], "Logs: " + QString::fromStdString(logs_dir()));
}

// No log folder can be used (a file stands where each would be made): the
// window says once that no log is kept, with every folder passed over, and
// About and the Help menu's log entry say that none are kept instead of
// naming a folder that holds no logs.
TEST_F(WindowTest, WithNoUsableLogFolderTheWindowSaysNoLogIsKept) {
    write_file(logs.path() / "app", "");
    write_file(logs.path() / "blocked", "");
    ScopedEnv local("LOCALAPPDATA", logs.str("blocked"));
    ScopedEnv tmp("TMPDIR", logs.str("blocked"));
    detail::forget_resolved_logs();
    make();
    show_twice();
    const QString text = win->log->text->toPlainText();
    const QString line = "⚠ No log is kept: no log folder can be used (" + logs.qstr("app/logs") + " (" +
                         logs.qstr("app") + " is not a folder); " + logs.qstr("blocked/TamsoIVVantor/logs") + " (" +
                         logs.qstr("blocked") + " is not a folder))";
    EXPECT_TRUE(text.contains(line)) << text.toStdString();
    EXPECT_EQ(text.count("No log is kept"), 1) << text.toStdString();
    EXPECT_TRUE(win->_about_text().endsWith("\nLogs: none are kept (no log folder can be used)"))
        << win->_about_text().toStdString();
    bool asked = false;
    win->open_folder = [&](const QString&) { return asked = true; };
    win->_on_open_logs();
    EXPECT_FALSE(asked);
    EXPECT_TRUE(win->log->text->toPlainText().endsWith("\nLog folder: none are kept (no log folder can be used)"));
}

// The settings file's folder is another user's: the window says once that
// the settings will not be kept, and why.
TEST_F(WindowTest, SettingsThatWillNotBeKeptAreSaidOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    fs::create_directories(logs.path() / "theirs");
    ASSERT_EQ(::chown(logs.str("theirs").c_str(), 65534, 65534), 0);
    const QString ini = detail::SETTINGS_INI;
    detail::SETTINGS_INI = logs.qstr("theirs/settings.ini");
    make();
    show_twice();
    const QString text = win->log->text->toPlainText();
    EXPECT_TRUE(text.contains("⚠ Settings will not be kept after this session: " + logs.qstr("theirs") +
                              " belongs to another user (uid 65534)"))
        << text.toStdString();
    EXPECT_EQ(text.count("Settings will not be kept"), 1);
    EXPECT_FALSE(fs::exists(logs.path() / "theirs" / "settings.ini"));
    win.reset();
    detail::SETTINGS_INI = ini;
}

// Root's window in a home another user owns (uid 65534), the data folder
// beside the program unusable: that user's link at the per-user data
// folder's place, into a folder of root's, is proposed to no tab; the window
// names the folder passed over, with why, once.
TEST_F(WindowTest, APerUserDataFolderAnotherUserCouldSteerIsNamedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home folder to another user";
    const fs::path theirs = logs.path() / "theirs";
    const fs::path roots = logs.path() / "roots";
    ASSERT_TRUE(plant_steered_data_home(theirs, roots));
    write_file(logs.path() / "data", "a file where the data folder would be");
    ScopedEnv h("HOME", theirs.string());
    ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    make();
    show_twice();
    const QString text = win->log->text->toPlainText();
    const QString line = "⚠ Data folder passed over: " +
                         QString::fromStdString((theirs / ".local" / "share" / "TamsoIVVantor" / "data").string()) +
                         " (" + QString::fromStdString(theirs.string()) + " belongs to another user (uid 65534))";
    EXPECT_TRUE(text.contains(line)) << text.toStdString();
    EXPECT_EQ(text.count("Data folder passed over"), 1);
    for (MeasurementTab* tab : win->_measurement_tabs) {
        if (!tab->le_dir) continue;
        EXPECT_EQ(tab->le_dir->text(), logs.qstr("data")) << tab->objectName().toStdString();
    }
    win.reset();
    EXPECT_TRUE(fs::is_empty(roots));
}

TEST_F(WindowTest, RemoteControlOpensAFreshDialogOnTheOneServer) {
    make();
    EXPECT_EQ(win->_remote_server, nullptr);
    EXPECT_FALSE(win->remote_running());
    std::vector<RemoteDialog*> shown;
    std::vector<RemoteServer*> servers;
    win->exec_remote_dialog = [&](RemoteDialog& d) {
        shown.push_back(&d);
        servers.push_back(&d.srv);
        EXPECT_EQ(d.parent(), win.get());
    };
    // Through the menu entry, then once more.
    win->menuBar()->actions()[2]->menu()->actions()[0]->trigger();
    win->_on_remote();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(servers[0], win->_remote_server.get());
    EXPECT_EQ(servers[1], servers[0]);
    EXPECT_FALSE(win->remote_running());
    EXPECT_TRUE(win->lbl_remote->isHidden());
}

// ---- With the simulated instrument ---------------------------------------------------------------------

class WindowRun : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        make();
        session = std::make_shared<TamsoSession>(sim.port());
        win->session = session;
        win->driver = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
        win->_distribute_drivers();
    }
    void TearDown() override {
        wait_idle();
        WindowTest::TearDown();
        session->close();
    }
    // Until no tab runs and every worker thread has ended.
    void wait_idle() {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (!win) return true;
                for (auto* t : win->_measurement_tabs)
                    if (t->running() || (t->worker() && t->worker()->isRunning())) return false;
                return true;
            },
            60000));
    }
    void run_and_wait(TestTab* t) {
        QSignalSpy finished(t, &MeasurementTab::measurement_finished);
        win->tabs->setCurrentWidget(t);
        win->run_header->btn_run->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
        wait_idle();
    }

    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
};

TEST_F(WindowRun, ARunLocksEverythingElseUntilItEnds) {
    _settings()->setValue(HIDDEN_TABS_KEY, QStringList{"Mem LTP/LTD"});
    win.reset();
    make();
    win->driver = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
    win->_distribute_drivers();
    auto* dbg = static_cast<TestDebugTab*>(win->debug_tab);
    dbg->running = {true, false};
    TestTab* t = tab("fet_transfer_tab");
    t->progress->setMaximum(10);
    t->progress->setValue(7);
    bool checked = false;
    QObject probe;
    QObject::connect(t, &MeasurementTab::measurement_started, &probe, [&] {
        checked = true;
        const int running = win->tabs->indexOf(t);
        for (int i = 0; i < win->tabs->count(); ++i) EXPECT_EQ(win->tabs->isTabEnabled(i), i == running) << i;
        EXPECT_FALSE(win->view_menu->isEnabled());
        EXPECT_FALSE(win->run_header->btn_run->isEnabled());
        EXPECT_TRUE(win->run_header->btn_abort->isEnabled());
        EXPECT_TRUE(win->run_header->btn_abort->font().bold());
        EXPECT_EQ(t->progress->value(), t->progress->minimum());
        EXPECT_EQ(dbg->running, (std::array<bool, 2>{false, false}));
        EXPECT_EQ(win->live->lbl_state[0]->text(), "waiting for the first point");
        EXPECT_EQ(win->live->lbl_source->text(), "from run");
        // The tab's own point slot and one forwarder of the window.
        EXPECT_EQ(t->iv_worker()->point_receivers(), 2);
    });
    std::vector<QString> live_state;
    t->point_hook = [&](TestTab&, const PointRecord&) { live_state.push_back(win->live->lbl_state[1]->text()); };
    run_and_wait(t);
    EXPECT_TRUE(checked);
    EXPECT_EQ(t->points.size(), 4u);
    for (int i = 0; i < win->tabs->count(); ++i) EXPECT_TRUE(win->tabs->isTabEnabled(i));
    EXPECT_FALSE(win->tabs->isTabVisible(win->tabs->indexOf(win->mem_ltp_tab)));
    EXPECT_TRUE(win->view_menu->isEnabled());
    ASSERT_EQ(dbg->resumed.size(), 1u);
    EXPECT_EQ(dbg->resumed[0], (std::array<bool, 2>{true, false}));
    EXPECT_EQ(win->live->lbl_state[0]->text(), "run finished");
    EXPECT_EQ(win->live->lbl_source->text(), "poll 500 ms");
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    EXPECT_FALSE(win->run_header->btn_abort->isEnabled());
    // The window's forwarder showed the run on channel 1, channel 2 not in it.
    EXPECT_EQ(win->live->lbl_state[1]->text(), "run finished");
    ASSERT_FALSE(live_state.empty());
    EXPECT_EQ(live_state.back(), "not in this run");
    EXPECT_FALSE(sim.channel(1).output_on);
    const QString text = win->log->text->toPlainText();
    EXPECT_TRUE(text.contains("Test done — 4 points collected"));
    EXPECT_TRUE(text.contains("Saved: "));
}

TEST_F(WindowRun, ProgressBarsAtTheEnd) {
    TestTab* aborted = tab("iv_tab");
    TestTab* finished = tab("it_tab");
    TestTab* never = tab("vtc_tab");
    aborted->params = iv_run(1.0, 0.01);
    // The run waits at 0.5 V until the abort is in, so that it cannot end
    // before the window has handled its third point.
    auto held = std::make_shared<HeldResistor>(0.5);
    sim.set_model(held);
    aborted->point_hook = [held](TestTab& self, const PointRecord& pt) {
        if (pt["idx"] == 3) {
            self.on_abort();
            held->release();
        }
    };
    run_and_wait(aborted);
    EXPECT_TRUE(aborted->worker()->aborted());
    const int stopped = aborted->progress->value();
    EXPECT_LT(stopped, aborted->progress->maximum());
    never->progress->setMaximum(50);
    never->progress->setValue(3);
    finished->params = iv_run(0.2, 0.1);
    run_and_wait(finished);
    EXPECT_EQ(finished->progress->value(), finished->progress->maximum());
    EXPECT_EQ(aborted->progress->value(), stopped);
    EXPECT_EQ(never->progress->value(), 50);
    EXPECT_TRUE(win->log->text->toPlainText().contains("Abort requested..."));
}

TEST_F(WindowRun, ARunChainedOnMeasurementFinishedStarts) {
    TestTab* t = tab("iv_tab");
    QSignalSpy started(t, &MeasurementTab::measurement_started);
    QSignalSpy done(t, &MeasurementTab::measurement_finished);
    QObject chain;
    QObject::connect(t, &MeasurementTab::measurement_finished, &chain, [&] {
        if (done.count() == 1) win->_header_run();
    });
    win->tabs->setCurrentWidget(t);
    win->_header_run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() >= 2; }, 60000));
    wait_idle();
    EXPECT_EQ(started.count(), 2);
    EXPECT_EQ(t->points.size(), 4u);
    for (int i = 0; i < win->tabs->count(); ++i) EXPECT_TRUE(win->tabs->isTabEnabled(i));
    // Each run had exactly one forwarder of the window.
    EXPECT_EQ(t->iv_worker()->point_receivers(), 2);
}

TEST_F(WindowRun, DriversHandedOutDuringARunNeverEnableRunAndTheEndAppliesThem) {
    TestTab* t = tab("iv_tab");
    t->params = iv_run(1.0, 0.01);
    bool during = false;
    t->point_hook = [&](TestTab& self, const PointRecord& pt) {
        if (pt["idx"] != 2) return;
        self.set_drivers(win->driver);
        during = self.btn_run->isEnabled() || self.gb_fields->isEnabled();
        // Disconnect hands out empty drivers before the run's end arrives.
        self.set_drivers({});
        self.on_abort();
    };
    run_and_wait(t);
    EXPECT_FALSE(during);
    EXPECT_FALSE(t->btn_run->isEnabled());
    EXPECT_FALSE(t->gb_fields->isEnabled());
    EXPECT_FALSE(win->run_header->btn_run->isEnabled());
}

TEST_F(WindowRun, AChannelWithoutADriverIsAParameterError) {
    win->driver[1].reset();
    win->_distribute_drivers();
    TestTab* t = tab("iv_tab");
    t->params["channel"] = 2;
    QSignalSpy started(t, &MeasurementTab::measurement_started);
    win->tabs->setCurrentWidget(t);
    win->_header_run();
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(t->worker(), nullptr);
    EXPECT_TRUE(win->log->text->toPlainText().endsWith("Test param error: Ch. B is not connected"));
}

// A zero convergence that stops on abort, or only when told.
class FakeZero : public QThread {
    Q_OBJECT
public:
    std::atomic<bool> stop{false}, honour{true}, release{false};
    ~FakeZero() override {
        wait();
        // QThread's wait is unseen by ThreadSanitizer (Qt is not built with
        // it): this acquire, paired with run()'s last store, orders the
        // thread's reads before whatever reuses this object's memory.
        if (isFinished())
            while (!ended.load(std::memory_order_acquire)) QThread::yieldCurrentThread();
    }
    Q_INVOKABLE void abort() {
        if (honour) stop = true;
    }

protected:
    void run() override {
        while (!stop && !release) QThread::msleep(1);
        ended.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> ended{false};
};

TEST_F(WindowRun, AZeroThatStopsIsWaitedForAndOneThatDoesNotRefusesTheRun) {
    TestTab* t = tab("iv_tab");
    win->tabs->setCurrentWidget(t);
    {
        FakeZero zero;
        zero.start();
        win->zero_worker = &zero;
        run_and_wait(t);
        EXPECT_TRUE(zero.isFinished());
        EXPECT_EQ(t->points.size(), 4u);
    }
    FakeZero stubborn;
    stubborn.honour = false;
    stubborn.start();
    win->zero_worker = &stubborn;
    win->zero_stop_wait_ms = 20;
    QSignalSpy done(t, &MeasurementTab::measurement_finished);
    // An idle poll already under way may still finish its queries; none
    // starts while the zero runs.
    win->_quiet_poll();
    const auto commands = sim.commands().size();
    win->_header_run();
    EXPECT_EQ(done.count(), 1);  // at once: the run never started
    EXPECT_FALSE(t->worker()->isRunning());
    EXPECT_TRUE(t->worker()->aborted());
    EXPECT_TRUE(win->log->text->toPlainText().endsWith("⚠ The zero run did not stop in time; the measurement was not "
                                                       "started. Try again once it has ended."));
    for (int i = 0; i < win->tabs->count(); ++i) EXPECT_TRUE(win->tabs->isTabEnabled(i));
    EXPECT_TRUE(win->view_menu->isEnabled());
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    EXPECT_FALSE(t->running());
    EXPECT_EQ(sim.commands().size(), commands);
    stubborn.release = true;
    stubborn.wait();
}

TEST_F(WindowRun, SettingsAreRefusedWhileBusyOrAnOutputMayBeOn) {
    EXPECT_EQ(win->_settings_blocked_reason(), std::nullopt);
    win->driver[1]->output_on();
    EXPECT_EQ(win->_settings_blocked_reason(), QString("an output is on"));
    win->_on_settings();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].first, "Instrument settings");
    EXPECT_EQ(infos[0].second,
              "Instrument settings cannot be changed while an output is on.\nStop it and turn the outputs off first.");
    win->driver[1]->output_off();
    // Busy comes first and sends nothing.
    TestTab* t = tab("iv_tab");
    std::optional<QString> busy;
    std::size_t sent_before = 0, sent_after = 0;
    QObject probe;
    QObject::connect(t, &MeasurementTab::measurement_started, &probe, [&] {
        sent_before = sim.commands().size();
        busy = win->_settings_blocked_reason();
        sent_after = sim.commands().size();
    });
    run_and_wait(t);
    EXPECT_EQ(busy, QString("a measurement, Zero or calibration is running"));
    EXPECT_EQ(sent_before, sent_after);
    // An output state that cannot be read is a reason too.
    sim.vanish();
    EXPECT_EQ(win->_settings_blocked_reason(), QString("the output state cannot be read"));
    // Not connected: no reason.
    win->session.reset();
    EXPECT_EQ(win->_settings_blocked_reason(), std::nullopt);
}

TEST_F(WindowRun, CloseStopsTheRunTurnsOutputsOffAndSavesTheSessionLog) {
    TestTab* t = tab("iv_tab");
    t->params = iv_run(1.0, 0.001);
    // The run waits at 0.5 V until the close is in, so that it cannot end
    // before the window has handled its third point.
    auto held = std::make_shared<HeldResistor>(0.5);
    sim.set_model(held);
    bool closed = false;
    t->point_hook = [&](TestTab&, const PointRecord& pt) {
        if (pt["idx"] == 2 && !closed) {
            closed = true;
            win->close();
            held->release();
        }
    };
    win->tabs->setCurrentWidget(t);
    win->show();
    win->_header_run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 60000));
    wait_idle();
    // The close waited for the run's end without holding the window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->isVisible(); }, 60000));
    const QString text = win->log->text->toPlainText();
    const auto stopping = text.indexOf("Stopping the running measurement before disconnecting…");
    const auto disconnected = text.indexOf("Disconnected");
    ASSERT_GE(stopping, 0);
    EXPECT_GT(disconnected, stopping);
    EXPECT_EQ(win->session, nullptr);
    EXPECT_EQ(win->driver[0], nullptr);
    EXPECT_FALSE(t->btn_run->isEnabled());
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
    EXPECT_FALSE(win->live_timer->isActive());
    win->close();  // a second close writes no second log
    const auto logs_found = files_with_prefix(logs.path() / "app" / "logs", "session_");
    ASSERT_EQ(logs_found.size(), 1u);
    const std::string saved = read_file(logs_found[0]);
    EXPECT_EQ(saved.rfind("Tamso I-V Vantor\nBuild: ", 0), 0u);
    // The session log holds the log's text as it stood at the close.
    const std::string at_close = text.left(disconnected + 12).toStdString();
    EXPECT_NE(saved.find(at_close), std::string::npos);
}

// A worker that turns its output on and then stays in its body, deaf to
// the stop, until the test lets it go.
class DeafWorker : public MeasurementThread {
public:
    using MeasurementThread::MeasurementThread;
    std::atomic<bool> inside{false};
    void let_go() {
        {
            std::lock_guard<std::mutex> lk(m_);
            go_ = true;
        }
        cv_.notify_all();
    }

protected:
    void _run_impl() override {
        drivers[0]->output_on();
        inside = true;
        std::unique_lock<std::mutex> lk(m_);
        // Bounded, should the test never let it go.
        cv_.wait_for(lk, std::chrono::seconds(60), [this] { return go_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool go_ = false;
};

// Makes the tab's runs DeafWorkers, the latest kept in `deaf`.
void runs_deaf(TestTab& t, DeafWorker*& deaf) {
    t.make_worker = [&deaf](const ChannelDrivers& d, RunParams p) {
        auto w = std::make_unique<DeafWorker>(d, std::move(p));
        deaf = w.get();
        return w;
    };
}

// Disconnect whose worker does not stop: the run still holds its writes,
// and the window's own outputs off get through all the same, before the
// port is closed under the worker.
TEST_F(WindowRun, DisconnectTurnsTheOutputsOffPastTheHoldOfAWorkerThatDidNotStop) {
    TestTab* t = tab("iv_tab");
    DeafWorker* deaf = nullptr;
    runs_deaf(*t, deaf);
    win->disconnect_wait_ms = 1;
    win->live_timer->stop();
    win->tabs->setCurrentWidget(t);
    win->_header_run();
    ASSERT_NE(deaf, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return deaf->inside.load(); }, 30000));
    // The output on is a write: the worker is inside once it has sent it,
    // which may be before the unit has taken it in.
    ASSERT_TRUE(sim.wait_for_command(":OUTP1 ON", 30.0));
    ASSERT_TRUE(sim.channel(1).output_on);
    sim.clear_commands();
    win->on_disconnect();
    EXPECT_TRUE(win->log->text->toPlainText().contains(
        "⚠ The measurement thread did not stop in 0 s; disconnecting anyway."));
    ASSERT_TRUE(deaf->isRunning());
    EXPECT_TRUE(session->holding_writes());
    EXPECT_TRUE(sim.wait_for_command(":OUTP1 OFF", 10.0));
    EXPECT_TRUE(sim.wait_for_command(":OUTP2 OFF", 10.0));
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
    deaf->let_go();
    wait_idle();
}

// Disconnect does not wait for ever (the close, which waits for the run's
// end, is tested above), and a worker that did not stop outlives the window:
// it is kept alive until its thread has ended, then deleted. (A real run
// stops within the short wait once its question is cut, so the worker here
// is deaf to the stop.)
TEST_F(WindowRun, DisconnectGoesOnWhenTheWorkerDoesNotStopInItsWaitAndTheWorkerOutlivesTheWindow) {
    TestTab* t = tab("iv_tab");
    DeafWorker* deaf = nullptr;
    runs_deaf(*t, deaf);
    win->disconnect_wait_ms = 1;
    win->tabs->setCurrentWidget(t);
    win->show();
    win->_header_run();
    ASSERT_NE(deaf, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return deaf->inside.load(); }, 30000));
    win->on_disconnect();
    EXPECT_TRUE(win->log->text->toPlainText().contains(QRegularExpression(
        QString::fromUtf8("⚠ The measurement thread did not stop in \\d+ s; disconnecting anyway\\."))))
        << win->log->text->toPlainText().toStdString();
    EXPECT_TRUE(win->log->text->toPlainText().endsWith("Disconnected"));
    EXPECT_TRUE(sim.wait_for_command(":OUTP1 OFF", 30.0));
    EXPECT_TRUE(sim.wait_for_command(":OUTP2 OFF", 30.0));
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
    QPointer<MeasurementThread> w = t->worker();
    ASSERT_TRUE(w);
    win.reset();
    // Still in its body: the window's end did not take it along.
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isRunning());
    deaf->let_go();
    wait_for_workers();
    EXPECT_TRUE(w.isNull());
    EXPECT_FALSE(workers_busy());
}

// A close while the run's query waits on a unit gone silent wakes that
// query: the worker stops within the close's wait, not at the query's
// time-out (made far longer here than the close waits).
TEST_F(WindowRun, CloseWakesAQueryWaitingOnASilentInstrument) {
    const LongReplyWait long_wait(600.0);
    TestTab* t = tab("iv_tab");
    t->params = iv_run(1.0, 0.001);  // far more points than the close needs
    // The unit falls silent after the run's first readings, however fast the
    // run goes: the reading after them goes unanswered, and the worker waits
    // on it.
    sim.silent_after(20);
    bool closed = false;
    t->point_hook = [&](TestTab&, const PointRecord& pt) {
        if (pt["idx"] != 1 || closed) return;
        ASSERT_TRUE(sim.wait_for_unanswered(1, 30.0));
        closed = true;
        win->close();
    };
    win->tabs->setCurrentWidget(t);
    win->show();
    win->_header_run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 60000));
    wait_idle();
    // The close follows the run's end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->isVisible(); }, 60000));
    const QString text = win->log->text->toPlainText();
    EXPECT_TRUE(text.contains("Stopping the running measurement before disconnecting…")) << text.toStdString();
    EXPECT_FALSE(text.contains("did not stop in 15 s")) << text.toStdString();
    EXPECT_TRUE(text.contains("Disconnected"));
    EXPECT_TRUE(sim.wait_for_command(":OUTP1 OFF", 5.0));
    EXPECT_TRUE(sim.wait_for_command(":OUTP2 OFF", 5.0));
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
    sim.set_silent(false);
}

// An Abort while the run's query waits on a unit gone silent wakes that
// query, as a close does: the run ends with its outputs off long before the
// query's own time-out (made far longer here than the wait below).
TEST_F(WindowRun, AbortWakesAQueryWaitingOnASilentInstrument) {
    const LongReplyWait long_wait;
    TestTab* t = tab("iv_tab");
    t->params = iv_run(1.0, 0.0001);
    // The unit falls silent after the run's first readings, however fast the
    // run goes.
    sim.silent_after(20);
    win->tabs->setCurrentWidget(t);
    win->_header_run();
    // A reading sent after the unit fell silent: the worker waits on it.
    ASSERT_TRUE(sim.wait_for_unanswered(1, 60.0));
    ASSERT_TRUE(t->worker()->isRunning());
    t->on_abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t->running() && !t->worker()->isRunning(); }, 60000));
    const QString text = win->log->text->toPlainText();
    EXPECT_TRUE(text.contains("Abort requested...")) << text.toStdString();
    EXPECT_TRUE(t->worker()->aborted());
    // The woken query is the abort, not a failure of the run.
    EXPECT_EQ(t->worker()->ok(), true);
    EXPECT_FALSE(t->worker()->failure()) << *t->worker()->failure();
    EXPECT_FALSE(text.contains("I-V error")) << text.toStdString();
    // The teardown still turned the outputs off.
    EXPECT_TRUE(sim.wait_for_command(":OUTP1 OFF", 5.0));
    EXPECT_TRUE(sim.wait_for_command(":OUTP2 OFF", 5.0));
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
    sim.set_silent(false);
}

// After a run the unit ended by going silent, Run asks it once with the
// short wait and refuses at once while it still does not answer, sending
// nothing of the run; once it answers again, Run runs as usual.
TEST_F(WindowRun, RunIntoAUnitSeenSilentIsRefusedUntilItAnswersAgain) {
    struct ShortReplyWait {
        ShortReplyWait() { detail::set_default_reply_s(0.3); }
        ~ShortReplyWait() { detail::set_default_reply_s(std::nullopt); }
    } short_wait;
    win->live_timer->stop();  // no idle poll between the commands counted below
    TestTab* t = tab("iv_tab");
    t->params = iv_run(1.0, 0.01);
    sim.set_silent(true);  // the run meets a unit that does not answer
    run_and_wait(t);
    ASSERT_TRUE(win->log->text->toPlainText().contains("No response to")) << win->log->text->toPlainText().toStdString() << t->points.size();
    ASSERT_TRUE(session->last_query_timed_out());

    const QString refusal = "⚠ The instrument is not answering; the measurement was not started. Disconnect and "
                            "Connect, or power-cycle it.";
    QSignalSpy started(t, &MeasurementTab::measurement_started);
    sim.clear_commands();
    const int lines_before = win->log->text->document()->blockCount();
    win->_header_run();
    EXPECT_EQ(started.count(), 0);
    EXPECT_FALSE(t->running());
    EXPECT_TRUE(win->run_header->btn_run->isEnabled());
    // Exactly one new line, the refusal.
    EXPECT_EQ(win->log->text->document()->blockCount(), lines_before + 1);
    EXPECT_EQ(win->log->text->document()->lastBlock().text(), refusal);
    EXPECT_EQ(sim.commands(), std::vector<std::string>{":SOUR1:VOLT?"});

    sim.set_silent(false);
    t->params = iv_run(0.2, 0.1);
    run_and_wait(t);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(t->points.size(), 3u);
    EXPECT_TRUE(t->worker()->ok().value_or(false));
    EXPECT_FALSE(t->worker()->aborted());
}

TEST_F(WindowRun, CalibrationWorkerPassesEachProgressLineThenTheStatus) {
    struct Outcome {
        std::vector<QString> lines;
        std::vector<std::pair<bool, QString>> done;
    };
    auto calibrate = [&](Outcome& got) {
        WorkerOwner<CalWorker> owner;
        CalWorker* w = owner.adopt(std::make_unique<CalWorker>(win->driver[0]));
        QObject::connect(w, &CalWorker::progress, w, [&](const QString& l) { got.lines.push_back(l); });
        QObject::connect(w, &CalWorker::done, w, [&](bool ok, const QString& t) { got.done.emplace_back(ok, t); });
        w->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !got.done.empty(); }, 60000));
        ASSERT_TRUE(w->wait(60000));
    };
    sim.set_cal_progress(3, 0.01);
    Outcome ok;
    calibrate(ok);
    EXPECT_EQ(ok.lines.size(), 3u);
    ASSERT_EQ(ok.done.size(), 1u);
    EXPECT_TRUE(ok.done[0].first);
    EXPECT_TRUE(ok.done[0].second.startsWith("DONE,")) << ok.done[0].second.toStdString();
    sim.vanish();
    Outcome failed;
    calibrate(failed);
    ASSERT_EQ(failed.done.size(), 1u);
    EXPECT_FALSE(failed.done[0].first);
    EXPECT_TRUE(failed.done[0].second.startsWith("PortError: ")) << failed.done[0].second.toStdString();
}

TEST_F(WindowRun, RunReadoutMapsEachRunsPointToItsChannels) {
    struct Case {
        const char* name;
        RunParams params;
        PointRecord pt;
        // per channel: V set, V out, I sense texts and the state
        std::array<std::array<const char*, 4>, 2> shown;
    };
    const char* na = "———";
    const Case cases[] = {
        {"I-V on channel 2", RunParams{{"channel", 2}},
         PointRecord{{"v_set", 1.0}, {"v_mon", 0.999}, {"i", 1e-3}},
         {{{na, na, na, "not in this run"}, {"+1.0000", "+0.9990", "+1.000 mA", "I-V"}}}},
        {"endurance: the high-state current", RunParams{{"channel", 1}},
         PointRecord{{"i_hrs", 2e-6}, {"v_mon", nullptr}},
         {{{na, na, "+2.000 µA", "I-V"}, {na, na, na, "not in this run"}}}},
        {"FET output", RunParams{{"drain_channel", 1}, {"gate_channel", 2}},
         PointRecord{{"vds_set", 0.5}, {"vds_mon", 0.49}, {"ids", 1e-4}, {"vgs", 2.0}, {"vgs_mon", 1.99}, {"ig", 1e-12}},
         {{{"+0.5000", "+0.4900", "+100.000 µA", "I-V — drain"}, {"+2.0000", "+1.9900", "+1.000 pA", "I-V — gate"}}}},
        {"FET transfer", RunParams{{"drain_channel", 2}, {"gate_channel", 1}},
         PointRecord{{"vds", 0.1}, {"vds_mon", 0.1}, {"ids", 5e-5}, {"vgs_set", -1.0}, {"vgs_mon", -1.0}, {"ig", 0.0}},
         {{{"-1.0000", "-1.0000", "+0.000 pA", "I-V — gate"}, {"+0.1000", "+0.1000", "+50.000 µA", "I-V — drain"}}}},
        {"a run naming its channels otherwise", RunParams{{"channels", {1, 2}}},
         PointRecord{{"v_set", 1.0}, {"i", 1e-3}},
         {{{na, na, na, "not in this run"}, {na, na, na, "not in this run"}}}},
    };
    TestTab* t = tab("iv_tab");
    win->tabs->setCurrentWidget(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A run with these parameters: the engine refuses them, the worker keeps them.
        t->params = c.params;
        run_and_wait(t);
        ASSERT_TRUE(t->worker());
        win->_live_from_point(t, c.pt);
        for (int idx = 0; idx < 2; ++idx) {
            const auto& want = c.shown[static_cast<std::size_t>(idx)];
            EXPECT_EQ(win->live->lbl_vset[idx]->text().toStdString(), want[0]) << idx;
            EXPECT_EQ(win->live->lbl_v[idx]->text().toStdString(), want[1]) << idx;
            EXPECT_EQ(win->live->lbl_i[idx]->text().toStdString(), want[2]) << idx;
            EXPECT_EQ(win->live->lbl_state[idx]->text().toStdString(), want[3]) << idx;
        }
        EXPECT_EQ(win->live->lbl_source->text(), "from run");
    }
}

}  // namespace

#include "test_window.moc"
