#include "gui/base/plot_ticks.hpp"

#include <QFontMetricsF>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/num_text.hpp"

namespace tamso {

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
// exponent form under "beautiful powers" becomes mantissa×10 with the
// exponent raised in a smaller font (reckoned here at the full size).
double label_extent(const QCPAxis* ax, FontMeasure& fm, bool beautiful, const QString& label) {
    if (ax->orientation() == Qt::Vertical) return fm.height;
    const int e = label.indexOf(QLatin1Char('e'));
    if (e < 0 || !beautiful) return fm.width(label);
    return fm.width(label.left(e) + QStringLiteral("×10")) + fm.width(label.mid(e + 1));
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

// The length in pixels the axis is reckoned to be drawn at: the size the
// plot is drawn at, less room for the other axis' labels and the title, so
// that it depends on nothing a previous drawing left behind.
double axis_length(const QCPAxis* ax, const FontMeasure& fm) {
    const bool horizontal = ax->orientation() == Qt::Horizontal;
    const QRect view = ax->parentPlot()->viewport();
    const double taken = horizontal ? fm.widest_label + 3 * fm.height : 4.5 * fm.height;
    // A plot squeezed narrower than that reckoning still gets its count
    // fitted (to a tick or two), never the default count's crowd.
    return std::max((horizontal ? view.width() : view.height()) - taken, fm.height);
}

bool can_fit(const QCPAxis* ax) {
    return ax && ax->parentPlot() && ax->visible() && ax->tickLabels() && ax->range().size() > 0;
}

void fit_tick_count(const QCPAxis* ax, QCPAxisTicker* ticker, TickFitMemo& memo, const QLocale& locale,
                    QChar format_char, int precision, const Step& step, const Generation& generate) {
    if (!can_fit(ax)) return;
    const bool horizontal = ax->orientation() == Qt::Horizontal;
    const QFont font = ax->tickLabelFont();
    FontMeasure& fm = measure(font);
    const double length = axis_length(ax, fm);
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

// Drops, from the top of the axis down, every tick whose label would meet
// the label of the last one kept: evenly stepped ticks on a log axis crowd
// its top (8×10⁻⁵ and 10⁻⁴ lie a tenth of a decade apart, 2×10⁻⁵ and
// 4×10⁻⁵ three tenths), and the top keeps its round power of ten.
void thin_crowded(const QCPAxis* ax, QVector<double>& ticks, QVector<QString>& labels) {
    if (!can_fit(ax) || labels.size() != ticks.size()) return;
    FontMeasure& fm = measure(ax->tickLabelFont());
    const double length = axis_length(ax, fm);
    const bool beautiful = ax->numberFormat().contains(QLatin1Char('b'));
    std::vector<int> order(static_cast<std::size_t>(ticks.size()));
    for (int k = 0; k < ticks.size(); ++k) order[static_cast<std::size_t>(k)] = k;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return ticks[a] > ticks[b]; });
    std::vector<bool> keep(order.size(), true);
    std::optional<std::pair<double, double>> last;  // where the last kept label lies, and its half extent
    for (int k : order) {
        if (!ax->range().contains(ticks[k]) || labels[k].isEmpty()) continue;
        const double at = along(ax, ticks[k], length), half = label_extent(ax, fm, beautiful, labels[k]) / 2;
        if (last && last->first - at - last->second - half < fm.height / 3) {
            keep[static_cast<std::size_t>(k)] = false;
            continue;
        }
        last = std::pair{at, half};
    }
    QVector<double> t;
    QVector<QString> l;
    for (int k = 0; k < ticks.size(); ++k)
        if (keep[static_cast<std::size_t>(k)]) t.push_back(ticks[k]), l.push_back(labels[k]);
    ticks = t;
    labels = l;
}

// How many labelled ticks lie on the axis.
int labels_shown(const QCPAxis* ax, const QVector<double>& ticks, const QVector<QString>& labels) {
    int n = 0;
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k) n += ax->range().contains(ticks[k]) && !labels[k].isEmpty();
    return n;
}

// The ticks m×10ᵏ for every mantissa m given, over the decades of the range.
QVector<double> mantissa_ticks(const QCPRange& range, const std::vector<double>& mantissas) {
    QVector<double> out;
    for (int e = static_cast<int>(std::floor(std::log10(range.lower)));
         e <= static_cast<int>(std::floor(std::log10(range.upper))); ++e)
        for (double m : mantissas) out.push_back(m * std::pow(10.0, e));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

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

namespace {

// What the widget's general number form writes with an exponent.
bool exponent_in_general_form(double magnitude) { return magnitude < 1e-4 || magnitude >= 1e6; }

}  // namespace

QVector<QString> one_notation(const QVector<double>& ticks, const std::function<QString(double, QChar, int)>& label_at) {
    // The least distance between neighbours: a tick far closer to zero than
    // that is zero give or take rounding.
    double step = std::numeric_limits<double>::infinity();
    for (int k = 1; k < ticks.size(); ++k) {
        const double d = std::fabs(ticks[k] - ticks[k - 1]);
        if (d > 0 && d < step) step = d;
    }
    const double tiny = std::isfinite(step) ? 1e-9 * step : 0.0;
    bool exponent = false;
    double least = std::numeric_limits<double>::infinity();
    for (double t : ticks) {
        const double m = std::fabs(t);
        if (!std::isfinite(m) || m <= tiny) continue;
        exponent = exponent || exponent_in_general_form(m);
        least = std::min(least, m);
    }
    const QChar form = exponent ? QLatin1Char('e') : QLatin1Char('f');
    // No fewer decimals than the step's decade asks for (in exponent form,
    // than the smallest tick's mantissa asks for): fewer cannot read true.
    int from = 0;
    if (std::isfinite(step) && std::isfinite(least)) {
        // Decades of differences that rounding left a hair under a power of
        // ten (0.09999999999999998) are that power's.
        const auto decade = [](double v) { return static_cast<int>(std::floor(std::log10(v) + 1e-9)); };
        from = std::max(0, exponent ? decade(least) - decade(step) : -decade(step));
    }
    QVector<QString> labels;
    for (int d = std::min(from, LABEL_DIGITS_MAX); d <= LABEL_DIGITS_MAX; ++d) {
        labels.clear();
        labels.reserve(ticks.size());
        for (double t : ticks) {
            if (!std::isfinite(t))
                labels.push_back(QString());
            else if (std::fabs(t) <= tiny)
                labels.push_back(exponent ? QStringLiteral("0") : label_at(0.0, form, d));
            else
                labels.push_back(label_at(t, form, d));
        }
        if (!has_repeats(labels) && labels_exact(ticks, labels)) break;
    }
    return labels;
}

void FittedTicker::_generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                             QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    QCPAxisTicker::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
    if (!tickLabels) return;
    if (formatChar == QLatin1Char('g')) {
        // The general form would write each tick in a form of its own
        // (0.0001 beside 9e-05, 3.4499 beside 3.44985): one for the axis.
        *tickLabels = one_notation(ticks, [&](double v, QChar f, int p) { return getTickLabel(v, locale, f, p); });
        return;
    }
    relabel_until_true(ticks, *tickLabels, precision, std::max(precision, LABEL_DIGITS_MAX),
                       [&](double v, int p) { return getTickLabel(v, locale, formatChar, p); });
}

namespace {

// Below this many decades too few powers of ten lie on the axis to space
// its ticks (the widget's log ticker then steps evenly too): evenly stepped
// ticks can.
constexpr double EVEN_STEPS_BELOW_DECADES = 1.6;

bool evenly_stepped(const QCPRange& range) {
    return range.lower > 0 && range.upper > 0 && std::log10(range.upper / range.lower) < EVEN_STEPS_BELOW_DECADES;
}

}  // namespace

namespace {

// Mantissas a decade whose ticks lie evenly apart on a log axis: the
// preferred numbers (each series the powers of a root of ten, rounded),
// from the finest, a fortieth of a decade apart, to the coarsest, about
// half a decade apart.
const std::vector<std::vector<double>>& even_log_series() {
    static const std::vector<std::vector<double>> series{
        {1.0, 1.06, 1.12, 1.18, 1.25, 1.32, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 2.0, 2.12, 2.24, 2.36, 2.5, 2.65, 2.8, 3.0,
         3.15, 3.35, 3.55, 3.75, 4.0, 4.25, 4.5, 4.75, 5.0, 5.3, 5.6, 6.0, 6.3, 6.7, 7.1, 7.5, 8.0, 8.5, 9.0, 9.5},
        {1.0, 1.12, 1.25, 1.4, 1.6, 1.8, 2.0, 2.24, 2.5, 2.8, 3.15, 3.55, 4.0, 4.5, 5.0, 5.6, 6.3, 7.1, 8.0, 9.0},
        {1.0, 1.25, 1.6, 2.0, 2.5, 3.15, 4.0, 5.0, 6.3, 8.0},
        {1.0, 1.6, 2.5, 4.0, 6.3},
        {1.0, 3.0},
    };
    return series;
}

// The ticks of a series that lie on the axis.
QVector<double> series_ticks(const QCPRange& range, const std::vector<double>& mantissas) {
    QVector<double> out;
    for (double t : mantissa_ticks(range, mantissas))
        if (range.contains(t)) out.push_back(t);
    return out;
}

}  // namespace

bool LogTicker::_even_series(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                             QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    if (!_axis || !can_fit(_axis) || !(range.lower > 0)) return false;
    const QFont font = _axis->tickLabelFont();
    FontMeasure& fm = measure(font);
    const double length = axis_length(_axis, fm);
    const auto label = [&](QVector<double> t) {
        QVector<QString> l;
        for (double v : t) l.push_back(getTickLabel(v, locale, formatChar, precision));
        relabel_until_true(t, l, std::max(precision, 1) - 1, 6,
                           [&](double v, int p) { return getTickLabel(v, locale, formatChar, p); });
        return l;
    };
    const TickFitMemo::Inputs now{range, length, font, _axis->numberFormat(), static_cast<int>(_axis->scaleType()),
                                  locale, formatChar, precision, 0, 0};
    if (_series_fit.inputs != now) {
        // The finest series whose labels all stand apart, at least two of
        // them and no more than the axis' length holds (five at least: the
        // eye reads a log scale from its spacing, which a few labels show).
        const double room = _axis->orientation() == Qt::Horizontal ? 2 * fm.short_label : 3 * fm.height;
        const int most = std::max(5, std::min(10, static_cast<int>(length / room)));
        const auto& all = even_log_series();
        int chosen = -1;
        for (std::size_t s = 0; s < all.size() && chosen < 0; ++s) {
            const QVector<double> t = series_ticks(range, all[s]);
            if (t.size() < 2 || t.size() > most) continue;
            if (ticks_legible(_axis, fm, length, t, label(t))) chosen = static_cast<int>(s);
        }
        _series_fit.inputs = now;
        _series_fit.count = chosen;
    }
    if (_series_fit.count < 0) return false;
    ticks = series_ticks(range, even_log_series()[static_cast<std::size_t>(_series_fit.count)]);
    if (subTicks) subTicks->clear();
    if (tickLabels) *tickLabels = label(ticks);
    return true;
}

void LogTicker::generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                         QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    // As many ticks as the axis holds legibly: under a decade or so evenly
    // apart (a series of preferred numbers), from the bottom of the axis to
    // its top; where no series has two legible labels on the axis (a span
    // of a few per cent), evenly stepped, as many as fit, thinned where they
    // crowd the top; over decades whole powers of ten, thinned where the
    // axis is short.
    if (evenly_stepped(range) && _even_series(range, locale, formatChar, precision, ticks, subTicks, tickLabels))
        return;
    if (_axis && evenly_stepped(range))
        fit_tick_count(
            _axis, this, _fit, locale, formatChar, precision, [&] { return QCPAxisTicker::getTickStep(range); },
            [&](QVector<double>& t, QVector<QString>& l) { _generate(range, locale, formatChar, precision, t, nullptr, &l); });
    _generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
}

void LogTicker::_generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                          QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    const bool even = evenly_stepped(range);
    if (even) {
        // As many evenly stepped ticks as the tick count asks for.
        _linear->setTickCount(tickCount());
        _linear->setTickStepStrategy(tickStepStrategy());
        _linear->generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
    } else {
        QCPAxisTickerLog::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
    }
    if (!tickLabels) return;
    // Ticks inside one power of ten would be labelled alike, or wrongly, by
    // the bare powers ("10⁻⁴" four times): their mantissas tell them apart
    // (1.5×10⁻⁴, 2.0×10⁻⁴, ...).
    const auto relabel = [&](const QVector<double>& t, QVector<QString>& l) {
        relabel_until_true(t, l, std::max(precision, 1) - 1, 6,
                           [&](double v, int p) { return getTickLabel(v, locale, formatChar, p); });
    };
    relabel(ticks, *tickLabels);
    if (!_axis || !can_fit(_axis)) return;
    // Other ticks for the axis, labelled; and taking them in place of these.
    struct Labelled {
        QVector<double> ticks;
        QVector<QString> labels;
    };
    const auto labelled = [&](QVector<double> t) {
        Labelled out{std::move(t), {}};
        for (double v : out.ticks) out.labels.push_back(getTickLabel(v, locale, formatChar, precision));
        relabel(out.ticks, out.labels);
        return out;
    };
    const auto take = [&](Labelled& other) {
        ticks = std::move(other.ticks);
        *tickLabels = std::move(other.labels);
        if (subTicks) subTicks->clear();
    };
    // Ticks whose labels crowd the one above are left out (over decades,
    // every other power where the axis is short).
    thin_crowded(_axis, ticks, *tickLabels);
    if (!even) return;
    // A short axis may hold no two evenly stepped labels apart (5×10⁻⁶ and
    // 10⁻⁵ lie three tenths of a decade apart): then the powers of ten, or
    // the steps 1, 2, 5 of each decade, where two of them fit.
    if (labels_shown(_axis, ticks, *tickLabels) >= 2) return;
    for (const auto mantissas : {std::initializer_list<double>{1.0}, std::initializer_list<double>{1.0, 2.0, 5.0}}) {
        Labelled other = labelled(mantissa_ticks(range, mantissas));
        thin_crowded(_axis, other.ticks, other.labels);
        if (labels_shown(_axis, other.ticks, other.labels) < 2) continue;
        take(other);
        return;
    }
}

void SciAxisItem::fit_to(QCPAxis* axis) {
    _fit_axis = axis;
    // On a log axis the ticks are the log ticker's, fitted to the same axis.
    _log = QSharedPointer<LogTicker>::create(axis);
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
    // On a log axis the log ticker fits its own count (under a decade its
    // steps are even and crowd the axis' top unless there are few enough).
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

}  // namespace tamso
