// Output-follow and power-direction watches. A point is only at the bias it
// is plotted at when the monitored output voltage follows the commanded one;
// comparing the two voltages (not the current) also finds a channel that a
// second channel in compliance drags away from its bias. The power watch
// notes a channel that takes power in instead of delivering it, and whether
// another terminal of the instrument could push that current. Both watches
// only produce text; neither stops a run. The per-run front over all
// channels is FollowTracker (measure_core).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamso {

inline constexpr double ABS_FLOOR_V = 0.05;      // V, absolute floor of the follow tolerance
inline constexpr double REL_FRACTION = 0.02;     // of |v_set|, relative part of the tolerance
inline constexpr double POWER_I_MIN_A = 1e-06;   // A, smallest current judged for power direction
inline constexpr double POWER_V_MIN_V = 0.5;     // V, smallest |v_mon| judged for power direction
inline constexpr double LO_POTENTIAL_V = 0.0;    // V, the LO terminal, candidate "LO"

// One noted point: commanded voltage, monitored voltage, measured current.
struct FollowPoint {
    double v_set = 0.0;
    double v_mon = 0.0;
    std::optional<double> i_meas;
};

// Other terminals' potentials, in order: label -> volts (absent = unknown).
using Potentials = std::vector<std::pair<std::string, std::optional<double>>>;

// max(ABS_FLOOR_V, REL_FRACTION * |v_set|); a NaN relative part gives the floor.
double tolerance(double v_set);
// |v_mon - v_set| <= tolerance(v_set) on doubles as they come; NaN is a miss.
bool reached(double v_set, double v_mon);

// The output-follow state of one channel over one run.
class FollowWatch {
public:
    explicit FollowWatch(std::string label);

    std::string label;
    std::int64_t n = 0;      // points that missed
    std::int64_t total = 0;  // points noted
    std::optional<FollowPoint> first;
    std::optional<FollowPoint> worst;

    bool clean() const { return n == 0; }
    // Records one point; true only when this is the channel's first miss.
    bool note(double v_set, double v_mon, std::optional<double> i_meas = std::nullopt);
    // "set +10.0000 V, out +1.4870 V (-8.5130 V off), I = +17.6000 mA".
    static std::string _fmt(const FollowPoint& rec);
    // The line for the first miss (empty text before any miss).
    std::string warning() const;
    // The metadata entry; no value when the channel never missed.
    std::optional<std::string> summary() const;
};

// The metadata value over a run's watches, in the given order.
std::string summarize(const std::vector<FollowWatch>& watches);

// True when the channel takes power in (|I| >= 1 uA, |V| >= 0.5 V, V*I < 0).
bool absorbing(double v_mon, std::optional<double> i_meas);
// The first terminal (others in order, then "LO" at 0 V) whose potential
// could drive the current through a passive path; no value when none.
std::optional<std::pair<std::string, double>> explained_by(double v_mon, double i_meas,
                                                           const Potentials& others);

// The power-direction state of one channel over one run: each kind
// ("inter-channel", "external") is reported at most once.
class PowerWatch {
public:
    explicit PowerWatch(std::string label);

    std::string label;
    std::vector<std::string> reported;  // kinds already reported, in order

    // A log line the first time a kind is seen on this channel, else no value.
    std::optional<std::string> observe(double v_set, double v_mon, std::optional<double> i_meas,
                                       const Potentials& others);
};

}  // namespace tamso
