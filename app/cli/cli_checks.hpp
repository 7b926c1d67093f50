// Parameter checks of the command line (and of the remote tool layer, which
// runs the same functions): before any port is opened, a value that the
// instrument would refuse or that leaves nothing to measure stops the
// command with one message; a legal value that costs the measurement
// something gives a warning text, which the caller prints and goes on.
//
// A check never ends the process itself: it raises CommandStop, which the
// command line prints alone (exit status 1) and the remote layer turns into
// its own refusal. The compliance validator's refusal (a ValueError) is let
// through unchanged, as the validator raised it.
//
// Values that are not finite (nan, inf from a flag) are refused wherever the
// quantity is sent to the instrument or used to count or time the run:
// every ordered comparison with a NaN is false, so the range tests alone
// would let them through.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace tamso {

// A command stopped with one message for the operator.
class CommandStop : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "CommandStop"; }
};

// Warnings with empty entries kept (one entry per validator call).
using WarningSlots = std::vector<std::string>;
// Warnings as the checks return them: no empty entries.
using Warnings = std::vector<std::string>;

// Drops the empty entries.
Warnings non_empty(const WarningSlots& slots);

// Stops with label + "=" + v + " V is outside the +/-80 V output range" when
// |v| exceeds V_OUT_MAX (exactly 80 passes) or v is not a number.
void _check_volts(const std::string& label, double v);

// Stops with label + "=" + v + " " + unit + " is not a finite number" when v
// is nan or infinite (unit may be empty).
void _check_finite(const std::string& label, double v, const std::string& unit);

// Compliance, NPLC and (when given) the negative compliance's magnitude:
// one slot each, in that order.
WarningSlots _check_sense(const RunParams& p);

// `channel` must be 1 or 2 ("channel must be 1 or 2, not " + the value in
// representation form); then _check_sense.
WarningSlots _check_common(const RunParams& p);

// True when v is the number 1 or 2 (1.0 counts; text and true/false never).
bool is_channel_value(const Record& v);

// The number of samples of a tick-grid run: round_half_even(duration/dt)+1,
// at least 1.
std::int64_t tick_point_count(double duration, double dt);

// iv: the set-points of one sweep and the warnings.
std::pair<std::vector<double>, Warnings> check_iv_params(const RunParams& p);
// it: the point count and the warnings.
std::pair<std::int64_t, Warnings> check_it_params(const RunParams& p);
// retention: the point count and the warnings.
std::pair<std::int64_t, Warnings> check_retention_params(const RunParams& p);

}  // namespace tamso

// ---- FET and pulsed runs ------------------------------------------------------------

namespace tamso {

// What the FET check plans: the set-points of one sweep of the swept axis,
// the stepped list as the parameters hold it, and the warnings.
struct FetPlan {
    std::vector<double> v_list;
    Record stepped;
    Warnings warnings;
};

// fet-output (swept "vds": vgs_list stepped) and fet-transfer (swept "vgs":
// vds_list stepped). Channels, NPLC, the four compliances, the stepped list
// and the swept axis; every refusal, the validators' included, is a
// CommandStop with the refusal's own message.
FetPlan check_fet_params(const RunParams& p, const std::string& swept);

// The checks every pulsed run shares: the sense settings (with `channel`,
// also the single measured channel), v_read and the `amps` keys within the
// output range, the `widths` keys and pulse_interval above 0, read_settle at
// least 0, a warning when pulse_interval is shorter than the widest pulse
// plus read_settle, and with three_terminal the gate channel, gate base,
// gate compliance and negative gate compliance. The validators' refusals
// become CommandStops with their own messages.
Warnings _check_mem_common(const RunParams& p, const std::vector<std::string>& widths,
                           const std::vector<std::string>& amps = {"v_set", "v_reset"},
                           bool channel = true);

// endurance: (pulse count, two per cycle; warnings).
std::pair<std::int64_t, Warnings> check_endurance_params(const RunParams& p);
// ltp: (pulse count of the whole train; warnings).
std::pair<std::int64_t, Warnings> check_ltp_params(const RunParams& p);
// sequence: (item count; warnings). Rewrites `role` so that its keys are the
// channel numbers in plain decimal ("1", "2"), however the file wrote them.
std::pair<std::int64_t, Warnings> check_sequence_params(RunParams& p);
// epsc: (delay count; warnings).
std::pair<std::int64_t, Warnings> check_epsc_params(const RunParams& p);

}  // namespace tamso
