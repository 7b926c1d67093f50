// The warnings of a tab whose pulses come at a fixed interval: before the
// run, that the interval cannot hold one step; after it, that pulses
// started late. The tabs word alike all but what their run then does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamso::pace_warnings {

// "⚠ Pulse interval … ms cannot hold one step: …" when one step (the
// `pulse_s` pulse, the settle and about `read_s` for the reading, all in s)
// needs more than `interval_s` (equal fits); `what_runs` opens the sentence
// on what the run does then ("The train will run"). None when it fits.
std::optional<std::string> interval_warning(double interval_s, double pulse_s, double settle_s, double read_s,
                                            const std::string& what_runs);
// "⚠ 3 pulse(s) started late. Requested … ms between pulses, achieved …
// mean. " and then `consequence`: the requested and the achieved (not a
// number: not measured, written "n/a") mean interval in s.
std::string late_warning(double requested_s, double achieved_s, std::int64_t late, const std::string& consequence);

}  // namespace tamso::pace_warnings
