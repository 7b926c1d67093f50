// Output-follow and power-direction watches, and the per-run tracker.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/follow_check.hpp"
#include "framework/measure_core.hpp"

namespace tamso {
namespace {

TEST(FollowCheck, ToleranceAndReachedAtTheBounds) {
    EXPECT_DOUBLE_EQ(tolerance(1.0), 0.05);
    EXPECT_DOUBLE_EQ(tolerance(2.5), 0.05);
    EXPECT_DOUBLE_EQ(tolerance(10.0), 0.2);
    EXPECT_DOUBLE_EQ(tolerance(-10.0), 0.2);
    EXPECT_DOUBLE_EQ(tolerance(std::numeric_limits<double>::quiet_NaN()), 0.05);

    struct Case {
        double v_set, v_mon;
        bool reached;
    } cases[] = {
        {0.0, 0.05, true},  {0.0, -0.05, true}, {0.0, 0.0625, false}, {10.0, 9.8, true},
        {10.0, 9.79, false},
        // 1.05 - 1.0 lies slightly above 0.05 in doubles.
        {1.0, 1.05, false},
        {1.0, std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reached(c.v_set, c.v_mon), c.reached) << c.v_set << " / " << c.v_mon;
}

TEST(FollowCheck, WatchWarnsOnceAndKeepsFirstAndStrictWorst) {
    FollowWatch w("Ch. A (channel 1)");
    EXPECT_FALSE(w.note(1.0, 1.0, 1e-3));
    EXPECT_TRUE(w.note(10.0, 1.487, 0.0176));  // first miss
    EXPECT_EQ(w.warning(),
              "⚠ Ch. A (channel 1): the output did not reach the commanded voltage — set +10.0000 V, "
              "out +1.4870 V (-8.5130 V off), I = +17.6000 mA. Usually current compliance; the "
              "points from here are not at the bias they are plotted at.");
    EXPECT_FALSE(w.note(20.0, 1.0, 0.02));   // worse, but not the first
    EXPECT_FALSE(w.note(21.0, 2.0, 0.02));   // equal deviation (19.0): worst stays
    EXPECT_FALSE(w.note(2.0, 2.0));          // reached again
    EXPECT_FALSE(w.note(2.0, 1.9));          // a later miss without current
    EXPECT_EQ(w.n, 4);
    EXPECT_EQ(w.total, 6);
    ASSERT_TRUE(w.worst);
    EXPECT_DOUBLE_EQ(w.worst->v_set, 20.0);
    EXPECT_DOUBLE_EQ(w.first->v_set, 10.0);
    EXPECT_EQ(FollowWatch::_fmt({2.0, 1.9, std::nullopt}), "set +2.0000 V, out +1.9000 V (-0.1000 V off)");
    EXPECT_EQ(*w.summary(),
              "4 of 6 points (66.7 %) did not reach the commanded voltage; first at set +10.0000 V, "
              "out +1.4870 V (-8.5130 V off), I = +17.6000 mA; worst at set +20.0000 V, out "
              "+1.0000 V (-19.0000 V off), I = +20.0000 mA");
}

TEST(FollowCheck, SummarizeListsMissingChannelsInNotingOrder) {
    FollowTracker t;
    EXPECT_EQ(t.summary(), "all points reached their commanded voltage");
    // Drain noted first, gate second; the gate misses first.
    EXPECT_FALSE(t.note("drain", 1.0, 1.0, 1e-6));
    auto gw = t.note("gate", 2.0, 1.0, std::nullopt);
    ASSERT_TRUE(gw);
    EXPECT_EQ(gw->rfind("⚠ gate: the output did not reach", 0), 0u);
    EXPECT_TRUE(t.note("drain", 5.0, 4.0, 1e-6));
    EXPECT_FALSE(t.note("drain", 5.0, 4.0, 1e-6));
    EXPECT_EQ(t.summary(),
              "drain: 2 of 3 points (66.7 %) did not reach the commanded voltage; first at set "
              "+5.0000 V, out +4.0000 V (-1.0000 V off), I = +0.0010 mA; worst at set +5.0000 V, "
              "out +4.0000 V (-1.0000 V off), I = +0.0010 mA; gate: 1 of 1 points (100.0 %) did "
              "not reach the commanded voltage; first at set +2.0000 V, out +1.0000 V (-1.0000 V "
              "off); worst at set +2.0000 V, out +1.0000 V (-1.0000 V off)");

    FollowTracker clean;
    clean.note("a", 1.0, 1.0);
    EXPECT_EQ(clean.summary(), "all points reached their commanded voltage");
}

TEST(FollowCheck, AbsorbingThresholds) {
    EXPECT_TRUE(absorbing(5.0, -1e-6));
    EXPECT_TRUE(absorbing(-0.5, 1e-6));
    EXPECT_FALSE(absorbing(5.0, -0.9e-6));
    EXPECT_FALSE(absorbing(0.4, -1e-3));
    EXPECT_FALSE(absorbing(5.0, 1e-3));  // delivering
    EXPECT_FALSE(absorbing(5.0, std::nullopt));
    EXPECT_FALSE(absorbing(std::numeric_limits<double>::quiet_NaN(), -1e-3));
}

TEST(FollowCheck, ExplainedByPrefersOtherChannelsThenLo) {
    // Current entering from a higher potential.
    auto e = explained_by(5.0, -2e-3, {{"B", 8.0}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, "B");
    EXPECT_FALSE(explained_by(5.0, -2e-3, {{"B", 3.0}}));
    EXPECT_FALSE(explained_by(5.0, -2e-3, {{"B", 5.0}}));          // strict
    EXPECT_FALSE(explained_by(5.0, -2e-3, {{"B", std::nullopt}}));  // absent skipped
    // Leaving toward a lower potential: LO qualifies after the channels.
    auto lo = explained_by(5.0, 2e-3, {{"B", 6.0}});
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->first, "LO");
    // An "LO" entry of the caller is overwritten in place with 0 V.
    auto lo2 = explained_by(5.0, 2e-3, {{"LO", 9.0}, {"B", 4.0}});
    ASSERT_TRUE(lo2);
    EXPECT_EQ(lo2->first, "LO");
    EXPECT_DOUBLE_EQ(lo2->second, 0.0);
    EXPECT_FALSE(explained_by(1.0, 0.0, {{"B", 8.0}}));  // zero current explains nothing
}

TEST(FollowCheck, PowerLinesOncePerKindAndQueuedByTracker) {
    FollowTracker t;
    // Channel B first at +8 V, then A absorbs at +5 V with -2 mA: inter-channel.
    t.note("Ch. B", 8.0, 8.0, 1e-3);
    t.note("Ch. A", 5.0, 5.0, -2e-3);
    auto lines = t.observations();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "ℹ Ch. A: absorbing power (set +5.000 V, out +5.000 V, I = -2.0000 mA) while Ch. B "
              "sits at +8.000 V — current is flowing between channels (a gate/drain breakdown, or "
              "a device tied across both channels). Logged only; nothing was stopped.");
    EXPECT_TRUE(t.observations().empty());
    // Same kind again: nothing. B drops to +3 V: the other kind, once.
    t.note("Ch. A", 5.0, 5.0, -2e-3);
    EXPECT_TRUE(t.observations().empty());
    t.note("Ch. B", 3.0, 3.0, 1e-3);
    t.note("Ch. A", 5.0, 5.0, -2e-3);
    t.note("Ch. A", 5.0, 5.0, -2e-3);
    lines = t.observations();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "ℹ Ch. A: absorbing power (set +5.000 V, out +5.000 V, I = -2.0000 mA) and no Tamso "
              "terminal is at a potential that could drive it — another instrument may be forcing "
              "this node. Logged only; nothing was stopped. (This is the condition that destroyed "
              "K73-18-540.)");
}

TEST(FollowCheck, TrackerComparesWithOtherChannelsOnly) {
    // A channel's own earlier voltage never explains its current.
    FollowTracker single;
    single.note("A", 8.0, 8.0, 1e-3);
    single.note("A", 5.0, 5.0, -2e-3);
    auto lines = single.observations();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no Tamso terminal"), std::string::npos);

    // Drain first, gate second: the drain of the first point sees no gate
    // yet (external); at the next point it sees the gate's last value.
    FollowTracker fet;
    fet.note("drain", 5.0, 5.0, -2e-3);
    fet.note("gate", 8.0, 8.0, 1e-9);
    fet.note("drain", 5.0, 5.0, -2e-3);
    lines = fet.observations();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ℹ drain: absorbing power"), std::string::npos);
    EXPECT_NE(lines[0].find("no Tamso terminal"), std::string::npos);
    EXPECT_NE(lines[1].find("while gate sits at +8.000 V"), std::string::npos);
    ASSERT_EQ(fet.watches.size(), 2u);
    EXPECT_EQ(fet.watches[0].label, "drain");
    EXPECT_EQ(fet.watch("gate")->total, 1);
}

}  // namespace
}  // namespace tamso
