// The order in which connections make room for a newcomer at the bound, how
// many turned-away newcomers may linger in their close at once, and how far
// a head still coming in has got through the token gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "remote/remote_gate.hpp"
#include "remote/remote_room.hpp"

using namespace tamso;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Conn {
    const char* name;
    HeadStage stage;
    int progress_ms;   // its last progress, in ms before now
    bool gone = false;  // no longer counted (closed already)
};

// The names in the order they go, one newcomer after another, until none
// may go; the connections are given in the order they were taken.
std::string closing_order(const std::vector<Conn>& conns) {
    const auto now = Clock::now();
    struct Entry {
        RoomView view;
        const Conn* conn;
        bool closed;
    };
    std::vector<Entry> entries;
    std::uint64_t number = 0;
    for (const Conn& c : conns)
        entries.push_back({RoomView{c.stage, now - milliseconds(c.progress_ms), ++number}, &c, c.gone});
    std::string order;
    for (;;) {
        const auto it = first_to_go(entries.begin(), entries.end(),
                                    [](const Entry& e) { return e.closed ? nullptr : &e.view; }, now);
        if (it == entries.end()) return order;
        if (!order.empty()) order += " ";
        order += it->conn->name;
        it->closed = true;
    }
}

}  // namespace

TEST(RemoteRoom, ConnectionsGoInTheirOrderAndATokenHolderNever) {
    using S = HeadStage;
    struct Case {
        const char* what;
        std::vector<Conn> conns;  // in the order they were taken
        const char* order;        // first to go first; a token holder never
    };
    const std::vector<Case> cases = {
        {"a head that stalled 60 ms ago goes before a newcomer silent for 8 ms",
         {{"stalled", S::partial, 60}, {"newcomer", S::silent, 8}}, "stalled newcomer"},
        {"a newcomer silent for 8 ms outlasts every head without the token, those sent after it too",
         {{"line1", S::partial, 40}, {"line2", S::partial, 20}, {"newcomer", S::silent, 8}, {"line3", S::partial, 1}},
         "line1 line2 line3 newcomer"},
        {"heads that spoke again at one moment (a synchronized slow-header flood) go before a client about to speak",
         {{"client", S::silent, 20}, {"slow1", S::partial, 0}, {"slow2", S::partial, 0}}, "slow1 slow2 client"},
        {"a head cut mid-line 100 ms ago outlasts silent connections older than a client is before it speaks",
         {{"split head", S::partial, 100}, {"churn1", S::silent, 37}, {"churn2", S::silent, 31}, {"young", S::silent, 5}},
         "churn1 churn2 split head young"},
        {"a head cut mid-line 1 s ago outlasts them too",
         {{"churn1", S::silent, 36}, {"split head", S::partial, 1000}, {"churn2", S::silent, 33}},
         "churn1 churn2 split head"},
        {"silent past the grace: by how long, even if taken later (from the backlog)",
         {{"head", S::partial, 200}, {"backlog1", S::silent, 80}, {"backlog2", S::silent, 60}},
         "backlog1 backlog2 head"},
        {"clients about to speak go by how long they have been silent",
         {{"newer", S::silent, 2}, {"older", S::silent, 25}}, "older newer"},
        {"a head that spoke again outlasts one silent since before",
         {{"spoke again", S::partial, 1}, {"silent", S::silent, 50}}, "silent spoke again"},
        {"fragments go first, oldest taken first, whatever their progress",
         {{"line", S::partial, 90}, {"frag1", S::fragment, 1}, {"silent", S::silent, 80}, {"frag2", S::fragment, 70}},
         "frag1 frag2 silent line"},
        {"a refused one goes after fragments and before every head and silent one",
         {{"silent", S::silent, 500}, {"line", S::partial, 400}, {"refused", S::refused, 0}, {"frag", S::fragment, 0}},
         "frag refused silent line"},
        {"refused ones go oldest taken first, whatever their progress",
         {{"refused1", S::refused, 1}, {"refused2", S::refused, 90}}, "refused1 refused2"},
        {"equal progress: the one taken first goes first",
         {{"first", S::partial, 30}, {"second", S::partial, 30}, {"young", S::silent, 3}}, "first second young"},
        {"in a crowd of connections silent within the grace (a churn that sends nothing), a head cut mid-line "
         "outlasts them, which go oldest first; once they hold half the places or fewer, the head goes before them",
         {{"split head", S::partial, 1000}, {"c1", S::silent, 10}, {"c2", S::silent, 20}, {"c3", S::silent, 5},
          {"holder", S::gated, 2000}, {"c4", S::silent, 1}},
         "c2 c1 split head c3 c4"},
        {"half the counted places silent within the grace is no crowd yet",
         {{"split head", S::partial, 1000}, {"c1", S::silent, 10}, {"c2", S::silent, 20}, {"holder", S::gated, 2000}},
         "split head c2 c1"},
        {"in a silent crowd, those past the grace still go first",
         {{"c1", S::silent, 10}, {"old", S::silent, 90}, {"c2", S::silent, 5}, {"c3", S::silent, 2}, {"line", S::partial, 50}},
         "old c1 c2 line c3"},
        {"a token holder is never chosen, however long it has been quiet",
         {{"holder", S::gated, 10000}, {"line", S::partial, 5}, {"silent", S::silent, 1}}, "line silent"},
        {"only token holders: none may go", {{"holder1", S::gated, 100}, {"holder2", S::gated, 0}}, ""},
        {"one closed already is no longer counted",
         {{"closed", S::fragment, 100, true}, {"line", S::partial, 50}, {"silent", S::silent, 10}}, "line silent"},
        {"no connection at all", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(closing_order(c.conns), c.order);
    }
}

// Random sets of connections, closed one newcomer after another against a
// model of the order written as a ranking: after every step the one closed
// is one the model ranks first, never a token holder's, and something is
// closed whenever anything but token holders is left.
TEST(RemoteRoom, EveryCloseIsTheModelsFirstInRandomRooms) {
    using Clock = std::chrono::steady_clock;
    std::mt19937 gen(7601);
    const HeadStage stages[] = {HeadStage::silent, HeadStage::refused, HeadStage::fragment, HeadStage::partial,
                                HeadStage::gated};
    std::uniform_int_distribution<int> stage_of(0, 4), ms_of(0, 60), size_of(0, 40);
    const auto now = Clock::now();
    // The model: a rank to sort by, smallest first; in a silent crowd
    // (more than half of those counted silent within the grace) every silent
    // one before the heads.
    auto rank = [&](const RoomView& v, bool crowd) {
        const long age = std::chrono::duration_cast<std::chrono::microseconds>(now - v.progress).count();
        const long oldest_first = -age;
        const long grace = std::chrono::duration_cast<std::chrono::microseconds>(SPEAKING_GRACE).count();
        switch (v.stage) {
            case HeadStage::fragment: return std::make_tuple(0, 0L, v.number);
            case HeadStage::refused: return std::make_tuple(1, 0L, v.number);
            case HeadStage::silent: return std::make_tuple(age >= grace || crowd ? 2 : 4, oldest_first, v.number);
            case HeadStage::partial: return std::make_tuple(3, oldest_first, v.number);
            case HeadStage::gated: break;
        }
        return std::make_tuple(9, 0L, v.number);
    };
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        struct Entry {
            RoomView view;
            bool closed;
        };
        std::vector<Entry> room;
        const int n = size_of(gen);
        for (int k = 0; k < n; ++k)
            room.push_back({RoomView{stages[stage_of(gen)], now - std::chrono::milliseconds(ms_of(gen)),
                                     static_cast<std::uint64_t>(k + 1)},
                            false});
        for (;;) {
            const auto it = first_to_go(room.begin(), room.end(),
                                        [](const Entry& e) { return e.closed ? nullptr : &e.view; }, now);
            const bool any = std::any_of(room.begin(), room.end(),
                                         [](const Entry& e) { return !e.closed && e.view.stage != HeadStage::gated; });
            ASSERT_EQ(it != room.end(), any);
            if (it == room.end()) break;
            ASSERT_NE(it->view.stage, HeadStage::gated);
            std::size_t counted = 0, young = 0;
            for (const Entry& e : room) {
                if (e.closed) continue;
                ++counted;
                if (e.view.stage == HeadStage::silent && now - e.view.progress < SPEAKING_GRACE) ++young;
            }
            const bool crowd = 2 * young > counted;
            for (const Entry& e : room) {
                if (e.closed || e.view.stage == HeadStage::gated) continue;
                ASSERT_LE(rank(it->view, crowd), rank(e.view, crowd))
                    << "closed #" << it->view.number << " before #" << e.view.number;
            }
            it->closed = true;
        }
    }
}

// What a head still coming in shows of itself, as the bound sees it: a
// token holder's from the moment its whole Authorization line has been read
// and matches, whatever comes after it (the gate still decides on the whole
// head).
TEST(RemoteRoom, AHeadShowsATokenHoldersOnceItsWholeAuthorizationLineMatches) {
    const std::string token = "Bearer abcdefghijklmnopqrstuvwxyz012345";
    const std::string line = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
    const std::string auth = "Authorization: " + token + "\r\n";
    using S = HeadStage;
    struct Case {
        const char* what;
        std::string sent;
        HeadStage stage;
    };
    const std::vector<Case> cases = {
        {"nothing", "", S::silent},
        {"a byte", "x", S::fragment},
        {"a request line cut mid-line", "POST /mcp HT", S::fragment},
        {"a request line", "POST /mcp HTTP/1.1\r\n", S::partial},
        {"the token line cut in half", line + auth.substr(0, auth.size() / 2), S::partial},
        {"the token line without its line end", line + auth.substr(0, auth.size() - 2), S::partial},
        {"the token line up to its carriage return", line + auth.substr(0, auth.size() - 1), S::partial},
        {"the token line, cut just after its line end", line + auth, S::gated},
        {"the token line and one byte more", line + auth + "C", S::gated},
        {"the token line and the next line begun as a fold", line + auth + " x", S::gated},
        {"the whole head", line + auth + "Content-Length: 2\r\n\r\n{}", S::gated},
        {"a wrong token line", line + "Authorization: Bearer " + std::string(32, 'A') + "\r\n", S::partial},
        {"the token with a trailing blank", line + "Authorization: " + token + " \r\n", S::partial},
        {"the token line, then another Authorization line", line + auth + "Authorization: x\r\n", S::partial},
        {"the token line after the head's end (a body)", line + "\r\n" + auth, S::partial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(head_stage(c.sent, token), c.stage);
    }
}

// A newcomer turned away for want of room lingers in its close only while
// few others do: at least one can, whatever the bound, and those lingering
// hold at most a sixteenth more descriptors than the bound, yet enough
// at a large bound to give a burst of newcomers an orderly close in parallel.
TEST(RemoteRoom, TurnedAwayNewcomersLingerAFewAtATime) {
    std::size_t before = 0;
    for (std::size_t bound = 1; bound <= 4096; ++bound) {
        SCOPED_TRACE(bound);
        const std::size_t lingering = lingering_most(bound);
        ASSERT_GE(lingering, 1u);
        if (bound >= 16) ASSERT_LE(16 * lingering, bound);
        ASSERT_GE(32 * lingering, bound);
        ASSERT_GE(lingering, before) << "fewer at a larger bound";
        before = lingering;
    }
}
