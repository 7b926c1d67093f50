// The order in which the endpoint's connections make room for a newcomer at
// its connection bound, and how many turned-away newcomers may linger at
// once. A pure rule: the endpoint gives each connection's view (how far its
// head has come, when it last made progress, when it was taken) and the
// time it chooses at, and closes the one chosen here.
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

// Where a connection stands once its head shows `seen`: never back, and a
// refused or a token holder's connection stays as it is.
HeadStage advanced(HeadStage was, HeadStage seen);

// How long a connection may stay silent and still be taken for a client
// about to speak: about what a client takes from its connect to its request,
// with the socket clock's blur of a few milliseconds. A client slower than
// this to speak is taken for a connection that holds a place only.
inline constexpr std::chrono::milliseconds SPEAKING_GRACE{30};

struct RoomView {
    HeadStage stage = HeadStage::silent;
    // Its last progress: when it connected, or when its last bytes came.
    std::chrono::steady_clock::time_point progress;
    std::uint64_t number = 0;  // in the order of acceptance
};

// Whether the connection may be closed for a newcomer: any but a token
// holder's.
bool may_make_room(const RoomView& c);

// The order's setting at the moment it chooses: the time, and whether the
// connections silent within SPEAKING_GRACE are more than half of those
// counted. Then they are not all clients about to speak but a flood of
// connections that send nothing, and a head of whole lines outlasts them.
struct RoomMoment {
    std::chrono::steady_clock::time_point now;
    bool silent_crowd = false;
};

// Whether `a` goes before `b` (both may make room) at `at`: first one that
// sent a fragment, then one whose request was refused, then one silent for
// longer than SPEAKING_GRACE, then a head of whole lines without the token,
// and last a connection silent within the grace (a client about to speak
// outlasts every head that has shown no token); in a silent crowd, every
// silent one before the heads. Fragments and refused ones go in the order
// they were taken; the others, the one that has gone longest without
// progress first, ties to the one taken first.
bool goes_before(const RoomView& a, const RoomView& b, const RoomMoment& at);

// Whether the connection is silent within the grace at `now`.
bool about_to_speak(const RoomView& c, std::chrono::steady_clock::time_point now);

// The first to go, choosing at `now`, among the connections in [first,
// last), which are in the order of acceptance; `view` gives a connection's
// RoomView, or nullptr for one no longer counted. `last` when none may go.
// One pass: the choice with and without a silent crowd side by side, and
// the count that tells which holds.
template <class It, class View>
It first_to_go(It first, It last, View view, std::chrono::steady_clock::time_point now) {
    const RoomMoment usual{now, false}, crowd{now, true};
    It pick[2] = {last, last};
    const RoomView* best[2] = {nullptr, nullptr};
    std::size_t counted = 0, silent_young = 0;
    for (It it = first; it != last; ++it) {
        const RoomView* v = view(*it);
        if (!v) continue;
        ++counted;
        if (about_to_speak(*v, now)) ++silent_young;
        if (!may_make_room(*v)) continue;
        for (int k = 0; k < 2; ++k) {
            if (!best[k] || goes_before(*v, *best[k], k ? crowd : usual)) {
                pick[k] = it;
                best[k] = v;
            }
        }
    }
    return pick[2 * silent_young > counted ? 1 : 0];
}

// How many newcomers turned away for want of room may linger in their close
// at once (reading away what they still send, so that the answer is not
// lost to a reset): a sixteenth of the bound, at least one. Beyond those a
// newcomer's close is at once, so a flood of them holds no more descriptors.
std::size_t lingering_most(std::size_t bound);

}  // namespace tamso
