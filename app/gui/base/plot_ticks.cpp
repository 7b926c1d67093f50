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
#include "gui/base/axis_fit.hpp"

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
                   const QVector<QString>& labels, double gap_share = 1.0 / 3) {
    const double gap = fm.height * gap_share;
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
                    QChar format_char, int precision, const Step& step, const Generation& generate,
                    int least_tried = 2) {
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
    const int most = std::clamp(static_cast<int>(length / room), least_tried, 10);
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

// How many labelled ticks lie on the axis.
int labels_shown(const QCPAxis* ax, const QVector<double>& ticks, const QVector<QString>& labels) {
    int n = 0;
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k) n += ax->range().contains(ticks[k]) && !labels[k].isEmpty();
    return n;
}

}  // namespace

// The most significant digits a linear label is given to tell its tick from
// its neighbours: beyond this a span is rounding noise of its values.
constexpr int LABEL_DIGITS_MAX = 12;

void FittedTicker::generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                            QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    if (const AxisFit* fit = planned(range)) {
        ticks = QVector<double>(fit->ticks.begin(), fit->ticks.end());
        if (subTicks) *subTicks = createSubTickVector(getSubTickCount(fit->step), ticks);
        if (tickLabels) _labels(ticks, locale, formatChar, precision, *tickLabels);
        return;
    }
    fit_tick_count(
        _axis, this, _fit, locale, formatChar, precision, [&] { return getTickStep(range); },
        [&](QVector<double>& t, QVector<QString>& l) { _generate(range, locale, formatChar, precision, t, nullptr, &l); });
    _generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
}

namespace {

// What the widget's general number form writes with an exponent.
bool exponent_in_general_form(double magnitude) { return magnitude < 1e-4 || magnitude >= 1e6; }

}  // namespace

QVector<QString> one_notation(const QVector<double>& ticks, const std::function<QString(double, QChar, int)>& label_at,
                              bool exponent_form) {
    // The least distance between neighbours: a tick far closer to zero than
    // that is zero give or take rounding, and is read as zero from here on.
    double step = std::numeric_limits<double>::infinity();
    for (int k = 1; k < ticks.size(); ++k) {
        const double d = std::fabs(ticks[k] - ticks[k - 1]);
        if (d > 0 && d < step) step = d;
    }
    const double tiny = std::isfinite(step) ? 1e-9 * step : 0.0;
    QVector<double> snapped = ticks;
    for (double& t : snapped)
        if (std::isfinite(t) && std::fabs(t) <= tiny) t = 0.0;
    bool exponent = exponent_form;
    double least = std::numeric_limits<double>::infinity();
    for (double t : snapped) {
        const double m = std::fabs(t);
        if (!std::isfinite(m) || m == 0.0) continue;
        exponent = exponent || exponent_in_general_form(m);
        least = std::min(least, m);
    }
    // Decades of values that rounding left a hair under a power of ten
    // (0.09999999999999998) are that power's.
    const auto decade = [](double v) { return static_cast<int>(std::floor(std::log10(v) + 1e-9)); };
    const auto suffix = [](int e) {
        // ×10⁰ is never written: at the power 0 the mantissa is the value.
        return e == 0 ? QString()
                      : QStringLiteral("e%1%2").arg(e < 0 ? QLatin1Char('-') : QLatin1Char('+')).arg(std::abs(e), 2, 10, QLatin1Char('0'));
    };
    // No fewer decimals than the step's decade asks for below the decade
    // of the smallest tick (in exponent form) or below the units: fewer
    // cannot read true.
    int from = 0;
    if (std::isfinite(step) && std::isfinite(least)) from = std::max(0, (exponent ? decade(least) : 0) - decade(step));
    QVector<QString> labels;
    for (int d = std::min(from, LABEL_DIGITS_MAX); d <= LABEL_DIGITS_MAX; ++d) {
        labels.clear();
        labels.reserve(snapped.size());
        for (double t : snapped) {
            if (!std::isfinite(t)) {
                labels.push_back(QString());
            } else if (t == 0.0) {
                labels.push_back(exponent ? QStringLiteral("0") : label_at(0.0, QLatin1Char('f'), d));
            } else if (!exponent) {
                labels.push_back(label_at(t, QLatin1Char('f'), d));
            } else {
                // Normal form: the mantissa from 1 to under 10 as written
                // (9.96 at one decimal is 1.0 of the next power, not 10.0).
                int e = decade(std::fabs(t));
                QString m = label_at(t / std::pow(10.0, e), QLatin1Char('f'), d);
                if (std::fabs(QLocale::c().toDouble(QString(m).replace(QLatin1Char(','), QLatin1Char('.')))) >= 10.0) {
                    ++e;
                    m = label_at(t / std::pow(10.0, e), QLatin1Char('f'), d);
                }
                labels.push_back(m + suffix(e));
            }
        }
        if (!has_repeats(labels) && labels_exact(snapped, labels)) break;
    }
    return labels;
}

void FittedTicker::_generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                             QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    QCPAxisTicker::generate(range, locale, formatChar, precision, ticks, subTicks, nullptr);
    if (tickLabels) _labels(ticks, locale, formatChar, precision, *tickLabels);
}

void FittedTicker::_labels(const QVector<double>& ticks, const QLocale& locale, QChar formatChar, int precision,
                           QVector<QString>& labels) {
    if (formatChar == QLatin1Char('g')) {
        // The general form would write each tick in a form of its own
        // (0.0001 beside 9e-05, 3.4499 beside 3.44985): one for the axis.
        labels = one_notation(ticks, [&](double v, QChar f, int p) { return getTickLabel(v, locale, f, p); });
        return;
    }
    labels = createLabelVector(ticks, locale, formatChar, precision);
    relabel_until_true(ticks, labels, precision, std::max(precision, LABEL_DIGITS_MAX),
                       [&](double v, int p) { return getTickLabel(v, locale, formatChar, p); });
}

namespace {

using LogSet = LogLabelSet;
const std::vector<LogSet>& log_sets() { return log_label_sets(); }

// The ticks of a set that lie on the axis, each with its power of ten.
std::vector<std::pair<double, int>> set_ticks(const QCPRange& range, const LogSet& set) {
    return log_set_ticks(range.lower, range.upper, set);
}

// A label of a log axis: the mantissa with its decimals, then the power in
// the exponent form the axis draws raised (1.6e-06 as 1.6×10⁻⁶); a power of
// ten alone as "10⁻⁶"; at the power 0 a mantissa other than 1 stands alone
// (×10⁰ is never written).
QString power_label(const QLocale& locale, double mantissa, int exp, int decimals) {
    // A bare power is written out, not left to the axis: it sizes the
    // margin for a mantissa form until it has drawn once.
    if (decimals == 0 && mantissa == 1.0) return QStringLiteral("10") + _superscript(exp);
    const QString m = locale.toString(mantissa, 'f', decimals);
    if (exp == 0 && decimals > 0) return m;
    return m + QStringLiteral("e%1%2").arg(exp < 0 ? QLatin1Char('-') : QLatin1Char('+')).arg(std::abs(exp), 2, 10, QLatin1Char('0'));
}

void set_labelled(const QCPRange& range, const LogSet& set, const QLocale& locale, QVector<double>& ticks,
                  QVector<QString>& labels) {
    ticks.clear();
    labels.clear();
    for (const auto& [t, e] : set_ticks(range, set)) {
        ticks.push_back(t);
        labels.push_back(power_label(locale, t / std::pow(10.0, e), e, set.decimals));
    }
}

}  // namespace

void LogTicker::_arithmetic(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                            QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    // Evenly stepped in value, labelled as a linear axis is (one form, one
    // exponent, the least digits that tell the ticks apart): in fixed-point
    // form where every tick reads well so, the shortest labels (a narrow
    // span about 10⁴ Ω reads 9998.5 … 10001.5, not 9.9985 … 10.0015 ×10³,
    // which crowd the data out of a narrow plot); a current's axis in
    // exponent form always, as its linear mode writes it. A log axis places
    // no tick at zero or below.
    _linear->setTickCount(tickCount());
    _linear->setTickStepStrategy(tickStepStrategy());
    QVector<double> all;
    _linear->generate(range, locale, formatChar, precision, all, subTicks, nullptr);
    ticks.clear();
    for (double t : all)
        if (t > 0) ticks.push_back(t);
    if (subTicks) {
        QVector<double> kept;
        for (double t : *subTicks)
            if (t > 0) kept.push_back(t);
        *subTicks = kept;
    }
    if (tickLabels) _arithmetic_labels(ticks, locale, *tickLabels);
}

void LogTicker::_arithmetic_labels(const QVector<double>& ticks, const QLocale& locale, QVector<QString>& labels) {
    // A log axis draws a mantissa of 1 as the bare power (10⁻⁶): among other
    // mantissas they all get a decimal, so that they share one form.
    int least = 0;
    for (int pass = 0; pass < 2; ++pass) {
        labels = one_notation(
            ticks, [&](double v, QChar f, int p) { return locale.toString(v, f.toLatin1(), std::max(p, least)); },
            _scientific);
        bool bare = false, other = false;
        for (const QString& l : labels) {
            const QString m = l.left(l.indexOf(QLatin1Char('e')));
            if (l.isEmpty() || l == QLatin1String("0")) continue;
            (m == QLatin1String("1") ? bare : other) = true;
        }
        if (!(bare && other)) return;
        least = 1;
    }
}

void LogTicker::generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                         QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) {
    if (const AxisFit* fit = planned(range)) {
        if (subTicks) subTicks->clear();
        if (fit->set >= 0) {
            QVector<QString> labels;
            set_labelled(range, log_sets()[static_cast<std::size_t>(fit->set)], locale, ticks, labels);
            if (tickLabels) *tickLabels = labels;
        } else {
            ticks = QVector<double>(fit->ticks.begin(), fit->ticks.end());
            if (tickLabels) _arithmetic_labels(ticks, locale, *tickLabels);
        }
        return;
    }
    if (!_axis || !can_fit(_axis) || !(range.lower > 0) || !(range.upper > range.lower)) {
        // No axis to fit to: the widget's powers of ten, ticks inside one
        // power told apart by their mantissas.
        QCPAxisTickerLog::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
        if (tickLabels)
            relabel_until_true(ticks, *tickLabels, std::max(precision, 1) - 1, 6,
                               [&](double v, int p) { return getTickLabel(v, locale, formatChar, p); });
        return;
    }
    const QFont font = _axis->tickLabelFont();
    FontMeasure& fm = measure(font);
    const double length = axis_length(_axis, fm);
    const TickFitMemo::Inputs now{range, length, font, _axis->numberFormat(), static_cast<int>(_axis->scaleType()),
                                  locale, formatChar, precision, 0, 0};
    const auto& sets = log_sets();
    if (_set_fit.inputs != now) {
        // The finest set that puts at least three labels on the axis, all
        // apart, and no more than its length holds; where none does (a
        // span under half a decade or so, or an axis too short), evenly
        // stepped ticks, as many as are legible; and where those give fewer
        // than three as well, whichever gives more.
        const double room = _axis->orientation() == Qt::Horizontal ? 2 * fm.short_label : 1.5 * fm.height;
        const int most = std::max(3, std::min(8, static_cast<int>(length / room)));
        int chosen = -1, best = -1, best_shown = 0;
        QVector<double> t;
        QVector<QString> l;
        for (std::size_t s = 0; s < sets.size() && chosen < 0; ++s) {
            set_labelled(range, sets[s], locale, t, l);
            if (t.size() > most || !ticks_legible(_axis, fm, length, t, l)) continue;
            if (t.size() >= 3) chosen = static_cast<int>(s);
            else if (t.size() > best_shown) best = static_cast<int>(s), best_shown = static_cast<int>(t.size());
        }
        if (chosen < 0) {
            fit_tick_count(
                _axis, this, _fit, locale, formatChar, precision, [&] { return QCPAxisTicker::getTickStep(range); },
                [&](QVector<double>& tt, QVector<QString>& ll) {
                    _arithmetic(range, locale, formatChar, precision, tt, nullptr, &ll);
                },
                // Enough tried for three labels where they are legible.
                5);
            _arithmetic(range, locale, formatChar, precision, t, nullptr, &l);
            const int shown = labels_shown(_axis, t, l);
            if (shown < 3 && best >= 0 && best_shown > shown) chosen = best;
        }
        _set_fit.inputs = now;
        _set_fit.count = chosen;
    }
    if (_set_fit.count < 0) {
        setTickCount(_fit.count > 0 ? _fit.count : tickCount());
        _arithmetic(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
        return;
    }
    QVector<QString> labels;
    set_labelled(range, sets[static_cast<std::size_t>(_set_fit.count)], locale, ticks, labels);
    if (subTicks) subTicks->clear();
    if (tickLabels) *tickLabels = labels;
}

void SciAxisItem::fit_to(QCPAxis* axis) {
    _fit_axis = axis;
    // On a log axis the ticks are the log ticker's, fitted to the same axis.
    _log = QSharedPointer<LogTicker>::create(axis, true);
}

SciAxisItem::SciAxisItem() : _log(QSharedPointer<LogTicker>::create(nullptr, true)) {
    // The unit stays the one the label names: this ticker never scales the
    // values into a prefixed unit, the labels carry the power of ten.
}

double SciAxisItem::getTickStep(const QCPRange& range) {
    _last_step = QCPAxisTicker::getTickStep(range);
    return _last_step;
}

void SciAxisItem::plan(std::optional<AxisFit> fit) {
    _log->plan(fit);
    PlannedTicks::plan(std::move(fit));
}

void SciAxisItem::generate(const QCPRange& range, const QLocale& locale, QChar formatChar,
                           int precision, QVector<double>& ticks, QVector<double>* subTicks,
                           QVector<QString>* tickLabels) {
    if (const AxisFit* fit = planned(range); fit && !_log_mode) {
        _locale = locale;
        _format_char = formatChar;
        _precision = precision;
        _last_step = fit->step;
        ticks = QVector<double>(fit->ticks.begin(), fit->ticks.end());
        if (subTicks) *subTicks = createSubTickVector(getSubTickCount(fit->step), ticks);
        if (tickLabels) *tickLabels = createLabelVector(ticks, locale, formatChar, precision);
        return;
    }
    // On a log axis the log ticker fits its own labels to the axis.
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
        // The labels of every other log axis.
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
        // A tick far closer to zero than the spacing is zero but for
        // rounding: it sets no exponent (it is written as a zero mantissa).
        const double sp = std::fabs(spacing * scale);
        const double tiny = sp != 0.0 && std::isfinite(sp) ? 1e-6 * sp : 0.0;
        bool any = false;
        for (double s : scaled) any = any || (s != 0.0 && std::isfinite(s));
        if (!any) return _own_strings(values);
        // A tick far closer to zero than the spacing is zero.
        for (double& v : scaled)
            if (std::isfinite(v) && std::fabs(v) <= tiny) v = 0.0;
        // Every label in normal form: a mantissa from 1 to under 10 times
        // its own power of ten (2.5×10⁻⁷, 1.0×10⁻⁶, never 10.0×10⁻⁷), with
        // one number of decimals for the axis, the least at which every
        // label reads back as its tick and no two read alike. A hair
        // under a power of ten is that power's.
        const auto decade = [](double v) { return static_cast<int>(std::floor(std::log10(v) + 1e-9)); };
        const auto mantissa_text = [](double v, int e, int d) {
            return QString::fromStdString(fmt_fixed(v / std::pow(10.0, e), d));
        };
        QStringList out;
        for (int d = 0; d <= 12; ++d) {
            out.clear();
            QVector<QString> drawn;
            QVector<double> read;
            for (double v : scaled) {
                if (!std::isfinite(v)) {
                    out << QString();
                } else if (v == 0.0) {
                    out << QStringLiteral("0");
                } else {
                    int e = decade(std::fabs(v));
                    QString t = mantissa_text(v, e, d);
                    if (std::fabs(t.toDouble()) >= 10.0) t = mantissa_text(v, ++e, d);
                    read.push_back(v);
                    drawn.push_back(t + QStringLiteral("e%1").arg(e));
                    // ×10⁰ is never written: at the power 0 the mantissa is the value.
                    out << (e == 0 ? t : t + QString::fromUtf8("×10") + _superscript(e));
                }
            }
            if (!has_repeats(drawn) && labels_exact(read, drawn)) break;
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

namespace {

// The ticker of an axis that draws a fit's labels; none for another ticker.
PlannedTicks* planner_of(QCPAxis* ax) {
    QCPAxisTicker* t = ax->ticker().data();
    if (auto* sci = dynamic_cast<SciAxisItem*>(t)) return sci;
    if (auto* fitted = dynamic_cast<FittedTicker*>(t)) return fitted;
    if (auto* log = dynamic_cast<LogTicker*>(t)) return log;
    return nullptr;
}

void plan_on(QCPAxis* ax, PlannedTicks* planner, std::optional<AxisFit> fit) {
    if (auto* sci = dynamic_cast<SciAxisItem*>(ax->ticker().data()))
        sci->plan(std::move(fit));
    else
        planner->plan(std::move(fit));
}

}  // namespace

// The length of a horizontal axis beside the left axis of its rect as that
// is fitted now: the plot's width less the room the left axis' labels, its
// title and their paddings take, and a margin on the right of a label's
// height. (The reckoning for any labels, axis_length, leaves room for the
// widest labels the left axis could have.)
double beside_left_axis(QCPAxis* ax, FontMeasure& fm) {
    QCPAxis* left = ax->axisRect()->axis(QCPAxis::atLeft);
    if (!left || !left->visible() || !(left->range().size() > 0)) return axis_length(ax, fm);
    QVector<double> ticks;
    QVector<QString> labels;
    const QString form = left->numberFormat();
    left->ticker()->generate(left->range(), left->parentPlot()->locale(), form.isEmpty() ? QLatin1Char('g') : form.at(0),
                             left->numberPrecision(), ticks, nullptr, &labels);
    FontMeasure& lm = measure(left->tickLabelFont());
    const bool beautiful = left->numberFormat().contains(QLatin1Char('b'));
    double widest = 0;
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k) {
        if (!left->range().contains(ticks[k]) || !left->tickLabels()) continue;
        const QString& l = labels[k];
        const int e = l.indexOf(QLatin1Char('e'));
        // An exponent is drawn raised, at three quarters of the size.
        const double w = e < 0 || !beautiful ? lm.width(l)
                                              : lm.width(l.left(e) + QStringLiteral("×10")) + 0.75 * lm.width(l.mid(e + 1));
        widest = std::max(widest, w);
    }
    const double title = left->label().isEmpty() ? 0.0 : QFontMetricsF(left->labelFont()).height();
    const double taken = widest + title + left->padding() + left->tickLabelPadding() + left->labelPadding() +
                         left->tickLengthOut() + fm.height;
    return std::max(ax->parentPlot()->viewport().width() - taken, fm.height);
}

void fit_axis_to(QCPAxis* ax, double lo, double hi) {
    const bool log = ax->scaleType() == QCPAxis::stLogarithmic;
    PlannedTicks* planner = planner_of(ax);
    // How many labels the axis' length holds: a label's height and a gap
    // of half of it along a vertical axis (two heights apart on a linear
    // one, which reads calmer), two short labels' widths along a
    // horizontal one; the labels are then drawn and measured, and fewer
    // asked for while they would meet.
    int most = 10;
    const bool can = ax->parentPlot() && ax->visible() && ax->tickLabels();
    FontMeasure* fm = nullptr;
    double length = 0;
    if (can) {
        fm = &measure(ax->tickLabelFont());
        length = ax->orientation() == Qt::Horizontal ? beside_left_axis(ax, *fm) : axis_length(ax, *fm);
        const double room = ax->orientation() == Qt::Horizontal ? 2 * fm->short_label
                            : log                               ? 1.5 * fm->height
                                                                : 2 * fm->height;
        most = std::clamp(static_cast<int>(length / room), LABELS_LEAST, log ? 8 : 10);
    }
    for (;;) {
        AxisFit fit = fit_axis(lo, hi, log, most);
        const int n = static_cast<int>(fit.ticks.size());
        const QCPRange range(fit.lower, fit.upper);
        if (planner) plan_on(ax, planner, fit);
        ax->setRange(range);
        if (!planner || !can || n <= 1) return;
        QVector<double> ticks;
        QVector<QString> labels;
        const QString form = ax->numberFormat();
        ax->ticker()->generate(ax->range(), ax->parentPlot()->locale(), form.isEmpty() ? QLatin1Char('g') : form.at(0),
                               ax->numberPrecision(), ticks, nullptr, &labels);
        // The three an axis keeps may stand closer: apart is enough.
        if (ticks_legible(ax, *fm, length, ticks, labels, n <= LABELS_LEAST ? 0.0 : 1.0 / 3)) return;
        // Fewer while they would meet: three where three are legible, fewer
        // only on an axis too short for them.
        const int fewer = std::max(std::min(most, n) - 1, 1);
        if (fewer == most) return;
        most = fewer;
    }
}

}  // namespace tamso
