// The points of one plot curve that draws several stretches of a tab's kept
// rows (the cycles of one phase, the sweeps of one colour), each stretch a
// run of consecutive rows, with a gap between one stretch and the next so
// that no line joins them. Many short cycles or sweeps then share one curve
// item, which costs about a kilobyte, where a curve each would cost that
// much for every cycle's one or two reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamso {

class CurveStretches {
public:
    // Adds `row` as the curve's next point. When `join` is true the line
    // goes on to it: onto the last stretch when the row follows that
    // stretch's last row, else as a new stretch joined to the last (no
    // gap). Otherwise it starts a new line: a new stretch with a gap before
    // it when a stretch came before. Returns the curve's point count now,
    // gaps included.
    int add(std::size_t row, bool join);
    // The points the curve draws, gaps included.
    int count() const { return _count; }
    // The kept row the curve's i-th point shows, or none for a gap
    // (i below count()). Fastest when i follows the index asked before, as a
    // redraw asks them.
    std::optional<std::size_t> row(int i) const;
    std::size_t stretches() const { return _s.size(); }
    // Room for this many stretches, so that a run whose size is known holds
    // no spare room.
    void reserve(std::size_t n) { _s.reserve(n); }
    void clear();

private:
    struct Stretch {
        std::size_t first_row = 0;
        std::int32_t start = 0;  // the index of its first point
        std::uint32_t count : 31;
        std::uint32_t gap_before : 1;  // a gap point just before start
    };
    // Where stretch k's points and the gap after it (if any) end.
    int _end(std::size_t k) const {
        return k + 1 < _s.size() ? _s[k + 1].start : _s[k].start + static_cast<int>(_s[k].count);
    }
    std::vector<Stretch> _s;
    int _count = 0;
    // The stretch of the last look-up.
    mutable std::size_t _hint = 0;
};

}  // namespace tamso
