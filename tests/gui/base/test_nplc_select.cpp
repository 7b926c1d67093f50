// Sampling controls and the read-time model.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "gui/base/nplc_select.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Checks the sampling controls against the free functions behind them: the chosen NPLC, the mains
// frequency and the autozero state go into read_time_s, whose result _fmt and cost_text turn into
// the text of the cost label. The tests change a control through its setter, then compare the
// label with a string built here and count the changed signals. Expected times are literals, so a
// change in the model shows up as a failure.
QString az_on(const char* now, const char* other) {
    return QString::fromUtf8("≈ %1/point   (%2 with autozero off)").arg(now, other);
}
// The time in force comes first, so the pair swaps along with the function: 1 NPLC at 60 Hz is
// az_on("103 ms", "50 ms") but az_off("50 ms", "103 ms").
QString az_off(const char* now, const char* other) {
    return QString::fromUtf8("≈ %1/point   (%2 with autozero on)").arg(now, other);
}

class Sampling : public ::testing::Test {
protected:
    // Qt widgets need an application object before they are constructed, so app() runs ahead of
    // each test body.
    void SetUp() override { app(); }
};

TEST_F(Sampling, DefaultWidget) {
    SamplingControls sc;
    EXPECT_EQ(sc.nplc(), 1.0);
    EXPECT_TRUE(sc.autozero());
    EXPECT_EQ(sc.lbl_cost->text(), az_on("103 ms", "50 ms"));
    EXPECT_EQ(sc.lbl_nplc->text(), QStringLiteral("NPLC:"));
    EXPECT_EQ(sc.cb_autozero->text(), QStringLiteral("ADC autozero"));
    EXPECT_EQ(sc.cb_autozero->objectName(), QStringLiteral("cb_autozero"));
    EXPECT_EQ(sc.cb_autozero->toolTip(), QString::fromUtf8(AUTOZERO_TIP));
    EXPECT_EQ(sc.combo->toolTip(), QString::fromUtf8(NPLC_TIP));
    EXPECT_EQ(sc.lbl_nplc->toolTip(), QString::fromUtf8(NPLC_TIP));
    QStringList texts;
    for (int i = 0; i < sc.combo->count(); ++i) {
        texts << sc.combo->itemText(i);
        // Item data must follow CHOICES index by index.
        EXPECT_EQ(sc.combo->itemData(i).toDouble(), CHOICES[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(texts, (QStringList{"0.025", "0.05", "0.1", "0.2", "0.5", "1", "2", "5", "10", "25", "50", "100"}));
    EXPECT_EQ(sc.combo->maximumWidth(), 80);
    EXPECT_TRUE(sc.lbl_cost->textInteractionFlags() & Qt::TextSelectableByMouse);

    SamplingControls epsc(0.1);
    EXPECT_EQ(epsc.nplc(), 0.1);
    EXPECT_EQ(epsc.lbl_cost->text(), az_on("28 ms", "6 ms"));
}

TEST_F(Sampling, NearestOfferedValue) {
    SamplingControls sc;
    // A tie goes to the lower entry: 7.5 is 2.5 from both 5 and 10 and gives 5. Values outside the
    // list clamp to its ends, zero and negatives included.
    const std::vector<std::pair<double, double>> numbers{
        {0.3, 0.2}, {35, 25}, {7.5, 5}, {75, 50}, {1.5, 1}, {1000, 100}, {0, 0.025}, {-4, 0.025}, {0.01, 0.025}, {10, 10}};
    for (const auto& [in, want] : numbers) {
        sc.set_nplc(in);
        EXPECT_EQ(sc.nplc(), want) << in;
    }
    const std::vector<std::pair<QString, double>> texts{{"0.5", 0.5}, {"", 1}, {"abc", 1}, {" 25 ", 25}};
    for (const auto& [in, want] : texts) {
        // Starting from 0.025 proves that unreadable text selects 1 rather than leaving the
        // previous choice.
        sc.set_nplc(0.025);
        sc.set_nplc(in);
        EXPECT_EQ(sc.nplc(), want) << in.toStdString();
    }
    sc.set_nplc(0.025);
    sc.set_nplc(std::optional<double>());
    EXPECT_EQ(sc.nplc(), 1.0);
}

TEST_F(Sampling, WorkedCostFigures) {
    struct Case {
        double nplc;
        int hz;
        const char* with_az;
        const char* without_az;
    };
    // Autozero is no fixed factor: at 60 Hz it takes 2 ms to 22 ms for 0.025 NPLC, but 500 ms to
    // 853 ms for 10.
    const std::vector<Case> cases{
        {0.025, 60, "22 ms", "2 ms"}, {0.1, 60, "28 ms", "6 ms"},    {1, 60, "103 ms", "50 ms"},
        {10, 60, "853 ms", "500 ms"}, {25, 60, "2.10 s", "1.25 s"},  {1, 50, "120 ms", "61 ms"},
        {10, 50, "1.02 s", "600 ms"}, {100, 50, "10.02 s", "6.00 s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_fmt(read_time_s(c.nplc, c.hz, true)), QString::fromUtf8(c.with_az)) << c.nplc << "@" << c.hz;
        EXPECT_EQ(_fmt(read_time_s(c.nplc, c.hz, false)), QString::fromUtf8(c.without_az)) << c.nplc << "@" << c.hz;
        EXPECT_EQ(cost_text(c.nplc, c.hz, true), az_on(c.with_az, c.without_az));
        EXPECT_EQ(cost_text(c.nplc, c.hz, false), az_off(c.without_az, c.with_az));
    }
    // The order of the arithmetic shows in the last bit: 61 ms, not 60 ms.
    EXPECT_EQ(read_time_s(1, 50, false), 0.060500000000000005);
    EXPECT_EQ(_fmt(1.0), QStringLiteral("1.00 s"));
    // The unit is picked before rounding: 0.9996 s is under one second, so it stays in
    // milliseconds and rounds up to 1000.
    EXPECT_EQ(_fmt(0.9996), QStringLiteral("1000 ms"));
    // A frequency of zero or below is computed as 60 Hz.
    EXPECT_EQ(read_time_s(1, 0, true), read_time_s(1, 60, true));
    EXPECT_EQ(read_time_s(1, -50, true), read_time_s(1, 60, true));
}

TEST_F(Sampling, SampleCount) {
    // 400 samples per NPLC with a floor of 10: 0.025 gives exactly 10, 0.01 would give 4 and is
    // raised to 10, and 0.03125 gives 12.5, which becomes 12.
    const std::vector<std::pair<double, long long>> cases{
        {0.01, 10}, {0.025, 10}, {0.03125, 12}, {0.05, 20}, {1, 400}, {100, 40000}};
    for (const auto& [nplc, n] : cases) EXPECT_EQ(samples_for(nplc), n) << nplc;
    EXPECT_EQ(read_time_s(0.01), read_time_s(0.025));
}

TEST_F(Sampling, MainsFrequency) {
    SamplingControls sc;
    QSignalSpy changed(&sc, &SamplingControls::changed);
    sc.set_line_hz(50);
    EXPECT_EQ(sc.lbl_cost->text(), az_on("120 ms", "61 ms"));
    sc.set_line_hz(50);  // the same value still refreshes
    EXPECT_EQ(changed.count(), 2);
    sc.set_line_hz(0);
    // Zero is stored as given; only the cost falls back to 60 Hz.
    EXPECT_EQ(sc.line_hz(), 0);
    EXPECT_EQ(sc.lbl_cost->text(), az_on("103 ms", "50 ms"));
    // A fractional number is cut to 50, whereas the text "50.5" below is refused.
    sc.set_line_hz(50.9);
    EXPECT_EQ(sc.line_hz(), 50);
    sc.set_line_hz(QStringLiteral("60"));
    EXPECT_EQ(sc.line_hz(), 60);
    changed.clear();
    // Refused input keeps the last frequency and emits nothing.
    for (const QString& bad : {QStringLiteral("abc"), QStringLiteral("50.5"), QString()}) sc.set_line_hz(bad);
    sc.set_line_hz(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(sc.line_hz(), 60);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Sampling, RefreshesAndAutozero) {
    SamplingControls sc;
    QSignalSpy changed(&sc, &SamplingControls::changed);
    sc.set_nplc(10);  // another entry: the selection's refresh and the explicit one
    EXPECT_EQ(changed.count(), 2);
    changed.clear();
    // The selection does not move this time, so only the explicit refresh signals.
    sc.set_nplc(10);
    EXPECT_EQ(changed.count(), 1);
    changed.clear();
    sc.set_autozero(true);  // unchanged state
    EXPECT_EQ(changed.count(), 0);
    // Back to 1 NPLC for the label texts below; the clear drops the signals this causes.
    sc.set_nplc(1);
    changed.clear();
    sc.set_autozero(false);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(sc.lbl_cost->text(), az_off("50 ms", "103 ms"));
    sc.cb_autozero->click();
    EXPECT_EQ(sc.lbl_cost->text(), az_on("103 ms", "50 ms"));

    // An explicit argument overrides the check box, which is on here; without one, its current
    // state decides.
    EXPECT_EQ(sc.read_time_s(false), read_time_s(1, 60, false));
    EXPECT_EQ(sc.read_time_s(), read_time_s(1, 60, true));
    sc.set_autozero(false);
    EXPECT_EQ(sc.read_time_s(), read_time_s(1, 60, false));
    sc.setEnabled(false);
    EXPECT_FALSE(sc.combo->isEnabled());
    EXPECT_FALSE(sc.cb_autozero->isEnabled());
}

}  // namespace
