// A run's distinct values numbered by a byte each.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "core/byte_codes.hpp"

using namespace tamso;

namespace {

struct Bits {
    std::uint64_t operator()(double v) const { return std::bit_cast<std::uint64_t>(v); }
};

using RealCodes = ByteCodes<double, Bits>;
constexpr std::size_t MAX = RealCodes::MAX;

// Reals are told apart by their bits: the zeros of both signs and two
// different NaNs are values of their own, and each reads back bit for bit.
TEST(ByteCodes, RealsAreToldApartByTheirBits) {
    RealCodes codes;
    const double nan_a = std::numeric_limits<double>::quiet_NaN();
    const double nan_b = std::bit_cast<double>(std::bit_cast<std::uint64_t>(nan_a) | 1u);
    EXPECT_EQ(codes.code(0.0), 0);
    EXPECT_EQ(codes.code(-0.0), 1);
    EXPECT_EQ(codes.code(nan_a), 2);
    EXPECT_EQ(codes.code(nan_b), 3);
    EXPECT_EQ(codes.code(nan_a), 2);
    EXPECT_EQ(codes.code(-0.0), 1);
    EXPECT_TRUE(std::signbit(codes[1]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(codes[3]), std::bit_cast<std::uint64_t>(nan_b));
}

// Against a plain model, over values that come in any order and repeat: a
// value keeps the number it first got, new ones get the next number until
// MAX are numbered, then none, and every number reads back its value.
TEST(ByteCodes, NumbersEveryValueAsAPlainModelDoes) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Some seeds draw from fewer distinct values than a byte names,
        // others from more, so that both sides of the bound are met.
        std::uniform_int_distribution<int> pick(0, 100 + static_cast<int>(seed) * 10);
        RealCodes codes;
        std::map<std::uint64_t, std::uint8_t> model;
        for (int step = 0; step < 3000; ++step) {
            const double v = pick(rng) * 0.25 - 20.0;
            const auto got = codes.code(v);
            const auto key = std::bit_cast<std::uint64_t>(v);
            std::optional<std::uint8_t> want;
            if (const auto it = model.find(key); it != model.end()) {
                want = it->second;
            } else if (model.size() < MAX) {
                want = static_cast<std::uint8_t>(model.size());
                model.emplace(key, *want);
            }
            ASSERT_EQ(got, want) << "value " << v << " at step " << step;
            ASSERT_EQ(codes.size(), model.size());
            if (got) {
                ASSERT_EQ(codes[*got], v);
            }
        }
        EXPECT_EQ(codes.full(), model.size() == MAX);
        codes.clear();
        EXPECT_EQ(codes.code(7.0), 0);
    }
}

}  // namespace
