// The EPSC/PPF and pulse-sequence writers against pages carrying the
// widget names those tabs offer (the names are the interface the writers
// rely on), and the sequence writer's file handed to the tab's loader.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/base/diagnostics.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/remote/remote_runner.hpp"
#include "gui/remote/remote_writers.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui_support.hpp"
#include "pulse/pulse_sequence_csv.hpp"
#include "remote/remote_tools.hpp"

using namespace tamso;
using namespace tamso::testing;
namespace rr = tamso::remote_runner;

namespace {

// A page with the named widgets of a tab, nothing behind them.
class NamedPage : public MeasurementTab {
    Q_OBJECT
public:
    // The layout has to exist first, because the helpers below add each widget to it. Only the
    // widgets set up here are common to all pages; a test adds those of its own tab by name.
    explicit NamedPage(LogPanel* log) : MeasurementTab(log) {
        lay = new QVBoxLayout(this);
        sampling = new SamplingControls(1, true, 50, this);
        lay->addWidget(sampling);
        lay->addWidget(_build_save_box("page"));
        lay->addLayout(_build_run_row());
        combo("cb_range", {"AUTO", "10 mA", "1 mA", "10 µA", "1 µA"});
        line("le_cc", "1E-2");
        check("cb_cc_asym");
        line("le_cc_neg", "1E-2");
    }
    // The object name is what a writer finds the field by, so it has to match the real tab's
    // spelling. The page is the parent and owns the widget.
    QLineEdit* line(const char* name, const QString& text = QString()) {
        auto* w = new QLineEdit(text, this);
        w->setObjectName(name);
        lay->addWidget(w);
        return w;
    }
    QComboBox* combo(const char* name, const QStringList& items, const QStringList& data = {}) {
        auto* w = new QComboBox(this);
        w->setObjectName(name);
        // Items beyond the end of the data list get an invalid QVariant, so a combo made without
        // data gives an empty string for currentData().toString().
        for (int k = 0; k < items.size(); ++k) w->addItem(items[k], k < data.size() ? QVariant(data[k]) : QVariant());
        lay->addWidget(w);
        return w;
    }
    QCheckBox* check(const char* name) {
        auto* w = new QCheckBox(this);
        w->setObjectName(name);
        lay->addWidget(w);
        return w;
    }
    // Radio buttons with the same parent exclude each other by Qt's default. As the page is the
    // parent of each, checking rb_3t clears rb_2t with no further code.
    QRadioButton* radio(const char* name) {
        auto* w = new QRadioButton(this);
        w->setObjectName(name);
        lay->addWidget(w);
        return w;
    }
    template <class W>
    W* at(const char* name) const {
        // Gives null when no child has both this name and this type. The tests use the result
        // directly, so they ask only for names the page was given.
        return findChild<W*>(name);
    }

    QVBoxLayout* lay;

protected:
    QString _label() const override { return "Page"; }
    RunParams _collect_params() override { return {}; }
    // No test here starts a run on this page, so the overrides give empty answers and there is no
    // worker.
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers&, RunParams) override { return nullptr; }
    bool _has_points() const override { return false; }
};

class PulseWriters : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        // Points the application folder into the temporary directory for the length of one test.
        // The override outlives the fixture object, so TearDown has to clear it for the tests that
        // follow.
        detail::set_app_dir_override(dir.str("app"));
        panel = std::make_unique<LogPanel>();
    }
    void TearDown() override { detail::set_app_dir_override(std::nullopt); }
    std::unique_ptr<NamedPage> epsc_page() {
        auto p = std::make_unique<NamedPage>(panel.get());
        p->radio("rb_2t")->setChecked(true);
        p->radio("rb_3t");
        p->combo("cb_read_ch", {"Ch. A", "Ch. B"});
        p->combo("cb_gate_ch", {"Ch. A", "Ch. B"})->setCurrentIndex(1);
        // The second value of each entry is its item data. The first test checks the choice
        // through that data, not through the text shown.
        p->combo("cb_pulse_on", {"Gate (rests at Vgs)", "Read / drain (rests at Vds)"}, {"gate", "read"});
        // These fields start empty, so whatever text a test finds in them was put there by the
        // writer.
        for (const char* n : {"le_v_read", "le_v_gate", "le_amp", "le_width", "le_start", "le_step", "le_dur", "le_wait",
                              "le_n", "le_delay"})
            p->line(n);
        p->check("cb_sweep");
        // Starts with a list so that a test can tell a field left alone from one that was
        // rewritten.
        p->line("le_sweep", "50, 100, 200, 400, 800");
        return p;
    }
    // The real tab: the writer hands its file to the tab's own loader.
    std::unique_ptr<PulseSequenceTab> sequence_tab() { return std::make_unique<PulseSequenceTab>(panel.get()); }
    ScopedSettings store;
    TempDir dir;
    std::unique_ptr<LogPanel> panel;
};

TEST_F(PulseWriters, EpscFieldsInTheTabsForms) {
    auto p = epsc_page();
    // The request speaks in seconds and the page partly in milliseconds: a width of 0.1 becomes
    // "100", as does the delay, while the duration stays in seconds and reads "10.0". The
    // request's "drain" selects the entry whose data is "read".
    rr::apply_epsc(p.get(), prepare("epsc", Record{{"three_terminal", false},
                                                    {"pulse_on", "drain"},
                                                    {"n_pulses", 2},
                                                    {"duration", 10},
                                                    {"width", 0.1},
                                                    {"step", 0.05},
                                                    {"start", 3.0},
                                                    {"delays", Record::array({0.1})}})
                                .params);
    EXPECT_TRUE(p->at<QRadioButton>("rb_2t")->isChecked());
    EXPECT_EQ(p->at<QComboBox>("cb_pulse_on")->currentData().toString(), "read");
    EXPECT_EQ(p->at<QLineEdit>("le_n")->text(), "2");
    EXPECT_EQ(p->at<QLineEdit>("le_dur")->text(), "10.0");
    EXPECT_EQ(p->at<QLineEdit>("le_width")->text(), "100");
    EXPECT_EQ(p->at<QLineEdit>("le_delay")->text(), "100");
    // A single delay goes to le_delay alone; the sweep is switched off but its list is not
    // cleared.
    EXPECT_FALSE(p->at<QCheckBox>("cb_sweep")->isChecked());
    EXPECT_EQ(p->at<QLineEdit>("le_sweep")->text(), "50, 100, 200, 400, 800");  // kept

    // The same page is written again, so values left by the first request must give way. Three
    // delays switch the sweep on and fill its list as 50, 100, 200, and the first of them also
    // replaces the "100" in le_delay.
    rr::apply_epsc(p.get(), prepare("epsc", Record{{"three_terminal", true},
                                                    {"pulse_on", "gate"},
                                                    {"gate_ch", 2},
                                                    {"read_ch", 1},
                                                    {"delays", Record::array({0.05, 0.1, 0.2})}})
                                .params);
    EXPECT_TRUE(p->at<QRadioButton>("rb_3t")->isChecked());
    EXPECT_FALSE(p->at<QRadioButton>("rb_2t")->isChecked());
    EXPECT_EQ(p->at<QComboBox>("cb_pulse_on")->currentIndex(), 0);
    EXPECT_EQ(p->at<QLineEdit>("le_delay")->text(), "50");
    EXPECT_TRUE(p->at<QCheckBox>("cb_sweep")->isChecked());
    EXPECT_EQ(p->at<QLineEdit>("le_sweep")->text(), "50, 100, 200");
}

TEST_F(PulseWriters, SequenceWritesTheFileFirstThenTheFields) {
    auto p = sequence_tab();
    // The spaces around the folder are deliberate: the file's parent is compared below with the
    // plain path, so the writer has to trim the field.
    p->le_dir->setText("  " + dir.qstr("seq") + "  ");
    p->le_other_cc->setText("2E-3");
    // The comma in the label would split a CSV row unless it is quoted, and reading the file back
    // further down shows that it survives.
    const Record items = Record::array({Record{{"v", 1.0}, {"label", "a, b"}}, Record{{"v", -1.0}, {"width_ms", 5}}});
    Prepared req = prepare("sequence", Record{{"items", items}, {"ch1_role", "constant"}, {"ch2_role", "pulse"},
                                              {"read_channel", 1}, {"pulse_width", 0.01}});
    // A null compliance means that the request gives none, and the text set in the field above has
    // to remain.
    req.params["other_compliance"] = nullptr;
    rr::apply_sequence(p.get(), req.params);
    // Asserted because the path is dereferenced on the next line.
    ASSERT_TRUE(p->_seq_path);
    const fs::path file = *p->_seq_path;
    EXPECT_EQ(file.parent_path(), fs::path(dir.str("seq")));
    EXPECT_EQ(p->le_seq->text().toStdString(), file.string());
    ASSERT_EQ(p->items().size(), 2u);
    const auto back = parse_file(file.string());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].at("label"), "a, b");
    EXPECT_EQ(back[1].at("width_ms"), 5.0);
    // Index 1 is the constant role and index 0 the pulse role, as the two channels' requests show.
    EXPECT_EQ(p->cb_role_a->currentIndex(), 1);
    EXPECT_EQ(p->cb_role_b->currentIndex(), 0);
    EXPECT_EQ(p->le_width->text(), "10");
    EXPECT_EQ(p->le_other_cc->text(), "2E-3");  // none: kept
    // The tab's own collection gives the run back.
    const RunParams back_params = p->_collect_params();
    // Reads the widgets back through the tab's own code, which shows that the indices written
    // above mean to the tab what the request meant.
    EXPECT_EQ(back_params.at("read_channel"), 1);
    EXPECT_EQ(back_params.at("role"), (Record{{"1", "constant"}, {"2", "pulse"}}));
}

TEST_F(PulseWriters, ASequenceRecordWithoutTheSecondRoleStopsAfterTheFirst) {
    auto p = sequence_tab();
    p->le_dir->setText(dir.qstr("seq"));
    RunParams params = prepare("sequence", Record{{"items", Record::array({Record{{"v", 1.0}}})},
                                                  {"ch1_role", "pulse"}, {"ch2_role", "constant"}, {"read_channel", 2}})
                           .params;
    // Roles are keyed by the channel number as a string. With "2" gone, the writer fails when it
    // looks up the second channel's role, part of the way through its work.
    params["role"].erase("2");
    const QString width = p->le_width->text();
    EXPECT_THROW(rr::apply_sequence(p.get(), params), rr::LookupError);
    // Nothing is rolled back: the file was written before the failure and stays on disk, and the
    // tab keeps its path.
    ASSERT_TRUE(p->_seq_path);
    EXPECT_TRUE(fs::is_regular_file(*p->_seq_path));
    // The read channel was set before the roles, channel 2 being index 1. The pulse width comes
    // after them, so it still holds the text saved before the call.
    EXPECT_EQ(p->cb_read->currentIndex(), 1);
    EXPECT_EQ(p->cb_role_a->currentIndex(), 0);
    EXPECT_EQ(p->le_width->text(), width);
}

// The page is a measurement tab but not a PulseSequenceTab, so it has no loader to take the file.
// The writer answers with the same LookupError as for a missing parameter.
TEST_F(PulseWriters, ASequenceGoesOnlyToThePulseSequenceTab) {
    auto page = epsc_page();
    const RunParams params = prepare("sequence", Record{{"items", Record::array({Record{{"v", 1.0}}})},
                                                        {"ch1_role", "pulse"}, {"ch2_role", "off"}, {"read_channel", 1}})
                                 .params;
    EXPECT_THROW(rr::apply_sequence(page.get(), params), rr::LookupError);
}

TEST_F(PulseWriters, EveryAdapterNamesAKindOfTheToolLayerInItsOrder) {
    // Equal sizes are asserted first, because the loop indexes both lists with one counter.
    ASSERT_EQ(rr::ADAPTERS().size(), KINDS.size());
    for (std::size_t k = 0; k < KINDS.size(); ++k) EXPECT_EQ(rr::ADAPTERS()[k].kind, KINDS[k]);
    EXPECT_EQ(rr::adapter_of("sequence")->label, "Pulse sequence");
    EXPECT_EQ(rr::adapter_of("epsc")->member, "epsc_ppf_tab");
    // A kind with no adapter gives null instead of throwing, so a caller has to test the pointer
    // before using it.
    EXPECT_EQ(rr::adapter_of("vtc"), nullptr);
}

}  // namespace

#include "test_remote_pulse_writers.moc"
