// Pages and decimated views of a run's points.
#include "remote/remote_tools.hpp"

#include "remote/remote_tools_internal.hpp"

#include <algorithm>
#include <cmath>

#include "core/point_table.hpp"

namespace tamso {

// ---- Points: pages and decimation ----------------------------------------------------------

namespace {

// What pages and decimation read of a list of points. Both views answer the
// same questions; the table's view reads the run's points in place.
struct VectorView {
    // Refers to the caller's vector, so a view must not outlive the call it is built for.
    const std::vector<PointRecord>& v;
    std::size_t size() const { return v.size(); }
    const PointRecord& record(std::size_t k) const { return v[k]; }
    // Point 0 alone answers for the whole list, and an empty list has no key.
    bool first_has(const char* key) const { return !v.empty() && v[0].is_object() && v[0].contains(key); }
    // The number under `key` of point k; none when it has none.
    std::optional<double> number(std::size_t k, const std::string& key) const {
        const PointRecord& pt = v[k];
        if (!pt.is_object() || !pt.contains(key) || !pt.at(key).is_number()) return std::nullopt;
        return pt.at(key).get<double>();
    }
};

// The first `n` points of a run's table. Filed points never change or move,
// so this reads them without the registry's lock while the run goes on.
struct TableView {
    const PointTable& t;
    std::size_t n;
    // The column of the key last asked for: decimation asks for one key only.
    mutable std::string looked_up;
    // An absent column is remembered as well, so it is not looked up again for each point. The
    // cache is written by const calls without a lock; that holds because each call builds its own
    // view.
    mutable std::optional<std::size_t> col;
    std::size_t size() const { return n; }
    PointRecord record(std::size_t k) const { return t.point(k); }
    bool first_has(const char* key) const {
        const auto col = t.column(key);
        return n > 0 && col && t.has(0, *col);
    }
    std::optional<double> number(std::size_t k, const std::string& key) const {
        if (key != looked_up) {
            looked_up = key;
            col = t.column(key);
        }
        if (!col || !t.has(k, *col)) return std::nullopt;
        const double x = t.number(k, *col);
        // A NaN alone does not tell a numeric NaN from a cell that holds something else, so the
        // cell itself is consulted, and only in that rare case.
        if (std::isnan(x) && !t.cell(k, *col).is_number()) return std::nullopt;
        return x;
    }
};

// A count argument cut toward zero; one that is not a number has no count.
std::int64_t truncated(double x, const char* name) {
    // Tested before the cast below: clamp lets a NaN through, and converting one to an integer is
    // undefined.
    if (std::isnan(x)) throw ValueError(std::string(name) + " must be a number, not nan");
    // The clamp keeps infinities and huge values inside the 64-bit range, about 9.2e18. So 2.9
    // gives 2, -2.9 gives -2 and infinity gives 10^18.
    return static_cast<std::int64_t>(std::trunc(std::clamp(x, -1e18, 1e18)));
}

template <class View>
std::optional<std::string> current_key_of(const View& points) {
    // The order is the precedence: a first point holding both "i" and "ids" is read by "i".
    for (const char* key : {"i", "ids", "i_hrs"})
        if (points.first_has(key)) return std::string(key);
    return std::nullopt;
}

template <class View>
Record page_of(const View& points, std::int64_t offset, double limit) {
    if (offset < 0) throw ToolError("offset must be >= 0");
    // A limit of zero or less still gives one point, so a client that pages on always advances.
    const std::int64_t lim = std::max<std::int64_t>(1, std::min(truncated(limit, "limit"), PAGE_MAX));
    const auto n = static_cast<std::int64_t>(points.size());
    Record out = Record::object();
    out["offset"] = offset;
    out["n_total"] = n;
    Record pts = Record::array();
    // Comparing k - offset, not k with offset + lim, cannot overflow for a huge offset. With 10
    // points, offset 8 and limit 5 give points 8 and 9; offset 10 gives an empty array, with
    // n_total still 10.
    for (std::int64_t k = offset; k < n && k - offset < lim; ++k) pts.push_back(points.record(static_cast<std::size_t>(k)));
    out["points"] = std::move(pts);
    return out;
}

// Keeps the first and last points and, from each bucket of the interior, the points of lowest and
// highest current, so that narrow peaks survive. The indices come back ascending and distinct, at
// most max(2, n) of them.
template <class View>
std::vector<std::size_t> decimated_indices(const View& points, double n_wanted) {
    const std::int64_t n = std::max<std::int64_t>(2, truncated(n_wanted, "n"));
    const std::size_t N = points.size();
    std::vector<std::size_t> keep;
    // Since n is at least 2, this also takes lists of 0, 1 or 2 points, for which the unsigned N -
    // 1 and N - 2 below could wrap or leave no interior.
    if (static_cast<std::int64_t>(N) <= n) {
        for (std::size_t k = 0; k < N; ++k) keep.push_back(k);
        return keep;
    }
    const auto key = current_key_of(points);
    // Dereferences key, so it may be called only where key is known to be set.
    auto current = [&](std::size_t k) {
        const auto x = points.number(k, *key);
        if (!x) throw ValueError("point " + std::to_string(k) + " holds no number under '" + *key + "'");
        return *x;
    };
    keep.push_back(0);
    keep.push_back(N - 1);
    // Two places go to the ends and two to each bucket: n = 10 gives 4 buckets. An odd n leaves
    // one place unused, so n = 5 gives one bucket and at most 4 points.
    const std::int64_t n_buckets = (n - 2) / 2;
    const std::size_t interior = N - 2;
    if (n_buckets == 0) {
        // One place is left and no room for a pair, so it goes to the largest current by
        // magnitude, the earliest on a tie.
        if (n == 3 && key) {
            std::size_t pick = 1;
            double best = std::fabs(current(1));
            for (std::size_t k = 2; k <= interior; ++k) {
                const double m = std::fabs(current(k));
                if (m > best) {
                    best = m;
                    pick = k;
                }
            }
            keep.push_back(pick);
        }
    } else {
        const auto nb = static_cast<std::size_t>(n_buckets);
        // Rounded up so that the buckets cover the interior. With N = 100 and n = 10, 98 interior
        // points in 4 buckets give size 25: 1-25, 26-50, 51-75 and 76-98.
        const std::size_t size = (interior + nb - 1) / nb;
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t first = 1 + b * size;
            // Rounding up can use the points early. With N = 11 and n = 10, size 3 covers the 9
            // interior points in three buckets, and the fourth would start at 10, the last point.
            if (first > interior) break;
            const std::size_t last = std::min((b + 1) * size, interior);
            if (!key) {
                keep.push_back(first);
                continue;
            }
            std::size_t lo = first, hi = first;
            double lo_v = current(first), hi_v = lo_v;
            for (std::size_t k = first + 1; k <= last; ++k) {
                const double x = current(k);
                if (x < lo_v) {
                    lo_v = x;
                    lo = k;
                }
                if (x > hi_v) {
                    hi_v = x;
                    hi = k;
                }
            }
            keep.push_back(lo);
            keep.push_back(hi);
        }
    }
    // The last point was added second, and a bucket's high may precede its low, so the order is
    // restored here. Sorting also brings equal indices together for unique: a flat bucket adds the
    // same index twice.
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    return keep;
}

}  // namespace

std::optional<std::string> current_key(const std::vector<PointRecord>& points) {
    return current_key_of(VectorView{points});
}

Record page(const std::vector<PointRecord>& points, std::int64_t offset, double limit) {
    return page_of(VectorView{points}, offset, limit);
}

std::vector<PointRecord> decimate(const std::vector<PointRecord>& points, double n) {
    std::vector<PointRecord> out;
    for (std::size_t k : decimated_indices(VectorView{points}, n)) out.push_back(points[k]);
    return out;
}

namespace detail {

Record page_table(const PointTable& t, std::size_t n, std::int64_t offset, double limit) {
    return page_of(TableView{t, n, {}, std::nullopt}, offset, limit);
}

Record reduce_table(const PointTable& t, std::size_t n_total, double max_points) {
    const TableView snap{t, n_total, {}, std::nullopt};
    // Caps the reply at PAGE_MAX; the lower bound of 2 is applied in decimated_indices, so
    // max_points = 1 still gives both ends.
    const std::int64_t n = std::min(truncated(max_points, "max_points"), PAGE_MAX);
    Record pts = Record::array();
    for (std::size_t k : decimated_indices(snap, static_cast<double>(n))) pts.push_back(snap.record(k));
    Record out = Record::object();
    out["n_total"] = static_cast<std::int64_t>(snap.size());
    out["decimated_to"] = static_cast<std::int64_t>(pts.size());
    out["points"] = std::move(pts);
    return out;
}

}  // namespace detail

}  // namespace tamso
