// The I-t measurement: one channel held at a fixed bias and sampled against
// time on the absolute tick grid, with an optional gate bias held (never
// read) on the other channel. Headless.
#pragma once

#include <cstdint>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"
#include "framework/tick_core.hpp"

namespace tamso {

// Reads channel, bias, compliance, neg_compliance (optional), range (may be
// empty), nplc, autozero, dt, duration, three_terminal (default false) and,
// with three_terminal, gate_channel, gate_bias, gate_compliance,
// gate_neg_compliance (optional). Returns the tick loop's report; an error
// raised inside a tick is raised again after the loop. Never turns an
// output off.
TickReport run_it(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& params,
                  Reporter& rep);

namespace detail {

// The expected tick count for progress: max(1, round_half_even(duration/dt) + 1)
// for dt > 0, else 1.
std::int64_t expected_ticks(double duration, double dt);

}  // namespace detail

}  // namespace tamso
