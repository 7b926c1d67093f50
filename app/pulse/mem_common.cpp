/*
 * Resolves a channel's driver, turns one reading into voltage, current and conductance, and writes
 * the pulse record. read_state is measure_state with a bias write and a wait in front, so a caller
 * whose channel already sits at the read bias uses measure_state directly.
 */
#include "pulse/mem_common.hpp"

#include <cmath>
#include <limits>

#include "core/num_text.hpp"
#include "framework/file_io.hpp"

namespace tamso {

std::shared_ptr<DriverVSMU> channel_driver(const ChannelDrivers& drivers, std::int64_t ch) {
    if (ch != 1 && ch != 2) throw ValueError("channel must be 1 or 2");
    // Channels count from 1 and the list from 0; the range check above keeps the index valid.
    const auto& d = drivers[static_cast<std::size_t>(ch - 1)];
    if (!d) throw ValueError("no instrument channel " + std::to_string(ch) + " (" + ch_name(static_cast<int>(ch)) + ") to drive");
    return d;
}

std::optional<double> get_required_opt_double(const Record& p, const std::string& key) {
    if (!p.is_object() || !p.contains(key)) throw ValueError("missing required parameter '" + key + "'");
    return get_opt_double(p, key);
}

StateReading measure_state(DriverVSMU& driver, double v_read) {
    const auto [v_mon, i] = driver.read_iv();
    // The conductance uses the requested v_read, not the measured v_mon: 1e-06 A at 0.1 V gives
    // 1e-05 S even if v_mon reads 0.099.
    return {v_mon, i, conductance(i, v_read)};
}

StateReading read_state(DriverVSMU& driver, double v_read, double settle_s,
                        const std::function<void(std::int64_t ms)>& sleeper) {
    // Checked before the write, so a refused time leaves the bias unchanged.
    check_time(settle_s, "settle_s");
    driver.set_voltage(v_read);
    if (settle_s > 0 && sleeper) sleeper(static_cast<std::int64_t>(std::nearbyint(settle_s * 1000)));
    return measure_state(driver, v_read);
}

std::optional<std::string> pulse_floor_warning(double width_s) {
    // A width of exactly 2 ms gives no warning.
    if (!(width_s < MIN_PULSE_WIDTH_S)) return std::nullopt;
    return "Pulse width " + fmt_g(width_s * 1000) + " ms is below the host-timing floor (~" +
           fmt_g(MIN_PULSE_WIDTH_S * 1000) +
           " ms); the actual pulse will be wider. For sub-ms pulses use a pulse generator.";
}

std::optional<std::string> save_pulse_record(const std::string& csv_path, const PulseReport* report,
                                             LogSink& log, const PulseCsvWriter& save_csv) {
    if (!report || report->steps.empty()) return std::nullopt;
    // Building the rows is inside the try too, so a failure there is logged like a failed write.
    try {
        const auto rows = report->rows();
        // The parameter save_csv hides the function of the same name, hence the tamso:: qualifier
        // below.
        if (save_csv) save_csv(csv_path, report->header(), rows);
        else tamso::save_csv(csv_path, report->header(), rows);
    } catch (const std::exception& e) {
        log.append(std::string("Pulse record save failed: ") + e.what(), "orange");
        return std::nullopt;
    }
    log.append("Saved: " + csv_path + "  (" + std::to_string(report->steps.size()) + " pulses)", "#080");
    return csv_path;
}

}  // namespace tamso
