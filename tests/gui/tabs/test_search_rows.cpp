// The two zero-current search tabs read a point's step count by the one
// reader of a whole number that the searches share.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gui/tabs/module_vsense.hpp"
#include "engines/search_rows.hpp"
#include "gui/tabs/vtc_rows.hpp"

using namespace tamso;

namespace {

// Whatever a point's record holds for its step count, both tabs' rows read
// the number the shared reader gives (its own table is the engines' test).
TEST(SearchRows, BothTabsReadAStepCountAsTheSharedReaderDoes) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::optional<Record>> values{
        std::nullopt,  Record(nullptr), Record("7"), Record(42),
        Record(-2.9),  Record(1e300),   Record(inf), Record(std::numeric_limits<double>::quiet_NaN()),
        Record(std::numeric_limits<std::uint64_t>::max()),
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value ? value->dump() : "absent");
        PointRecord pt = PointRecord::object();
        if (value) pt["iterations"] = *value;
        const std::int64_t whole = integer_of(pt, "iterations");
        EXPECT_EQ(vtc_point_of(pt).iterations, whole);
        EXPECT_EQ(vsense_reading_of(pt).iterations, whole);
    }
}

}  // namespace
