#include "remote/remote_room.hpp"

#include <algorithm>

namespace tamso {

namespace {

// Lower classes go first; within the last class, the least recent progress.
int room_class(HeadStage s) {
    switch (s) {
        case HeadStage::fragment: return 0;
        case HeadStage::refused: return 1;
        case HeadStage::silent:
        case HeadStage::partial: return 2;
        case HeadStage::gated: break;
    }
    return 3;
}

}  // namespace

bool may_make_room(const RoomView& c) { return c.stage != HeadStage::gated; }

bool goes_before(const RoomView& a, const RoomView& b) {
    const int ca = room_class(a.stage), cb = room_class(b.stage);
    if (ca != cb) return ca < cb;
    if (ca == 2 && a.progress != b.progress) return a.progress < b.progress;
    return a.number < b.number;
}

std::size_t lingering_most(std::size_t bound) { return std::max<std::size_t>(1, bound / 16); }

}  // namespace tamso
