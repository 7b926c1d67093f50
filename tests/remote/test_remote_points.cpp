// Pages of a run's points and the decimated view that keeps its shape.
#include <cmath>
#include <limits>

#include "remote_support.hpp"

using namespace tamso;
using namespace remote_test;

namespace {

// Points {idx, <key>: current} with the given currents.
std::vector<PointRecord> with_currents(const std::vector<double>& currents, const std::string& key = "i") {
    // idx holds the position in the full series, so a test can read from a cut or thinned list
    // which points were kept.
    std::vector<PointRecord> out;
    for (std::size_t k = 0; k < currents.size(); ++k) {
        PointRecord pt = Record::object();
        pt["idx"] = static_cast<std::int64_t>(k);
        pt[key] = currents[k];
        out.push_back(pt);
    }
    return out;
}

// The sine starts at 0 and swings within ±1e-6 without rising steadily, so a bucket's extremes can
// fall inside it and not just at its edges. A key such as "q" gives points with no current field,
// for the path that has nothing to rank by.
std::vector<PointRecord> numbered(std::size_t n, const std::string& key = "i") {
    std::vector<double> c;
    for (std::size_t k = 0; k < n; ++k) c.push_back(std::sin(0.7 * static_cast<double>(k)) * 1e-6);
    return with_currents(c, key);
}

std::vector<std::int64_t> indices(const std::vector<PointRecord>& pts) {
    std::vector<std::int64_t> out;
    for (const auto& p : pts) out.push_back(p["idx"].get<std::int64_t>());
    return out;
}

std::vector<std::int64_t> indices(const Record& page_points) {
    std::vector<std::int64_t> out;
    for (const auto& p : page_points) out.push_back(p["idx"].get<std::int64_t>());
    return out;
}

// Half open: range(190, 200) gives the ten values 190 to 199, and equal bounds give an empty list.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t k = from; k < to; ++k) out.push_back(k);
    return out;
}

// Equal neighbours fail too, so one call rules out both a repeated point and points out of order.
// The loop starts at the second entry, so lists of zero or one pass.
bool strictly_rising(const std::vector<std::int64_t>& v) {
    for (std::size_t k = 1; k < v.size(); ++k)
        if (v[k] <= v[k - 1]) return false;
    return true;
}

}  // namespace

TEST(RemotePoints, CurrentKeyIsReadFromTheFirstPoint) {
    EXPECT_EQ(current_key({}), std::nullopt);
    EXPECT_EQ(current_key({J(R"({"v": 1, "i": 2})")}), "i");
    EXPECT_EQ(current_key({J(R"({"vds": 1, "ids": 2})")}), "ids");
    // With two currents in a point the choice does not follow field order: i_hrs wins over an
    // earlier i_lrs, and below i wins over an earlier ids.
    EXPECT_EQ(current_key({J(R"({"i_lrs": 1, "i_hrs": 2})")}), "i_hrs");
    EXPECT_EQ(current_key({J(R"({"ids": 1, "i": 2})")}), "i");
    // The second point does have i, but the first one decides, so this run counts as having no
    // current.
    EXPECT_EQ(current_key({J(R"({"v": 1})"), J(R"({"i": 1})")}), std::nullopt);
}

TEST(RemotePoints, PagesCutAnExactWindow) {
    struct Case {
        std::size_t n;
        std::int64_t offset;
        double limit;
        std::vector<std::int64_t> expected;
    };
    // The limit is cut to a whole number and held between 1 and 500: 2.9 gives two points, 0.5, 0
    // and -5 give one, and 999 from offset 100 gives 100 to 599. An offset at or past the end is
    // an empty page, not an error. The largest 64-bit offset is tried because adding a limit to it
    // would overflow.
    const std::vector<Case> cases = {
        {700, 0, 500, range(0, 500)},
        {200, 190, 50, range(190, 200)},
        {200, 200, 10, {}},
        {200, 1000000000000, 10, {}},
        {200, std::numeric_limits<std::int64_t>::max(), 500, {}},
        {10, 3, 0, {3}},
        {10, 3, -5, {3}},
        {10, 3, 0.5, {3}},
        {10, 3, 2.9, {3, 4}},
        {700, 100, 999, range(100, 600)},
        {0, 0, 500, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " points, offset " + std::to_string(c.offset) + " limit " + fmt_g(c.limit));
        const Record pg = page(numbered(c.n), c.offset, c.limit);
        std::vector<std::string> keys;
        for (const auto& [k, v] : pg.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"offset", "n_total", "points"}));
        EXPECT_EQ(pg["offset"].get<std::int64_t>(), c.offset);
        EXPECT_EQ(pg["n_total"].get<std::int64_t>(), static_cast<std::int64_t>(c.n));
        EXPECT_EQ(indices(pg["points"]), c.expected);
    }
    EXPECT_EQ(form(page(numbered(700))["points"]), form(page(numbered(700), 0, 500)["points"]));
    // Both arguments are bad here, which pins the order: the offset is judged before the limit.
    // With a good offset the NaN limit is refused on its own account.
    EXPECT_EQ(refusal([] { page(numbered(5), -1, std::numeric_limits<double>::quiet_NaN()); }), "offset must be >= 0");
    EXPECT_THROW(page(numbered(5), 0, std::numeric_limits<double>::quiet_NaN()), ValueError);
}

TEST(RemotePoints, DecimationKeepsTheEndsAndEachBucketsExtremes) {
    struct Case {
        const char* name;
        std::vector<double> currents;
        double n;
        std::vector<std::int64_t> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two of the n points go to the ends and up to two to each bucket, so n = 4 makes one bucket
    // and n = 6 makes two. In the flat case the interior splits into 1-3 and 4-6 with one pick
    // each, so four points come back, not six.
    const std::vector<Case> cases = {
        // One bucket, 1..3: point 0, the lowest and the highest, point 4.
        {"one bucket", {0, 5, -3, 7, 0}, 4, {0, 2, 3, 4}},
        // n = 3 keeps the interior point of largest magnitude, signs aside.
        {"largest magnitude", {0, 1, -9, 8, 2, 0}, 3, {0, 2, 5}},
        // Ties go to the earliest point.
        {"tie in magnitude", {0, -4, 4, 0}, 3, {0, 1, 3}},
        // Floor of two points.
        {"n of 0", {0, 1, 2, 3}, 0, {0, 3}},
        {"n of 1", {0, 1, 2, 3}, 1, {0, 3}},
        {"n of -3", {0, 1, 2, 3}, -3, {0, 3}},
        {"fraction cut", {0, 1, 9, 3, 0}, 3.9, {0, 2, 4}},
        {"fewer than n", {3, 2, 1}, 5, {0, 1, 2}},
        {"two of two", {3, 2}, -1, {0, 1}},
        // A flat bucket or one of one point gives its first point once.
        {"flat buckets", {0, 1, 1, 1, 2, 2, 2, 0}, 6, {0, 1, 4, 7}},
        // NaN never replaces a pick, and stays the pick when it comes first.
        {"nan first", {0, nan, 5, -5, 0}, 4, {0, 1, 4}},
        {"nan later", {0, 1, nan, -1, 0}, 4, {0, 1, 3, 4}},
        {"nan with three", {0, nan, 9, 0}, 3, {0, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(indices(decimate(with_currents(c.currents), c.n)), c.expected);
    }
}

TEST(RemotePoints, DecimationBucketsFollowIndexOrder) {
    // N = 11, n = 10: buckets 1-3, 4-6, 7-9 and an empty fourth.
    const auto eleven = decimate(numbered(11), 10);
    EXPECT_LE(eleven.size(), 8u);
    EXPECT_TRUE(strictly_rising(indices(eleven)));
    EXPECT_EQ(indices(eleven).front(), 0);
    EXPECT_EQ(indices(eleven).back(), 10);

    // N = 100, n = 10: four buckets of 25 interior points.
    std::vector<double> c(100, 0.0);
    // The 98 interior points over four buckets round up to 25 each, so bucket b starts at 1 + 25b
    // and the last one ends early, at 98. Each gets one low and one high among zeros: for b = 1
    // that is -2 at index 29 and 2 at index 46.
    for (int b = 0; b < 4; ++b) {
        c[static_cast<std::size_t>(1 + 25 * b + 3)] = -1.0 - b;
        c[static_cast<std::size_t>(1 + 25 * b + 20)] = 1.0 + b;
    }
    EXPECT_EQ(indices(decimate(with_currents(c), 10)),
              (std::vector<std::int64_t>{0, 4, 21, 29, 46, 54, 71, 79, 96, 99}));

    // Without a current field: the ends and each non-empty bucket's first point.
    EXPECT_EQ(indices(decimate(numbered(11, "q"), 10)), (std::vector<std::int64_t>{0, 1, 4, 7, 10}));
    EXPECT_EQ(indices(decimate(numbered(11, "q"), 3)), (std::vector<std::int64_t>{0, 10}));

    // FET points are ranked by ids, endurance points by i_hrs.
    EXPECT_EQ(indices(decimate(with_currents({0, 3, -2, 0}, "ids"), 3)), (std::vector<std::int64_t>{0, 1, 3}));
    std::vector<PointRecord> endurance = with_currents({0, 1, 2, 0}, "i_hrs");
    // If i_lrs were ranked, its 100 would make point 1 the pick; by i_hrs, 2 beats 1 and point 2
    // is kept.
    endurance[1]["i_lrs"] = 100.0;
    EXPECT_EQ(indices(decimate(endurance, 3)), (std::vector<std::int64_t>{0, 2, 3}));
}

TEST(RemotePoints, DecimationAlwaysAnswersInOrderWithoutRepeats) {
    for (std::size_t n_points : {3u, 7u, 50u, 501u, 1000u}) {
        // n starts at 2 because the two ends are kept even for a smaller n, which would break the
        // size check below.
        for (double n : {2.0, 3.0, 4.0, 5.0, 9.0, 10.0, 101.0, 500.0}) {
            SCOPED_TRACE(std::to_string(n_points) + " points to " + fmt_g(n));
            const auto idx = indices(decimate(numbered(n_points), n));
            EXPECT_TRUE(strictly_rising(idx));
            EXPECT_LE(idx.size(), static_cast<std::size_t>(n));
            EXPECT_EQ(idx.front(), 0);
            EXPECT_EQ(idx.back(), static_cast<std::int64_t>(n_points) - 1);
        }
    }
}

TEST(RemotePoints, AnInteriorPointWithoutTheCurrentFailsTheDecimation) {
    // With n = 4 the points 1 to 4 form one bucket, so point 3 has to be read. Point 0 still has
    // its i, which makes this a run with currents and one bad point, not a run without currents.
    // Text in place of a number is refused like a missing field.
    auto pts = numbered(6);
    pts[3].erase("i");
    EXPECT_THROW(decimate(pts, 4), ValueError);
    pts[3]["i"] = "high";
    EXPECT_THROW(decimate(pts, 4), ValueError);
    // The ends are never read.
    auto ends = numbered(6);
    ends[5].erase("i");
    EXPECT_NO_THROW(decimate(ends, 4));
}
