// The FET output tab without the window: the stepped-axis operations, the
// page, the gate-step input and its preview, the parameters, the texts and
// files it writes, and how its curves follow the points that arrive.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "engines/iv_core.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_fet_output.hpp"
#include "fet_curve_check.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

const char* const RANGE_TAIL = " limit. Each step is a whole sweep of the other axis -- widen the step or narrow the span.";

// ---- Voltage lists and step ranges --------------------------------------------------------

TEST(StepValues, VoltageListsKeepOrderAndRepeatsAndNameTheBadEntry) {
    struct Case {
        const char* text;
        const char* name;  // none: the default name
        std::vector<double> values;
        std::string error;
    };
    const std::vector<Case> cases{
        {"0, 1, 2, 3, 4, 5", "Vgs values", {0, 1, 2, 3, 4, 5}, ""},
        {"5, 0, 5", "Vgs values", {5, 0, 5}, ""},
        {"1,,2,", "Vgs values", {1, 2}, ""},
        {"-80, 80", "Vgs values", {-80, 80}, ""},
        {" -1.5 ,2e-1 ", "Vgs values", {-1.5, 0.2}, ""},
        {"", "Vgs values", {}, "Vgs values is empty"},
        {"   ", "Vgs values", {}, "Vgs values is empty"},
        {" , ,, ", "Vgs values", {}, "Vgs values is empty"},
        {"0 1 2", "Vgs values", {}, "Vgs values value 1: '0 1 2' is not a number"},
        {"1, abc", "Vgs values", {}, "Vgs values value 2: 'abc' is not a number"},
        {"1, nan", "Vgs values", {}, "Vgs values value 2: 'nan' is not a finite number"},
        {"-inf", "Vgs values", {}, "Vgs values value 1: '-inf' is not a finite number"},
        {"1e999", "Vds values", {}, "Vds values value 1: '1e999' is not a finite number"},
        {"81", "Vgs values", {}, "Vgs values value 1=81 V is above the maximum 80 V"},
        {"0, -81", "Vgs values", {}, "Vgs values value 2=-81 V is below the minimum -80 V"},
        {"0,,,x", "Vgs values", {}, "Vgs values value 2: 'x' is not a number"},
        {"", nullptr, {}, "Voltage list is empty"},
        {"1, y", nullptr, {}, "Voltage list value 2: 'y' is not a number"},
    };
    for (const auto& c : cases) {
        try {
            const auto v = c.name ? parse_voltage_list(c.text, c.name) : parse_voltage_list(c.text);
            EXPECT_TRUE(c.error.empty()) << c.text;
            EXPECT_EQ(v, c.values) << c.text;
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), c.error) << c.text;
        }
    }
}

TEST(StepValues, RangesLieOnTheSweepGridUpToTheBound) {
    struct Case {
        double start, stop, step;
        std::vector<double> values;
    };
    const std::vector<Case> cases{
        {0, 5, 1, {0, 1, 2, 3, 4, 5}},
        {5, 0, 1, {5, 4, 3, 2, 1, 0}},
        {-1, 1, 0.5, {-1, -0.5, 0, 0.5, 1}},
        {0, 1, 0.3, {0, 0.3, 0.6, 0.9, 1}},
        {0, 1, 0.4, {0, 0.4, 0.8, 1}},
        {0, 0.5, 1, {0, 0.5}},
        {2, 2, 1, {2}},
        {0, 1, 0.998, {0, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_step_range(c.start, c.stop, c.step), c.values) << c.start << " " << c.stop << " " << c.step;
        // The very values a single sweep of the same numbers visits.
        EXPECT_EQ(build_step_range(c.start, c.stop, c.step), build_sweep_voltages("single", c.start, c.stop, c.step));
    }
    const auto most = build_step_range(0, 20, 0.1);
    ASSERT_EQ(static_cast<std::int64_t>(most.size()), STEP_RANGE_MAX);
    EXPECT_EQ(most.front(), 0.0);
    EXPECT_EQ(most.back(), 20.0);
    EXPECT_EQ(most[3], 0.3);

    struct Refusal {
        double start, stop, step;
        const char* name;
        std::string message;
    };
    const std::vector<Refusal> refusals{
        {0, 20.1, 0.1, nullptr, std::string("Vgs start/stop/step gives 202 steps, over the 201") + RANGE_TAIL},
        {-80, 80, 0.5, "Vds", std::string("Vds start/stop/step gives 321 steps, over the 201") + RANGE_TAIL},
        // A step tiny against the span is refused from its count: a list of
        // that many values could not even be made.
        {-80, 80, 1e-12, "Vds", std::string("Vds start/stop/step gives 160000000000001 steps, over the 201") + RANGE_TAIL},
        {0, 5, 0, nullptr, "v_step must be positive"},
        {0, 5, -1, "Vds", "v_step must be positive"},
    };
    for (const auto& r : refusals) {
        try {
            r.name ? build_step_range(r.start, r.stop, r.step, r.name) : build_step_range(r.start, r.stop, r.step);
            ADD_FAILURE() << "accepted: " << r.message;
        } catch (const InputError& e) {
            ADD_FAILURE() << "an input error, not a plain value error: " << e.what();
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
}

TEST(StepValues, PreviewLineKeepsTheHeadAndTheEnd) {
    std::vector<double> tenths;
    for (int k = 0; k <= 200; ++k) tenths.push_back(build_step_range(0, 20, 0.1)[static_cast<std::size_t>(k)]);
    struct Case {
        std::vector<double> values;
        int head;
        std::string text;
    };
    const std::vector<Case> cases{
        {{0, 1, 2, 3, 4, 5}, 4, "0, 1, 2, 3, 4, 5 V"},
        {{0, 1, 2, 3, 4, 5, 6}, 4, "0, 1, 2, 3, … , 6 V"},
        {tenths, 4, "0, 0.1, 0.2, 0.3, … , 20 V"},
        {{0.5}, 4, "0.5 V"},
        {{}, 4, " V"},
        {{0, 1, 2, 3}, 2, "0, 1, 2, 3 V"},
        {{0, 1, 2, 3, 4}, 2, "0, 1, … , 4 V"},
        {{2.0, 1e-05, -0.0, 1234567.0, -2.5}, 4, "2, 1e-05, -0, 1.23457e+06, -2.5 V"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_values(c.values, c.head), c.text) << c.text;
    EXPECT_EQ(format_values({0, 1, 2, 3, 4, 5, 6}), "0, 1, 2, 3, … , 6 V");  // head 4 by default
}

// ---- The tab ------------------------------------------------------------------------------

struct LogLine {
    std::string text;
    std::string colour;
};

// A tab with its log captured, a temporary settings store and save folder.
class FETTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<FETOutputTab>(panel.get());
        tab->le_dir->setText(dir.qstr("out"));
    }
    void TearDown() override {
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }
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
    std::unique_ptr<FETOutputTab> tab;
};

QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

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

bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

TEST_F(FETTabTest, EveryNameTheRemoteRunnerWritesIsFoundWithItsDefault) {
    struct Text {
        const char* name;
        QString text;
        bool narrow;
    };
    const std::vector<Text> texts{
        {"le_vds_start", "0", true},   {"le_vds_stop", "5", true},        {"le_vds_step", "0.1", true},
        {"le_vgs", "0, 1, 2, 3, 4, 5", false}, {"le_vgs_start", "0", true}, {"le_vgs_stop", "5", true},
        {"le_vgs_step", "1", true},    {"le_wait", "500", true},          {"le_settle", "0", true},
        {"le_drain_cc", "1E-2", true}, {"le_drain_cc_neg", "1E-2", true}, {"le_gate_cc", "1E-2", true},
        {"le_gate_cc_neg", "1E-2", true}, {"le_name", "fet_output", false},
    };
    FETOutputTab fresh(panel.get());
    for (const auto& t : texts) {
        auto* le = fresh.findChild<QLineEdit*>(QString::fromLatin1(t.name));
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text(), t.text) << t.name;
        EXPECT_EQ(le->maximumWidth() <= 80, t.narrow) << t.name;
    }
    EXPECT_EQ(fresh.le_dir->text().toStdString(), (dir.path() / "data").string());

    for (const char* name : {"cb_drain", "cb_gate"}) {
        auto* cb = fresh.findChild<QComboBox*>(name);
        ASSERT_NE(cb, nullptr) << name;
        ASSERT_EQ(cb->count(), 2);
        EXPECT_EQ(cb->itemText(0), "Ch. A");
        EXPECT_EQ(cb->itemText(1), "Ch. B");
    }
    EXPECT_EQ(fresh.cb_drain->currentIndex(), 0);
    EXPECT_EQ(fresh.cb_gate->currentIndex(), 1);
    auto* range = fresh.findChild<QComboBox*>("cb_range");
    ASSERT_NE(range, nullptr);
    const QStringList ranges{"AUTO", "10 mA", "1 mA", QString::fromUtf8("10 µA"), QString::fromUtf8("1 µA")};
    ASSERT_EQ(range->count(), ranges.size());
    for (int k = 0; k < ranges.size(); ++k) EXPECT_EQ(range->itemText(k), ranges[k]);

    struct Box {
        const char* name;
        QString text;
        bool on;
    };
    const std::vector<Box> boxes{
        {"cb_x_vset", "Plot X axis: Vds_set (commanded)", true},
        {"cb_drain_asym", QString::fromUtf8("Drain − limit:"), false},
        {"cb_gate_asym", QString::fromUtf8("Gate − limit:"), false},
        {"cb_autosave", "Auto-save on completion", true},
    };
    for (const auto& b : boxes) {
        auto* cb = fresh.findChild<QCheckBox*>(b.name);
        ASSERT_NE(cb, nullptr) << b.name;
        EXPECT_EQ(cb->text(), b.text) << b.name;
        EXPECT_EQ(cb->isChecked(), b.on) << b.name;
    }
    const std::vector<Box> radios{{"rb_single", "Single", true},
                                  {"rb_double", "Double", false},
                                  {"rb_vgs_list", "List", true},
                                  {"rb_vgs_range", "Start / stop / step", false}};
    for (const auto& r : radios) {
        auto* rb = fresh.findChild<QRadioButton*>(r.name);
        ASSERT_NE(rb, nullptr) << r.name;
        EXPECT_EQ(rb->text(), r.text) << r.name;
        EXPECT_EQ(rb->isChecked(), r.on) << r.name;
    }
    // Each pair of radio buttons excludes only its own partner.
    fresh.rb_double->setChecked(true);
    EXPECT_FALSE(fresh.rb_single->isChecked());
    EXPECT_TRUE(fresh.rb_vgs_list->isChecked());

    for (const char* name : {"gb_ch", "gb_drain", "gb_gate", "gb_sense", "gb_save"})
        EXPECT_NE(fresh.findChild<QGroupBox*>(name), nullptr) << name;
    for (const char* name : {"btn_run", "btn_abort", "btn_browse"})
        EXPECT_NE(fresh.findChild<QPushButton*>(name), nullptr) << name;
    for (const char* name : {"lbl_status", "lbl_vgs_preview", "lbl_vgs_list", "lbl_vgs_start", "lbl_vgs_start_u",
                             "lbl_vgs_stop", "lbl_vgs_stop_u", "lbl_vgs_step", "lbl_vgs_step_u"})
        EXPECT_NE(fresh.findChild<QLabel*>(name), nullptr) << name;
    EXPECT_NE(fresh.findChild<QProgressBar*>("progress"), nullptr);
    ASSERT_NE(fresh.findChild<SamplingControls*>("sampling"), nullptr);
    EXPECT_EQ(fresh.sampling->nplc(), 1.0);
    EXPECT_TRUE(fresh.sampling->autozero());
    EXPECT_EQ(fresh.lbl_status->text(), "Idle");
    EXPECT_TRUE(fresh.lbl_vgs_preview->wordWrap());
}

TEST_F(FETTabTest, FormStatesFollowTheDriversAndKeepTheirOwnStates) {
    auto page = [&](bool enabled) {
        for (QWidget* w : {(QWidget*)tab->gb_ch, (QWidget*)tab->gb_drain, (QWidget*)tab->gb_gate,
                           (QWidget*)tab->gb_sense, (QWidget*)tab->gb_save, (QWidget*)tab->btn_run})
            EXPECT_EQ(w->isEnabled(), enabled) << w->objectName().toStdString();
        EXPECT_FALSE(tab->btn_abort->isEnabled());
    };
    // Each field's own state, as isEnabledTo its group sees it.
    auto own = [&](QWidget* w) { return w->isEnabledTo(w->parentWidget()); };
    const std::vector<QWidget*> range_widgets{tab->lbl_vgs_start, tab->le_vgs_start, tab->lbl_vgs_start_u,
                                              tab->lbl_vgs_stop,  tab->le_vgs_stop,  tab->lbl_vgs_stop_u,
                                              tab->lbl_vgs_step,  tab->le_vgs_step,  tab->lbl_vgs_step_u};
    auto list_mode = [&](bool list) {
        EXPECT_EQ(own(tab->lbl_vgs_list), list);
        EXPECT_EQ(own(tab->le_vgs), list);
        for (QWidget* w : range_widgets) EXPECT_EQ(own(w), !list) << w->objectName().toStdString();
    };
    page(false);
    list_mode(true);
    EXPECT_FALSE(own(tab->le_drain_cc_neg));
    EXPECT_FALSE(own(tab->le_gate_cc_neg));

    sim::SimInstrument sim;
    auto session = std::make_shared<TamsoSession>(sim.port());
    auto d1 = std::make_shared<DriverVSMU>(session, 1);
    auto d2 = std::make_shared<DriverVSMU>(session, 2);
    struct Case {
        ChannelDrivers drivers;
        bool enabled;
    };
    const std::vector<Case> cases{{{d1, nullptr}, true}, {{nullptr, d2}, false}, {{nullptr, nullptr}, false},
                                  {{d1, d2}, true}};
    for (const auto& c : cases) {
        tab->set_drivers(c.drivers);
        page(c.enabled);
    }

    // A ticked limit box enables its field at once; the text stays when it is cleared.
    tab->cb_drain_asym->setChecked(true);
    EXPECT_TRUE(tab->le_drain_cc_neg->isEnabled());
    tab->le_gate_cc_neg->setText("5e-3");
    tab->cb_gate_asym->setChecked(true);
    tab->cb_gate_asym->setChecked(false);
    EXPECT_FALSE(tab->le_gate_cc_neg->isEnabled());
    EXPECT_EQ(tab->le_gate_cc_neg->text(), "5e-3");
    tab->rb_vgs_range->setChecked(true);
    list_mode(false);
    // A disconnect and a new connect bring back the same per-field states.
    tab->set_drivers({});
    page(false);
    tab->set_drivers({d1, d2});
    page(true);
    list_mode(false);
    EXPECT_TRUE(tab->le_drain_cc_neg->isEnabled());
    EXPECT_FALSE(tab->le_gate_cc_neg->isEnabled());
    tab->rb_vgs_list->setChecked(true);  // as the remote runner selects it
    list_mode(true);
    session->close();
}

TEST_F(FETTabTest, GuardsRefuseLettersInfinityAndNotANumberInEveryGuardedField) {
    const std::vector<const char*> guarded{"le_vds_start", "le_vds_stop",  "le_vds_step",     "le_vgs_start",
                                           "le_vgs_stop",  "le_vgs_step",  "le_drain_cc",     "le_gate_cc",
                                           "le_drain_cc_neg", "le_gate_cc_neg", "le_wait", "le_settle"};
    tab->set_enabled(true);
    tab->rb_vgs_range->setChecked(true);
    tab->cb_drain_asym->setChecked(true);
    tab->cb_gate_asym->setChecked(true);
    tab->show();
    struct Typed {
        const char* typed;
        const char* kept;
    };
    const std::vector<Typed> refused{{"abc", ""}, {"inf", ""}, {"nan", ""}, {"1x", "1"}, {"+Inf", "+"}, {"NaN", ""}};
    for (const char* name : guarded) {
        auto* le = tab->findChild<QLineEdit*>(name);
        ASSERT_NE(le, nullptr) << name;
        for (const auto& t : refused) {
            le->clear();
            le->setFocus();
            QTest::keyClicks(le, QString::fromUtf8(t.typed));
            EXPECT_EQ(le->text().toStdString(), t.kept) << name << " typed " << t.typed;
        }
        le->clear();
        QTest::keyClicks(le, "1e-3");
        EXPECT_EQ(le->text(), "1e-3") << name;
        EXPECT_FALSE(tinted(le)) << name;
    }
    // The bounds: values beyond them stand but are tinted.
    struct Bound {
        const char* field;
        const char* typed;
        bool tint;
    };
    const std::vector<Bound> bounds{
        {"le_vds_start", "-80", false}, {"le_vds_stop", "81", true},   {"le_vds_step", "160", false},
        {"le_vds_step", "161", true},   {"le_vgs_start", "90", true},  {"le_vgs_step", "170", true},
        {"le_drain_cc", "0.025", false}, {"le_gate_cc", "0.03", true}, {"le_gate_cc_neg", "0.03", true},
        {"le_wait", "600000", false},   {"le_settle", "600001", true},
    };
    for (const auto& b : bounds) {
        auto* le = tab->findChild<QLineEdit*>(b.field);
        le->clear();
        QTest::keyClicks(le, b.typed);
        EXPECT_EQ(le->text().toStdString(), b.typed) << b.field;
        EXPECT_EQ(tinted(le), b.tint) << b.field << " " << b.typed;
    }
    // Negative signs are refused where the bound starts at 0.
    tab->le_wait->clear();
    QTest::keyClicks(tab->le_wait, "-5");
    EXPECT_EQ(tab->le_wait->text(), "5");

    // The list takes commas; the save fields take any text.
    tab->rb_vgs_list->setChecked(true);
    struct Free {
        QLineEdit* le;
        const char* typed;
    };
    for (const Free& f : {Free{tab->le_vgs, "0, 1.5,-2,,3"}, Free{tab->le_vgs, "abc inf nan"},
                          Free{tab->le_dir, "abc inf-n"}, Free{tab->le_name, "nan, run 2"}}) {
        f.le->clear();
        f.le->setFocus();
        QTest::keyClicks(f.le, f.typed);
        EXPECT_EQ(f.le->text().toStdString(), f.typed);
        EXPECT_FALSE(tinted(f.le));
    }
    FETOutputTab fresh(panel.get());
    for (auto* le : fresh.findChildren<QLineEdit*>()) EXPECT_FALSE(tinted(le)) << le->objectName().toStdString();
}

TEST_F(FETTabTest, PlotsOpenLinearAndLogAndRememberTheChoice) {
    EXPECT_FALSE(tab->axis_id->log());
    EXPECT_TRUE(tab->axis_ig->log());
    EXPECT_EQ(title_of(tab->plot), "Ids vs Vds, color = Vgs (linear)");
    EXPECT_EQ(title_of(tab->plot_ig), "|Ig| vs Vds (log)");
    EXPECT_EQ(tab->plot->yAxis->label(), "Ids (A)");
    EXPECT_EQ(tab->plot_ig->yAxis->label(), "|Ig| (A)");
    EXPECT_EQ(tab->plot_ig->yAxis->scaleType(), QCPAxis::stLogarithmic);
    for (QCustomPlot* pw : {tab->plot, tab->plot_ig}) {
        EXPECT_EQ(pw->xAxis->label(), "Vds (V)");
        EXPECT_FALSE(pw->legend->visible());
        EXPECT_TRUE(pw->xAxis->grid()->visible());
    }
    EXPECT_EQ(tab->axis_id->checkbox->text(), "Log |Ids|");
    EXPECT_EQ(tab->axis_ig->checkbox->text(), "Log |Ig|");
    EXPECT_FALSE(_settings()->contains("plot_axis/output.ids"));
    tab->axis_id->checkbox->click();
    tab->axis_ig->checkbox->click();
    FETOutputTab next(panel.get());
    EXPECT_TRUE(next.axis_id->log());
    EXPECT_FALSE(next.axis_ig->log());

    // Each plot reads its own key; a missing key gives the plot's default.
    struct Case {
        std::optional<QVariant> ids, ig;
        bool ids_log, ig_log;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, false, true},
        {QVariant(true), std::nullopt, true, true},
        {std::nullopt, QVariant(false), false, false},
        {QVariant(QStringLiteral("true")), QVariant(QStringLiteral("false")), true, false},
        {QVariant(false), QVariant(true), false, true},
    };
    for (const auto& c : cases) {
        {
            auto s = _settings();
            s->remove("plot_axis");
            if (c.ids) s->setValue("plot_axis/output.ids", *c.ids);
            if (c.ig) s->setValue("plot_axis/output.ig", *c.ig);
        }
        FETOutputTab t(panel.get());
        EXPECT_EQ(t.axis_id->log(), c.ids_log);
        EXPECT_EQ(t.axis_ig->log(), c.ig_log);
        EXPECT_EQ(t.plot_ig->yAxis->scaleType(), c.ig_log ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
    }
}

// ---- Gate steps ---------------------------------------------------------------------------

TEST_F(FETTabTest, PreviewShowsTheStepsOrWhyThereAreNone) {
    const std::string gray = "color: gray;";
    const std::string warn = "color: #c60;";
    struct Case {
        const char* what;
        bool range;
        const char* list;  // none: as built
        const char* start;
        const char* stop;
        const char* step;
        std::string preview;
        std::string style;
    };
    const std::string too_many = std::string("⚠ Vgs start/stop/step gives 202 steps, over the 201") + RANGE_TAIL;
    const std::vector<Case> cases{
        {"list as built", false, nullptr, "0", "5", "1", "6 step(s): 0, 1, 2, 3, 4, 5 V", gray},
        {"range as built", true, nullptr, "0", "5", "1", "6 step(s): 0, 1, 2, 3, 4, 5 V", gray},
        {"range shortened", true, nullptr, "0", "6", "1", "7 step(s): 0, 1, 2, 3, … , 6 V", gray},
        {"one step", true, nullptr, "2", "2", "1", "1 step(s): 2 V", gray},
        {"downwards", true, nullptr, "5", "0", "1", "6 step(s): 5, 4, 3, 2, 1, 0 V", gray},
        {"the most", true, nullptr, "0", "20", "0.1", "201 step(s): 0, 0.1, 0.2, 0.3, … , 20 V", gray},
        {"one too many", true, nullptr, "0", "20.1", "0.1", too_many, warn},
        {"zero step", true, nullptr, "0", "5", "0", "⚠ Vgs step=0 V must be positive", warn},
        {"negative step", true, nullptr, "0", "5", "-1", "⚠ Vgs step=-1 V must be positive", warn},
        {"step too large", true, nullptr, "0", "5", "161", "⚠ Vgs step=161 V is above the maximum 160 V", warn},
        {"start empty", true, nullptr, " ", "5", "1", "⚠ Vgs start is empty", warn},
        {"start and stop bad", true, nullptr, "x", "y", "1", "⚠ Vgs start: 'x' is not a number", warn},
        {"stop not finite", true, nullptr, "0", "inf", "1", "⚠ Vgs stop: 'inf' is not a finite number", warn},
        {"start too low", true, nullptr, "-81", "5", "1", "⚠ Vgs start=-81 V is below the minimum -80 V", warn},
        {"list emptied", false, "", "0", "5", "1", "⚠ Vgs values is empty", warn},
        {"list bad entry", false, "1, 2x", "0", "5", "1", "⚠ Vgs values value 2: '2x' is not a number", warn},
        {"list with bad range fields", false, "0, 2.5", "x", "", "0", "2 step(s): 0, 2.5 V", gray},
        {"range with a bad list", true, "abc", "1e0", "5", "1", "5 step(s): 1, 2, 3, 4, 5 V", gray},
    };
    for (const auto& c : cases) {
        FETOutputTab t(panel.get());
        t.le_vgs_start->setText(c.start);
        t.le_vgs_stop->setText(c.stop);
        t.le_vgs_step->setText(c.step);
        if (c.list) t.le_vgs->setText(c.list);
        t.rb_vgs_range->setChecked(c.range);
        t.rb_vgs_list->setChecked(!c.range);
        EXPECT_EQ(t.lbl_vgs_preview->text().toStdString(), c.preview) << c.what;
        EXPECT_EQ(t.lbl_vgs_preview->styleSheet().toStdString(), c.style) << c.what;
    }
    // Typing the list back restores the gray preview at once.
    tab->le_vgs->setText("");
    EXPECT_EQ(tab->lbl_vgs_preview->text().toStdString(), "⚠ Vgs values is empty");
    tab->le_vgs->setText("0, -1");
    EXPECT_EQ(tab->lbl_vgs_preview->text().toStdString(), "2 step(s): 0, -1 V");
    EXPECT_EQ(tab->lbl_vgs_preview->styleSheet().toStdString(), gray);
    // A field not in force changes nothing.
    tab->le_vgs_step->setText("0");
    EXPECT_EQ(tab->lbl_vgs_preview->text().toStdString(), "2 step(s): 0, -1 V");
}

TEST_F(FETTabTest, TheSourceTellsHowTheStepsWereAskedFor) {
    EXPECT_EQ(tab->_vgs_source(), "list");
    EXPECT_EQ(tab->_vgs_values(), (std::vector<double>{0, 1, 2, 3, 4, 5}));
    tab->rb_vgs_range->setChecked(true);
    EXPECT_EQ(tab->_vgs_source(), "range: start 0 V, stop 5 V, step 1 V");
    tab->le_vgs_start->setText(" 1e0 ");
    EXPECT_EQ(tab->_vgs_source(), "range: start 1e0 V, stop 5 V, step 1 V");
    EXPECT_EQ(tab->_vgs_values(), (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_EQ(step_source_of({true, "", "-2", "2.50", "0.5"}), "range: start -2 V, stop 2.50 V, step 0.5 V");
}

// ---- Parameters ---------------------------------------------------------------------------

TEST_F(FETTabTest, DefaultFieldsGiveTheRecordInItsKeyOrder) {
    const RunParams p = tab->_collect_params();
    const RunParams want = RunParams::parse(R"({"drain_channel": 1, "gate_channel": 2, "sweep_type": "single",
        "vds_start": 0.0, "vds_stop": 5.0, "vds_step": 0.1, "vgs_list": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0],
        "vgs_source": "list", "settle_ms": 0.0, "wait_ms": 500.0, "drain_compliance": 0.01, "gate_compliance": 0.01,
        "drain_neg_compliance": null, "gate_neg_compliance": null, "range": null, "nplc": 1.0, "autozero": true})");
    EXPECT_EQ(p.dump(), want.dump());
    EXPECT_TRUE(log.empty());

    tab->cb_drain->setCurrentIndex(1);
    tab->cb_gate->setCurrentIndex(0);
    tab->rb_double->setChecked(true);
    tab->rb_vgs_range->setChecked(true);
    tab->le_vgs_start->setText("-1");
    tab->le_vgs_stop->setText("1");
    tab->le_vgs_step->setText("0.5");
    tab->cb_drain_asym->setChecked(true);
    tab->le_drain_cc_neg->setText("5e-3");
    tab->cb_gate_asym->setChecked(true);
    tab->le_gate_cc_neg->setText("2e-3");
    tab->cb_range->setCurrentIndex(3);
    tab->sampling->set_nplc(10.0);
    tab->sampling->set_autozero(false);
    tab->le_wait->setText("250");
    tab->le_settle->setText("2.5");
    const RunParams q = tab->_collect_params();
    EXPECT_EQ(q["drain_channel"], 2);
    EXPECT_EQ(q["gate_channel"], 1);
    EXPECT_EQ(q["sweep_type"], "double");
    EXPECT_EQ(q["vgs_list"], RunParams::parse("[-1.0, -0.5, 0.0, 0.5, 1.0]"));
    EXPECT_EQ(q["vgs_source"], "range: start -1 V, stop 1 V, step 0.5 V");
    EXPECT_EQ(q["drain_neg_compliance"], 0.005);
    EXPECT_EQ(q["gate_neg_compliance"], 0.002);
    EXPECT_EQ(q["range"], 1e-05);
    EXPECT_EQ(q["nplc"], 10.0);
    EXPECT_EQ(q["autozero"], false);
    EXPECT_EQ(q["wait_ms"], 250.0);
    EXPECT_EQ(q["settle_ms"], 2.5);
    const std::vector<std::optional<double>> ranges{std::nullopt, 0.01, 0.001, 1e-05, 1e-06};
    for (int k = 0; k < 5; ++k) {
        tab->cb_range->setCurrentIndex(k);
        EXPECT_EQ(get_opt_double(tab->_collect_params(), "range"), ranges[static_cast<std::size_t>(k)]) << k;
    }
}

TEST_F(FETTabTest, FirstFailingFieldIsNamedInFieldOrder) {
    struct Field {
        QLineEdit* FETOutputTab::*le;
        const char* bad;
        const char* message;
    };
    const std::vector<Field> fields{
        {&FETOutputTab::le_vds_start, "", "Vds start is empty"},
        {&FETOutputTab::le_vds_stop, "81", "Vds stop=81 V is above the maximum 80 V"},
        {&FETOutputTab::le_vds_step, "0", "Vds step=0 V must be positive"},
        {&FETOutputTab::le_vgs, "", "Vgs values is empty"},
        {&FETOutputTab::le_settle, "700000", "Settle per point=700000 ms is above the maximum 600000 ms"},
        {&FETOutputTab::le_wait, "-1", "Wait per step=-1 ms must not be negative"},
        {&FETOutputTab::le_drain_cc, "0.03", "Drain I cc=0.03 A is above the maximum 0.025 A"},
        {&FETOutputTab::le_gate_cc, "0", "Gate I cc=0 A must be positive"},
        {&FETOutputTab::le_drain_cc_neg, "", "Drain negative I cc is empty"},
        {&FETOutputTab::le_gate_cc_neg, "abc", "Gate negative I cc: 'abc' is not a number"},
    };
    for (std::size_t k = 0; k < fields.size(); ++k) {
        FETOutputTab t(panel.get());
        t.cb_drain_asym->setChecked(true);
        t.cb_gate_asym->setChecked(true);
        for (std::size_t j = k; j < fields.size(); ++j) (t.*(fields[j].le))->setText(fields[j].bad);
        try {
            t._collect_params();
            ADD_FAILURE() << "accepted with " << fields[k].message;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), fields[k].message);
        }
    }
    // A negative field whose box is off is never read.
    FETOutputTab t(panel.get());
    t.le_drain_cc_neg->setText("abc");
    t.le_gate_cc_neg->setText("");
    EXPECT_NO_THROW(t._collect_params());
}

// The drain sweep's points are bounded in the parameters, from the count
// alone, by the engine's own bound of one sweep.
TEST_F(FETTabTest, RefusalsAndWarningsOfTheChecks) {
    auto over = [](const std::string& n) {
        return "Vds start/stop/step gives " + n +
               " points per sweep, over the limit of 1000000 points per sweep -- widen the step or narrow the span.";
    };
    struct Case {
        const char* what;
        std::function<void(FETOutputTab&)> set;
        std::optional<std::string> error;
        std::vector<std::string> orange_starts;
    };
    const std::vector<Case> cases{
        {"as built", [](FETOutputTab&) {}, std::nullopt, {}},
        {"drain sweep over the bound",
         [](FETOutputTab& t) {
             t.le_vds_start->setText("-80");
             t.le_vds_stop->setText("80");
             t.le_vds_step->setText("1e-4");
         },
         over("1600001"), {}},
        {"out and back doubles the count",
         [](FETOutputTab& t) {
             t.rb_double->setChecked(true);
             t.le_vds_stop->setText("80");
             t.le_vds_step->setText("1e-4");
         },
         over("1600002"), {}},
        {"the same drain span one way is within it",
         [](FETOutputTab& t) {
             t.le_vds_stop->setText("80");
             t.le_vds_step->setText("1e-4");
         },
         std::nullopt, {}},
        {"exactly the bound",
         [](FETOutputTab& t) {
             t.le_vds_stop->setText("9.99999");
             t.le_vds_step->setText("0.00001");
         },
         std::nullopt, {}},
        {"exactly the bound out and back",
         [](FETOutputTab& t) {
             t.rb_double->setChecked(true);
             t.le_vds_stop->setText("9.99999");
             t.le_vds_step->setText("0.00001");
         },
         over("2000000"), {}},
        {"a step tiny against the span",
         [](FETOutputTab& t) {
             t.le_vds_stop->setText("80");
             t.le_vds_step->setText("1e-300");
         },
         over("8e+301"), {}},
        {"gate range over its bound",
         [](FETOutputTab& t) {
             t.rb_vgs_range->setChecked(true);
             t.le_vgs_stop->setText("20.1");
             t.le_vgs_step->setText("0.1");
         },
         std::string("Vgs start/stop/step gives 202 steps, over the 201") + RANGE_TAIL, {}},
        {"drain limit below 1 mA", [](FETOutputTab& t) { t.le_drain_cc->setText("0.0005"); }, std::nullopt,
         {"Drain compliance=0.0005 A is below ~0.001 A"}},
        {"every limit below 1 mA and a partial cycle",
         [](FETOutputTab& t) {
             t.le_drain_cc->setText("5e-4");
             t.le_gate_cc->setText("1e-6");
             t.cb_drain_asym->setChecked(true);
             t.le_drain_cc_neg->setText("2e-4");
             t.cb_gate_asym->setChecked(true);
             t.le_gate_cc_neg->setText("1e-7");
             t.sampling->set_nplc(0.1);
         },
         std::nullopt,
         {"Drain compliance=0.0005 A", "Gate compliance=1e-06 A", "Drain negative compliance=0.0002 A",
          "Gate negative compliance=1e-07 A", "NPLC=0.1 is a partial mains cycle"}},
        {"no warning after a refused field",
         [](FETOutputTab& t) {
             t.le_drain_cc->setText("5e-4");
             t.le_gate_cc->setText("");
         },
         "Gate I cc is empty", {}},
    };
    for (const auto& c : cases) {
        log.clear();
        FETOutputTab t(panel.get());
        c.set(t);
        std::optional<std::string> error;
        try {
            t._collect_params();
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
        const auto orange = lines_in("orange");
        ASSERT_EQ(orange.size(), c.orange_starts.size()) << c.what;
        for (std::size_t k = 0; k < orange.size(); ++k)
            EXPECT_EQ(orange[k].rfind(c.orange_starts[k], 0), 0u) << c.what << ": " << orange[k];
        EXPECT_EQ(log.size(), orange.size()) << c.what;
    }
}

// ---- Texts and files ----------------------------------------------------------------------

RunParams record(const char* changes = "{}") {
    RunParams p = RunParams::parse(R"({"drain_channel": 1, "gate_channel": 2, "sweep_type": "single",
        "vds_start": 0.0, "vds_stop": 5.0, "vds_step": 0.1, "vgs_list": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0],
        "vgs_source": "list", "settle_ms": 0.0, "wait_ms": 500.0, "drain_compliance": 0.01, "gate_compliance": 0.01,
        "drain_neg_compliance": null, "gate_neg_compliance": null, "range": null, "nplc": 1.0, "autozero": true})");
    const RunParams more = RunParams::parse(changes);
    for (const auto& [k, v] : more.items()) p[k] = v;
    return p;
}

TEST(FETOutputTexts, StartedAndDoneLinesAndCurveNames) {
    struct Case {
        const char* changes;
        std::string line;
    };
    const std::vector<Case> cases{
        {"{}", "FET output started — Drain Ch. A, Gate Ch. B, 6 Vgs steps, I cc D ±1.000E-02 A, G ±1.000E-02 A"},
        {R"({"drain_channel": 2, "gate_channel": 1, "vgs_list": [2.5], "drain_neg_compliance": 0.005})",
         "FET output started — Drain Ch. B, Gate Ch. A, 1 Vgs steps, I cc D +1.000E-02/−5.000E-03 A, G ±1.000E-02 A"},
        {R"({"drain_compliance": 0.0005, "gate_compliance": 1e-06, "gate_neg_compliance": 2e-07})",
         "FET output started — Drain Ch. A, Gate Ch. B, 6 Vgs steps, I cc D ±5.000E-04 A, G +1.000E-06/−2.000E-07 A"},
    };
    for (const auto& c : cases) EXPECT_EQ(fet_output_started_line(record(c.changes)), c.line) << c.changes;
    EXPECT_EQ(fet_output_done_line(0), "FET output done — 0 points");
    EXPECT_EQ(fet_output_done_line(306), "FET output done — 306 points");
    EXPECT_EQ(fet_output_curve_name(0.0), "Vgs=0 V");
    EXPECT_EQ(fet_output_curve_name(2.5), "Vgs=2.5 V");
    EXPECT_EQ(fet_output_curve_name(-1.0), "Vgs=-1 V");
    EXPECT_EQ(fet_output_curve_name(1e-05), "Vgs=1e-05 V");
}

TEST(FETOutputFiles, CsvByteForByte) {
    TempDir dir;
    const std::vector<FETOutputPoint> pts{
        {0, 0.0, 0.001, 0.0, 0.0, 0.0, 1e-12},
        {0, 0.0, 0.001, 0.5, 0.4999, 1.5e-7, -2e-13},
        {1, 2.5, 2.499, -0.1, -0.1002, -1.234567e-4, 0.0},
    };
    const auto path = dir.str("fet.csv");
    save_csv(path, FET_OUTPUT_CSV_HEADER, fet_output_csv_rows(pts));
    EXPECT_EQ(read_file(path),
              "Vgs_set [V],Vgs_mon [V],Vds_set [V],Vds_mon [V],Ids [A],Ig [A]\r\n"
              "+0.000000E+00,+1.000000E-03,+0.000000E+00,+0.000000E+00,+0.000000E+00,+1.000000E-12\r\n"
              "+0.000000E+00,+1.000000E-03,+5.000000E-01,+4.999000E-01,+1.500000E-07,-2.000000E-13\r\n"
              "+2.500000E+00,+2.499000E+00,-1.000000E-01,-1.002000E-01,-1.234567E-04,+0.000000E+00\r\n");
    // From the engine's record, in its keys; what is missing is not a number.
    const auto pt = fet_output_point_of(PointRecord{{"vgs_idx", 1}, {"vgs", 2.5}, {"vgs_mon", 2.49}, {"idx", 7},
                                                    {"vds_set", 0.5}, {"vds_mon", 0.49}, {"ids", 1e-4}, {"ig", 1e-12}});
    EXPECT_EQ(pt.vgs_idx, 1);
    EXPECT_EQ(csv_row_text(fet_output_csv_row(pt)),
              "+2.500000E+00,+2.490000E+00,+5.000000E-01,+4.900000E-01,+1.000000E-04,+1.000000E-12\r\n");
    const auto bare = fet_output_point_of(PointRecord{{"vds_set", 0.5}});
    EXPECT_EQ(bare.vgs_idx, -1);
    EXPECT_TRUE(std::isnan(bare.ids));
}

TEST(FETOutputFiles, MetadataSectionsKeysAndNumberForms) {
    const std::string head = "# Tamso I-V Vantor — FET output\n\nRecorded: 2026-05-18T16:45:30\n\n";
    EXPECT_EQ(metadata_text(FET_OUTPUT_MD_TITLE, "2026-05-18T16:45:30",
                            fet_output_metadata_sections(record(), "all points reached their commanded voltage", false,
                                                         306)),
              head +
                  "## Measurement\n- **Module**: FET output\n- **Drain**: Ch. A (channel 1)\n"
                  "- **Gate**: Ch. B (channel 2)\n- **Sweep type**: single\n- **Vds start**: 0.0 V\n"
                  "- **Vds stop**: 5.0 V\n- **Vds step**: 0.1 V\n- **Vgs steps**: [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]\n"
                  "- **Vgs source**: list\n- **Wait per Vgs**: 500 ms\n- **Settle/point**: 0 ms\n\n"
                  "## Sense\n- **Drain compliance**: ±1.000E-02 A\n- **Gate compliance**: ±1.000E-02 A\n"
                  "- **Range**: AUTO\n- **NPLC**: 1.0\n- **ADC autozero**: on\n\n"
                  "## Points\n- **Total collected**: 306\n- **aborted**: false\n"
                  "- **Voltage reached**: all points reached their commanded voltage\n");

    const RunParams asym = record(R"({"drain_channel": 2, "gate_channel": 1, "sweep_type": "double",
        "vds_start": -1.5, "vds_stop": 2.0, "vds_step": 1e-05, "vgs_list": [-0.5, 2.5],
        "vgs_source": "range: start -0.5 V, stop 2.5 V, step 3 V", "wait_ms": 600000.0, "settle_ms": 12.5,
        "drain_neg_compliance": 0.005, "range": 1e-03, "nplc": 0.025, "autozero": false})");
    EXPECT_EQ(metadata_text(FET_OUTPUT_MD_TITLE, "2026-05-18T16:45:30",
                            fet_output_metadata_sections(asym, "Ch. A (channel 1): missed", true, 7,
                                                         {{"ended by", "TimeoutError: no reply"}})),
              head +
                  "## Measurement\n- **Module**: FET output\n- **Drain**: Ch. B (channel 2)\n"
                  "- **Gate**: Ch. A (channel 1)\n- **Sweep type**: double\n- **Vds start**: -1.5 V\n"
                  "- **Vds stop**: 2.0 V\n- **Vds step**: 1e-05 V\n- **Vgs steps**: [-0.5, 2.5]\n"
                  "- **Vgs source**: range: start -0.5 V, stop 2.5 V, step 3 V\n- **Wait per Vgs**: 600000 ms\n"
                  "- **Settle/point**: 12.5 ms\n\n"
                  "## Sense\n- **Drain compliance**: +1.000E-02 / −5.000E-03 A (asym)\n"
                  "- **Gate compliance**: ±1.000E-02 A\n- **Range**: 1E-03 A\n- **NPLC**: 0.025\n"
                  "- **ADC autozero**: off\n\n"
                  "## Points\n- **Total collected**: 7\n- **aborted**: true\n"
                  "- **Voltage reached**: Ch. A (channel 1): missed\n- **ended by**: TimeoutError: no reply\n");
}

// ---- Curves -------------------------------------------------------------------------------

PointRecord point(std::int64_t vgs_idx, double vgs, double vds_set, double vds_mon, double ids, double ig) {
    return PointRecord{{"vgs_idx", vgs_idx}, {"vgs", vgs},   {"vgs_mon", vgs}, {"idx", 0},
                       {"vds_set", vds_set}, {"vds_mon", vds_mon}, {"ids", ids}, {"ig", ig}};
}

// A tab whose run was made and refused at its start: a worker holding the
// run's gate steps, no point yet, no curve.
class FETCurves : public FETTabTest {
protected:
    void SetUp() override {
        FETTabTest::SetUp();
        session = std::make_shared<TamsoSession>(sim.port());
        tab->set_drivers({std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)});
        tab->le_vgs->setText("0, 2.5, -1");
        QObject::connect(tab.get(), &MeasurementTab::measurement_started, tab.get(),
                         [this] { tab->refuse_start("held for the test"); });
        tab->on_run();
        ASSERT_NE(tab->worker(), nullptr);
        ASSERT_FALSE(tab->running());
        ASSERT_TRUE(tab->_items.empty());
        log.clear();
    }
    void TearDown() override {
        FETTabTest::TearDown();
        session->close();
    }
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
};

TEST_F(FETCurves, EachGateStepHasOneNamedPairInItsColour) {
    for (int k = 0; k < 3; ++k) tab->_on_sweep_start(k);
    ASSERT_EQ(tab->_items.size(), 3u);
    const QStringList names{"Vgs=0 V", "Vgs=2.5 V", "Vgs=-1 V"};
    for (int k = 0; k < 3; ++k) {
        const auto [ids, ig] = tab->_items[static_cast<std::size_t>(k)];
        const QColor want(QString::fromLatin1(CURVE_COLORS[static_cast<std::size_t>(k)]));
        EXPECT_EQ(ids->pen().color(), want);
        EXPECT_EQ(ig->pen().color(), want);
        EXPECT_EQ(ids->name(), names[k]);
        EXPECT_EQ(ig->name(), names[k]);
        EXPECT_EQ(ids->parentPlot(), tab->plot);
        EXPECT_EQ(ig->parentPlot(), tab->plot_ig);
    }
    EXPECT_EQ(tab->axis_id->curves().size(), 3u);
    EXPECT_EQ(tab->axis_ig->curves().size(), 3u);
}

// A point or a step start never reaches past what the run's list holds: the
// missing pairs are made, an index outside the list is collected and not
// drawn, a step started again makes no second pair.
TEST_F(FETCurves, IndexesOutsideTheCurvesOrTheListAreSafe) {
    // A point of the second step before any step started: both pairs open.
    tab->_on_point(point(1, 2.5, 0.1, 0.099, 1e-4, 1e-12));
    ASSERT_EQ(tab->_items.size(), 2u);
    EXPECT_EQ(tab->_items[0].first->name(), "Vgs=0 V");
    EXPECT_EQ(tab->_items[1].first->name(), "Vgs=2.5 V");
    EXPECT_TRUE(values_of(tab->_items[0].first).empty());
    EXPECT_EQ(values_of(tab->_items[1].first), std::vector<double>{1e-4});
    // Its start coming late, and again: no second pair.
    tab->_on_sweep_start(1);
    tab->_on_sweep_start(1);
    tab->_on_sweep_start(0);
    EXPECT_EQ(tab->_items.size(), 2u);
    EXPECT_EQ(tab->axis_id->curves().size(), 2u);
    // Outside the list of three steps, or no index at all: kept, not drawn.
    tab->_on_sweep_start(3);
    tab->_on_sweep_start(-1);
    tab->_on_sweep_start(std::numeric_limits<int>::max());
    EXPECT_EQ(tab->_items.size(), 2u);
    tab->_on_point(point(3, 7.0, 0.2, 0.2, 2e-4, 0.0));
    tab->_on_point(point(std::numeric_limits<std::int64_t>::max(), 7.0, 0.2, 0.2, 2e-4, 0.0));
    tab->_on_point(PointRecord{{"vds_set", 0.3}, {"ids", 3e-4}});
    EXPECT_EQ(tab->_items.size(), 2u);
    EXPECT_EQ(tab->axis_id->curves().size(), 2u);
    ASSERT_EQ(tab->_collected.size(), 4u);
    EXPECT_EQ(tab->_collected[1].vgs, 7.0);
    EXPECT_EQ(tab->_collected[3].vds_set, 0.3);
    // The last step of the list is drawn.
    tab->_on_point(point(2, -1.0, 0.1, 0.1, 5e-5, -1e-12));
    ASSERT_EQ(tab->_items.size(), 3u);
    EXPECT_EQ(tab->_items[2].first->name(), "Vgs=-1 V");
    EXPECT_EQ(values_of(tab->_items[2].first), std::vector<double>{5e-5});
    EXPECT_TRUE(lines_in("red").empty());
}

TEST_F(FETCurves, AppendedPointsFollowTheXChoiceAndTheLogFolding) {
    tab->_on_point(point(0, 0.0, 0.0, 0.0, 0.0, 0.0));
    tab->cb_x_vset->setChecked(false);
    tab->_on_point(point(0, 0.0, 0.5, 0.48, 2e-4, -3e-12));
    tab->cb_x_vset->setChecked(true);  // nothing drawn moves
    tab->_on_point(point(0, 0.0, 1.0, 0.95, 4e-4, 1e-16));
    const auto [ids, ig] = tab->_items[0];
    EXPECT_EQ(keys_of(ids), (std::vector<double>{0.0, 0.48, 1.0}));
    EXPECT_EQ(keys_of(ig), (std::vector<double>{0.0, 0.48, 1.0}));
    EXPECT_EQ(values_of(ids), (std::vector<double>{0.0, 2e-4, 4e-4}));
    // The log Ig plot folds negative leakage up and floors what it cannot show.
    EXPECT_EQ(values_of(ig), (std::vector<double>{1e-15, 3e-12, 1e-15}));
    tab->axis_ig->checkbox->click();
    EXPECT_EQ(values_of(ig), (std::vector<double>{0.0, -3e-12, 1e-16}));
    // The collected points hold both drain voltages either way.
    ASSERT_EQ(tab->_collected.size(), 3u);
    EXPECT_EQ(tab->_collected[1].vds_set, 0.5);
    EXPECT_EQ(tab->_collected[1].vds_mon, 0.48);
}

// Points of one step that do not come one after another (another step's
// between) are drawn as they came all the same: each step's curves show its
// points in their order, on either axis mode.
TEST_F(FETCurves, AStepsPointsWithOthersBetweenAreDrawnInTheirOrder) {
    tab->_on_point(point(0, 0.0, 0.1, 0.1, 1e-4, 1e-12));
    tab->_on_point(point(0, 0.0, 0.2, 0.2, 2e-4, -2e-12));
    tab->_on_point(point(1, 2.5, 0.1, 0.1, 3e-4, 3e-12));
    tab->_on_point(point(0, 0.0, 0.3, 0.3, 4e-4, 4e-12));
    tab->_on_point(point(1, 2.5, 0.2, 0.2, -5e-4, 5e-12));
    tab->_on_point(point(0, 0.0, 0.4, 0.4, 6e-4, 6e-12));
    ASSERT_EQ(tab->_items.size(), 2u);
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        for (const std::string& m : fet_curve_mismatches(*tab, tab->_collected, true)) ADD_FAILURE() << m;
        tab->axis_id->checkbox->click();
    }
    EXPECT_EQ(keys_of(tab->_items[0].first), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(keys_of(tab->_items[1].second), (std::vector<double>{0.1, 0.2}));
}

// The points read back exactly as they came, the values a step shares
// included, whatever they are: a value not a number, a negative zero, a
// gate value that changes within one step, no step at all.
TEST_F(FETCurves, KeptPointsReadBackBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<FETOutputPoint> points{
        {0, 0.0, 0.01, 0.1, 0.1, 1e-4, 1e-12},    {0, -0.0, -0.01, 0.2, 0.2, 2e-4, 2e-12},
        {0, -0.0, nan, 0.3, nan, nan, 3e-12},     {0, nan, 0.02, 0.4, 0.4, 4e-4, 4e-12},
        {0, nan, 0.03, 0.5, 0.5, 5e-4, 5e-12},    {-1, nan, 0.03, 0.5, 0.5, 5e-4, 5e-12},
        {1, 2.5, 2.49, 0.1, 0.1, 6e-4, 6e-12},    {1, 2.5000000000000004, 2.5, 0.2, 0.2, 7e-4, 7e-12},
        {0, 0.0, 0.0, 0.6, 0.6, 8e-4, 8e-12},
    };
    for (const FETOutputPoint& p : points) tab->_collected.push_back(p);
    ASSERT_EQ(tab->_collected.size(), points.size());
    const auto bits = [](const FETOutputPoint& p) {
        const auto& [i, a, b, c, d, e, f] = p;
        std::vector<std::uint64_t> out{static_cast<std::uint64_t>(i)};
        for (double v : {a, b, c, d, e, f}) out.push_back(std::bit_cast<std::uint64_t>(v));
        return out;
    };
    // In order, backwards and at random: each point as it came.
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < points.size(); ++k) order.push_back(k);
    for (std::size_t k = points.size(); k-- > 0;) order.push_back(k);
    for (std::size_t k : {4u, 0u, 8u, 6u, 2u, 7u}) order.push_back(k);
    for (std::size_t k : order) {
        SCOPED_TRACE(k);
        EXPECT_EQ(bits(tab->_collected[k]), bits(points[k]));
        EXPECT_EQ(csv_row_text(fet_output_csv_row(tab->_collected[k])), csv_row_text(fet_output_csv_row(points[k])));
    }
    EXPECT_EQ(tab->_collected.steps().size(), 7u);
    tab->_collected.clear();
    EXPECT_TRUE(tab->_collected.empty());
    EXPECT_TRUE(tab->_collected.steps().empty());
}

}  // namespace
