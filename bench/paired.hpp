// How the benchmarks that compare two things judge them on a loaded
// machine: the two sides measured in pairs, one right after the other (A, B,
// then B, A in the next round, so that neither side always goes first), and
// the verdict given from the median of the pairs' own ratios, never from the
// quotient of two separate medians, which carries any change of the
// machine's load between the sides. Printed beside the median: the spread
// (the smallest and the largest ratio) and the interval the median lies in
// with about 95 % confidence, read from the sorted ratios themselves
// (no assumption about their spread). A target is met only when that whole
// interval is within it, not met only when the whole interval is past it;
// an interval across the target is undecided and counts as not met, and the
// benchmark asks for more pairs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bench_verdict.hpp"

namespace benchpair {

// The median of a sample, with its spread and the confidence interval of
// the median.
struct Spread {
    std::size_t n = 0;
    double median = 0, lo = 0, hi = 0;        // the median, the smallest and the largest value
    double ci_lo = 0, ci_hi = 0;              // the median lies within these with about 95 % confidence
    bool empty() const { return n == 0; }
};

// The k (counted from 1) for which the k-th smallest and the k-th largest
// of n values hold the median with the most confidence still at least 95 %
// (the binomial tail of a fair coin); 1 for samples too small to reach 95 %
// (the interval is then the whole range).
inline std::size_t median_rank(std::size_t n) {
    std::size_t best = 1;
    double tail = std::pow(0.5, static_cast<double>(n));  // P(X <= 0)
    double term = tail;
    for (std::size_t k = 1; 2 * k < n; ++k) {
        // P(X <= k) for X ~ Binomial(n, 1/2).
        term *= static_cast<double>(n - k + 1) / static_cast<double>(k);
        tail += term;
        if (1.0 - 2.0 * tail >= 0.95)
            best = k + 1;
        else
            break;
    }
    return best;
}

inline Spread spread_of(std::vector<double> v) {
    Spread s;
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.median = s.n % 2 ? v[s.n / 2] : 0.5 * (v[s.n / 2 - 1] + v[s.n / 2]);
    s.lo = v.front();
    s.hi = v.back();
    const std::size_t k = median_rank(s.n);
    s.ci_lo = v[k - 1];
    s.ci_hi = v[s.n - k];
    return s;
}

// Where a median stands against an upper bound.
enum class Standing { met, not_met, undecided };

inline Standing at_most(const Spread& s, double bound) {
    if (s.empty()) return Standing::not_met;
    if (s.ci_hi <= bound) return Standing::met;
    if (s.ci_lo > bound) return Standing::not_met;
    return Standing::undecided;
}

inline const char* said(Standing st) {
    return st == Standing::met ? "met" : st == Standing::not_met ? "not met" : "undecided (more pairs needed)";
}

// "1.02x (median of 9 pairs; range 0.97-1.08x, median within 0.99-1.05x)",
// with `format` the form of one value ("%.2fx", "%.1f B").
inline std::string text(const Spread& s, const char* format) {
    using benchverdict::fmt;
    if (s.empty()) return "no figure";
    const std::string v = fmt(format, s.median);
    return v + fmt(" (median of %zu pairs; range ", s.n) + fmt(format, s.lo) + " to " + fmt(format, s.hi) +
           ", median within " + fmt(format, s.ci_lo) + " to " + fmt(format, s.ci_hi) + ")";
}

// Adds the figure to `verdict` against "at most <bound>": the median with
// its spread, met only when the median's whole interval is within the bound.
inline void add_at_most(benchverdict::Verdict& verdict, const std::string& what, const Spread& s, double bound,
                        const char* format) {
    const Standing st = at_most(s, bound);
    std::string figure = what + " " + text(s, format);
    if (st == Standing::undecided) figure += " [undecided]";
    verdict.add(figure, "at most " + benchverdict::fmt(format, bound), st == Standing::met);
}

// Runs `rounds` pairs of the two measures and gives each pair's ratio a/b:
// in even rounds `a` then `b`, in odd rounds `b` then `a`. A measure gives a
// positive figure (seconds, seconds a point), or a negative one when its
// run failed, which drops that pair; `failed` (if given) counts them.
inline std::vector<double> ratios(int rounds, const std::function<double()>& a, const std::function<double()>& b,
                                  int* failed = nullptr) {
    std::vector<double> out;
    for (int r = 0; r < rounds; ++r) {
        double x, y;
        if (r % 2 == 0) {
            x = a();
            y = b();
        } else {
            y = b();
            x = a();
        }
        if (x > 0 && y > 0)
            out.push_back(x / y);
        else if (failed)
            ++*failed;
    }
    return out;
}

}  // namespace benchpair
