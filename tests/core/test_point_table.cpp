// The compact point table: every point reads back as it was appended, cells
// and keys answer per column, and rows already filed stay readable while
// another thread appends.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "core/point_table.hpp"

using namespace tamso;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Exact text of a record: tells 1 from 1.0, -0.0 from 0.0, and shows NaN.
std::string exact(const Record& r) { return write_json(r); }

}  // namespace

// Text is compared instead of the records themselves, because a NaN is unequal to itself and would
// fail even when read back right. Each case fills its own table, so columns from one cannot affect
// the next.
TEST(PointTable, EveryPointReadsBackAsAppended) {
    struct Case {
        const char* what;
        std::vector<PointRecord> points;
    };
    // Two integers show whether a value was converted on the way: -9007199254740993 is -(2^53 +
    // 1), which a double rounds to -9007199254740992, and 18446744073709551615 is 2^64 - 1, above
    // the signed 64-bit range. In that case's second row most keys change type, such as flag from
    // true to 2, so one column has to hold mixed kinds.
    const std::vector<Case> cases = {
        {"one shape of numbers",
         {{{"sweep", 0}, {"idx", 0}, {"v_set", 0.0}, {"v_mon", -0.0}, {"i", 1.5e-9}},
          {{"sweep", 0}, {"idx", 1}, {"v_set", 0.1}, {"v_mon", kNaN}, {"i", -1e300}}}},
        {"every kind of value",
         {{{"n", std::int64_t{-9007199254740993}},
           {"u", std::uint64_t{18446744073709551615u}},
           {"flag", true},
           {"off", false},
           {"none", nullptr},
           {"label", "pot"},
           {"empty", ""},
           {"list", Record::array({0.0, 0.5})},
           {"map", Record{{"1", "drain"}}},
           {"inf", std::numeric_limits<double>::infinity()}},
          {{"n", 1.0}, {"u", "text now"}, {"flag", 2}, {"off", nullptr}, {"none", 0.25},
           {"label", "pot"}, {"empty", "x"}, {"list", 1}, {"map", Record::array()}, {"inf", -0.0}}}},
        {"keys that come and go",
         {{{"idx", 0}, {"t", 0.0}},
          {{"idx", 1}},
          {{"idx", 2}, {"t", 0.2}, {"extra", "late"}},
          {{"t", 0.3}, {"extra", "no idx"}},
          {{"idx", 4}, {"t", 0.4}}}},
        {"keys out of the table's order",
         {{{"a", 1}, {"b", 2}},
          {{"b", 3}, {"a", 4}},
          {{"c", 5}, {"a", 6}},
          {{"a", 7}, {"b", 8}, {"c", 9}}}},
        {"empty records", {PointRecord::object(), {{"x", 1}}, PointRecord::object()}},
        {"keys the JSON text escapes",
         {{{"say \"hi\"", 1.0}, {"\u00b5A", "line\nend"}, {"tab\t", -0.0}},
          {{"\u00b5A", 2}, {"say \"hi\"", 3}}}},
    };
    for (const auto& c : cases) {
        PointTable table;
        for (const auto& pt : c.points) table.append(pt);
        ASSERT_EQ(table.size(), c.points.size()) << c.what;
        for (std::size_t r = 0; r < c.points.size(); ++r) {
            EXPECT_EQ(exact(table.point(r)), exact(c.points[r])) << c.what << ", row " << r;
            std::vector<std::string> keys;
            // Keys are gathered in the record's own order, so for the row {b, a} filed after {a,
            // b} the table must answer b, a and not its column order.
            for (auto it = c.points[r].begin(); it != c.points[r].end(); ++it) keys.push_back(it.key());
            EXPECT_EQ(table.keys_of(r), keys) << c.what << ", row " << r;
            // The JSON text written from the cells is the record's own,
            // appended after what the text already holds.
            std::string text = "[";
            table.append_json(text, r);
            EXPECT_EQ(text, "[" + write_json(c.points[r])) << c.what << ", row " << r;
        }
        const auto all = table.to_vector();
        ASSERT_EQ(all.size(), c.points.size());
        EXPECT_EQ(exact(all.back()), exact(c.points.back())) << c.what;
    }
}

TEST(PointTable, KeysAndCellsByColumn) {
    PointTable table;
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(table.keys().empty());
    table.append({{"idx", 0}, {"phase", "pot"}, {"g", 1e-6}});
    table.append({{"idx", 1}, {"g", kNaN}});
    table.append({{"g", 3e-6}, {"idx", 2}});  // out of order: kept whole
    table.append({{"idx", 3}, {"phase", "dep"}, {"g", 4e-6}, {"cycle", 1}});

    // Columns stand in the order their keys first appear: the first row brings idx, phase and g,
    // the third row's g before idx moves nothing, and cycle comes last with the fourth row.
    EXPECT_EQ(table.keys(), (std::vector<std::string>{"idx", "phase", "g", "cycle"}));
    EXPECT_EQ(table.key_count(), 4u);
    EXPECT_EQ(table.key(2), "g");
    EXPECT_EQ(table.column("cycle"), 3u);
    EXPECT_FALSE(table.column("i").has_value());

    const std::size_t idx = 0, phase = 1, g = 2, cycle = 3;
    struct Cell {
        std::size_t row, col;
        bool has;
        const char* json;  // the cell's exact text when present
        double number;     // NaN: not a number
    };
    // Row 1 holds a NaN under g and nothing under phase, yet number() gives NaN for both; has()
    // and cell() tell them apart. Column 9 lies past the four keys and reads as absent.
    const std::vector<Cell> cells = {
        {0, idx, true, "0", 0.0},        {0, phase, true, "\"pot\"", kNaN}, {0, g, true, "1e-06", 1e-6},
        {0, cycle, false, "", kNaN},     {1, phase, false, "", kNaN},       {1, g, true, "NaN", kNaN},
        {2, g, true, "3e-06", 3e-6},     {2, idx, true, "2", 2.0},          {2, phase, false, "", kNaN},
        {3, phase, true, "\"dep\"", kNaN}, {3, cycle, true, "1", 1.0},      {3, 9, false, "", kNaN},
    };
    for (const auto& c : cells) {
        EXPECT_EQ(table.has(c.row, c.col), c.has) << c.row << "/" << c.col;
        const Record v = table.cell(c.row, c.col);
        if (c.has)
            EXPECT_EQ(write_json(v), c.json) << c.row << "/" << c.col;
        else
            EXPECT_TRUE(v.is_discarded()) << c.row << "/" << c.col;
        const double n = table.number(c.row, c.col);
        if (std::isnan(c.number))
            EXPECT_TRUE(std::isnan(n)) << c.row << "/" << c.col;
        else
            EXPECT_EQ(n, c.number) << c.row << "/" << c.col;
    }
    // A point has to be an object. The count after the throw shows that the refused array left no
    // row behind.
    EXPECT_THROW(table.append(Record::array({1, 2})), ValueError);
    EXPECT_EQ(table.size(), 4u);
}

TEST(PointTable, FiledRowsStayPutWhileAnotherThreadAppends) {
    // Enough rows to span many chunks of every column, texts included.
    constexpr std::size_t N = 150000;
    // Builds a row from r alone, so both threads get equal records without sharing one. Rows not
    // divisible by 7 lack the label: row 7 has p7, row 8 none, row 1001 p1.
    auto row = [](std::size_t r) {
        PointRecord pt;
        pt["idx"] = static_cast<std::int64_t>(r);
        pt["t"] = 0.001 * static_cast<double>(r);
        if (r % 7 == 0) pt["label"] = "p" + std::to_string(r % 1000);
        return pt;
    };
    PointTable table;
    std::atomic<bool> bad{false};
    std::thread reader([&] {
        std::size_t checked = 0;
        while (checked < N) {
            // Rows below this count must already be complete, since the reader compares them at
            // once while later ones are still being appended.
            const std::size_t n = table.size();
            for (; checked < n; ++checked) {
                if (table.number(checked, 0) != static_cast<double>(checked) ||
                    write_json(table.point(checked)) != write_json(row(checked)))
                    bad = true;
                // An earlier row again, which must not have moved meanwhile.
                const std::size_t back = checked / 2;
                // At checked = 100000 this reads t of row 50000. Exact comparison works because
                // row() computes t by the same expression.
                if (table.number(back, 1) != 0.001 * static_cast<double>(back)) bad = true;
            }
            if (bad) return;
            std::this_thread::yield();
        }
    });
    for (std::size_t r = 0; r < N; ++r) table.append(row(r));
    // The reader ends after N rows or at a bad one, and has to be joined before table and bad go
    // out of scope.
    reader.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(table.size(), N);
}
