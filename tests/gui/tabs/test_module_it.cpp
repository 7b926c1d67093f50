// The I-t tab: its page, its parameters, its texts and files, and runs
// against the simulated instrument.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "core/num_text.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

struct LogLine {
    std::string text;
    // Empty for plain lines such as the started and done lines; "orange" marks a warning and "red"
    // a refusal or a failed run.
    std::string colour;
};

// A tab with its log captured, a temporary settings store and save folder.
class ITTabTest : public ::testing::Test {
protected:
    // The order counts. app() comes first because widgets need a QApplication, and the application
    // folder is overridden before a tab derives its default save folder from it. The log hook is
    // in place before the tab is built, so lines logged during construction are captured too. The
    // save folder is then pointed at "out" inside the temporary directory, which the tests expect
    // to hold any result files.
    void SetUp() override {
        app();
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // The hook records the line and then hands it to the append it replaced. A hook laid over
        // this one later, as in OrderOfEventsWithLateTicks, must also call its kept function, or
        // this log stays empty and index_of finds nothing.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<ITTab>(panel.get());
        tab->le_dir->setText(dir.qstr("out"));
    }
    // The tab goes first because it holds a raw pointer to the panel, and so that it is gone
    // before the application folder falls back to the real one.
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
    // Position in the log of the first line that starts with the prefix, or -1 when none does, so
    // callers check for >= 0. rfind with position 0 can match at the start of the text and nowhere
    // else. Comparing two results shows which line came first.
    int index_of(const std::string& prefix) const {
        for (std::size_t k = 0; k < log.size(); ++k)
            if (log[k].text.rfind(prefix, 0) == 0) return static_cast<int>(k);
        return -1;
    }
    int count_of(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : log)
            if (l.text.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // Paths in the order they were logged, with the seven characters of "Saved: " cut off. A
    // saving run logs the CSV first and the plot image second; the .md file gets no line of its
    // own, so metadata_of derives its path. The log spans all runs of a test unless it is cleared.
    std::vector<std::string> saved_paths() const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.text.rfind("Saved: ", 0) == 0) out.push_back(l.text.substr(7));
        return out;
    }

    // Members are destroyed in reverse order: the tab before the panel it points to, and the panel
    // before the log its hook writes to. Keep that order when adding members.
    ScopedSettings store;
    TempDir dir;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<ITTab> tab;
};

// The same with the simulated instrument (1 kΩ on each channel) connected.
class ITRun : public ITTabTest {
protected:
    // The base part must run first, since set_drivers needs the tab. Both channel drivers share
    // one session, as the two channels belong to one instrument.
    void SetUp() override {
        ITTabTest::SetUp();
        session = std::make_shared<TamsoSession>(sim.port());
        drivers = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
        tab->set_drivers(drivers);
    }
    // The tab is destroyed before the session closes, so nothing in it can still be using the
    // connection. The simulator is declared ahead of the session and so outlives it.
    void TearDown() override {
        ITTabTest::TearDown();
        session->close();
    }
    // Starts a run and spins the event loop until it has finished. The spy is created before
    // on_run so the signal cannot slip by, and a refused start fails at once with the last log
    // line instead of waiting a minute. A fatal assertion here leaves this helper but not the test
    // that called it, which goes on with its own checks.
    void run_to_end() {
        QSignalSpy done(tab.get(), &ITTab::measurement_finished);
        tab->on_run();
        ASSERT_TRUE(tab->running()) << (log.empty() ? "" : log.back().text);
        ASSERT_TRUE(done.wait(60000));
    }
    // A short run: 5 ticks 150 ms apart (above a read's cost: no warning).
    void short_run() {
        // 0.6 s at 150 ms is four intervals, and the tick at time 0 makes five.
        // ARunDrawsEveryPointLiveAndSavesItsFiles expects the progress bar's maximum to be that 5.
        tab->le_dt->setText("150");
        tab->le_duration->setText("0.6");
    }
    // The metadata lies beside the CSV under the same name, so exchanging the extension is enough.
    std::string metadata_of(const std::string& csv) const {
        return read_file(fs::path(csv).replace_extension(".md"));
    }

    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    ChannelDrivers drivers;
};

// The title is the text element in the top left cell of the plot's layout. Anything else in that
// cell gives an empty string, so a comparison fails instead of dereferencing null.
QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

// The values as the curve holds them for the current axis, not the raw readings: on the log axis a
// current of -2e-4 comes back as 2e-4.
std::vector<double> values_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& p : curve_points(c)) out.push_back(p.value);
    return out;
}

// A field is marked bad through its style sheet, so looking for the guard's background colour
// there tells whether it is flagged.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// A record with the keys a run delivers for each point, so _on_point and it_point_of can be tested
// without an instrument.
PointRecord point(std::int64_t idx, double t, double v_mon, double i) {
    return PointRecord{{"idx", idx}, {"t", t}, {"v_mon", v_mon}, {"i", i}};
}

// ---- The page ----------------------------------------------------------------------------

TEST_F(ITTabTest, EveryNamedFieldByItsNameWithItsDefault) {
    struct Text {
        const char* name;
        const char* text;
        bool enabled;
    };
    const std::vector<Text> texts{
        {"le_bias", "0.1", true},     {"le_dt", "200", true},        {"le_duration", "10", true},
        {"le_cc", "1E-2", true},      {"le_cc_neg", "1E-2", false},  {"le_gate_v", "0", false},
        {"le_gate_cc", "1E-3", false}, {"le_name", "it_trace", true},
    };
    for (const auto& t : texts) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(t.name));
        ASSERT_NE(le, nullptr) << t.name;
        EXPECT_EQ(le->text().toStdString(), t.text) << t.name;
        // Its own state (the groups are disabled without an instrument).
        EXPECT_EQ(!le->testAttribute(Qt::WA_ForceDisabled), t.enabled) << t.name;
        // Both sides are booleans: the number fields must be at most 80 pixels wide, and le_name,
        // which takes free text, must be wider than that.
        EXPECT_EQ(le->maximumWidth() <= 80, std::string(t.name) != "le_name") << t.name;
    }
    // A fresh tab is needed because SetUp has overwritten le_dir in the fixture's own. The default
    // is a "data" folder beside the overridden application folder "app", not inside it.
    EXPECT_EQ(ITTab(panel.get()).le_dir->text().toStdString(), (dir.path() / "data").string());

    // Every name the remote runner writes.
    for (const char* name : {"cb_channel", "cb_3t", "cb_gate", "le_gate_v", "le_gate_cc", "le_bias", "le_dt",
                             "le_duration", "le_cc", "cb_cc_asym", "le_cc_neg", "cb_range", "sampling",
                             "cb_autosave", "btn_run", "btn_abort", "gb_save", "progress", "lbl_status"})
        EXPECT_NE(tab->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    for (const char* name : {"gb_bias", "gb_sense", "gb_save"})
        EXPECT_NE(tab->findChild<QGroupBox*>(name), nullptr) << name;

    for (QComboBox* cb : {tab->cb_channel, tab->cb_gate}) {
        ASSERT_EQ(cb->count(), 2);
        EXPECT_EQ(cb->itemText(0), "Ch. A");
        EXPECT_EQ(cb->itemText(1), "Ch. B");
    }
    // The gate starts on the channel that is not measured, so ticking the 3-terminal box alone
    // does not put both on the same channel.
    EXPECT_EQ(tab->cb_channel->currentIndex(), 0);
    EXPECT_EQ(tab->cb_gate->currentIndex(), 1);
    EXPECT_FALSE(tab->cb_gate->isEnabled());
    // The order matters as well as the texts, because the record is filled from the chosen entry:
    // index 0 gives a null range, and index 3, 10 µA, gives 1e-05.
    const QStringList ranges{"AUTO", "10 mA", "1 mA", QString::fromUtf8("10 µA"), QString::fromUtf8("1 µA")};
    ASSERT_EQ(tab->cb_range->count(), ranges.size());
    for (int k = 0; k < ranges.size(); ++k) EXPECT_EQ(tab->cb_range->itemText(k), ranges[k]);
    EXPECT_EQ(tab->cb_range->currentIndex(), 0);
    EXPECT_FALSE(tab->cb_3t->isChecked());
    EXPECT_FALSE(tab->cb_cc_asym->isChecked());
    EXPECT_TRUE(tab->cb_autosave->isChecked());
    EXPECT_EQ(tab->sampling->nplc(), 1.0);
    EXPECT_TRUE(tab->sampling->autozero());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");

    // The interval's tool tip: eight lines, the fourth empty.
    const QStringList tip = tab->le_dt->toolTip().split('\n');
    ASSERT_EQ(tip.size(), 8);
    EXPECT_TRUE(tip[3].isEmpty());
    EXPECT_EQ(tab->cb_3t->toolTip().split('\n').size(), 4);
    EXPECT_EQ(tab->cb_cc_asym->toolTip().split('\n').size(), 3);

    // The plot: one curve in the palette's first colour, time below.
    EXPECT_EQ(title_of(tab->plot), "I vs t (linear)");
    EXPECT_EQ(tab->plot->xAxis->label(), "t (s)");
    EXPECT_EQ(tab->plot->yAxis->label(), "I (A)");
    EXPECT_TRUE(tab->plot->xAxis->grid()->visible());
    EXPECT_FALSE(tab->plot->legend->visible());
    ASSERT_NE(tab->curve, nullptr);
    EXPECT_EQ(tab->curve->pen().color(), QColor("#1f3a93"));
    // The axis must know the curve, since its checkbox is what switches the drawn values between
    // signed and absolute.
    EXPECT_EQ(tab->axis_i->curves(), std::vector<QCPCurve*>{tab->curve});
}

// This fixture has no instrument, so the test builds its own simulator and session. It then checks
// that the form follows the driver of the selected channel, and that fields tied to a checkbox
// follow that box through group changes.
TEST_F(ITTabTest, FormStates) {
    sim::SimInstrument sim;
    auto session = std::make_shared<TamsoSession>(sim.port());
    const auto d1 = std::make_shared<DriverVSMU>(session, 1);
    const auto d2 = std::make_shared<DriverVSMU>(session, 2);
    auto form = [&](bool enabled) {
        for (QWidget* w : {(QWidget*)tab->gb_bias, (QWidget*)tab->gb_sense, (QWidget*)tab->gb_save,
                           (QWidget*)tab->btn_run})
            EXPECT_EQ(w->isEnabled(), enabled) << w->objectName().toStdString();
    };
    struct Case {
        ChannelDrivers drivers;
        bool enabled;
    };
    form(false);
    EXPECT_FALSE(tab->btn_abort->isEnabled());
    EXPECT_TRUE(tab->axis_i->checkbox->isEnabled());  // usable without an instrument
    // cb_channel stays on Ch. A, so the first driver decides: {d1, none} enables the form while
    // {none, d2} leaves it disabled, although an instrument is connected. An empty list counts as
    // no driver. Abort stays disabled in every case because nothing is running.
    for (const Case& c : std::vector<Case>{{{d1, nullptr}, true}, {{nullptr, d2}, false}, {{d1, d2}, true}, {{}, false}}) {
        tab->set_drivers(c.drivers);
        form(c.enabled);
        EXPECT_FALSE(tab->btn_abort->isEnabled());
    }

    // The gate fields follow the 3-terminal box and keep their values; the
    // negative limit follows its box; a group enabled again keeps both.
    tab->set_drivers({d1, d2});
    struct Dependent {
        QCheckBox* box;
        std::vector<QWidget*> fields;
    };
    for (const Dependent& d : std::vector<Dependent>{{tab->cb_3t, {tab->cb_gate, tab->le_gate_v, tab->le_gate_cc}},
                                                     {tab->cb_cc_asym, {tab->le_cc_neg}}}) {
        for (QWidget* w : d.fields) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
        d.box->setChecked(true);
        for (QWidget* w : d.fields) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
        // Disabling and enabling the form must bring each field back to what its box says. Done
        // with the box ticked, this shows the field returning; done below with it cleared, it
        // shows that enabling the groups does not enable the field along with them.
        tab->set_enabled(false);
        tab->set_enabled(true);
        for (QWidget* w : d.fields) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
        d.box->setChecked(false);
        tab->set_enabled(false);
        tab->set_enabled(true);
        for (QWidget* w : d.fields) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    }
    EXPECT_EQ(tab->cb_gate->currentText(), "Ch. B");
    EXPECT_EQ(tab->le_gate_v->text(), "0");
    EXPECT_EQ(tab->le_gate_cc->text(), "1E-3");
    session->close();
}

TEST_F(ITTabTest, GuardsRefuseLettersInfAndNanAndLeaveTheSaveFieldsFree) {
    // Disabled widgets take no key presses, so the form is enabled and both boxes are ticked to
    // open the gate and negative-limit fields as well.
    tab->set_enabled(true);
    tab->cb_3t->setChecked(true);
    tab->cb_cc_asym->setChecked(true);
    tab->show();
    struct Case {
        const char* typed;
        const char* kept;
        bool tint;
    };
    // The same keystrokes in every guarded field.
    const std::vector<Case> every{
        {"x0", "0", false}, {"i", "", true},      {"n", "", true},          {"inf", "", true},
        {"nan", "", true},  {"+Inf", "+", true},  {"1e-3", "1e-3", false}, {"1e", "1e", true},
    };
    for (const char* name : {"le_bias", "le_gate_v", "le_cc", "le_cc_neg", "le_gate_cc", "le_dt", "le_duration"}) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(name));
        ASSERT_NE(le, nullptr) << name;
        for (const auto& c : every) {
            // Cleared for each case, since the keys are added to what the field already holds.
            le->clear();
            le->setFocus();
            QTest::keyClicks(le, QString::fromUtf8(c.typed));
            EXPECT_EQ(le->text().toStdString(), c.kept) << name << " typed " << c.typed;
            EXPECT_EQ(tinted(le), c.tint) << name << " typed " << c.typed;
        }
    }
    // Each field's bounds.
    struct Bound {
        const char* name;
        const char* typed;
        bool tint;
    };
    // The limits themselves are allowed and the next step beyond is tinted: 80 V in either
    // direction, 0.025 A, 3600000 ms (one hour) and 86400 s (one day). Values beyond a limit can
    // still be typed; the tint alone marks them, and _collect_params is what refuses them.
    const std::vector<Bound> bounds{
        {"le_bias", "-80", false},      {"le_bias", "81", true},       {"le_gate_v", "80", false},
        {"le_gate_v", "-90", true},     {"le_cc", "0.025", false},     {"le_cc", "0.03", true},
        {"le_cc_neg", "0.03", true},    {"le_gate_cc", "0.026", true}, {"le_dt", "3600000", false},
        {"le_dt", "3600001", true},     {"le_duration", "86400", false}, {"le_duration", "86401", true},
    };
    for (const auto& b : bounds) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(b.name));
        le->clear();
        QTest::keyClicks(le, b.typed);
        EXPECT_EQ(tinted(le), b.tint) << b.name << " " << b.typed;
    }
    // Folder and file names may hold any letters, so the same words that the number fields refuse
    // must arrive whole and untinted.
    for (QLineEdit* le : {tab->le_dir, tab->le_name}) {
        le->clear();
        QTest::keyClicks(le, "inf nan abc");
        EXPECT_EQ(le->text(), "inf nan abc");
        EXPECT_FALSE(tinted(le));
    }
}

TEST_F(ITTabTest, StoredAxisChoice) {
    EXPECT_FALSE(tab->axis_i->log());
    EXPECT_FALSE(_settings()->contains("plot_axis/it.current"));
    // The click has to change the title and also store the choice, which the tab built next reads
    // on construction.
    tab->axis_i->checkbox->click();
    EXPECT_EQ(title_of(tab->plot), "|I| vs t (log)");
    EXPECT_TRUE(ITTab(panel.get()).axis_i->log());
    // QSettings can return a boolean as text, depending on the storage format, so both forms must
    // be understood. The text "0" must read as off, although it is not an empty string.
    struct Case {
        QVariant stored;
        bool on;
    };
    for (const Case& c : std::vector<Case>{{QVariant(true), true},
                                           {QVariant(QStringLiteral("1")), true},
                                           {QVariant(false), false},
                                           {QVariant(QStringLiteral("0")), false}}) {
        _settings()->setValue("plot_axis/it.current", c.stored);
        EXPECT_EQ(ITTab(panel.get()).axis_i->log(), c.on) << c.stored.toString().toStdString();
    }
}

// Points are fed straight into the slot, with no worker running. The linear axis shows -2e-4 as it
// is; after the click the same points are redrawn as magnitudes, giving 2e-4 without any new data.
TEST_F(ITTabTest, PointsAreAppendedSignsKept) {
    tab->_on_point(point(0, 0.0, 0.1, 1e-4));
    tab->_on_point(point(1, 0.2, 0.1, -2e-4));
    EXPECT_EQ(values_of(tab->curve), (std::vector<double>{1e-4, -2e-4}));
    ASSERT_EQ(tab->_collected.size(), 2u);
    EXPECT_EQ(tab->_collected[1].t, 0.2);
    tab->axis_i->checkbox->click();
    EXPECT_EQ(values_of(tab->curve), (std::vector<double>{1e-4, 2e-4}));
}

// ---- Parameters --------------------------------------------------------------------------

TEST_F(ITTabTest, DefaultFieldsGiveTheRecordInItsKeyOrder) {
    tab->sampling->set_autozero(false);  // 200 ms is then above a read's cost
    const RunParams p = tab->_collect_params();
    // Comparing the dumped texts checks key order and number form as well as the values. The 200
    // ms field becomes 0.2 s. Fields that do not apply give null rather than their text: the gate
    // limit in a 2-terminal run, the negative limit with its box off, and the range on AUTO.
    EXPECT_EQ(p.dump(), RunParams::parse(R"({"channel": 1, "three_terminal": false, "gate_channel": 2,
        "gate_bias": 0.0, "gate_compliance": null, "gate_neg_compliance": null, "bias": 0.1, "dt": 0.2,
        "duration": 10.0, "compliance": 0.01, "neg_compliance": null, "range": null, "nplc": 1.0,
        "autozero": false})")
                            .dump());
    EXPECT_TRUE(log.empty());

    tab->cb_channel->setCurrentIndex(1);
    tab->cb_3t->setChecked(true);
    tab->cb_gate->setCurrentIndex(0);
    tab->le_gate_v->setText("-1.5");
    tab->le_gate_cc->setText("2e-3");
    tab->cb_cc_asym->setChecked(true);
    tab->le_cc_neg->setText("5e-3");
    tab->cb_range->setCurrentIndex(3);
    tab->sampling->set_nplc(10.0);
    tab->le_dt->setText("1000");
    const RunParams q = tab->_collect_params();
    // Every choice now differs from its default. gate_neg_compliance stays null although the
    // asymmetric box is ticked, because the negative limit belongs to the measured channel alone.
    EXPECT_EQ(q.dump(), RunParams::parse(R"({"channel": 2, "three_terminal": true, "gate_channel": 1,
        "gate_bias": -1.5, "gate_compliance": 0.002, "gate_neg_compliance": null, "bias": 0.1, "dt": 1.0,
        "duration": 10.0, "compliance": 0.01, "neg_compliance": 0.005, "range": 1e-05, "nplc": 10.0,
        "autozero": false})")
                            .dump());
}

// _collect_params reads the fields in a fixed order and throws at the first bad one. The table
// lists them in that order, so a change to the reading order has to be repeated here.
TEST_F(ITTabTest, FirstFailingFieldIsNamedInFieldOrder) {
    struct Field {
        QLineEdit* ITTab::*le;
        const char* bad;
        const char* message;
    };
    const std::vector<Field> fields{
        {&ITTab::le_gate_v, "x", "Gate bias: 'x' is not a number"},
        {&ITTab::le_gate_cc, "0", "Gate I cc=0 A must be positive"},
        {&ITTab::le_bias, "85", "Bias V=85 V is above the maximum 80 V"},
        {&ITTab::le_dt, "0", "Sample interval=0 ms must be positive"},
        {&ITTab::le_duration, "", "Duration is empty"},
        {&ITTab::le_cc, "0.03", "I cc=0.03 A is above the maximum 0.025 A"},
        {&ITTab::le_cc_neg, "inf", "Negative I cc: 'inf' is not a finite number"},
    };
    // Round k spoils field k and every later one, so the message shows which is read first. With k
    // = 2 the two gate fields keep their defaults and the error must name the bias, although the
    // interval, duration and limits are bad too.
    for (std::size_t k = 0; k < fields.size(); ++k) {
        // A new tab for each round, so the fields before k hold defaults and not the last round's
        // bad texts. Both boxes are ticked, as the gate and negative-limit fields are otherwise
        // not read.
        ITTab t(panel.get());
        t.cb_3t->setChecked(true);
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

TEST_F(ITTabTest, RecordChecksAndWarnings) {
    struct Case {
        const char* what;
        std::function<void(ITTab&)> set;
        // No value means the record is accepted. The refused cases list no warnings, so a refusal
        // must come before anything is logged.
        std::optional<std::string> error;
        std::vector<std::string> orange_starts;  // in order
    };
    const std::string floor = "⚠ ";
    // The interval cases sit at the edges. 10000 ms equals the 10 s run and is accepted, while
    // 20000 ms is refused. 4.9e-324 ms is the smallest positive double: it passes the field's own
    // check for being positive, but becomes 0 when turned into seconds, so a second check on the
    // record has to catch it.
    const std::vector<Case> cases{
        {"gate fields not read for a 2-terminal run",
         [](ITTab& t) {
             t.le_gate_v->setText("abc");
             t.le_gate_cc->setText("");
         },
         std::nullopt, {}},
        {"negative field not read while its box is off", [](ITTab& t) { t.le_cc_neg->setText("abc"); }, std::nullopt,
         {}},
        {"interval equal to the duration", [](ITTab& t) { t.le_dt->setText("10000"); }, std::nullopt, {}},
        {"interval longer than the duration", [](ITTab& t) { t.le_dt->setText("20000"); },
         "Sample interval (20000 ms) is longer than the whole run (10 s) — check the units", {}},
        {"interval that is 0 s", [](ITTab& t) { t.le_dt->setText("4.9e-324"); }, "Sample interval must be positive",
         {}},
        {"gate on the measured channel",
         [](ITTab& t) {
             // cb_channel is still at index 0, so this puts the gate on the measured channel.
             t.cb_3t->setChecked(true);
             t.cb_gate->setCurrentIndex(0);
         },
         "The measured channel and the gate are the same channel - a 3-terminal run needs one on each electrode", {}},
        {"every warning in its order",
         [](ITTab& t) {
             t.cb_3t->setChecked(true);
             t.le_gate_cc->setText("1e-4");
             t.le_cc->setText("5e-4");
             t.sampling->set_nplc(0.1);
             t.cb_cc_asym->setChecked(true);
             t.le_cc_neg->setText("2e-4");
             t.le_dt->setText("1");
         },
         std::nullopt,
         {"Gate compliance=0.0001 A is below", "Compliance=0.0005 A is below", "NPLC=0.1 is a partial mains cycle",
          "Negative compliance=0.0002 A is below", floor + "1 ms per point is below"}},
    };
    for (const auto& c : cases) {
        log.clear();
        ITTab t(panel.get());
        // With autozero off the default 200 ms interval is above the cost of a read, so cases that
        // do not touch the timing stay free of a floor warning.
        t.sampling->set_autozero(false);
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
        // Together with the count above, this shows that no line of another colour was logged.
        EXPECT_EQ(log.size(), orange.size()) << c.what;
    }
}

// The comparison is strict. An interval equal to the read time passes, and nextafter, which gives
// the next smaller double, is already enough for one warning. The floor is taken from the sampling
// widget, so the test holds for each mix of NPLC and autozero.
TEST_F(ITTabTest, IntervalFloorEqualGivesNoneJustBelowGivesOne) {
    struct Case {
        bool autozero;
        double nplc;
    };
    for (const Case& c : std::vector<Case>{{true, 1.0}, {false, 1.0}, {true, 0.1}}) {
        tab->sampling->set_autozero(c.autozero);
        tab->sampling->set_nplc(c.nplc);
        const double floor = tab->sampling->read_time_s();
        log.clear();
        tab->_warn_if_interval_is_below_the_floor(floor);
        EXPECT_TRUE(log.empty());
        tab->_warn_if_interval_is_below_the_floor(std::nextafter(floor, 0.0));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].colour, "orange");
        // The tab must add nothing of its own to the text, so the line is compared with what
        // it_floor_warning gives for the same numbers.
        EXPECT_EQ(log[0].text, *it_floor_warning(std::nextafter(floor, 0.0), floor, c.nplc, c.autozero));
    }
}

// ---- Texts -------------------------------------------------------------------------------

TEST(ITTexts, LinesByteForByte) {
    // A missing negative limit gives the ± form, and a set one gives both limits, the second with
    // a true minus sign. Bias and duration keep a decimal (-2.0 V, 10.0 s), while the interval is
    // converted to ms and drops needless ones: 0.2 s becomes 200 ms and 0.0005 s becomes 0.5 ms.
    RunParams p = RunParams::parse(R"({"channel": 1, "bias": 0.1, "dt": 0.2, "duration": 10.0,
        "compliance": 0.01, "neg_compliance": null})");
    EXPECT_EQ(it_started_line(p), "I-t started — Ch. A, bias 0.1 V, dt 200 ms, 10.0 s, I cc ±1.000E-02 A");
    p = RunParams::parse(R"({"channel": 2, "bias": -2.0, "dt": 0.0005, "duration": 86400.0,
        "compliance": 0.01, "neg_compliance": 0.005})");
    EXPECT_EQ(it_started_line(p),
              "I-t started — Ch. B, bias -2.0 V, dt 0.5 ms, 86400.0 s, I cc +1.000E-02/−5.000E-03 A");

    EXPECT_EQ(it_floor_warning(0.1, 0.1, 1.0, true), std::nullopt);
    // The read time is rounded to whole milliseconds, 0.10333 s to 103 ms. The remark on autozero
    // settling appears here because autozero is on; the text below, for autozero off, leaves it
    // out.
    EXPECT_EQ(it_floor_warning(0.05, 0.10333, 1.0, true),
              "⚠ 50 ms per point is below what a read costs at NPLC 1: about 103 ms (mostly the ~20 ms autozero "
              "settle). The run will sample as fast as it can and record both numbers — it will NOT silently use the "
              "interval you asked for.");
    EXPECT_EQ(it_floor_warning(0.001, 0.0506, 0.025, false),
              "⚠ 1 ms per point is below what a read costs at NPLC 0.025: about 51 ms. The run will sample as fast "
              "as it can and record both numbers — it will NOT silently use the interval you asked for.");

    // The arguments are the requested, achieved and worst interval in seconds. 0.02345 s prints as
    // 23.4 ms and not 23.5, because the double nearest 23.45 lies just below it.
    EXPECT_EQ(it_rate_warning(0.01, 0.02345, 0.04),
              "⚠ Sample interval 10 ms is shorter than a read takes. Achieved 23.4 ms per point (worst single gap "
              "40.0 ms). Sampling at the achievable rate — the interval was NOT silently changed. A read is 5 ADC "
              "conversions at this NPLC plus ~20 ms of autozero settling, so lowering NPLC helps down to about 0.3 "
              "and little below that.");
    EXPECT_EQ(it_done_line(0), "I-t done — 0 points collected");
    EXPECT_EQ(it_done_line(51), "I-t done — 51 points collected");
}

// ---- Result files ------------------------------------------------------------------------

TEST(ITFiles, CsvByteForByte) {
    TempDir dir;
    // The points cover rounding, a negative voltage and zero. Each number carries its sign and six
    // decimals, so 12345.678 becomes +1.234568E+04 and zero is written with a plus. Lines end in
    // CRLF.
    const std::vector<ITPoint> pts{{0.0, 0.1, 1e-4}, {0.2001, 0.0999, -9.99e-5}, {12345.678, -80.0, 0.0}};
    const auto path = dir.str("it.csv");
    save_csv(path, IT_CSV_HEADER, it_csv_rows(pts));
    EXPECT_EQ(read_file(path),
              "t [s],V_mon [V],I [A]\r\n"
              "+0.000000E+00,+1.000000E-01,+1.000000E-04\r\n"
              "+2.001000E-01,+9.990000E-02,-9.990000E-05\r\n"
              "+1.234568E+04,-8.000000E+01,+0.000000E+00\r\n");
    const ITPoint p = it_point_of(point(3, 1.5, 0.2, 2e-4));
    EXPECT_EQ(p.t, 1.5);
    EXPECT_EQ(p.v_mon, 0.2);
    EXPECT_EQ(p.i, 2e-4);
}

TEST(ITFiles, MetadataSectionsItemsAndValueTexts) {
    const std::string head = "# Tamso I-V Vantor — I-t\n\nRecorded: 2026-05-18T16:45:30\n\n";
    const RunParams two = RunParams::parse(R"({"channel": 1, "three_terminal": false, "gate_channel": 2,
        "gate_bias": 0.0, "gate_compliance": null, "gate_neg_compliance": null, "bias": 2.0, "dt": 0.2,
        "duration": 10.0, "compliance": 0.01, "neg_compliance": null, "range": null, "nplc": 1.0,
        "autozero": true})");
    // 10 s at 0.2 s gives 50 intervals and so 51 ticks. A worst gap is set, but with no late tick
    // it must come out as a dash.
    TickReport clean(0.2);
    clean.n = 51;
    clean.achieved_s = 0.20004;
    clean.worst_s = 0.25;  // no late tick: not written
    // The time is passed in as text, so the whole document can be compared byte for byte. In a
    // 2-terminal run both gate lines show "-", although the record carries a gate channel and a
    // gate bias of 0.
    EXPECT_EQ(metadata_text(IT_MD_TITLE, "2026-05-18T16:45:30", it_metadata_sections(two, clean, false, 51)),
              head +
                  "## Measurement\n- **Module**: I-t\n- **Channel**: Ch. A (channel 1)\n- **Gate channel**: -\n"
                  "- **Gate bias**: -\n- **Bias**: 2.0 V\n- **Interval**: 200 ms\n- **Duration**: 10.0 s\n\n"
                  "## Source / Sense\n- **Compliance**: ±1.000E-02 A\n- **Range**: AUTO\n- **NPLC**: 1.0\n"
                  "- **ADC autozero**: on\n\n"
                  "## Timing\n- **Requested interval**: 200 ms\n- **Interval achieved**: 200.04 ms\n"
                  "- **Late ticks**: 0 of 51\n- **Worst gap**: —\n\n"
                  "## Points\n- **Total collected**: 51\n- **aborted**: false\n");

    const RunParams three = RunParams::parse(R"({"channel": 1, "three_terminal": true, "gate_channel": 2,
        "gate_bias": 2.0, "gate_compliance": 0.001, "gate_neg_compliance": null, "bias": 0.1, "dt": 0.0125,
        "duration": 1.0, "compliance": 0.01, "neg_compliance": 0.005, "range": 1e-05, "nplc": 0.025,
        "autozero": false})");
    TickReport late(0.0125);
    late.n = 40;
    late.late = 3;
    late.achieved_s = 0.025;
    late.worst_s = 0.041234;
    // Items passed in addition, such as the reason a run ended, follow after "aborted" in the
    // Points section. Here three late ticks make the worst gap appear, 0.041234 s as 41.23 ms. The
    // gate bias prints as "2 V" where the channel bias above kept its decimal as "2.0 V".
    EXPECT_EQ(metadata_text(IT_MD_TITLE, "2026-05-18T16:45:30",
                            it_metadata_sections(three, late, true, 40, {{"ended by", "TimeoutError: no reply"}})),
              head +
                  "## Measurement\n- **Module**: I-t\n- **Channel**: Ch. A (channel 1)\n"
                  "- **Gate channel**: Ch. B (channel 2)\n- **Gate bias**: 2 V\n- **Bias**: 0.1 V\n"
                  "- **Interval**: 12.5 ms\n- **Duration**: 1.0 s\n\n"
                  "## Source / Sense\n- **Compliance**: +1.000E-02 / −5.000E-03 A (asymmetric)\n"
                  "- **Range**: 1E-05 A\n- **NPLC**: 0.025\n- **ADC autozero**: off\n\n"
                  "## Timing\n- **Requested interval**: 12.5 ms\n- **Interval achieved**: 25.00 ms\n"
                  "- **Late ticks**: 3 of 40\n- **Worst gap**: 41.23 ms\n\n"
                  "## Points\n- **Total collected**: 40\n- **aborted**: true\n- **ended by**: TimeoutError: no reply\n");

    // Aborted after its first tick; and no report at all (the engine failed).
    RunParams gate0 = three;
    // A gate held at 0 V is still a gate: it must read "0 V" and not the dash of a 2-terminal run.
    gate0["gate_bias"] = 0.0;
    TickReport one(0.2);
    one.n = 1;
    struct Case {
        std::optional<TickReport> ticks;
        std::vector<std::string> timing;
    };
    // One tick has no interval behind it, so the achieved interval is a dash while the count reads
    // "0 of 1"; without a report the count is a dash as well. The requested interval comes from
    // the record, so it says 12.5 ms although the report was built with 0.2 s.
    for (const Case& c : std::vector<Case>{{one, {"12.5 ms", "—", "0 of 1", "—"}},
                                           {std::nullopt, {"12.5 ms", "—", "—", "—"}}}) {
        const auto sections = it_metadata_sections(gate0, c.ticks, true, 1);
        ASSERT_EQ(sections.size(), 4u);
        EXPECT_EQ(meta_text(sections[0].items[3].second), "0 V");
        EXPECT_EQ(sections[2].heading, "Timing");
        ASSERT_EQ(sections[2].items.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(meta_text(sections[2].items[k].second), c.timing[k]) << k;
    }
}

// ---- Runs against the simulated instrument ------------------------------------------------

TEST_F(ITRun, ARunDrawsEveryPointLiveAndSavesItsFiles) {
    short_run();
    std::vector<std::size_t> drawn_while_running;
    // measurement_started is emitted once the worker exists but before its thread runs, so a
    // connection made here misses no point. Qt calls slots in the order they were connected, and
    // the tab's own slot comes first, so the curve already holds the point that is being counted.
    QObject::connect(tab.get(), &ITTab::measurement_started, tab.get(), [&] {
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab.get(), [&](const PointRecord&) {
            if (tab->running()) drawn_while_running.push_back(values_of(tab->curve).size());
        });
    });
    run_to_end();
    const std::size_t n = tab->_collected.size();
    // The number of points is left open, and every later check is built from n and not from the
    // planned five.
    ASSERT_GE(n, 2u);
    std::vector<std::size_t> want;
    for (std::size_t k = 1; k <= n; ++k) want.push_back(k);
    // The counts must be 1, 2, up to n: each point is on the curve when it arrives, with none
    // batched or held back until the end.
    EXPECT_EQ(drawn_while_running, want);
    EXPECT_EQ(tab->progress->maximum(), 5);
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_TRUE(tab->btn_run->isEnabled());
    EXPECT_TRUE(tab->gb_bias->isEnabled());
    // The times run up from about 0 on the tick grid.
    EXPECT_LT(tab->_collected.front().t, 0.1);
    for (std::size_t k = 1; k < n; ++k) EXPECT_GT(tab->_collected[k].t, tab->_collected[k - 1].t);

    const int s = index_of("I-t started — Ch. A, bias 0.1 V, dt 150 ms, 0.6 s, I cc ±1.000E-02 A");
    const int d = index_of("I-t done — " + std::to_string(n) + " points collected");
    ASSERT_GE(s, 0);
    ASSERT_GT(d, s);
    EXPECT_EQ(log[s].colour, "");
    EXPECT_EQ(log[d].colour, "");
    const auto saved = saved_paths();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(fs::path(saved[0]).filename().string().rfind("it_trace_", 0), 0u);
    EXPECT_EQ(fs::path(saved[1]), fs::path(saved[0]).replace_extension(".jpg"));
    // split_lines cuts at the line feed and leaves the carriage return, hence the "\r" in the
    // header below. The header plus n points makes n + 1 rows.
    const auto rows = split_lines(read_file(saved[0]));
    ASSERT_EQ(rows.size(), n + 1);
    EXPECT_EQ(rows[0], "t [s],V_mon [V],I [A]\r");
    EXPECT_EQ(rows[1].substr(0, 1), "+");
    const std::string md = metadata_of(saved[0]);
    // The worker is kept after its run, so its tick report can be compared with what was written
    // to the file.
    const ITThread* w = tab->it_worker();
    ASSERT_TRUE(w->tick_report);
    EXPECT_NE(md.find("- **Late ticks**: " + std::to_string(w->tick_report->late) + " of " +
                      std::to_string(w->tick_report->n) + "\n"),
              std::string::npos);
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: false\n"), std::string::npos);
    EXPECT_NE(md.find("## Environment"), std::string::npos);
    // A rate warning exactly when ticks came late.
    EXPECT_EQ(count_of("⚠ Sample interval "), w->tick_report->late != 0 ? 1 : 0);
    // The query returns once the instrument has answered it, and so has dealt with the commands
    // sent before it. Without it the output state could be read too early.
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
}

// Pins the order other parts may rely on. The floor warning comes while the parameters are
// collected, before the started line; the worker exists but is not yet running at
// measurement_started; and measurement_finished comes last, after the files are saved, which is
// why run_to_end may be followed by file checks.
TEST_F(ITRun, OrderOfEventsWithLateTicks) {
    // Every reply 30 ms late: a 10 ms grid is late at every tick.
    sim.set_reply_delay(0.03);
    tab->le_dt->setText("10");
    tab->le_duration->setText("0.3");
    std::vector<std::string> events;
    QObject::connect(tab.get(), &ITTab::measurement_started, tab.get(), [&] {
        events.push_back("started");
        EXPECT_FALSE(tab->worker()->isRunning());
        EXPECT_NE(qobject_cast<ITThread*>(tab->worker()), nullptr);
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab.get(),
                         [&](const PointRecord&) { events.push_back("point"); });
    });
    QObject::connect(tab.get(), &ITTab::measurement_finished, tab.get(), [&] { events.push_back("finished"); });
    // This hook lies over the fixture's and passes each line on, so index_of and saved_paths below
    // still work. Lines that match no prefix are passed on without becoming an event.
    panel->interpose([&](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        const std::string s = t.toStdString();
        if (s.rfind("⚠ 10 ms per point", 0) == 0) events.push_back("floor warning");
        else if (s.rfind("I-t started", 0) == 0) events.push_back("started line");
        else if (s.rfind("⚠ Sample interval 10 ms", 0) == 0) events.push_back("rate warning");
        else if (s.rfind("I-t done", 0) == 0) events.push_back("done line");
        else if (s.rfind("Saved: ", 0) == 0) events.push_back("saved");
        kept(t, c);
    });
    run_to_end();
    std::vector<std::string> want{"floor warning", "started line", "started"};
    for (std::size_t k = 0; k < tab->_collected.size(); ++k) want.push_back("point");
    for (const char* e : {"rate warning", "done line", "saved", "saved", "finished"}) want.push_back(e);
    EXPECT_EQ(events, want);
    const int rate = index_of("⚠ Sample interval 10 ms is shorter than a read takes. Achieved ");
    ASSERT_GE(rate, 0);
    EXPECT_EQ(log[rate].colour, "orange");
    const ITThread* w = tab->it_worker();
    ASSERT_TRUE(w->tick_report);
    EXPECT_GT(w->tick_report->late, 0);
    EXPECT_NE(metadata_of(saved_paths()[0]).find("- **Late ticks**: " + std::to_string(w->tick_report->late) + " of "),
              std::string::npos);
}

TEST_F(ITRun, RefusalsLogOneRedLineAndKeepThePreviousRun) {
    // A completed run comes first, so there is a worker, a set of points and a curve that a
    // refused start could wrongly clear.
    short_run();
    run_to_end();
    MeasurementThread* previous = tab->worker();
    const auto collected = tab->_collected.size();
    const auto drawn = values_of(tab->curve).size();
    ASSERT_GT(drawn, 0u);
    // Created after the first run, so the expected count of 0 covers the refused starts alone.
    QSignalSpy started(tab.get(), &ITTab::measurement_started);
    struct Case {
        const char* what;
        std::function<void()> set;
        std::string line;
    };
    // setText does not go through the key guard, so "nan" reaches the parameter check here
    // although it cannot be typed.
    const std::vector<Case> cases{
        {"a bad field", [&] { tab->le_bias->setText("nan"); }, "I-t param error: Bias V: 'nan' is not a finite number"},
        {"interval longer than the run", [&] { tab->le_dt->setText("20000"); },
         "I-t param error: Sample interval (20000 ms) is longer than the whole run (0.6 s) — check the units"},
        {"gate on the measured channel",
         [&] {
             tab->cb_3t->setChecked(true);
             tab->cb_gate->setCurrentIndex(0);
         },
         "I-t param error: The measured channel and the gate are the same channel - a 3-terminal run needs one on "
         "each electrode"},
        {"a gate without its driver", [&] { tab->cb_3t->setChecked(true); }, "I-t param error: Ch. B is not connected"},
    };
    // Ch. A keeps its driver, so the measured channel is usable and the last case fails for want
    // of the gate's driver on Ch. B.
    tab->set_drivers({drivers[0], nullptr});
    for (const auto& c : cases) {
        // Undoes what the previous case changed; otherwise its bad value would be reported first
        // and hide the one under test.
        short_run();
        tab->le_bias->setText("0.1");
        tab->cb_3t->setChecked(false);
        tab->cb_gate->setCurrentIndex(1);
        c.set();
        log.clear();
        tab->on_run();
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_EQ(log[0].text, c.line) << c.what;
        EXPECT_EQ(log[0].colour, "red");
        EXPECT_FALSE(tab->running());
        // The same worker pointer, point count and curve length show that a refusal is decided
        // before anything of the previous run is replaced.
        EXPECT_EQ(tab->worker(), previous) << c.what;
        EXPECT_EQ(tab->_collected.size(), collected);
        EXPECT_EQ(values_of(tab->curve).size(), drawn);
    }
    EXPECT_EQ(started.count(), 0);
}

TEST_F(ITRun, AbortDuringATenMinuteIntervalEndsTheRunAtOnce) {
    // Ticks are due at 0, 600 and 1200 s. The abort comes with the first point, so the worker is
    // then waiting out a ten-minute gap and has to be woken from it.
    tab->le_dt->setText("600000");
    tab->le_duration->setText("1200");
    QObject::connect(tab.get(), &ITTab::measurement_started, tab.get(), [&] {
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab.get(),
                         [&](const PointRecord&) { tab->on_abort(); });
    });
    QSignalSpy done(tab.get(), &ITTab::measurement_finished);
    tab->on_run();
    ASSERT_TRUE(tab->running());
    // Far inside the ten minutes the next tick would have waited.
    ASSERT_TRUE(done.wait(60000));
    ASSERT_EQ(tab->_collected.size(), 1u);
    EXPECT_GE(index_of("Abort requested..."), 0);
    EXPECT_GE(index_of("I-t done — 1 points collected"), 0);
    EXPECT_TRUE(tab->worker()->aborted());
    const auto saved = saved_paths();
    // An aborted run with at least one point is saved like a completed one; the metadata marks it
    // as aborted.
    ASSERT_EQ(saved.size(), 2u);
    const std::string md = metadata_of(saved[0]);
    EXPECT_NE(md.find("## Timing\n- **Requested interval**: 600000 ms\n- **Interval achieved**: —\n"
                      "- **Late ticks**: 0 of 1\n- **Worst gap**: —\n\n## Points\n- **Total collected**: 1\n"
                      "- **aborted**: true\n"),
              std::string::npos)
        << md;
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
}

TEST_F(ITRun, AThreeTerminalRunHoldsTheGateAndRecordsOnlyTheChannel) {
    short_run();
    tab->cb_3t->setChecked(true);
    tab->le_gate_v->setText("1.5");
    // Looked at while points arrive, because the output is off again once the run has ended. One
    // sighting is enough. The exact comparison works because 1.5 has an exact binary form.
    bool gate_held = false;
    QObject::connect(tab.get(), &ITTab::measurement_started, tab.get(), [&] {
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab.get(), [&](const PointRecord&) {
            const auto gate = sim.channel(2);
            gate_held = gate_held || (gate.output_on && gate.v_set == 1.5);
        });
    });
    run_to_end();
    EXPECT_TRUE(gate_held);
    const auto saved = saved_paths();
    ASSERT_EQ(saved.size(), 2u);
    // The header is the same as for a 2-terminal run: the gate appears in the metadata but gets no
    // column.
    EXPECT_EQ(split_lines(read_file(saved[0]))[0], "t [s],V_mon [V],I [A]\r");
    EXPECT_NE(metadata_of(saved[0]).find("- **Gate channel**: Ch. B (channel 2)\n- **Gate bias**: 1.5 V\n"),
              std::string::npos);
    EXPECT_EQ(tab->channels_used(), (std::vector<int>{1, 2}));
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
}

TEST_F(ITRun, NoPointOrAutoSaveOffWritesNoFile) {
    short_run();
    // Aborting before the thread has started gives a run that ends normally with no points.
    // Auto-save is still on, so the missing files are due to the empty result.
    QObject::connect(tab.get(), &ITTab::measurement_started, tab.get(), [&] { tab->worker()->abort(); });
    run_to_end();
    EXPECT_GE(index_of("I-t done — 0 points collected"), 0);
    EXPECT_TRUE(saved_paths().empty());

    // The null receiver and slot remove every connection to this signal, so the second run is not
    // aborted as well and does collect points.
    QObject::disconnect(tab.get(), &ITTab::measurement_started, nullptr, nullptr);
    tab->cb_autosave->setChecked(false);
    run_to_end();
    EXPECT_GT(tab->_collected.size(), 0u);
    EXPECT_TRUE(saved_paths().empty());
    // The folder itself must be absent too: it may be created when something is saved, but not at
    // the start of a run.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace

namespace {

// A run the firmware's safety ends keeps its timing report; one whose unit
// stops answering has none. Both are saved as stopped short. Each ending is
// a test of its own, so that they run side by side.
struct UnitEnding {
    const char* what;
    // Becomes part of the test's name, where GoogleTest allows letters, digits and underscores, so
    // it cannot hold the spaces used in what.
    const char* test_name;
    std::function<void(sim::SimInstrument&)> fault;
    std::string red_start;
    // Whether the worker still has a tick report after this ending; it decides which Timing texts
    // the test expects.
    bool report;
};

// GoogleTest finds this by argument lookup and prints the short text in place of the raw bytes of
// the struct.
void PrintTo(const UnitEnding& c, std::ostream* os) { *os << c.what; }

class ITRunEnded : public ITRun, public ::testing::WithParamInterface<UnitEnding> {};

TEST_P(ITRunEnded, RunsEndedByTheUnitAreSavedAsStoppedShort) {
    const UnitEnding& c = GetParam();
    log.clear();
    tab->le_dt->setText("150");
    // 30 s at 150 ms is far more than two points, so the run cannot reach its planned end before
    // the fault strikes.
    tab->le_duration->setText("30");
    bool faulted = false;
    auto hook = QObject::connect(tab.get(), &ITTab::measurement_started, tab.get(), [&] {
        QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab.get(), [&](const PointRecord&) {
            // The tab's own slot has already stored the current point, so this strikes with the
            // second one. The flag keeps the fault from being raised twice.
            if (!faulted && tab->_collected.size() == 2) {
                faulted = true;
                c.fault(sim);
            }
        });
    });
    run_to_end();
    QObject::disconnect(hook);
    // The silent case leaves the simulator mute, so it is made to answer again before the checks
    // and TearDown. After the safety trip this changes nothing.
    sim.set_silent(false);
    const auto red = lines_in("red");
    ASSERT_FALSE(red.empty()) << c.what;
    EXPECT_EQ(red[0].rfind(c.red_start, 0), 0u) << c.what << ": " << red[0];
    // A run that ended in an error gets no rate warning, even when it has a tick report.
    EXPECT_EQ(count_of("⚠ Sample interval "), 0) << c.what;
    const ITThread* w = tab->it_worker();
    EXPECT_EQ(w->tick_report.has_value(), c.report) << c.what;
    const auto n = tab->_collected.size();
    // At least two, because points may still arrive between the fault and the end of the run.
    ASSERT_GE(n, 2u) << c.what;
    const auto saved = saved_paths();
    ASSERT_EQ(saved.size(), 2u) << c.what;
    const std::string md = metadata_of(saved[0]);
    // Nobody called on_abort here; an ending caused by the unit must still be recorded as aborted.
    EXPECT_NE(md.find("- **Total collected**: " + std::to_string(n) + "\n- **aborted**: true\n"), std::string::npos)
        << c.what << "\n" << md;
    if (!c.report) {
        // With no report even the count of late ticks is a dash, which keeps "not known" apart
        // from "0 of n".
        EXPECT_NE(md.find("- **Interval achieved**: —\n- **Late ticks**: —\n- **Worst gap**: —\n"),
                  std::string::npos)
            << md;
    }
    EXPECT_EQ(split_lines(read_file(saved[0])).size(), n + 1) << c.what;
}

// The safety trip is checked down to its own message, the silent unit by the common error heading
// alone. The last argument names each test after test_name, which makes it possible to run one
// ending by itself with a filter.
INSTANTIATE_TEST_SUITE_P(
    EachEnding, ITRunEnded,
    ::testing::Values(UnitEnding{"safety trip", "SafetyTrip", [](sim::SimInstrument& s) { s.trip_after(1, 3); },
                                 "I-t error:\nOutput auto-OFF at t=", true},
                      UnitEnding{"silent unit", "SilentUnit", [](sim::SimInstrument& s) { s.set_silent(true); },
                                 "I-t error:\n", false}),
    [](const ::testing::TestParamInfo<UnitEnding>& info) { return std::string(info.param.test_name); });

}  // namespace
