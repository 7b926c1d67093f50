// The sweep set-point lists every voltage sweep steps through, and the I-V
// sweep engine: one channel forced through a list of voltages, read back at
// every point, repeated a number of times. Headless: no window code.
#pragma once

#include <array>
#include <cstddef>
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
// The same set-points one at a time, without the list: point k is, bit for
// bit, what build_sweep_voltages gives at k (the list is made from it). It
// holds a few numbers whatever the length, so a run can give a point's
// set-point back from the point's place instead of keeping it.
class SweepVoltages {
public:
    // No set-points.
    SweepVoltages() = default;
    // Refuses as build_sweep_voltages does.
    SweepVoltages(const std::string& sweep_type, double v_start, double v_stop, double v_step);

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    // Set-point k, for k below size() (not a number past the end).
    double operator[](std::size_t k) const;

private:
    // One evenly stepped leg from start to its end, both in it: grid points
    // start + j * step (rounded to 1 uV), the last of them the end.
    struct Leg {
        double start = 0.0, step = 0.0, end = 0.0;
        int direction = 1;
        std::size_t size = 0;
        double operator[](std::size_t j) const;
    };
    // A leg as the list takes it: from its point `from` on, or backwards.
    struct Piece {
        Leg leg;
        std::size_t from = 0;
        bool backwards = false;
        std::size_t size() const { return leg.size - from; }
    };
    static Leg _leg(double start, double stop, double step);

    std::array<Piece, 3> _pieces{};
    std::size_t _n_pieces = 0;
    std::size_t _size = 0;
    void _add(const Leg& leg, std::size_t from, bool backwards);
};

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
