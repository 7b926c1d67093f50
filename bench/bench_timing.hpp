// What the timing benchmarks share: the 99th percentile of a sample, and the
// floor they compare against, the overshoot of one plain sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace benchtiming {

inline double p99(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(0.99 * (v.size() - 1) + 0.5));
    return v[k];
}

// Appends to `over` the overshoot of each of `samples` plain sleeps of
// `period_s`, in seconds.
inline void add_sleep_overshoots(double period_s, int samples, std::vector<double>& over) {
    for (int k = 0; k < samples; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(period_s));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        over.push_back(took - period_s);
    }
}

// The 99th-percentile overshoot of plain sleeps of `period_s`, in seconds.
inline double sleep_floor_p99(double period_s, int samples) {
    std::vector<double> over;
    over.reserve(static_cast<std::size_t>(samples));
    add_sleep_overshoots(period_s, samples, over);
    return p99(over);
}

}  // namespace benchtiming
