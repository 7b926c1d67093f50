// A curve's points as the lines it draws: a point that is not a number is
// the gap between one line and the next.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "gui_support.hpp"

namespace tamso::testing {

using CurveLine = std::vector<std::pair<double, double>>;

inline std::vector<CurveLine> curve_lines(const QCPCurve* curve) {
    std::vector<CurveLine> out;
    bool open = false;
    for (const CurvePoint& p : curve_points(curve)) {
        if (std::isnan(p.key) || std::isnan(p.value)) {
            open = false;
            continue;
        }
        if (!open) out.emplace_back();
        open = true;
        out.back().emplace_back(p.key, p.value);
    }
    return out;
}

}  // namespace tamso::testing
