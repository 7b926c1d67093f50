// The I-V tab: its page, its parameters, a run against the simulated
// instrument and the files it leaves.
#include <QDateTime>
#include <QFileDialog>
#include <QImage>
#include <QTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "core/num_text.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_iv.hpp"
#include "curve_lines.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// One entry as the interposed panel received it. The colour is the raw string given with the text,
// such as "red", "orange" or "#080"; plain lines carry an empty one.
struct LogLine {
    std::string text;
    std::string colour;
};

// A tab with its log captured, a temporary settings store and save folder.
class IVTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        // The program's folder inside the test's own: the default save
        // folder beside it stays there.
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // The hook records the line first and then calls kept, so the panel still gets it. It
        // writes into log through this, which is why log is declared before panel and so is
        // destroyed after it.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        // Built after the override above, because the tab works out its default save folder while
        // it is being constructed. The next line then replaces that default, so a test of the
        // default itself needs a second tab.
        tab = std::make_unique<IVTab>(panel.get());
        tab->le_dir->setText(dir.qstr("out"));
    }
    void TearDown() override {
        // The tab was given the panel as a raw pointer, so it is destroyed here, while the panel
        // and the folder override are still in place.
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }

    // Looks a child up by object name and type. The result is null when the name is missing or
    // belongs to a widget of another type, so callers check it before use.
    template <class T = QWidget>
    T* field(const char* name) const {
        return tab->findChild<T*>(QString::fromLatin1(name));
    }
    // Compares the colour string exactly and keeps the order in which the lines were logged.
    std::vector<std::string> lines_in(const std::string& colour) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.colour == colour) out.push_back(l.text);
        return out;
    }
    // Index of the first line beginning with prefix, or -1.
    int index_of(const std::string& prefix) const {
        // rfind with position 0 can match at the very start of the text and nowhere else, which
        // makes it a test for a prefix rather than a search through the line.
        for (std::size_t k = 0; k < log.size(); ++k)
            if (log[k].text.rfind(prefix, 0) == 0) return static_cast<int>(k);
        return -1;
    }
    // Reads the paths back from the log by cutting off the 7 characters of "Saved: ". The order is
    // the order of announcement, so after a full save the CSV is at 0 and the picture at 1.
    // Clearing log also forgets the paths.
    std::vector<std::string> saved_paths() const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.text.rfind("Saved: ", 0) == 0) out.push_back(l.text.substr(7));
        return out;
    }

    // Members are destroyed in reverse order, so the settings store and the folder outlast the
    // log, the panel and the tab. A member that the tab depends on belongs above it.
    ScopedSettings store;
    TempDir dir;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<IVTab> tab;
};

// The same with the simulated instrument connected.
class IVRun : public IVTabTest {
protected:
    void SetUp() override {
        // The base comes first because it creates the tab that receives the drivers below. Both
        // drivers share one session, and their place in the list is the channel number less one:
        // drivers[0] is channel 1.
        IVTabTest::SetUp();
        session = std::make_shared<TamsoSession>(sim.port());
        drivers = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
        tab->set_drivers(drivers);
    }
    void TearDown() override {
        // The tab goes before the session is closed, so that it is no longer there to use a driver
        // whose connection has ended. The simulator is declared before the session and outlives
        // it.
        IVTabTest::TearDown();
        session->close();
    }
    // Presses Run and waits for the run's end.
    void run_to_end() {
        // The spy is set up before Run is pressed, so a finish signal that comes early is still
        // counted. If the tab refuses to start, the failure message shows the last logged line,
        // which holds the reason. The ASSERT macros return from this helper alone, and the calling
        // test goes on after it.
        QSignalSpy done(tab.get(), &IVTab::measurement_finished);
        tab->on_run();
        ASSERT_TRUE(tab->running()) << (log.empty() ? "" : log.back().text);
        ASSERT_TRUE(done.wait(60000));
    }
    // Gives five points a sweep: 0, 0.05, 0.10, 0.15 and 0.20 V. Sweep type, channel and limits
    // are left as they stand, so a test that has changed them must set them back itself.
    void small_sweep(int n_sweeps = 1) {
        tab->le_vstart->setText("0");
        tab->le_vstop->setText("0.2");
        tab->le_vstep->setText("0.05");
        tab->sb_nsweeps->setValue(n_sweeps);
    }

    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    ChannelDrivers drivers;
};

QString title_of(QCustomPlot* pw) {
    // The title is expected in the top left cell of the plot's layout. If another kind of element
    // is there the cast gives null and the result is an empty string, which fails a comparison
    // with a real title.
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

std::vector<double> values_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& p : curve_points(c)) out.push_back(p.value);
    return out;
}
std::vector<double> keys_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& p : curve_points(c)) out.push_back(p.key);
    return out;
}

// Recognises the tint by the BAD_BG colour in the field's own style sheet. A colour set in another
// way, for instance by a parent's style sheet, would not be seen.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// Makes a record by hand with the keys the tab is fed during a run. idx is 0 in every one of them,
// so what the tests see depends on the sweep number and on the order of the calls.
PointRecord point(std::int64_t sweep, double v_set, double v_mon, double i) {
    return PointRecord{{"sweep", sweep}, {"idx", 0}, {"v_set", v_set}, {"v_mon", v_mon}, {"i", i}};
}

// ---- The page ----------------------------------------------------------------------------

TEST_F(IVTabTest, EveryNamedFieldByItsNameWithItsDefault) {
    struct Text {
        const char* name;
        QString text;
    };
    const std::vector<Text> texts{
        {"le_vstart", "0.0"}, {"le_vstop", "1.0"}, {"le_vstep", "0.05"}, {"le_wait", "0"},
        {"le_settle", "0"},   {"le_cc", "1E-2"},   {"le_cc_neg", "1E-2"}, {"le_name", "iv_sweep"},
    };
    // A second tab is needed because SetUp has already overwritten le_dir in the fixture's own,
    // and the default folder is checked below.
    IVTab fresh(panel.get());
    for (const auto& t : texts) {
        auto* le = fresh.findChild<QLineEdit*>(QString::fromLatin1(t.name));
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text(), t.text) << t.name;
        // The two sides must agree: the number fields are at most 80 pixels wide, and le_name must
        // be allowed more. A narrow le_name fails just as a wide number field does.
        EXPECT_EQ(le->maximumWidth() <= 80, std::string(t.name) != "le_name") << t.name;
    }
    // The program's folder is overridden to "app" inside the temporary folder, and the default is
    // "data" beside it, not within it.
    EXPECT_EQ(fresh.le_dir->text().toStdString(), (dir.path() / "data").string());

    for (const char* name : {"rb_single", "rb_double", "rb_cycle"})
        ASSERT_NE(fresh.findChild<QRadioButton*>(name), nullptr) << name;
    EXPECT_TRUE(fresh.rb_single->isChecked());
    EXPECT_FALSE(fresh.rb_double->isChecked() || fresh.rb_cycle->isChecked());
    fresh.rb_cycle->setChecked(true);
    EXPECT_FALSE(fresh.rb_single->isChecked());  // the three exclude each other

    auto* nsweeps = fresh.findChild<QSpinBox*>("sb_nsweeps");
    ASSERT_NE(nsweeps, nullptr);
    EXPECT_EQ(nsweeps->value(), 1);
    EXPECT_EQ(nsweeps->minimum(), 1);
    EXPECT_EQ(nsweeps->maximum(), 10000);

    for (const char* name : {"cb_x_vset", "cb_cc_asym", "cb_autosave"})
        ASSERT_NE(fresh.findChild<QCheckBox*>(name), nullptr) << name;
    EXPECT_TRUE(fresh.cb_x_vset->isChecked());
    EXPECT_FALSE(fresh.cb_cc_asym->isChecked());
    EXPECT_TRUE(fresh.cb_autosave->isChecked());

    auto* channel = fresh.findChild<QComboBox*>("cb_channel");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->count(), 2);
    EXPECT_EQ(channel->itemText(0), "Ch. A");
    EXPECT_EQ(channel->itemText(1), "Ch. B");
    EXPECT_EQ(channel->currentIndex(), 0);
    auto* range = fresh.findChild<QComboBox*>("cb_range");
    ASSERT_NE(range, nullptr);
    const QStringList ranges{"AUTO", "10 mA", "1 mA", QString::fromUtf8("10 µA"), QString::fromUtf8("1 µA")};
    // Asserted rather than expected, because the loop below indexes both lists up to this size.
    // The order matters beyond the display: index 3, 10 µA, is what the parameter test selects to
    // get a range of 1e-05.
    ASSERT_EQ(range->count(), ranges.size());
    for (int k = 0; k < ranges.size(); ++k) EXPECT_EQ(range->itemText(k), ranges[k]);
    EXPECT_EQ(range->currentIndex(), 0);

    ASSERT_NE(fresh.findChild<SamplingControls*>("sampling"), nullptr);
    EXPECT_EQ(fresh.sampling->nplc(), 1.0);
    EXPECT_TRUE(fresh.sampling->autozero());
    for (const char* name : {"gb_sweep", "gb_sense", "gb_save"})
        EXPECT_NE(fresh.findChild<QGroupBox*>(name), nullptr) << name;
    for (const char* name : {"btn_run", "btn_abort", "btn_browse"})
        EXPECT_NE(fresh.findChild<QPushButton*>(name), nullptr) << name;
    EXPECT_NE(fresh.findChild<QProgressBar*>("progress"), nullptr);
    ASSERT_NE(fresh.findChild<QLabel*>("lbl_status"), nullptr);
    EXPECT_EQ(fresh.lbl_status->text(), "Idle");
}

TEST_F(IVTabTest, PageIsDisabledUntilChannelOneHasADriver) {
    // Checks the three groups and Run together, since they change as one. Abort is left out
    // because it follows a rule of its own. The casts bring the different widget types to one
    // pointer type for the list.
    auto groups_and_run = [&](bool enabled) {
        for (QWidget* w : {(QWidget*)tab->gb_sweep, (QWidget*)tab->gb_sense, (QWidget*)tab->gb_save,
                           (QWidget*)tab->btn_run})
            EXPECT_EQ(w->isEnabled(), enabled) << w->objectName().toStdString();
    };
    groups_and_run(false);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    // The log toggles stay usable without an instrument.
    EXPECT_TRUE(tab->axis_lin->checkbox->isEnabled());
    EXPECT_TRUE(tab->axis_log->checkbox->isEnabled());
    tab->axis_lin->checkbox->click();
    EXPECT_TRUE(tab->axis_lin->log());

    sim::SimInstrument sim;
    auto session = std::make_shared<TamsoSession>(sim.port());
    auto d1 = std::make_shared<DriverVSMU>(session, 1);
    // A driver for channel 1 alone is enough to open the page. The second entry may be null;
    // choosing that channel is then refused when Run is pressed.
    tab->set_drivers({d1, nullptr});
    groups_and_run(true);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    // Abort is enabled by hand here to tell two behaviours apart: handing out drivers must not
    // switch it on, as checked above, nor switch it off again while a driver for channel 1 is
    // there.
    tab->btn_abort->setEnabled(true);
    tab->set_drivers({d1, nullptr});
    EXPECT_TRUE(tab->btn_abort->isEnabled());  // enabling leaves Abort as it is
    // Channel 2 alone does not open the page, even with a working driver behind it. Losing channel
    // 1 also takes Abort away, although it was enabled a moment before.
    tab->set_drivers({nullptr, std::make_shared<DriverVSMU>(session, 2)});
    groups_and_run(false);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    session->close();
}

TEST_F(IVTabTest, SeparateNegativeLimitGovernsItsField) {
    sim::SimInstrument sim;
    auto session = std::make_shared<TamsoSession>(sim.port());
    // In Qt a child of a disabled widget reports itself disabled whatever its own state. With no
    // driver the first check below would pass for the wrong reason, so the page is enabled before
    // the field is looked at.
    tab->set_drivers({std::make_shared<DriverVSMU>(session, 1), nullptr});
    EXPECT_FALSE(tab->le_cc_neg->isEnabled());
    tab->cb_cc_asym->setChecked(true);
    EXPECT_TRUE(tab->le_cc_neg->isEnabled());
    EXPECT_EQ(tab->le_cc_neg->text(), "1E-2");
    // The text typed while the box was on must survive switching it off: the box governs whether
    // the field can be edited and whether it is read, not what it contains.
    tab->le_cc_neg->setText("5e-3");
    tab->cb_cc_asym->setChecked(false);
    EXPECT_FALSE(tab->le_cc_neg->isEnabled());
    EXPECT_EQ(tab->le_cc_neg->text(), "5e-3");
    // Disabling the group and enabling it again keeps the field's own state.
    tab->set_enabled(false);
    tab->set_enabled(true);
    EXPECT_FALSE(tab->le_cc_neg->isEnabled());
    session->close();
}

TEST_F(IVTabTest, GuardsRefuseKeystrokesAndTintUnacceptableText) {
    // typed is sent one key at a time, kept is the text left afterwards, and tint says whether
    // that text is unacceptable as it stands. The two guards are separate: a character that cannot
    // belong is dropped, while a possible but unfinished or out of range number stays and is
    // tinted.
    struct Case {
        const char* field;
        const char* typed;
        const char* kept;
        bool tint;
    };
    // For le_vstart, "x1" loses its x and leaves a good 1, while "1e-" stays because a digit may
    // follow, and is tinted until one does. "-inf" keeps just the sign. The step and limit fields
    // drop a minus, so "-1" becomes 1. A step of 170 can be typed but is tinted, and 120 is
    // accepted. The folder and name fields take letters and may be empty without a tint.
    const std::vector<Case> cases{
        {"le_vstart", "90", "90", true},     {"le_vstart", "9", "9", false},
        {"le_vstart", "-80", "-80", false},  {"le_vstart", "1e-", "1e-", true},
        {"le_vstart", "1e-3", "1e-3", false}, {"le_vstart", "x1", "1", false},
        {"le_vstart", "i", "", true},        {"le_vstart", "n", "", true},
        {"le_vstart", "-inf", "-", true},     {"le_vstart", "+nan", "+", true},
        {"le_vstop", "a2b", "2", false},      {"le_vstep", "-1", "1", false},
        {"le_vstep", "170", "170", true},     {"le_vstep", "120", "120", false},
        {"le_vstep", "161", "161", true},     {"le_wait", "-5", "5", false},
        {"le_settle", "-", "", true},         {"le_cc", "-1e-3", "1e-3", false},
        {"le_cc", "0.03", "0.03", true},      {"le_cc_neg", "-2E-3", "2E-3", false},
        {"le_dir", "abc inf-n", "abc inf-n", false}, {"le_name", "nan", "nan", false},
        {"le_dir", "", "", false},            {"le_name", "", "", false},
    };
    // Without a driver the page is disabled, and a disabled widget does not act on key events. The
    // group is opened directly, and the box is ticked so that le_cc_neg takes keys as well.
    tab->set_enabled(true);
    tab->cb_cc_asym->setChecked(true);
    tab->show();
    for (const auto& c : cases) {
        auto* le = field<QLineEdit>(c.field);
        ASSERT_NE(le, nullptr) << c.field;
        // Each case starts from an empty field, so the result comes from its own keystrokes alone.
        // For an empty typed string this line is the whole case.
        le->clear();
        le->setFocus();
        QTest::keyClicks(le, QString::fromUtf8(c.typed));
        EXPECT_EQ(le->text().toStdString(), c.kept) << c.field << " typed " << c.typed;
        EXPECT_EQ(tinted(le), c.tint) << c.field << " typed " << c.typed;
    }
    // A digit after the exponent mark takes the tint away.
    tab->le_vstart->clear();
    QTest::keyClicks(tab->le_vstart, "1e-");
    EXPECT_TRUE(tinted(tab->le_vstart));
    QTest::keyClicks(tab->le_vstart, "2");
    EXPECT_FALSE(tinted(tab->le_vstart));
    // No field starts tinted.
    IVTab fresh(panel.get());
    for (auto* le : fresh.findChildren<QLineEdit*>()) EXPECT_FALSE(tinted(le)) << le->objectName().toStdString();
}

TEST_F(IVTabTest, AxisChoicesComeFromTheStore) {
    // A fresh store: linear above, log below, with their titles and labels.
    EXPECT_FALSE(tab->axis_lin->log());
    EXPECT_TRUE(tab->axis_log->log());
    EXPECT_EQ(title_of(tab->plot_lin), "I vs V (linear)");
    EXPECT_EQ(title_of(tab->plot_log), "|I| vs V (log)");
    EXPECT_EQ(tab->plot_lin->yAxis->label(), "I (A)");
    EXPECT_EQ(tab->plot_log->yAxis->label(), "|I| (A)");
    EXPECT_EQ(tab->plot_log->yAxis->scaleType(), QCPAxis::stLogarithmic);
    EXPECT_EQ(tab->plot_lin->xAxis->scaleType(), QCPAxis::stLinear);
    EXPECT_EQ(tab->plot_lin->xAxis->label(), "V (V)");
    EXPECT_FALSE(tab->plot_lin->legend->visible());
    // Building the page writes nothing back.
    EXPECT_FALSE(_settings()->contains("plot_axis/iv.left"));
    EXPECT_FALSE(_settings()->contains("plot_axis/iv.right"));

    // Switching the lower plot to linear holds for the next start.
    tab->axis_log->checkbox->click();
    EXPECT_EQ(title_of(tab->plot_log), "I vs V (linear)");
    IVTab next(panel.get());
    EXPECT_FALSE(next.axis_lin->log());
    EXPECT_FALSE(next.axis_log->log());

    struct Case {
        QVariant stored;
        bool on;
    };
    // What counts as on is "yes", "1" or "true", whatever the case and with blanks around it, or a
    // stored boolean true. Other text reads as off, "on" included.
    const std::vector<Case> cases{
        {QVariant(QStringLiteral("Yes")), true}, {QVariant(QStringLiteral("  yEs ")), true},
        {QVariant(QStringLiteral("1")), true},   {QVariant(QStringLiteral("TRUE")), true},
        {QVariant(true), true},                  {QVariant(QStringLiteral("on")), false},
        {QVariant(QStringLiteral("0")), false},  {QVariant(false), false},
    };
    for (const auto& c : cases) {
        {
            // The block ends the life of s before the tab below is built, so the tab reads the
            // store with this handle already gone.
            auto s = _settings();
            s->setValue("plot_axis/iv.left", c.stored);
            s->setValue("plot_axis/iv.right", c.stored);
        }
        IVTab t(panel.get());
        EXPECT_EQ(t.axis_lin->log(), c.on) << c.stored.toString().toStdString();
        EXPECT_EQ(t.axis_log->log(), c.on) << c.stored.toString().toStdString();
    }
}

TEST_F(IVTabTest, SweepsTakeThePaletteInTurn) {
    // Nine sweeps are one more than the palette's eight colours. Sweep 8 gives 8 % 8 = 0, so it
    // takes the first colour and the legend name "sweep 1" again.
    for (int s = 0; s < 9; ++s) tab->_on_sweep_start(s);
    ASSERT_EQ(tab->_items.size(), 9u);
    for (int s = 0; s < 9; ++s) {
        const QColor want(QString::fromLatin1(CURVE_COLORS[s % 8]));
        EXPECT_EQ(tab->_items[s].first->pen().color(), want) << s;
        EXPECT_EQ(tab->_items[s].second->pen().color(), want) << s;
        EXPECT_EQ(tab->_items[s].first->pen().widthF(), 2.5);
        // The name is carried by the linear plot's curve; its partner in the log plot stays
        // unnamed, as the next line checks.
        EXPECT_EQ(tab->_items[s].first->name(), QStringLiteral("sweep %1").arg(s % 8 + 1));
        EXPECT_TRUE(tab->_items[s].second->name().isEmpty());
        EXPECT_EQ(tab->_items[s].first->scatterStyle().shape(), QCPScatterStyle::ssNone);
    }
    // The loop compares with CURVE_COLORS itself and would pass with any palette. This literal,
    // and the one for sweep 9 below, hold the colours themselves in place.
    EXPECT_EQ(tab->_items[8].first->pen().color(), QColor("#1f3a93"));
    // The ninth sweep draws into the first's curves.
    EXPECT_EQ(tab->_items[8], tab->_items[0]);
    // _items has one entry a sweep, but the entries repeat pointers: nine entries stand for eight
    // curves in each plot. Code that goes through _items meets a shared curve more than once.
    EXPECT_EQ(tab->axis_lin->curves().size(), 8u);
    EXPECT_EQ(tab->axis_log->curves().size(), 8u);
    // A point of a sweep whose start was not announced opens its curve.
    tab->_on_point(point(9, 0.1, 0.1, 1e-6));
    ASSERT_EQ(tab->_items.size(), 10u);
    // 9 % 8 = 1, so this point opens the second colour's curve. Sweep 1 was started above but
    // received no points, so the new value is alone in it.
    EXPECT_EQ(tab->_items[9].first->pen().color(), QColor("#a61c00"));
    EXPECT_EQ(values_of(tab->_items[9].first), std::vector<double>{1e-6});
}

// Many short sweeps: a curve item a colour in each plot, every sweep a
// line of its own in its colour, none joined to the colour's sweep before;
TEST_F(IVTabTest, SweepsOfOneColourShareItsCurvesEachALineOfItsOwn) {
    constexpr int sweeps = 20;
    for (int s = 0; s < sweeps; ++s)
        for (int k = 0; k < 2; ++k) tab->_on_point(point(s, 0.1 * k, 0.1 * k, 1e-6 * (s + 1) + 1e-9 * k));
    ASSERT_EQ(tab->_items.size(), static_cast<std::size_t>(sweeps));
    EXPECT_EQ(tab->axis_lin->curves().size(), 8u);
    EXPECT_EQ(tab->axis_log->curves().size(), 8u);
    for (int c = 0; c < 8; ++c) {
        std::vector<CurveLine> want;
        // Steps through the sweeps that share colour c. With 20 sweeps, colour 3 has sweeps 3, 11
        // and 19 and so three lines, while colour 4 has 4 and 12 and so two. The expected values
        // are written with the same arithmetic as the points fed in, so comparing doubles exactly
        // holds.
        for (int s = c; s < sweeps; s += 8)
            want.push_back({{0.0, 1e-6 * (s + 1)}, {0.1, 1e-6 * (s + 1) + 1e-9}});
        const auto& [lin, lg] = tab->_items[static_cast<std::size_t>(c)];
        EXPECT_EQ(curve_lines(lin), want) << c;
        // The log plot has the same lines because the currents here are positive and far above its
        // floor of 1e-15, so folding and flooring change nothing.
        EXPECT_EQ(curve_lines(lg), want) << c;
        EXPECT_EQ(lin->pen().color(), QColor(QString::fromLatin1(CURVE_COLORS[static_cast<std::size_t>(c)])));
    }
    // The last sweep's next point goes on with its line.
    tab->_on_point(point(19, 0.2, 0.2, 5e-5));
    const auto last = curve_lines(tab->_items[19].first);
    ASSERT_EQ(last.size(), 3u);  // sweeps 3, 11 and 19
    EXPECT_EQ(last[2], (CurveLine{{0.0, 1e-6 * 20}, {0.1, 1e-6 * 20 + 1e-9}, {0.2, 5e-5}}));
    // A point of an earlier sweep after other sweeps' (never the engine's
    // order) is drawn, apart from every line before it.
    tab->_on_point(point(3, 0.2, 0.2, 4e-5));
    const auto back = curve_lines(tab->_items[3].first);
    ASSERT_EQ(back.size(), 4u);  // sweeps 3, 11, 19, then the late point
    EXPECT_EQ(back[3], (CurveLine{{0.2, 4e-5}}));
}

TEST_F(IVTabTest, LogPlotFoldsAndFloorsWhatTheLinearOneShowsAsMeasured) {
    tab->_on_sweep_start(0);
    tab->_on_point(point(0, 0.0, 0.0, 0.0));
    tab->_on_point(point(0, 0.1, 0.1, 1e-16));
    tab->_on_point(point(0, 0.2, 0.2, -2e-6));
    // Copies the two curve pointers. They are still used after the axis switches below, so this
    // also requires that a switch refills the existing curves and does not replace them.
    auto [lin, lg] = tab->_items[0];
    const std::vector<double> signed_values{0.0, 1e-16, -2e-6};
    // The log plot shows the magnitude, and no less than 1e-15: a current of 0 has no logarithm
    // and becomes 1e-15, 1e-16 is raised to it, and -2e-6 is folded to 2e-6.
    const std::vector<double> floored{1e-15, 1e-15, 2e-6};
    EXPECT_EQ(values_of(lin), signed_values);
    EXPECT_EQ(values_of(lg), floored);
    // Switching each plot redraws from the kept signed data.
    tab->axis_log->checkbox->click();
    EXPECT_EQ(values_of(lg), signed_values);
    tab->axis_lin->checkbox->click();
    EXPECT_EQ(values_of(lin), floored);
    // Going back must restore the sign and the exact zero. That works when the redraw starts from
    // the measured values; undoing the folded ones could not bring the minus back.
    tab->axis_lin->checkbox->click();
    EXPECT_EQ(values_of(lin), signed_values);
}

TEST_F(IVTabTest, XAxisChoiceIsReadAtEveryPoint) {
    tab->cb_x_vset->setChecked(false);
    // With the box off the point is placed at its measured 0.9 V and not at the commanded 1.0 V.
    // The second point, drawn with the box on, goes to its commanded 2.0 V and not to 1.7 V, so
    // one curve may hold both kinds.
    tab->_on_point(point(0, 1.0, 0.9, 1e-3));
    tab->cb_x_vset->setChecked(true);  // nothing already drawn moves
    EXPECT_EQ(keys_of(tab->_items[0].first), std::vector<double>{0.9});
    tab->_on_point(point(0, 2.0, 1.7, 2e-3));
    EXPECT_EQ(keys_of(tab->_items[0].first), (std::vector<double>{0.9, 2.0}));
    EXPECT_EQ(keys_of(tab->_items[0].second), (std::vector<double>{0.9, 2.0}));
}

// ---- Parameters --------------------------------------------------------------------------

TEST_F(IVTabTest, DefaultFieldsGiveTheRecordInItsKeyOrder) {
    const RunParams p = tab->_collect_params();
    const RunParams want = RunParams::parse(R"({"channel": 1, "sweep_type": "single", "v_start": 0.0,
        "v_stop": 1.0, "v_step": 0.05, "n_sweeps": 1, "wait_ms": 0.0, "settle_ms": 0.0, "compliance": 0.01,
        "neg_compliance": null, "range": null, "nplc": 1.0, "autozero": true, "_n_points": 21})");
    // The dumped texts are compared, not the records, so the order of the keys counts as well as
    // the values. The 21 points are (1.0 - 0.0) / 0.05 + 1. The null limit stands for a box that
    // is off, and the null range for AUTO.
    EXPECT_EQ(p.dump(), want.dump());
    // The default fields must give no warning: 10 mA is above the 1 mA mark and one NPLC is a
    // whole mains cycle.
    EXPECT_TRUE(log.empty());

    tab->cb_channel->setCurrentIndex(1);
    tab->rb_double->setChecked(true);
    tab->cb_range->setCurrentIndex(3);
    tab->cb_cc_asym->setChecked(true);
    tab->le_cc_neg->setText("5e-3");
    tab->sampling->set_nplc(10.0);
    tab->sampling->set_autozero(false);
    tab->sb_nsweeps->setValue(3);
    tab->le_wait->setText("250");
    const RunParams q = tab->_collect_params();
    EXPECT_EQ(q["channel"], 2);
    EXPECT_EQ(q["sweep_type"], "double");
    EXPECT_EQ(q["range"], 1e-05);
    EXPECT_EQ(q["neg_compliance"], 0.005);
    EXPECT_EQ(q["nplc"], 10.0);
    EXPECT_EQ(q["autozero"], false);
    EXPECT_EQ(q["n_sweeps"], 3);
    EXPECT_EQ(q["wait_ms"], 250.0);
    // A double sweep goes there and back, which makes 2 × 21 = 42. The count is for one sweep: the
    // three sweeps set above are not multiplied in, and whoever needs the total has to do that.
    EXPECT_EQ(q["_n_points"], 42);
}

TEST_F(IVTabTest, FirstFailingFieldIsNamedInFieldOrder) {
    struct Field {
        // A pointer to member, not to a widget, so that the same table can be applied to the new
        // tab made in every round.
        QLineEdit* IVTab::*le;
        const char* bad;
        const char* message;
    };
    const std::vector<Field> fields{
        {&IVTab::le_vstart, "", "V start is empty"},
        {&IVTab::le_vstop, "81", "V stop=81 V is above the maximum 80 V"},
        {&IVTab::le_vstep, "0", "V step=0 V must be positive"},
        {&IVTab::le_wait, "", "Wait before sweep is empty"},
        {&IVTab::le_settle, "700000", "Settle per point=700000 ms is above the maximum 600000 ms"},
        {&IVTab::le_cc, "0.03", "I cc=0.03 A is above the maximum 0.025 A"},
        {&IVTab::le_cc_neg, "", "Negative I cc is empty"},
    };
    tab->cb_cc_asym->setChecked(true);
    for (std::size_t k = 0; k < fields.size(); ++k) {
        IVTab t(panel.get());
        t.cb_cc_asym->setChecked(true);
        // Spoils field k and all those after it, leaving the earlier ones good. Several fields are
        // then wrong at once, and the message must name k: with k = 1 the tab has to complain of V
        // stop although the step, waits and limits are bad too.
        for (std::size_t j = k; j < fields.size(); ++j) (t.*(fields[j].le))->setText(fields[j].bad);
        try {
            t._collect_params();
            // Reached when nothing was thrown. Without it a tab that accepted the bad text would
            // pass unnoticed.
            ADD_FAILURE() << "accepted with " << fields[k].message;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), fields[k].message);
        }
    }
}

TEST_F(IVTabTest, RefusalsAndWarningsOfTheChecks) {
    // A case passes when the error is exactly this one, or absent, and when the orange lines begin
    // with these texts in this order. The texts are prefixes, so the rest of a warning's wording
    // may change.
    struct Case {
        const char* what;
        std::function<void(IVTab&)> set;
        std::optional<std::string> error;       // the refusal, or none
        std::vector<std::string> orange_starts; // warnings logged, in order
    };
    const std::vector<Case> cases{
        {"cycle with the default limits", [](IVTab& t) { t.rb_cycle->setChecked(true); },
         "Cycle sweep requires v_stop > 0 and v_start < 0", {}},
        {"negative field not read while its box is off",
         [](IVTab& t) { t.le_cc_neg->setText("abc"); }, std::nullopt, {}},
        {"compliance below 1 mA", [](IVTab& t) { t.le_cc->setText("0.0005"); }, std::nullopt, {"Compliance="}},
        {"both limits below 1 mA",
         [](IVTab& t) {
             t.le_cc->setText("0.0005");
             t.cb_cc_asym->setChecked(true);
             t.le_cc_neg->setText("2e-4");
         },
         std::nullopt, {"Compliance=", "Negative compliance="}},
        {"partial mains cycle", [](IVTab& t) { t.sampling->set_nplc(0.1); }, std::nullopt,
         {"NPLC=0.1 is a partial mains cycle"}},
        {"warnings stay when the cycle check refuses",
         [](IVTab& t) {
             // Both warnings are logged before the cycle check throws, so they remain in the log
             // although the parameters are refused.
             t.le_cc->setText("0.0005");
             t.sampling->set_nplc(0.5);
             t.rb_cycle->setChecked(true);
         },
         "Cycle sweep requires v_stop > 0 and v_start < 0", {"Compliance=", "NPLC=0.5"}},
        {"more points than a sweep list may hold",
         [](IVTab& t) {
             // (80 - -80) / 1e-5 + 1 = 16000001 points. The individual fields are each within
             // their range; it is the combination that is refused, so this cannot be caught by a
             // check of one field.
             t.le_vstart->setText("-80");
             t.le_vstop->setText("80");
             t.le_vstep->setText("1e-5");
         },
         "Sweep would have 16000001 points, more than the limit of 1000000 points per sweep", {}},
    };
    for (const auto& c : cases) {
        log.clear();
        IVTab t(panel.get());
        c.set(t);
        std::optional<std::string> error;
        try {
            t._collect_params();
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
        const auto orange = lines_in("orange");
        // The number of warnings is asserted because the loop below indexes both lists. The size
        // check after it makes sure that nothing was logged in another colour.
        ASSERT_EQ(orange.size(), c.orange_starts.size()) << c.what;
        for (std::size_t k = 0; k < orange.size(); ++k)
            EXPECT_EQ(orange[k].rfind(c.orange_starts[k], 0), 0u) << c.what << ": " << orange[k];
        EXPECT_EQ(log.size(), orange.size()) << c.what;
    }
}

TEST(IVTexts, StartedAndSettleLines) {
    auto params = [](const char* json) {
        RunParams p = RunParams::parse(R"({"channel": 1, "sweep_type": "single", "n_sweeps": 1,
            "compliance": 0.01, "neg_compliance": null, "settle_ms": 0.0, "_n_points": 21})");
        const RunParams changes = RunParams::parse(json);
        // Lays the changed keys over the base record. Nothing is worked out again, so a case that
        // changes the sweep type or the sweeps has to supply a matching _n_points itself.
        for (const auto& [k, v] : changes.items()) p[k] = v;
        return p;
    };
    struct Case {
        const char* changes;
        // The exact start line. One limit is written with ±, while a separate negative limit gives
        // the + and − pair.
        std::string started;
        // Absent when the settle time is 0, since nothing is added to the run.
        std::optional<std::string> settle;
    };
    // The time added is settle × points × sweeps: 200 ms × 21 = 4.2 s, and 200 ms × 42 × 2 = 200
    // ms × 84 = 16.8 s. With 0.5 ms × 3 = 1.5 ms the line still appears, rounded to 0.0 s.
    const std::vector<Case> cases{
        {"{}", "I-V sweep started — Ch. A, single, 1 cycle(s), I cc ±1.000E-02 A", std::nullopt},
        {R"({"channel": 2, "sweep_type": "double", "n_sweeps": 2, "neg_compliance": 0.005})",
         "I-V sweep started — Ch. B, double, 2 cycle(s), I cc +1.000E-02/−5.000E-03 A", std::nullopt},
        {R"({"settle_ms": 200.0})", "I-V sweep started — Ch. A, single, 1 cycle(s), I cc ±1.000E-02 A",
         "Settle 200 ms/point × 21 points adds 4.2 s to the run."},
        {R"({"settle_ms": 200.0, "sweep_type": "double", "_n_points": 42, "n_sweeps": 2, "compliance": 0.0005})",
         "I-V sweep started — Ch. A, double, 2 cycle(s), I cc ±5.000E-04 A",
         "Settle 200 ms/point × 84 points adds 16.8 s to the run."},
        {R"({"settle_ms": 0.5, "_n_points": 3})", "I-V sweep started — Ch. A, single, 1 cycle(s), I cc ±1.000E-02 A",
         "Settle 0.5 ms/point × 3 points adds 0.0 s to the run."},
    };
    for (const auto& c : cases) {
        const RunParams p = params(c.changes);
        EXPECT_EQ(iv_started_line(p), c.started) << c.changes;
        EXPECT_EQ(iv_settle_line(p), c.settle) << c.changes;
    }
}

TEST(IVTexts, DoneLines) {
    EXPECT_EQ(iv_done_lines({}, true), std::vector<std::string>{"I-V sweep done — 0 points collected"});
    // The commanded voltages run 0.5, -1.0, 0.25, so the expected range -1.000 to +0.500 is the
    // smallest and largest over all sweeps, not the first and the last point.
    const std::vector<IVPoint> pts{{0, 0.5, 0.45, 1e-3}, {0, -1.0, -0.98, -1e-3}, {1, 0.25, 0.3, 2e-4}};
    EXPECT_EQ(iv_done_lines(pts, true),
              (std::vector<std::string>{"I-V sweep done — 3 points collected", "  V_set: -1.000 → +0.500 V (commanded)"}));
    // The flag tells whether the commanded voltage was used as X. When it was not, a second range
    // line for the measured voltage is added; with no points both range lines are left out.
    EXPECT_EQ(iv_done_lines(pts, false),
              (std::vector<std::string>{"I-V sweep done — 3 points collected", "  V_set: -1.000 → +0.500 V (commanded)",
                                        "  V_mon: -0.980 → +0.450 V (measured, used as X)"}));
}

// ---- Result files ------------------------------------------------------------------------

TEST(IVFiles, CsvByteForByte) {
    TempDir dir;
    // Chosen for the last column, the log10 of the magnitude floored at 1e-15. Zero, both signs of
    // 1e-15 and a reading that is not a number all come out as a bare -15, while -2e-6 gives
    // -5.698970E+00. The current column itself keeps the sign, the zero and the NAN.
    const std::vector<IVPoint> pts{
        {0, 0.0, 0.0, 0.0}, {0, 0.5, 0.49, 1e-15}, {0, 1.0, 0.999, -1e-15},
        {1, -1.0, -0.99, -2e-6}, {1, 0.05, 0.05, 1e-6}, {2, 80.0, 79.5, std::nan("")},
    };
    const auto path = dir.str("iv.csv");
    save_csv(path, IV_CSV_HEADER, iv_csv_rows(pts));
    EXPECT_EQ(read_file(path),
              "sweep,V_set [V],V_mon [V],I [A],log10|I|\r\n"
              "0,+0.000000E+00,+0.000000E+00,+0.000000E+00,-15\r\n"
              "0,+5.000000E-01,+4.900000E-01,+1.000000E-15,-15\r\n"
              "0,+1.000000E+00,+9.990000E-01,-1.000000E-15,-15\r\n"
              "1,-1.000000E+00,-9.900000E-01,-2.000000E-06,-5.698970E+00\r\n"
              "1,+5.000000E-02,+5.000000E-02,+1.000000E-06,-6.000000E+00\r\n"
              "2,+8.000000E+01,+7.950000E+01,+NAN,-15\r\n");
}

TEST(IVFiles, MetadataSectionsKeysAndNumberForms) {
    const RunParams sym = RunParams::parse(R"({"channel": 1, "sweep_type": "single", "v_start": 0.0,
        "v_stop": 1.0, "v_step": 0.05, "n_sweeps": 1, "wait_ms": 0.0, "settle_ms": 200.0, "compliance": 0.01,
        "neg_compliance": null, "range": null, "nplc": 1.0, "autozero": true, "_n_points": 21})");
    const std::string head = "# Tamso I-V Vantor — I-V sweep\n\nRecorded: 2026-05-18T16:45:30\n\n";
    // Number forms differ by key: voltages keep a decimal, as in "0.0 V", while whole milliseconds
    // drop it, as in "0 ms". The comparison covers the whole text, so a change of either form
    // fails here.
    const std::string measurement =
        "## Measurement\n- **Module**: I-V sweep\n- **Channel**: Ch. A (channel 1)\n- **Sweep type**: single\n"
        "- **V start**: 0.0 V\n- **V stop**: 1.0 V\n- **V step**: 0.05 V\n- **# sweeps**: 1\n- **Wait**: 0 ms\n"
        "- **Settle/point**: 200 ms\n\n";
    // With a null zero result the file ends after Points and has no Zero convergence section. The
    // number of points is the argument 21, the points collected, not the planned count in the
    // record.
    EXPECT_EQ(metadata_text(IV_MD_TITLE, "2026-05-18T16:45:30",
                            iv_metadata_sections(sym, "all points reached their commanded voltage", false, 21, nullptr)),
              head + measurement +
                  "## Source / Sense\n- **Compliance**: ±1.000E-02 A\n- **Range**: AUTO\n- **NPLC**: 1.0\n"
                  "- **ADC autozero**: on\n- **Voltage reached**: all points reached their commanded voltage\n\n"
                  "## Points\n- **Total collected**: 21\n- **aborted**: false\n");

    // This record has no _n_points, so the sections must be built without it. The fractional
    // values check that 12.5 ms and 0.025 are not rounded to whole numbers.
    RunParams asym = RunParams::parse(R"({"channel": 2, "sweep_type": "cycle", "v_start": -80.0,
        "v_stop": 2.5, "v_step": 1e-05, "n_sweeps": 3, "wait_ms": 600000.0, "settle_ms": 12.5,
        "compliance": 0.01, "neg_compliance": 0.005, "range": 1e-05, "nplc": 0.025, "autozero": false})");
    ZeroResult unsettled;
    unsettled.converged = false;
    unsettled.iterations = 150;
    unsettled.duration_s = 300.0;
    unsettled.baseline_nA = 2.345;
    unsettled.fail_reason = "timeout";
    // The aborted entry is written in lower case and zero_converged with a capital. Both forms are
    // part of the expected text and must stay as they are.
    EXPECT_EQ(metadata_text(IV_MD_TITLE, "2026-05-18T16:45:30",
                            iv_metadata_sections(asym, "A: missed by 0.2 V", true, 7, &unsettled)),
              head +
                  "## Measurement\n- **Module**: I-V sweep\n- **Channel**: Ch. B (channel 2)\n- **Sweep type**: cycle\n"
                  "- **V start**: -80.0 V\n- **V stop**: 2.5 V\n- **V step**: 1e-05 V\n- **# sweeps**: 3\n"
                  "- **Wait**: 600000 ms\n- **Settle/point**: 12.5 ms\n\n"
                  "## Source / Sense\n- **Compliance**: +1.000E-02 / −5.000E-03 A (asymmetric)\n"
                  "- **Range**: 1E-05 A\n- **NPLC**: 0.025\n- **ADC autozero**: off\n"
                  "- **Voltage reached**: A: missed by 0.2 V\n\n"
                  "## Points\n- **Total collected**: 7\n- **aborted**: true\n\n"
                  "## Zero convergence\n- **zero_converged**: False\n- **zero_iterations**: 150\n"
                  "- **zero_duration_s**: 300.0\n- **zero_baseline_nA**: 2.345\n- **zero_fail_reason**: timeout\n");

    // Absent waits read as 0, absent autozero as on; a settled zero has no reason.
    asym.erase("wait_ms");
    asym.erase("settle_ms");
    asym.erase("autozero");
    asym["range"] = 0.001;
    ZeroResult settled;
    settled.converged = true;
    settled.iterations = 31;
    settled.duration_s = 62.4;
    settled.baseline_nA = 0.012;
    // The entries are picked by position: in the first section 7 is Wait and 8 is Settle/point, in
    // the second 1 is Range and 3 is autozero. Adding or moving a key in a section means changing
    // these indices too.
    const auto sections = iv_metadata_sections(asym, "x", false, 1, &settled);
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(meta_text(sections[0].items[7].second), "0 ms");
    EXPECT_EQ(meta_text(sections[0].items[8].second), "0 ms");
    EXPECT_EQ(meta_text(sections[1].items[1].second), "1E-03 A");
    EXPECT_EQ(meta_text(sections[1].items[3].second), "on");
    EXPECT_EQ(meta_text(sections[3].items[0].second), "True");
    EXPECT_EQ(meta_text(sections[3].items[2].second), "62.4");
    EXPECT_EQ(meta_text(sections[3].items[4].second), "None");
}

}  // namespace

namespace {

// ---- Runs against the simulated instrument ------------------------------------------------

TEST_F(IVRun, ARunGrowsBothPlotsSweepBySweepAndSavesItsFiles) {
    small_sweep(3);  // 5 points a sweep
    // With the measured voltage as X the end of the run logs the V_mon line as well, which the
    // checks at d + 2 and d + 3 below count on.
    tab->cb_x_vset->setChecked(false);
    int started = 0;
    std::vector<std::size_t> seen_while_running;
    QObject::connect(tab.get(), &IVTab::measurement_started, tab.get(), [&] {
        ++started;
        // Connected after the tab: the tab has drawn each point when this runs.
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab.get(), [&](const PointRecord&) {
            // Notes how many points the newest sweep's curve holds after each point. The three
            // sweeps have different colours and so empty curves, which makes the count start again
            // from 1. Points handled once the run has ended are left out, so a plot filled at the
            // end would give a shorter list.
            if (tab->running()) seen_while_running.push_back(values_of(tab->_items.back().second).size());
        });
    });
    run_to_end();
    EXPECT_EQ(started, 1);
    // Every point was on the plots before the run's end, sweep by sweep.
    EXPECT_EQ(seen_while_running, (std::vector<std::size_t>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
    ASSERT_EQ(tab->_items.size(), 3u);
    for (const auto& [lin, lg] : tab->_items) {
        EXPECT_EQ(values_of(lin).size(), 5u);
        EXPECT_EQ(values_of(lg).size(), 5u);
    }
    EXPECT_EQ(tab->progress->maximum(), 15);
    EXPECT_EQ(tab->progress->value(), 15);
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_TRUE(tab->btn_run->isEnabled());
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_TRUE(tab->gb_sweep->isEnabled());

    // The road in the log.
    const int s = index_of("I-V sweep started — Ch. A, single, 3 cycle(s), I cc ±1.000E-02 A");
    const int d = index_of("I-V sweep done — 15 points collected");
    ASSERT_GE(s, 0);
    ASSERT_GT(d, s);
    EXPECT_EQ(log[d + 1].text, "  V_set: +0.000 → +0.200 V (commanded)");
    EXPECT_EQ(log[d + 2].text.rfind("  V_mon: ", 0), 0u);
    // front() is evaluated when the check fails, and then the list is not empty.
    EXPECT_TRUE(lines_in("red").empty()) << lines_in("red").front();
    const auto saved = saved_paths();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(log[d + 3].text, "Saved: " + saved[0]);
    EXPECT_EQ(log[d + 3].colour, "#080");
    EXPECT_EQ(log.back().text, "Saved: " + saved[1]);
    EXPECT_EQ(log.back().colour, "#080");

    // One stem: the CSV, the metadata beside it (never logged), the picture.
    const fs::path csv = saved[0];
    EXPECT_EQ(csv.extension(), ".csv");
    EXPECT_EQ(fs::path(saved[1]), fs::path(csv).replace_extension(".jpg"));
    EXPECT_EQ(csv.parent_path(), dir.path() / "out");
    EXPECT_EQ(csv.stem().string().rfind("iv_sweep_", 0), 0u);
    const auto rows = split_lines(read_file(csv));
    // One header and 3 × 5 points. Row 6 is therefore the first point of the second sweep, and row
    // 15 the last point of the third. split_lines leaves the carriage return on, as the header
    // check shows.
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[0], "sweep,V_set [V],V_mon [V],I [A],log10|I|\r");
    EXPECT_EQ(rows[1].rfind("0,+0.000000E+00,", 0), 0u);
    EXPECT_EQ(rows[6].rfind("1,+0.000000E+00,", 0), 0u);
    EXPECT_EQ(rows[15].rfind("2,+2.000000E-01,", 0), 0u);
    const std::string md = read_file(fs::path(csv).replace_extension(".md"));
    EXPECT_NE(md.find("- **Total collected**: 15\n- **aborted**: false\n"), std::string::npos);
    EXPECT_NE(md.find("- **# sweeps**: 3\n"), std::string::npos);
    EXPECT_EQ(md.find("## Zero convergence"), std::string::npos);
    EXPECT_NE(md.find("## Environment"), std::string::npos);  // the run sampled the die

    // The picture is a real one of the window.
    QImage shot(QString::fromStdString(saved[1]));
    ASSERT_FALSE(shot.isNull());
    // Samples the pixels seven apart in both directions. More than ten different colours rules out
    // a picture that is blank or in one colour.
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 7)
        for (int x = 0; x < shot.width(); x += 7) colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 10u);

    // Outputs off at the end.
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
}

TEST_F(IVRun, WarningsComeBeforeTheStartedLine) {
    small_sweep();
    tab->le_cc->setText("0.0005");
    tab->sampling->set_nplc(0.1);
    tab->le_settle->setText("1");
    run_to_end();
    const int w1 = index_of("Compliance=");
    const int w2 = index_of("NPLC=0.1");
    const int s = index_of("I-V sweep started — ");
    ASSERT_GE(w1, 0);
    ASSERT_GE(w2, 0);
    EXPECT_EQ(log[w1].colour, "orange");
    EXPECT_EQ(log[w2].colour, "orange");
    // If the start line were missing, s would be -1 and these two checks would fail, since both
    // warnings were found at 0 or later.
    EXPECT_LT(w1, s);
    EXPECT_LT(w2, s);
    // The settle line must follow the start line directly. Five points of 1 ms are 5 ms, shown as
    // 0.0 s, and the line has no colour because it informs rather than warns.
    EXPECT_EQ(log[s + 1].text, "Settle 1 ms/point × 5 points adds 0.0 s to the run.");
    EXPECT_EQ(log[s + 1].colour, "");
}

TEST_F(IVRun, RefusedParametersStartNothingAndKeepThePreviousRun) {
    small_sweep();
    run_to_end();
    MeasurementThread* previous = tab->worker();
    const auto collected = tab->_collected.size();
    // Set up after the first run, so that run's own start is not counted and the expected total is
    // 0.
    QSignalSpy started(tab.get(), &IVTab::measurement_started);
    struct Case {
        const char* what;
        std::function<void()> set;
        std::string line;
    };
    const std::vector<Case> cases{
        {"cycle", [&] { tab->rb_cycle->setChecked(true); },
         "I-V param error: Cycle sweep requires v_stop > 0 and v_start < 0"},
        {"too many points",
         [&] {
             tab->le_vstart->setText("-80");
             tab->le_vstop->setText("80");
             tab->le_vstep->setText("1e-6");
         },
         "I-V param error: Sweep would have 160000001 points, more than the limit of 1000000 points per sweep"},
        {"a channel without its driver", [&] { tab->cb_channel->setCurrentIndex(1); },
         "I-V param error: Ch. B is not connected"},
    };
    // Takes the driver of channel 2 away for the last case. The other cases stay on channel 1,
    // which still has its driver, so they are refused for their own reason.
    tab->set_drivers({drivers[0], nullptr});
    for (const auto& c : cases) {
        // Restores valid settings and then lets the case spoil one thing. Without this the cycle
        // choice or the huge sweep of an earlier case would carry over and hide the reason being
        // tested.
        small_sweep();
        tab->rb_single->setChecked(true);
        tab->cb_channel->setCurrentIndex(0);
        c.set();
        log.clear();
        tab->on_run();
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_EQ(log[0].text, c.line) << c.what;
        EXPECT_EQ(log[0].colour, "red");
        EXPECT_FALSE(tab->running());
        // The refusal has to come before anything is cleared: the old worker, its points and its
        // curve are all still there, so the earlier result stays on the page.
        EXPECT_EQ(tab->worker(), previous) << c.what;
        EXPECT_EQ(tab->_collected.size(), collected);
        EXPECT_EQ(tab->_items.size(), 1u);
        EXPECT_TRUE(tab->btn_run->isEnabled());
    }
    EXPECT_EQ(started.count(), 0);
}

TEST_F(IVRun, AbortMidRunSavesThePointsSoFar) {
    // 5 / 0.05 + 1 = 101 points. The third is at 0.10 V, well before the 0.5 V where the run is
    // held, so the abort is requested while most of the sweep is still to come.
    tab->le_vstop->setText("5");  // 101 points
    // The run waits at 0.5 V until the aborts are in, so that it cannot end
    // before the tab has handled its third point.
    auto held = std::make_shared<HeldResistor>(0.5);
    sim.set_model(held);
    int presses = 0;
    QObject::connect(tab.get(), &IVTab::measurement_started, tab.get(), [&] {
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab.get(), [&](const PointRecord&) {
            // The tab's own slot was connected earlier and has stored the point by now, so a size
            // of 3 means the third point is in. presses keeps a later call from aborting again.
            // The hold is released after both aborts; released before them, the run could go on to
            // its end.
            if (tab->_collected.size() == 3 && presses == 0) {
                tab->on_abort();
                tab->on_abort();
                presses = 2;
                held->release();
            }
        });
    });
    // A Run pressed during the run does nothing.
    QObject::connect(tab.get(), &IVTab::measurement_started, tab.get(), [&] {
        const auto lines = log.size();
        MeasurementThread* w = tab->worker();
        tab->on_run();
        EXPECT_EQ(log.size(), lines);
        EXPECT_EQ(tab->worker(), w);
    }, Qt::QueuedConnection);
    run_to_end();
    ASSERT_EQ(presses, 2);
    // The exact number depends on timing, so the test takes what was collected and requires the
    // log, the metadata and the CSV to agree on it. The CSV has one line more, its header.
    const auto n = tab->_collected.size();
    EXPECT_GE(n, 3u);
    EXPECT_LT(n, 101u);
    int aborts = 0;
    for (const auto& l : log)
        if (l.text == "Abort requested...") {
            ++aborts;
            EXPECT_EQ(l.colour, "");
        }
    EXPECT_EQ(aborts, 2);
    EXPECT_GE(index_of("I-V sweep done — " + std::to_string(n) + " points collected"), 0);
    const auto saved = saved_paths();
    ASSERT_EQ(saved.size(), 2u);
    const std::string md = read_file(fs::path(saved[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
    EXPECT_EQ(split_lines(read_file(saved[0])).size(), n + 1);
    // After the run, Abort does nothing.
    log.clear();
    tab->on_abort();
    EXPECT_TRUE(log.empty());
}

TEST_F(IVRun, AMissingReadingEndsTheRunAsAborted) {
    tab->le_vstop->setText("1");
    sim.trip_after(1, 8);
    run_to_end();
    const auto red = lines_in("red");
    ASSERT_FALSE(red.empty());
    // A prefix is compared because the voltage at which the output went off follows it and is not
    // fixed by the test.
    EXPECT_EQ(red[0].rfind("I-V error:\nOutput auto-OFF at V_set=", 0), 0u) << red[0];
    // Nobody pressed Abort here. A run ended by a fault counts as aborted, and the metadata says
    // so, while the points read before the fault are still saved in full.
    EXPECT_TRUE(tab->worker()->aborted());
    const auto n = tab->_collected.size();
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, 21u);
    const auto saved = saved_paths();
    ASSERT_EQ(saved.size(), 2u);
    const std::string md = read_file(fs::path(saved[0]).replace_extension(".md"));
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos);
}

TEST_F(IVRun, ARunWithNoPointsWritesNoFile) {
    // Aborts at the start signal, before a point has been taken, which gives an ended run with an
    // empty list.
    QObject::connect(tab.get(), &IVTab::measurement_started, tab.get(), [&] { tab->worker()->abort(); });
    run_to_end();
    EXPECT_GE(index_of("I-V sweep done — 0 points collected"), 0);
    EXPECT_EQ(index_of("  V_set: "), -1);
    EXPECT_TRUE(saved_paths().empty());
    // Not even the save folder may appear. The folder check before the run must therefore leave a
    // missing folder alone, and the save must return before making it.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST_F(IVRun, RunChainedOnTheEndStartsAndKeepsItsOwnFiles) {
    small_sweep();
    // A name made of blanks counts as no name, and the files fall back to iv_sweep, as checked
    // below.
    tab->le_name->setText("   ");
    QSignalSpy started(tab.get(), &IVTab::measurement_started);
    QSignalSpy done(tab.get(), &IVTab::measurement_finished);
    bool chained = false;
    QObject::connect(tab.get(), &IVTab::measurement_finished, tab.get(), [&] {
        // The second run's end comes through here too. Without the flag each end would start
        // another run.
        if (chained) return;
        chained = true;
        tab->on_run();  // the first run's thread may still be finishing
    });
    tab->on_run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 2; }, 60000));
    EXPECT_EQ(started.count(), 2);
    const auto saved = saved_paths();
    ASSERT_EQ(saved.size(), 4u);
    std::set<std::string> names;
    for (const auto& p : saved) {
        names.insert(p);
        EXPECT_EQ(fs::path(p).filename().string().rfind("iv_sweep_", 0), 0u) << p;
    }
    EXPECT_EQ(names.size(), 4u);
    // Entries 0 and 2 are the two CSV files. The runs are short and may end within the same
    // second, so the time in the name does not keep them apart by itself; the stems must differ
    // even then.
    EXPECT_NE(fs::path(saved[0]).stem(), fs::path(saved[2]).stem());
    // Two runs with three files each: CSV, metadata and picture. The metadata is counted here
    // because it is not announced in the log.
    EXPECT_EQ(files_with_prefix(dir.path() / "out", "iv_sweep_").size(), 6u);
}

TEST_F(IVRun, DriversHandedOutDuringARun) {
    small_sweep();
    // Lengthens the sweep to 21 points. The hand-outs are made at the start signal, so they fall
    // within the run.
    tab->le_vstop->setText("1");
    bool checked = false;
    QObject::connect(tab.get(), &IVTab::measurement_started, tab.get(), [&] {
        tab->set_drivers(drivers);  // a hand-out never gives Run back mid-run
        EXPECT_FALSE(tab->btn_run->isEnabled());
        EXPECT_FALSE(tab->gb_sweep->isEnabled());
        EXPECT_TRUE(tab->btn_abort->isEnabled());
        tab->set_drivers({});  // a disconnect takes the page away
        EXPECT_FALSE(tab->btn_run->isEnabled());
        EXPECT_FALSE(tab->btn_abort->isEnabled());
        // Expectations inside a slot that is not called would pass in silence. This shows after
        // the run that the slot was called.
        checked = true;
    });
    run_to_end();
    ASSERT_TRUE(checked);
    // The end applies the drivers held now: none.
    EXPECT_FALSE(tab->btn_run->isEnabled());
    EXPECT_FALSE(tab->gb_sweep->isEnabled());
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    tab->set_drivers(drivers);
    EXPECT_TRUE(tab->btn_run->isEnabled());
}

TEST_F(IVRun, SaveFailures) {
    small_sweep();
    // A file where the folder should be: the run is refused before it starts.
    write_file(dir.path() / "blocked", "x");
    // "blocked" is a plain file, so the folder below it cannot be made. The tab finds this before
    // starting, and a long measurement is not taken only to be lost at its end.
    tab->le_dir->setText(dir.qstr("blocked/sub"));
    QSignalSpy started(tab.get(), &IVTab::measurement_started);
    tab->on_run();
    EXPECT_FALSE(tab->running());
    EXPECT_EQ(started.count(), 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "I-V param error: cannot save into '" + dir.str("blocked/sub") + "': '" +
                               dir.str("blocked") + "' is not a folder");
    EXPECT_EQ(log[0].colour, "red");

    // A missing folder is made with its parents.
    log.clear();
    tab->le_dir->setText(dir.qstr("a/b/c"));
    run_to_end();
    ASSERT_EQ(saved_paths().size(), 2u);
    EXPECT_EQ(fs::path(saved_paths()[0]).parent_path(), dir.path() / "a/b/c");

    // The folder became a file after the run (and the per-user folder cannot
    // be made either): the CSV is not written anywhere.
    log.clear();
    tab->le_dir->setText(dir.qstr("blocked/sub"));
    {
        // Puts the per-user folder below the same plain file, for this one save. The old value
        // returns at the end of the block, so the saves after it are not affected.
        ScopedEnv data_home("XDG_DATA_HOME", dir.str("blocked/user"));
        // _save works on the points still held from the run above. That is why the remaining cases
        // need no new run, just another folder.
        tab->_save();
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text.rfind("CSV save failed: cannot create folder '" + dir.str("blocked/sub") + "'", 0), 0u)
        << log[0].text;
    EXPECT_EQ(log[0].colour, "red");

    // Links planted at the metadata's names for every stem of the coming
    // minute, pointing where nothing is: the stem moves on, and no link is
    // written through.
    log.clear();
    const fs::path md_dir = dir.path() / "md";
    fs::create_directories(md_dir);
    const QDateTime now = QDateTime::currentDateTime();
    // Covers 63 seconds, from two before now, so the name is taken even if the clock moves on
    // before the save. The links lead nowhere: a check that follows links would call such a name
    // free, and writing to it would follow the link out of the folder.
    for (int k = -2; k <= 60; ++k) {
        const std::string stem = "iv_sweep_" + now.addSecs(k).toString("yyyyMMdd_HHmmss").toStdString();
        fs::create_symlink(dir.path() / "nowhere" / (stem + ".md"), md_dir / (stem + ".md"));
    }
    tab->le_dir->setText(QString::fromStdString(md_dir.string()));
    tab->_save();
    ASSERT_EQ(saved_paths().size(), 2u);
    // "iv_sweep_" has 9 characters and the time stamp 15, so what begins at 24 is the suffix that
    // was added. The CSV's own name was free; the taken metadata name moves the whole stem on,
    // which keeps the three files together.
    EXPECT_EQ(fs::path(saved_paths()[0]).stem().string().substr(24), "_2");
    EXPECT_TRUE(fs::exists(fs::path(saved_paths()[0]).replace_extension(".md")));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    // Metadata that cannot be written (the disk full after the CSV): the CSV
    // stays and is announced, no picture is taken.
    log.clear();
    tab->le_dir->setText(dir.qstr("full"));
    {
        FileSizeLimit full(600);  // the CSV is about 340 bytes, the metadata more than 600
        tab->_save();
    }
    ASSERT_EQ(log.size(), 2u);
    // The failure is logged before the CSV is announced. The order in the log is therefore not the
    // order in which the files were written.
    EXPECT_EQ(log[0].text.rfind("MD save failed: ", 0), 0u) << log[0].text;
    EXPECT_EQ(log[0].colour, "red");
    ASSERT_EQ(saved_paths().size(), 1u);
    EXPECT_EQ(log[1].colour, "#080");
    EXPECT_EQ(split_lines(read_file(saved_paths()[0])).size(), 6u);
    // The metadata goes past the limit partway through, so this also checks that no cut-off file
    // is left behind.
    EXPECT_FALSE(fs::exists(fs::path(saved_paths()[0]).replace_extension(".md")));
    EXPECT_FALSE(fs::exists(fs::path(saved_paths()[0]).replace_extension(".jpg")));

    // A window that gives no picture: the data is saved and announced all the same.
    log.clear();
    tab->le_dir->setText(dir.qstr("shot"));
    // A layout normally keeps a window at or above its minimum size. Both that rule and the
    // minimum itself have to be lifted before the window can shrink to 0 by 0, where there is
    // nothing to take a picture of.
    tab->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    tab->setMinimumSize(0, 0);
    tab->resize(0, 0);
    tab->_save();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].colour, "#080");
    EXPECT_EQ(log[1].text, "Screenshot not saved (data is safe)");
    EXPECT_EQ(log[1].colour, "orange");
    ASSERT_EQ(saved_paths().size(), 1u);
    EXPECT_TRUE(fs::exists(fs::path(saved_paths()[0]).replace_extension(".md")));
    EXPECT_FALSE(fs::exists(fs::path(saved_paths()[0]).replace_extension(".jpg")));
}

}  // namespace

namespace {

// Answers the next modal dialog once it is up: answer(dialog).
void when_dialog_opens(std::function<void(QFileDialog*)> answer) {
    // Must be called before the dialog is opened, because the call that opens it blocks until it
    // closes. The timer goes on firing in the dialog's own event loop, which is where the answer
    // is given. It lives on the heap because this function returns long before that.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // Stopped before the answer is given, so it cannot fire again and answer the same
            // dialog twice if the answer lets events run. deleteLater is used because the timer's
            // own slot is still running.
            poll->stop();
            poll->deleteLater();
            answer(d);
        }
    });
    poll->start(5);
}

TEST_F(IVTabTest, BrowseChoosesTheSaveFolderAndCancelKeepsIt) {
    fs::create_directories(dir.path() / "start");
    fs::create_directories(dir.path() / "chosen");
    tab->le_dir->setText(dir.qstr("start"));
    QString opened_in, title;
    // Capturing the locals by reference works because on_browse does not return until the dialog
    // is closed, so they are alive when the answer runs.
    when_dialog_opens([&](QFileDialog* d) {
        opened_in = d->directory().absolutePath();
        title = d->windowTitle();
        d->reject();
    });
    tab->on_browse();
    EXPECT_EQ(opened_in, dir.qstr("start"));
    EXPECT_EQ(title, "Save directory");
    EXPECT_EQ(tab->le_dir->text(), dir.qstr("start"));

    when_dialog_opens([&](QFileDialog* d) {
        d->setDirectory(dir.qstr("chosen"));
        d->selectFile(dir.qstr("chosen"));
        // accept is protected in QFileDialog, so it is called by name as a slot. The folder is
        // both opened and selected before that, so the dialog has a choice to accept.
        QMetaObject::invokeMethod(d, "accept");
    });
    tab->on_browse();
    // Compared through QDir so that a different way of writing the same folder, such as a trailing
    // slash, does not matter.
    EXPECT_EQ(QDir(tab->le_dir->text()).absolutePath(), dir.qstr("chosen"));
}

}  // namespace
