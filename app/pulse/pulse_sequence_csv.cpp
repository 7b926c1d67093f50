/*
 * Turns CSV text into pulse rows, keeps them packed in memory, and converts them to records or
 * summary lines. A file passes through a bounded read, a UTF-8 check and line-end unification
 * before parsing; text handed in directly joins at the parser. Parsing makes two passes: the first
 * notes where non-blank rows begin and counts them, the second splits each kept row again and
 * converts its cells. The packed store writes one word per row plus an entry in each column in
 * use, so one index k serves them all. Record lists are packed into the same store before they are
 * summarised.
 */
#include "pulse/pulse_sequence_csv.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/file_read.hpp"
#include "core/num_text.hpp"

namespace tamso {
namespace {

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above
// U+10FFFF). Returns the description of the first fault, or none.
std::optional<std::string> utf8_fault(std::string_view s) {
    auto hex = [](unsigned char b) {
        static const char* digits = "0123456789abcdef";
        std::string h = "0x";
        h += digits[b >> 4];
        h += digits[b & 15];
        return h;
    };
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The narrowed second byte does the strict part of the check. E0 needs A0 or more,
        // otherwise the form is overlong; ED stops at 9F, so ED A0 80 (U+D800, a surrogate) is
        // refused; F0 needs 90 or more; F4 stops at 8F, which ends the range at U+10FFFF. C0 and
        // C1 could only start overlong forms, so they fall through to the invalid start byte.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return "byte " + hex(b) + " at offset " + std::to_string(i) + ": invalid start byte";
        }
        for (std::size_t k = 1; k < len; ++k) {
            // Checked before the byte is read, so a sequence cut off by the end of the text never
            // indexes past it. The messages give the start byte and its offset, even when a later
            // byte is the bad one.
            if (i + k >= n)
                return "byte " + hex(b) + " at offset " + std::to_string(i) + ": unexpected end of data";
            const auto c = static_cast<unsigned char>(s[i + k]);
            const unsigned char l = k == 1 ? lo : 0x80;
            const unsigned char h = k == 1 ? hi : 0xBF;
            if (c < l || c > h)
                return "byte " + hex(b) + " at offset " + std::to_string(i) +
                       ": invalid continuation byte";
        }
        i += len;
    }
    return std::nullopt;
}

// Line ends as LF: CR LF and a lone CR each become one LF.
std::string unify_line_ends(std::string_view s) {
    std::string out;
    // The result is never longer than the input, since CR LF shrinks to one byte and the rest keep
    // their length; one reservation is enough.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            // Steps over the LF of a CR LF pair, so that "a\r\nb" gives one line end and not two.
            // The bound check covers a CR that is the last byte.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

using Row = std::vector<std::string>;

// True when no cell holds more than whitespace, so a line of bare commas such as ",," counts as
// blank just as an empty line does.
bool is_blank(const Row& row) {
    for (const auto& cell : row)
        if (!strip_ws(cell).empty()) return false;
    return true;
}

// Splits the row of LF-separated CSV text that begins at `at` into `row`
// and returns where the next row begins. A field that begins with a double
// quote runs to the next undoubled quote (commas and line ends inside it
// belong to it); what follows the closing quote up to the next comma or line
// end is appended as it stands; a quote anywhere else is an ordinary
// character.
std::size_t split_row(std::string_view text, std::size_t at, Row& row) {
    // Start is the only state in which a quote opens a quoted field. QuoteInQuoted means a quote
    // was just seen inside one, and the next character decides whether it was half of a doubled
    // quote or the closing one: "a""b" reads as a"b, and "a"b reads as ab.
    enum class St { Start, Plain, Quoted, QuoteInQuoted };
    St st = St::Start;
    row.clear();
    std::string field;
    auto end_field = [&] {
        row.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before the next cell is
        // built in it.
        field.clear();
    };
    for (; at < text.size(); ++at) {
        const char c = text[at];
        switch (st) {
        case St::Start:
            if (c == '"') st = St::Quoted;
            else if (c == ',') end_field();
            else if (c == '\n') { end_field(); return at + 1; }
            else { field += c; st = St::Plain; }
            break;
        case St::Plain:
            if (c == ',') { end_field(); st = St::Start; }
            else if (c == '\n') { end_field(); return at + 1; }
            else field += c;
            break;
        case St::Quoted:
            if (c == '"') st = St::QuoteInQuoted;
            else field += c;
            break;
        case St::QuoteInQuoted:
            if (c == '"') { field += '"'; st = St::Quoted; }
            else if (c == ',') { end_field(); st = St::Start; }
            else if (c == '\n') { end_field(); return at + 1; }
            else { field += c; st = St::Plain; }
            break;
        }
    }
    // Also reached when a quoted field is still open at the end of the text; what was gathered
    // becomes the last cell. Text ending in a comma gets an empty last cell here, so "a," gives
    // two cells.
    end_field();  // the last row, without a line end after it
    return at;
}

// Calls on_row(row, where it begins) for each row of the text, blank rows
// included.
template <class F>
void split_rows(std::string_view text, F&& on_row) {
    Row row;
    // A line end as the last character makes `at` equal to the size, so no extra empty row follows
    // it. The same Row is reused from call to call, so on_row must copy what it wants to keep.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t begins = at;
        at = split_row(text, at, row);
        on_row(row, begins);
    }
}

// The row that begins at `at`.
Row row_at(std::string_view text, std::size_t at) {
    Row row;
    split_row(text, at, row);
    return row;
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// locale plays no part.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::optional<std::string> _field_of(std::string_view name) {
    // Only the header cell is trimmed and lowered, so aliases in COLUMNS must be lower case to
    // match: " Amp " becomes "amp" and gives "v".
    const std::string key = ascii_lower(strip_ws(name));
    for (const auto& col : COLUMNS)
        for (const char* alias : col.aliases)
            if (alias && key == alias) return std::string(col.field);
    return std::nullopt;
}

std::optional<double> _number(std::string_view text, long row_no, const std::string& column) {
    const std::string stripped = strip_ws(text);
    // A blank cell means the value was not given, which differs from a cell that cannot be read;
    // the caller then leaves the field unset.
    if (stripped.empty()) return std::nullopt;
    // A number too large for a double reads as an infinity; only the words
    // inf and infinity (the only texts of the grammar with an "n") may give one.
    if (auto v = parse_number(stripped); v && (!std::isinf(*v) || stripped.find_first_of("nN") != std::string::npos))
        return v;
    throw SequenceError("row " + std::to_string(row_no) + ", column '" + column + "': " +
                        excerpt(text) + " is not a number");
}

std::string shown_path(std::string_view path) {
    // Walks the path one character at a time and switches to the quoted form for the whole path at
    // the first one that does not decode or print.
    for (std::size_t pos = 0; pos < path.size();) {
        const detail::Decoded d = detail::decode_at(path, pos);
        if (!d.ok || !detail::is_printable(d.cp)) return repr_string(path);
        pos += d.len;
    }
    return std::string(path);
}

SequenceRows parse_sequence_rows(std::string_view raw) {
    // Callers hand decoded text; text that is not UTF-8 cannot be quoted in
    // a message, so it is refused before anything else.
    if (auto fault = utf8_fault(raw)) throw SequenceError("the text is not UTF-8 (" + *fault + ")");
    // Text read from a file has LF line ends already: no second copy of it.
    std::string unified;
    // Without a CR, `unified` stays empty and the view below refers to the caller's text. With one
    // it holds at least one character, so testing it for emptiness tells the two cases apart.
    if (raw.find('\r') != std::string_view::npos) unified = unify_line_ends(raw);
    const std::string_view text = unified.empty() ? raw : std::string_view(unified);

    // Where the header and at most MAX_ROWS pulse rows begin; beyond that
    // only count, so that an oversized file is refused unread. A row is
    // split again when it is read: the file is never held as cells.
    std::vector<std::size_t> rows;
    // One more than MAX_ROWS because the header takes the first place. Once the count check
    // further down has passed, `rows` holds the start of every non-blank row.
    std::size_t kept_limit = MAX_ROWS + 1;
    std::size_t non_blank = 0;
    // The offsets, not the cells, are kept, so `text` must stay unchanged until the second pass
    // has split these rows again.
    split_rows(text, [&](const Row& row, std::size_t begins) {
        if (is_blank(row)) return;
        ++non_blank;
        if (rows.size() < kept_limit) rows.push_back(begins);
    });

    if (non_blank == 0) throw SequenceError("the file is empty");

    // The header is the first non-blank row, wherever it stands; blank lines before it are
    // skipped.
    const Row header = row_at(text, rows.front());
    std::vector<std::optional<std::string>> fields;
    std::vector<std::string> names;
    bool has_v = false;
    for (const auto& cell : header) {
        // `fields` and `names` stay the same length as the header, so index c means the same
        // column in both and in the data rows. A column with an unknown name keeps an empty entry
        // and is ignored later.
        fields.push_back(_field_of(cell));
        names.push_back(strip_ws(cell));
        if (fields.back() && *fields.back() == "v") has_v = true;
    }
    if (!has_v) {
        std::string expected;
        for (const char* alias : COLUMNS[0].aliases) {
            if (!alias) continue;
            if (!expected.empty()) expected += " or ";
            expected += alias;
        }
        // The header is known not to be blank, so at least one name ends up in this list.
        std::string found;
        for (const auto& name : names) {
            if (name.empty()) continue;
            if (!found.empty()) found += ", ";
            found += excerpt(name);
        }
        throw SequenceError("no amplitude column. Expected one named " + expected +
                            "; the file has " + found);
    }

    // The header is one of the non-blank rows. With 20001 of them there are 20000 pulses, which is
    // still accepted; 20002 is refused.
    const std::size_t pulses = non_blank - 1;
    if (pulses == 0) throw SequenceError("the file has a header but no pulses");
    if (pulses > MAX_ROWS)
        throw SequenceError(std::to_string(pulses) + " rows is more than this tab will run (" +
                            std::to_string(MAX_ROWS) + "). Split the file.");

    SequenceRows out;
    out.reserve(pulses);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const Row row = row_at(text, rows[r]);
        // Numbers count non-blank rows with the header as row 1, so the first pulse is row 2 and
        // blank lines do not advance the number.
        const long row_no = static_cast<long>(r) + 1;
        SequenceRow pulse;
        bool has_v = false;
        // Stops at the shorter of header and row: cells beyond the header are ignored, and columns
        // a short row does not reach count as not given.
        for (std::size_t c = 0; c < fields.size() && c < row.size(); ++c) {
            if (!fields[c]) continue;
            const std::string& field = *fields[c];
            if (field == "label") {
                pulse.label = strip_ws(row[c]);
                // A label cell counts as present even when blank, with empty text, whereas a blank
                // number cell leaves its field unset. So a blank number cell in a later duplicate
                // column does not erase the earlier value, but a blank label does.
                pulse.has_label = true;
            } else if (auto v = _number(row[c], row_no, names[c])) {
                // A later column of the same field wins, as a later key would.
                if (field == "v") {
                    pulse.v = *v;
                    has_v = true;
                } else if (field == "v2") {
                    pulse.v2 = *v;
                    pulse.has_v2 = true;
                } else if (field == "width_ms") {
                    pulse.width_ms = *v;
                    pulse.has_width = true;
                } else {
                    pulse.interval_ms = *v;
                    pulse.has_interval = true;
                }
            }
        }
        // The header check proves only that an amplitude column exists; this one catches a row
        // whose amplitude cell is blank or absent.
        if (!has_v) throw SequenceError("row " + std::to_string(row_no) + ": no amplitude");
        out.push_back(std::move(pulse));
    }
    out.shrink_to_fit();
    return out;
}

std::vector<SequenceItem> parse_sequence(std::string_view text) {
    const SequenceRows rows = parse_sequence_rows(text);
    std::vector<SequenceItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) items.push_back(sequence_item(row));
    return items;
}

// Reserves only the form in use: bytes while the column is coded, doubles once it has switched.
void SequenceRows::Column::reserve(std::size_t n) {
    if (values.empty())
        codes.reserve(n);
    else
        values.reserve(n);
}

void SequenceRows::Column::push_back(double value, std::size_t reserved) {
    // A non-empty `values` is the mark that the column has switched to plain doubles. The switch
    // is one way, and it ends by storing at least the new value, so the mark holds from then on.
    if (!values.empty()) {
        values.push_back(value);
        return;
    }
    if (const auto code = distinct.code(value)) {
        codes.push_back(*code);
        return;
    }
    // Too many levels to name by a byte: every row's value from now on.
    values.reserve(std::max(reserved, codes.size() + 1));
    // Rows stored so far are decoded in order before the codes and their table are dropped; the
    // table must outlive this loop. For example, with 256 distinct values held, a row bringing a
    // 257th moves all earlier rows over and is then appended itself.
    for (const std::uint8_t c : codes) values.push_back(distinct[c]);
    values.push_back(value);
    // Swapping with an empty vector releases the memory, which clear() would not promise.
    std::vector<std::uint8_t>().swap(codes);
    distinct = {};
}

void SequenceRows::reserve(std::size_t n) {
    // Remembered for columns not in use yet: _add reserves this much when the first row with a
    // value turns one on.
    reserved_ = n;
    word_.reserve(n);
    for (Column* c : {&v_, &v2_, &width_, &interval_})
        if (c->on) c->reserve(n);
}

void SequenceRows::shrink_to_fit() {
    word_.shrink_to_fit();
    for (Column* c : {&v_, &v2_, &width_, &interval_}) {
        c->codes.shrink_to_fit();
        c->distinct.shrink_to_fit();
        c->values.shrink_to_fit();
    }
    label_text_.shrink_to_fit();
    label_ends_.shrink_to_fit();
    // The reservation has been given back, so a column turned on after this sizes itself by the
    // rows present.
    reserved_ = 0;
}

void SequenceRows::_add(Column& c, bool has, double value, std::size_t k) {
    // Rows before the first one with a value get 0.0 as filler, to keep one entry per row. If the
    // first width comes at k = 3, three fillers go in before it, and width_[3] is that width. The
    // fillers are not mistaken for data, because readers test the presence bit in the word first.
    if (has && !c.on) {
        c.on = true;
        c.reserve(std::max(reserved_, k + 1));
        for (std::size_t j = 0; j < k; ++j) c.push_back(0.0, reserved_);
    }
    if (c.on) c.push_back(has ? value : 0.0, reserved_);
}

std::uint32_t SequenceRows::_label_id(std::string_view label) {
    if (auto it = shared_.find(std::string(label)); it != shared_.end()) return it->second;
    // Both limits protect the packing: an id must fit in the bits below HAS_LABEL, and the end
    // offsets are 32-bit. Checked before anything is appended, so a refusal leaves the labels as
    // they were.
    if (label_ends_.size() >= LABEL_ID || label_text_.size() + label.size() > UINT32_MAX)
        throw ValueError("too many labels in one sequence");
    const auto id = static_cast<std::uint32_t>(label_ends_.size());
    label_text_.append(label);
    label_ends_.push_back(static_cast<std::uint32_t>(label_text_.size()));
    // Only labels entered here are found again. Once the map is full, a repeated label outside it
    // gets a new id and another copy of its text; it still reads back the same.
    if (shared_.size() < SHARED_LABELS) shared_.emplace(std::string(label), id);
    return id;
}

void SequenceRows::push_back(const SequenceRow& row) {
    const std::size_t k = word_.size();
    // HAS_LABEL is needed beside the id because the first label has id 0, which would otherwise
    // look like no label. This also runs before any column changes, so a refused label leaves no
    // half-added row.
    std::uint32_t word = row.has_label ? HAS_LABEL | _label_id(row.label) : 0;
    if (row.has_v2) word |= HAS_V2;
    if (row.has_width) word |= HAS_WIDTH;
    if (row.has_interval) word |= HAS_INTERVAL;
    _add(v2_, row.has_v2, row.v2, k);
    _add(width_, row.has_width, row.width_ms, k);
    _add(interval_, row.has_interval, row.interval_ms, k);
    _add(v_, true, row.v, k);
    // Added last, since size() is taken from word_ and k above must be the number of rows before
    // this one.
    word_.push_back(word);
}

std::string_view SequenceRows::label(std::size_t k) const {
    const std::uint32_t word = word_[k];
    if (!(word & HAS_LABEL)) return {};
    const std::uint32_t id = word & LABEL_ID;
    // A label starts where the one before it ends. With "a" and "bc" kept, the text is "abc" and
    // the ends are 1 and 3, so id 1 covers offsets 1 up to 3. The view returned points into
    // label_text_, so adding a row may invalidate it.
    const std::uint32_t begins = id == 0 ? 0 : label_ends_[id - 1];
    return std::string_view(label_text_).substr(begins, label_ends_[id] - begins);
}

SequenceRow SequenceRows::operator[](std::size_t k) const {
    const std::uint32_t word = word_[k];
    SequenceRow row;
    row.v = v_[k];
    // The column is read only when the bit is set; a column no row has used is empty and must not
    // be indexed. The amplitude needs no such test, as push_back stores it for every row.
    if ((row.has_v2 = (word & HAS_V2) != 0)) row.v2 = v2_[k];
    if ((row.has_width = (word & HAS_WIDTH) != 0)) row.width_ms = width_[k];
    if ((row.has_interval = (word & HAS_INTERVAL) != 0)) row.interval_ms = interval_[k];
    if ((row.has_label = (word & HAS_LABEL) != 0)) row.label = label(k);
    return row;
}

SequenceItem sequence_item(const SequenceRow& row) {
    // Fields in a fixed order, whatever the order of the columns.
    SequenceItem item = SequenceItem::object();
    item["v"] = row.v;
    if (row.has_v2) item["v2"] = row.v2;
    if (row.has_width) item["width_ms"] = row.width_ms;
    if (row.has_interval) item["interval_ms"] = row.interval_ms;
    if (row.has_label) item["label"] = row.label;
    return item;
}

SequenceRow sequence_row(const SequenceItem& item) {
    SequenceRow row;
    row.v = get_double(item, "v");
    // Each assignment inside a condition sets the presence flag and tests it at once; a field the
    // item lacks keeps the row's default 0.0 or empty text.
    if ((row.has_v2 = has_value(item, "v2"))) row.v2 = get_double(item, "v2");
    if ((row.has_width = has_value(item, "width_ms"))) row.width_ms = get_double(item, "width_ms");
    if ((row.has_interval = has_value(item, "interval_ms"))) row.interval_ms = get_double(item, "interval_ms");
    if ((row.has_label = has_value(item, "label"))) row.label = get_string(item, "label");
    return row;
}

SequenceRows sequence_rows(const std::vector<SequenceItem>& items) {
    SequenceRows rows;
    rows.reserve(items.size());
    for (const auto& item : items) rows.push_back(sequence_row(item));
    return rows;
}

namespace detail {

std::string decode_sequence_bytes(std::string_view bytes, const std::string& path) {
    // Dropped before the check and the parse, because the mark would otherwise stick to the first
    // header name and keep it from matching an alias. Offsets in a fault message therefore count
    // from after the mark.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (auto fault = utf8_fault(bytes))
        throw SequenceError(shown_path(path) + " is not UTF-8 text (" + *fault + "). Save it as CSV UTF-8.", true);
    return unify_line_ends(bytes);
}

}  // namespace detail

SequenceRows parse_file_rows(const std::string& path) {
    const BoundedRead r = read_bounded(path, MAX_FILE_BYTES);
    // These refusals are flagged as naming the file. Those raised by parse_sequence_rows are not,
    // as it sees only text.
    if (r.error) throw SequenceError("cannot read " + shown_path(path) + ": " + std::strerror(r.error), true);
    if (r.too_large)
        throw SequenceError(
            shown_path(path) + " is larger than " + std::to_string(MAX_FILE_BYTES) + " bytes; refusing to read it", true);
    return parse_sequence_rows(detail::decode_sequence_bytes(r.bytes, path));
}

std::vector<SequenceItem> parse_file(const std::string& path) {
    std::vector<SequenceItem> items;
    for (const auto& row : parse_file_rows(path)) items.push_back(sequence_item(row));
    return items;
}

std::vector<std::string> summarise(const std::vector<SequenceItem>& items, double default_width_ms,
                                   double default_interval_ms, double floor_ms) {
    return summarise_rows(sequence_rows(items), default_width_ms, default_interval_ms, floor_ms);
}

std::vector<std::string> summarise_rows(const SequenceRows& items, double default_width_ms,
                                   double default_interval_ms, double floor_ms) {
    if (items.empty()) return {"nothing loaded"};

    struct Range {
        bool any = false;
        double lo = 0, hi = 0;
        // The first value sets both ends, so the initial zeros never widen a range: -2 and -1 give
        // -2 to -1.
        void add(double x) {
            if (!any) {
                lo = hi = x;
                any = true;
                return;
            }
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
    };
    Range v, w, iv, v2;
    double total_ms = 0.0;
    std::size_t below = 0, with_v2 = 0;
    for (const auto& item : items) {
        v.add(item.v);
        const double width = item.has_width ? item.width_ms : default_width_ms;
        const double interval = item.has_interval ? item.interval_ms : default_interval_ms;
        w.add(width);
        iv.add(interval);
        // The total is the sum of intervals alone; widths are not added. Three pulses at 500 ms
        // give 1500 ms, shown as 1.5 s.
        total_ms += interval;
        // Strictly below, so a width equal to the floor is not counted. Defaulted widths are
        // counted like those from the file.
        if (width < floor_ms) ++below;
        if (item.has_v2) {
            v2.add(item.v2);
            ++with_v2;
        }
    }
    std::vector<std::string> lines;
    lines.push_back(std::to_string(items.size()) + " pulses, amplitude " + fmt_plus_g(v.lo) + " to " +
                    fmt_plus_g(v.hi) + " V");
    lines.push_back("width " + fmt_g(w.lo) + " to " + fmt_g(w.hi) + " ms, interval " + fmt_g(iv.lo) +
                    " to " + fmt_g(iv.hi) + " ms");
    lines.push_back("total run about " + fmt_fixed(total_ms / 1000, 1) + " s");
    // With no second-channel value, v2 still holds its initial zeros, so the line is left out.
    if (with_v2)
        lines.push_back("second channel supplied for " + std::to_string(with_v2) + " of " +
                        std::to_string(items.size()) + " pulses, " + fmt_plus_g(v2.lo) + " to " +
                        fmt_plus_g(v2.hi) + " V");
    if (below)
        lines.push_back(std::to_string(below) + " pulse(s) below the " + fmt_g(floor_ms) +
                        " ms host floor — they will come out wider than asked");
    return lines;
}

}  // namespace tamso
