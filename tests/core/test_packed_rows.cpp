// A run's points kept packed against the run's settings: every point reads
// back bit for bit as it came, packed where the codec can give it back and
// whole where it cannot, in order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/packed_rows.hpp"

using namespace tamso;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Point {
    std::int64_t k = 0;
    double x = 0.0;
    double twice = 0.0;  // 2x in the runs the codec packs
};

// Keeps x alone: k is the row, twice is 2x times the run's factor.
struct Codec {
    using Point = ::Point;
    struct Packed {
        double x = 0.0;
    };
    double factor = NaN;
    std::optional<Packed> pack(const Point& p, std::size_t) const { return Packed{p.x}; }
    Point unpack(const Packed& q, std::size_t k) const {
        return Point{static_cast<std::int64_t>(k), q.x, 2.0 * q.x * factor};
    }
    static bool same(const Point& a, const Point& b) {
        return a.k == b.k && same_bits(a.x, b.x) && same_bits(a.twice, b.twice);
    }
};

void expect_same(const Point& got, const Point& want, std::size_t k) {
    EXPECT_TRUE(Codec::same(got, want)) << "row " << k << ": " << got.k << " " << got.x << " " << got.twice
                                        << " for " << want.k << " " << want.x << " " << want.twice;
}

}  // namespace

TEST(PackedRows, SameBitsTellsEveryValueApart) {
    EXPECT_TRUE(same_bits(NaN, NaN));
    EXPECT_TRUE(same_bits(1.5, 1.5));
    EXPECT_FALSE(same_bits(0.0, -0.0));
    EXPECT_FALSE(same_bits(0.1 + 0.2, 0.3));
    EXPECT_FALSE(same_bits(NaN, -NaN));
}

// Points that fit are packed; a point out of place, one whose derived
// column differs by a bit, a negative zero and a NaN where the codec would
// give a number are kept whole; all read back as they came, in order, over
// more than one chunk, by index and by iteration.
TEST(PackedRows, EveryPointReadsBackAsItCamePackedOrWhole) {
    PackedRows<Codec> rows;
    rows.clear(Codec{1.0});
    const std::size_t n = 2 * PointRows<Codec::Packed>::CHUNK + 7;
    std::vector<Point> given;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = 1e-3 * static_cast<double>(k) + 1e-7;
        Point p{static_cast<std::int64_t>(k), x, 2.0 * x};
        if (k == 3) p.k = 99;                                               // out of place
        if (k == 5) p.twice = std::nextafter(p.twice, 1.0);                 // one bit off
        if (k == 8) p.twice = NaN;                                          // not derived
        if (k == PointRows<Codec::Packed>::CHUNK) p = Point{p.k, -0.0, -0.0};  // packs: 2 * -0.0 is -0.0
        if (k == n - 1) p.x = NaN, p.twice = 0.0;                           // NaN in, a number out
        given.push_back(p);
        rows.push_back(p);
    }
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows.whole_count(), 4u);
    for (std::size_t k = 0; k < n; ++k) expect_same(rows[k], given[k], k);
    // The packed cells alone: none for a row kept whole, and for every other
    // row the cells that give its point back.
    std::size_t whole = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Codec::Packed* q = rows.packed(k);
        if (!q) {
            ++whole;
            EXPECT_FALSE(Codec::same(rows.codec().unpack(Codec::Packed{given[k].x}, k), given[k])) << k;
            continue;
        }
        expect_same(rows.codec().unpack(*q, k), given[k], k);
    }
    EXPECT_EQ(whole, rows.whole_count());
    std::size_t k = 0;
    for (const Point& p : rows) {
        expect_same(p, given[k], k);
        ++k;
    }
    EXPECT_EQ(k, n);
    expect_same(rows.back(), given.back(), n - 1);
}

// Before a run the codec knows no factor: nothing fits, everything is kept
// whole and still reads back. clear() with the next run's codec forgets the
// points, whole ones too, and packs against it.
TEST(PackedRows, WithoutTheRunsSettingsEveryPointIsKeptWholeAndClearStartsAgain) {
    PackedRows<Codec> rows;
    for (int k = 0; k < 3; ++k) rows.push_back(Point{k, 0.5 * k, 1.0 * k});
    EXPECT_EQ(rows.whole_count(), 3u);
    expect_same(rows[2], Point{2, 1.0, 2.0}, 2);
    rows.clear(Codec{3.0});
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(rows.whole_count(), 0u);
    rows.push_back(Point{0, 0.5, 3.0});
    rows.push_back(Point{1, 0.5, 1.0});
    EXPECT_EQ(rows.whole_count(), 1u);
    expect_same(rows[0], Point{0, 0.5, 3.0}, 0);
    expect_same(rows[1], Point{1, 0.5, 1.0}, 1);
    EXPECT_EQ(rows.codec().factor, 3.0);
}
