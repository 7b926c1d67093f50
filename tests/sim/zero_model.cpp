/*
 * Sums offset, drift, warm-up and scatter into one current at the time the caller's clock gives,
 * whatever the voltages.
 */
#include "zero_model.hpp"

#include <cmath>
#include <random>

namespace tamso::sim {

namespace {

class ZeroCurrent : public DeviceModel {
public:
    ZeroCurrent(std::function<double()> now, ZeroProfile a, ZeroProfile b, unsigned seed)
        : now_(std::move(now)), p_{a, b}, rng_(seed) {}

    double current(int ch, double, double) override {
        const ZeroProfile& p = p_[ch == 2 ? 1 : 0];
        const double t = now_();
        // The clock counts seconds: offset 0.3 and slope 0.6 give 0.6 nA at t = 30.
        double na = p.offset_na + p.slope_na_per_min * t / 60.0;
        if (p.warmup_na != 0.0) na += p.warmup_na * std::exp(-t / p.warmup_tau_s);
        // Both channels draw from one generator, so a seed repeats the scatter only for the same
        // order of noisy readings.
        if (p.noise_na > 0.0) na += std::uniform_real_distribution<double>(-p.noise_na, p.noise_na)(rng_);
        return na * 1e-9;
    }

private:
    std::function<double()> now_;
    ZeroProfile p_[2];
    std::mt19937 rng_;  // the firmware thread calls one at a time
};

}  // namespace

std::shared_ptr<DeviceModel> make_zero_current(std::function<double()> now, ZeroProfile ch1,
                                               ZeroProfile ch2, unsigned seed) {
    return std::make_shared<ZeroCurrent>(std::move(now), ch1, ch2, seed);
}

}  // namespace tamso::sim
