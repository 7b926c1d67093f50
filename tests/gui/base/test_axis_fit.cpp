// The fit of an axis to its data: a table of the spans the tabs meet
// (0.01 to 10 decades, pA to mA, negative, one value, the I-V default on
// 1 MΩ) and a seeded random walk over spans and axis sizes, each checked
// against the fit's promises: every value inside the range, the data on at
// least two thirds of the axis (a flat reading about its own value), three
// labels or more and no more than the axis holds, the labels where the
// widget draws them; and the cases the promises name.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include "gui/base/axis_fit.hpp"

using namespace tamso;

namespace {

std::string describe(double lo, double hi, bool log, int most, const AxisFit& f) {
    std::ostringstream o;
    o.precision(6);
    o << (log ? "log " : "linear ") << lo << " .. " << hi << " holding " << most << ": range " << f.lower << " .. "
      << f.upper << ", set " << f.set << ", step " << f.step << ", labels";
    for (double t : f.ticks) o << ' ' << t;
    return o.str();
}

// What the fit breaks of its promises; empty when it keeps them all.
std::string broken(double lo, double hi, bool log, int most, const AxisFit& f) {
    std::string out;
    const auto width = [log](double a, double b) { return log ? std::log10(b / a) : b - a; };
    if (!(f.upper > f.lower) || (log && !(f.lower > 0))) return "no range; ";
    // Inside, not on the frame: a margin in from each end.
    if (!(f.lower < lo && hi < f.upper)) out += "data not inside the range; ";
    const bool flat = hi == lo;
    if (flat) {
        // About its own value at its own scale.
        if (log && !(f.lower >= lo / 10 && f.upper <= lo * 10)) out += "a flat reading spans over a decade each side; ";
        if (!log && lo != 0 &&
            !(f.lower >= lo - 0.05 * std::fabs(lo) && f.upper <= lo + 0.05 * std::fabs(lo)))
            out += "a flat reading spans over 5 % each side; ";
    } else if (width(lo, hi) < (2.0 / 3.0) * width(f.lower, f.upper) * (1 - 1e-9)) {
        out += "the data fill under two thirds of the axis; ";
    }
    const int n = static_cast<int>(f.ticks.size());
    // Three, or as many as an axis holds that holds fewer.
    if (n < std::min(most, 3)) out += "fewer than three labels; ";
    // Where no step of 1, 2, 2.5 or 5 gives three to the few an axis holds
    // (a short axis), one more than it holds.
    if (n > std::max(most, 3) + 1) out += "more labels than the axis holds; ";
    for (int k = 0; k < n; ++k) {
        if (!(f.lower <= f.ticks[k] && f.ticks[k] <= f.upper)) out += "a label off the axis; ";
        if (k > 0 && !(f.ticks[k] > f.ticks[k - 1])) out += "labels out of order; ";
    }
    // The labels are where the tickers draw them: a set's ticks over the
    // range, or the multiples of the step.
    std::vector<double> drawn;
    if (f.set >= 0) {
        for (const auto& [t, e] : log_set_ticks(f.lower, f.upper, log_label_sets()[static_cast<std::size_t>(f.set)]))
            drawn.push_back(t);
    } else {
        for (double t : even_ticks(f.lower, f.upper, f.step))
            if (!log || t > 0) drawn.push_back(t);
    }
    if (drawn != f.ticks) out += "labels other than the ticker draws; ";
    if (!log && f.set != -1) out += "a label set on a linear axis; ";
    return out;
}

struct Span {
    const char* what;
    double lo, hi;
    bool log;
};

TEST(AxisFit, EverySpanTheTabsMeetKeepsThePromisesAtEverySize) {
    const std::vector<Span> spans{
        {"0.01 decade", 1e-6, 1e-6 * std::pow(10.0, 0.01), true},
        {"0.1 decade", 2e-7, 2e-7 * std::pow(10.0, 0.1), true},
        {"half a decade", 3e-9, 3e-9 * std::pow(10.0, 0.5), true},
        {"one decade", 2e-8, 2e-7, true},  // EPSC |I| with its baseline
        {"two decades", 9.8e-11, 2.5e-8, true},  // FET output |Ig|
        {"three decades", 3.0e-7, 1.0e-4, true},  // endurance HRS to LRS
        {"six decades", 3.7e-10, 2e-4, true},  // I-V over a diode
        {"ten decades", 1e-15, 1e-5, true},
        {"I-V default on 1 MΩ, log", 1e-15, 1.0001e-6, true},
        {"I-V default on 1 MΩ, linear", 0, 1.0001e-6, false},
        {"FET transfer |Ids|", 3e-4, 1.12e-2, true},
        {"V-sense R_out", 9998.6, 10001.4, true},
        {"pA", 1.2e-12, 4.7e-12, false},
        {"nA", 1.5e-9, 2.5e-9, false},
        {"mA", 1e-3, 1e-2, false},
        {"negative, I-V on 100 Ω", -1e-2, -1e-3, false},
        {"both signs, the zero monitor", -0.225, 0.207, false},
        {"a nearly flat voltage", 1.25 - 1e-5, 1.25 + 1e-5, false},
        {"LTP conductance", 1e-6, 1e-4, false},
        {"one value, linear", 5e-5, 5e-5, false},
        {"one value, negative", -5e-5, -5e-5, false},
        {"one value, log", 5e-5, 5e-5, true},
        {"zero", 0, 0, false},
        {"one time", 2, 2, false},
    };
    for (const Span& s : spans)
        for (int most : {1, 3, 4, 5, 6, 8, 10}) {
            const AxisFit f = fit_axis(s.lo, s.hi, s.log, most);
            EXPECT_EQ(broken(s.lo, s.hi, s.log, most, f), "") << s.what << ": " << describe(s.lo, s.hi, s.log, most, f);
        }
}

// The cases the promises name, read as the user reads them.
TEST(AxisFit, AFlatReadingAndTheTopOfAnIvSweepSitAtTheirOwnLevel) {
    // I-t on a noiseless 10 kΩ at 0.5 V: 50 µA give or take a few per cent.
    AxisFit f = fit_axis(5e-5, 5e-5, false, 5);
    EXPECT_GT(f.lower, 4.8e-5);
    EXPECT_LT(f.upper, 5.2e-5);
    // Its log axis: under a decade each side.
    f = fit_axis(5e-5, 5e-5, true, 5);
    EXPECT_GE(f.lower, 5e-6);
    EXPECT_LE(f.upper, 5e-4);
    // The default sweep on 1 MΩ tops out at 1.0×10⁻⁶: its axis ends at the
    // next label, 10⁻⁵, not two decades up.
    f = fit_axis(1e-12, 1.0001e-6, true, 8);
    EXPECT_LE(f.upper, 1e-5 * (1 + 1e-12));
    // HRS and LRS levels at the two ends of the data lie between labels
    // where the data keep two thirds of the axis.
    f = fit_axis(1.4e-6, 1.02e-5, true, 8);
    ASSERT_FALSE(f.ticks.empty());
    EXPECT_LE(f.ticks.front(), 1.4e-6);
    EXPECT_GE(f.ticks.back(), 1.02e-5);
}

// A seeded walk over spans from 10⁻¹⁵ to 10⁻¹ (values and spans of every
// size, both signs on a linear axis) and axis sizes from none to roomy.
TEST(AxisFit, RandomSpansKeepEveryPromise) {
    std::mt19937_64 rng(20261229);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < 20000; ++k) {
        const bool log = k % 2 == 0;
        const int most = 1 + static_cast<int>(u(rng) * 12);
        double lo, hi;
        if (log) {
            lo = std::pow(10.0, -15 + 14 * u(rng));
            const double decades = u(rng) < 0.1 ? 0.0 : std::pow(10.0, -2.5 + 3.5 * u(rng));
            hi = lo * std::pow(10.0, decades);
        } else {
            const double scale = std::pow(10.0, -15 + 14 * u(rng));
            lo = scale * (2 * u(rng) - 1);
            hi = u(rng) < 0.1 ? lo : lo + scale * std::pow(10.0, -6 * u(rng)) * 2 * u(rng);
        }
        const AxisFit f = fit_axis(lo, hi, log, most);
        const std::string b = broken(lo, hi, log, most, f);
        ASSERT_EQ(b, "") << "case " << k << ": " << describe(lo, hi, log, most, f);
    }
}

}  // namespace
