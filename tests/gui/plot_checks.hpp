// What the desktop tests read off a drawn plot: whether a log axis shows
// the magnitudes of a curve's readings (a positive range holding every
// point, ink inside the frame, no negative power among its labels), whether
// the labels of one axis share one notation, and whether a log axis' labels
// lie evenly apart and span its data.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <limits>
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
// lo .. hi: fewer than three, neighbours not evenly apart along the axis
// (within a tenth of their mean distance), or an end of the data farther
// from the nearest label than that distance.
inline std::string log_spacing_faults(const QCPAxis* ax, double lo, double hi) {
    const auto shown = shown_labels(ax);
    std::vector<double> at;
    for (const auto& [t, l] : shown) at.push_back(std::log10(t));
    std::sort(at.begin(), at.end());
    if (at.size() < 3) return "fewer than three labels: " + labels_text(ax);
    std::string out;
    const double mean = (at.back() - at.front()) / static_cast<double>(at.size() - 1);
    for (std::size_t k = 1; k < at.size(); ++k)
        if (std::fabs(at[k] - at[k - 1] - mean) > 0.1 * mean) {
            out += "labels unevenly apart; ";
            break;
        }
    if (at.front() - std::log10(lo) > mean) out += "no label near the bottom of the data; ";
    if (std::log10(hi) - at.back() > mean) out += "no label near the top of the data; ";
    return out.empty() ? out : out + "in " + labels_text(ax);
}

}  // namespace tamso::testing
