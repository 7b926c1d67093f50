// The VTC tab without the window: the firmware gate and its texts, the page,
// the parameters, the texts and files it writes, and how its curves follow
// the points that arrive.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "core/packed_rows.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_vtc.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Both texts are held as std::string rather than QString, so expectations can be written as plain
// UTF-8 literals and a failing comparison prints readably.
struct LogLine {
    std::string text;
    std::string colour;
};

// Each test gets its own panel and tab, with every line the panel receives also copied into log.
// Members are destroyed in reverse order of declaration, so the panel, whose hook writes to log
// through this, is gone before log is, and the temporary folder and the settings scope outlast
// both. Keep that order when adding members.
class VTCTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because Qt needs its application object before a widget can be constructed.
        app();
        // Set before the panel and the tab are built, so that a lookup of the application folder
        // during their construction already lands in the temporary folder.
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // The hook records the line and then hands it on through kept, so the panel still does its
        // own appending and the tests watch real behaviour rather than a stub.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<VTCTab>(panel.get());
        // The output folder is pointed at the temporary one as well. This applies to the fixture's
        // own tab only; a test that builds another VTCTab has to do the same if it is to write
        // files.
        tab->le_dir->setText(dir.qstr("out"));
    }
    void TearDown() override {
        // The tab goes first: it was given a raw pointer to the panel, which must outlive it, and
        // the folder override has to stay in place until the tab's destructor has run.
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }
    // Returns the texts in order of arrival, so comparing the result with a list also checks the
    // order of the lines. The colour must match exactly.
    std::vector<std::string> lines_in(const std::string& colour) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.colour == colour) out.push_back(l.text);
        return out;
    }
    // Checks that the four groups and the Run button share one state. Abort is left out because it
    // follows a different rule: the tests expect it off even when the page is on. The casts give
    // the braced list a single element type, which the range loop needs to deduce it.
    void page(bool enabled) const {
        for (QWidget* w : {(QWidget*)tab->gb_ch, (QWidget*)tab->gb_sweep, (QWidget*)tab->gb_sense,
                           (QWidget*)tab->gb_save, (QWidget*)tab->btn_run})
            EXPECT_EQ(w->isEnabled(), enabled) << w->objectName().toStdString();
    }

    ScopedSettings store;
    TempDir dir;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<VTCTab> tab;
};

// Reads the tint from the style sheet and not from a flag, so it reports what the user would see.
// A match anywhere in the sheet counts.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// Built with fromUtf8 because the text holds an arrow and an ellipsis outside ASCII. The gate test
// and the tab test share it, so the label and the function are held to the same wording.
const QString OLD_NOTE = QString::fromUtf8(
    "Needs firmware v0.2.50 or later (this unit: v0.2.9). Update it from Help → Update instrument firmware…");

// ---- The firmware gate --------------------------------------------------------------------

TEST(VTCFirmware, VersionsAreComparedAsNumbersAndWrittenWithTheirV) {
    // Needed although most of this test is plain functions: a QLabel is created further down.
    app();
    EXPECT_EQ(zero_search::fw_text(std::nullopt), "unknown");
    EXPECT_EQ(zero_search::fw_text(zero_search::Version{0, 2, 47}), "v0.2.47");
    struct Case {
        std::optional<zero_search::Version> fw;
        bool ok;
    };
    // An unknown version passes, so only a version known to be too old blocks. 0.2.9 is the
    // telling case: compared as text, "9" sorts after "50" and it would pass. 0.1.99 has a patch
    // number above 50 but a lower minor number, and 0.3.0 and 1.0.0 have a lower patch number but
    // must pass, so the parts have to be compared from left to right.
    const std::vector<Case> cases{{std::nullopt, true},          {zero_search::Version{0, 2, 50}, true},
                                  {zero_search::Version{0, 2, 51}, true}, {zero_search::Version{0, 3, 0}, true},
                                  {zero_search::Version{1, 0, 0}, true},  {zero_search::Version{0, 2, 9}, false},
                                  {zero_search::Version{0, 2, 49}, false}, {zero_search::Version{0, 1, 99}, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(zero_search::fw_ok(c.fw), c.ok) << zero_search::fw_text(c.fw);
        // The note is empty exactly when the gate is open. Callers can therefore show the text as
        // it is, without asking fw_ok first.
        EXPECT_EQ(zero_search::fw_note(c.fw).isEmpty(), c.ok) << zero_search::fw_text(c.fw);
    }
    EXPECT_EQ(zero_search::fw_note(zero_search::Version{0, 2, 9}), OLD_NOTE);
    EXPECT_EQ(zero_search::fw_note(zero_search::Version{0, 2, 47}).toStdString(),
              "Needs firmware v0.2.50 or later (this unit: v0.2.47). Update it from Help → Update instrument "
              "firmware…");

    // The gate a V-sense tab builds the same way: its own note label.
    QLabel* note = zero_search::FirmwareGate::make_note();
    EXPECT_EQ(note->objectName(), "lbl_fw");
    EXPECT_TRUE(note->wordWrap());
    EXPECT_EQ(note->styleSheet(), "color: #c60;");
    // A gate that has not been told a version behaves as for an unknown one and is open.
    zero_search::FirmwareGate gate(note);
    EXPECT_TRUE(gate.ok());
    gate.set(zero_search::Version{0, 2, 9});
    EXPECT_FALSE(gate.ok());
    EXPECT_EQ(note->text(), OLD_NOTE);
    // Going back to unknown has to clear the earlier note as well as open the gate; otherwise the
    // label would still name the unit that was there before.
    gate.set(std::nullopt);
    EXPECT_TRUE(gate.ok());
    EXPECT_TRUE(note->text().isEmpty());
    delete note;

    // The sense table the V-sense tab shares, and the input table.
    const auto& sense = zero_search::sense_ranges();
    // The order matters as well as the values: the combo box shows these entries by index, and the
    // first one, 10 µA, is what a newly built tab has selected.
    ASSERT_EQ(sense.size(), 4u);
    const std::vector<std::pair<QString, double>> want_sense{{QString::fromUtf8("10 µA"), 1e-05},
                                                             {QString::fromUtf8("1 µA"), 1e-06},
                                                             {"1 mA", 0.001},
                                                             {"10 mA", 0.01}};
    EXPECT_EQ(sense, want_sense);
    // The literals here use the micro sign U+00B5. The Greek letter mu, U+03BC, looks the same on
    // screen but compares unequal, so an editor that swaps them would break the comparison above.
    EXPECT_EQ(QString::fromUtf8("µ").at(0).unicode(), 0x00B5);
    const auto& input = vtc::INPUT_RANGES();
    ASSERT_EQ(input.size(), 5u);
    EXPECT_EQ(input[0].first, "AUTO");
    // AUTO carries no number. With it selected, the collected parameters hold null for
    // input_range.
    EXPECT_FALSE(input[0].second);
    EXPECT_EQ(input[4].second, 1e-06);
}

TEST_F(VTCTabTest, TheEnablingRuleWithTheGate) {
    // A tab with no drivers yet is switched off but shows no note, since an unknown version is no
    // reason to ask for an update.
    page(false);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_TRUE(tab->lbl_fw->text().isEmpty());
    sim::SimInstrument sim;
    // The cases need real driver objects because the rule looks at which of them are null. Both
    // drivers share the one session to the simulated instrument.
    auto session = std::make_shared<TamsoSession>(sim.port());
    auto d1 = std::make_shared<DriverVSMU>(session, 1);
    auto d2 = std::make_shared<DriverVSMU>(session, 2);
    struct Case {
        ChannelDrivers drivers;
        std::optional<zero_search::Version> fw;
        bool enabled;
        bool note;
    };
    // The cases run on one tab in sequence, so they test the changes between states too. The page
    // needs the first driver and an acceptable version: {null, d2} keeps it off while {d1, null}
    // turns it on. The note depends on the version alone, which is why it appears even with both
    // drivers null. The last case returns to an unknown version and must undo the note before it.
    const std::vector<Case> cases{
        {{d1, d2}, std::nullopt, true, false},          {{nullptr, d2}, std::nullopt, false, false},
        {{d1, d2}, zero_search::Version{0, 2, 9}, false, true}, {{d1, d2}, zero_search::Version{0, 2, 50}, true, false},
        {{d1, nullptr}, zero_search::Version{1, 0, 0}, true, false}, {{nullptr, nullptr}, zero_search::Version{0, 2, 9}, false, true},
        {{d1, d2}, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        // As the session does it: drivers first, then the version.
        tab->set_drivers(c.drivers);
        // At this point set_drivers has already run with the previous case's version, so it is
        // this call that must bring the page and the note to their final state.
        tab->set_firmware(c.fw);
        page(c.enabled);
        EXPECT_FALSE(tab->btn_abort->isEnabled());
        EXPECT_EQ(tab->lbl_fw->text().isEmpty(), !c.note);
        EXPECT_EQ(tab->_fw_ok(), !c.note);
    }
    // Too old: asking for enabled keeps it off, Abort included.
    tab->set_firmware(zero_search::Version{0, 2, 9});
    // Abort is switched on directly to create a state the tab would not reach by itself. The
    // following set_enabled(true) must then switch it off along with refusing the page.
    tab->btn_abort->setEnabled(true);
    tab->set_enabled(true);
    page(false);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    // A disconnect keeps the note; a good unit never switches Abort on.
    tab->set_drivers({});
    EXPECT_EQ(tab->lbl_fw->text(), OLD_NOTE);
    // The version arrives while no driver is present, the reverse of the order used in the loop.
    // The page must still come on once the drivers follow, so neither call may rely on being the
    // last.
    tab->set_firmware(zero_search::Version{0, 3, 0});
    tab->set_drivers({d1, d2});
    page(true);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    // Blocking and unblocking is shown through the label only; nothing is written to the log
    // panel.
    EXPECT_TRUE(log.empty());
    // Closed here while the simulated instrument still exists. It is a local declared before the
    // session, so it is destroyed after the session pointer.
    session->close();
}

// ---- The page -----------------------------------------------------------------------------

TEST_F(VTCTabTest, ThePageAsBuilt) {
    struct Text {
        const char* name;
        const char* text;
    };
    for (const auto& t : std::vector<Text>{{"le_vin_start", "0"}, {"le_vin_stop", "5"}, {"le_vin_step", "0.05"},
                                           {"le_settle", "0"}, {"le_wait", "500"}, {"le_v_lo", "0"},
                                           {"le_v_hi", "5"}, {"le_sense_cc", "1E-5"}, {"le_input_cc", "1E-3"},
                                           {"le_name", "vtc"}}) {
        // The widgets are found by object name, not through the members, so this pins the names
        // too. The assertion stops the test before a null pointer would be used.
        auto* le = tab->findChild<QLineEdit*>(t.name);
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text(), t.text) << t.name;
    }
    EXPECT_EQ(tab->cb_input->currentText(), "Ch. A");
    EXPECT_EQ(tab->cb_sense->currentText(), "Ch. B");
    EXPECT_EQ(tab->cb_sense_range->currentText(), QString::fromUtf8("10 µA"));
    EXPECT_EQ(tab->cb_input_range->currentText(), "AUTO");
    EXPECT_EQ(tab->cb_sense_range->count(), 4);
    EXPECT_EQ(tab->cb_input_range->count(), 5);
    EXPECT_TRUE(tab->rb_single->isChecked());
    // Checking one radio button must clear the other, which shows that the two belong to one
    // exclusive group.
    tab->rb_double->setChecked(true);
    EXPECT_FALSE(tab->rb_single->isChecked());
    EXPECT_TRUE(tab->cb_autosave->isChecked());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_EQ(tab->lbl_fw->styleSheet(), "color: #c60;");
    EXPECT_EQ(tab->lbl_summary->styleSheet(), "color: #333;");
    // The summary brings its own line breaks, one after each sweep, so the label must not wrap the
    // lines a second time.
    EXPECT_FALSE(tab->lbl_summary->wordWrap());
    for (const char* name : {"gb_ch", "gb_sweep", "gb_sense", "gb_save"})
        EXPECT_NE(tab->findChild<QGroupBox*>(name), nullptr) << name;
    for (const char* name : {"plot_vtc", "plot_gain"}) EXPECT_NE(tab->findChild<QCustomPlot*>(name), nullptr);
    EXPECT_FALSE(tab->le_v_lo->toolTip().isEmpty());
    // The two rails form one setting, so their fields explain it with one text.
    EXPECT_EQ(tab->le_v_hi->toolTip(), tab->le_v_lo->toolTip());
    for (QWidget* w : {(QWidget*)tab->le_input_cc, (QWidget*)tab->le_vin_start, (QWidget*)tab->le_vin_stop,
                       (QWidget*)tab->le_vin_step, (QWidget*)tab->le_wait, (QWidget*)tab->cb_input_range})
        EXPECT_TRUE(w->toolTip().isEmpty()) << w->objectName().toStdString();
    // Plain linear plots: the toggles' check boxes are never placed.
    EXPECT_FALSE(tab->axis_vtc->log());
    EXPECT_FALSE(tab->axis_gain->log());
    EXPECT_EQ(tab->axis_vtc->checkbox->parent(), nullptr);
    EXPECT_EQ(tab->plot_vtc->yAxis->scaleType(), QCPAxis::stLinear);
}

TEST_F(VTCTabTest, GuardsRefuseLettersInfinityAndNotANumberInEveryGuardedField) {
    // Key events are not delivered to a disabled widget, and a tab starts disabled. No version has
    // been set, so the gate is open and this works without a driver.
    tab->set_enabled(true);
    tab->show();
    const std::vector<const char*> guarded{"le_vin_start", "le_vin_stop", "le_vin_step", "le_v_lo",  "le_v_hi",
                                           "le_sense_cc",  "le_input_cc", "le_settle",   "le_wait"};
    for (const char* name : guarded) {
        auto* le = tab->findChild<QLineEdit*>(name);
        ASSERT_NE(le, nullptr) << name;
        // None of these words may leave even a single letter behind: each key is refused as it is
        // pressed, so the field must still be empty after the last one.
        for (const char* typed : {"abc", "inf", "nan", "NaN", "Inf"}) {
            le->clear();
            le->setFocus();
            QTest::keyClicks(le, typed);
            EXPECT_EQ(le->text().toStdString(), "") << name << " typed " << typed;
        }
        le->clear();
        // The counterpart of the refusals: an exponent has to remain possible, so unfinished texts
        // on the way, such as "1e" and "1e-", must be let through by the guard.
        QTest::keyClicks(le, "1e-3");
        EXPECT_EQ(le->text(), "1e-3") << name;
    }
    struct Bound {
        const char* field;
        const char* typed;
        bool tint;
    };
    // Limits are inclusive: -80, 160 and 0.025 are not tinted, while 81, 161, 0.03 and 600001 are.
    for (const auto& b : std::vector<Bound>{{"le_vin_start", "-80", false}, {"le_vin_stop", "81", true},
                                            {"le_vin_step", "160", false},  {"le_vin_step", "161", true},
                                            {"le_v_hi", "90", true},        {"le_sense_cc", "0.03", true},
                                            {"le_input_cc", "0.025", false}, {"le_wait", "600001", true}}) {
        auto* le = tab->findChild<QLineEdit*>(b.field);
        le->clear();
        QTest::keyClicks(le, b.typed);
        // A value out of range is marked, not refused. The typed text stays as it is, and the
        // refusal comes later, when the parameters are collected.
        EXPECT_EQ(le->text().toStdString(), b.typed);
        EXPECT_EQ(tinted(le), b.tint) << b.field << " " << b.typed;
    }
    // Folder and file name are free text. The same letters, and commas and spaces, must get
    // through here, so the numeric guard must not be attached to these two fields.
    for (QLineEdit* le : {tab->le_dir, tab->le_name}) {
        le->clear();
        le->setFocus();
        QTest::keyClicks(le, "nan, inf run");
        EXPECT_EQ(le->text(), "nan, inf run");
    }
}

// ---- Parameters ---------------------------------------------------------------------------

TEST_F(VTCTabTest, DefaultFieldsGiveTheRecordInItsKeyOrder) {
    const RunParams p = tab->_collect_params();
    const RunParams want = RunParams::parse(R"({"input_channel": 1, "sense_channel": 2, "sweep_type": "single",
        "vin_start": 0.0, "vin_stop": 5.0, "vin_step": 0.05, "v_lo": 0.0, "v_hi": 5.0, "sense_compliance": 1e-05,
        "input_compliance": 0.001, "sense_range": 1e-05, "input_range": null, "settle_ms": 0.0, "wait_ms": 500.0,
        "nplc": 1.0, "autozero": true})");
    // The records are compared as text. That also catches a change of number form, such as 5
    // written for 5.0, which a comparison of values would accept.
    EXPECT_EQ(p.dump(), want.dump());
    EXPECT_TRUE(log.empty());
    const std::vector<double> sense{1e-05, 1e-06, 0.001, 0.01};
    const std::vector<std::optional<double>> input{std::nullopt, 0.01, 0.001, 1e-05, 1e-06};
    for (int k = 0; k < 4; ++k) {
        tab->cb_sense_range->setCurrentIndex(k);
        // Ties each combo index to its range in amperes, so a reordered table cannot silently give
        // a different range from the one shown. Unlike the input side, the sense side has no AUTO
        // entry.
        EXPECT_EQ(tab->_collect_params()["sense_range"], sense[static_cast<std::size_t>(k)]);
    }
    for (int k = 0; k < 5; ++k) {
        tab->cb_input_range->setCurrentIndex(k);
        // Index 0 is AUTO, where null in the record is read back as an empty optional.
        EXPECT_EQ(get_opt_double(tab->_collect_params(), "input_range"), input[static_cast<std::size_t>(k)]);
    }
}

TEST_F(VTCTabTest, RefusalsAndWarningsOfTheParameters) {
    // Takes the count as text and parses it as a double, since one of the cases expects 8e+301,
    // far beyond any integer type.
    auto over = [](const std::string& n) { return vtc_sweep_over_bound(std::stod(n)); };
    // One row is a set of edits to a newly built tab. An empty error means that the parameters
    // must be accepted, and orange lists the exact warnings in order.
    struct Case {
        const char* what;
        std::function<void(VTCTab&)> set;
        std::optional<std::string> error;
        std::vector<std::string> orange;
    };
    const std::vector<Case> cases{
        {"as built", [](VTCTab&) {}, std::nullopt, {}},
        {"start above stop, step over the span",
         [](VTCTab& t) {
             // The step is a positive amount and the direction comes from start and stop, so a
             // falling sweep is valid. A step of 10 V over a span of 5 V is accepted too.
             t.le_vin_start->setText("5");
             t.le_vin_stop->setText("0");
             t.le_vin_step->setText("10");
         },
         std::nullopt, {}},
        {"rails need not hold the sweep",
         [](VTCTab& t) {
             // The sweep stays at 0 to 5 V while the search covers -1 to 1 V: input and output
             // ranges are independent and are not checked against each other.
             t.le_v_lo->setText("-1");
             t.le_v_hi->setText("1");
         },
         std::nullopt, {}},
        {"equal rails", [](VTCTab& t) { t.le_v_lo->setText("2"); t.le_v_hi->setText("2"); },
         "Search low must be below search high", {}},
        {"rails reversed", [](VTCTab& t) { t.le_v_lo->setText("3"); t.le_v_hi->setText("1"); },
         "Search low must be below search high", {}},
        {"one channel", [](VTCTab& t) { t.cb_input->setCurrentIndex(1); },
         "Input and output sense must be different channels", {}},
        {"a field before the channels",
         [](VTCTab& t) {
             // Two faults at once. The message must name the empty field, which shows that the
             // fields are read before the channels are compared.
             t.cb_input->setCurrentIndex(1);
             t.le_vin_start->setText("");
         },
         "V_in start is empty", {}},
        {"step zero", [](VTCTab& t) { t.le_vin_step->setText("0"); }, "V_in step=0 V must be positive", {}},
        {"step negative", [](VTCTab& t) { t.le_vin_step->setText("-0.05"); },
         "V_in step=-0.05 V must be positive", {}},
        {"step too large", [](VTCTab& t) { t.le_vin_step->setText("200"); },
         "V_in step=200 V is above the maximum 160 V", {}},
        {"step inf", [](VTCTab& t) { t.le_vin_step->setText("inf"); }, "V_in step: 'inf' is not a finite number", {}},
        {"start nan", [](VTCTab& t) { t.le_vin_start->setText("nan"); },
         "V_in start: 'nan' is not a finite number", {}},
        {"stop unfinished", [](VTCTab& t) { t.le_vin_stop->setText("1e"); }, "V_in stop: '1e' is not a number", {}},
        {"start below", [](VTCTab& t) { t.le_vin_start->setText("-90"); },
         "V_in start=-90 V is below the minimum -80 V", {}},
        {"high rail above", [](VTCTab& t) { t.le_v_hi->setText("81"); }, "Search high=81 V is above the maximum 80 V",
         {}},
        {"low rail nan", [](VTCTab& t) { t.le_v_lo->setText("nan"); }, "Search low: 'nan' is not a finite number", {}},
        {"sense cc zero", [](VTCTab& t) { t.le_sense_cc->setText("0"); }, "Sense I cc=0 A must be positive", {}},
        {"sense cc above", [](VTCTab& t) { t.le_sense_cc->setText("0.0251"); },
         "Sense I cc=0.0251 A is above the maximum 0.025 A", {}},
        {"sense cc at both ends", [](VTCTab& t) { t.le_sense_cc->setText("1e-9"); }, std::nullopt, {}},
        {"input cc below", [](VTCTab& t) { t.le_input_cc->setText("1e-10"); },
         "Input I cc=1e-10 A is below the minimum 1e-09 A", {}},
        {"settle negative", [](VTCTab& t) { t.le_settle->setText("-5"); },
         "Settle per point=-5 ms must not be negative", {}},
        {"wait over", [](VTCTab& t) { t.le_wait->setText("600001"); },
         "Wait before sweep=600001 ms is above the maximum 600000 ms", {}},
        {"waits at their ends",
         [](VTCTab& t) {
             // 0 and 600000 ms are both allowed; only a negative time or one beyond the maximum is
             // refused.
             t.le_wait->setText("0");
             t.le_settle->setText("600000");
         },
         std::nullopt, {}},
        {"blanks around", [](VTCTab& t) { t.le_vin_stop->setText("  5  "); }, std::nullopt, {}},
        {"input cc below 1 mA", [](VTCTab& t) { t.le_input_cc->setText("0.0005"); }, std::nullopt,
         {"Input compliance=0.0005 A is below ~0.001 A; on this board the 400Ω effective shunt is noise-limited "
          "there, so the clamp may be inaccurate/unstable"}},
        {"a partial cycle after the compliance",
         [](VTCTab& t) {
             // Both warnings apply here, 0.0005 A being below 0.001 A and 0.1 below one mains
             // cycle. The compliance warning has to come first.
             t.le_input_cc->setText("0.0005");
             t.sampling->set_nplc(0.1);
         },
         std::nullopt,
         {"Input compliance=0.0005 A is below ~0.001 A; on this board the 400Ω effective shunt is noise-limited "
          "there, so the clamp may be inaccurate/unstable",
          "NPLC=0.1 is a partial mains cycle: hum is not rejected and appears as a phase-dependent OFFSET, not as "
          "extra noise. Use NPLC 1 or more unless you are tracking a transient."}},
        {"no warning with a refusal",
         [](VTCTab& t) {
             // The low rail of 9 V lies above the default high rail of 5 V. The compliance would
             // earn a warning, but none may appear, so warnings must wait until the checks that
             // can refuse have passed.
             t.le_input_cc->setText("0.0005");
             t.le_v_lo->setText("9");
         },
         "Search low must be below search high", {}},
        // A step tiny against its span is refused from its count alone, by the
        // engine's own bound of one sweep list, naming count and bound.
        {"V_in sweep over the bound",
         [](VTCTab& t) {
             // 160 V in steps of 1e-4 V is 1600000 intervals and therefore 1600001 points, against
             // a limit of 1000000.
             t.le_vin_start->setText("-80");
             t.le_vin_stop->setText("80");
             t.le_vin_step->setText("1e-4");
         },
         over("1600001"), {}},
        {"exactly the bound", [](VTCTab& t) { t.le_vin_stop->setText("9.99999"); t.le_vin_step->setText("0.00001"); },
         std::nullopt, {}},
        {"the bound out and back",
         [](VTCTab& t) {
             // One way, 9.99999 V in steps of 0.00001 V is 999999 intervals, so 1000000 points,
             // exactly the limit and accepted in the case above. Out and back doubles that to
             // 2000000 and is refused, so the limit applies to both directions together.
             t.rb_double->setChecked(true);
             t.le_vin_stop->setText("9.99999");
             t.le_vin_step->setText("0.00001");
         },
         over("2000000"), {}},
        {"a step tiny beyond counting", [](VTCTab& t) { t.le_vin_stop->setText("80"); t.le_vin_step->setText("1e-300"); },
         over("8e+301"), {}},
    };
    for (const auto& c : cases) {
        log.clear();
        // A new tab for each case keeps the edits of one from reaching the next. It uses the
        // fixture's panel, so its lines still end up in log, which was cleared just before and so
        // also holds anything written during construction.
        VTCTab t(panel.get());
        c.set(t);
        std::optional<std::string> error;
        // Only a ValueError counts as a refusal. Any other exception leaves the loop and fails the
        // test.
        try {
            t._collect_params();
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(lines_in("orange"), c.orange) << c.what;
        // lines_in looks at orange alone; comparing the total as well makes sure that no line in
        // another colour was written.
        EXPECT_EQ(log.size(), c.orange.size()) << c.what;
    }
    // The table above builds its expected texts with this same function, so a wrong wording would
    // go unnoticed there. Here the text is written out in full.
    EXPECT_EQ(vtc_sweep_over_bound(1600001),
              "V_in start/stop/step gives 1600001 points per sweep, over the limit of 1000000 points per sweep -- "
              "widen the step or narrow the span.");
}

// ---- Texts and files ----------------------------------------------------------------------

RunParams record(const char* changes = "{}") {
    // The base record holds the values that a newly built tab collects. A test names only the keys
    // it changes, and those overwrite the base values one by one.
    RunParams p = RunParams::parse(R"({"input_channel": 1, "sense_channel": 2, "sweep_type": "single",
        "vin_start": 0.0, "vin_stop": 5.0, "vin_step": 0.05, "v_lo": 0.0, "v_hi": 5.0, "sense_compliance": 1e-05,
        "input_compliance": 0.001, "sense_range": 1e-05, "input_range": null, "settle_ms": 0.0, "wait_ms": 500.0,
        "nplc": 1.0, "autozero": true})");
    const RunParams more = RunParams::parse(changes);
    for (const auto& [k, v] : more.items()) p[k] = v;
    return p;
}

// Builds a point as the engine would report it, with fixed readings so that the file tests can
// spell out their expected bytes. Without a V_out the residual current and the output resistance
// are null too, while the input current and the monitor reading stay.
PointRecord point(std::int64_t sweep, double vin, std::optional<double> vout, const char* status = "OK") {
    PointRecord pt;
    pt["idx"] = 0;
    pt["sweep"] = sweep;
    pt["vin_set"] = vin;
    // The monitor reading is kept slightly off the set-point, so that a mix-up of the two columns
    // shows: 2.5 V reads back as 2.49987 V.
    pt["vin_mon"] = vin - 1.3e-4;
    pt["iin"] = 1.203e-4;
    pt["vout"] = vout ? Record(*vout) : Record(nullptr);
    pt["i_resid"] = vout ? Record(3.1e-12) : Record(nullptr);
    pt["r_out"] = vout ? Record(1.52e5) : Record(nullptr);
    pt["status"] = status;
    pt["iterations"] = 7;
    pt["ms"] = 84;
    return pt;
}

TEST(VTCTexts, StartedAndDoneLines) {
    struct Case {
        const char* changes;
        std::string line;
    };
    // The second case swaps the channels, so the letters must come from the record. It also pins
    // the number forms: rails in their shortest form, as in 1e-05, and the compliance with two
    // digits, as in 2.5E-03.
    for (const auto& c : std::vector<Case>{
             {"{}", "VTC started — input Ch. A, V_out sense Ch. B (0 A, search 0...5 V, I cc 1.0E-05 A)"},
             {R"({"input_channel": 2, "sense_channel": 1, "v_lo": -0.5, "v_hi": 1e-05, "sense_compliance": 0.0025})",
              "VTC started — input Ch. B, V_out sense Ch. A (0 A, search -0.5...1e-05 V, I cc 2.5E-03 A)"}})
        EXPECT_EQ(vtc_started_line(record(c.changes)), c.line);
    EXPECT_EQ(vtc_done_line(101, 99), "VTC done — 101 points (99 OK)");
    EXPECT_EQ(vtc_done_line(0, 0), "VTC done — 0 points (0 OK)");
}

// Under the plots the engine's summary is a line a sweep, each sweep's text
// as the engine gave it; a run without a sweep shows nothing.
TEST(VTCTexts, TheSummaryUnderThePlots) {
    // Hides the helper of the same name in this test. Its points hold just three keys, which is
    // enough for a summary, so the summary must not demand the others.
    const auto point = [](std::int64_t sweep, double vin, double vout) {
        return PointRecord{{"sweep", sweep}, {"vin_set", vin}, {"vout", vout}};
    };
    struct Case {
        std::vector<PointRecord> points;
        const char* shown;
    };
    // From (0, 1) to (2, 0) V_out is 1 - 0.5 Vin. It equals Vin at 2/3, hence V_M +0.6667 V, and
    // the slope of -0.50 is placed at the middle of the pair, +1.000 V. A single point cannot
    // cross. The last case shows that sweep 2 is called "back" just as sweep 1 is.
    const std::vector<Case> cases{
        {{}, ""},
        {{point(0, 0.0, 1.0)}, "VTC — up: V_M not crossed"},
        {{point(0, 0.0, 1.0), point(0, 2.0, 0.0)}, "VTC — up: V_M +0.6667 V, peak gain -0.50 at Vin +1.000 V"},
        {{point(0, 0.0, 1.0), point(0, 2.0, 0.0), point(1, 2.0, 0.0), point(1, 0.0, 1.0)},
         "VTC — up: V_M +0.6667 V, peak gain -0.50 at Vin +1.000 V;\n"
         "back: V_M +0.6667 V, peak gain -0.50 at Vin +1.000 V"},
        {{point(0, 0.0, 1.0), point(1, 0.0, 1.0), point(2, 0.0, 1.0)},
         "VTC — up: V_M not crossed;\nback: V_M not crossed;\nback: V_M not crossed"},
    };
    for (const auto& c : cases) {
        const VtcSummary summary = vtc_summary(c.points);
        EXPECT_EQ(vtc_summary_shown(summary).toStdString(), c.shown);
        // The same texts as the engine's one line, where it has one.
        if (summary.contains("text")) {
            EXPECT_EQ(vtc_summary_shown(summary).replace(QStringLiteral(";\n"), QStringLiteral("; ")).toStdString(),
                      summary["text"].get<std::string>());
        }
    }
}

TEST(VTCFiles, CsvByteForByte) {
    TempDir dir;
    const std::string path = dir.str("v.csv");
    // The second point has no V_out. Its three numbers become empty cells, so the row keeps the
    // ten columns of the header and the status does not slide to the left. Lines end in CR LF.
    save_csv(path, VTC_CSV_HEADER,
             vtc_csv_rows({point(0, 2.5, 2.3841), point(0, 2.55, std::nullopt, "MAXIT"), point(1, 0.0, 5.0)}));
    EXPECT_EQ(read_file(path),
              "Sweep,Vin_set [V],Vin_mon [V],Iin [A],Vout [V],I_resid [A],R_out [ohm],Status,Iterations,Search [ms]\r\n"
              "0,+2.500000E+00,+2.499870E+00,+1.203000E-04,+2.384100E+00,+3.100000E-12,+1.520000E+05,OK,7,84\r\n"
              "0,+2.550000E+00,+2.549870E+00,+1.203000E-04,,,,MAXIT,7,84\r\n"
              "1,+0.000000E+00,-1.300000E-04,+1.203000E-04,+5.000000E+00,+3.100000E-12,+1.520000E+05,OK,7,84\r\n");
    EXPECT_EQ(vtc_ok_count({point(0, 1, 1), point(0, 2, std::nullopt, "OPEN"), point(1, 2, 1)}), 2u);
}

// The tab's compact rows give back every point's own CSV row: each
// optional number present or missing, a present one not a number, the
// sweeps the row's bit holds and others, step counts and times at and past
// their cells' edges, and statuses past the run's 256th distinct one.
TEST(VTCFiles, ThePointsAsTheTabKeepsThemGiveTheirOwnCsvRows) {
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<VtcPoint> points;
    // Three bits give eight combinations of present and missing numbers, and each is tried with
    // four sweep numbers, 32 points in all.
    for (unsigned mask = 0; mask < 8; ++mask)
        for (std::int64_t sweep : {0, 1, 2, -1}) {
            VtcPoint p = vtc_point_of(point(sweep, 0.25 * mask, mask % 2 ? std::optional<double>(-0.0) : std::nullopt,
                                            mask % 2 ? "OK" : "MAXIT"));
            // Set after the conversion, so that combinations occur which a converted point record
            // would not give, such as a residual current without a V_out.
            p.has = static_cast<std::uint8_t>(mask);
            // Not-a-number together with its presence bit must survive as a present value. It must
            // not be taken for a missing one.
            p.i_resid = mask & VtcPoint::HAS_I_RESID ? nan : 0.0;
            p.r_out = 1e-300;
            points.push_back(p);
        }
    // 65535 and 4294967295 are the largest values of 16 and 32 unsigned bits and still fit. One
    // more, a negative number or the extremes of 64 bits do not; five of the seven pairs are of
    // that kind.
    const std::pair<std::int64_t, std::int64_t> counts_and_times[] = {
        {0, 0}, {65535, 4294967295}, {65536, 84}, {7, 4294967296}, {-1, 84}, {7, -1}, {big, -big - 1}};
    for (const auto& [n, ms] : counts_and_times) {
        VtcPoint p = vtc_point_of(point(1, 2.0, 1.0));
        p.iterations = n;
        p.ms = ms;
        points.push_back(p);
    }
    // 300 points with 280 different statuses. "MAXIT" and "OK" came earlier and take two of 256
    // places, so S0 to S253 fit and S254 to S279, 26 of them, do not. The last 20 points repeat S0
    // to S19, which are already in the table.
    for (int k = 0; k < 300; ++k) {
        VtcPoint p = vtc_point_of(point(0, 3.0 + k, std::nullopt));
        p.status = SharedText("S" + std::to_string(k % 280));
        points.push_back(p);
    }
    // Every point at its place's set-point, so that what the rows hold is
    // the rest of the point.
    const SweepVoltages plan = vtc_vin_plan("double", 0.0, 5.0, 0.01);
    // The plan holds 501 set-points each way, enough for the 339 points. A shorter one would make
    // the copy below read past its end.
    ASSERT_GE(plan.size(), points.size());
    for (std::size_t k = 0; k < points.size(); ++k) points[k].vin_set = plan[k];
    VtcRows rows;
    // The plan has to be in place before the first point is added, because each point is compared
    // with the set-point of its place as it arrives.
    rows.clear(plan);
    for (const auto& p : points) rows.push_back(p);
    ASSERT_EQ(rows.size(), points.size());
    std::size_t ok = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        // The rows are compared as CSV text and not field by field: a not-a-number is unequal to
        // itself, so a direct comparison would fail even for a perfect copy.
        EXPECT_EQ(csv_row_text(vtc_point_csv_row(rows[k])), csv_row_text(vtc_point_csv_row(points[k]))) << "point " << k;
        EXPECT_EQ(rows.drawn(k).key, points[k].vin_set);
        ok += points[k].status == "OK";
    }
    EXPECT_EQ(vtc_ok_count(rows), ok);
    // Whole: the 16 points of other sweeps, the 5 step counts or times past
    // their cells and the 26 statuses past the 256th; the rest in rows.
    EXPECT_EQ(rows.whole_count(), 16u + 5u + 26u);
}

// A row keeps no V_in_set: a point whose V_in_set is, bit for bit, the
// set-point of its place in the run is given its set-point back from the
// plan; any other is kept whole and reads back as it came. Each case is a
// point at the next place of one run (the return sweep included), then
// past the plan's end; a run without a plan keeps every point whole.
TEST(VTCFiles, ASetPointIsGivenBackFromThePlanOnlyWhereItIsThePlansOwn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<double(double planned)> vin_set;
        bool whole;
    };
    const auto planned = [](double v) { return v; };
    // Unlike planned, this ignores the plan and always gives the one fixed value, so a case can
    // put any voltage at any place.
    const auto vin = [](double x) { return [x](double) { return x; }; };
    // Compares rows, came and cases by index, so the three must be equally long. The ASSERT leaves
    // only this lambda when it fails; the calling test goes on.
    const auto check = [](const VtcRows& rows, const std::vector<VtcPoint>& came, const std::vector<Case>& cases) {
        ASSERT_EQ(rows.size(), came.size());
        for (std::size_t k = 0; k < came.size(); ++k) {
            SCOPED_TRACE(std::string(cases[k].what) + " at " + std::to_string(k));
            EXPECT_EQ((rows.row(k).bits & SearchCells::WHOLE) != 0, cases[k].whole);
            // Bits are compared because == would accept 0.0 for -0.0 and would reject a
            // not-a-number that came back unchanged.
            EXPECT_TRUE(same_bits(rows.drawn(k).key, came[k].vin_set)) << rows.drawn(k).key;
            EXPECT_TRUE(same_bits(rows[k].vin_set, came[k].vin_set)) << rows[k].vin_set;
            EXPECT_EQ(csv_row_text(vtc_point_csv_row(rows[k])), csv_row_text(vtc_point_csv_row(came[k])));
        }
    };
    auto run = [&](const SweepVoltages& plan, const std::vector<Case>& cases) {
        VtcRows rows;
        rows.clear(plan);
        std::vector<VtcPoint> came;
        for (std::size_t k = 0; k < cases.size(); ++k) {
            // Past the end of the plan there is nothing to read, so 0.0 stands in as the argument.
            // The cases there use vin and ignore it.
            const double at = k < plan.size() ? plan[k] : 0.0;
            // The first five places are the way out and the rest the return, which matches the
            // plan of ten set-points below. The V_out differs at each place, so rows that were
            // swapped would show in the CSV text.
            VtcPoint p = vtc_point_of(point(k < 5 ? 0 : 1, cases[k].vin_set(at), 2.0 + 0.1 * static_cast<double>(k)));
            came.push_back(p);
            rows.push_back(p);
        }
        check(rows, came, cases);
        // Every point built here has the status OK, so the count must include the points kept
        // whole as well as the others.
        EXPECT_EQ(rows.ok_count(), cases.size());
    };

    // 0, 0.25 ... 1 and back: ten set-points.
    const SweepVoltages plan = vtc_vin_plan("double", 0.0, 1.0, 0.25);
    ASSERT_EQ(plan.size(), 10u);
    // Places count on after a point that is kept whole: the one at index 1 does not match, yet
    // index 2 is still compared with the plan's 0.5. At index 4 the plan has 1.0, so 0.75 does not
    // match although it is a set-point elsewhere. At index 5 the plan repeats 1.0 as the start of
    // the return. The last two cases lie beyond the ten set-points.
    run(plan, {
                  {"the plan's", planned, false},
                  {"one ulp above", [](double v) { return std::nextafter(v, 2.0); }, true},
                  {"the plan's", planned, false},
                  {"not a number", vin(nan), true},
                  {"the set-point before", vin(0.75), true},
                  {"the return sweep's first, the same as the last out", planned, false},
                  {"the return sweep's", planned, false},
                  {"one ulp below", [](double v) { return std::nextafter(v, -2.0); }, true},
                  {"the return sweep's", planned, false},
                  {"-0.0 for the plan's 0.0", vin(-0.0), true},
                  {"past the plan", vin(0.0), true},
                  {"past the plan", vin(0.25), true},
              });
    // A set-point entered as -0.0 is the plan's own -0.0, and 0.0 is not it.
    const SweepVoltages minus_zero = vtc_vin_plan("double", -0.0, -0.0, 1.0);
    // Start and stop are equal, so each direction has a single set-point. signbit is needed next
    // because -0.0 == 0.0 is true.
    ASSERT_EQ(minus_zero.size(), 2u);
    ASSERT_TRUE(std::signbit(minus_zero[0]));
    run(minus_zero, {{"0.0 for the plan's -0.0", vin(0.0), true}, {"the plan's -0.0", planned, false}});
    // No plan (points handed over outside a run): every point whole.
    run(SweepVoltages(), {{"no plan", vin(0.0), true}, {"no plan", vin(0.5), true}});
    // A new run's plan replaces the last: its rows read its own set-points.
    VtcRows rows;
    rows.clear(plan);
    for (std::size_t k = 0; k < 3; ++k) rows.push_back(vtc_point_of(point(0, plan[k], 1.0)));
    // This plan runs 2.0, 1.5, 1.0 and shares none of its first three values with the old 0, 0.25,
    // 0.5, so a set-point read from the old plan would be noticed.
    const SweepVoltages next = vtc_vin_plan("single", 2.0, 1.0, 0.5);
    rows.clear(next);
    EXPECT_TRUE(rows.empty());
    std::vector<VtcPoint> came;
    for (std::size_t k = 0; k < next.size(); ++k) {
        came.push_back(vtc_point_of(point(0, next[k], 1.0)));
        rows.push_back(came.back());
    }
    // Only the label and the whole flag of these cases are used; the points were already built
    // above.
    check(rows, came, {{"the next run's", planned, false}, {"the next run's", planned, false},
                       {"the next run's", planned, false}});
}

TEST(VTCFiles, MetadataSectionsKeysAndNumberForms) {
    // Flattens the sections into one text, so a single comparison covers headings, order and
    // values. Strings are written without quotes and other values in their JSON form, which is how
    // the aborted flag reads as false.
    auto text = [](const MetaSections& sections) {
        std::string out;
        for (const auto& s : sections) {
            out += "## " + s.heading + "\n";
            for (const auto& [k, v] : s.items) out += "- **" + k + "**: " + (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
        }
        return out;
    };
    const std::vector<PointRecord> pts{point(0, 0, 5.0), point(0, 0.05, std::nullopt, "OPEN")};
    // Pins a different number form per kind: voltages keep their decimal as in 0.0, whole
    // milliseconds lose it as in 0 ms, and compliances have three decimals in the exponent form
    // while ranges have none. One of the two points is OK.
    EXPECT_EQ(text(vtc_metadata_sections(record(), std::string("VTC — up: V_M +2.4870 V"), false, pts)),
              "## Measurement\n- **Module**: VTC (V_out at 0 A)\n- **Input**: Ch. A (channel 1)\n"
              "- **Output sense**: Ch. B (channel 2)\n- **Sweep type**: single\n- **V_in**: 0.0 → 5.0 V, step 0.05 V\n"
              "- **Search rails**: 0.0 … 5.0 V\n- **Settle/point**: 0 ms\n- **Wait before sweep**: 500 ms\n"
              "- **VDD**: external supply (not recorded by the Tamso)\n"
              "## Sense\n- **Sense compliance**: ±1.000E-05 A\n- **Sense range**: 1E-05 A\n"
              "- **Input compliance**: ±1.000E-03 A\n- **Input range**: AUTO\n- **NPLC**: 1.0\n"
              "- **ADC autozero**: on\n- **Method**: firmware :MEAS:VSEN? (0 A tracking, docs/VSENSE_STUDY.md)\n"
              "## Result\n- **Summary**: VTC — up: V_M +2.4870 V\n"
              "## Points\n- **Total collected**: 2\n- **OK**: 1\n- **aborted**: false\n");
    // The reverse of the first case: a numeric input range in place of AUTO, autozero off, a
    // fractional settle time, no summary and an aborted run with one extra item.
    const auto other = vtc_metadata_sections(
        record(R"({"sweep_type": "double", "vin_start": -2.0, "vin_stop": 2.5, "vin_step": 1e-05, "v_lo": -1.0,
                   "v_hi": 2.0, "sense_range": 1e-06, "input_range": 0.01, "input_compliance": 0.0005,
                   "nplc": 0.1, "autozero": false, "settle_ms": 2.5})"),
        std::nullopt, true, pts, MetaItems{{"ended by", "TimeoutError: no answer"}});
    const std::string t = text(other);
    // Each fragment is searched for by itself, with its line end so that a longer value cannot
    // match. The last one spans two lines, which pins the extra item directly behind the aborted
    // flag.
    for (const char* want : {"- **Sweep type**: double\n", "- **V_in**: -2.0 → 2.5 V, step 1e-05 V\n",
                             "- **Search rails**: -1.0 … 2.0 V\n", "- **Settle/point**: 2.5 ms\n",
                             "- **Sense range**: 1E-06 A\n", "- **Input range**: 1E-02 A\n",
                             "- **Input compliance**: ±5.000E-04 A\n", "- **NPLC**: 0.1\n", "- **ADC autozero**: off\n",
                             "## Result\n- **Summary**: —\n",
                             "- **aborted**: true\n- **ended by**: TimeoutError: no answer\n"})
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
    // A default-built summary string must give the same dash as no summary.
    EXPECT_NE(text(vtc_metadata_sections(record(), std::string(), false, pts)).find("- **Summary**: —\n"),
              std::string::npos);
}

// ---- Curves -------------------------------------------------------------------------------

std::vector<double> keys_of(QCPCurve* c) {
    // Reads the V_in positions back from the plotted curve itself, in drawing order, so the tests
    // check what is shown and not the tab's own list.
    std::vector<double> out;
    for (const CurvePoint& p : curve_points(c)) out.push_back(p.key);
    return out;
}
// The matching heights: V_out for the curves in _items and the slope for those in _gain_items.
std::vector<double> values_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& p : curve_points(c)) out.push_back(p.value);
    return out;
}

TEST_F(VTCTabTest, CurvesFollowThePointsOnePairPerSweep) {
    tab->_on_point(point(0, 0.0, 5.0));
    ASSERT_EQ(tab->_items.size(), 1u);
    EXPECT_EQ(tab->_items.at(0)->name(), "up");
    EXPECT_EQ(tab->_items.at(0)->pen().color(), QColor(QString::fromLatin1(CURVE_COLORS[0])));
    EXPECT_EQ(tab->_items.at(0)->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    // The gain curve is created together with the V_out curve but stays empty, because a slope
    // needs two drawn points.
    EXPECT_TRUE(keys_of(tab->_gain_items.at(0)).empty());
    // A point without V_out is kept, not drawn: its neighbours are joined.
    tab->_on_point(point(0, 0.5, std::nullopt, "MAXIT"));
    // The slope is taken from the last drawn point and not from the one without V_out: from (0, 5)
    // to (1, 4) it is -1, placed at 0.5. The step after the repeated V_in runs from (1, 3) to (2,
    // 1), giving -2 at 1.5.
    tab->_on_point(point(0, 1.0, 4.0));
    tab->_on_point(point(0, 1.0, 3.0));  // the same V_in again: gain 0
    tab->_on_point(point(0, 2.0, 1.0));
    EXPECT_EQ(keys_of(tab->_items.at(0)), (std::vector<double>{0.0, 1.0, 1.0, 2.0}));
    EXPECT_EQ(values_of(tab->_items.at(0)), (std::vector<double>{5.0, 4.0, 3.0, 1.0}));
    EXPECT_EQ(keys_of(tab->_gain_items.at(0)), (std::vector<double>{0.5, 1.0, 1.5}));
    EXPECT_EQ(values_of(tab->_gain_items.at(0)), (std::vector<double>{-1.0, 0.0, -2.0}));
    // The return sweep in the next colour; a sweep with no V_out has no curve.
    tab->_on_point(point(1, 2.0, 1.5));
    ASSERT_EQ(tab->_items.size(), 2u);
    EXPECT_EQ(tab->_gain_items.at(1)->name(), "back");
    EXPECT_EQ(tab->_gain_items.at(1)->pen().color(), QColor(QString::fromLatin1(CURVE_COLORS[1])));
    tab->_on_point(point(2, 2.0, std::nullopt, "OPEN"));
    EXPECT_EQ(tab->_items.size(), 2u);
    // Five points of sweep 0 and one each of sweeps 1 and 2: a point that is not drawn still
    // belongs to the run. Of sweep 0, four have a V_out and are drawn.
    EXPECT_EQ(tab->_collected.size(), 7u);
    EXPECT_EQ(tab->_drawn.at(0).size(), 4u);
    // A long sweep keeps its markers up to the bound, then is a line alone.
    for (int k = 0; k < VTC_MARKERS_MAX - 5; ++k) tab->_on_point(point(1, 2.0 - 1e-3 * k, 1.0));
    EXPECT_EQ(tab->_drawn.at(1).size(), static_cast<std::size_t>(VTC_MARKERS_MAX) - 4);
    EXPECT_EQ(tab->_items.at(1)->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    tab->_on_point(point(1, 0.0, 1.0));
    tab->_on_point(point(1, 0.0, 1.0));
    tab->_on_point(point(1, 0.0, 1.0));
    tab->_on_point(point(1, 0.0, 1.0));
    EXPECT_EQ(tab->_drawn.at(1).size(), static_cast<std::size_t>(VTC_MARKERS_MAX));
    EXPECT_EQ(tab->_items.at(1)->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    // The first point beyond the bound removes the markers. Sweep 0 keeps its own, so the count is
    // per curve and not for the whole plot.
    tab->_on_point(point(1, 0.0, 1.0));
    EXPECT_EQ(tab->_items.at(1)->scatterStyle().shape(), QCPScatterStyle::ssNone);
    EXPECT_EQ(tab->_items.at(0)->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    // Only the markers go. Every point stays on the line, including the one that crossed the
    // bound.
    EXPECT_EQ(curve_size(tab->_items.at(1)), VTC_MARKERS_MAX + 1u);
}

}  // namespace
