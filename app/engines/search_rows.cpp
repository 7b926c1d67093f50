/*
 * Reads single values out of a point record, giving a neutral result where the key is missing or
 * holds another type, collects the rows a curve draws, and builds two pieces of metadata. The
 * readers and metadata builders keep no state. RowPicks does, and expects its rows in rising
 * order.
 */
#include "engines/search_rows.hpp"

#include <cmath>
#include <utility>

#include "driver/smu_limits.hpp"

namespace tamso {

std::optional<double> number_of(const PointRecord& pt, const char* key) {
    const auto it = pt.find(key);
    if (it == pt.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::int64_t integer_of(const PointRecord& pt, const char* key) {
    const auto it = pt.find(key);
    if (it == pt.end()) return 0;
    switch (it->type()) {
        case Record::value_t::number_integer: return it->get<std::int64_t>();
        case Record::value_t::number_unsigned: {
            const auto u = it->get<std::uint64_t>();
            return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? static_cast<std::int64_t>(u)
                       : 0;
        }
        case Record::value_t::number_float: {
            // Range first: converting a double an int64 cannot hold is undefined.
            const double d = std::trunc(it->get<double>());
            // 2^63 is exact as a double but one more than an int64 can hold, so the upper test is
            // strict while -2^63 itself passes. A NaN fails both comparisons and gives 0.
            constexpr double bound = 9223372036854775808.0;  // 2^63
            return d >= -bound && d < bound ? static_cast<std::int64_t>(d) : 0;
        }
        default: return 0;
    }
}

SharedText shared_text_of(const PointRecord& pt, const char* key) {
    const auto it = pt.find(key);
    if (it == pt.end() || !it->is_string()) return {};
    return SharedText(it->get_ref<const std::string&>());
}

void RowPicks::add(std::size_t row) {
    if (_n == 0) _first = row;
    // Rows 4, 5, 6 need only _first = 4 and _n = 3. If 8 follows, it differs from 4 + 3, so 4, 5
    // and 6 are written out before 8 joins them.
    if (_listed.empty() && row != _first + _n) {
        // The first row passed over: from now on each row by its index.
        _listed.reserve(_n + 1);
        for (std::size_t i = 0; i < _n; ++i) _listed.push_back(static_cast<std::uint32_t>(_first + i));
    }
    if (!_listed.empty()) _listed.push_back(static_cast<std::uint32_t>(row));
    ++_n;
}

std::string channel_meta(std::int64_t ch) {
    return ch_meta(static_cast<int>(ch)).value_or(ch_name(static_cast<int>(ch)));
}

MetaSection search_points_section(std::size_t collected, std::size_t ok, bool aborted, const MetaItems& run_end) {
    MetaItems points{{"Total collected", static_cast<std::int64_t>(collected)},
                     {"OK", static_cast<std::int64_t>(ok)},
                     {"aborted", aborted ? "true" : "false"}};
    points.insert(points.end(), run_end.begin(), run_end.end());
    return {"Points", std::move(points)};
}

}  // namespace tamso
