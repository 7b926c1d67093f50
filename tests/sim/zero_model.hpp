// A device for zero runs: nothing conducts but each channel's own zero
// current, which follows a profile in time (a settled offset, a warm-up
// that still drifts, noise, or a device left conducting at 0 V). Time comes
// from a function the test passes, so a run whose clock and sleeps are
// injected drives the device on the same clock.
#pragma once

#include <functional>
#include <memory>

#include "sim_instrument.hpp"

namespace tamso::sim {

struct ZeroProfile {
    double offset_na = 0.3;          // where the zero ends up
    double slope_na_per_min = 0.0;   // a steady drift
    double warmup_na = 0.0;          // travel still to go at t = 0 ...
    double warmup_tau_s = 600.0;     // ... decaying with this time constant
    double noise_na = 0.0;           // uniform scatter of ± this much per reading
};

// Current into each channel at any voltage: the channel's zero at now().
std::shared_ptr<DeviceModel> make_zero_current(std::function<double()> now, ZeroProfile ch1,
                                               ZeroProfile ch2, unsigned seed = 1);

}  // namespace tamso::sim
