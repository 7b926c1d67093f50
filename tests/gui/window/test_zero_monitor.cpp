// The zero monitor window: its texts and colours while sampling and at the
// end, the marks at the captured zeros, the auto-close of a settled run and
// its cancellation by a restart, and the re-zero that applied nothing.
#include <QtTest/QTest>

#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

#include <limits>
#include <qcustomplot.h>

#include "gui/base/plot_style.hpp"
#include "gui/window/zero_monitor.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

ZeroSample sample(double elapsed, std::int64_t it, std::vector<ZeroSampleChannel> chans) {
    ZeroSample s;
    s.elapsed = elapsed;
    s.iteration = it;
    s.channels = std::move(chans);
    return s;
}

ZeroResult settled(double duration, std::vector<std::pair<int, double>> zeros, std::int64_t n_avg,
                   std::int64_t iterations, std::vector<std::pair<int, Captured>> captured = {}) {
    ZeroResult r;
    r.converged = true;
    r.duration_s = duration;
    r.settled_nA = std::move(zeros);
    r.n_averaged = n_avg;
    r.iterations = iterations;
    r.captured = std::move(captured);
    return r;
}

// Waits until every zero-delay timer started before this call has fired.
void drain_zero_timers() {
    bool done = false;
    QTimer::singleShot(0, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
}

struct WithApp {
    WithApp() { app(); }
};

class Monitor : public ::testing::Test, WithApp {
protected:
    std::string status() const { return mon.lbl->text().toStdString(); }
    ZeroMonitor mon;
};

TEST_F(Monitor, ConstructionAndFirstRestart) {
    EXPECT_EQ(mon.run_number(), 0);
    EXPECT_EQ(mon.windowTitle(), "Zero convergence");
    EXPECT_FALSE(mon.isModal());
    const Qt::WindowFlags f = mon.windowFlags();
    EXPECT_TRUE(f.testFlag(Qt::Dialog) && f.testFlag(Qt::WindowStaysOnTopHint) && f.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(f.testFlag(Qt::WindowMinimizeButtonHint) || f.testFlag(Qt::WindowMaximizeButtonHint) ||
                 f.testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_EQ(status(), "Waiting for the first reading…");
    EXPECT_FALSE(mon.isVisible());
    mon.restart();
    EXPECT_EQ(mon.run_number(), 1);
    EXPECT_EQ(status(), "Waiting for the first reading…");
}

TEST_F(Monitor, SamplesDrawCurvesAndTheStatusLine) {
    mon.restart();
    mon.on_sample(sample(84.4, 42, {{1, 0.1234, 0.12, 0.05, true}, {2, -0.5, 0.0, INF, false}}));
    EXPECT_EQ(status(),
              "84 s · pass 42    Ch. A +0.123 nA  drift +0.12±0.05 nA/min  settled    Ch. B -0.500 nA  drift fitting…");
    ASSERT_EQ(mon.channels(), (std::vector<int>{1, 2}));
    EXPECT_EQ(mon.curve(1)->pen().color(), curve_color(0));
    EXPECT_EQ(mon.curve(2)->pen().color(), curve_color(1));
    EXPECT_EQ(mon.curve(2)->name(), "Ch. B");
    EXPECT_EQ(mon.curve(1)->data()->size(), 1);

    // A channel without a zero gets no point and no text; no channels at all
    // leave the head alone.
    mon.on_sample(sample(86.5, 43, {{1, 0.2, 0.1, 0.04, false}, {2, std::nullopt, 0.0, INF, false}}));
    EXPECT_EQ(status(), "86 s · pass 43    Ch. A +0.200 nA  drift +0.10±0.04 nA/min");
    EXPECT_EQ(mon.zeros(1), (std::vector<double>{0.1234, 0.2}));
    EXPECT_EQ(mon.times(2), (std::vector<double>{84.4}));
    mon.on_sample(sample(5.0, 3, {}));
    EXPECT_EQ(status(), "5 s · pass 3    ");

    // A channel first seen without a zero still gets its curve, in the colour
    // of its position.
    ZeroMonitor other;
    other.on_sample(sample(1.0, 1, {{2, std::nullopt, 0.0, INF, false}}));
    ASSERT_NE(other.curve(2), nullptr);
    EXPECT_EQ(other.curve(2)->pen().color(), curve_color(0));
    EXPECT_EQ(other.curve(2)->data()->size(), 0);
    EXPECT_EQ(other.plot->legend->itemCount(), 1);
}

TEST_F(Monitor, TheLegendSitsInThePlotsTopRightCornerAndEachStatusLineFits) {
    EXPECT_EQ(mon.size(), QSize(460, 320));
    mon.show();
    mon.restart();
    for (int k = 0; k < 40; ++k)
        mon.on_sample(sample(2.0 * k, k, {{1, -12.345 + 0.01 * k, -0.12, 0.05, k > 30}, {2, 0.5, 0.0, INF, false}}));
    QCoreApplication::processEvents();
    mon.plot->replot();
    // Inside the axes, 8 px in from their right edge and 8 px down from
    // their top, both channels listed.
    const QRect axes = mon.plot->axisRect()->rect();
    const QRect legend = mon.plot->legend->outerRect();
    EXPECT_TRUE(axes.contains(legend)) << "legend outside the axes";
    EXPECT_EQ((axes.left() + axes.width()) - (legend.left() + legend.width()), 8);
    EXPECT_EQ(legend.top() - axes.top(), 8);
    EXPECT_EQ(mon.plot->legend->itemCount(), 2);
    // The axes, with their tick labels and titles, fill the plot's whole
    // height: no band of the plot goes to the legend.
    EXPECT_EQ(mon.plot->plotLayout()->elementCount(), 1);
    EXPECT_EQ(mon.plot->axisRect()->outerRect().height(), mon.plot->height());
    // The status is one line, wrapped at the window's size and shown whole:
    // the label is as tall as its wrapped text.
    EXPECT_FALSE(mon.lbl->text().contains('\n'));
    EXPECT_TRUE(mon.lbl->wordWrap());
    EXPECT_GE(mon.lbl->height(), mon.lbl->heightForWidth(mon.lbl->width())) << status();
}

TEST_F(Monitor, SettledOutcomeMarksEachChannelAndCloses) {
    EXPECT_EQ(mon.auto_close_ms, 2500);
    mon.auto_close_ms = 50;
    mon.show();
    mon.restart();
    mon.on_sample(sample(2.0, 1, {{1, 0.1, 0, INF, false}, {2, 0.3, 0, INF, false}}));
    mon.on_sample(sample(4.0, 2, {{1, 0.2, 0, INF, false}, {2, 0.5, 0, INF, false}}));
    // Channel 1 at its captured value, channel 2 (not in the map) at its mean.
    mon.on_finished(settled(84.0, {{1, 0.1234}}, 0, 37));
    EXPECT_EQ(mon.mark_levels(), (std::vector<double>{0.1234, 0.4}));
    EXPECT_EQ(status(),
              "Settled after 84 s. The zero is the mean of the last 37 readings, captured with one re-zero — "
              "this is what every reading is referenced to.");
    EXPECT_EQ(mon.lbl->styleSheet(), "color: #0a6b2a;");
    EXPECT_FALSE(mon.lbl_warn->isVisibleTo(&mon));
    bool drew_label = false;
    for (int k = 0; k < mon.plot->itemCount(); ++k)
        if (auto* t = qobject_cast<QCPItemText*>(mon.plot->item(k)); t && t->text() == "Ch. A zero +0.123 nA")
            drew_label = true;
    EXPECT_TRUE(drew_label);
    EXPECT_FALSE(mon.grab().isNull());
    // It closes itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !mon.isVisible(); }, 10000));

    // Restarting clears marks and points, keeps curves and legend.
    mon.restart();
    EXPECT_EQ(mon.plot->itemCount(), 0);
    EXPECT_EQ(mon.curve(1)->data()->size(), 0);
    EXPECT_EQ(mon.plot->legend->itemCount(), 2);
    EXPECT_EQ(status(), "Waiting for the first reading…");
    EXPECT_EQ(mon.lbl->styleSheet(), "");

    mon.on_finished(settled(84.25, {}, 20, 37));
    EXPECT_EQ(status().rfind("Settled after 84.25 s. The zero is the mean of the last 20 readings", 0), 0u);
    EXPECT_TRUE(mon.mark_levels().empty());  // no point in this run: no mark
}

TEST_F(Monitor, ARestartCancelsAPendingClose) {
    mon.auto_close_ms = 0;
    mon.show();
    mon.restart();
    mon.on_finished(settled(30.0, {}, 20, 20));
    mon.restart();
    drain_zero_timers();
    EXPECT_TRUE(mon.isVisible());
    // The new run's own settled outcome closes it.
    mon.on_finished(settled(30.0, {}, 20, 20));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !mon.isVisible(); }, 5000));
}

TEST_F(Monitor, OutcomesThatKeepTheWindowUp) {
    mon.auto_close_ms = 0;
    mon.show();
    mon.restart();
    mon.on_sample(sample(2.0, 1, {{1, 0.1, 0, INF, false}}));

    // Not settled, no reason: the timeout message, orange-brown, no marks.
    ZeroResult r;
    mon.on_finished(r);
    EXPECT_EQ(status(), "Not settled — Did not settle in time — proceeding with the last value. The last zero stays in use.");
    EXPECT_EQ(mon.lbl->styleSheet(), "color: #c60;");
    EXPECT_EQ(mon.plot->itemCount(), 0);
    r.fail_reason = "odd";
    mon.on_finished(r);
    EXPECT_EQ(status(), "Not settled — odd The last zero stays in use.");

    // Settled, but a re-zero applied nothing: named in orange, and the window
    // stays up to be read.
    mon.restart();
    mon.on_sample(sample(2.0, 1, {{1, 0.1, 0, INF, false}, {2, 0.2, 0, INF, false}}));
    mon.on_finished(settled(30.0, {{1, 0.1}, {2, 0.2}}, 20, 20, {{1, std::string("RATE")}, {2, 0.8}}));
    EXPECT_TRUE(mon.lbl_warn->isVisible());
    EXPECT_EQ(mon.lbl_warn->text(),
              "⚠ Ch. A: the re-zero applied nothing (RATE) — this channel keeps its previous zero.");
    drain_zero_timers();
    EXPECT_TRUE(mon.isVisible());
    mon.restart();
    EXPECT_FALSE(mon.lbl_warn->isVisible());
}

}  // namespace
