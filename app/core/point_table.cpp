// The compact point table.
#include "core/point_table.hpp"

#include <bit>
#include <limits>

#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

// Files each point as one row across per-key columns and rebuilds points, cells or JSON text from
// them on request. append() maps a record's keys to columns, adds columns for new keys, then
// writes a cell in every column. Texts, nested values and records whose key order does not fit go
// into side arrays that cells refer to by index. An unfitting record is marked in column 0, so the
// row readers ask whole() before trusting the columns. The appending thread raises the row count
// last, with a release store; readers must take their row numbers from below that count.
PointTable::PointTable() = default;
PointTable::~PointTable() = default;

// Returns the new column's number, the next free one. Cells are stored relative to first_row, so a
// key that first appears at row 1000 takes no storage for the rows before it.
std::size_t PointTable::add_column(const std::string& name, std::size_t row) {
    const std::size_t c = ncols_.load(std::memory_order_relaxed);
    Column& col = cols_.slot(c);
    col.name = name;
    col.json_name = write_json(Record(name));
    col.first_row = row;
    // Whatever throws does so before the column is known.
    if (writer_cols_.size() == writer_cols_.capacity()) writer_cols_.reserve(2 * c + 8);
    // The last step that can throw: the push_back below already has its room. On failure ncols_ is
    // unchanged and the same slot is filled again next time.
    col_of_.emplace(name, c);
    writer_cols_.push_back(&col);
    // Pairs with the acquire load in key_count(): a reader that sees the new count also sees the
    // column's names and first_row.
    ncols_.store(c + 1, std::memory_order_release);
    return c;
}

// Gives equal texts one number, counted from 0: "a", "b", "a" yield 0, 1, 0.
std::uint64_t PointTable::intern(const std::string& text) {
    auto [it, fresh] = text_id_.try_emplace(text, ntexts_);
    if (fresh) {
        try {
            texts_.slot(ntexts_) = text;
        } catch (...) {
            // Without this the text would stay mapped to a number whose slot was never filled, and
            // the next new text would get the same number.
            text_id_.erase(it);
            throw;
        }
        ++ntexts_;
    }
    return it->second;
}

// Needs row >= c.first_row, or the subtraction wraps round.
void PointTable::put(Column& c, std::size_t row, Kind kind, std::uint64_t bits) {
    const std::size_t i = row - c.first_row;
    c.kinds.slot(i) = kind;
    // Relies on the order of Kind: those from INT on carry a payload, the earlier ones say
    // everything by themselves.
    if (kind >= INT) c.bits.slot(i) = bits;
}

void PointTable::append(const PointRecord& pt) {
    if (!pt.is_object()) throw ValueError("a point must be a record of named values");
    const std::size_t row = rows_.load(std::memory_order_relaxed);
    const std::size_t known = ncols_.load(std::memory_order_relaxed);

    // Each key's column; new keys get the next free ones, in their order. The
    // row fits the columns when its columns rise strictly: then reading the
    // present cells in column order gives its keys back in its own order.
    std::vector<std::size_t>& at = scratch_;
    at.clear();
    std::size_t fresh = known;
    bool ordered = true;
    std::size_t guess = 0;
    for (auto it = pt.begin(); it != pt.end(); ++it) {
        const std::string& key = it.key();
        std::size_t c;
        // Points usually repeat the same keys in the same order, so the column after the last
        // match is tried before the hash lookup.
        if (guess < known && writer_cols_[guess]->name == key) {
            c = guess;
        } else if (auto f = col_of_.find(key); f != col_of_.end()) {
            c = f->second;
        } else {
            c = fresh++;
        }
        // With columns a, b, c, a record with keys c, a gives 2, 0 and does not fit. A new key
        // placed before a known one does not fit either, as its column number is higher.
        if (!at.empty() && c <= at.back()) ordered = false;
        at.push_back(c);
        guess = c + 1;
    }
    std::size_t j = 0;
    // add_column() hands out numbers from known upwards in this same order, so they agree with
    // those already noted in `at`.
    for (auto it = pt.begin(); it != pt.end(); ++it, ++j)
        if (at[j] >= known) add_column(it.key(), row);
    const std::size_t total = ncols_.load(std::memory_order_relaxed);

    if (!ordered) {
        // Kept whole; its new keys still join the key list.
        others_.slot(nothers_) = pt;
        // Column 0 exists here, since a record out of order has at least two keys. Its cell holds
        // the record's index in others_.
        put(*writer_cols_[0], row, WHOLE, nothers_++);
        for (std::size_t c = 1; c < total; ++c) put(*writer_cols_[c], row, ABSENT, 0);
        rows_.store(row + 1, std::memory_order_release);
        return;
    }
    j = 0;
    auto it = pt.begin();
    for (std::size_t c = 0; c < total; ++c) {
        Column& col = *writer_cols_[c];
        // `at` rises strictly, so one pass pairs it with the columns: for `at` = 0, 2 and four
        // columns, 1 and 3 become absent. The absent mark must be written, because fresh chunks of
        // kinds are not initialised.
        if (j == at.size() || at[j] != c) {
            put(col, row, ABSENT, 0);
            continue;
        }
        const Record& v = it.value();
        using T = Record::value_t;
        switch (v.type()) {
            case T::null: put(col, row, NUL, 0); break;
            case T::boolean: put(col, row, v.get<bool>() ? TRUE_ : FALSE_, 0); break;
            case T::number_integer:
                // The cast keeps the bits: -1 is stored as 2^64 - 1 and value_of() casts it back
                // to -1.
                put(col, row, INT, static_cast<std::uint64_t>(v.get<std::int64_t>()));
                break;
            case T::number_unsigned: put(col, row, UINT, v.get<std::uint64_t>()); break;
            case T::number_float: put(col, row, REAL, std::bit_cast<std::uint64_t>(v.get<double>())); break;
            case T::string: put(col, row, TEXT, intern(v.get_ref<const std::string&>())); break;
            default:
                others_.slot(nothers_) = v;
                put(col, row, OTHER, nothers_++);
                break;
        }
        ++j;
        ++it;
    }
    // Makes the row visible with all its cells, texts and side records. If something throws
    // earlier, the count stays and the next append writes over the same row.
    rows_.store(row + 1, std::memory_order_release);
}

PointTable::Kind PointTable::kind_at(const Column& c, std::size_t row) const {
    // Also covers a column added after the reader took its row count: its first_row lies above
    // that row, so its cells are not touched.
    if (row < c.first_row) return ABSENT;
    return static_cast<Kind>(c.kinds.get(row - c.first_row));
}

const Record* PointTable::whole(std::size_t row) const {
    // A table of empty records has rows but no columns, so there is no column 0 to read.
    if (key_count() == 0) return nullptr;
    const Column& c = cols_.get(0);
    if (kind_at(c, row) != WHOLE) return nullptr;
    return &others_.get(c.bits.get(row - c.first_row));
}

Record PointTable::value_of(const Column& c, std::size_t row, Kind kind) const {
    const auto bits = [&] { return c.bits.get(row - c.first_row); };
    switch (kind) {
        case NUL: return Record(nullptr);
        case FALSE_: return Record(false);
        case TRUE_: return Record(true);
        case INT: return Record(static_cast<std::int64_t>(bits()));
        case UINT: return Record(bits());
        case REAL: return Record(std::bit_cast<double>(bits()));
        case TEXT: return Record(texts_.get(bits()));
        case OTHER: return others_.get(bits());
        default: return Record(Record::value_t::discarded);
    }
}

std::vector<std::string> PointTable::keys() const {
    std::vector<std::string> out;
    const std::size_t n = key_count();
    out.reserve(n);
    for (std::size_t c = 0; c < n; ++c) out.push_back(cols_.get(c).name);
    return out;
}

// Scans the published columns, because col_of_ belongs to the appender and may be changing while a
// reader asks.
std::optional<std::size_t> PointTable::column(std::string_view key) const {
    const std::size_t n = key_count();
    for (std::size_t c = 0; c < n; ++c)
        if (cols_.get(c).name == key) return c;
    return std::nullopt;
}

PointRecord PointTable::point(std::size_t row) const {
    if (const Record* w = whole(row)) return *w;
    PointRecord out = PointRecord::object();
    const std::size_t n = key_count();
    for (std::size_t c = 0; c < n; ++c) {
        const Column& col = cols_.get(c);
        const Kind k = kind_at(col, row);
        if (k != ABSENT) out[col.name] = value_of(col, row, k);
    }
    return out;
}

void PointTable::append_json(std::string& out, std::size_t row) const {
    if (const Record* w = whole(row)) {
        tamso::append_json(out, *w);
        return;
    }
    // The cells straight from the columns, numbers without a record between.
    bool first = true;
    const std::size_t n = key_count();
    for (std::size_t c = 0; c < n; ++c) {
        const Column& col = cols_.get(c);
        const Kind k = kind_at(col, row);
        if (k == ABSENT) continue;
        // The opening brace comes with the first present cell, so a leading absent column leaves
        // no stray comma; a row with no cells gets both braces at the end.
        out.append(first ? "{" : ", ", first ? 1 : 2);
        first = false;
        out.append(col.json_name);
        out.append(": ", 2);
        switch (k) {
            case REAL: append_json_real(out, std::bit_cast<double>(col.bits.get(row - col.first_row))); break;
            case INT: append_json_integer(out, static_cast<std::int64_t>(col.bits.get(row - col.first_row))); break;
            case UINT: append_json_integer(out, col.bits.get(row - col.first_row)); break;
            default: tamso::append_json(out, value_of(col, row, k)); break;
        }
    }
    out += first ? "{}" : "}";
}

std::vector<std::string> PointTable::keys_of(std::size_t row) const {
    std::vector<std::string> out;
    if (const Record* w = whole(row)) {
        for (auto it = w->begin(); it != w->end(); ++it) out.push_back(it.key());
        return out;
    }
    const std::size_t n = key_count();
    for (std::size_t c = 0; c < n; ++c) {
        const Column& col = cols_.get(c);
        if (kind_at(col, row) != ABSENT) out.push_back(col.name);
    }
    return out;
}

bool PointTable::has(std::size_t row, std::size_t col) const {
    if (col >= key_count()) return false;
    // In a row kept whole the columns are marked WHOLE or ABSENT whatever keys it has, so the
    // record itself is asked by name.
    if (const Record* w = whole(row)) return w->contains(cols_.get(col).name);
    return kind_at(cols_.get(col), row) != ABSENT;
}

Record PointTable::cell(std::size_t row, std::size_t col) const {
    if (col >= key_count()) return Record(Record::value_t::discarded);
    const Column& c = cols_.get(col);
    if (const Record* w = whole(row)) {
        auto f = w->find(c.name);
        return f == w->end() ? Record(Record::value_t::discarded) : *f;
    }
    return value_of(c, row, kind_at(c, row));
}

double PointTable::number(std::size_t row, std::size_t col) const {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (col >= key_count()) return nan;
    const Column& c = cols_.get(col);
    if (whole(row)) {
        const Record v = cell(row, col);
        return v.is_number() ? v.get<double>() : nan;
    }
    const auto bits = [&] { return c.bits.get(row - c.first_row); };
    switch (kind_at(c, row)) {
        case REAL: return std::bit_cast<double>(bits());
        // Integers beyond 2^53 may round: 9007199254740993 comes back as 9007199254740992. cell()
        // gives the exact value.
        case INT: return static_cast<double>(static_cast<std::int64_t>(bits()));
        case UINT: return static_cast<double>(bits());
        default: return nan;
    }
}

std::vector<PointRecord> PointTable::to_vector() const {
    // The count is read once, so rows filed during the copy are left out.
    const std::size_t n = size();
    std::vector<PointRecord> out;
    out.reserve(n);
    for (std::size_t r = 0; r < n; ++r) out.push_back(point(r));
    return out;
}

}  // namespace tamso
