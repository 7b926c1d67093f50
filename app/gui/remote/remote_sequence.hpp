// The remote sequence file: a remote pulse-sequence run's items written as
// a pulse-sequence CSV that the Pulse sequence tab loads like any other, so
// the bench keeps the exact input beside the data it produced.
//
// Headless (no Qt), so the round trip through the sequence reader can be
// fuzzed on its own.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace tamso::remote_runner {

// The file's columns, in order; each the first alias the reader knows it by.
inline constexpr std::array<const char*, 5> SEQUENCE_COLUMNS{"v", "v2", "width_ms", "interval_ms", "label"};

// The file's text: a header of "v" and each other column some item has,
// then one record per item (a key the item lacks: an empty field); numbers
// in the number form (10.0, 1e-05), labels as given; UTF-8, no byte-order
// mark, CR LF after every record, quotes only where a field needs them.
std::string sequence_csv_text(const std::vector<Record>& items);

// Makes `directory` (with its parents) and writes the text into a new file
// "remote_sequence_<YYYYmmdd_HHMMSS>.csv" there, created exclusively: a name
// already taken (a sequence written in the same second) moves the stem on
// to _2, _3, ... The path written; Error when it cannot be written.
std::string write_sequence(const std::string& directory, const std::vector<Record>& items);

}  // namespace tamso::remote_runner
