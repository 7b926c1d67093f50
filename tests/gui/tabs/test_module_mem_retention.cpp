// The memristor retention tab without a window: its page, its parameters,
// its texts and its files.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "core/errors.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_mem_retention.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Marks a conductance that could not be computed. NaN compares unequal even to itself, so the
// tests look for it with std::isnan and not with EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One line as the tab handed it to the log panel. The colour is kept because the tests tell
// warnings from other lines by it.
struct LogLine {
    std::string text;
    std::string colour;
};

// Builds a real tab on a real log panel, with the app directory redirected to a temporary one. The
// tests call the tab's slots and collectors directly and then look at its widgets, its collected
// rows and the captured log lines.
class RetentionTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt widgets need a running application object, so this comes before the panel and the
        // tab.
        app();
        // Redirected before the panel and the tab are built, so that a lookup of the app directory
        // during their construction already lands in the temporary one.
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        // Records each line and then passes it on through kept, so the panel still appends as
        // usual. The lambda holds this, so the fixture has to outlive the panel's use of it.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<MemRetentionTab>(panel.get());
    }
    void TearDown() override {
        // The tab was given a raw pointer to the panel, so it goes first, while the panel is alive
        // and the directory override still holds.
        tab.reset();
        detail::set_app_dir_override(std::nullopt);
    }
    // Keeps the order in which the lines arrived, which the test of the warning order relies on.
    // The colour must match exactly.
    std::vector<std::string> lines_in(const std::string& colour) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.colour == colour) out.push_back(l.text);
        return out;
    }

    ScopedSettings store;
    TempDir dir;
    // Declared before the panel, so it is destroyed after it: the interposed lambda never writes
    // to a vector that is already gone.
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<MemRetentionTab> tab;
};

// Expects the title as a text element in the first cell of the plot layout. If something else sits
// there the result is a null string, so the comparison fails instead of the test crashing.
QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

// Reads back what the curve itself holds, not the tab's collected rows, so a test can tell what is
// drawn from what is stored. Missing values stay in as NaN and count towards the size.
std::vector<double> values_of(QCPCurve* c) {
    std::vector<double> out;
    for (const CurvePoint& p : curve_points(c)) out.push_back(p.value);
    return out;
}

// The field guard shows a refused entry through its background, so the style sheet is searched for
// that colour.
bool tinted(QLineEdit* le) { return le->styleSheet().contains(QString::fromLatin1(BAD_BG)); }

// The record an untouched tab has to give. The page shows milliseconds where the record holds
// seconds: a width of 10 becomes 0.01 and an interval of 1000 becomes 1.0. Null stands for a
// setting not in use: no separate negative limit, AUTO range, no gate limits on a 2-terminal run.
// The key order matters, because the test compares dumped text.
RunParams defaults() {
    return RunParams{{"channel", 1},          {"three_terminal", false}, {"gate_channel", 2},
                     {"gate_base_v", 0.0},    {"gate_compliance", nullptr}, {"gate_neg_compliance", nullptr},
                     {"v_prog", 1.5},         {"prog_width", 0.01},      {"v_read", 0.1},
                     {"dt", 1.0},             {"duration", 60.0},        {"compliance", 0.01},
                     {"neg_compliance", nullptr}, {"range", nullptr},    {"nplc", 1.0},
                     {"autozero", true}};
}

// ---- The page ----------------------------------------------------------------------------

TEST_F(RetentionTabTest, NamedFieldsDefaultsAndInitialStates) {
    struct Field {
        const char* name;
        const char* text;
    };
    // Looked up by object name and compared as text, so both a renamed field and another spelling
    // of the same number (0.01 for 1E-2) fail here.
    for (const Field& f : std::vector<Field>{{"le_vprog", "1.5"}, {"le_prog_w", "10"}, {"le_vread", "0.1"},
                                             {"le_dt", "1000"}, {"le_duration", "60"}, {"le_cc", "1E-2"},
                                             {"le_cc_neg", "1E-2"}, {"le_gate_v", "0"}, {"le_gate_cc", "1E-3"},
                                             {"le_name", "mem_retention"}}) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(f.name));
        // An ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(le, nullptr) << f.name;
        EXPECT_EQ(le->text().toStdString(), f.text) << f.name;
    }
    EXPECT_EQ(tab->le_dir->text().toStdString(), default_save_dir());
    auto items = [](QComboBox* cb) {
        QStringList out;
        for (int k = 0; k < cb->count(); ++k) out << cb->itemText(k);
        return out;
    };
    EXPECT_EQ(items(tab->cb_range), (QStringList{"AUTO", "10 mA", "1 mA", "10 µA", "1 µA"}));
    EXPECT_EQ(items(tab->cb_device), (QStringList{"2-terminal", "3-terminal (gate bias)"}));
    // The gate starts on the other channel than the read, which is Ch. A by default, so switching
    // to 3-terminal does not at once clash.
    EXPECT_EQ(tab->cb_gate->currentText(), "Ch. B");
    EXPECT_EQ(tab->cb_range->currentIndex(), 0);
    EXPECT_EQ(title_of(tab->plot), "G vs t (linear)");
    EXPECT_EQ(tab->plot->yAxis->label(), "G (S)");
    EXPECT_EQ(tab->axis_g->checkbox->text(), "Log |G|");
    EXPECT_TRUE(tab->cb_autosave->isChecked());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    // No instrument yet: every group and both buttons off.
    for (QWidget* w : std::vector<QWidget*>{tab->gb_prog, tab->gb_read, tab->gb_sense, tab->gb_save, tab->btn_run,
                                            tab->btn_abort})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Texts shown as written are not looked up; the worded ones are.
    for (const char* text : {"Program pulse", "Read sampling", "Program width:", "3-terminal (gate bias)",
                             "Gate bias:", "Gate I cc:", "Device:"})
        EXPECT_FALSE(tamso::tr(text).isEmpty()) << text;
}

TEST_F(RetentionTabTest, DeviceSwitchAndGroupsKeepTheirChildrensStates) {
    // Two empty pointers stand in for the drivers: the test looks only at enabled states and
    // starts no run.
    tab->set_drivers({std::shared_ptr<DriverVSMU>(), std::shared_ptr<DriverVSMU>()});
    const std::vector<QWidget*> gate{tab->cb_gate, tab->le_gate_v, tab->le_gate_cc};
    // isEnabledTo the parent gives the widget's own state. Plain isEnabled would also be false
    // whenever a group around it is off, and would hide what is tested here.
    auto enabled = [](const std::vector<QWidget*>& ws) {
        std::vector<bool> out;
        for (auto* w : ws) out.push_back(w->isEnabledTo(w->parentWidget()));
        return out;
    };
    EXPECT_EQ(enabled(gate), (std::vector<bool>{false, false, false}));
    // Written by name, as the remote runner writes it: the same slot runs.
    tab->findChild<QComboBox*>("cb_device")->setCurrentIndex(1);
    EXPECT_EQ(enabled(gate), (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(tab->le_cc_neg->isEnabledTo(tab->gb_sense));
    tab->findChild<QCheckBox*>("cb_cc_asym")->setChecked(true);
    EXPECT_TRUE(tab->le_cc_neg->isEnabledTo(tab->gb_sense));
    // Nothing but the gate widgets follows the device.
    EXPECT_TRUE(tab->cb_channel->isEnabledTo(tab->gb_sense));
    // Switching everything off and on must act on the groups and leave their children's own flags
    // alone. If it enabled each child in turn, the gate fields would come back on for a 2-terminal
    // device in the second round below.
    tab->set_enabled(false);
    tab->set_enabled(true);
    EXPECT_EQ(enabled(gate), (std::vector<bool>{true, true, true}));
    tab->cb_device->setCurrentIndex(0);
    EXPECT_EQ(enabled(gate), (std::vector<bool>{false, false, false}));
    // The gate channel keeps its selection while it is disabled.
    EXPECT_EQ(tab->cb_gate->currentIndex(), 1);
    tab->set_enabled(false);
    tab->set_enabled(true);
    EXPECT_EQ(enabled(gate), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(tab->le_cc_neg->isEnabledTo(tab->gb_sense));
}

// Types values on both sides of the limits and checks the tint alone. Several fields are typed
// into repeatedly, so a good value after a bad one also shows that the tint is cleared again: 800
// and then -80 in le_vprog, for example.
TEST_F(RetentionTabTest, FieldGuardBounds) {
    // The gate fields and the negative limit are off by default, so the device and the asymmetry
    // box are set before anything is typed into them.
    tab->set_enabled(true);
    tab->cb_device->setCurrentIndex(1);
    tab->cb_cc_asym->setChecked(true);
    tab->show();
    struct Bound {
        const char* name;
        const char* typed;
        bool tint;
    };
    // The voltage bound works on the size, as -80 passes, and the bound itself is allowed: 80
    // passes, 81 does not. The gate fields get no tint even at 800 V; their limits are applied
    // when the parameters are collected.
    const std::vector<Bound> bounds{
        {"le_vprog", "800", true},        {"le_vprog", "-80", false},      {"le_vread", "81", true},
        {"le_vread", "80", false},        {"le_gate_v", "800", false},     {"le_gate_cc", "1", false},
        {"le_cc", "0.025", false},        {"le_cc", "0.03", true},         {"le_cc_neg", "0.026", true},
        {"le_prog_w", "60000", false},    {"le_prog_w", "60001", true},    {"le_dt", "3600000", false},
        {"le_dt", "3600001", true},       {"le_duration", "86400", false}, {"le_duration", "86401", true},
        {"le_vprog", "abc", true},
    };
    for (const auto& b : bounds) {
        auto* le = tab->findChild<QLineEdit*>(QString::fromLatin1(b.name));
        ASSERT_NE(le, nullptr) << b.name;
        le->setText(QString::fromLatin1(b.typed));
        EXPECT_EQ(tinted(le), b.tint) << b.name << " " << b.typed;
    }
    // Directory and name are free text: words that a number field would refuse stay as typed and
    // get no tint.
    for (QLineEdit* le : {tab->le_dir, tab->le_name}) {
        le->setText("inf nan abc");
        EXPECT_EQ(le->text(), "inf nan abc");
        EXPECT_FALSE(tinted(le));
    }
}

// A missing conductance (a read at 0 V) is a gap on either axis, never a
// reading at the log floor; the collected row keeps it.
TEST_F(RetentionTabTest, PointsAreAppendedAndAMissingValueStaysAGap) {
    auto point = [](std::int64_t idx, double t, double g) {
        return PointRecord{{"idx", idx}, {"t", t}, {"v_mon", 0.0}, {"i", 0.0}, {"g", g}};
    };
    tab->_on_point(point(0, 0.0, 1e-5));
    tab->_on_point(point(1, 1.0, NaN));
    // A null conductance arrives instead of a NaN. It must end as the same gap, while the measured
    // current of that row is kept with its sign.
    tab->_on_point(PointRecord{{"idx", 2}, {"t", 2.0}, {"v_mon", 0.1}, {"i", -1e-6}, {"g", nullptr}});
    ASSERT_EQ(tab->_collected.size(), 3u);
    EXPECT_TRUE(std::isnan(tab->_collected[2].g));
    EXPECT_EQ(tab->_collected[2].i, -1e-6);
    // Changing the axis redraws the points already collected. The curve holds plain conductances
    // on both axes, so 1e-5 reads back unchanged and the gaps stay gaps.
    for (bool log_axis : {false, true}) {
        tab->axis_g->checkbox->setChecked(log_axis);
        const auto ys = values_of(tab->curve);
        ASSERT_EQ(ys.size(), 3u);
        EXPECT_EQ(ys[0], 1e-5);
        EXPECT_TRUE(std::isnan(ys[1])) << log_axis;
        EXPECT_TRUE(std::isnan(ys[2])) << log_axis;
    }
    // The loop leaves the log axis on, so this covers a missing value appended while it is active,
    // not one redrawn.
    tab->_on_point(point(3, 3.0, NaN));
    EXPECT_TRUE(std::isnan(values_of(tab->curve).back()));
    // Time comes first and conductance last. The gap is written out as +NAN, so the row keeps its
    // four columns, and the line ends in CRLF.
    EXPECT_EQ(csv_row_text(retention_csv_row(tab->_collected[1])),
              "+1.000000E+00,+0.000000E+00,+0.000000E+00,+NAN\r\n");
}

// ---- Parameters --------------------------------------------------------------------------

TEST_F(RetentionTabTest, DefaultFieldsGiveTheRecordInItsKeyOrder) {
    const RunParams p = tab->_collect_params();
    // Comparing the dumped text instead of the values also catches a changed key order.
    EXPECT_EQ(p.dump(), defaults().dump());
    EXPECT_TRUE(log.empty());
}

// Each case changes a fresh tab and collects its parameters. It gives the exact refusal, or none,
// and the warnings that must have been logged by then. Warnings are matched by their beginnings
// only.
TEST_F(RetentionTabTest, RefusalsAndWarningsInTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(MemRetentionTab&)> set;
        std::optional<std::string> error;
        std::vector<std::string> orange_starts;  // in order
    };
    // An interval of 60000 ms equals the 60 s run and passes, while 60001 is refused. 3600000 is
    // within the field's own bound yet still longer than the run. The width 4.9e-324 is above zero
    // in milliseconds but rounds to 0 once divided by 1000, so a second check on the converted
    // value refuses it, with a message that names no number.
    const std::vector<Case> cases{
        {"empty V_prog", [](MemRetentionTab& t) { t.le_vprog->setText(" "); }, "V_prog is empty", {}},
        {"a bad gate bias before a bad V_prog",
         [](MemRetentionTab& t) {
             // Two faults at once: the message shows that the gate is checked before the program
             // voltage.
             t.cb_device->setCurrentIndex(1);
             t.le_gate_v->setText("100");
             t.le_vprog->setText("");
         },
         "Gate bias=100 V is above the maximum 80 V", {}},
        {"gate fields not read for a 2-terminal run",
         [](MemRetentionTab& t) {
             // The device stays at 2-terminal, so neither the unreadable bias nor the empty limit
             // may matter.
             t.le_gate_v->setText("abc");
             t.le_gate_cc->setText("");
         },
         std::nullopt, {}},
        {"zero program width", [](MemRetentionTab& t) { t.le_prog_w->setText("0"); },
         "Program width=0 ms must be positive", {}},
        {"interval equal to the duration", [](MemRetentionTab& t) { t.le_dt->setText("60000"); }, std::nullopt, {}},
        {"interval longer than the duration", [](MemRetentionTab& t) { t.le_dt->setText("60001"); },
         "Sample interval (60001 ms) is longer than the whole run (60 s) — check the units", {}},
        {"interval at its bound", [](MemRetentionTab& t) { t.le_dt->setText("3600000"); },
         "Sample interval (3.6e+06 ms) is longer than the whole run (60 s) — check the units", {}},
        {"gate on the read channel",
         [](MemRetentionTab& t) {
             t.cb_device->setCurrentIndex(1);
             // The gate already sits on Ch. B, so moving the read channel there is enough for the
             // clash.
             t.cb_channel->setCurrentIndex(1);
         },
         "Gate channel and read channel are the same (Ch. B) — a 3-terminal measurement needs two channels", {}},
        // The gate's warning is given before the checks that follow it.
        {"gate warning above a later refusal",
         [](MemRetentionTab& t) {
             t.cb_device->setCurrentIndex(1);
             t.le_gate_cc->setText("1e-4");
             // 90 s against a 60 s run. The refusal comes after the gate's warning, which must
             // already be in the log.
             t.le_dt->setText("90000");
         },
         "Sample interval (90000 ms) is longer than the whole run (60 s) — check the units",
         {"Gate compliance=0.0001 A is below"}},
        {"a program width that is 0 s once converted", [](MemRetentionTab& t) { t.le_prog_w->setText("4.9e-324"); },
         "Program width must be positive", {}},
        {"every warning in its order",
         [](MemRetentionTab& t) {
             t.cb_device->setCurrentIndex(1);
             t.le_gate_cc->setText("1e-4");
             t.le_prog_w->setText("1");
             t.le_cc->setText("5e-4");
             t.sampling->set_nplc(0.1);
             // Without this tick the negative limit is not in use, and its warning would not
             // appear.
             t.cb_cc_asym->setChecked(true);
             t.le_cc_neg->setText("2e-4");
             t.le_dt->setText("1");
         },
         std::nullopt,
         {"Gate compliance=0.0001 A is below", "Pulse width 1 ms is below the host-timing floor (~2 ms)",
          "Compliance=0.0005 A is below", "NPLC=0.1 is a partial mains cycle", "Negative compliance=0.0002 A is below",
          "⚠ 1 ms per point is below what a read costs at NPLC 0.1: about "}},
    };
    for (const auto& c : cases) {
        // The panel is shared by all cases, so its captured lines are dropped before each one. The
        // tab is new each time, so no field carries over.
        log.clear();
        MemRetentionTab t(panel.get());
        // Set before the case's own changes, which can therefore still override it.
        t.sampling->set_autozero(false);
        c.set(t);
        std::optional<std::string> error;
        try {
            t._collect_params();
        } catch (const ValueError& e) {
            // Only ValueError counts as a refusal; another exception type leaves the loop and
            // fails the test.
            error = e.what();
        }
        // Compares the optionals as a whole, so a case without an error also fails when something
        // is thrown.
        EXPECT_EQ(error, c.error) << c.what;
        const auto orange = lines_in("orange");
        // An ASSERT, since the loop below indexes both lists by the same k.
        ASSERT_EQ(orange.size(), c.orange_starts.size()) << c.what;
        for (std::size_t k = 0; k < orange.size(); ++k)
            EXPECT_EQ(orange[k].rfind(c.orange_starts[k], 0), 0u) << c.what << ": " << orange[k];
        // With equal sizes no line of another colour was logged, even when the collection was
        // refused.
        EXPECT_EQ(log.size(), orange.size()) << c.what;
    }
}

// ---- Texts -------------------------------------------------------------------------------

TEST(RetentionTexts, LinesByteForByte) {
    RunParams p = defaults();
    EXPECT_EQ(retention_started_line(p),
              "Mem retention started — Ch. A, program 1.5 V, read 0.1 V, 60.0 s, I cc ±1.000E-02 A");
    // The negative limit is stored as a positive size; the text adds the minus sign. Once it is
    // set, the single ± value gives way to two separate ones.
    p["neg_compliance"] = 0.005;
    p["channel"] = 2;
    EXPECT_EQ(retention_started_line(p),
              "Mem retention started — Ch. B, program 1.5 V, read 0.1 V, 60.0 s, I cc +1.000E-02/−5.000E-03 A");
    EXPECT_EQ(retention_done_line(61), "Mem retention done — 61 points");
}

// The metadata as a table of runs: device, limit and range, reports or none.
TEST(RetentionFiles, MetadataByteForByte) {
    // Requested width 0.01 s plus a worst error of 0.00042 s gives the 10.42 ms (+0.42 ms)
    // expected in the text.
    PulseReport pulses(0.01);
    pulses.n = 1;
    pulses.worst_width_error_s = 0.00042;
    pulses.worst_width_step = 0;
    // Seconds here, milliseconds in the text: 1.00042 becomes 1000.42 ms and 1.25 becomes 1250.00
    // ms.
    TickReport ticks(1.0);
    ticks.n = 61;
    ticks.late = 2;
    ticks.achieved_s = 1.00042;
    ticks.worst_s = 1.25;
    // A single tick has no gap to measure, so the achieved interval and the worst gap are shown as
    // a dash, while the late count still reads 0 of 1.
    TickReport one_tick(1.0);
    one_tick.n = 1;
    RunParams three = defaults();
    three["three_terminal"] = true;
    three["gate_base_v"] = 0.5;
    three["gate_compliance"] = 0.001;
    three["neg_compliance"] = 0.005;
    three["range"] = 1e-05;
    three["autozero"] = false;
    // A null pulses pointer, an empty ticks or an empty record means that there is nothing to
    // report, and each has its own text. The pointer is not owned; it refers to the report above,
    // which outlives the cases.
    struct Case {
        const char* what;
        RunParams p;
        const PulseReport* pulses;
        std::optional<TickReport> ticks;
        std::optional<std::string> record;
        bool aborted;
        std::string text;
    };
    // Expected in both full texts, so the note is there even when the pulse record was not
    // written.
    const std::string note =
        "- **Pulse record note**: one row per pulse: requested amplitude and width, the width measured at the phase "
        "boundary, and when it started. NOT a sampled waveform — one point per boundary, not a trace\n";
    const std::vector<Case> cases{
        {"2-terminal, symmetric, AUTO", defaults(), &pulses, ticks, "r_pulses.csv", false,
         "## Measurement\n- **Module**: Memristor retention\n- **Device**: 2-terminal\n"
         "- **Channel (drain/read)**: Ch. A (channel 1)\n- **Gate channel**: -\n- **Gate bias**: -\n"
         "- **V_prog**: 1.5 V\n- **Program width**: 10 ms\n- **Program width achieved**: 10.42 ms (+0.42 ms)\n"
         "- **Pulse record**: r_pulses.csv\n" +
             note +
             "- **V_read**: 0.1 V\n- **Interval**: 1000 ms\n- **Duration**: 60.0 s\n\n"
             "## Source / Sense\n- **Compliance**: ±1.000E-02 A\n- **Range**: AUTO\n- **NPLC**: 1.0\n"
             "- **ADC autozero**: on\n\n## Timing\n- **Timer**: Qt.PreciseTimer, worker-thread event loop\n"
             "- **Requested interval**: 1000 ms\n- **Interval achieved**: 1000.42 ms\n- **Late ticks**: 2 of 61\n"
             "- **Worst gap**: 1250.00 ms\n\n## Points\n- **Total collected**: 61\n- **aborted**: false\n"},
        {"3-terminal, asymmetric, 10 µA, no reports", three, nullptr, std::nullopt, std::nullopt, true,
         "## Measurement\n- **Module**: Memristor retention\n- **Device**: 3-terminal\n"
         "- **Channel (drain/read)**: Ch. A (channel 1)\n- **Gate channel**: Ch. B (channel 2)\n"
         "- **Gate bias**: 0.5 V\n- **V_prog**: 1.5 V\n- **Program width**: 10 ms\n"
         "- **Program width achieved**: —\n- **Pulse record**: not written\n" +
             note +
             "- **V_read**: 0.1 V\n- **Interval**: 1000 ms\n- **Duration**: 60.0 s\n\n"
             "## Source / Sense\n- **Compliance**: +1.000E-02 / −5.000E-03 A (asymmetric)\n- **Range**: 1E-05 A\n"
             "- **NPLC**: 1.0\n- **ADC autozero**: off\n\n## Timing\n"
             "- **Timer**: Qt.PreciseTimer, worker-thread event loop\n- **Requested interval**: 1000 ms\n"
             "- **Interval achieved**: —\n- **Late ticks**: —\n- **Worst gap**: —\n\n"
             "## Points\n- **Total collected**: 61\n- **aborted**: true\n"},
        {"one tick, none late", defaults(), &pulses, one_tick, "r_pulses.csv", false,
         "- **Interval achieved**: —\n- **Late ticks**: 0 of 1\n- **Worst gap**: —\n"},
    };
    for (const auto& c : cases) {
        // The total of 61 is passed separately and does not come from the tick report, so it stays
        // 61 even where that report is absent.
        const auto sections = retention_metadata_sections(c.p, c.pulses, c.ticks, c.record, c.aborted, 61);
        // A fixed time keeps the header the same on every run.
        const std::string text = metadata_text(RETENTION_MD_TITLE, "2026-01-01T00:00:00", sections);
        // rfind from position 0 tests whether the text begins with the header.
        EXPECT_EQ(text.rfind("# Tamso I-V Vantor — Memristor retention\n\nRecorded: 2026-01-01T00:00:00\n\n", 0),
                  0u)
            << c.what;
        // A search within the text, because the last case gives only the timing lines that differ.
        // On failure the whole text is printed for comparison.
        EXPECT_NE(text.find(c.text), std::string::npos) << c.what << "\n" << text;
    }
}

}  // namespace
