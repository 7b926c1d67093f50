// The settings store: one store, its keys and their read rules.
#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "gui/base/settings_store.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class Settings : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    void put(const QString& key, const QVariant& v) {
        auto s = _settings();
        s->setValue(key, v);
    }
    ScopedSettings store;
};

TEST_F(Settings, WrittenValueIsReadBackThroughANewStoreObject) {
    {
        auto s = _settings();
        s->setValue(QStringLiteral("update/skipped_version"), QStringLiteral("1.9.2"));
    }
    EXPECT_EQ(read_skipped_version(), QStringLiteral("1.9.2"));
    write_plot_log(QStringLiteral("iv.left"), true);
    EXPECT_TRUE(read_plot_log(QStringLiteral("iv.left"), false));
    write_plot_log(QStringLiteral("iv.left"), false);
    EXPECT_FALSE(read_plot_log(QStringLiteral("iv.left"), true));
}

TEST_F(Settings, KeysLiveInTheChosenIniFileOnly) {
    write_plot_log(QStringLiteral("it.current"), true);
    put(QString::fromLatin1(settings_key::HIDDEN_TABS), QStringList{QStringLiteral("Debug")});
    QSettings direct(store.file(), QSettings::IniFormat);
    EXPECT_EQ(direct.value(QStringLiteral("plot_axis/it.current")).toString(), QStringLiteral("true"));
    EXPECT_EQ(direct.value(QStringLiteral("ui/hidden_tabs")).toStringList(), QStringList{QStringLiteral("Debug")});
    // The per-user store was never opened for writing.
    QSettings native(QString::fromLatin1(detail::SETTINGS_ORG), QString::fromLatin1(detail::SETTINGS_APP));
    EXPECT_FALSE(native.contains(QStringLiteral("plot_axis/it.current")));
    EXPECT_FALSE(QFile::exists(native.fileName()));
}

TEST_F(Settings, PlotAxisReadRule) {
    struct Case {
        QVariant stored;
        bool default_log;
        bool want;
    };
    const std::vector<Case> cases{
        {QVariant(), false, false},
        {QVariant(), true, true},
        {QVariant(true), false, true},
        {QVariant(false), true, false},
        {QStringLiteral(" YES "), false, true},
        {QStringLiteral("True"), false, true},
        {QStringLiteral("1"), false, true},
        {QStringLiteral("on"), true, false},
        {QStringLiteral("2"), true, false},
        {QStringLiteral(""), true, false},
    };
    for (const auto& c : cases) {
        auto s = _settings();
        if (c.stored.isValid())
            s->setValue(QStringLiteral("plot_axis/iv.left"), c.stored);
        else
            s->remove(QStringLiteral("plot_axis/iv.left"));
        s.reset();
        EXPECT_EQ(read_plot_log(QStringLiteral("iv.left"), c.default_log), c.want)
            << c.stored.toString().toStdString() << " default " << c.default_log;
    }
}

TEST_F(Settings, StartupCheckReadRule) {
    struct Case {
        QVariant stored;
        bool want;
    };
    const std::vector<Case> cases{
        {QVariant(), true},
        {QVariant(false), false},
        {QVariant(true), true},
        {QStringLiteral("false"), false},
        {QStringLiteral("0"), false},
        {QStringLiteral("False"), true},
        {QStringLiteral("no"), true},
        {QVariant(0), false},
        {QVariant(1), true},
    };
    for (const auto& c : cases) {
        auto s = _settings();
        if (c.stored.isValid())
            s->setValue(QString::fromLatin1(settings_key::CHECK_AT_STARTUP), c.stored);
        else
            s->remove(QString::fromLatin1(settings_key::CHECK_AT_STARTUP));
        s.reset();
        EXPECT_EQ(read_check_at_startup(), c.want) << c.stored.toString().toStdString();
    }
}

TEST_F(Settings, HiddenTabsReadRule) {
    const QString key = QString::fromLatin1(settings_key::HIDDEN_TABS);
    EXPECT_TRUE(read_hidden_tabs().isEmpty());
    put(key, QStringLiteral("I-t"));
    EXPECT_EQ(read_hidden_tabs(), QStringList{QStringLiteral("I-t")});
    put(key, QString());
    EXPECT_TRUE(read_hidden_tabs().isEmpty());
    put(key, QStringList{QStringLiteral("VTC"), QStringLiteral("Debug")});
    EXPECT_EQ(read_hidden_tabs(), (QStringList{QStringLiteral("VTC"), QStringLiteral("Debug")}));
}

// The per-user store under a home folder another user (uid 65534) owns, as
// root runs the window: that user links the store's file to a root-only
// file, leaves a dangling link in its place, or links the store's folder to
// a folder of root's. A log-axis tick and the store's sync change no file and
// make none; the settings last for the session, and why they will not be
// kept is given. In a home folder of this user's own, the file is kept
// there; a link at its name is still not written through.
TEST_F(Settings, TheStoreIsKeptOnlyInAFolderNobodyElseCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home folder to another user";
    const QString ini = detail::SETTINGS_INI;
    detail::SETTINGS_INI.clear();
    struct Case {
        const char* what;
        bool foreign_home;
        std::function<void(const fs::path& home, const fs::path& roots)> plant;
        const char* not_kept;  // part of why; nullptr: kept in <home>/.config/Vellmarch
    };
    const std::vector<Case> cases = {
        {"the file linked to a root-only file", true,
         [](const fs::path& home, const fs::path& roots) {
             fs::create_directories(home / ".config" / "Vellmarch");
             fs::create_symlink(roots / "secret", home / ".config" / "Vellmarch" / "Tamso-IV-Vantor.conf");
         },
         "belongs to another user (uid 65534)"},
        {"a dangling link in the file's place", true,
         [](const fs::path& home, const fs::path& roots) {
             fs::create_directories(home / ".config" / "Vellmarch");
             fs::create_symlink(roots / "made.conf", home / ".config" / "Vellmarch" / "Tamso-IV-Vantor.conf");
         },
         "belongs to another user (uid 65534)"},
        {"the folder linked to a folder of root's", true,
         [](const fs::path& home, const fs::path& roots) {
             fs::create_directories(home / ".config");
             fs::create_directory_symlink(roots, home / ".config" / "Vellmarch");
         },
         "belongs to another user (uid 65534)"},
        {"a home of this user's own", false, [](const fs::path&, const fs::path&) {}, nullptr},
        {"this user's own link at the file's name", false,
         [](const fs::path& home, const fs::path& roots) {
             fs::create_directories(home / ".config" / "Vellmarch");
             fs::create_symlink(roots / "secret", home / ".config" / "Vellmarch" / "Tamso-IV-Vantor.conf");
         },
         "Tamso-IV-Vantor.conf is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const fs::path home = d.path() / "home";
        const fs::path roots = d.path() / "roots";
        fs::create_directories(home);
        fs::create_directories(roots);
        write_file(roots / "secret", "[root]\nonly=1\n");
        fs::permissions(roots / "secret", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        c.plant(home, roots);
        if (c.foreign_home) {
            for (const auto& e : fs::recursive_directory_iterator(home))
                ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
        }
        ScopedEnv h("HOME", home.string());
        ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
        write_plot_log(QStringLiteral("iv.left"), true);
        _settings()->sync();
        // What was written is read back in this session whatever happens.
        EXPECT_TRUE(read_plot_log(QStringLiteral("iv.left"), false));
        EXPECT_EQ(read_file(roots / "secret"), "[root]\nonly=1\n");
        EXPECT_FALSE(fs::exists(roots / "made.conf"));
        EXPECT_FALSE(fs::exists(roots / "Tamso-IV-Vantor.conf"));
        const auto why = settings_not_kept();
        if (c.not_kept) {
            ASSERT_TRUE(why);
            EXPECT_NE(why->toStdString().find(c.not_kept), std::string::npos) << why->toStdString();
            EXPECT_EQ(why->toStdString().find("not even"), std::string::npos) << why->toStdString();
        } else {
            EXPECT_FALSE(why) << why->toStdString();
            const fs::path kept = home / ".config" / "Vellmarch" / "Tamso-IV-Vantor.conf";
            EXPECT_NE(read_file(kept).find("iv.left=true"), std::string::npos) << read_file(kept);
            EXPECT_EQ(fs::status(home / ".config" / "Vellmarch").permissions(), fs::perms::owner_all);
        }
    }
    detail::SETTINGS_INI = ini;
}

// Qt's file dialog writes its history into Qt's own per-user settings as it
// closes. Root runs the Load... dialog in a home another user owns (uid
// 65534), who linked Qt's file (~/.config/QtProject.conf) to a file of
// root's: the link is not written through, nor replaced.
TEST(QtOwnSettings, AFileDialogNeverWritesThroughAPlantedLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home folder to another user";
    TempDir d;
    const fs::path home = d.path() / "home";
    const fs::path roots = d.path() / "roots";
    fs::create_directories(home / ".config");
    fs::create_directories(roots);
    write_file(roots / "victim.txt", "root's own\n");
    fs::permissions(roots / "victim.txt", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::create_symlink(roots / "victim.txt", home / ".config" / "QtProject.conf");
    for (const auto& e : fs::recursive_directory_iterator(home))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const ChildResult r =
        run_child("qt_dialog_settings", d.str(), {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
    EXPECT_NE(r.out.find("dialogs closed: 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(roots / "victim.txt"), "root's own\n");
    EXPECT_TRUE(fs::is_symlink(home / ".config" / "QtProject.conf"));
    EXPECT_EQ(fs::read_symlink(home / ".config" / "QtProject.conf"), roots / "victim.txt");
}

TEST_F(Settings, UnreadableStoreGivesEveryDefault) {
    // The store's file is a folder: nothing can be read from it.
    TempDir d;
    fs::create_directories(d.path() / "store.ini");
    detail::SETTINGS_INI = d.qstr("store.ini");
    EXPECT_TRUE(read_check_at_startup());
    EXPECT_TRUE(read_plot_log(QStringLiteral("iv.right"), true));
    EXPECT_FALSE(read_plot_log(QStringLiteral("iv.left"), false));
    EXPECT_TRUE(read_hidden_tabs().isEmpty());
    EXPECT_TRUE(read_skipped_version().isEmpty());
    write_plot_log(QStringLiteral("iv.left"), true);  // ignored, no failure
}

// The start-up step for the libraries' per-user stores: a home of this
// user's own leaves every store and fontconfig's own variables as they are;
// a home that others can write to points all three stores into the session
// folder and gives fontconfig a configuration there (over the one the
// environment named), which includes the system's and keeps its caches in
// the session folder; with an own home, only a store whose folder others can
// write to is pointed. The user's own data folder stays the one the
// environment named.
TEST(LibraryStores, PointedIntoTheSessionFolderWhereTheHomeOrTheStoreIsNotThisUsers) {
    struct Case {
        const char* name;
        bool home_open;   // others can write to the home folder
        bool cache_open;  // XDG_CACHE_HOME names a folder others can write to
        std::vector<std::string> pointed;
        bool fontconfig;  // fontconfig gets the session's configuration
    };
    const std::vector<Case> cases = {
        {"own home", false, false, {}, false},
        {"open home", true, false, {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}, true},
        {"own home, open cache", false, true, {"XDG_CACHE_HOME"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const fs::path home = d.path() / "home", tmp = d.path() / "tmp", open_cache = d.path() / "open";
        fs::create_directories(home);
        fs::create_directories(tmp);
        fs::create_directories(open_cache);
        fs::permissions(open_cache, fs::perms::all);
        if (c.home_open) fs::permissions(home, fs::perms::all);
        write_file(home / "theirs.conf", "<fontconfig/>\n");
        std::map<std::string, std::optional<std::string>> env{
            {"HOME", home.string()},
            {"TMPDIR", tmp.string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CACHE_HOME", c.cache_open ? std::optional<std::string>(open_cache.string()) : std::nullopt},
            {"FONTCONFIG_FILE", (home / "theirs.conf").string()},
            {"FONTCONFIG_PATH", home.string()},
        };
        const ChildResult r = run_child("library_stores", d.str(), env);
        ASSERT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
        std::map<std::string, std::string> got;
        for (const auto& line : split_lines(r.out))
            if (const auto eq = line.find('='); eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
        std::vector<fs::path> sessions;
        for (const auto& e : fs::directory_iterator(tmp)) sessions.push_back(e.path());
        ASSERT_EQ(sessions.size(), c.pointed.empty() ? 0u : 1u);
        const std::map<std::string, std::string> sub{
            {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}};
        for (const auto& [var, folder] : sub) {
            const bool pointed = std::find(c.pointed.begin(), c.pointed.end(), var) != c.pointed.end();
            const std::string before = var == "XDG_CACHE_HOME" && c.cache_open ? open_cache.string() : "(unset)";
            EXPECT_EQ(got[var], pointed ? (sessions[0] / folder).string() : before) << var;
            if (pointed) {
                EXPECT_EQ(fs::status(sessions[0] / folder).permissions(), fs::perms::owner_all);
            }
        }
        EXPECT_EQ(got["user data"], (home / ".local" / "share").string());
        if (c.fontconfig) {
            EXPECT_EQ(got["FONTCONFIG_FILE"], (sessions[0] / "fonts.conf").string());
            EXPECT_EQ(got["FONTCONFIG_PATH"], "(unset)");
            EXPECT_NE(r.out.find("<cachedir>" + (sessions[0] / "cache" / "fontconfig").string() + "</cachedir>\n"
                                 "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(got["FONTCONFIG_FILE"], (home / "theirs.conf").string());
            EXPECT_EQ(got["FONTCONFIG_PATH"], home.string());
        }
    }
}

}  // namespace
