// The pulse-sequence file: a CSV of pulses, one header row naming the
// columns by aliases, one pulse per row after it. The reader turns a file
// into sequence items holding only what the file gave, and refuses a file
// that cannot mean one thing with a message naming the row and the column.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace tamso {

// The reader's failure: a value error whose message is written for the
// operator and names the row and column where there is one.
class SequenceError : public ValueError {
public:
    using ValueError::ValueError;
    const char* type_name() const noexcept override { return "SequenceError"; }
};

// One pulse: `v` always; `v2`, `width_ms`, `interval_ms` (numbers) and
// `label` (text) only when the file gave them.
using SequenceItem = Record;

struct SequenceColumn {
    const char* field;
    std::array<const char*, 4> aliases;  // unused slots are null
    bool text;                           // a text cell (label) rather than a number
};

// One pulse row as the tab keeps it: the same values as the item, each
// optional one with its presence, in a fixed-size row instead of a record
// (a record a row costs several hundred bytes; a loaded file holds up to
// MAX_ROWS of them for as long as it stays loaded).
struct SequenceRow {
    double v = 0.0;
    double v2 = 0.0;
    double width_ms = 0.0;
    double interval_ms = 0.0;
    std::string label;
    bool has_v2 = false;
    bool has_width = false;
    bool has_interval = false;
    bool has_label = false;
};

// The item of a row: its fields in the order of COLUMNS, only those present.
SequenceItem sequence_item(const SequenceRow& row);
// The row of an item. ValueError for an item without v or with a value
// that is not a number (a label that is not text).
SequenceRow sequence_row(const SequenceItem& item);
std::vector<SequenceRow> sequence_rows(const std::vector<SequenceItem>& items);

// The alias table, in order; the aliases of `v` show in a refusal message.
inline constexpr std::array<SequenceColumn, 5> COLUMNS{{
    {"v", {"v", "v1", "amplitude", "amp"}, false},
    {"v2", {"v2", "amplitude2", "aux", nullptr}, false},
    {"width_ms", {"width_ms", "width", "w_ms", nullptr}, false},
    {"interval_ms", {"interval_ms", "interval", "gap_ms", nullptr}, false},
    {"label", {"label", "tag", "name", nullptr}, true},
}};

// At most this many pulse rows (rows after the header) are read.
inline constexpr std::size_t MAX_ROWS = 20000;
// A file larger than this is refused unread: 20000 rows of pulses take well
// under a megabyte, and /dev/zero would otherwise be read until memory runs out.
inline constexpr std::size_t MAX_FILE_BYTES = 4 * 1024 * 1024;

// Reads the file as strict UTF-8 (one leading byte-order mark skipped, CR LF
// and lone CR read as line ends) and parses it. SequenceError when it cannot
// be read, is larger than MAX_FILE_BYTES, is not UTF-8, or is refused.
std::vector<SequenceItem> parse_file(const std::string& path);
// The same, as rows.
std::vector<SequenceRow> parse_file_rows(const std::string& path);
// A sequence file's path or name as log lines, metadata items and this
// reader's messages show it: as it stands when every character of it
// prints, else quoted with escapes as a cell is quoted, so that a control
// character in a file name never reaches a terminal that shows the text.
std::string shown_path(std::string_view path);

// Parses the whole text of a file. SequenceError on refusal.
std::vector<SequenceItem> parse_sequence(std::string_view text);
// The same, as rows (no record is made on the way).
std::vector<SequenceRow> parse_sequence_rows(std::string_view text);

// Log lines about what was read, using the caller's defaults for what the
// file left out; "nothing loaded" for an empty list.
std::vector<std::string> summarise_rows(const std::vector<SequenceRow>& rows, double default_width_ms,
                                   double default_interval_ms, double floor_ms);
std::vector<std::string> summarise(const std::vector<SequenceItem>& items, double default_width_ms,
                                   double default_interval_ms, double floor_ms);

// The field a header cell names, or none.
std::optional<std::string> _field_of(std::string_view name);
// A number cell: none for a blank cell; SequenceError when it holds no
// number, or one past the range of a double.
std::optional<double> _number(std::string_view text, long row_no, const std::string& column);

namespace detail {
// The file's bytes as text: strict UTF-8 check, one leading byte-order mark
// dropped, CR LF and lone CR read as LF. SequenceError naming `path` when the
// bytes are not UTF-8.
std::string decode_sequence_bytes(std::string_view bytes, const std::string& path);
}  // namespace detail

}  // namespace tamso
