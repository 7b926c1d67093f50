/*
 * Maps the point indices of one plot curve to rows of a tab's data, storing blocks of consecutive
 * rows instead of a row number for each point. add() lengthens the last block or opens a new one;
 * row() tries the block it found last, then the next, then searches.
 */
#include "gui/tabs/curve_stretches.hpp"

#include <algorithm>

namespace tamso {

int CurveStretches::add(std::size_t row, bool join) {
    if (join && !_s.empty()) {
        Stretch& last = _s.back();
        if (last.first_row + last.count == row) {
            ++last.count;
            return ++_count;
        }
    }
    const bool gap = !join && !_s.empty();
    // A gap takes an index of its own: after rows 0 to 2, add(7, false) starts at 4, leaves 3 as
    // the gap and returns 5.
    const int start = _count + (gap ? 1 : 0);
    Stretch s;
    s.first_row = row;
    s.start = start;
    s.count = 1;
    s.gap_before = gap ? 1 : 0;
    _s.push_back(s);
    _count = start + 1;
    return _count;
}

std::optional<std::size_t> CurveStretches::row(int i) const {
    if (i < 0 || i >= _count || _s.empty()) return std::nullopt;
    auto inside = [&](std::size_t k) { return i >= _s[k].start && i < _end(k); };
    std::size_t k = _hint < _s.size() ? _hint : 0;
    if (!inside(k)) {
        if (k + 1 < _s.size() && inside(k + 1)) {
            ++k;
        } else {
            // The last stretch that starts at or before i.
            auto it = std::upper_bound(_s.begin(), _s.end(), i,
                                       [](int at, const Stretch& s) { return at < s.start; });
            // The first stretch starts at 0, so `it` is never begin() here.
            k = static_cast<std::size_t>(std::distance(_s.begin(), it)) - 1;
        }
    }
    _hint = k;
    const Stretch& s = _s[k];
    const int place = i - s.start;
    if (place >= static_cast<int>(s.count)) return std::nullopt;  // the gap after it
    return s.first_row + static_cast<std::size_t>(place);
}

void CurveStretches::clear() {
    _s.clear();
    _s.shrink_to_fit();
    _count = 0;
    _hint = 0;
}

}  // namespace tamso
