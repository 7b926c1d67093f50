// The V-sense tab without the window: the page, the enabling rule with the
// firmware gate, the parameters, the texts and files it writes, and how its
// curves and last-reading label follow the readings that arrive.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "core/errors.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_vsense.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// One line sent to the log panel, held as plain strings so that the tests can compare both the
// wording and the colour with ordinary equality.
struct LogLine {
    std::string text;
    std::string colour;
};

// Gives each test its own tab on a real log panel and copies every line sent to that panel into
// log. The tab is built without drivers, so it starts disabled; a test that needs enabled fields
// calls set_enabled or hands over drivers first.
class VSenseTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        // The folder override must be in place before the tab is built and is lifted again in
        // TearDown, so that what a test does stays inside its temporary folder.
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // The hook sits between the callers and the panel's own append. It has to pass the line on
        // through kept, otherwise the panel itself would never show it. It captures this, so the
        // panel must not outlive the log vector.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<VSenseTab>(panel.get());
        // Replaces the folder the constructor filled in with one inside the temporary directory. A
        // test that wants to see the default folder therefore has to build another tab.
        tab->le_dir->setText(dir.qstr("out"));
    }
    // The tab holds a bare pointer to the panel, so it goes first, and it goes while the folder
    // override still applies.
    void TearDown() override {
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }
    // Filters the captured lines by colour and keeps their order, so a test can check which
    // warnings came and also in what sequence.
    std::vector<std::string> lines_in(const std::string& colour) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.colour == colour) out.push_back(l.text);
        return out;
    }
    // Checks the four group boxes and Run as one unit, because they switch together. Abort is left
    // out on purpose: it follows other rules, and the tests check it next to the call. The casts
    // give the braced list a single element type, which the range loop needs.
    void page(bool enabled) const {
        for (QWidget* w : {(QWidget*)tab->gb_ch, (QWidget*)tab->gb_sense, (QWidget*)tab->gb_time,
                           (QWidget*)tab->gb_save, (QWidget*)tab->btn_run})
            EXPECT_EQ(w->isEnabled(), enabled) << w->objectName().toStdString();
    }

    // The order of these members matters, since C++ destroys them in reverse: the tab goes before
    // the panel it points to, the panel before the log its hook writes to, and the temporary
    // folder and the settings last.
    ScopedSettings store;
    TempDir dir;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<VSenseTab> tab;
};

// The guard shows a bad value through the field's style sheet, so looking for the warning colour
// there tells whether the field is marked.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// The title is the element in the top left cell of the plot's layout. If something else sits there
// the cast gives null and the result is an empty string, so a comparison fails instead of
// crashing.
QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

// Returns the time values of the drawn points in curve order; values_of does the same for the
// other axis. Comparing whole vectors also shows that no extra point was drawn.
std::vector<double> keys_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& p : curve_points(c)) out.push_back(p.key);
    return out;
}
std::vector<double> values_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& p : curve_points(c)) out.push_back(p.value);
    return out;
}

// ---- The page -----------------------------------------------------------------------------

TEST_F(VSenseTabTest, ThePageAsBuilt) {
    struct Text {
        const char* name;
        const char* text;
    };
    // Fields are looked up by object name and not through the members, so the names are checked
    // along with the default texts.
    for (const auto& t : std::vector<Text>{{"le_bias", "0"}, {"le_bias_cc", "1E-3"}, {"le_v_start", "0"},
                                           {"le_v_lo", "-10"}, {"le_v_hi", "10"}, {"le_cc", "1E-5"},
                                           {"le_dt", "500"}, {"le_duration", "10"}, {"le_name", "vsense"}}) {
        auto* le = tab->findChild<QLineEdit*>(t.name);
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text(), t.text) << t.name;
        // The file name is the one field in this table without the 80 pixel limit.
        if (std::string(t.name) != "le_name") {
            EXPECT_LE(le->maximumWidth(), 80) << t.name;
        }
    }
    EXPECT_EQ(tab->le_dir->text(), dir.qstr("out"));
    // Needs a fresh tab, because SetUp has already overwritten the folder of the fixture's own.
    EXPECT_EQ(VSenseTab(panel.get()).le_dir->text().toStdString(), default_save_dir());
    EXPECT_EQ(tab->cb_sense->count(), 2);
    EXPECT_EQ(tab->cb_sense->currentText(), "Ch. A");
    EXPECT_EQ(tab->cb_sense->itemText(1), "Ch. B");
    ASSERT_EQ(tab->cb_range->count(), 4);
    // The items must follow the order of sense_ranges(), since the selected index decides which
    // range ends up in the parameters.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(tab->cb_range->itemText(k), zero_search::sense_ranges()[k].first);
    EXPECT_EQ(tab->cb_range->currentText(), QString::fromUtf8("10 µA"));
    EXPECT_EQ(tab->sampling->nplc(), 1.0);
    EXPECT_TRUE(tab->sampling->autozero());
    EXPECT_FALSE(tab->cb_bias->isChecked());
    EXPECT_TRUE(tab->cb_autosave->isChecked());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_EQ(tab->lbl_last->text(), QString::fromUtf8("—"));
    EXPECT_EQ(tab->lbl_last->styleSheet(), "font-size: 16pt; color: #1f3a93;");
    EXPECT_TRUE(tab->lbl_fw->text().isEmpty());
    EXPECT_TRUE(tab->lbl_fw->wordWrap());
    EXPECT_EQ(tab->lbl_fw->styleSheet(), "color: #c60;");
    for (const char* name : {"gb_ch", "gb_sense", "gb_time", "gb_save"})
        EXPECT_NE(tab->findChild<QGroupBox*>(name), nullptr) << name;
    for (const char* name : {"plot_v", "plot_r"}) EXPECT_NE(tab->findChild<QCustomPlot*>(name), nullptr) << name;
    // The tab starts disabled, Abort too; the plots and the label stay usable.
    page(false);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_TRUE(tab->lbl_last->isEnabled());
    EXPECT_TRUE(tab->axis_r->checkbox->isEnabled());
    // Tool tips.
    EXPECT_EQ(tab->le_v_start->toolTip(), "Where the first search starts; later ones start at the last answer.");
    EXPECT_EQ(tab->le_v_lo->toolTip(), "The sense channel's voltage never leaves [low, high] while it\n"
                                       "searches. Keep it inside what the node may safely see.");
    // Both rails share one text, so a change to the low rail's tool tip has to reach the high one
    // as well.
    EXPECT_EQ(tab->le_v_hi->toolTip(), tab->le_v_lo->toolTip());
    EXPECT_EQ(tab->le_cc->toolTip(), "Bound on the current that can flow while the search looks for 0 A.");
    EXPECT_EQ(tab->le_dt->toolTip(), "One search takes ~0.06-0.4 s at NPLC 1; a shorter interval runs late.");
    // The plots: voltage linear with circle markers in colour 0; R_out log
    // by default, markers alone in colour 1.
    EXPECT_EQ(title_of(tab->plot_v), "Node voltage at 0 A");
    EXPECT_EQ(tab->plot_v->xAxis->label(), "t (s)");
    EXPECT_EQ(tab->plot_v->yAxis->label(), "V (V)");
    EXPECT_EQ(tab->plot_v->yAxis->scaleType(), QCPAxis::stLinear);
    // The voltage plot has a log switch object too, but it belongs to no parent widget and so does
    // not appear on the page.
    EXPECT_EQ(tab->axis_v->checkbox->parent(), nullptr);
    EXPECT_EQ(tab->curve_v->pen().color(), QColor(QString::fromLatin1(CURVE_COLORS[0])));
    EXPECT_EQ(tab->curve_v->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    EXPECT_EQ(tab->curve_v->scatterStyle().size(), 4);
    EXPECT_EQ(tab->plot_r->xAxis->label(), "t (s)");
    EXPECT_EQ(tab->curve_r->pen().style(), Qt::NoPen);
    EXPECT_EQ(tab->curve_r->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    EXPECT_EQ(tab->curve_r->scatterStyle().size(), 4);
    EXPECT_EQ(tab->curve_r->scatterStyle().brush().color(), QColor(QString::fromLatin1(CURVE_COLORS[1])));
    EXPECT_EQ(tab->axis_r->checkbox->text(), "Log |R_out|");
}

TEST_F(VSenseTabTest, TheBiasBoxSwitchesBothBiasFieldsAndKeepsTheirText) {
    // Qt reports a widget as disabled while any of its ancestors is, so without this call the
    // checks on the bias fields would fail whatever the box says.
    tab->set_enabled(true);
    tab->le_bias->setText("1.5");
    tab->cb_bias->setChecked(true);
    EXPECT_TRUE(tab->le_bias->isEnabled());
    EXPECT_TRUE(tab->le_bias_cc->isEnabled());
    // The whole group off and on again leaves the fields' own state.
    tab->gb_ch->setEnabled(false);
    tab->gb_ch->setEnabled(true);
    EXPECT_TRUE(tab->le_bias->isEnabled());
    tab->cb_bias->setChecked(false);
    EXPECT_FALSE(tab->le_bias->isEnabled());
    EXPECT_FALSE(tab->le_bias_cc->isEnabled());
    EXPECT_EQ(tab->le_bias->text(), "1.5");
    EXPECT_EQ(tab->le_bias_cc->text(), "1E-3");
}

TEST_F(VSenseTabTest, TheROutAxisChoiceIsStored) {
    EXPECT_TRUE(tab->axis_r->log());
    EXPECT_EQ(tab->plot_r->yAxis->scaleType(), QCPAxis::stLogarithmic);
    EXPECT_EQ(title_of(tab->plot_r), "|R_out| vs t, from the search's slope (log)");
    EXPECT_EQ(tab->plot_r->yAxis->label(), QString::fromUtf8("|R_out| (Ω)"));
    // A click, unlike setting the state from code, takes the path a user takes: it changes title
    // and scale at once and also writes the choice to the settings that the next tab reads.
    tab->axis_r->checkbox->click();
    EXPECT_EQ(title_of(tab->plot_r), "R_out vs t, from the search's slope (linear)");
    EXPECT_EQ(tab->plot_r->yAxis->scaleType(), QCPAxis::stLinear);
    // The next start of the program shows it linear, then log again once chosen.
    VSenseTab next(panel.get());
    EXPECT_FALSE(next.axis_r->log());
    EXPECT_EQ(next.plot_r->yAxis->scaleType(), QCPAxis::stLinear);
    next.axis_r->checkbox->click();
    // The temporary tab reads the choice that next has just stored, which shows that the way back
    // to log is kept as well.
    EXPECT_TRUE(VSenseTab(panel.get()).axis_r->log());
    // A stored value may be a real bool or a text, depending on what wrote it. Text counts as on
    // after trimming and without regard to case, so " Yes " is on, while a word that is not a
    // known yes, such as "log", is off.
    struct Case {
        QVariant stored;
        bool on;
    };
    for (const Case& c : std::vector<Case>{{QVariant(true), true},
                                           {QVariant(QStringLiteral(" Yes ")), true},
                                           {QVariant(QStringLiteral("1")), true},
                                           {QVariant(false), false},
                                           {QVariant(QStringLiteral("0")), false},
                                           {QVariant(QStringLiteral("log")), false}}) {
        // Writes the store directly and then builds a new tab for each case, because the stored
        // choice is taken up when a tab is constructed.
        _settings()->setValue("plot_axis/vsense.rout", c.stored);
        EXPECT_EQ(VSenseTab(panel.get()).axis_r->log(), c.on) << c.stored.toString().toStdString();
    }
    // The voltage plot stays linear whatever the store holds.
    _settings()->setValue("plot_axis/vsense.v", true);
    VSenseTab linear(panel.get());
    EXPECT_FALSE(linear.axis_v->log());
    EXPECT_EQ(linear.plot_v->yAxis->scaleType(), QCPAxis::stLinear);
}

// In another language the labels, items, captions and tool tips change;
// the unit labels, "I cc:", the range items and the plot texts stay.
TEST(VSenseLanguage, WhatIsTranslatedAndWhatStays) {
    app();
    TempDir locales;
    write_file(locales.path() / "ko.json",
               R"json({"Start at:": "시작 전압:", "Sense channel:": "감지 채널:", "Ch. A": "채널 A", "Timing": "타이밍",
                   "Hold the other channel at:": "다른 채널 고정 전압:",
                   "Where the first search starts; later ones start at the last answer.": "첫 탐색 시작점",
                   "{v:+.4f} V   ({n} steps, {ms} ms{r})": "{v:+.4f} V   ({n}단계, {ms} ms{r})",
                   "I cc:": "전류 제한:", "V": "볼트", "ms": "밀리초", "10 µA": "10 마이크로암페어",
                   "Node voltage at 0 A": "노드 전압", "t (s)": "시간"})json");
    detail::locales_dir_override = locales.qstr();
    // The language has to be active before the tab is built, since the labels are filled in by the
    // constructor. The inner block then destroys the tab and the panel before the language is
    // switched back.
    activate("ko");
    {
        LogPanel panel;
        VSenseTab tab(&panel);
        std::vector<QString> labels;
        for (QLabel* l : tab.findChildren<QLabel*>()) labels.push_back(l->text());
        // Searches all labels of the tab for an exact text, so it can prove both that a
        // translation is shown and that the English or the unwanted form is gone.
        auto shows = [&](const char* text) {
            return std::find(labels.begin(), labels.end(), QString::fromUtf8(text)) != labels.end();
        };
        for (const char* text : {"시작 전압:", "감지 채널:", "I cc:", "V", "ms", "A", "s"}) EXPECT_TRUE(shows(text)) << text;
        for (const char* text : {"Start at:", "전류 제한:", "볼트", "밀리초"}) EXPECT_FALSE(shows(text)) << text;
        EXPECT_EQ(tab.cb_sense->itemText(0), QString::fromUtf8("채널 A"));
        EXPECT_EQ(tab.gb_time->title(), QString::fromUtf8("타이밍"));
        EXPECT_EQ(tab.cb_bias->text(), QString::fromUtf8("다른 채널 고정 전압:"));
        EXPECT_EQ(tab.le_v_start->toolTip(), QString::fromUtf8("첫 탐색 시작점"));
        EXPECT_EQ(tab.cb_range->itemText(0), QString::fromUtf8("10 µA"));
        EXPECT_EQ(title_of(tab.plot_v), "Node voltage at 0 A");
        EXPECT_EQ(tab.plot_v->xAxis->label(), "t (s)");
        // The whole reading line is one translated template, so only the word for steps differs
        // here. The record has no r_out, which leaves the {r} part empty.
        tab._on_point(PointRecord{{"t", 0.0}, {"v", 1.0}, {"status", "OK"}, {"iterations", 3}, {"ms", 20}});
        EXPECT_EQ(tab.lbl_last->text(), QString::fromUtf8("+1.0000 V   (3단계, 20 ms)"));
        // Without a voltage the template is not used and the status word is shown as it is.
        tab._on_point(PointRecord{{"t", 0.5}, {"v", nullptr}, {"status", "OPEN"}, {"iterations", 3}, {"ms", 20}});
        EXPECT_EQ(tab.lbl_last->text(), "OPEN");
    }
    // Override and language are global, so they must be put back for the tests that follow. The
    // checks above are all EXPECT, which lets a failed one still reach this point.
    detail::locales_dir_override.clear();
    activate("en");
}

// ---- Enabling and the firmware gate ---------------------------------------------------------

TEST_F(VSenseTabTest, TheEnablingRuleWithTheGate) {
    // Declared before the session and the drivers, so the simulated instrument is destroyed after
    // everything that talks to its port.
    sim::SimInstrument sim;
    auto session = std::make_shared<TamsoSession>(sim.port());
    auto d1 = std::make_shared<DriverVSMU>(session, 1);
    auto d2 = std::make_shared<DriverVSMU>(session, 2);
    const QString old_note = QString::fromUtf8(
        "Needs firmware v0.2.50 or later (this unit: v0.2.49). Update it from Help → Update instrument firmware…");
    // The cases run one after another on the same tab, so each also checks the change from the one
    // before; the last shows that an unknown version clears the old note.
    struct Case {
        ChannelDrivers drivers;
        std::optional<zero_search::Version> fw;
        bool enabled;
        QString note;
    };
    // Channel 1's driver decides: without it the page is off, while a missing channel 2 does no
    // harm. An unknown version does not block. Versions compare number by number, so 0.2.49 fails,
    // 0.2.50 is the first to pass, and 1.0.0 passes although its last part is smaller.
    const std::vector<Case> cases{
        {{d1, d2}, std::nullopt, true, {}},
        {{nullptr, d2}, std::nullopt, false, {}},
        {{d1, d2}, zero_search::Version{0, 2, 49}, false, old_note},
        {{d1, d2}, zero_search::Version{0, 2, 50}, true, {}},
        {{d1, nullptr}, zero_search::Version{1, 0, 0}, true, {}},
        {{nullptr, nullptr}, zero_search::Version{0, 2, 49}, false, old_note},
        {{d1, d2}, std::nullopt, true, {}},
    };
    for (const auto& c : cases) {
        // As the session does it: drivers first, then the version.
        tab->set_drivers(c.drivers);
        tab->set_firmware(c.fw);
        page(c.enabled);
        EXPECT_FALSE(tab->btn_abort->isEnabled());
        EXPECT_EQ(tab->lbl_fw->text(), c.note);
        // The gate answers for the firmware alone. In the second case the page is off for want of
        // a driver, yet the gate is open and the note empty.
        EXPECT_EQ(tab->_fw_ok(), c.note.isEmpty());
    }
    // Too old: asking for enabled keeps it off, Abort included; the plots'
    // switch and the label stay usable.
    tab->set_firmware(zero_search::Version{0, 2, 49});
    // Abort is switched on by hand first, so that the check below proves set_enabled turned it off
    // and did not merely find it off.
    tab->btn_abort->setEnabled(true);
    tab->set_enabled(true);
    page(false);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_TRUE(tab->axis_r->checkbox->isEnabled());
    // A disconnect keeps the note.
    tab->set_drivers({});
    EXPECT_EQ(tab->lbl_fw->text(), old_note);
    // Here the version comes before the drivers, the reverse of the loop above. The result must be
    // the same, so neither call may rely on the other having come first.
    tab->set_firmware(zero_search::Version{0, 2, 50});
    tab->set_drivers({d1, d2});
    page(true);
    // Abort without a run does nothing.
    tab->btn_abort->setEnabled(true);
    tab->btn_abort->click();
    // The log has been empty for the whole test: neither the gate nor an Abort without a run
    // writes a line.
    EXPECT_TRUE(log.empty());
    session->close();
}

// The end of a run applies the drivers and the gate held then: a unit the
// tab learnt meanwhile to be too old keeps Run off, whatever the run did.
TEST_F(VSenseTabTest, TheEndOfARunKeepsTheGate) {
    sim::SimInstrument sim;
    sim.set_model(sim::make_inverter());
    auto session = std::make_shared<TamsoSession>(sim.port());
    tab->set_drivers({std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)});
    tab->set_firmware(zero_search::Version{0, 2, 50});
    tab->cb_autosave->setChecked(false);
    tab->le_dt->setText("100");
    // At one reading every 100 ms, 60 s is about 600 readings. The run therefore cannot end by
    // itself while the test changes the version, and its end comes from the abort.
    tab->le_duration->setText("60");
    // Connected before the run starts. wait() below only reacts to a signal that arrives while it
    // waits, so the run must still be going at that moment.
    QSignalSpy done(tab.get(), &MeasurementTab::measurement_finished);
    tab->on_run();
    ASSERT_TRUE(tab->running());
    // Waits for the first reading, so that the abort meets a run that is really measuring and not
    // one still starting up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->_collected.empty(); }, 30000));
    // The version changes in the middle of the run. The drivers are still there, so only the gate
    // can keep the page off once the run has ended.
    tab->set_firmware(zero_search::Version{0, 2, 49});
    tab->on_abort();
    ASSERT_TRUE(done.wait(60000));
    page(false);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_FALSE(tab->lbl_fw->text().isEmpty());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    // The same run's end on a unit that has the search: usable again.
    tab->set_firmware(zero_search::Version{0, 2, 50});
    page(true);
    // The finished signal may arrive while the worker thread is still winding down. The session
    // must stay open until that thread has stopped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->worker()->isRunning(); }, 30000));
    session->close();
}

// ---- Field guards -------------------------------------------------------------------------

TEST_F(VSenseTabTest, GuardsOnEveryNumericField) {
    tab->set_enabled(true);
    // The bias fields are disabled without the box, and a disabled field takes no key presses, so
    // every check on them would be meaningless.
    tab->cb_bias->setChecked(true);
    // Focus and key events need a window that is shown.
    tab->show();
    const std::vector<const char*> guarded{"le_bias", "le_bias_cc", "le_v_start", "le_v_lo",
                                           "le_v_hi", "le_cc",      "le_dt",      "le_duration"};
    for (const char* name : guarded) {
        auto* le = tab->findChild<QLineEdit*>(name);
        ASSERT_NE(le, nullptr) << name;
        // The filter works on each key press, so a refused word leaves the field empty and not
        // half filled.
        for (const char* typed : {"abc", "inf", "nan", "NaN", "Inf"}) {
            le->clear();
            le->setFocus();
            QTest::keyClicks(le, typed);
            EXPECT_EQ(le->text().toStdString(), "") << name << " typed " << typed;
        }
        le->clear();
        // The letter e must still pass, as part of a number. The value 0.001 lies within the
        // limits of all eight fields, so none of them may be marked.
        QTest::keyClicks(le, "1e-3");
        EXPECT_EQ(le->text(), "1e-3") << name;
        EXPECT_FALSE(tinted(le)) << name;
    }
    // A number that is out of range can still be typed in full; it is only marked. Refusing it
    // would get in the way of typing. The real refusal comes later, when the parameters are
    // collected.
    struct Bound {
        const char* field;
        const char* typed;
        bool tint;
    };
    // The limits themselves are allowed and the next value beyond is marked: 0.025 A passes and
    // 0.026 A does not, 3600000 ms passes and 3600001 does not, 86400 s passes and 86401 does not.
    for (const auto& b : std::vector<Bound>{{"le_v_start", "90", true},     {"le_v_start", "-80", false},
                                            {"le_v_lo", "-81", true},       {"le_v_hi", "80", false},
                                            {"le_bias", "80.5", true},      {"le_cc", "0.03", true},
                                            {"le_cc", "0.025", false},      {"le_bias_cc", "0.026", true},
                                            {"le_dt", "3600000", false},    {"le_dt", "3600001", true},
                                            {"le_duration", "86400", false}, {"le_duration", "86401", true}}) {
        auto* le = tab->findChild<QLineEdit*>(b.field);
        le->clear();
        QTest::keyClicks(le, b.typed);
        EXPECT_EQ(le->text().toStdString(), b.typed);
        EXPECT_EQ(tinted(le), b.tint) << b.field << " " << b.typed;
    }
    // Folder and file name are free text, so letters that spell "nan" or "inf" must get through
    // and no colour may appear.
    for (QLineEdit* le : {tab->le_dir, tab->le_name}) {
        le->clear();
        le->setFocus();
        QTest::keyClicks(le, "nan, inf run");
        EXPECT_EQ(le->text(), "nan, inf run");
        EXPECT_FALSE(tinted(le));
    }
}

// ---- Parameters ---------------------------------------------------------------------------

TEST_F(VSenseTabTest, TheRecordInItsKeyOrder) {
    // Comparing the dumped texts, and not the records, also catches a changed key order and an
    // integer where a decimal is expected, such as -10 for -10.0. The interval is entered in ms
    // but recorded in seconds: 500 becomes 0.5.
    EXPECT_EQ(tab->_collect_params().dump(),
              RunParams::parse(R"({"sense_channel": 1, "v_start": 0.0, "v_lo": -10.0, "v_hi": 10.0,
                  "sense_compliance": 1e-05, "sense_range": 1e-05, "nplc": 1.0, "autozero": true, "dt": 0.5,
                  "duration": 10.0, "bias_channel": null, "bias": null, "bias_compliance": null})")
                  .dump());
    EXPECT_TRUE(log.empty());
    // The bias goes to the other channel.
    struct Case {
        int sense_index;
        int bias_channel;
    };
    // Item index 0 is channel 1, so the bias goes to channel 2; index 1 is channel 2, so the bias
    // goes to channel 1.
    for (const Case c : {Case{0, 2}, Case{1, 1}}) {
        tab->cb_sense->setCurrentIndex(c.sense_index);
        tab->cb_bias->setChecked(true);
        tab->le_bias->setText("-1.5");
        const RunParams p = tab->_collect_params();
        EXPECT_EQ(get_int(p, "sense_channel"), c.sense_index + 1);
        EXPECT_EQ(get_int(p, "bias_channel"), c.bias_channel);
        EXPECT_EQ(get_double(p, "bias"), -1.5);
        EXPECT_EQ(get_double(p, "bias_compliance"), 0.001);
        // The record has the same 13 keys with and without a bias; without one the last three are
        // null. The bias channel stays the eleventh key in both forms.
        EXPECT_EQ(p.size(), 13u);
        EXPECT_EQ(std::next(p.begin(), 10).key(), "bias_channel");
    }
    // Every range item its pinned range; never the automatic one.
    const std::vector<double> ranges{1e-05, 1e-06, 0.001, 0.01};
    for (int k = 0; k < 4; ++k) {
        tab->cb_range->setCurrentIndex(k);
        EXPECT_EQ(tab->_collect_params()["sense_range"], ranges[static_cast<std::size_t>(k)]);
    }
    // The sampling controls' choices.
    tab->sampling->set_nplc(10);
    tab->sampling->set_autozero(false);
    const RunParams p = tab->_collect_params();
    EXPECT_EQ(get_double(p, "nplc"), 10.0);
    EXPECT_FALSE(get_bool(p, "autozero"));
}

TEST_F(VSenseTabTest, RefusalsAndWarningsOfTheParameters) {
    const std::string low_cc =
        "Bias compliance=0.0001 A is below ~0.001 A; on this board the 400Ω effective shunt is noise-limited there, "
        "so the clamp may be inaccurate/unstable";
    const std::string partial =
        "NPLC=0.1 is a partial mains cycle: hum is not rejected and appears as a phase-dependent OFFSET, not as "
        "extra noise. Use NPLC 1 or more unless you are tracking a transient.";
    // One change to a fresh tab and what must come of it: either an error text or none, together
    // with the orange lines in the order they are written.
    struct Case {
        const char* what;
        std::function<void(VSenseTab&)> set;
        std::optional<std::string> error;
        std::vector<std::string> orange;
    };
    // The order of the checks shows in which message wins. A start of 100 V breaks both the 80 V
    // limit and the rails, and the field's own limit is reported; with equal rails and a start
    // outside them, the rails are reported first. A start equal to a rail is accepted.
    const std::vector<Case> cases{
        {"as built", [](VSenseTab&) {}, std::nullopt, {}},
        {"start at the low rail", [](VSenseTab& t) { t.le_v_start->setText("-10"); }, std::nullopt, {}},
        {"start at the high rail", [](VSenseTab& t) { t.le_v_start->setText("10"); }, std::nullopt, {}},
        {"start outside", [](VSenseTab& t) { t.le_v_start->setText("10.5"); },
         "Start at must lie between search low and high", {}},
        {"equal rails", [](VSenseTab& t) { t.le_v_lo->setText("1"); t.le_v_hi->setText("1"); },
         "Search low must be below search high", {}},
        {"equal rails, start outside too",
         [](VSenseTab& t) {
             // The start of 5 V lies outside these rails too, so this case has two faults and pins
             // down which one is named.
             t.le_v_lo->setText("1");
             t.le_v_hi->setText("1");
             t.le_v_start->setText("5");
         },
         "Search low must be below search high", {}},
        {"rails reversed", [](VSenseTab& t) { t.le_v_lo->setText("3"); t.le_v_hi->setText("-3"); },
         "Search low must be below search high", {}},
        {"start above the limit", [](VSenseTab& t) { t.le_v_start->setText("100"); },
         "Start at=100 V is above the maximum 80 V", {}},
        {"low rail empty", [](VSenseTab& t) { t.le_v_lo->setText("  "); }, "Search low is empty", {}},
        {"high rail not a number", [](VSenseTab& t) { t.le_v_hi->setText("1e"); },
         "Search high: '1e' is not a number", {}},
        {"I cc above", [](VSenseTab& t) { t.le_cc->setText("0.03"); }, "I cc=0.03 A is above the maximum 0.025 A",
         {}},
        {"I cc zero", [](VSenseTab& t) { t.le_cc->setText("0"); }, "I cc=0 A must be positive", {}},
        {"a tiny sense I cc draws no warning", [](VSenseTab& t) { t.le_cc->setText("1e-9"); }, std::nullopt, {}},
        {"interval zero", [](VSenseTab& t) { t.le_dt->setText("0"); }, "Interval=0 ms must be positive", {}},
        {"interval negative", [](VSenseTab& t) { t.le_dt->setText("-5"); }, "Interval=-5 ms must be positive", {}},
        {"interval above an hour", [](VSenseTab& t) { t.le_dt->setText("5000000"); },
         "Interval=5e+06 ms is above the maximum 3.6e+06 ms", {}},
        {"interval of an hour", [](VSenseTab& t) { t.le_dt->setText("3600000"); }, std::nullopt, {}},
        {"duration zero", [](VSenseTab& t) { t.le_duration->setText("0"); }, std::nullopt, {}},
        {"duration negative", [](VSenseTab& t) { t.le_duration->setText("-1"); },
         "Duration=-1 s must not be negative", {}},
        {"duration above a day", [](VSenseTab& t) { t.le_duration->setText("86401"); },
         "Duration=86401 s is above the maximum 86400 s", {}},
        {"bias fields unread without the box",
         [](VSenseTab& t) {
             // Both texts would be refused if they were read. They pass because the bias fields
             // are left alone while the box is off.
             t.le_bias->setText("x");
             t.le_bias_cc->setText("");
         },
         std::nullopt, {}},
        {"bias not a number",
         [](VSenseTab& t) {
             // setText goes past the key filter, which is how a text that cannot be typed gets
             // here. Collecting the parameters must therefore check again and not count on the
             // filter.
             t.cb_bias->setChecked(true);
             t.le_bias->setText("x");
         },
         "Bias: 'x' is not a number", {}},
        {"bias I cc empty",
         [](VSenseTab& t) {
             t.cb_bias->setChecked(true);
             t.le_bias_cc->setText("");
         },
         "Bias I cc is empty", {}},
        {"bias I cc at its default",
         [](VSenseTab& t) { t.cb_bias->setChecked(true); }, std::nullopt, {}},
        {"bias I cc below 1 mA",
         [](VSenseTab& t) {
             t.cb_bias->setChecked(true);
             // 0.0001 A is below the 0.001 A mark and warns, while the default of exactly 0.001 A
             // in the case before stays silent.
             t.le_bias_cc->setText("1E-4");
         },
         std::nullopt, {low_cc}},
        {"a partial cycle after the compliance",
         [](VSenseTab& t) {
             t.cb_bias->setChecked(true);
             t.le_bias_cc->setText("1E-4");
             t.sampling->set_nplc(0.1);
         },
         std::nullopt, {low_cc, partial}},
        {"no warning with a refusal",
         [](VSenseTab& t) {
             // The bias compliance alone would warn, but the start of 20 V is refused. Warnings
             // must wait until every check has passed, so that a run that never starts leaves no
             // orange line.
             t.cb_bias->setChecked(true);
             t.le_bias_cc->setText("1E-4");
             t.le_v_start->setText("20");
         },
         "Start at must lie between search low and high", {}},
    };
    for (const auto& c : cases) {
        log.clear();
        // Each case starts from the defaults on its own tab. The tab writes to the shared panel,
        // so its lines still reach log, which was cleared just before.
        VSenseTab t(panel.get());
        c.set(t);
        std::optional<std::string> error;
        try {
            // Only ValueError counts as a refusal. Any other exception leaves the test and fails
            // it.
            t._collect_params();
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(lines_in("orange"), c.orange) << c.what;
        // The total must equal the number of orange lines, so a line in any other colour also
        // fails the case.
        EXPECT_EQ(log.size(), c.orange.size()) << c.what;
    }
}

// ---- Texts --------------------------------------------------------------------------------

RunParams record(const char* changes = "{}") {
    RunParams p = RunParams::parse(R"({"sense_channel": 1, "v_start": 0.0, "v_lo": -10.0, "v_hi": 10.0,
        "sense_compliance": 1e-05, "sense_range": 1e-05, "nplc": 1.0, "autozero": true, "dt": 0.5,
        "duration": 10.0, "bias_channel": null, "bias": null, "bias_compliance": null})");
    const RunParams more = RunParams::parse(changes);
    for (const auto& [k, v] : more.items()) p[k] = v;
    return p;
}

// Step count and search time are fixed at 12 and 85, the numbers that come back in the expected
// texts below. The residual current is present only together with a voltage.
VSenseReading reading(double t, std::optional<double> v, std::optional<double> r_out, const char* status = "OK") {
    VSenseReading r;
    r.t = t;
    r.v = v;
    r.i_resid = v ? std::optional<double>(-2.5e-12) : std::nullopt;
    r.r_out = r_out;
    r.status = status;
    r.iterations = 12;
    r.ms = 85;
    return r;
}

// The unit is chosen before rounding, so 999999 stays in kΩ and reads "1000.0 kΩ", and 999.6 reads
// "1000 Ω". The choice uses the signed value: -2500 is not above 1000 and is therefore written in
// plain ohms.
TEST(VSenseTexts, ResistanceText) {
    struct Case {
        double r;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{999999.0, "1000.0 kΩ"},
                                           {999.6, "1000 Ω"},
                                           {1000000.0, "1.00 MΩ"},
                                           {-2500.0, "-2500 Ω"},
                                           {1000.0, "1.0 kΩ"},
                                           {12345.0, "12.3 kΩ"},
                                           {0.4, "0 Ω"},
                                           {2.5e9, "2500.00 MΩ"}})
        EXPECT_EQ(_ohms(c.r), c.text) << c.r;
}

TEST(VSenseTexts, StartedAndDoneLines) {
    struct Case {
        const char* changes;
        std::string line;
    };
    // The rails are written in their shortest form, as in 1e-05, while the held voltage always
    // carries a sign, even "+0". The bias part depends on the channel being set, so a bias of 0 V
    // is still announced.
    for (const auto& c : std::vector<Case>{
             {"{}", "V-sense started — Ch. A at 0 A, search -10...10 V"},
             {R"({"bias_channel": 2, "bias": 0.0, "bias_compliance": 0.001})",
              "V-sense started — Ch. A at 0 A, search -10...10 V, Ch. B held at +0 V"},
             {R"({"sense_channel": 2, "v_lo": -0.5, "v_hi": 1e-05, "bias_channel": 1, "bias": -1.25,
                  "bias_compliance": 0.001})",
              "V-sense started — Ch. B at 0 A, search -0.5...1e-05 V, Ch. A held at -1.25 V"}})
        EXPECT_EQ(vsense_started_line(record(c.changes)), c.line);
    EXPECT_EQ(vsense_done_line(20, 18), "V-sense done — 20 readings (18 OK)");
    EXPECT_EQ(vsense_done_line(0, 0), "V-sense done — 0 readings (0 OK)");
}

TEST(VSenseTexts, TheLastReading) {
    app();
    struct Case {
        VSenseReading r;
        const char* text;
    };
    // An R_out of exactly zero is left out like a missing one, while a negative value is shown.
    // Without a voltage only the status appears, even if the reading has an R_out.
    for (const auto& c : std::vector<Case>{
             {reading(0, 1.23456, 12345.0), "+1.2346 V   (12 steps, 85 ms, R_out ≈ 12.3 kΩ)"},
             {reading(0, -0.5, std::nullopt), "-0.5000 V   (12 steps, 85 ms)"},
             {reading(0, 0.0, 0.0), "+0.0000 V   (12 steps, 85 ms)"},
             {reading(0, 2.0, -2500.0), "+2.0000 V   (12 steps, 85 ms, R_out ≈ -2500 Ω)"},
             {reading(0, std::nullopt, 1e4, "OPEN"), "OPEN"},
             {reading(0, std::nullopt, std::nullopt, "NONULL"), "NONULL"}})
        EXPECT_EQ(vsense_last_text(c.r).toStdString(), c.text);
}

// ---- Result files -------------------------------------------------------------------------

TEST(VSenseFiles, CsvByteForByte) {
    TempDir dir;
    // The three readings cover the kinds of gap: nothing missing, no measured numbers at all, and
    // a voltage without the bias numbers.
    VSenseReading with_bias = reading(0.5, 2.5, 1.0e4);
    with_bias.bias_mon = 2.49987;
    with_bias.bias_i = 1.2e-12;
    VSenseReading no_bias_number = reading(1.0, 2.5, 1.0e4);  // the bias read had no number
    const std::vector<VSenseReading> readings{with_bias, reading(0.0, std::nullopt, std::nullopt, "OPEN"),
                                              no_bias_number};
    save_csv(dir.str("seven.csv"), vsense_csv_header(false), vsense_csv_rows(readings, false));
    // Line ends are CRLF, and a missing number leaves its cell empty but keeps the comma, so later
    // columns do not shift. Rows come in the order given, not sorted by time: 0.5 stands before
    // 0.0.
    EXPECT_EQ(read_file(dir.path() / "seven.csv"),
              "t [s],V [V],I_resid [A],R_out [ohm],Status,Iterations,Search [ms]\r\n"
              "+5.000000E-01,+2.500000E+00,-2.500000E-12,+1.000000E+04,OK,12,85\r\n"
              "+0.000000E+00,,,,OPEN,12,85\r\n"
              "+1.000000E+00,+2.500000E+00,-2.500000E-12,+1.000000E+04,OK,12,85\r\n");
    // Header and rows get the same flag and must agree on it, otherwise the two bias columns would
    // lack a title or the titles would lack cells.
    save_csv(dir.str("nine.csv"), vsense_csv_header(true), vsense_csv_rows(readings, true));
    EXPECT_EQ(read_file(dir.path() / "nine.csv"),
              "t [s],V [V],I_resid [A],R_out [ohm],Status,Iterations,Search [ms],Bias_mon [V],Bias_I [A]\r\n"
              "+5.000000E-01,+2.500000E+00,-2.500000E-12,+1.000000E+04,OK,12,85,+2.499870E+00,+1.200000E-12\r\n"
              "+0.000000E+00,,,,OPEN,12,85,,\r\n"
              "+1.000000E+00,+2.500000E+00,-2.500000E-12,+1.000000E+04,OK,12,85,,\r\n");
    EXPECT_EQ(vsense_ok_count(readings), 2u);
    EXPECT_FALSE(vsense_has_bias(record()));
    // A bias of 0.0 V still counts as a bias, since the channel is being held at that voltage.
    EXPECT_TRUE(vsense_has_bias(record(R"({"bias_channel": 2, "bias": 0.0, "bias_compliance": 0.001})")));
}

TEST(VSenseFiles, TheReadingOfAnEngineRecord) {
    // A null in the record becomes an absent number and not zero. Each field is taken by itself:
    // the residual current is kept although the voltage is null.
    const VSenseReading r = vsense_reading_of(PointRecord::parse(
        R"({"idx": 3, "t": 1.5, "v": null, "i_resid": 1e-12, "r_out": null, "status": "MAXIT", "iterations": 40,
            "ms": 390, "bias_mon": 0.5, "bias_i": null})"));
    EXPECT_EQ(r.t, 1.5);
    EXPECT_FALSE(r.v);
    EXPECT_EQ(r.i_resid, 1e-12);
    EXPECT_FALSE(r.r_out);
    EXPECT_EQ(r.status, "MAXIT");
    EXPECT_EQ(r.iterations, 40);
    EXPECT_EQ(r.ms, 390);
    EXPECT_EQ(r.bias_mon, 0.5);
    EXPECT_FALSE(r.bias_i);
}

// A reading kept as a compact row gives back the same CSV row, whichever of
// its optional numbers it has (each present one with an awkward value).
TEST(VSenseFiles, AReadingKeptAsARowGivesTheSameCsvRow) {
    // A present NaN and a negative zero are the values most easily confused with a missing number
    // or a plain zero, so a compact row has to keep presence apart from the value.
    const double awkward[] = {-0.0, std::numeric_limits<double>::quiet_NaN(), 1e-300, -2.5e-12, 1.0e4};
    // Each of the five bits stands for one optional number, so 0 to 31 covers every combination of
    // present and absent.
    for (unsigned mask = 0; mask < 32; ++mask) {
        VSenseReading r = reading(0.25 * mask, std::nullopt, std::nullopt, mask % 2 ? "OK" : "NONULL");
        r.i_resid = std::nullopt;
        std::optional<double>* numbers[] = {&r.v, &r.i_resid, &r.r_out, &r.bias_mon, &r.bias_i};
        // Shifting by the mask gives a field different values from one round to the next. With
        // mask 1 the voltage gets entry 1, the NaN; with mask 3 it gets entry 3, -2.5e-12.
        for (unsigned k = 0; k < 5; ++k)
            if (mask & (1u << k)) *numbers[k] = awkward[(k + mask) % 5];
        VSenseRows rows;
        rows.push_back(r);
        // The rows are compared as text because NaN is not equal to itself, so comparing the
        // numbers would fail even when they were kept correctly.
        for (bool bias : {false, true})
            EXPECT_EQ(csv_row_text(vsense_csv_row(rows[0], bias)), csv_row_text(vsense_csv_row(r, bias)))
                << "mask " << mask << (bias ? " with bias" : "");
        EXPECT_EQ(rows[0].status, r.status.str());
    }
}

// A search's cells the row has no room for (a step count or time out of
// its cells, a status past the run's 256th distinct one) keep the reading
// whole: every reading of the run gives back its own CSV row, and the row
// still holds the numbers its curves read.
TEST(VSenseFiles, AReadingTheRowCannotHoldIsKeptWhole) {
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // 65535 and 4294967295 are the largest values of 16 and 32 unsigned bits, and each is followed
    // by a pair one step beyond. Negative values and both ends of the 64-bit range follow. The
    // ordinary last pair checks that a compact row after the odd ones is still read correctly.
    const std::pair<std::int64_t, std::int64_t> counts_and_times[] = {
        {0, 0},      {65535, 4294967295}, {65536, 85}, {12, 4294967296}, {-1, 85}, {12, -1},
        {big, big},  {-big - 1, 0},       {7, 84}};
    VSenseRows rows;
    std::vector<VSenseReading> readings;
    for (const auto& [n, ms] : counts_and_times) {
        VSenseReading r = reading(0.5 * static_cast<double>(readings.size()), 1.25, 1e4);
        r.iterations = n;
        r.ms = ms;
        readings.push_back(r);
    }
    // 300 distinct statuses, some of them again after the 256th.
    for (int k = 0; k < 300; ++k) {
        VSenseReading r = reading(100.0 + k, std::nullopt, std::nullopt, "");
        // The remainder gives S0 to S279 once and then S0 to S19 again. "OK" is already taken by
        // the first nine readings, so S254 is the 256th distinct status and S255 the first one
        // past it; the repeated ones were all seen before that point.
        r.status = SharedText("S" + std::to_string(k % 280));
        // The bias channel's numbers from the 10th reading on, some missing.
        if (k % 3) r.bias_i = -1.0 * k;
        // The two remainders mix the gaps: at k = 3 only the monitor voltage is present, at k = 4
        // only the current, and at k = 12 neither.
        if (k % 4) r.bias_mon = 0.5 * k;
        readings.push_back(r);
    }
    for (const auto& r : readings) rows.push_back(r);
    ASSERT_EQ(rows.size(), readings.size());
    for (std::size_t k = 0; k < readings.size(); ++k) {
        for (bool bias : {false, true})
            EXPECT_EQ(csv_row_text(vsense_csv_row(rows[k], bias)), csv_row_text(vsense_csv_row(readings[k], bias)))
                << "reading " << k;
        EXPECT_EQ(rows.status(k), readings[k].status.str());
        EXPECT_EQ(rows.row(k).t, readings[k].t);
        // The compact row has no gap for the curves to see; a missing voltage reads as 0.0 there.
        // Whoever draws from it has to ask separately whether the number is present.
        EXPECT_EQ(rows.row(k).v, readings[k].v.value_or(0.0));
    }
    // Only the first nine readings carry "OK", so the count must equal the length of that table.
    EXPECT_EQ(vsense_ok_count(rows), std::size(counts_and_times));
    // A new run numbers its texts afresh.
    rows.clear();
    EXPECT_TRUE(rows.empty());
    // The last reading has status S19, which was already known before the clear. It must be stored
    // anew and not point to a text from the old run.
    rows.push_back(readings.back());
    EXPECT_EQ(csv_row_text(vsense_csv_row(rows[0], true)), csv_row_text(vsense_csv_row(readings.back(), true)));
}

TEST(VSenseFiles, MetadataByteForByte) {
    const std::vector<VSenseReading> readings{reading(0, 1.0, 1e4), reading(0.5, std::nullopt, 1e4, "OPEN")};
    TickReport ticks(0.5);
    // The tick count differs from the two readings on purpose: the Timing line must take its
    // number from the report and the Points section from the readings.
    ticks.n = 21;
    ticks.achieved_s = 0.50031;
    EXPECT_EQ(metadata_text(VSENSE_MD_TITLE, "R", vsense_metadata_sections(record(), ticks, false, readings)),
              "# Tamso I-V Vantor — V-sense\n\nRecorded: R\n\n"
              "## Measurement\n- **Module**: V-sense (voltage at 0 A)\n- **Sense**: Ch. A (channel 1)\n"
              "- **Bias**: none\n- **Search rails**: -10.0 … 10.0 V, start 0.0 V\n- **Interval**: 500 ms\n"
              "- **Duration**: 10.0 s\n\n"
              "## Sense\n- **Compliance**: ±1.000E-05 A\n- **Range**: 1E-05 A\n- **NPLC**: 1.0\n"
              "- **ADC autozero**: on\n- **Method**: firmware :MEAS:VSEN? (0 A tracking, docs/VSENSE_STUDY.md)\n\n"
              "## Timing\n- **summary**: requested 500.00 ms, achieved 500.31 ms mean, 21 ticks, 0 late\n\n"
              "## Points\n- **Total collected**: 2\n- **OK**: 1\n- **aborted**: false\n");
    // A bias, other number forms, no tick report, and how the run ended.
    const std::string other = metadata_text(
        VSENSE_MD_TITLE, "R",
        vsense_metadata_sections(
            record(R"({"sense_channel": 2, "bias_channel": 1, "bias": 0.0, "bias_compliance": 0.001,
                       "v_lo": -0.5, "v_hi": 2.25, "v_start": 1e-05, "dt": 3600.0, "duration": 0.0,
                       "sense_compliance": 2.5e-07, "sense_range": 0.001, "nplc": 0.1, "autozero": false})"),
            std::nullopt, true, readings, MetaItems{{"ended by", "TimeoutError: no answer"}}));
    // Only the lines that differ are looked for. A bias of 0.0 V is written out and not shown as
    // none, a missing tick report becomes a dash, and the extra item about how the run ended comes
    // after the aborted line.
    for (const char* want :
         {"- **Sense**: Ch. B (channel 2)\n", "- **Bias**: Ch. A (channel 1) at 0.0 V, I cc 1.000E-03 A\n",
          "- **Search rails**: -0.5 … 2.25 V, start 1e-05 V\n", "- **Interval**: 3.6e+06 ms\n",
          "- **Duration**: 0.0 s\n", "- **Compliance**: ±2.500E-07 A\n", "- **Range**: 1E-03 A\n",
          "- **NPLC**: 0.1\n", "- **ADC autozero**: off\n", "## Timing\n- **summary**: —\n\n",
          "- **aborted**: true\n- **ended by**: TimeoutError: no answer\n"})
        EXPECT_NE(other.find(want), std::string::npos) << want << "\n" << other;
}

// ---- Curves and the last reading ----------------------------------------------------------

PointRecord engine_point(double t, std::optional<double> v, std::optional<double> r_out, const char* status = "OK") {
    PointRecord pt;
    pt["idx"] = 0;
    pt["t"] = t;
    pt["v"] = v ? Record(*v) : Record(nullptr);
    pt["i_resid"] = 1e-12;
    pt["r_out"] = r_out ? Record(*r_out) : Record(nullptr);
    pt["status"] = status;
    pt["iterations"] = 6;
    pt["ms"] = 40;
    return pt;
}

TEST_F(VSenseTabTest, CurvesAndTheLabelFollowTheReadings) {
    tab->_on_point(engine_point(0.0, 1.5, 2.0e4));
    EXPECT_EQ(tab->lbl_last->text().toStdString(), "+1.5000 V   (6 steps, 40 ms, R_out ≈ 20.0 kΩ)");
    // Without a voltage: the status word, the voltage curve unchanged, a
    // positive R_out still drawn.
    tab->_on_point(engine_point(0.5, std::nullopt, 3.0e4, "NONULL"));
    EXPECT_EQ(tab->lbl_last->text(), "NONULL");
    // Zero or negative R_out: nothing on the R_out plot.
    tab->_on_point(engine_point(1.0, 1.25, 0.0));
    tab->_on_point(engine_point(1.5, 1.0, -5.0e3));
    EXPECT_EQ(tab->lbl_last->text().toStdString(), "+1.0000 V   (6 steps, 40 ms, R_out ≈ -5000 Ω)");
    tab->_on_point(engine_point(2.0, std::nullopt, std::nullopt, "OPEN"));
    EXPECT_EQ(tab->lbl_last->text(), "OPEN");
    // Each curve skips only what it cannot draw, so their times differ: the voltage lacks 0.5 and
    // 2.0, where it was null, and R_out lacks 1.0 and later because zero, negative and missing
    // values are dropped.
    EXPECT_EQ(keys_of(tab->curve_v), (std::vector<double>{0.0, 1.0, 1.5}));
    EXPECT_EQ(values_of(tab->curve_v), (std::vector<double>{1.5, 1.25, 1.0}));
    EXPECT_EQ(keys_of(tab->curve_r), (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(values_of(tab->curve_r), (std::vector<double>{2.0e4, 3.0e4}));
    // Every reading is collected, also those that left no mark on either plot, so the files hold
    // more than the curves show.
    ASSERT_EQ(tab->_collected.size(), 5u);
    EXPECT_EQ(tab->_collected[1].status, "NONULL");
    EXPECT_EQ(vsense_ok_count(tab->_collected), 3u);
    // A long run keeps its markers up to the bound, then draws lines alone.
    for (int k = 2; k < VSENSE_MARKERS_MAX; ++k) tab->_on_point(engine_point(2.0 + k, 1.0, 1.0e4));
    EXPECT_EQ(curve_size(tab->curve_v), VSENSE_MARKERS_MAX + 1u);
    EXPECT_EQ(curve_size(tab->curve_r), static_cast<std::size_t>(VSENSE_MARKERS_MAX));
    EXPECT_EQ(tab->curve_v->scatterStyle().shape(), QCPScatterStyle::ssNone);
    EXPECT_EQ(tab->curve_r->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    EXPECT_EQ(tab->curve_r->pen().style(), Qt::NoPen);
    // This point takes R_out past the bound. Its curve had no pen until now, so dropping the
    // markers must also switch the line on, or the curve would disappear.
    tab->_on_point(engine_point(1e4, 1.0, 1.0e4));
    EXPECT_EQ(tab->curve_r->scatterStyle().shape(), QCPScatterStyle::ssNone);
    EXPECT_EQ(tab->curve_r->pen().color(), QColor(QString::fromLatin1(CURVE_COLORS[1])));
    // The label asks for room that only grows: wide enough for a longer
    // reading, kept for a shorter one, never narrower than its text; and it
    // settles for far less, so a reading never sets the window's width.
    auto wanted = [&] { return tab->lbl_last->room()->sizeHint().width(); };
    auto fits = [&] {
        // The label's font size comes from its style sheet, which Qt applies when the widget is
        // polished. Measuring before that would use the default font and give a wrong width.
        tab->lbl_last->ensurePolished();
        return tab->lbl_last->fontMetrics().horizontalAdvance(tab->lbl_last->text()) <= wanted();
    };
    EXPECT_TRUE(fits());
    const int narrow = wanted();
    // Two digits before the point make this reading longer than any earlier one, so the wanted
    // width has to grow.
    tab->_on_point(engine_point(1e4 + 1, -79.5, 1.5e6));
    EXPECT_TRUE(fits());
    const int wide = wanted();
    EXPECT_GT(wide, narrow);
    // The small minimum is what lets the window be made narrower than the text. Without it a long
    // reading would push the window wider.
    EXPECT_LT(tab->lbl_last->room()->minimumSizeHint().width(), narrow);
    tab->_on_point(engine_point(1e4 + 2, std::nullopt, std::nullopt, "OPEN"));
    // The text is now a single short word, but the wanted width stays, so the layout does not jump
    // between readings.
    EXPECT_EQ(wanted(), wide);
}

}  // namespace
