// A run's points as a tab keeps them: its own struct in chunks that never
// move, or whole records in a point table made anew for each run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "core/num_text.hpp"
#include "core/point_rows.hpp"

using namespace tamso;

namespace {

// Exact text of a record: tells 1 from 1.0, -0.0 from 0.0, and shows NaN.
std::string exact(const Record& r) { return write_json(r); }

}  // namespace

// A tab's own point struct across several chunks: every point where it was
// put, none moved by later appends, all gone after clear().
TEST(PointRows, PointsStayWhereTheyWerePutAcrossChunks) {
    struct P {
        std::int64_t k = 0;
        double v = 0.0;
        std::string label;
    };
    PointRows<P> rows;
    EXPECT_TRUE(rows.empty());
    const std::size_t n = 3 * PointRows<P>::CHUNK + 5;
    rows.reserve(n);
    rows.push_back({0, -0.0, "first"});
    const P* first = &rows.front();
    for (std::size_t k = 1; k < n; ++k) rows.push_back({static_cast<std::int64_t>(k), 0.5 * k, k % 2 ? "odd" : "even"});
    EXPECT_EQ(&rows.front(), first);  // never moved
    ASSERT_EQ(rows.size(), n);
    EXPECT_TRUE(std::signbit(rows[0].v));
    EXPECT_EQ(rows[0].label, "first");
    for (const std::size_t k : {std::size_t{1}, PointRows<P>::CHUNK - 1, PointRows<P>::CHUNK, PointRows<P>::CHUNK + 1, n - 1}) {
        EXPECT_EQ(rows[k].k, static_cast<std::int64_t>(k));
        EXPECT_EQ(rows[k].v, 0.5 * k);
        EXPECT_EQ(rows[k].label, k % 2 ? "odd" : "even");
    }
    EXPECT_EQ(rows.back().k, static_cast<std::int64_t>(n - 1));
    std::size_t seen = 0;
    for (const auto& p : rows) EXPECT_EQ(p.k, static_cast<std::int64_t>(seen++));
    EXPECT_EQ(seen, n);
    rows.emplace_back(std::int64_t{7}, 1.0, "last").v = 2.0;
    EXPECT_EQ(rows.back().v, 2.0);
    EXPECT_EQ(rows.size(), n + 1);

    rows.clear();
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(rows.begin(), rows.end());
    rows.push_back({9, 9.0, "again"});
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().label, "again");
}

// Records filed in a table read back as appended; clear() starts a new one.
TEST(PointRecords, ReadBackAsAppendedAndClearStartsAgain) {
    PointRecords records;
    EXPECT_TRUE(records.empty());
    const PointRecord a{{"idx", 0}, {"vout", 2.5}, {"status", "OK"}};
    const PointRecord b{{"idx", 1}, {"status", "OPEN"}};  // no vout
    records.push_back(a);
    records.push_back(b);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(exact(records[0]), exact(a));
    EXPECT_EQ(exact(records[1]), exact(b));
    EXPECT_EQ(records.table().key_count(), 3u);
    records.clear();
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(records.table().key_count(), 0u);
    records.push_back(b);
    EXPECT_EQ(exact(records[0]), exact(b));
}
