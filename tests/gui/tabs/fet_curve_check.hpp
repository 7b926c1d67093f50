// What a FET tab's curves must show: each step's pair exactly the rows of
// that step, in the order they came, over the swept value commanded or
// monitored, each current as its toggle draws it (folded on a log axis).
#pragma once

#include <QVector>

#include <cstddef>
#include <string>
#include <vector>

#include "gui/tabs/fet_tab.hpp"
#include "gui_support.hpp"

namespace tamso::testing {

// The mismatches between the tab's curves and its rows, read with the x
// choice `x_set`; none when every curve shows what it should.
inline std::vector<std::string> fet_curve_mismatches(const FETTab& tab, const FETRows& rows, bool x_set) {
    std::vector<std::string> out;
    const std::size_t n_steps = tab._items.size();
    std::vector<std::vector<CurvePoint>> ids(n_steps), ig(n_steps);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::int64_t s = rows.step_of(k).idx;
        if (s < 0 || static_cast<std::size_t>(s) >= n_steps) continue;
        const FETRows::Row& r = rows.row(k);
        const double x = x_set ? r.swept_set : r.swept_mon;
        ids[static_cast<std::size_t>(s)].push_back({x, tab.axis_id->_shown(QVector<double>{r.ids})[0]});
        ig[static_cast<std::size_t>(s)].push_back({x, tab.axis_ig->_shown(QVector<double>{r.ig})[0]});
    }
    auto compare = [&](const char* what, std::size_t s, const QCPCurve* curve,
                       const std::vector<CurvePoint>& want) {
        const std::vector<CurvePoint> got = curve_points(curve);
        if (got.size() != want.size()) {
            out.push_back(std::string(what) + " of step " + std::to_string(s) + ": " + std::to_string(got.size()) +
                          " points, not " + std::to_string(want.size()));
            return;
        }
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i].key != want[i].key || got[i].value != want[i].value)
                out.push_back(std::string(what) + " of step " + std::to_string(s) + ", point " + std::to_string(i));
    };
    for (std::size_t s = 0; s < n_steps; ++s) {
        compare("Ids", s, tab._items[s].first, ids[s]);
        compare("Ig", s, tab._items[s].second, ig[s]);
    }
    return out;
}

}  // namespace tamso::testing
