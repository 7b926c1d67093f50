// The Debug tab on its own: its lines, its page and connection states, the
// manual commands, single and timed reads and their failures, the plot
// window, and the suspension of the auto-read, against the simulated
// instrument.
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "driver/smu_driver.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_debug.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// One line as the log panel was handed it. Equality covers text and colour together, so a test can
// compare the whole log with one expected vector and catch a missing line, an extra one, a wrong
// order or a wrong colour at once.
struct LogLine {
    std::string text;
    std::string colour;
    bool operator==(const LogLine& o) const { return text == o.text && colour == o.colour; }
};
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the same
// namespace as LogLine. Without it a failed comparison would show the raw bytes of the struct
// instead of its text and colour.
std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << '"' << l.text << "\" [" << l.colour << ']'; }

// Kept in one place because both the line table and the missing-reading test compare against it in
// full.
const std::string MISSING_A =
    "Ch. A: read returned N/A — output auto-OFF likely (ADC saturation E402, or OPA462 fault E403 if OPA protection is "
    "on). Try a lower range or lower I cc; check :SYST:ERR?.";

// The line builders are called directly, with no tab, log panel or instrument involved. They take
// the zero-based channel index, 0 for "Ch. A" and 1 for "Ch. B", and the set value as an optional
// that is empty for the AUTO range.
TEST(DebugLines, EachLineByteForByte) {
    struct Case {
        DebugLine got;
        std::string text, colour;
    };
    // The rows pin the number formats: a voltage has six significant digits (12.3456789 becomes
    // 12.3457, 0.00001 becomes 1e-05), a compliance three decimals in exponent form, and a whole
    // NPLC keeps its ".0". The negative compliance goes in as a positive 0.002 and gets a
    // typographic minus sign, not an ASCII hyphen, so an edit here must keep the exact characters.
    const Case cases[] = {
        {debug_sent_line(DebugCommand::set_v, 0, 12.3456789), "Ch. A: V set to 12.3457 V", ""},
        {debug_sent_line(DebugCommand::set_v, 1, 0.0), "Ch. B: V set to 0 V", ""},
        {debug_sent_line(DebugCommand::set_v, 0, 0.00001), "Ch. A: V set to 1e-05 V", ""},
        {debug_sent_line(DebugCommand::set_cc, 0, 0.01), "Ch. A: Compliance = ±1.000E-02 A", ""},
        {debug_sent_line(DebugCommand::set_cc_neg, 1, 0.002), "Ch. B: Negative compliance = −2.000E-03 A", ""},
        {debug_sent_line(DebugCommand::set_range, 0, std::nullopt), "Ch. A: Range = AUTO", ""},
        {debug_sent_line(DebugCommand::set_range, 0, 1e-05), "Ch. A: Range = 1E-05 A", ""},
        {debug_sent_line(DebugCommand::set_range, 1, 0.01), "Ch. B: Range = 1E-02 A", ""},
        {debug_sent_line(DebugCommand::set_nplc, 0, 1.0), "Ch. A: NPLC = 1.0", ""},
        {debug_sent_line(DebugCommand::set_nplc, 0, 100.0), "Ch. A: NPLC = 100.0", ""},
        {debug_sent_line(DebugCommand::set_nplc, 1, 2.5), "Ch. B: NPLC = 2.5", ""},
        {debug_sent_line(DebugCommand::set_nplc, 0, 0.01), "Ch. A: NPLC = 0.01", ""},
        {debug_sent_line(DebugCommand::outp, 0, 1.0), "Ch. A: OUTP ON", "#080"},
        {debug_sent_line(DebugCommand::outp, 1, 0.0), "Ch. B: OUTP OFF", ""},
        {debug_failure_line(DebugCommand::set_v, 0, "boom"), "Ch. A set_voltage error: boom", "red"},
        {debug_failure_line(DebugCommand::set_cc, 0, "boom"), "Ch. A compliance error: boom", "red"},
        {debug_failure_line(DebugCommand::set_cc_neg, 1, "boom"), "Ch. B negative compliance error: boom", "red"},
        {debug_failure_line(DebugCommand::set_range, 0, "boom"), "Ch. A range error: boom", "red"},
        {debug_failure_line(DebugCommand::set_nplc, 0, "boom"), "Ch. A nplc error: boom", "red"},
        {debug_failure_line(DebugCommand::outp, 1, "boom"), "Ch. B OUTP error: boom", "red"},
        {debug_warning_line(0, "careful"), "Ch. A: careful", "orange"},
        {debug_refusal_line(1, "V set is empty"), "Ch. B: V set is empty", "red"},
        {debug_read_error_line(0, "No response to: :READ1?"), "Ch. A read error: No response to: :READ1?", "red"},
        {debug_missing_reading_line(0), MISSING_A, "orange"},
        {debug_auto_line(0, true), "Ch. A: auto-read started (200 ms)", ""},
        {debug_auto_line(1, false), "Ch. B: auto-read stopped", ""},
    };
    // A colour such as "red" is shared by many rows, so the colour check prints the expected text
    // to tell which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.text, c.text);
        EXPECT_EQ(c.got.colour, c.colour) << c.text;
    }
}

// The thirteen widgets of one panel that follow the connection state. The reading labels are left
// out, and a new control that should go grey without a connection has to be added here to be
// covered.
std::vector<QWidget*> controls(ChannelPanel* p) {
    return {p->btn_set_v, p->btn_set_cc, p->btn_set_cc_neg, p->btn_set_range, p->btn_set_nplc, p->cb_outp, p->btn_read,
            p->cb_auto,   p->le_v,       p->le_cc,          p->le_cc_neg,     p->le_nplc,      p->cb_range};
}
// The part of controls() that is also disabled while the output is on. Tests that tick OUTP must
// therefore expect these four to differ from the rest of the panel.
std::vector<QWidget*> locked_by_outp(ChannelPanel* p) { return {p->btn_set_range, p->btn_set_nplc, p->cb_range, p->le_nplc}; }

// Finds the title by type rather than by position in the layout. An empty grid cell gives a null
// element, which qobject_cast turns into null and the loop skips. A plot without a text element
// gives an empty string.
QString title_of(QCustomPlot* pw) {
    for (int k = 0; k < pw->plotLayout()->elementCount(); ++k)
        if (auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->elementAt(k))) return el->text();
    return {};
}

// Builds a fresh, disconnected tab for each test and records what it logs. Tests that need the
// instrument call connect_sim() themselves, so the disconnected state can be checked first. The
// members are declared in dependency order: the settings store exists before the tab is built, and
// the recorded log outlives the panel whose hook writes to it.
class DebugTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is constructed, so this must
        // stay ahead of the panel and the tab.
        app();
        panel = std::make_unique<LogPanel>();
        // The hook records the line and then passes it on to the panel's own append function, so
        // the panel still behaves as usual while the test watches.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        // The tab gets a plain pointer and does not own the panel, so the panel has to be built
        // before it and destroyed after it.
        tab = std::make_unique<DebugTab>(panel.get());
    }
    void TearDown() override {
        // The tab goes first, while the panel and the session are still there. Tests that did not
        // connect have no session to close.
        tab.reset();
        if (session) session->close();
    }
    void connect_sim() {
        session = std::make_shared<TamsoSession>(sim.port());
        // Channel numbers at the instrument start at 1 and tab indexes at 0, so index 0 is "Ch. A"
        // and sends ":SOUR1", ":OUTP1" and so on.
        drivers = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
        tab->set_drivers(drivers);
        // Whatever building the session and handing over the drivers may have sent is dropped
        // here, so a test counts its own commands alone.
        sim.clear_commands();
    }
    // What the instrument received since the last clear, made sure of by one
    // query that goes after it.
    std::vector<std::string> received() {
        // Set commands have no reply, so one may still be under way when the click returns. The
        // answer to this query shows that the simulator has worked through what was sent before it
        // on the same session. It goes through the fixture's own driver, so it works after the tab
        // was disconnected too, but drivers[0] must be set.
        drivers[0]->get_idn();
        auto all = sim.commands();
        // The marker query is taken off again, so an empty result means that the test itself sent
        // nothing.
        if (!all.empty() && all.back() == "*IDN?") all.pop_back();
        // Clearing here makes successive calls return separate stretches of traffic. A call whose
        // result is ignored serves to discard the setup commands.
        sim.clear_commands();
        return all;
    }
    // Compares whole commands, not prefixes, so ":SOUR1:CURR 5.000000E-04" does not also count
    // ":SOUR1:CURR:NEG 5.000000E-04".
    std::size_t count_of(const std::vector<std::string>& cmds, const std::string& cmd) const {
        return static_cast<std::size_t>(std::count(cmds.begin(), cmds.end(), cmd));
    }
    ChannelPanel* p(int i) const { return tab->panel[static_cast<std::size_t>(i)]; }

    ScopedSettings store;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<DebugTab> tab;
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    ChannelDrivers drivers;
};

TEST_F(DebugTabTest, ABuiltTabIsDisconnectedWithTwoEmptyPlots) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p(i)->title(), i == 0 ? "Ch. A" : "Ch. B");
        EXPECT_EQ(p(i)->maximumWidth(), 340);
        for (QWidget* w : controls(p(i))) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
        EXPECT_FALSE(p(i)->cb_auto->isChecked());
        EXPECT_FALSE(p(i)->cb_outp->isChecked());
        QTimer* t = tab->auto_timer[static_cast<std::size_t>(i)];
        EXPECT_FALSE(t->isActive());
        EXPECT_EQ(t->interval(), 200);
        EXPECT_FALSE(t->isSingleShot());
        EXPECT_TRUE(tab->t_data[static_cast<std::size_t>(i)].empty());
        EXPECT_TRUE(tab->v_data[static_cast<std::size_t>(i)].empty());
        EXPECT_TRUE(tab->i_data[static_cast<std::size_t>(i)].empty());
    }
    EXPECT_FALSE(tab->driver[0]);
    EXPECT_FALSE(tab->driver[1]);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(title_of(tab->plot_v), "V_mon vs t (linear)");
    EXPECT_EQ(title_of(tab->plot_i), "I vs t (linear)");
    EXPECT_EQ(tab->axis_v->checkbox->text(), "Log |V_mon|");
    EXPECT_EQ(tab->axis_i->checkbox->text(), "Log |I|");
    EXPECT_EQ(tab->plot_v->xAxis->label(), "Time (s)");
    EXPECT_EQ(tab->plot_i->xAxis->label(), "Time (s)");
    // The V_mon plot's legend names both channels; the current plot has none.
    ASSERT_TRUE(tab->plot_v->legend->visible());
    ASSERT_EQ(tab->plot_v->legend->itemCount(), 2);
    EXPECT_EQ(tab->curve_v[0]->name(), "Ch. A");
    EXPECT_EQ(tab->curve_v[1]->name(), "Ch. B");
    EXPECT_FALSE(tab->plot_i->legend->visible());
    EXPECT_EQ(tab->curve_v[0]->pen().color(), QColor("#1f77b4"));
    EXPECT_EQ(tab->curve_i[1]->pen().color(), QColor("#d62728"));
    EXPECT_EQ(tab->curve_i[1]->pen().widthF(), 2.0);

    // A stored log choice for the V_mon plot alone.
    write_plot_log("debug.v", true);
    // The stored choice is picked up when a tab is built, so it is written first and checked on a
    // second tab. The current plot has no stored choice and must stay linear, which shows that the
    // two settings are separate.
    DebugTab again(panel.get());
    EXPECT_TRUE(again.axis_v->checkbox->isChecked());
    EXPECT_EQ(title_of(again.plot_v), "|V_mon| vs t (log)");
    EXPECT_FALSE(again.axis_i->checkbox->isChecked());
    EXPECT_EQ(title_of(again.plot_i), "I vs t (linear)");
    // Emptied, a log plot stays in log mode.
    again._plot_reading(0, 1.0, 0.5, 1e-4);
    again.clear_plots();
    EXPECT_TRUE(again.axis_v->log());
    EXPECT_EQ(again.curve_v[0]->data()->size(), 0);
}

TEST_F(DebugTabTest, ConnectEnablesThePanelsWhenChannelOneHasADriver) {
    session = std::make_shared<TamsoSession>(sim.port());
    auto d1 = std::make_shared<DriverVSMU>(session, 1);
    auto d2 = std::make_shared<DriverVSMU>(session, 2);
    // One point is put in before the first connect, so that a connect, which keeps it, can be told
    // from a disconnect, which drops it.
    tab->_plot_reading(0, 0.5, 0.1, 1e-4);
    const double t0 = tab->t0;
    struct Case {
        const char* name;
        ChannelDrivers given;
        bool enabled;
    };
    // Channel 1 decides for both panels: with channel 1 alone, panel B is enabled although it has
    // no driver. The last row has to stay last, because it clears the point that the rows before
    // it expect to find.
    const Case cases[] = {
        {"both", {d1, d2}, true},
        {"channel 1 only", {d1, nullptr}, true},
        {"channel 2 only", {nullptr, d2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tab->set_drivers(c.given);
        for (int i = 0; i < 2; ++i) {
            for (QWidget* w : controls(p(i))) EXPECT_EQ(w->isEnabled(), c.enabled) << w->objectName().toStdString();
            EXPECT_FALSE(tab->auto_timer[static_cast<std::size_t>(i)]->isActive());
            EXPECT_FALSE(p(i)->cb_auto->isChecked());
            EXPECT_FALSE(p(i)->cb_outp->isChecked());
        }
        if (c.enabled) {
            // A connect leaves the plots and their time origin alone.
            EXPECT_EQ(tab->t_data[0].size(), 1u);
            EXPECT_EQ(tab->t0, t0);
        } else {
            EXPECT_TRUE(tab->t_data[0].empty());
        }
    }
    // Read once on a channel without a driver: nothing at all.
    tab->set_drivers({d1, nullptr});
    sim.clear_commands();
    // The button is enabled here because channel 1 has a driver, so the click does reach the
    // handler, which has to cope with the null driver itself.
    p(1)->btn_read->click();
    EXPECT_TRUE(log.empty());
    // This test does not use connect_sim(), so the fixture's drivers are filled in now for
    // received() to send its query through.
    drivers = {d1, d2};
    EXPECT_TRUE(received().empty());
}

TEST_F(DebugTabTest, EachSetCommandSendsItsTextAndLogsItsLine) {
    connect_sim();
    struct Case {
        const char* name;
        int i;
        std::function<void(ChannelPanel*)> press;
        std::string command;
        std::string line;
    };
    // Builds the action "type this text, then press that button" from pointers to panel members.
    // The closure captures by value because it is run later, from the table, against whichever
    // panel the row names.
    auto type = [](QLineEdit* ChannelPanel::*field, const char* text, QPushButton* ChannelPanel::*btn) {
        return [=](ChannelPanel* panel) {
            (panel->*field)->setText(QString::fromUtf8(text));
            (panel->*btn)->click();
        };
    };
    // Chooses a range by its row in the box: row 0 is AUTO, row 1 is 10 mA and row 3 is 10 µA.
    // Reordering the box's entries would break the rows that use it.
    auto range = [](int row) {
        return [=](ChannelPanel* panel) {
            panel->cb_range->setCurrentIndex(row);
            panel->btn_set_range->click();
        };
    };
    // The command carries more digits than the log line: 12.3456789 is sent as 1.234568E+01 and
    // logged as 12.3457. For NPLC it is the other way round, with "1" sent as 1 and logged as 1.0.
    const Case cases[] = {
        {"V", 0, type(&ChannelPanel::le_v, "12.3456789", &ChannelPanel::btn_set_v), ":SOUR1:VOLT 1.234568E+01",
         "Ch. A: V set to 12.3457 V"},
        {"V zero", 0, type(&ChannelPanel::le_v, "0", &ChannelPanel::btn_set_v), ":SOUR1:VOLT 0.000000E+00",
         "Ch. A: V set to 0 V"},
        {"V channel 2", 1, type(&ChannelPanel::le_v, "-1.5", &ChannelPanel::btn_set_v), ":SOUR2:VOLT -1.500000E+00",
         "Ch. B: V set to -1.5 V"},
        {"I cc", 0, type(&ChannelPanel::le_cc, "5e-3", &ChannelPanel::btn_set_cc), ":SOUR1:CURR 5.000000E-03",
         "Ch. A: Compliance = ±5.000E-03 A"},
        {"I cc (-)", 1, type(&ChannelPanel::le_cc_neg, "0.002", &ChannelPanel::btn_set_cc_neg),
         ":SOUR2:CURR:NEG 2.000000E-03", "Ch. B: Negative compliance = −2.000E-03 A"},
        {"range auto", 0, range(0), ":SENS1:CURR:RANG:AUTO ON", "Ch. A: Range = AUTO"},
        {"range 10 uA", 0, range(3), ":SENS1:CURR:RANG 1.000000E-05", "Ch. A: Range = 1E-05 A"},
        {"range 10 mA channel 2", 1, range(1), ":SENS2:CURR:RANG 1.000000E-02", "Ch. B: Range = 1E-02 A"},
        {"NPLC 1", 0, type(&ChannelPanel::le_nplc, "1", &ChannelPanel::btn_set_nplc), ":SENS1:CURR:NPLC 1",
         "Ch. A: NPLC = 1.0"},
        {"NPLC 2.5 channel 2", 1, type(&ChannelPanel::le_nplc, "2.5", &ChannelPanel::btn_set_nplc),
         ":SENS2:CURR:NPLC 2.5", "Ch. B: NPLC = 2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        c.press(p(c.i));
        // Waiting first keeps a slow delivery from looking like a lost command. The count further
        // down then makes sure that it was sent once and not twice.
        ASSERT_TRUE(sim.wait_for_command(c.command));
        EXPECT_EQ(log, (std::vector<LogLine>{{c.line, ""}}));
        const auto got = received();
        EXPECT_EQ(count_of(got, c.command), 1u);
    }
    // The table sets channel 1 to 12.3456789 V and then to 0, and channel 2 to -1.5 V, so these
    // are the last values in table order. Moving the voltage rows changes what is expected here.
    EXPECT_FLOAT_EQ(sim.channel(1).v_set, 0.0);
    EXPECT_FLOAT_EQ(sim.channel(2).v_set, -1.5);
}

// A value that draws a warning is still sent and still gets its success line. The two compliance
// fields share the check and differ in the label that the warning names.
TEST_F(DebugTabTest, AComplianceWarningComesBeforeItsSuccessLine) {
    connect_sim();
    struct Case {
        const char* name;
        QLineEdit* ChannelPanel::*field;
        QPushButton* ChannelPanel::*btn;
        std::string label, command, line;
    };
    const Case cases[] = {
        {"symmetric", &ChannelPanel::le_cc, &ChannelPanel::btn_set_cc, "Compliance", ":SOUR1:CURR 5.000000E-04",
         "Ch. A: Compliance = ±5.000E-04 A"},
        {"negative", &ChannelPanel::le_cc_neg, &ChannelPanel::btn_set_cc_neg, "Negative compliance",
         ":SOUR1:CURR:NEG 5.000000E-04", "Ch. A: Negative compliance = −5.000E-04 A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        (p(0)->*c.field)->setText("0.0005");
        (p(0)->*c.btn)->click();
        ASSERT_TRUE(sim.wait_for_command(c.command));
        // The expected wording comes from the validator itself, so this test fixes the label, the
        // colour and the order but not the sentence. The assertion below guards the dereference of
        // the optional.
        const auto warning = validate_compliance(0.0005, c.label);
        ASSERT_TRUE(warning);
        EXPECT_EQ(log, (std::vector<LogLine>{{"Ch. A: " + *warning, "orange"}, {c.line, ""}}));
    }
}

// Covers an empty field and text that is not a number, on different channels, so a line naming the
// wrong channel would show as well.
TEST_F(DebugTabTest, RefusedTextIsARedLineAndSendsNothing) {
    connect_sim();
    p(1)->le_v->setText("");
    p(1)->btn_set_v->click();
    p(0)->le_nplc->setText("abc");
    p(0)->btn_set_nplc->click();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (LogLine{"Ch. B: V set is empty", "red"}));
    EXPECT_EQ(log[1].colour, "red");
    // Just the start of the line is compared, so the explanation after "NPLC" may be reworded
    // without breaking the test.
    EXPECT_EQ(log[1].text.rfind("Ch. A: NPLC", 0), 0u) << log[1].text;
    EXPECT_TRUE(received().empty());
}

TEST_F(DebugTabTest, TheOutputBoxSwitchesTheOutputAndLocksRangeAndNplc) {
    connect_sim();
    // Changing the box from code emits the same toggled signal as a user's click, so no click has
    // to be simulated.
    p(0)->cb_outp->setChecked(true);
    ASSERT_TRUE(sim.wait_for_command(":OUTP1 ON"));
    EXPECT_TRUE(sim.channel(1).output_on);
    EXPECT_EQ(log, (std::vector<LogLine>{{"Ch. A: OUTP ON", "#080"}}));
    for (QWidget* w : locked_by_outp(p(0))) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(p(0)->btn_set_v->isEnabled());
    EXPECT_TRUE(p(0)->btn_read->isEnabled());
    // The lock belongs to one channel: with the output of A on, the range and NPLC of B can still
    // be set.
    for (QWidget* w : locked_by_outp(p(1))) EXPECT_TRUE(w->isEnabled());
    // Handing the drivers again keeps the lock while the box is ticked.
    tab->set_drivers(drivers);
    for (QWidget* w : locked_by_outp(p(0))) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();

    log.clear();
    p(0)->cb_outp->setChecked(false);
    ASSERT_TRUE(sim.wait_for_command(":OUTP1 OFF"));
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_EQ(log, (std::vector<LogLine>{{"Ch. A: OUTP OFF", ""}}));
    for (QWidget* w : locked_by_outp(p(0))) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
}

// The box never shows off for an output that may still be on, nor on for
// one that never went on: a failed command puts it back as it was, without
// a second command, and the Range/NPLC lock follows it.
TEST_F(DebugTabTest, AFailedOutputCommandPutsTheBoxBack) {
    connect_sim();
    p(0)->cb_outp->setChecked(true);
    ASSERT_TRUE(sim.wait_for_command(":OUTP1 ON"));
    session->close();  // every send fails from here
    struct Case {
        const char* name;
        bool to;
    };
    // The order matters: the box is ticked from the step above, so the refused "off" can start at
    // once and ends with the box ticked again. The refused "on" needs an unticked box and prepares
    // it below.
    for (const Case c : {Case{"off refused", false}, Case{"on refused", true}}) {
        SCOPED_TRACE(c.name);
        if (c.to) {
            // With the signals blocked, unticking runs no handler and so sends and logs nothing.
            // The handler would also have released the lock, which is why that is done by hand.
            const QSignalBlocker quiet(p(0)->cb_outp);
            p(0)->cb_outp->setChecked(false);
            p(0)->lock_settings_for_outp_on(false);
        }
        log.clear();
        p(0)->cb_outp->setChecked(c.to);
        // Putting the box back must not run its handler again. If it did, the second command would
        // fail too and leave a second red line here.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].colour, "red");
        EXPECT_EQ(log[0].text.rfind("Ch. A OUTP error: ", 0), 0u) << log[0].text;
        EXPECT_EQ(p(0)->cb_outp->isChecked(), !c.to);
        // A refused "off" leaves the output ticked and the four controls disabled, and a refused
        // "on" leaves them enabled, so the expected state equals the value that was asked for.
        for (QWidget* w : locked_by_outp(p(0))) EXPECT_EQ(w->isEnabled(), c.to) << w->objectName().toStdString();
    }
    // The other commands fail with their own line and change nothing.
    log.clear();
    p(0)->btn_set_v->click();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text.rfind("Ch. A set_voltage error: ", 0), 0u) << log[0].text;
    EXPECT_EQ(log[0].colour, "red");
}

TEST_F(DebugTabTest, AutoReadDrawsItsChannelLiveUntilUnticked) {
    connect_sim();
    p(0)->le_v->setText("0.5");
    p(0)->btn_set_v->click();
    p(0)->cb_outp->setChecked(true);
    ASSERT_TRUE(sim.wait_for_command(":OUTP1 ON"));
    log.clear();
    p(0)->cb_auto->setChecked(true);
    EXPECT_EQ(log, (std::vector<LogLine>{{"Ch. A: auto-read started (200 ms)", ""}}));
    EXPECT_TRUE(tab->auto_timer[0]->isActive());
    EXPECT_TRUE(tab->t_data[0].empty());  // the first reading comes one interval later
    // Three readings take about 0.6 s at 200 ms each, and the long limit leaves room for a slow
    // machine. qWaitFor keeps the event loop running, without which the timer would not fire at
    // all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->t_data[0].size() >= 3; }, 20000));
    EXPECT_EQ(tab->v_data[0].size(), tab->t_data[0].size());
    EXPECT_EQ(tab->i_data[0].size(), tab->t_data[0].size());
    EXPECT_EQ(tab->curve_v[0]->data()->size(), static_cast<int>(tab->t_data[0].size()));
    EXPECT_EQ(tab->curve_i[0]->data()->size(), static_cast<int>(tab->t_data[0].size()));
    EXPECT_TRUE(std::is_sorted(tab->t_data[0].begin(), tab->t_data[0].end()));
    EXPECT_NEAR(tab->v_data[0].back(), 0.5, 0.01);
    EXPECT_NEAR(tab->i_data[0].back(), 0.5e-3, 1e-5);  // 1 kΩ
    EXPECT_EQ(p(0)->lbl_vmon->text().right(2), " V");
    EXPECT_TRUE(tab->t_data[1].empty());
    EXPECT_EQ(tab->curve_v[1]->data()->size(), 0);
    EXPECT_EQ(tab->curve_i[1]->data()->size(), 0);

    p(0)->cb_auto->setChecked(false);
    EXPECT_FALSE(tab->auto_timer[0]->isActive());
    EXPECT_EQ(log.back(), (LogLine{"Ch. A: auto-read stopped", ""}));
}

TEST_F(DebugTabTest, TheFiveHundredAndFirstPointDropsTheOldest) {
    // Point k has time k, voltage 0.001·k and current 1e-6·k, so its values tell which point it
    // is. After this loop the buffers hold points 0 to 499 and are exactly full.
    for (int k = 0; k < PLOT_MAX_POINTS; ++k) tab->_plot_reading(1, k, 0.001 * k, 1e-6 * k);
    EXPECT_EQ(tab->t_data[1].size(), 500u);
    EXPECT_EQ(tab->t_data[1].front(), 0.0);
    // Point 500 continues the pattern with 0.5 V and 5e-4 A. It has to push out point 0 from all
    // three buffers together, so the front moves to time 1 and current 1e-6 while the size stays
    // at 500.
    tab->_plot_reading(1, 500.0, 0.5, 5e-4);
    for (const auto* data : {&tab->t_data[1], &tab->v_data[1], &tab->i_data[1]}) EXPECT_EQ(data->size(), 500u);
    EXPECT_EQ(tab->t_data[1].front(), 1.0);
    EXPECT_EQ(tab->t_data[1].back(), 500.0);
    EXPECT_EQ(tab->v_data[1].back(), 0.5);
    EXPECT_EQ(tab->i_data[1].front(), 1e-6);
    EXPECT_EQ(tab->curve_v[1]->data()->size(), 500);
    EXPECT_EQ(tab->curve_i[1]->data()->size(), 500);
    // The curves are checked as well as the buffers, since they hold their own copy of the points:
    // index 499 is the newest one and index 0 is the oldest one kept.
    EXPECT_EQ(tab->curve_v[1]->data()->at(499)->value, 0.5);
    EXPECT_EQ(tab->curve_i[1]->data()->at(0)->key, 1.0);
    // The other channel is not touched.
    EXPECT_TRUE(tab->t_data[0].empty());
    EXPECT_EQ(tab->curve_v[0]->data()->size(), 0);
}

// A reading without values: the orange line, then the handlers of the
// boxes that were ticked, in that order; the output goes off through the
// OUTP box; no point is added; Range and NPLC end unlocked.
TEST_F(DebugTabTest, AMissingReadingEndsAutoAndTurnsTheOutputOff) {
    connect_sim();
    // offs is the number of ":OUTP1 OFF" commands that the read itself causes, and v_shown tells
    // whether the voltage label still shows a value afterwards.
    struct Case {
        const char* name;
        bool automatic, outp;
        std::function<void()> fault;
        std::vector<LogLine> lines;
        std::size_t offs;
        bool v_shown;
    };
    // After a trip both labels fall back to the placeholder. When just the current is over range
    // the voltage is still valid and stays on show, yet the reading counts as missing and the
    // output goes off all the same.
    const std::vector<Case> cases{
        {"trip with Auto and OUTP", true, true, [&] { sim.trip_now(1); },
         {{MISSING_A, "orange"}, {"Ch. A: auto-read stopped", ""}, {"Ch. A: OUTP OFF", ""}}, 1, false},
        {"trip, nothing ticked", false, false, [&] { sim.trip_now(1); }, {{MISSING_A, "orange"}}, 0, false},
        {"current over range, OUTP on", false, true, [&] { sim.over_range_after(1, 0); },
         {{MISSING_A, "orange"}, {"Ch. A: OUTP OFF", ""}}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p(0)->le_v->setText("0.2");
        p(0)->btn_set_v->click();
        p(0)->cb_range->setCurrentIndex(1);
        p(0)->btn_set_range->click();  // also ends an over-range
        // Each round ends with the output off, so it is turned on again here, and the fault is set
        // up afterwards on a running channel.
        p(0)->cb_outp->setChecked(true);
        ASSERT_TRUE(sim.wait_for_command(":OUTP1 ON"));
        received();
        c.fault();
        // Read once right after ticking Auto: the timer's first tick is an interval away.
        if (c.automatic) p(0)->cb_auto->setChecked(true);
        // Unticking sends an ":OUTP1 OFF" of its own and logs a line. The clear and the received()
        // call below discard both, so the row with nothing ticked can expect no further command
        // from the read.
        if (!c.outp) p(0)->cb_outp->setChecked(false);
        log.clear();
        const std::size_t points = tab->t_data[0].size();
        received();
        p(0)->btn_read->click();
        // The log can be compared straight after the click, because the read and the handlers it
        // sets off run to their end inside it.
        EXPECT_EQ(log, c.lines);
        const auto got = received();
        EXPECT_EQ(count_of(got, ":OUTP1 OFF"), c.offs);
        EXPECT_FALSE(tab->auto_timer[0]->isActive());
        EXPECT_FALSE(p(0)->cb_auto->isChecked());
        EXPECT_FALSE(p(0)->cb_outp->isChecked());
        for (QWidget* w : locked_by_outp(p(0))) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
        EXPECT_EQ(tab->t_data[0].size(), points);
        EXPECT_EQ(p(0)->lbl_i->text(), "--- (OUTP OFF)");
        EXPECT_EQ(p(0)->lbl_vmon->text() == "--- (OUTP OFF)", !c.v_shown) << p(0)->lbl_vmon->text().toStdString();
        sim.over_range_after(1, -1);
    }
}

TEST_F(DebugTabTest, AReadErrorEndsAutoAndLeavesTheRestAlone) {
    connect_sim();
    p(0)->cb_outp->setChecked(true);
    ASSERT_TRUE(sim.wait_for_command(":OUTP1 ON"));
    p(0)->btn_read->click();
    // One good reading first, so there is a label text and a point whose survival can be checked
    // after the failures.
    ASSERT_EQ(tab->t_data[0].size(), 1u);
    const QString shown = p(0)->lbl_i->text();
    sim.vanish();
    struct Case {
        const char* name;
        bool automatic;
        std::size_t lines;
    };
    // Auto on comes first, and its failed read unticks the box, which is the state that the second
    // round starts from. That round has no auto-read to stop and so logs one line instead of two.
    for (const Case c : {Case{"Auto on", true, 2}, Case{"Auto off", false, 1}}) {
        SCOPED_TRACE(c.name);
        if (c.automatic) p(0)->cb_auto->setChecked(true);
        log.clear();
        p(0)->btn_read->click();
        ASSERT_EQ(log.size(), c.lines);
        EXPECT_EQ(log[0].colour, "red");
        EXPECT_EQ(log[0].text.rfind("Ch. A read error: ", 0), 0u) << log[0].text;
        if (c.automatic) {
            EXPECT_EQ(log[1], (LogLine{"Ch. A: auto-read stopped", ""}));
        }
        EXPECT_FALSE(tab->auto_timer[0]->isActive());
        EXPECT_FALSE(p(0)->cb_auto->isChecked());
        // A failed read says nothing about the output, so unlike a missing reading it leaves the
        // box ticked and Range and NPLC locked.
        EXPECT_TRUE(p(0)->cb_outp->isChecked());
        for (QWidget* w : locked_by_outp(p(0))) EXPECT_FALSE(w->isEnabled());
        EXPECT_EQ(p(0)->lbl_i->text(), shown);
        EXPECT_EQ(tab->t_data[0].size(), 1u);
    }
}

TEST_F(DebugTabTest, ADisconnectClearsBoxesTimersAndPlotsAndSendsNothing) {
    connect_sim();
    p(0)->cb_outp->setChecked(true);
    ASSERT_TRUE(sim.wait_for_command(":OUTP1 ON"));
    p(0)->cb_auto->setChecked(true);
    tab->_plot_reading(0, 1.0, 0.1, 1e-4);
    tab->_plot_reading(1, 1.5, 0.2, 2e-4);
    received();
    double before = tab->t0;
    // The second round disconnects a tab that is already disconnected. It must log nothing, since
    // no auto-read is left to stop, but it still restarts the time origin.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log.clear();
        // A substitute clock makes the new origin exact. It reads the variable when it is called,
        // so after the update at the end of round one the second round expects an origin another
        // 100 s later.
        tab->wall_clock = [&] { return before + 100.0; };
        tab->set_drivers({});
        if (round == 0)
            EXPECT_EQ(log, (std::vector<LogLine>{{"Ch. A: auto-read stopped", ""}}));
        else
            EXPECT_TRUE(log.empty());
        EXPECT_TRUE(received().empty());
        for (int i = 0; i < 2; ++i) {
            const auto k = static_cast<std::size_t>(i);
            EXPECT_FALSE(tab->auto_timer[k]->isActive());
            EXPECT_FALSE(p(i)->cb_auto->isChecked());
            EXPECT_FALSE(p(i)->cb_outp->isChecked());
            for (QWidget* w : controls(p(i))) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
            EXPECT_TRUE(tab->t_data[k].empty());
            EXPECT_EQ(tab->curve_v[k]->data()->size(), 0);
            EXPECT_EQ(tab->curve_i[k]->data()->size(), 0);
        }
        EXPECT_EQ(tab->t0, before + 100.0);
        before = tab->t0;
    }
    // The output the window turns off itself is still on at the unit here.
    EXPECT_TRUE(sim.channel(1).output_on);
}

TEST_F(DebugTabTest, SuspendAndResumeRestartOnlyWhatIsStillWanted) {
    connect_sim();
    // ticked describes the boxes and not the timers, and resumed_with is what the caller hands
    // back, which may be less than what was running.
    struct Case {
        const char* name;
        std::array<bool, 2> ticked;       // Auto boxes before the suspension
        std::function<void()> meanwhile;  // while suspended
        std::array<bool, 2> resumed_with;
        std::array<bool, 2> running_after;
    };
    const std::vector<Case> cases{
        {"channel 1 ran", {true, false}, [] {}, {true, false}, {true, false}},
        {"never channel 2 unless it ran", {true, true}, [] {}, {true, false}, {true, false}},
        {"box cleared meanwhile", {true, false}, [&] { p(0)->cb_auto->setChecked(false); }, {true, false},
         {false, false}},
        {"disconnected meanwhile", {true, true}, [&] { tab->set_drivers({}); }, {true, true}, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reconnects at the start of each round, because the last row disconnects the tab and a
        // row added after it would otherwise find its boxes disabled.
        tab->set_drivers(drivers);
        for (int i = 0; i < 2; ++i) p(i)->cb_auto->setChecked(c.ticked[static_cast<std::size_t>(i)]);
        // Ticking both boxes starts both timers. Stopping the second by hand gives a ticked box
        // without a running timer, which shows that the suspension reports timers and not boxes.
        if (c.ticked == std::array<bool, 2>{true, true}) tab->auto_timer[1]->stop();  // only channel 1 runs
        log.clear();
        EXPECT_EQ(tab->suspend_auto_read(), (std::array<bool, 2>{true, false}));
        // A second suspension finds nothing running and reports just that. A caller has to keep
        // the first result, since the later one would resume nothing.
        EXPECT_EQ(tab->suspend_auto_read(), (std::array<bool, 2>{false, false}));
        EXPECT_FALSE(tab->auto_timer[0]->isActive());
        EXPECT_FALSE(tab->auto_timer[1]->isActive());
        EXPECT_EQ(p(0)->cb_auto->isChecked(), c.ticked[0]);
        EXPECT_EQ(p(1)->cb_auto->isChecked(), c.ticked[1]);
        EXPECT_TRUE(log.empty());
        c.meanwhile();
        // Clearing a box or disconnecting in the meantime logs "auto-read stopped". That line is
        // removed so that the next check covers the resume alone, which has to be silent.
        log.clear();
        tab->resume_auto_read(c.resumed_with);
        EXPECT_TRUE(log.empty());
        // A timer restarts when it was asked for and its box is still ticked. In the last row both
        // are asked for, but the disconnect has cleared the boxes, so neither runs.
        EXPECT_EQ(tab->auto_timer[0]->isActive(), c.running_after[0]);
        EXPECT_EQ(tab->auto_timer[1]->isActive(), c.running_after[1]);
        // Stops whatever was resumed, so the next round starts with both boxes clear and ticking
        // them again emits a change.
        for (int i = 0; i < 2; ++i) p(i)->cb_auto->setChecked(false);
    }
}

}  // namespace
