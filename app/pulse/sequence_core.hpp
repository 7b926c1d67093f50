// Arbitrary pulse trains from a pulse-sequence file, on one or both
// channels, with a read of the read channel after every pulse. Each channel
// has a role (pulse, constant, off); when both are pulsed the skew between
// their two writes is measured and its mean returned.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"
#include "pulse/pulse_core.hpp"
#include "pulse/pulse_sequence_csv.hpp"

namespace tamso {

inline constexpr const char* ROLE_PULSE = "pulse";     // follows the sequence
inline constexpr const char* ROLE_CONST = "constant";  // set once and held
inline constexpr const char* ROLE_OFF = "off";         // neither configured nor turned on

// One step per item: amplitude v; width width_ms/1000 or the default; label
// the item's unless absent or empty, else "p<position>"; interval
// interval_ms/1000 or the default (every step carries one); aux level v2 (0.0
// when absent) when both channels are pulsed. ValueError for an item without
// v, a value that is not a number, or a width or interval that is not a
// usable time.
std::vector<PulseStep> build_steps(const std::vector<SequenceItem>& items, double default_width_s,
                                   double default_interval_s, bool both_pulsed);
std::vector<PulseStep> build_steps(const SequenceRows& rows, double default_width_s,
                                   double default_interval_s, bool both_pulsed);

// The label of the pulse at position n (from 0): the row's own unless it is
// empty, else "p<n>".
std::string sequence_label(const SequenceRow& row, std::size_t n);
// The step of the row at position n, as build_steps makes it, without the
// checks of its times.
PulseStep sequence_step(const SequenceRow& row, std::size_t n, double default_width_s, double default_interval_s,
                        bool both_pulsed);
// build_steps' checks alone: ValueError for the first row whose width or
// interval (its own or the default) is not a usable time.
void check_sequence_times(const SequenceRows& rows, double default_width_s, double default_interval_s);
// The steps of the rows as a list that makes each when asked: it shares the
// rows and holds no step, so a long train costs no second copy of itself.
// The times are not checked (check_sequence_times).
StepList sequence_steps(std::shared_ptr<const SequenceRows> rows, double default_width_s,
                        double default_interval_s, bool both_pulsed);

// Whether any row sets its own interval.
bool sequence_sets_intervals(const SequenceRows& rows);

// Reads read_channel, role ({"1": role, "2": role}), compliance,
// neg_compliance, range, nplc, autozero, other_compliance, other_base_v,
// items, pulse_width, pulse_interval, read_settle, v_read. One point {idx,
// label, v_req, v_mon, i, g} per pulse. Returns (report, mean channel skew in
// s or not-a-number). Raises again a failure of the phase callback; a
// missing reading stops the run (error line, abort).
std::pair<PulseReport, double> run_sequence(RunControlBase& ctl, const ChannelDrivers& drivers,
                                            const RunParams& params, Reporter& rep);
// The same with the pulses given as rows; `items` in the parameters is not
// read. The report's per-pulse record shares the rows.
std::pair<PulseReport, double> run_sequence(RunControlBase& ctl, const ChannelDrivers& drivers,
                                            const RunParams& params,
                                            std::shared_ptr<const SequenceRows> rows, Reporter& rep);

}  // namespace tamso
