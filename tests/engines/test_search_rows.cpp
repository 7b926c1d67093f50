// What the two zero-current searches share of their points: the one reader
// of a whole number in an engine's point record.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engines/search_rows.hpp"

using namespace tamso;

namespace {

// Every value a record may hold gets a defined whole number: a real is
// truncated toward zero, and a value no int64 holds (not a number,
// infinite, out of range) is read as none, 0.
TEST(SearchRows, TheWholeNumberOfEveryValueARecordMayHold) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* what;
        std::optional<Record> value;  // none: the key is absent
        std::int64_t whole;
    };
    const std::vector<Case> cases{
        {"absent", std::nullopt, 0},
        {"null", Record(nullptr), 0},
        {"a text", Record("7"), 0},
        {"true", Record(true), 0},
        {"a whole number", Record(42), 42},
        {"a negative one", Record(-3), -3},
        {"the largest int64", Record(max), max},
        {"the smallest int64", Record(min), min},
        {"an unsigned past the int64 range", Record(std::numeric_limits<std::uint64_t>::max()), 0},
        {"an unsigned just past it", Record(static_cast<std::uint64_t>(max) + 1), 0},
        {"a real that is whole", Record(7.0), 7},
        {"a real", Record(2.9), 2},
        {"a negative real", Record(-2.9), -2},
        {"a real below one", Record(0.999), 0},
        {"negative zero", Record(-0.0), 0},
        {"the largest real below 2^63", Record(9223372036854774784.0), 9223372036854774784},
        {"-2^63", Record(-9223372036854775808.0), min},
        {"2^63", Record(9223372036854775808.0), 0},
        {"a real below -2^63", Record(-1e19), 0},
        {"a real far out of range", Record(1e300), 0},
        {"not a number", Record(std::numeric_limits<double>::quiet_NaN()), 0},
        {"infinity", Record(inf), 0},
        {"minus infinity", Record(-inf), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PointRecord pt = PointRecord::object();
        if (c.value) pt["iterations"] = *c.value;
        EXPECT_EQ(integer_of(pt, "iterations"), c.whole);
    }
}

}  // namespace
