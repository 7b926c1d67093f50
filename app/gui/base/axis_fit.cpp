#include "gui/base/axis_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tamso {

const std::vector<LogLabelSet>& log_label_sets() {
    static const std::vector<LogLabelSet> sets{
        {{1.0, 1.6, 2.5, 4.0, 6.3}, 1, 1}, {{1.0, 3.0}, 1, 1}, {{1.0}, 1, 0},  {{1.0}, 2, 0},
        {{1.0}, 3, 0},                     {{1.0}, 5, 0},      {{1.0}, 10, 0}, {{1.0}, 20, 0},
    };
    return sets;
}

std::vector<std::pair<double, int>> log_set_ticks(double lower, double upper, const LogLabelSet& set) {
    std::vector<std::pair<double, int>> out;
    if (!(lower > 0) || !(upper >= lower) || !std::isfinite(upper)) return out;
    const int lo = static_cast<int>(std::floor(std::log10(lower))) - 1;
    const int hi = static_cast<int>(std::ceil(std::log10(upper))) + 1;
    for (int e = lo; e <= hi; ++e) {
        if (((e % set.every) + set.every) % set.every != 0) continue;
        for (double m : set.mantissas) {
            const double t = m * std::pow(10.0, e);
            if (lower <= t && t <= upper) out.emplace_back(t, e);
        }
    }
    return out;
}

namespace {

// The multiple of step at index k, computed one way everywhere, so that a
// range ending at a multiple holds that multiple.
double multiple(std::int64_t k, double step) { return static_cast<double>(k) * step; }

}  // namespace

std::vector<double> even_ticks(double lower, double upper, double step) {
    std::vector<double> out;
    if (!(step > 0) || !(upper >= lower) || !std::isfinite(lower) || !std::isfinite(upper)) return out;
    const double n = (upper - lower) / step;
    if (!(n < 1e6)) return out;
    const auto first = static_cast<std::int64_t>(std::floor(lower / step));
    const auto last = static_cast<std::int64_t>(std::ceil(upper / step));
    for (std::int64_t k = first; k <= last; ++k) {
        const double t = multiple(k, step);
        if (lower <= t && t <= upper) out.push_back(t);
    }
    return out;
}

namespace {

class Search {
public:
    Search(bool log, int most, double data_width)
        : _log(log), _most(most), _least(std::min(most, LABELS_LEAST)), _widest(data_width / DATA_SHARE_LEAST) {}

    double width(double lower, double upper) const { return _log ? std::log10(upper / lower) : upper - lower; }

    // Takes a candidate; true when it keeps every promise (then it is the fit).
    bool offer(double lower, double upper, int set, double step, std::vector<double> ticks) {
        if (!(upper > lower) || (_log && !(lower > 0))) return false;
        if (width(lower, upper) > _widest * (1 + 1e-9)) return false;
        const int n = static_cast<int>(ticks.size());
        AxisFit f{lower, upper, set, step, std::move(ticks)};
        if (n >= _least && n <= _most) {
            _found = std::move(f);
            return true;
        }
        // Kept in case nothing keeps every promise (an axis too short for
        // three labels): three or more, the fewest of them; else the most.
        const int was = _fallback ? static_cast<int>(_fallback->ticks.size()) : -1;
        const bool better = !_fallback || (n >= _least ? (was < _least || n < was) : (was < _least && n > was));
        if (better) _fallback = std::move(f);
        return false;
    }

    std::optional<AxisFit> result() const { return _found ? _found : _fallback; }
    bool found() const { return _found.has_value(); }
    int most() const { return _most; }

private:
    bool _log;
    int _most;
    int _least;
    double _widest;
    std::optional<AxisFit> _found;
    std::optional<AxisFit> _fallback;
};

// Evenly stepped labels over [lower, upper] (the data and their margin),
// reaching out to a multiple of the step beyond an end where three labels
// need it. positive: only labels above zero count (a log axis).
bool even_search(Search& search, double lower, double upper, bool positive) {
    const double span = upper - lower;
    if (!(span > 0) || !std::isfinite(span)) return false;
    const auto kept = [positive](std::vector<double> t) {
        if (positive) t.erase(std::remove_if(t.begin(), t.end(), [](double v) { return !(v > 0); }), t.end());
        return t;
    };
    const int top = static_cast<int>(std::floor(std::log10(span)));
    for (int k = top - 3; k <= top + 1; ++k) {
        for (double m : {1.0, 2.0, 2.5, 5.0}) {
            const double step = m * std::pow(10.0, k);
            if (span / step > search.most() + 1) continue;  // more labels than the axis holds
            auto inside = kept(even_ticks(lower, upper, step));
            if (search.offer(lower, upper, -1, step, inside)) return true;
            if (static_cast<int>(inside.size()) >= LABELS_LEAST) continue;
            const double below = multiple(static_cast<std::int64_t>(std::floor(lower / step)), step);
            const double above = multiple(static_cast<std::int64_t>(std::ceil(upper / step)), step);
            // The least reach first.
            std::vector<std::pair<double, double>> reaches{{below, upper}, {lower, above}, {below, above}};
            std::sort(reaches.begin(), reaches.end(),
                      [](const auto& x, const auto& y) { return x.second - x.first < y.second - y.first; });
            for (const auto& [l, u] : reaches) {
                if (positive && !(l > 0)) continue;
                if (search.offer(l, u, -1, step, kept(even_ticks(l, u, step)))) return true;
            }
        }
    }
    return false;
}

std::vector<double> positions(const std::vector<std::pair<double, int>>& ticks) {
    std::vector<double> out;
    out.reserve(ticks.size());
    for (const auto& [t, e] : ticks) out.push_back(t);
    return out;
}

// The label at or below v and the one at or above it, of a set (0 where
// there is none within reach).
std::pair<double, double> labels_around(double v, const LogLabelSet& set) {
    const double reach = std::pow(10.0, set.every + 1);
    double below = 0, above = 0;
    for (const auto& [t, e] : log_set_ticks(v / reach, v, set)) below = t;
    const auto beyond = log_set_ticks(v, v * reach, set);
    if (!beyond.empty()) above = beyond.front().first;
    return {below, above};
}

// The label sets over [lower, upper] (the data lo .. hi and their margin),
// finest first. Where the set's labels do not already hold the data's ends
// between them, the range reaches out to a label at or beyond each end
// while the data keep two thirds of it (so that a level the data sit at,
// an endurance run's HRS at the bottom, lies between labels); and where
// three labels need it, to a label beyond one end or both.
bool set_search(Search& search, double lower, double upper, double lo, double hi) {
    const auto& sets = log_label_sets();
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const LogLabelSet& set = sets[s];
        const auto inside = log_set_ticks(lower, upper, set);
        const int n = static_cast<int>(inside.size());
        if (n >= LABELS_LEAST && n <= search.most()) {
            const double below = labels_around(lo, set).first, above = labels_around(hi, set).second;
            if (below > 0 && above > 0) {
                const double l = std::min(lower, below), u = std::max(upper, above);
                if ((l < lower || u > upper) &&
                    search.offer(l, u, static_cast<int>(s), 0, positions(log_set_ticks(l, u, set))))
                    return true;
            }
        }
        if (search.offer(lower, upper, static_cast<int>(s), 0, positions(inside))) return true;
        if (n >= LABELS_LEAST) continue;
        const double below = labels_around(lower, set).first, above = labels_around(upper, set).second;
        std::vector<std::pair<double, double>> reaches;
        if (below > 0) reaches.emplace_back(below, upper);
        if (above > 0) reaches.emplace_back(lower, above);
        if (below > 0 && above > 0) reaches.emplace_back(below, above);
        std::sort(reaches.begin(), reaches.end(),
                  [](const auto& x, const auto& y) { return x.second / x.first < y.second / y.first; });
        for (const auto& [l, u] : reaches)
            if (search.offer(l, u, static_cast<int>(s), 0, positions(log_set_ticks(l, u, set)))) return true;
    }
    return false;
}

}  // namespace

AxisFit fit_axis(double lo, double hi, bool log, int most) {
    most = std::max(most, 1);
    if (hi < lo) std::swap(lo, hi);
    // Values that differ by no more than rounding do not vary.
    const bool flat = hi - lo <= 1e-12 * std::max(std::fabs(lo), std::fabs(hi));
    if (flat) {
        const double v = (lo + hi) / 2;
        if (log) {
            lo = v / std::pow(10.0, FLAT_LOG_DECADES);
            hi = v * std::pow(10.0, FLAT_LOG_DECADES);
        } else if (v == 0) {
            lo = -1;
            hi = 1;
        } else {
            lo = v - std::fabs(v) * FLAT_LINEAR_SHARE;
            hi = v + std::fabs(v) * FLAT_LINEAR_SHARE;
        }
    }
    if (log) {
        const double decades = std::log10(hi / lo);
        const double f = std::pow(10.0, decades * AXIS_MARGIN);
        Search search(true, most, decades);
        const double lower = lo / f, upper = hi * f;
        if (set_search(search, lower, upper, lo, hi)) return *search.result();
        // A span too short for a set's three labels: evenly stepped in value.
        const double pad = (hi - lo) * AXIS_MARGIN;
        if (lo - pad > 0 && even_search(search, lo - pad, hi + pad, true)) return *search.result();
        if (auto r = search.result()) return *r;
        return AxisFit{lower, upper, 2, 0, positions(log_set_ticks(lower, upper, log_label_sets()[2]))};
    }
    const double pad = (hi - lo) * AXIS_MARGIN;
    Search search(false, most, hi - lo);
    if (even_search(search, lo - pad, hi + pad, false)) return *search.result();
    if (auto r = search.result()) return *r;
    return AxisFit{lo - pad, hi + pad, -1, 0, {}};
}

}  // namespace tamso
