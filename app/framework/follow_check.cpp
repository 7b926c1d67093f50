/*
 * Checks measured points in two ways: whether the output voltage came close enough to the
 * commanded one, and whether a channel takes in power. Free functions hold the numeric rules; the
 * two watch classes add memory per channel. A follow watch gathers misses through note(), and
 * warning() and summary() turn that state into text, so they have content only after a miss. A
 * power watch decides and words its line in one call. No watch resets itself, so its counts and
 * reported kinds last as long as the object.
 */
#include "framework/follow_check.hpp"

#include <algorithm>
#include <cmath>

#include "core/num_text.hpp"

namespace tamso {

double tolerance(double v_set) {
    // The floor is the first operand: a relative part that does not compare
    // (NaN) leaves the floor.
    const double rel = REL_FRACTION * std::fabs(v_set);
    // The relative part takes over above 2.5 V: 1 V set gives 0.02 V, so the floor of 0.05 V
    // holds, while 10 V set gives 0.2 V.
    return (rel > ABS_FLOOR_V) ? rel : ABS_FLOOR_V;
}

bool reached(double v_set, double v_mon) {
    return std::fabs(v_mon - v_set) <= tolerance(v_set);
}

// ---- FollowWatch ------------------------------------------------------------------

FollowWatch::FollowWatch(std::string label) : label(std::move(label)) {}

// Returning true for the first miss alone lets a caller emit warning() once while later misses
// still count.
bool FollowWatch::note(double v_set, double v_mon, std::optional<double> i_meas) {
    total += 1;
    if (reached(v_set, v_mon)) return false;
    const FollowPoint rec{v_set, v_mon, i_meas};
    n += 1;
    const bool firstly = !first.has_value();
    if (firstly) first = rec;
    // The strict comparison keeps the earlier point on a tie, and testing worst for a value first
    // guards the dereference.
    if (!worst || std::fabs(v_mon - v_set) > std::fabs(worst->v_mon - worst->v_set)) worst = rec;
    return firstly;
}

std::string FollowWatch::_fmt(const FollowPoint& rec) {
    std::string s = "set " + fmt_fixed(rec.v_set, 4, true) + " V, out " +
                    fmt_fixed(rec.v_mon, 4, true) + " V (" +
                    fmt_fixed(rec.v_mon - rec.v_set, 4, true) + " V off)";
    if (rec.i_meas) s += ", I = " + fmt_fixed(*rec.i_meas * 1000.0, 4, true) + " mA";
    return s;
}

std::string FollowWatch::warning() const {
    if (!first) return {};
    return "⚠ " + label + ": the output did not reach the commanded voltage — " + _fmt(*first) +
           ". Usually current compliance; the points from here are not at the bias they are "
           "plotted at.";
}

std::optional<std::string> FollowWatch::summary() const {
    // Past this check first and worst hold values, since note() fills both in the call that makes
    // n nonzero.
    if (clean()) return std::nullopt;
    // 3 misses in 40 points give 7.5.
    const double pct = total ? 100.0 * static_cast<double>(n) / static_cast<double>(total) : 0.0;
    return std::to_string(n) + " of " + std::to_string(total) + " points (" + fmt_fixed(pct, 1) +
           " %) did not reach the commanded voltage; first at " + _fmt(*first) + "; worst at " +
           _fmt(*worst);
}

std::string summarize(const std::vector<FollowWatch>& watches) {
    std::string out;
    for (const auto& w : watches) {
        const auto s = w.summary();
        if (!s) continue;
        if (!out.empty()) out += "; ";
        out += w.label + ": " + *s;
    }
    // An empty list of watches gives this sentence too.
    if (out.empty()) return "all points reached their commanded voltage";
    return out;
}

// ---- Power direction -----------------------------------------------------------------

bool absorbing(double v_mon, std::optional<double> i_meas) {
    if (!i_meas) return false;
    const double i = *i_meas;
    // A magnitude exactly at a threshold is judged; NaN never compares.
    if (!(std::fabs(i) >= POWER_I_MIN_A) || !(std::fabs(v_mon) >= POWER_V_MIN_V)) return false;
    // +5 V with -2 mA gives -0.01 W, so the channel absorbs.
    return v_mon * i < 0;
}

std::optional<std::pair<std::string, double>> explained_by(double v_mon, double i_meas,
                                                           const Potentials& others) {
    Potentials candidates = others;
    auto lo = std::find_if(candidates.begin(), candidates.end(),
                           [](const auto& c) { return c.first == "LO"; });
    // An "LO" entry from the caller keeps its place but has its value replaced, even an unknown
    // one.
    if (lo != candidates.end())
        lo->second = LO_POTENTIAL_V;
    else
        candidates.emplace_back("LO", LO_POTENTIAL_V);
    // The first match wins, not the strongest: at 2 V and -1 mA, 5 V listed before 9 V is
    // returned, while exactly 2 V never matches.
    for (const auto& [label, p] : candidates) {
        if (!p) continue;
        // Current leaves a terminal only toward a lower potential and enters
        // only from a higher one.
        if ((i_meas < 0 && *p > v_mon) || (i_meas > 0 && *p < v_mon)) return std::make_pair(label, *p);
    }
    return std::nullopt;
}

PowerWatch::PowerWatch(std::string label) : label(std::move(label)) {}

std::optional<std::string> PowerWatch::observe(double v_set, double v_mon,
                                               std::optional<double> i_meas,
                                               const Potentials& others) {
    if (!absorbing(v_mon, i_meas)) return std::nullopt;
    // LO cannot match here: absorbing() passed only opposite signs, and 0 V is then on the wrong
    // side of v_mon. An "inter-channel" result therefore needs another terminal with a known
    // potential.
    const auto other = explained_by(v_mon, *i_meas, others);
    const std::string kind = other ? "inter-channel" : "external";
    // Only the kind is compared, so a later point explained by a different terminal stays silent.
    if (std::find(reported.begin(), reported.end(), kind) != reported.end()) return std::nullopt;
    reported.push_back(kind);
    const std::string where = "set " + fmt_fixed(v_set, 3, true) + " V, out " +
                              fmt_fixed(v_mon, 3, true) + " V, I = " +
                              fmt_fixed(*i_meas * 1000.0, 4, true) + " mA";
    if (other)
        return "ℹ " + label + ": absorbing power (" + where + ") while " + other->first +
               " sits at " + fmt_fixed(other->second, 3, true) +
               " V — current is flowing between channels (a gate/drain breakdown, or a device "
               "tied across both channels). Logged only; nothing was stopped.";
    return "ℹ " + label + ": absorbing power (" + where +
           ") and no Tamso terminal is at a potential that could drive it — another instrument "
           "may be forcing this node. Logged only; nothing was stopped. (This is the condition "
           "that destroyed K73-18-540.)";
}

}  // namespace tamso
