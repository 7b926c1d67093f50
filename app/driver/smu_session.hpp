// The one serial connection to the instrument: framing, the reader thread,
// the reply and progress queues and the session lock; and the search for the
// instrument's port.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/reply_ledger.hpp"

namespace tamso {

class SerialPort;
struct OpaProtectionPolicy;
struct ReadSettings;

// USB vendor id of the instrument's board.
inline constexpr int TAMSO_USB_VID = 0x16C0;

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

    // How long past the time its own command needs a query's reply may take
    // before the query counts as overdue (stop_when_overdue).
    static constexpr double OVERDUE_MARGIN_S = ReplyLedger::OVERDUE_MARGIN_S;
    // The query that brings the session back in step with the unit: its
    // answer, the unit's identity, is like no other reply.
    static constexpr const char* SYNC_QUERY = ReplyLedger::IDENTITY_QUERY;

    // Sends cmd and a line feed under the lock; reads nothing.
    void write(const std::string& cmd);
    // One transaction under the lock: bring the line in step, send, wait for
    // the reply line. A timeout of none or zero means DEFAULT_TIMEOUT_S;
    // the wait is never shorter than `own_s` and OVERDUE_MARGIN_S.
    // TimeoutError "No response to: " + cmd on silence. `own_s`: the time
    // the unit's command itself needs (an integration, a search); a stop
    // ends the query only once that and OVERDUE_MARGIN_S have passed since
    // its send (stop_when_overdue). `soonest_s`: the soonest the unit can
    // answer by the settings it was sent; a line well before that is not
    // this query's answer.
    //
    // Which line answers which query is the reply ledger's (ReplyLedger):
    // a reply the unit still owes to a query that ended without it is
    // waited for (and dropped) until that query is overdue; past that the
    // session sends SYNC_QUERY and drops every line up to the unit's
    // identity (known from the session's first "*IDN?" answered in step).
    // When that does not come within the query's wait, the query fails as
    // unanswered, its own command not sent (last_query_sent false). A line
    // that no query waits for, or that comes before the query waiting could
    // have been answered, is never taken as an answer, and the next query
    // first brings the line back in step. The identity is never another
    // query's answer. Without a known identity an owed reply is waited for
    // until it is overdue, and then forgotten.
    std::string query(const std::string& cmd, std::optional<double> timeout = std::nullopt, double own_s = 0.0,
                      double soonest_s = 0.0);
    // A long operation under the lock for its whole length: once the line
    // is in step, sends `lead` (a command that answers nothing) and then the
    // query `cmd`, hands every progress line (with its "#"; those already
    // waiting first) to `on_progress`, and waits for the answer for as long
    // as progress lines keep coming less than `stall_s` apart. No value when
    // they stopped coming: the unit then owes the answer, and the next
    // query waits for it or brings the line back in step. `on_progress` runs
    // under the lock and must not call the session; its failure passes on.
    // TimeoutError "No response to: " + lead + " (the instrument is not
    // answering)" when the line could not be brought in step first.
    std::optional<std::string> query_with_progress(const std::string& lead, const std::string& cmd, double stall_s,
                                                   const std::function<void(const std::string&)>& on_progress);
    // Replies the unit owes to queries that ended without them.
    std::size_t owed_replies() const { return _owed_count.load(); }
    // Whether the latest query ended without an answer (its time-out ran
    // out); a query that gets its reply clears it. The teardown of a run
    // uses it to keep its own queries short on an instrument gone silent.
    bool last_query_timed_out() const { return _last_timed_out.load(); }
    // Whether the latest query's own command went out to the unit: false
    // for one that ended before its send (the session out of step with the
    // unit, a stop that came first), so that a text can say the question
    // was never asked rather than left unanswered. A query the session
    // refused (refuse_commands) leaves it as it was, and is told by
    // last_query_refused.
    bool last_query_sent() const { return _last_sent.load(); }
    // Whether the latest query was refused by a stop's hold (refuse_commands).
    bool last_query_refused() const { return _last_refused.load(); }
    // The identity the unit answered with in place of its own when the
    // latest query tried to bring the line back in step (empty: none).
    std::string changed_identity() const {
        std::lock_guard<std::mutex> g(_changed_m);
        return _changed_identity;
    }
    // Whether the unit is taken as silent: a query given at least the
    // session's default reply wait (its own time-out, not a shortened wait
    // such as the idle poll's) got no reply, and no query has been answered
    // since. A shortened wait that runs out, or a query a stop cut short,
    // leaves it as it was.
    bool seen_silent() const { return _silent.load(); }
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
    // A stop that waits for the unit: from this call until accept_commands,
    // the query waiting now and every later one ends (QueryInterrupted)
    // only once it is overdue (its own time and OVERDUE_MARGIN_S past its
    // send); a reply that comes before that is its answer. A query still
    // waiting for a reply the unit owes, or for the line to come back in
    // step, ends at once, its own command not sent. The first query so cut
    // makes the session refuse further queries (refuse_commands), each of
    // which would wait as long. Any thread.
    void stop_when_overdue() noexcept;
    // A stopped run's hold on the port, in two steps. hold_writes():
    // from this call on, every write that has not yet reached the port (one
    // waiting for the session lock included) is refused with
    // QueryInterrupted, nothing sent, except an output off (write_off):
    // a run that was stopped sets no level or limit and turns no output on,
    // even in a step that does not look at the stop, while its questions
    // (the reading under way, the error queue) still get their answers.
    // refuse_commands(): queries are refused as well, for a unit that has
    // left the stop waiting on one. accept_commands() ends both; the run's
    // teardown calls it before it turns the outputs off. A refused command
    // says nothing about the instrument (last_query_timed_out is left as
    // it was). Any thread.
    void hold_writes() noexcept {
        int none = REFUSE_NONE;
        _refusing.compare_exchange_strong(none, REFUSE_WRITES);
    }
    void refuse_commands() noexcept { _refusing.store(REFUSE_ALL); }
    void accept_commands() noexcept {
        _wake_armed.store(false);
        _refusing.store(REFUSE_NONE);
    }
    // Whether queries are being refused (refuse_commands).
    bool refusing_queries() const noexcept { return _refusing.load() == REFUSE_ALL; }
    // Whether writes (but an output off) are being refused.
    bool holding_writes() const noexcept { return _refusing.load() != REFUSE_NONE; }
    // Sends a command that only turns something off (an output), as write
    // does; it is never refused.
    void write_off(const std::string& cmd);
    // The oldest progress line (with its "#"), waiting up to timeout_s.
    std::optional<std::string> stream_get(double timeout_s = 0.1);
    // Sets the stop flag and closes the port; never throws; idempotent.
    void close();

    SessionLock& lock() { return lock_; }
    // What the channel drivers on this session share and the session
    // itself never reads: the protection policy, and the settings a
    // reading's time follows. Created by the drivers on first use.
    std::shared_ptr<OpaProtectionPolicy>& protection_slot() { return _opa_prot_policy; }
    std::shared_ptr<ReadSettings>& read_settings_slot() { return _read_settings; }
    const std::string& port_name() const { return port_name_; }

private:
    using Clock = std::chrono::steady_clock;
    struct PortIo;
    void _reader_loop();
    void _send_locked(const std::string& cmd);
    // Splits `n` newly read bytes of _rx_chunk into lines, added to those
    // already begun, and hands each non-empty line to `route`. Under _read_m.
    template <class Route>
    void _take_lines(std::size_t n, Route&& route);
    // One exchange through the ledger, under the session lock and _read_m.
    ReplyOutcome _converse(PortIo& io, const ReplyAsk& ask);
    // One query under the session lock, refused as `shown_as` while a stop
    // refuses `refuse_at`; a long operation reports its progress lines.
    ReplyOutcome _ask(const std::string& shown_as, int refuse_at, const ReplyAsk& ask,
                      const std::function<void(const std::string&)>* on_progress);
    double _seconds(Clock::time_point t) const;
    Clock::time_point _time_point(double seconds) const;

    // Under the session lock.
    ReplyLedger _ledger;
    const Clock::time_point _epoch = Clock::now();
    std::atomic<std::size_t> _owed_count{0};
    // A stop from outside that ends a waiting query at once (interrupt),
    // counted apart from the one that waits until it is overdue.
    std::atomic<std::uint64_t> _hard_interrupts{0};
    std::atomic<bool> _wake_armed{false};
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
    std::atomic<bool> _last_sent{false};
    std::atomic<bool> _last_refused{false};
    mutable std::mutex _changed_m;
    std::string _changed_identity;  // under _changed_m
    std::atomic<bool> _silent{false};
    static constexpr int REFUSE_NONE = 0, REFUSE_WRITES = 1, REFUSE_ALL = 2;
    std::atomic<int> _refusing{REFUSE_NONE};
    // Under the session lock: QueryInterrupted for `cmd` while commands of
    // its kind (`at_least`: REFUSE_WRITES for a write, REFUSE_ALL for a
    // query) are refused.
    void _refuse_if_held(const std::string& cmd, int at_least) const;
    std::atomic<double> _last_wait_s{0.0};
    std::mutex _held_m;
    std::deque<std::string> _held_errors;
    std::thread _reader;
    std::shared_ptr<OpaProtectionPolicy> _opa_prot_policy;
    std::shared_ptr<ReadSettings> _read_settings;
};

// The reply wait of a query given no wait of its own: DEFAULT_TIMEOUT_S
// unless a test has set another (no value restores the constant).
double default_reply_s();
void set_default_reply_s(std::optional<double> seconds);
// What a query not sent because the unit answered with another identity says.
std::string changed_identity_text(const std::string& cmd, const std::string& now_answers);
}  // namespace detail

using detail::TamsoSession;

// Finds the instrument's port: the first listed port whose USB vendor id is
// TAMSO_USB_VID. Opens nothing.
std::optional<std::string> auto_detect_port();

}  // namespace tamso
