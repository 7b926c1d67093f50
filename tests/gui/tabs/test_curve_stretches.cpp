// One plot curve drawing several stretches of kept rows, a gap where a new
// line starts: which row every point shows, over every order of joins,
// breaks and look-ups.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gui/tabs/curve_stretches.hpp"

using namespace tamso;

namespace {

using Points = std::vector<std::optional<std::size_t>>;

// The plain model: the points one by one, a gap a point.
struct Model {
    Points points;
    void add(std::size_t row, bool join) {
        if (!join && !points.empty()) points.push_back(std::nullopt);
        points.push_back(row);
    }
};

Points read_all(const CurveStretches& c) {
    Points out;
    for (int i = 0; i < c.count(); ++i) out.push_back(c.row(i));
    return out;
}

TEST(CurveStretches, NamedCases) {
    const auto gap = std::nullopt;
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, bool>> adds;
        Points want;
        std::size_t stretches;
    };
    const std::vector<Case> cases{
        {"nothing", {}, {}, 0},
        {"one row", {{7, true}}, {7}, 1},
        {"consecutive rows joined", {{3, true}, {4, true}, {5, true}}, {3, 4, 5}, 1},
        {"a row asked not to join starts a stretch after a gap", {{3, true}, {4, false}}, {3, gap, 4}, 2},
        {"a joined row that skips one: a stretch of its own, no gap", {{3, true}, {5, true}}, {3, 5}, 2},
        {"a joined row before the last: a stretch of its own, no gap", {{5, true}, {4, true}}, {5, 4}, 2},
        {"an unjoined row that follows the last still gets a gap", {{3, true}, {4, true}, {5, false}},
         {3, 4, gap, 5}, 2},
        {"the first row needs no gap, even unjoined", {{0, false}, {1, true}}, {0, 1}, 1},
        // One pulse each way a cycle: the potentiation curve gets rows 0, 2, 4.
        {"one read a cycle", {{0, false}, {2, false}, {4, false}}, {0, gap, 2, gap, 4}, 3},
        {"stretches of several rows", {{0, false}, {1, true}, {4, false}, {5, true}, {6, true}},
         {0, 1, gap, 4, 5, 6}, 2},
        {"joined and parted stretches mixed", {{0, true}, {2, true}, {3, true}, {9, false}, {4, true}},
         {0, 2, 3, gap, 9, 4}, 4},
    };
    for (const Case& c : cases) {
        CurveStretches s;
        int count = 0;
        for (const auto& [row, join] : c.adds) count = s.add(row, join);
        EXPECT_EQ(count, s.count()) << c.what;
        EXPECT_EQ(read_all(s), c.want) << c.what;
        EXPECT_EQ(s.stretches(), c.stretches) << c.what;
        // Outside the points: none.
        EXPECT_EQ(s.row(-1), std::nullopt) << c.what;
        EXPECT_EQ(s.row(s.count()), std::nullopt) << c.what;
    }
    CurveStretches s;
    s.add(1, true);
    s.add(9, true);
    s.clear();
    EXPECT_EQ(s.count(), 0);
    EXPECT_EQ(s.add(4, true), 1);
    EXPECT_EQ(read_all(s), (Points{4}));
}

// Random adds against the model, each state read in order (as a redraw
// reads), backwards and at random places, so the look-up's hint is tried
// from everywhere.
TEST(CurveStretches, AgreesWithThePlainModelOverRandomRuns) {
    std::mt19937 rng(77);
    for (int run = 0; run < 300; ++run) {
        CurveStretches s;
        Model m;
        std::size_t row = 0;
        const int adds = static_cast<int>(rng() % 60);
        for (int a = 0; a < adds; ++a) {
            // Mostly the next row, sometimes a skip or a step back.
            const unsigned pick = rng() % 8;
            if (pick == 0) row += 1 + rng() % 5;
            else if (pick == 1 && row > 0) row -= 1 + rng() % row;
            const bool join = rng() % 3 != 0;
            m.add(row, join);
            EXPECT_EQ(s.add(row, join), static_cast<int>(m.points.size()));
            ++row;
            ASSERT_EQ(s.count(), static_cast<int>(m.points.size()));
            ASSERT_EQ(read_all(s), m.points) << "run " << run << " add " << a;
            for (int i = s.count() - 1; i >= 0; --i)
                ASSERT_EQ(s.row(i), m.points[static_cast<std::size_t>(i)]) << "run " << run << " back " << i;
            for (int k = 0; k < 5 && s.count() > 0; ++k) {
                const int i = static_cast<int>(rng() % static_cast<unsigned>(s.count()));
                ASSERT_EQ(s.row(i), m.points[static_cast<std::size_t>(i)]) << "run " << run << " at " << i;
            }
        }
    }
}

}  // namespace
