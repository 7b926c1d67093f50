// The metadata items that several tabs write alike about the source and
// sense settings of a run, from the run's record.
#pragma once

#include <optional>
#include <string>

#include "core/records.hpp"
#include "framework/file_io.hpp"

namespace tamso::run_meta {

// The current limit: "±1.000E-03 A", or with a separate negative side
// "+1.000E-03 / −5.000E-04 A (asymmetric)" (from "compliance" and
// "neg_compliance").
std::string compliance_text(const Record& p);
// The sense range in amperes ("1E-03 A"), or "AUTO" when the record has none.
std::string range_text(const Record& p);
// The "Source / Sense" section's items: Compliance, Range, NPLC and ADC
// autozero ("on" or "off"; `autozero_fallback` when the record has no
// "autozero", which it must have when no fallback is given).
MetaItems source_sense_items(const Record& p, std::optional<bool> autozero_fallback);

}  // namespace tamso::run_meta
