// The window's side of the remote endpoint: the bench status it reads, and
// the RemoteBench that the endpoint calls (on the window's thread) to start
// and abort remote runs through the runner.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/records.hpp"
#include "remote/remote_bench.hpp"
#include "remote/remote_tools.hpp"

namespace tamso {

class RemoteRunner;
class RemoteWindow;

// The instrument_status answer, seven keys in order: connected, instrument,
// remote_run, bench_busy, measurements (the remote kinds whose tab is shown,
// in KINDS order), lab_limits and instrument_limits. Changes nothing.
Record bench_status(const RemoteWindow& win, const RunRegistry& reg, const LabLimits& limits);

class RemoteWindowBench : public RemoteBench {
public:
    // `limits` gives the caps in force (the server's).
    RemoteWindowBench(RemoteWindow& win, RemoteRunner& runner, RunRegistry& reg, std::function<LabLimits()> limits);

    Record bench_status() override;
    RunRecordPtr start_run(const Prepared& prepared, const std::string& client) override;
    bool abort_remote_run() override;

private:
    RemoteWindow& _win;
    RemoteRunner& _runner;
    RunRegistry& _reg;
    std::function<LabLimits()> _limits;
};

}  // namespace tamso
