// The VTC summary: switching voltage and peak gain per sweep, and its line.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engines/vsense_core.hpp"

using namespace tamso;

namespace {

PointRecord pt(std::int64_t sweep, double vin, std::optional<double> vout) {
    PointRecord p;
    p["idx"] = 0;
    p["sweep"] = sweep;
    p["vin_set"] = vin;
    p["vin_mon"] = vin + 0.001;  // never used
    p["vout"] = vout ? Record(*vout) : Record(nullptr);
    return p;
}

}  // namespace

TEST(VtcSummary, WorkedExampleBothSweeps) {
    const std::vector<PointRecord> pts = {
        pt(0, 0, 5.0), pt(0, 1, 4.9), pt(0, 2, 4.0), pt(0, 2.5, 2.0), pt(0, 3, 0.5), pt(0, 4, 0.1),
        pt(1, 4, 0.1), pt(1, 3, 0.4), pt(1, 2.5, std::nullopt), pt(1, 2, 4.2), pt(1, 1, 4.9),
    };
    const VtcSummary s = vtc_summary(pts);
    ASSERT_EQ(s["sweeps"].size(), 2u);
    const auto& up = s["sweeps"][0];
    EXPECT_EQ(up["sweep"], 0);
    EXPECT_DOUBLE_EQ(up["v_m"].get<double>(), 2.4);
    EXPECT_DOUBLE_EQ(up["gain"].get<double>(), -4.0);
    EXPECT_DOUBLE_EQ(up["gain_at"].get<double>(), 2.25);
    EXPECT_EQ(up["n"], 6);
    const auto& back = s["sweeps"][1];
    EXPECT_NEAR(back["v_m"].get<double>(), 3 - 2.6 / 4.8, 1e-12);
    EXPECT_DOUBLE_EQ(back["gain"].get<double>(), -3.8);
    EXPECT_DOUBLE_EQ(back["gain_at"].get<double>(), 2.5);
    EXPECT_EQ(back["n"], 4);
    // Keys of an entry in their order.
    std::vector<std::string> keys;
    for (auto it = up.begin(); it != up.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sweep", "v_m", "gain", "gain_at", "n"}));
    EXPECT_EQ(s["text"],
              "VTC — up: V_M +2.4000 V, peak gain -4.00 at Vin +2.250 V; back: V_M +2.4583 V, "
              "peak gain -3.80 at Vin +2.500 V");
    // The same texts a sweep, as a list.
    EXPECT_EQ(vtc_sweep_texts(s), (std::vector<std::string>{"up: V_M +2.4000 V, peak gain -4.00 at Vin +2.250 V",
                                                            "back: V_M +2.4583 V, peak gain -3.80 at Vin +2.500 V"}));
}

TEST(VtcSummary, EmptyAndDegenerateSweeps) {
    const VtcSummary none = vtc_summary({});
    EXPECT_TRUE(none["sweeps"].empty());
    EXPECT_FALSE(none.contains("text"));
    EXPECT_TRUE(vtc_sweep_texts(none).empty());

    // Every vout absent: n 0, nothing found; one usable point: still nothing.
    const VtcSummary s = vtc_summary({pt(0, 0, std::nullopt), pt(0, 1, std::nullopt), pt(3, 1, 0.2)});
    ASSERT_EQ(s["sweeps"].size(), 2u);
    EXPECT_EQ(s["sweeps"][0]["n"], 0);
    EXPECT_TRUE(s["sweeps"][0]["v_m"].is_null());
    EXPECT_TRUE(s["sweeps"][0]["gain"].is_null());
    EXPECT_TRUE(s["sweeps"][0]["gain_at"].is_null());
    EXPECT_EQ(s["sweeps"][1]["sweep"], 3);
    EXPECT_EQ(s["sweeps"][1]["n"], 1);
    EXPECT_TRUE(s["sweeps"][1]["gain"].is_null());
    // Any index but 0 is named "back".
    EXPECT_EQ(s["text"], "VTC — up: V_M not crossed; back: V_M not crossed");
}

TEST(VtcSummary, CrossingAndGainRules) {
    // Equal V_in neighbours: skipped for the gain, still tested for V_M (only as x0).
    VtcSummary s = vtc_summary({pt(0, 1, 1.0), pt(0, 1, 3.0), pt(0, 2, 2.5)});
    EXPECT_DOUBLE_EQ(s["sweeps"][0]["v_m"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(s["sweeps"][0]["gain"].get<double>(), -0.5);

    // A row on V_out = V_in only at the last row is not a crossing.
    s = vtc_summary({pt(0, 0, 1.0), pt(0, 1, 1.5), pt(0, 2, 2.0)});
    EXPECT_TRUE(s["sweeps"][0]["v_m"].is_null());

    // Several crossings: only the first in emit order; equal |gain|: the earlier pair,
    // a later pair of the same magnitude and opposite sign does not replace it.
    s = vtc_summary({pt(0, 0, 1.0), pt(0, 1, 0.0), pt(0, 2, 1.0), pt(0, 3, 4.0), pt(0, 4, 3.0)});
    EXPECT_DOUBLE_EQ(s["sweeps"][0]["v_m"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(s["sweeps"][0]["gain"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(s["sweeps"][0]["gain_at"].get<double>(), 2.5);
    s = vtc_summary({pt(0, 0, 2.0), pt(0, 1, 0.0), pt(0, 2, 2.0)});
    EXPECT_DOUBLE_EQ(s["sweeps"][0]["gain"].get<double>(), -2.0);
    EXPECT_DOUBLE_EQ(s["sweeps"][0]["gain_at"].get<double>(), 0.5);
    // The back sweep's first crossing is its highest-V_in one.
    s = vtc_summary({pt(1, 4, 3.0), pt(1, 3, 2.0), pt(1, 2, 3.0), pt(1, 1, 0.0)});
    EXPECT_DOUBLE_EQ(s["sweeps"][0]["v_m"].get<double>(), 2.5);
}
