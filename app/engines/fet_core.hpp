// The field-effect-transistor characteristics on two channels: the output
// family (drain swept, gate stepped) and the transfer family (gate swept,
// drain stepped), both channels read and watched at every point. Headless.
#pragma once

#include <memory>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"

namespace tamso {

// Ids-Vds curves, one per gate voltage of `vgs_list`. Reads drain_channel,
// gate_channel, drain_compliance, drain_neg_compliance (optional),
// gate_compliance, gate_neg_compliance (optional), range (may be empty),
// nplc, autozero, sweep_type, vds_start, vds_stop, vds_step, vgs_list,
// wait_ms, settle_ms (default 0). Returns the tracker it fed (`follow`, or a
// new one). Never turns an output off.
std::shared_ptr<FollowTracker> run_fet_output(RunControlBase& ctl, const ChannelDrivers& drivers,
                                              const RunParams& params, Reporter& rep,
                                              std::shared_ptr<FollowTracker> follow = nullptr);

// Ids-Vgs curves, one per drain voltage of `vds_list`. Reads the same set-up
// keys, and vgs_start, vgs_stop, vgs_step, vds_list instead of the output
// family's sweep keys.
std::shared_ptr<FollowTracker> run_fet_transfer(RunControlBase& ctl, const ChannelDrivers& drivers,
                                                const RunParams& params, Reporter& rep,
                                                std::shared_ptr<FollowTracker> follow = nullptr);

namespace detail {

// Both channels from any state to: error queue emptied (what it held is one
// information line), compliance, range and NPLC per channel (drain first),
// one autozero command through the gate, both at 0 V, both outputs on, one
// discarded reading of each.
void _configure(RunControlBase& ctl, const DriverPtr& drain, const DriverPtr& gate,
                const RunParams& p, Reporter& rep);

// What the firmware queued during the run, as one error line.
void _report_sweep_errors(const DriverPtr& drain, Reporter& rep);

}  // namespace detail

}  // namespace tamso
