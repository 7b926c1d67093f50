// Sweep set-point counts, taken without building the list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "engines/iv_core.hpp"

using namespace tamso;

namespace {

// Checks that the count of a sweep's set-points agrees with the list the builder would make, and
// that it refuses the same bad arguments. The count has no upper bound, whereas the builder stops
// at 1000000 points. It is returned as a double, so even huge sweeps give a number.
TEST(SweepCount, EveryListBuiltHasTheCountedSize) {
    struct Case {
        const char* type;
        double start, stop, step;
    };
    const std::vector<Case> cases{
        {"single", 0, 1, 0.3},     {"single", 0, 1, 0.4},      {"single", 1, 0, 0.3},  {"single", 0, 0.3, 0.1},
        {"single", 0, 0.003, 0.01}, {"single", 0, 0.00306, 1}, {"single", 0.7, 0.7, 0.1}, {"double", 0, 1, 0.5},
        {"double", 0.7, 0.7, 0.1}, {"cycle", -1, 1, 0.3},      {"cycle", -0.25, 0.7, 0.2}, {"cycle", -1, 0.003, 0.01},
        {"single", -80, 80, 0.5},  {"single", 0, 9.99999, 0.00001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sweep_point_count(c.type, c.start, c.stop, c.step),
                  static_cast<double>(build_sweep_voltages(c.type, c.start, c.stop, c.step).size()))
            << c.type << " " << c.start << " " << c.stop << " " << c.step;
}

TEST(SweepCount, NoCountIsTooLargeAndTheRefusalsAreTheBuilders) {
    // Counts far beyond any list, returned at once.
    EXPECT_EQ(sweep_point_count("single", 0, 10, 0.00001), 1000001.0);
    // Both legs count in full, 320000000002 points, which a double still holds exactly.
    EXPECT_EQ(sweep_point_count("double", -80, 80, 1e-9), 2 * 160000000001.0);
    EXPECT_GT(sweep_point_count("single", 0, 80, 1e-300), 1e300);
    // A step this small makes 80 / 1e-320 overflow a double, and the count is then infinity and
    // not a refusal.
    EXPECT_TRUE(std::isinf(sweep_point_count("single", 0, 80, 1e-320)));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct R {
        const char* type;
        double a, b, s;
        const char* message;
    };
    // The first row has two faults, and the step is the one reported.
    const std::vector<R> rows{
        {"zigzag", 0, 1, 0, "v_step must be positive"},
        {"single", 0, 1, -1, "v_step must be positive"},
        {"cycle", 0, 1, 0.1, "Cycle sweep requires v_stop > 0 and v_start < 0"},
        {"zigzag", 0, 1, 0.1, "Unknown sweep_type: 'zigzag'"},
        {"single", nan, 1, 0.1, "v_start must be a finite number, got nan"},
    };
    for (const auto& r : rows) {
        try {
            sweep_point_count(r.type, r.a, r.b, r.s);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "accepted: " << r.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

}  // namespace
