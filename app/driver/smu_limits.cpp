/*
 * Predicts how long a reading takes, tells a missing reading from a real one, checks settings
 * before use and builds channel names. The functions share no state. A validator returns warning
 * text for a usable but doubtful value and no value when it has nothing to say; only the
 * compliance check throws.
 */
#include "driver/smu_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

long long samples_for(double nplc) {
    const double raw = nplc * SAMPLES_PER_CYCLE;
    if (!std::isfinite(raw)) return MIN_CONVERSION_SAMPLES;
    const double n = std::nearbyint(raw);  // the default rounding mode: half to even
    // The cast below is undefined past the range of long long, so huge counts are capped just
    // under 2^63 (about 9.22e18).
    if (n >= 9.2e18) return std::numeric_limits<long long>::max();
    // NPLC 0.01 gives 4 samples, raised here to 10.
    return std::max<long long>(static_cast<long long>(n), MIN_CONVERSION_SAMPLES);
}

// At NPLC 1 and 50 Hz a sample lasts 50 us: 5 x 400 samples plus settling give 0.12 s with
// autozero, 3 x 400 plus the overhead 0.0605 s without.
double reading_time_s(double nplc, int line_hz, bool autozero) {
    const double per_sample = 1.0 / (static_cast<double>(line_hz) * SAMPLES_PER_CYCLE);
    const long long n = samples_for(nplc);
    if (autozero) return static_cast<double>(READS_WITH_AZ * n) * per_sample + MUX_SETTLE_S;
    return static_cast<double>(READS_NO_AZ * n) * per_sample + FIXED_NO_AZ_S;
}

// The magnitude is compared, so infinities and large negative values count as missing too.
bool is_scpi_nan(double v) { return std::isnan(v) || std::fabs(v) > SCPI_NAN_THRESHOLD; }

bool is_scpi_nan(std::optional<double> v) { return !v || is_scpi_nan(*v); }

bool is_scpi_nan(const Record& v) {
    if (!v.is_number()) return true;
    return is_scpi_nan(v.get<double>());
}

std::optional<std::string> validate_nplc(double nplc, const std::string& label) {
    const double nearest = std::nearbyint(nplc);  // ties to even in the default rounding mode
    if (nplc >= 1.0 && std::fabs(nplc - nearest) > 1e-06) {
        const double frac = std::fabs(nplc - nearest);
        // The distance to the nearest integer never exceeds 0.5, so 2.47 gets this note and 2.3
        // does not.
        const std::string worst = std::fabs(frac - 0.5) < 0.05 ? " (x.5 is the worst case)" : "";
        return label + "=" + fmt_g(nplc) +
               " is not a whole number of mains cycles, so it does not null the line frequency" +
               worst + ". Use " + fmt_g(nearest) + " or " + fmt_g(nearest + 1) + ".";
    }
    if (nplc < 1.0)
        return label + "=" + fmt_g(nplc) +
               " is a partial mains cycle: hum is not rejected and appears as a phase-dependent "
               "OFFSET, not as extra noise. Use NPLC 1 or more unless you are tracking a transient.";
    return std::nullopt;
}

// Both bounds are inclusive: 0.001 and 0.025 pass without a warning, 0.0005 returns one, and 0 or
// 0.03 throws.
std::optional<std::string> validate_compliance(double i_amps, const std::string& label) {
    if (i_amps <= 0) throw ValueError(label + "=" + fmt_g(i_amps) + " A must be > 0");
    if (i_amps > ICC_MAX)
        throw ValueError(label + "=" + fmt_g(i_amps) + " A exceeds max " + fmt_g(ICC_MAX) +
                         " A \u2014 firmware rejects it (E202) and keeps the previous value");
    if (i_amps < ICC_MIN_RELIABLE)
        return label + "=" + fmt_g(i_amps) + " A is below ~" + fmt_g(ICC_MIN_RELIABLE) +
               " A; on this board the 400\u03A9 effective shunt is noise-limited there, so the "
               "clamp may be inaccurate/unstable";
    return std::nullopt;
}

std::string ch_label(int ch) {
    if (ch == 1) return "A";
    if (ch == 2) return "B";
    return std::to_string(ch);
}

std::string ch_name(int ch, const std::string& prefix) { return prefix + ch_label(ch); }

// Channel 2 gives "Ch. B (channel 2)"; no channel gives no value.
std::optional<std::string> ch_meta(std::optional<int> ch) {
    if (!ch) return std::nullopt;
    return ch_name(*ch) + " (channel " + std::to_string(*ch) + ")";
}

}  // namespace tamso
