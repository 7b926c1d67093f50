// Remote runs through the tabs an operator would use.
//
// A remote run is a click on the bench: the prepared parameters are written
// into the tab's own widgets, auto-save is ticked, the tab is brought to the
// front and its own Run pressed. The runner follows the run through the
// tab's measurement_started / measurement_finished (connected once, after
// the window's own handlers, so the window sees each first) and its log
// panel (tapped while the run lasts): red lines are a refusal's reasons,
// "Saved: " lines the files. At the end the metadata sidecar gets a
// "## Remote" section and the run's record in the registry is finished.
//
// Everything here runs on the window's thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "framework/measure_core.hpp"
#include "gui/remote/remote_log_tap.hpp"
#include "remote/remote_tools.hpp"

namespace tamso {

class MeasurementTab;
class RemoteWindow;

namespace remote_runner {

// Writes a run's parameters into its tab's widgets.
using ApplyFn = std::function<void(MeasurementTab* tab, const RunParams& p)>;

// One remote kind's tab: the window member that holds it, its writer and
// the label the runner's messages use.
struct Adapter {
    std::string kind;
    std::string member;
    ApplyFn apply;
    std::string label;
};

// The nine remote kinds in the tool layer's order.
const std::vector<Adapter>& ADAPTERS();
// The kind's adapter, or null.
const Adapter* adapter_of(const std::string& kind);

// Appends the "## Remote" section (who started the run, its id) to a
// metadata sidecar; an error of the file system is swallowed: the data is
// already on disk.
void _stamp_metadata(const std::string& md_path, const RunRecord& rec);

}  // namespace remote_runner

class RemoteRunner : public QObject {
    Q_OBJECT
public:
    // Connects to every remote kind's tab the window has; the window must
    // have connected its own handlers first.
    RemoteRunner(RemoteWindow& win, RunRegistry& registry, QObject* parent = nullptr);
    ~RemoteRunner() override;

    // Writes the run into its tab and presses Run; the new record once the
    // tab has started. ToolError when the tab is hidden, the bench cannot
    // start now, another remote run is active, the tab could not be set up
    // or refused to start (no record is left then). Returns as soon as the
    // tab's on_run has returned.
    RunRecordPtr start(const Prepared& prepared, const std::string& client = "remote");
    // Presses Abort on the active remote run; false when there is none.
    bool abort();

    // The run whose start is under way, or the one running (for tests).
    bool pending() const { return _pending.has_value(); }
    bool active() const { return _active.has_value(); }

private:
    struct Run {
        MeasurementTab* tab = nullptr;
        RunRecordPtr rec;
        std::shared_ptr<remote_runner::LogTap> tap;
    };
    void _on_started(MeasurementTab* tab);
    void _on_finished(MeasurementTab* tab);
    // The record's end as the worker tells it, with the tap's files.
    void _finish(const Run& run, std::optional<bool> force_ok = std::nullopt);

    RemoteWindow& win;
    RunRegistry& reg;
    std::optional<Run> _pending;
    std::optional<Run> _active;
    std::shared_ptr<Reporter> _rep;
};

}  // namespace tamso
