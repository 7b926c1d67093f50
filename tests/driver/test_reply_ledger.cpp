// The reply ledger on its own: a scripted unit on a clock of the test's
// own, driven through the same exchange (converse) the session uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/reply_ledger.hpp"

using namespace tamso;
using ::testing::ElementsAre;

namespace {

constexpr double MARGIN = ReplyLedger::OVERDUE_MARGIN_S;
const std::string IDN = "Maker,Unit,SN7,v1.0";

// A line on its way to the host, or a stop, at a time of the test's clock.
struct Arrival {
    double at;
    std::string text;  // empty: a wake-up with no reply line (a progress line, say)
};
struct Stop {
    double at;
    bool hard;
};

// The port and the clock: what the unit sends arrives at its time; a read
// ends at the first arrival, stop or its `until`, whichever comes first.
class ClockIo {
public:
    // What the unit does with each command it is sent: the lines it sends
    // back, each after its delay from the send.
    using Unit = std::function<std::vector<Arrival>(const std::string& cmd, double sent)>;

    explicit ClockIo(Unit unit) : unit_(std::move(unit)) {}

    double t = 0.0;
    std::vector<Arrival> arrivals;  // kept in time order
    std::vector<Stop> stops;
    std::vector<std::pair<std::string, double>> sent;

    double now() const { return t; }
    std::vector<std::string> waiting() {
        std::vector<std::string> out;
        while (!arrivals.empty() && arrivals.front().at <= t) {
            if (!arrivals.front().text.empty()) out.push_back(arrivals.front().text);
            arrivals.erase(arrivals.begin());
        }
        return out;
    }
    void send(const std::string& cmd) {
        sent.emplace_back(cmd, t);
        for (Arrival a : unit_(cmd, t)) arrive(a);
    }
    void arrive(Arrival a) {
        auto it = std::upper_bound(arrivals.begin(), arrivals.end(), a.at,
                                   [](double at, const Arrival& x) { return at < x.at; });
        arrivals.insert(it, std::move(a));
    }
    ReplyEvent read(double until) {
        const double next_line = arrivals.empty() ? std::numeric_limits<double>::infinity() : arrivals.front().at;
        const double next_stop = stops.empty() ? std::numeric_limits<double>::infinity() : stops.front().at;
        ReplyEvent e;
        if (next_stop <= next_line && next_stop <= until) {
            t = std::max(t, next_stop);
            e.kind = stops.front().hard ? ReplyEvent::hard_stop : ReplyEvent::soft_stop;
            stops.erase(stops.begin());
            return e;
        }
        if (next_line <= until) {
            t = std::max(t, next_line);
            while (!arrivals.empty() && arrivals.front().at <= t) {
                if (!arrivals.front().text.empty()) e.texts.push_back(arrivals.front().text);
                arrivals.erase(arrivals.begin());
            }
            e.kind = e.texts.empty() ? ReplyEvent::none : ReplyEvent::lines;
            return e;
        }
        t = std::max(t, until);
        e.kind = ReplyEvent::quiet;
        return e;
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> c;
        for (const auto& s : sent) c.push_back(s.first);
        return c;
    }
    double sent_at(const std::string& cmd) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->first == cmd) return it->second;
        return -1.0;
    }

private:
    Unit unit_;
};

ReplyAsk ask(const std::string& cmd, double timeout_s, double own_s = 0.0, double soonest_s = 0.0) {
    ReplyAsk a;
    a.cmd = cmd;
    a.timeout_s = timeout_s;
    a.own_s = own_s;
    a.soonest_s = soonest_s;
    return a;
}

// A unit that answers each command after a delay of its own, or not at all.
ClockIo::Unit answers(std::map<std::string, std::vector<Arrival>> replies) {
    return [replies](const std::string& cmd, double sent) {
        std::vector<Arrival> out;
        auto it = replies.find(cmd);
        if (it == replies.end()) return out;
        for (const Arrival& a : it->second) out.push_back({sent + a.at, a.text});
        return out;
    };
}

// A session that knows the unit's identity.
void learn_identity(ReplyLedger& ledger) {
    ClockIo io(answers({{"*IDN?", {{0.01, IDN}}}}));
    ASSERT_EQ(converse(ledger, io, ask("*IDN?", 5.0)).reply, IDN);
    ASSERT_EQ(ledger.identity().value_or(""), IDN);
}

}  // namespace

// ---- The named sequences ------------------------------------------------------

// A reply that the unit still owes, and the identity queries that bring the
// line back in step: each identity answers its own query, in order, so the
// next query goes out only once the last one's has come.
TEST(ReplyLedger, AnIdentityPaysOnlyItsOwnIdentityQuery) {
    ReplyLedger ledger;
    learn_identity(ledger);
    // The unit falls 2.5 s behind, in order: the reading, then two
    // identity queries, each answered late.
    ClockIo io([](const std::string& cmd, double sent) -> std::vector<Arrival> {
        if (cmd == ":SOUR1:VOLT?") return {{sent + 2.5, "1.000000E+00"}};
        if (cmd == "*IDN?") return {{sent + 2.5, IDN}};
        if (cmd == ":OUTP1?") return {{sent + 0.1, "0"}};
        return {};
    });
    const ReplyOutcome lost = converse(ledger, io, ask(":SOUR1:VOLT?", 0.5));
    EXPECT_EQ(lost.kind, ReplyOutcome::unanswered);
    EXPECT_EQ(ledger.owed(), 1u);
    // The first question after it waits until the reading is overdue, asks
    // for the identity and gives up within its wait: it is not sent.
    const ReplyOutcome first = converse(ledger, io, ask(":SYST:TEMP?", 0.5));
    EXPECT_EQ(first.kind, ReplyOutcome::out_of_step);
    EXPECT_FALSE(first.sent);
    EXPECT_EQ(ledger.owed(), 2u);
    // The next one: the late reading and the first identity arrive while it
    // brings the line back; its own identity query's answer comes after.
    const ReplyOutcome next = converse(ledger, io, ask(":OUTP1?", 5.0));
    ASSERT_EQ(next.kind, ReplyOutcome::answer);
    EXPECT_EQ(next.reply, "0");
    const double second_identity = io.sent[2].second + 2.5;
    EXPECT_GE(io.sent_at(":OUTP1?"), second_identity);
    EXPECT_FALSE(ledger.out_of_step());
    EXPECT_EQ(ledger.owed(), 0u);
    EXPECT_THAT(io.commands(), ElementsAre(":SOUR1:VOLT?", "*IDN?", "*IDN?", ":OUTP1?"));
}

// Lines that cannot be the answer of the query waiting: the identity (for
// any query but "*IDN?"), and a line before the unit could have answered.
// Each is dropped, the query takes its own, and the next one brings the
// line back in step first.
TEST(ReplyLedger, ALineNoQueryCouldBeAnsweredByIsNotItsAnswer) {
    struct Case {
        const char* name;
        Arrival stray;  // after the reading's send
        double soonest_s;
    };
    const std::vector<Case> cases{
        {"a copy of the previous reading 30 ms after the send", {0.03, "1.0E-01,1.0E-04"}, 0.096},
        {"the same 200 ms after, at NPLC 10", {0.2, "1.0E-01,1.0E-04"}, 0.8},
        {"the identity before the answer", {0.05, IDN}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyLedger ledger;
        learn_identity(ledger);
        ClockIo io(answers({{":READ1?", {c.stray, {std::max(0.12, c.soonest_s / 0.8), "2.0E-01,2.0E-04"}}},
                            {"*IDN?", {{0.01, IDN}}},
                            {":OUTP1?", {{0.01, "1"}}}}));
        const ReplyOutcome r = converse(ledger, io, ask(":READ1?", 10.0, c.soonest_s / 0.8, c.soonest_s));
        ASSERT_EQ(r.kind, ReplyOutcome::answer);
        EXPECT_EQ(r.reply, "2.0E-01,2.0E-04");
        EXPECT_TRUE(ledger.out_of_step());
        EXPECT_EQ(converse(ledger, io, ask(":OUTP1?", 5.0)).reply, "1");
        EXPECT_THAT(io.commands(), ElementsAre(":READ1?", "*IDN?", ":OUTP1?"));
    }
}

// A line that comes while nothing is asked answers nothing: dropped, and
// the next query first brings the line back in step.
TEST(ReplyLedger, ALineNobodyAskedForIsDroppedAndTheLineBroughtBack) {
    ReplyLedger ledger;
    learn_identity(ledger);
    ledger.waiting_line("1.0E-01,1.0E-04", 3.0);
    EXPECT_TRUE(ledger.out_of_step());
    ClockIo io(answers({{"*IDN?", {{0.01, IDN}}}, {":OUTP1?", {{0.01, "1"}}}}));
    io.t = 3.0;
    EXPECT_EQ(converse(ledger, io, ask(":OUTP1?", 5.0)).reply, "1");
    EXPECT_THAT(io.commands(), ElementsAre("*IDN?", ":OUTP1?"));
}

// A reply the unit owes: one already waiting pays it; one still to come is
// waited for until its query is overdue; past that the line is brought back
// through the identity. None of them answers the next query.
TEST(ReplyLedger, AnOwedReplyIsWaitedForUntilOverdueThenTheLineIsBroughtBack) {
    struct Case {
        const char* name;
        double late_s;  // when the owed reply comes, after its query's send
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases{
        {"already waiting", 0.3, {":READ1?", ":OUTP1?"}},
        {"while the next waits", MARGIN - 0.1, {":READ1?", ":OUTP1?"}},
        {"past its time", MARGIN + 0.6, {":READ1?", "*IDN?", ":OUTP1?"}},
        {"never", -1.0, {":READ1?", "*IDN?", ":OUTP1?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyLedger ledger;
        learn_identity(ledger);
        // The identity comes after the late reading: the unit answers in order.
        const double behind = std::max(c.late_s, 0.0);
        ClockIo io([&](const std::string& cmd, double sent) -> std::vector<Arrival> {
            if (cmd == ":READ1?") {
                if (c.late_s < 0) return {};
                return {{sent + c.late_s, "9.0E-01,9.0E-04"}};
            }
            if (cmd == "*IDN?") return {{std::max(sent, behind) + 0.05, IDN}};
            if (cmd == ":OUTP1?") return {{std::max(sent, behind) + 0.05, "1"}};
            return {};
        });
        EXPECT_EQ(converse(ledger, io, ask(":READ1?", 0.2, 0.0)).kind, ReplyOutcome::unanswered);
        if (c.late_s >= 0 && c.late_s < 0.5) io.t = 0.5;  // the next query begins after it came
        const ReplyOutcome r = converse(ledger, io, ask(":OUTP1?", 5.0));
        ASSERT_EQ(r.kind, ReplyOutcome::answer);
        EXPECT_EQ(r.reply, "1");
        EXPECT_EQ(io.commands(), c.commands);
        EXPECT_EQ(ledger.owed(), 0u);
    }
}

// A stop while the next query waits for what the unit owes, or for the
// identity that brings the line back: seen at once, and the query's own
// command never goes out.
TEST(ReplyLedger, AStopDuringTheCatchUpIsSeenAtOnce) {
    struct Case {
        const char* name;
        double stop_at;  // after the owed query's send
        bool hard;
        double owed_own_s;  // its own time, so that its reply is waited for
    };
    const std::vector<Case> cases{
        {"soft, waiting for the owed reading", 0.6, false, 5.0},
        {"hard, waiting for the owed reading", 0.6, true, 5.0},
        {"soft, waiting for the identity", 1.5, false, 0.0},
        {"hard, waiting for the identity", 1.5, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyLedger ledger;
        learn_identity(ledger);
        ClockIo io([](const std::string&, double) { return std::vector<Arrival>{}; });  // gone silent
        const double start = io.t;
        // A long reading cut by a stop from outside, or a short one timed out.
        if (c.owed_own_s > 0) io.stops.push_back({start + 0.2, true});
        EXPECT_NE(converse(ledger, io, ask(":READ1?", 0.3, c.owed_own_s)).kind, ReplyOutcome::answer);
        ASSERT_EQ(ledger.owed(), 1u);
        io.stops.push_back({start + c.stop_at, c.hard});
        const ReplyOutcome r = converse(ledger, io, ask(":SYST:ERR?", 10.0));
        EXPECT_EQ(r.kind, ReplyOutcome::stopped);
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.refuse_after, !c.hard);
        EXPECT_DOUBLE_EQ(io.t, start + c.stop_at);
        EXPECT_EQ(io.sent_at(":SYST:ERR?"), -1.0);
    }
}

// The query's own wait: a stop that waits for the unit lets the reading
// under way come until it is overdue; a reading's wait is never shorter
// than its own time and the margin; a unit that keeps sending what answers
// nothing does not hold the query past its time.
TEST(ReplyLedger, TheQuerysOwnWaitHasItsBounds) {
    {
        SCOPED_TRACE("a soft stop keeps the reading still coming");
        ReplyLedger ledger;
        ClockIo io(answers({{":READ1?", {{2.0, "1,2"}}}}));
        io.stops.push_back({0.5, false});
        const ReplyOutcome r = converse(ledger, io, ask(":READ1?", 10.0, 2.1, 1.6));
        EXPECT_EQ(r.reply, "1,2");
    }
    {
        SCOPED_TRACE("and cuts it once overdue");
        ReplyLedger ledger;
        ClockIo io(answers({}));
        io.stops.push_back({0.5, false});
        const ReplyOutcome r = converse(ledger, io, ask(":READ1?", 10.0, 2.1));
        EXPECT_EQ(r.kind, ReplyOutcome::stopped);
        EXPECT_TRUE(r.refuse_after);
        EXPECT_DOUBLE_EQ(io.t, 2.1 + MARGIN);
        EXPECT_EQ(ledger.owed(), 1u);
    }
    {
        SCOPED_TRACE("NPLC 100, autozero on, 50 Hz: 10.02 s with a 10 s wait");
        ReplyLedger ledger;
        ClockIo io(answers({{":READ1?", {{10.02, "1,2"}}}}));
        const ReplyOutcome r = converse(ledger, io, ask(":READ1?", 10.0, 10.02, 8.0));
        EXPECT_EQ(r.reply, "1,2");
        EXPECT_DOUBLE_EQ(r.wait_s, 10.02 + MARGIN);
        EXPECT_DOUBLE_EQ(ReplyLedger::wait_for(0.05, 0.0), 0.05);  // nothing of its own: the caller's
    }
    {
        SCOPED_TRACE("a chatty unit");
        ReplyLedger ledger;
        learn_identity(ledger);
        ClockIo io([](const std::string&, double sent) {
            std::vector<Arrival> out;
            for (int k = 1; k < 400; ++k) out.push_back({sent + 0.01 * k, k % 2 ? std::string() : IDN});
            return out;
        });
        const double start = io.t;
        const ReplyOutcome r = converse(ledger, io, ask(":OUTP1?", 1.0));
        EXPECT_EQ(r.kind, ReplyOutcome::unanswered);
        EXPECT_LE(io.t, start + 1.0 + 1e-9);
    }
}

// The identity is learnt only from an answer in step: after a reply was
// forgotten, an "*IDN?" may take another query's late reply.
TEST(ReplyLedger, TheIdentityIsLearntOnlyInStep) {
    ReplyLedger ledger;
    ClockIo io([](const std::string& cmd, double sent) -> std::vector<Arrival> {
        if (cmd == ":READ1?") return {{sent + MARGIN + 0.5, "1,2"}};
        if (cmd == "*IDN?") return {{sent + 1.0, IDN}};
        return {};
    });
    EXPECT_EQ(converse(ledger, io, ask(":READ1?", 0.2)).kind, ReplyOutcome::unanswered);
    const ReplyOutcome r = converse(ledger, io, ask("*IDN?", 5.0));
    EXPECT_EQ(r.reply, "1,2");  // nothing to tell them apart by yet
    EXPECT_FALSE(ledger.identity().has_value());
}

// A long operation that stalls leaves its answer owed: the late "1" of the
// calibration's "*OPC?" never answers the next question.
TEST(ReplyLedger, AStalledLongOperationOwesItsAnswer) {
    ReplyLedger ledger;
    learn_identity(ledger);
    ClockIo io([](const std::string& cmd, double sent) -> std::vector<Arrival> {
        if (cmd == "*OPC?") return {{sent + 0.5, ""}, {sent + 40.0, "1"}};  // one progress line, then 39.5 s
        if (cmd == "*IDN?") return {{std::max(sent, 40.0) + 0.05, IDN}};
        if (cmd == ":CAL:STAT?") return {{std::max(sent, 40.0) + 0.1, "DONE,5000"}};
        return {};
    });
    ReplyAsk cal = ask("*OPC?", 30.0);
    cal.lead = ":CAL:FULL";
    cal.stall_s = 30.0;
    const ReplyOutcome r = converse(ledger, io, cal);
    EXPECT_EQ(r.kind, ReplyOutcome::unanswered);
    EXPECT_DOUBLE_EQ(io.t, 30.0);  // no renewal without a progress line
    EXPECT_EQ(ledger.owed(), 1u);
    const ReplyOutcome status = converse(ledger, io, ask(":CAL:STAT?", 20.0));
    EXPECT_EQ(status.reply, "DONE,5000");
    EXPECT_THAT(io.commands(), ElementsAre(":CAL:FULL", "*OPC?", "*IDN?", ":CAL:STAT?"));
}

// ---- Against a model of an in-order unit ------------------------------------------------

namespace {

// An in-order unit: it handles each command after the one before, takes
// the command's own time and some delay of its own, and answers (or loses
// the answer). One reading's answer is sent twice; for a while it also
// keeps waking the host with lines that answer nothing.
struct ModelUnit {
    std::mt19937_64& rng;
    double busy_until = 0.0;
    double delay_max = 1.5;
    double lose_p = 0.05;
    bool duplicated = false;
    std::map<std::string, double> own{};  // per command
    int serial = 0;

    std::vector<Arrival> operator()(const std::string& cmd, double sent) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const double start = std::max(sent, busy_until);
        const double o = own.count(cmd) ? own[cmd] : 0.0;
        const double done = start + o + delay_max * u(rng);
        busy_until = done;
        std::vector<Arrival> out;
        if (u(rng) < lose_p) return out;
        const std::string text = cmd == "*IDN?" ? IDN : cmd;  // every reading names its own query
        out.push_back({done, text});
        if (!duplicated && cmd != "*IDN?" && u(rng) < 0.1) {
            duplicated = true;
            out.push_back({done + 0.03 + 0.17 * u(rng), text});
        }
        return out;
    }
};

}  // namespace

// Random reply delays, lost replies, one duplicated line, a chatty spell and
// stops at random moments. After every query: it returned only its own
// reply, it ended by its deadline, and a stop was seen within its bound.
TEST(ReplyLedgerModel, EveryQueryGetsOnlyItsOwnReplyAndEndsInItsBounds) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        ModelUnit unit{rng};
        ClockIo io(std::ref(unit));
        ReplyLedger ledger;
        {
            ClockIo first(answers({{"*IDN?", {{0.01, IDN}}}}));
            ASSERT_EQ(converse(ledger, first, ask("*IDN?", 5.0)).reply, IDN);
        }
        bool stop_armed = false;
        int answered = 0;
        for (int step = 0; step < 150; ++step) {
            // A reading of its own number at one of a few integration times.
            const double own = std::vector<double>{0.3, 0.5, 1.0}[step % 3];
            const std::string cmd = ":READ" + std::to_string(step) + "?";
            unit.own[cmd] = own;
            ReplyAsk a = ask(cmd, std::vector<double>{0.5, 2.0, 10.0}[(step / 3) % 3], own, 0.8 * own);
            a.stop_armed = stop_armed;
            // Now and then the host pauses; now and then a stop comes.
            io.t += 0.5 * u(rng);
            std::optional<Stop> stop;
            if (u(rng) < 0.15) stop = Stop{io.t + 3.0 * u(rng), u(rng) < 0.5};
            if (stop) io.stops.push_back(*stop);
            if (step > 40 && step < 50)
                for (int k = 1; k < 100; ++k) io.arrive({io.t + 0.02 * k, ""});  // chatty: wakes, no replies
            const double begin = io.t;
            const ReplyOutcome r = converse(ledger, io, a);
            const double end = io.t;
            const double wait = ReplyLedger::wait_for(a.timeout_s, own);

            if (r.kind == ReplyOutcome::answer) {
                EXPECT_EQ(r.reply, cmd) << "took another query's reply";
                ++answered;
            }
            EXPECT_LE(end, begin + 3 * wait + 1e-9) << "ran past its deadline";
            if (r.sent) {
                EXPECT_LE(end, io.sent_at(cmd) + wait + 1e-9);
            }
            const bool stop_seen = stop && io.stops.empty() && stop->at <= end;
            if (stop_seen) {
                // Not sent by the stop: the stop ends it at once.
                const double sent = r.sent ? io.sent_at(cmd) : -1.0;
                if (stop->hard || sent < 0 || sent > stop->at)
                    EXPECT_DOUBLE_EQ(end, stop->at) << "a stop not seen at once";
                else
                    EXPECT_LE(end, std::max(stop->at, std::min(sent + wait, sent + own + MARGIN)) + 1e-9)
                        << "a stop not seen by the time the reading was overdue";
                if (!stop->hard) stop_armed = true;
            }
            io.stops.clear();
            // The run's teardown takes over after a stop.
            if (r.refuse_after || (stop_armed && u(rng) < 0.5)) stop_armed = false;
        }
        EXPECT_GT(answered, 20);
    }
}
