// The instrument's limits, the missing-reading test, the validators of
// the measurement settings and the channel names.
#pragma once

#include <optional>
#include <string>

#include "core/records.hpp"

namespace tamso {

// ---- Instrument limits -------------------------------------------------------
inline constexpr double V_OUT_MAX = 80.0;
inline constexpr double ICC_MAX = 0.025;
inline constexpr double ICC_MIN_RELIABLE = 0.001;
inline constexpr double SCPI_NAN_THRESHOLD = 1e36;
inline constexpr double OPA_PROT_CC_LIMIT_A = 0.005;
// The firmware's missing-reading value.
inline constexpr double SCPI_NAN = 9.91e37;

// ---- The time of one reading ------------------------------------------------------
// The firmware samples 400 times a mains cycle; one conversion averages
// nplc x 400 samples (at least MIN_CONVERSION_SAMPLES); a reading takes READS_WITH_AZ
// conversions and the multiplexer's settling with autozero on, READS_NO_AZ
// and a fixed overhead with it off.
inline constexpr int SAMPLES_PER_CYCLE = 400;
inline constexpr int MIN_CONVERSION_SAMPLES = 10;
inline constexpr int READS_WITH_AZ = 5;
inline constexpr int READS_NO_AZ = 3;
inline constexpr double MUX_SETTLE_S = 0.02;
inline constexpr double FIXED_NO_AZ_S = 0.0005;
// Samples averaged in one conversion: nplc x 400 to the nearest integer
// (half to even), at least MIN_CONVERSION_SAMPLES.
long long samples_for(double nplc);
// Predicted wall time of one reading, in seconds, at `line_hz` (50 or 60).
double reading_time_s(double nplc, int line_hz, bool autozero);

// ---- Missing readings, validators, names -------------------------------------------
bool is_scpi_nan(double v);
bool is_scpi_nan(std::optional<double> v);
bool is_scpi_nan(const Record& v);  // anything that is not a number counts as missing

std::optional<std::string> validate_nplc(double nplc, const std::string& label = "NPLC");
std::optional<std::string> validate_compliance(double i_amps, const std::string& label = "Compliance");

std::string ch_label(int ch);
std::string ch_name(int ch, const std::string& prefix = "Ch. ");
std::optional<std::string> ch_meta(std::optional<int> ch);

}  // namespace tamso
