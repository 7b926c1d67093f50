// The instrument's temperature at the start and the end of the current (or
// last) run. The sensor is the processor die: its absolute value is only
// good to a few degrees, but its self-heating is constant, so the change
// over a run is the room's. A moving room drifts the current zero, so the
// run wrapper warns when the change is large and the metadata records both
// ends. One process-wide record; the run wrapper writes it at the start and
// end of a run, the metadata writer reads it after the run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamso::ambient {

inline constexpr double WARN_DELTA_C = 2.0;       // a larger change in magnitude is not stable
inline constexpr double LIVE_WARN_DELTA_C = 4.0;  // threshold of the window's live display

// A metadata section: heading and ordered (key, value text) items.
using Section = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

// Empties both slots.
void reset();
// Stores the start / end temperature in degrees C as it comes (no value allowed).
void note_start(std::optional<double> temp_c);
void note_end(std::optional<double> temp_c);
// The stored values.
std::optional<double> start();
std::optional<double> end();
// end - start, or no value when either is missing.
std::optional<double> delta();
// |delta| > WARN_DELTA_C (exactly 2.0 is stable); false when a slot is empty.
bool is_suspect();
// "⚠ The instrument moved +2.6 °C during this run. ..." when suspect.
std::optional<std::string> warning();
// The "Environment" section; no value when both slots are empty.
std::optional<Section> section();

}  // namespace tamso::ambient
