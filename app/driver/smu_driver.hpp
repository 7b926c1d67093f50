// The instrument driver: the one serial connection to the instrument
// (framing, reader thread, reply and progress queues, the session lock), the
// per-channel driver with one operation per instrument command, the compound
// readings, the amplifier-protection policy, the instrument limits,
// validators and channel names.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace tamso {

class SerialPort;
class DriverVSMU;
struct OpaProtectionPolicy;

// USB vendor id of the instrument's board.
inline constexpr int TAMSO_USB_VID = 0x16C0;

// ---- Instrument limits -------------------------------------------------------
inline constexpr double V_OUT_MAX = 80.0;
inline constexpr double ICC_MAX = 0.025;
inline constexpr double ICC_MIN_RELIABLE = 0.001;
inline constexpr double SCPI_NAN_THRESHOLD = 1e36;
inline constexpr double OPA_PROT_CC_LIMIT_A = 0.005;
// The firmware's missing-reading value.
inline constexpr double SCPI_NAN = 9.91e37;

namespace detail {

// Thread-safe unbounded first-in first-out queue of text lines.
class LineQueue {
public:
    bool empty() const;
    std::optional<std::string> try_get();                 // without waiting
    std::optional<std::string> get(double timeout_s);     // waits up to timeout_s
    void put(std::string line);
    std::size_t size() const;

private:
    std::optional<std::string> pop_locked();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> q_;
};

// The session lock: a plain, non-recursive mutex that can also tell whether
// any thread holds it at this moment, without taking it (the window's busy
// test).
class SessionLock {
public:
    void lock();
    void unlock();
    bool try_lock();
    bool locked() const { return held_.load(); }

private:
    std::mutex m_;
    std::atomic<bool> held_{false};
};

// How much the drain at open may take: it stops at whichever bound comes
// first, so that a device that never stops sending cannot hold the open.
struct DrainBounds {
    std::size_t max_bytes;
    double max_s;
    double pause_s = 0.02;  // between two passes
};

// Reads and discards what the port reports waiting, pass after pass, until
// a check finds nothing waiting or a bound is reached. Returns the number of
// bytes discarded (never more than max_bytes). Errors of the port pass on.
template <class Port>
std::size_t drain_pending(Port& port, const DrainBounds& b) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(b.max_s));
    std::size_t drained = 0;
    while (drained < b.max_bytes) {
        const std::size_t n = port.in_waiting();
        if (n == 0) break;
        drained += port.read(std::min(n, b.max_bytes - drained)).size();
        std::this_thread::sleep_for(std::chrono::duration<double>(b.pause_s));
        if (clock::now() >= until) break;
    }
    return drained;
}

// The one connection to the instrument. Opening drains whatever was waiting
// and starts the reader thread, which splits the input into lines: lines
// beginning with "#" go to the progress queue, all others to the reply queue.
// A query reads its own reply: while it waits, the querying thread reads the
// port itself (progress lines still go to their queue), so that a reply
// reaches the caller without passing through another thread. The reader
// thread stands aside while queries keep coming, and takes the port back
// once none has run for READER_QUIET_S.
class TamsoSession {
public:
    static constexpr double DEFAULT_TIMEOUT_S = 10.0;
    static constexpr double LONG_OP_TIMEOUT_S = 60.0;
    static constexpr double READER_POLL_TIMEOUT = 0.5;
    // How long after the last query the reader thread takes the port back.
    // Meanwhile each query's start routes the progress lines that came.
    static constexpr double READER_QUIET_S = 0.05;
    // Bounds on what a misbehaving device can make the session hold: the
    // drain at open, and the bytes of a line still without its line feed
    // (a longer one is dropped whole, up to its line feed).
    static constexpr DrainBounds OPEN_DRAIN{1024 * 1024, 2.0};
    static constexpr std::size_t PARTIAL_LINE_MAX = 64 * 1024;

    // Opens the port and starts the reader. PortError when it cannot be
    // opened (missing, busy, refused); no thread is then left running.
    explicit TamsoSession(const std::string& port, int baud = 4000000);
    // Closes (if not yet closed) and waits for the reader to end.
    ~TamsoSession();
    TamsoSession(const TamsoSession&) = delete;
    TamsoSession& operator=(const TamsoSession&) = delete;

    // Sends cmd and a line feed under the lock; reads nothing.
    void write(const std::string& cmd);
    // One transaction under the lock: drain stale replies, send, wait for one
    // reply line. A timeout of none or zero means DEFAULT_TIMEOUT_S.
    // TimeoutError "No response to: " + cmd on silence.
    std::string query(const std::string& cmd, std::optional<double> timeout = std::nullopt);
    // Whether the latest query ended without an answer (its time-out ran
    // out); a query that gets its reply clears it. The teardown of a run
    // uses it to keep its own queries short on an instrument gone silent.
    bool last_query_timed_out() const { return _last_timed_out.load(); }
    // The reply wait (s) the latest query was given.
    double last_query_wait_s() const { return _last_wait_s.load(); }
    // Error-queue entries read ahead of the run's own drain (to tell a safety
    // trip from a reading over its range) are handed back here: the next
    // reads of the queue through DriverVSMU::get_last_error answer them
    // first, oldest first, so that no entry is lost to the early look.
    void hold_errors(std::vector<std::string> entries);
    std::optional<std::string> take_held_error();
    void drop_held_errors();
    // Ends at once, with QueryInterrupted, every query begun before this
    // call that is still waiting for its reply (or for the session lock);
    // queries begun afterwards run as usual, so that the teardown that
    // follows a stop still turns the outputs off and asks whether they are.
    // For a stop from outside: safe in a signal handler; any thread.
    void interrupt() noexcept;
    // The oldest progress line (with its "#"), waiting up to timeout_s.
    std::optional<std::string> stream_get(double timeout_s = 0.1);
    // Sets the stop flag and closes the port; never throws; idempotent.
    void close();

    SessionLock& lock() { return lock_; }
    const std::string& port_name() const { return port_name_; }

private:
    friend class tamso::DriverVSMU;
    void _reader_loop();
    void _send_locked(const std::string& cmd);
    // Splits `n` newly read bytes of _rx_chunk into lines, added to those
    // already begun, and hands each non-empty line to `route`. Under _read_m.
    template <class Route>
    void _take_lines(std::size_t n, Route&& route);
    // Reads and sorts what the port already holds: progress lines to their
    // queue, replies dropped (they answer nothing sent after this point).
    // Under _read_m.
    void _drop_waiting_replies();

    std::string port_name_;
    std::unique_ptr<SerialPort> s;
    SessionLock lock_;
    LineQueue _resp_q;
    LineQueue _stream_q;
    // Whoever reads the port holds _read_m: the reader thread for each pass,
    // a query for its whole exchange. It guards the line being assembled.
    std::mutex _read_m;
    // Whether a query is under way, and when the latest one ended (steady
    // clock, ns): the reader stands aside until READER_QUIET_S after it.
    std::atomic<bool> _query_active{false};
    std::atomic<std::int64_t> _last_query_end_ns{0};
    // Where the reader stands aside; close() wakes it.
    std::mutex _park_m;
    std::condition_variable _park_cv;
    std::vector<char> _rx_chunk;
    std::string _rx_line;
    bool _rx_discarding = false;  // inside an over-long line, dropped up to its line feed
    std::atomic<bool> _stop_flag{false};
    std::atomic<bool> _last_timed_out{false};
    std::atomic<double> _last_wait_s{0.0};
    std::mutex _held_m;
    std::deque<std::string> _held_errors;
    std::thread _reader;
    std::shared_ptr<OpaProtectionPolicy> _opa_prot_policy;
};

}  // namespace detail

using detail::TamsoSession;

// Finds the instrument's port: the first listed port whose USB vendor id is
// TAMSO_USB_VID. Opens nothing.
std::optional<std::string> auto_detect_port();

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
    // `timeout` (none: the session's default).
    std::optional<double> get_temperature(int n = 16, std::optional<double> timeout = std::nullopt);
    // Holds the session lock for the whole exchange, so that no other query
    // can take the pending "*OPC?" answer: the callback runs under that lock
    // and must not call the session itself.
    std::string cal_full(std::function<void(const std::string&)> on_progress = {});
    RezeroResult rezero();
    std::optional<DriftResult> drift();

    // The session's protection policy.
    OpaProtectionPolicy& _opa_policy();
    OpaProtectionPolicy& enable_opa_protection_policy(double limit_a = OPA_PROT_CC_LIMIT_A,
                                                      OpaProtectionPolicy::Listener listener = {});

private:
    std::shared_ptr<TamsoSession> sess_;
    int ch_;
};

namespace detail {
// The stall limit that cal_full applies: DriverVSMU::CAL_STALL_S unless a
// test has set another with set_cal_stall_s (no value restores the constant).
double cal_stall_s();
void set_cal_stall_s(std::optional<double> seconds);
// The reply wait of a query given no wait of its own: DEFAULT_TIMEOUT_S
// unless a test has set another (no value restores the constant).
double default_reply_s();
void set_default_reply_s(std::optional<double> seconds);
}  // namespace detail

// Entry 0 is channel 1, entry 1 channel 2; an empty entry is an absent channel.
using ChannelDrivers = std::array<std::shared_ptr<DriverVSMU>, 2>;

// ---- Limits, validators, names -------------------------------------------------------
bool is_scpi_nan(double v);
bool is_scpi_nan(std::optional<double> v);
bool is_scpi_nan(const Record& v);  // anything that is not a number counts as missing

// Sends the symmetric limit, then the negative side when given. A limit that
// is not a finite number is refused (ValueError) before either is sent.
void apply_compliance(DriverVSMU& driver, double compliance,
                      std::optional<double> neg_compliance = std::nullopt);
std::optional<std::string> validate_nplc(double nplc, const std::string& label = "NPLC");
std::optional<std::string> validate_compliance(double i_amps, const std::string& label = "Compliance");

std::string ch_label(int ch);
std::string ch_name(int ch, const std::string& prefix = "Ch. ");
std::optional<std::string> ch_meta(std::optional<int> ch);

}  // namespace tamso
