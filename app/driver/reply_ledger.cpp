#include "driver/reply_ledger.hpp"

#include <algorithm>
#include <vector>

namespace tamso {

double ReplyLedger::wait_for(double timeout_s, double own_s) {
    if (!(own_s > 0.0)) return timeout_s;
    return std::max(timeout_s, own_s + OVERDUE_MARGIN_S);
}

std::vector<std::string> reply_fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = line.find(',', start);
        if (pos == std::string::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, pos - start));
        start = pos + 1;
    }
}

namespace {

// Whether `text` reads as another identity of the unit that answered
// `known`: as many fields, the same maker and model, and something else.
bool another_identity(const std::string& known, const std::string& text) {
    const auto a = reply_fields(known);
    const auto b = reply_fields(text);
    return a.size() >= 3 && a.size() == b.size() && a[0] == b[0] && a[1] == b[1] && known != text;
}

}  // namespace

void ReplyLedger::_stray() {
    // With the identity known the line can be brought back in step; before
    // that, an identity answer could be anyone's.
    if (_identity)
        _out_of_step = true;
    else
        _unsure = true;
}

ReplyLedger::Paid ReplyLedger::_attribute(const std::string& text, double now) {
    if (_identity && text == *_identity) {
        _changed_identity.reset();  // the unit it was answers again
        // The unit answers in order: its identity answers the oldest
        // identity query it was sent, and everything asked before that one
        // has been answered or lost. Later identity queries still owe theirs.
        for (std::size_t i = 0; i < _pending.size(); ++i) {
            if (!_pending[i].identity_query || now < _pending[i].earliest) continue;
            const bool waiter = _waiting && i + 1 == _pending.size();
            _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            if (waiter) _waiting = false;
            return waiter ? Paid::waiter : Paid::owed;
        }
        // The identity is never another query's answer.
        _stray();
        return Paid::stray;
    }
    if (_pending.empty()) {
        _stray();  // nothing asked is waiting for it
        return Paid::stray;
    }
    const UnitOwes& front = _pending.front();
    // Only the identity answers the query that brings the line back in
    // step; and nothing that comes before the unit could have answered
    // answers.
    if (front.resync || now < front.earliest) {
        if (front.resync && _identity && another_identity(*_identity, text)) _changed_identity = text;
        _stray();
        return Paid::stray;
    }
    const bool waiter = _waiting && _pending.size() == 1;
    _pending.pop_front();
    if (waiter) _waiting = false;
    return waiter ? Paid::waiter : Paid::owed;
}

void ReplyLedger::waiting_line(const std::string& text, double now) { (void)_attribute(text, now); }

void ReplyLedger::_owe_waiter() { _waiting = false; }

void ReplyLedger::abandon() {
    _owe_waiter();
    _phase = Phase::idle;
}

ReplyLedger::Step ReplyLedger::_read(double until) {
    _reading_until = until;
    Step s;
    s.kind = Step::read;
    s.until = until;
    return s;
}

ReplyLedger::Step ReplyLedger::_done(ReplyOutcome::Kind kind, std::string reply, bool refuse_after) {
    _phase = Phase::idle;
    Step s;
    s.kind = Step::done;
    s.outcome.kind = kind;
    s.outcome.reply = std::move(reply);
    s.outcome.sent = _sent_own;
    s.outcome.refuse_after = refuse_after;
    s.outcome.wait_s = _wait;
    if (kind == ReplyOutcome::out_of_step && _changed_identity) s.outcome.changed_identity = *_changed_identity;
    return s;
}

ReplyLedger::Step ReplyLedger::_send(Phase phase, const std::string& line) {
    _phase = phase;
    Step s;
    s.kind = Step::send;
    s.line = line;
    return s;
}

double ReplyLedger::_own_until() const { return _soft ? std::min(_deadline, _overdue) : _deadline; }

ReplyLedger::Step ReplyLedger::begin(const ReplyAsk& ask, double now) {
    _ask = ask;
    _soft = ask.stop_armed;
    _resynced = false;
    _sent_own = false;
    _wait = wait_for(ask.timeout_s, ask.own_s);
    _catch_up_until = now + _wait;
    _phase = Phase::catch_up;
    return _catch_up(now);
}

ReplyLedger::Step ReplyLedger::_catch_up(double now) {
    _phase = Phase::catch_up;
    // What came with the identity that brought the line back in step came
    // before anything new was asked.
    if (_pending.empty() && _resynced) _out_of_step = false;
    if (_pending.empty() && !_out_of_step) {
        if (!_ask.lead.empty()) return _send(Phase::lead, _ask.lead);
        return _send(Phase::own, _ask.cmd);
    }
    // A stop asks nothing new, and does not wait for the line to come back.
    if (_soft) return _done(ReplyOutcome::stopped, {}, true);
    if (!_pending.empty()) {
        // A reply still owed that may still come is waited for (and
        // dropped), within its query's own time.
        double latest = _pending.front().overdue;
        for (const UnitOwes& o : _pending) latest = std::max(latest, o.overdue);
        const double until = std::min(latest, _catch_up_until);
        if (now < until) return _read(until);
    }
    if (!_identity || _resynced) {
        // Nothing to tell the unit's lines apart by: what it still owes is
        // taken as lost.
        _pending.clear();
        _out_of_step = false;
        _unsure = true;
        if (!_ask.lead.empty()) return _send(Phase::lead, _ask.lead);
        return _send(Phase::own, _ask.cmd);
    }
    return _send(Phase::resync, IDENTITY_QUERY);
}

ReplyLedger::Step ReplyLedger::sent(double now) {
    if (_pending.size() >= OWED_MAX) _pending.pop_front();
    switch (_phase) {
        case Phase::resync: {
            _pending.push_back({IDENTITY_QUERY, true, true, now, now + OVERDUE_MARGIN_S});
            _waiting = true;
            _identity_came = false;
            _resync_until = now + _wait;
            return _read(_resync_until);
        }
        case Phase::lead:
            return _send(Phase::own, _ask.cmd);
        case Phase::own: {
            _sent_own = true;
            const double own = _ask.own_s > 0.0 ? _ask.own_s : 0.0;
            UnitOwes o;
            o.cmd = _ask.cmd;
            o.identity_query = _ask.cmd == IDENTITY_QUERY;
            o.earliest = now + (_ask.soonest_s > 0.0 ? _ask.soonest_s : 0.0);
            o.overdue = now + own + OVERDUE_MARGIN_S;
            _pending.push_back(o);
            _waiting = true;
            _deadline = now + _wait;
            _overdue = o.overdue;
            return _read(_own_until());
        }
        default:
            return _done(ReplyOutcome::unanswered);
    }
}

void ReplyLedger::_rest_waiting(const std::vector<std::string>& texts, std::size_t from, double now) {
    for (std::size_t k = from; k < texts.size(); ++k) waiting_line(texts[k], now);
}

ReplyLedger::Step ReplyLedger::_quiet(double now) {
    switch (_phase) {
        case Phase::catch_up:
            return _catch_up(now);
        case Phase::resync:
            if (_identity_came) {
                _pending.clear();
                _resynced = true;
                return _catch_up(now);
            }
            _owe_waiter();
            return _done(ReplyOutcome::out_of_step);
        case Phase::own:
            _owe_waiter();
            if (_soft) return _done(ReplyOutcome::stopped, {}, true);
            return _done(ReplyOutcome::unanswered);
        default:
            return _done(ReplyOutcome::unanswered);
    }
}

ReplyLedger::Step ReplyLedger::event(const ReplyEvent& e, double now) {
    switch (e.kind) {
        case ReplyEvent::hard_stop:
            _owe_waiter();
            return _done(ReplyOutcome::stopped);
        case ReplyEvent::soft_stop:
            _soft = true;
            if (_phase == Phase::own && now < _own_until()) return _read(_own_until());
            _owe_waiter();
            return _done(ReplyOutcome::stopped, {}, true);
        case ReplyEvent::none:
            if (now < _reading_until) return _read(_reading_until);
            return _quiet(now);
        case ReplyEvent::quiet:
            return _quiet(std::max(now, _reading_until));
        case ReplyEvent::progress:
            if (_phase == Phase::own && _ask.stall_s > 0.0) {
                _deadline = std::max(_deadline, now + _ask.stall_s);
                _reading_until = _own_until();
            }
            if (now >= _reading_until) return _quiet(now);
            return _read(_reading_until);
        case ReplyEvent::lines:
            break;
    }
    for (std::size_t k = 0; k < e.texts.size(); ++k) {
        const std::string& text = e.texts[k];
        const Paid paid = _attribute(text, now);
        if (paid == Paid::owed && _phase == Phase::resync && _identity && text == *_identity) {
            // An identity that answers an earlier resynchronisation: this
            // one's follows at once from a unit that answers in order, and
            // if it does not, the earlier one's was lost and this was it.
            _identity_came = true;
            _resync_until = std::min(_resync_until, now + OVERDUE_MARGIN_S);
            _reading_until = _resync_until;
        }
        if (paid != Paid::waiter) continue;
        _rest_waiting(e.texts, k + 1, now);
        if (_phase == Phase::resync) {
            _resynced = true;
            return _catch_up(now);
        }
        // Learnt only from an answer in step: otherwise it may be the late
        // reply of another question.
        if (_ask.cmd == IDENTITY_QUERY && !_identity && !_unsure) _identity = text;
        return _done(ReplyOutcome::answer, text);
    }
    if (_phase == Phase::catch_up) return _catch_up(now);
    // A unit that keeps sending does not hold the query past its time.
    if (now >= _reading_until) return _quiet(now);
    return _read(_reading_until);
}

}  // namespace tamso
