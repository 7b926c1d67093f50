// The synaptic EPSC/PPF measurement: a bias held on a two- or three-terminal
// device and, for every delay of a delay sweep, one current trace on the
// tick grid with one terminal pulsed, scored into A1, A2 and the PPF index.
// The time line and the score come from the functions the caller hands in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"
#include "framework/tick_core.hpp"
#include "pulse/epsc_score.hpp"

namespace tamso {

// The result of one delay: idx, delay (s), a1, a2 (A; null when not
// measurable), index (null when it cannot be formed), then the trace's tick
// timing late, n, achieved_s and summary. Keys in that order.
using DelayScore = Record;

// The four time-line and scoring functions the engine uses, by name.
struct EpscFunctions {
    std::function<std::vector<double>(double start, std::int64_t n_pulses, double width, double delay)>
        build_pulse_times;
    std::function<bool(double t, const std::vector<double>& onsets, double width)> is_pulse_rightnow;
    std::function<PpfScore(const std::vector<double>& times, const std::vector<double>& currents,
                           const std::vector<double>& onsets, double width, double baseline_end_s)>
        ppf_from_trace;
    std::function<double(const RunParams& p)> pulse_base;
};

// The standard functions of epsc_score, for the callers to hand in.
EpscFunctions epsc_functions();

// Called once per delay before its trace: (idx, delay, onsets, expected ticks).
using EpscStarted = std::function<void(std::int64_t idx, double delay, std::vector<double> onsets, std::int64_t n_ticks)>;
// Called once per delay after its trace.
using EpscFinished = std::function<void(const DelayScore& score)>;

struct EpscRoles {
    std::shared_ptr<DriverVSMU> d_read;   // the channel whose current is recorded
    std::shared_ptr<DriverVSMU> d_gate;   // three-terminal only
    std::shared_ptr<DriverVSMU> d_pulse;  // the very same object as d_gate or d_read
};

// The roles from read_ch, three_terminal, gate_ch and pulse_on ("gate"
// exactly pulses the gate). ValueError when a role's channel has no driver.
EpscRoles resolve_drivers(const ChannelDrivers& drivers, const RunParams& p);

// Every channel the run touches, each once (by identity): [read] or [read, gate].
std::vector<std::shared_ptr<DriverVSMU>> active_drivers(const std::shared_ptr<DriverVSMU>& d_read,
                                                        const std::shared_ptr<DriverVSMU>& d_gate,
                                                        const std::shared_ptr<DriverVSMU>& d_pulse);

// Configures every active channel (compliance, range, NPLC, autozero), biases
// and turns on the gate (three-terminal) and then the read channel, reports
// "Settling...", primes, soaks the read channel and holds `wait` seconds.
void setup_outputs(RunControlBase& ctl, const std::shared_ptr<DriverVSMU>& d_read,
                   const std::shared_ptr<DriverVSMU>& d_gate, const std::shared_ptr<DriverVSMU>& d_pulse,
                   const RunParams& p, Reporter& rep);

// Runs the measurement: set-up, then one trace per delay of `delays` with
// points {dt, t, level, i}, each trace scored and handed to on_finished.
// Reads read_ch, three_terminal, gate_ch, pulse_on, compliance,
// neg_compliance, range, nplc, autozero, v_read, v_gate, wait, delays,
// start, n_pulses, width, amp, step, duration. A failed write or read, or a
// missing reading, ends the sweep after that delay is reported and aborts the
// run; a failure of the tick step outside its write and read is raised again
// once that delay is reported. ValueError for timing values that are not
// finite or absurd.
void run_epsc_ppf(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params, Reporter& rep,
                  const EpscStarted& on_started, const EpscFinished& on_finished, const EpscFunctions& fns);

// The ticks one trace takes when none is late: every slot of the grid from
// 0 up to and including `duration_s`, at least one. ValueError when the step
// is too small for the duration to be counted.
std::int64_t epsc_ticks_per_trace(double duration_s, double step_s);

}  // namespace tamso
