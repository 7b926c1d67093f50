// The pulse-sequence file: a CSV of pulses, one header row naming the
// columns by aliases, one pulse per row after it. The reader turns a file
// into sequence items holding only what the file gave, and refuses a file
// that cannot mean one thing with a message naming the row and the column.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/byte_codes.hpp"
#include "core/errors.hpp"
#include "core/index_iterator.hpp"
#include "core/records.hpp"

namespace tamso {

// The reader's failure: a value error whose message is written for the
// operator and names the row and column where there is one.
class SequenceError : public ValueError {
public:
    using ValueError::ValueError;
    // `names_file`: the message names the file itself (as shown_path shows it).
    SequenceError(const std::string& message, bool names_file) : ValueError(message), _names_file(names_file) {}
    const char* type_name() const noexcept override { return "SequenceError"; }
    bool names_file() const noexcept { return _names_file; }

private:
    bool _names_file = false;
};

// One pulse: `v` always; `v2`, `width_ms`, `interval_ms` (numbers) and
// `label` (text) only when the file gave them.
using SequenceItem = Record;

struct SequenceColumn {
    const char* field;
    std::array<const char*, 4> aliases;  // unused slots are null
    bool text;                           // a text cell (label) rather than a number
};

// One pulse row: the same values as the item, each optional one with its
// presence, in a fixed-size row instead of a record (a record a row costs
// several hundred bytes; a loaded file holds up to MAX_ROWS of them for as
// long as it stays loaded, kept packed as SequenceRows).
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

// The rows of a loaded sequence, kept compact for as long as the file stays
// loaded: a word of presence bits and label a row; the amplitude, and each
// of v2, width_ms and interval_ms once some row has one, as a byte a row
// naming one of the column's distinct values while it has at most 256 of
// them (files repeat a few levels and times), else as the value itself; and
// each label's text once where labels repeat (the first distinct ones are
// shared; past those, a label's text is packed after the others). Rows read
// back as SequenceRow values, unchanged (every value bit for bit), in the
// order they came.
class SequenceRows {
public:
    std::size_t size() const { return word_.size(); }
    bool empty() const { return word_.empty(); }
    // Room for n rows, taken as rows are added (a column no row uses takes none).
    void reserve(std::size_t n);
    void push_back(const SequenceRow& row);
    // Gives back the room reserved and not used, once every row is in.
    void shrink_to_fit();
    SequenceRow operator[](std::size_t k) const;
    // Row k's label as kept (empty when it has none), without a copy.
    std::string_view label(std::size_t k) const;
    bool has_interval(std::size_t k) const { return (word_[k] & HAS_INTERVAL) != 0; }

    using const_iterator = IndexIterator<SequenceRows, SequenceRow>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    static constexpr std::uint32_t HAS_V2 = 1u << 31;
    static constexpr std::uint32_t HAS_WIDTH = 1u << 30;
    static constexpr std::uint32_t HAS_INTERVAL = 1u << 29;
    static constexpr std::uint32_t HAS_LABEL = 1u << 28;
    static constexpr std::uint32_t LABEL_ID = HAS_LABEL - 1;
    // How many distinct labels are looked up for sharing.
    static constexpr std::size_t SHARED_LABELS = 256;
    // A number column: no room until some row has one, then a byte a row
    // naming one of its distinct values (by their bits, so that -0.0 and 0.0
    // stay apart and a value reads back exactly as it came), or, once more
    // distinct values come than a byte can name, the value itself a row.
    struct Bits {
        std::uint64_t operator()(double value) const { return std::bit_cast<std::uint64_t>(value); }
    };
    struct Column {
        bool on = false;
        std::vector<std::uint8_t> codes;
        ByteCodes<double, Bits> distinct;
        std::vector<double> values;    // every row's, once the codes gave out
        void reserve(std::size_t n);
        void push_back(double value, std::size_t reserved);
        double operator[](std::size_t k) const { return values.empty() ? distinct[codes[k]] : values[k]; }
    };
    void _add(Column& c, bool has, double value, std::size_t k);
    std::uint32_t _label_id(std::string_view label);
    std::vector<std::uint32_t> word_;  // presence bits | label id
    Column v_, v2_, width_, interval_;
    std::string label_text_;                 // every kept label, one after the other
    std::vector<std::uint32_t> label_ends_;  // where label id k ends in label_text_
    std::unordered_map<std::string, std::uint32_t> shared_;  // the first distinct labels, by text
    std::size_t reserved_ = 0;
};

// The item of a row: its fields in the order of COLUMNS, only those present.
SequenceItem sequence_item(const SequenceRow& row);
// The row of an item. ValueError for an item without v or with a value
// that is not a number (a label that is not text).
SequenceRow sequence_row(const SequenceItem& item);
SequenceRows sequence_rows(const std::vector<SequenceItem>& items);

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
SequenceRows parse_file_rows(const std::string& path);
// A sequence file's path or name as log lines, metadata items and this
// reader's messages show it: as it stands when every character of it
// prints, else quoted with escapes as a cell is quoted, so that a control
// character in a file name never reaches a terminal that shows the text.
std::string shown_path(std::string_view path);

// Parses the whole text of a file. SequenceError on refusal.
std::vector<SequenceItem> parse_sequence(std::string_view text);
// The same, as rows (no record is made on the way, nor the file held as cells).
SequenceRows parse_sequence_rows(std::string_view text);

// Log lines about what was read, using the caller's defaults for what the
// file left out; "nothing loaded" for an empty list.
std::vector<std::string> summarise_rows(const SequenceRows& rows, double default_width_ms,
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
