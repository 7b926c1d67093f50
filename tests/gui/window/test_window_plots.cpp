// Every plot of the window read as it is drawn, in English and Korean, at
// the window's own size (1400 × 900) on the off-screen display:
// after a short run (one point, a flat reading) and a long one (spans from a
// hundredth of a decade to ten decades, picoamps to milliamps, negative), on
// the linear axis and on the log one, every axis holds the data with a
// margin and the data fill two thirds of it or more (a flat reading sits
// about its own value), carries three labels or more that never meet, and
// writes no label of 10×10ⁿ or more. The Zero monitor and EPSC's PPF plot
// included. And the four flat readings a user meets first, from real runs:
// I-t on a noiseless 10 kΩ, its first live point, an I-V of one point and
// one Debug reading.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "gui/base/i18n.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/module_debug.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/window/zero_monitor.hpp"
#include "gui_support.hpp"
#include "plot_checks.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Labels of an axis that overlap where they are drawn.
std::string meeting(const QCPAxis* ax) {
    const QFontMetrics fm(ax->tickLabelFont());
    std::vector<std::pair<double, double>> spans;
    for (const auto& [t, l] : shown_labels(ax)) {
        const double at = ax->coordToPixel(t);
        const double half =
            (ax->orientation() == Qt::Vertical ? fm.height() : fm.horizontalAdvance(drawn_label(ax, l))) / 2.0;
        spans.emplace_back(at - half, at + half);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].first < spans[k - 1].second) return "labels meet: " + labels_text(ax) + "; ";
    return {};
}

// What an axis drawing data from lo to hi breaks of what a reader is
// promised; empty: nothing.
std::string axis_faults(const QCPAxis* ax, double lo, double hi) {
    std::string out;
    const QCPRange r = ax->range();
    const bool log = ax->scaleType() == QCPAxis::stLogarithmic;
    const auto width = [log](double a, double b) { return log ? std::log10(b / a) : b - a; };
    if (!(r.lower < lo && hi < r.upper)) out += "the data not inside the range; ";
    if (lo == hi) {
        // A flat reading about its own value: a decade each side at most
        // on a log axis, a few per cent on a linear one.
        if (log && !(r.lower >= lo / 10 && r.upper <= lo * 10)) out += "a flat reading on over a decade each side; ";
        if (!log && lo != 0 && !(r.lower >= lo - 0.05 * std::fabs(lo) && r.upper <= lo + 0.05 * std::fabs(lo)))
            out += "a flat reading on over 5 % each side; ";
    } else if (width(lo, hi) < (2.0 / 3.0) * width(r.lower, r.upper) * (1 - 1e-9)) {
        out += "the data on under two thirds of the axis; ";
    }
    if (shown_labels(ax).size() < 3) out += "fewer than three labels; ";
    out += reading_faults(ax);
    out += meeting(ax);
    if (!out.empty()) {
        std::ostringstream o;
        o.precision(6);
        o << " (data " << lo << " .. " << hi << " on " << r.lower << " .. " << r.upper << ": " << labels_text(ax) << ")";
        out += o.str();
    }
    return out;
}

struct Data {
    const char* what;
    std::vector<double> xs, ys;
};

std::vector<double> spread(double lo, double hi, int n, bool log) {
    std::vector<double> out;
    for (int k = 0; k < n; ++k)
        out.push_back(n == 1 ? lo : log ? lo * std::pow(hi / lo, k / (n - 1.0)) : lo + (hi - lo) * k / (n - 1.0));
    return out;
}

// A short run and long ones, the values signed as the tabs hand them over.
std::vector<Data> runs() {
    std::vector<Data> out;
    out.push_back({"one point", {0.0}, {5e-5}});
    out.push_back({"a flat reading", spread(0, 2, 2, false), {5e-5, 5e-5}});
    out.push_back({"a flat negative reading", spread(0, 10, 11, false), std::vector<double>(11, -2.5e-7)});
    const struct {
        const char* what;
        double lo, hi;
        bool log;
    } spans[] = {
        {"a hundredth of a decade", 5e-5, 5e-5 * std::pow(10.0, 0.01), true},
        {"a tenth of a decade", 4.55e-5, 5.55e-5, true},
        {"one decade", 2e-8, 2e-7, true},
        {"the I-V default on 1 MΩ", 1e-12, 1.0001e-6, true},
        {"six decades", 3.7e-10, 2e-4, true},
        {"ten decades", 1e-15, 1e-5, true},
        {"picoamps", 1.2e-12, 4.7e-12, false},
        {"milliamps", 1e-3, 1e-2, false},
        {"negative milliamps", -1e-2, -1e-3, false},
        {"either side of zero", -0.225, 0.207, false},
    };
    for (const auto& s : spans) out.push_back({s.what, spread(1, 100, 40, false), spread(s.lo, s.hi, 40, s.log)});
    return out;
}

std::pair<double, double> extent(const std::vector<double>& v, bool magnitudes) {
    double lo = INFINITY, hi = -INFINITY;
    for (double x : v) {
        const double y = magnitudes ? std::max(std::fabs(x), LOG_FLOOR) : x;
        lo = std::min(lo, y);
        hi = std::max(hi, y);
    }
    return {lo, hi};
}

// The faults of a plot drawing d, fed through its toggle (linear and log)
// or, for a plot without one, as a plain curve fitted as the tabs fit them.
std::string plot_faults(QCustomPlot* pw, const Data& d) {
    std::string out;
    const QVector<double> xs(d.xs.begin(), d.xs.end()), ys(d.ys.begin(), d.ys.end());
    const auto toggles = pw->findChildren<LogAxisToggle*>();
    const auto check = [&](bool log) {
        pw->replot();
        pw->replot();
        const auto [xlo, xhi] = extent(d.xs, false);
        const auto [ylo, yhi] = extent(d.ys, log);
        std::string f = axis_faults(pw->xAxis, xlo, xhi);
        if (!f.empty()) out += std::string(log ? "log" : "linear") + ", X: " + f + "; ";
        f = axis_faults(pw->yAxis, ylo, yhi);
        if (!f.empty()) out += std::string(log ? "log" : "linear") + ", Y: " + f + "; ";
    };
    if (toggles.isEmpty()) {
        pw->clearPlottables();
        auto* c = new QCPCurve(pw->xAxis, pw->yAxis);
        c->setData(xs, ys);
        fit_axes(pw);
        check(false);
        return out;
    }
    LogAxisToggle* t = toggles.front();
    for (bool log : {false, true}) {
        t->checkbox->setChecked(log);
        t->clear();
        t->set_data(t->curve({curve_pen(0), std::nullopt, QString()}), xs, ys);
        check(log);
    }
    t->checkbox->setChecked(false);
    return out;
}

std::string param_name(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

class WindowPlots : public LanguageWindowTest<ITTab, &TamsoApp::it_tab> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open(sim::make_resistor(1e4, 1e4)));
        ASSERT_EQ(rig.win->size(), QSize(WINDOW_W, WINDOW_H));
    }
};

TEST_P(WindowPlots, EveryPlotOfEveryTabReadsWellAfterAShortAndALongRun) {
    TamsoApp& win = *rig.win;
    int plots = 0;
    for (int k = 0; k < win.tabs->count(); ++k) {
        win.tabs->setCurrentIndex(k);
        settle_layout();
        for (QCustomPlot* pw : win.tabs->widget(k)->findChildren<QCustomPlot*>()) {
            if (!pw->isVisible()) continue;
            ++plots;
            for (const Data& d : runs()) {
                const std::string f = plot_faults(pw, d);
                EXPECT_EQ(f, "") << win.tabs->tabText(k).toStdString() << ", a plot " << pw->width() << "×"
                                 << pw->height() << " (axes " << pw->axisRect()->width() << "×"
                                 << pw->axisRect()->height() << "), " << d.what;
            }
        }
    }
    EXPECT_GE(plots, 15);
}

// The Zero monitor at its own size: a few seconds in (two channels either
// side of zero) and after a long wait.
TEST_P(WindowPlots, TheZeroMonitorReadsWellEarlyAndLate) {
    ZeroMonitor& mon = *new ZeroMonitor(rig.win.get());
    mon.show();
    mon.restart();
    settle_layout();
    const auto sample = [](double t, std::int64_t n, double a, double b) {
        ZeroSample s;
        s.elapsed = t;
        s.iteration = n;
        s.channels = {{1, a, 0.0, INFINITY, false}, {2, b, 0.0, INFINITY, false}};
        return s;
    };
    mon.on_sample(sample(1.0, 1, 0.207, -0.225));
    mon.plot->replot();
    EXPECT_EQ(axis_faults(mon.plot->yAxis, -0.225, 0.207), "") << "one pass";
    mon.on_sample(sample(3.0, 2, 0.207, -0.225));
    mon.plot->replot();
    EXPECT_EQ(axis_faults(mon.plot->yAxis, -0.225, 0.207), "") << "at 3 s";
    EXPECT_EQ(axis_faults(mon.plot->xAxis, 1.0, 3.0), "") << "at 3 s";
    double lo = -0.225, hi = 0.207;
    for (int k = 3; k <= 90; ++k) {
        const double a = 0.207 + 0.01 * std::sin(k), b = -0.225 + 0.3 * k / 90.0;
        lo = std::min({lo, a, b});
        hi = std::max({hi, a, b});
        mon.on_sample(sample(k, k, a, b));
    }
    mon.plot->replot();
    EXPECT_EQ(axis_faults(mon.plot->yAxis, lo, hi), "") << "at 90 s";
    EXPECT_EQ(axis_faults(mon.plot->xAxis, 1.0, 90.0), "") << "at 90 s";
}

// The flat readings a user meets first, drawn by the tabs from real runs.
TEST_P(WindowPlots, AFlatReadingIsDrawnAtItsOwnLevel) {
    constexpr double AMPS = 0.5 / 1e4;  // 0.5 V on 10 kΩ: every reading 5.000000E-05 A
    ITTab* it = rig.tab;
    const auto flat = [&](QCustomPlot* pw, LogAxisToggle* toggle, const std::string& what) {
        for (bool log : {false, true}) {
            toggle->checkbox->setChecked(log);
            pw->replot();
            EXPECT_EQ(axis_faults(pw->yAxis, AMPS, AMPS), "")
                << what << (log ? ", log" : ", linear") << " on a plot " << pw->width() << "×" << pw->height();
        }
        toggle->checkbox->setChecked(false);
    };
    // I-t at 0.5 V, and its first live point at a 2 s interval.
    rig.write("le_bias", "0.5");
    rig.write("le_dt", "2000");
    rig.write("le_duration", "2");
    bool first = false;
    rig.on_point(1, [&] {
        first = true;
        it->axis_i->flush();
        it->plot->replot();
        EXPECT_EQ(axis_faults(it->plot->yAxis, AMPS, AMPS), "") << "the first live point";
    });
    ASSERT_NO_FATAL_FAILURE(rig.run_to_end());
    EXPECT_TRUE(first);
    flat(it->plot, it->axis_i, "I-t");

    // An I-V of one point.
    auto* iv = qobject_cast<IVTab*>(rig.win->iv_tab);
    ASSERT_NE(iv, nullptr);
    rig.win->tabs->setCurrentWidget(iv);
    iv->le_dir->setText(home.home.qstr("out"));
    iv->le_vstart->setText("0.5");
    iv->le_vstop->setText("0.5");
    QSignalSpy done(iv, &MeasurementTab::measurement_finished);
    rig.win->run_header->btn_run->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() > 0; }, 60000));
    settle_layout();
    for (LogAxisToggle* t : {iv->axis_lin, iv->axis_log}) {
        flat(t->plot, t, "I-V of one point");
        t->plot->replot();
        EXPECT_EQ(axis_faults(t->plot->xAxis, 0.5, 0.5), "") << "I-V of one point, V";
    }

    // One Debug reading of 50 µA.
    auto* debug = qobject_cast<DebugTab*>(rig.win->debug_tab);
    ASSERT_NE(debug, nullptr);
    rig.win->tabs->setCurrentWidget(debug);
    settle_layout();
    debug->_plot_reading(0, 0.0, 0.5, AMPS);
    debug->axis_i->flush();
    flat(debug->plot_i, debug->axis_i, "one Debug reading");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, WindowPlots, ::testing::Values("en", "ko"), param_name);

}  // namespace
