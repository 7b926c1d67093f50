// The reply ledger: which line the unit sends answers which query. The
// protocol carries no request identifier, so a reply is known only by its
// place in the unit's order and by when it comes. The ledger keeps the
// replies the unit owes (the query under way, and those that ended without
// their reply), tells for each line that comes whose reply it is, and says
// whether the next query may be sent or the line must first be brought back
// in step. It does no I/O and has no clock: its caller sends, reads and
// tells it the time (converse below is the whole exchange of one query).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tamso {

// The comma-separated fields of a reply line, empty ones kept ("a,,b": three).
std::vector<std::string> reply_fields(const std::string& line);

// One query as its caller asks it.
struct ReplyAsk {
    std::string cmd;
    double timeout_s = 10.0;  // the caller's reply wait
    // The time the unit's command itself needs (an integration, a search).
    double own_s = 0.0;
    // The soonest the unit can answer, by the settings it was sent (0: at
    // once): a line that comes before that cannot be this query's answer.
    double soonest_s = 0.0;
    // A command that answers nothing, sent just before cmd once the line is
    // in step (the full calibration's start before its "*OPC?").
    std::string lead;
    // Above 0: every progress line renews the wait for stall_s.
    double stall_s = 0.0;
    // A stop that waits for the unit is in force from the start.
    bool stop_armed = false;
};

// What the caller's read of the port found.
struct ReplyEvent {
    enum Kind {
        lines,      // reply lines (never progress lines), in arrival order
        progress,   // progress lines came, and no reply line
        quiet,      // nothing came by the time asked (or the port was closed)
        hard_stop,  // a stop that ends the query at once
        soft_stop,  // a stop that lets the query wait until it is overdue
        none,       // woken for nothing: read on
    } kind = none;
    std::vector<std::string> texts;
};

// How one query ended.
struct ReplyOutcome {
    enum Kind {
        answer,       // `reply` is the query's own answer
        unanswered,   // its command went out and no answer came in its time
        out_of_step,  // the unit did not answer the query that brings the line back in step: not sent
        stopped,      // a stop ended it
    } kind = unanswered;
    std::string reply;
    bool sent = false;          // the query's own command went out
    bool refuse_after = false;  // a stop that the unit left waiting: ask nothing more
    double wait_s = 0.0;        // the reply wait the query was given
    // out_of_step: the unit answered the query that brings the line back in
    // step with an identity other than the one it had (this text).
    std::string changed_identity;
};

class ReplyLedger {
public:
    // How long past the time its own command needs a query's reply may take
    // before it counts as overdue: a stop that waits for the unit cuts it
    // then, and a later query stops waiting for it. Units behind a busy USB
    // hub or an old adapter answer 0.5-1.5 s late yet in order; under this
    // they would lose the read under way to every stop, and the line with it.
    static constexpr double OVERDUE_MARGIN_S = 2.0;
    // The query whose answer is like no other: the unit's identity.
    static constexpr const char* IDENTITY_QUERY = "*IDN?";
    // Replies owed at most; a unit that answers nothing must not make the
    // list grow with every question.
    static constexpr std::size_t OWED_MAX = 64;

    // The reply wait a query gets: never shorter than its own command's
    // time and the margin. A command with no time of its own keeps the
    // caller's wait (a short one for a unit known silent).
    static double wait_for(double timeout_s, double own_s);

    // What the caller does next.
    struct Step {
        enum Kind { send, read, done } kind = done;
        std::string line;     // send: the command to send
        double until = 0.0;   // read: read until then at the latest
        ReplyOutcome outcome; // done
    };

    // A reply line that came while no query was under way (or before the
    // query now beginning): it pays what the unit owes, or is a line out of
    // step.
    void waiting_line(const std::string& text, double now);
    // A query begins, the session lock held.
    Step begin(const ReplyAsk& ask, double now);
    // The command of the last send step went out.
    Step sent(double now);
    // The read of the last read step found `e`.
    Step event(const ReplyEvent& e, double now);

    // The exchange under way ended in a failure of the caller's (a send, a
    // progress callback): whatever it sent may still be answered.
    void abandon();

    // Replies the unit owes to queries that ended without them.
    std::size_t owed() const { return _pending.size() - (_waiting ? 1 : 0); }
    // The unit's identity, once learnt from an "*IDN?" answered in step.
    const std::optional<std::string>& identity() const { return _identity; }
    // Whether a line came that answers nothing asked: the next query first
    // brings the line back in step.
    bool out_of_step() const { return _out_of_step; }
    // The identity the unit answered with in place of the one it had, once
    // a line in the place of an identity's answer read as another
    // identity of the same maker and model (a new firmware, another unit,
    // a changed calibration state): the line stays out of step, since no
    // reply can be told apart by an identity not learnt in step.
    const std::optional<std::string>& changed_identity() const { return _changed_identity; }

private:
    struct UnitOwes {
        std::string cmd;
        bool identity_query = false;  // answered by the identity
        bool resync = false;          // sent by the ledger to bring the line back in step
        double earliest = 0.0;        // no line before this is its answer
        double overdue = 0.0;
    };
    enum class Phase { idle, catch_up, resync, lead, own };
    enum class Paid { waiter, owed, stray };

    Paid _attribute(const std::string& text, double now);
    void _stray();
    void _owe_waiter();
    // Waits for what the unit still owes, or brings the line back in step,
    // or sends the query's own command.
    Step _catch_up(double now);
    Step _read(double until);
    Step _send(Phase phase, const std::string& line);
    Step _done(ReplyOutcome::Kind kind, std::string reply = {}, bool refuse_after = false);
    Step _quiet(double now);
    double _own_until() const;
    void _rest_waiting(const std::vector<std::string>& texts, std::size_t from, double now);

    std::deque<UnitOwes> _pending;  // in the order asked; the back is the waiter while _waiting
    bool _waiting = false;
    std::optional<std::string> _identity;
    std::optional<std::string> _changed_identity;
    bool _out_of_step = false;
    // A line was forgotten or came out of step before the identity was
    // known: an "*IDN?" answer then may be another query's late reply.
    bool _unsure = false;

    // The query under way.
    Phase _phase = Phase::idle;
    ReplyAsk _ask;
    double _wait = 0.0;
    double _catch_up_until = 0.0;
    double _reading_until = 0.0;
    double _resync_until = 0.0;
    double _deadline = 0.0;
    double _overdue = 0.0;
    bool _soft = false;
    bool _resynced = false;
    bool _identity_came = false;  // during the resynchronisation, for an earlier one
    bool _sent_own = false;
};

// One query's whole exchange over `io`, which offers:
//   double now();                          the time, in seconds, on any steady axis
//   std::vector<std::string> waiting();    reply lines already there, without waiting
//   void send(const std::string& cmd);     sends cmd and a line feed
//   ReplyEvent read(double until);         waits for lines until `until` at the latest
template <class Io>
ReplyOutcome converse(ReplyLedger& ledger, Io& io, const ReplyAsk& ask) {
    for (const std::string& text : io.waiting()) ledger.waiting_line(text, io.now());
    ReplyLedger::Step step = ledger.begin(ask, io.now());
    while (step.kind != ReplyLedger::Step::done) {
        if (step.kind == ReplyLedger::Step::send) {
            io.send(step.line);
            step = ledger.sent(io.now());
        } else {
            const ReplyEvent e = io.read(step.until);
            step = ledger.event(e, io.now());
        }
    }
    return step.outcome;
}

}  // namespace tamso
