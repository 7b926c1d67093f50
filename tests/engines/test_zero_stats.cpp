// The zero-settle statistics and the outcome of a zero run: the drift fit
// and its settle bands, the failure classification, the progress line, the
// outcome record with its rounding, and the capture against the simulated
// instrument.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_support.hpp"
#include "engines/zero_convergence.hpp"

namespace {

using namespace tamso;
using engtest::Rig;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Times are in seconds, while the slopes that drift_fit returns are per minute.
std::vector<double> grid(int n, double step = 2.0, double from = 0.0) {
    std::vector<double> t;
    for (int k = 0; k < n; ++k) t.push_back(from + step * k);
    return t;
}
// For an even n the values average zero, yet a line fitted through them is not flat: the run
// starts high and ends low, so the slope leans slightly negative.
std::vector<double> alternating(int n, double amp) {
    std::vector<double> v;
    for (int k = 0; k < n; ++k) v.push_back(k % 2 == 0 ? amp : -amp);
    return v;
}

// Two readings fix a line exactly and leave nothing to estimate its error from, and three equal
// times give no spread to divide by, so both end like an empty history.
TEST(DriftFit, UndecidableHistoriesGiveTheNoFitPair) {
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases{
        {{}, {}}, {{1.0}, {0.3}}, {{1.0, 2.0}, {0.3, 0.4}}, {{5.0, 5.0, 5.0}, {0.1, 0.2, 0.3}}};
    for (const auto& [t, v] : cases) {
        const DriftFit f = drift_fit(t, v);
        EXPECT_EQ(f.slope, 0.0);
        // The infinite error is what keeps such a history from passing: a slope of 0.0 on its own
        // lies inside the drift band.
        EXPECT_EQ(f.stderr_, INF);
        EXPECT_FALSE(is_settled(f.slope, f.stderr_));
    }
}

TEST(DriftFit, KnownHistories) {
    struct Case {
        const char* name;
        std::vector<double> t, v;
        double slope, err;
        bool settled;
    };
    // The straight line gains 0.5 in 60 s, hence 0.5 per minute. For the ±1 row the squared time
    // deviations sum to 2660 and the ten high-low pairs contribute -20, so the slope is -20 / 2660
    // × 60 = -0.451. Its error of 1.222 amounts to 1.02 nA over 50 s, beyond the 0.75 band, while
    // 0.366 amounts to 0.31 and passes.
    const std::vector<Case> cases{
        {"straight line", {0, 30, 60}, {0, 0.25, 0.5}, 0.5, 0.0, true},
        {"flat", grid(20), std::vector<double>(20, 2.0), 0.0, 0.0, true},
        {"noisy ±1", grid(20), alternating(20, 1.0), -0.451, 1.222, false},
        {"quiet ±0.3", grid(20), alternating(20, 0.3), -0.135, 0.366, true},
        {"quiet ±0.3 shifted 100 s", grid(20, 2.0, 100.0), alternating(20, 0.3), -0.135, 0.366, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DriftFit f = drift_fit(c.t, c.v);
        EXPECT_NEAR(f.slope, c.slope, 1e-3);
        EXPECT_NEAR(f.stderr_, c.err, 1e-3);
        EXPECT_EQ(is_settled(f.slope, f.stderr_), c.settled);
    }
    // The time origin does not matter (to within rounding).
    const DriftFit a = drift_fit(grid(20), alternating(20, 1.0));
    const DriftFit b = drift_fit(grid(20, 2.0, 1e4), alternating(20, 1.0));
    EXPECT_NEAR(a.slope, b.slope, 1e-9);
    EXPECT_NEAR(a.stderr_, b.stderr_, 1e-9);
}

TEST(DriftFit, NaNReadingGivesANeverSettledFit) {
    std::vector<double> v(20, 1.0);
    v[7] = NaN;
    const DriftFit f = drift_fit(grid(20), v);
    // One NaN reading spreads through the sums into the slope. Comparisons with NaN are false, so
    // the bands must be tested as "below the limit" to pass; a test for "above the limit" would
    // call this fit settled.
    EXPECT_TRUE(std::isnan(f.slope));
    EXPECT_FALSE(is_settled(f.slope, f.stderr_));
}

TEST(SettleBands, StrictOnBothBandsAndSignBlind) {
    struct Case {
        double slope, err;
        bool settled;
    };
    // Each figure is scaled from a minute to 50 s before it meets its band: 0.59 becomes 0.492 and
    // 0.89 becomes 0.742, both just inside, and the sign of the slope is dropped first.
    const std::vector<Case> cases{
        {0.6, 0.0, false},   // moves exactly 0.5 nA
        {0.0, 0.9, false},   // error moves exactly 0.75 nA
        {0.59, 0.89, true},
        {-0.59, 0.89, true},
        {-0.6, 0.0, false},
        {0.0, INF, false},
        {NaN, 0.0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_settled(c.slope, c.err), c.settled) << c.slope << " " << c.err;
    EXPECT_DOUBLE_EQ(moved_na(-1.2), 1.0);
    EXPECT_EQ(moved_na(INF), INF);
}

TEST(Window, TrimsOnlyAboveMinSamplesAndStrictlyOlderThanTheWindow) {
    // Exactly MIN_SAMPLES readings are never trimmed, however old.
    ZeroWindow w;
    for (int k = 0; k < 19; ++k) push_zero_reading(w, k, 0.0);
    // This twentieth reading is 1000 s newer than the first, so age alone would empty nearly the
    // whole window; the minimum count is what holds the old ones.
    push_zero_reading(w, 1000.0, 0.0);
    EXPECT_EQ(w.size(), 20u);
    EXPECT_EQ(w.front().first, 0.0);
    // One more: trimmed back to 20, never below.
    push_zero_reading(w, 1001.0, 0.0);
    EXPECT_EQ(w.size(), 20u);
    // Only the reading at 0.0 goes. The one at 1.0 is 1000 s old as well, but dropping it would
    // leave 19.
    EXPECT_EQ(w.front().first, 1.0);

    // A reading exactly WINDOW_S older than the newest stays.
    ZeroWindow v;
    for (int k = 0; k <= 25; ++k) push_zero_reading(v, 2.0 * k, 0.0);  // 0 .. 50 s
    EXPECT_EQ(v.size(), 26u);
    EXPECT_EQ(v.front().first, 0.0);
    // The limit moves to 52 - 50 = 2 s: the reading at 0 falls out, the one at 2.0 lies exactly on
    // the limit and stays. With 26 readings the minimum count plays no part here.
    push_zero_reading(v, 52.0, 0.0);
    EXPECT_EQ(v.size(), 26u);
    EXPECT_EQ(v.front().first, 2.0);
}

TEST(Classify, FirstMatchingTestInOrder) {
    struct Case {
        const char* name;
        ZeroLast last;
        ZeroFits fit;
        const char* reason;
    };
    const DriftFit warm{0.6, 0.1};      // moves 0.5 nA, error 0.083 nA
    const DriftFit noisy{0.1, 0.9};     // error moves exactly 0.75 nA
    const DriftFit flat{0.1, 0.1};
    // The current test looks at the last readings of both channels before any fit is considered.
    // Then the channels are taken in order, and within one channel noise is tested before warmup,
    // so {5.0, 0.9} is noise despite its steep slope. NO_FIT has to be skipped explicitly, since
    // its infinite error would otherwise count as noise. When nothing matches, the answer is
    // "timeout".
    const std::vector<Case> cases{
        {"exactly 10 nA is no current", {10.0, -1.0}, {flat, flat}, "timeout"},
        {"10.01 nA outranks a warming channel", {0.5, -10.01}, {warm, flat}, "dut_current"},
        {"a reading that is none is skipped", {std::nullopt, 1.0}, {flat, flat}, "timeout"},
        {"warmup at exactly the band", {0.0, 0.0}, {flat, warm}, "warmup"},
        {"noise at exactly the error band, drifting too", {0.0, 0.0}, {DriftFit{5.0, 0.9}, flat}, "noise"},
        {"the first channel decides", {0.0, 0.0}, {noisy, warm}, "noise"},
        {"an undecidable fit is passed over", {0.0, 0.0}, {NO_FIT, warm}, "warmup"},
        {"within bands and undecidable", {0.0, 0.0}, {flat, NO_FIT}, "timeout"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_zero(c.last, c.fit), c.reason) << c.name;
}

TEST(ProgressLine, Forms) {
    // Elapsed seconds are cut, not rounded: 45.7 shows as 45. A missing reading and a missing fit
    // each become a dash on their own.
    EXPECT_EQ(zero_progress_line(45.7, {1, 2}, {1.20413, std::nullopt}, {DriftFit{-0.3812, 0.1127}, NO_FIT}),
              "  zero settling 45s: Ch. A +1.204nA drift -0.38±0.11nA/min | Ch. B — drift —");
    // Readings and fits are matched to the channel list by position, so channel 2 watched alone
    // takes the first entry of each. A tiny negative reading keeps its sign after rounding to
    // zero.
    EXPECT_EQ(zero_progress_line(14.99, {2}, {-0.0004}, {NO_FIT}),
              "  zero settling 14s: Ch. B -0.000nA drift —");
}

TEST(Result, RecordsOfEachSituation) {
    // No channel to watch.
    ZeroResult none = zero_result(false, 0, 0.0, {}, std::string("skipped"));
    EXPECT_FALSE(none.converged);
    EXPECT_EQ(none.baseline_nA, 0.0);
    EXPECT_TRUE(none.settled_nA.empty());
    EXPECT_TRUE(none.captured.empty());
    EXPECT_EQ(none.fail_reason, "skipped");

    // Settled: baseline from the window means, rounded half-even on the binary value.
    ZeroResult ok = zero_result(true, 14, 45.25, {0.1, 0.2}, std::nullopt,
                                {{1, std::string("RATE")}, {2, 0.8}}, {{1, -1.23456}, {2, 0.5}}, 20);
    EXPECT_TRUE(ok.converged);
    // 45.25 is exact in binary and therefore a true tie, which goes to the even digit 2; rounding
    // half up would give 45.3.
    EXPECT_EQ(ok.duration_s, 45.2);
    // The baseline is the largest magnitude among the means, |-1.23456| to three decimals. The
    // last readings 0.1 and 0.2 have no say once means exist, and settled_nA keeps the sign and a
    // fourth decimal.
    EXPECT_EQ(ok.baseline_nA, 1.235);
    ASSERT_EQ(ok.settled_nA.size(), 2u);
    EXPECT_EQ(ok.settled_nA[0], (std::pair<int, double>{1, -1.2346}));
    EXPECT_EQ(ok.settled_nA[1], (std::pair<int, double>{2, 0.5}));
    EXPECT_EQ(ok.n_averaged, 20);
    EXPECT_EQ(ok.fail_reason, std::nullopt);
    // A rejected re-zero leaves the run converged and shows in captured only,
    // and is named for the operator.
    EXPECT_EQ(rezero_failures(ok), (std::vector<std::pair<int, std::string>>{{1, "RATE"}}));
    EXPECT_EQ(rezero_failure_line(1, "RATE"),
              "⚠ Ch. A: the re-zero applied nothing (RATE) — this channel keeps its previous zero.");

    // Not settled: baseline from the last readings, nones skipped.
    EXPECT_EQ(zero_result(false, 3, 45.75, {std::nullopt, -12.3}, std::string("dut_current")).baseline_nA, 12.3);
    // The other side of the tie rule: 45.75 goes up to the even digit 8.
    EXPECT_EQ(zero_result(false, 3, 45.75, {std::nullopt, -12.3}, std::string("dut_current")).duration_s, 45.8);
    EXPECT_EQ(zero_result(false, 3, 1.0, {std::nullopt, std::nullopt}, std::string("timeout")).baseline_nA, 0.0);
    EXPECT_TRUE(rezero_failures(zero_result(false, 3, 1.0, {}, std::string("timeout"))).empty());
}

TEST(Result, FailMessageTableInOrder) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : FAIL_MESSAGES()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"warmup", "noise", "dut_current", "timeout", "skipped"}));
    EXPECT_EQ(fail_message("skipped"), "Zero cal skipped — proceeding with the last value.");
    // "error" is an outcome of a single channel's re-zero, not a reason for a failed run, so the
    // table has no text for it.
    EXPECT_EQ(fail_message("error"), std::nullopt);
}

TEST(Capture, OneRezeroPerChannelWithEachOutcome) {
    Rig rig;
    for (auto& d : rig.drivers) d->output_on();
    rig.sim.set_rezero_result(1, std::nullopt, "RATE");
    rig.sim.set_rezero_result(2, 0.8);
    auto got = capture_zero({rig.drivers[0], rig.drivers[1]});
    ASSERT_EQ(got.size(), 2u);
    // The alternative held in Captured tells the outcomes apart: text means the re-zero was
    // refused, a number means it was applied.
    EXPECT_EQ(got[0], (std::pair<int, Captured>{1, std::string("RATE")}));
    EXPECT_EQ(got[1], (std::pair<int, Captured>{2, 0.8}));

    // An applied 0.0 stays a number; a channel whose call raises gives
    // "error" and the next channel is still captured.
    rig.sim.set_rezero_result(2, 0.0);
    // A second instrument carries the failing channel, so closing its session leaves the rig's own
    // session working. The failing driver comes first in the list to show that the loop goes on
    // after it.
    sim::SimInstrument other;
    auto gone = std::make_shared<TamsoSession>(other.port());
    auto dead = std::make_shared<DriverVSMU>(gone, 1);
    gone->close();
    got = capture_zero({dead, rig.drivers[1]});
    EXPECT_EQ(got[0], (std::pair<int, Captured>{1, std::string("error")}));
    EXPECT_EQ(got[1], (std::pair<int, Captured>{2, 0.0}));
    // One command for each of the two capture_zero calls: the failure ahead of channel 2 neither
    // suppressed nor repeated its re-zero.
    EXPECT_EQ(rig.count(":CAL2:REZERO"), 2u);
}

}  // namespace
