#include "driver/smu_session.hpp"

#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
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

}  // namespace

namespace detail {

std::string changed_identity_text(const std::string& cmd, const std::string& now_answers) {
    return "Not sent: " + cmd + " (the instrument's identity changed: it now answers \"" + now_answers +
           "\"; reconnect to go on)";
}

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

double TamsoSession::_seconds(Clock::time_point t) const {
    return std::chrono::duration<double>(t - _epoch).count();
}

TamsoSession::Clock::time_point TamsoSession::_time_point(double seconds) const {
    // A day is as good as forever here, and keeps the sum in range.
    return _epoch + seconds_dur(std::min(seconds, _seconds(Clock::now()) + 86400.0));
}

// The port as the reply ledger sees it, while a query holds the session
// lock and _read_m: progress lines go to their queue (or, for a long
// operation, to its callback), reply lines to the ledger.
struct TamsoSession::PortIo {
    TamsoSession& self;
    std::uint64_t mark;
    const std::uint64_t hard;
    const std::function<void(const std::string&)>* on_progress = nullptr;  // a long operation's
    bool with_progress = false;
    std::vector<std::string> stash;  // reply lines that came with progress lines

    double now() const { return self._seconds(Clock::now()); }

    // What is waiting now, not what keeps coming: a device that never
    // stops sending must not hold the query here.
    std::vector<std::string> waiting() {
        std::vector<std::string> out;
        while (auto line = self._resp_q.try_get()) out.push_back(std::move(*line));
        for (std::size_t taken = 0; taken < OPEN_DRAIN.max_bytes;) {
            const std::size_t got = self.s->read_some(self._rx_chunk.data(), self._rx_chunk.size(), Clock::now());
            self._take_lines(got, [&](std::string line) {
                if (line[0] == '#')
                    self._stream_q.put(std::move(line));
                else
                    out.push_back(std::move(line));
            });
            if (got < self._rx_chunk.size()) break;
            taken += got;
        }
        return out;
    }

    void send(const std::string& cmd) { self._send_locked(cmd); }

    void progress(std::vector<std::string>& lines) {
        if (on_progress && *on_progress)
            for (const std::string& l : lines) (*on_progress)(l);
        lines.clear();
    }

    ReplyEvent read(double until) {
        ReplyEvent e;
        if (!stash.empty()) {
            e.kind = ReplyEvent::lines;
            e.texts.swap(stash);
            return e;
        }
        std::vector<std::string> prog;
        if (with_progress) {
            while (auto l = self._stream_q.try_get()) prog.push_back(std::move(*l));
            if (!prog.empty()) {
                progress(prog);
                e.kind = ReplyEvent::progress;
                return e;
            }
        }
        bool woken = false;
        const std::size_t got =
            self.s->read_some(self._rx_chunk.data(), self._rx_chunk.size(), self._time_point(until), mark, woken);
        if (got > 0) {
            self._take_lines(got, [&](std::string line) {
                if (line[0] != '#')
                    e.texts.push_back(std::move(line));
                else if (with_progress)
                    prog.push_back(std::move(line));
                else
                    self._stream_q.put(std::move(line));
            });
            if (!prog.empty()) {
                // After the lines are taken: a failing callback leaves the
                // line being assembled whole.
                stash.swap(e.texts);
                progress(prog);
                e.kind = ReplyEvent::progress;
                return e;
            }
            e.kind = e.texts.empty() ? ReplyEvent::none : ReplyEvent::lines;
            return e;
        }
        if (woken) {
            if (self._hard_interrupts.load() != hard) {
                e.kind = ReplyEvent::hard_stop;
                return e;
            }
            mark = self.s->interrupt_mark();
            e.kind = self._wake_armed.load() ? ReplyEvent::soft_stop : ReplyEvent::none;
            return e;
        }
        e.kind = ReplyEvent::quiet;  // the time passed, or the port was closed
        return e;
    }
};

ReplyOutcome TamsoSession::_converse(PortIo& io, const ReplyAsk& ask) {
    ReplyOutcome out;
    try {
        out = converse(_ledger, io, ask);
    } catch (...) {
        // A failed send or callback: whatever was asked may still be answered.
        _ledger.abandon();
        _owed_count.store(_ledger.owed());
        _last_sent.store(false);
        throw;
    }
    _owed_count.store(_ledger.owed());
    _last_sent.store(out.sent);
    {
        std::lock_guard<std::mutex> g(_changed_m);
        _changed_identity = out.changed_identity;
    }
    if (out.refuse_after) _refusing.store(REFUSE_ALL);
    return out;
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

ReplyOutcome TamsoSession::_ask(const std::string& shown_as, int refuse_at, const ReplyAsk& ask,
                                const std::function<void(const std::string&)>* on_progress) {
    // Taken before the wait for the lock: a stop ends a query queued behind
    // another one too.
    const std::uint64_t mark = s->interrupt_mark();
    const std::uint64_t hard = _hard_interrupts.load();
    ReplyOutcome out;
    out.kind = ReplyOutcome::stopped;
    {
        std::lock_guard<SessionLock> g(lock_);
        try {
            _refuse_if_held(shown_as, refuse_at);
        } catch (...) {
            _last_refused.store(true);
            throw;
        }
        _last_refused.store(false);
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
        if (_hard_interrupts.load() == hard) {
            ReplyAsk armed = ask;
            armed.stop_armed = _wake_armed.load();
            PortIo io{*this, mark, hard, on_progress, on_progress != nullptr, {}};
            out = _converse(io, armed);
        }
    }
    // An interrupted query counts as unanswered too: the teardown after the
    // stop keeps its own questions short.
    _last_timed_out.store(out.kind != ReplyOutcome::answer);
    if (out.kind == ReplyOutcome::answer) _silent.store(false);
    return out;
}

std::string TamsoSession::query(const std::string& cmd, std::optional<double> timeout, double own_s,
                                double soonest_s) {
    const double t = (!timeout || *timeout == 0.0) ? detail::default_reply_s() : *timeout;
    if (!(own_s >= 0.0)) own_s = 0.0;
    _last_wait_s.store(ReplyLedger::wait_for(t, own_s));
    ReplyAsk ask;
    ask.cmd = cmd;
    ask.timeout_s = t;
    ask.own_s = own_s;
    ask.soonest_s = soonest_s;
    ReplyOutcome out = _ask(cmd, REFUSE_ALL, ask, nullptr);
    // Silent only when the unit let a query's whole wait pass: a stop, a
    // short probe or a line out of step says nothing of a unit that is only slow.
    if (out.kind == ReplyOutcome::unanswered && t >= detail::default_reply_s()) _silent.store(true);
    switch (out.kind) {
        case ReplyOutcome::answer:
            return std::move(out.reply);
        case ReplyOutcome::stopped:
            throw QueryInterrupted("No response to: " + cmd + " (the wait was interrupted)");
        case ReplyOutcome::out_of_step:
            if (!out.changed_identity.empty()) throw TimeoutError(changed_identity_text(cmd, out.changed_identity));
            throw TimeoutError("No response to: " + cmd);
        default:
            throw TimeoutError("No response to: " + cmd);
    }
}

std::optional<std::string> TamsoSession::query_with_progress(
    const std::string& lead, const std::string& cmd, double stall_s,
    const std::function<void(const std::string&)>& on_progress) {
    _last_wait_s.store(stall_s);
    ReplyAsk ask;
    ask.cmd = cmd;
    ask.timeout_s = stall_s;
    ask.lead = lead;
    ask.stall_s = stall_s;
    ReplyOutcome out = _ask(lead.empty() ? cmd : lead, REFUSE_WRITES, ask, &on_progress);
    switch (out.kind) {
        case ReplyOutcome::answer:
            return std::move(out.reply);
        case ReplyOutcome::unanswered:
            return std::nullopt;
        case ReplyOutcome::out_of_step:
            if (!out.changed_identity.empty())
                throw TimeoutError(changed_identity_text(lead.empty() ? cmd : lead, out.changed_identity));
            throw TimeoutError("No response to: " + (lead.empty() ? cmd : lead) +
                               " (the instrument is not answering)");
        default:
            throw QueryInterrupted("No response to: " + cmd + " (the wait was interrupted)");
    }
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

void TamsoSession::stop_when_overdue() noexcept {
    _wake_armed.store(true);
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

}  // namespace tamso
