// Sweep set-point lists: worked lists, the end-point rule, refusals and the
// size bound.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors.hpp"
#include "engines/iv_core.hpp"

using namespace tamso;

namespace {

struct ListCase {
    const char* type;
    double start, stop, step;
    std::vector<double> expected;
};

std::string show(const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += std::to_string(x) + " ";
    return s;
}

std::string refusal(const std::string& type, double a, double b, double s) {
    try {
        build_sweep_voltages(type, a, b, s);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(SweepLists, WorkedAndEdgeLists) {
    const std::vector<ListCase> cases = {
        {"single", 0, 1, 0.3, {0, 0.3, 0.6, 0.9, 1.0}},
        {"single", 0, 1, 0.4, {0, 0.4, 0.8, 1.0}},
        {"single", 0, 1, 0.1, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}},
        {"single", 0, 0.5, 1, {0, 0.5}},
        {"single", 1, 0, 0.3, {1.0, 0.7, 0.4, 0.1, 0.0}},
        {"single", 0.05, 1, 0.1, {0.05, 0.15, 0.25, 0.35, 0.45, 0.55, 0.65, 0.75, 0.85, 0.95, 1.0}},
        {"single", 0, 1.002, 0.1, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.002}},
        {"double", 0, 1, 0.5, {0, 0.5, 1.0, 1.0, 0.5, 0}},
        {"cycle", -1, 1, 0.5, {0, 0.5, 1.0, 0.5, 0, -0.5, -1.0, -0.5, 0}},
        {"cycle", -0.5, 0.5, 1, {0, 0.5, -0.5, 0}},
        {"cycle", -1, 1, 0.3,
         {0, 0.3, 0.6, 0.9, 1.0, 0.7, 0.4, 0.1, -0.2, -0.5, -0.8, -1.0, -0.7, -0.4, -0.1, 0}},
        // 0.3 / 0.1 falls just short of 3 in floating point: still three steps.
        {"single", 0, 0.3, 0.1, {0, 0.1, 0.2, 0.3}},
        // A span within the merge distance and a larger step: the end alone.
        {"single", 0, 0.003, 0.01, {0.003}},
        {"single", 0, 0.003, 0.001, {0, 0.001, 0.002, 0.003}},
        // Exactly at the merge distance the end replaces the grid point; beyond it, it is added.
        {"single", 0, 0.00305, 1, {0.00305}},
        {"single", 0, 0.00306, 1, {0, 0.00306}},
        {"single", 0, -1, 0.3, {0, -0.3, -0.6, -0.9, -1.0}},
        {"single", 0.7, 0.7, 0.1, {0.7}},
        {"double", 0.7, 0.7, 0.1, {0.7, 0.7}},
        // Each turning point stays exactly where it was entered.
        {"cycle", -0.25, 0.7, 0.2, {0, 0.2, 0.4, 0.6, 0.7, 0.5, 0.3, 0.1, -0.1, -0.25, -0.05, 0}},
    };
    for (const auto& c : cases) {
        const auto got = build_sweep_voltages(c.type, c.start, c.stop, c.step);
        EXPECT_EQ(got, c.expected) << c.type << " " << c.start << " " << c.stop << " " << c.step
                                   << " gave " << show(got);
    }
}

TEST(SweepLists, CycleEdgesNearZero) {
    // A tiny positive extreme with a larger step: the list begins at v_stop.
    const auto a = build_sweep_voltages("cycle", -1, 0.003, 0.01);
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(std::vector<double>(a.begin(), a.begin() + 3), (std::vector<double>{0.003, -0.007, -0.017}));
    EXPECT_EQ(a.back(), 0.0);
    // A tiny negative extreme: the return leg is empty and the list ends at v_start.
    const auto b = build_sweep_voltages("cycle", -0.003, 1, 0.01);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(std::vector<double>(b.end() - 3, b.end()), (std::vector<double>{0.02, 0.01, -0.003}));
    EXPECT_EQ(b.front(), 0.0);
}

TEST(SweepLists, ZeroSpanStartIsKeptUnrounded) {
    EXPECT_EQ(build_sweep_voltages("single", 0.1234567, 0.1234567, 0.1),
              (std::vector<double>{0.1234567}));
    // Elsewhere points are rounded to 1 uV.
    EXPECT_EQ(build_sweep_voltages("single", 0, 0.0000024, 0.0000012), (std::vector<double>{0, 0.000001, 0.000002}));
}

TEST(SweepLists, Refusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct R {
        const char* type;
        double a, b, s;
        const char* message;
    };
    const std::vector<R> rows = {
        {"single", 0, 1, 0, "v_step must be positive"},
        {"double", 0, 1, -0.1, "v_step must be positive"},
        // The step test comes first, whatever the sweep type.
        {"zigzag", 0, 1, 0, "v_step must be positive"},
        {"cycle", 0, 1, 0, "v_step must be positive"},
        {"cycle", -1, 0, 0.1, "Cycle sweep requires v_stop > 0 and v_start < 0"},
        {"cycle", 0, 1, 0.1, "Cycle sweep requires v_stop > 0 and v_start < 0"},
        {"zigzag", 0, 1, 0.1, "Unknown sweep_type: 'zigzag'"},
        {"Single", 0, 1, 0.1, "Unknown sweep_type: 'Single'"},
        {"single", nan, 1, 0.1, "v_start must be a finite number, got nan"},
        {"single", 0, inf, 0.1, "v_stop must be a finite number, got inf"},
        {"single", 0, 1, nan, "v_step must be a finite number, got nan"},
        {"single", 0, 1, inf, "v_step must be a finite number, got inf"},
        {"cycle", -inf, 1, 0.1, "v_start must be a finite number, got -inf"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(refusal(r.type, r.a, r.b, r.s), r.message) << r.type << " " << r.a << " " << r.b;
}

TEST(SweepLists, PointCountIsBounded) {
    // 1 nV steps over 160 V would be 160 billion points: refused, naming the count and the bound.
    const std::string m = refusal("single", -80, 80, 1e-9);
    EXPECT_NE(m.find("160000000001"), std::string::npos) << m;
    EXPECT_NE(m.find("1000000"), std::string::npos) << m;
    // The bound counts the whole list: a double sweep doubles the count.
    EXPECT_NE(refusal("double", 0, 600, 0.001).find("1200002"), std::string::npos);
    EXPECT_NE(refusal("cycle", -1, 1, 1e-6).find("4000001"), std::string::npos);
    // One point over the bound is refused; exactly the bound is built.
    EXPECT_NE(refusal("single", 0, 1, 0.000001 * (1.0 - 1e-12)).find("points"), std::string::npos);
    EXPECT_NE(refusal("single", 0, 10, 0.00001).find("1000001"), std::string::npos);
    const auto full = build_sweep_voltages("single", 0, 9.99999, 0.00001);
    EXPECT_EQ(full.size(), 1000000u);
    EXPECT_EQ(full.back(), 9.99999);
}

TEST(SweepLists, RoundingToMicrovoltsMatchesTheDecimalText) {
    constexpr double kMax = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    // Exact binary ties (odd multiples of 1/128 are n + 0.5 microvolts), the
    // bounds of the arithmetic path, signed zeros, non-finite values.
    std::vector<double> values = {0.0,        -0.0,        1.0 / 128,   3.0 / 128,  -5.0 / 128,
                                  127.0 / 128, 1.0 + 1.0 / 128, 4.5e-7,  5e-7,       -5e-7,
                                  0x1p-30,    -0x1p-30,    0x1p32,      -0x1p32,    4294967295.9999995,
                                  1e-12,      1e20,        kMax,        std::numeric_limits<double>::denorm_min(),
                                  inf,        -inf,        std::numeric_limits<double>::quiet_NaN()};
    for (const double v : std::vector<double>(values)) {
        values.push_back(std::nextafter(v, inf));
        values.push_back(std::nextafter(v, -inf));
    }
    std::mt19937_64 rng(21);
    for (int k = 0; k < 100000; ++k) {
        // Near a micro-volt step or halfway between two, a few ulps either
        // side; sweep-like sums; raw bits of every magnitude.
        const auto n = static_cast<double>(static_cast<std::int64_t>(rng() % 40000001) - 20000000);
        double v = 0;
        switch (rng() % 4) {
            case 0: v = n / 1e6; break;
            case 1: v = (n + 0.5) / 1e6; break;
            case 2: v = -2.0 + static_cast<double>(rng() % 4001) * 0.001; break;
            default: v = std::bit_cast<double>(rng()); break;
        }
        for (int u = static_cast<int>(rng() % 3); u > 0; --u) v = std::nextafter(v, (rng() & 1) ? inf : -inf);
        values.push_back(v);
    }
    for (double v : values) {
        const double fast = detail::round6(v);
        const double text = detail::round6_text(v);
        if (std::isnan(text)) {
            ASSERT_TRUE(std::isnan(fast)) << v;
            continue;
        }
        ASSERT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(text))
            << std::hexfloat << v << " -> " << fast << " vs " << text;
    }
}

// The set-points one at a time refuse what the list refuses, and hold none
// by default; past the end there is no set-point.
TEST(SweepLists, TheSetPointsOneAtATimeRefuseAsTheListDoes) {
    for (const auto& [type, a, b, s] : {std::tuple{"zigzag", 0.0, 1.0, 0.1}, std::tuple{"cycle", 0.0, 1.0, 0.1},
                                        std::tuple{"single", 0.0, 1.0, 0.0}, std::tuple{"single", -80.0, 80.0, 1e-9}}) {
        std::string message = "<no error>";
        try {
            SweepVoltages plan(type, a, b, s);
        } catch (const ValueError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, refusal(type, a, b, s)) << type;
    }
    EXPECT_TRUE(SweepVoltages().empty());
    EXPECT_TRUE(std::isnan(SweepVoltages()[0]));
    const SweepVoltages plan("double", 0, 1, 0.5);
    ASSERT_EQ(plan.size(), 6u);
    EXPECT_EQ(plan[5], 0.0);
    EXPECT_TRUE(std::isnan(plan[6]));
}
