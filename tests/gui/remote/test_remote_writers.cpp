// The remote writers: the two number forms, the shared field writers, and
// per kind on the real tab that a prepared run written into the widgets is
// what the tab's own parameter collection reads back.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/num_text.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/panels/ui.hpp"
#include "gui/remote/remote_runner.hpp"
#include "gui/remote/remote_writers.hpp"
#include "gui/tabs/module_fet_output.hpp"
#include "gui/tabs/module_fet_transfer.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/tabs/module_mem_ltp.hpp"
#include "gui/tabs/module_mem_retention.hpp"
#include "gui_support.hpp"
#include "remote/remote_tools.hpp"

using namespace tamso;
using namespace tamso::testing;
namespace rr = tamso::remote_runner;

namespace {

// The expected value is text, so the spelling counts as well as the number: the integer 80 must
// gain its ".0", 0.0001 stays plain while 0.00001 turns into "1e-05", and -0.0 keeps its sign.
// Booleans count as 1.0 and 0.0, and text that holds a number is taken as that number.
TEST(RemoteNumberForms, NumberFormReadsBackAsTheSameDouble) {
    const std::vector<std::pair<Record, std::string>> cases{
        {Record(3), "3.0"},          {Record(true), "1.0"},     {Record(false), "0.0"},
        {Record(1e-05), "1e-05"},    {Record(1.5e-05), "1.5e-05"}, {Record(1e-06), "1e-06"},
        {Record(0.0001), "0.0001"},  {Record(0.00001), "1e-05"}, {Record(1e16), "1e+16"},
        {Record(0.1 + 0.2), "0.30000000000000004"}, {Record(-0.0), "-0.0"}, {Record(80), "80.0"},
        {Record("2.5"), "2.5"},      {Record(-0.5), "-0.5"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(rr::_num(v).toStdString(), want) << v.dump();
    // Null, text that is no number, and containers must throw, even empty ones; none of them may
    // turn into a zero on a field.
    for (const Record& bad : {Record(nullptr), Record("volts"), Record::array(), Record::object()})
        EXPECT_THROW(rr::_num(bad), ValueError) << bad.dump();
}

// Takes seconds and gives milliseconds, without the ".0" that the plain number form adds: 1.0 s
// becomes "1000" and 0.0131 s becomes "13.1", with no stray digits from multiplying by 1000. Very
// small and very large results still use exponents, as 1e-08 s gives "1e-05".
TEST(RemoteNumberForms, MillisecondFormDropsTheProductsNoise) {
    const std::vector<std::pair<double, std::string>> cases{
        {0.2, "200"}, {0.001, "1"}, {0.0005, "0.5"}, {0.0131, "13.1"}, {1e-08, "1e-05"}, {1e9, "1e+12"}, {1.0, "1000"}};
    for (const auto& [s, want] : cases) EXPECT_EQ(rr::_ms(Record(s)).toStdString(), want) << s;
    EXPECT_THROW(rr::_ms(Record(nullptr)), ValueError);
    // Stricter than the plain number form, which accepts "2.5": text is refused here even when it
    // reads as a number.
    EXPECT_THROW(rr::_ms(Record("0.1")), ValueError);
}

// Gives each test a real log panel and an application folder inside a temporary directory. Members
// are destroyed in reverse order after TearDown, so the panel goes before the directory and the
// settings scope.
class RemoteWriters : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is constructed, so this stays
        // ahead of the panel. The folder override also comes first, so that the panel and the tabs
        // are built with it in force.
        app();
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
        log = panel.get();
    }
    // Runs before the members are destroyed, so the override is gone before the directory it
    // points into. Left set, it would carry a dead path into the next test.
    void TearDown() override { detail::set_app_dir_override(std::nullopt); }
    ScopedSettings store;
    TempDir dir;
    std::unique_ptr<LogPanel> panel;
    // A borrowed pointer to what `panel` owns, in the form the tab constructors take. Tabs live
    // inside the test bodies and so end before the panel does.
    LogPanel* log = nullptr;
};

// Channels count from 1 and combo box entries from 0, so channel 2 must select index 1.
TEST_F(RemoteWriters, ChannelAndCompliancePair) {
    IVTab tab(log);
    rr::_channel(tab.cb_channel, Record(2));
    EXPECT_EQ(tab.cb_channel->currentIndex(), 1);
    // The number form would never spell a value this way, so finding "7E-3" afterwards shows that
    // the field was not rewritten, even with an equal number.
    tab.le_cc_neg->setText("7E-3");
    rr::_compliance(tab.le_cc, tab.cb_cc_asym, tab.le_cc_neg, Record(0.01), Record(nullptr));
    EXPECT_EQ(tab.le_cc->text(), "0.01");
    EXPECT_FALSE(tab.cb_cc_asym->isChecked());
    EXPECT_EQ(tab.le_cc_neg->text(), "7E-3");
    // With a negative limit present the same call ticks the box and does replace the text: 5e-04
    // is shown as "0.0005".
    rr::_compliance(tab.le_cc, tab.cb_cc_asym, tab.le_cc_neg, Record(0.01), Record(5e-04));
    EXPECT_TRUE(tab.cb_cc_asym->isChecked());
    EXPECT_EQ(tab.le_cc_neg->text(), "0.0005");
}

// A run without a negative limit unticks the box the operator had ticked,
// on every tab that has one: the tab must not keep a limit the run lacks.
TEST_F(RemoteWriters, NoNegativeLimitUnticksTheOperatorsTickedBox) {
    // `boxes` holds Qt object names, not members, so one loop can serve tabs with one limit box
    // and FET tabs with separate drain and gate boxes.
    struct Case {
        const char* kind;
        Record args;
        std::function<MeasurementTab*(LogPanel*)> make;
        std::vector<const char*> boxes;
    };
    const std::vector<Case> cases{
        {"iv", Record::object(), [](LogPanel* l) -> MeasurementTab* { return new IVTab(l); }, {"cb_cc_asym"}},
        {"it", Record{{"dt", 0.1}, {"duration", 10.0}}, [](LogPanel* l) -> MeasurementTab* { return new ITTab(l); },
         {"cb_cc_asym"}},
        {"fet_output", Record::object(), [](LogPanel* l) -> MeasurementTab* { return new FETOutputTab(l); },
         {"cb_drain_asym", "cb_gate_asym"}},
        {"fet_transfer", Record::object(), [](LogPanel* l) -> MeasurementTab* { return new FETTransferTab(l); },
         {"cb_drain_asym", "cb_gate_asym"}},
        {"retention", Record::object(), [](LogPanel* l) -> MeasurementTab* { return new MemRetentionTab(l); },
         {"cb_cc_asym"}},
        {"endurance", Record::object(), [](LogPanel* l) -> MeasurementTab* { return new MemEnduranceTab(l); },
         {"cb_cc_asym"}},
        {"ltp", Record::object(), [](LogPanel* l) -> MeasurementTab* { return new MemLtpTab(l); }, {"cb_cc_asym"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const Prepared prepared = prepare(c.kind, c.args);
        std::unique_ptr<MeasurementTab> tab(c.make(log));
        for (const char* name : c.boxes) {
            // Looked up by object name through the base class; a renamed widget gives null, and
            // the assertion stops the test before it is dereferenced.
            auto* box = tab->findChild<QCheckBox*>(name);
            ASSERT_NE(box, nullptr) << name;
            // Ticked beforehand so that a writer which merely skips a missing limit fails here; on
            // an unticked box it would pass unnoticed.
            box->setChecked(true);
        }
        // Going through the adapter covers the lookup from kind to writer as well as the writer
        // itself.
        remote_runner::adapter_of(c.kind)->apply(tab.get(), prepared.params);
        for (const char* name : c.boxes) EXPECT_FALSE(tab->findChild<QCheckBox*>(name)->isChecked()) << name;
    }
    // The shared writer called directly with a ticked box, which separates a fault in it from one
    // in a kind's own writer.
    IVTab tab(log);
    tab.cb_cc_asym->setChecked(true);
    rr::_compliance(tab.le_cc, tab.cb_cc_asym, tab.le_cc_neg, Record(0.01), Record(nullptr));
    EXPECT_FALSE(tab.cb_cc_asym->isChecked());
}

TEST_F(RemoteWriters, SenseWritesRangeNplcAndAutozero) {
    IVTab tab(log);
    // Null selects entry 0, and the fixed ranges follow from the largest down. One tab is reused
    // for the whole list, so each write has to replace the selection left by the one before.
    const std::vector<std::pair<Record, int>> ranges{
        {Record(nullptr), 0}, {Record(0.01), 1}, {Record(0.001), 2}, {Record(1e-05), 3}, {Record(1e-06), 4}};
    for (const auto& [range, index] : ranges) {
        rr::_sense(&tab, RunParams{{"range", range}, {"nplc", 10}, {"autozero", false}});
        EXPECT_EQ(tab.cb_range->currentIndex(), index) << range.dump();
    }
    EXPECT_EQ(tab.sampling->nplc(), 10.0);
    EXPECT_FALSE(tab.sampling->autozero());
    // Two different failures: a range that is not among the entries is a bad value and gives
    // ValueError, while an absent key gives LookupError. The null range in the second call is
    // valid, so the missing "nplc" is what raises.
    EXPECT_THROW(rr::_sense(&tab, RunParams{{"range", 0.5}, {"nplc", 1}, {"autozero", true}}), ValueError);
    EXPECT_THROW(rr::_sense(&tab, RunParams{{"range", nullptr}, {"autozero", true}}), rr::LookupError);
}

TEST_F(RemoteWriters, TwoTerminalGateLeavesTheGateFieldsAlone) {
    MemRetentionTab tab(log);
    // The tab starts as the opposite of the run: device entry 1, gate entry 0 and "0.7", against
    // two terminals, gate channel 2 and 1.0 V. The device must change, and a stray write to either
    // gate field would show.
    tab.cb_device->setCurrentIndex(1);
    tab.cb_gate->setCurrentIndex(0);
    tab.le_gate_v->setText("0.7");
    rr::_gate(&tab, RunParams{{"three_terminal", false}, {"gate_channel", 2}, {"gate_base_v", 1.0}});
    EXPECT_EQ(tab.cb_device->currentIndex(), 0);
    EXPECT_EQ(tab.cb_gate->currentIndex(), 0);
    EXPECT_EQ(tab.le_gate_v->text(), "0.7");
}

// Voltages go in as they are, while the two times arrive in seconds and are shown in milliseconds:
// 1.0 becomes "1000" and 0.001 becomes "1".
TEST_F(RemoteWriters, PulseTimingShowsMilliseconds) {
    MemEnduranceTab tab(log);
    rr::_pulse_timing(&tab, RunParams{{"v_read", 0.2}, {"pulse_interval", 1.0}, {"read_settle", 0.001}});
    EXPECT_EQ(tab.le_vread->text(), "0.2");
    EXPECT_EQ(tab.le_interval->text(), "1000");
    EXPECT_EQ(tab.le_settle->text(), "1");
}

// ---- Per kind: written, then collected by the tab itself ------------------------------

// A tab of the kind, and its own parameter collection.
using Made = std::pair<MeasurementTab*, std::function<RunParams()>>;
// Keeps the concrete tab type inside the closure, so cases of different tabs fit one table: the
// writer gets the base pointer and the collection still runs on T.
template <class T>
std::function<Made(LogPanel*)> maker() {
    return [](LogPanel* l) {
        // Nothing owns the tab yet; the caller must take it over. The closure holds the bare
        // pointer, so it may be called only while the tab is alive.
        auto* t = new T(l);
        return Made{t, [t] { return t->_collect_params(); }};
    };
}

// `name` labels the failure trace, since one kind can have several cases; `kind` is what prepare()
// and the adapter lookup receive.
struct KindCase {
    std::string name;
    std::string kind;
    Record args;
    std::function<Made(LogPanel*)> make;
    // Keys of the prepared run the tab does not read back (no widget for them).
    std::set<std::string> unread;
};

// The tolerance is relative to `b`, the wanted value: for 0.0131 it is about 1.3e-14, far wider
// than the gap to the next double but too narrow to hide a wrong digit. When `b` is 0 the
// tolerance is 0 too, so the match must be exact.
bool same_value(const Record& a, const Record& b) {
    // A time shown in ms is divided by 1000 again by the tab: 13.1 / 1000
    // is the double next to 0.0131.
    if (a.is_number() && b.is_number())
        return std::fabs(a.get<double>() - b.get<double>()) <= 1e-12 * std::fabs(b.get<double>());
    if (a.is_array() && b.is_array()) {
        // Checked before the loop, which indexes both arrays by the length of `a`.
        if (a.size() != b.size()) return false;
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!same_value(a[k], b[k])) return false;
        return true;
    }
    // Text, booleans and null must match exactly, and so must mixed types: a null against a number
    // is a difference.
    return a == b;
}

TEST_F(RemoteWriters, EachKindsTabReadsBackThePreparedRun) {
    const std::set<std::string> fet_out_unread{"vgs_start", "vgs_stop", "vgs_step", "vds_list", "gate_neg_compliance"};
    const std::set<std::string> fet_tr_unread{"vds_start", "vds_stop", "vds_step", "vgs_list", "gate_neg_compliance"};
    // Kinds with branches appear more than once: symmetric and asymmetric limits, two and three
    // terminals, drain and gate pulses. Cases without a third terminal list the gate keys as
    // unread, because the writer leaves those fields alone. The 0.0131 s times exercise the
    // tolerance in same_value.
    const std::vector<KindCase> cases{
        {"iv cycle", "iv",
         {{"channel", 2}, {"sweep_type", "cycle"}, {"v_start", -0.5}, {"v_stop", 0.5}, {"v_step", 0.05},
          {"n_sweeps", 3}, {"wait_ms", 500}, {"settle_ms", 13.1}, {"compliance", 0.005}, {"range", 1e-05},
          {"nplc", 10}, {"autozero", false}},
         maker<IVTab>(), {}},
        {"iv asymmetric", "iv",
         {{"sweep_type", "double"}, {"v_stop", 0.3}, {"compliance", 0.01}, {"neg_compliance", 5e-04}},
         maker<IVTab>(), {}},
        {"it 3-terminal", "it",
         {{"channel", 1}, {"three_terminal", true}, {"gate_channel", 2}, {"gate_bias", 1.5}, {"gate_compliance", 1e-04},
          {"bias", 0.2}, {"dt", 0.0131}, {"duration", 10}, {"range", 0.001}},
         maker<ITTab>(), {"gate_neg_compliance"}},
        {"it 2-terminal", "it", {{"three_terminal", false}, {"dt", 0.1}, {"duration", 10.0}},
         maker<ITTab>(),
         {"gate_channel", "gate_bias", "gate_compliance", "gate_neg_compliance"}},
        {"fet output", "fet_output",
         {{"drain_channel", 2}, {"gate_channel", 1}, {"sweep_type", "double"}, {"vds_start", 0.0}, {"vds_stop", 1.0},
          {"vds_step", 0.1}, {"vgs_list", Record::array({0.0, 0.5, 1.0})}, {"drain_neg_compliance", 0.002},
          {"wait_ms", 20}, {"settle_ms", 1}},
         maker<FETOutputTab>(), fet_out_unread},
        {"fet transfer", "fet_transfer",
         {{"vgs_start", 0.0}, {"vgs_stop", 1.0}, {"vgs_step", 0.1}, {"vds_list", Record::array({0.5, 1.0})},
          {"gate_neg_compliance", 1e-05}},
         maker<FETTransferTab>(), {"vds_start", "vds_stop", "vds_step", "vgs_list"}},
        {"retention 3-terminal", "retention",
         {{"v_prog", 1.2}, {"prog_width", 0.01}, {"v_read", 0.1}, {"dt", 1.0}, {"duration", 60}, {"channel", 2},
          {"three_terminal", true}, {"gate_channel", 1}, {"gate_base_v", 0.3}, {"gate_compliance", 2e-04}},
         maker<MemRetentionTab>(), {"gate_neg_compliance"}},
        {"endurance", "endurance",
         {{"cycles", 7}, {"v_set", 1.5}, {"set_width", 0.0131}, {"v_reset", -1.5}, {"reset_width", 0.02},
          {"v_read", 0.1}, {"pulse_interval", 0.5}, {"read_settle", 0.002}, {"nplc", 0.5}},
         maker<MemEnduranceTab>(),
         {"gate_channel", "gate_base_v", "gate_compliance", "gate_neg_compliance"}},
        {"ltp drain", "ltp",
         {{"pot_count", 10}, {"dep_count", 10}, {"cycles", 1}, {"v_set", 1.0}, {"v_reset", -1.0}, {"pulse_width", 0.01},
          {"three_terminal", true}, {"pulse_target", "drain"}, {"gate_channel", 2}, {"channel", 1}},
         maker<MemLtpTab>(), {"gate_neg_compliance"}},
        {"ltp gate", "ltp", {{"three_terminal", true}, {"pulse_target", "gate"}, {"gate_channel", 2}, {"channel", 1}},
         maker<MemLtpTab>(), {"gate_neg_compliance"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prepared parameters are the reference, not `args`, so values that prepare() fills in
        // are compared too.
        const Prepared prepared = prepare(c.kind, c.args);
        auto [raw, collect] = c.make(log);
        // Takes ownership at once, before any assertion can leave the test. `collect` points into
        // this tab and is called below while it still lives.
        std::unique_ptr<MeasurementTab> tab(raw);
        const auto* a = remote_runner::adapter_of(c.kind);
        ASSERT_NE(a, nullptr);
        a->apply(tab.get(), prepared.params);
        RunParams got;
        // A collection that rejects the written text throws, which ends the test here instead of
        // comparing an empty result.
        ASSERT_NO_THROW(got = collect());
        int compared = 0;
        for (const auto& [key, want] : prepared.params.items()) {
            // A key the tab does not return is passed over silently; the count after the loop
            // keeps that from hiding too much.
            if (c.unread.count(key) || !got.contains(key)) continue;
            ++compared;
            EXPECT_TRUE(same_value(got.at(key), want)) << key << ": tab " << got.at(key).dump() << ", run " << want.dump();
        }
        // Without this floor a tab that collected nothing, or used other key names, would pass
        // with no comparison made.
        EXPECT_GE(compared, 8);
    }
}

// Pins the exact text, which the read-back test cannot see: "10" and "10.0" would collect as the
// same number.
TEST_F(RemoteWriters, WrittenFormsOnTheTabs) {
    {
        ITTab tab(log);
        rr::apply_it(&tab, prepare("it", {{"dt", 0.1}, {"duration", 10.0}}).params);
        // Two units on one tab: the time step is shown in milliseconds, 0.1 s as "100", while the
        // duration stays in seconds and uses the number form.
        EXPECT_EQ(tab.le_dt->text(), "100");
        EXPECT_EQ(tab.le_duration->text(), "10.0");
    }
    {
        IVTab tab(log);
        rr::apply_iv(&tab, prepare("iv", {{"n_sweeps", 3}, {"wait_ms", 500}, {"sweep_type", "cycle"}, {"v_start", -0.5}, {"v_stop", 0.5}}).params);
        EXPECT_EQ(tab.sb_nsweeps->value(), 3);
        // Already in milliseconds when given, so it takes the number form with its ".0" and is not
        // scaled.
        EXPECT_EQ(tab.le_wait->text(), "500.0");
        EXPECT_TRUE(tab.rb_cycle->isChecked());
        EXPECT_FALSE(tab.rb_single->isChecked());
        EXPECT_FALSE(tab.rb_double->isChecked());
    }
    {
        FETOutputTab tab(log);
        rr::apply_fet_output(&tab, prepare("fet_output", {{"vgs_list", Record::array({0.0, 0.5, 1.0})}}).params);
        EXPECT_TRUE(tab.rb_vgs_list->isChecked());
        // Each list element is written in the number form and joined with a comma and a space.
        EXPECT_EQ(tab.le_vgs->text(), "0.0, 0.5, 1.0");
        // A second write on the same tab must replace the old list completely; the integer 2 also
        // gains its ".0".
        rr::apply_fet_output(&tab, prepare("fet_output", {{"vgs_list", Record::array({2})}}).params);
        EXPECT_EQ(tab.le_vgs->text(), "2.0");
    }
    {
        MemRetentionTab tab(log);
        rr::apply_retention(&tab, prepare("retention", {{"prog_width", 0.01}, {"dt", 1.0}, {"duration", 60}}).params);
        EXPECT_EQ(tab.le_prog_w->text(), "10");
        EXPECT_EQ(tab.le_dt->text(), "1000");
        EXPECT_EQ(tab.le_duration->text(), "60.0");
    }
    {
        MemLtpTab tab(log);
        rr::apply_ltp(&tab, prepare("ltp", {{"pulse_target", "gate"}, {"three_terminal", true}, {"gate_channel", 2}, {"channel", 1}}).params);
        EXPECT_EQ(tab.cb_pulse_to->currentIndex(), 0);
    }
}

// A writer does not roll back: fields written before the failing step keep their new values, and
// later ones keep their old text.
TEST_F(RemoteWriters, AFailureStopsWhereItHappensAndKeepsWhatWasWritten) {
    FETOutputTab tab(log);
    RunParams p = prepare("fet_output", {{"drain_channel", 2}, {"gate_channel", 1}}).params;
    // Changed after prepare() has returned, so the unsupported sweep type reaches the writer
    // itself.
    p["sweep_type"] = "cycle";
    const QString vds_start = tab.le_vds_start->text();
    try {
        rr::apply_fet_output(&tab, p);
        // FAIL returns from the test function, so a write that wrongly succeeds never reaches the
        // checks below.
        FAIL() << "a cycle sweep was written on a FET tab";
    } catch (const rr::LookupError& e) {
        EXPECT_NE(std::string(e.what()).find("'cycle'"), std::string::npos) << e.what();
    }
    // The channels are written before the sweep type is looked up, so drain 2 and gate 1 are
    // already on the tab as entries 1 and 0. The sweep voltages come after it and must be
    // untouched.
    EXPECT_EQ(tab.cb_drain->currentIndex(), 1);
    EXPECT_EQ(tab.cb_gate->currentIndex(), 0);
    EXPECT_EQ(tab.le_vds_start->text(), vds_start);

    IVTab iv(log);
    RunParams q = prepare("iv").params;
    // Removes a key the writer requires; the error must name it, so that the message tells which
    // parameter the run lacks.
    q.erase("nplc");
    try {
        rr::apply_iv(&iv, q);
        FAIL() << "a run without nplc was written";
    } catch (const rr::LookupError& e) {
        EXPECT_STREQ(e.type_name(), "LookupError");
        EXPECT_NE(std::string(e.what()).find("'nplc'"), std::string::npos) << e.what();
    }
    // A tab that lacks a widget the writer needs names it.
    try {
        // Compiles because the writer finds its widgets by name at run time, so a wrong tab shows
        // up as a LookupError on the first name it cannot find.
        rr::apply_it(&iv, prepare("it").params);
        FAIL() << "the I-t writer found its widgets on the I-V tab";
    } catch (const rr::LookupError& e) {
        EXPECT_NE(std::string(e.what()).find("'cb_3t'"), std::string::npos) << e.what();
    }
}

}  // namespace
