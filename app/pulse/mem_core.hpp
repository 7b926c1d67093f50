// The pulsed memristor measurements: LTP/LTD (potentiation then depression
// trains, a read after every pulse, on the drain or the gate) and endurance
// (SET/RESET cycles with a read after each pulse), and the channel set-up
// they share. Timing belongs to the pulse phase engine; outputs are left on
// for the run wrapper to turn off.
#pragma once

#include <memory>
#include <utility>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"
#include "pulse/pulse_core.hpp"

namespace tamso {

// Sets up the drain (channel `channel`) and, with `three_terminal`, the gate
// (`gate_channel`, parked at `gate_base_v`). Every setting the firmware
// refuses while an output is on goes out before the first output is turned
// on. Returns (drain, gate or empty). Retention sets up its channels the
// same way and uses it too.
std::pair<std::shared_ptr<DriverVSMU>, std::shared_ptr<DriverVSMU>> _configure(const ChannelDrivers& drivers,
                                                                                const RunParams& p);

// LTP/LTD: per cycle `pot_count` pulses of `v_set` ("pot") then `dep_count`
// of `v_reset` ("dep"), all cycles one train; one point {phase, idx, n,
// cycle, v_mon, i, g} per pulse. Reads the set-up keys of _configure and
// pulse_target, v_set, v_reset, pulse_width, pot_count, dep_count, cycles
// (default 1), v_read, pulse_interval, read_settle. Raises again a failure of
// the phase callback; a missing reading stops the run (error line, abort).
PulseReport run_ltp(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params, Reporter& rep);

// Endurance: `cycles` x (SET pulse "set", read; RESET pulse "reset", read)
// on the drain; one point {cycle, i_lrs, i_hrs, g_lrs, g_hrs} per cycle.
// Reads the set-up keys and cycles, v_set, set_width, v_reset, reset_width,
// v_read, pulse_interval, read_settle.
PulseReport run_endurance(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params,
                          Reporter& rep);

}  // namespace tamso
