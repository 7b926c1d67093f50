// The window's side of the instrument, apart from the widgets: the firmware
// version in the identification reply and the gates on it, the texts of the
// connect sequence, the port list for the connection box, one idle-poll
// reading of a channel, and the run readout's mapping of a point record onto
// the live panel's two channels. The main window calls these; they keep no
// state of their own.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/serial_port.hpp"
#include "driver/smu_driver.hpp"
#include "engines/vsense_core.hpp"

namespace tamso {

// ---- Firmware version and gates ----------------------------------------------------

using FwVersion = std::array<int, 3>;
inline constexpr FwVersion MIN_FW_VERSION{0, 2, 20};
inline constexpr FwVersion SHIPPING_FW_VERSION{0, 2, 51};
inline constexpr FwVersion OPA_PROT_LOOPSTATE_FW{0, 2, 47};
inline constexpr FwVersion SOFT_COMPLIANCE_FW{0, 2, 47};
inline constexpr bool OPA_PROT_AT_CONNECT = false;
inline constexpr FwVersion OPA_PROT_MIN_FW{0, 2, 35};
// A calibration this soon after power-on (s) is warned about.
inline constexpr int COLD_CAL_UPTIME_S = 900;
// The description of each output-off mode of the instrument.
extern const std::map<std::string, std::string> OFF_MODE_TEXT;

// The first "v<int>.<int>.<int>" anywhere in the identification text.
std::optional<FwVersion> _fw_version(const std::string& idn);
// Whether fw is present and at or above `need`.
bool at_least(const std::optional<FwVersion>& fw, const FwVersion& need);
// "0.2.51".
std::string fw_text(const FwVersion& v);

// The output-off mode's text in log lines; the mode itself when unknown.
std::string off_mode_text(const std::string& mode);

// The connect sequence's one version warning, or none.
std::optional<std::string> version_warning(const std::optional<FwVersion>& fw);
// "Mains: 50 Hz — 1 NPLC = 400 samples = 20.00 ms (paced)"; ValueError for 0 Hz.
std::string mains_line(std::int64_t hz, std::int64_t samples_per_cycle);
// The warm-up warning for a calibration run less than COLD_CAL_UPTIME_S
// after power-on, or none.
std::optional<std::string> cold_cal_warning(const std::string& cal_status);

// ---- Port list ------------------------------------------------------------------------

// The environment variable of extra port names (separated by ":"); each
// name that is an existing character device is listed after the ports the
// listing found. The port listing cannot see a pseudo-terminal.
inline constexpr char EXTRA_PORTS_ENV[] = "TAMSO_EXTRA_PORTS";

struct PortList {
    std::vector<std::string> names;  // the instrument's port first
    std::string log_line;
    bool empty_warning = false;      // "No serial ports found." (orange)
};
// The listing's device names in order, then the extra ports, with the
// detected instrument port (when listed) moved to the front.
PortList port_list(const std::vector<PortInfo>& listing, const std::optional<std::string>& detected);
std::vector<std::string> extra_ports();

// ---- Live readout ---------------------------------------------------------------------------

// The short wait of the idle poll's queries: a silent instrument must not
// hold the window for the session's full reply wait at every tick.
inline constexpr double LIVE_QUERY_TIMEOUT_S = 1.0;

// One channel as the live panel shows it: values (none: blank), the state
// text and its kind. A fixed state is an English key for tr, filled with
// `error` ("read failed ({error})"); a run's state (its tab title) is shown
// as it stands.
struct LiveChannel {
    std::optional<double> v_set, v_out, i_sense;
    std::string state;
    std::string kind;  // "ok", "off", "idle", "err"
    bool translate = true;
    std::string error;  // the failure's type name, for "{error}"
};

// The reply wait of every query the window's own thread makes once the
// instrument has let a query go unanswered, and of each idle-poll query
// then: a unit that stopped answering holds nobody longer than this.
inline constexpr double WINDOW_REPLY_S = 0.05;

// The reply waits of the idle poll while the instrument answers.
struct LivePollWaits {
    double query_s = LIVE_QUERY_TIMEOUT_S;  // set point, output state, temperature
    std::optional<double> read_s;           // the reading; none: the session's default
};

// One idle-poll reading of a channel. `timed_out` is set when a query went
// unanswered (the rest of the tick is then skipped). A failed port
// (PortError) passes on to the caller.
LiveChannel poll_channel(DriverVSMU& d, bool& timed_out, const LivePollWaits& waits = {});
// What a channel shows when the tick was cut short by a silent instrument.
LiveChannel silent_channel();

// One whole idle poll: both channels, then the temperature.
struct LivePollResult {
    std::array<std::optional<LiveChannel>, 2> channels;  // none: no driver for it
    std::optional<double> temp_c;                        // none: not read
    bool timed_out = false;                              // a query went unanswered
    bool stopped = false;                                // told to stop first: shows nothing
    std::optional<std::string> port_error;               // the port failed ("Type: message")
};
// `stop` is asked before each channel and before the temperature.
LivePollResult poll_instrument(const ChannelDrivers& drivers, const LivePollWaits& waits,
                               const std::function<bool()>& stop = {});

// Which of a run's values each channel shows, from the worker's parameters:
// one channel's own ("channel"), or a FET's drain and gate
// ("drain_channel", "gate_channel"). Worked out once a run, since a run asks
// at every point.
struct LiveRunLayout {
    enum class Shows { nothing, run, drain, gate };
    std::array<Shows, 2> shows{Shows::nothing, Shows::nothing};
};
LiveRunLayout live_run_layout(const Record& params);

// What each channel of the layout is called while the run goes on, with no
// values: `run_name` (the showing tab's title) for a channel's own run, with
// " — " and the role for a FET's, "not in this run" (for tr) otherwise.
std::array<LiveChannel, 2> live_run_states(const LiveRunLayout& layout, const std::string& run_name,
                                           const std::string& drain_role = "drain",
                                           const std::string& gate_role = "gate");

// One point's values for each channel of the layout (none where it shows nothing).
struct LiveValues {
    std::optional<double> v_set, v_out, i_sense;
};
std::array<LiveValues, 2> live_values(const LiveRunLayout& layout, const Record& pt);

// The run readout of one point: for each channel, what to show, from the
// worker's parameters and the point's keys; `run_name` is the showing tab's title.
std::array<LiveChannel, 2> live_from_point(const Record& params, const Record& pt, const std::string& run_name,
                                           const std::string& drain_role = "drain",
                                           const std::string& gate_role = "gate");

}  // namespace tamso
