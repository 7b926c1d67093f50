// The order in which connections make room for a newcomer at the bound, and
// how many turned-away newcomers may linger in their close at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
                                    [](const Entry& e) { return e.closed ? nullptr : &e.view; });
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
        {"a newcomer silent for 8 ms outlasts a flood's heads sent before it, not those sent after",
         {{"line1", S::partial, 40}, {"line2", S::partial, 20}, {"newcomer", S::silent, 8}, {"line3", S::partial, 5}},
         "line1 line2 newcomer line3"},
        {"silent ones go by how long they have been silent, even if taken later (from the backlog)",
         {{"head", S::partial, 10}, {"backlog1", S::silent, 30}, {"backlog2", S::silent, 20}},
         "backlog1 backlog2 head"},
        {"a head that spoke again is younger than one silent since before",
         {{"spoke again", S::partial, 1}, {"silent", S::silent, 50}}, "silent spoke again"},
        {"fragments go first, oldest taken first, whatever their progress",
         {{"line", S::partial, 90}, {"frag1", S::fragment, 1}, {"silent", S::silent, 80}, {"frag2", S::fragment, 70}},
         "frag1 frag2 line silent"},
        {"a refused one goes after fragments and before every head and silent one",
         {{"silent", S::silent, 500}, {"line", S::partial, 400}, {"refused", S::refused, 0}, {"frag", S::fragment, 0}},
         "frag refused silent line"},
        {"refused ones go oldest taken first, whatever their progress",
         {{"refused1", S::refused, 1}, {"refused2", S::refused, 90}}, "refused1 refused2"},
        {"equal progress: the one taken first goes first",
         {{"first", S::partial, 30}, {"second", S::silent, 30}, {"third", S::partial, 30}}, "first second third"},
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

TEST(RemoteRoom, TurnedAwayNewcomersLingerASixteenthOfTheBoundAtOnce) {
    struct Case {
        std::size_t bound, lingering;
    };
    for (const Case& c : std::vector<Case>{{1, 1}, {15, 1}, {16, 1}, {32, 2}, {64, 4}, {512, 32}, {1024, 64}}) {
        SCOPED_TRACE(c.bound);
        EXPECT_EQ(lingering_most(c.bound), c.lingering);
    }
}
