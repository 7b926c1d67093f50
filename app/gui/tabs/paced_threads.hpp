// The workers of runs that keep a fixed time grid: a pulse train (the
// endurance, LTP/LTD and pulse-sequence runs) or a series of timed ticks
// (the I-t and retention runs). Each keeps what the engine reported about
// its pace and, once after the last point, warns when the grid slipped.
#pragma once

#include <QtGlobal>

#include <optional>

#include "framework/tick_core.hpp"
#include "gui/base/io_thread.hpp"
#include "pulse/pulse_core.hpp"

namespace tamso {

class PulseTrainThread : public MeasurementThread {
    Q_OBJECT
public:
    using MeasurementThread::MeasurementThread;

    // What the pulse train did; set only when the engine returned (none
    // after a failure). Read once the run has ended.
    std::optional<PulseReport> pulse_report;

signals:
    // Once, after a train with late pulses: the requested and the achieved
    // mean interval (s; not a number when not measured) and the number of
    // late pulses.
    void pace_warning(double requested_s, double achieved_s, qint64 late);

protected:
    // Posts pace_warning behind the points already posted when the report
    // counts late pulses; nothing otherwise.
    void _warn_if_pulses_were_late();
};

// A pulse train whose engine returns the train's report alone (the
// endurance and LTP/LTD runs): the report kept, then the pace warning.
class PulseEngineThread : public PulseTrainThread {
    Q_OBJECT
public:
    using Engine = PulseReport (*)(RunControlBase&, const ChannelDrivers&, const RunParams&, Reporter&);

    PulseEngineThread(const ChannelDrivers& drivers, RunParams params, Engine engine);

protected:
    void _run_impl() override;

private:
    Engine _engine;
};

class TickSeriesThread : public MeasurementThread {
    Q_OBJECT
public:
    using MeasurementThread::MeasurementThread;

    // What the engine's tick loop achieved; set only when the engine
    // returned (none after a failure, or when it ended before the ticks
    // began). Read once the run has ended.
    std::optional<TickReport> tick_report;

signals:
    // Once, after the last tick of a run with late ticks: the requested
    // interval, the achieved mean interval and the worst gap, in s.
    void rate_warning(double requested_dt, double achieved_dt, double worst_dt);

protected:
    // Posts rate_warning behind the points already posted when the report
    // counts late ticks (the requested interval is the run's "dt");
    // nothing otherwise.
    void _warn_if_ticks_were_late();
};

}  // namespace tamso
