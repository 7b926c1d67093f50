#include "remote/remote_room.hpp"

#include <algorithm>

namespace tamso {

namespace {

// Lower classes go first.
enum RoomClass { fragment, refused, silent_long, head, silent_young, never };

RoomClass room_class(const RoomView& c, const RoomMoment& at) {
    switch (c.stage) {
        case HeadStage::fragment: return fragment;
        case HeadStage::refused: return refused;
        case HeadStage::silent:
            // In a silent crowd, every silent one goes before the heads, by
            // its progress, as those past the grace do.
            return about_to_speak(c, at.now) && !at.silent_crowd ? silent_young : silent_long;
        case HeadStage::partial: return head;
        case HeadStage::gated: break;
    }
    return never;
}

}  // namespace

HeadStage advanced(HeadStage was, HeadStage seen) {
    if (was == HeadStage::refused || was == HeadStage::gated) return was;
    return std::max(was, seen);
}

bool may_make_room(const RoomView& c) { return c.stage != HeadStage::gated; }

bool about_to_speak(const RoomView& c, std::chrono::steady_clock::time_point now) {
    return c.stage == HeadStage::silent && now - c.progress < SPEAKING_GRACE;
}

bool goes_before(const RoomView& a, const RoomView& b, const RoomMoment& at) {
    const RoomClass ca = room_class(a, at), cb = room_class(b, at);
    if (ca != cb) return ca < cb;
    // Fragments and refused ones have shown what they are: age is no matter.
    const bool by_progress = ca != fragment && ca != refused;
    if (by_progress && a.progress != b.progress) return a.progress < b.progress;
    return a.number < b.number;
}

std::size_t lingering_most(std::size_t bound) { return std::max<std::size_t>(1, bound / 16); }

}  // namespace tamso
