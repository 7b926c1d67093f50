// The main window under test: built from the window's own table of tabs,
// with small test tabs in the places whose tabs are not in this build. A
// test tab's worker runs the real I-V engine.
#pragma once

#include <QGroupBox>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "engines/iv_core.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/window/tamso_iv_vantor.hpp"

namespace tamso::testing {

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

}  // namespace tamso::testing
