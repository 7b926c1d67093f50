// The sweep set-point lists every voltage sweep steps through, and the I-V
// sweep engine: one channel forced through a list of voltages, read back at
// every point, repeated a number of times. Headless: no window code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"

namespace tamso {

// The most points one sweep list may hold. A list is built in memory before
// the run, so a step far too small for its span is refused up front instead
// of exhausting memory.
inline constexpr std::int64_t MAX_SWEEP_POINTS = 1000000;
// The most points one run (every sweep, every step of a family) may take:
// a larger total is refused before the first command.
inline constexpr std::int64_t MAX_RUN_POINTS = 1000000000000;

// The set-point list of one sweep ("single", "double" or "cycle"). Both ends
// are always in the list; a last grid point within 0.00305 V of the end is
// replaced by the end. Grid points are rounded to 6 decimals (1 uV).
// ValueError: "v_step must be positive" (tested first), a value that is not
// finite, "Cycle sweep requires v_stop > 0 and v_start < 0",
// "Unknown sweep_type: '...'", or a list of more than MAX_SWEEP_POINTS.
std::vector<double> build_sweep_voltages(const std::string& sweep_type, double v_start,
                                         double v_stop, double v_step);
// How many set-points build_sweep_voltages would give, counted without
// building the list, so that a caller can bound a sweep before anything is
// made. Refuses as build_sweep_voltages does, except that no count is too
// large here: a step tiny against its span gives its real (possibly huge or
// infinite) count.
double sweep_point_count(const std::string& sweep_type, double v_start, double v_stop, double v_step);

// One I-V measurement on the channel `channel` of `drivers`. Reads the keys
// channel, compliance, neg_compliance (optional), range (may be empty),
// nplc, autozero, sweep_type, v_start, v_stop, v_step, n_sweeps, wait_ms,
// settle_ms (default 0). Notes every point into `follow` (a new tracker when
// none is given) and returns that tracker. Never turns the output off.
std::shared_ptr<FollowTracker> run_iv_sweep(RunControlBase& ctl, const ChannelDrivers& drivers,
                                            const RunParams& params, Reporter& rep,
                                            std::shared_ptr<FollowTracker> follow = nullptr);

namespace detail {

// One evenly stepped leg from start to stop inclusive (step expected
// positive and finite, the count already bounded).
std::vector<double> _linspace_with_endpoint(double start, double stop, double step);

// Rounds to 6 decimal places on the exact binary value, ties to even: the
// double nearest to that decimal value.
double round6(double v);
// The same through the decimal text, for every value (round6 takes it
// outside the range where its arithmetic is exact).
double round6_text(double v);

// Parameter readers shared by the engines. Each throws ValueError naming the
// key: missing key, wrong type, or a value that is not finite.
double req_finite(const Record& p, const std::string& key);
double opt_finite(const Record& p, const std::string& key, double fallback);
// The key is required but its value may be empty (null): no value then.
std::optional<double> req_nullable(const Record& p, const std::string& key);
// Absent or empty both give no value.
std::optional<double> opt_nullable(const Record& p, const std::string& key);
// Every entry finite.
std::vector<double> req_finite_list(const Record& p, const std::string& key);
// The channel number under `key`, 1 or 2, whose driver is present.
int req_channel(const Record& p, const std::string& key, const ChannelDrivers& drivers);
// per_run * runs, refused (ValueError naming `what`) when it overflows or
// exceeds MAX_RUN_POINTS.
std::int64_t run_point_total(std::int64_t per_run, std::int64_t runs, const std::string& what);

}  // namespace detail

}  // namespace tamso
