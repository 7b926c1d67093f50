#include "driver/smu_driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "core/num_text.hpp"
#include "core/thread_stack.hpp"
#include "driver/serial_port.hpp"

namespace tamso {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 16 * 1024;         // most bytes taken from the port at once

std::chrono::steady_clock::duration seconds_dur(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Decodes UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view in) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(in[j]);
            const unsigned l = k == 1 ? lo : 0x80u;
            const unsigned h = k == 1 ? hi : 0xBFu;
            if (b < l || b > h) {
                ok = false;
                break;
            }
            ++j;
        }
        if (ok)
            out.append(in.substr(i, static_cast<std::size_t>(len)));
        else
            out += kReplacement;
        i = j;
    }
    return out;
}

// Strips carriage returns, tabs and spaces (and nothing else) at both ends.
std::string_view strip_line(std::string_view s) {
    auto is_blank = [](char c) { return c == '\r' || c == '\t' || c == ' '; };
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(',', start);
        if (pos == std::string::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The driver's "real" conversion of a reply.
double to_real(const std::string& text) {
    if (auto v = parse_number(text)) return *v;
    throw ValueError("could not convert string to float: " + clipped(repr_string(text)));
}

// The driver's "whole" conversion of a reply.
std::int64_t to_whole(const std::string& text) {
    if (auto v = parse_integer(text)) return *v;
    throw ValueError("invalid literal for int() with base 10: " + clipped(repr_string(text)));
}

bool to_flag(const std::string& text) { return text == "1"; }

// Nothing that is not a finite number is ever sent to the instrument.
void require_finite(double v, const char* op, const char* arg) {
    if (!std::isfinite(v))
        throw ValueError(std::string(op) + ": " + arg + " must be a finite number, got " +
                         fmt_repr(v));
}

std::string on_off(bool on) { return on ? "ON" : "OFF"; }

std::mutex g_policy_m;  // guards the creation of a session's policy

std::atomic<double> g_cal_stall_s{DriverVSMU::CAL_STALL_S};

}  // namespace

namespace detail {

double cal_stall_s() { return g_cal_stall_s.load(); }

std::atomic<double> g_default_reply_s{TamsoSession::DEFAULT_TIMEOUT_S};
double default_reply_s() { return g_default_reply_s.load(); }
void set_default_reply_s(std::optional<double> seconds) {
    g_default_reply_s.store(seconds ? *seconds : TamsoSession::DEFAULT_TIMEOUT_S);
}

void set_cal_stall_s(std::optional<double> seconds) {
    g_cal_stall_s.store(seconds ? *seconds : DriverVSMU::CAL_STALL_S);
}

// ---- LineQueue ------------------------------------------------------------------

bool LineQueue::empty() const {
    std::lock_guard<std::mutex> g(m_);
    return q_.empty();
}

std::optional<std::string> LineQueue::pop_locked() {
    if (q_.empty()) return std::nullopt;
    std::string line = std::move(q_.front());
    q_.pop_front();
    return line;
}

std::optional<std::string> LineQueue::try_get() {
    std::lock_guard<std::mutex> g(m_);
    return pop_locked();
}

std::optional<std::string> LineQueue::get(double timeout_s) {
    std::unique_lock<std::mutex> g(m_);
    auto ready = [this] { return !q_.empty(); };
    if (std::isnan(timeout_s) || timeout_s <= 0) {
        // no wait
    } else if (std::isinf(timeout_s) || timeout_s > 1e9) {
        cv_.wait(g, ready);
    } else {
        cv_.wait_for(g, std::chrono::duration<double>(timeout_s), ready);
    }
    return pop_locked();
}

void LineQueue::put(std::string line) {
    {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(std::move(line));
    }
    cv_.notify_one();
}

std::size_t LineQueue::size() const {
    std::lock_guard<std::mutex> g(m_);
    return q_.size();
}

// ---- SessionLock ------------------------------------------------------------------

void SessionLock::lock() {
    m_.lock();
    held_.store(true);
}

void SessionLock::unlock() {
    held_.store(false);
    m_.unlock();
}

bool SessionLock::try_lock() {
    if (!m_.try_lock()) return false;
    held_.store(true);
    return true;
}

// ---- TamsoSession ------------------------------------------------------------------

TamsoSession::TamsoSession(const std::string& port, int baud) : port_name_(port) {
    s = std::make_unique<SerialPort>(port, baud, READER_POLL_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Whatever the device sent before the open is not an answer to anything.
    try {
        s->reset_input_buffer();
        s->reset_output_buffer();
        drain_pending(*s, OPEN_DRAIN);
    } catch (...) {
        // A failing reset or drain does not stop the open.
    }
    _stop_flag.store(false);
    _rx_chunk.resize(READ_CHUNK);
    try {
        _reader = std::thread([this] {
            const ThreadSignalStack signal_stack;  // so that a stack overflow still leaves a crash log
            _reader_loop();
        });
    } catch (...) {
        s->close();
        throw;
    }
}

TamsoSession::~TamsoSession() {
    close();
    if (_reader.joinable()) _reader.join();
}

template <class Route>
void TamsoSession::_take_lines(std::size_t n, Route&& route) {
    _rx_line.append(_rx_chunk.data(), n);
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = _rx_line.find('\n', start);
        if (lf == std::string::npos) break;
        std::string_view raw(_rx_line.data() + start, lf - start);
        start = lf + 1;
        if (_rx_discarding) {
            _rx_discarding = false;
            continue;
        }
        std::string line = decode_utf8_lossy(strip_line(raw));
        if (!line.empty()) route(std::move(line));
    }
    _rx_line.erase(0, start);
    if (_rx_line.size() > PARTIAL_LINE_MAX) {
        _rx_line.clear();
        _rx_discarding = true;
    }
}

void TamsoSession::_reader_loop() {
    const auto to_queues = [this](std::string line) {
        if (line[0] == '#')
            _stream_q.put(std::move(line));
        else
            _resp_q.put(std::move(line));
    };
    const auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds_dur(READER_QUIET_S));
    while (!_stop_flag.load()) {
        try {
            // While queries keep coming they read the port themselves: the
            // reader sleeps rather than wake at every reply, and the queries
            // never have to wake it.
            const auto until = Clock::time_point(std::chrono::nanoseconds(_last_query_end_ns.load())) + quiet;
            if (_query_active.load() || Clock::now() < until) {
                std::unique_lock<std::mutex> p(_park_m);
                _park_cv.wait_until(p, _query_active.load() ? Clock::now() + quiet : until,
                                    [this] { return _stop_flag.load(); });
                continue;
            }
            // Waits for the first byte under the read time-out without
            // taking it: a query may begin meanwhile, and its reply is its own.
            if (!s->wait_readable(READER_POLL_TIMEOUT)) continue;
            std::unique_lock<std::mutex> g(_read_m, std::try_to_lock);
            if (!g.owns_lock()) continue;  // a query took the port first
            // Everything already waiting, in one read.
            const std::size_t got = s->read_some(_rx_chunk.data(), _rx_chunk.size(), Clock::now());
            if (got > 0) _take_lines(got, to_queues);
        } catch (const PortError&) {
            return;  // the port vanished or was closed: end silently
        } catch (...) {
            // any other failure ends only this pass
        }
    }
}

void TamsoSession::_drop_waiting_replies() {
    while (_resp_q.try_get()) {
    }
    // What is waiting now, not what keeps coming: a device that never stops
    // sending must not hold the query here.
    for (std::size_t taken = 0; taken < OPEN_DRAIN.max_bytes;) {
        const std::size_t got = s->read_some(_rx_chunk.data(), _rx_chunk.size(), Clock::now());
        _take_lines(got, [this](std::string line) {
            if (line[0] == '#') _stream_q.put(std::move(line));
        });
        if (got < _rx_chunk.size()) break;
        taken += got;
    }
}

void TamsoSession::_send_locked(const std::string& cmd) { s->write(cmd + "\n"); }

void TamsoSession::write(const std::string& cmd) {
    std::lock_guard<SessionLock> g(lock_);
    _send_locked(cmd);
}

std::string TamsoSession::query(const std::string& cmd, std::optional<double> timeout) {
    double t = (!timeout || *timeout == 0.0) ? detail::default_reply_s() : *timeout;
    _last_wait_s.store(t);
    // Taken before the wait for the lock: a stop ends a query queued behind
    // another one too.
    const std::uint64_t mark = s->interrupt_mark();
    bool interrupted = false;
    std::optional<std::string> reply;
    {
        std::lock_guard<SessionLock> g(lock_);
        _query_active.store(true);
        struct QueryEnd {
            TamsoSession& self;
            ~QueryEnd() {
                self._last_query_end_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  Clock::now().time_since_epoch())
                                                  .count());
                self._query_active.store(false);
            }
        } end{*this};
        std::lock_guard<std::mutex> r(_read_m);
        // A stop that came while this query waited for the lock ends it
        // before anything is sent.
        if (s->interrupt_mark() != mark) {
            interrupted = true;
        } else {
            // Nothing that arrived before the command answers it: neither what
            // the reader queued nor what is still waiting on the port.
            _drop_waiting_replies();
            _send_locked(cmd);
            const auto deadline = Clock::now() + seconds_dur(t);
            const auto route = [this, &reply](std::string line) {
                if (line[0] == '#')
                    _stream_q.put(std::move(line));
                else if (!reply)
                    reply = std::move(line);
                else
                    _resp_q.put(std::move(line));  // no answer to anything; the next query drops it
            };
            while (!reply) {
                // 0: the time passed, the port was closed or the query was interrupted.
                const std::size_t got = s->read_some(_rx_chunk.data(), _rx_chunk.size(), deadline, mark, interrupted);
                if (got == 0) break;
                _take_lines(got, route);
            }
        }
    }
    // An interrupted query counts as unanswered too: the teardown after the
    // stop keeps its own questions short.
    _last_timed_out.store(!reply);
    if (!reply && interrupted) throw QueryInterrupted("No response to: " + cmd + " (the wait was interrupted)");
    if (!reply) throw TimeoutError("No response to: " + cmd);
    return std::move(*reply);
}

void TamsoSession::hold_errors(std::vector<std::string> entries) {
    std::lock_guard<std::mutex> g(_held_m);
    for (auto& e : entries) _held_errors.push_back(std::move(e));
}

std::optional<std::string> TamsoSession::take_held_error() {
    std::lock_guard<std::mutex> g(_held_m);
    if (_held_errors.empty()) return std::nullopt;
    std::string e = std::move(_held_errors.front());
    _held_errors.pop_front();
    return e;
}

void TamsoSession::drop_held_errors() {
    std::lock_guard<std::mutex> g(_held_m);
    _held_errors.clear();
}

void TamsoSession::interrupt() noexcept {
    if (s) s->interrupt();
}

std::optional<std::string> TamsoSession::stream_get(double timeout_s) {
    return _stream_q.get(timeout_s);
}

void TamsoSession::close() {
    {
        // Under the reader's parking lock, so that a reader about to stand
        // aside sees the flag or gets the wake-up.
        std::lock_guard<std::mutex> p(_park_m);
        _stop_flag.store(true);
    }
    _park_cv.notify_all();
    try {
        if (s) s->close();
    } catch (...) {
    }
}

}  // namespace detail

std::optional<std::string> auto_detect_port() {
    for (const PortInfo& p : list_ports())
        if (p.vid && *p.vid == TAMSO_USB_VID) return p.device;
    return std::nullopt;
}

// ---- Amplifier-protection policy ---------------------------------------------------

bool OpaProtectionPolicy::wants_armed() const {
    for (const auto& [ch, v] : cc) {
        (void)ch;
        if (v && !(*v <= limit_a)) return false;
    }
    return true;
}

void OpaProtectionPolicy::refresh(TamsoSession& sess) {
    if (!enabled) return;
    bool want = wants_armed();
    if (armed && *armed == want) return;
    sess.write(":SYST:OPA:PROT " + on_off(want));
    armed = want;
    if (listener) {
        std::map<int, std::optional<double>> copy = cc;
        listener(want, std::move(copy));
    }
}

// ---- Results ---------------------------------------------------------------------

Record VsenseResult::to_record() const {
    Record r = Record::object();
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
std::string DriverVSMU::opc(std::optional<double> timeout) { return sess().query("*OPC?", timeout); }

std::string DriverVSMU::dac_status() { return sess().query(":SYST:DAC:STAT?"); }
bool DriverVSMU::dac_ok() { return dac_status().rfind("OK", 0) == 0; }
std::string DriverVSMU::dac_reconfigure(bool hard) {
    return sess().query(std::string(":SYST:DAC:STAT ") + (hard ? "RESET" : "RECONF"));
}

void DriverVSMU::set_line_frequency(int hz) {
    if (hz != 50 && hz != 60)
        throw ValueError("line frequency must be 50 or 60, got " + std::to_string(hz));
    sess().write(":SYST:LFR " + std::to_string(hz));
}
std::int64_t DriverVSMU::get_line_frequency() { return to_whole(sess().query(":SYST:LFR?")); }

void DriverVSMU::set_output_off_mode(const std::string& mode) {
    std::string m = ascii_upper(mode);
    if (m != "GND" && m != "OPEN")
        throw ValueError("output-off mode must be GND or OPEN, got " + clipped(repr_string(m)));
    sess().write(":OUTP:SMOD " + m);
}
std::string DriverVSMU::get_output_off_mode() { return sess().query(":OUTP:SMOD?"); }
std::int64_t DriverVSMU::get_samples_per_cycle() { return to_whole(sess().query(":SYST:SAMP:CYCL?")); }

void DriverVSMU::set_autozero(bool enabled) { sess().write(":SYST:AZER:STAT " + on_off(enabled)); }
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
    return sess().query(":CAL:DATA?", TamsoSession::LONG_OP_TIMEOUT_S);
}

void DriverVSMU::set_saturation_enabled(bool on) { sess().write(":SYST:SAT:STAT " + on_off(on)); }
bool DriverVSMU::get_saturation_enabled() { return to_flag(sess().query(":SYST:SAT:STAT?")); }
void DriverVSMU::set_saturation_limit(double n) {
    require_finite(n, "set_saturation_limit", "n");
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
void DriverVSMU::output_off() { sess().write(":OUTP" + n_of(ch_) + " OFF"); }
bool DriverVSMU::is_output_on(std::optional<double> timeout) {
    return to_flag(sess().query(":OUTP" + n_of(ch_) + "?", timeout));
}

void DriverVSMU::set_current_sense_range(std::optional<double> range_a) {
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
}
double DriverVSMU::get_nplc() { return to_real(sess().query(":SENS" + n_of(ch_) + ":CURR:NPLC?")); }

double DriverVSMU::measure_current() { return to_real(sess().query(":MEAS" + n_of(ch_) + ":CURR?")); }
double DriverVSMU::measure_voltage() { return to_real(sess().query(":MEAS" + n_of(ch_) + ":VOLT?")); }

bool DriverVSMU::opa_faulted() { return to_flag(sess().query(":SYST:OPA" + n_of(ch_) + ":STAT?")); }
bool DriverVSMU::opa_enabled() { return to_flag(sess().query(":SYST:OPA" + n_of(ch_) + ":ENAB?")); }

void DriverVSMU::set_compliance_mode(const std::string& mode) {
    std::string m = ascii_upper(mode);
    if (m != "HW" && m != "SOFT")
        throw ValueError("compliance mode must be HW or SOFT, got " + clipped(repr_string(m)));
    sess().write(":SOUR" + n_of(ch_) + ":CURR:MODE " + m);
}
std::string DriverVSMU::get_compliance_mode() { return sess().query(":SOUR" + n_of(ch_) + ":CURR:MODE?"); }
std::int64_t DriverVSMU::compliance_state() { return to_whole(sess().query(":STAT:COMP" + n_of(ch_) + "?")); }

std::optional<double> DriverVSMU::ceiling_volts() {
    std::string r = sess().query(":SOUR" + n_of(ch_) + ":VOLT:CEIL?");
    if (ascii_upper(strip_ws(r)) == "NONE") return std::nullopt;
    return to_real(r);
}

// ---- Compound operations ----------------------------------------------------------

std::pair<double, double> DriverVSMU::read_iv(std::optional<double> timeout) {
    std::string r = sess().query(":READ" + n_of(ch_) + "?", timeout);
    std::vector<std::string> f = split_commas(r);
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
        head + " " + fmt_e6(v_start) + "," + fmt_e6(v_lo) + "," + fmt_e6(v_hi), timeout);
    std::vector<std::string> f = split_commas(r);
    if (f.size() != 6) throw TamsoError(head + " answered '" + r + "'");
    auto reading = [](const std::string& text) -> std::optional<double> {
        double x = to_real(text);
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

std::optional<double> DriverVSMU::get_temperature(int n, std::optional<double> timeout) {
    const int count = std::max(1, n);
    double sum = 0.0;
    int got = 0;
    for (int k = 0; k < count; ++k) {
        try {
            sum += to_real(sess().query(":SYST:TEMP?", timeout));
            ++got;
        } catch (...) {
            break;  // a missing temperature never fails the caller
        }
    }
    if (got == 0) return std::nullopt;
    return sum / got;
}

std::string DriverVSMU::cal_full(std::function<void(const std::string&)> on_progress) {
    TamsoSession& ss = sess();
    const double stall = detail::cal_stall_s();
    // The whole exchange runs under the session lock: a query from another
    // thread in between would drop the pending "*OPC?" answer or take it as
    // its own reply.
    std::lock_guard<detail::SessionLock> g(ss.lock_);
    while (ss._resp_q.try_get()) {
    }
    ss._send_locked(":CAL:FULL");
    ss._send_locked("*OPC?");
    auto deadline = Clock::now() + seconds_dur(stall);
    while (true) {
        if (auto line = ss._stream_q.get(0.05)) {
            if (on_progress) on_progress(*line);
            deadline = Clock::now() + seconds_dur(stall);
            continue;
        }
        if (auto reply = ss._resp_q.try_get()) return std::move(*reply);
        if (Clock::now() > deadline)
            throw TimeoutError("cal_full: no progress for " + fmt_g(stall) + "s");
    }
}

RezeroResult DriverVSMU::rezero() {
    std::string r = strip_ws(sess().query(":CAL" + n_of(ch_) + ":REZERO",
                                          TamsoSession::LONG_OP_TIMEOUT_S));
    std::vector<std::string> f = split_commas(r);
    if (f[0] != "REZERO") return {std::nullopt, std::string("unknown")};
    if (f.size() >= 3 && f[1] != "FAIL") {
        if (auto v = parse_number(f[2])) return {*v, std::nullopt};
        return {std::nullopt, std::string("parse")};
    }
    if (f.size() >= 3) return {std::nullopt, f[2]};
    return {std::nullopt, std::string("FAIL")};
}

std::optional<DriftResult> DriverVSMU::drift() {
    std::string r = strip_ws(sess().query(":CAL" + n_of(ch_) + ":DRIFT?"));
    if (r == "NONE") return std::nullopt;
    std::vector<std::string> f = split_commas(r);
    if (f.size() < 2) return std::nullopt;
    auto na = parse_number(f[0]);
    auto age_ms = parse_number(f[1]);
    if (!na || !age_ms) return std::nullopt;
    return DriftResult{*na, *age_ms / 1000.0, f.size() >= 3 ? f[2] : std::string("OK")};
}

OpaProtectionPolicy& DriverVSMU::_opa_policy() {
    std::lock_guard<std::mutex> g(g_policy_m);
    auto& slot = sess()._opa_prot_policy;
    if (!slot) slot = std::make_shared<OpaProtectionPolicy>();
    return *slot;
}

OpaProtectionPolicy& DriverVSMU::enable_opa_protection_policy(double limit_a,
                                                              OpaProtectionPolicy::Listener listener) {
    OpaProtectionPolicy& pol = _opa_policy();
    pol.limit_a = limit_a;
    pol.listener = std::move(listener);
    for (int c = 1; c <= 2; ++c) {
        std::string r = sess().query(":SOUR" + std::to_string(c) + ":CURR?");
        auto v = parse_number(r);
        pol.cc[c] = v ? std::optional<double>(std::fabs(*v)) : std::nullopt;
    }
    pol.enabled = true;
    pol.armed.reset();
    pol.refresh(sess());
    return pol;
}

// ---- Limits, validators, names ---------------------------------------------------

bool is_scpi_nan(double v) { return std::isnan(v) || std::fabs(v) > SCPI_NAN_THRESHOLD; }

bool is_scpi_nan(std::optional<double> v) { return !v || is_scpi_nan(*v); }

bool is_scpi_nan(const Record& v) {
    if (!v.is_number()) return true;
    return is_scpi_nan(v.get<double>());
}

void apply_compliance(DriverVSMU& driver, double compliance, std::optional<double> neg_compliance) {
    // Both limits are checked before the first goes out, so that a bad
    // negative side does not leave the symmetric limit changed alone.
    require_finite(compliance, "apply_compliance", "compliance");
    if (neg_compliance) require_finite(*neg_compliance, "apply_compliance", "neg_compliance");
    driver.set_current_compliance(compliance);
    if (neg_compliance) driver.set_negative_compliance(*neg_compliance);
}

std::optional<std::string> validate_nplc(double nplc, const std::string& label) {
    const double nearest = std::nearbyint(nplc);  // ties to even in the default rounding mode
    if (nplc >= 1.0 && std::fabs(nplc - nearest) > 1e-06) {
        const double frac = std::fabs(nplc - nearest);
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

std::optional<std::string> ch_meta(std::optional<int> ch) {
    if (!ch) return std::nullopt;
    return ch_name(*ch) + " (channel " + std::to_string(*ch) + ")";
}

}  // namespace tamso
