// What the desktop tests read off a drawn plot: whether a log axis shows
// the magnitudes of a curve's readings (a positive range holding every
// point, ink inside the frame, no negative power among its labels).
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

}  // namespace tamso::testing
