/*
 * Answers a remote client's requests for status, start and abort at the bench. The free
 * bench_status() assembles one record from the window, the run registry and the caps.
 * RemoteWindowBench keeps references to the window, runner and registry, so they must outlive it,
 * and passes start and abort straight to the runner.
 */
#include "gui/remote/remote_window_bench.hpp"

#include <QTabWidget>

#include "driver/smu_driver.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/remote/remote_runner.hpp"
#include "gui/remote/remote_window.hpp"
#include "gui/tabs/measurement_tab.hpp"

namespace tamso {

namespace {

// An unset cap is reported as null, which keeps it distinct from a cap of 0.
Record cap(const std::optional<double>& v) { return v ? Record(*v) : Record(nullptr); }

}  // namespace

Record bench_status(const RemoteWindow& win, const RunRegistry& reg, const LabLimits& limits) {
    const RunRecordPtr active = reg.active();
    bool busy = false;
    for (MeasurementTab* tab : win.remote_measurement_tabs()) {
        MeasurementThread* w = tab ? tab->worker() : nullptr;
        // One running worker in these tabs is enough, whether the run was started remotely or at
        // the bench.
        if (w && w->isRunning()) {
            busy = true;
            break;
        }
    }
    Record measurements = Record::array();
    for (const char* kind : KINDS) {
        const auto* a = remote_runner::adapter_of(kind);
        QWidget* tab = a ? win.tab_member(a->member) : nullptr;
        QTabWidget* tabs = win.remote_tab_widget();
        const int index = tab ? tabs->indexOf(tab) : -1;
        // The same visibility test as in RemoteRunner::start(), so a kind that would be refused
        // there as hidden is not offered here.
        if (index >= 0 && tabs->isTabVisible(index)) measurements.push_back(kind);
    }
    Record out = Record::object();
    out["connected"] = win.remote_instrument_connected();
    const QString idn = win.remote_instrument_idn();
    out["instrument"] = idn.isEmpty() ? Record(nullptr) : Record(idn.toStdString());
    if (active) out["remote_run"] = Record{{"run_id", active->run_id}, {"kind", active->kind}};
    else out["remote_run"] = nullptr;
    out["bench_busy"] = busy;
    out["measurements"] = std::move(measurements);
    out["lab_limits"] = Record{{"max_abs_volts", cap(limits.max_abs_volts())},
                               {"max_compliance_A", cap(limits.max_compliance())}};
    out["instrument_limits"] = Record{{"max_abs_volts", V_OUT_MAX}, {"max_compliance_A", ICC_MAX}};
    return out;
}

RemoteWindowBench::RemoteWindowBench(RemoteWindow& win, RemoteRunner& runner, RunRegistry& reg,
                                     std::function<LabLimits()> limits)
    : _win(win), _runner(runner), _reg(reg), _limits(std::move(limits)) {}

// The caps are asked for anew on each call, so the report carries what the function returns at
// that moment; with no function set, a default LabLimits is used.
Record RemoteWindowBench::bench_status() { return tamso::bench_status(_win, _reg, _limits ? _limits() : LabLimits{}); }

RunRecordPtr RemoteWindowBench::start_run(const Prepared& prepared, const std::string& client) {
    return _runner.start(prepared, client);
}

bool RemoteWindowBench::abort_remote_run() { return _runner.abort(); }

}  // namespace tamso
