// The per-channel instrument driver: one operation per instrument command,
// the compound readings and the amplifier-protection policy. The session it
// speaks through, the instrument limits, validators and channel names have
// their own headers, included here.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"
#include "driver/smu_limits.hpp"
#include "driver/smu_session.hpp"

namespace tamso {

// ---- Amplifier-protection policy -----------------------------------------------
struct OpaProtectionPolicy {
    using Listener = std::function<void(bool armed, std::map<int, std::optional<double>> cc)>;

    explicit OpaProtectionPolicy(double limit_a = OPA_PROT_CC_LIMIT_A) : limit_a(limit_a) {}

    double limit_a;
    bool enabled = false;
    std::optional<bool> armed;
    std::map<int, std::optional<double>> cc{{1, std::nullopt}, {2, std::nullopt}};
    Listener listener;

    bool wants_armed() const;
    void refresh(TamsoSession& sess);
};

// ---- What the time of a reading follows -------------------------------------------
// The settings as the drivers of one session last sent them (or read the
// mains frequency back), shared by the session's two channel drivers: the
// session itself is given only the time.
struct ReadSettings {
    // A unit may answer this much sooner than the model's time.
    static constexpr double FAST_UNIT_SHARE = 0.8;
    struct Time {
        double s;          // the model's time of one reading; unknown settings count as slow
        double soonest_s;  // the soonest a reading can come, unknown settings counting as fast
    };
    // Unknown: NPLC 1 (the firmware's power-up), autozero on, 50 Hz for
    // the model's time. The soonest is FAST_UNIT_SHARE (or the share a test
    // set) of the model's time with autozero off and 60 Hz where those are
    // unknown, and 0 while the NPLC is unknown.
    Time reading_time(int ch) const;
    void note_nplc(int ch, double nplc);
    void note_autozero(bool on);
    void note_line_hz(int hz);

private:
    mutable std::mutex m_;
    std::array<std::optional<double>, 2> nplc_{};
    std::optional<bool> autozero_;
    std::optional<int> line_hz_;
};

// ---- Results of the compound readings ---------------------------------------------
struct VsenseResult {
    std::optional<double> v;      // node voltage at 0 A
    std::optional<double> i;      // residual current
    std::optional<double> r_fit;  // output resistance found
    std::int64_t iterations = 0;
    std::int64_t ms = 0;
    std::string status;           // "OK", "OPEN", "NONULL", "MAXIT", "OFF"
    Record to_record() const;     // the six keys in order
};

struct RezeroResult {
    std::optional<double> applied_na;
    std::optional<std::string> reason;  // "RATE", "ABS", "FAIL", "parse", "unknown"
};

struct DriftResult {
    double applied_na;
    double age_s;
    std::string guard;  // "OK", "RATE", "ABS"
};

// ---- One channel of the instrument ----------------------------------------------
class DriverVSMU {
public:
    static constexpr double CAL_STALL_S = 30.0;

    // ValueError "channel must be 1 or 2". Sends nothing.
    DriverVSMU(std::shared_ptr<TamsoSession> session, int channel);

    TamsoSession& sess() const { return *sess_; }
    const std::shared_ptr<TamsoSession>& session_ptr() const { return sess_; }
    int ch() const { return ch_; }

    // Instrument-wide commands.
    void reset();
    void cls();
    std::string get_idn();
    // Entries the session holds (hold_errors) come first, without a query.
    // A timeout of none: the session's default reply wait.
    std::string get_last_error(std::optional<double> timeout = std::nullopt);
    std::string opc(std::optional<double> timeout = std::nullopt);
    std::string dac_status();
    bool dac_ok();
    std::string dac_reconfigure(bool hard = false);
    void set_line_frequency(int hz);
    std::int64_t get_line_frequency();
    void set_output_off_mode(const std::string& mode);
    std::string get_output_off_mode();
    std::int64_t get_samples_per_cycle();
    void set_autozero(bool enabled);
    bool get_autozero();
    void set_autozero_nplc(double nplc);
    double get_autozero_nplc();
    void set_cal_nplc(double nplc);
    std::string cal_status();
    std::string cal_data();
    void set_saturation_enabled(bool on);
    bool get_saturation_enabled();
    void set_saturation_limit(double n);
    std::int64_t get_saturation_limit();
    void set_opa_protection(bool on);
    bool get_opa_protection();

    // Channel commands.
    void set_voltage(double v);
    // A timeout of none: the session's default reply wait.
    double get_voltage(std::optional<double> timeout = std::nullopt);
    void set_current_compliance(double i_amps);
    double get_current_compliance();
    void set_negative_compliance(double i_amps);
    double get_negative_compliance();
    void set_cc_offset(double volts);
    double get_cc_offset();
    void output_on();
    void output_off();
    // A timeout of none means the session's default.
    bool is_output_on(std::optional<double> timeout = std::nullopt);
    // No value: auto range.
    void set_current_sense_range(std::optional<double> range_a);
    std::optional<double> get_current_sense_range();
    void set_nplc(double nplc);
    double get_nplc();
    double measure_current();
    double measure_voltage();
    bool opa_faulted();
    bool opa_enabled();
    void set_compliance_mode(const std::string& mode);
    std::string get_compliance_mode();
    std::int64_t compliance_state();
    std::optional<double> ceiling_volts();

    // Compound operations.
    std::pair<double, double> read_iv(std::optional<double> timeout = std::nullopt);
    VsenseResult measure_vsense(double v_start, double v_lo, double v_hi,
                                std::optional<double> timeout = std::nullopt);
    // The mean of n readings; no value when none answered. Each query waits
    // `timeout` (none: the session's default). `stop`, when given, is asked
    // before each reading after the first: true ends the burst there.
    std::optional<double> get_temperature(int n = 16, std::optional<double> timeout = std::nullopt,
                                          const std::function<bool()>& stop = {});
    // Holds the session lock for the whole exchange, so that no other query
    // can take the pending "*OPC?" answer: the callback runs under that lock
    // and must not call the session itself. When no progress line comes for
    // CAL_STALL_S it fails, and the unit owes its "*OPC?" answer: the next
    // query waits for it or brings the line back in step.
    std::string cal_full(std::function<void(const std::string&)> on_progress = {});
    RezeroResult rezero();
    std::optional<DriftResult> drift();

    // The model's time of one reading of this channel at the settings sent.
    double reading_time_s() const { return _read_settings().reading_time(ch_).s; }

    // The session's protection policy.
    OpaProtectionPolicy& _opa_policy();
    OpaProtectionPolicy& enable_opa_protection_policy(double limit_a = OPA_PROT_CC_LIMIT_A,
                                                      OpaProtectionPolicy::Listener listener = {});

private:
    ReadSettings& _read_settings() const;
    // A query of a reading of this channel, with the time it takes.
    std::string _reading_query(const std::string& cmd, std::optional<double> timeout);
    std::shared_ptr<TamsoSession> sess_;
    int ch_;
};

namespace detail {
// The stall limit that cal_full applies: DriverVSMU::CAL_STALL_S unless a
// test has set another with set_cal_stall_s (no value restores the constant).
double cal_stall_s();
void set_cal_stall_s(std::optional<double> seconds);
// The share of the model's reading time before which no reading is taken as
// an answer: ReadSettings::FAST_UNIT_SHARE unless a test has set another (a
// simulated unit that answers at once sets 0; no value restores it).
// A process started with SOONEST_SHARE_ENV set to a number from 0 to 1
// starts with that share.
inline constexpr const char* SOONEST_SHARE_ENV = "TAMSO_SOONEST_SHARE";
double soonest_share();
void set_soonest_share(std::optional<double> share);
}  // namespace detail

// Entry 0 is channel 1, entry 1 channel 2; an empty entry is an absent channel.
using ChannelDrivers = std::array<std::shared_ptr<DriverVSMU>, 2>;

// Calls `f` once for each distinct session of `drivers` (any range of
// driver pointers; empty entries and drivers without a session skipped):
// two channels usually share one.
template <class Drivers, class F>
void for_each_session(const Drivers& drivers, F&& f) {
    std::vector<TamsoSession*> seen;
    for (const auto& d : drivers) {
        if (!d || !d->session_ptr()) continue;
        TamsoSession* s = d->session_ptr().get();
        if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
        seen.push_back(s);
        f(*s);
    }
}

// Sends the symmetric limit, then the negative side when given. A limit that
// is not a finite number is refused (ValueError) before either is sent.
void apply_compliance(DriverVSMU& driver, double compliance,
                      std::optional<double> neg_compliance = std::nullopt);

}  // namespace tamso
