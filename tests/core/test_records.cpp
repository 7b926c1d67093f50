/*
 * Reads values from small hand-built records through the typed getters, checking conversions,
 * defaults and refusals, and also checks key order and the type names given to exceptions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/errors.hpp"
#include "core/records.hpp"

using namespace tamso;

TEST(Records, TypedGettersNameTheKey) {
    Record r = {{"v", 1.5}, {"n", 3}, {"name", "x"}, {"flag", true}, {"empty", nullptr}};
    EXPECT_DOUBLE_EQ(get_double(r, "v"), 1.5);
    EXPECT_DOUBLE_EQ(get_double(r, "n"), 3.0);
    EXPECT_EQ(get_int(r, "n"), 3);
    EXPECT_EQ(get_string(r, "name"), "x");
    EXPECT_TRUE(get_bool(r, "flag"));
    EXPECT_FALSE(get_opt_double(r, "empty").has_value());
    EXPECT_DOUBLE_EQ(get_double(r, "missing", 2.0), 2.0);
    // The exception is caught by hand because its message is checked too: it has to quote the
    // missing key.
    try {
        get_double(r, "missing");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("'missing'"), std::string::npos);
    }
    EXPECT_THROW(get_double(r, "name"), ValueError);
    // A fraction is refused, not cut to 1; a whole double such as 4.0 is accepted, as the last
    // test shows.
    EXPECT_THROW(get_int(r, "v"), ValueError);
}

TEST(Records, KeepInsertionOrder) {
    Record r;
    r["z"] = 1;
    r["a"] = 2;
    // Sorted keys would put a first.
    EXPECT_EQ(r.begin().key(), "z");
}

TEST(Errors, TypeNames) {
    EXPECT_EQ(error_text(ValueError("bad")), "ValueError: bad");
    EXPECT_EQ(error_text(InputError("bad")), "InputError: bad");
    EXPECT_EQ(error_type_name(TimeoutError("x")), "TimeoutError");
    EXPECT_EQ(error_type_name(std::runtime_error("x")), "RuntimeError");
}

// The largest unsigned value, 2^64 - 1, is a whole number but exceeds the signed 64-bit maximum,
// 2^63 - 1.
TEST(Records, CountsOutsideTheIntegerRangeAreRefused) {
    const Record r = {{"whole", 4.0},
                      {"huge", 1e300},
                      {"inf", std::numeric_limits<double>::infinity()},
                      {"nan", std::numeric_limits<double>::quiet_NaN()},
                      {"big_unsigned", std::numeric_limits<std::uint64_t>::max()},
                      {"negative", -7}};
    EXPECT_EQ(get_int(r, "whole"), 4);
    EXPECT_EQ(get_int(r, "negative"), -7);
    for (const char* key : {"huge", "inf", "nan", "big_unsigned"})
        EXPECT_THROW(get_int(r, key), ValueError) << key;
}
