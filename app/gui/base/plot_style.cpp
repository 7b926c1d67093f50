#include "gui/base/plot_style.hpp"

#include <QFontMetricsF>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <functional>
#include <typeinfo>
#include <limits>
#include <memory>

#include "core/num_text.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

// ---- Plot styling ---------------------------------------------------------------------

QColor curve_color(int index) {
    int i = index % static_cast<int>(CURVE_COLORS.size());
    if (i < 0) i += static_cast<int>(CURVE_COLORS.size());
    return QColor(QString::fromLatin1(CURVE_COLORS[static_cast<std::size_t>(i)]));
}

QPen curve_pen(int index, double width) {
    QPen pen(curve_color(index));
    pen.setWidthF(width);
    pen.setCosmetic(true);
    return pen;
}

std::optional<QCPScatterStyle> curve_dots(int index, double size) {
    if (!(size > 0)) return std::nullopt;
    const QColor c = curve_color(index);
    QPen pen(c);
    pen.setCosmetic(true);
    return QCPScatterStyle(QCPScatterStyle::ssCircle, pen, QBrush(c), size);
}

int dot_size_for(long long n_points) {
    if (n_points <= 200) return 6;
    if (n_points <= 800) return 4;
    return 0;
}

QString _superscript(double exp) {
    static const QString digits = QString::fromUtf8("⁰¹²³⁴⁵⁶⁷⁸⁹");
    static const QString minus = QString::fromUtf8("⁻");
    const std::string dec = repr_value(Record(static_cast<long long>(std::trunc(exp))));
    QString out;
    for (char c : dec) {
        if (c == '-')
            out += minus;
        else if (c >= '0' && c <= '9')
            out += digits.at(c - '0');
    }
    return out;
}

namespace {

bool has_repeats(const QVector<QString>& labels) {
    QSet<QString> seen;
    for (const QString& l : labels) {
        if (l.isEmpty()) continue;
        if (seen.contains(l)) return true;
        seen.insert(l);
    }
    return false;
}

// Whether every label reads back as its tick (no rounding in the text).
bool labels_exact(const QVector<double>& ticks, const QVector<QString>& labels) {
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k) {
        bool ok = false;
        const double back = QLocale::c().toDouble(labels[k], &ok);
        if (ok && std::fabs(back - ticks[k]) > 1e-9 * std::fabs(ticks[k])) return false;
    }
    return true;
}

// The labels of `ticks` at the least precision from `precision` on (at most
// `most`) at which no two of them read alike and every one reads back as
// its tick; `label_at` gives the label of one tick at a precision.
template <class LabelAt>
void relabel_until_true(const QVector<double>& ticks, QVector<QString>& labels, int precision, int most,
                        const LabelAt& label_at) {
    if (!has_repeats(labels) && labels_exact(ticks, labels)) return;
    for (int p = precision + 1; p <= most; ++p) {
        QVector<QString> again;
        again.reserve(ticks.size());
        for (double v : ticks) again.push_back(label_at(v, p));
        labels = again;
        if (!has_repeats(labels) && labels_exact(ticks, labels)) return;
    }
}

// What the fitting measures of a tick label font: its line height, the
// widths of the fixed texts the room for labels is reckoned from, and the
// width of every label text met so far. Every redraw of a plot measures
// its tick labels again, mostly the same few texts in the same font: each
// is measured once. Fonts are told apart by equality, which covers all
// that their metrics depend on.
struct FontMeasure {
    explicit FontMeasure(const QFont& f)
        : font(f),
          fm(f),
          height(fm.height()),
          widest_label(fm.horizontalAdvance(QStringLiteral("-0.00×10⁻⁰⁰"))),
          short_label(fm.horizontalAdvance(QStringLiteral("-0.000"))) {}

    double width(const QString& text) {
        const auto it = widths.constFind(text);
        if (it != widths.constEnd()) return *it;
        if (widths.size() >= 2048) widths.clear();
        const double w = fm.horizontalAdvance(text);
        widths.insert(text, w);
        return w;
    }

    const QFont font;
    const QFontMetricsF fm;
    const double height;
    const double widest_label;  // "-0.00×10⁻⁰⁰"
    const double short_label;   // "-0.000"
    QHash<QString, double> widths;
};

// The measures of a font; a few fonts are kept, the least recently asked
// for goes first.
FontMeasure& measure(const QFont& font) {
    static std::vector<std::unique_ptr<FontMeasure>> known;
    for (auto it = known.begin(); it != known.end(); ++it)
        if ((*it)->font == font) {
            std::rotate(it, it + 1, known.end());
            return *known.back();
        }
    if (known.size() >= 8) known.erase(known.begin());
    known.push_back(std::make_unique<FontMeasure>(font));
    return *known.back();
}

// How long a label is along its axis, as the axis draws it: a number in
// exponent form under "beautiful powers" becomes mantissa·10 with the
// exponent raised in a smaller font.
double label_extent(const QCPAxis* ax, FontMeasure& fm, bool beautiful, const QString& label) {
    if (ax->orientation() == Qt::Vertical) return fm.height;
    const int e = label.indexOf(QLatin1Char('e'));
    if (e < 0 || !beautiful) return fm.width(label);
    return fm.width(label.left(e) + QStringLiteral("·10")) + fm.width(label.mid(e + 1));
}

// Where a tick lies along an axis `length` pixels long, from its low end.
double along(const QCPAxis* ax, double tick, double length) {
    const QCPRange r = ax->range();
    if (ax->scaleType() == QCPAxis::stLogarithmic && r.lower > 0 && r.upper > 0 && tick > 0)
        return length * std::log(tick / r.lower) / std::log(r.upper / r.lower);
    return length * (tick - r.lower) / (r.upper - r.lower);
}

// Whether the labels of these ticks, drawn along an axis of that length,
// are all different and keep a gap between each other.
bool ticks_legible(const QCPAxis* ax, FontMeasure& fm, double length, const QVector<double>& ticks,
                   const QVector<QString>& labels) {
    const double gap = fm.height / 3;
    const bool beautiful = ax->numberFormat().contains(QLatin1Char('b'));
    QSet<QString> seen;
    std::vector<std::pair<double, double>> spans;
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k) {
        if (!ax->range().contains(ticks[k]) || labels[k].isEmpty()) continue;
        if (seen.contains(labels[k])) return false;
        seen.insert(labels[k]);
        const double at = along(ax, ticks[k], length);
        const double half = label_extent(ax, fm, beautiful, labels[k]) / 2;
        spans.emplace_back(at - half, at + half);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].first - spans[k - 1].second < gap) return false;
    return true;
}

// As many ticks as the axis' length holds, then fewer until their labels
// are legible. The length is taken from the size the plot is drawn at,
// less room for the other axis' labels and the title, so that the count
// depends on nothing a previous drawing left behind. The count is a
// function of the range, that length, the label font and number form and
// what the generation is handed (locale, format, precision, the ticker's
// step strategy and origin): when all of them are what the last fit had,
// the last fit's count is kept.
using Generation = std::function<void(QVector<double>&, QVector<QString>&)>;
// The major tick step the ticker takes at its current count.
using Step = std::function<double()>;

void fit_tick_count(const QCPAxis* ax, QCPAxisTicker* ticker, TickFitMemo& memo, const QLocale& locale,
                    QChar format_char, int precision, const Step& step, const Generation& generate) {
    if (!ax || !ax->parentPlot() || !ax->visible() || !ax->tickLabels() || !(ax->range().size() > 0)) return;
    const bool horizontal = ax->orientation() == Qt::Horizontal;
    const QRect view = ax->parentPlot()->viewport();
    const QFont font = ax->tickLabelFont();
    FontMeasure& fm = measure(font);
    const double taken = horizontal ? fm.widest_label + 3 * fm.height : 4.5 * fm.height;
    // A plot squeezed narrower than that reckoning still gets its count
    // fitted (to a tick or two), never the default count's crowd.
    const double length = std::max((horizontal ? view.width() : view.height()) - taken, fm.height);
    const TickFitMemo::Inputs now{ax->range(), length, font, ax->numberFormat(), static_cast<int>(ax->scaleType()),
                                  locale, format_char, precision, static_cast<int>(ticker->tickStepStrategy()),
                                  ticker->tickOrigin()};
    if (memo.inputs == now) {
        ticker->setTickCount(memo.count);
        return;
    }
    const double room = horizontal ? 2 * fm.short_label : 3 * fm.height;
    const int most = std::clamp(static_cast<int>(length / room), 2, 10);
    QVector<double> ticks;
    QVector<QString> labels;
    // The ticks and their labels follow from the step alone (the range and
    // the rest held): counts that round to a step already found illegible
    // are passed over.
    std::vector<double> illegible;
    for (int n = most; n >= 1; --n) {
        ticker->setTickCount(n);
        const double s = step();
        if (std::find(illegible.begin(), illegible.end(), s) != illegible.end()) continue;
        ticks.clear();
        labels.clear();
        generate(ticks, labels);
        if (ticks_legible(ax, fm, length, ticks, labels)) break;
        illegible.push_back(s);
    }
    memo.inputs = now;
    memo.count = ticker->tickCount();
}

// A curve or graph of one point has no line to draw: it gets a marker of
// its pen's colour, and loses it again once it has more points.
const char* const LONE_MARKER = "tamso_lone_marker";

template <class Plottable>
void mark_lone_point(Plottable* p) {
    const bool lone = p->data()->size() == 1;
    const bool marked = p->property(LONE_MARKER).toBool();
    if (lone && !marked && p->scatterStyle().isNone()) {
        QPen pen = p->pen();
        p->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, pen, QBrush(pen.color()), DEFAULT_DOT_SIZE));
        p->setProperty(LONE_MARKER, true);
    } else if (!lone && marked) {
        p->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssNone));
        p->setProperty(LONE_MARKER, false);
    }
}

}  // namespace

void keep_plot_legible(QCustomPlot* pw) {
    static const char* const LEGIBLE = "tamso_legible";
    if (pw->property(LEGIBLE).toBool()) {
        // Already kept: only axes given a plain ticker since then need one.
        for (QCPAxisRect* rect : pw->axisRects())
            for (QCPAxis* ax : rect->axes()) {
                QCPAxisTicker* t = ax->ticker().data();
                if (auto* sci = dynamic_cast<SciAxisItem*>(t)) sci->fit_to(ax);
                else if (t && typeid(*t) == typeid(QCPAxisTicker)) ax->setTicker(QSharedPointer<FittedTicker>::create(ax));
            }
        return;
    }
    pw->setProperty(LEGIBLE, true);
    QObject::connect(pw, &QCustomPlot::beforeReplot, pw, [pw] {
        for (int k = 0; k < pw->plottableCount(); ++k) {
            QCPAbstractPlottable* p = pw->plottable(k);
            if (auto* c = qobject_cast<QCPCurve*>(p)) mark_lone_point(c);
            else if (auto* g = qobject_cast<QCPGraph*>(p)) mark_lone_point(g);
        }
    });
    for (QCPAxisRect* rect : pw->axisRects())
        for (QCPAxis* ax : rect->axes()) {
            QCPAxisTicker* t = ax->ticker().data();
            if (auto* sci = dynamic_cast<SciAxisItem*>(t))
                sci->fit_to(ax);
            else if (t && typeid(*t) == typeid(QCPAxisTicker))
                ax->setTicker(QSharedPointer<FittedTicker>::create(ax));
        }
}

// The most significant digits a linear label is given to tell its tick from
// its neighbours: beyond this a span is rounding noise of its values.
constexpr int LABEL_DIGITS_MAX = 12;

void FittedTicker::generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                            QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    fit_tick_count(
        _axis, this, _fit, locale, formatChar, precision, [&] { return getTickStep(range); },
        [&](QVector<double>& t, QVector<QString>& l) { _generate(range, locale, formatChar, precision, t, nullptr, &l); });
    _generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
}

void FittedTicker::_generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                             QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    QCPAxisTicker::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
    if (tickLabels)
        relabel_until_true(ticks, *tickLabels, precision, std::max(precision, LABEL_DIGITS_MAX),
                           [&](double v, int p) { return getTickLabel(v, locale, formatChar, p); });
}

void LogTicker::generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                         QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    // Under a decade the ticks are evenly stepped, and as many as the axis
    // holds legibly; over decades they are whole powers of ten.
    if (_axis && range.lower > 0 && range.upper < 10 * range.lower)
        fit_tick_count(
            _axis, this, _fit, locale, formatChar, precision, [&] { return QCPAxisTicker::getTickStep(range); },
            [&](QVector<double>& t, QVector<QString>& l) { _generate(range, locale, formatChar, precision, t, nullptr, &l); });
    _generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
}

void LogTicker::_generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                          QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    if (range.lower > 0 && range.upper < 10 * range.lower) {
        // Under a decade powers of ten cannot space the ticks: evenly
        // stepped ones can, as many as the tick count asks for.
        _linear->setTickCount(tickCount());
        _linear->setTickStepStrategy(tickStepStrategy());
        _linear->generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
    } else {
        QCPAxisTickerLog::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
    }
    // Ticks inside one power of ten would be labelled alike, or wrongly, by
    // the bare powers ("10⁻⁴" four times): their mantissas tell them apart
    // (1.5·10⁻⁴, 2.0·10⁻⁴, ...).
    if (tickLabels)
        relabel_until_true(ticks, *tickLabels, std::max(precision, 1) - 1, 6,
                           [&](double v, int p) { return getTickLabel(v, locale, formatChar, p); });
}

SciAxisItem::SciAxisItem() : _log(QSharedPointer<LogTicker>::create()) {
    // The unit stays the one the label names: this ticker never scales the
    // values into a prefixed unit, the labels carry the power of ten.
}

double SciAxisItem::getTickStep(const QCPRange& range) {
    _last_step = QCPAxisTicker::getTickStep(range);
    return _last_step;
}

void SciAxisItem::generate(const QCPRange& range, const QLocale& locale, QChar formatChar,
                           int precision, QVector<double>& ticks, QVector<double>* subTicks,
                           QVector<QString>* tickLabels) {
    // A log axis steps by whole decades, whatever the count asks; its
    // spacing needs no fitting.
    if (_fit_axis && !_log_mode)
        fit_tick_count(
            _fit_axis, this, _fit, locale, formatChar, precision, [&] { return QCPAxisTicker::getTickStep(range); },
            [&](QVector<double>& t, QVector<QString>& l) {
                _generate(range, locale, formatChar, precision, t, nullptr, &l);
            });
    _generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
}

void SciAxisItem::_generate(const QCPRange& range, const QLocale& locale, QChar formatChar,
                            int precision, QVector<double>& ticks, QVector<double>* subTicks,
                            QVector<QString>* tickLabels) {
    _locale = locale;
    _format_char = formatChar;
    _precision = precision;
    if (_log_mode) {
        // The powers of ten, or under a decade evenly stepped ticks labelled
        // by mantissa, as on every other log axis.
        _log->setTickCount(tickCount());
        _log->setTickStepStrategy(tickStepStrategy());
        _log->generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
        return;
    }
    QCPAxisTicker::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
}

QVector<QString> SciAxisItem::createLabelVector(const QVector<double>& ticks, const QLocale&,
                                                QChar, int) {
    const QStringList labels = tickStrings(ticks, 1.0, _last_step);
    return QVector<QString>(labels.begin(), labels.end());
}

QStringList SciAxisItem::_own_strings(const QVector<double>& values) {
    QStringList out;
    for (double v : values) out << getTickLabel(v, _locale, _format_char, _precision);
    return out;
}

QStringList SciAxisItem::tickStrings(const QVector<double>& values, double scale, double spacing) {
    if (_log_mode) return _own_strings(values);
    try {
        QVector<double> scaled;
        scaled.reserve(values.size());
        for (double v : values) scaled.push_back(v * scale);
        double largest = 0.0;
        bool any = false;
        for (double s : scaled) {
            if (s == 0.0 || !std::isfinite(s)) continue;
            largest = std::max(largest, std::fabs(s));
            any = true;
        }
        if (!any) return _own_strings(values);
        const int ref = static_cast<int>(std::floor(std::log10(largest)));
        int spacing_exp = ref;
        const double sp = std::fabs(spacing * scale);
        if (sp != 0.0 && std::isfinite(sp)) spacing_exp = static_cast<int>(std::floor(std::log10(sp)));
        // A step of 2.5·10ᵏ puts ticks on halves of 10ᵏ: one digit more than
        // the step's decade, or neighbours would read alike (5.0010 for
        // 5.00100 and 5.00075).
        int extra = 0;
        if (sp != 0.0 && std::isfinite(sp)) {
            const double mantissa = sp / std::pow(10.0, spacing_exp);
            if (std::fabs(mantissa - std::round(mantissa)) > 1e-6 * mantissa) extra = 1;
        }
        const int decimals = std::max(0, ref - spacing_exp) + extra;
        const double power = std::pow(10.0, ref);
        const QString suffix = QString::fromUtf8("×10") + _superscript(ref);
        const QString zeros = QStringLiteral("0.") + QString(decimals, QLatin1Char('0'));

        QStringList out;
        for (double s : scaled) {
            if (!std::isfinite(s)) {
                out << QString();
            } else if (s == 0.0) {
                out << QStringLiteral("0");
            } else {
                QString t = QString::fromStdString(fmt_fixed(s / power, decimals));
                QString bare = t;
                while (bare.startsWith('-')) bare.remove(0, 1);
                // A tiny negative value never shows as minus zero.
                if (bare == QLatin1String("0") || bare == zeros) t = bare;
                out << t + suffix;
            }
        }
        return out;
    } catch (...) {
        try {
            return _own_strings(values);
        } catch (...) {
            QStringList empty;
            for (int i = 0; i < values.size(); ++i) empty << QString();
            return empty;
        }
    }
}

QCustomPlot* current_plot(QWidget* parent, QSharedPointer<QCPAxisTicker> left_axis) {
    auto* pw = new QCustomPlot(parent);
    keep_plot_legible(pw);
    if (left_axis) {
        pw->yAxis->setTicker(left_axis);
    } else {
        auto sci = QSharedPointer<SciAxisItem>::create();
        sci->fit_to(pw->yAxis);
        pw->yAxis->setTicker(sci);
    }
    return pw;
}

void sci_current_axis(QCustomPlot* pw, const QString& name) {
    if (!dynamic_cast<SciAxisItem*>(pw->yAxis->ticker().data())) {
        auto sci = QSharedPointer<SciAxisItem>::create();
        sci->setLogMode(pw->yAxis->scaleType() == QCPAxis::stLogarithmic);
        pw->yAxis->setTicker(sci);
    }
    pw->yAxis->setLabel(name + QStringLiteral(" (A)"));
}

void set_y_log(QCustomPlot* pw, bool log) {
    pw->xAxis->setScaleType(QCPAxis::stLinear);
    pw->yAxis->setScaleType(log ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
    QCPAxisTicker* t = pw->yAxis->ticker().data();
    if (auto* sci = dynamic_cast<SciAxisItem*>(t)) {
        sci->setLogMode(log);
    } else if (log && !dynamic_cast<LogTicker*>(t)) {
        pw->yAxis->setTicker(QSharedPointer<LogTicker>::create(pw->yAxis));
    } else if (!log && (dynamic_cast<QCPAxisTickerLog*>(t) || (t && typeid(*t) == typeid(QCPAxisTicker)))) {
        pw->yAxis->setTicker(QSharedPointer<FittedTicker>::create(pw->yAxis));
    }
    // Powers of ten on a log axis ("1e-06" drawn as 10⁻⁶); the widget's
    // default number form on a linear one.
    pw->yAxis->setNumberFormat(log ? QStringLiteral("eb") : QStringLiteral("gb"));
    pw->yAxis->setNumberPrecision(log ? 0 : 6);
}

void fit_axes(QCustomPlot* pw) {
    pw->rescaleAxes();
    for (QCPAxisRect* rect : pw->axisRects())
        for (QCPAxis* ax : rect->axes()) {
            if (ax->plottables().isEmpty()) continue;
            const QCPRange r = ax->range();
            if (ax->scaleType() == QCPAxis::stLogarithmic) {
                if (!(r.lower > 0) || !(r.upper > r.lower)) continue;
                const double f = std::pow(r.upper / r.lower, AUTORANGE_MARGIN);
                ax->setRange(r.lower / f, r.upper * f);
            } else {
                const double pad = r.size() * AUTORANGE_MARGIN;
                if (!(pad > 0) || !std::isfinite(pad)) continue;
                ax->setRange(r.lower - pad, r.upper + pad);
            }
        }
}

// ---- Curves ------------------------------------------------------------------------

namespace {

bool finite_point(const QPointF& p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

// A dense curve (vertices thinned to each pixel column's first, extremes and
// last) painted as one solid bar a column: from the column's lowest vertex
// to its highest, reaching back to the last vertex of the column before it
// when that is the next column over, so the bars join as the line would,
// and widened by half the pen every way, as far as the pen's stroke would
// reach. A jump of more than one column is a stroke of its own. Stroking
// thousands of wide, smoothed segments costs the rasteriser milliseconds a
// redraw; filling a bar a column costs a fraction of that, and where
// vertices lie two or more a pixel the ink is the same.
// The painter comes with the curve's pen and smoothing, for the jumps.
void draw_column_bars(QCPPainter* painter, const QVector<QPointF>& thin, bool horizontal) {
    const QPen pen = painter->pen();
    const double half = std::max(1.0, pen.widthF()) / 2;
    const int reach = static_cast<int>(std::lround(half - 0.5));
    auto along = [horizontal](const QPointF& p) { return horizontal ? p.x() : p.y(); };
    auto across = [horizontal](const QPointF& p) { return horizontal ? p.y() : p.x(); };
    // Bars as (column, from, to) along and across, in whole pixels: the
    // raster engine fills those as plain spans.
    struct Bar {
        int col0, col1, from, to;
    };
    std::vector<Bar> bars;
    bars.reserve(static_cast<std::size_t>(thin.size() / 2 + 1));
    QVector<QLineF> jumps;
    std::size_t run_start = 0;
    bool joined = false;
    QPointF prev_last;
    double prev_col = 0;
    const int n = thin.size();
    int i = 0;
    while (i < n) {
        if (!finite_point(thin[i])) {
            joined = false;
            ++i;
            continue;
        }
        const double c = std::floor(along(thin[i]));
        double lo = across(thin[i]), hi = lo;
        int j = i;
        while (j + 1 < n && finite_point(thin[j + 1]) && std::floor(along(thin[j + 1])) == c) {
            ++j;
            lo = std::min(lo, across(thin[j]));
            hi = std::max(hi, across(thin[j]));
        }
        if (joined && std::fabs(c - prev_col) <= 1) {
            lo = std::min(lo, across(prev_last));
            hi = std::max(hi, across(prev_last));
        } else {
            if (joined) jumps.push_back(QLineF(prev_last, thin[i]));
            run_start = bars.size();
        }
        const int from = static_cast<int>(std::lround(lo - half));
        const int to = std::max(from + 1, static_cast<int>(std::lround(hi + half)));
        // Neighbours of the same extent are one wider bar: a long curve
        // fills column after column from the bottom to the top of its span,
        // and the raster engine fills a bar row by row.
        if (bars.size() > run_start && bars.back().col1 == static_cast<int>(c) && bars.back().from == from &&
            bars.back().to == to)
            bars.back().col1 = static_cast<int>(c) + 1;
        else
            bars.push_back({static_cast<int>(c), static_cast<int>(c) + 1, from, to});
        prev_last = thin[j];
        prev_col = c;
        joined = true;
        i = j + 1;
    }
    if (!jumps.isEmpty()) painter->drawLines(jumps);
    painter->save();
    painter->setAntialiasing(false);
    // One plain colour fill a bar: the raster engine's span fill, where a
    // brushed rectangle would go through its general path filler.
    const QColor colour = pen.color();
    for (const Bar& b : bars) {
        const int c0 = b.col0 - reach, n_cols = b.col1 - b.col0 + 2 * reach;
        painter->fillRect(horizontal ? QRect(c0, b.from, n_cols, b.to - b.from) : QRect(b.from, c0, b.to - b.from, n_cols),
                          colour);
    }
    painter->restore();
}

}  // namespace

QVector<QPointF> PlotCurve::thin_to_pixels(const QVector<QPointF>& lines, bool horizontal) {
    const int n = lines.size();
    QVector<QPointF> out;
    out.reserve(std::min(n, 4096));
    auto col = [horizontal](const QPointF& p) { return std::floor(horizontal ? p.x() : p.y()); };
    auto across = [horizontal](const QPointF& p) { return horizontal ? p.y() : p.x(); };
    int i = 0;
    while (i < n) {
        const QPointF& first = lines[i];
        if (!finite_point(first)) {
            out.push_back(first);
            ++i;
            continue;
        }
        const double c = col(first);
        int lo = i, hi = i, j = i;
        while (j + 1 < n && finite_point(lines[j + 1]) && col(lines[j + 1]) == c) {
            ++j;
            if (across(lines[j]) < across(lines[lo])) lo = j;
            if (across(lines[j]) > across(lines[hi])) hi = j;
        }
        // first, the two extremes in the order they came, last; each once
        const int a = std::min(lo, hi), b = std::max(lo, hi);
        out.push_back(first);
        if (a != i) out.push_back(lines[a]);
        if (b != i && b != a) out.push_back(lines[b]);
        if (j != i && j != a && j != b) out.push_back(lines[j]);
        i = j + 1;
    }
    return out;
}

bool PlotCurve::_block_lines(QVector<QPointF>& out) const {
    QCPAxis* ka = keyAxis();
    QCPAxis* va = valueAxis();
    if (!ka || !va || ka->orientation() != Qt::Horizontal) return false;
    _catch_up();
    if (!_all_finite || _levels.empty() || _levels[0].empty()) return false;
    // Wholly inside the axes: then every point is drawn where it lies.
    const Fold& k = _keys[QCP::sdBoth];
    const Fold& v = _values[QCP::sdBoth];
    if (!(k.lower && k.upper && v.lower && v.upper)) return false;
    if (!ka->range().contains(k.range.lower) || !ka->range().contains(k.range.upper) ||
        !va->range().contains(v.range.lower) || !va->range().contains(v.range.upper))
        return false;
    _sum_up();
    out.clear();
    out.reserve(std::min(mDataContainer->size(), 8 * ka->axisRect()->width() + 4 * LEAF));
    Run run;
    _emit(_levels.size() - 1, 0, run, out);
    _end_run(run, out);
    return true;
}

void PlotCurve::_sum_up() const {
    for (std::size_t l = 1; l <= _levels.size(); ++l) {
        if (_levels[l - 1].size() <= 1) {
            // The level below is the top.
            _levels.resize(l);
            return;
        }
        if (l == _levels.size()) _levels.emplace_back();
        const std::vector<Block>& below = _levels[l - 1];
        std::vector<Block>& level = _levels[l];
        const std::size_t want = (below.size() + FAN - 1) / FAN;
        // The last node may have been short: it is summed again.
        std::size_t j = level.empty() ? 0 : level.size() - 1;
        level.resize(want);
        for (; j < want; ++j) {
            const std::size_t c0 = j * FAN, c1 = std::min(below.size(), c0 + FAN);
            Block b = below[c0];
            for (std::size_t c = c0 + 1; c < c1; ++c) {
                const Block& x = below[c];
                b.kmin = std::min(b.kmin, x.kmin);
                b.kmax = std::max(b.kmax, x.kmax);
                if (x.vlo < b.vlo) {
                    b.vlo = x.vlo;
                    b.vmin = x.vmin;
                }
                if (x.vhi > b.vhi) {
                    b.vhi = x.vhi;
                    b.vmax = x.vmax;
                }
            }
            level[j] = b;
        }
    }
}

void PlotCurve::_emit(std::size_t l, std::size_t j, Run& run, QVector<QPointF>& out) const {
    QCPAxis* ka = keyAxis();
    const Block& b = _levels[l][j];
    std::size_t span = LEAF;
    for (std::size_t k = 0; k < l; ++k) span *= FAN;
    const int n = mDataContainer->size();
    const int first = static_cast<int>(j * span);
    const int last = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), first + span)) - 1;
    const double col = std::floor(ka->coordToPixel(b.kmin));
    if (col == std::floor(ka->coordToPixel(b.kmax))) {
        // One column: joined to the run of whole nodes before it when that
        // lies in the same column, as the thinning would join them.
        if (run.open && run.col == col) {
            run.last = last;
            if (b.vlo < run.b.vlo) {
                run.b.vlo = b.vlo;
                run.b.vmin = b.vmin;
            }
            if (b.vhi > run.b.vhi) {
                run.b.vhi = b.vhi;
                run.b.vmax = b.vmax;
            }
            return;
        }
        _end_run(run, out);
        run = {true, col, b, first, last};
        return;
    }
    if (l == 0) {
        _end_run(run, out);
        const auto begin = mDataContainer->constBegin();
        for (int i = first; i <= last; ++i) out.push_back(coordsToPixels((begin + i)->key, (begin + i)->value));
        return;
    }
    const std::size_t c1 = std::min(_levels[l - 1].size(), (j + 1) * FAN);
    for (std::size_t c = j * FAN; c < c1; ++c) _emit(l - 1, c, run, out);
}

void PlotCurve::_end_run(Run& run, QVector<QPointF>& out) const {
    if (!run.open) return;
    run.open = false;
    // What the thinning keeps of the run's points: the first, the two
    // extremes in the order they came, the last (the value axis maps the
    // lowest and highest value to the two extreme pixels, whichever way up
    // it is).
    const auto begin = mDataContainer->constBegin();
    auto pixel = [&](int i) { return coordsToPixels((begin + i)->key, (begin + i)->value); };
    const int first = run.first, last = run.last;
    const int a = std::min(run.b.vmin, run.b.vmax), c = std::max(run.b.vmin, run.b.vmax);
    out.push_back(pixel(first));
    if (a != first) out.push_back(pixel(a));
    if (c != first && c != a) out.push_back(pixel(c));
    if (last != first && last != a && last != c) out.push_back(pixel(last));
}

void PlotCurve::draw(QCPPainter* painter) {
    const bool plain = mLineStyle == lsLine && mScatterStyle.isNone() && selection().isEmpty() &&
                       (mBrush.style() == Qt::NoBrush || mBrush.color().alpha() == 0) &&
                       !painter->modes().testFlag(QCPPainter::pmVectorized) &&
                       mDataContainer->size() > THIN_FROM;
    QVector<QPointF> lines;
    if (!plain || !_block_lines(lines)) {
        QCPCurve::draw(painter);
        return;
    }
    painter->setPen(mPen);
    painter->setBrush(Qt::NoBrush);
    drawCurveLine(painter, lines);
}

void PlotCurve::drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const {
    // Vector output (a PDF) has no pixels to thin to: every point goes in.
    if (painter->modes().testFlag(QCPPainter::pmVectorized)) {
        QCPCurve::drawCurveLine(painter, lines);
        return;
    }
    const bool horizontal = !keyAxis() || keyAxis()->orientation() == Qt::Horizontal;
    const QVector<QPointF> thin = thin_to_pixels(lines, horizontal);
    // How many pixels the curve itself spans across its columns: one curve
    // of many that share an axis spans only its own part of it.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const QPointF& p : thin) {
        const double at = horizontal ? p.x() : p.y();
        if (!std::isfinite(at)) continue;
        lo = std::min(lo, at);
        hi = std::max(hi, at);
    }
    const double span_px = hi >= lo ? hi - lo : 0.0;
    // A curve of two vertices or more per pixel across is filled in as a
    // bar a column (a solid pen), or else drawn as separate segments:
    // joining thousands of wide segments is what makes a long curve slow,
    // and where vertices lie that close the pen covers the joins. A wide pen
    // over more than JOIN_MAX vertices is drawn as segments too:
    // joined, a line that turns back and forth across the plot (a noisy
    // reading, autoscaled) costs the rasteriser every crossing on every pixel
    // row, a tenth of a second for 500 points, against a few milliseconds as
    // segments. A short, sparse or thin curve keeps its proper joins.
    constexpr int JOIN_MAX = 64;
    const bool wide = painter->pen().widthF() > 1.0;
    if (lineStyle() == lsNone || (thin.size() < 2 * span_px && (!wide || thin.size() <= JOIN_MAX))) {
        QCPCurve::drawCurveLine(painter, thin);
        return;
    }
    const QPen& pen = painter->pen();
    if (thin.size() >= 2 * span_px && pen.style() == Qt::SolidLine && pen.color().alpha() == 255 &&
        pen.brush().style() == Qt::SolidPattern) {
        applyDefaultAntialiasingHint(painter);
        draw_column_bars(painter, thin, horizontal);
        return;
    }
    QVector<QLineF> segments;
    segments.reserve(thin.size());
    for (int i = 1; i < thin.size(); ++i)
        if (finite_point(thin[i - 1]) && finite_point(thin[i])) segments.push_back(QLineF(thin[i - 1], thin[i]));
    applyDefaultAntialiasingHint(painter);
    painter->drawLines(segments);
}

void PlotCurve::setData(const QVector<double>& keys, const QVector<double>& values) {
    QCPCurve::setData(keys, values);
    _folded = 0;
    _keys = {};
    _values = {};
    _levels.clear();
    _all_finite = true;
}

void PlotCurve::append(double key, double value) { QCPCurve::addData(key, value); }

void PlotCurve::_catch_up() const {
    const int n = mDataContainer->size();
    if (n < _folded) {
        _folded = 0;
        _keys = {};
        _values = {};
        _levels.clear();
        _all_finite = true;
    }
    // The widget's own range search, one point at a time: the same tests in
    // the same order, so the result is the one it would find.
    auto fold = [](Fold& f, double lo, double hi, bool take_lo, bool take_hi) {
        if ((lo < f.range.lower || !f.lower) && take_lo) {
            f.range.lower = lo;
            f.lower = true;
        }
        if ((hi > f.range.upper || !f.upper) && take_hi) {
            f.range.upper = hi;
            f.upper = true;
        }
    };
    const auto begin = mDataContainer->constBegin();
    for (auto it = begin + _folded; it != mDataContainer->constEnd(); ++it) {
        const double k = it->mainKey();
        const double v = it->mainValue();
        const int idx = static_cast<int>(it - begin);
        if (!std::isfinite(k) || !std::isfinite(v)) _all_finite = false;
        if (_levels.empty()) _levels.emplace_back();
        std::vector<Block>& leaves = _levels[0];
        if (idx % LEAF == 0) {
            leaves.push_back({k, k, v, v, idx, idx});
        } else {
            Block& b = leaves.back();
            b.kmin = std::min(b.kmin, k);
            b.kmax = std::max(b.kmax, k);
            if (v < b.vlo) {
                b.vlo = v;
                b.vmin = idx;
            }
            if (v > b.vhi) {
                b.vhi = v;
                b.vmax = idx;
            }
        }
        if (!std::isnan(v)) {
            fold(_keys[QCP::sdBoth], k, k, true, true);
            fold(_keys[QCP::sdNegative], k, k, k < 0, k < 0);
            fold(_keys[QCP::sdPositive], k, k, k > 0, k > 0);
            fold(_values[QCP::sdBoth], v, v, true, true);
            fold(_values[QCP::sdNegative], v, v, v < 0, v < 0);
            fold(_values[QCP::sdPositive], v, v, v > 0, v > 0);
        }
    }
    _folded = n;
}

QCPRange PlotCurve::getKeyRange(bool& foundRange, QCP::SignDomain inSignDomain) const {
    if (mDataContainer->isEmpty()) {
        foundRange = false;
        return QCPRange();
    }
    _catch_up();
    const Fold& f = _keys[inSignDomain];
    foundRange = f.lower && f.upper;
    return f.range;
}

QCPRange PlotCurve::getValueRange(bool& foundRange, QCP::SignDomain inSignDomain,
                                  const QCPRange& inKeyRange) const {
    if (inKeyRange != QCPRange()) return QCPCurve::getValueRange(foundRange, inSignDomain, inKeyRange);
    if (mDataContainer->isEmpty()) {
        foundRange = false;
        return QCPRange();
    }
    _catch_up();
    const Fold& f = _values[inSignDomain];
    foundRange = f.lower && f.upper;
    return f.range;
}

// ---- Log-axis toggle ------------------------------------------------------------------

namespace {
const char* const TOGGLE_TEXT = "Log |{sym}|";
const char* const TOGGLE_TIP =
    "Logarithmic Y axis.\n"
    "A log axis cannot show sign or zero, so the data is plotted as |value| while this is on — "
    "negative points are FOLDED UP, not dropped.\n"
    "Switch back to linear to see sign. Remembered between sessions.";
}  // namespace

LogAxisToggle::LogAxisToggle(QCustomPlot* plot_, const QString& symbol_, const QString& key_,
                             const QString& units_, bool default_log,
                             std::optional<QString> title_)
    : QObject(plot_),
      plot(plot_),
      symbol(symbol_),
      units(units_),
      key(key_),
      title(std::move(title_)) {
    checkbox = new QCheckBox(tr_fill(QString::fromUtf8(TOGGLE_TEXT), {{QStringLiteral("sym"), symbol}}));
    checkbox->setToolTip(tamso::tr(TOGGLE_TIP));
    checkbox->setChecked(_load(default_log));
    // Connected after the initial state is set, so that building a toggle
    // never writes the store.
    connect(checkbox.data(), &QCheckBox::toggled, this, &LogAxisToggle::_on_toggled);
    apply();
}

LogAxisToggle::~LogAxisToggle() {
    if (checkbox && !checkbox->parent()) delete checkbox.data();
}

bool LogAxisToggle::log() const { return checkbox && checkbox->isChecked(); }

namespace {
// A missing reading stays missing: it breaks the line on either axis and
// is never drawn as a reading at the floor.
double folded_up(double y) {
    if (std::isnan(y)) return y;
    const double m = std::fabs(y);
    return m > LOG_FLOOR ? m : LOG_FLOOR;
}

// Replaces a curve's data; a PlotCurve starts its range fold again.
void replace_data(QCPCurve* item, const QVector<double>& xs, const QVector<double>& ys) {
    if (auto* pc = qobject_cast<PlotCurve*>(item))
        pc->setData(xs, ys);
    else
        item->setData(xs, ys);
}
}  // namespace

QVector<double> LogAxisToggle::_shown(const QVector<double>& ys) const {
    if (!log()) return ys;
    QVector<double> out;
    out.reserve(ys.size());
    for (double y : ys) out.push_back(folded_up(y));
    return out;
}

QCPCurve* LogAxisToggle::curve(const CurveOptions& options) {
    auto* c = new PlotCurve(plot->xAxis, plot->yAxis);
    if (options.pen) c->setPen(*options.pen);
    if (options.dots) c->setScatterStyle(*options.dots);
    c->setName(options.name);
    _curves.push_back({c, {}, {}});
    return c;
}

namespace {
// The plot's title: a text element that measures its text once. The
// layout asks every element for its smallest and largest size at every
// redraw, and the widget's element measures its text anew each time; the
// answers depend only on the font, the text, the flags and the margins, so
// they are kept until one of those changes.
class TitleText : public QCPTextElement {
public:
    using QCPTextElement::QCPTextElement;

protected:
    QSize minimumOuterSizeHint() const override {
        return _hint(_min, [this] { return QCPTextElement::minimumOuterSizeHint(); });
    }
    QSize maximumOuterSizeHint() const override {
        return _hint(_max, [this] { return QCPTextElement::maximumOuterSizeHint(); });
    }

private:
    struct Hint {
        bool valid = false;
        QFont font;
        QString text;
        int flags = 0;
        QMargins margins;
        QSize size;
    };
    template <class Measure>
    QSize _hint(Hint& h, const Measure& measure) const {
        if (!h.valid || h.font != mFont || h.text != mText || h.flags != mTextFlags || h.margins != mMargins)
            h = {true, mFont, mText, mTextFlags, mMargins, measure()};
        return h.size;
    }
    mutable Hint _min, _max;
};
}  // namespace

LogAxisToggle::Entry& LogAxisToggle::_entry(QCPCurve* item) {
    if (_last < _curves.size() && _curves[_last].item == item) return _curves[_last];
    for (std::size_t k = 0; k < _curves.size(); ++k)
        if (_curves[k].item == item) {
            _last = k;
            return _curves[k];
        }
    _curves.push_back({item, {}, {}});
    _last = _curves.size() - 1;
    return _curves.back();
}

void LogAxisToggle::set_data(QCPCurve* item, const QVector<double>& xs, const QVector<double>& ys) {
    if (!item) return;
    Entry& entry = _entry(item);
    entry.xs = xs;
    entry.ys = ys;
    replace_data(item, xs, _shown(ys));
    // This fit and redraw covers any appended points waiting for theirs.
    FrameClock::instance().drop(this);
    fit_axes(plot);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void LogAxisToggle::append(QCPCurve* item, double x, double y) {
    if (!item) return;
    Entry& entry = _entry(item);
    entry.xs.push_back(x);
    entry.ys.push_back(y);
    const double shown = log() ? folded_up(y) : y;
    if (auto* pc = qobject_cast<PlotCurve*>(item))
        pc->append(x, shown);
    else
        item->addData(x, shown);
    _schedule();
}

bool LogAxisToggle::pending() const { return FrameClock::instance().asked(this); }

void LogAxisToggle::_schedule() {
    // At the window's next frame, painted together with whatever else the
    // points in hand changed on screen.
    FrameClock::instance().ask(this, [this] { _on_frame(); });
}

void LogAxisToggle::flush() {
    if (!pending()) return;
    FrameClock::instance().drop(this);
    _on_frame();
}

void LogAxisToggle::_on_frame() {
    fit_axes(plot);
    // Drawn into the plot's buffers at once, so that the picture holds
    // exactly the points the axes were fitted to (a queued redraw would also
    // show points appended in between, beyond the axes).
    plot->replot(QCustomPlot::rpRefreshHint);
}

void LogAxisToggle::clear() {
    FrameClock::instance().drop(this);
    _curves.clear();
    _last = 0;
    plot->clearPlottables();
    plot->clearItems();
    fit_axes(plot);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

std::vector<QCPCurve*> LogAxisToggle::curves() const {
    std::vector<QCPCurve*> out;
    for (const auto& e : _curves)
        if (e.item) out.push_back(e.item.data());
    return out;
}

void LogAxisToggle::_set_title(const QString& text) {
    if (!_title_el) {
        auto* layout = plot->plotLayout();
        if (auto* existing = qobject_cast<QCPTextElement*>(layout->element(0, 0))) {
            _title_el = existing;
        } else {
            layout->insertRow(0);
            QFont f = plot->font();
            f.setBold(true);
            _title_el = new TitleText(plot, text, f);
            layout->addElement(0, 0, _title_el);
        }
    }
    _title_el->setText(text);
}

void LogAxisToggle::apply() {
    const bool lg = log();
    const QString label = lg ? QStringLiteral("|") + symbol + QStringLiteral("|") : symbol;
    if (title) {
        QString t = *title;
        t.replace(QStringLiteral("{sym}"), label);
        _set_title(t + QStringLiteral(" (") + (lg ? QStringLiteral("log") : QStringLiteral("linear")) +
                   QStringLiteral(")"));
    }
    if (units == QLatin1String("A")) {
        sci_current_axis(plot, label);
    } else {
        plot->yAxis->setLabel(units.isEmpty() ? label : label + QStringLiteral(" (") + units + QStringLiteral(")"));
    }
    set_y_log(plot, lg);
    for (auto& e : _curves)
        if (e.item) replace_data(e.item, e.xs, _shown(e.ys));
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void LogAxisToggle::_on_toggled(bool) {
    _save();
    apply();
    fit_axes(plot);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

bool LogAxisToggle::_load(bool default_log) const { return read_plot_log(key, default_log); }

void LogAxisToggle::_save() const {
    if (checkbox) write_plot_log(key, checkbox->isChecked());
}

namespace {
// The least size of a tab's plot, in pixels.
constexpr int PLOT_MIN_W = 160;
constexpr int PLOT_MIN_H = 120;
}  // namespace

void frame_plot(QCustomPlot* pw, const QString& x_label) {
    pw->setBackground(QBrush(Qt::white));
    // The plot paints every pixel of itself: a redraw need not repaint the
    // tab behind it first.
    pw->setAttribute(Qt::WA_OpaquePaintEvent);
    const QPen grid(QColor(0, 0, 0, 77), 0);
    for (QCPAxis* ax : {pw->xAxis, pw->yAxis}) {
        ax->grid()->setVisible(true);
        ax->grid()->setPen(grid);
        ax->setBasePen(QPen(Qt::black));
        ax->setTickPen(QPen(Qt::black));
        ax->setSubTickPen(QPen(Qt::black));
        ax->setLabelColor(Qt::black);
        ax->setTickLabelColor(Qt::black);
    }
    pw->xAxis->setLabel(x_label);
    pw->legend->setVisible(false);
    // The background brush fills the whole widget before the buffers are
    // drawn over it: the widgets behind it need no painting.
    pw->setAttribute(Qt::WA_OpaquePaintEvent, true);
    // The overlay layer is a buffer of its own that every redraw clears and
    // blends over the rest; nothing is drawn on it here.
    if (QCPLayer* overlay = pw->layer(QStringLiteral("overlay"))) overlay->setMode(QCPLayer::lmLogical);
    // A redraw updates the widget: it is painted in the window's next paint,
    // with everything else that changed, from the buffers drawn now.
    pw->setPlottingHint(QCP::phImmediateRefresh, false);
    keep_plot_legible(pw);
    // A plot can be drawn legibly much smaller than its axes' labels would
    // ask for (the tick count follows its size): it never holds the window
    // wider or taller than the screen.
    pw->setMinimumSize(PLOT_MIN_W, PLOT_MIN_H);
}

}  // namespace tamso
