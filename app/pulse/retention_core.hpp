// Retention: one measured program pulse on a channel, then the read state
// sampled on the tick grid for a requested duration; on a three-terminal
// device a gate bias held from before the pulse to the last sample.
#pragma once

#include <optional>
#include <utility>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"
#include "framework/tick_core.hpp"
#include "pulse/pulse_core.hpp"

namespace tamso {

// Reads channel, three_terminal, gate_channel, gate_base_v, compliance,
// neg_compliance, range, nplc, autozero, gate_compliance,
// gate_neg_compliance, v_prog, prog_width, dt, duration, v_read. One point
// {idx, t, v_mon, i, g} per tick. Returns (program pulse report, sampling
// report, empty when the run was aborted during the pulse). Raises again a
// failure of either callback; a missing reading stops the run (error line,
// abort). ValueError for timing values that are not finite or absurd.
std::pair<PulseReport, std::optional<TickReport>> run_retention(RunControlBase& ctl, const ChannelDrivers& drivers,
                                                                const RunParams& params, Reporter& rep);

}  // namespace tamso
