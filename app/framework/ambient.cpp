/*
 * Keeps the temperatures noted at the two ends of a run and turns them into a warning text and a
 * metadata section. The note functions fill two optional slots, and delta() yields a value only
 * when both are filled; is_suspect() and warning() build on it. Both slots live in one record for
 * the whole process, so a new run overwrites the values of the last.
 */
#include "framework/ambient.hpp"

#include <cmath>
#include <mutex>

#include "core/num_text.hpp"

namespace tamso::ambient {

namespace {

// One small mutex over both slots, so that a reader never sees a torn value.
struct Record2 {
    std::mutex m;
    std::optional<double> start;
    std::optional<double> end;
};

// Built on the first call, which C++ makes thread-safe, so the record does not depend on the order
// of static initialisation.
Record2& rec() {
    static Record2 r;
    return r;
}

}  // namespace

void reset() {
    std::lock_guard<std::mutex> lk(rec().m);
    rec().start.reset();
    rec().end.reset();
}

void note_start(std::optional<double> temp_c) {
    std::lock_guard<std::mutex> lk(rec().m);
    rec().start = temp_c;
}

void note_end(std::optional<double> temp_c) {
    std::lock_guard<std::mutex> lk(rec().m);
    rec().end = temp_c;
}

std::optional<double> start() {
    std::lock_guard<std::mutex> lk(rec().m);
    return rec().start;
}

std::optional<double> end() {
    std::lock_guard<std::mutex> lk(rec().m);
    return rec().end;
}

// Reads the slots directly: start() and end() would lock the same non-recursive mutex again.
std::optional<double> delta() {
    std::lock_guard<std::mutex> lk(rec().m);
    if (!rec().start || !rec().end) return std::nullopt;
    return *rec().end - *rec().start;
}

bool is_suspect() {
    const auto d = delta();
    return d.has_value() && std::fabs(*d) > WARN_DELTA_C;
}

std::optional<std::string> warning() {
    if (!is_suspect()) return std::nullopt;
    return "⚠ The instrument moved " + fmt_fixed(*delta(), 1, true) +
           " °C during this run. Ambient movement drifts the zero — a 3.4 nA drift was "
           "measured across a run with the room warming, against 0.3 nA with it steady. "
           "Compare points taken at different times with that in mind.";
}

std::optional<Section> section() {
    const auto s = start();
    const auto e = end();
    if (!s && !e) return std::nullopt;
    Section out{"Environment", {}};
    auto& items = out.second;
    if (s) items.emplace_back("temp_start_C", fmt_fixed(*s, 2));
    if (e) items.emplace_back("temp_end_C", fmt_fixed(*e, 2));
    // From 21.0 to 23.6 the delta is 2.6, so temp_stable is "false"; a single reading gives
    // neither item.
    if (s && e) {
        const double d = *e - *s;
        items.emplace_back("temp_delta_C", fmt_fixed(d, 2, true));
        items.emplace_back("temp_stable", std::fabs(d) > WARN_DELTA_C ? "false" : "true");
    }
    items.emplace_back("temp_source", "processor die (:SYST:TEMP?) — relative, not ambient");
    return out;
}

}  // namespace tamso::ambient
