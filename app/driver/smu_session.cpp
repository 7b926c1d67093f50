#include "driver/smu_session.hpp"

#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/thread_stack.hpp"
#include "driver/serial_port.hpp"
#include "driver/smu_limits.hpp"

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

}  // namespace

namespace detail {

std::atomic<double> g_default_reply_s{TamsoSession::DEFAULT_TIMEOUT_S};
double default_reply_s() { return g_default_reply_s.load(); }
void set_default_reply_s(std::optional<double> seconds) {
    g_default_reply_s.store(seconds ? *seconds : TamsoSession::DEFAULT_TIMEOUT_S);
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

std::size_t TamsoSession::_drop_waiting_replies() {
    std::size_t dropped = 0;
    while (_resp_q.try_get()) ++dropped;
    // What is waiting now, not what keeps coming: a device that never stops
    // sending must not hold the query here.
    for (std::size_t taken = 0; taken < OPEN_DRAIN.max_bytes;) {
        const std::size_t got = s->read_some(_rx_chunk.data(), _rx_chunk.size(), Clock::now());
        _take_lines(got, [this, &dropped](std::string line) {
            if (line[0] == '#')
                _stream_q.put(std::move(line));
            else
                ++dropped;
        });
        if (got < _rx_chunk.size()) break;
        taken += got;
    }
    return dropped;
}

void TamsoSession::_pay_owed(std::size_t n) {
    for (; n > 0 && !_owed.empty(); --n) _owed.pop_front();
    _owed_count.store(_owed.size());
}

void TamsoSession::_owe(const std::string& cmd, Clock::time_point until) {
    // A unit that answers nothing at all would make the list grow with every
    // question; what matters is that some reply may still come.
    constexpr std::size_t OWED_MAX = 64;
    if (_owed.size() >= OWED_MAX) _owed.pop_front();
    _owed.push_back({cmd, until});
    _owed_count.store(_owed.size());
}

std::optional<std::string> TamsoSession::_next_reply(Clock::time_point deadline) {
    if (auto line = _resp_q.try_get()) return line;
    std::optional<std::string> reply;
    std::deque<std::string> more;
    while (!reply) {
        const std::size_t got = s->read_some(_rx_chunk.data(), _rx_chunk.size(), deadline);
        if (got == 0) break;
        _take_lines(got, [&](std::string line) {
            if (line[0] == '#')
                _stream_q.put(std::move(line));
            else if (!reply)
                reply = std::move(line);
            else
                more.push_back(std::move(line));
        });
    }
    for (auto& line : more) _resp_q.put(std::move(line));
    return reply;
}

bool TamsoSession::_settle_owed(double wait_s) {
    // A reply owed by a query that is not yet overdue is waited for, within
    // that query's own time.
    while (!_owed.empty()) {
        const auto until = _owed.front().until;
        if (Clock::now() >= until) break;
        if (!_next_reply(until)) break;
        _pay_owed(1);
    }
    if (_owed.empty()) return true;
    if (!_identity) {
        // Nothing to tell the unit's lines apart by: what it still owes is
        // taken as lost.
        _pay_owed(_owed.size());
        return true;
    }
    // Past that, only an answer like no other brings the line back in step:
    // every line before it answers something asked earlier.
    _send_locked(SYNC_QUERY);
    const auto sent = Clock::now();
    const auto deadline = sent + seconds_dur(wait_s);
    while (auto line = _next_reply(deadline)) {
        if (*line == *_identity) {
            _pay_owed(_owed.size());
            return true;
        }
    }
    _owe(SYNC_QUERY, sent + seconds_dur(OVERDUE_MARGIN_S));
    return false;
}

void TamsoSession::_send_locked(const std::string& cmd) { s->write(cmd + "\n"); }

void TamsoSession::_refuse_if_held(const std::string& cmd, int at_least) const {
    if (_refusing.load() >= at_least) throw QueryInterrupted("Not sent: " + cmd + " (the run was stopped)");
}

void TamsoSession::write(const std::string& cmd) {
    std::lock_guard<SessionLock> g(lock_);
    _refuse_if_held(cmd, REFUSE_WRITES);
    _send_locked(cmd);
}

void TamsoSession::write_off(const std::string& cmd) {
    std::lock_guard<SessionLock> g(lock_);
    _send_locked(cmd);
}

std::string TamsoSession::query(const std::string& cmd, std::optional<double> timeout, double own_s) {
    double t = (!timeout || *timeout == 0.0) ? detail::default_reply_s() : *timeout;
    if (!(own_s >= 0.0)) own_s = 0.0;
    _last_wait_s.store(t);
    // Taken before the wait for the lock: a stop ends a query queued behind
    // another one too.
    std::uint64_t mark = s->interrupt_mark();
    const std::uint64_t hard = _hard_interrupts.load();
    bool interrupted = false;
    bool unsynced = false;
    // This query is itself the resynchronisation: it takes only the identity.
    bool resyncs = false;
    std::optional<std::string> reply;
    {
        std::lock_guard<SessionLock> g(lock_);
        _refuse_if_held(cmd, REFUSE_ALL);
        _last_sent.store(false);  // a refused query leaves it as it was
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
        if (_hard_interrupts.load() != hard) {
            interrupted = true;
        } else {
            // Nothing that arrived before the command answers it: neither what
            // the reader queued nor what is still waiting on the port.
            _pay_owed(_drop_waiting_replies());
            resyncs = !_owed.empty() && cmd == SYNC_QUERY && _identity;
            // Under a stop the resynchronisation too waits only until overdue.
            const double sync_wait = _wake_armed.load() ? std::min(t, OVERDUE_MARGIN_S) : t;
            if (!_owed.empty() && !resyncs && !_settle_owed(sync_wait)) {
                unsynced = true;
                // Under a stop that is the unit leaving the stop waiting.
                if (_wake_armed.load()) {
                    interrupted = true;
                    _refusing.store(REFUSE_ALL);
                }
            }
        }
        if (!interrupted && !unsynced) {
            _send_locked(cmd);
            _last_sent.store(true);
            const auto sent = Clock::now();
            const auto deadline = sent + seconds_dur(t);
            const auto overdue = sent + seconds_dur(own_s + OVERDUE_MARGIN_S);
            // Once a stop waits for the unit, the query waits until it is
            // overdue, no longer.
            bool waking = _wake_armed.load();
            const bool sync = cmd == SYNC_QUERY;
            const auto route = [this, &reply, sync, resyncs](std::string line) {
                if (line[0] == '#')
                    _stream_q.put(std::move(line));
                else if (reply)
                    _resp_q.put(std::move(line));  // no answer to anything; the next query drops it
                else if (_identity && !sync && line == *_identity)
                    return;  // a late answer to an earlier resynchronisation
                else if (resyncs && line != *_identity)
                    return;  // owed by a question asked before this one
                else
                    reply = std::move(line);
            };
            while (!reply) {
                bool woken = false;
                const auto until = waking ? std::min(deadline, overdue) : deadline;
                // 0: the time passed, the port was closed or the query was interrupted.
                const std::size_t got = s->read_some(_rx_chunk.data(), _rx_chunk.size(), until, mark, woken);
                if (got > 0) {
                    _take_lines(got, route);
                    continue;
                }
                if (woken && _hard_interrupts.load() != hard) {
                    interrupted = true;
                    break;
                }
                if (woken) {
                    // A stop that waits for the unit: read on until overdue.
                    mark = s->interrupt_mark();
                    waking = waking || _wake_armed.load();
                    continue;
                }
                if (waking) {
                    // Overdue (or out of time) under a stop: cut, and
                    // nothing more is asked.
                    interrupted = true;
                    _refusing.store(REFUSE_ALL);
                }
                break;
            }
            if (!reply) {
                _owe(cmd, overdue);
            } else if (sync) {
                // The unit has answered everything asked before it.
                if (!_identity && _owed.empty()) _identity = *reply;
                if (resyncs || *reply == _identity) _pay_owed(_owed.size());
            }
        }
    }
    // An interrupted query counts as unanswered too: the teardown after the
    // stop keeps its own questions short.
    _last_timed_out.store(!reply);
    if (reply) _silent.store(false);
    else if (!interrupted && t >= detail::default_reply_s()) _silent.store(true);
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
    _hard_interrupts.fetch_add(1);
    if (s) s->interrupt();
}

void TamsoSession::wake_overdue() noexcept {
    _wake_armed.store(true);
    if (s) s->interrupt();
}

void TamsoSession::note_nplc(int ch, double nplc) {
    if (ch < 1 || ch > 2 || !std::isfinite(nplc)) return;
    std::lock_guard<std::mutex> g(_integ_m);
    _nplc[static_cast<std::size_t>(ch - 1)] = nplc;
}

void TamsoSession::note_autozero(bool on) {
    std::lock_guard<std::mutex> g(_integ_m);
    _autozero = on;
}

void TamsoSession::note_line_hz(int hz) {
    if (hz != 50 && hz != 60) return;
    std::lock_guard<std::mutex> g(_integ_m);
    _line_hz = hz;
}

double TamsoSession::reading_time_s(int ch) const {
    std::lock_guard<std::mutex> g(_integ_m);
    const std::optional<double> nplc = ch >= 1 && ch <= 2 ? _nplc[static_cast<std::size_t>(ch - 1)] : std::nullopt;
    // Unknown: the firmware's power-up NPLC and autozero, the slower mains.
    return tamso::reading_time_s(nplc.value_or(1.0), _line_hz.value_or(50), _autozero.value_or(true));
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

}  // namespace tamso
