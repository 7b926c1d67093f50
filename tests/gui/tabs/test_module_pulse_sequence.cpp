// The pulse sequence tab without an instrument: its page and the names the
// remote runner writes, loading a sequence file, the parameter checks and
// warnings, and the texts and files a run writes.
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
#include "driver/input_check.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui_support.hpp"
#include "pulse/mem_common.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// NaN stands for a time that was not measured in the skew and pace tests. It compares unequal even
// to itself, so expectations check the text it prints as and not the value.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
namespace ic = input_check;

// One line as it was handed to the log panel. The tests see an empty colour for a plain message,
// "orange" for a warning from the parameter checks and "red" for a refusal.
struct LogLine {
    std::string text;
    std::string colour;
};

// Gives each test a fresh tab with its own folder and settings. Member order matters, because
// members are destroyed in reverse: the panel goes before the log its hook writes into, and the
// folder and the settings outlive both widgets.
class PulseSequenceTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt aborts if a widget is made without an application object, so this has to come before
        // the panel and the tab.
        app();
        // Both folder overrides are in place before the tab is built, so whatever its constructor
        // or a later Load asks about these folders is answered from the test's own directory and
        // not from the machine it runs on.
        detail::set_app_dir_override(dir.str("app"));
        detail::set_program_dir_override(dir.str("program"));
        panel = std::make_unique<LogPanel>();
        // The hook sits in front of the panel's own append: it records the line first, then passes
        // it on through kept, so the panel still behaves as usual. It captures the fixture, whose
        // log therefore has to outlive the panel.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            log.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
        tab = std::make_unique<PulseSequenceTab>(panel.get());
    }
    void TearDown() override {
        // The tab goes while the overrides still hold, so nothing it does on destruction can reach
        // the real folders.
        tab.reset();
        // The dialog function is static and shared by all tabs. A test may have replaced it with a
        // lambda that refers to its own locals, which are gone by now, so leaving it in place
        // would break whichever test opens the dialog next.
        PulseSequenceTab::open_file_dialog = saved_dialog;
        detail::set_program_dir_override(std::nullopt);
        detail::set_app_dir_override(std::nullopt);
    }
    // A sequence file in the test's folder, loaded into the tab.
    std::string file(const std::string& name, const std::string& text) {
        const std::string path = dir.str(name);
        write_file(path, text);
        return path;
    }
    void load(const std::string& text, const std::string& name = "seq.csv") {
        tab->load_sequence(QString::fromStdString(file(name, text)));
        // An ASSERT in a helper leaves only the helper, not the test that called it. The last log
        // line is added to the message because it holds the reason a load was refused.
        ASSERT_FALSE(tab->items().empty()) << (log.empty() ? "" : log.back().text);
        // Drops the "Sequence loaded" line, so a test that counts log lines after load() counts
        // only what its own steps wrote.
        log.clear();
    }
    // The refusal of _collect_params, or "" when it returned.
    std::string refusal() {
        try {
            // The record is thrown away: callers want only the refusal. Warnings given by a call
            // that passes are not in the returned text, they are in log.
            tab->_collect_params();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    ScopedSettings store;
    TempDir dir;
    std::vector<LogLine> log;
    std::unique_ptr<LogPanel> panel;
    std::unique_ptr<PulseSequenceTab> tab;
    // Initialised when the fixture is constructed, before the test body runs, so it holds the
    // function that was in place before a test put its own there.
    decltype(PulseSequenceTab::open_file_dialog) saved_dialog = PulseSequenceTab::open_file_dialog;
};

// The title is expected in the top left cell of the plot's layout. The cast gives null when
// something else sits there, such as an axis rectangle, and the empty string returned then fails
// the comparison instead of crashing.
QString title_of(QCustomPlot* pw) {
    auto* el = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
    return el ? el->text() : QString();
}

// Runs f and returns what it threw, or "" if it returned. The tests use it to take an expected
// text from the checking function itself, so they pin which check refused and with which field
// name, without a second copy of its wording.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---- The page -------------------------------------------------------------------------------

TEST_F(PulseSequenceTabTest, AFreshTabIsDisabledEmptyAndHasItsDefaults) {
    // isEnabled() is also false for a child of a disabled widget, so the width field and the
    // sampling controls pass whether they were disabled themselves or through a parent.
    for (QWidget* w : std::initializer_list<QWidget*>{tab->gb_seq, tab->gb_pulse, tab->gb_chan, tab->gb_sense,
                                                      tab->gb_save, tab->btn_run, tab->btn_abort, tab->le_width,
                                                      tab->sampling})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Disabling covers the controls that set up or start a run, not the whole page: the progress
    // bar and the log axis box stay usable with no instrument connected.
    EXPECT_TRUE(tab->progress->isEnabled());
    EXPECT_TRUE(tab->axis_i->checkbox->isEnabled());
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
    EXPECT_TRUE(tab->le_seq->text().isEmpty());
    EXPECT_TRUE(tab->le_seq->isReadOnly());
    EXPECT_TRUE(tab->txt_summary->toPlainText().isEmpty());
    EXPECT_EQ(tab->txt_summary->placeholderText(), "No sequence loaded");
    EXPECT_EQ(tab->le_seq->placeholderText(),
              QString::fromUtf8("one header row, then one row per pulse — v, width_ms, interval_ms, label, v2"));
    EXPECT_EQ(title_of(tab->plot), "I_read vs pulse index (linear)");
    EXPECT_EQ(tab->plot->xAxis->label(), "pulse index");
    EXPECT_EQ(tab->plot->plottableCount(), 0);
    // The curve pointer is null on a fresh tab, so code that draws has to create the curve first
    // or check for it.
    EXPECT_EQ(tab->_curve, nullptr);
    EXPECT_EQ(tab->axis_i->checkbox->text(), "Log |I_read|");

    // The defaults are compared as text, so "1E-3" and "0.001" would differ here. Times are typed
    // in milliseconds and become seconds only in the record: a width of "10" is collected as 0.01.
    const std::vector<std::pair<QLineEdit*, const char*>> texts{
        {tab->le_width, "10"},  {tab->le_interval, "100"}, {tab->le_settle, "1"},  {tab->le_vread, "0.1"},
        {tab->le_other_v, "0"}, {tab->le_other_cc, "1E-3"}, {tab->le_cc, "1E-3"}, {tab->le_cc_neg, "1E-3"},
        {tab->le_name, "pulse_sequence"}};
    for (const auto& [le, text] : texts) {
        EXPECT_EQ(le->text(), text) << le->objectName().toStdString();
        // Any text may be typed: Run decides.
        EXPECT_EQ(le->validator(), nullptr) << le->objectName().toStdString();
    }
    for (QLineEdit* le : {tab->le_width, tab->le_interval, tab->le_settle, tab->le_vread, tab->le_other_v,
                          tab->le_other_cc, tab->le_cc, tab->le_cc_neg})
        EXPECT_EQ(le->maximumWidth(), 80);
    EXPECT_EQ(tab->cb_read->currentText(), "Ch. A");
    EXPECT_EQ(tab->cb_role_a->currentText(), "Pulse (follow sequence)");
    EXPECT_EQ(tab->cb_role_b->currentText(), "Off");
    EXPECT_EQ(tab->cb_range->currentText(), "AUTO");
    EXPECT_EQ(tab->sampling->nplc(), 1.0);
    EXPECT_TRUE(tab->sampling->autozero());
    EXPECT_TRUE(tab->cb_autosave->isChecked());
    EXPECT_FALSE(tab->cb_cc_asym->isChecked());
    EXPECT_EQ(fs::path(tab->le_dir->text().toStdString()).filename(), "data");
    EXPECT_TRUE(fs::path(tab->le_dir->text().toStdString()).is_absolute());
    // The default folder is asked for again here, under the same overrides the tab was built with,
    // so both sides resolve against the same base.
    EXPECT_EQ(tab->le_dir->text().toStdString(), PulseSequenceTab::DEFAULT_SAVE_DIR());
    // The width tip names the host-timing floor, whatever it is.
    EXPECT_NE(tab->le_width->toolTip().indexOf(QStringLiteral("Below 2 ms the serial")), -1)
        << tab->le_width->toolTip().toStdString();

    // The separate negative limit follows its box and keeps its text.
    tab->set_enabled(true);
    // The tab has just been enabled as a whole; under a disabled parent the field would read as
    // disabled whatever the box says. The text differs from the default so that a reset on
    // unticking would show.
    tab->le_cc_neg->setText("5E-4");
    tab->cb_cc_asym->setChecked(true);
    EXPECT_TRUE(tab->le_cc_neg->isEnabled());
    tab->cb_cc_asym->setChecked(false);
    EXPECT_FALSE(tab->le_cc_neg->isEnabled());
    EXPECT_EQ(tab->le_cc_neg->text(), "5E-4");
}

TEST_F(PulseSequenceTabTest, TheStoredLogChoiceTitlesTheFreshPlot) {
    // Written before the second tab is built, because the test is about a choice found at
    // construction. The fixture's own tab was made in SetUp, before this setting existed.
    _settings()->setValue(QStringLiteral("plot_axis/pulse_seq.i"), QStringLiteral("true"));
    PulseSequenceTab other(panel.get());
    EXPECT_EQ(title_of(other.plot), "|I_read| vs pulse index (log)");
    EXPECT_TRUE(other.axis_i->checkbox->isChecked());
}

// The remote runner writes these by name and picks combo entries by position.
TEST_F(PulseSequenceTabTest, TheNamesAndOrdersTheRemoteRunnerUsesHold) {
    // findChild matches both the object name and the widget type. Renaming a member is harmless
    // here, but changing its object name or its class breaks whatever looks it up by name.
    for (const char* name : {"le_width", "le_interval", "le_settle", "le_vread", "le_other_v", "le_other_cc", "le_cc",
                             "le_cc_neg", "le_dir", "le_name", "le_seq"})
        EXPECT_NE(tab->findChild<QLineEdit*>(QString::fromLatin1(name)), nullptr) << name;
    for (const char* name : {"cb_read", "cb_role_a", "cb_role_b", "cb_range"})
        EXPECT_NE(tab->findChild<QComboBox*>(QString::fromLatin1(name)), nullptr) << name;
    for (const char* name : {"cb_cc_asym", "cb_autosave"})
        EXPECT_NE(tab->findChild<QCheckBox*>(QString::fromLatin1(name)), nullptr) << name;
    for (const char* name : {"btn_load", "btn_browse", "btn_run", "btn_abort"})
        EXPECT_NE(tab->findChild<QPushButton*>(QString::fromLatin1(name)), nullptr) << name;
    for (const char* name : {"gb_seq", "gb_pulse", "gb_chan", "gb_sense", "gb_save"})
        EXPECT_NE(tab->findChild<QGroupBox*>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_NE(tab->findChild<SamplingControls*>(QStringLiteral("sampling")), nullptr);
    EXPECT_NE(tab->findChild<QTextEdit*>(QStringLiteral("txt_summary")), nullptr);

    const auto& roles = ROLES();
    ASSERT_EQ(roles.size(), 3u);
    const std::vector<std::pair<const char*, const char*>> want{
        {"Pulse (follow sequence)", "pulse"}, {"Constant voltage", "constant"}, {"Off", "off"}};
    // The position in ROLES is also the position in both combo boxes: 0 is pulse, 1 is constant, 2
    // is off. Other tests here select roles by these numbers, so a reordered list would change
    // what they set without any error at the call.
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(roles[k].first, want[k].first);
        EXPECT_EQ(roles[k].second, want[k].second);
        EXPECT_EQ(tab->cb_role_a->itemText(static_cast<int>(k)), roles[k].first);
        EXPECT_EQ(tab->cb_role_b->itemText(static_cast<int>(k)), roles[k].first);
    }
    EXPECT_EQ(tab->cb_role_a->count(), 3);
    EXPECT_EQ(tab->cb_read->count(), 2);
    EXPECT_EQ(tab->cb_read->itemText(1), "Ch. B");
    QStringList ranges;
    for (int k = 0; k < tab->cb_range->count(); ++k) ranges << tab->cb_range->itemText(k);
    EXPECT_EQ(ranges, (QStringList{"AUTO", "10 mA", "1 mA", QString::fromUtf8("10 µA"), QString::fromUtf8("1 µA")}));

    // Entries by position into the record.
    load("v\n0.5\n");
    // Position 1 of the read box is channel 2, and the roles are keyed by the channel number as a
    // string, so role box A fills "1" and B fills "2". Range position 4 is the last entry, 1 µA,
    // which is collected as 1e-06 in amperes.
    tab->cb_read->setCurrentIndex(1);
    tab->cb_role_a->setCurrentIndex(1);
    tab->cb_role_b->setCurrentIndex(0);
    tab->cb_range->setCurrentIndex(4);
    const RunParams p = tab->_collect_params();
    EXPECT_EQ(get_int(p, "read_channel"), 2);
    EXPECT_EQ(p.at("role"), (Record{{"1", "constant"}, {"2", "pulse"}}));
    EXPECT_EQ(get_double(p, "range"), 1e-06);
    // AUTO is stored as null and not as a number, so code that reads the range has to test for
    // null before it asks for a double.
    tab->cb_range->setCurrentIndex(0);
    EXPECT_TRUE(tab->_collect_params().at("range").is_null());
}

// ---- The examples folder and the Load... dialog --------------------------------------------

TEST(PulseSequenceExamples, TheFolderIsFoundBesideTheProgramFirst) {
    TempDir d;
    const std::string program = d.str("inst/bin");
    const std::string started = d.str("started");
    fs::create_directories(program);
    fs::create_directories(started);
    auto examples = [](const std::string& base) { return (fs::path(base) / "examples" / "pulse_sequence").string(); };
    const std::string docs = d.str("inst/docs/pulse_sequence");
    // made lists the folders that exist for a case, found is the one that must be chosen, and no
    // value means that no folder was found.
    struct Case {
        std::vector<std::string> made;
        std::optional<std::string> found;
    };
    // Each case takes away the folder that won in the case before, so the list proves the whole
    // order: examples beside the program, then examples in the folder it was started from, then
    // docs next to the program's own folder.
    const std::vector<Case> cases{
        {{examples(program), examples(started), docs}, examples(program)},
        {{examples(started), docs}, examples(started)},
        {{docs}, docs},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears all three candidates first, since a folder left from an earlier case would win
        // over a later one. remove_all does not fail on a path that is not there, so the first
        // round passes too.
        fs::remove_all(d.path() / "inst" / "bin" / "examples");
        fs::remove_all(d.path() / "inst" / "docs");
        fs::remove_all(d.path() / "started" / "examples");
        for (const auto& m : c.made) fs::create_directories(m);
        EXPECT_EQ(detail::examples_dir_from(program, started), c.found);
    }
    // A file of that name is no folder.
    write_file(d.str("inst/docs/pulse_sequence"), "x");
    // The last case above left no candidate folder, so the plain file is the only thing found
    // under any of the names, and a mere existence check would wrongly return it.
    EXPECT_EQ(detail::examples_dir_from(program, started), std::nullopt);
}

TEST(PulseSequenceExamples, TheBuildPutsTheExamplesBesideThePrograms) {
    // TAMSO_BINARY_DIR is a compile-time path to the build folder, so this test reads what the
    // build really put there and not the source tree.
    const fs::path shipped = fs::path(TAMSO_BINARY_DIR) / "examples" / "pulse_sequence";
    ASSERT_TRUE(fs::is_directory(shipped));
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(shipped)) {
        // Other files may lie beside the sequences; only the CSV files are parsed and counted.
        if (e.path().extension() != ".csv") continue;
        ++n;
        // Each one a sequence the tab can load.
        EXPECT_FALSE(parse_file(e.path().string()).empty()) << e.path();
    }
    // Without a minimum count an empty folder would pass, because the loop would then check
    // nothing.
    EXPECT_GE(n, 2u);
}

TEST_F(PulseSequenceTabTest, TheDialogStartsAtTheLoadedFileTheExamplesOrTheSaveFolder) {
    // One entry for each time the dialog was opened: title, start path and filter, in that order.
    std::vector<std::vector<QString>> asked;
    QString answer;
    // Replaces the real dialog, which would block the test waiting for a user. It returns answer
    // as it stands at the time of the call, and an empty string means cancelled, as with Qt's own
    // file dialog.
    PulseSequenceTab::open_file_dialog = [&](QWidget* parent, const QString& title, const QString& start,
                                             const QString& filter) {
        EXPECT_EQ(parent, tab.get());
        asked.push_back({title, start, filter});
        return answer;
    };
    // Presses Load and returns where the dialog started. This is a full load: if answer is not
    // empty, the file it names is loaded as well, so answer has to be cleared first when only the
    // start path is wanted.
    auto start = [&] {
        tab->on_load();
        return asked.back()[1].toStdString();
    };
    const std::string examples = dir.str("program/examples/pulse_sequence");
    fs::create_directories(examples);
    // The save folder is set from the beginning to a name that differs from the examples folder,
    // so the first checks show that the examples win over it.
    tab->le_dir->setText(dir.qstr("save here"));

    // No sequence: the examples folder beside the program; cancelled: nothing.
    EXPECT_EQ(start(), fs::path(examples).lexically_normal().string());
    EXPECT_EQ(asked.back()[0], "Pulse sequence CSV");
    EXPECT_EQ(asked.back()[2], "CSV files (*.csv);;All files (*)");
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(tab->items().empty());

    // A file chosen is loaded; the next dialog starts at it.
    answer = QString::fromStdString(file("good.csv", "v\n1\n"));
    tab->on_load();
    ASSERT_EQ(tab->items().size(), 1u);
    EXPECT_EQ(start(), dir.str("good.csv"));

    // After a failed load: the examples again, not the file that failed.
    answer = QString::fromStdString(file("bad.csv", "x\n1\n"));
    tab->on_load();
    EXPECT_TRUE(tab->items().empty());
    answer.clear();
    EXPECT_EQ(start(), fs::path(examples).lexically_normal().string());

    // No examples anywhere: the save folder as typed, then nothing at all.
    fs::remove_all(dir.path() / "program");
    // The spaces at both ends must survive: the text goes to the dialog untrimmed, and an empty
    // field gives an empty start path and not some default folder.
    tab->le_dir->setText(QStringLiteral(" spaced "));
    EXPECT_EQ(start(), " spaced ");
    tab->le_dir->clear();
    EXPECT_EQ(start(), "");
}

// ---- Loading --------------------------------------------------------------------------------

TEST_F(PulseSequenceTabTest, GoodFilesLoadWithTheirSummaryInTheBoxAndOneLogLine) {
    // summary holds the lines expected in the box; the log line is built from the same list, so
    // the two cannot drift apart.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> summary;
        std::size_t rows;
    };
    // The total fits the sum of the intervals: 50 + 50 + 20 ms is 0.12 s, shown as 0.1 s, and two
    // rows at the default 100 ms give 0.2 s. In the second file only the 1 ms pulse lies below the
    // 2 ms floor, so the note counts one.
    const std::vector<Case> cases{
        {"train.csv", "v,width_ms,interval_ms\n0.8,10,50\n-0.4,10,50\n1.2,5,20\n",
         {"3 pulses, amplitude -0.4 to +1.2 V", "width 5 to 10 ms, interval 20 to 50 ms", "total run about 0.1 s"},
         3},
        // Other names for the columns, a byte-order mark and CR LF line ends.
        {"aliases.csv", "\xEF\xBB\xBF" "amplitude,w_ms,gap_ms,tag,aux\r\n1,1,40,a,0.5\r\n2,3,60,b,-0.5\r\n",
         {"2 pulses, amplitude +1 to +2 V", "width 1 to 3 ms, interval 40 to 60 ms", "total run about 0.1 s",
          "second channel supplied for 2 of 2 pulses, -0.5 to +0.5 V",
          "1 pulse(s) below the 2 ms host floor — they will come out wider than asked"},
         2},
        // Rows without width or interval take the default fields.
        {"plain.csv", "v\n0.5\n1.0\n", {"2 pulses, amplitude +0.5 to +1 V", "width 10 to 10 ms, interval 100 to 100 ms",
                                        "total run about 0.2 s"}, 2},
    };
    for (const auto& c : cases) {
        log.clear();
        const std::string path = file(c.name, c.text);
        tab->load_sequence(QString::fromStdString(path));
        ASSERT_EQ(tab->items().size(), c.rows) << c.name;
        EXPECT_EQ(tab->_seq_path, path);
        EXPECT_EQ(tab->le_seq->text().toStdString(), path);
        // The same lines are joined twice: by line breaks for the summary box and by "; " for the
        // single log line.
        std::string box, joined;
        for (const auto& l : c.summary) {
            box += (box.empty() ? "" : "\n") + l;
            joined += (joined.empty() ? "" : "; ") + l;
        }
        EXPECT_EQ(tab->txt_summary->toPlainText().toStdString(), box);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, std::string("Sequence loaded: ") + c.name + " — " + joined);
        EXPECT_EQ(log[0].colour, "");
    }
    // The last case is still loaded here. Its rows show that the default width is not written into
    // them; has_width stays false, so a width field changed after the load still counts when the
    // parameters are collected.
    EXPECT_FALSE(tab->items()[0].has_width);
}

TEST_F(PulseSequenceTabTest, BadDefaultFieldsStillLoadWithNanDefaultsAndSayNothing) {
    // One bad field turns both defaults into NaN: with width "0" and a good interval of "100" the
    // summary still shows nan for both. Loading goes on because the fields are judged only when
    // the parameters are collected.
    for (const auto& [width, interval] : std::vector<std::pair<const char*, const char*>>{
             {"0", "100"}, {"-1", "100"}, {"inf", "100"}, {"abc", "100"}, {"", "100"}, {"60001", "100"},
             {"10", "3600001"}}) {
        tab->le_width->setText(width);
        tab->le_interval->setText(interval);
        log.clear();
        tab->load_sequence(QString::fromStdString(file("t.csv", "v\n1\n")));
        ASSERT_EQ(tab->items().size(), 1u) << width;
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].text.find("width nan to nan ms, interval nan to nan ms"), std::string::npos)
            << width << " " << interval << ": " << log[0].text;
    }
}

TEST_F(PulseSequenceTabTest, AFileTheReaderRefusesDropsThePreviousSequence) {
    // One file for each way to fail: nothing at all, a header without rows, no amplitude column, a
    // cell that is text, and a byte that is not valid UTF-8. A path that was never written is
    // added below.
    const std::vector<std::pair<const char*, std::string>> bad{
        {"empty.csv", ""},
        {"header_only.csv", "v,width_ms\n"},
        {"no_amplitude.csv", "width,label\n1,a\n"},
        {"not_a_number.csv", "v\n0.5\nabc\n"},
        {"latin1.csv", "v,label\n1,caf\xE9\n"},
    };
    std::vector<std::string> paths;
    for (const auto& [name, text] : bad) paths.push_back(file(name, text));
    paths.push_back(dir.str("missing.csv"));
    for (const auto& path : paths) {
        // A good sequence is loaded afresh before each bad file. Without it the tab would already
        // be empty after the first failure, and the checks that the old rows, path and summary are
        // gone would prove nothing.
        load("v\n1\n2\n", "good.csv");
        tab->load_sequence(QString::fromStdString(path));
        // The reader is run on the same path a second time to get its own message, which the tab
        // has to pass on unchanged after its prefix. It must not be empty, or the comparison would
        // accept a log line that gives no reason.
        const std::string why = message_of([&] { parse_file(path); });
        ASSERT_FALSE(why.empty()) << path;
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, "Sequence load failed: " + why);
        EXPECT_EQ(log[0].colour, "red");
        EXPECT_TRUE(tab->items().empty());
        EXPECT_FALSE(tab->_seq_path);
        EXPECT_TRUE(tab->txt_summary->toPlainText().isEmpty());
        // The field never names a file that is not loaded.
        EXPECT_TRUE(tab->le_seq->text().isEmpty());
    }
}

// A file whose name holds control characters loads, and every line that
// names it, loaded or refused, quotes the name with escapes; an amplitude
// past the range of a double is refused at load, as text that is no number is.
TEST_F(PulseSequenceTabTest, ControlCharactersInANameAndAnAmplitudeTooLargeForADouble) {
    const std::string name = "\x1b[31mred\x1b[0m.csv";
    tab->load_sequence(QString::fromStdString(file(name, "v\n0.5\n1\n")));
    ASSERT_EQ(tab->items().size(), 2u);
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the line, with widths and total, is left open.
    EXPECT_EQ(log[0].text.rfind("Sequence loaded: '\\x1b[31mred\\x1b[0m.csv' — 2 pulses, amplitude +0.5 to +1 V", 0),
              0u)
        << log[0].text;
    // Only the text that is shown is escaped. The stored path keeps the raw bytes, as the file
    // could not be opened again under the quoted form.
    EXPECT_EQ(tab->_seq_path, dir.str(name));

    // The first file exists but has a row that is no number, the second does not exist, so both
    // the reader's refusal and the system's error are checked for raw escape characters.
    const std::vector<std::string> refused{file("\x1b]0;title\x07.csv", "v\n1\nabc\n"), dir.str("\x1b[2Jgone.csv")};
    for (const auto& path : refused) {
        log.clear();
        tab->load_sequence(QString::fromStdString(path));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].colour, "red");
        EXPECT_EQ(log[0].text.find('\x1b'), std::string::npos) << log[0].text;
        EXPECT_TRUE(tab->items().empty());
    }
    // log still holds the line of the last path in the loop, the missing file. Here the whole path
    // is quoted, with the escape character spelled out as text.
    EXPECT_EQ(log[0].text, "Sequence load failed: cannot read '" + dir.str("\\x1b[2Jgone.csv") +
                               "': No such file or directory");

    // The largest double is about 1.8e308, so both values overflow. A cell that says "inf" is
    // another matter: it loads, and is refused only when the parameters are collected.
    for (const char* v : {"1e400", "-1e309"}) {
        load("v\n1\n", "good.csv");
        tab->load_sequence(QString::fromStdString(file("huge.csv", std::string("v\n0.5\n") + v + "\n")));
        ASSERT_EQ(log.size(), 1u);
        // The reader counts lines of the file with the header as row 1, so the value after 0.5 is
        // in row 3. The checks made at Run count pulses instead, starting at 1 for the first one
        // after the header.
        EXPECT_EQ(log[0].text, std::string("Sequence load failed: row 3, column 'v': '") + v + "' is not a number");
        EXPECT_EQ(log[0].colour, "red");
        EXPECT_TRUE(tab->items().empty());
        EXPECT_FALSE(tab->_seq_path);
    }
}

// A refused file is quoted by a short excerpt, marked as cut, never in
// full: a thousand NUL bytes would otherwise spell out "\x00" a thousand times.
TEST_F(PulseSequenceTabTest, ARefusedFileIsQuotedByAShortExcerptOnly) {
    // Each case is a name, the contents and how the quotation has to begin. The NUL bytes are made
    // with the count constructor, since a plain literal would end at the first one.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases{
        {"nul.csv", std::string(1000, '\0'), "'\\x00\\x00"},
        {"long_header.csv", std::string(3000, 'w') + "\n1\n", "'www"},
        {"long_cell.csv", "v\n" + std::string(5000, '9') + "x\n", "'999"},
    };
    for (const auto& [name, text, start] : cases) {
        SCOPED_TRACE(name);
        log.clear();
        tab->load_sequence(QString::fromStdString(file(name, text)));
        ASSERT_EQ(log.size(), 1u);
        const std::string& line = log[0].text;
        EXPECT_EQ(line.rfind("Sequence load failed: ", 0), 0u) << line;
        // In full, a thousand NUL bytes at four characters each would take 4000 characters. The
        // bound leaves room for the prefix, the reader's own words and a short excerpt.
        EXPECT_LT(line.size(), 250u) << line;
        // Finds the opening quote together with the first characters of the contents. The search
        // for the closing quote and its ellipsis starts one character later, so the opening quote
        // cannot be taken for it.
        const auto at = line.find(start);
        ASSERT_NE(at, std::string::npos) << line;
        // The quotation closes and is marked as cut.
        EXPECT_NE(line.find("'\u2026", at + 1), std::string::npos) << line;
        EXPECT_TRUE(tab->items().empty());
    }
}

TEST_F(PulseSequenceTabTest, ALaterLoadLeavesTheRowsOfARecordMadeBefore) {
    load("v\n1\n2\n", "first.csv");
    const RunParams before = tab->_collect_params();
    // The rows a run was started with, as it shares them with the tab.
    const std::shared_ptr<const SequenceRows> rows = tab->_items;
    // A load has to put a new row list in place of the old one and leave the old one as it was. If
    // it edited the shared list, a run already under way would play rows from another file; the
    // pointer held here must still see 1 and 2.
    load("v\n3\n", "second.csv");
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].v, 2.0);
    EXPECT_EQ(get_string(before, "sequence_file"), dir.str("first.csv"));
    ASSERT_EQ(tab->items().size(), 1u);
    EXPECT_EQ(tab->items()[0].v, 3.0);
}

// ---- Parameters -----------------------------------------------------------------------------

TEST_F(PulseSequenceTabTest, TheRecordHoldsItsFourteenKeysInOrder) {
    load("v,width_ms,label\n0.5,,a\n-0.5,4,\n");
    // The other channel's fields and the negative limit are not read while
    // they do not apply.
    tab->le_other_v->setText("junk");
    // These texts would be refused if they were read. Channel B is off and the box for a separate
    // negative limit is not ticked, so collecting must skip all three fields and store 0, null and
    // null.
    tab->le_other_cc->setText("junk");
    tab->le_cc_neg->setText("junk");
    tab->le_settle->setText("0");
    // 500 ms leaves ample room for a 10 ms pulse, its settle and a read, so no interval warning
    // spoils the check below that the log stays empty.
    tab->le_interval->setText("500");
    const RunParams p = tab->_collect_params();
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    // The rows go to the run beside the record (shared with the tab), not in it.
    EXPECT_EQ(keys, (std::vector<std::string>{"read_channel", "role", "sequence_file", "pulse_width",
                                              "pulse_interval", "read_settle", "v_read", "other_base_v",
                                              "other_compliance", "compliance", "neg_compliance", "range", "nplc",
                                              "autozero"}));
    EXPECT_EQ(get_int(p, "read_channel"), 1);
    EXPECT_EQ(p.at("role"), (Record{{"1", "pulse"}, {"2", "off"}}));
    ASSERT_EQ(tab->items().size(), 2u);
    // An empty cell is treated by column. The missing width leaves no width_ms key, so the default
    // applies, while the empty label in the second row is kept as an empty string.
    EXPECT_EQ(sequence_item(tab->items()[0]), (Record{{"v", 0.5}, {"label", "a"}}));
    EXPECT_EQ(sequence_item(tab->items()[1]), (Record{{"v", -0.5}, {"width_ms", 4.0}, {"label", ""}}));
    EXPECT_EQ(get_string(p, "sequence_file"), dir.str("seq.csv"));
    EXPECT_DOUBLE_EQ(get_double(p, "pulse_width"), 0.01);
    EXPECT_DOUBLE_EQ(get_double(p, "pulse_interval"), 0.5);
    EXPECT_EQ(get_double(p, "read_settle"), 0.0);
    EXPECT_DOUBLE_EQ(get_double(p, "v_read"), 0.1);
    EXPECT_EQ(get_double(p, "other_base_v"), 0.0);
    EXPECT_TRUE(p.at("other_compliance").is_null());
    EXPECT_DOUBLE_EQ(get_double(p, "compliance"), 1e-3);
    EXPECT_TRUE(p.at("neg_compliance").is_null());
    EXPECT_TRUE(p.at("range").is_null());
    EXPECT_EQ(get_double(p, "nplc"), 1.0);
    EXPECT_TRUE(get_bool(p, "autozero"));
    EXPECT_TRUE(log.empty());

    // With channel B on constant the two other-channel fields are read, so they need valid texts
    // first; ticking the box does the same for the negative limit.
    tab->cb_role_b->setCurrentIndex(1);
    tab->le_other_v->setText("-1.5");
    tab->le_other_cc->setText("2E-3");
    tab->cb_cc_asym->setChecked(true);
    tab->le_cc_neg->setText("5E-4");
    const RunParams q = tab->_collect_params();
    EXPECT_EQ(get_double(q, "other_base_v"), -1.5);
    EXPECT_DOUBLE_EQ(get_double(q, "other_compliance"), 2e-3);
    EXPECT_DOUBLE_EQ(get_double(q, "neg_compliance"), 5e-4);
}

TEST_F(PulseSequenceTabTest, RefusalsComeInTheirOrderAndLogNoWarning) {
    const std::string good_rows = "v\n0.5\n";
    // rows is loaded first, then set changes the fields, and message is the exact refusal. An
    // empty set leaves the fields at their defaults.
    struct Case {
        const char* what;
        std::string rows;  // empty: nothing loaded
        std::function<void()> set;
        std::string message;
    };
    // Takes a pointer to the member, not the widget itself, because the loop below builds a new
    // tab for each case; a widget pointer taken here would dangle by then. The pointer and the
    // text are copied into the lambda, as the parameters are gone when it runs.
    auto field = [&](QLineEdit* PulseSequenceTab::*le, const char* text) {
        return [this, le, text] { (tab.get()->*le)->setText(text); };
    };
    // Makes several fields invalid at once. A case that sets this and still expects a message
    // about the sequence or the read channel proves that those are checked before any field.
    auto all_bad = [this] {
        for (QLineEdit* le : {tab->le_width, tab->le_interval, tab->le_settle, tab->le_vread, tab->le_cc})
            le->setText("bad");
    };
    // Checks run from the loaded file and the read channel, through the fields, to the rows and
    // last to the file as a whole. The last check compares extremes across rows: 50 ms in 100 ms
    // and 1 ms in 20 ms each fit alone, but the widest pulse, 50 ms, exceeds the shortest
    // interval, 20 ms.
    const std::vector<Case> cases{
        {"nothing loaded", "", all_bad, "No sequence loaded — use Load... first"},
        {"read channel off", good_rows,
         [&] {
             all_bad();
             tab->cb_role_a->setCurrentIndex(2);
         },
         "The read channel (Ch. A) is set to Off — it has to be driven to read a current through it"},
        {"read channel B off", good_rows, [&] { tab->cb_read->setCurrentIndex(1); },
         "The read channel (Ch. B) is set to Off — it has to be driven to read a current through it"},
        {"width", good_rows, field(&PulseSequenceTab::le_width, "0"),
         message_of([] { ic::millis("0", "Pulse width", {.allow_zero = false}); })},
        {"width empty", good_rows, field(&PulseSequenceTab::le_width, ""), "Pulse width is empty"},
        {"interval", good_rows, field(&PulseSequenceTab::le_interval, "3600001"),
         message_of([] { ic::millis("3600001", "Pulse interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}); })},
        {"interval zero", good_rows, field(&PulseSequenceTab::le_interval, "0"),
         message_of([] { ic::millis("0", "Pulse interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}); })},
        {"settle", good_rows, field(&PulseSequenceTab::le_settle, "-1"),
         message_of([] { ic::millis("-1", "Read settle"); })},
        {"v_read", good_rows, field(&PulseSequenceTab::le_vread, "81"), message_of([] { ic::volts("81", "V_read"); })},
        {"other V", good_rows,
         [&] {
             tab->cb_role_b->setCurrentIndex(1);
             tab->le_other_v->setText("x");
         },
         message_of([] { ic::volts("x", "Other channel V"); })},
        {"other I cc", good_rows,
         [&] {
             tab->cb_role_b->setCurrentIndex(0);
             tab->le_other_cc->setText("0.03");
         },
         message_of([] { ic::compliance("0.03", "Other channel I cc"); })},
        {"I cc", good_rows, field(&PulseSequenceTab::le_cc, "0"), message_of([] { ic::compliance("0", "I cc"); })},
        {"negative I cc", good_rows,
         [&] {
             tab->cb_cc_asym->setChecked(true);
             tab->le_cc_neg->setText("");
         },
         message_of([] { ic::compliance("", "Negative I cc"); })},
        {"a field before a row", "v\n90\n", field(&PulseSequenceTab::le_cc, "0"),
         message_of([] { ic::compliance("0", "I cc"); })},
        {"row level", "v\n80\n-80\n80.5\n", {}, "Sequence row 3: v=80.5 out of ±80V range"},
        {"second level, one channel pulsed", "v,v2\n1,-85\n", {}, "Sequence row 1: v2=-85.0 out of ±80V range"},
        {"infinite level", "v\ninf\n", {}, "Sequence row 1: v=inf out of ±80V range"},
        {"level not a number", "v\n1\nnan\n", {}, "Sequence row 2: v=nan is not a number"},
        {"second level not a number", "v,v2\n1,nan\n", {}, "Sequence row 1: v2=nan is not a number"},
        {"zero width", "v,width_ms\n1,5\n1,0\n", {}, "Sequence row 2: width_ms=0.0 must be positive"},
        {"negative width", "v,width_ms\n1,-5\n", {}, "Sequence row 1: width_ms=-5.0 must be positive"},
        {"width not a number", "v,width_ms\n1,nan\n", {}, "Sequence row 1: width_ms=nan is not a finite time"},
        {"infinite interval", "v,interval_ms\n1,inf\n", {}, "Sequence row 1: interval_ms=inf is not a finite time"},
        {"negative interval", "v,interval_ms\n1,-100\n", {}, "Sequence row 1: interval_ms=-100.0 must be positive"},
        {"extremes of the whole file", "v,width_ms,interval_ms\n1,50,100\n1,1,20\n", {},
         "The shortest interval (20 ms) is shorter than the widest pulse (50 ms) — check the units"},
        {"default width against a row's interval", "v,interval_ms\n1,5\n", {},
         "The shortest interval (5 ms) is shorter than the widest pulse (10 ms) — check the units"},
    };
    for (const auto& c : cases) {
        // A new tab for each case, so that fields, roles and sequence left by the one before
        // cannot decide which refusal comes first.
        tab = std::make_unique<PulseSequenceTab>(panel.get());
        if (!c.rows.empty()) load(c.rows);
        if (c.set) c.set();
        log.clear();
        EXPECT_EQ(refusal(), c.message) << c.what;
        // Warnings belong to a set of parameters that passed. A refused one must leave the log
        // empty, even when an earlier value would have earned a warning.
        EXPECT_TRUE(log.empty()) << c.what << ": " << (log.empty() ? "" : log[0].text);
    }
}

TEST_F(PulseSequenceTabTest, WhatPassesTheChecks) {
    struct Case {
        const char* what;
        std::string rows;
        std::function<void()> set;
    };
    // The edges that still pass: ±80 V itself is allowed on both channels, and a width equal to
    // the interval is too, since only an interval shorter than the widest pulse is refused. The
    // read channel may also hold a constant voltage; it only must not be off.
    const std::vector<Case> cases{
        {"levels of exactly the limit", "v,v2\n80,-80\n-80,80\n", {}},
        {"width equal to the shortest interval", "v,width_ms,interval_ms\n1,20,20\n", {}},
        {"a read settle of 0", "v\n1\n", [this] { tab->le_settle->setText("0"); }},
        {"the other channel's fields unread while it is off", "v\n1\n",
         [this] {
             tab->le_other_v->setText("");
             tab->le_other_cc->setText("");
         }},
        {"the read channel on constant", "v\n1\n", [this] { tab->cb_role_a->setCurrentIndex(1); }},
    };
    for (const auto& c : cases) {
        tab = std::make_unique<PulseSequenceTab>(panel.get());
        load(c.rows);
        if (c.set) c.set();
        EXPECT_EQ(refusal(), "") << c.what;
    }
    // A pulse as wide as its interval leaves no time for the read: said.
    tab = std::make_unique<PulseSequenceTab>(panel.get());
    load("v,width_ms,interval_ms\n1,20,20\n");
    ASSERT_EQ(refusal(), "");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().text.rfind("The shortest interval (20 ms) may not hold a pulse, its settle and a read", 0),
              0u);
}

// Rows without their own width take the Pulse width field in every check.
TEST_F(PulseSequenceTabTest, RowsWithoutAWidthAreThinWhenTheWidthFieldIs) {
    // The first two rows have an empty width cell and take 1.5 ms from the field, which is below 2
    // ms; the third has its own 5 ms. That makes 2 of 3.
    load("v,width_ms\n1,\n1,\n1,5\n");
    tab->le_width->setText("1.5");
    // The wide interval keeps the warning about time for the read away, so the thin pulses account
    // for the only line in the log.
    tab->le_interval->setText("500");
    ASSERT_EQ(refusal(), "");
    ASSERT_EQ(log.size(), 1u);
    // The warning function takes seconds and returns an optional, which is empty when there is
    // nothing to say; 0.0015 is the 1.5 ms of the field.
    EXPECT_EQ(log[0].text, "2 of 3 pulses: " + *pulse_floor_warning(0.0015));
    EXPECT_EQ(log[0].colour, "orange");
}

TEST_F(PulseSequenceTabTest, WarningsComeInTheirOrderInOrange) {
    std::string rows = "v,width_ms\n";
    // 198 rows take the 10 ms default and two have 1 and 0.5 ms, so 2 of 200 are thin. The warning
    // is a single line for all of them and is worded for the narrowest, 0.0005 s.
    for (int k = 0; k < 198; ++k) rows += "1,\n";
    rows += "1,1\n1,0.5\n";
    load(rows);
    tab->le_interval->setText("50");
    tab->le_cc->setText("0.0005");
    tab->sampling->set_nplc(0.5);
    // Taken after NPLC is set, so the expected figure rests on the same sampling settings the tab
    // will use when it works out its own.
    const double read_s = tab->sampling->read_time_s();
    ASSERT_EQ(refusal(), "");
    // The order is part of the test: thin pulses, interval, compliance, NPLC. The time needed is
    // worked out from the 10 ms default width, the 1 ms settle and the read time, in seconds, and
    // then shown in milliseconds.
    const std::vector<std::string> want{
        "2 of 200 pulses: " + *pulse_floor_warning(0.0005),
        "The shortest interval (50 ms) may not hold a pulse, its settle and a read (about " +
            fmt_g(minimum_interval_s(0.01, 0.001, read_s) * 1000.0) + " ms). Late pulses will be reported.",
        *validate_compliance(0.0005, "Compliance"),
        *validate_nplc(0.5),
    };
    ASSERT_EQ(log.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(log[k].text, want[k]);
        EXPECT_EQ(log[k].colour, "orange");
    }

    // No warning at all: a 2 ms pulse is not thin, the interval holds a
    // step, only the read channel's main limit is put to the check, NPLC 1.
    tab = std::make_unique<PulseSequenceTab>(panel.get());
    load("v,width_ms,interval_ms\n1,2,500\n");
    tab->cb_role_b->setCurrentIndex(1);
    // The same 0.0005 in the main limit gave a warning above. Here it stands in the other
    // channel's limit and in the negative limit, and neither may bring one.
    tab->le_other_cc->setText("0.0005");
    tab->cb_cc_asym->setChecked(true);
    tab->le_cc_neg->setText("0.0005");
    ASSERT_EQ(refusal(), "");
    // The streamed text is evaluated only when the check fails, so log[0] is not touched while the
    // log is empty.
    EXPECT_TRUE(log.empty()) << log[0].text;
}

TEST_F(PulseSequenceTabTest, ARunRefusedForItsParametersSaysSoInRedAndStartsNothing) {
    // Watches the signal from before the call, so that a start which is reported and then taken
    // back would still be counted.
    QSignalSpy started(tab.get(), &MeasurementTab::measurement_started);
    // Here the exception from collecting must not leave on_run: it has to end as one red line with
    // the tab's own prefix, before a worker is made or the status text changes.
    tab->on_run();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Pulse sequence param error: No sequence loaded — use Load... first");
    EXPECT_EQ(log[0].colour, "red");
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(tab->worker(), nullptr);
    EXPECT_EQ(tab->lbl_status->text(), "Idle");
}

// ---- The worker's own signals --------------------------------------------------------------

// A worker whose run reports points, then posts a call in order, then an
// error: the call reaches the main thread after every point before it.
class OrderedWorker : public MeasurementThread {
public:
    using MeasurementThread::MeasurementThread;
    // Belongs to the test, not to the worker, and has to be set before start(). It has no lock:
    // the worker's thread only captures it, and the posted call writes to it on the main thread.
    std::vector<std::string>* seen = nullptr;

protected:
    // Runs on the worker's own thread, so points, the call and the error all have to cross to the
    // main thread, where their order is recorded.
    void _run_impl() override {
        auto rep = reporter();
        // The pauses come at 0, 50 and so on up to 250. They split the points over several
        // deliveries, so the order is tested both across batches and within one.
        for (int k = 0; k < 300; ++k) {
            rep->point(PointRecord{{"idx", k}});
            if (k % 50 == 0) msleep(1);  // some drains fall mid-run
        }
        // The call must not overtake points that were reported earlier but still wait for
        // delivery, and the error reported next must not overtake the call.
        _post_in_order([this] { seen->push_back("call"); });
        rep->error("after");
    }
};

TEST(SequenceWorker, ACallPostedInOrderComesAfterThePointsBeforeIt) {
    app();
    std::vector<std::string> seen;
    OrderedWorker w(ChannelDrivers{}, RunParams::object());
    w.seen = &seen;
    // These connections name no context object, so each lambda runs in the thread that emits the
    // signal. The plain vector and the flag rely on that being the main thread.
    QObject::connect(&w, &MeasurementThread::point_ready, [&](const PointRecord&) { seen.push_back("point"); });
    QObject::connect(&w, &MeasurementThread::error_occurred, [&](const QString&) { seen.push_back("error"); });
    bool finished = false;
    QObject::connect(&w, &MeasurementThread::measurement_finished, [&] {
        seen.push_back("finished");
        finished = true;
    });
    w.start();
    // Waits while handling events. A plain w.wait() here would block the main thread, and what the
    // worker sends to it would never be delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    // The finished signal can arrive while the thread is still winding down, and a QThread must
    // not be destroyed while it runs, so the thread is joined before w leaves scope.
    ASSERT_TRUE(w.wait(60000));
    // The full expected order: 300 points, then the posted call, the error and the finish, 303
    // entries. Comparing the whole vector also catches lost or repeated points.
    std::vector<std::string> want(300, "point");
    want.insert(want.end(), {"call", "error", "finished"});
    EXPECT_EQ(seen, want);
}

// ---- Texts of a run -------------------------------------------------------------------------

TEST(PulseSequenceTexts, LinesByteForByte) {
    // This record carries its rows in "items", and the line counts them from there. The wording
    // has no singular, so one row reads "1 pulses".
    RunParams p{{"read_channel", 1}, {"role", {{"1", "pulse"}, {"2", "off"}}}, {"items", Record::array()}};
    for (int k = 0; k < 120; ++k) p["items"].push_back(Record{{"v", 1.0}});
    EXPECT_EQ(pulse_sequence_started_line(p), "Pulse sequence started — 120 pulses, read on Ch. A, Ch. A pulse, Ch. B off");
    p["read_channel"] = 2;
    p["role"] = Record{{"1", "constant"}, {"2", "pulse"}};
    p["items"] = Record::array({Record{{"v", 1.0}}});
    EXPECT_EQ(pulse_sequence_started_line(p), "Pulse sequence started — 1 pulses, read on Ch. B, Ch. A constant, Ch. B pulse");

    const std::vector<std::pair<std::string, std::string>> lines{
        {pulse_sequence_pace_line(0.1, 0.13124, 3, false),
         "3 pulse(s) started late. Requested 100.0 ms, achieved 131.2 ms mean."},
        {pulse_sequence_pace_line(0.1, NaN, 1, false), "1 pulse(s) started late. Requested 100.0 ms, achieved nan ms mean."},
        {pulse_sequence_pace_line(0.1, 0.0507, 2, true),
         "2 pulse(s) started late. Requested per-pulse (variable), achieved 50.7 ms mean."},
        {pulse_sequence_skew_line(0.00005),
         "Two-channel run: the second channel's amplitude landed 0.05 ms after the first, on average. The writes are "
         "sequential over serial, not simultaneous."},
        {sequence_loaded_line("C:\\runs\\train.csv", {"a", "b"}), "Sequence loaded: train.csv — a; b"},
        {sequence_loaded_line("/runs/t.csv", {"nothing loaded"}), "Sequence loaded: t.csv — nothing loaded"},
        // A name that would act on a terminal is quoted with escapes; one
        // whose every character prints stays as it is.
        {sequence_loaded_line("/runs/\x1b[31mred\n.csv", {"a"}), "Sequence loaded: '\\x1b[31mred\\n.csv' — a"},
        {sequence_loaded_line("/runs/\xb5 train.csv", {"a"}), "Sequence loaded: '\\udcb5 train.csv' — a"},
        {sequence_loaded_line("/runs/µ 'train'.csv", {"a"}), "Sequence loaded: µ 'train'.csv — a"},
    };
    for (const auto& [got, want] : lines) EXPECT_EQ(got, want);

    // A width of its own does not count as an interval. A single row with interval_ms among rows
    // without one is enough to turn the answer to true.
    RunParams rows{{"items", Record::array({Record{{"v", 1.0}}, Record{{"v", 2.0}, {"width_ms", 3.0}}})}};
    EXPECT_FALSE(rows_set_intervals(rows));
    rows["items"].push_back(Record{{"v", 1.0}, {"interval_ms", 50.0}});
    EXPECT_TRUE(rows_set_intervals(rows));
}

TEST(PulseSequenceFiles, CsvRowsByteForByte) {
    EXPECT_EQ(csv_record_text(PULSE_SEQ_CSV_HEADER), "idx,label,V_req [V],V_mon [V],I [A],G [S]\r\n");
    // The label contains a comma, so the writer has to put it in quotes or the row would gain a
    // column. The index is printed plain, the other numbers with a sign and six decimals.
    const PointRecord pt{{"idx", 4},  {"label", "set, then read"}, {"v_req", 1.5},
                         {"v_mon", 0.1}, {"i", 1.23456e-5},     {"g", 1.23456e-4}};
    const std::string want = "4,\"set, then read\",+1.500000E+00,+1.000000E-01,+1.234560E-05,+1.234560E-04\r\n";
    // The record as it comes (the partial file), and the read kept beside the
    // rows that were played (the final file): the same bytes, the
    // conductance worked out again from the current and the read bias.
    EXPECT_EQ(csv_row_text(sequence_csv_row(pt)), want);
    // The final file needs only what was measured from each read; voltage and label come back from
    // the played row and the conductance from the current over the read bias: 1.23456e-5 / 0.1 =
    // 1.23456e-4.
    const SequenceRead r = sequence_read_of(pt);
    EXPECT_EQ(r.v_mon, 0.1);
    EXPECT_EQ(r.i, 1.23456e-5);
    // Six rows with only number 4 filled in, so a function that ignored the index and took the
    // first row would print the wrong voltage and label.
    std::vector<SequenceRow> played(6);
    // The rows as the tab keeps them.
    auto kept = [&played] {
        SequenceRows rows;
        for (const auto& row : played) rows.push_back(row);
        return rows;
    };
    played[4].v = 1.5;
    played[4].label = "set, then read";
    played[4].has_label = true;
    EXPECT_EQ(csv_row_text(sequence_csv_row(kept(), 0.1, 4, r)), want);
    // A row without a label (or with an empty one) is named by its position,
    // as the engine names it; a read bias of 0 V gives no conductance.
    PointRecord zero = pt;
    // With a read bias of 0 V the division has no result. The point carries NaN and prints as
    // +NAN, and the row worked out from the read has to print the same.
    zero["g"] = NaN;
    zero["label"] = "p4";
    const std::string want_zero = "4,p4,+1.500000E+00,+1.000000E-01,+1.234560E-05,+NAN\r\n";
    EXPECT_EQ(csv_row_text(sequence_csv_row(zero)), want_zero);
    // The label is now empty while has_label is still true; the flag is cleared a few lines
    // further down. Both forms have to fall back to "p4", made from the index.
    played[4].label.clear();
    EXPECT_EQ(csv_row_text(sequence_csv_row(kept(), 0.0, 4, sequence_read_of(zero))), want_zero);
    played[4].has_label = false;
    EXPECT_EQ(csv_row_text(sequence_csv_row(kept(), 0.0, 4, sequence_read_of(zero))), want_zero);
}

// Flattens the sections into one string with a fixed layout, so a single comparison covers the
// headings, the keys, the values and the order of them all.
std::string section_text(const MetaSections& sections) {
    std::string out;
    for (const auto& s : sections) {
        out += "## " + s.heading + "\n";
        for (const auto& [k, v] : s.items) out += "- **" + k + "**: " + meta_text(v) + "\n";
    }
    return out;
}

// A complete record as the metadata functions read it: times in seconds, limits in amperes, null
// for what does not apply. Each call returns a new one, so a test can change its copy without
// touching the others.
RunParams run_record() {
    return RunParams{{"read_channel", 1},
                     {"role", {{"1", "pulse"}, {"2", "off"}}},
                     {"items", Record::array({Record{{"v", 1.0}}, Record{{"v", -1.0}}, Record{{"v", 0.5}}})},
                     {"sequence_file", "/data/runs/train.csv"},
                     {"pulse_width", 0.01},
                     {"pulse_interval", 0.1},
                     {"read_settle", 0.001},
                     {"v_read", 0.1},
                     {"other_base_v", 0.0},
                     {"other_compliance", nullptr},
                     {"compliance", 1e-3},
                     {"neg_compliance", nullptr},
                     {"range", nullptr},
                     {"nplc", 1.0},
                     {"autozero", true}};
}

TEST(PulseSequenceFiles, TheFiveSectionsOfOneRun) {
    // The interval and width texts are taken from the report's own summary functions, so this test
    // pins where they appear and not how they are worded. NaN for the skew prints as "-".
    PulseReport report(0.1);
    report.n = 3;
    report.achieved_interval_s = 0.1004;
    EXPECT_EQ(section_text(pulse_sequence_metadata_sections(run_record(), &report, NaN, false, 3)),
              "## Measurement\n- **Module**: Pulse sequence (arbitrary train)\n- **Read channel**: Ch. A (channel 1)\n"
              "- **Ch. A role**: pulse\n- **Ch. B role**: off\n- **Other channel V**: -\n- **V_read**: 0.1 V\n"
              "- **Read settle**: 1 ms\n- **# pulses**: 3\n"
              "## Sequence source\n- **File**: train.csv\n- **Full path**: /data/runs/train.csv\n"
              "- **Default width**: 10 ms (rows with no width_ms)\n"
              "- **Default interval**: 100 ms (rows with no interval_ms)\n"
              "## Timing\n- **Timer**: Qt.PreciseTimer phase machine, worker-thread event loop\n"
              "- **Interval**: " + report.interval_summary() + "\n- **Late pulses**: 0 of 3\n"
              "- **Width achieved**: " + report.width_summary() + "\n- **Pulse record**: not written\n"
              "- **Pulse record note**: one row per pulse: requested amplitude and width, the width measured at the "
              "phase boundary, and when it started. NOT a sampled waveform — one point per boundary, not a trace\n"
              "- **Channel skew**: -\n"
              "## Source / Sense\n- **Compliance**: ±1.000E-03 A\n- **Other channel I cc**: -\n- **Range**: AUTO\n"
              "- **NPLC**: 1.0\n- **ADC autozero**: on\n"
              "## Points\n- **Total collected**: 3\n- **aborted**: false\n");
}

// The file's name and path go into the metadata quoted with escapes when a
// character of them would act on a terminal reading the file.
TEST(PulseSequenceFiles, AFileNameWithAControlCharacterIsQuotedWithEscapes) {
    RunParams p = run_record();
    p["sequence_file"] = "/data/\x1b[31mruns/red\x07.csv";
    // Called without a report, which is allowed: the items that need one are then filled with a
    // dash.
    const std::string text = section_text(pulse_sequence_metadata_sections(p, nullptr, NaN, false, 3));
    EXPECT_NE(text.find("- **File**: 'red\\x07.csv'\n- **Full path**: '/data/\\x1b[31mruns/red\\x07.csv'\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
}

TEST(PulseSequenceFiles, MetadataItemsByRun) {
    PulseReport report(0.1);
    report.n = 2;
    // set changes a fresh record, and items lists only the lines the case is about. with_report
    // also decides the ending: a case without a report is treated as an aborted run.
    struct Case {
        const char* what;
        std::function<void(RunParams&)> set;
        double skew;
        bool with_report;
        std::vector<std::string> items;
    };
    // The skew is shown only when both channels pulse and a value was measured: 0.00123 s gives
    // 1.23 ms, but with one channel on constant a measured 0.002 is still shown as "-". The other
    // channel's voltage appears whenever that channel is driven, and is a dash when it is off.
    const std::vector<Case> cases{
        {"both pulsed, skew measured",
         [](RunParams& p) {
             p["role"] = Record{{"1", "pulse"}, {"2", "pulse"}};
             p["other_base_v"] = 1.0;
             p["other_compliance"] = 2e-3;
         },
         0.00123, true,
         {"- **Other channel V**: 1 V\n",
          "- **Channel skew**: 1.23 ms mean (second channel after the first; the writes are sequential over serial)\n",
          "- **Other channel I cc**: 2.000E-03 A\n"}},
        {"both pulsed, no skew", [](RunParams& p) { p["role"] = Record{{"1", "pulse"}, {"2", "pulse"}}; }, NaN, true,
         {"- **Channel skew**: -\n"}},
        {"pulse and constant: no skew whatever was measured",
         [](RunParams& p) { p["role"] = Record{{"1", "pulse"}, {"2", "constant"}}; }, 0.002, true,
         {"- **Channel skew**: -\n", "- **Other channel V**: 0 V\n"}},
        {"read on B, A constant, asymmetric limit, fixed range",
         [](RunParams& p) {
             p["read_channel"] = 2;
             p["role"] = Record{{"1", "constant"}, {"2", "pulse"}};
             p["neg_compliance"] = 5e-4;
             p["range"] = 1e-6;
             p["v_read"] = 1.0;
             p["autozero"] = false;
         },
         NaN, true,
         {"- **Read channel**: Ch. B (channel 2)\n", "- **Ch. A role**: constant\n- **Ch. B role**: pulse\n",
          "- **Other channel V**: 0 V\n", "- **V_read**: 1.0 V\n",
          "- **Compliance**: +1.000E-03 / −5.000E-04 A (asymmetric)\n", "- **Range**: 1E-06 A\n",
          "- **ADC autozero**: off\n"}},
        {"no report, no file, aborted",
         [](RunParams& p) { p["sequence_file"] = nullptr; }, NaN, false,
         {"- **File**: -\n- **Full path**: -\n", "- **Interval**: —\n- **Late pulses**: —\n- **Width achieved**: —\n",
          "- **Pulse record**: not written\n", "- **Total collected**: 1\n- **aborted**: true\n- **ended by**: X: y\n"}},
    };
    for (const auto& c : cases) {
        RunParams p = run_record();
        c.set(p);
        const bool aborted = !c.with_report;
        // The aborted case reports one collected point and hands in one additional item, which
        // must follow the "aborted" line at the end. The finished cases report two points, the
        // same as the report's n.
        const std::string text = section_text(pulse_sequence_metadata_sections(
            p, c.with_report ? &report : nullptr, c.skew, aborted, aborted ? 1 : 2,
            aborted ? MetaItems{{"ended by", "X: y"}} : MetaItems{}));
        // Each item ends with its line break, so a value that merely begins with the expected text
        // does not match. Items with several lines also pin that those lines are neighbours.
        for (const auto& item : c.items) EXPECT_NE(text.find(item), std::string::npos) << c.what << ": " << item << text;
    }
}

}  // namespace
