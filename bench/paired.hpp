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
// an interval across the target is undecided and counts as not met.
//
// On a machine whose load comes and goes (a parallel build: compiles, then
// a link or two, then compiles again), two sides run one after the other
// see different loads, and one pair's ratio spreads over a factor of
// several. A benchmark whose two sides can run side by side without
// sharing what they measure (each with its own simulated instrument) takes
// them at once instead (`Turns::at_once`): both start together and see the
// same moment of the machine.
//
// Under load one pair's ratio spreads widely, so a fixed count of pairs lets
// the interval land across the target in one run and beside it in the next.
// `until_decided` therefore keeps adding pairs until the interval clears the
// target on one side, or a bound of pairs or of seconds is reached; the
// verdict then says why it is what it is (decided after how many pairs, or
// still across the target at the bound). Each benchmark also says what it
// judges: wall time where the goal is the pace the user waits on, CPU time
// where the goal is what the work costs and the load only stretches the wall
// time (a preempted thread's wall time counts time it did not run).
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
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

// Why the median stands where it does against "at most `bound`": which end
// of its interval lies on which side of the bound.
inline std::string why(const Spread& s, double bound, const char* format) {
    using benchverdict::fmt;
    if (s.empty()) return "no pair was measured";
    const std::string in = fmt(format, s.ci_lo) + " to " + fmt(format, s.ci_hi);
    const std::string b = fmt(format, bound);
    switch (at_most(s, bound)) {
        case Standing::met: return "the median's interval " + in + " lies wholly within " + b;
        case Standing::not_met: return "the median's interval " + in + " lies wholly past " + b;
        default: return "the median's interval " + in + " lies across " + b;
    }
}

inline const char* said(Standing st) {
    return st == Standing::met ? "met" : st == Standing::not_met ? "not met" : "undecided (counts as not met)";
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

// CPU seconds: of the calling thread, of this whole process, and of the
// children this process has waited for (all their threads).
inline double cpu_of(clockid_t clock) {
    struct timespec t {};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
inline double thread_cpu_s() { return cpu_of(CLOCK_THREAD_CPUTIME_ID); }
inline double process_cpu_s() { return cpu_of(CLOCK_PROCESS_CPUTIME_ID); }
inline double children_cpu_s() {
    struct rusage u {};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return s(u.ru_utime) + s(u.ru_stime);
}

// How many pairs a figure may take: at least `min_pairs` before it is
// judged, then more one at a time until the interval clears the target,
// up to `max_pairs` or until `max_s` seconds have gone (whichever first).
struct Budget {
    int min_pairs = 9;
    int max_pairs = 41;
    double max_s = 240;
};

// The budget with <prefix>_PAIRS, <prefix>_MAX_PAIRS and <prefix>_MAX_S
// from the environment where they are set.
inline Budget budget_from_env(const std::string& prefix, Budget b) {
    auto get = [&](const char* suffix) -> const char* { return std::getenv((prefix + suffix).c_str()); };
    if (const char* v = get("_PAIRS"); v && std::atoi(v) > 0) b.min_pairs = std::atoi(v);
    if (const char* v = get("_MAX_PAIRS"); v && std::atoi(v) > 0) b.max_pairs = std::atoi(v);
    if (const char* v = get("_MAX_S"); v && std::atof(v) > 0) b.max_s = std::atof(v);
    b.max_pairs = std::max(b.max_pairs, b.min_pairs);
    return b;
}

// Round `r` of a pair: `a` then `b` in an even round, `b` then `a` in an odd
// one. The ratio a/b, or none when either side's run failed (a figure not
// above zero).
inline std::optional<double> one_pair(int r, const std::function<double()>& a, const std::function<double()>& b) {
    double x, y;
    if (r % 2 == 0) {
        x = a();
        y = b();
    } else {
        y = b();
        x = a();
    }
    if (x > 0 && y > 0) return x / y;
    return std::nullopt;
}

// How a pair's two sides take their turns: one after the other (`a` first
// in even rounds, `b` first in odd ones), or at once (`a` on the calling
// thread, which may have to be the window's, `b` on a thread of its own,
// both let go together), or side by side (at once, each side on a thread of
// its own: where neither side has to be on the calling thread, neither
// starts where the other was made).
enum class Turns { in_turn, at_once, side_by_side };

// The turns a benchmark asks for, unless BENCH_TURNS says otherwise
// ("in_turn", "at_once" or "side_by_side"), to compare them on one machine.
inline Turns turns_or(Turns t) {
    if (const char* v = std::getenv("BENCH_TURNS")) {
        const std::string w(v);
        if (w == "in_turn") return Turns::in_turn;
        if (w == "at_once") return Turns::at_once;
        if (w == "side_by_side") return Turns::side_by_side;
    }
    return t;
}

// Both sides at once: each side's figure (-1 for a run that failed). A
// side that throws has its exception passed on once both are done.
inline std::pair<double, double> both_at_once(const std::function<double()>& a, const std::function<double()>& b,
                                              bool a_on_its_own_thread = false) {
    if (a_on_its_own_thread) {
        // Both on threads of their own; this one only waits.
        std::pair<double, double> out{-1, -1};
        std::exception_ptr failed;
        std::thread here([&] {
            try {
                out = both_at_once(a, b, false);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        here.join();
        if (failed) std::rethrow_exception(failed);
        return out;
    }
    std::latch go(2);
    double y = -1;
    std::exception_ptr b_failed;
    std::thread beside([&] {
        go.arrive_and_wait();
        try {
            y = b();
        } catch (...) {
            b_failed = std::current_exception();
        }
    });
    double x = -1;
    std::exception_ptr a_failed;
    go.arrive_and_wait();
    try {
        x = a();
    } catch (...) {
        a_failed = std::current_exception();
    }
    beside.join();
    if (a_failed) std::rethrow_exception(a_failed);
    if (b_failed) std::rethrow_exception(b_failed);
    return {x, y};
}

// One pair at once: the ratio of the two sides' figures, or none when a
// run failed.
inline std::optional<double> one_pair_at_once(const std::function<double()>& a, const std::function<double()>& b,
                                              bool a_on_its_own_thread = false) {
    const auto [x, y] = both_at_once(a, b, a_on_its_own_thread);
    if (x > 0 && y > 0) return x / y;
    return std::nullopt;
}

// The pairs' ratios and why no more pairs were taken.
struct Paired {
    std::vector<double> ratios;
    int failed = 0;        // pairs dropped because one side's run failed
    std::string stopped;   // "decided after 13 pairs", "at the bound of 41 pairs", ...
};

// Pairs of `a` and `b` (in turn as `ratios` takes them, or at once) until
// the median of their ratios is decided against "at most `bound`", or the
// budget is spent; `after_pair`, when given, is called once each pair is
// done (both sides). A failed pair counts against
// the bound of pairs, so that a run that keeps failing still ends.
inline Paired until_decided(double bound, const Budget& budget, const std::function<double()>& a,
                            const std::function<double()>& b, Turns turns = Turns::in_turn,
                            const std::function<void()>& after_pair = {}) {
    using benchverdict::fmt;
    Paired p;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0;; ++r) {
        const Turns t = turns_or(turns);
        if (const auto ratio = t == Turns::in_turn ? one_pair(r, a, b)
                                                   : one_pair_at_once(a, b, t == Turns::side_by_side))
            p.ratios.push_back(*ratio);
        else
            ++p.failed;
        if (after_pair) after_pair();
        const int taken = r + 1;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto n = static_cast<int>(p.ratios.size());
        if (n >= budget.min_pairs && at_most(spread_of(p.ratios), bound) != Standing::undecided) {
            p.stopped = fmt("decided after %d pairs", n);
            break;
        }
        if (taken >= budget.max_pairs) {
            p.stopped = fmt("at the bound of %d pairs", budget.max_pairs);
            break;
        }
        if (took >= budget.max_s && n >= budget.min_pairs) {
            p.stopped = fmt("at the bound of %.0f s", budget.max_s) + fmt(" after %d pairs", n);
            break;
        }
    }
    return p;
}

// add_at_most, with what was judged ("wall time", "CPU time") and why the
// verdict is what it is: how the pairs stopped and where the median's
// interval lies against the bound.
inline void add_judged(benchverdict::Verdict& verdict, const std::string& what, const Spread& s, double bound,
                       const char* format, const std::string& judged_on, const std::string& stopped) {
    const Standing st = at_most(s, bound);
    std::string figure = what + " on " + judged_on + " " + text(s, format);
    figure += std::string(" [") + said(st) + ": " + why(s, bound, format);
    if (!stopped.empty()) figure += "; " + stopped;
    figure += "]";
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
        if (const auto ratio = one_pair(r, a, b))
            out.push_back(*ratio);
        else if (failed)
            ++*failed;
    }
    return out;
}

}  // namespace benchpair
