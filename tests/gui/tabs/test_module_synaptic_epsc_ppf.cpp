// The EPSC/PPF tab without a window: its page, its parameters and their
// refusals, the derived-values label, its texts and files, and its slots
// fed by hand.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_synaptic_epsc_ppf.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// One append as the panel was asked to make it. An empty colour is an ordinary line; the tests
// meet "orange" for warnings and late ticks.
struct LogLine {
    std::string text;
    std::string colour;
};

// Gives each test its own settings scope, temporary directory, log panel and tab. The tests call
// the tab's own methods and slots directly and read the outcome from its public members and from
// log, so no measurement is started.
class EpscTabTest : public ::testing::Test {
protected:
    // The order matters: the application object has to exist before any widget, the directory
    // override has to be in place before the tab is built, and the interposer before the tab so
    // that lines logged during its construction are caught too.
    void SetUp() override {
        app();
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // Records each line and then hands it to the append function the panel had before, so the
        // panel still handles the line as usual. The lambda holds this, so log must outlive the
        // panel.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        // The tab gets a bare pointer while the fixture keeps ownership of the panel, so the panel
        // has to stay alive as long as the tab does.
        tab = std::make_unique<SynapticEpscPpfTab>(panel.get());
        // Points the save folder at the temporary directory, so a test that saves would leave
        // nothing behind in the user's own folders.
        tab->le_dir->setText(dir.qstr("out"));
    }
    // The tab goes while the directory override still holds, so whatever its destruction does
    // still sees the test's folder. The panel is left to the member destructors, which run
    // afterwards.
    void TearDown() override {
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }
    // Writes a widget as the remote runner does: found by its object name.
    void write(const char* name, const QString& text) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(name));
        // A fatal assertion leaves just this helper, not the test that called it. A wrong name is
        // therefore reported without a null being dereferenced, and the caller carries on with the
        // field unwritten.
        ASSERT_NE(le, nullptr) << name;
        le->setText(text);
    }
    // The refusal of the form as it stands, or empty when it is accepted.
    std::string refusal() {
        // Runs the real form reading, with its side effects: an accepted form can add warnings to
        // log. A test that counts log lines has to allow for this.
        try {
            tab->_collect_params();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    std::vector<std::string> lines_in(const std::string& colour) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.colour == colour) out.push_back(l.text);
        return out;
    }

    // Members are destroyed in reverse order: the tab before the panel it points to, the panel
    // before the log its interposer writes to, and the settings scope last. Keep this order when
    // adding members.
    ScopedSettings store;
    TempDir dir;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<SynapticEpscPpfTab> tab;
};

// The field guards show their verdict as a background colour in the style sheet, so looking for
// that colour there is how a test reads it.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// The title sits in the first cell of the plot's layout. If something other than a text element is
// there the cast gives null and the result is an empty string, so a comparison fails instead of
// crashing.
QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

// Copies the curve as plain pairs that can be compared with ==. A QCPCurve is ordered by its own
// parameter and not by x, so the pairs show the order in which the points are joined.
std::vector<std::pair<double, double>> points_of(QCPCurve* c) {
    std::vector<std::pair<double, double>> out;
    for (const CurvePoint& p : curve_points(c)) out.emplace_back(p.key, p.value);
    return out;
}

// Builds the record the tab receives when one delay is finished. The delay is in seconds and is
// the gap between the pulses, not the onset-to-onset time. An absent a1, a2 or index is written as
// null with its key kept.
DelayScore score(double delay, std::optional<double> a1, std::optional<double> a2, std::optional<double> index,
                 std::int64_t late, std::optional<std::string> summary = "requested 50.00 ms, achieved 50.01 ms mean") {
    DelayScore s = DelayScore::object();
    s["idx"] = 0;
    s["delay"] = delay;
    s["a1"] = a1 ? Record(*a1) : Record(nullptr);
    s["a2"] = a2 ? Record(*a2) : Record(nullptr);
    s["index"] = index ? Record(*index) : Record(nullptr);
    s["late"] = late;
    s["n"] = 10;
    s["achieved_s"] = 0.05;
    // Unlike the nulls above, a missing summary leaves the key out altogether, so the slot has to
    // cope with both kinds of absence.
    if (summary) s["summary"] = *summary;
    return s;
}

// ---- The page ----------------------------------------------------------------------------

TEST_F(EpscTabTest, EveryNamedFieldByItsNameWithItsDefault) {
    struct Text {
        const char* name;
        const char* text;
    };
    // The texts as the user sees them. Times are in milliseconds except le_dur, which is in
    // seconds: the defaults 100 and 10 become 0.1 and 10.0 in the parameter record.
    const std::vector<Text> texts{
        {"le_v_read", "1.0"}, {"le_v_gate", "0.0"}, {"le_amp", "1.0"},  {"le_width", "100"},
        {"le_start", "3000"}, {"le_n", "1"},        {"le_delay", "100"}, {"le_step", "50"},
        {"le_dur", "10"},     {"le_wait", "1000"},  {"le_cc", "1E-3"},   {"le_cc_neg", "1E-3"},
        {"le_sweep", "50, 100, 200, 400, 800"},     {"le_name", "epsc_ppf"},
    };
    for (const auto& t : texts) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(t.name));
        // Fatal, because the next line dereferences the pointer.
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text().toStdString(), t.text) << t.name;
    }
    for (const char* name : {"rb_2t", "rb_3t"}) EXPECT_NE(tab->findChild<QRadioButton*>(name), nullptr) << name;
    for (const char* name : {"cb_read_ch", "cb_gate_ch", "cb_pulse_on", "cb_range"})
        EXPECT_NE(tab->findChild<QComboBox*>(name), nullptr) << name;
    for (const char* name : {"cb_sweep", "cb_cc_asym", "cb_autosave"})
        EXPECT_NE(tab->findChild<QCheckBox*>(name), nullptr) << name;
    for (const char* name : {"gb_device", "gb_pulse", "gb_sweep", "gb_sense", "gb_save"})
        EXPECT_NE(tab->findChild<QGroupBox*>(name), nullptr) << name;
    for (const char* name : {"btn_run", "btn_abort", "btn_browse"})
        EXPECT_NE(tab->findChild<QPushButton*>(name), nullptr) << name;
    // Compares pointers, not just presence: the widget found by name has to be the very one the
    // tab's member refers to.
    EXPECT_EQ(tab->findChild<SamplingControls*>("sampling"), tab->sampling);
    EXPECT_EQ(tab->findChild<QLabel*>("lbl_derived"), tab->lbl_derived);

    EXPECT_TRUE(tab->rb_2t->isChecked());
    EXPECT_EQ(tab->cb_read_ch->currentText(), "Ch. A");
    EXPECT_EQ(tab->cb_gate_ch->currentText(), "Ch. B");
    // The gate is the stored choice even though the form opens as 2-terminal. The choice is kept
    // for the 3-terminal case; the record reports "read" as long as 2-terminal is selected.
    EXPECT_EQ(tab->cb_pulse_on->currentData().toString(), "gate");
    // The remote runner picks the pulsed terminal by item data.
    EXPECT_EQ(tab->cb_pulse_on->findData(QStringLiteral("gate")), 0);
    EXPECT_EQ(tab->cb_pulse_on->findData(QStringLiteral("read")), 1);
    // findData gives -1 for data no item carries, so a made-up terminal is not matched to some
    // other entry.
    EXPECT_EQ(tab->cb_pulse_on->findData(QStringLiteral("drain")), -1);
    ASSERT_EQ(tab->cb_range->count(), 5);
    const QStringList ranges{"AUTO", "10 mA", "1 mA", QString::fromUtf8("10 µA"), QString::fromUtf8("1 µA")};
    for (int k = 0; k < 5; ++k) {
        // The dropdown and the option table are checked against one list, position by position, so
        // an index taken from one means the same range in the other.
        EXPECT_EQ(tab->cb_range->itemText(k), ranges[k]);
        EXPECT_EQ(SynapticEpscPpfTab::RANGE_OPTIONS()[static_cast<std::size_t>(k)].first, ranges[k]);
    }
    EXPECT_EQ(tab->sampling->nplc(), 0.1);
    EXPECT_TRUE(tab->sampling->autozero());
    EXPECT_TRUE(tab->cb_autosave->isChecked());
    EXPECT_TRUE(fs::path(tab->le_dir->text().toStdString()).is_absolute());
    EXPECT_FALSE(default_save_dir().find("..") != std::string::npos);
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_EQ(tab->lbl_derived->text(), QString::fromUtf8("Number of pulses = 1 → EPSC. No PPF index."));

    EXPECT_EQ(title_of(tab->plot), "I vs t (linear)");
    EXPECT_EQ(title_of(tab->plot_ppf), QString::fromUtf8("PPF index vs Δt"));
    EXPECT_EQ(tab->plot_ppf->xAxis->label(), QString::fromUtf8("Δt (s)"));
    EXPECT_EQ(tab->plot_ppf->yAxis->label(), "A2 / A1");
    EXPECT_EQ(tab->plot_ppf->yAxis->scaleType(), QCPAxis::stLinear);
    EXPECT_EQ(tab->curve_ppf->data()->size(), 0);
    EXPECT_EQ(tab->curve_ppf->pen().color(), curve_color(1));
    EXPECT_EQ(tab->curve->pen().color(), curve_color(0));
}

TEST_F(EpscTabTest, FormStates) {
    // Built waiting for an instrument: every group and both buttons off,
    // the log box and the plots usable.
    for (QWidget* w : std::initializer_list<QWidget*>{tab->gb_device, tab->gb_pulse, tab->gb_sweep, tab->gb_sense,
                                                      tab->gb_save, tab->btn_run, tab->btn_abort})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(tab->axis_i->checkbox->isEnabled());
    // Enabling stands for an instrument being ready. Run comes on with the groups, but Abort stays
    // off because nothing is running yet.
    tab->set_enabled(true);
    for (QWidget* w : std::initializer_list<QWidget*>{tab->gb_device, tab->gb_pulse, tab->gb_sweep, tab->gb_sense,
                                                      tab->gb_save, tab->btn_run})
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_FALSE(tab->btn_abort->isEnabled());

    // Everything that makes sense just with a gate terminal, labels included. These widgets follow
    // the radio buttons inside a group that is itself enabled.
    const std::vector<QWidget*> gate{tab->lbl_gate_ch, tab->cb_gate_ch, tab->lbl_v_gate,
                                     tab->le_v_gate,   tab->lbl_pulse_on, tab->cb_pulse_on};
    for (QWidget* w : gate) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    tab->rb_3t->setChecked(true);
    for (QWidget* w : gate) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    // Typed while the field is live, so that the check after going back to 2-terminal proves that
    // greying keeps the text and does not reset it.
    tab->le_v_gate->setText("0.5");
    tab->rb_2t->setChecked(true);
    for (QWidget* w : gate) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_EQ(tab->le_v_gate->text(), "0.5");

    // Two checkboxes that each unlock one field. Both are put through off, on and off again, and
    // the text has to survive the round trip.
    for (auto [box, field] : {std::pair<QCheckBox*, QLineEdit*>{tab->cb_sweep, tab->le_sweep},
                              std::pair<QCheckBox*, QLineEdit*>{tab->cb_cc_asym, tab->le_cc_neg}}) {
        EXPECT_FALSE(field->isEnabled());
        const QString text = field->text();
        box->setChecked(true);
        EXPECT_TRUE(field->isEnabled());
        box->setChecked(false);
        EXPECT_FALSE(field->isEnabled());
        EXPECT_EQ(field->text(), text);
    }
    // Disabled in their own right: still off when their group comes back.
    tab->set_enabled(false);
    tab->set_enabled(true);
    // Qt keeps a widget's own disabled state apart from the one it inherits from its parent. Both
    // fields were disabled by their own switches, so enabling the group around them does not bring
    // them back.
    EXPECT_FALSE(tab->le_sweep->isEnabled());
    EXPECT_FALSE(tab->cb_gate_ch->isEnabled());
}

TEST_F(EpscTabTest, GuardsTintWhatCannotBeUsedAndSkipTheListAndSaveFields) {
    struct Case {
        const char* name;
        const char* text;
        bool tint;
    };
    // Several rows come in pairs around a limit: a width of 60000 ms passes and 60001 is tinted, a
    // count of 1 passes and 0 is tinted, -80 V passes while -81 V is tinted. The list, folder and
    // name fields take even "nan" or "inf" untinted, since they are not single numbers.
    const std::vector<Case> cases{
        {"le_n", "0", true},          {"le_n", "1", false},         {"le_n", "1001", true},
        {"le_v_read", "90", true},    {"le_v_read", "-80", false},  {"le_v_gate", "81", true},
        {"le_amp", "-81", true},      {"le_cc", "1E-3", false},     {"le_cc", "0.03", true},
        {"le_cc_neg", "0.026", true}, {"le_width", "60000", false}, {"le_width", "60001", true},
        {"le_start", "3600001", true}, {"le_delay", "-1", true},    {"le_step", "3600000", false},
        {"le_dur", "86401", true},    {"le_wait", "3600000", false}, {"le_amp", "inf", true},
        {"le_sweep", "50, 100", false}, {"le_dir", "inf nan abc", false}, {"le_name", "nan", false},
    };
    for (const auto& c : cases) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(c.name));
        ASSERT_NE(le, nullptr) << c.name;
        le->setText(QString::fromLatin1(c.text));
        // Read straight after setText with no event loop in between, so the guard has to react
        // within the text change itself. The form is still disabled here, which must not stop the
        // tint.
        EXPECT_EQ(tinted(le), c.tint) << c.name << " " << c.text;
        // A guard never changes the text.
        EXPECT_EQ(le->text().toStdString(), c.text);
    }
}

TEST_F(EpscTabTest, StoredLogChoiceShowsOnTheNextTab) {
    // click() acts as a user's click does, toggling the box and emitting clicked as well as
    // toggled, whereas setChecked would leave clicked out.
    tab->axis_i->checkbox->click();
    ASSERT_TRUE(tab->axis_i->log());
    // Built while the first tab is still alive, so the choice must have been stored at the click
    // and not when the first tab is destroyed.
    SynapticEpscPpfTab again(panel.get());
    EXPECT_TRUE(again.axis_i->log());
    EXPECT_EQ(title_of(again.plot), "|I| vs t (log)");
    EXPECT_EQ(again.plot->yAxis->scaleType(), QCPAxis::stLogarithmic);
    // The PPF plot keeps its linear axes.
    EXPECT_EQ(again.plot_ppf->yAxis->scaleType(), QCPAxis::stLinear);
}

// ---- The derived-values label ---------------------------------------------------------------

TEST(EpscDerived, LabelTexts) {
    // The four inputs are raw field texts, times in milliseconds, so empty and unreadable entries
    // can be tried as they would be typed.
    struct Case {
        const char *width, *delay, *step, *n;
        const char* text;
    };
    // Onset to onset is width plus delay, and the samples between pulses are delay over step: 100
    // + 100 gives 200 ms and 100 / 50 gives 2. Below 2 samples the text speaks of a single point,
    // at 2 or 3 of an approximate A1, and at 4 the warning is gone. A field that does not parse,
    // or a zero width or step, gives an empty text.
    const std::vector<Case> cases{
        {"100", "100", "50", "2",
         "Δt (onset to onset) = 200 ms.  Samples between pulses: 2.  ⚠ 2 samples between the pulses — A1 is "
         "approximate."},
        {"100", "50", "50", "2",
         "Δt (onset to onset) = 150 ms.  Samples between pulses: 1.  ⚠ only 1 sample between the pulses — A1 is a "
         "single point, no peak to find."},
        {"100", "0", "50", "2",
         "Δt (onset to onset) = 100 ms.  Samples between pulses: 0.  ⚠ only 0 sample between the pulses — A1 is a "
         "single point, no peak to find."},
        {"100", "150", "50", "2",
         "Δt (onset to onset) = 250 ms.  Samples between pulses: 3.  ⚠ 3 samples between the pulses — A1 is "
         "approximate."},
        {"100", "200", "50", "2", "Δt (onset to onset) = 300 ms.  Samples between pulses: 4."},
        {"100", "100", "50", "1", "Number of pulses = 1 → EPSC. No PPF index."},
        {"100", "100", "50", "", ""},
        {"100", "100", "", "2", ""},
        {"100", "100", "0", "2", ""},
        {"0", "100", "50", "2", ""},
        {"100", "x", "50", "2", ""},
        {"100", "100", "50", "2.5", ""},
        // A count of 1 shows the EPSC text whatever the others hold, when they parse.
        {"60000", "3600000", "0.5", "1", "Number of pulses = 1 → EPSC. No PPF index."},
    };
    // The text comes from a free function over four strings, so this test needs neither a tab nor
    // the fixture.
    for (const auto& c : cases)
        EXPECT_EQ(epsc_derived_text(c.width, c.delay, c.step, c.n).toStdString(), c.text)
            << c.width << " " << c.delay << " " << c.step << " " << c.n;
}

TEST_F(EpscTabTest, LabelFollowsTheScheme) {
    tab->le_n->setText("2");
    EXPECT_EQ(tab->lbl_derived->text().toStdString(),
              "Δt (onset to onset) = 200 ms.  Samples between pulses: 2.  ⚠ 2 samples between the pulses — A1 is "
              "approximate.");
    // 200 / 50 gives 4 samples, enough for the warning to vanish, while onset to onset grows to
    // 100 + 200 = 300 ms.
    tab->le_delay->setText("200");
    EXPECT_EQ(tab->lbl_derived->text().toStdString(), "Δt (onset to onset) = 300 ms.  Samples between pulses: 4.");
    // The width enters just the onset-to-onset time: 50 + 200 = 250 ms, with the sample count
    // still 4.
    tab->le_width->setText("50");
    EXPECT_EQ(tab->lbl_derived->text().toStdString(), "Δt (onset to onset) = 250 ms.  Samples between pulses: 4.");
    // An empty step leaves nothing to divide by, so the label is cleared and does not keep the
    // last valid text.
    tab->le_step->setText("");
    EXPECT_EQ(tab->lbl_derived->text(), "");
    tab->le_step->setText("100");
    // Kept as the correct text for the present fields, to be compared once the label has been
    // overwritten by hand.
    const QString now = tab->lbl_derived->text();
    // The amplitude and start do not enter; a sweep toggle refreshes.
    tab->lbl_derived->setText("stale");
    // Planted text works as a detector: it survives as long as no refresh runs and is replaced as
    // soon as one does.
    tab->le_amp->setText("2");
    tab->le_start->setText("100");
    EXPECT_EQ(tab->lbl_derived->text(), "stale");
    tab->cb_sweep->setChecked(true);
    EXPECT_EQ(tab->lbl_derived->text(), now);
}

// ---- Parameters ---------------------------------------------------------------------------

TEST_F(EpscTabTest, DefaultFormGivesTheRecordInItsKeyOrder) {
    // Nothing is typed first, so this is the record a user gets by pressing Run on an untouched
    // form.
    const RunParams p = tab->_collect_params();
    // Compared as text, so key order and number style count as well as values. Times have become
    // seconds, channels count from 1, and pulse_on is "read" because the device is 2-terminal. A
    // null negative compliance means no separate limit, and delays holds the single delay when
    // there is no sweep.
    EXPECT_EQ(p.dump(),
              R"({"three_terminal":false,"read_ch":1,"gate_ch":2,"pulse_on":"read","v_read":1.0,"v_gate":0.0,)"
              R"("amp":1.0,"width":0.1,"start":3.0,"n_pulses":1,"delay":0.1,"step":0.05,"duration":10.0,)"
              R"("wait":1.0,"sweep":false,"compliance":0.001,"neg_compliance":null,"range":null,"nplc":0.1,)"
              R"("autozero":true,"delays":[0.1]})");
    // NPLC 0.1 is below one mains cycle: warned about in orange, nothing else.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].colour, "orange");
    // The expected text is taken from the validator itself, so rewording the warning does not
    // break the test. Had the validator no warning for 0.1, value() would throw and the test would
    // fail.
    EXPECT_EQ(log[0].text, validate_nplc(0.1).value());
}

TEST_F(EpscTabTest, DeviceChoicesInTheRecord) {
    struct Case {
        bool three;
        // Indexes into the dropdowns, not channel numbers: index 0 is Ch. A, recorded as channel
        // 1.
        int read, gate, pulse;
        std::string pulse_on, refusal;
    };
    // In the first row the pulse dropdown stands on the gate, yet the record must say "read",
    // since a 2-terminal device has no gate to pulse. The same row has both channels equal, which
    // is refused just in the 3-terminal case.
    const std::vector<Case> cases{
        {false, 0, 0, 0, "read", ""},  // both on Ch. A is fine with one terminal
        {true, 0, 1, 0, "gate", ""},
        {true, 0, 1, 1, "read", ""},
        {true, 1, 0, 0, "gate", ""},
        {true, 1, 1, 0, "", "Read and Gate must be different channels"},
    };
    // One tab goes through all rows, so each row sets every choice itself and nothing carries over
    // from the row before.
    for (const auto& c : cases) {
        (c.three ? tab->rb_3t : tab->rb_2t)->setChecked(true);
        tab->cb_read_ch->setCurrentIndex(c.read);
        tab->cb_gate_ch->setCurrentIndex(c.gate);
        tab->cb_pulse_on->setCurrentIndex(c.pulse);
        if (!c.refusal.empty()) {
            EXPECT_EQ(refusal(), c.refusal);
            // A refused form yields no record, so there is nothing further to check in this row.
            continue;
        }
        const RunParams p = tab->_collect_params();
        EXPECT_EQ(get_string(p, "pulse_on"), c.pulse_on);
        EXPECT_EQ(get_int(p, "read_ch"), c.read + 1);
        EXPECT_EQ(get_int(p, "gate_ch"), c.gate + 1);
        EXPECT_EQ(get_bool(p, "three_terminal"), c.three);
    }
}

TEST_F(EpscTabTest, RefusalsFirstFailingCheckWins) {
    struct Case {
        // Object names and texts laid over the default form. Fields not listed keep their
        // defaults, such as a start of 3000 ms, a step of 50 ms and a duration of 10 s.
        std::vector<std::pair<const char*, const char*>> fields;
        bool sweep;
        std::string refusal;  // empty: accepted
    };
    // The last pulse ends at start + (n - 1) x (width + delay) + width. With 500 ms for both and 2
    // pulses that is 3 + 1 + 0.5 = 4.5 s, so a duration of 4.5 is accepted and 4.45 refused. In a
    // sweep each listed delay takes the field's place: 7000 ms gives 3 + 7.1 + 0.1 = 10.2 s. Rows
    // with two faults show which check comes first.
    const std::vector<Case> cases{
        // Parsers, in the record's order: the earliest field is named.
        {{{"le_v_read", ""}, {"le_width", ""}}, false, "Read bias is empty"},
        {{{"le_v_gate", "x"}}, false, "Gate base: 'x' is not a number"},  // greyed in 2-terminal, still parsed
        {{{"le_n", "2.5"}}, false, "Number of pulses=2.5 must be a whole number"},
        {{{"le_width", "0"}}, false, "Pulse width=0 ms must be positive"},
        {{{"le_step", "0"}}, false, "Sample interval=0 ms must be positive"},
        // The grid, with both nearest legal values.
        {{{"le_width", "75"}}, false,
         "Pulse width (75 ms) is not a whole number of 50 ms ticks. Nearest legal values: 50 ms or 100 ms."},
        {{{"le_start", "3010"}}, false,
         "Pulse start (3010 ms) is not a whole number of 50 ms ticks. Nearest legal values: 3000 ms or 3050 ms."},
        {{{"le_delay", "120"}}, false,
         "Delay between pulses (120 ms) is not a whole number of 50 ms ticks. Nearest legal values: 100 ms or 150 "
         "ms."},
        {{{"le_start", "0"}, {"le_delay", "0"}, {"le_n", "2"}}, false, ""},
        {{{"le_wait", "1234"}}, false, ""},  // the wait is not on the grid
        // The last pulse against the measurement time.
        {{{"le_width", "500"}, {"le_delay", "500"}, {"le_n", "2"}, {"le_dur", "4.5"}}, false, ""},
        {{{"le_width", "500"}, {"le_delay", "500"}, {"le_n", "2"}, {"le_dur", "4.45"}}, false,
         "With a 500 ms delay the last pulse ends at 4.500 s, past the 4.45 s measurement time."},
        {{{"le_n", "2"}, {"le_dur", "3.4"}}, false, ""},
        {{{"le_n", "2"}, {"le_dur", "3.25"}}, false,
         "With a 100 ms delay the last pulse ends at 3.300 s, past the 3.25 s measurement time."},
        // 3000 + 2 x 100 + 100 ms adds up to 3.3000000000000003 s: on the end, not past it.
        {{{"le_n", "2"}, {"le_dur", "3.3"}}, false, ""},
        {{{"le_dur", "3.05"}}, false,
         "With a 100 ms delay the last pulse ends at 3.100 s, past the 3.05 s measurement time."},
        // The sweep: its list checked item by item, the 2-pulse rule last.
        {{{"le_n", "2"}}, true, ""},
        {{{"le_n", "1"}}, true, "A Δt sweep needs exactly 2 pulses"},
        {{{"le_n", "3"}, {"le_dur", "20"}}, true, "A Δt sweep needs exactly 2 pulses"},
        {{{"le_n", "3"}, {"le_dur", "20"}}, false, ""},
        {{{"le_n", "1"}, {"le_sweep", "50, 75"}}, true,
         "Delay between pulses (75 ms) is not a whole number of 50 ms ticks. Nearest legal values: 50 ms or 100 ms."},
        {{{"le_n", "2"}, {"le_sweep", "50, 7000"}}, true,
         "With a 7000 ms delay the last pulse ends at 10.200 s, past the 10 s measurement time."},
        {{{"le_n", "2"}, {"le_sweep", "50, abc"}}, true, "Δt sweep value 2: 'abc' is not a number"},
        {{{"le_n", "2"}, {"le_sweep", "50, -50"}}, true, "Δt sweep value 2=-50 ms is below the minimum 0 ms"},
        // A delay field off the grid is not read while sweeping, nor the list without.
        {{{"le_n", "2"}, {"le_delay", "75"}}, true, ""},
        {{{"le_sweep", "abc"}}, false, ""},
        {{{"le_cc", "0"}}, false, "I cc=0 A must be positive"},
        {{{"le_cc_neg", "abc"}}, false, ""},  // no separate limit: not read
    };
    for (const auto& c : cases) {
        // Each row starts from a new tab, so texts and ticks of the previous row cannot decide its
        // result. The old tab is destroyed first, so two never exist side by side.
        tab.reset();
        tab = std::make_unique<SynapticEpscPpfTab>(panel.get());
        // The list field is still greyed when it is written here. That does not matter: setText
        // works on a disabled field, and the sweep box is ticked afterwards.
        for (const auto& [name, text] : c.fields) write(name, QString::fromUtf8(text));
        tab->cb_sweep->setChecked(c.sweep);
        const std::string got = refusal();
        // Spells out the fields of the row for the failure message, as the refusal alone would not
        // tell which row failed.
        std::string where;
        for (const auto& [name, text] : c.fields) where += std::string(name) + "=" + text + " ";
        EXPECT_EQ(got, c.refusal) << where;
    }
}

TEST_F(EpscTabTest, SweepDelaysInTheOrderTyped) {
    // Needed first, since a sweep is refused with any other count than 2.
    tab->le_n->setText("2");
    tab->cb_sweep->setChecked(true);
    struct Case {
        const char* text;
        std::vector<double> delays;
    };
    // Milliseconds in, seconds out, neither sorted nor stripped of repeats: "800, 50, 50" stays
    // three delays. The empty item between two commas is passed over, so "50,, 100" gives two.
    for (const auto& c : std::vector<Case>{{"50, 100, 200, 400, 800", {0.05, 0.1, 0.2, 0.4, 0.8}},
                                           {"800, 50, 50", {0.8, 0.05, 0.05}},
                                           {"50,, 100", {0.05, 0.1}}}) {
        tab->le_sweep->setText(c.text);
        const RunParams p = tab->_collect_params();
        // An exact comparison of doubles: turning 100 ms into seconds has to give the same value
        // as the literal 0.1, without a stray last bit.
        EXPECT_EQ(get_double_list(p, "delays"), c.delays) << c.text;
        EXPECT_EQ(get_double(p, "delay"), 0.1);  // the field keeps its own value
    }
}

TEST_F(EpscTabTest, WarningsOnlyOnAcceptedRecordsInOrder) {
    // At 1.0 the integration time draws no warning, and neither does the compliance of 1E-3, so
    // the first collection has to leave the log empty.
    tab->sampling->set_nplc(1.0);
    tab->le_cc->setText("1E-3");
    tab->_collect_params();
    EXPECT_TRUE(log.empty());
    // Sets up three warnings at once, both compliances and the integration time, so that their
    // order in the log can be checked.
    tab->le_cc->setText("5E-4");
    tab->cb_cc_asym->setChecked(true);
    tab->le_cc_neg->setText("2E-4");
    tab->sampling->set_nplc(0.1);
    tab->_collect_params();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].text, validate_compliance(5e-4, "Compliance").value());
    EXPECT_EQ(log[1].text, validate_compliance(2e-4, "Negative compliance").value());
    EXPECT_EQ(log[2].text, validate_nplc(0.1).value());
    for (const auto& l : log) EXPECT_EQ(l.colour, "orange");
    log.clear();
    // 75 ms is off the 50 ms grid, so the form is refused although all three warning conditions
    // still hold. The log was emptied just before, so a warning issued ahead of the refusal would
    // show up here.
    tab->le_width->setText("75");
    EXPECT_NE(refusal(), "");
    EXPECT_TRUE(log.empty());
}

// ---- Texts and files ------------------------------------------------------------------------

TEST(EpscTexts, LinesByteForByte) {
    RunParams p = RunParams::parse(R"({"three_terminal": true, "pulse_on": "gate", "n_pulses": 2, "width": 0.1,
        "step": 0.05, "sweep": true})");
    // The record holds seconds and the line shows milliseconds. The second argument is the number
    // of delays and appears just for a sweep; the run below passes 1 and its line ends at the
    // step.
    EXPECT_EQ(epsc_started_line(p, 5),
              "EPSC/PPF started — 3-terminal, pulse on the gate, 2 pulse(s), 100 ms wide, step 50 ms, Δt sweep of 5");
    // Stretches the number format: 1000 s is 1000000 ms and turns into 1e+06, while 0.0125 s keeps
    // its fraction as 12.5 ms.
    p = RunParams::parse(R"({"three_terminal": false, "pulse_on": "read", "n_pulses": 1, "width": 1000.0,
        "step": 0.0125, "sweep": false})");
    EXPECT_EQ(epsc_started_line(p, 1),
              "EPSC/PPF started — 2-terminal, pulse on the read/drain terminal, 1 pulse(s), 1e+06 ms wide, step 12.5 ms");

    // 0.1 + 0.05 is slightly more than 0.15 in binary, and the line still has to read 150 ms. With
    // no late ticks the bracket at the end is left out.
    EXPECT_EQ(epsc_score_line({0.1 + 0.05, 2e-6, 3.1e-6, 1.55, 0}),
              "Δt 150 ms → A1 2.000e-06 A, A2 3.100e-06 A, PPF 1.550");
    // A negative zero keeps its sign in the text, and a single late tick is enough to add the
    // bracket.
    EXPECT_EQ(epsc_score_line({0.2, 1.23456e-9, -0.0, 0.5, 1}),
              "Δt 200 ms → A1 1.235e-09 A, A2 -0.000e+00 A, PPF 0.500  (1 late ticks)");
    EXPECT_EQ(epsc_late_line(3), "3 late tick(s) in this run");
    // A run that ended before any point still gets a complete line with both counts at zero.
    EXPECT_EQ(epsc_done_line(0, 0), "EPSC/PPF done — 0 points, 0 PPF value(s)");
    EXPECT_EQ(epsc_done_line(120, 3), "EPSC/PPF done — 120 points, 3 PPF value(s)");
    // The arguments are the delay, the end of the last pulse and the measurement time, all in
    // seconds. Just the delay is turned into milliseconds.
    EXPECT_EQ(epsc_last_pulse_refusal(0.1, 3.3, 3.25),
              "With a 100 ms delay the last pulse ends at 3.300 s, past the 3.25 s measurement time.");
}

TEST(EpscFiles, CsvByteForByte) {
    TempDir dir;
    // Field order is delay, time, pulsed level, current. The negative current checks that the sign
    // column lines up for both signs.
    const std::vector<EpscPoint> pts{{0.1, 0.0, 0.0, 1e-6}, {0.1, 0.05, 1.5, 2.5e-6}, {0.2, 0.0, 0.0, -1e-9}};
    save_csv(dir.str("p.csv"), EPSC_CSV_HEADER, epsc_csv_rows(pts));
    // Rows end in CR LF, the last one included, and each number carries its sign and six decimals.
    // A changed digit count or line end would fail here.
    EXPECT_EQ(read_file(dir.str("p.csv")),
              "delay [s],t [s],V_pulsed [V],I_read [A]\r\n"
              "+1.000000E-01,+0.000000E+00,+0.000000E+00,+1.000000E-06\r\n"
              "+1.000000E-01,+5.000000E-02,+1.500000E+00,+2.500000E-06\r\n"
              "+2.000000E-01,+0.000000E+00,+0.000000E+00,-1.000000E-09\r\n");
    // The late count is an integer and is written bare, without the sign and exponent of the
    // measured values, as 0 and 12 show.
    const std::vector<PpfRow> rows{{0.15, 1e-6, 1.5e-6, 1.5, 0}, {0.2, 2e-6, 2e-6, 1.0, 12}};
    save_csv(dir.str("q.csv"), EPSC_PPF_CSV_HEADER, epsc_ppf_csv_rows(rows));
    EXPECT_EQ(read_file(dir.str("q.csv")),
              "delta_t [s],A1 [A],A2 [A],PPF index,late ticks\r\n"
              "+1.500000E-01,+1.000000E-06,+1.500000E-06,+1.500000E+00,0\r\n"
              "+2.000000E-01,+2.000000E-06,+2.000000E-06,+1.000000E+00,12\r\n");

    // In a point record "dt" is the delay between the pulses, whereas dt in a PpfRow is the
    // onset-to-onset time. Mixing them up would shift values by the pulse width.
    const EpscPoint p = epsc_point_of(PointRecord{{"dt", 0.1}, {"t", 1.5}, {"level", 1.0}, {"i", 2e-6}});
    EXPECT_EQ(p.delay, 0.1);
    EXPECT_EQ(p.t, 1.5);
    EXPECT_EQ(p.level, 1.0);
    EXPECT_EQ(p.i, 2e-6);
    // A row only for a delay with an index; Δt from the run's width.
    const auto row = epsc_ppf_row_of(score(0.05, 1e-6, 2e-6, 2.0, 3), 0.1);
    ASSERT_TRUE(row);
    EXPECT_DOUBLE_EQ(row->dt, 0.15);
    EXPECT_EQ(row->late, 3);
    // Here a1 is there but the index is null, so there is no row: the index decides, not the
    // peaks.
    EXPECT_FALSE(epsc_ppf_row_of(score(0.05, 1e-6, std::nullopt, std::nullopt, 3), 0.1));
}

TEST(EpscFiles, MetadataOfATableOfRuns) {
    // The members shared by the runs, ending in a comma. Each case adds its own members and the
    // braces go on when the text is parsed, so neither part is valid JSON alone.
    const std::string base = R"("read_ch": 1, "gate_ch": 2, "v_read": 1.0, "v_gate": 0.5, "amp": 1.5,
        "width": 0.1, "start": 3.0, "n_pulses": 2, "delay": 0.1, "step": 0.05, "duration": 10.0, "wait": 1.0,
        "range": null, "nplc": 0.1, "autozero": true, )";
    struct Case {
        std::string extra;
        std::vector<std::pair<std::string, std::string>> items;  // heading/key -> value
    };
    // The gate base is 0.5 V in every record, yet the 2-terminal case must show a dash. Each
    // onset-to-onset entry is the 100 ms width plus its delay: 50 gives 150 and 800 gives 900. A
    // separate negative limit switches the compliance text from ± to the asymmetric form.
    const std::vector<Case> cases{
        {R"("three_terminal": false, "pulse_on": "read", "sweep": false, "compliance": 0.001,
            "neg_compliance": null, "delays": [0.1])",
         {{"Device", "2-terminal"},
          {"Read channel", "Ch. A (channel 1)"},
          {"Gate channel", "—"},
          {"Pulsed terminal", "read / drain"},
          {"Read bias", "1.0 V"},
          {"Gate base", "—"},
          {"Delay between pulses", "100 ms"},
          {"Δt (onset to onset)", "200 ms"},
          {"Compliance", "±1.000E-03 A"}}},
        {R"("three_terminal": true, "pulse_on": "gate", "sweep": true, "compliance": 0.001,
            "neg_compliance": 0.0005, "delays": [0.05, 0.1, 0.2, 0.4, 0.8])",
         {{"Device", "3-terminal"},
          {"Gate channel", "Ch. B (channel 2)"},
          {"Pulsed terminal", "gate"},
          {"Gate base", "0.5 V"},
          {"Delay between pulses", "50, 100, 200, 400, 800 ms"},
          {"Δt (onset to onset)", "150, 200, 300, 500, 900 ms"},
          {"Compliance", "+1.000E-03 / −5.000E-04 A (asymmetric)"}}},
        {R"("three_terminal": true, "pulse_on": "read", "sweep": false, "compliance": 0.001,
            "neg_compliance": null, "delays": [0.1])",
         {{"Pulsed terminal", "read / drain"}, {"Gate base", "0.5 V"}}},
    };
    for (const auto& c : cases) {
        const RunParams p = RunParams::parse("{" + base + c.extra + "}");
        const auto sections = epsc_metadata_sections(p, "", 0, false);
        ASSERT_EQ(sections.size(), 4u);
        // Looks through all sections, as a case names just the keys it cares about and not the
        // section they stand in.
        for (const auto& [key, value] : c.items) {
            bool found = false;
            for (const auto& s : sections)
                for (const auto& item : s.items)
                    if (item.first == key) {
                        found = true;
                        EXPECT_EQ(meta_text(item.second), value) << key;
                    }
            // Without this a key that has disappeared from the sections would pass unnoticed,
            // because the comparison inside the loop would not run at all.
            EXPECT_TRUE(found) << key;
        }
    }

    // The whole file of one run, byte for byte.
    RunParams p = RunParams::parse("{" + base + R"("three_terminal": false, "pulse_on": "read", "sweep": false,
        "compliance": 0.001, "neg_compliance": null, "delays": [0.1]})");
    // Replaces the null range and the autozero setting so that the whole-file text also covers a
    // fixed range, printed as 1E-02 A, and the "off" wording.
    p["range"] = 0.01;
    p["autozero"] = false;
    // The arguments after the record are the timing summary, the late total and the aborted flag,
    // then extra pairs that are written at the end of the last section, after the aborted item.
    EXPECT_EQ(metadata_text(EPSC_MD_TITLE, "2026-05-18T16:45:30",
                            epsc_metadata_sections(p, "requested 50.00 ms, achieved 50.02 ms mean, 200 ticks, 2 late",
                                                   7, true, {{"ended by", "TimeoutError: no reply"}})),
              "# Tamso I-V Vantor — Synaptic EPSC / PPF\n\nRecorded: 2026-05-18T16:45:30\n\n"
              "## Measurement\n- **Module**: Synaptic EPSC / PPF\n"
              "- **Method**: Dendrovo timeline (Qt.PreciseTimer, worker-thread event loop)\n"
              "- **Timing**: requested 50.00 ms, achieved 50.02 ms mean, 200 ticks, 2 late\n"
              "- **Device**: 2-terminal\n- **Read channel**: Ch. A (channel 1)\n- **Gate channel**: —\n"
              "- **Pulsed terminal**: read / drain\n- **Read bias**: 1.0 V\n- **Gate base**: —\n\n"
              "## Pulse scheme\n- **Amplitude**: 1.5 V\n- **Width**: 100 ms\n- **Start**: 3000 ms\n- **Pulses**: 2\n"
              "- **Delay between pulses**: 100 ms\n- **Δt (onset to onset)**: 200 ms\n- **Sample interval**: 50 ms\n"
              "- **Measurement time**: 10.0 s\n\n"
              "## Source / Sense\n- **Compliance**: ±1.000E-03 A\n- **Range**: 1E-02 A\n- **NPLC**: 0.1\n"
              "- **ADC autozero**: off\n\n"
              "## Timing\n- **Late ticks (total)**: 7\n- **aborted**: true\n- **ended by**: TimeoutError: no reply\n");
    // No delay finished: the timing item reads a dash.
    EXPECT_EQ(meta_text(epsc_metadata_sections(p, "", 0, false)[0].items[2].second), "—");
    p.erase("autozero");
    // With the key absent from the record the text falls back to "on". The item is found by
    // position, the fourth in Source / Sense, so adding an item ahead of it moves the index.
    EXPECT_EQ(meta_text(epsc_metadata_sections(p, "", 0, false)[2].items[3].second), "on");
}

// ---- The slots, fed by hand -------------------------------------------------------------------

TEST_F(EpscTabTest, ScoresMakeRowsLinesAndTheCurveInRunOrder) {
    // The slots run here without a started measurement, so the run's parameters are put in place
    // by hand. The width is needed to turn each delay into an onset-to-onset time.
    tab->params = RunParams{{"width", 0.1}, {"duration", 10.0}};
    tab->_on_run_finished(score(0.8, 1e-6, 1.1e-6, 1.1, 0));
    tab->_on_run_finished(score(0.05, 1e-6, 2e-6, 2.0, 1));
    // No index, three late ticks and no summary: it gives no row and no curve point, yet its late
    // ticks are logged and counted.
    tab->_on_run_finished(score(0.2, std::nullopt, std::nullopt, std::nullopt, 3, std::nullopt));
    tab->_on_run_finished(score(0.4, std::nullopt, std::nullopt, std::nullopt, 0));
    ASSERT_EQ(tab->_ppf_rows.size(), 2u);
    // Descending delays stay in run order on the curve.
    const auto pts = points_of(tab->curve_ppf);
    ASSERT_EQ(pts.size(), 2u);
    // 0.8 + 0.1 from the first score, ahead of 0.05 + 0.1 from the second. Sorting the curve by x
    // would swap the two.
    EXPECT_DOUBLE_EQ(pts[0].first, 0.9);
    EXPECT_DOUBLE_EQ(pts[1].first, 0.15);
    EXPECT_EQ(pts[1].second, 2.0);
    // Four scores but three lines: two with an index, one for the late ticks of an unscored trace,
    // and none for the unscored trace without late ticks.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].text, "Δt 900 ms → A1 1.000e-06 A, A2 1.100e-06 A, PPF 1.100");
    EXPECT_EQ(log[1].text, "Δt 150 ms → A1 1.000e-06 A, A2 2.000e-06 A, PPF 2.000  (1 late ticks)");
    EXPECT_EQ(log[2].text, "3 late tick(s) in this run");
    EXPECT_EQ(log[0].colour, "");
    EXPECT_EQ(log[2].colour, "orange");
    // Every trace's late ticks, scored or not.
    EXPECT_EQ(tab->_late_total, 4);
    // The third score had no summary and the fourth had one, so the latest score decides.
    EXPECT_EQ(tab->_last_timing, "requested 50.00 ms, achieved 50.01 ms mean");
    // A score without a summary clears the text, so metadata cannot pair the latest trace with the
    // timing of an earlier one.
    tab->_on_run_finished(score(0.4, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt));
    EXPECT_EQ(tab->_last_timing, "");
}

// A delay is kept once for the points that share it, bit for bit: every
// point's row gives back its own delay, a -0 and a missing one included,
// and the curve reads the trace from where it started.
TEST_F(EpscTabTest, EveryPointGivesBackItsOwnDelayKeptOnceForThePointsThatShareIt) {
    tab->params = RunParams{{"width", 0.1}, {"duration", 10.0}};
    // Four different delays over seven points: 0, -0, none at all and 0.1. The missing one is sent
    // twice, to see that two absent delays are also recognised as the same.
    const std::vector<PointRecord> sent{
        {{"dt", 0.0}, {"t", 0.0}, {"level", 0.0}, {"i", 1e-6}},
        {{"dt", 0.0}, {"t", 0.5}, {"level", 1.0}, {"i", 2e-6}},
        {{"dt", -0.0}, {"t", 0.0}, {"level", 0.0}, {"i", 3e-6}},
        {{"t", 0.0}, {"level", 0.0}, {"i", 4e-6}},
        {{"t", 0.5}, {"level", 0.0}, {"i", 5e-6}},
        {{"dt", 0.1}, {"t", 0.0}, {"level", 1.0}, {"i", -6e-6}},
        {{"dt", 0.1}, {"t", 0.5}, {"level", 0.0}, {"i", 7e-6}},
    };
    tab->_on_run_started(0, 0.0, {3.0}, 10);
    for (std::size_t k = 0; k < sent.size(); ++k) {
        // From the sixth point on the points belong to a second trace, so the curve has to start
        // there while the collection goes on.
        if (k == 5) tab->_on_run_started(1, 0.1, {3.0}, 10);
        tab->_on_point(sent[k]);
    }
    ASSERT_EQ(tab->_collected.size(), sent.size());
    // Comparing delays with == would fail both ways: it would merge 0 with -0 and give 3 entries,
    // or split the two missing delays, which are NaN and so unequal to themselves. Matching the
    // bits gives 4.
    EXPECT_EQ(tab->_delays.size(), 4u);
    for (std::size_t k = 0; k < sent.size(); ++k) {
        SCOPED_TRACE(k);
        // Compared as CSV text, because numeric equality would reject two NaN delays and could not
        // tell 0 from -0.
        EXPECT_EQ(csv_row_text(epsc_csv_row(tab->_point_at(k))), csv_row_text(epsc_csv_row(epsc_point_of(sent[k]))));
    }
    EXPECT_TRUE(std::signbit(tab->_point_at(2).delay));
    EXPECT_TRUE(std::isnan(tab->_point_at(4).delay));
    // Has the pending points put on the curve at once, so that it can be read without waiting for
    // a redraw.
    tab->axis_i->flush();
    // Just the two points sent after the second trace began. The five earlier ones are collected
    // but must not appear here.
    EXPECT_EQ(points_of(tab->curve), (std::vector<std::pair<double, double>>{{0.0, -6e-6}, {0.5, 7e-6}}));
}

TEST_F(EpscTabTest, TraceStartPointsAndStatus) {
    tab->params = RunParams{{"width", 0.1}, {"duration", 10.0}};
    tab->_on_run_started(0, 0.1, {3.0}, 0);
    // An expected count of zero is raised to 1, because a QProgressBar whose minimum and maximum
    // are both 0 shows an endless busy bar.
    EXPECT_EQ(tab->progress->maximum(), 1);
    tab->_on_run_started(0, 0.1, {3.0}, 200);
    EXPECT_EQ(tab->progress->maximum(), 200);
    EXPECT_EQ(tab->progress->value(), 0);
    tab->_on_point(PointRecord{{"dt", 0.1}, {"t", 0.0}, {"level", 0.0}, {"i", 1e-6}});
    tab->_on_point(PointRecord{{"dt", 0.1}, {"t", 1.5}, {"level", 1.0}, {"i", -2e-6}});
    // Progress counts points received, not measurement time: two points make 2 of 200.
    EXPECT_EQ(tab->progress->value(), 2);
    EXPECT_EQ(tab->lbl_status->text(), "t = 1.50 s");
    tab->axis_i->flush();
    EXPECT_EQ(points_of(tab->curve), (std::vector<std::pair<double, double>>{{0.0, 1e-6}, {1.5, -2e-6}}));
    // The next delay's trace starts from an empty curve; the points stay collected.
    tab->_on_run_started(1, 0.2, {3.0}, 200);
    EXPECT_TRUE(points_of(tab->curve).empty());
    // The trace is measured from where it started in the collection, so it drops to zero at a new
    // start without anything being removed.
    EXPECT_EQ(tab->_trace_size(), 0u);
    EXPECT_EQ(tab->_collected.size(), 2u);
}

}  // namespace
