// A run's points held compactly: the key list once, each key's values as a
// column of 8-byte numbers with a one-byte kind per cell. Texts are kept
// once each and referred to by number, so a label or a phase name that
// repeats on every point costs no more than a number. A point reads back as
// the very record that was appended: same keys, same order, same value
// types (an integer stays an integer, a real keeps its bits, NaN and -0.0
// included).
//
// Threads: one thread appends; any number of threads may read at the same
// time, without a lock, every row below a count they took from size() (or
// from a counter of their own that the appender raised after the append
// returned). Appends never move or change a row that is already filed:
// storage grows in fixed chunks that stay where they are. What a reader must
// not do is read at or beyond that count, or destroy or move the table while
// anyone appends or reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace tamso {

namespace detail {

// An append-only array whose elements never move: chunks of 2^ChunkBits
// elements, found through a directory of 2^TopBits blocks of 2^DirBits chunk
// pointers, so it holds 2^(ChunkBits + DirBits + TopBits) elements. A reader
// may read element i concurrently with writes of elements above i, provided
// it learnt of i through a release/acquire pair (PointTable's row count).
template <class T, unsigned ChunkBits, unsigned DirBits, unsigned TopBits>
class StableArray {
public:
    static constexpr std::size_t CHUNK = std::size_t{1} << ChunkBits;
    static constexpr std::size_t DIR = std::size_t{1} << DirBits;
    static constexpr std::size_t TOP = std::size_t{1} << TopBits;

    StableArray() {
        for (auto& t : top_) t.store(nullptr, std::memory_order_relaxed);
    }
    ~StableArray() {
        for (auto& t : top_) {
            Dir* dir = t.load(std::memory_order_relaxed);
            if (!dir) continue;
            for (auto& c : dir->chunks) delete[] c.load(std::memory_order_relaxed);
            delete dir;
        }
    }
    StableArray(const StableArray&) = delete;
    StableArray& operator=(const StableArray&) = delete;

    static constexpr std::size_t capacity() { return CHUNK * DIR * TOP; }

    // The writer only. The chunk is created on first use; throws Error
    // beyond capacity().
    T& slot(std::size_t i) {
        const std::size_t k = i >> ChunkBits;
        const std::size_t top = k >> DirBits;
        if (top >= TOP) throw Error("too many points for one table");
        Dir* dir = top_[top].load(std::memory_order_relaxed);
        if (!dir) {
            dir = new Dir;
            top_[top].store(dir, std::memory_order_release);
        }
        auto& c = dir->chunks[k & (DIR - 1)];
        T* chunk = c.load(std::memory_order_relaxed);
        if (!chunk) {
            // Default-initialised: numbers cost no memory until written.
            chunk = new T[CHUNK];
            c.store(chunk, std::memory_order_release);
        }
        return chunk[i & (CHUNK - 1)];
    }

    const T& get(std::size_t i) const {
        const std::size_t k = i >> ChunkBits;
        const Dir* dir = top_[k >> DirBits].load(std::memory_order_acquire);
        const T* chunk = dir->chunks[k & (DIR - 1)].load(std::memory_order_acquire);
        return chunk[i & (CHUNK - 1)];
    }

private:
    struct Dir {
        Dir() {
            for (auto& c : chunks) c.store(nullptr, std::memory_order_relaxed);
        }
        std::atomic<T*> chunks[DIR];
    };
    std::atomic<Dir*> top_[TOP];
};

}  // namespace detail

class PointTable {
public:
    PointTable();
    ~PointTable();
    PointTable(const PointTable&) = delete;
    PointTable& operator=(const PointTable&) = delete;

    // Files one point (the writer's thread only). Its keys join the key list
    // in the order they first appear.
    void append(const PointRecord& pt);

    // Rows filed so far (safe from any thread).
    std::size_t size() const { return rows_.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }

    // Every key seen so far, in the order it first appeared.
    std::size_t key_count() const { return ncols_.load(std::memory_order_acquire); }
    const std::string& key(std::size_t col) const { return cols_.get(col).name; }
    std::vector<std::string> keys() const;
    // The column of a key, when some point has it.
    std::optional<std::size_t> column(std::string_view key) const;

    // The point as it was appended.
    PointRecord point(std::size_t row) const;
    PointRecord operator[](std::size_t row) const { return point(row); }
    // Appends the point's JSON text, as write_json writes point(row).
    void append_json(std::string& out, std::size_t row) const;
    // The keys of one point, in its own order.
    std::vector<std::string> keys_of(std::size_t row) const;

    // One cell. has() is false when that point lacks the key; cell() is then
    // an empty (discarded) value, and number() NaN. number() gives the value
    // of a numeric cell as a double and NaN for any other cell.
    bool has(std::size_t row, std::size_t col) const;
    Record cell(std::size_t row, std::size_t col) const;
    double number(std::size_t row, std::size_t col) const;

    // The records, for a caller that wants them all at once.
    std::vector<PointRecord> to_vector() const;

private:
    enum Kind : std::uint8_t { ABSENT, NUL, FALSE_, TRUE_, INT, UINT, REAL, TEXT, OTHER, WHOLE };
    struct Column {
        std::string name;
        std::string json_name;  // the name as a JSON string, quoted and escaped
        std::size_t first_row = 0;  // cells before it are absent
        // 2^32 cells each.
        detail::StableArray<std::uint64_t, 14, 12, 6> bits;
        detail::StableArray<std::uint8_t, 14, 12, 6> kinds;
    };

    void put(Column& c, std::size_t row, Kind kind, std::uint64_t bits);
    Kind kind_at(const Column& c, std::size_t row) const;
    Record value_of(const Column& c, std::size_t row, Kind kind) const;
    // The record of a row kept whole (its keys did not follow the columns'
    // order), else null.
    const Record* whole(std::size_t row) const;
    std::size_t add_column(const std::string& name, std::size_t row);
    std::uint64_t intern(const std::string& text);

    std::atomic<std::size_t> rows_{0};
    std::atomic<std::size_t> ncols_{0};
    detail::StableArray<Column, 3, 6, 3> cols_;           // 4096 keys
    detail::StableArray<std::string, 8, 12, 8> texts_;   // 2^28 distinct texts
    detail::StableArray<Record, 8, 12, 8> others_;       // lists, objects, odd rows
    // The writer's own indexes.
    std::unordered_map<std::string, std::size_t> col_of_;
    std::unordered_map<std::string, std::uint64_t> text_id_;
    std::size_t ntexts_ = 0;
    std::size_t nothers_ = 0;
    std::vector<std::size_t> scratch_;
    std::vector<Column*> writer_cols_;  // every column, for the appender
};

}  // namespace tamso
