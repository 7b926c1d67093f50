// The FET transfer tab without the window: the page and the names the
// remote runner writes, the drain-bias input and its preview, the
// parameters and their refusals, the texts and files it writes, and how its
// curves follow the points that arrive.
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
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_fet_transfer.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Shared ending of the refusal for a drain-bias range of more than 201 steps. The text before it
// ends in the number, as in "gives 301 steps, over the 201", so the tail has to begin with a
// space.
const char* const RANGE_TAIL = " limit. Each step is a whole sweep of the other axis -- widen the step or narrow the span.";
// Shared ending of the low-limit warning. It follows the name and value of one limit, as in "Drain
// compliance=0.0005 A", so three low limits give three separate lines with the same ending.
const char* const LOW_CC_TAIL =
    " is below ~0.001 A; on this board the 400Ω effective shunt is noise-limited there, so the clamp may be "
    "inaccurate/unstable";

// One call to the panel's append function, with its colour kept so that warnings can be told from
// other lines.
struct LogLine {
    std::string text;
    std::string colour;
};

// A tab with its log captured, a temporary settings store and save folder.
class TransferTabTest : public ::testing::Test {
protected:
    // The order matters here. The application object must exist before any widget is made, and the
    // folder override and the log hook are in place before the tab is built, so that its
    // construction already sees both.
    void SetUp() override {
        app();
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // The hook stores a copy of each line and then passes it on to the append function it
        // stands in front of, so the panel still receives what it would without the test.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<FETTransferTab>(panel.get());
        // Replaces the default save folder, so a test that needs the default text has to build a
        // tab of its own.
        tab->le_dir->setText(dir.qstr("out"));
    }
    void TearDown() override {
        // The tab was given a raw pointer to the panel, so it is destroyed while the panel still
        // lives. It also goes before the folder override is lifted.
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }
    // Keeps the order of logging, so an expected vector checks the sequence of the lines as well
    // as their texts.
    std::vector<std::string> lines_in(const std::string& colour) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.colour == colour) out.push_back(l.text);
        return out;
    }

    // Members are built from top to bottom and destroyed in reverse, so the temporary store is in
    // force before SetUp builds a tab and stays until the tab and the panel are gone.
    ScopedSettings store;
    TempDir dir;
    // Declared above the panel because the hook inside the panel writes to it, so it has to
    // outlive the panel.
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<FETTransferTab> tab;
};

// The title is expected in the top left cell of the plot's layout. If the cell holds something
// other than a text element the result is an empty string, which fails the comparison instead of
// crashing.
QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

// Returns what the curve currently draws, in point order. On a logarithmic plot these are the
// folded and floored values, not the measured ones.
std::vector<double> values_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& pt : curve_points(c)) out.push_back(pt.value);
    return out;
}
std::vector<double> keys_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& pt : curve_points(c)) out.push_back(pt.key);
    return out;
}

// Detects the mark for a value out of bounds by looking for the guard's background colour in the
// field's own style sheet.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// ---- The page -----------------------------------------------------------------------------

// Every field the remote runner writes, by the name it writes it under, with
// the kind it expects and the form's default.
TEST_F(TransferTabTest, EveryNameTheRemoteRunnerWritesIsFoundWithItsDefault) {
    // A second tab is needed because SetUp has already overwritten the save folder of the first.
    FETTransferTab fresh(panel.get());
    struct Text {
        const char* name;
        QString text;
        // True for a field whose maximum width is 80 pixels or less. Both outcomes are checked, so
        // a wide field that becomes narrow fails too.
        bool narrow;
    };
    // These are compared as texts, not as numbers: "1E-2" would not match "0.01", although both
    // collect to the same limit.
    const std::vector<Text> texts{
        {"le_vgs_start", "0", true},      {"le_vgs_stop", "5", true},        {"le_vgs_step", "0.1", true},
        {"le_vds", "1.0", false},         {"le_vds_start", "0.5", true},     {"le_vds_stop", "2.0", true},
        {"le_vds_step", "0.5", true},     {"le_wait", "500", true},          {"le_settle", "0", true},
        {"le_drain_cc", "1E-2", true},    {"le_drain_cc_neg", "1E-2", true}, {"le_gate_cc", "1E-2", true},
        {"le_gate_cc_neg", "1E-2", true}, {"le_name", "fet_transfer", false},
    };
    for (const auto& t : texts) {
        // The lookup goes by object name, so renaming a widget's object breaks it even when the
        // member keeps its name. The assertion stops the test before a null pointer is used.
        auto* le = fresh.findChild<QLineEdit*>(QString::fromLatin1(t.name));
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text(), t.text) << t.name;
        EXPECT_EQ(le->maximumWidth() <= 80, t.narrow) << t.name;
    }
    EXPECT_EQ(fresh.findChild<QLineEdit*>("le_dir")->text().toStdString(), (dir.path() / "data").string());
    // Without drivers the whole group is disabled, so isEnabled would be false whatever the box
    // says. Asking relative to the group leaves out the group's state and shows that the unticked
    // box disables the field.
    EXPECT_FALSE(fresh.le_drain_cc_neg->isEnabledTo(fresh.gb_sense));
    EXPECT_FALSE(fresh.le_gate_cc_neg->isEnabledTo(fresh.gb_sense));

    for (const char* name : {"cb_drain", "cb_gate"}) {
        auto* cb = fresh.findChild<QComboBox*>(name);
        ASSERT_NE(cb, nullptr) << name;
        ASSERT_EQ(cb->count(), 2);
        EXPECT_EQ(cb->itemText(0), "Ch. A");
        EXPECT_EQ(cb->itemText(1), "Ch. B");
    }
    // The index plus one is the channel number in the collected parameters, so these defaults mean
    // drain on channel 1 and gate on channel 2.
    EXPECT_EQ(fresh.cb_drain->currentIndex(), 0);
    EXPECT_EQ(fresh.cb_gate->currentIndex(), 1);
    auto* range = fresh.findChild<QComboBox*>("cb_range");
    ASSERT_NE(range, nullptr);
    const QStringList ranges{"AUTO", "10 mA", "1 mA", QString::fromUtf8("10 µA"), QString::fromUtf8("1 µA")};
    // The order of the entries is part of the contract: the parameters map index 0 to null, 1 to
    // 0.01 A, 2 to 0.001 A, 3 to 1e-05 A and 4 to 1e-06 A. The count is asserted first so that the
    // loop stays inside both lists.
    ASSERT_EQ(range->count(), ranges.size());
    for (int k = 0; k < ranges.size(); ++k) EXPECT_EQ(range->itemText(k), ranges[k]);
    EXPECT_EQ(range->currentIndex(), 0);

    struct Box {
        const char* name;
        QString text;
        bool on;
    };
    const std::vector<Box> boxes{
        {"cb_x_vset", "Plot X axis: Vgs_set (commanded)", true},
        {"cb_drain_asym", QString::fromUtf8("Drain − limit:"), false},
        {"cb_gate_asym", QString::fromUtf8("Gate − limit:"), false},
        {"cb_autosave", "Auto-save on completion", true},
        {"cb_log_id", "Log |Ids|", true},
        {"cb_log_ig", "Log |Igs|", false},
    };
    for (const auto& b : boxes) {
        auto* cb = fresh.findChild<QCheckBox*>(b.name);
        ASSERT_NE(cb, nullptr) << b.name;
        EXPECT_EQ(cb->text(), b.text) << b.name;
        EXPECT_EQ(cb->isChecked(), b.on) << b.name;
    }
    const std::vector<Box> radios{{"rb_single", "Single", true},
                                  {"rb_double", "Double (hysteresis)", false},
                                  {"rb_vds_list", "List", true},
                                  {"rb_vds_range", "Start / stop / step", false}};
    for (const auto& r : radios) {
        auto* rb = fresh.findChild<QRadioButton*>(r.name);
        ASSERT_NE(rb, nullptr) << r.name;
        EXPECT_EQ(rb->text(), r.text) << r.name;
        EXPECT_EQ(rb->isChecked(), r.on) << r.name;
    }
    // Each pair of radio buttons excludes only its own partner.
    fresh.rb_double->setChecked(true);
    // Ticking the second sweep button has to clear the first one and leave the bias pair alone. If
    // all four shared one exclusive group, the list button would be cleared here as well.
    EXPECT_FALSE(fresh.rb_single->isChecked());
    EXPECT_TRUE(fresh.rb_vds_list->isChecked());

    for (const char* name : {"gb_ch", "gb_gate", "gb_drain", "gb_sense", "gb_save"})
        EXPECT_NE(fresh.findChild<QGroupBox*>(name), nullptr) << name;
    for (const char* name : {"btn_run", "btn_abort", "btn_browse"})
        EXPECT_NE(fresh.findChild<QPushButton*>(name), nullptr) << name;
    for (const char* name : {"lbl_status", "lbl_vds_preview", "lbl_vds_list", "lbl_vds_start", "lbl_vds_start_u",
                             "lbl_vds_stop", "lbl_vds_stop_u", "lbl_vds_step", "lbl_vds_step_u"})
        EXPECT_NE(fresh.findChild<QLabel*>(name), nullptr) << name;
    EXPECT_NE(fresh.findChild<QProgressBar*>("progress"), nullptr);
    for (const char* name : {"plot_id", "plot_ig"}) EXPECT_NE(fresh.findChild<QCustomPlot*>(name), nullptr) << name;
    // The sampling controls answer the calls the runner makes by name.
    auto* sampling = fresh.findChild<SamplingControls*>("sampling");
    // From here the control is changed through its own methods and read back through
    // _collect_params, which shows that the object found by name is the one the parameters are
    // taken from.
    ASSERT_NE(sampling, nullptr);
    EXPECT_EQ(sampling->nplc(), 1.0);
    EXPECT_TRUE(sampling->autozero());
    sampling->set_nplc(10);
    sampling->set_autozero(false);
    EXPECT_EQ(fresh._collect_params()["nplc"], 10.0);
    EXPECT_EQ(fresh._collect_params()["autozero"], false);
    EXPECT_EQ(fresh.lbl_status->text(), "Idle");
    // The preview also shows whole refusal sentences, which are far longer than a list of biases,
    // so the label has to wrap.
    EXPECT_TRUE(fresh.lbl_vds_preview->wordWrap());
}

// Two layers of enabling are at work: the page as a whole follows the drivers and set_enabled,
// while single fields follow their box or radio button. The test switches the outer layer off and
// on and checks that the inner one comes back as it was.
TEST_F(TransferTabTest, FormStatesFollowTheDriversAndKeepTheirOwnStates) {
    // Expects the five groups and the run button to share one state. Abort is expected off in both
    // states, because no measurement runs in this test.
    auto page = [&](bool enabled) {
        for (QWidget* w : {(QWidget*)tab->gb_ch, (QWidget*)tab->gb_gate, (QWidget*)tab->gb_drain,
                           (QWidget*)tab->gb_sense, (QWidget*)tab->gb_save, (QWidget*)tab->btn_run})
            EXPECT_EQ(w->isEnabled(), enabled) << w->objectName().toStdString();
        EXPECT_FALSE(tab->btn_abort->isEnabled());
        // The log switches are usable whatever the state.
        EXPECT_TRUE(tab->cb_log_id->isEnabled());
        EXPECT_TRUE(tab->cb_log_ig->isEnabled());
    };
    // A widget's state relative to its parent can be read even while the page is disabled, when
    // isEnabled would be false for all of them.
    auto own = [&](QWidget* w) { return w->isEnabledTo(w->parentWidget()); };
    const std::vector<QWidget*> range_widgets{tab->lbl_vds_start, tab->le_vds_start, tab->lbl_vds_start_u,
                                              tab->lbl_vds_stop,  tab->le_vds_stop,  tab->lbl_vds_stop_u,
                                              tab->lbl_vds_step,  tab->le_vds_step,  tab->lbl_vds_step_u};
    // Checks that exactly one of the two bias inputs is enabled, labels and units included.
    auto list_mode = [&](bool list) {
        EXPECT_EQ(own(tab->lbl_vds_list), list);
        EXPECT_EQ(own(tab->le_vds), list);
        for (QWidget* w : range_widgets) EXPECT_EQ(own(w), !list) << w->objectName().toStdString();
    };
    page(false);
    list_mode(true);

    sim::SimInstrument sim;
    auto session = std::make_shared<TamsoSession>(sim.port());
    auto d1 = std::make_shared<DriverVSMU>(session, 1);
    auto d2 = std::make_shared<DriverVSMU>(session, 2);
    struct Case {
        ChannelDrivers drivers;
        bool enabled;
    };
    // In these cases the page is enabled exactly when the first driver is present; a second driver
    // alone does not enable it. The pair with both drivers stands last so that the steps below
    // start from an enabled page.
    const std::vector<Case> cases{{{d1, nullptr}, true}, {{nullptr, d2}, false}, {{nullptr, nullptr}, false},
                                  {{d1, d2}, true}};
    for (const auto& c : cases) {
        tab->set_drivers(c.drivers);
        page(c.enabled);
    }
    tab->cb_drain_asym->setChecked(true);
    EXPECT_TRUE(tab->le_drain_cc_neg->isEnabled());
    tab->le_gate_cc_neg->setText("5e-3");
    tab->cb_gate_asym->setChecked(true);
    EXPECT_TRUE(tab->le_gate_cc_neg->isEnabled());
    tab->cb_gate_asym->setChecked(false);
    EXPECT_FALSE(tab->le_gate_cc_neg->isEnabled());
    // Unticking the box disables the field but keeps what was typed, so ticking it again brings
    // the same limit back.
    EXPECT_EQ(tab->le_gate_cc_neg->text(), "5e-3");
    tab->rb_vds_range->setChecked(true);
    list_mode(false);
    tab->set_enabled(false);
    page(false);
    // Enabling the page must not enable every child. The range fields and the drain's negative
    // limit come back enabled, while the list field and the gate's negative limit stay disabled,
    // as they were before.
    tab->set_enabled(true);
    page(true);
    list_mode(false);
    EXPECT_TRUE(tab->le_drain_cc_neg->isEnabled());
    EXPECT_FALSE(tab->le_gate_cc_neg->isEnabled());
    tab->rb_vds_list->setChecked(true);  // as the remote runner selects it
    list_mode(true);
    // Closed while the simulated instrument still exists, since that object is local and ends with
    // this function.
    session->close();
}

TEST_F(TransferTabTest, GuardsRefuseLettersInfinityAndNotANumberInEveryGuardedField) {
    const std::vector<const char*> guarded{"le_vgs_start", "le_vgs_stop",  "le_vgs_step",     "le_vds_start",
                                           "le_vds_stop",  "le_vds_step",  "le_drain_cc",     "le_gate_cc",
                                           "le_drain_cc_neg", "le_gate_cc_neg", "le_wait", "le_settle"};
    // A disabled field takes no typed keys, and this tab has no drivers, so the page is enabled by
    // hand. The range button and both negative-limit boxes are set for the same reason.
    tab->set_enabled(true);
    tab->rb_vds_range->setChecked(true);
    tab->cb_drain_asym->setChecked(true);
    tab->cb_gate_asym->setChecked(true);
    tab->show();
    struct Typed {
        const char* typed;
        const char* kept;
    };
    // The guard works on each key stroke, so what it accepts stays: "1x" leaves "1", and "-Inf"
    // leaves "-" because the sign may begin a negative number.
    const std::vector<Typed> refused{{"abc", ""}, {"inf", ""}, {"nan", ""}, {"1x", "1"}, {"-Inf", "-"}, {"NaN", ""}};
    for (const char* name : guarded) {
        auto* le = tab->findChild<QLineEdit*>(name);
        ASSERT_NE(le, nullptr) << name;
        for (const auto& t : refused) {
            le->clear();
            le->setFocus();
            QTest::keyClicks(le, QString::fromUtf8(t.typed));
            // Steps, current limits and times have no negative range, so their fields drop the
            // minus sign itself. The gate and drain voltages at start and stop keep it.
            const bool signless = std::string(name).find("step") != std::string::npos ||
                                  std::string(name).find("cc") != std::string::npos ||
                                  std::string(name) == "le_wait" || std::string(name) == "le_settle";
            // A field bounded at 0 refuses the sign too.
            const std::string kept = signless && std::string(t.kept) == "-" ? "" : t.kept;
            EXPECT_EQ(le->text().toStdString(), kept) << name << " typed " << t.typed;
        }
        le->clear();
        // Typing this passes through "1e" and "1e-", which are not yet numbers. The guard has to
        // let such beginnings stand, or no exponent could be entered by hand.
        QTest::keyClicks(le, "1e-3");
        EXPECT_EQ(le->text(), "1e-3") << name;
        EXPECT_FALSE(tinted(le)) << name;
    }
    struct Bound {
        const char* field;
        const char* typed;
        bool tint;
    };
    // A number out of bounds is not refused while typing; it stays and the field is tinted. The
    // bounds belong to the accepted range: -80 V, a step of 160 V (the full span from -80 to 80),
    // 0.025 A and 600000 ms are not tinted, while 81, 161, 0.03 and 600001 are.
    const std::vector<Bound> bounds{
        {"le_vgs_start", "-80", false}, {"le_vgs_stop", "81", true},   {"le_vgs_step", "160", false},
        {"le_vgs_step", "161", true},   {"le_vds_start", "90", true},  {"le_vds_step", "170", true},
        {"le_drain_cc", "0.025", false}, {"le_gate_cc", "0.03", true}, {"le_drain_cc_neg", "0.03", true},
        {"le_wait", "600000", false},   {"le_settle", "600001", true},
    };
    for (const auto& b : bounds) {
        auto* le = tab->findChild<QLineEdit*>(b.field);
        le->clear();
        QTest::keyClicks(le, b.typed);
        // The full text must still be there, since a guard that cut the number short could leave a
        // different value that looks valid.
        EXPECT_EQ(le->text().toStdString(), b.typed) << b.field;
        EXPECT_EQ(tinted(le), b.tint) << b.field << " " << b.typed;
    }
    // The list takes commas; the save fields take any text.
    tab->rb_vds_list->setChecked(true);
    struct Free {
        QLineEdit* le;
        const char* typed;
    };
    // The bias list is not filtered by key, so even "abc inf nan" stays in it untinted. Its errors
    // appear in the preview and in the refusal from _collect_params instead.
    for (const Free& f : {Free{tab->le_vds, "0.5, 1,-2,,3"}, Free{tab->le_vds, "abc inf nan"},
                          Free{tab->le_dir, "abc inf-n"}, Free{tab->le_name, "nan, run 2"}}) {
        f.le->clear();
        f.le->setFocus();
        QTest::keyClicks(f.le, f.typed);
        EXPECT_EQ(f.le->text().toStdString(), f.typed);
        EXPECT_FALSE(tinted(f.le));
    }
    // The tint must not appear on a page nobody has touched, so every default has to lie within
    // its own field's bounds.
    FETTransferTab fresh(panel.get());
    for (auto* le : fresh.findChildren<QLineEdit*>()) EXPECT_FALSE(tinted(le)) << le->objectName().toStdString();
}

TEST_F(TransferTabTest, PlotsOpenLogAndLinearAndRememberTheChoice) {
    EXPECT_TRUE(tab->axis_id->log());
    EXPECT_FALSE(tab->axis_ig->log());
    EXPECT_EQ(title_of(tab->plot_id), "|Ids| vs Vgs, color = Vds (log)");
    EXPECT_EQ(title_of(tab->plot_ig), "Igs vs Vgs, color = Vds (linear)");
    EXPECT_EQ(tab->plot_id->yAxis->label(), "|Ids| (A)");
    EXPECT_EQ(tab->plot_ig->yAxis->label(), "Igs (A)");
    EXPECT_EQ(tab->plot_id->yAxis->scaleType(), QCPAxis::stLogarithmic);
    EXPECT_EQ(tab->plot_ig->yAxis->scaleType(), QCPAxis::stLinear);
    for (QCustomPlot* pw : {tab->plot_id, tab->plot_ig}) {
        EXPECT_EQ(pw->xAxis->label(), "Vgs (V)");
        EXPECT_FALSE(pw->legend->visible());
        EXPECT_TRUE(pw->xAxis->grid()->visible());
        EXPECT_TRUE(pw->yAxis->grid()->visible());
    }
    EXPECT_EQ(tab->cb_log_id, tab->axis_id->checkbox.data());
    EXPECT_EQ(tab->cb_log_ig, tab->axis_ig->checkbox.data());
    // Opening the page writes nothing to the store. A key appears after a user's choice, so a plot
    // that was not touched keeps following its default.
    EXPECT_FALSE(_settings()->contains("plot_axis/transfer.ids"));
    tab->cb_log_id->click();
    tab->cb_log_ig->click();
    // A new tab on the same store stands for the next start of the program. Both boxes now show
    // the opposite of their defaults, so the values can only come from the store.
    FETTransferTab next(panel.get());
    EXPECT_FALSE(next.cb_log_id->isChecked());
    EXPECT_TRUE(next.cb_log_ig->isChecked());

    // Each plot reads its own stored choice; a missing key gives the plot's default.
    struct Case {
        // No value means that the key is left out of the store, which is different from storing
        // false.
        std::optional<QVariant> ids, igs;
        bool ids_log, igs_log;
    };
    // Stored texts are read as switches whatever their case and surrounding blanks: " Yes " and
    // "TRUE" mean on, "no" means off. The last case turns both defaults round, so a text that was
    // not understood would show up there.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, true, false},
        {QVariant(false), std::nullopt, false, false},
        {std::nullopt, QVariant(true), true, true},
        {QVariant(QStringLiteral(" Yes ")), QVariant(QStringLiteral("0")), true, false},
        {QVariant(QStringLiteral("no")), QVariant(QStringLiteral("TRUE")), false, true},
    };
    for (const auto& c : cases) {
        {
            // The inner block ends the settings handle before the tab is built, so the tab reads
            // finished writes. Removing the group first clears the keys of the case before, which
            // a case without values depends on.
            auto s = _settings();
            s->remove("plot_axis");
            if (c.ids) s->setValue("plot_axis/transfer.ids", *c.ids);
            if (c.igs) s->setValue("plot_axis/transfer.igs", *c.igs);
        }
        FETTransferTab t(panel.get());
        EXPECT_EQ(t.axis_id->log(), c.ids_log);
        EXPECT_EQ(t.axis_ig->log(), c.igs_log);
        EXPECT_EQ(t.plot_id->yAxis->scaleType(), c.ids_log ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
    }
}

// ---- Drain biases -------------------------------------------------------------------------

TEST_F(TransferTabTest, PreviewShowsTheBiasesOrWhyThereAreNone) {
    const std::string gray = "color: gray;";
    const std::string warn = "color: #c60;";
    struct Case {
        const char* what;
        bool range;
        // A null pointer leaves the field at its default of 1.0.
        const char* list;  // none: as built
        const char* start;
        const char* stop;
        const char* step;
        // Up to six biases are written out in full. From seven on, the text has the first four, an
        // ellipsis and the last, while the count in front still gives the full number.
        std::string preview;
        std::string style;
    };
    // The stop value is part of every accepted range. From 0 to 1 by 0.3 the steps end at 0.9, so
    // 1 is added as a fifth value; from 0 to 1.002 by 0.5 the value 1.0 lies so near the stop that
    // it is replaced by it, giving three. The count is span over step plus one: 2/0.01 + 1 = 201
    // passes and 3/0.01 + 1 = 301 does not. With a step of 1e-9 the count is 160000000001, a list
    // far too long to build before refusing it.
    const std::vector<Case> cases{
        {"list as built", false, nullptr, "0.5", "2.0", "0.5", "1 step(s): 1 V", gray},
        {"range as built", true, nullptr, "0.5", "2.0", "0.5", "4 step(s): 0.5, 1, 1.5, 2 V", gray},
        {"stop appended", true, nullptr, "0", "1", "0.3", "5 step(s): 0, 0.3, 0.6, 0.9, 1 V", gray},
        {"last replaced by the stop", true, nullptr, "0", "1.002", "0.5", "3 step(s): 0, 0.5, 1.002 V", gray},
        {"downwards", true, nullptr, "2", "0.5", "0.5", "4 step(s): 2, 1.5, 1, 0.5 V", gray},
        {"one value", true, nullptr, "1", "1", "0.5", "1 step(s): 1 V", gray},
        {"the most", true, nullptr, "0", "2", "0.01", "201 step(s): 0, 0.01, 0.02, 0.03, … , 2 V", gray},
        {"the full span at the most", true, nullptr, "80", "-80", "0.8", "201 step(s): 80, 79.2, 78.4, 77.6, … , -80 V",
         gray},
        {"too many", true, nullptr, "0", "3", "0.01", std::string("⚠ Vds start/stop/step gives 301 steps, over the 201") + RANGE_TAIL,
         warn},
        {"the full span at the default step", true, nullptr, "80", "-80", "0.5",
         std::string("⚠ Vds start/stop/step gives 321 steps, over the 201") + RANGE_TAIL, warn},
        {"a step tiny against the span", true, nullptr, "-80", "80", "1e-9",
         std::string("⚠ Vds start/stop/step gives 160000000001 steps, over the 201") + RANGE_TAIL, warn},
        {"zero step", true, nullptr, "0", "1", "0", "⚠ Vds step=0 V must be positive", warn},
        {"start too low", true, nullptr, "-90", "1", "0.5", "⚠ Vds start=-90 V is below the minimum -80 V", warn},
        {"six shown whole", false, "0, 1, 2, 3, 4, 5", "x", "", "0", "6 step(s): 0, 1, 2, 3, 4, 5 V", gray},
        {"seven shortened", false, "0, 1, 2, 3, 4, 5, 6", "x", "", "0", "7 step(s): 0, 1, 2, 3, … , 6 V", gray},
        {"empty pieces dropped", false, "1, ,2,", "0.5", "2.0", "0.5", "2 step(s): 1, 2 V", gray},
        {"repeats kept", false, "3, 1, 3", "0.5", "2.0", "0.5", "3 step(s): 3, 1, 3 V", gray},
        {"nothing in it", false, " , ", "0.5", "2.0", "0.5", "⚠ Vds values is empty", warn},
        {"a bad entry", false, "1, x", "0.5", "2.0", "0.5", "⚠ Vds values value 2: 'x' is not a number", warn},
        {"no comma", false, "1 2", "0.5", "2.0", "0.5", "⚠ Vds values value 1: '1 2' is not a number", warn},
        {"over the limit", false, "80.5", "0.5", "2.0", "0.5", "⚠ Vds values value 1=80.5 V is above the maximum 80 V",
         warn},
        {"range with a bad list", true, "abc", "0.5", "2.0", "0.5", "4 step(s): 0.5, 1, 1.5, 2 V", gray},
    };
    for (const auto& c : cases) {
        FETTransferTab t(panel.get());
        t.le_vds_start->setText(c.start);
        t.le_vds_stop->setText(c.stop);
        t.le_vds_step->setText(c.step);
        if (c.list) t.le_vds->setText(c.list);
        // The mode is chosen after the texts are in, so the preview has to refresh on a change of
        // mode as well as on a change of text. Both buttons are set explicitly to the wanted
        // state.
        t.rb_vds_range->setChecked(c.range);
        t.rb_vds_list->setChecked(!c.range);
        EXPECT_EQ(t.lbl_vds_preview->text().toStdString(), c.preview) << c.what;
        EXPECT_EQ(t.lbl_vds_preview->styleSheet().toStdString(), c.style) << c.what;
        // The run takes the list the preview shows, or refuses with its message.
        if (c.style == gray) {
            // stoul reads the leading digits and stops at the blank, so "201 step(s): ..." gives
            // 201. This compares the full list with the count even where the preview shortens it.
            EXPECT_EQ(static_cast<std::size_t>(std::stoul(c.preview)), t._vds_values().size()) << c.what;
        } else {
            try {
                // Reaching the line after this call means the parameters were accepted although
                // the preview had warned, and that is a failure too.
                t._collect_params();
                ADD_FAILURE() << "accepted: " << c.what;
            } catch (const ValueError& e) {
                // The preview is the refusal with a warning sign in front. Changing the wording in
                // one place alone breaks this comparison.
                EXPECT_EQ("⚠ " + std::string(e.what()), c.preview) << c.what;
            }
        }
    }
    // A list of 300 values is accepted: the limit is the range's only.
    std::string many;
    // The remainder keeps each value between 0 and 79, inside the limit of 80 V, so the length of
    // the list is the one thing under test.
    for (int k = 0; k < 300; ++k) many += (k ? "," : "") + std::to_string(k % 80);
    tab->le_vds->setText(QString::fromStdString(many));
    EXPECT_EQ(tab->_vds_values().size(), 300u);
    EXPECT_EQ(tab->lbl_vds_preview->text().left(13), "300 step(s): ");
    // A field not in force changes nothing.
    tab->le_vds->setText("0, -1");
    // A step of 0 would be refused in range mode. In list mode the edit must leave the preview
    // showing the two listed biases.
    tab->le_vds_step->setText("0");
    EXPECT_EQ(tab->lbl_vds_preview->text().toStdString(), "2 step(s): 0, -1 V");
}

TEST_F(TransferTabTest, TheRangeKeepsItsTextAndTheSourceSaysHowTheBiasesWereAskedFor) {
    EXPECT_EQ(tab->_vds_source(), "list");
    tab->rb_vds_range->setChecked(true);
    // The source is made from the texts in the fields, so the stop stays "2.0" here, while the
    // preview, which formats the numbers, shows 2.
    EXPECT_EQ(tab->_vds_source(), "range: start 0.5 V, stop 2.0 V, step 0.5 V");
    const RunParams p = tab->_collect_params();
    EXPECT_EQ(p["vds_list"], RunParams::parse("[0.5, 1.0, 1.5, 2.0]"));
    EXPECT_EQ(p["vds_source"], "range: start 0.5 V, stop 2.0 V, step 0.5 V");
    tab->le_vds_start->setText(" 5e-1 ");
    // Blanks around the text are dropped in the source, but "5e-1" is not turned into 0.5. The
    // field itself keeps its blanks, as the check after the two mode changes shows.
    EXPECT_EQ(tab->_vds_source(), "range: start 5e-1 V, stop 2.0 V, step 0.5 V");
    tab->rb_vds_list->setChecked(true);
    EXPECT_EQ(tab->lbl_vds_preview->text(), "1 step(s): 1 V");
    tab->rb_vds_range->setChecked(true);
    EXPECT_EQ(tab->le_vds_start->text(), " 5e-1 ");
    EXPECT_EQ(step_source_of({true, "", "-2", "2.50", "0.5"}), "range: start -2 V, stop 2.50 V, step 0.5 V");
}

// ---- Parameters ---------------------------------------------------------------------------

TEST_F(TransferTabTest, DefaultFieldsGiveTheRecordInItsKeyOrderWithoutALogLine) {
    const RunParams p = tab->_collect_params();
    // Comparing the dumped texts is stricter than comparing values: it also fixes the order of the
    // keys, whole numbers written as 5.0, and null for negative limits and a range that are not
    // set.
    const RunParams want = RunParams::parse(R"({"drain_channel": 1, "gate_channel": 2, "sweep_type": "single",
        "vgs_start": 0.0, "vgs_stop": 5.0, "vgs_step": 0.1, "vds_list": [1.0], "vds_source": "list",
        "settle_ms": 0.0, "wait_ms": 500.0, "drain_compliance": 0.01, "gate_compliance": 0.01,
        "drain_neg_compliance": null, "gate_neg_compliance": null, "range": null, "nplc": 1.0, "autozero": true})");
    EXPECT_EQ(p.dump(), want.dump());
    EXPECT_TRUE(log.empty());

    struct Change {
        const char* what;
        std::function<void(FETTransferTab&)> set;
        const char* key;
        // The value the key must have afterwards. Its type counts as well as its size: channels
        // are integers, voltages and times are floating point, and a setting that is off is null.
        Record value;
    };
    // Each case changes one setting and looks at one key. Several accept what might seem an error:
    // a start above the stop is a downward sweep, a wait of 0 is allowed, and with the drain on B
    // while the gate is still there both channels are 2 and the parameters are still collected. An
    // empty negative limit passes as long as its box is unticked.
    const std::vector<Change> changes{
        {"drain on B", [](FETTransferTab& t) { t.cb_drain->setCurrentIndex(1); }, "drain_channel", 2},
        {"gate on A", [](FETTransferTab& t) { t.cb_gate->setCurrentIndex(0); }, "gate_channel", 1},
        {"hysteresis", [](FETTransferTab& t) { t.rb_double->setChecked(true); }, "sweep_type", "double"},
        {"start above stop", [](FETTransferTab& t) { t.le_vgs_start->setText("6"); }, "vgs_start", 6.0},
        {"full span", [](FETTransferTab& t) { t.le_vgs_start->setText("-80"); t.le_vgs_stop->setText("80"); },
         "vgs_stop", 80.0},
        {"settle", [](FETTransferTab& t) { t.le_settle->setText("2.5"); }, "settle_ms", 2.5},
        {"no wait", [](FETTransferTab& t) { t.le_wait->setText("0"); }, "wait_ms", 0.0},
        {"longest wait", [](FETTransferTab& t) { t.le_wait->setText("600000"); }, "wait_ms", 600000.0},
        {"drain negative limit",
         [](FETTransferTab& t) {
             t.cb_drain_asym->setChecked(true);
             t.le_drain_cc_neg->setText("5e-3");
         },
         "drain_neg_compliance", 0.005},
        {"gate negative limit",
         [](FETTransferTab& t) {
             t.cb_gate_asym->setChecked(true);
             t.le_gate_cc_neg->setText("2e-3");
         },
         "gate_neg_compliance", 0.002},
        {"a box off ignores its field",
         [](FETTransferTab& t) { t.le_drain_cc_neg->setText(""); }, "drain_neg_compliance", nullptr},
        {"10 mA", [](FETTransferTab& t) { t.cb_range->setCurrentIndex(1); }, "range", 0.01},
        {"1 mA", [](FETTransferTab& t) { t.cb_range->setCurrentIndex(2); }, "range", 0.001},
        {"10 uA", [](FETTransferTab& t) { t.cb_range->setCurrentIndex(3); }, "range", 1e-05},
        {"1 uA", [](FETTransferTab& t) { t.cb_range->setCurrentIndex(4); }, "range", 1e-06},
        {"list order", [](FETTransferTab& t) { t.le_vds->setText("3, 1, 3"); }, "vds_list",
         RunParams::parse("[3.0, 1.0, 3.0]")},
        {"list edge", [](FETTransferTab& t) { t.le_vds->setText("-80, 80"); }, "vds_list",
         RunParams::parse("[-80.0, 80.0]")},
    };
    for (const auto& c : changes) {
        log.clear();
        FETTransferTab t(panel.get());
        c.set(t);
        const RunParams q = t._collect_params();
        EXPECT_EQ(q[c.key], c.value) << c.what;
        // The record has the same 17 keys whatever the settings. A feature that is off is stored
        // as null and not left out, so a reader can rely on the key being there.
        EXPECT_EQ(q.size(), 17u) << c.what;
        EXPECT_TRUE(log.empty()) << c.what;
    }
}

TEST_F(TransferTabTest, FirstFailingFieldIsNamedInFieldOrder) {
    struct Field {
        // A pointer to member picks the same field in each newly built tab, where a pointer to a
        // widget would belong to a single one.
        QLineEdit* FETTransferTab::*le;
        const char* bad;
        const char* message;
    };
    const std::vector<Field> fields{
        {&FETTransferTab::le_vgs_start, "", "Vgs start is empty"},
        {&FETTransferTab::le_vgs_stop, "1e", "Vgs stop: '1e' is not a number"},
        {&FETTransferTab::le_vgs_step, "200", "Vgs step=200 V is above the maximum 160 V"},
        {&FETTransferTab::le_vds, "1, x", "Vds values value 2: 'x' is not a number"},
        {&FETTransferTab::le_settle, "700000", "Settle per point=700000 ms is above the maximum 600000 ms"},
        {&FETTransferTab::le_wait, "600001", "Wait per step=600001 ms is above the maximum 600000 ms"},
        {&FETTransferTab::le_drain_cc, "-0.01", "Drain I cc=-0.01 A must be positive"},
        {&FETTransferTab::le_gate_cc, "1e-10", "Gate I cc=1e-10 A is below the minimum 1e-09 A"},
        {&FETTransferTab::le_drain_cc_neg, "", "Drain negative I cc is empty"},
        {&FETTransferTab::le_gate_cc_neg, "0.03", "Gate negative I cc=0.03 A is above the maximum 0.025 A"},
    };
    for (std::size_t k = 0; k < fields.size(); ++k) {
        FETTransferTab t(panel.get());
        // Both boxes have to be ticked, because the negative limits are not checked otherwise and
        // the last two cases would be accepted.
        t.cb_drain_asym->setChecked(true);
        t.cb_gate_asym->setChecked(true);
        // Field k and all after it are bad, those before it keep their defaults. For k = 3 the
        // three gate voltages are good and seven fields are wrong, so the message about the bias
        // list shows that it is checked before the other six.
        for (std::size_t j = k; j < fields.size(); ++j) (t.*(fields[j].le))->setText(fields[j].bad);
        try {
            t._collect_params();
            ADD_FAILURE() << "accepted with " << fields[k].message;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), fields[k].message);
        }
    }
    // More messages of the field checks, each alone.
    struct One {
        QLineEdit* FETTransferTab::*le;
        const char* bad;
        const char* message;
    };
    // Zero is treated differently by kind: a step must be above 0, while a time may be 0 and is
    // refused from below 0 on.
    const std::vector<One> ones{
        {&FETTransferTab::le_vgs_step, "0", "Vgs step=0 V must be positive"},
        {&FETTransferTab::le_vgs_start, "90", "Vgs start=90 V is above the maximum 80 V"},
        {&FETTransferTab::le_wait, "-1", "Wait per step=-1 ms must not be negative"},
        {&FETTransferTab::le_vds, "81", "Vds values value 1=81 V is above the maximum 80 V"},
    };
    for (const auto& o : ones) {
        FETTransferTab t(panel.get());
        (t.*(o.le))->setText(o.bad);
        try {
            t._collect_params();
            ADD_FAILURE() << "accepted with " << o.message;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), o.message);
        }
    }
    FETTransferTab t(panel.get());
    t.rb_vds_range->setChecked(true);
    // Setting the text from code goes past the key filter that stops these letters while typing,
    // so the parser has to refuse infinity by itself.
    t.le_vds_step->setText("inf");
    EXPECT_THROW(
        {
            try {
                t._collect_params();
            } catch (const InputError& e) {
                // The message is examined inside and the exception thrown on, so the outer check
                // also fails if nothing was thrown at all.
                EXPECT_STREQ(e.what(), "Vds step: 'inf' is not a finite number");
                throw;
            }
        },
        InputError);
}

// The gate sweep is bounded in the parameters, from its count alone, by the
// engine's own bound of one sweep; the warnings come after every check.
TEST_F(TransferTabTest, RefusalsAndWarningsOfTheChecks) {
    // Builds the expected refusal from the count alone. The count is passed as text because a huge
    // one is written with an exponent.
    auto over = [](const std::string& n) {
        return "Vgs start/stop/step gives " + n +
               " points per sweep, over the limit of 1000000 points per sweep -- widen the step or narrow the span.";
    };
    struct Case {
        const char* what;
        std::function<void(FETTransferTab&)> set;
        std::optional<std::string> error;
        // The warnings expected in orange, in the order they are logged.
        std::vector<std::string> orange;
    };
    const std::vector<Case> cases{
        {"as built", [](FETTransferTab&) {}, std::nullopt, {}},
        {"gate sweep over the bound",
         [](FETTransferTab& t) {
             // The span of 160 V over 1e-4 V gives 1600000 steps, and the starting point makes
             // 1600001.
             t.le_vgs_start->setText("-80");
             t.le_vgs_stop->setText("80");
             t.le_vgs_step->setText("1e-4");
         },
         over("1600001"), {}},
        {"out and back doubles the count",
         [](FETTransferTab& t) {
             // One way has 80/1e-4 + 1 = 800001 points. The way back counts the same again,
             // turning point included, which gives 1600002.
             t.rb_double->setChecked(true);
             t.le_vgs_stop->setText("80");
             t.le_vgs_step->setText("1e-4");
         },
         over("1600002"), {}},
        {"the same span one way is within it",
         [](FETTransferTab& t) {
             // The same 800001 points once, so the sweep direction setting is what decides between
             // this case and the one before.
             t.le_vgs_stop->setText("80");
             t.le_vgs_step->setText("1e-4");
         },
         std::nullopt, {}},
        {"exactly the bound",
         [](FETTransferTab& t) {
             // 9.99999/0.00001 is 999999 steps, so 1000000 points: a count equal to the limit is
             // accepted. The count has to survive the rounding of the division, since one point
             // more would be refused.
             t.le_vgs_stop->setText("9.99999");
             t.le_vgs_step->setText("0.00001");
         },
         std::nullopt, {}},
        {"exactly the bound out and back",
         [](FETTransferTab& t) {
             // The sweep that just fits one way is refused out and back, since the limit applies
             // to the doubled count of 2000000.
             t.rb_double->setChecked(true);
             t.le_vgs_stop->setText("9.99999");
             t.le_vgs_step->setText("0.00001");
         },
         over("2000000"), {}},
        {"a step tiny against the span, before a bad list",
         [](FETTransferTab& t) {
             // No list of points could be made for 8e+301 of them, so the refusal has to come from
             // arithmetic. The bias list is bad too, and its message must not appear, which places
             // this check before the list is parsed.
             t.le_vgs_stop->setText("80");
             t.le_vgs_step->setText("1e-300");
             t.le_vds->setText("x");
         },
         over("8e+301"), {}},
        {"a bias range over its bound",
         [](FETTransferTab& t) {
             // 3/0.01 + 1 = 301 biases. The bias range has a limit of its own at 201, separate
             // from the limit of points per sweep.
             t.rb_vds_range->setChecked(true);
             t.le_vds_start->setText("0");
             t.le_vds_stop->setText("3");
             t.le_vds_step->setText("0.01");
         },
         std::string("Vds start/stop/step gives 301 steps, over the 201") + RANGE_TAIL, {}},
        {"drain limit below 1 mA", [](FETTransferTab& t) { t.le_drain_cc->setText("0.0005"); }, std::nullopt,
         {std::string("Drain compliance=0.0005 A") + LOW_CC_TAIL}},
        {"1 mA is reliable", [](FETTransferTab& t) { t.le_drain_cc->setText("0.001"); }, std::nullopt, {}},
        {"drain and both negative limits low, the gate not",
         [](FETTransferTab& t) {
             // Each limit is judged by itself. The gate's positive limit stays at 0.01 A and gives
             // no line, and the others appear as drain, drain negative, gate negative. The limit
             // of 0.001 A itself gives no warning.
             t.le_drain_cc->setText("0.0005");
             t.cb_drain_asym->setChecked(true);
             t.le_drain_cc_neg->setText("0.0005");
             t.cb_gate_asym->setChecked(true);
             t.le_gate_cc_neg->setText("0.0005");
         },
         std::nullopt,
         {std::string("Drain compliance=0.0005 A") + LOW_CC_TAIL,
          std::string("Drain negative compliance=0.0005 A") + LOW_CC_TAIL,
          std::string("Gate negative compliance=0.0005 A") + LOW_CC_TAIL}},
        {"a partial cycle after the limits",
         [](FETTransferTab& t) {
             // Two different kinds of warning in one call: the one about the current limit comes
             // first and the one about the sampling time last.
             t.le_gate_cc->setText("1e-6");
             t.sampling->set_nplc(0.1);
         },
         std::nullopt,
         {std::string("Gate compliance=1e-06 A") + LOW_CC_TAIL,
          "NPLC=0.1 is a partial mains cycle: hum is not rejected and appears as a phase-dependent OFFSET, not as "
          "extra noise. Use NPLC 1 or more unless you are tracking a transient."}},
        {"no warning after a refused field",
         [](FETTransferTab& t) {
             // The drain limit alone would be accepted with a warning. Because the empty gate
             // limit refuses the whole set, the warning is held back and the log stays empty.
             t.le_drain_cc->setText("5e-4");
             t.le_gate_cc->setText("");
         },
         "Gate I cc is empty", {}},
    };
    for (const auto& c : cases) {
        log.clear();
        FETTransferTab t(panel.get());
        c.set(t);
        std::optional<std::string> error;
        try {
            t._collect_params();
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(lines_in("orange"), c.orange) << c.what;
        // The orange lines were compared just above; an equal total shows that no line of another
        // colour was logged beside them.
        EXPECT_EQ(log.size(), c.orange.size()) << c.what;
    }
}

// Gives the default parameters with the keys in the JSON text put over them, so a case names what
// differs. A key that is already there is replaced and the others keep their values.
RunParams record(const char* changes = "{}") {
    RunParams p = RunParams::parse(R"({"drain_channel": 1, "gate_channel": 2, "sweep_type": "single",
        "vgs_start": 0.0, "vgs_stop": 5.0, "vgs_step": 0.1, "vds_list": [1.0], "vds_source": "list",
        "settle_ms": 0.0, "wait_ms": 500.0, "drain_compliance": 0.01, "gate_compliance": 0.01,
        "drain_neg_compliance": null, "gate_neg_compliance": null, "range": null, "nplc": 1.0, "autozero": true})");
    const RunParams more = RunParams::parse(changes);
    for (const auto& [k, v] : more.items()) p[k] = v;
    return p;
}

// What the parsers admit is held to the instrument's limits once more.
TEST(FETTransferRecord, ChecksHoldEveryVoltageTheStepAndTheNplc) {
    struct Case {
        const char* changes;
        std::optional<std::string> error;
    };
    // Cases with several faults fix the order of the checks. Start goes before stop, the first
    // bias out of range is named (80.25 and not 90), a bias goes before the step, and the step
    // before the NPLC. The ends of each range are accepted: ±80 V, and an NPLC of 0.01 and 100.
    const std::vector<Case> cases{
        {"{}", std::nullopt},
        {R"({"vgs_start": -80.0, "vgs_stop": 80.0, "vds_list": [-80.0, 80.0], "nplc": 0.01})", std::nullopt},
        {R"({"nplc": 100.0, "vgs_start": 6.0})", std::nullopt},
        {R"({"vgs_start": 90.0})", "vgs_start=90.0 out of ±80V range"},
        {R"({"vgs_start": 90.0, "vgs_stop": -95.0})", "vgs_start=90.0 out of ±80V range"},
        {R"({"vgs_stop": -80.5})", "vgs_stop=-80.5 out of ±80V range"},
        {R"({"vds_list": [1.0, 80.25, 90.0], "vgs_step": 0.0})", "Vds=80.25 out of ±80V range"},
        {R"({"vgs_step": 0.0})", "Vgs step must be positive"},
        {R"({"vgs_step": -0.1, "nplc": 200.0})", "Vgs step must be positive"},
        {R"({"nplc": 0.005})", "NPLC out of range: 0.005"},
        {R"({"nplc": 100.5})", "NPLC out of range: 100.5"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> error;
        try {
            check_fet_transfer_record(record(c.changes));
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.changes;
    }
}

// ---- Texts and files ----------------------------------------------------------------------

TEST(FETTransferTexts, StartedAndDoneLinesAndCurveNames) {
    struct Case {
        const char* changes;
        std::string line;
    };
    // A null negative limit means the same limit both ways and is written with ±. A limit of its
    // own splits the text into a plus and a minus part, for the drain and the gate independently.
    // The minus there is the typographic sign, not a hyphen.
    const std::vector<Case> cases{
        {"{}", "FET transfer started — Drain Ch. A, Gate Ch. B, 1 Vds step(s), I cc D ±1.000E-02 A, G ±1.000E-02 A"},
        {R"({"vds_list": [1.0, 2.0], "gate_neg_compliance": 0.005})",
         "FET transfer started — Drain Ch. A, Gate Ch. B, 2 Vds step(s), I cc D ±1.000E-02 A, G "
         "+1.000E-02/−5.000E-03 A"},
        {R"({"drain_channel": 2, "gate_channel": 1, "drain_compliance": 0.0005, "drain_neg_compliance": 2e-07})",
         "FET transfer started — Drain Ch. B, Gate Ch. A, 1 Vds step(s), I cc D +5.000E-04/−2.000E-07 A, G "
         "±1.000E-02 A"},
    };
    for (const auto& c : cases) EXPECT_EQ(fet_transfer_started_line(record(c.changes)), c.line) << c.changes;
    EXPECT_EQ(fet_transfer_done_line(0), "FET transfer done — 0 points");
    EXPECT_EQ(fet_transfer_done_line(1), "FET transfer done — 1 points");
    EXPECT_EQ(fet_transfer_curve_name(1.0), "Vds=1 V");
    EXPECT_EQ(fet_transfer_curve_name(0.5), "Vds=0.5 V");
    EXPECT_EQ(fet_transfer_curve_name(-1.5), "Vds=-1.5 V");
    // Small values switch to an exponent instead of being rounded to 0, so a tiny bias still has a
    // name that tells it apart.
    EXPECT_EQ(fet_transfer_curve_name(1e-05), "Vds=1e-05 V");
}

TEST(FETTransferFiles, CsvByteForByte) {
    TempDir dir;
    // The fields are bias index, set and measured drain voltage, set and measured gate voltage,
    // drain current and gate current. The index has no column, so biases are told apart in the
    // file by their set voltage.
    const std::vector<FETTransferPoint> pts{
        {0, 1.0, 0.9998, 0.0, 0.001, 1e-12, 0.0},
        {0, 1.0, 0.9998, 0.1, 0.0999, 1.5e-7, -2e-13},
        {1, -0.5, -0.5002, 5.0, 4.999, -1.234567e-4, 3.456e-9},
    };
    const auto path = dir.str("transfer.csv");
    save_csv(path, FET_TRANSFER_CSV_HEADER, fet_transfer_csv_rows(pts));
    // Every number has its sign, six decimals and an exponent, and each line, the header included,
    // ends in a carriage return and a line feed. Comparing the raw text catches a change in any of
    // these.
    EXPECT_EQ(read_file(path),
              "Vds_set [V],Vds_mon [V],Vgs_set [V],Vgs_mon [V],Ids [A],Ig [A]\r\n"
              "+1.000000E+00,+9.998000E-01,+0.000000E+00,+1.000000E-03,+1.000000E-12,+0.000000E+00\r\n"
              "+1.000000E+00,+9.998000E-01,+1.000000E-01,+9.990000E-02,+1.500000E-07,-2.000000E-13\r\n"
              "-5.000000E-01,-5.002000E-01,+5.000000E+00,+4.999000E+00,-1.234567E-04,+3.456000E-09\r\n");
    // From the engine's record, in its keys; what is missing is not a number.
    const auto pt = fet_transfer_point_of(PointRecord{{"vds_idx", 1}, {"vds", 2.0}, {"vds_mon", 1.99}, {"idx", 7},
                                                      {"vgs_set", 0.5}, {"vgs_mon", 0.49}, {"ids", 1e-4}, {"ig", 1e-12}});
    EXPECT_EQ(pt.vds_idx, 1);
    // The columns follow the header and not the order of the keys in the record, and the point
    // number under "idx" does not appear in the row.
    EXPECT_EQ(csv_row_text(fet_transfer_csv_row(pt)),
              "+2.000000E+00,+1.990000E+00,+5.000000E-01,+4.900000E-01,+1.000000E-04,+1.000000E-12\r\n");
    const auto bare = fet_transfer_point_of(PointRecord{{"vgs_set", 0.5}});
    // A record without a bias index gets -1, which lies outside every list. Such a point is
    // therefore collected but gets no curve.
    EXPECT_EQ(bare.vds_idx, -1);
    EXPECT_TRUE(std::isnan(bare.ids));
}

TEST(FETTransferFiles, MetadataSectionsKeysAndNumberForms) {
    const std::string head = "# Tamso I-V Vantor — FET transfer\n\nRecorded: 2026-05-18T16:45:30\n\n";
    // Number forms differ by line: voltages and NPLC keep their decimal (0.0 V), times drop it
    // (500 ms), and limits have three decimals and an exponent. Null is put into words here: no
    // range is AUTO, and no negative limit gives ±.
    EXPECT_EQ(metadata_text(FET_TRANSFER_MD_TITLE, "2026-05-18T16:45:30",
                            fet_transfer_metadata_sections(record(), "all points reached their commanded voltage",
                                                           false, 51)),
              head +
                  "## Measurement\n- **Module**: FET transfer\n- **Drain**: Ch. A (channel 1)\n"
                  "- **Gate**: Ch. B (channel 2)\n- **Sweep type**: single\n- **Vgs start**: 0.0 V\n"
                  "- **Vgs stop**: 5.0 V\n- **Vgs step**: 0.1 V\n- **Vds values**: [1.0]\n"
                  "- **Vds source**: list\n- **Wait per Vds**: 500 ms\n- **Settle/point**: 0 ms\n\n"
                  "## Sense\n- **Drain compliance**: ±1.000E-02 A\n- **Gate compliance**: ±1.000E-02 A\n"
                  "- **Range**: AUTO\n- **NPLC**: 1.0\n- **ADC autozero**: on\n\n"
                  "## Points\n- **Total collected**: 51\n- **aborted**: false\n"
                  "- **Voltage reached**: all points reached their commanded voltage\n");

    // Reverses most of the choices of the first case. One negative limit is set and the other is
    // null, so the drain gets the form with two values and "(asym)" while the gate keeps ±. The
    // bias source is copied as it stands, units included.
    const RunParams asym = record(R"({"drain_channel": 2, "gate_channel": 1, "sweep_type": "double",
        "vgs_start": -1.5, "vgs_stop": 2.0, "vgs_step": 1e-05, "vds_list": [0.5, 1.0, 1.5, 2.0],
        "vds_source": "range: start 0.5 V, stop 2.0 V, step 0.5 V", "wait_ms": 600000.0, "settle_ms": 12.5,
        "drain_neg_compliance": 0.005, "range": 1e-05, "nplc": 0.025, "autozero": false})");
    // The optional last argument adds lines of its own after the fixed ones in the points section,
    // here the reason why the run ended.
    EXPECT_EQ(metadata_text(FET_TRANSFER_MD_TITLE, "2026-05-18T16:45:30",
                            fet_transfer_metadata_sections(asym, "Ch. A (channel 1): missed", true, 7,
                                                           {{"ended by", "TimeoutError: no reply"}})),
              head +
                  "## Measurement\n- **Module**: FET transfer\n- **Drain**: Ch. B (channel 2)\n"
                  "- **Gate**: Ch. A (channel 1)\n- **Sweep type**: double\n- **Vgs start**: -1.5 V\n"
                  "- **Vgs stop**: 2.0 V\n- **Vgs step**: 1e-05 V\n- **Vds values**: [0.5, 1.0, 1.5, 2.0]\n"
                  "- **Vds source**: range: start 0.5 V, stop 2.0 V, step 0.5 V\n- **Wait per Vds**: 600000 ms\n"
                  "- **Settle/point**: 12.5 ms\n\n"
                  "## Sense\n- **Drain compliance**: +1.000E-02 / −5.000E-03 A (asym)\n"
                  "- **Gate compliance**: ±1.000E-02 A\n- **Range**: 1E-05 A\n- **NPLC**: 0.025\n"
                  "- **ADC autozero**: off\n\n"
                  "## Points\n- **Total collected**: 7\n- **aborted**: true\n"
                  "- **Voltage reached**: Ch. A (channel 1): missed\n- **ended by**: TimeoutError: no reply\n");
}

// ---- Curves -------------------------------------------------------------------------------

PointRecord point(std::int64_t vds_idx, double vds, double vgs_set, double vgs_mon, double ids, double ig) {
    return PointRecord{{"vds_idx", vds_idx}, {"vds", vds},   {"vds_mon", vds}, {"idx", 0},
                       {"vgs_set", vgs_set}, {"vgs_mon", vgs_mon}, {"ids", ids}, {"ig", ig}};
}

// A tab whose run was made and refused at its start: a worker holding the
// run's drain biases, no point yet, no curve.
class TransferCurves : public TransferTabTest {
protected:
    void SetUp() override {
        TransferTabTest::SetUp();
        session = std::make_shared<TamsoSession>(sim.port());
        tab->set_drivers({std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)});
        tab->le_vds->setText("1.0, 0.5, -1.5");
        // Connected before on_run so that the start is refused from inside the signal. The tab
        // then has the worker with its three biases, but no measurement runs and no points arrive
        // besides those the tests send.
        QObject::connect(tab.get(), &MeasurementTab::measurement_started, tab.get(),
                         [this] { tab->refuse_start("held for the test"); });
        tab->on_run();
        // These checks confirm the state the tests build on: a worker to read the bias list from,
        // nothing running, and no curves yet.
        ASSERT_NE(tab->worker(), nullptr);
        ASSERT_FALSE(tab->running());
        ASSERT_TRUE(tab->_items.empty());
        // Drops what the refused start has logged, so a later look for red lines sees those caused
        // by the test itself.
        log.clear();
    }
    void TearDown() override {
        // The tab goes first and the session is closed after it, so the tab is not left with
        // drivers on a closed session.
        TransferTabTest::TearDown();
        session->close();
    }
    // Declared before the session so that it is destroyed after it, and the port stays served
    // while the session exists.
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
};

TEST_F(TransferCurves, EachDrainBiasHasOneNamedPairInItsColour) {
    for (int k = 0; k < 3; ++k) tab->_on_sweep_start(k);
    ASSERT_EQ(tab->_items.size(), 3u);
    const QStringList names{"Vds=1 V", "Vds=0.5 V", "Vds=-1.5 V"};
    for (int k = 0; k < 3; ++k) {
        // Each entry holds the drain-current curve first and the gate-current curve second. The
        // position in the list is the bias index, which also selects the colour and the name.
        const auto [ids, ig] = tab->_items[static_cast<std::size_t>(k)];
        const QColor want(QString::fromLatin1(CURVE_COLORS[static_cast<std::size_t>(k)]));
        EXPECT_EQ(ids->pen().color(), want);
        EXPECT_EQ(ig->pen().color(), want);
        EXPECT_EQ(ids->name(), names[k]);
        EXPECT_EQ(ig->name(), names[k]);
        EXPECT_EQ(ids->parentPlot(), tab->plot_id);
        EXPECT_EQ(ig->parentPlot(), tab->plot_ig);
    }
    EXPECT_EQ(tab->axis_id->curves().size(), 3u);
    EXPECT_EQ(tab->axis_ig->curves().size(), 3u);
}

// A point or a bias start never reaches past what the run's list holds: the
// missing pairs are made, an index outside the list is collected and not
// drawn, a bias started again makes no second pair.
TEST_F(TransferCurves, IndexesOutsideTheCurvesOrTheListAreSafe) {
    // A point of the third bias before any bias started: every pair up to it opens.
    tab->_on_point(point(2, -1.5, 0.1, 0.099, 1e-4, 1e-12));
    ASSERT_EQ(tab->_items.size(), 3u);
    EXPECT_EQ(tab->_items[0].first->name(), "Vds=1 V");
    EXPECT_EQ(tab->_items[1].first->name(), "Vds=0.5 V");
    EXPECT_EQ(tab->_items[2].first->name(), "Vds=-1.5 V");
    // The curves opened on the way to the third bias stay empty; the point goes to the curve of
    // its own index and not to the first one free.
    EXPECT_TRUE(values_of(tab->_items[0].first).empty());
    EXPECT_EQ(values_of(tab->_items[2].first), std::vector<double>{1e-4});
    // A bias announced again, late or twice: no second pair.
    for (int k : {2, 2, 0, 1}) tab->_on_sweep_start(k);
    EXPECT_EQ(tab->_items.size(), 3u);
    EXPECT_EQ(tab->axis_id->curves().size(), 3u);
    EXPECT_EQ(tab->axis_ig->curves().size(), 3u);
    // Outside the list of three biases, or no index at all: kept, not drawn.
    for (int k : {3, -1, std::numeric_limits<int>::max()}) tab->_on_sweep_start(k);
    // With three biases the valid indexes are 0 to 2, so 3 is the first one past the end.
    tab->_on_point(point(3, 7.0, 0.2, 0.2, 2e-4, 0.0));
    tab->_on_point(point(-4, 7.0, 0.2, 0.2, 2e-4, 0.0));
    // This index does not fit into an int, where it would turn into -1. It has to be compared with
    // the length of the list at its full width.
    tab->_on_point(point(std::numeric_limits<std::int64_t>::max(), 7.0, 0.2, 0.2, 2e-4, 0.0));
    tab->_on_point(PointRecord{{"vgs_set", 0.3}, {"ids", 3e-4}});
    EXPECT_EQ(tab->_items.size(), 3u);
    EXPECT_EQ(tab->axis_id->curves().size(), 3u);
    // One point was drawn and four were not, yet all five are collected: an index without a curve
    // costs the drawing and not the data.
    ASSERT_EQ(tab->_collected.size(), 5u);
    EXPECT_EQ(tab->_collected[1].vds, 7.0);
    EXPECT_EQ(tab->_collected[4].vgs_set, 0.3);
    // One point in all has been drawn, so a curve holding two would mean that a point with a bad
    // index went to a neighbour.
    for (const auto& [ids, ig] : tab->_items) {
        EXPECT_LE(curve_size(ids), 1u);
        EXPECT_LE(curve_size(ig), 1u);
    }
    // The first bias is drawn into its own pair.
    tab->_on_point(point(0, 1.0, 0.1, 0.1, 5e-5, -1e-12));
    EXPECT_EQ(values_of(tab->_items[0].first), std::vector<double>{5e-5});
    EXPECT_TRUE(lines_in("red").empty());
}

TEST_F(TransferCurves, AppendedPointsFollowTheXChoiceAndTheLogFolding) {
    tab->_on_point(point(0, 1.0, 0.0, 0.01, 0.0, 0.0));
    // From here the measured gate voltage is used for X, but just for points that arrive while the
    // box is off.
    tab->cb_x_vset->setChecked(false);
    tab->_on_point(point(0, 1.0, 0.5, 0.48, -2e-4, -3e-12));
    tab->cb_x_vset->setChecked(true);  // nothing drawn moves
    tab->_on_point(point(0, 1.0, 1.0, 0.95, 4e-4, 1e-16));
    const auto [ids, ig] = tab->_items[0];
    // The first and third point have their set voltages 0.0 and 1.0, the second its measured 0.48.
    // The choice is applied as a point arrives, so one curve can hold both kinds.
    EXPECT_EQ(keys_of(ids), (std::vector<double>{0.0, 0.48, 1.0}));
    EXPECT_EQ(keys_of(ig), (std::vector<double>{0.0, 0.48, 1.0}));
    // The log Ids plot folds negative current up and floors what it cannot show.
    EXPECT_EQ(values_of(ids), (std::vector<double>{1e-15, 2e-4, 4e-4}));
    // The gate plot is linear at this time, so zero, negative and tiny currents are drawn exactly
    // as measured.
    EXPECT_EQ(values_of(ig), (std::vector<double>{0.0, -3e-12, 1e-16}));
    tab->cb_log_id->click();
    // The sign and the zero come back, so the curve must draw from stored raw values. Folding the
    // drawn values in place would have lost both.
    EXPECT_EQ(values_of(ids), (std::vector<double>{0.0, -2e-4, 4e-4}));
    tab->cb_log_id->click();
    EXPECT_EQ(values_of(ids), (std::vector<double>{1e-15, 2e-4, 4e-4}));
    tab->cb_log_ig->click();
    // The floor of 1e-15 catches the measured zero and also 1e-16, which is positive but below it.
    // The negative current is above the floor once its sign is dropped.
    EXPECT_EQ(values_of(ig), (std::vector<double>{1e-15, 3e-12, 1e-15}));
    // The collected points hold both gate voltages either way.
    ASSERT_EQ(tab->_collected.size(), 3u);
    // The second point was drawn at its measured voltage, yet the set voltage is still there, so
    // the saved data does not depend on the choice of X axis.
    EXPECT_EQ(tab->_collected[1].vgs_set, 0.5);
    EXPECT_EQ(tab->_collected[1].vgs_mon, 0.48);
}

}  // namespace
