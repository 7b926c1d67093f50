// The memristor endurance tab without a window: its page, its field guards,
// its parameters and checks, its point handling, and its texts and files
// byte for byte.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>

#include "core/num_text.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui_support.hpp"
#include "pulse/mem_common.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Stands for a missing current here. It is unequal to itself, so the tests check it with
// std::isnan or a bit comparison and not with EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One intercepted log entry. The colour is kept because the tests tell a warning from other output
// by "orange".
struct LogLine {
    std::string text;
    std::string colour;
};

// Members are destroyed in reverse order, so their order matters: the tab goes before the panel it
// points to, and the panel goes before the log vector its interposer writes into.
class EnduranceTabTest : public ::testing::Test {
protected:
    // The order is needed: Qt widgets require an application object, the directory override must
    // be set before the tab fills in its default save folder, and the interposer must be installed
    // before the tab exists so that lines from its constructor are recorded too.
    void SetUp() override {
        app();
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // Copies the line into the log and then passes it on to the kept append function, so the
        // panel still receives it. The lambda holds this, so the panel must not outlive the
        // fixture.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<MemEnduranceTab>(panel.get());
    }
    // The tab is destroyed while the override still holds. The override is then cleared so that
    // later tests do not inherit this test's directory.
    void TearDown() override {
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }
    // Keeps the order in which lines were logged, which the warning test relies on when it
    // compares by position.
    std::vector<std::string> lines_in(const std::string& colour) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.colour == colour) out.push_back(l.text);
        return out;
    }

    ScopedSettings store;
    TempDir dir;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<MemEnduranceTab> tab;
};

// The title is a text element in the top left cell of the plot layout. If another kind of element
// sits there the cast gives null, and the empty string makes the comparison fail without a crash.
QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

// Turns the curve's points into pairs that EXPECT_EQ can compare whole. A pair with a NaN value
// equals nothing, so callers check such a point by its parts.
std::vector<std::pair<double, double>> points_of(QCPCurve* c) {
    std::vector<std::pair<double, double>> out;
    for (const CurvePoint& p : curve_points(c)) out.emplace_back(p.key, p.value);
    return out;
}

// A field guard marks a bad value through the style sheet, so looking for the background colour
// there is enough to tell whether it objects.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// Builds a point as read at 0.1 V, with conductance as current over bias: 1e-5 A gives 1e-4 S. A
// NaN current therefore gives a NaN conductance as well.
PointRecord cycle_point(std::int64_t cycle, double i_lrs, double i_hrs) {
    return PointRecord{{"cycle", cycle}, {"i_lrs", i_lrs}, {"i_hrs", i_hrs}, {"g_lrs", i_lrs / 0.1},
                       {"g_hrs", i_hrs / 0.1}};
}

// ---- The page ----------------------------------------------------------------------------

TEST_F(EnduranceTabTest, EveryNamedFieldByItsNameWithItsDefault) {
    struct Text {
        const char* name;
        const char* text;
        bool enabled;
    };
    // Times are shown in ms and converted later: the "10" in le_set_w becomes 0.01 s in the
    // parameter record.
    for (const Text& t : std::vector<Text>{{"le_vset", "1.5", true},
                                           {"le_set_w", "10", true},
                                           {"le_vreset", "-1.5", true},
                                           {"le_reset_w", "10", true},
                                           {"le_interval", "1000", true},
                                           {"le_vread", "0.1", true},
                                           {"le_settle", "1", true},
                                           {"le_cc", "1E-2", true},
                                           {"le_cc_neg", "1E-2", false},
                                           {"le_gate_v", "0", false},
                                           {"le_gate_cc", "1E-3", false},
                                           {"le_name", "mem_endurance", true}}) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(t.name));
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text().toStdString(), t.text) << t.name;
        // This attribute tells whether the field itself was disabled. isEnabled() would also be
        // false because of a disabled parent and so could not show the field's own default.
        EXPECT_EQ(!le->testAttribute(Qt::WA_ForceDisabled), t.enabled) << t.name;
        // The numeric fields are capped at 80 pixels, while the file name field must be free to
        // grow wider. The comparison checks both directions at once.
        EXPECT_EQ(le->maximumWidth() <= 80, std::string(t.name) != "le_name") << t.name;
    }
    // Shows that the default folder is derived from the overridden application directory, so a
    // test does not point at the real one.
    EXPECT_EQ(tab->le_dir->text().toStdString(), (dir.path() / "data").string());
    for (const char* name : {"sb_cycles", "cb_channel", "cb_cc_asym", "cb_range", "sampling", "cb_device", "cb_gate",
                             "cb_autosave", "btn_browse", "btn_run", "btn_abort", "progress", "lbl_status"})
        EXPECT_NE(tab->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    for (const char* name : {"gb_pulse", "gb_read", "gb_sense", "gb_save"})
        EXPECT_NE(tab->findChild<QGroupBox*>(name), nullptr) << name;

    EXPECT_EQ(tab->sb_cycles->value(), 100);
    EXPECT_EQ(tab->sb_cycles->minimum(), 1);
    EXPECT_EQ(tab->sb_cycles->maximum(), 1000000);
    EXPECT_EQ(tab->cb_device->itemText(0), "2-terminal");
    EXPECT_EQ(tab->cb_device->itemText(1), "3-terminal (gate bias)");
    EXPECT_EQ(tab->cb_gate->currentText(), "Ch. B");
    EXPECT_FALSE(tab->cb_gate->isEnabled());
    const QStringList ranges{"AUTO", "10 mA", "1 mA", QString::fromUtf8("10 µA"), QString::fromUtf8("1 µA")};
    // Checked with ASSERT first, since the loop below compares by index and a different count
    // would make its messages misleading.
    ASSERT_EQ(tab->cb_range->count(), ranges.size());
    for (int k = 0; k < ranges.size(); ++k) EXPECT_EQ(tab->cb_range->itemText(k), ranges[k]);
    // AUTO carries no value, which is how the parameter record comes to hold null for the range.
    EXPECT_EQ(MemEnduranceTab::RANGE_OPTIONS()[0].second, std::nullopt);
    EXPECT_EQ(tab->le_interval->toolTip().split('\n').size(), 10);
    EXPECT_EQ(tab->cb_device->toolTip().split('\n').size(), 5);
    EXPECT_EQ(tab->le_gate_v->toolTip().split('\n').size(), 3);
    EXPECT_EQ(tab->lbl_status->text(), "Idle");

    // Log by default; no curve before the first run.
    EXPECT_TRUE(tab->axis_i->log());
    EXPECT_EQ(title_of(tab->plot), "|I_read| vs cycle, blue = LRS, red = HRS (log)");
    EXPECT_EQ(tab->plot->xAxis->label(), "cycle");
    EXPECT_TRUE(tab->axis_i->curves().empty());
    // The axis setting is stored as text and read when a tab is built, so a second tab is made to
    // see the change. The string "false" must be understood as a boolean and not merely as a
    // non-empty value.
    _settings()->setValue("plot_axis/endurance.i", QStringLiteral("false"));
    EXPECT_FALSE(MemEnduranceTab(panel.get()).axis_i->log());

}

TEST_F(EnduranceTabTest, TheDeviceSwitchEnablesExactlyTheGateWidgetsAndGroupsKeepTheirChildren) {
    // isEnabled() is false under a disabled parent, so the page has to be enabled before the
    // effect of the device switch alone can be seen.
    tab->set_enabled(true);
    const std::vector<QWidget*> gate{tab->cb_gate, tab->le_gate_v, tab->le_gate_cc};
    auto gate_enabled = [&](bool on) {
        for (QWidget* w : gate) EXPECT_EQ(w->isEnabled(), on) << w->objectName().toStdString();
    };
    // Written by name, as the remote runner does: the same slot runs.
    auto* device = tab->findChild<QComboBox*>("cb_device");
    // Takes the state of the other widgets in the group before the switch, so that the comparison
    // below catches a switch that enables or disables a neighbour by mistake.
    std::vector<bool> others;
    for (QWidget* w : tab->gb_sense->findChildren<QWidget*>())
        if (std::find(gate.begin(), gate.end(), w) == gate.end()) others.push_back(w->isEnabled());
    device->setCurrentIndex(1);
    gate_enabled(true);
    std::vector<bool> after;
    for (QWidget* w : tab->gb_sense->findChildren<QWidget*>())
        if (std::find(gate.begin(), gate.end(), w) == gate.end()) after.push_back(w->isEnabled());
    EXPECT_EQ(after, others);
    // Locking and unlocking the page must bring back the state the device choice calls for. With
    // 3-terminal chosen the gate widgets come back enabled; further down, with 2-terminal chosen,
    // they must stay disabled.
    tab->set_enabled(false);
    tab->set_enabled(true);
    gate_enabled(true);
    // Typed before switching back to 2-terminal, to show that disabling the gate field keeps its
    // text for the next 3-terminal run.
    tab->le_gate_v->setText("2.5");
    device->setCurrentIndex(0);
    gate_enabled(false);
    tab->set_enabled(false);
    tab->set_enabled(true);
    gate_enabled(false);
    EXPECT_EQ(tab->le_gate_v->text(), "2.5");
    EXPECT_EQ(tab->cb_gate->currentText(), "Ch. B");

    // The negative limit follows its checkbox in both directions, and its text is left alone while
    // it is disabled.
    tab->findChild<QCheckBox*>("cb_cc_asym")->setChecked(true);
    EXPECT_TRUE(tab->le_cc_neg->isEnabled());
    tab->cb_cc_asym->setChecked(false);
    EXPECT_FALSE(tab->le_cc_neg->isEnabled());
    EXPECT_EQ(tab->le_cc_neg->text(), "1E-2");
}

TEST_F(EnduranceTabTest, FieldGuardsFollowTheirBoundsAndLeaveTheSaveFieldsFree) {
    // A disabled line edit ignores typed keys, so the page, the gate fields and the negative limit
    // are all enabled before typing starts. The page is shown so that setFocus can take effect.
    tab->set_enabled(true);
    tab->cb_device->setCurrentIndex(1);
    tab->cb_cc_asym->setChecked(true);
    tab->show();
    struct Bound {
        const char* name;
        const char* typed;
        bool tint;
    };
    // Limits are inclusive: 60000 ms is accepted and 60001 is tinted, 0.025 A is accepted and 0.03
    // is tinted. The gate fields have their own wider bounds, so 800 V and 0.03 A pass there
    // although the drain fields refuse them. A settle time of 0 is allowed, unlike a zero width.
    for (const Bound& b : std::vector<Bound>{
             {"le_vset", "800", true},         {"le_gate_v", "800", false},      {"le_vset", "-80", false},
             {"le_vreset", "81", true},        {"le_vread", "-80.5", true},      {"le_cc", "0.025", false},
             {"le_cc", "0.03", true},          {"le_cc_neg", "0.03", true},      {"le_gate_cc", "0.03", false},
             {"le_set_w", "60000", false},     {"le_set_w", "60001", true},      {"le_reset_w", "60001", true},
             {"le_interval", "3600000", false}, {"le_interval", "3600001", true}, {"le_settle", "60001", true},
             {"le_settle", "0", false},
         }) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(b.name));
        ASSERT_NE(le, nullptr) << b.name;
        // The text is typed key by key so that it takes the same path as a user's input.
        le->clear();
        le->setFocus();
        QTest::keyClicks(le, b.typed);
        // The guard only colours a value outside its bounds; the typed characters must all remain
        // in the field.
        EXPECT_EQ(le->text().toStdString(), b.typed) << b.name;
        EXPECT_EQ(tinted(le), b.tint) << b.name << " " << b.typed;
    }
    // Letters, spaces and both slashes must get through here, as a folder or file name may hold
    // them, and words such as "inf" or "nan" are no error.
    for (QLineEdit* le : {tab->le_dir, tab->le_name}) {
        le->clear();
        QTest::keyClicks(le, "inf nan /a\\b");
        EXPECT_EQ(le->text(), "inf nan /a\\b");
        EXPECT_FALSE(tinted(le));
    }
}

// ---- Points ------------------------------------------------------------------------------

TEST(EnduranceAbsclip, MagnitudeFlooredAndAMissingValueKept) {
    struct Case {
        double in, out;
    };
    // The sign is dropped before the floor of 1e-15 is applied, so -2e-6 becomes 2e-6 and is not
    // clipped. The floor keeps a zero current drawable on a logarithmic axis.
    for (const Case& c : std::vector<Case>{{-2e-6, 2e-6}, {3e-9, 3e-9}, {0.0, 1e-15}, {5e-16, 1e-15}, {1e-15, 1e-15},
                                           {-1e-15, 1e-15}})
        EXPECT_EQ(_absclip(c.in), c.out) << c.in;
    // A missing value must stay NaN. Raised to the floor, it would be drawn as a real reading of
    // 1e-15 A.
    EXPECT_TRUE(std::isnan(_absclip(NaN)));
}

TEST_F(EnduranceTabTest, PointsAreAppendedFromCycleOneAndAMissingCurrentIsAGap) {
    // There is no curve before the first run; this call makes the two that _on_point fills, so it
    // has to come first.
    tab->_clear_for_run();
    tab->_on_point(cycle_point(0, 1e-5, -2e-7));
    tab->_on_point(cycle_point(1, NaN, 0.0));
    tab->_on_point(cycle_point(2, 1.1e-5, 3e-7));
    // The stored points keep the engine's zero-based cycle and the sign of the current. Only the
    // curves use cycle + 1 and the magnitude.
    ASSERT_EQ(tab->_collected.size(), 3u);
    EXPECT_EQ(tab->_collected[0].cycle, 0);
    EXPECT_EQ(tab->_collected[0].i_hrs, -2e-7);
    EXPECT_TRUE(std::isnan(tab->_collected[1].i_lrs));
    // The curve data must be the same in both axis modes: switching to linear does not bring back
    // the sign or lift the floor, and the gap stays a gap.
    for (bool log_mode : {true, false}) {
        tab->axis_i->checkbox->setChecked(log_mode);
        const auto lrs = points_of(tab->_curve_lrs);
        const auto hrs = points_of(tab->_curve_hrs);
        ASSERT_EQ(lrs.size(), 3u);
        EXPECT_EQ(lrs[0], std::make_pair(1.0, 1e-5));
        EXPECT_EQ(lrs[1].first, 2.0);
        EXPECT_TRUE(std::isnan(lrs[1].second)) << "drawn at " << lrs[1].second;
        EXPECT_EQ(hrs[0], std::make_pair(1.0, 2e-7));
        // The zero HRS current of cycle 1 is drawn at the floor of 1e-15, in contrast to the
        // missing LRS current of the same cycle, which is not drawn.
        EXPECT_EQ(hrs[1], std::make_pair(2.0, 1e-15));
    }
    // The colours have to agree with the plot title, which names blue as LRS and red as HRS.
    EXPECT_EQ(tab->_curve_lrs->pen().color(), QColor("#1f3a93"));
    EXPECT_EQ(tab->_curve_hrs->pen().color(), QColor("#a61c00"));
    EXPECT_EQ(tab->_curve_lrs->name(), "LRS");
    EXPECT_EQ(tab->_curve_hrs->name(), "HRS");
    // A new run starts with two empty curves.
    tab->_clear_for_run();
    EXPECT_TRUE(tab->_collected.empty());
    // Two and not four: the curves of the previous run are replaced and do not pile up on the
    // axis.
    EXPECT_EQ(tab->axis_i->curves().size(), 2u);
    EXPECT_TRUE(points_of(tab->_curve_lrs).empty());
}

// The cycles of a run are kept against its read bias: those the engine makes
// (in order, each conductance its current over the bias) packed, one out of
// place or with a conductance of its own kept whole, every one read back
// bit for bit; both curves read exactly (cycle + 1, |I| floored) from them.
TEST_F(EnduranceTabTest, ARunsCyclesReadBackExactlyAndBothCurvesReadThem) {
    tab->_clear_for_run();
    // The codec must hold the same bias, 0.1 V, that the conductances below are computed with.
    // With another bias, no ordinary point would match current over bias.
    tab->_collected.clear(EnduranceCodec{0.1});
    std::vector<PointRecord> given;
    for (std::int64_t k = 0; k < 40; ++k) {
        // The factors give currents with long binary fractions, so a store that rounds would be
        // noticed. The HRS current is negative throughout, which also tests the magnitude drawn by
        // its curve.
        const double i_lrs = 1e-5 * (1.0 + 0.013 * static_cast<double>(k));
        const double i_hrs = -3e-7 * (1.0 - 0.007 * static_cast<double>(k));
        PointRecord pt{{"cycle", k},
                       {"i_lrs", i_lrs},
                       {"i_hrs", i_hrs},
                       {"g_lrs", conductance(i_lrs, 0.1)},
                       {"g_hrs", conductance(i_hrs, 0.1)}};
        if (k == 7) pt["cycle"] = 70;     // out of place
        if (k == 9) pt["g_hrs"] = 42.0;   // a conductance of its own
        if (k == 11) pt["i_lrs"] = nullptr;  // a missing current: its conductance is not i / v
        given.push_back(pt);
        // The point goes through the tab's own handler, so storage and both curves are fed the way
        // they are during a run.
        tab->_on_point(pt);
    }
    ASSERT_EQ(tab->_collected.size(), given.size());
    // Only the altered points 7, 9 and 11 are kept whole. Point 8 packs again right after the jump
    // to cycle 70, so one cycle out of place does not disturb those behind it.
    EXPECT_EQ(tab->_collected.whole_count(), 3u);
    const auto lrs = points_of(tab->_curve_lrs);
    const auto hrs = points_of(tab->_curve_hrs);
    ASSERT_EQ(lrs.size(), given.size());
    ASSERT_EQ(hrs.size(), given.size());
    for (std::size_t k = 0; k < given.size(); ++k) {
        // The original record is converted in the same way as the incoming one and serves as the
        // reference. A comparison with == would fail on the missing current of point 11, so the
        // codec's own same() is used.
        const EndurancePoint want = endurance_point_of(given[k]);
        EXPECT_TRUE(EnduranceCodec::same(tab->_collected[k], want)) << k;
        EXPECT_EQ(csv_row_text(endurance_csv_row(tab->_collected[k])), csv_row_text(endurance_csv_row(want))) << k;
        EXPECT_EQ(lrs[k].first, static_cast<double>(want.cycle + 1)) << k;
        // Compared by bits, so that the NaN of point 11 matches as well and a difference in the
        // last digit still counts.
        EXPECT_TRUE(same_bits(lrs[k].second, _absclip(want.i_lrs))) << k;
        EXPECT_TRUE(same_bits(hrs[k].second, _absclip(want.i_hrs))) << k;
    }
    // Point 7 is drawn at its recorded cycle, 70 + 1, and not at its position in the list, which
    // would give 8.
    EXPECT_EQ(lrs[7].first, 71.0);
}

// ---- Parameters --------------------------------------------------------------------------

TEST_F(EnduranceTabTest, DefaultFieldsGiveTheRecordInItsKeyOrder) {
    // Set explicitly so that the expected record does not rest on the widget's default for
    // autozero.
    tab->sampling->set_autozero(false);
    const RunParams p = tab->_collect_params();
    // The expected text is parsed and dumped again to remove its line breaks, so the comparison
    // covers values and key order but not spacing. The gate limit is null although its field reads
    // 1E-3, because a 2-terminal run does not use it.
    EXPECT_EQ(p.dump(), RunParams::parse(R"({"channel": 1, "three_terminal": false, "gate_channel": 2,
        "gate_base_v": 0.0, "gate_compliance": null, "gate_neg_compliance": null, "v_set": 1.5,
        "set_width": 0.01, "pulse_interval": 1.0, "v_reset": -1.5, "reset_width": 0.01, "cycles": 100,
        "v_read": 0.1, "read_settle": 0.001, "compliance": 0.01, "neg_compliance": null, "range": null,
        "nplc": 1.0, "autozero": false})")
                            .dump());
    // The defaults must not warn: an interval of 1000 ms easily holds a 10 ms pulse, 1 ms of
    // settling and the reading.
    EXPECT_TRUE(log.empty());

    // Both channels are swapped together, since a gate on the read channel would be refused. The
    // combo boxes count from 0 and the record from 1, so index 1 becomes channel 2.
    tab->cb_channel->setCurrentIndex(1);
    tab->cb_device->setCurrentIndex(1);
    tab->cb_gate->setCurrentIndex(0);
    tab->le_gate_v->setText("0.5");
    tab->le_gate_cc->setText("2e-3");
    tab->cb_cc_asym->setChecked(true);
    tab->le_cc_neg->setText("5e-3");
    // Index 4 is the 1 µA entry and reaches the record as 1e-06.
    tab->cb_range->setCurrentIndex(4);
    tab->sb_cycles->setValue(7);
    const RunParams q = tab->_collect_params();
    // The asymmetric switch concerns the drain limit alone: neg_compliance takes 0.005 while
    // gate_neg_compliance stays null.
    EXPECT_EQ(q.dump(), RunParams::parse(R"({"channel": 2, "three_terminal": true, "gate_channel": 1,
        "gate_base_v": 0.5, "gate_compliance": 0.002, "gate_neg_compliance": null, "v_set": 1.5,
        "set_width": 0.01, "pulse_interval": 1.0, "v_reset": -1.5, "reset_width": 0.01, "cycles": 7,
        "v_read": 0.1, "read_settle": 0.001, "compliance": 0.01, "neg_compliance": 0.005, "range": 1e-06,
        "nplc": 1.0, "autozero": false})")
                            .dump());
}

TEST_F(EnduranceTabTest, FirstFailingFieldIsNamedInFieldOrder) {
    // The field is held as a pointer to member, so that one table can be applied to the fresh tab
    // made in each round.
    struct Field {
        QLineEdit* MemEnduranceTab::*le;
        const char* bad;
        const char* message;
    };
    // The rows stand in the order in which _collect_params must report them. The gate fields come
    // first, and moving a field in that method means moving its row here.
    const std::vector<Field> fields{
        {&MemEnduranceTab::le_gate_v, "x", "Gate bias: 'x' is not a number"},
        {&MemEnduranceTab::le_gate_cc, "0", "Gate I cc=0 A must be positive"},
        {&MemEnduranceTab::le_vset, "90", "V_set=90 V is above the maximum 80 V"},
        {&MemEnduranceTab::le_set_w, "0", "SET width=0 ms must be positive"},
        {&MemEnduranceTab::le_interval, "3600001", "Pulse interval=3.6e+06 ms is above the maximum 3.6e+06 ms"},
        {&MemEnduranceTab::le_vreset, "", "V_reset is empty"},
        {&MemEnduranceTab::le_reset_w, "-1", "RESET width=-1 ms must be positive"},
        {&MemEnduranceTab::le_vread, "abc", "V_read: 'abc' is not a number"},
        {&MemEnduranceTab::le_settle, "nan", "Read settle: 'nan' is not a finite number"},
        {&MemEnduranceTab::le_cc, "0.03", "I cc=0.03 A is above the maximum 0.025 A"},
        {&MemEnduranceTab::le_cc_neg, "", "Negative I cc is empty"},
    };
    // Round k spoils field k and all fields after it, while the earlier ones keep valid defaults.
    // In round 2 the gate fields are good and everything from V_set on is bad, so the message must
    // name V_set.
    for (std::size_t k = 0; k < fields.size(); ++k) {
        MemEnduranceTab t(panel.get());
        // Without 3-terminal mode and the asymmetric limit the gate fields and the negative limit
        // would not be read, and their rows could not fail.
        t.cb_device->setCurrentIndex(1);
        t.cb_cc_asym->setChecked(true);
        for (std::size_t j = k; j < fields.size(); ++j) (t.*(fields[j].le))->setText(fields[j].bad);
        try {
            t._collect_params();
            ADD_FAILURE() << "accepted with " << fields[k].message;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), fields[k].message);
        }
    }
}

// Selects an NPLC entry of the given value, added to the list when it does
// not offer it.
void offer_nplc(MemEnduranceTab& t, double nplc) {
    QComboBox* combo = t.sampling->combo;
    int at = combo->findData(QVariant(nplc));
    // findData gives -1 for a value not in the list. The new entry is appended, so its index is
    // the count less one.
    if (at < 0) {
        combo->addItem(QString::number(nplc), QVariant(nplc));
        at = combo->count() - 1;
    }
    combo->setCurrentIndex(at);
}

TEST_F(EnduranceTabTest, RecordChecksAndTheOrderOfTheWarnings) {
    // An error is compared as a whole text, while warnings are compared by their beginning only,
    // because their ends contain computed figures such as the reading time.
    struct Case {
        const char* what;
        std::function<void(MemEnduranceTab&)> set;
        std::optional<std::string> error;
        std::vector<std::string> orange_starts;  // in order
    };
    // A SET width of 4.9e-324 ms is positive as typed but rounds to 0 s when converted, so only a
    // check on the finished record can catch it. NPLC 100 is accepted but warned about, since 100
    // mains cycles last 2 s at 50 Hz and about 1.7 s at 60 Hz, longer than the 1 s interval.
    const std::vector<Case> cases{
        {"gate fields not read for a 2-terminal run",
         [](MemEnduranceTab& t) {
             t.le_gate_v->setText("abc");
             t.le_gate_cc->setText("");
             t.le_cc_neg->setText("abc");
         },
         std::nullopt, {}},
        {"interval shorter than the widest pulse",
         [](MemEnduranceTab& t) {
             // The RESET pulse is now the wider one at 20 ms. The interval of 15 ms would still
             // hold the 10 ms SET pulse, so the check must use the larger of the two.
             t.le_reset_w->setText("20");
             t.le_interval->setText("15");
         },
         "Pulse interval (15 ms) is shorter than the widest pulse (20 ms) — check the units", {}},
        {"interval equal to the widest pulse: accepted, warned",
         [](MemEnduranceTab& t) { t.le_interval->setText("10"); }, std::nullopt, {"⚠ Pulse interval 10 ms cannot"}},
        {"a width that is 0 s once converted", [](MemEnduranceTab& t) { t.le_set_w->setText("4.9e-324"); },
         "set_width must be positive", {}},
        // Both ends of the NPLC range are accepted; a value past either end
        // (an entry the list does not offer today) is refused.
        {"NPLC 100, the top of the range", [](MemEnduranceTab& t) { offer_nplc(t, 100.0); }, std::nullopt,
         {"⚠ Pulse interval"}},
        {"NPLC 0.01, the bottom of the range", [](MemEnduranceTab& t) { offer_nplc(t, 0.01); }, std::nullopt,
         {"NPLC=0.01 is a partial mains cycle"}},
        {"NPLC just above 100", [](MemEnduranceTab& t) { offer_nplc(t, 100.5); }, "NPLC out of range: 100.5", {}},
        {"NPLC 1000", [](MemEnduranceTab& t) { offer_nplc(t, 1000.0); }, "NPLC out of range: 1000.0", {}},
        {"NPLC just below 0.01", [](MemEnduranceTab& t) { offer_nplc(t, 0.005); }, "NPLC out of range: 0.005", {}},
        {"gate on the read channel",
         [](MemEnduranceTab& t) {
             // The gate is on Ch. B by default, so moving the read channel to Ch. B is enough to
             // make them collide.
             t.cb_device->setCurrentIndex(1);
             t.cb_channel->setCurrentIndex(1);
         },
         "Gate channel and read (drain) channel are the same (Ch. B) — a 3-terminal measurement needs two channels",
         {}},
        {"every warning in its order",
         [](MemEnduranceTab& t) {
             t.cb_device->setCurrentIndex(1);
             t.le_gate_cc->setText("1e-4");
             t.le_cc->setText("5e-4");
             // The 1 ms SET width draws the host-timing warning and the 2 ms RESET width does not.
             // The 5 ms interval is longer than both pulses, so it is no error, but it is too
             // short once settling and reading are added.
             t.le_set_w->setText("1");
             t.le_reset_w->setText("2");
             t.le_interval->setText("5");
             t.sampling->set_nplc(0.1);
             t.cb_cc_asym->setChecked(true);
             t.le_cc_neg->setText("2e-4");
         },
         std::nullopt,
         {"Gate compliance=0.0001 A is below", "set_width: Pulse width 1 ms is below the host-timing floor",
          "⚠ Pulse interval 5 ms cannot hold one step", "Compliance=0.0005 A is below",
          "NPLC=0.1 is a partial mains cycle", "Negative compliance=0.0002 A is below"}},
    };
    for (const auto& c : cases) {
        // The panel and the log are shared by all cases, so lines from the previous case have to
        // be removed first.
        log.clear();
        MemEnduranceTab t(panel.get());
        c.set(t);
        std::optional<std::string> error;
        try {
            t._collect_params();
        } catch (const ValueError& e) {
            error = e.what();
        }
        // The refused cases expect no orange line at all, so a record must fail before any warning
        // about it is logged.
        EXPECT_EQ(error, c.error) << c.what;
        const auto orange = lines_in("orange");
        ASSERT_EQ(orange.size(), c.orange_starts.size()) << c.what;
        // rfind with position 0 finds a match only at the very start, which makes this a test for
        // the prefix.
        for (std::size_t k = 0; k < orange.size(); ++k)
            EXPECT_EQ(orange[k].rfind(c.orange_starts[k], 0), 0u) << c.what << ": " << orange[k];
        // Equal counts show that no line in another colour was logged besides the warnings.
        EXPECT_EQ(log.size(), orange.size()) << c.what;
    }
}

TEST_F(EnduranceTabTest, AnIntervalThatJustHoldsAStepGivesNoWarning) {
    // Taken from the tab's own sampling widget, so the limit computed here uses the same reading
    // time as the check under test.
    const double read = tab->sampling->read_time_s();
    RunParams p{{"set_width", 0.01}, {"reset_width", 0.02}, {"read_settle", 0.001}};
    // The limit is built from the wider pulse, 20 ms. An interval exactly equal to it counts as
    // long enough.
    p["pulse_interval"] = minimum_interval_s(0.02, 0.001, read);
    tab->_warn_if_the_interval_cannot_hold_a_step(p);
    EXPECT_TRUE(log.empty());
    // The next smaller double is the closest value that is too short, so this shows that the
    // comparison has no tolerance.
    p["pulse_interval"] = std::nextafter(minimum_interval_s(0.02, 0.001, read), 0.0);
    tab->_warn_if_the_interval_cannot_hold_a_step(p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].colour, "orange");
    // The text must name the 20 ms RESET pulse that sets the limit and not the 10 ms SET pulse.
    EXPECT_NE(log[0].text.find(": 20 ms pulse + 1 ms settle + about "), std::string::npos) << log[0].text;
}

// ---- Texts -------------------------------------------------------------------------------

TEST(EnduranceTexts, LinesByteForByte) {
    // Holds just the keys the line needs. With a null neg_compliance the limit is written once,
    // with ±.
    RunParams p = RunParams::parse(R"({"channel": 1, "cycles": 100, "compliance": 0.01, "neg_compliance": null,
        "three_terminal": false, "gate_channel": 2, "gate_base_v": 0.0})");
    EXPECT_EQ(endurance_started_line(p), "Mem endurance started — Ch. A, 100 SET/RESET cycles, I cc ±1.000E-02 A");
    p["three_terminal"] = true;
    p["gate_base_v"] = 0.5;
    EXPECT_EQ(endurance_started_line(p),
              "Mem endurance started — Ch. A, 100 SET/RESET cycles, I cc ±1.000E-02 A, gate Ch. B held at 0.5 V");
    // A gate held at 0 V is still mentioned: the 3-terminal flag decides this and not the voltage.
    // A negative limit of its own splits the text into a + and a − part.
    p["gate_base_v"] = 0.0;
    p["neg_compliance"] = 0.005;
    p["channel"] = 2;
    p["gate_channel"] = 1;
    EXPECT_EQ(endurance_started_line(p), "Mem endurance started — Ch. B, 100 SET/RESET cycles, I cc "
                                         "+1.000E-02/−5.000E-03 A, gate Ch. A held at 0 V");

    const std::string tail =
        " mean. An endurance cycle is two pulses, so this is also the SET→RESET spacing; the saved metadata records "
        "both numbers.";
    // Times are given in seconds and printed in ms with three significant digits, so 0.5123 s
    // reads 512 ms.
    EXPECT_EQ(endurance_pace_warning(0.5, 0.5123, 3),
              "⚠ 3 pulse(s) started late. Requested 500 ms between pulses, achieved 512 ms" + tail);
    // A NaN achieved interval means that none could be measured, and it is printed as n/a.
    EXPECT_EQ(endurance_pace_warning(3600.0, NaN, 1),
              "⚠ 1 pulse(s) started late. Requested 3.6e+06 ms between pulses, achieved n/a" + tail);
    EXPECT_EQ(endurance_pace_warning(0.0125, 0.02, 40),
              "⚠ 40 pulse(s) started late. Requested 12.5 ms between pulses, achieved 20 ms" + tail);

    // 10 ms of pulse, 1 ms of settling and 25 ms of reading make 36 ms, more than the 10 ms asked
    // for.
    EXPECT_EQ(endurance_interval_warning(0.01, 0.01, 0.001, 0.025),
              "⚠ Pulse interval 10 ms cannot hold one step: 10 ms pulse + 1 ms settle + about 25 ms for the reading = "
              "36 ms. The run will cycle as fast as it can, count the late steps and save both numbers — the interval "
              "is NOT silently changed.");
    // An interval equal to that sum yields no text at all, the same inclusive limit as in the
    // tab's check.
    EXPECT_EQ(endurance_interval_warning(minimum_interval_s(0.01, 0.001, 0.025), 0.01, 0.001, 0.025), std::nullopt);

    EXPECT_EQ(endurance_done_line(0), "Mem endurance done — 0 cycles");
    EXPECT_EQ(endurance_done_line(1), "Mem endurance done — 1 cycles");
}

// ---- Result files ------------------------------------------------------------------------

TEST(EnduranceFiles, CsvByteForByteKeepsSignsAndMissingValues) {
    TempDir dir;
    // The first point mixes signs and the second has a missing LRS reading, so signed and missing
    // values are covered in both current and conductance columns.
    const std::vector<EndurancePoint> pts{{0, 1e-5, -2e-7, 1e-4, -2e-6}, {1, NaN, 3e-7, NaN, 3e-6}};
    const auto path = dir.str("e.csv");
    save_csv(path, ENDURANCE_CSV_HEADER, endurance_csv_rows(pts));
    // Rows end in CR LF and numbers carry an explicit sign. A missing value is written as +NAN so
    // that the column count stays the same.
    EXPECT_EQ(read_file(path),
              "cycle,I_LRS [A],I_HRS [A],G_LRS [S],G_HRS [S]\r\n"
              "0,+1.000000E-05,-2.000000E-07,+1.000000E-04,-2.000000E-06\r\n"
              "1,+NAN,+3.000000E-07,+NAN,+3.000000E-06\r\n");
    // A current that is null and a conductance whose key is absent both become NaN; neither is an
    // error.
    const EndurancePoint p = endurance_point_of(PointRecord{{"cycle", 4}, {"i_lrs", 1e-5}, {"i_hrs", nullptr}});
    EXPECT_EQ(p.cycle, 4);
    EXPECT_EQ(p.i_lrs, 1e-5);
    EXPECT_TRUE(std::isnan(p.i_hrs));
    EXPECT_TRUE(std::isnan(p.g_hrs));
}

// The metadata of a table of runs: 2- and 3-terminal, symmetric and
// asymmetric limit, AUTO and a fixed range, with and without a report.
TEST(EnduranceFiles, MetadataOfATableOfRuns) {
    const RunParams two = RunParams::parse(R"({"channel": 1, "three_terminal": false, "gate_channel": 2,
        "gate_base_v": 0.0, "gate_compliance": null, "gate_neg_compliance": null, "v_set": 1.0,
        "set_width": 0.01, "pulse_interval": 1.0, "v_reset": -1.5, "reset_width": 0.01, "cycles": 100,
        "v_read": 0.1, "read_settle": 0.001, "compliance": 0.01, "neg_compliance": null, "range": null,
        "nplc": 1.0, "autozero": true})");
    // Copied from the 2-terminal record, so only the assignments below can account for differences
    // between the two texts.
    RunParams three = two;
    three["three_terminal"] = true;
    three["gate_base_v"] = 1.0;
    three["gate_compliance"] = 0.001;
    three["neg_compliance"] = 0.005;
    three["range"] = 1e-06;
    three["pulse_interval"] = 3600.0;
    three["autozero"] = false;
    // The width error is left unset and must read "not measured". 200 pulses are two for each of
    // the 100 cycles, and 1.00042 s is shown as 1000.4 ms.
    PulseReport clean(1.0);
    clean.n = 200;
    clean.achieved_interval_s = 1.00042;
    // Here the achieved interval is left unset and appears as a dash. The step index counts from
    // 0, so 2 is printed as pulse 3 of 14, and 0.00043 s as +0.43 ms.
    PulseReport late(3600.0);
    late.n = 14;
    late.late = 3;
    late.worst_width_error_s = 0.00043;
    late.worst_width_step = 2;

    const std::string head = "# Tamso I-V Vantor — Memristor endurance\n\nRecorded: 2026-05-18T16:45:30\n\n";
    const std::string note =
        "- **Pulse record note**: one row per pulse: requested amplitude and width, the width measured at the phase "
        "boundary, and when it started. NOT a sampled waveform — one point per boundary, not a trace\n\n";
    // The last argument is the number of cycles completed, while "# cycles" comes from the record
    // and is the number requested.
    EXPECT_EQ(metadata_text(ENDURANCE_MD_TITLE, "2026-05-18T16:45:30",
                            endurance_metadata_sections(two, &clean, "e_pulses.csv", false, 100)),
              head +
                  "## Measurement\n- **Module**: Memristor endurance\n- **Device**: 2-terminal\n"
                  "- **Channel (drain/read)**: Ch. A (channel 1)\n- **Gate channel**: -\n- **Gate bias**: -\n"
                  "- **V_set**: 1.0 V\n- **SET width**: 10 ms\n- **V_reset**: -1.5 V\n- **RESET width**: 10 ms\n"
                  "- **# cycles**: 100\n- **V_read**: 0.1 V\n- **Read settle**: 1 ms\n"
                  "- **Pulse interval**: 1000 ms (per pulse)\n\n"
                  "## Source / Sense\n- **Compliance**: ±1.000E-02 A\n- **Range**: AUTO\n- **NPLC**: 1.0\n"
                  "- **ADC autozero**: on\n\n"
                  "## Timing\n- **Timer**: Qt.PreciseTimer phase machine, worker-thread event loop\n"
                  "- **Requested interval**: 1000 ms\n- **Interval achieved**: 1000.4 ms\n- **Late pulses**: 0 of 200\n"
                  "- **Width achieved**: not measured\n- **Pulse record**: e_pulses.csv\n" +
                  note + "## Points\n- **Total cycles**: 100\n- **aborted**: false\n");

    // After an aborted run the two numbers differ, 100 requested and 7 completed. The extra pair
    // is appended behind the aborted flag, and a missing record name reads "not written".
    EXPECT_EQ(metadata_text(ENDURANCE_MD_TITLE, "2026-05-18T16:45:30",
                            endurance_metadata_sections(three, &late, std::nullopt, true, 7,
                                                        {{"ended by", "TimeoutError: no reply"}})),
              head +
                  "## Measurement\n- **Module**: Memristor endurance\n- **Device**: 3-terminal\n"
                  "- **Channel (drain/read)**: Ch. A (channel 1)\n- **Gate channel**: Ch. B (channel 2)\n"
                  "- **Gate bias**: 1 V\n- **V_set**: 1.0 V\n- **SET width**: 10 ms\n- **V_reset**: -1.5 V\n"
                  "- **RESET width**: 10 ms\n- **# cycles**: 100\n- **V_read**: 0.1 V\n- **Read settle**: 1 ms\n"
                  "- **Pulse interval**: 3.6e+06 ms (per pulse)\n\n"
                  "## Source / Sense\n- **Compliance**: +1.000E-02 / −5.000E-03 A (asymmetric)\n"
                  "- **Range**: 1E-06 A\n- **NPLC**: 1.0\n- **ADC autozero**: off\n\n"
                  "## Timing\n- **Timer**: Qt.PreciseTimer phase machine, worker-thread event loop\n"
                  "- **Requested interval**: 3.6e+06 ms\n- **Interval achieved**: —\n- **Late pulses**: 3 of 14\n"
                  "- **Width achieved**: worst deviation +0.43 ms (pulse 3 of 14)\n- **Pulse record**: not written\n" +
                  note +
                  "## Points\n- **Total cycles**: 7\n- **aborted**: true\n- **ended by**: TimeoutError: no reply\n");

    // No report (the engine failed before returning one).
    const auto sections = endurance_metadata_sections(two, nullptr, std::nullopt, true, 3);
    // Stops the test here if the layout changes, as the lines below index into the third section.
    ASSERT_EQ(sections.size(), 4u);
    // Items 2 to 5 are interval achieved, late pulses, width achieved and pulse record. Without a
    // report the width is a dash and not "not measured", which is kept for a report that has no
    // width.
    const auto& timing = sections[2].items;
    EXPECT_EQ(meta_text(timing[2].second), "—");
    EXPECT_EQ(meta_text(timing[3].second), "—");
    EXPECT_EQ(meta_text(timing[4].second), "—");
    EXPECT_EQ(meta_text(timing[5].second), "not written");
}

}  // namespace
