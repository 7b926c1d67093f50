// What the two tabs of the zero-current search (VTC and V-sense) share of
// their points: the readers of an engine's point record, a run's points as
// compact rows in arrival order (SearchRows over SearchCells, the search's
// step count, time and status), the rows a curve draws (RowPicks), and the
// parts of their metadata written alike. No window code: the exact form of
// each can be checked without one.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "core/shared_text.hpp"
#include "framework/file_io.hpp"

namespace tamso {

// ---- Reading a point's record -----------------------------------------------------------

// A number of a point's record, or no value where it has none.
std::optional<double> number_of(const PointRecord& pt, const char* key);
// A whole number of a point's record: a real truncated toward zero; 0 where
// it has none, or none an int64 holds (not a number, infinite, out of range).
std::int64_t integer_of(const PointRecord& pt, const char* key);
// A text of a point's record, shared; the empty text where it has none.
SharedText shared_text_of(const PointRecord& pt, const char* key);

// ---- A run's points as rows -------------------------------------------------------------

// A search's step count, time and status as a run's row keeps them, in 8
// bytes: the status by its number among the run's texts (TextCodes). `bits`
// holds the row's own flags and WHOLE, set on a row whose point did not fit
// (SearchRows); `ms` then says where the point is kept.
struct SearchCells {
    static constexpr std::uint8_t WHOLE = 0x80;
    std::uint32_t ms = 0;
    std::uint16_t iterations = 0;
    std::uint8_t status = 0;
    std::uint8_t bits = 0;
    // Whether a step count and a time fit their cells.
    static bool fit(std::int64_t iterations, std::int64_t ms) {
        return iterations >= 0 && iterations <= std::numeric_limits<std::uint16_t>::max() && ms >= 0 &&
               ms <= std::numeric_limits<std::uint32_t>::max();
    }
};

// A run's points as rows of the search tabs keep them, in arrival order, in
// fixed chunks that never move: each a Row (a SearchCells with the point's
// numbers) made from its whole point (Row::Point) and giving it back. A
// point a row cannot hold exactly (a status past the run's 256th distinct
// text, a step count or time out of its cells, or what Row::fits refuses)
// is kept whole beside the rows, its row still holding its numbers.
template <class Row>
class SearchRows {
public:
    using Point = typename Row::Point;

    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    // Room in the chunk list for n rows (PointRows::reserve).
    void reserve(std::size_t n) { _rows.reserve(n); }
    void clear() {
        _rows.clear();
        _codes.clear();
        _whole.clear();
        _whole.shrink_to_fit();
    }
    void push_back(const Point& p) { _push_back(p, true); }
    // The row of point k, for what draws it.
    const Row& row(std::size_t k) const { return _rows[k]; }
    // Point k, whole.
    Point operator[](std::size_t k) const {
        const Row& r = _rows[k];
        if (r.bits & SearchCells::WHOLE) return _whole[r.ms];
        Point p = r.point();
        p.status = _codes.value(r.status);
        p.iterations = r.iterations;
        p.ms = r.ms;
        return p;
    }
    const SharedText& status(std::size_t k) const {
        const Row& r = _rows[k];
        return (r.bits & SearchCells::WHOLE) ? _whole[r.ms].status : _codes.value(r.status);
    }
    // How many points' search ended "OK".
    std::size_t ok_count() const {
        std::size_t n = 0;
        for (std::size_t k = 0; k < size(); ++k) n += status(k) == "OK";
        return n;
    }
    // How many points are kept whole beside the rows.
    std::size_t whole_count() const { return _whole.size(); }

protected:
    // The whole point of a row marked WHOLE.
    const Point& _whole_point(const Row& r) const { return _whole[r.ms]; }
    // `fits`: whether the row may hold the point as far as what keeps the
    // rows knows (its place in the run, say); else it is kept whole.
    void _push_back(const Point& p, bool fits) {
        Row row(p);
        const auto code = _codes.code(p.status);
        if (fits && code && SearchCells::fit(p.iterations, p.ms) && row.fits(p)) {
            row.ms = static_cast<std::uint32_t>(p.ms);
            row.iterations = static_cast<std::uint16_t>(p.iterations);
            row.status = *code;
        } else {
            row.bits |= SearchCells::WHOLE;
            row.ms = static_cast<std::uint32_t>(_whole.size());
            _whole.push_back(p);
        }
        _rows.push_back(row);
    }

private:
    PointRows<Row> _rows;
    TextCodes _codes;
    std::vector<Point> _whole;
};

// Which of a run's rows a curve draws, in order, added in the order of the
// rows: while they are every row from the first on, nothing is kept a
// point; from the first row passed over on, the rows' indexes (4 bytes a
// point).
class RowPicks {
public:
    void add(std::size_t row);
    std::size_t size() const { return _n; }
    std::size_t operator[](std::size_t i) const { return _listed.empty() ? _first + i : _listed[i]; }

private:
    std::size_t _first = 0, _n = 0;
    std::vector<std::uint32_t> _listed;
};

// ---- Metadata ---------------------------------------------------------------------------

// A channel as the metadata names it: "Ch. A (channel 1)".
std::string channel_meta(std::int64_t ch);
// The Points section: how many points the run collected, how many of their
// searches ended "OK", whether it was aborted, then `run_end` (how a run
// that stopped short ended).
MetaSection search_points_section(std::size_t collected, std::size_t ok, bool aborted, const MetaItems& run_end);

}  // namespace tamso
