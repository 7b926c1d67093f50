// What the remote endpoint needs of the bench window, without Qt.
//
// The endpoint lives in the headless core and serves its clients on its own
// thread; everything that reads or touches the window, its tabs or the remote
// runner must run on the window's thread. The window side implements
// RemoteBench and hands the endpoint a GuiPost that queues a piece of work on
// its own event loop; the endpoint never calls RemoteBench from any other
// thread than the one GuiPost runs work on (or the window's own thread, for
// stop()).
#pragma once

#include <functional>
#include <string>

#include "core/records.hpp"
#include "remote/remote_tools.hpp"

namespace tamso {

class RemoteBench {
public:
    virtual ~RemoteBench() = default;

    // The instrument_status answer: the bench, its instrument and its tabs.
    virtual Record bench_status() = 0;
    // Writes the prepared run into the tab an operator would use, presses its
    // Run and returns the new record. ToolError when the bench cannot or will
    // not start it (tab hidden, bench busy or not connected, another remote
    // run active, the tab's own refusal).
    virtual RunRecordPtr start_run(const Prepared& prepared, const std::string& client) = 0;
    // Presses Abort on the remote run in progress; false when there is none
    // (a run started at the bench is not the remote caller's to stop).
    virtual bool abort_remote_run() = 0;
};

// Queues `work` to run later on the window's thread, never inside the call.
using GuiPost = std::function<void(std::function<void()> work)>;

}  // namespace tamso
