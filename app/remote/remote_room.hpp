// The order in which the endpoint's connections make room for a newcomer at
// its connection bound, and how many turned-away newcomers may linger at
// once. A pure rule: the endpoint gives each connection's view (how far its
// head has come, when it last made progress, when it was taken) and closes
// the one chosen here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tamso {

// How far a connection has come with its request head, as the bound sees
// it: nothing yet; a fragment with no line end (what a flood that only
// holds connections sends; no client sends its head so); a request line and
// perhaps more; an Authorization line that matched the token (a token
// holder's, never closed for a newcomer); or a request refused, answered
// and on its way out.
enum class HeadStage { silent, refused, fragment, partial, gated };

struct RoomView {
    HeadStage stage = HeadStage::silent;
    // Its last progress: when it connected, or when its last bytes came.
    std::chrono::steady_clock::time_point progress;
    std::uint64_t number = 0;  // in the order of acceptance
};

// Whether the connection may be closed for a newcomer: any but a token
// holder's.
bool may_make_room(const RoomView& c);

// Whether `a` goes before `b` (both may make room): first one that sent a
// fragment, then one whose request was refused, then of the rest the one
// that has gone longest without progress, whether silent since it connected
// or stalled part-way through its head. Ties go to the one taken first.
bool goes_before(const RoomView& a, const RoomView& b);

// The first to go among the connections in [first, last), which are in the
// order of acceptance; `view` gives a connection's RoomView, or nullptr for
// one no longer counted. `last` when none may go.
template <class It, class View>
It first_to_go(It first, It last, View view) {
    It pick = last;
    const RoomView* best = nullptr;
    for (It it = first; it != last; ++it) {
        const RoomView* v = view(*it);
        if (!v || !may_make_room(*v)) continue;
        if (!best || goes_before(*v, *best)) {
            pick = it;
            best = v;
            // Fragments go oldest taken first, and nothing goes before them.
            if (v->stage == HeadStage::fragment) break;
        }
    }
    return pick;
}

// How many newcomers turned away for want of room may linger in their close
// at once (reading away what they still send, so that the answer is not
// lost to a reset): a sixteenth of the bound, at least one. Beyond those a
// newcomer's close is at once, so a flood of them holds no more descriptors.
std::size_t lingering_most(std::size_t bound);

}  // namespace tamso
