// The main window under test: built from the window's own table of tabs,
// with small test tabs in the places whose tabs are not in this build (a
// test tab's worker runs the real I-V engine); and the rig every window test
// drives it with: the environment, the window connected to its simulated
// instrument, a tab's fields written by name, a run to its end, the saved
// files and the log read back.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSize>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "driver/smu_session.hpp"
#include "engines/iv_core.hpp"
#include "gui/base/i18n.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

namespace tamso::testing {

// Every query's own time-out made far longer than any stop may take, for the
// holder's life: a stop that waits one out instead of waking it shows.
struct LongReplyWait {
    explicit LongReplyWait(double seconds = 120.0) { detail::set_default_reply_s(seconds); }
    ~LongReplyWait() { detail::set_default_reply_s(std::nullopt); }
    LongReplyWait(const LongReplyWait&) = delete;
    LongReplyWait& operator=(const LongReplyWait&) = delete;
};

// Connects the window as the operator does: the port listed through
// TAMSO_EXTRA_PORTS, chosen in the connection box, Connect pressed.
void connect_as_operator(TamsoApp& win, const std::string& port);

inline RunParams iv_run(double v_stop = 0.3, double v_step = 0.1, int n_sweeps = 1) {
    return RunParams{{"channel", 1},           {"compliance", 0.01}, {"neg_compliance", nullptr},
                     {"range", nullptr},       {"nplc", 1.0},        {"autozero", true},
                     {"sweep_type", "single"}, {"v_start", 0.0},     {"v_stop", v_stop},
                     {"v_step", v_step},       {"n_sweeps", n_sweeps}, {"wait_ms", 0.0},
                     {"settle_ms", 0.0}};
}

class IvWorker : public MeasurementThread {
public:
    using MeasurementThread::MeasurementThread;
    // How many receivers the point signal has now.
    int point_receivers() const { return receivers(SIGNAL(point_ready(tamso::PointRecord))); }

protected:
    void _run_impl() override {
        auto rep = reporter();
        run_iv_sweep(*this, drivers, params, *rep, _follow);
    }
};

class TestTab : public MeasurementTab {
    Q_OBJECT
public:
    explicit TestTab(LogPanel* log, bool with_save = true) : MeasurementTab(log) {
        auto* page = new QVBoxLayout(this);
        auto* row = new QHBoxLayout;
        auto* left = new QVBoxLayout;
        gb_fields = new QGroupBox("Fields", this);
        gb_fields->setObjectName("gb_fields");
        auto* lay = new QVBoxLayout(gb_fields);
        le_value = new QLineEdit("1.0", gb_fields);
        le_value->setObjectName("le_value");
        lay->addWidget(le_value);
        left->addWidget(gb_fields);
        if (with_save) left->addWidget(_build_save_box("test_run"));
        left->addStretch();
        row->addLayout(left);
        row->addStretch(1);
        page->addLayout(row, 1);
        page->addLayout(_build_run_row());
        set_enabled(false);
    }

    RunParams params = iv_run();
    bool refuse = false;
    std::vector<PointRecord> points;
    std::function<void(TestTab&, const PointRecord&)> point_hook;
    // Makes the tab's worker in place of the I-V one, when set.
    std::function<std::unique_ptr<MeasurementThread>(const ChannelDrivers&, RunParams)> make_worker;
    QGroupBox* gb_fields;
    QLineEdit* le_value;

    IvWorker* iv_worker() const { return static_cast<IvWorker*>(worker()); }

protected:
    QString _label() const override { return "Test"; }
    RunParams _collect_params() override {
        if (refuse) throw InputError("V start is empty");
        return params;
    }
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& d, RunParams p) override {
        if (make_worker) return make_worker(d, std::move(p));
        return std::make_unique<IvWorker>(d, std::move(p));
    }
    std::vector<QWidget*> _form_widgets() const override {
        std::vector<QWidget*> out{gb_fields};
        if (gb_save) out.push_back(gb_save);
        return out;
    }
    void _clear_for_run() override { points.clear(); }
    void _on_point(const PointRecord& pt) override {
        points.push_back(pt);
        if (point_hook) point_hook(*this, pt);
    }
    bool _has_points() const override { return !points.empty(); }
    void _log_done() override { log->append(QString("Test done — %1 points collected").arg(points.size())); }
    void _save() override {
        std::vector<CsvRow> rows;
        for (const auto& p : points) rows.push_back({p["v_set"], p["i"]});
        _write_result_files(_result_paths("test_run"), {"V_set [V]", "I [A]"}, rows, "Test run",
                            {MetaSection("Measurement", {{"Module", "Test"}})});
    }

public:
    // The file writer, for tests of the result files themselves.
    bool write_files(const std::string& default_name, const MetaSections& sections) {
        std::vector<CsvRow> rows{{Record(1.0), Record(2.0)}};
        return _write_result_files(_result_paths(default_name), {"a", "b"}, rows, "Test run", sections);
    }
    bool write_files_at(const ResultPaths& p, const MetaSections& sections) {
        std::vector<CsvRow> rows{{Record(1.0), Record(2.0)}};
        return _write_result_files(p, {"a", "b"}, rows, "Test run", sections);
    }
    ResultPaths paths(const std::string& default_name) const { return _result_paths(default_name); }
    // The per-pulse record's side file, for tests of its bytes.
    SideFile pulse_record_file(const PulseReport* report) const { return _pulse_record_file(report); }
};

class TestDebugTab : public DebugTabBase {
    Q_OBJECT
public:
    explicit TestDebugTab(LogPanel*) {}
    std::array<bool, 2> running{false, false};
    std::vector<std::array<bool, 2>> resumed;
    int suspended = 0;
    std::array<bool, 2> suspend_auto_read() override {
        ++suspended;
        auto was = running;
        running = {false, false};
        return was;
    }
    void resume_auto_read(std::array<bool, 2> was) override {
        resumed.push_back(was);
        for (int i = 0; i < 2; ++i)
            if (was[static_cast<std::size_t>(i)] && drivers[0]) running[static_cast<std::size_t>(i)] = true;
    }
    void outputs_turned_off_by_run(std::array<bool, 2> off) override { turned_off.push_back(off); }
    std::vector<std::array<bool, 2>> turned_off;
    void set_drivers(const ChannelDrivers& d) override { drivers = d; }
    ChannelDrivers drivers{};
};

// The window's table with a test tab in every place (with real_tabs, only
// where the build has no tab of its own); `built` collects the member names
// in the order the tabs are made.
inline TabTable test_table(std::vector<std::string>* built = nullptr, std::vector<std::string> without_save = {},
                           bool real_tabs = false) {
    TabTable table = tab_table();
    for (auto& spec : table) {
        const std::string member = spec.member;
        if (spec.make && real_tabs) {
            // A tab of this build: made by its own maker, noted all the same.
            spec.make = [built, member, real = spec.make](LogPanel* log) -> QWidget* {
                if (built) built->push_back(member);
                return real(log);
            };
            continue;
        }
        const bool save = std::find(without_save.begin(), without_save.end(), member) == without_save.end();
        if (!spec.list_pos)
            spec.make = [built, member](LogPanel* log) -> QWidget* {
                if (built) built->push_back(member);
                auto* t = new TestDebugTab(log);
                t->setObjectName(QString::fromStdString(member));
                return t;
            };
        else
            spec.make = [built, member, save](LogPanel* log) -> QWidget* {
                if (built) built->push_back(member);
                auto* t = new TestTab(log, save);
                t->setObjectName(QString::fromStdString(member));
                return t;
            };
    }
    return table;
}

// What a window test sets around the window for its life: the program's
// folder inside the test's own (logs and data stay there), no serial port
// listed but those a test names, the application kept open when its last
// window closes.
class WindowEnv {
public:
    explicit WindowEnv(const TempDir& home);
    ~WindowEnv();
    WindowEnv(const WindowEnv&) = delete;
    WindowEnv& operator=(const WindowEnv&) = delete;
};

// The main window (built from the window's own table with this build's
// tabs) and the simulated instrument it connects to, with the log's lines
// (text, colour) and the run's events ("started", "log: …", "finished")
// kept in order.
class WindowRig {
public:
    WindowRig() : own_sim_(std::make_unique<sim::SimInstrument>()), sim(*own_sim_) {}
    // With an instrument the caller keeps (and may prepare before the window is made).
    explicit WindowRig(sim::SimInstrument& instrument) : sim(instrument) {}
    virtual ~WindowRig() { shut(); }
    WindowRig(const WindowRig&) = delete;
    WindowRig& operator=(const WindowRig&) = delete;

    // Connects as the operator does; the session and Ch. A's driver are there after.
    void connect_window();
    // Waits until no measurement tab runs (with `marks_may_stay`, until no
    // worker thread runs: a tab whose start failed half-way, or a window
    // already closed, may stay marked running).
    void wait_idle(bool marks_may_stay = false);
    // Once idle, lets the window go and closes the session.
    void shut(bool marks_may_stay = false);

    // The files the log reported saved, in order.
    std::vector<std::string> saved() const;
    // The first log line that starts with prefix, or -1.
    int index_of(const std::string& prefix) const;
    // The first event that starts with prefix, or -1.
    int event_of(const std::string& prefix) const;
    int line_count(const std::string& prefix) const;
    int event_count(const std::string& prefix) const;
    // The log lines of one colour, in order.
    std::vector<std::string> lines_in(const std::string& colour) const;
    // The metadata file beside a result CSV.
    static std::string metadata_of(const std::string& csv);
    // The tab's sections of a metadata file (between the Recorded line and
    // the Environment section).
    static std::string tab_sections(const std::string& md);
    // After a run whose save found the disk full: the one partial file in
    // `dir` holds the header and the first N of the run's rows `rows` (its
    // points' CSV rows, in order), whole, and the log's red line after the
    // failed save counts N of them ("Only N of the run's M points are kept,
    // in …; the other … were not saved", or "None of the run's M points were
    // saved"). Returns N.
    std::size_t expect_partial_counted(const fs::path& dir, const std::vector<std::string>& rows) const;
    // Both outputs off, once everything sent before has been handled.
    void outputs_off();
    bool both_outputs_off();

private:
    std::unique_ptr<sim::SimInstrument> own_sim_;

public:
    sim::SimInstrument& sim;
    std::shared_ptr<TamsoSession> session;
    std::unique_ptr<TamsoApp> win;
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<std::string> events;

protected:
    // Makes the window, silences its message boxes and keeps its log.
    void make_window();
    // The run's start and end, noted among the events.
    void note_run_events(MeasurementTab* tab);
};

// The window with one measurement tab, `Tab` in the window's `Member`,
// saving into <home>/out and selected once connected.
template <class Tab, MeasurementTab* TamsoApp::*Member>
class TabWindow : public WindowRig {
public:
    TabWindow() = default;
    explicit TabWindow(sim::SimInstrument& instrument) : WindowRig(instrument) {}
    // Built and connected at once, the instrument prepared first.
    explicit TabWindow(const TempDir& home, const std::function<void(sim::SimInstrument&)>& prepare = {}) {
        if (prepare) prepare(sim);
        open(home);
    }

    // The window made, its tab found and saving into <home>/out; not shown yet.
    void build(const TempDir& home) {
        make_window();
        tab = qobject_cast<Tab*>((*win).*Member);
        ASSERT_NE(tab, nullptr);
        tab->le_dir->setText(home.qstr("out"));
        note_run_events(tab);
    }
    void show(QSize size = QSize(1200, 800)) {
        win->resize(size);
        win->show();
    }
    // Connected as the operator does, the tab selected.
    void connect() {
        ASSERT_NO_FATAL_FAILURE(connect_window());
        win->tabs->setCurrentWidget(tab);
    }
    void open(const TempDir& home, QSize size = QSize(1200, 800)) {
        ASSERT_NO_FATAL_FAILURE(build(home));
        show(size);
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // Presses Run in the header and waits for the tab's end.
    void run_to_end(int timeout_ms = 60000) {
        QSignalSpy finished(tab, &MeasurementTab::measurement_finished);
        ASSERT_EQ(win->tabs->currentWidget(), tab);
        ASSERT_TRUE(win->run_header->btn_run->isEnabled());
        win->run_header->btn_run->click();
        if (run_must_start) {
            ASSERT_TRUE(tab->running()) << (lines.empty() ? "" : lines.back().first);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, timeout_ms));
    }
    // At every point, after the tab has handled it (n counted from 1).
    void on_each_point(std::function<void(std::size_t n)> fn) {
        QObject::connect(tab, &MeasurementTab::measurement_started, tab, [this, fn] {
            QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab,
                             [this, fn](const PointRecord&) { fn(tab->_collected.size()); });
        });
    }
    // On the tab's n-th point (1-based), after the tab has handled it.
    void on_point(std::size_t n, std::function<void()> fn) {
        QObject::connect(tab, &MeasurementTab::measurement_started, tab, [this, n, fn] {
            QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab, [this, n, fn](const PointRecord&) {
                if (tab->_collected.size() == n) fn();
            });
        });
    }
    // Writes a field by its name, as the remote runner does (the Save box
    // sits in the window's header, still the tab's member).
    void write(const char* name, const std::string& text) {
        auto* le = tab->template findChild<QLineEdit*>(QString::fromLatin1(name));
        if (!le) le = tab->gb_save->template findChild<QLineEdit*>(QString::fromLatin1(name));
        ASSERT_NE(le, nullptr) << name;
        le->setText(QString::fromStdString(text));
    }
    // A spin box's value or a combo box's entry, by its name.
    void write(const char* name, int value) {
        if (auto* sb = tab->template findChild<QSpinBox*>(QString::fromLatin1(name))) return sb->setValue(value);
        auto* cb = tab->template findChild<QComboBox*>(QString::fromLatin1(name));
        ASSERT_NE(cb, nullptr) << name;
        cb->setCurrentIndex(value);
    }

    Tab* tab = nullptr;
    // run_to_end also checks that Run started the run.
    bool run_must_start = false;
};

// The home folder and settings store of a window test, made before its window.
struct WindowHome {
    ScopedSettings settings;
    TempDir home;
};

// A test of one tab through the real window, connected to its own simulated
// instrument (prepared by the test before TabWindowTest::SetUp, which opens
// it).
template <class Tab, MeasurementTab* TamsoApp::*Member>
class TabWindowTest : public ::testing::Test, public WindowHome, public TabWindow<Tab, Member> {
protected:
    void SetUp() override {
        start_env();
        ASSERT_NO_FATAL_FAILURE(this->open(this->home, window_size));
    }
    void TearDown() override {
        this->shut();
        env_.reset();
    }
    // For a SetUp of its own that builds, shows and connects in its order.
    void start_env() { env_.emplace(this->home); }

    QSize window_size{1200, 800};

private:
    std::optional<WindowEnv> env_;
};

// A test of one tab that connects a fresh window, each to its own simulated
// instrument, when it asks (connect_with), perhaps several in turn.
template <class Tab, MeasurementTab* TamsoApp::*Member>
class ConnectingTest : public ::testing::Test, public WindowHome {
protected:
    using Connected = TabWindow<Tab, Member>;

    void SetUp() override { env_.emplace(home); }
    void TearDown() override {
        w.reset();
        env_.reset();
    }
    // A window connected to an instrument prepared first.
    void connect_with(const std::function<void(sim::SimInstrument&)>& prepare) {
        w = std::make_unique<Connected>(home, prepare);
        ASSERT_TRUE(w->session);
        ASSERT_TRUE(w->win->driver[0]);
    }
    void run_to_end() { w->run_to_end(); }
    void on_point(std::size_t n, std::function<void()> fn) { w->on_point(n, std::move(fn)); }
    void write(const char* name, const std::string& text) { w->write(name, text); }
    std::vector<std::string> saved() const { return w->saved(); }
    int index_of(const std::string& prefix) const { return w->index_of(prefix); }
    int event_of(const std::string& prefix) const { return w->event_of(prefix); }
    void outputs_off() { w->outputs_off(); }

    std::unique_ptr<Connected> w;

private:
    std::optional<WindowEnv> env_;
};

// The window in the language the test is given ("en", "ko"), shown at its
// own size and connected to a simulated instrument holding `model`; English
// again once the test is over.
template <class Tab, MeasurementTab* TamsoApp::*Member>
class LanguageWindowTest : public ::testing::TestWithParam<const char*> {
protected:
    void open(std::shared_ptr<sim::DeviceModel> model) {
        detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
        activate(QString::fromLatin1(GetParam()));
        env.emplace(home.home);
        rig.sim.set_model(std::move(model));
        ASSERT_NO_FATAL_FAILURE(rig.build(home.home));
        rig.win->show();  // at the window's own size
        settle_layout();
        ASSERT_NO_FATAL_FAILURE(rig.connect());
        settle_layout();
    }
    void TearDown() override {
        rig.shut();
        env.reset();
        activate(QStringLiteral("en"));
        detail::locales_dir_override.clear();
    }

    WindowHome home;
    std::optional<WindowEnv> env;
    TabWindow<Tab, Member> rig;
};

}  // namespace tamso::testing
