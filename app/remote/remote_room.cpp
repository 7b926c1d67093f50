#include "remote/remote_room.hpp"

#include <algorithm>

namespace tamso {

namespace {

// Lower classes go first.
enum RoomClass { fragment, refused, silent_long, head, about_to_speak, never };

RoomClass room_class(const RoomView& c, std::chrono::steady_clock::time_point now) {
    switch (c.stage) {
        case HeadStage::fragment: return fragment;
        case HeadStage::refused: return refused;
        case HeadStage::silent: return now - c.progress < SPEAKING_GRACE ? about_to_speak : silent_long;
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

bool goes_before(const RoomView& a, const RoomView& b, std::chrono::steady_clock::time_point now) {
    const RoomClass ca = room_class(a, now), cb = room_class(b, now);
    if (ca != cb) return ca < cb;
    // Fragments and refused ones have shown what they are: age is no matter.
    const bool by_progress = ca != fragment && ca != refused;
    if (by_progress && a.progress != b.progress) return a.progress < b.progress;
    return a.number < b.number;
}

std::size_t lingering_most(std::size_t bound) { return std::max<std::size_t>(1, bound / 16); }

}  // namespace tamso
