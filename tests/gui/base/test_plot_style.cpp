// Plot styling, the scientific current axis and the log-axis toggle.
#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>
#include <QtTest/QTest>
#include <QPointF>
#include <QSettings>

#include <QPointer>

#include <gtest/gtest.h>

#include <QFontMetricsF>

#include <algorithm>
#include <set>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "gui/base/frame_gate.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/base/plot_ticks.hpp"
#include "gui_support.hpp"
#include "plot_checks.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

class Plots : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    ScopedSettings store;
};

QStringList sup(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* t : texts) out << QString::fromUtf8(t);
    return out;
}

// The widget's own label of one tick.
QString own(double v) { return QLocale().toString(v, 'g', 6); }

TEST_F(Plots, ScientificTickTexts) {
    struct Case {
        QVector<double> values;
        double spacing;
        QStringList want;
    };
    const std::vector<Case> cases{
        // Every label in normal form, a mantissa from 1 to under 10 times
        // its own power (never 10×10⁻⁷, never 0.5×10⁻⁶), with one number of
        // decimals for the axis.
        {{0, 0.5e-6, 1.0e-6}, 0.5e-6, sup({"0", "5×10⁻⁷", "1×10⁻⁶"})},
        {{0, 2e-6, 4e-6, 6e-6, 8e-6, 1e-5}, 2e-6, sup({"0", "2×10⁻⁶", "4×10⁻⁶", "6×10⁻⁶", "8×10⁻⁶", "1×10⁻⁵"})},
        // The I-V default sweep on 1 MΩ, and I-V on 100 Ω.
        {{0, 2.5e-7, 5e-7, 7.5e-7, 1e-6}, 2.5e-7, sup({"0", "2.5×10⁻⁷", "5.0×10⁻⁷", "7.5×10⁻⁷", "1.0×10⁻⁶"})},
        {{-1e-2, -7.5e-3, -5e-3, -2.5e-3}, 2.5e-3, sup({"-1.0×10⁻²", "-7.5×10⁻³", "-5.0×10⁻³", "-2.5×10⁻³"})},
        {{-2e-9, 0, 2e-9, 4e-9}, 2e-9, sup({"-2×10⁻⁹", "0", "2×10⁻⁹", "4×10⁻⁹"})},
        {{0, 5000, 10000}, 5000, sup({"0", "5×10³", "1×10⁴"})},
        // An empty plot's axis: never ×10⁰.
        {{0, 1, 2, 3, 4, 5}, 1, sup({"0", "1", "2", "3", "4", "5"})},
        {{1e-6, NaN, 2e-6}, 0, sup({"1×10⁻⁶", "", "2×10⁻⁶"})},
        // A tick that is zero but for rounding is zero, never minus zero.
        {{-4e-14, 1e-6}, 1e-7, sup({"0", "1×10⁻⁶"})},
        {{-0.004, 0.008}, 0.004, sup({"-4×10⁻³", "8×10⁻³"})},
        {{0, 0, 0}, 1, {own(0), own(0), own(0)}},
        // As many decimals as tell neighbours apart and read them true.
        {{5.001e-5, 5.00075e-5, 5.0005e-5, 5.00025e-5}, 2.5e-9,
         sup({"5.00100×10⁻⁵", "5.00075×10⁻⁵", "5.00050×10⁻⁵", "5.00025×10⁻⁵"})},
        {{-1.25e-4, -1e-4, -0.75e-4}, 0.25e-4, sup({"-1.25×10⁻⁴", "-1.00×10⁻⁴", "-7.50×10⁻⁵"})},
        {{0, 2.5e-7, 5e-7}, 2.5e-7, sup({"0", "2.5×10⁻⁷", "5.0×10⁻⁷"})},
        // A hair under a power of ten is that power's.
        {{0.9e-6, 0.95e-6, 0.9999999999e-6, 1.05e-6}, 0.05e-6, sup({"9.00×10⁻⁷", "9.50×10⁻⁷", "1.00×10⁻⁶", "1.05×10⁻⁶"})},
    };
    SciAxisItem axis;
    for (const auto& c : cases) EXPECT_EQ(axis.tickStrings(c.values, 1.0, c.spacing), c.want) << c.want.join(' ').toStdString();
    // The scale multiplies the values before anything else.
    EXPECT_EQ(axis.tickStrings({0, 0.5, 1.0}, 1e-6, 0.5), sup({"0", "5×10⁻⁷", "1×10⁻⁶"}));
    // On a logarithmic axis every call gives the widget's own texts.
    axis.setLogMode(true);
    EXPECT_EQ(axis.tickStrings({1e-9, 1e-6}, 1.0, 1), (QStringList{own(1e-9), own(1e-6)}));
}

TEST_F(Plots, ScientificAxisOnARealPlot) {
    std::unique_ptr<QCustomPlot> pw(current_plot());
    pw->resize(400, 300);
    pw->yAxis->setRange(0, 1e-6);
    pw->replot();
    const auto labels = pw->yAxis->tickVectorLabels();
    ASSERT_GE(labels.size(), 3);
    for (const QString& l : labels) EXPECT_TRUE(l == "0" || l.contains(QString::fromUtf8("×10⁻"))) << l.toStdString();
    EXPECT_EQ(reading_faults(pw->yAxis), "");
}

TEST_F(Plots, PaletteMarkersAndSizes) {
    EXPECT_EQ(curve_pen(0).color().name(), QStringLiteral("#1f3a93"));
    EXPECT_EQ(curve_pen(9).color().name(), QStringLiteral("#a61c00"));
    EXPECT_EQ(curve_pen(-1).color().name(), QStringLiteral("#1a5276"));
    EXPECT_EQ(curve_pen(3).widthF(), DEFAULT_WIDTH);
    EXPECT_EQ(curve_pen(3, 1.0).widthF(), 1.0);
    EXPECT_TRUE(curve_pen(3).isCosmetic());

    EXPECT_FALSE(curve_dots(2, 0).has_value());
    auto dots = curve_dots(2, 4);
    ASSERT_TRUE(dots);
    EXPECT_EQ(dots->shape(), QCPScatterStyle::ssCircle);
    EXPECT_EQ(dots->size(), 4);
    EXPECT_EQ(dots->brush().color().name(), QStringLiteral("#0b6623"));
    EXPECT_EQ(dots->pen().color().name(), QStringLiteral("#0b6623"));
    EXPECT_EQ(curve_dots(10)->size(), 6);

    const std::vector<std::pair<long long, int>> sizes{{-5, 6}, {0, 6}, {200, 6}, {201, 4}, {800, 4}, {801, 0}, {100000, 0}};
    for (const auto& [n, want] : sizes) EXPECT_EQ(dot_size_for(n), want) << n;

    const std::vector<std::pair<double, const char*>> exps{{-6, "⁻⁶"}, {12, "¹²"}, {-6.7, "⁻⁶"}, {0, "⁰"}, {9.9, "⁹"}};
    for (const auto& [e, want] : exps) EXPECT_EQ(_superscript(e), QString::fromUtf8(want)) << e;
}

TEST_F(Plots, CurrentPlotAndRelabelling) {
    std::unique_ptr<QCustomPlot> pw(current_plot());
    auto* sci = dynamic_cast<SciAxisItem*>(pw->yAxis->ticker().data());
    ASSERT_NE(sci, nullptr);
    sci_current_axis(pw.get(), QStringLiteral("Ids"));
    EXPECT_EQ(pw->yAxis->ticker().data(), sci);  // relabelled, not replaced
    EXPECT_EQ(pw->yAxis->label(), QStringLiteral("Ids (A)"));

    auto own_ticker = QSharedPointer<QCPAxisTicker>::create();
    std::unique_ptr<QCustomPlot> mine(current_plot(nullptr, own_ticker));
    EXPECT_EQ(mine->yAxis->ticker(), own_ticker);

    QCustomPlot plain;
    sci_current_axis(&plain, QStringLiteral("I"));
    EXPECT_NE(dynamic_cast<SciAxisItem*>(plain.yAxis->ticker().data()), nullptr);
}

QCPTextElement* title_of(QCustomPlot& pw) {
    return qobject_cast<QCPTextElement*>(pw.plotLayout()->element(0, 0));
}

QVector<double> shown_y(QCPCurve* c) {
    QVector<double> out;
    for (auto it = c->data()->constBegin(); it != c->data()->constEnd(); ++it) out << it->value;
    return out;
}

void expect_same(const QVector<double>& got, const QVector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (int i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << i;
        else
            EXPECT_EQ(got[i], want[i]) << i;
    }
}

TEST_F(Plots, ToggleFoldsAndUnfoldsSignedData) {
    std::unique_ptr<QCustomPlot> pw(current_plot());
    LogAxisToggle t(pw.get(), QStringLiteral("I"), QStringLiteral("iv.left"), QStringLiteral("A"), false,
                    QStringLiteral("{sym} vs V"));
    EXPECT_EQ(t.checkbox->text(), QStringLiteral("Log |I|"));
    EXPECT_TRUE(t.checkbox->toolTip().startsWith(QStringLiteral("Logarithmic Y axis.\nA log axis")));
    EXPECT_FALSE(t.log());
    EXPECT_EQ(title_of(*pw)->text(), QStringLiteral("I vs V (linear)"));
    EXPECT_EQ(pw->yAxis->label(), QStringLiteral("I (A)"));

    const QVector<double> ys{-1e-9, 0, 1e-9, NaN, 1e-15, -2e-15};
    QCPCurve* c = t.curve({curve_pen(0), curve_dots(0, 4), QStringLiteral("sweep 1")});
    t.set_data(c, {1, 2, 3, 4, 5, 6}, ys);
    expect_same(shown_y(c), ys);

    t.checkbox->setChecked(true);
    EXPECT_TRUE(t.log());
    // A missing reading stays a gap; it is not drawn at the floor.
    expect_same(shown_y(c), {1e-9, 1e-15, 1e-9, NaN, 1e-15, 2e-15});
    EXPECT_EQ(pw->yAxis->scaleType(), QCPAxis::stLogarithmic);
    EXPECT_EQ(pw->xAxis->scaleType(), QCPAxis::stLinear);
    EXPECT_EQ(title_of(*pw)->text(), QStringLiteral("|I| vs V (log)"));
    EXPECT_EQ(pw->yAxis->label(), QStringLiteral("|I| (A)"));
    EXPECT_TRUE(read_plot_log(QStringLiteral("iv.left"), false));

    // Mid-run: the next curve data is drawn in the mode in force.
    t.set_data(c, {1, 2}, {-3e-6, 4e-6});
    expect_same(shown_y(c), {3e-6, 4e-6});
    t.checkbox->setChecked(false);
    expect_same(shown_y(c), {-3e-6, 4e-6});
    EXPECT_EQ(pw->yAxis->scaleType(), QCPAxis::stLinear);
    EXPECT_FALSE(read_plot_log(QStringLiteral("iv.left"), true));
}

// The toggle keeps no copy of the points: a curve drawn folded must still
// give back every reading, the ones the floor hides included, however its
// points came and however often the axis goes back and forth.
TEST_F(Plots, PointsAppendedWhileFoldedComeBackExactlyOnALinearAxis) {
    constexpr double Inf = std::numeric_limits<double>::infinity();
    const QVector<double> ys{-1e-9, 0.0, -0.0, 3e-16, -1e-15, 1e-15, NaN, -Inf, 2e-3, -7e-12};
    QVector<double> xs;
    for (int k = 0; k < ys.size(); ++k) xs.push_back(k);
    for (bool start_log : {false, true}) {
        SCOPED_TRACE(start_log ? "appended on a log axis" : "appended on a linear axis");
        std::unique_ptr<QCustomPlot> pw(current_plot());
        LogAxisToggle t(pw.get(), QStringLiteral("I"), start_log ? QStringLiteral("refold.log") : QStringLiteral("refold.lin"),
                        QStringLiteral("A"), start_log);
        ASSERT_EQ(t.log(), start_log);
        QCPCurve* c = t.curve();
        QCPCurve* other = t.curve();
        t.set_data(other, {0, 1}, {-4e-3, 0.0});
        for (int k = 0; k < ys.size(); ++k) t.append(c, xs[k], ys[k]);
        for (int round = 0; round < 2; ++round) {
            t.checkbox->setChecked(true);
            expect_same(shown_y(c), {1e-9, 1e-15, 1e-15, 1e-15, 1e-15, 1e-15, NaN, Inf, 2e-3, 7e-12});
            expect_same(shown_y(other), {4e-3, 1e-15});
            t.checkbox->setChecked(false);
            const QVector<double> back = shown_y(c);
            expect_same(back, ys);
            // The sign of zero too: a reading written back is the one read.
            EXPECT_TRUE(std::signbit(back[2]));
            EXPECT_FALSE(std::signbit(back[1]));
            expect_same(shown_y(other), {-4e-3, 0.0});
            QVector<double> keys;
            for (auto it = c->data()->constBegin(); it != c->data()->constEnd(); ++it) keys.push_back(it->key);
            expect_same(keys, xs);
        }
        // A point appended after the round trips lands in the mode in force.
        t.checkbox->setChecked(true);
        t.append(c, 99, -5e-20);
        t.checkbox->setChecked(false);
        EXPECT_EQ(shown_y(c).back(), -5e-20);
        EXPECT_EQ(shown_y(c).size(), ys.size() + 1);
    }
}

TEST_F(Plots, DefaultsComeFromTheStoreWithoutWritingIt) {
    std::unique_ptr<QCustomPlot> pw(current_plot());
    LogAxisToggle right(pw.get(), QStringLiteral("I"), QStringLiteral("iv.right"), QStringLiteral("A"), true,
                        QStringLiteral("{sym} vs V"));
    EXPECT_TRUE(right.log());
    EXPECT_EQ(title_of(*pw)->text(), QStringLiteral("|I| vs V (log)"));
    EXPECT_EQ(pw->yAxis->label(), QStringLiteral("|I| (A)"));
    EXPECT_EQ(pw->yAxis->scaleType(), QCPAxis::stLogarithmic);
    EXPECT_FALSE(_settings()->contains(QStringLiteral("plot_axis/iv.right")));

    _settings()->setValue(QStringLiteral("plot_axis/ltp.g"), QStringLiteral(" yes "));
    QCustomPlot g;
    LogAxisToggle stored(&g, QStringLiteral("G"), QStringLiteral("ltp.g"), QStringLiteral("S"), false);
    EXPECT_TRUE(stored.log());
}

TEST_F(Plots, UnitsOtherThanAmperesAndNoTitle) {
    QCustomPlot pw;
    auto* before = title_of(pw);
    LogAxisToggle g(&pw, QStringLiteral("G"), QStringLiteral("retention.g"), QStringLiteral("S"));
    EXPECT_EQ(pw.yAxis->label(), QStringLiteral("G (S)"));
    EXPECT_EQ(dynamic_cast<SciAxisItem*>(pw.yAxis->ticker().data()), nullptr);
    EXPECT_EQ(title_of(pw), before);  // no title: the plot's title is left alone
    g.checkbox->setChecked(true);
    EXPECT_EQ(pw.yAxis->label(), QStringLiteral("|G| (S)"));
    EXPECT_NE(dynamic_cast<QCPAxisTickerLog*>(pw.yAxis->ticker().data()), nullptr);
    g.checkbox->setChecked(false);
    EXPECT_EQ(dynamic_cast<QCPAxisTickerLog*>(pw.yAxis->ticker().data()), nullptr);

    QCustomPlot bare;
    LogAxisToggle none(&bare, QStringLiteral("V_mon"), QStringLiteral("debug.v"), QString());
    EXPECT_EQ(bare.yAxis->label(), QStringLiteral("V_mon"));
}

TEST_F(Plots, ToggleGoesWithItsPlot) {
    QWidget row;  // where the tab puts the check box
    auto* pw = current_plot();
    QPointer<LogAxisToggle> t = new LogAxisToggle(pw, QStringLiteral("I"), QStringLiteral("it.current"));
    t->checkbox->setParent(&row);
    t->set_data(t->curve(), {0, 1}, {1e-6, 2e-6});
    delete pw;
    EXPECT_TRUE(t.isNull());
    // The check box outlives both and no longer reaches them.
    t = nullptr;
    auto* box = row.findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    box->setChecked(true);
    EXPECT_FALSE(_settings()->contains(QStringLiteral("plot_axis/it.current")));
}

TEST_F(Plots, ClearLeavesOnlyNewCurves) {
    std::unique_ptr<QCustomPlot> pw(current_plot());
    LogAxisToggle t(pw.get(), QStringLiteral("I"), QStringLiteral("it.current"));
    QCPCurve* old1 = t.curve();
    t.set_data(old1, {0, 1}, {-1e-6, 1e-6});
    t.set_data(t.curve(), {0, 1}, {2e-6, 3e-6});
    new QCPItemStraightLine(pw.get());  // an item the toggle did not add
    t.clear();
    EXPECT_EQ(pw->plottableCount(), 0);
    EXPECT_EQ(pw->itemCount(), 0);
    EXPECT_TRUE(t.curves().empty());

    // A curve made elsewhere is registered by set_data.
    auto* foreign = new QCPCurve(pw->xAxis, pw->yAxis);
    t.set_data(foreign, {0, 1}, {-5e-6, 5e-6});
    ASSERT_EQ(t.curves().size(), 1u);
    EXPECT_EQ(t.curves()[0], foreign);
    t.checkbox->setChecked(true);
    expect_same(shown_y(foreign), {5e-6, 5e-6});
}

// A log axis shows the magnitudes of whatever was read, whenever it is
// switched on: before the first point, half-way through a run or after
// it, for a curve handed whole, grown point by point or reading the tab's
// rows, and again for the next run on the same plot. Readings all negative
// (a read at -0.3 V), flat and negative (a fixed bias on a resistor), and
// mostly negative with a few at or above zero.
TEST_F(Plots, ALogAxisShowsTheMagnitudesOfNegativeReadingsWhenEverItIsSwitchedOn) {
    struct Readings {
        const char* what;
        std::vector<double> i;
    };
    std::vector<Readings> sets(3);
    sets[0].what = "thirty negative currents";
    sets[1].what = "a flat negative current";
    sets[2].what = "negative with a few at or above zero";
    for (int k = 0; k < 30; ++k) {
        sets[0].i.push_back(-3.2e-7 * std::pow(2.8e-5 / 3.2e-7, k / 29.0));
        sets[1].i.push_back(-4.998e-5 - 1e-10 * std::sin(0.9 * k));
        sets[2].i.push_back(k % 10 == 3 ? 0.0 : k % 10 == 7 ? 2e-8 : -1e-6 * (1 + k));
    }
    enum class Feed { whole, appended, read };
    enum class When { before, during, after };
    for (const auto& set : sets)
        for (Feed feed : {Feed::whole, Feed::appended, Feed::read})
            for (When when : {When::before, When::during, When::after}) {
                SCOPED_TRACE(std::string(set.what) + (feed == Feed::whole ? ", handed whole" : feed == Feed::appended ? ", appended" : ", read from rows") +
                             (when == When::before ? ", ticked before" : when == When::during ? ", ticked during" : ", ticked after"));
                write_plot_log(QStringLiteral("negative.log"), false);
                std::unique_ptr<QCustomPlot> pw(current_plot());
                frame_plot(pw.get(), QStringLiteral("pulse index"));
                pw->resize(420, 300);
                LogAxisToggle t(pw.get(), QStringLiteral("I_read"), QStringLiteral("negative.log"), QStringLiteral("A"), false,
                                QStringLiteral("{sym} vs pulse index"));
                ASSERT_FALSE(t.log());
                std::vector<CurvePoint> rows;
                QVector<double> xs, ys;
                QCPCurve* c = nullptr;
                // One run as a tab draws it: a new curve, a point at a time,
                // the axes fitted at the end.
                const auto run = [&] {
                    t.clear();
                    rows.clear();
                    xs.clear();
                    ys.clear();
                    c = t.curve({curve_pen(0), curve_dots(0, 4), QString()});
                    if (feed == Feed::read) t.read(c, [&rows](int k) { return rows[static_cast<std::size_t>(k)]; });
                    for (std::size_t k = 0; k < set.i.size(); ++k) {
                        if (when == When::during && k == set.i.size() / 2) t.checkbox->setChecked(true);
                        const double x = static_cast<double>(k + 1);
                        rows.push_back({x, set.i[k]});
                        xs.push_back(x);
                        ys.push_back(set.i[k]);
                        if (feed == Feed::whole) t.set_data(c, xs, ys);
                        else if (feed == Feed::appended) t.append(c, x, set.i[k]);
                        else t.grew(c, static_cast<int>(rows.size()));
                        if (k % 7 == 0) t.flush();  // a frame now and then
                    }
                    t.flush();
                    fit_axes(pw.get());
                    pw->replot();
                };
                if (when == When::before) t.checkbox->setChecked(true);
                run();
                if (when == When::after) t.checkbox->setChecked(true);
                EXPECT_EQ(log_axis_faults(pw.get(), c, set.i), "") << labels_text(pw->yAxis);
                // Linear again: the signed readings, on a range that holds them.
                t.checkbox->setChecked(false);
                pw->replot();
                const auto back = curve_points(c);
                ASSERT_EQ(back.size(), set.i.size());
                for (std::size_t k = 0; k < back.size(); ++k) EXPECT_EQ(back[k].value, set.i[k]) << k;
                EXPECT_TRUE(pw->yAxis->range().contains(*std::min_element(set.i.begin(), set.i.end())));
                // Log once more, then a second run on the log axis.
                t.checkbox->setChecked(true);
                EXPECT_EQ(log_axis_faults(pw.get(), c, set.i), "") << labels_text(pw->yAxis);
                run();
                EXPECT_EQ(log_axis_faults(pw.get(), c, set.i), "") << "second run: " << labels_text(pw->yAxis);
            }
}

// The ranges a curve reports, for every sign domain, as text.
std::string ranges_of(const QCPAbstractPlottable& c) {
    std::string out;
    for (auto d : {QCP::sdNegative, QCP::sdBoth, QCP::sdPositive}) {
        bool fk = false, fv = false;
        const QCPRange k = c.getKeyRange(fk, d);
        const QCPRange v = c.getValueRange(fv, d);
        auto num = [](double x) { return std::isnan(x) ? std::string("nan") : std::to_string(x); };
        out += (fk ? "[" + num(k.lower) + "," + num(k.upper) + "]" : std::string("-")) + " " +
               (fv ? "[" + num(v.lower) + "," + num(v.upper) + "]" : std::string("-")) + "; ";
    }
    return out;
}

struct PointsCase {
    const char* what;
    QVector<double> xs, ys;
};

const std::vector<PointsCase>& point_cases() {
    static const std::vector<PointsCase> cases = {
        {"one point", {1.0}, {2e-6}},
        {"constant", {0, 1, 2}, {1e-6, 1e-6, 1e-6}},
        {"through zero", {-2, -1, 0, 1, 2}, {-2e-6, -1e-6, 0.0, 1e-6, 2e-6}},
        {"missing readings", {0, 1, 2, 3, 4}, {NaN, 3e-6, NaN, -1e-6, NaN}},
        {"a key that is not a number", {NaN, 1, 2}, {1e-6, 5e-6, -4e-6}},
        {"a double sweep back over itself", {0, 1, 2, 1, 0}, {0.0, 1e-6, 2e-6, 1.5e-6, 0.2e-6}},
        {"all negative", {-3, -2, -1}, {-1e-9, -2e-9, -3e-9}},
    };
    return cases;
}

TEST_F(Plots, CurveRangesFoldAsTheWidgetSearchesThem) {
    std::unique_ptr<QCustomPlot> pw(current_plot());
    for (const auto& c : point_cases()) {
        // The plot owns both.
        auto& ours = *new PlotCurve(pw->xAxis, pw->yAxis);
        auto& theirs = *new QCPCurve(pw->xAxis, pw->yAxis);
        for (int k = 0; k < c.xs.size(); ++k) {
            ours.append(c.xs[k], c.ys[k]);
            theirs.addData(c.xs[k], c.ys[k]);
            EXPECT_EQ(ranges_of(ours), ranges_of(theirs)) << c.what << ", after point " << k;
        }
        // Replaced by fewer points, then by as many other ones.
        ours.setData({5, 6}, {-1.0, 1.0});
        theirs.setData({5, 6}, {-1.0, 1.0});
        EXPECT_EQ(ranges_of(ours), ranges_of(theirs)) << c.what;
        ours.setData({7, 8}, {3.0, 4.0});
        theirs.setData({7, 8}, {3.0, 4.0});
        EXPECT_EQ(ranges_of(ours), ranges_of(theirs)) << c.what;
        pw->clearPlottables();
    }
}

TEST_F(Plots, AppendedPointsDrawWhatTheWholeCurveDraws) {
    for (const auto& c : point_cases()) {
        for (bool lg : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (lg ? ", log" : ", linear"));
            QImage images[2];
            std::string ranges[2];
            for (int appended = 0; appended < 2; ++appended) {
                std::unique_ptr<QCustomPlot> pw(current_plot());
                pw->resize(320, 240);
                // Both plots start from the same state: the axis mode as built.
                LogAxisToggle t(pw.get(), QStringLiteral("I"), QStringLiteral("append.") + c.what, QStringLiteral("A"),
                                lg);
                QCPCurve* curve = t.curve({curve_pen(0), curve_dots(0, 4), QString()});
                if (appended) {
                    for (int k = 0; k < c.xs.size(); ++k) t.append(curve, c.xs[k], c.ys[k]);
                    t.flush();
                } else {
                    t.set_data(curve, c.xs, c.ys);
                }
                images[appended] = pw->toPixmap(320, 240).toImage();
                ranges[appended] = ranges_of(*curve) + std::to_string(pw->xAxis->range().lower) + " " +
                                   std::to_string(pw->xAxis->range().upper) + " " +
                                   std::to_string(pw->yAxis->range().lower) + " " +
                                   std::to_string(pw->yAxis->range().upper);
            }
            EXPECT_EQ(ranges[1], ranges[0]);
            EXPECT_TRUE(images[1] == images[0]);
        }
    }
}

TEST_F(Plots, BlocksOfALongCurveThinToWhatItsPointsThinTo) {
    struct Case {
        const char* what;
        std::function<double(int)> x, y;
        int n;
    };
    const std::vector<Case> cases = {
        {"noisy time series", [](int k) { return 0.01 * k; },
         [](int k) {
             const double noise = std::sin(12.9898 * k) * 43758.5453;
             return 2e-6 * std::sin(0.0005 * k) + 3e-7 * (noise - std::floor(noise) - 0.5);
         },
         40000},
        {"steps with equal values", [](int k) { return 0.001 * k; }, [](int k) { return (k / 500) % 3 * 1e-6; },
         30000},
        {"a sweep there and back", [](int k) { return k < 15000 ? 0.0001 * k : 0.0001 * (30000 - k); },
         [](int k) { return k < 15000 ? 1e-7 * k : 1e-7 * (30000 - k) + 1e-5; }, 30000},
        {"a long run of few distinct readings, summed up several levels deep", [](int k) { return 0.001 * k; },
         [](int k) {
             const double noise = std::sin(78.233 * k) * 12345.6789;
             return 1e-7 * (std::floor(8 * (noise - std::floor(noise))) + (k / 20000) % 5);
         },
         250000},
        {"a short curve of few blocks", [](int k) { return 1.0 * k; }, [](int k) { return 1e-6 * (k % 7); }, 300},
    };
    for (const auto& c : cases) {
        for (bool lg : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (lg ? ", log" : ", linear"));
            std::unique_ptr<QCustomPlot> pw(current_plot());
            pw->resize(640, 400);
            LogAxisToggle t(pw.get(), QStringLiteral("I"), QStringLiteral("blocks.") + c.what, QStringLiteral("A"), lg);
            auto* curve = dynamic_cast<PlotCurve*>(t.curve({curve_pen(0), std::nullopt, QString()}));
            ASSERT_NE(curve, nullptr);
            for (int k = 0; k < c.n; ++k) t.append(curve, c.x(k), c.y(k));
            t.flush();
            QVector<QPointF> all;
            for (auto it = curve->data()->constBegin(); it != curve->data()->constEnd(); ++it)
                all << QPointF(pw->xAxis->coordToPixel(it->key), pw->yAxis->coordToPixel(it->value));
            QVector<QPointF> blocks;
            ASSERT_TRUE(curve->_block_lines(blocks));
            EXPECT_LE(blocks.size(), all.size());
            EXPECT_EQ(PlotCurve::thin_to_pixels(blocks), PlotCurve::thin_to_pixels(all));
        }
    }
    // Not inside the axes (zoomed in), or a missing reading: no blocks.
    std::unique_ptr<QCustomPlot> pw(current_plot());
    LogAxisToggle t(pw.get(), QStringLiteral("I"), QStringLiteral("blocks.none"));
    auto* curve = dynamic_cast<PlotCurve*>(t.curve());
    for (int k = 0; k < 1000; ++k) t.append(curve, k, 1e-6 * k);
    t.flush();
    QVector<QPointF> out;
    EXPECT_TRUE(curve->_block_lines(out));
    pw->xAxis->setRange(10, 20);
    EXPECT_FALSE(curve->_block_lines(out));
    t.append(curve, 1000, NaN);
    t.flush();
    EXPECT_FALSE(curve->_block_lines(out));
}

// A long curve drawn, grown and drawn again draws what a curve made fresh
// of all its points draws: the summaries made while a node was short (the
// last of its level) are made again once it has more, both for a curve that
// holds its points and for one that reads the tab's rows. The new points
// bring new extremes (spikes), so a summary left stale draws a column short.
TEST_F(Plots, ALongCurveGrownBetweenDrawsDrawsWhatAFreshCurveDraws) {
    const int n_max = 20000;
    const auto y = [](int k) {
        const double noise = std::sin(12.9898 * k) * 43758.5453;
        const double spike = k % 211 == 17 ? 6e-6 : k % 307 == 101 ? -6e-6 : 0.0;
        return 1e-6 * std::sin(0.001 * k) + 3e-7 * (noise - std::floor(noise) - 0.5) + spike;
    };
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "reading its rows" : "holding its points");
        std::unique_ptr<QCustomPlot> pw(current_plot());
        pw->resize(640, 400);
        pw->xAxis->setRange(-10, n_max + 10);
        pw->yAxis->setRange(-1e-5, 1e-5);
        std::vector<CurvePoint> rows;
        const PointAt at = [&rows](int k) { return rows[static_cast<std::size_t>(k)]; };
        auto* grown = new PlotCurve(pw->xAxis, pw->yAxis);
        grown->setPen(curve_pen(0));
        if (reading) grown->read_from(at, 0);
        const auto image = [&](PlotCurve* only, PlotCurve* hidden) {
            only->setVisible(true);
            hidden->setVisible(false);
            return pw->toPixmap(640, 400).toImage();
        };
        int draws = 0;
        for (int n : {300, 301, 333, 517, 1024, 1025, 1031, 4000, 4097, 4100, 9999, 12345, n_max}) {
            SCOPED_TRACE("grown to " + std::to_string(n) + " points");
            while (static_cast<int>(rows.size()) < n) {
                const int k = static_cast<int>(rows.size());
                rows.push_back({static_cast<double>(k), y(k)});
                if (!reading) grown->append(k, y(k));
            }
            if (reading) grown->set_count(n);
            QVector<QPointF> again;
            ASSERT_TRUE(grown->_block_lines(again));
            auto* fresh = new PlotCurve(pw->xAxis, pw->yAxis);
            fresh->setPen(curve_pen(0));
            if (reading) {
                fresh->read_from(at, n);
            } else {
                QVector<double> xs, ys;
                for (const CurvePoint& p : rows) xs << p.key, ys << p.value;
                fresh->setData(xs, ys);
            }
            QVector<QPointF> once;
            ASSERT_TRUE(fresh->_block_lines(once));
            EXPECT_TRUE(again == once) << again.size() << " drawn points against " << once.size();
            EXPECT_TRUE(image(grown, fresh) == image(fresh, grown));
            grown->setVisible(true);
            pw->removePlottable(fresh);
            ++draws;
        }
        EXPECT_EQ(draws, 13);
    }
}

TEST_F(Plots, AppendsFitAndRedrawOnceAFrameNotOncePerPoint) {
    std::unique_ptr<QCustomPlot> pw(current_plot());
    pw->resize(320, 240);
    LogAxisToggle t(pw.get(), QStringLiteral("I"), QStringLiteral("it.current"));
    QCPCurve* curve = t.curve({curve_pen(0), std::nullopt, QString()});
    int replots = 0;
    QObject::connect(pw.get(), &QCustomPlot::afterReplot, [&] { ++replots; });
    QCoreApplication::processEvents();
    replots = 0;
    const QCPRange before = pw->xAxis->range();
    // A burst of points, as a fast run's queued signals deliver them.
    for (int k = 0; k < 5000; ++k) t.append(curve, 0.01 * k, 1e-6 * std::sin(0.01 * k));
    EXPECT_TRUE(t.pending());
    EXPECT_EQ(pw->xAxis->range(), before);  // nothing fitted per point
    EXPECT_EQ(curve->dataCount(), 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.pending() && replots > 0; }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(replots, 1);
    // Fitted to every point, with the margin beyond the last.
    EXPECT_DOUBLE_EQ(pw->xAxis->range().upper, 0.01 * 4999 * (1 + AUTORANGE_MARGIN));
    EXPECT_FALSE(t.pending());
}

TEST_F(Plots, ARedrawAFrameAfterTheLastIsPaintedWithTheWindowsOtherChanges) {
    QWidget page;
    auto* lay = new QVBoxLayout(&page);
    QCustomPlot* pw = current_plot(&page);
    frame_plot(pw, QStringLiteral("V (V)"));
    auto* label = new QLabel(QStringLiteral("0"), &page);
    lay->addWidget(pw, 1);
    lay->addWidget(label);
    page.resize(400, 300);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    LogAxisToggle t(pw, QStringLiteral("I"), QStringLiteral("it.current"));
    QCPCurve* curve = t.curve({curve_pen(0), std::nullopt, QString()});
    t.append(curve, 0, 0);
    t.flush();
    for (int k = 0; k < 3; ++k) QCoreApplication::processEvents();
    int replots = 0, passes = 0;
    QObject::connect(pw, &QCustomPlot::afterReplot, [&] { ++replots; });
    // Each paint of the window's changes starts with one update request.
    struct Passes : QObject {
        int* n;
        explicit Passes(int* n) : n(n) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::UpdateRequest) ++*n;
            return false;
        }
    } counter(&passes);
    page.installEventFilter(&counter);
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return since.elapsed() > FrameClock::instance().interval_ms(); }, 10000));
    // What one batch of a run's events does: a new point, a new text.
    t.append(curve, 1, 1e-6);
    label->setText(QStringLiteral("1"));
    EXPECT_TRUE(t.pending());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.pending() && replots == 1 && passes > 0; }, 10000));
    for (int k = 0; k < 3; ++k) QCoreApplication::processEvents();
    // One paint of the window for both.
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(replots, 1);
    // The points span 0 to 1; the margin lies beyond.
    EXPECT_DOUBLE_EQ(pw->xAxis->range().upper, 1.0 + AUTORANGE_MARGIN);
}

// Pixels close to a colour in an image.
int pixels_of(const QImage& img, const QColor& c) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor p = img.pixelColor(x, y);
            if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) < 40) ++n;
        }
    return n;
}

TEST_F(Plots, DrawsInBothModes) {
    std::unique_ptr<QCustomPlot> pw(current_plot());
    pw->resize(480, 320);
    LogAxisToggle t(pw.get(), QStringLiteral("I"), QStringLiteral("iv.left"), QStringLiteral("A"), false,
                    QStringLiteral("{sym} vs V"));
    QVector<double> xs, ys;
    for (int i = -50; i <= 50; ++i) {
        xs << i * 0.1;
        ys << i * 1e-7;  // a resistor through zero: half of it negative
    }
    t.set_data(t.curve({curve_pen(0), std::nullopt, QString()}), xs, ys);
    for (bool lg : {false, true}) {
        t.checkbox->setChecked(lg);
        const QImage img = pw->toPixmap(480, 320).toImage();
        ASSERT_FALSE(img.isNull());
        EXPECT_GT(pixels_of(img, curve_color(0)), 300) << (lg ? "log" : "linear");
        EXPECT_GT(pixels_of(img, Qt::white), 480 * 320 / 4);
        EXPECT_GT(pixels_of(img, Qt::black), 100);  // axes and labels
    }
    // Log labels are powers of ten.
    pw->replot();
    for (const QString& l : drawn_labels(pw->yAxis)) {
        const auto r = read_label(l);
        ASSERT_TRUE(r) << l.toStdString();
        EXPECT_TRUE(r->bare) << l.toStdString();
    }
}

// ---- Drawing long curves -----------------------------------------------------------

TEST_F(Plots, ThinningKeepsEachColumnsSpanInOrder) {
    using Pts = QVector<QPointF>;
    struct Case {
        const char* name;
        Pts in, want;
        bool horizontal = true;
    };
    const std::vector<Case> cases{
        {"nothing", {}, {}},
        {"one point", {{0.5, 3}}, {{0.5, 3}}},
        {"a point per column passes", {{0.5, 1}, {1.5, 2}, {2.5, 3}}, {{0.5, 1}, {1.5, 2}, {2.5, 3}}},
        {"first, low, high, last", {{0.1, 5}, {0.2, 3}, {0.3, 1}, {0.4, 7}, {0.5, 9}, {0.6, 6}},
         {{0.1, 5}, {0.3, 1}, {0.5, 9}, {0.6, 6}}},
        {"high before low keeps its place", {{0.1, 5}, {0.2, 9}, {0.3, 1}, {0.4, 4}, {0.5, 4.5}},
         {{0.1, 5}, {0.2, 9}, {0.3, 1}, {0.5, 4.5}}},
        {"first is the low", {{0.1, 0}, {0.2, 5}, {0.3, 9}, {0.4, 3}}, {{0.1, 0}, {0.3, 9}, {0.4, 3}}},
        {"last is the high", {{0.1, 5}, {0.2, 1}, {0.3, 4}, {0.4, 9}}, {{0.1, 5}, {0.2, 1}, {0.4, 9}}},
        {"columns of their own", {{0.1, 1}, {0.9, 2}, {1.1, 8}, {1.2, 0}, {1.3, 4}, {2.5, 3}},
         {{0.1, 1}, {0.9, 2}, {1.1, 8}, {1.2, 0}, {1.3, 4}, {2.5, 3}}},
        {"a column left and re-entered is a new run", {{0.1, 1}, {0.2, 2}, {1.5, 3}, {0.3, 4}, {0.4, 5}, {0.6, 6}},
         {{0.1, 1}, {0.2, 2}, {1.5, 3}, {0.3, 4}, {0.6, 6}}},
        {"negative coordinates", {{-0.9, 1}, {-0.5, 7}, {-0.4, 2}, {-0.1, 3}, {0.2, 0}},
         {{-0.9, 1}, {-0.5, 7}, {-0.1, 3}, {0.2, 0}}},
        {"a gap ends the run", {{0.1, 1}, {0.2, 2}, {0.3, 5}, {NaN, NaN}, {0.4, 3}, {0.5, 4}, {0.6, 0}},
         {{0.1, 1}, {0.3, 5}, {NaN, NaN}, {0.4, 3}, {0.5, 4}, {0.6, 0}}},
        {"columns along y", {{5, 0.1}, {3, 0.2}, {1, 0.3}, {7, 0.4}, {9, 0.5}, {6, 0.6}},
         {{5, 0.1}, {1, 0.3}, {9, 0.5}, {6, 0.6}}, false},
    };
    for (const auto& c : cases) {
        const Pts got = PlotCurve::thin_to_pixels(c.in, c.horizontal);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (int i = 0; i < got.size(); ++i) {
            if (std::isnan(c.want[i].x())) {
                EXPECT_TRUE(std::isnan(got[i].x()) && std::isnan(got[i].y())) << c.name << " " << i;
            } else {
                EXPECT_EQ(got[i], c.want[i]) << c.name << " " << i;
            }
        }
    }
}

// The pixels of an image that hold the curve's colour.
std::vector<std::vector<bool>> ink_of(const QImage& img, const QColor& c) {
    std::vector<std::vector<bool>> ink(static_cast<std::size_t>(img.height()),
                                       std::vector<bool>(static_cast<std::size_t>(img.width()), false));
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor p = img.pixelColor(x, y);
            ink[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) < 60;
        }
    return ink;
}

// How many inked pixels of a inside the rectangle lie further than r pixels
// (in x and in y) from every inked pixel of b.
int strays(const std::vector<std::vector<bool>>& a, const std::vector<std::vector<bool>>& b, int r,
           const QRect& inside) {
    const int h = static_cast<int>(a.size()), w = h ? static_cast<int>(a[0].size()) : 0;
    int n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!a[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] || !inside.contains(x, y)) continue;
            bool near = false;
            for (int dy = -r; dy <= r && !near; ++dy)
                for (int dx = -r; dx <= r && !near; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    near = yy >= 0 && yy < h && xx >= 0 && xx < w &&
                           b[static_cast<std::size_t>(yy)][static_cast<std::size_t>(xx)];
                }
            if (!near) ++n;
        }
    return n;
}

TEST_F(Plots, ALongCurveDrawsAsTheWidgetsOwnCurveWould) {
    struct Case {
        const char* name;
        QVector<double> xs, ys;
    };
    std::vector<Case> cases;
    {
        // 60,000 points of a noisy current through zero: hundreds per pixel column.
        Case c{"noisy through zero", {}, {}};
        for (int k = 0; k < 60000; ++k) {
            const double noise = std::sin(12.9898 * k) * 43758.5453;
            c.xs << 0.01 * k;
            c.ys << 2e-6 * std::sin(0.0005 * k) + 3e-7 * (noise - std::floor(noise) - 0.5);
        }
        cases.push_back(c);
    }
    {
        // A pulse train's conductance ramping up and down every 100 reads:
        // each column spans the whole swing, column after column.
        Case c{"saturated sawtooth", {}, {}};
        for (int k = 0; k < 60000; ++k) {
            const double x = static_cast<double>(k % 50) / 50.0;
            c.xs << k;
            c.ys << 1e-6 * (1.0 + 9.0 * ((k / 50) % 2 ? 1.0 - x : x));
        }
        cases.push_back(c);
    }
    {
        // Two dense stretches with nothing between them: the line jumps
        // across a third of the plot, and down, from one to the other.
        Case c{"dense stretches apart", {}, {}};
        for (int side = 0; side < 2; ++side)
            for (int k = 0; k < 20000; ++k) {
                const double noise = std::sin(12.9898 * k) * 43758.5453;
                c.xs << 40.0 * side + 0.001 * k;
                c.ys << (side ? -1e-6 : 1e-6) * (1.0 + 0.2 * std::sin(0.01 * k) + 0.1 * (noise - std::floor(noise)));
            }
        cases.push_back(c);
    }
    for (const Case& cs : cases) {
        for (bool lg : {false, true}) {
            QImage images[2];
            QRect inside;
            for (int own = 0; own < 2; ++own) {
                std::unique_ptr<QCustomPlot> pw(current_plot());
                pw->resize(640, 400);
                LogAxisToggle t(pw.get(), QStringLiteral("I"), QStringLiteral("it.current"));
                t.checkbox->setChecked(lg);
                QCPCurve* c = nullptr;
                if (own) {
                    c = new QCPCurve(pw->xAxis, pw->yAxis);
                    c->setPen(curve_pen(0));
                } else {
                    c = t.curve({curve_pen(0), std::nullopt, QString()});
                    ASSERT_NE(dynamic_cast<PlotCurve*>(c), nullptr);
                }
                t.set_data(c, cs.xs, cs.ys);
                images[own] = pw->toPixmap(640, 400).toImage();
                // The plot's inside, away from where its frame clips the strokes.
                inside = pw->axisRect()->rect().adjusted(3, 3, -3, -3);
            }
            // The same ink, give or take the reach of the pen (2.5 px wide)
            // into a neighbouring column.
            const auto ours = ink_of(images[0], curve_color(0));
            const auto theirs = ink_of(images[1], curve_color(0));
            auto inked = [](const std::vector<std::vector<bool>>& ink) {
                int n = 0;
                for (const auto& row : ink) n += static_cast<int>(std::count(row.begin(), row.end(), true));
                return n;
            };
            const std::string what = std::string(cs.name) + (lg ? ", log" : ", linear");
            EXPECT_GT(inked(theirs), 1000) << what;
            // As much ink: a line too thin shows as much as one misplaced.
            EXPECT_NEAR(inked(ours), inked(theirs), 0.1 * inked(theirs)) << what;
            EXPECT_EQ(strays(ours, theirs, 2, inside), 0) << what;
            EXPECT_EQ(strays(theirs, ours, 2, inside), 0) << what;
        }
    }
}

// A curve that reads its points from rows kept elsewhere draws, spans and
// folds what the same curve holding them draws: short curves with markers,
// a long one thinned, one zoomed into (clipped at the frame, so its edges may
// be smoothed a shade apart), each on a linear and a log axis; switched to
// the other axis and back, it shows the same points as the held curve does.
TEST_F(Plots, ACurveThatReadsItsRowsDrawsWhatItWouldHold) {
    std::vector<PointsCase> cases = point_cases();
    PointsCase long_case{"long and noisy", {}, {}};
    for (int k = 0; k < 20000; ++k) {
        const double noise = std::sin(12.9898 * k) * 43758.5453;
        long_case.xs << 0.01 * k;
        long_case.ys << 2e-6 * std::sin(0.0005 * k) + 3e-7 * (noise - std::floor(noise) - 0.5);
    }
    cases.push_back(long_case);
    enum View { FITTED, ZOOMED, SWITCHED };
    for (const auto& c : cases) {
        for (bool lg : {false, true}) {
            for (View view : {FITTED, ZOOMED, SWITCHED}) {
                for (bool dots : {false, true}) {
                    const std::string what = std::string(c.what) + (lg ? ", log" : ", linear") +
                                             (view == ZOOMED ? ", zoomed" : view == SWITCHED ? ", switched" : "") +
                                             (dots ? ", dots" : "");
                    SCOPED_TRACE(what);
                    QImage images[2];
                    std::string ranges[2], axes[2], shown[2];
                    QRect inside;
                    std::vector<CurvePoint> rows;
                    for (int reading = 0; reading < 2; ++reading) {
                        std::unique_ptr<QCustomPlot> pw(current_plot());
                        pw->resize(320, 240);
                        // A key of its own: a switch is remembered in the store.
                        LogAxisToggle t(pw.get(), QStringLiteral("I"), QString::fromStdString("reads." + what + std::to_string(reading)),
                                        QStringLiteral("A"), lg);
                        ASSERT_EQ(t.log(), lg);
                        QCPCurve* curve =
                            t.curve({curve_pen(0), dots ? curve_dots(0, 4) : std::nullopt, QString()});
                        if (reading) {
                            t.read(curve, [&rows](int i) { return rows[static_cast<std::size_t>(i)]; });
                            for (int k = 0; k < c.xs.size(); ++k) {
                                rows.push_back({c.xs[k], c.ys[k]});
                                t.grew(curve, k + 1);
                            }
                            t.flush();
                            ASSERT_TRUE(dynamic_cast<PlotCurve*>(curve)->reads());
                            EXPECT_TRUE(curve->data()->isEmpty());
                        } else {
                            t.set_data(curve, c.xs, c.ys);
                            pw->replot();
                        }
                        if (view == SWITCHED) {
                            t.checkbox->setChecked(!lg);
                            pw->replot();
                            t.checkbox->setChecked(lg);
                        }
                        if (view == ZOOMED) {
                            const QCPRange x = pw->xAxis->range(), y = pw->yAxis->range();
                            pw->xAxis->setRange(x.lower + 0.3 * x.size(), x.upper - 0.4 * x.size());
                            pw->yAxis->setRange(lg ? QCPRange(y.lower * 2, y.upper / 2)
                                                   : QCPRange(y.lower + 0.2 * y.size(), y.upper - 0.3 * y.size()));
                        }
                        // Drawn as a frame draws them, both ways alike.
                        pw->replot();
                        images[reading] = pw->toPixmap(320, 240).toImage();
                        inside = pw->axisRect()->rect().adjusted(3, 3, -3, -3);
                        auto* pc = dynamic_cast<PlotCurve*>(curve);
                        for (int k = 0; k < pc->point_count(); ++k)
                            shown[reading] += std::to_string(pc->point(k).key) + "," +
                                              std::to_string(pc->point(k).value) + " ";
                        ranges[reading] = ranges_of(*curve);
                        axes[reading] = std::to_string(pw->xAxis->range().lower) + " " +
                                        std::to_string(pw->yAxis->range().lower) + " " +
                                        std::to_string(pw->yAxis->range().upper);
                    }
                    EXPECT_EQ(ranges[1], ranges[0]);
                    if (view != SWITCHED) {
                        EXPECT_EQ(axes[1], axes[0]);
                    }
                    EXPECT_EQ(shown[1], shown[0]);
                    if (view == FITTED) {
                        EXPECT_TRUE(images[1] == images[0]);
                        continue;
                    }
                    // Switched and back: the same points, folded the same way (the
                    // fit of a span of nothing and the frame's margins keep some of
                    // the axis between).
                    if (view == SWITCHED) continue;
                    const auto held = ink_of(images[0], curve_color(0));
                    const auto read = ink_of(images[1], curve_color(0));
                    EXPECT_EQ(strays(held, read, 1, inside), 0);
                    EXPECT_EQ(strays(read, held, 1, inside), 0);
                }
            }
        }
    }
}

// A dense curve's column bars are filled through an image of their own where
// the device holds plain 32-bit pixels, and by the painter's own fills
// elsewhere (here a 24-bit image): both leave the very same pixels in the
// curve's colour, inside the axes, where the curve reaches past them, with
// its keys up the side and painted partly off the image.
TEST_F(Plots, ADenseCurveInksTheSamePixelsWhoeverFillsItsColumns) {
    struct Case {
        const char* name;
        bool keys_up = false;     // the key axis is the vertical one
        bool past_axes = false;   // the value axis shows only part of the curve
        QPoint shift;             // where the plot is painted into the image
    };
    const std::vector<Case> cases{
        {"every column spans the plot", false, false, {0, 0}},
        {"keys up the side", true, false, {0, 0}},
        {"reaching past the axes", false, true, {0, 0}},
        {"painted partly off the image", false, false, {-60, -20}},
    };
    // 200,000 points of 32 periods: every column spans most of the swing.
    QVector<double> ks, vs;
    for (int k = 0; k < 200000; ++k) {
        ks << 1e-5 * k;
        vs << 1e-12 * std::sin(0.001 * k);
    }
    const QRgb ink = curve_color(0).rgb();
    for (const Case& cs : cases) {
        std::unique_ptr<QCustomPlot> pw(current_plot());
        pw->resize(400, 300);
        QCPAxis* keys = cs.keys_up ? pw->yAxis : pw->xAxis;
        QCPAxis* values = cs.keys_up ? pw->xAxis : pw->yAxis;
        auto* curve = new PlotCurve(keys, values);
        curve->setPen(curve_pen(0));
        curve->setData(ks, vs);
        pw->rescaleAxes();
        if (cs.past_axes) {
            keys->setRange(0.2, 1.8);
            values->setRange(-0.97e-12, 0.97e-12);
        }
        auto paint = [&](QImage::Format format) {
            QImage img(420, 320, format);
            img.fill(Qt::white);
            QCPPainter p(&img);
            p.translate(cs.shift);
            pw->toPainter(&p, 400, 300);
            p.end();
            return img.convertToFormat(QImage::Format_RGB32);
        };
        const QImage own = paint(QImage::Format_RGB32);
        const QImage filled = paint(QImage::Format_RGB888);
        int inked = 0, differ = 0;
        for (int y = 0; y < own.height(); ++y)
            for (int x = 0; x < own.width(); ++x) {
                const bool a = (own.pixel(x, y) & 0xffffffu) == (ink & 0xffffffu);
                const bool b = (filled.pixel(x, y) & 0xffffffu) == (ink & 0xffffffu);
                inked += a;
                differ += a != b;
            }
        EXPECT_GT(inked, 10000) << cs.name;
        EXPECT_EQ(differ, 0) << cs.name;
    }
}

}  // namespace

// ---- Legible axes ----------------------------------------------------------------------

namespace {

// What is wrong with an axis' tick labels as drawn: a label twice, or two
// labels whose extents along the axis meet.
std::string tick_label_faults(QCPAxis* ax) {
    const QVector<double> ticks = ax->tickVector();
    const QVector<QString> labels = ax->tickVectorLabels();
    const QFontMetricsF fm(ax->tickLabelFont());
    std::vector<std::pair<double, double>> spans;
    std::set<QString> seen;
    std::string faults;
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k) {
        if (!ax->range().contains(ticks[k]) || labels[k].isEmpty()) continue;
        if (!seen.insert(labels[k]).second) faults += "repeated '" + labels[k].toStdString() + "' ";
        const double at = ax->coordToPixel(ticks[k]);
        const double half = (ax->orientation() == Qt::Horizontal ? fm.horizontalAdvance(labels[k]) : fm.height()) / 2;
        spans.emplace_back(at - half, at + half);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].first < spans[k - 1].second) faults += "overlapping labels ";
    if (seen.size() < 2) faults += "fewer than two labels ";
    return faults;
}

std::string all_labels(QCPAxis* ax) {
    std::string out;
    for (const QString& l : ax->tickVectorLabels()) out += l.toStdString() + " | ";
    return out;
}

}  // namespace

TEST_F(Plots, TickLabelsNeverRepeatNorOverlapAndALonePointShows) {
    struct Case {
        const char* name;
        QVector<double> v, i;
    };
    const Case cases[] = {
        {"log span under a decade", {0, 0.1, 0.2}, {1.1e-4, 2e-4, 3.2e-4}},
        {"narrow linear span", {-1, -0.99, -0.98, -0.97}, {1, 1.0001, 1.0002, 1.0003}},
        {"picoamps over a millivolt", {0.5, 0.5005, 0.501}, {2.1e-12, 2.3e-12, 2.2e-12}},
        {"a wide sweep", {-2, 0, 2}, {-1e-3, 1e-9, 1e-3}},
    };
    for (const QSize size : {QSize(1280, 800), QSize(900, 560), QSize(560, 400)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()));
            auto* pw = current_plot();
            pw->resize(size.width() / 2, size.height() / 2);
            pw->show();
            QCoreApplication::processEvents();
            for (bool log : {false, true}) {
                auto* toggle = new LogAxisToggle(pw, "I", "legible.key", "A", log, QString("{sym} vs V"));
                toggle->checkbox->setChecked(log);
                auto* curve = toggle->curve({curve_pen(0), std::nullopt, QString()});
                toggle->set_data(curve, c.v, c.i);
                pw->replot();
                pw->replot();  // the second draws with the tick counts fitted to the first's axes
                for (QCPAxis* ax : {pw->xAxis, pw->yAxis})
                    EXPECT_EQ(tick_label_faults(ax), "") << (log ? "log " : "linear ") << all_labels(ax);
                toggle->clear();
                delete toggle;
            }
            delete pw;
        }
    }
}

TEST_F(Plots, ACurveOfOnePointIsDrawnAsAMarker) {
    auto* pw = current_plot();
    pw->resize(400, 300);
    pw->setBackground(QBrush(Qt::white));
    auto* toggle = new LogAxisToggle(pw, "I", "lone.key", "A", false);
    auto* curve = toggle->curve({curve_pen(1), std::nullopt, QString()});
    toggle->append(curve, 0.5, 1e-6);
    toggle->flush();
    pw->replot();
    EXPECT_FALSE(curve->scatterStyle().isNone());
    const QImage shot = pw->toPixmap().toImage();
    const QPoint at(static_cast<int>(pw->xAxis->coordToPixel(0.5)), static_cast<int>(pw->yAxis->coordToPixel(1e-6)));
    int marked = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if (shot.pixelColor(at + QPoint(dx, dy)) == curve_color(1)) ++marked;
    EXPECT_GT(marked, 5);
    // A second point makes it a line again, without markers.
    toggle->append(curve, 0.6, 2e-6);
    toggle->flush();
    EXPECT_TRUE(curve->scatterStyle().isNone());
    // Markers a curve was given stay.
    auto* dotted = toggle->curve({curve_pen(2), curve_dots(2), QString()});
    toggle->append(dotted, 0.5, 1e-6);
    toggle->append(dotted, 0.6, 1e-6);
    toggle->flush();
    EXPECT_FALSE(dotted->scatterStyle().isNone());
    delete pw;
}

// A plot redrawn after a change of size, tick label font or title shows
// what a plot made fresh in that state shows: the same ticks and labels,
// the same margins, the same picture. (Tick counts and the title's size
// are kept from one redraw to the next while nothing they follow changed.)
namespace {

struct IvPlot {
    std::unique_ptr<QCustomPlot> pw;
    LogAxisToggle* toggle = nullptr;
};

IvPlot iv_plot(QSize size, const QFont& tick_font, bool log) {
    IvPlot p{std::unique_ptr<QCustomPlot>(current_plot()), nullptr};
    frame_plot(p.pw.get(), QStringLiteral("V (V)"));
    p.pw->resize(size);
    for (QCPAxis* ax : {p.pw->xAxis, p.pw->yAxis}) ax->setTickLabelFont(tick_font);
    p.toggle = new LogAxisToggle(p.pw.get(), "I", "refit.key", "A", log, QString("{sym} vs V"));
    p.toggle->checkbox->setChecked(log);
    QCPCurve* c = p.toggle->curve({curve_pen(0), std::nullopt, QString()});
    for (int k = 0; k <= 400; ++k) p.toggle->append(c, 0.005 * k, 0.005 * k / 1e3);
    p.toggle->flush();
    p.pw->replot();
    return p;
}

}  // namespace

TEST_F(Plots, ARedrawAfterAResizeFontOrTitleChangeIsAFreshPlots) {
    const QSize small(420, 260), large(900, 520);
    QFont big = QFont();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    struct Case {
        const char* name;
        QSize size;
        bool font_big;
        bool log;
    };
    const Case cases[] = {
        {"wider", large, false, false},
        {"larger tick font", small, true, false},
        {"log axis, new title", small, false, true},
        {"all at once", large, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IvPlot changed = iv_plot(small, QFont(), false);
        changed.pw->replot();
        changed.pw->resize(c.size);
        for (QCPAxis* ax : {changed.pw->xAxis, changed.pw->yAxis}) ax->setTickLabelFont(c.font_big ? big : QFont());
        changed.toggle->checkbox->setChecked(c.log);
        changed.pw->rescaleAxes();
        changed.pw->replot();
        changed.pw->replot();
        IvPlot fresh = iv_plot(c.size, c.font_big ? big : QFont(), c.log);
        fresh.pw->rescaleAxes();
        fresh.pw->replot();
        fresh.pw->replot();
        for (auto axes : {std::pair{changed.pw->xAxis, fresh.pw->xAxis}, std::pair{changed.pw->yAxis, fresh.pw->yAxis}}) {
            EXPECT_EQ(axes.first->tickVector(), axes.second->tickVector());
            EXPECT_EQ(axes.first->tickVectorLabels(), axes.second->tickVectorLabels()) << all_labels(axes.first);
        }
        EXPECT_EQ(changed.pw->axisRect()->rect(), fresh.pw->axisRect()->rect());
        EXPECT_TRUE(changed.pw->toPixmap().toImage() == fresh.pw->toPixmap().toImage());
    }
}

// What the axes read, checked against what they mark: on a current axis with
// a 2.5 step, a nearly flat voltage, a resistance within one decade on a log
// axis and a narrow plot's time axis, every label reads back as its tick,
// differs from its neighbours and keeps clear of them; and a fitted view
// leaves the outermost points inside the frame.
namespace {

// The number a tick label stands for: plain ("1.249995"), exponent form
// ("9.5e+04") or a mantissa of a power of ten ("5.00075×10⁻⁵").
std::optional<double> label_value(QString text) {
    text.replace(QChar(0x2212), QLatin1Char('-'));
    const int times = text.indexOf(QString::fromUtf8("×10"));
    double power = 1;
    if (times >= 0) {
        QString exp = text.mid(times + 3);
        const QString sup = QString::fromUtf8("⁰¹²³⁴⁵⁶⁷⁸⁹");
        QString plain;
        for (QChar c : exp) {
            if (c == QString::fromUtf8("⁻").at(0)) plain += '-';
            else if (sup.indexOf(c) >= 0) plain += QChar('0' + sup.indexOf(c));
            else return std::nullopt;
        }
        bool ok = false;
        const int e = plain.toInt(&ok);
        if (!ok) return std::nullopt;
        power = std::pow(10.0, e);
        text = text.left(times);
    }
    bool ok = false;
    const double v = QLocale::c().toDouble(text, &ok);
    if (!ok) return std::nullopt;
    return v * power;
}

// Labels that misread their tick by more than a hundredth of the distance
// to the next one, or that a neighbour shares.
std::string misread_labels(QCPAxis* ax) {
    std::string faults;
    const QVector<double> ticks = ax->tickVector();
    const QVector<QString> labels = ax->tickVectorLabels();
    double step = 0;
    for (int k = 1; k < ticks.size(); ++k) {
        const double d = std::fabs(ticks[k] - ticks[k - 1]);
        if (d > 0 && (step == 0 || d < step)) step = d;
    }
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k) {
        if (labels[k].isEmpty()) continue;
        const auto v = label_value(labels[k]);
        if (!v) {
            faults += "unreadable '" + labels[k].toStdString() + "' ";
        } else if (std::fabs(*v - ticks[k]) > 0.01 * step) {
            faults += "'" + labels[k].toStdString() + "' for " + QString::number(ticks[k], 'g', 12).toStdString() + " ";
        }
        if (k > 0 && labels[k] == labels[k - 1]) faults += "neighbours alike '" + labels[k].toStdString() + "' ";
    }
    return faults;
}

// The step of a linear axis' ticks, as a mantissa of its decade (1, 2, 2.5, 5).
double step_mantissa(QCPAxis* ax) {
    const QVector<double> t = ax->tickVector();
    if (t.size() < 2) return 0;
    const double step = t[1] - t[0];
    return step / std::pow(10.0, std::floor(std::log10(step)));
}

struct Drawn {
    std::unique_ptr<QCustomPlot> pw;
    LogAxisToggle* toggle = nullptr;
    QCPCurve* curve = nullptr;
};

// A tab's plot: a current plot for amperes, else a plain framed one.
// Shown (off screen), it takes its size at once, as a tab's plot does.
Drawn drawn(const QString& units, bool log, QSize size, const QVector<double>& xs, const QVector<double>& ys,
            bool shown = false) {
    Drawn d;
    d.pw.reset(units == "A" ? current_plot() : new QCustomPlot);
    frame_plot(d.pw.get(), QStringLiteral("t (s)"));
    d.pw->resize(size);
    if (shown) {
        d.pw->setAttribute(Qt::WA_DontShowOnScreen);
        d.pw->show();
        QCoreApplication::processEvents();
    }
    d.toggle = new LogAxisToggle(d.pw.get(), units == "A" ? "I" : "X", "axes.read.true", units, log);
    d.toggle->checkbox->setChecked(log);
    d.curve = d.toggle->curve({curve_pen(0), curve_dots(0), QString()});
    d.toggle->set_data(d.curve, xs, ys);
    d.pw->replot();
    d.pw->replot();
    return d;
}

}  // namespace

TEST_F(Plots, EveryAxisReadsTrueAndKeepsItsPointsInsideTheFrame) {
    struct Case {
        const char* name;
        const char* units;
        bool log;
        QSize size;
        QVector<double> xs, ys;
    };
    QVector<double> t, flat, rout, mem;
    for (int k = 0; k < 40; ++k) {
        t.push_back(0.02 * k);
        flat.push_back(1.25 + 1e-5 * std::sin(0.7 * k));
        rout.push_back(1.0e5 + 1.8e4 * std::sin(0.3 * k));
        mem.push_back(5e-5 + 1e-8 * std::cos(0.4 * k));
    }
    const Case cases[] = {
        {"a current near 50 µA within 10 nA", "A", false, {420, 320}, t, mem},
        {"a node voltage flat at 1.25 V within 10 µV", "V", false, {420, 320}, t, flat},
        {"a resistance near 10⁵ Ω within a decade, log", "Ω", true, {420, 320}, t, rout},
        {"a narrow plot's time axis", "V", false, {190, 300}, t, flat},
        {"a narrow current plot", "A", false, {190, 300}, t, mem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drawn d = drawn(QString::fromUtf8(c.units), c.log, c.size, c.xs, c.ys);
        for (QCPAxis* ax : {d.pw->xAxis, d.pw->yAxis}) {
            EXPECT_EQ(misread_labels(ax), "") << all_labels(ax);
            EXPECT_EQ(tick_label_faults(ax), "") << all_labels(ax);
        }
        // The outermost points lie inside the frame by more than a marker's radius.
        const QRect frame = d.pw->axisRect()->rect();
        const auto [lo, hi] = std::minmax_element(c.ys.begin(), c.ys.end());
        for (const QPointF p : {QPointF(c.xs.front(), *lo), QPointF(c.xs.back(), *hi)}) {
            const double px = d.pw->xAxis->coordToPixel(p.x()), py = d.pw->yAxis->coordToPixel(p.y());
            EXPECT_GT(px - frame.left(), DEFAULT_DOT_SIZE);
            EXPECT_GT(frame.right() - px, DEFAULT_DOT_SIZE);
            EXPECT_GT(py - frame.top(), DEFAULT_DOT_SIZE);
            EXPECT_GT(frame.bottom() - py, DEFAULT_DOT_SIZE);
        }
    }
    // Across a range of spans the current axis meets steps of 2.5·10ᵏ, and
    // reads them true.
    bool quarter_steps = false;
    for (int h = 200; h <= 640 && !quarter_steps; h += 20)
        for (double span : {1e-8, 1.5e-8, 2e-8, 3e-8}) {
            Drawn d = drawn(QStringLiteral("A"), false, {400, h}, {0, 1}, {5e-5, 5e-5 + span});
            d.pw->yAxis->setRange(5e-5, 5e-5 + span);
            d.pw->replot();
            d.pw->replot();
            if (std::fabs(step_mantissa(d.pw->yAxis) - 2.5) < 1e-6) quarter_steps = true;
            EXPECT_EQ(misread_labels(d.pw->yAxis), "") << h << " px, span " << span << ": " << all_labels(d.pw->yAxis);
        }
    EXPECT_TRUE(quarter_steps);
}

// A plot's title at widths from roomy to narrow: always inside its plot, in
// the plot's bold font where it fits on one line, smaller or on two lines
// where it does not, its text as given, and never holding the plot wider.
TEST_F(Plots, ATitleReadsWholeAtEveryWidthAndNeverHoldsItsPlotWider) {
    const QString text = QStringLiteral("|I_read| vs cycle, blue = LRS, red = HRS (log)");
    QCustomPlot pw;
    frame_plot(&pw, QStringLiteral("cycle"));
    pw.show();
    QCPTextElement* title = set_plot_title(&pw, text);
    ASSERT_EQ(pw.plotLayout()->element(0, 0), title);
    // Made once: a second call only replaces the text.
    EXPECT_EQ(set_plot_title(&pw, text), title);
    const double own = pw.font().pointSizeF();
    const int full = QFontMetrics(QFont(pw.font().family(), -1, QFont::Bold)).horizontalAdvance(text);
    const struct {
        int width;
        bool one_line, own_font;
    } cases[] = {
        {full + 60, true, true},        // room for it as it is
        {full * 92 / 100, true, false}, // a smaller font on one line
        {full * 3 / 5, false, true},    // two lines of the plot's own size
        {full * 2 / 5, false, false},   // two lines, smaller
        {full / 4, false, false},       // as many lines as the width needs
    };
    double last_size = own;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        pw.resize(c.width, 300);
        pw.replot();
        const QRect room = title->rect();
        const QRect drawn = QFontMetrics(title->font()).boundingRect(room, title->textFlags(), title->text());
        EXPECT_EQ(title->text(), text);
        EXPECT_TRUE(title->font().bold());
        EXPECT_LE(room.right(), pw.width());
        EXPECT_LE(drawn.width(), room.width());
        EXPECT_LE(drawn.height(), room.height());
        EXPECT_EQ(!(title->textFlags() & Qt::TextWordWrap), c.one_line);
        EXPECT_EQ(std::fabs(title->font().pointSizeF() - own) < 1e-9, c.own_font) << title->font().pointSizeF();
        EXPECT_LE(title->font().pointSizeF(), c.one_line ? own : last_size + 1e-9);
        if (!c.one_line) last_size = title->font().pointSizeF();
        // The axes start below the title, whatever its lines.
        EXPECT_GE(pw.axisRect()->outerRect().top(), title->outerRect().bottom());
        EXPECT_LT(pw.plotLayout()->minimumOuterSizeHint().width(), full / 4);
    }
    // A toggle's title is the same kind of title.
    QCustomPlot narrow;
    frame_plot(&narrow, QStringLiteral("cycle"));
    LogAxisToggle t(&narrow, QStringLiteral("I_read"), QStringLiteral("title.fit"), QStringLiteral("A"), true,
                    QStringLiteral("{sym} vs cycle, blue = LRS, red = HRS"));
    narrow.resize(full * 3 / 5, 300);
    narrow.show();
    narrow.replot();
    auto* toggle_title = qobject_cast<QCPTextElement*>(narrow.plotLayout()->element(0, 0));
    ASSERT_NE(toggle_title, nullptr);
    EXPECT_EQ(toggle_title->text(), text);
    EXPECT_TRUE(toggle_title->textFlags() & Qt::TextWordWrap);
}

// No two tick labels of an axis meet, whatever the span: under a decade on a
// log axis (where evenly stepped ticks crowd the axis' top), over one decade
// and over many, and on linear axes, at the sizes the tabs' plots have. The
// labels are measured as the widget draws them: a number in exponent form
// as mantissa×10 with the exponent in a smaller font; and every axis writes
// the one multiplication sign, "×", as the current axis' own labels do.
namespace {

// The extent of a label along its axis, drawn as the widget draws it.
double drawn_extent(QCPAxis* ax, const QString& label) {
    const QFontMetricsF base(ax->tickLabelFont());
    if (ax->orientation() == Qt::Vertical) return base.height();
    const int e = label.indexOf(QLatin1Char('e'));
    if (e <= 0 || !ax->numberFormat().contains(QLatin1Char('b'))) return base.horizontalAdvance(label);
    QString mantissa = label.left(e), power = label.mid(e + 1);
    if (power.startsWith('+')) power.remove(0, 1);
    const bool bare = ax->scaleType() == QCPAxis::stLogarithmic && mantissa == QLatin1String("1");
    QFont small = ax->tickLabelFont();
    small.setPointSizeF(small.pointSizeF() * 0.75);
    return base.horizontalAdvance(bare ? QStringLiteral("10") : mantissa + QString::fromUtf8("×10")) +
           QFontMetricsF(small).horizontalAdvance(power) + 2;
}

// Labels whose drawn extents along the axis meet, as "a | b" pairs.
std::string meeting_labels(QCPAxis* ax) {
    const QVector<double> ticks = ax->tickVector();
    const QVector<QString> labels = ax->tickVectorLabels();
    std::vector<std::tuple<double, double, QString>> spans;
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k) {
        if (!ax->range().contains(ticks[k]) || labels[k].isEmpty()) continue;
        const double at = ax->coordToPixel(ticks[k]), half = drawn_extent(ax, labels[k]) / 2;
        spans.emplace_back(at - half, at + half, labels[k]);
    }
    std::sort(spans.begin(), spans.end());
    std::string out;
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (std::get<0>(spans[k]) < std::get<1>(spans[k - 1]))
            out += std::get<2>(spans[k - 1]).toStdString() + " | " + std::get<2>(spans[k]).toStdString() + "; ";
    return out;
}

}  // namespace

TEST_F(Plots, NoTwoTickLabelsMeetOnAnyAxisForAnySpan) {
    struct Span {
        const char* name;
        const char* units;
        bool log;
        double lo, hi;
    };
    const Span spans[] = {
        {"I-V on 10 kΩ from 0.15 V, log", "A", true, 1.5e-5, 1.0e-4},
        {"a gate current within a decade, log", "A", true, 2.5e-9, 1.5e-8},
        {"a current over a third of a decade, log", "A", true, 1.1e-4, 3.2e-4},
        {"a current near 1 µA within 2 %, log", "A", true, 0.99e-6, 1.01e-6},
        {"one decade of current, log", "A", true, 1e-6, 1e-5},
        {"just over a decade, log", "A", true, 1e-6, 1.3e-5},
        {"nine decades of current, log", "A", true, 1e-12, 1e-3},
        {"a leakage floor to milliamps, log", "A", true, 3e-14, 2e-4},
        {"a resistance near 10⁵ Ω, log", "Ω", true, 9e4, 1.2e5},
        {"a resistance within a decade, log", "Ω", true, 2e3, 1.8e4},
        {"five decades of resistance, log", "Ω", true, 1e2, 1e7},
        {"a conductance within a decade, log", "S", true, 3e-7, 2.4e-6},
        {"a current either side of zero", "A", false, -1e-3, 1e-3},
        {"a current near 50 µA within 10 nA", "A", false, 5e-5, 5e-5 + 1e-8},
        {"a small current from zero", "A", false, 0, 1.5e-8},
        {"a flat voltage", "V", false, 1.25 - 1e-5, 1.25 + 1e-5},
        {"a resistance in ohms", "Ω", false, 2.1e5, 9.7e5},
        {"a conductance in siemens", "S", false, 1e-7, 3e-6},
    };
    // The sizes the tabs' plots have in the window at 1400 × 900: I-V's and
    // FET output's two, a narrow column, a tall one, EPSC's lower plot,
    // Debug's, and a larger window's.
    const QSize sizes[] = {{332, 213}, {163, 464}, {332, 464}, {354, 183}, {531, 230}, {640, 440}};
    for (const auto& s : spans) {
        QVector<double> xs, ys;
        for (int k = 0; k <= 40; ++k) {
            xs.push_back(0.15 + 0.85 * k / 40);
            ys.push_back(s.log ? s.lo * std::pow(s.hi / s.lo, k / 40.0) : s.lo + (s.hi - s.lo) * k / 40);
        }
        const QString units = QString::fromUtf8(s.units);
        // A narrow plot may write its title on two lines.
        for (const auto& [size, title] : [&] {
                 std::vector<std::pair<QSize, QString>> all;
                 for (const QSize size : sizes)
                     for (const char* t : {"{sym} vs V", "{sym} vs Vds,\ncolor = Vgs"}) all.emplace_back(size, t);
                 return all;
             }()) {
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(size.width()) + "×" +
                         std::to_string(size.height()) + " under \"" + title.toStdString() + "\"");
            std::unique_ptr<QCustomPlot> pw(units == "A" ? current_plot() : new QCustomPlot);
            frame_plot(pw.get(), QStringLiteral("V (V)"));
            // Shown, so that the plot takes its size at once.
            pw->setAttribute(Qt::WA_DontShowOnScreen);
            pw->resize(size);
            pw->show();
            QCoreApplication::processEvents();
            ASSERT_EQ(pw->viewport().size(), size);
            auto* toggle = new LogAxisToggle(pw.get(), "X", "spans.key", units, s.log, title);
            toggle->checkbox->setChecked(s.log);
            toggle->set_data(toggle->curve({curve_pen(0), std::nullopt, QString()}), xs, ys);
            for (int draw = 1; draw <= 2; ++draw) {
                pw->replot();
                for (QCPAxis* ax : {pw->xAxis, pw->yAxis}) {
                    EXPECT_EQ(meeting_labels(ax), "") << "draw " << draw << ": " << all_labels(ax);
                    // The widget's exponent forms are drawn with "×", never "·".
                    EXPECT_TRUE(ax->numberFormat().endsWith(QLatin1String("bc"))) << ax->numberFormat().toStdString();
                }
                // And enough labels on the axis of the span to read a scale from.
                int shown = 0;
                for (int k = 0; k < pw->yAxis->tickVector().size(); ++k)
                    shown += pw->yAxis->range().contains(pw->yAxis->tickVector()[k]) &&
                             !pw->yAxis->tickVectorLabels().value(k).isEmpty();
                EXPECT_GE(shown, 2) << all_labels(pw->yAxis);
            }
        }
    }
}

// ---- One axis, one notation -------------------------------------------------------------

// The labels of one level of linear ticks share one form and one number of
// decimals, the least that reads every tick true.
TEST_F(Plots, LinearTickLabelsShareOneNotation) {
    struct Case {
        const char* what;
        QVector<double> ticks;
        std::vector<const char*> want;
    };
    const std::vector<Case> cases{
        {"delays of a quarter step", {0.15, 0.175, 0.2}, {"0.150", "0.175", "0.200"}},
        {"a node voltage flat within 10 µV", {3.44985, 3.4499, 3.44995}, {"3.44985", "3.44990", "3.44995"}},
        // Exponents in normal form (never 10e-05), one number of decimals.
        {"a conductance over a decade", {2e-5, 4e-5, 6e-5, 8e-5, 1e-4}, {"2e-05", "4e-05", "6e-05", "8e-05", "1e-04"}},
        {"a conductance within a per cent", {5.7e-5, 5.725e-5, 5.75e-5}, {"5.700e-05", "5.725e-05", "5.750e-05"}},
        {"from zero in halves", {0, 0.5, 1.0, 1.5}, {"0.0", "0.5", "1.0", "1.5"}},
        {"either side of zero", {-1, 0, 1}, {"-1", "0", "1"}},
        {"a small current from zero", {0, 5e-9, 1e-8, 1.5e-8}, {"0", "5.0e-09", "1.0e-08", "1.5e-08"}},
        {"a million pulses", {0, 5e5, 1e6}, {"0", "5e+05", "1e+06"}},
        // Plain numbers from 10⁻⁴ up to under 10⁶, exponents beyond.
        {"tenths of a milliampere", {1e-4, 2e-4, 3e-4}, {"0.0001", "0.0002", "0.0003"}},
        {"under a tenth of a milliampere", {2e-5, 4e-5, 6e-5}, {"2e-05", "4e-05", "6e-05"}},
        {"hundreds of thousands", {2e5, 4e5, 6e5}, {"200000", "400000", "600000"}},
        // A tick that is zero but for rounding is read as zero, so the rest
        // keep the decimals the step asks for.
        {"zero but for rounding", {-0.5, -1e-17, 0.5, 1.0}, {"-0.5", "0.0", "0.5", "1.0"}},
        {"zero but for rounding among exponents", {-2e-6, 3e-22, 2e-6, 4e-6}, {"-2e-06", "0", "2e-06", "4e-06"}},
        {"rounding left in a tick", {0.1, 0.1 + 0.2, 0.5}, {"0.1", "0.3", "0.5"}},
        {"a tick that is not a number", {1.0, std::nan(""), 2.0}, {"1", "", "2"}},
    };
    const auto label_at = [](double v, QChar f, int d) { return QLocale::c().toString(v, f.toLatin1(), d); };
    for (const auto& c : cases) {
        const QVector<QString> got = one_notation(c.ticks, label_at);
        ASSERT_EQ(got.size(), static_cast<int>(c.want.size())) << c.what;
        for (int k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].toStdString(), c.want[static_cast<std::size_t>(k)]) << c.what;
    }
}

namespace {

QVector<double> spread(double lo, double hi, bool log, int n = 41) {
    QVector<double> out;
    for (int k = 0; k < n; ++k)
        out.push_back(log ? lo * std::pow(hi / lo, k / (n - 1.0)) : lo + (hi - lo) * k / (n - 1.0));
    return out;
}

}  // namespace

// The axes the tabs draw, at the sizes their plots have: the labels of each
// share one notation, on the value axis and on the time, delay or count
// axis below it.
TEST_F(Plots, EveryAxisWritesItsLabelsInOneNotation) {
    struct Span {
        const char* what;
        const char* units;
        bool log;
        double lo, hi;    // the values
        double x0, x1;    // the keys
    };
    const Span spans[] = {
        {"LTP/LTD conductance over a decade", "S", false, 1e-5, 1e-4, 1, 100},
        {"V-sense node voltage flat within 0.1 mV", "V", false, 3.44985, 3.44996, 0, 2.5},
        {"retention conductance within a per cent", "S", false, 5.69e-5, 5.76e-5, 0, 600},
        {"PPF index over delays", "", false, 1.1, 1.6, 0.15, 0.2},
        {"a current either side of zero", "A", false, -1e-3, 1e-3, -2, 2},
        {"a million pulses", "S", false, 1e-6, 3e-6, 0, 1e6},
        {"endurance read currents, log", "A", true, 3.5e-7, 3e-6, 1, 100},
        {"a resistance near 10⁵ Ω, log", "Ω", true, 9e4, 1.2e5, 0, 10},
        {"five decades of current, log", "A", true, 1e-9, 1e-4, 0, 1},
    };
    const QSize sizes[] = {{332, 213}, {354, 183}, {531, 230}, {640, 440}, {163, 464}};
    for (const auto& s : spans)
        for (const QSize size : sizes) {
            SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(size.width()) + "×" + std::to_string(size.height()));
            const Drawn f = drawn(QString::fromUtf8(s.units), s.log, size, spread(s.x0, s.x1, false),
                                  spread(s.lo, s.hi, s.log), true);
            for (QCPAxis* ax : {f.pw->xAxis, f.pw->yAxis}) EXPECT_EQ(notation_faults(ax), "");
        }
}

// A log axis under a decade or so labels its ticks evenly apart along it,
// from the bottom of the data to its top: an endurance run's HRS and LRS
// reads, a gate current, a resistance near 10⁵ Ω, a conductance.
TEST_F(Plots, ALogAxisUnderADecadeOrSoLabelsEvenlyFromBottomToTop) {
    struct Span {
        const char* what;
        const char* units;
        double lo, hi;
    };
    const Span spans[] = {
        {"endurance HRS at 3.5–4×10⁻⁷ and LRS near 3×10⁻⁶", "A", 3.5e-7, 3e-6},
        {"endurance LRS from 1.5 to 2.8×10⁻⁶", "A", 1.5e-6, 2.8e-6},
        {"a current over half a decade", "A", 1.1e-4, 3.2e-4},
        {"a gate current within a decade", "A", 2.5e-9, 1.5e-8},
        {"just over a decade", "A", 1e-6, 1.3e-5},
        {"a resistance near 10⁵ Ω", "Ω", 9e4, 1.2e5},
        {"a conductance within a decade", "S", 3e-7, 2.4e-6},
    };
    const QSize sizes[] = {{332, 464}, {531, 300}, {640, 440}, {400, 280}};
    for (const auto& s : spans)
        for (const QSize size : sizes) {
            SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(size.width()) + "×" + std::to_string(size.height()));
            const Drawn f = drawn(QString::fromUtf8(s.units), true, size, spread(1, 100, false), spread(s.lo, s.hi, true), true);
            EXPECT_EQ(log_spacing_faults(f.pw->yAxis, s.lo, s.hi), "");
            EXPECT_EQ(notation_faults(f.pw->yAxis), "");
            EXPECT_EQ(misread_labels(f.pw->yAxis), "") << labels_text(f.pw->yAxis);
            EXPECT_EQ(meeting_labels(f.pw->yAxis), "") << labels_text(f.pw->yAxis);
        }
}

// ---- Labels read at a glance ------------------------------------------------------------

namespace {

// A tab's plot at a size, its tick labels in one face and size, its curve
// spread over lo .. hi, fitted and drawn (shown off screen, so that it
// takes its size at once).
std::unique_ptr<QCustomPlot> label_plot(const QString& units, bool log, double lo, double hi,
                                        QSize size = {400, 300}, const QFont& font = QFont("DejaVu Sans", 9)) {
    std::unique_ptr<QCustomPlot> pw(units == "A" ? current_plot() : new QCustomPlot);
    frame_plot(pw.get(), QStringLiteral("pulse #"));
    for (QCPAxis* ax : {pw->xAxis, pw->yAxis}) ax->setTickLabelFont(font);
    pw->setAttribute(Qt::WA_DontShowOnScreen);
    pw->resize(size);
    pw->show();
    QCoreApplication::processEvents();
    auto* toggle = new LogAxisToggle(pw.get(), QStringLiteral("X"), QStringLiteral("glance.") + units, units, log);
    toggle->checkbox->setChecked(log);
    toggle->set_data(toggle->curve({curve_pen(0), curve_dots(0), QString()}), spread(1, 40, false, 40),
                     spread(lo, hi, log, 40));
    pw->replot();
    pw->replot();
    return pw;
}

QStringList texts(std::initializer_list<const char*> t) { return sup(t); }

}  // namespace

// Log axes over spans from a hundredth of a decade to six decades: the
// labels each must give, at least three, evenly apart along the axis (or,
// over a span too short for that, evenly stepped in value), in one form,
// with the data on two thirds of the axis or more, reaching a label beyond
// an end only within that; what the tabs' plots met among them.
TEST_F(Plots, ALogAxisOfAnySpanGivesAtLeastThreeEvenLabelsInOneForm) {
    struct Case {
        const char* what;
        const char* units;
        double lo, hi;
        QStringList want;
    };
    const std::vector<Case> cases{
        {"a current within a hundredth of a decade", "A", 5.0e-5, 5.115e-5, texts({"5.00×10⁻⁵", "5.02×10⁻⁵", "5.04×10⁻⁵", "5.06×10⁻⁵", "5.08×10⁻⁵", "5.10×10⁻⁵", "5.12×10⁻⁵"})},
        {"R_out within 0.03 %", "Ω", 9.9985e3, 1.00015e4, texts({"9998.5", "9999.0", "9999.5", "10000.0", "10000.5", "10001.0", "10001.5"})},
        {"a milliampere within 0.3 %", "A", 2.0e-3, 2.006e-3, texts({"2.000×10⁻³", "2.001×10⁻³", "2.002×10⁻³", "2.003×10⁻³", "2.004×10⁻³", "2.005×10⁻³", "2.006×10⁻³"})},
        {"a resistance within 0.1 % near 1 Ω", "Ω", 0.9995, 1.0005, texts({"0.9996", "0.9998", "1.0000", "1.0002", "1.0004"})},
        {"retention over a tenth of a decade", "S", 4.55e-5, 5.55e-5, texts({"4.6×10⁻⁵", "4.8×10⁻⁵", "5.0×10⁻⁵", "5.2×10⁻⁵", "5.4×10⁻⁵"})},
        {"a quarter of a decade", "S", 2.0e-6, 3.5e-6, texts({"2.00×10⁻⁶", "2.25×10⁻⁶", "2.50×10⁻⁶", "2.75×10⁻⁶", "3.00×10⁻⁶", "3.25×10⁻⁶", "3.50×10⁻⁶"})},
        {"half a decade", "A", 1.1e-4, 3.2e-4, texts({"1.0×10⁻⁴", "1.6×10⁻⁴", "2.5×10⁻⁴"})},
        {"endurance HRS to LRS within a decade", "A", 3.5e-7, 3e-6, texts({"2.5×10⁻⁷", "4.0×10⁻⁷", "6.3×10⁻⁷", "1.0×10⁻⁶", "1.6×10⁻⁶", "2.5×10⁻⁶", "4.0×10⁻⁶"})},
        {"endurance over 1.2 decades", "A", 3.2e-7, 4.5e-6, texts({"2.5×10⁻⁷", "4.0×10⁻⁷", "6.3×10⁻⁷", "1.0×10⁻⁶", "1.6×10⁻⁶", "2.5×10⁻⁶", "4.0×10⁻⁶", "6.3×10⁻⁶"})},
        {"endurance with one LRS read far up", "A", 2.4e-7, 9.96e-6, texts({"1.0×10⁻⁷", "3.0×10⁻⁷", "1.0×10⁻⁶", "3.0×10⁻⁶", "1.0×10⁻⁵"})},
        {"LTP/LTD at ±2 V", "S", 1.2e-6, 8.0e-5, texts({"1.0×10⁻⁶", "3.0×10⁻⁶", "1.0×10⁻⁵", "3.0×10⁻⁵", "1.0×10⁻⁴"})},
        {"three decades", "A", 1e-9, 1e-6, texts({"1.0×10⁻⁹", "3.0×10⁻⁹", "1.0×10⁻⁸", "3.0×10⁻⁸", "1.0×10⁻⁷", "3.0×10⁻⁷", "1.0×10⁻⁶"})},
        {"four and a half decades", "Ω", 3e2, 1e7, texts({"10²", "10³", "10⁴", "10⁵", "10⁶", "10⁷"})},
        {"six decades", "A", 1e-10, 1e-4, texts({"10⁻¹⁰", "10⁻⁹", "10⁻⁸", "10⁻⁷", "10⁻⁶", "10⁻⁵", "10⁻⁴"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pw = label_plot(QString::fromUtf8(c.units), true, c.lo, c.hi);
        EXPECT_EQ(joined(drawn_labels(pw->yAxis)), joined(c.want));
        // The data fill two thirds of the axis or more: no label is reached
        // for beyond them where three lie on them.
        const QCPRange r = pw->yAxis->range();
        EXPECT_GE(std::log10(c.hi / c.lo), (2.0 / 3.0) * std::log10(r.upper / r.lower)) << r.lower << " .. " << r.upper;
        EXPECT_EQ(reading_faults(pw->yAxis), "");
        EXPECT_EQ(log_spacing_faults(pw->yAxis, c.lo, c.hi), "");
    }
}

// Linear axes at every scale: every label with an exponent in normal form
// (a mantissa from 1 to under 10, never 10×10ⁿ), one number of decimals,
// never ×10⁰, and even steps.
TEST_F(Plots, ALinearAxisOfAnyScaleWritesItsLabelsInNormalForm) {
    struct Case {
        const char* what;
        const char* units;
        double lo, hi;
        QStringList want;
    };
    const std::vector<Case> cases{
        {"pulse-sequence reads from zero", "A", 0, 1e-5, texts({"0", "2×10⁻⁶", "4×10⁻⁶", "6×10⁻⁶", "8×10⁻⁶", "1×10⁻⁵"})},
        {"picoamps", "A", 2e-12, 9e-12, texts({"2×10⁻¹²", "4×10⁻¹²", "6×10⁻¹²", "8×10⁻¹²"})},
        {"nanoamps either side of zero", "A", -3e-9, 3e-9, texts({"-2×10⁻⁹", "0", "2×10⁻⁹"})},
        {"a current near 50 µA within 10 nA", "A", 5e-5, 5.001e-5, texts({"5.0000×10⁻⁵", "5.0002×10⁻⁵", "5.0004×10⁻⁵", "5.0006×10⁻⁵", "5.0008×10⁻⁵", "5.0010×10⁻⁵"})},
        {"milliamps", "A", 0, 2.5e-2, texts({"0", "5.0×10⁻³", "1.0×10⁻²", "1.5×10⁻²", "2.0×10⁻²", "2.5×10⁻²"})},
        {"a conductance over a decade", "S", 1e-5, 1e-4, texts({"2×10⁻⁵", "4×10⁻⁵", "6×10⁻⁵", "8×10⁻⁵", "1×10⁻⁴"})},
        {"a conductance within a per cent", "S", 5.69e-5, 5.75e-5, texts({"5.70×10⁻⁵", "5.72×10⁻⁵", "5.74×10⁻⁵"})},
        {"volts", "V", -2, 2, texts({"-2", "-1", "0", "1", "2"})},
        {"a flat node voltage", "V", 1.25 - 1e-5, 1.25 + 1e-5, texts({"1.249990", "1.249995", "1.250000", "1.250005", "1.250010"})},
        {"kilohms", "Ω", 9.9985e3, 1.00015e4, texts({"9999", "10000", "10001"})},
        {"megohms", "Ω", 1e6, 5e6, texts({"1×10⁶", "2×10⁶", "3×10⁶", "4×10⁶", "5×10⁶"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pw = label_plot(QString::fromUtf8(c.units), false, c.lo, c.hi);
        EXPECT_EQ(joined(drawn_labels(pw->yAxis)), joined(c.want));
        EXPECT_EQ(reading_faults(pw->yAxis), "");
    }
    // An empty current plot: plain numbers.
    std::unique_ptr<QCustomPlot> empty(current_plot());
    empty->resize(400, 300);
    empty->yAxis->setRange(0, 5);
    empty->replot();
    EXPECT_EQ(reading_faults(empty->yAxis), "");
}

// A UI face whose digits run thin and alike when small (the Korean one):
// the axes still draw the digits of their exponents clearly, on a current's
// linear axis, a conductance's and a log axis.
TEST_F(Plots, ExponentDigitsAreDrawnClearWhateverTheUiFace) {
    const QFont before = QApplication::font();
    QFont ui(QStringLiteral("NanumGothic"), 9);
    if (QFontInfo(ui).family() != QStringLiteral("NanumGothic") && !QFontInfo(ui).family().contains(QString::fromUtf8("나눔")))
        GTEST_SKIP() << "no Korean UI face installed";
    QApplication::setFont(ui);
    struct Case {
        const char* units;
        bool log;
        double lo, hi;
    };
    for (const Case c : {Case{"A", false, 0, 1e-5}, Case{"S", false, 1e-5, 8e-5}, Case{"A", true, 3e-8, 7e-8},
                         Case{"S", true, 1e-8, 1e-5}}) {
        SCOPED_TRACE(std::string(c.units) + (c.log ? " log" : " linear"));
        std::unique_ptr<QCustomPlot> pw(QString::fromUtf8(c.units) == "A" ? current_plot() : new QCustomPlot);
        frame_plot(pw.get(), QStringLiteral("t (s)"));
        pw->resize(400, 300);
        auto* toggle = new LogAxisToggle(pw.get(), QStringLiteral("X"), QStringLiteral("face.key"), QString::fromUtf8(c.units), c.log);
        toggle->checkbox->setChecked(c.log);
        toggle->set_data(toggle->curve(), spread(0, 1, false, 20), spread(c.lo, c.hi, c.log, 20));
        pw->replot();
        EXPECT_GE(exponent_digit_contrast(pw->yAxis), CLEAR_DIGITS) << joined(drawn_labels(pw->yAxis));
    }
    QApplication::setFont(before);
}
