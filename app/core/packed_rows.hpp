// A run's points kept packed. Most columns of a long run repeat what the
// row's place or the run's own settings already say (a cycle that is the
// row's index, a conductance that is the current over the run's read
// bias), so a packed row keeps only what is its own and its codec gives the
// rest back. A point the packed form cannot give back bit for bit is kept
// whole beside the rows: every point reads back exactly as it came, in
// order, whatever it holds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "core/index_iterator.hpp"
#include "core/point_rows.hpp"

namespace tamso {

// True when a and b are the same bits: a NaN is itself, and -0.0 is not 0.0.
inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Codec: the run's settings the rows are packed against, with
//   using Point = ...; using Packed = ...;            (Packed: default-constructible)
//   std::optional<Packed> pack(const Point& p, std::size_t k);   // row k; none: cannot
//   Point unpack(const Packed& q, std::size_t k) const;
//   static bool same(const Point& a, const Point& b);             // bit for bit
// A packed row is kept only where unpack gives the point back the same.
template <class Codec>
class PackedRows {
public:
    using Point = typename Codec::Point;
    using Packed = typename Codec::Packed;

    PackedRows() = default;

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    void reserve(std::size_t n) {
        rows_.reserve(n);
        whole_bits_.reserve(n / 64 + 1);
        whole_before_.reserve(n / 64 + 1);
    }
    // Forgets every point and packs the next ones against `codec`: the
    // codec of rows already kept is never changed under them.
    void clear(Codec codec = {}) {
        rows_.clear();
        whole_.clear();
        std::vector<std::uint64_t>().swap(whole_bits_);
        std::vector<std::size_t>().swap(whole_before_);
        codec_ = std::move(codec);
    }
    const Codec& codec() const { return codec_; }

    void push_back(const Point& p) {
        const std::size_t k = rows_.size();
        if (k % 64 == 0) {
            whole_bits_.push_back(0);
            whole_before_.push_back(whole_.size());
        }
        if (auto q = codec_.pack(p, k); q && Codec::same(codec_.unpack(*q, k), p)) {
            rows_.push_back(*q);
            return;
        }
        whole_bits_.back() |= std::uint64_t{1} << (k % 64);
        whole_.push_back(p);
        rows_.push_back(Packed{});
    }

    Point operator[](std::size_t k) const {
        const std::uint64_t word = whole_bits_[k / 64];
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        if (word & bit) return whole_[whole_before_[k / 64] + static_cast<std::size_t>(std::popcount(word & (bit - 1)))];
        return codec_.unpack(rows_[k], k);
    }
    // Row k's packed cells, or null where its point is kept whole: a reader
    // that needs only a column or two of a long run's rows takes them from
    // here without giving back every column of the point.
    const Packed* packed(std::size_t k) const {
        return whole_bits_[k / 64] & (std::uint64_t{1} << (k % 64)) ? nullptr : &rows_[k];
    }
    Point front() const { return (*this)[0]; }
    Point back() const { return (*this)[size() - 1]; }
    // How many points are kept whole (the packed form could not give them back).
    std::size_t whole_count() const { return whole_.size(); }

    using const_iterator = IndexIterator<PackedRows, Point>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    Codec codec_;
    PointRows<Packed> rows_;
    // The points kept whole, in row order; a bit a row says which rows they
    // are, and the count of them before every 64 rows finds one at once.
    PointRows<Point> whole_;
    std::vector<std::uint64_t> whole_bits_;
    std::vector<std::size_t> whole_before_;
};

}  // namespace tamso
