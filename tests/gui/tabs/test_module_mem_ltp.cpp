// The memristor LTP/LTD tab without a window: its page, its parameters,
// its texts and files.
#include <QImage>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "core/num_text.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_mem_ltp.hpp"
#include "curve_lines.hpp"
#include "gui_support.hpp"
#include "pulse/mem_common.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// One append to the log panel, converted from QString so that gtest can compare and print it
// directly.
struct LogLine {
    std::string text;
    std::string colour;
};

// Gives each test its own settings store, temporary directory, log panel and tab. The tab holds
// only a raw pointer to the panel, so the panel must be built first and destroyed last; the member
// order and TearDown both keep that rule.
class MemLtpTabTest : public ::testing::Test {
protected:
    // The order counts. Widgets need the application object first, and the directory override has
    // to be in place before the tab is built, because its default save folder is expected inside
    // the temporary directory.
    void SetUp() override {
        app();
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // Hooked in before the tab exists, so that lines logged during its construction are
        // recorded too. Each line is also handed on to the append function passed in, so the hook
        // adds a record without swallowing the line.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<MemLtpTab>(panel.get());
    }
    // The tab goes first, while the panel it points to and the directory override still exist. The
    // override is global, so leaving it set would leak into the next test.
    void TearDown() override {
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }
    // Matches the colour name exactly and keeps the order of logging, which lets the refusal table
    // compare its warnings one by one.
    std::vector<std::string> lines_in(const std::string& colour) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.colour == colour) out.push_back(l.text);
        return out;
    }

    // Members are destroyed in reverse order of declaration. The log is declared before the panel
    // because the panel's hook writes into it.
    ScopedSettings store;
    TempDir dir;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<MemLtpTab> tab;
};

// The title is expected in the top left cell of the plot layout. If that cell is empty or holds
// another kind of element, the cast gives null and the result is an empty string, so a comparison
// fails instead of crashing.
QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

// A field counts as marked bad when its own style sheet contains the bad-input background colour.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// Builds a read as _on_point takes it, with the cycle counted from 0. The current is derived from
// g at 0.1 V so the two agree: g = 1e-5 S gives i = 1e-6 A.
PointRecord read(const char* phase, std::int64_t idx, std::int64_t cycle, double g) {
    return PointRecord{{"phase", phase}, {"idx", idx}, {"n", 0}, {"cycle", cycle},
                       {"v_mon", 0.1},   {"i", g * 0.1}, {"g", g}};
}

// ---- The page ----------------------------------------------------------------------------

TEST_F(MemLtpTabTest, EveryNamedFieldWithItsDefaultAndEveryNameTheRemoteRunnerWrites) {
    struct Text {
        const char* name;
        const char* text;
        bool enabled;
    };
    // One row per text field. The enabled column is the field's own state for the starting
    // choices: 2-terminal, so the gate fields are off, and symmetric compliance, so the negative
    // limit is off.
    for (const Text& t : std::vector<Text>{{"le_vset", "1.0", true},    {"le_vreset", "-1.0", true},
                                           {"le_width", "10", true},    {"le_interval", "1000", true},
                                           {"le_vread", "0.1", true},   {"le_settle", "1", true},
                                           {"le_gate_v", "0", false},   {"le_gate_cc", "1E-3", false},
                                           {"le_cc", "1E-2", true},     {"le_cc_neg", "1E-2", false},
                                           {"le_name", "mem_ltp", true}}) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(t.name));
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text().toStdString(), t.text) << t.name;
        // isEnabled() would be false for these fields here, since without an instrument their
        // groups are disabled. WA_ForceDisabled is set only on a widget that was disabled itself,
        // so it shows the field's own state.
        EXPECT_EQ(!le->testAttribute(Qt::WA_ForceDisabled), t.enabled) << t.name;
        // Compares two conditions: the numeric fields must be capped at 80 pixels, and le_name
        // alone must be allowed to grow wider.
        EXPECT_EQ(le->maximumWidth() <= 80, std::string(t.name) != "le_name") << t.name;
    }
    EXPECT_EQ(tab->le_dir->text().toStdString(), (dir.path() / "data").string());
    struct Spin {
        const char* name;
        int value, lo, hi;
    };
    for (const Spin& s : std::vector<Spin>{{"sb_pot", 50, 0, 100000}, {"sb_dep", 50, 0, 100000},
                                           {"sb_cycles", 1, 1, 10000}}) {
        auto* sb = tab->findChild<QSpinBox*>(QString::fromLatin1(s.name));
        ASSERT_NE(sb, nullptr) << s.name;
        EXPECT_EQ(sb->value(), s.value) << s.name;
        // QSpinBox clamps what it is given, so a value one step outside reads back as the bound.
        // For sb_cycles, 10001 becomes 10000 and 0 becomes 1.
        sb->setValue(s.hi + 1);
        EXPECT_EQ(sb->value(), s.hi) << s.name;
        sb->setValue(s.lo - 1);
        EXPECT_EQ(sb->value(), s.lo) << s.name;
        EXPECT_LE(sb->maximumWidth(), 80) << s.name;
    }
    // Every field the remote runner writes, by the name and kind it uses.
    for (const char* name : {"sb_pot", "sb_dep", "sb_cycles"})
        EXPECT_NE(tab->findChild<QSpinBox*>(name), nullptr) << name;
    for (const char* name : {"le_vset", "le_vreset", "le_width", "le_vread", "le_interval", "le_settle", "le_cc",
                             "le_cc_neg", "le_gate_v", "le_gate_cc"})
        EXPECT_NE(tab->findChild<QLineEdit*>(name), nullptr) << name;
    for (const char* name : {"cb_pulse_to", "cb_channel", "cb_range", "cb_device", "cb_gate"})
        EXPECT_NE(tab->findChild<QComboBox*>(name), nullptr) << name;
    for (const char* name : {"cb_cc_asym", "cb_autosave"}) EXPECT_NE(tab->findChild<QCheckBox*>(name), nullptr) << name;
    // Finding the object is not enough here: the one found by name must be the very one the member
    // points to.
    EXPECT_EQ(tab->findChild<SamplingControls*>("sampling"), tab->sampling);
    for (const char* name : {"btn_run", "btn_abort", "btn_browse"})
        EXPECT_NE(tab->findChild<QPushButton*>(name), nullptr) << name;
    for (const char* name : {"gb_pulse", "gb_read", "gb_sense", "gb_save"})
        EXPECT_NE(tab->findChild<QGroupBox*>(name), nullptr) << name;

    // Combo items in their interface order.
    struct Items {
        QComboBox* cb;
        QStringList items;
        int index;
    };
    // The last column is the starting index. The gate starts on Ch. B while the measuring channel
    // starts on Ch. A, so switching to 3-terminal does not at once put both electrodes on one
    // channel.
    for (const Items& c : std::vector<Items>{
             {tab->cb_device, {"2-terminal", "3-terminal (FET)"}, 0},
             {tab->cb_channel, {"Ch. A", "Ch. B"}, 0},
             {tab->cb_gate, {"Ch. A", "Ch. B"}, 1},
             {tab->cb_pulse_to, {"Gate", "Drain"}, 0},
             {tab->cb_range, {"AUTO", "10 mA", "1 mA", QString::fromUtf8("10 µA"), QString::fromUtf8("1 µA")}, 0}}) {
        // Stops the test on a wrong count, because the loop below indexes both lists up to that
        // size.
        ASSERT_EQ(c.cb->count(), c.items.size()) << c.cb->objectName().toStdString();
        for (int k = 0; k < c.items.size(); ++k) EXPECT_EQ(c.cb->itemText(k), c.items[k]);
        EXPECT_EQ(c.cb->currentIndex(), c.index) << c.cb->objectName().toStdString();
    }
    // Runs parallel to the cb_range texts above: no value for AUTO, then amperes, so index 3 is
    // both "10 µA" and 1e-05. A range added to one list must be added to the other at the same
    // place.
    const std::vector<std::optional<double>> amps{std::nullopt, 0.01, 0.001, 1e-05, 1e-06};
    ASSERT_EQ(MemLtpTab::RANGE_OPTIONS().size(), amps.size());
    for (std::size_t k = 0; k < amps.size(); ++k) EXPECT_EQ(MemLtpTab::RANGE_OPTIONS()[k].second, amps[k]);
    EXPECT_FALSE(tab->cb_pulse_to->isEnabled());
    EXPECT_TRUE(tab->cb_autosave->isChecked());
    EXPECT_FALSE(tab->cb_cc_asym->isChecked());
    EXPECT_EQ(tab->sampling->nplc(), 1.0);
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    // Pins the number of lines in the tooltip, not its wording. Adding or dropping a line of help
    // text means changing the count here.
    EXPECT_EQ(tab->le_interval->toolTip().split('\n').size(), 13);
    EXPECT_EQ(tab->sb_cycles->toolTip().split('\n').size(), 10);

    EXPECT_EQ(title_of(tab->plot), "G vs pulse #, blue = pot, red = dep (linear)");
    EXPECT_EQ(tab->plot->xAxis->label(), "pulse #");
    EXPECT_EQ(tab->plot->yAxis->label(), "G (S)");
    EXPECT_EQ(tab->axis_g->checkbox->text(), "Log |G|");
}

TEST_F(MemLtpTabTest, TheFormWithAndWithoutAnInstrumentAndTheDeviceAndLimitSwitches) {
    // One simulated instrument and one session serve both channel drivers. The simulator is
    // declared first so that it outlives the local handles to the session.
    sim::SimInstrument sim;
    auto session = std::make_shared<TamsoSession>(sim.port());
    const auto d1 = std::make_shared<DriverVSMU>(session, 1);
    const auto d2 = std::make_shared<DriverVSMU>(session, 2);
    // The four groups and the Run button must follow the flag together. Abort stays off throughout
    // because no run is started, and the log axis box stays usable because it changes only the
    // view.
    auto form = [&](bool enabled) {
        // The casts bring pointers to different widget classes to one type, which a braced list in
        // a range-for needs.
        for (QWidget* w : {(QWidget*)tab->gb_pulse, (QWidget*)tab->gb_read, (QWidget*)tab->gb_sense,
                           (QWidget*)tab->gb_save, (QWidget*)tab->btn_run})
            EXPECT_EQ(w->isEnabled(), enabled) << w->objectName().toStdString();
        EXPECT_FALSE(tab->btn_abort->isEnabled());
        EXPECT_TRUE(tab->axis_g->checkbox->isEnabled());
    };
    form(false);
    struct Case {
        ChannelDrivers drivers;
        bool enabled;
    };
    // Only channel 1 decides.
    for (const Case& c : std::vector<Case>{{{d1, nullptr}, true}, {{nullptr, d2}, false}, {{d1, d2}, true}, {{}, false}}) {
        // The cases run on the same tab, so the expected states go on, off, on, off. This checks
        // that losing channel 1 disables a form that was enabled before.
        tab->set_drivers(c.drivers);
        form(c.enabled);
    }
    // With both drivers in place the groups are enabled, so isEnabled() now reflects each widget's
    // own state and not its parent's.
    tab->set_drivers({d1, d2});
    const std::vector<QWidget*> gate{tab->cb_gate, tab->cb_pulse_to, tab->le_gate_v, tab->le_gate_cc};
    // Checks that the device switch moves the gate fields and nothing else: the negative
    // compliance depends on its own check box, and the measuring channel is needed for either
    // device.
    auto gate_enabled = [&](bool on) {
        for (QWidget* w : gate) EXPECT_EQ(w->isEnabled(), on) << w->objectName().toStdString();
        EXPECT_FALSE(tab->le_cc_neg->isEnabled());
        EXPECT_TRUE(tab->cb_channel->isEnabled());
    };
    struct Switch {
        int index;
        bool gate;
    };
    // Set from outside as the remote runner does: the same index changes
    // nothing, another index acts as the operator's choice.
    for (const Switch& s : std::vector<Switch>{{0, false}, {1, true}, {1, true}, {0, false}, {1, true}}) {
        tab->cb_device->setCurrentIndex(s.index);
        gate_enabled(s.gate);
        // A group enabled again keeps the device's choice.
        tab->set_enabled(false);
        // When a parent is enabled again, Qt enables its children too, except those that were
        // disabled explicitly. The gate fields must therefore be disabled themselves in 2-terminal
        // mode.
        tab->set_enabled(true);
        gate_enabled(s.gate);
    }
    // Going back to 2-terminal only disables the gate fields. What was entered stays, so a later
    // switch to 3-terminal finds it again.
    tab->le_gate_v->setText("0.7");
    tab->cb_pulse_to->setCurrentIndex(1);
    tab->cb_device->setCurrentIndex(0);
    EXPECT_EQ(tab->le_gate_v->text(), "0.7");
    EXPECT_EQ(tab->cb_pulse_to->currentIndex(), 1);
    tab->le_cc_neg->setText("5E-3");
    // The box is turned on, off and on again to show that the limit's text survives being
    // disabled.
    for (bool on : {true, false, true}) {
        tab->cb_cc_asym->setChecked(on);
        EXPECT_EQ(tab->le_cc_neg->isEnabled(), on);
        EXPECT_EQ(tab->le_cc_neg->text(), "5E-3");
    }
    // The tab belongs to the fixture and outlives this function, while the simulator does not. The
    // session is closed here, with the simulator still there to answer.
    session->close();
}

TEST_F(MemLtpTabTest, GuardsOnEveryNumericFieldAndNoneOnTheSaveFields) {
    // A disabled line edit takes no key clicks, so the form, the 3-terminal device and the
    // asymmetric limit are all switched on to open every guarded field.
    tab->set_enabled(true);
    tab->cb_device->setCurrentIndex(1);
    tab->cb_cc_asym->setChecked(true);
    tab->show();
    struct Case {
        const char* typed;
        const char* kept;
        bool tint;
    };
    // Two mechanisms are at work. Characters that cannot belong to a number are dropped as they
    // are typed: "x0" leaves "0", and "inf" leaves an empty field, which is tinted. Text that
    // could still become a number is kept: "1e" stays but is tinted until an exponent follows. A
    // zero is not tinted even in le_width; that refusal comes from _collect_params.
    const std::vector<Case> every{{"x0", "0", false}, {"inf", "", true}, {"nan", "", true},
                                  {"1e-3", "1e-3", false}, {"1e", "1e", true}};
    const std::vector<const char*> guarded{"le_vset", "le_vreset", "le_vread", "le_gate_v", "le_cc",
                                           "le_cc_neg", "le_gate_cc", "le_width", "le_interval", "le_settle"};
    // Clearing the field before each case matters, since the key clicks add to whatever text is
    // already there.
    for (const char* name : guarded) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(name));
        ASSERT_NE(le, nullptr) << name;
        for (const auto& c : every) {
            le->clear();
            le->setFocus();
            QTest::keyClicks(le, QString::fromUtf8(c.typed));
            EXPECT_EQ(le->text().toStdString(), c.kept) << name << " typed " << c.typed;
            EXPECT_EQ(tinted(le), c.tint) << name << " typed " << c.typed;
        }
    }
    struct Bound {
        const char* name;
        const char* typed;
        bool tint;
    };
    // Each limit belongs to the allowed range: 80 V either way, 0.025 A, 60000 ms and 3600000 ms
    // stay untinted, and the values tried beyond them are tinted. Times are typed in milliseconds,
    // as the operator sees them, not in the seconds of the parameter record.
    for (const Bound& b : std::vector<Bound>{
             {"le_vset", "-80", false},       {"le_vset", "81", true},          {"le_vreset", "-81", true},
             {"le_vread", "80", false},       {"le_gate_v", "-90", true},       {"le_cc", "0.025", false},
             {"le_cc", "0.03", true},         {"le_cc_neg", "0.026", true},     {"le_gate_cc", "0.026", true},
             {"le_width", "60000", false},    {"le_width", "60001", true},      {"le_interval", "3600000", false},
             {"le_interval", "3600001", true}, {"le_settle", "60000", false},   {"le_settle", "60001", true}}) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(b.name));
        le->clear();
        QTest::keyClicks(le, b.typed);
        EXPECT_EQ(tinted(le), b.tint) << b.name << " " << b.typed;
    }
    // A folder or file name may contain any letters, so the text a numeric guard would strip has
    // to stay complete and untinted.
    for (QLineEdit* le : {tab->le_dir, tab->le_name}) {
        le->clear();
        QTest::keyClicks(le, "inf nan abc");
        EXPECT_EQ(le->text(), "inf nan abc");
        EXPECT_FALSE(tinted(le));
    }
}

TEST_F(MemLtpTabTest, StoredAxisChoices) {
    // An invalid QVariant means that nothing is stored, and a null title means that the title is
    // not checked for that row.
    struct Case {
        QVariant stored;
        bool on;
        const char* title;
    };
    // Text from the store is read leniently: " Yes " counts as on despite the spaces and the
    // capital, while "0" and an unknown word count as off. The row without a stored value must
    // come first, because later rows leave their value in the same store.
    for (const Case& c : std::vector<Case>{{QVariant(), false, "G vs pulse #, blue = pot, red = dep (linear)"},
                                           {QVariant(true), true, "|G| vs pulse #, blue = pot, red = dep (log)"},
                                           {QVariant(QStringLiteral(" Yes ")), true, nullptr},
                                           {QVariant(QStringLiteral("0")), false, nullptr},
                                           {QVariant(QStringLiteral("maybe")), false, nullptr}}) {
        if (c.stored.isValid()) _settings()->setValue("plot_axis/ltp.g", c.stored);
        // The choice is read when a tab is built, so each row needs a new tab; the fixture's tab
        // was built before anything was stored.
        MemLtpTab fresh(panel.get());
        EXPECT_EQ(fresh.axis_g->log(), c.on) << c.stored.toString().toStdString();
        if (c.title) {
            EXPECT_EQ(title_of(fresh.plot), c.title);
        }
    }
    // The fixture's tab is still linear, so this turns the log axis on. The last value stored
    // above reads as off, so a new tab can only come up with log on if the click itself was saved.
    tab->axis_g->checkbox->setChecked(!tab->axis_g->log());
    EXPECT_EQ(MemLtpTab(panel.get()).axis_g->log(), tab->axis_g->log());
}

// Every phase of every cycle is a line of its own at x = idx + 1, no line
// joining one to the next: pot blue, dep red, named once, markers sized for
// the run. One curve item a phase holds all its cycles' lines.
TEST_F(MemLtpTabTest, EachPhaseOfEachCycleIsALineOfItsOwn) {
    // Set by hand before the first read because no run is started here to choose a marker size.
    tab->_dot_size = 6;
    const std::vector<PointRecord> reads{read("pot", 0, 0, 1e-5), read("pot", 1, 0, 2e-5), read("dep", 2, 0, 1.5e-5),
                                         read("dep", 3, 0, 1e-5), read("pot", 4, 1, 2e-5), read("pot", 5, 1, 3e-5),
                                         read("dep", 6, 1, -2e-5), read("dep", 7, 1, 1e-5)};
    for (const auto& r : reads) tab->_on_point(r);
    const auto curves = tab->axis_g->curves();
    ASSERT_EQ(curves.size(), 2u);
    const std::vector<QString> names{"potentiation", "depression"};
    // Nested as curve, line, point. The read with idx 4 is the first of its phase in cycle 1, so
    // it opens the second potentiation line at x = 5.
    const std::vector<std::vector<CurveLine>> lines{
        {{{1, 1e-5}, {2, 2e-5}}, {{5, 2e-5}, {6, 3e-5}}},
        {{{3, 1.5e-5}, {4, 1e-5}}, {{7, -2e-5}, {8, 1e-5}}},  // signed as measured
    };
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(curves[k]->name(), names[k]);
        EXPECT_EQ(curves[k]->pen().color(), QColor(k == 0 ? "#1f3a93" : "#a61c00"));
        EXPECT_EQ(curves[k]->scatterStyle().size(), 6);
        EXPECT_EQ(curve_lines(curves[k]), lines[k]) << k;
    }
    // The tab stores cycles counted from 1 while reads arrive counted from 0; idx is stored as it
    // came and gets its + 1 only when drawn.
    ASSERT_EQ(tab->_collected.size(), 8u);
    std::vector<std::int64_t> cycles;
    for (const auto& r : tab->_collected) cycles.push_back(r.cycle);
    EXPECT_EQ(cycles, (std::vector<std::int64_t>{1, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_EQ(tab->_collected[7].idx, 7);
}

// One pulse each way over many cycles (the shape that once cost two curve
// items a cycle): still two curve items, every read its own line, each
// cycle's read apart from the next cycle's.
TEST_F(MemLtpTabTest, ManyOnePulseCyclesAreTwoCurvesOfOneLineACycle) {
    tab->_dot_size = 0;
    constexpr int cycles = 500;
    for (int c = 0; c < cycles; ++c) {
        // The conductance grows a little with each cycle, so a read drawn in the wrong place or
        // order cannot pass for its neighbour.
        tab->_on_point(read("pot", 2 * c, c, 1e-5 + 1e-8 * c));
        tab->_on_point(read("dep", 2 * c + 1, c, 1e-6 + 1e-9 * c));
    }
    const auto curves = tab->axis_g->curves();
    ASSERT_EQ(curves.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const auto lines = curve_lines(curves[k]);
        // Must hold before the loop indexes the lines. It also shows that cycles are not merged,
        // which would give fewer lines than 500.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(cycles)) << k;
        for (int c = 0; c < cycles; ++c) {
            // Potentiation reads have idx 2c and depression reads 2c + 1, so they are drawn at 2c
            // + 1 and 2c + 2; the last cycle, c = 499, lies at 999 and 1000. The conductance is
            // computed with the same expression as the input, which makes exact equality fair.
            const double x = 2 * c + static_cast<double>(k) + 1;
            const double g = k == 0 ? 1e-5 + 1e-8 * c : 1e-6 + 1e-9 * c;
            ASSERT_EQ(lines[static_cast<std::size_t>(c)], (CurveLine{{x, g}})) << k << " cycle " << c;
        }
    }
}

// On screen, with no markers (a long run's size): every read of one-pulse
// cycles shows in its phase's colour, and no line joins one cycle's read to
// the next cycle's.
TEST_F(MemLtpTabTest, OnePulseCyclesShowEveryReadInItsPhasesColourAndJoinNone) {
    // The hard case for drawing: with no marker, a line of a single point has no length of its
    // own, yet it must still leave ink.
    tab->_dot_size = 0;
    constexpr int cycles = 6;
    for (int c = 0; c < cycles; ++c) {
        tab->_on_point(read("pot", 2 * c, c, 1e-5));
        tab->_on_point(read("dep", 2 * c + 1, c, 1e-6));
    }
    // The widget gets the same size as the picture and is replotted before the pixmap is taken, so
    // coordToPixel below matches the pixels of the image.
    tab->plot->resize(600, 400);
    tab->axis_g->flush();
    tab->plot->replot();
    const QImage shot = tab->plot->toPixmap(600, 400).toImage();
    // Turns plot coordinates into a whole pixel by dropping the fraction. That can be off by one
    // pixel, which the search square around it absorbs.
    auto pixel = [&](double x, double y) {
        return QPoint(static_cast<int>(tab->plot->xAxis->coordToPixel(x)),
                      static_cast<int>(tab->plot->yAxis->coordToPixel(y)));
    };
    // Counts the pixels of exactly this colour in the 5 by 5 square around the point. Blended edge
    // pixels do not match, so the test asks for more than 5 of the 25 and not for all of them.
    auto inked = [&](QPoint at, const QColor& colour) {
        int n = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) n += shot.pixelColor(at + QPoint(dx, dy)) == colour;
        return n;
    };
    const QColor blue("#1f3a93"), red("#a61c00");
    for (int c = 0; c < cycles; ++c) {
        EXPECT_GT(inked(pixel(2 * c + 1, 1e-5), blue), 5) << "pot of cycle " << c;
        EXPECT_GT(inked(pixel(2 * c + 2, 1e-6), red), 5) << "dep of cycle " << c;
        // The last cycle has no successor. For cycle 0 the potentiation reads lie at x = 1 and 3,
        // so x = 2 is probed at their height; the depression reads lie at 2 and 4, so x = 3 is.
        if (c + 1 < cycles) {
            // Halfway to the next cycle's read of the same phase: bare.
            EXPECT_EQ(inked(pixel(2 * c + 2, 1e-5), blue), 0) << "pot line after cycle " << c;
            EXPECT_EQ(inked(pixel(2 * c + 3, 1e-6), red), 0) << "dep line after cycle " << c;
        }
    }
}

// A read that comes back to an earlier curve after another curve's read
// (never the engine's order, but a record can say so) is drawn on that
// curve, after its earlier reads.
TEST_F(MemLtpTabTest, AReadThatComesBackToAnEarlierCurveIsDrawnOnItInOrder) {
    for (const auto& r : {read("pot", 0, 0, 1e-5), read("dep", 1, 0, 2e-5), read("pot", 2, 0, 3e-5),
                          read("pot", 3, 0, 4e-5), read("dep", 4, 0, 5e-5)})
        tab->_on_point(r);
    const auto curves = tab->axis_g->curves();
    ASSERT_EQ(curves.size(), 2u);
    // Flattens a curve to its points in drawing order, leaving out how they are divided into
    // lines; all reads here share one cycle.
    auto points = [](QCPCurve* c) {
        std::vector<std::pair<double, double>> out;
        for (const CurvePoint& p : curve_points(c)) out.emplace_back(p.key, p.value);
        return out;
    };
    using P = std::vector<std::pair<double, double>>;
    // The x values come from idx and not from the position within the curve: potentiation has idx
    // 0, 2 and 3, depression 1 and 4.
    EXPECT_EQ(points(curves[0]), (P{{1, 1e-5}, {3, 3e-5}, {4, 4e-5}}));
    EXPECT_EQ(points(curves[1]), (P{{2, 2e-5}, {5, 5e-5}}));
}

// The reads of a run are kept against its read bias and pulses a cycle:
// those the engine makes packed, a read with a phase, an index or a
// conductance of its own kept whole; every read comes back bit for bit, and
// every curve draws exactly its own reads, in order.
TEST_F(MemLtpTabTest, ARunsReadsReadBackExactlyAndEachCurveDrawsItsOwn) {
    // Must come before the first read. The codec is told the 0.1 V bias, 3 potentiation and 2
    // depression pulses a cycle, which is the pattern that the k % 5 below follows.
    tab->_collected.clear(MemLtpCodec{0.1, 3, 2});
    std::vector<PointRecord> given;
    for (std::int64_t k = 0; k < 25; ++k) {
        // Gives five magnitudes in turn and a negative sign at k = 3, 10, 17 and 24. The
        // conductance is computed from i and the bias, so it agrees with what the codec was told,
        // while v_mon differs from read to read and would reveal a lost digit.
        const double i = 1e-6 * (1.0 + 0.37 * static_cast<double>(k % 5)) * (k % 7 == 3 ? -1.0 : 1.0);
        PointRecord pt{{"phase", k % 5 < 3 ? "pot" : "dep"}, {"idx", k}, {"n", 0}, {"cycle", k / 5},
                       {"v_mon", 0.1 + 1e-9 * static_cast<double>(k)}, {"i", i}, {"g", conductance(i, 0.1)}};
        // Three reads break the pattern, one field each: the phase in row 6, the index in row 12
        // (drawn at x = 100) and the conductance in row 18. They are the 3 that whole_count
        // reports below.
        if (k == 6) pt["phase"] = "xyz";  // splits cycle 1's potentiation in two
        if (k == 12) pt["idx"] = 99;
        if (k == 18) pt["g"] = 1.0;
        given.push_back(pt);
        tab->_on_point(pt);
    }
    ASSERT_EQ(tab->_collected.size(), given.size());
    EXPECT_EQ(tab->_collected.whole_count(), 3u);
    // Per phase its lines: a new one where a read's cycle is not the one of
    // the phase's read before.
    std::map<std::string, std::vector<CurveLine>> want_curves;
    // Holds the cycle of the latest read of each phase. A missing entry means that the phase has
    // no line yet, which opens one just as a change of cycle does.
    std::map<std::string, std::int64_t> last_cycle;
    for (std::size_t k = 0; k < given.size(); ++k) {
        // The expected read is converted straight from the input, the other has been through the
        // tab's storage; any difference comes from packing and unpacking.
        const MemLtpRead want = mem_ltp_read_of(given[k]);
        const MemLtpRead got = tab->_collected[k];
        EXPECT_TRUE(MemLtpCodec::same(got, want)) << k;
        EXPECT_EQ(csv_row_text(mem_ltp_csv_row(got)), csv_row_text(mem_ltp_csv_row(want))) << k;
        auto& lines = want_curves[want.phase.str()];
        const auto last = last_cycle.find(want.phase.str());
        if (last == last_cycle.end() || last->second != want.cycle) lines.emplace_back();
        last_cycle[want.phase.str()] = want.cycle;
        lines.back().emplace_back(static_cast<double>(want.idx + 1), want.g);
    }
    // Three curves are expected, since the odd phase "xyz" gets one of its own beside "pot" and
    // "dep".
    ASSERT_EQ(tab->_curves.size(), want_curves.size());
    EXPECT_EQ(tab->axis_g->curves().size(), want_curves.size());
    for (const auto& [phase, want] : want_curves) {
        const auto it = tab->_curves.find(phase);
        ASSERT_NE(it, tab->_curves.end()) << phase;
        const std::vector<CurveLine> got = curve_lines(it->second.item);
        ASSERT_EQ(got.size(), want.size()) << phase;
        for (std::size_t l = 0; l < want.size(); ++l) {
            ASSERT_EQ(got[l].size(), want[l].size()) << phase << " line " << l;
            for (std::size_t j = 0; j < want[l].size(); ++j) {
                EXPECT_EQ(got[l][j].first, want[l][j].first) << phase << " " << l << " " << j;
                // Compares the bit patterns because == would accept 0.0 for -0.0.
                EXPECT_TRUE(same_bits(got[l][j].second, want[l][j].second)) << phase << " " << l << " " << j;
            }
        }
    }
    ASSERT_EQ(want_curves.at("pot").size(), 5u);  // a line a cycle
    EXPECT_EQ(want_curves.at("pot")[1].size(), 2u);  // rows 5 and 7, around the read of its own phase
}

// ---- Parameters --------------------------------------------------------------------------

TEST_F(MemLtpTabTest, DefaultFieldsGiveTheRecordInItsKeyOrder) {
    // Shows the change of units: the fields hold 10, 1000 and 1 ms, the record 0.01, 1.0 and 0.001
    // s. The gate limit is null although its field shows 1E-3, because a 2-terminal record does
    // not take the gate fields over.
    const RunParams p = tab->_collect_params();
    // Comparing the dumped text checks the order of the keys along with their values.
    EXPECT_EQ(p.dump(), RunParams::parse(R"({"channel": 1, "three_terminal": false, "gate_channel": 2,
        "pulse_target": "gate", "gate_base_v": 0.0, "gate_compliance": null, "gate_neg_compliance": null,
        "v_set": 1.0, "v_reset": -1.0, "pot_count": 50, "dep_count": 50, "cycles": 1, "pulse_width": 0.01,
        "pulse_interval": 1.0, "v_read": 0.1, "read_settle": 0.001, "compliance": 0.01, "neg_compliance": null,
        "range": null, "nplc": 1.0, "autozero": true})")
                          .dump());
    EXPECT_TRUE(log.empty());
    // The gate limit field is left alone, so the 0.001 expected below is its default, which counts
    // from the moment the device is 3-terminal.
    tab->cb_device->setCurrentIndex(1);
    tab->cb_pulse_to->setCurrentIndex(1);
    tab->le_gate_v->setText("1.5");
    tab->cb_cc_asym->setChecked(true);
    tab->le_cc_neg->setText("5e-3");
    tab->cb_range->setCurrentIndex(3);
    const RunParams q = tab->_collect_params();
    EXPECT_EQ(q["three_terminal"], true);
    EXPECT_EQ(q["pulse_target"], "drain");
    EXPECT_EQ(q["gate_base_v"], 1.5);
    EXPECT_EQ(q["gate_compliance"], 0.001);
    EXPECT_EQ(q["neg_compliance"], 0.005);
    EXPECT_EQ(q["range"], 1e-05);
}

// One table of refusals and warnings: the first refusal in field order,
// and the warnings found before it stay in the log.
TEST_F(MemLtpTabTest, RefusalsAndWarningsByTable) {
    // Each case edits a fresh form and then collects it. A null refusal means that a record must
    // come out; warnings are compared only by how they start, in the order logged.
    struct Case {
        std::function<void(MemLtpTab&)> set;
        const char* refusal;                   // none: a record
        std::vector<std::string> warnings;     // starts of the orange lines, in order
    };
    const std::string floor = "Pulse width 1.5 ms is below the host-timing floor (~2 ms)";
    const std::string pace = "⚠ Pulse interval ";
    // Many rows sit on either side of a limit: an interval of 9 ms for a 10 ms pulse is refused
    // while 10 ms passes with a warning, and a width of 2 ms is silent while 1.5 ms warns. Where
    // two fields are wrong, the row fixes which is reported: V_set comes before the pulse width.
    const std::vector<Case> cases{
        {[](MemLtpTab& t) { t.le_width->setText("0"); }, "Pulse width=0 ms must be positive", {}},
        {[](MemLtpTab& t) { t.le_vset->setText("100"); t.le_width->setText("0"); },
         "V_set=100 V is above the maximum 80 V", {}},
        {[](MemLtpTab& t) { t.le_interval->setText("9"); }, "Pulse interval (9 ms) is shorter than the pulse itself (10 ms) — check the units", {}},
        {[](MemLtpTab& t) { t.le_interval->setText("10"); }, nullptr, {pace}},
        {[](MemLtpTab& t) { t.le_interval->setText("3600001"); }, "Pulse interval=3.6e+06 ms is above the maximum 3.6e+06 ms", {}},
        {[](MemLtpTab& t) { t.le_settle->setText("0"); }, nullptr, {}},
        {[](MemLtpTab& t) { t.sb_pot->setValue(0); t.sb_dep->setValue(0); }, "At least one pulse required", {}},
        {[](MemLtpTab& t) { t.sb_pot->setValue(0); }, nullptr, {}},
        {[](MemLtpTab& t) { t.le_width->setText("2"); }, nullptr, {}},
        {[](MemLtpTab& t) { t.le_width->setText("1.5"); }, nullptr, {floor}},
        {[](MemLtpTab& t) { t.le_gate_v->setText("abc"); }, nullptr, {}},  // 2-terminal: not read
        {[](MemLtpTab& t) { t.cb_device->setCurrentIndex(1); t.le_gate_v->setText(""); }, "Gate bias is empty", {}},
        {[](MemLtpTab& t) {
             // Everything goes wrong at once here. The width is below the floor, 20 ms cannot hold
             // pulse, settle and reading, and both electrodes are on Ch. A. Both warnings must be
             // logged before the refusal, so the channel check has to come after them.
             t.cb_device->setCurrentIndex(1);
             t.cb_gate->setCurrentIndex(0);
             t.le_width->setText("1.5");
             t.le_interval->setText("20");
         },
         "Drain and gate are the same channel - a 3-terminal measurement needs one channel on each electrode",
         {floor, pace}},
        {[](MemLtpTab& t) { t.cb_gate->setCurrentIndex(0); }, nullptr, {}},  // 2-terminal: fine
        {[](MemLtpTab& t) { t.cb_device->setCurrentIndex(1); t.le_gate_cc->setText("5E-4"); }, nullptr,
         {"Gate compliance=0.0005 A is below"}},
        {[](MemLtpTab& t) { t.cb_device->setCurrentIndex(1); }, nullptr, {}},  // 1E-3 is no warning
        {[](MemLtpTab& t) { t.le_cc->setText("5e-4"); }, nullptr, {"Compliance=0.0005 A is below"}},
        {[](MemLtpTab& t) { t.le_cc->setText("0.03"); }, "I cc=0.03 A is above the maximum 0.025 A", {}},
        {[](MemLtpTab& t) { t.le_cc_neg->setText("x"); }, nullptr, {}},  // box off: not read
        {[](MemLtpTab& t) { t.cb_cc_asym->setChecked(true); t.le_cc_neg->setText("5e-4"); }, nullptr,
         {"Negative compliance=0.0005 A is below"}},
        {[](MemLtpTab& t) { t.sampling->set_nplc(0.5); }, nullptr, {"NPLC=0.5 is a partial mains cycle"}},
        {[](MemLtpTab& t) { t.le_width->setText("60000"); t.le_settle->setText("60000"); t.le_interval->setText("3600000"); },
         nullptr, {}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // A new tab for each case keeps one case's edits out of the next. The log is cleared after
        // it is built, so only lines from editing and collecting count.
        MemLtpTab t(panel.get());
        log.clear();
        cases[k].set(t);
        // Stays empty when a record is returned. Only ValueError counts as a refusal; another
        // exception goes on to gtest and fails the test.
        std::optional<std::string> refused;
        try {
            t._collect_params();
        } catch (const ValueError& e) {
            refused = e.what();
        }
        if (cases[k].refusal) {
            EXPECT_EQ(refused.value_or("<record>"), cases[k].refusal) << "case " << k;
        } else {
            EXPECT_FALSE(refused) << "case " << k << ": " << refused.value_or("");
        }
        const auto orange = lines_in("orange");
        ASSERT_EQ(orange.size(), cases[k].warnings.size()) << "case " << k;
        for (std::size_t w = 0; w < orange.size(); ++w)
            EXPECT_EQ(orange[w].rfind(cases[k].warnings[w], 0), 0u) << "case " << k << ": " << orange[w];
        // Rules out lines in another colour, which the orange filter above would have missed.
        EXPECT_EQ(log.size(), orange.size()) << "case " << k;
    }
}

TEST_F(MemLtpTabTest, AnIntervalEqualToOneStepGivesNoWarningJustBelowGivesOne) {
    RunParams p = tab->_collect_params();
    // Uses the default 10 ms width and 1 ms settle with the tab's own reading time, so the limit
    // matches what the tab works out for itself.
    const double need = minimum_interval_s(0.01, 0.001, tab->sampling->read_time_s());
    p["pulse_interval"] = need;
    tab->_warn_if_the_interval_cannot_hold_a_step(p);
    EXPECT_TRUE(log.empty());
    // The nearest double below the limit. A warning here and none at the limit itself shows that
    // the comparison is strict and has no tolerance.
    p["pulse_interval"] = std::nextafter(need, 0.0);
    tab->_warn_if_the_interval_cannot_hold_a_step(p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].colour, "orange");
}

// ---- Texts -------------------------------------------------------------------------------

TEST(MemLtpTexts, LinesByteForByte) {
    // Holds only the keys these lines are built from. A null negative limit stands for a symmetric
    // one, printed with ±.
    RunParams p{{"channel", 1}, {"pot_count", 50}, {"dep_count", 50}, {"cycles", 1}, {"pulse_width", 0.01},
                {"pulse_interval", 1.0}, {"compliance", 0.01}, {"neg_compliance", nullptr}};
    EXPECT_EQ(mem_ltp_started_line(p),
              "Mem LTP/LTD started — Ch. A, 50 pot + 50 dep pulses, 10 ms every 1000 ms, I cc ±1.000E-02 A");
    // More than one cycle adds the cycle count and the total, (50 + 50) × 3 = 300. The negative
    // limit is stored as a positive number and gets its sign only in the text, and 3600 s becomes
    // 3600000 ms, printed as 3.6e+06.
    p["cycles"] = 3;
    p["channel"] = 2;
    p["neg_compliance"] = 5e-3;
    p["pulse_interval"] = 3600.0;
    EXPECT_EQ(mem_ltp_started_line(p), "Mem LTP/LTD started — Ch. B, 50 pot + 50 dep pulses × 3 cycles (300 total), "
                                       "10 ms every 3.6e+06 ms, I cc +1.000E-02/−5.000E-03 A");
    // The sum is formed before rounding: 10 + 1 + 40.3 = 51.3 ms, shown as 51, with the reading
    // shown as about 40. An absent warning turns into an empty string and fails the comparison.
    EXPECT_EQ(mem_ltp_interval_warning(0.02, 0.01, 0.001, 0.0403).value_or(""),
              "⚠ Pulse interval 20 ms cannot hold one step: 10 ms pulse + 1 ms settle + about 40 ms for the reading "
              "= 51 ms. The train will run as fast as it can, count the late steps and save both numbers — the "
              "interval is NOT silently changed.");
    EXPECT_FALSE(mem_ltp_interval_warning(minimum_interval_s(0.01, 0.001, 0.0403), 0.01, 0.001, 0.0403));
    // The achieved mean is rounded to four digits, so 1.0134 s prints as 1013 ms.
    EXPECT_EQ(mem_ltp_pace_line(1.0, 1.0134, 3),
              "⚠ 3 pulse(s) started late. Requested 1000 ms between pulses, achieved 1013 ms mean. The relaxation "
              "time between those pulses is not the one that was asked for; the saved metadata records both.");
    // NaN stands for a mean that could not be formed and must appear as n/a, not as a number.
    EXPECT_NE(mem_ltp_pace_line(0.5, std::numeric_limits<double>::quiet_NaN(), 1).find("achieved n/a mean"),
              std::string::npos);
    EXPECT_EQ(mem_ltp_done_line(12), "Mem LTP/LTD done — 12 reads");
    for (const auto& [s, text] : std::vector<std::pair<double, std::string>>{
             {1.0, "1000 ms"}, {0.5, "500 ms"}, {3600.0, "3.6e+06 ms"}}) {
        p["pulse_interval"] = s;
        EXPECT_EQ(mem_ltp_interval_meta(p), text);
    }
}

TEST(MemLtpFiles, CsvRowsByteForByte) {
    // Cycle 2 as read becomes 3 in the file while idx stays 299. The current is g × 0.1 =
    // 1.23456e-5 A.
    const MemLtpRead r = mem_ltp_read_of(read("dep", 299, 2, 1.23456e-4));
    EXPECT_EQ(r.cycle, 3);
    EXPECT_EQ(csv_record_text(MEM_LTP_CSV_HEADER), "idx,cycle,phase,V_mon [V],I [A],G [S]\r\n");
    EXPECT_EQ(csv_row_text(mem_ltp_csv_row(r)), "299,3,dep,+1.000000E-01,+1.234560E-05,+1.234560E-04\r\n");
    // A conductance that is not a number still gives a complete row, with +NAN in its cell, so the
    // columns stay in place.
    PointRecord zero = read("pot", 0, 0, 0);
    zero["g"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(csv_row_text(mem_ltp_csv_row(mem_ltp_read_of(zero))), "0,1,pot,+1.000000E-01,+0.000000E+00,+NAN\r\n");
}

// Puts headings and items into one string in their given order, so that a single comparison checks
// wording, order and completeness.
std::string section_text(const MetaSections& sections) {
    std::string out;
    for (const auto& s : sections) {
        out += "## " + s.heading + "\n";
        for (const auto& [k, v] : s.items) out += "- **" + k + "**: " + meta_text(v) + "\n";
    }
    return out;
}

TEST(MemLtpFiles, MetadataSectionsByCase) {
    RunParams two{{"channel", 1},        {"three_terminal", false}, {"gate_channel", 2},      {"pulse_target", "gate"},
                  {"gate_base_v", 0.0},   {"v_set", 1.0},            {"v_reset", -1.0},        {"pot_count", 50},
                  {"dep_count", 50},      {"cycles", 3},             {"pulse_width", 0.01},    {"pulse_interval", 0.5},
                  {"v_read", 0.1},        {"read_settle", 0.0},      {"compliance", 0.01},     {"neg_compliance", nullptr},
                  {"range", nullptr},     {"nplc", 1.0},             {"autozero", true}};
    // Without a pulse report the achieved and late entries show a dash, and without a file name
    // the record is "not written". The gate entries show "-" although the parameters hold a gate
    // channel. The 7 reads are what the caller passed and are independent of the 300 planned
    // pulses, as after a run that ended early.
    EXPECT_EQ(section_text(mem_ltp_metadata_sections(two, nullptr, std::nullopt, false, 7)),
              "## Measurement\n- **Module**: Memristor LTP/LTD\n- **Device**: 2-terminal\n"
              "- **Channel (drain/read)**: Ch. A (channel 1)\n- **Gate channel**: -\n- **Pulsed electrode**: device\n"
              "- **Gate bias**: -\n- **V_set**: 1.0 V\n- **V_reset**: -1.0 V\n- **# potentiation**: 50 per cycle\n"
              "- **# depression**: 50 per cycle\n- **# cycles**: 3\n- **Total pulses**: 300\n"
              "- **Pulse width**: 10 ms\n- **Pulse interval**: 500 ms\n- **V_read**: 0.1 V\n- **Read settle**: 0 ms\n"
              "## Source / Sense\n- **Compliance**: ±1.000E-02 A\n- **Range**: AUTO\n- **NPLC**: 1.0\n"
              "- **ADC autozero**: on\n"
              "## Timing\n- **Requested interval**: 500 ms\n- **Interval achieved**: —\n- **Late pulses**: —\n"
              "- **Requested width**: 10 ms\n- **Width achieved**: —\n- **Pulse record**: not written\n"
              "- **Pulse record note**: one row per pulse: requested amplitude and width, the width measured at the "
              "phase boundary, and when it started. NOT a sampled waveform — one point per boundary, not a trace\n"
              "## Points\n- **Total reads**: 7\n- **aborted**: false\n");
    RunParams three = two;
    three["three_terminal"] = true;
    three["gate_base_v"] = 1.5;
    three["neg_compliance"] = 5e-3;
    three["range"] = 1e-05;
    three["autozero"] = false;
    // The report is given the requested interval, in seconds as in the parameters.
    PulseReport single(0.5);
    single.n = 1;  // one pulse: no achieved interval
    // The extra pair passed last must follow "aborted" in the Points section, which the last text
    // searched for below checks across the line breaks.
    const std::string text = section_text(mem_ltp_metadata_sections(three, &single, "run_pulses.csv", true, 1,
                                                                    {{"ended by", "TimeoutError: x"}}));
    // Looks only for the items this case changes; the complete text has been compared above.
    for (const char* item : {"- **Device**: 3-terminal\n", "- **Gate channel**: Ch. B (channel 2)\n",
                             "- **Pulsed electrode**: gate\n", "- **Gate bias**: 1.5 V\n",
                             "- **Compliance**: +1.000E-02 / −5.000E-03 A (asymmetric)\n", "- **Range**: 1E-05 A\n",
                             "- **ADC autozero**: off\n", "- **Interval achieved**: —\n", "- **Late pulses**: 0 of 1\n",
                             "- **Pulse record**: run_pulses.csv\n",
                             "- **Total reads**: 1\n- **aborted**: true\n- **ended by**: TimeoutError: x\n"})
        EXPECT_NE(text.find(item), std::string::npos) << item << text;
    three["pulse_target"] = "drain";
    // With a mean interval in the report the dash gives way to a number: 0.51234 s is shown as
    // 512.3 ms.
    single.n = 100;
    single.late = 3;
    single.achieved_interval_s = 0.51234;
    const std::string late = section_text(mem_ltp_metadata_sections(three, &single, std::nullopt, false, 100));
    EXPECT_NE(late.find("- **Pulsed electrode**: drain\n"), std::string::npos);
    EXPECT_NE(late.find("- **Interval achieved**: 512.3 ms\n- **Late pulses**: 3 of 100\n"), std::string::npos);
    // The width text is taken from the report itself, so this checks that it is passed through
    // unchanged and leaves its wording open.
    EXPECT_NE(late.find("- **Width achieved**: " + single.width_summary() + "\n"), std::string::npos);
}

}  // namespace
