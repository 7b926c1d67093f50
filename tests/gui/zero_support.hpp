// Shared rig of the zero tests: an injected clock that only the worker's
// sleeps move (so a 360 s run takes a moment), the simulated instrument with
// a zero-current device driven by that clock, and what a zero worker
// signals as the GUI thread receives it.
#pragma once

#include <QtTest/QTest>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/window/zero_worker.hpp"
#include "sim_instrument.hpp"
#include "zero_model.hpp"

namespace tamso::testing {

// A zero that sits at offset_na, scatters by ± noise_na and drifts steadily.
inline sim::ZeroProfile zp(double offset_na = 0.3, double noise_na = 0.0, double slope_na_per_min = 0.0) {
    sim::ZeroProfile p;
    p.offset_na = offset_na;
    p.noise_na = noise_na;
    p.slope_na_per_min = slope_na_per_min;
    return p;
}

// Microseconds, so that a 50 ms step is exact.
class FakeTime {
public:
    FakeTime() {
        ZeroConvergeThread::set_time_source([this] { return now(); },
                                            [this](double ms) { advance_ms(ms); });
    }
    ~FakeTime() { ZeroConvergeThread::set_time_source({}, {}); }
    double now() const { return static_cast<double>(us_.load()) * 1e-6; }
    void advance_ms(double ms) { us_ += static_cast<std::int64_t>(ms * 1000.0); }
    std::function<double()> clock() const {
        return [this] { return now(); };
    }

private:
    std::atomic<std::int64_t> us_{1'000'000'000};
};

// What a zero worker signalled, in arrival order on the GUI thread.
struct ZeroReceived : QObject {
    std::vector<std::pair<int, int>> ticks;
    std::vector<ZeroSample> samples;
    std::vector<std::string> progress, failures;
    std::vector<ZeroResult> results;
    bool ended = false;

    void attach(ZeroConvergeThread& w) {
        connect(&w, &ZeroConvergeThread::tick, this, [this](int s, int i) { ticks.emplace_back(s, i); });
        connect(&w, &ZeroConvergeThread::sample, this, [this](const ZeroSample& s) { samples.push_back(s); });
        connect(&w, &ZeroConvergeThread::progress_log, this,
                [this](const QString& l) { progress.push_back(l.toStdString()); });
        connect(&w, &ZeroConvergeThread::failure_log, this,
                [this](const QString& l) { failures.push_back(l.toStdString()); });
        connect(&w, &ZeroConvergeThread::finished_result, this,
                [this](const ZeroResult& r) { results.push_back(r); });
        connect(&w, &QThread::finished, this, [this] { ended = true; });
    }
};

}  // namespace tamso::testing
