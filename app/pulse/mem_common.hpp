// What every host-timed pulse measurement shares: reading the device state
// at a read bias, the warning for a pulse width below the host-timing floor,
// and the per-pulse record written beside a run's result files.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "pulse/pulse_core.hpp"

namespace tamso {

// The narrowest pulse the host can time: one voltage write's round trip.
inline constexpr double MIN_PULSE_WIDTH_S = 0.002;

// The driver of channel `ch` (1 or 2) of the list. ValueError "channel must
// be 1 or 2" for another number, and one naming the channel when its entry is
// empty.
std::shared_ptr<DriverVSMU> channel_driver(const ChannelDrivers& drivers, std::int64_t ch);

// A run parameter that must be present but may be empty (a sense range, where
// empty means auto range): none for an empty value; ValueError naming the key
// when it is missing or not a number.
std::optional<double> get_required_opt_double(const Record& p, const std::string& key);

// The device state at a read bias.
struct StateReading {
    double v_mon;  // V, as the driver returned it
    double i;      // A, as the driver returned it
    double g;      // S, i / v_read; not-a-number at zero bias
};

// Where the per-pulse record writer logs: a text and a colour ("#080",
// "orange"). The window's log panel implements it.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void append(const std::string& text, const std::string& color) = 0;
};

// The conductance of a reading: i / v_read (S), not a number at zero bias.
// Every pulse measurement's g is this of its current, so a kept reading can
// give its g back from its current.
inline double conductance(double i, double v_read) {
    return v_read != 0.0 ? i / v_read : std::numeric_limits<double>::quiet_NaN();
}

// One reading (read_iv) of a channel that already holds the read bias; no
// voltage write. Driver failures pass unchanged; the missing-reading value
// is returned as read.
StateReading measure_state(DriverVSMU& driver, double v_read);

// Sets the bias, waits settle_s (rounded to whole ms, half to even) through
// the sleeper when both are given and settle_s > 0, then measure_state.
// ValueError for a settle_s that is not a usable time.
StateReading read_state(DriverVSMU& driver, double v_read, double settle_s = 0.0,
                        const std::function<void(std::int64_t ms)>& sleeper = {});

// The warning for a width strictly below MIN_PULSE_WIDTH_S, else none.
std::optional<std::string> pulse_floor_warning(double width_s);

// The writer of the per-pulse record: path, header, rows (save_csv's form).
using PulseCsvWriter = std::function<void(const std::string& path, const std::vector<std::string>& header,
                                          const std::vector<std::vector<Record>>& rows)>;

// Writes the report's step rows under STEP_HEADER to csv_path and logs
// "Saved: <path>  (<n> pulses)" in "#080"; returns the path. No report or no
// rows: nothing written or logged, none returned. A failed write logs
// "Pulse record save failed: <reason>" in "orange" and returns none; it never
// raises. Without a writer, file_io's save_csv is used.
std::optional<std::string> save_pulse_record(const std::string& csv_path, const PulseReport* report,
                                             LogSink& log, const PulseCsvWriter& save_csv = {});

}  // namespace tamso
