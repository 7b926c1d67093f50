// The settings store: one store, its keys and their read rules.
#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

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

}  // namespace
