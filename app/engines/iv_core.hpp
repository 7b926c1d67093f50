// The sweep set-point lists every voltage sweep steps through, and the I-V
// sweep engine: one channel forced through a list of voltages, read back at
// every point, repeated a number of times. Headless: no window code.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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

namespace detail {
// The same through the decimal text, for every value (round6 takes it
// outside the range where its arithmetic is exact).
double round6_text(double v);
// Rounds to 6 decimal places on the exact binary value, ties to even: the
// double nearest to that decimal value. Here, as a long sweep's set-points
// are read at every redraw.
inline double round6(double v) {
    // Within these bounds v * 1e6 is a normal number below 2^52, so its
    // rounding error is exactly representable and every integer and half
    // integer near it is a double. Anything else takes the text.
    const double a = std::fabs(v);
    if (!(a >= 0x1p-30 && a < 0x1p32)) return round6_text(v);
    // The exact product is p + err.
    const double p = v * 1e6;
    // The nearest integer to p, ties to even. p is the product rounded, so
    // the exact product lies on the same side of every half integer as p,
    // and only a p exactly halfway leaves the choice to err. Below 2^52,
    // adding 2^52 rounds p to a whole number as nearbyint does (ties to
    // even), without a call, and the sign goes back on a zero; err is found
    // only for a tie.
    const double big = std::copysign(0x1p52, p);
    double n = std::copysign((p + big) - big, p);
    const double frac = p - n;  // exact
    if (frac == 0.5 || frac == -0.5) {
        const double err = std::fma(v, 1e6, -p);
        if (frac == 0.5 && err > 0) n += 1;
        if (frac == -0.5 && err < 0) n -= 1;
    }
    // n below 2^53 is exact, and so is 1e6: one correctly rounded division.
    // A value that rounds to zero keeps its sign, as nearbyint keeps it.
    return n / 1e6;
}
// Grid point k of a leg from start in `direction` (+1 or -1): start + k
// steps, rounded to 1 uV.
inline double grid_point(double start, std::int64_t k, int direction, double step) {
    // k * direction is an exact integer; one multiplication, one addition.
    return round6(start + static_cast<double>(k * direction) * step);
}
}  // namespace detail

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
    // Set-point k, for k below size() (not a number past the end). Here, so
    // that what reads a long run's set-points pays no call for each.
    double operator[](std::size_t k) const {
        for (std::size_t p = 0; p < _n_pieces; ++p) {
            const Piece& piece = _pieces[p];
            const std::size_t n = piece.size();
            if (k < n) return piece.leg[piece.backwards ? piece.leg.size - 1 - k : piece.from + k];
            k -= n;
        }
        return std::numeric_limits<double>::quiet_NaN();
    }

private:
    // One evenly stepped leg from start to its end, both in it: grid points
    // start + j * step (rounded to 1 uV), the last of them the end.
    struct Leg {
        double start = 0.0, step = 0.0, end = 0.0;
        int direction = 1;
        std::size_t size = 0;
        double operator[](std::size_t j) const {
            return j + 1 == size ? end : detail::grid_point(start, static_cast<std::int64_t>(j), direction, step);
        }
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
