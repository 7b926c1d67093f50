/*
 * Turns driver calls into SCPI text sent through a shared TamsoSession, and turns the replies into
 * numbers, flags and small result structs. Setters check their numeric or mode arguments before
 * writing, so a refused value leaves the instrument as it was. Two pieces of state hang on the
 * session and are created on first use: the protection policy, fed by the compliance setters, and
 * the read settings, fed by the NPLC, autozero and mains-frequency calls. Readings ask the read
 * settings how long they should take and pass that time on with the query. Reply conversions throw
 * ValueError on bad text, while drift, rezero and the temperature burst report trouble in their
 * results.
 */
#include "driver/smu_driver.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/num_text.hpp"

namespace tamso {

namespace {

// Changes only the bytes a to z, so the result does not depend on the locale and other bytes pass
// through untouched.
std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The driver's "real" conversion of a reply.
double to_real(const std::string& text) {
    // Replies that are not numbers end here as an exception, so a getter never returns a made-up
    // value.
    if (auto v = parse_number(text)) return *v;
    throw ValueError("could not convert string to float: " + excerpt(text));
}

// The driver's "whole" conversion of a reply.
std::int64_t to_whole(const std::string& text) {
    if (auto v = parse_integer(text)) return *v;
    throw ValueError("invalid literal for int() with base 10: " + excerpt(text));
}

// The match is exact: "0", "ON" or "1" with a space beside it all read as false.
bool to_flag(const std::string& text) { return text == "1"; }

// Nothing that is not a finite number is ever sent to the instrument.
void require_finite(double v, const char* op, const char* arg) {
    if (!std::isfinite(v))
        throw ValueError(std::string(op) + ": " + arg + " must be a finite number, got " +
                         fmt_repr(v));
}

std::string on_off(bool on) { return on ? "ON" : "OFF"; }

std::mutex g_policy_m;  // guards the creation of what a session's drivers share

// The own time of a command that may take as long as its caller allows (a
// search, a long operation): its wait, less the margin its reply needs, so
// that the wait stays the caller's.
double up_to(std::optional<double> timeout) {
    // A missing, zero, negative or not-a-number timeout falls back to the default reply wait. If
    // the margin were 0.5 s, a timeout of 10 s would give 9.5 s, and one of 0.2 s would give 0
    // rather than a negative time.
    const double t = timeout && *timeout > 0 ? *timeout : detail::default_reply_s();
    return std::max(0.0, t - TamsoSession::OVERDUE_MARGIN_S);
}

// Atomic, so that a test can change the limit while another thread reads it, without a lock.
std::atomic<double> g_cal_stall_s{DriverVSMU::CAL_STALL_S};
// The share a process starts with: a simulated unit that answers at once
// names it for the programs a test starts, as SOONEST_SHARE_ENV.
double starting_soonest_share() {
    // The variable counts only when it parses as a number from 0 to 1, both ends included. "0"
    // removes the lower bound on reading times; "1.5" or plain text is ignored and the built-in
    // share applies.
    if (const char* env = std::getenv(detail::SOONEST_SHARE_ENV))
        if (auto v = parse_number(env); v && *v >= 0.0 && *v <= 1.0) return *v;
    return ReadSettings::FAST_UNIT_SHARE;
}
// The environment is read once here, during static initialisation, and again whenever
// set_soonest_share is called without a value.
std::atomic<double> g_soonest_share{starting_soonest_share()};

}  // namespace

namespace detail {

double cal_stall_s() { return g_cal_stall_s.load(); }

void set_cal_stall_s(std::optional<double> seconds) {
    g_cal_stall_s.store(seconds ? *seconds : DriverVSMU::CAL_STALL_S);
}

double soonest_share() { return g_soonest_share.load(); }

void set_soonest_share(std::optional<double> share) {
    // Restoring goes through the environment again, so in a process started with the variable set
    // the restored share is that one, not FAST_UNIT_SHARE.
    g_soonest_share.store(share ? *share : starting_soonest_share());
}

}  // namespace detail

// ---- Amplifier-protection policy ---------------------------------------------------

bool OpaProtectionPolicy::wants_armed() const {
    // Arming is wanted as long as no known limit exceeds limit_a. A channel whose limit is unknown
    // does not count against it: with limit_a at 0.02, limits of 0.01 and none give true, and 0.01
    // and 0.05 give false. The negated comparison makes a not-a-number limit count as too high.
    for (const auto& [ch, v] : cc) {
        (void)ch;
        if (v && !(*v <= limit_a)) return false;
    }
    return true;
}

// Sends the protection command only when the wanted state differs from the last one sent, so
// repeated compliance changes on one side of the limit cause no traffic. An empty `armed` means
// nothing is known to have been sent, and the command then always goes out.
void OpaProtectionPolicy::refresh(TamsoSession& sess) {
    if (!enabled) return;
    bool want = wants_armed();
    if (armed && *armed == want) return;
    sess.write(":SYST:OPA:PROT " + on_off(want));
    // Recorded only after the write returns: if the write throws, the old state stays and the next
    // refresh tries again. The listener, too, hears only of states that were sent.
    armed = want;
    if (listener) {
        // The listener gets its own copy of the limits, so what it does with the map cannot alter
        // the policy.
        std::map<int, std::optional<double>> copy = cc;
        listener(want, std::move(copy));
    }
}

// ---- ReadSettings ---------------------------------------------------------------

ReadSettings::Time ReadSettings::reading_time(int ch) const {
    // The three settings are read under one lock, so both times come from the same set of values.
    std::lock_guard<std::mutex> g(m_);
    // Channel 1 is entry 0 and channel 2 entry 1; any other number is treated as a channel with
    // unknown NPLC instead of reading outside the array.
    const std::optional<double> nplc = ch >= 1 && ch <= 2 ? nplc_[static_cast<std::size_t>(ch - 1)] : std::nullopt;
    Time t;
    // The two calls fill unknown settings in opposite directions: 50 Hz with autozero on here, to
    // give the longer time, 60 Hz with autozero off below, to give the shorter. Swapping the
    // defaults could make a wait too short or reject a real answer as too early.
    t.s = tamso::reading_time_s(nplc.value_or(1.0), line_hz_.value_or(50), autozero_.value_or(true));
    t.soonest_s = nplc ? detail::soonest_share() *
                             tamso::reading_time_s(*nplc, line_hz_.value_or(60), autozero_.value_or(false))
                       : 0.0;
    return t;
}

void ReadSettings::note_nplc(int ch, double nplc) {
    // Bad input is dropped silently and the earlier value kept, since this only records what was
    // sent; refusing values is the setters' work.
    if (ch < 1 || ch > 2 || !std::isfinite(nplc)) return;
    std::lock_guard<std::mutex> g(m_);
    nplc_[static_cast<std::size_t>(ch - 1)] = nplc;
}

void ReadSettings::note_autozero(bool on) {
    std::lock_guard<std::mutex> g(m_);
    autozero_ = on;
}

void ReadSettings::note_line_hz(int hz) {
    if (hz != 50 && hz != 60) return;
    std::lock_guard<std::mutex> g(m_);
    line_hz_ = hz;
}

// ---- Results ---------------------------------------------------------------------

Record VsenseResult::to_record() const {
    Record r = Record::object();
    // A missing value becomes null, so the record has the same keys whatever the search found.
    auto opt = [](const std::optional<double>& x) { return x ? Record(*x) : Record(nullptr); };
    r["v"] = opt(v);
    r["i"] = opt(i);
    r["r_fit"] = opt(r_fit);
    r["iterations"] = iterations;
    r["ms"] = ms;
    r["status"] = status;
    return r;
}

// ---- DriverVSMU ------------------------------------------------------------------

DriverVSMU::DriverVSMU(std::shared_ptr<TamsoSession> session, int channel)
    : sess_(std::move(session)), ch_(channel) {
    // Both checks run before any command can be sent. The other methods rely on them: they use the
    // session without testing it and build command names from a channel that is 1 or 2.
    if (channel != 1 && channel != 2) throw ValueError("channel must be 1 or 2");
    if (!sess_) throw ValueError("a channel driver needs an open session");
}

namespace {
std::string n_of(int ch) { return std::to_string(ch); }
}  // namespace

void DriverVSMU::reset() { sess().write("*RST"); }
void DriverVSMU::cls() {
    sess().drop_held_errors();  // they were the firmware's queue, which *CLS empties
    sess().write("*CLS");
}
std::string DriverVSMU::get_idn() { return sess().query("*IDN?"); }
std::string DriverVSMU::get_last_error(std::optional<double> timeout) {
    if (auto held = sess().take_held_error()) return std::move(*held);
    return sess().query(":SYST:ERR?", timeout);
}
std::string DriverVSMU::opc(std::optional<double> timeout) {
    // The pending operation takes as long as its caller allows.
    return sess().query("*OPC?", timeout, up_to(timeout));
}

std::string DriverVSMU::dac_status() { return sess().query(":SYST:DAC:STAT?"); }
// Tests only the start of the reply, so text after "OK" is accepted, while "OK" further along is
// not.
bool DriverVSMU::dac_ok() { return dac_status().rfind("OK", 0) == 0; }
std::string DriverVSMU::dac_reconfigure(bool hard) {
    // Sent as a query although the command has no question mark, because the caller is given the
    // instrument's answer.
    return sess().query(std::string(":SYST:DAC:STAT ") + (hard ? "RESET" : "RECONF"));
}

void DriverVSMU::set_line_frequency(int hz) {
    if (hz != 50 && hz != 60)
        throw ValueError("line frequency must be 50 or 60, got " + std::to_string(hz));
    sess().write(":SYST:LFR " + std::to_string(hz));
    // Noted after the write, so a failed write leaves the reading-time model at the previous
    // frequency. The other setters that feed the model keep the same order.
    _read_settings().note_line_hz(hz);
}
std::int64_t DriverVSMU::get_line_frequency() {
    const std::int64_t hz = to_whole(sess().query(":SYST:LFR?"));
    // The answer also updates the reading-time model. A value other than 50 or 60 is still
    // returned to the caller but not recorded.
    if (hz == 50 || hz == 60) _read_settings().note_line_hz(static_cast<int>(hz));
    return hz;
}

void DriverVSMU::set_output_off_mode(const std::string& mode) {
    // Case is folded first, so "gnd" is accepted and sent as "GND".
    std::string m = ascii_upper(mode);
    if (m != "GND" && m != "OPEN")
        throw ValueError("output-off mode must be GND or OPEN, got " + excerpt(m));
    sess().write(":OUTP:SMOD " + m);
}
std::string DriverVSMU::get_output_off_mode() { return sess().query(":OUTP:SMOD?"); }
std::int64_t DriverVSMU::get_samples_per_cycle() { return to_whole(sess().query(":SYST:SAMP:CYCL?")); }

void DriverVSMU::set_autozero(bool enabled) {
    sess().write(":SYST:AZER:STAT " + on_off(enabled));
    _read_settings().note_autozero(enabled);
}
bool DriverVSMU::get_autozero() { return to_flag(sess().query(":SYST:AZER:STAT?")); }
void DriverVSMU::set_autozero_nplc(double nplc) {
    require_finite(nplc, "set_autozero_nplc", "nplc");
    sess().write(":SYST:AZER:NPLC " + fmt_g(nplc));
}
double DriverVSMU::get_autozero_nplc() { return to_real(sess().query(":SYST:AZER:NPLC?")); }
void DriverVSMU::set_cal_nplc(double nplc) {
    require_finite(nplc, "set_cal_nplc", "nplc");
    sess().write(":CAL:NPLC " + fmt_g(nplc));
}
std::string DriverVSMU::cal_status() { return sess().query(":CAL:STAT?"); }
std::string DriverVSMU::cal_data() {
    return sess().query(":CAL:DATA?", TamsoSession::LONG_OP_TIMEOUT_S, up_to(TamsoSession::LONG_OP_TIMEOUT_S));
}

void DriverVSMU::set_saturation_enabled(bool on) { sess().write(":SYST:SAT:STAT " + on_off(on)); }
bool DriverVSMU::get_saturation_enabled() { return to_flag(sess().query(":SYST:SAT:STAT?")); }
void DriverVSMU::set_saturation_limit(double n) {
    require_finite(n, "set_saturation_limit", "n");
    // The fraction is cut off toward zero, so 12.9 is sent as 12 and -0.5 as 0.
    double whole = std::trunc(n);
    // Beyond the 64-bit range the count has no integer text to send.
    if (!(whole > -9.2e18 && whole < 9.2e18))
        throw ValueError("set_saturation_limit: n must be a whole number within the 64-bit range, got " +
                         fmt_repr(n));
    sess().write(":SYST:SAT:LIMIT " + std::to_string(static_cast<std::int64_t>(whole)));
}
std::int64_t DriverVSMU::get_saturation_limit() { return to_whole(sess().query(":SYST:SAT:LIMIT?")); }
void DriverVSMU::set_opa_protection(bool on) { sess().write(":SYST:OPA:PROT " + on_off(on)); }
bool DriverVSMU::get_opa_protection() { return to_flag(sess().query(":SYST:OPA:PROT?")); }

void DriverVSMU::set_voltage(double v) {
    require_finite(v, "set_voltage", "v");
    sess().write(":SOUR" + n_of(ch_) + ":VOLT " + fmt_e6(v));
}
double DriverVSMU::get_voltage(std::optional<double> timeout) {
    return to_real(sess().query(":SOUR" + n_of(ch_) + ":VOLT?", timeout));
}

void DriverVSMU::set_current_compliance(double i_amps) {
    require_finite(i_amps, "set_current_compliance", "i_amps");
    sess().write(":SOUR" + n_of(ch_) + ":CURR " + fmt_e6(i_amps));
    OpaProtectionPolicy& pol = _opa_policy();
    // The symmetric limit replaces whatever was recorded for the channel, including a larger
    // negative side set earlier. The magnitude is kept, because the policy compares sizes and not
    // signs.
    pol.cc[ch_] = std::fabs(i_amps);
    pol.refresh(sess());
}
double DriverVSMU::get_current_compliance() {
    return to_real(sess().query(":SOUR" + n_of(ch_) + ":CURR?"));
}

void DriverVSMU::set_negative_compliance(double i_amps) {
    require_finite(i_amps, "set_negative_compliance", "i_amps");
    sess().write(":SOUR" + n_of(ch_) + ":CURR:NEG " + fmt_e6(i_amps));
    OpaProtectionPolicy& pol = _opa_policy();
    const double prev = pol.cc[ch_].value_or(0.0);
    // The policy judges the larger of the two sides. After a symmetric 0.01, a negative limit of
    // -0.05 records 0.05; a later -0.02 leaves 0.05 in place until set_current_compliance starts
    // the record afresh.
    pol.cc[ch_] = std::max(prev, std::fabs(i_amps));
    pol.refresh(sess());
}
double DriverVSMU::get_negative_compliance() {
    return to_real(sess().query(":SOUR" + n_of(ch_) + ":CURR:NEG?"));
}

void DriverVSMU::set_cc_offset(double volts) {
    require_finite(volts, "set_cc_offset", "volts");
    sess().write(":SOUR" + n_of(ch_) + ":CURR:OFFS " + fmt_e6(volts));
}
double DriverVSMU::get_cc_offset() {
    return to_real(sess().query(":SOUR" + n_of(ch_) + ":CURR:OFFS?"));
}

void DriverVSMU::output_on() { sess().write(":OUTP" + n_of(ch_) + " ON"); }
void DriverVSMU::output_off() { sess().write_off(":OUTP" + n_of(ch_) + " OFF"); }
bool DriverVSMU::is_output_on(std::optional<double> timeout) {
    return to_flag(sess().query(":OUTP" + n_of(ch_) + "?", timeout));
}

void DriverVSMU::set_current_sense_range(std::optional<double> range_a) {
    // No value selects auto range, and get_current_sense_range gives no value back for "AUTO", so
    // what the getter returns can be handed to this setter.
    if (!range_a) {
        sess().write(":SENS" + n_of(ch_) + ":CURR:RANG:AUTO ON");
        return;
    }
    require_finite(*range_a, "set_current_sense_range", "range_a");
    sess().write(":SENS" + n_of(ch_) + ":CURR:RANG " + fmt_e6(*range_a));
}
std::optional<double> DriverVSMU::get_current_sense_range() {
    std::string r = sess().query(":SENS" + n_of(ch_) + ":CURR:RANG?");
    if (r == "AUTO") return std::nullopt;
    return to_real(r);
}

void DriverVSMU::set_nplc(double nplc) {
    require_finite(nplc, "set_nplc", "nplc");
    sess().write(":SENS" + n_of(ch_) + ":CURR:NPLC " + fmt_g(nplc));
    _read_settings().note_nplc(ch_, nplc);
}
double DriverVSMU::get_nplc() { return to_real(sess().query(":SENS" + n_of(ch_) + ":CURR:NPLC?")); }

std::string DriverVSMU::_reading_query(const std::string& cmd, std::optional<double> timeout) {
    // A reading takes its integration time: its wait is never shorter, a
    // stop waits that long for it, and nothing much sooner is its answer.
    const ReadSettings::Time t = _read_settings().reading_time(ch_);
    return sess().query(cmd, timeout, t.s, t.soonest_s);
}

double DriverVSMU::measure_current() { return to_real(_reading_query(":MEAS" + n_of(ch_) + ":CURR?", std::nullopt)); }
double DriverVSMU::measure_voltage() { return to_real(_reading_query(":MEAS" + n_of(ch_) + ":VOLT?", std::nullopt)); }

bool DriverVSMU::opa_faulted() { return to_flag(sess().query(":SYST:OPA" + n_of(ch_) + ":STAT?")); }
bool DriverVSMU::opa_enabled() { return to_flag(sess().query(":SYST:OPA" + n_of(ch_) + ":ENAB?")); }

void DriverVSMU::set_compliance_mode(const std::string& mode) {
    std::string m = ascii_upper(mode);
    if (m != "HW" && m != "SOFT")
        throw ValueError("compliance mode must be HW or SOFT, got " + excerpt(m));
    sess().write(":SOUR" + n_of(ch_) + ":CURR:MODE " + m);
}
std::string DriverVSMU::get_compliance_mode() { return sess().query(":SOUR" + n_of(ch_) + ":CURR:MODE?"); }
std::int64_t DriverVSMU::compliance_state() { return to_whole(sess().query(":STAT:COMP" + n_of(ch_) + "?")); }

std::optional<double> DriverVSMU::ceiling_volts() {
    std::string r = sess().query(":SOUR" + n_of(ch_) + ":VOLT:CEIL?");
    // The reply is trimmed and upper-cased before the comparison, so " none" also means that there
    // is no ceiling; other text must be a number.
    if (ascii_upper(strip_ws(r)) == "NONE") return std::nullopt;
    return to_real(r);
}

// ---- Compound operations ----------------------------------------------------------

std::pair<double, double> DriverVSMU::read_iv(std::optional<double> timeout) {
    std::string r = _reading_query(":READ" + n_of(ch_) + "?", timeout);
    std::vector<std::string> f = reply_fields(r);
    // Fields after the second are ignored. A shorter reply raises IndexError before either field
    // is converted.
    if (f.size() < 2) throw IndexError("list index out of range");
    return {to_real(f[0]), to_real(f[1])};
}

VsenseResult DriverVSMU::measure_vsense(double v_start, double v_lo, double v_hi,
                                        std::optional<double> timeout) {
    require_finite(v_start, "measure_vsense", "v_start");
    require_finite(v_lo, "measure_vsense", "v_lo");
    require_finite(v_hi, "measure_vsense", "v_hi");
    const std::string head = ":MEAS" + n_of(ch_) + ":VSEN?";
    std::string r = sess().query(
        head + " " + fmt_e6(v_start) + "," + fmt_e6(v_lo) + "," + fmt_e6(v_hi), timeout,
        up_to(timeout));  // a search takes as long as it is allowed
    std::vector<std::string> f = reply_fields(r);
    // The count must be exactly six, because the fields are told apart by position alone.
    if (f.size() != 6) throw TamsoError(head + " answered '" + r + "'");
    auto reading = [](const std::string& text) -> std::optional<double> {
        double x = to_real(text);
        // The instrument marks a quantity it could not find with SCPI's not-a-number value, which
        // parses as an ordinary number. It is turned into no value here so that it cannot enter a
        // caller's arithmetic.
        if (is_scpi_nan(x)) return std::nullopt;
        return x;
    };
    VsenseResult out;
    out.v = reading(f[0]);
    out.i = reading(f[1]);
    out.r_fit = reading(f[2]);
    out.iterations = to_whole(f[3]);
    out.ms = to_whole(f[4]);
    out.status = ascii_upper(strip_ws(f[5]));
    return out;
}

std::optional<double> DriverVSMU::get_temperature(int n, std::optional<double> timeout,
                                                  const std::function<bool()>& stop) {
    // Zero or a negative n still takes one reading.
    const int count = std::max(1, n);
    double sum = 0.0;
    int got = 0;
    for (int k = 0; k < count; ++k) {
        // Asked outside the try block, so an exception thrown by `stop` reaches the caller, unlike
        // one from the query.
        if (k > 0 && stop && stop()) break;
        try {
            sum += to_real(sess().query(":SYST:TEMP?", timeout));
            ++got;
        } catch (...) {
            break;  // a missing temperature never fails the caller
        }
    }
    if (got == 0) return std::nullopt;
    // Divides by the readings that came, not by the number asked for: 40, 41 and 42 followed by a
    // failure give 123 / 3 = 41, even with n at 16.
    return sum / got;
}

std::string DriverVSMU::cal_full(std::function<void(const std::string&)> on_progress) {
    // Read once, so the limit applied and the one named in the error agree even if a test changes
    // it during the run.
    const double stall = detail::cal_stall_s();
    std::optional<std::string> reply = sess().query_with_progress(":CAL:FULL", "*OPC?", stall, on_progress);
    if (!reply) throw TimeoutError("cal_full: no progress for " + fmt_g(stall) + "s");
    return std::move(*reply);
}

// Fills exactly one member of the result: the applied value on success, otherwise a reason.
// "REZERO,OK,1.5" gives 1.5, "REZERO,FAIL,RATE" gives the reason "RATE", and a third field that is
// not a number gives "parse". A "REZERO" reply with fewer than three fields gives "FAIL", and any
// other first field gives "unknown".
RezeroResult DriverVSMU::rezero() {
    std::string r = strip_ws(sess().query(":CAL" + n_of(ch_) + ":REZERO", TamsoSession::LONG_OP_TIMEOUT_S,
                                          up_to(TamsoSession::LONG_OP_TIMEOUT_S)));
    std::vector<std::string> f = reply_fields(r);
    if (f[0] != "REZERO") return {std::nullopt, std::string("unknown")};
    if (f.size() >= 3 && f[1] != "FAIL") {
        if (auto v = parse_number(f[2])) return {*v, std::nullopt};
        return {std::nullopt, std::string("parse")};
    }
    if (f.size() >= 3) return {std::nullopt, f[2]};
    return {std::nullopt, std::string("FAIL")};
}

// No value covers both "NONE" and a reply that is too short or not numeric, so a caller cannot
// tell these apart.
std::optional<DriftResult> DriverVSMU::drift() {
    std::string r = strip_ws(sess().query(":CAL" + n_of(ch_) + ":DRIFT?"));
    if (r == "NONE") return std::nullopt;
    std::vector<std::string> f = reply_fields(r);
    if (f.size() < 2) return std::nullopt;
    auto na = parse_number(f[0]);
    auto age_ms = parse_number(f[1]);
    if (!na || !age_ms) return std::nullopt;
    // The age arrives in milliseconds and is returned in seconds: "1.5,2500" gives 1.5, 2.5 s and,
    // as the third field is absent, the guard "OK".
    return DriftResult{*na, *age_ms / 1000.0, f.size() >= 3 ? f[2] : std::string("OK")};
}

OpaProtectionPolicy& DriverVSMU::_opa_policy() {
    // The lock keeps two channel drivers on one session from each creating a policy, which would
    // split the record of limits. The session's slot owns the object, so the reference must not
    // outlive the session.
    std::lock_guard<std::mutex> g(g_policy_m);
    auto& slot = sess().protection_slot();
    if (!slot) slot = std::make_shared<OpaProtectionPolicy>();
    return *slot;
}

ReadSettings& DriverVSMU::_read_settings() const {
    // Covers only the creation of the shared object; its fields have a mutex of their own.
    std::lock_guard<std::mutex> g(g_policy_m);
    auto& slot = sess_->read_settings_slot();
    if (!slot) slot = std::make_shared<ReadSettings>();
    return *slot;
}

OpaProtectionPolicy& DriverVSMU::enable_opa_protection_policy(double limit_a,
                                                              OpaProtectionPolicy::Listener listener) {
    OpaProtectionPolicy& pol = _opa_policy();
    pol.limit_a = limit_a;
    pol.listener = std::move(listener);
    // Both channels are read whatever channel this driver serves, because one policy covers the
    // whole instrument. A reply that is not a number leaves that channel unknown, which does not
    // hold back arming.
    for (int c = 1; c <= 2; ++c) {
        std::string r = sess().query(":SOUR" + std::to_string(c) + ":CURR?");
        auto v = parse_number(r);
        pol.cc[c] = v ? std::optional<double>(std::fabs(*v)) : std::nullopt;
    }
    // Switched on only after both limits are in: a query that throws above does not turn on a
    // policy that was off.
    pol.enabled = true;
    // Forgetting the last state makes the refresh below send the command and call the listener,
    // even when the policy was already on in the same state.
    pol.armed.reset();
    pol.refresh(sess());
    return pol;
}

// ---- Limits, validators, names ---------------------------------------------------
void apply_compliance(DriverVSMU& driver, double compliance, std::optional<double> neg_compliance) {
    // Both limits are checked before the first goes out, so that a bad
    // negative side does not leave the symmetric limit changed alone.
    require_finite(compliance, "apply_compliance", "compliance");
    if (neg_compliance) require_finite(*neg_compliance, "apply_compliance", "neg_compliance");
    // The symmetric limit has to go first: it overwrites the policy's record for the channel, and
    // the negative side then raises it if larger. In the opposite order a larger negative limit
    // would drop out of the record.
    driver.set_current_compliance(compliance);
    if (neg_compliance) driver.set_negative_compliance(*neg_compliance);
}

}  // namespace tamso
