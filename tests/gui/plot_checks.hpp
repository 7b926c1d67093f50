// What the desktop tests read off a drawn plot: whether a log axis shows
// the magnitudes of a curve's readings (a positive range holding every
// point, ink inside the frame, no negative power among its labels), whether
// the labels of one axis share one notation, and whether a log axis' labels
// lie evenly apart and span its data.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/base/plot_style.hpp"
#include "gui_support.hpp"

namespace tamso::testing {

// The labels of an axis that lie on it, with their ticks, as last drawn.
inline std::vector<std::pair<double, QString>> shown_labels(const QCPAxis* ax) {
    std::vector<std::pair<double, QString>> out;
    const QVector<double> ticks = ax->tickVector();
    const QVector<QString> labels = ax->tickVectorLabels();
    for (int k = 0; k < ticks.size() && k < labels.size(); ++k)
        if (ax->range().contains(ticks[k]) && !labels[k].isEmpty()) out.emplace_back(ticks[k], labels[k]);
    return out;
}

inline std::string labels_text(const QCPAxis* ax) {
    std::string out;
    for (const auto& [t, l] : shown_labels(ax)) out += l.toStdString() + " | ";
    return out;
}

// What is wrong with the log axis of `pw` drawing `curve`, whose readings
// (signed, in order) are `readings`: the axis not logarithmic, its range not
// positive or not holding every point, a point other than the reading's
// magnitude (the floor for zero) within `tolerance` of it (relative: the
// saved files round), a label of a negative power, no ink of the curve's
// colour inside the frame. Empty: nothing. Redraws the plot.
inline std::string log_axis_faults(QCustomPlot* pw, const QCPCurve* curve, const std::vector<double>& readings,
                                   double tolerance = 1e-12) {
    std::string out;
    pw->replot();
    const QCPAxis* y = pw->yAxis;
    const QCPRange r = y->range();
    if (y->scaleType() != QCPAxis::stLogarithmic) out += "the axis is linear; ";
    if (!(r.lower > 0 && r.upper > r.lower))
        out += "the range " + std::to_string(r.lower) + " .. " + std::to_string(r.upper) + " is not positive; ";
    const std::vector<CurvePoint> drawn = curve_points(curve);
    if (drawn.size() != readings.size())
        out += std::to_string(drawn.size()) + " points drawn of " + std::to_string(readings.size()) + "; ";
    for (std::size_t k = 0; k < drawn.size() && k < readings.size(); ++k) {
        const double want = std::max(std::fabs(readings[k]), 1e-15);
        if (std::isnan(readings[k])) continue;
        if (std::fabs(drawn[k].value - want) > tolerance * want) {
            out += "point " + std::to_string(k) + " drawn at " + std::to_string(drawn[k].value) + " for " +
                   std::to_string(readings[k]) + "; ";
            break;
        }
        if (!r.contains(drawn[k].value)) {
            out += "point " + std::to_string(k) + " lies off the axis; ";
            break;
        }
    }
    for (const auto& [t, l] : shown_labels(y))
        if (t < 0 || l.startsWith(QLatin1Char('-'))) {
            out += "a label of a negative value: " + l.toStdString() + "; ";
            break;
        }
    // Ink of the curve's colour inside the frame.
    const QImage shot = pw->toPixmap(pw->width(), pw->height()).toImage();
    const QRect frame = pw->axisRect()->rect().adjusted(2, 2, -2, -2);
    const QRgb ink = curve->pen().color().rgb();
    int inked = 0;
    for (int py = frame.top(); py <= frame.bottom(); ++py)
        for (int px = frame.left(); px <= frame.right(); ++px) inked += (shot.pixel(px, py) & 0xffffffu) == (ink & 0xffffffu);
    if (inked == 0) out += "nothing of the curve drawn; ";
    return out;
}

// A label's notation: exponent form or not, and its number of decimals
// (of the mantissa in exponent form).
struct Notation {
    bool exponent = false;
    int decimals = 0;
    bool operator==(const Notation&) const = default;
};

inline Notation notation_of(const QString& label) {
    int end = label.indexOf(QLatin1Char('e'));
    if (end < 0) end = label.indexOf(QChar(0x00D7));  // "×10…"
    const bool exponent = end >= 0;
    const QString mantissa = exponent ? label.left(end) : label;
    const int point = mantissa.indexOf(QLatin1Char('.'));
    return {exponent, point < 0 ? 0 : static_cast<int>(mantissa.size()) - point - 1};
}

// The labels on an axis that break its one notation (a form or a number of
// decimals other than the first label's; a bare "0" is let stand among
// exponents), as text; empty when they all share it.
inline std::string notation_faults(const QCPAxis* ax) {
    const auto shown = shown_labels(ax);
    std::vector<Notation> forms;
    for (const auto& [t, l] : shown)
        if (l != QLatin1String("0")) forms.push_back(notation_of(l));
    std::string out;
    if (forms.empty()) return out;
    for (const auto& [t, l] : shown) {
        if (l == QLatin1String("0") && forms.front().exponent) continue;
        if (!(notation_of(l) == forms.front())) out += "'" + l.toStdString() + "' ";
    }
    return out.empty() ? out : "not one notation: " + out + "among " + labels_text(ax);
}

// The notation faults of both axes of a plot, drawn twice at its size now
// (the second with its tick counts fitted).
inline std::string plot_notation_faults(QCustomPlot* pw) {
    pw->replot();
    pw->replot();
    return notation_faults(pw->xAxis) + notation_faults(pw->yAxis);
}

// The notation faults of a toggle's plot on a linear axis and on a log
// one; the toggle is left linear.
inline std::string notation_faults_both_ways(LogAxisToggle* toggle) {
    std::string out;
    for (bool log : {false, true}) {
        toggle->checkbox->setChecked(log);
        const std::string faults = plot_notation_faults(toggle->plot);
        if (!faults.empty()) out += (log ? "log: " : "linear: ") + faults + "; ";
    }
    toggle->checkbox->setChecked(false);
    return out;
}

// What is wrong with the spacing of a log axis' labels for data that spans
// lo .. hi: fewer than three; neighbours neither evenly apart along the
// axis (within a tenth of their mean distance) nor, over a span too short
// for that, evenly stepped in value; or an end of the data farther from
// the nearest label than one step (along the axis, or in value for labels
// stepped in value).
inline std::string log_spacing_faults(const QCPAxis* ax, double lo, double hi) {
    const auto shown = shown_labels(ax);
    std::vector<double> values;
    for (const auto& [t, l] : shown) values.push_back(t);
    std::sort(values.begin(), values.end());
    if (values.size() < 3) return "fewer than three labels: " + labels_text(ax);
    const auto evenly = [](const std::vector<double>& v, double tolerance) {
        const double mean = (v.back() - v.front()) / static_cast<double>(v.size() - 1);
        for (std::size_t k = 1; k < v.size(); ++k)
            if (std::fabs(v[k] - v[k - 1] - mean) > tolerance * mean) return false;
        return true;
    };
    std::vector<double> at;
    for (double v : values) at.push_back(std::log10(v));
    const bool in_value = evenly(values, 1e-6);
    std::string out;
    if (!in_value && !evenly(at, 0.1)) out += "labels unevenly apart; ";
    const std::vector<double>& on = in_value ? values : at;
    const double step = (on.back() - on.front()) / static_cast<double>(on.size() - 1);
    const double bottom = in_value ? lo : std::log10(lo), top = in_value ? hi : std::log10(hi);
    if (on.front() - bottom > step) out += "no label near the bottom of the data; ";
    if (top - on.back() > step) out += "no label near the top of the data; ";
    return out.empty() ? out : out + "in " + labels_text(ax);
}

}  // namespace tamso::testing

namespace tamso::testing {

inline const QString& superscript_digits() {
    static const QString s = QString::fromUtf8("⁰¹²³⁴⁵⁶⁷⁸⁹");
    return s;
}

// A label as the axis draws it: a number in exponent form ("1.6e-06") under
// the axis' beautiful powers as a mantissa times a raised power of ten
// ("1.6×10⁻⁶"), and on a log axis a mantissa of 1 as the bare power
// ("10⁻⁶"); any other text as it is.
inline QString drawn_label(const QCPAxis* ax, const QString& label) {
    const int e = label.indexOf(QLatin1Char('e'));
    if (e <= 0 || !ax->numberFormat().contains(QLatin1Char('b')) || !label.at(e - 1).isDigit()) return label;
    const QString mantissa = label.left(e);
    QString exp = label.mid(e + 1);
    if (exp.startsWith(QLatin1Char('+'))) exp.remove(0, 1);
    const bool negative = exp.startsWith(QLatin1Char('-'));
    if (negative) exp.remove(0, 1);
    while (exp.size() > 1 && exp.startsWith(QLatin1Char('0'))) exp.remove(0, 1);
    QString sup = negative ? QString::fromUtf8("⁻") : QString();
    for (QChar c : exp) sup += superscript_digits().at(c.digitValue());
    const bool bare = ax->scaleType() == QCPAxis::stLogarithmic && mantissa == QLatin1String("1");
    return (bare ? QStringLiteral("10") : mantissa + QString::fromUtf8("×10")) + sup;
}

// The drawn labels that lie on an axis, in order of their ticks.
inline QStringList drawn_labels(const QCPAxis* ax) {
    QStringList out;
    for (const auto& [t, l] : shown_labels(ax)) out << drawn_label(ax, l);
    return out;
}

inline std::string joined(const QStringList& labels) { return labels.join(QStringLiteral(", ")).toStdString(); }

// A drawn label read: its mantissa text, its exponent (none for a plain
// number), whether it is a bare power, and its value.
struct ReadLabel {
    QString mantissa;
    std::optional<int> exponent;
    bool bare = false;
    double value = 0;
};

inline std::optional<ReadLabel> read_label(QString text) {
    text.replace(QChar(0x2212), QLatin1Char('-'));
    ReadLabel r;
    const int times = text.indexOf(QString::fromUtf8("×10"));
    QString exp;
    if (times >= 0) {
        r.mantissa = text.left(times);
        exp = text.mid(times + 3);
    } else if (text.startsWith(QStringLiteral("10")) && text.size() > 2 &&
               (superscript_digits().contains(text.at(2)) || text.at(2) == QString::fromUtf8("⁻").at(0))) {
        r.bare = true;
        r.mantissa = QStringLiteral("1");
        exp = text.mid(2);
    } else {
        r.mantissa = text;
    }
    if (!exp.isNull()) {
        QString plain;
        for (QChar c : exp) {
            if (c == QString::fromUtf8("⁻").at(0)) plain += QLatin1Char('-');
            else if (superscript_digits().indexOf(c) >= 0) plain += QChar('0' + superscript_digits().indexOf(c));
            else return std::nullopt;
        }
        bool ok = false;
        r.exponent = plain.toInt(&ok);
        if (!ok) return std::nullopt;
    }
    bool ok = false;
    const double m = QLocale::c().toDouble(r.mantissa, &ok);
    if (!ok) return std::nullopt;
    r.value = m * (r.exponent ? std::pow(10.0, *r.exponent) : 1.0);
    return r;
}

inline int decimals_of(const QString& mantissa) {
    const int point = mantissa.indexOf(QLatin1Char('.'));
    return point < 0 ? 0 : static_cast<int>(mantissa.size()) - point - 1;
}

// What is wrong with an axis' labels as a reader takes them in: on a log
// axis fewer than three, or a level of the data (a range of values it
// sits at) wholly beyond the outermost labels, further than a step between labels; steps between labels that
// are neither equal in value nor, on a log axis over labels more than a
// factor 2.5 apart, equal along it (within a tenth); more than one form
// (plain numbers, mantissas of a power, bare powers), more than one number
// of decimals; a label with an exponent not in normal form (a mantissa
// from 1 to under 10); a "×10⁰"; a label that does not read back as its
// tick. Empty: nothing.
inline std::string reading_faults(const QCPAxis* ax, const std::vector<std::pair<double, double>>& levels = {}) {
    const bool log = ax->scaleType() == QCPAxis::stLogarithmic;
    const auto shown = shown_labels(ax);
    std::vector<ReadLabel> read;
    std::vector<double> ticks;
    std::string out;
    for (const auto& [t, l] : shown) {
        const QString text = drawn_label(ax, l);
        if (text.contains(QString::fromUtf8("×10⁰"))) out += "'" + text.toStdString() + "' writes ×10⁰; ";
        const auto r = read_label(text);
        if (!r) {
            out += "'" + text.toStdString() + "' unreadable; ";
            continue;
        }
        read.push_back(*r);
        ticks.push_back(t);
    }
    if (log && read.size() < 3) out += "fewer than three labels on a log axis; ";
    double scale = 0;
    for (double t : ticks) scale = std::max(scale, std::fabs(t));
    for (std::size_t k = 0; k < read.size(); ++k)
        if (std::fabs(read[k].value - ticks[k]) > 1e-6 * std::max(std::fabs(ticks[k]), 1e-6 * scale))
            out += "'" + read[k].mantissa.toStdString() + "…' misreads its tick; ";
    if (!read.empty()) {
        const double lowest = read.front().value, highest = read.back().value;
        // A level just past the outermost label, nearer to it than the
        // labels are to each other, is read off at a glance as well (the
        // axis keeps the data two thirds of its height rather than reach to
        // one more label); one further out is not.
        const auto past = [&](double from, double to, double step) {
            return log ? std::fabs(std::log10(to / from)) > step : std::fabs(to - from) > step;
        };
        double step = 0;
        if (read.size() >= 2) {
            const double a = read[read.size() - 2].value, b = read.back().value;
            const double c = read[0].value, d = read[1].value;
            step = log ? std::min(std::log10(b / a), std::log10(d / c)) : std::min(b - a, d - c);
        }
        for (const auto& [a, b] : levels) {
            if (b < lowest && (step <= 0 || past(lowest, b, step))) out += "a level of the data below the lowest label; ";
            if (a > highest && (step <= 0 || past(highest, a, step)))
                out += "a level of the data above the highest label; ";
        }
    }
    if (read.size() >= 2) {
        // Even steps: equal in value, or on a log axis equal along it.
        std::vector<double> d, dl;
        for (std::size_t k = 1; k < read.size(); ++k) {
            d.push_back(read[k].value - read[k - 1].value);
            if (log) dl.push_back(std::log10(read[k].value / read[k - 1].value));
        }
        const auto even = [](const std::vector<double>& v, double tolerance) {
            const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
            for (double x : v)
                if (std::fabs(x - mean) > tolerance * std::fabs(mean)) return false;
            return true;
        };
        const bool equal_values = even(d, 1e-6);
        // Labels within a factor of 2.5 of each other are read as numbers,
        // in value; wider apart, along the log axis.
        const bool read_along = read.back().value >= 2.5 * read.front().value * (1 - 1e-9);
        if (!equal_values && !(log && read_along && even(dl, 0.1))) out += "uneven steps; ";
        // One form.
        const auto form = [](const ReadLabel& r) { return r.bare ? 2 : r.exponent ? 1 : 0; };
        // A bare zero among exponents is their zero: the form is another label's.
        const ReadLabel* like = &read.back();
        for (const auto& r : read)
            if (!(r.value == 0 && !r.exponent)) like = &r;
        for (const auto& r : read) {
            const bool zero = r.value == 0 && !r.exponent;
            if (zero && like->exponent) continue;
            if (form(r) != form(*like) || decimals_of(r.mantissa) != decimals_of(like->mantissa)) {
                out += "not one form: '" + r.mantissa.toStdString() + "…'; ";
                break;
            }
        }
    }
    // Every label that carries an exponent is in normal form: a mantissa
    // from 1 to under 10 (never 10×10⁻⁷ nor 0.5×10⁻⁶).
    for (const auto& r : read) {
        if (!r.exponent || r.value == 0) continue;
        const double m = std::fabs(QLocale::c().toDouble(r.mantissa));
        if (m < 1 || m >= 10) {
            out += "not in normal form: '" + r.mantissa.toStdString() + "…'; ";
            break;
        }
    }
    return out.empty() ? out : out + "in " + joined(drawn_labels(ax));
}

// How clearly an axis draws the digits of its exponents: the exponent of a
// label in exponent form is drawn in the tick label face at three quarters
// of its size (whole points), a superscript digit at the label's own size.
// For every two digits, the ink one has where the other has none, the more
// of the two ways round, in pixels' worth of full ink; the least of that
// over all pairs. Two digits a reader tells apart differ by more than a
// pixel or two of ink.
inline double exponent_digit_contrast(const QCPAxis* ax) {
    bool superscript = false;
    for (const QString& l : ax->tickVectorLabels())
        for (QChar c : l) superscript = superscript || superscript_digits().contains(c);
    QFont f = ax->tickLabelFont();
    if (!superscript) f.setPointSize(static_cast<int>(f.pointSize() * 0.75));
    std::vector<QImage> glyphs;
    for (int d = 0; d < 10; ++d) {
        QImage img(48, 48, QImage::Format_Grayscale8);
        img.fill(255);
        QPainter p(&img);
        p.setFont(f);
        p.setPen(Qt::black);
        p.drawText(6, 36, superscript ? QString(superscript_digits().at(d)) : QString(QChar('0' + d)));
        p.end();
        glyphs.push_back(img);
    }
    double least = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 10; ++a)
        for (int b = a + 1; b < 10; ++b) {
            double ab = 0, ba = 0;
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 48; ++x) {
                    const double ia = (255 - qGray(glyphs[a].pixel(x, y))) / 255.0;
                    const double ib = (255 - qGray(glyphs[b].pixel(x, y))) / 255.0;
                    ab += std::max(0.0, ia - ib);
                    ba += std::max(0.0, ib - ia);
                }
            least = std::min(least, std::max(ab, ba));
        }
    return least;
}

// The least contrast between two exponent digits that reads clearly.
inline constexpr double CLEAR_DIGITS = 1.5;

// What a reader finds wrong with a toggle's plot at its size now, on the
// log axis and on the linear one (drawn twice each, the second with its
// tick counts fitted): the reading faults of its value axis, on the log
// axis with each curve's magnitudes as a level of the data (unless
// levels_labelled is false), and exponent digits drawn unclear. The toggle
// is left linear.
inline std::string glance_faults(LogAxisToggle* toggle, bool levels_labelled = true) {
    std::vector<std::pair<double, double>> levels;
    for (QCPCurve* c : toggle->curves()) {
        double lo = std::numeric_limits<double>::infinity(), hi = 0;
        for (const CurvePoint& p : curve_points(c))
            if (std::isfinite(p.value) && p.value != 0) lo = std::min(lo, std::fabs(p.value)), hi = std::max(hi, std::fabs(p.value));
        if (hi > 0) levels.emplace_back(lo, hi);
    }
    std::string out;
    for (bool log : {true, false}) {
        toggle->checkbox->setChecked(log);
        toggle->plot->replot();
        toggle->plot->replot();
        std::string f = reading_faults(toggle->plot->yAxis,
                                       log && levels_labelled ? levels : std::vector<std::pair<double, double>>{});
        if (exponent_digit_contrast(toggle->plot->yAxis) < CLEAR_DIGITS) f += "exponent digits drawn unclear; ";
        if (!f.empty()) out += std::string(log ? "log: " : "linear: ") + f + "; ";
    }
    toggle->checkbox->setChecked(false);
    return out;
}

}  // namespace tamso::testing
