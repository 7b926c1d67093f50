/*
 * Plays a list of pulse steps on a host-timed grid and keeps a compact record of what each pulse
 * did. run_pulse_steps_impl checks the times, binds the steps to the report's StepRows, then
 * loops: sleep until the deadline, run one phase through the callback, set the next deadline.
 * StepList supplies step k from a cycle, runs or a maker, and StepRows reads requested values back
 * through the same list instead of copying them. StepRows must therefore be bound before the
 * engine's rows are recorded, and whole rows may only follow those. The summaries and rows() turn
 * the finished report into text and cells.
 */
#include "pulse/pulse_core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "core/packed_rows.hpp"

namespace tamso {

// The magnitude is what counts, so zero, negative values and the limit itself pass; callers that
// need a positive time must test the sign themselves.
void check_time(double value, const std::string& name, double max_s) {
    if (std::isfinite(value) && std::fabs(value) <= max_s) return;
    // The value in full: in six digits a value just past the limit would read as the limit.
    throw ValueError(name + " is " + fmt_repr(value) + " s: not a usable time (it must be finite and at most " +
                     fmt_g(max_s) + " s)");
}

// Written as "return if within the limit" so that NaN, which fails every comparison, is refused
// too. Exactly 2000000 passes, 2000001 throws.
void check_pulse_count(double pulses, const std::string& what) {
    if (pulses <= static_cast<double>(MAX_RUN_PULSES)) return;
    throw ValueError(what + " would play " + fmt_count(pulses) + " pulses, more than the " +
                     std::to_string(MAX_RUN_PULSES) + " a run may play");
}

void check_time_param(const Record& p, const std::string& key, double max_s) {
    if (p.is_object() && p.contains(key) && p.at(key).is_number()) check_time(p.at(key).get<double>(), key, max_s);
}

// ---- PulseStep -------------------------------------------------------------------------

PulseStep::PulseStep(double amplitude, double width_s, std::string label,
                     std::optional<double> interval_s, std::optional<double> aux_amplitude)
    : amplitude(amplitude),
      width_s(width_s),
      label(std::move(label)),
      interval_s(interval_s),
      aux_amplitude(aux_amplitude) {}

std::string PulseStep::str() const {
    std::string s = "PulseStep(" + fmt_g(amplitude) + " V, " + fmt_g(width_s * 1000) + " ms, " +
                    repr_string(label);
    if (interval_s) s += ", every " + fmt_g(*interval_s * 1000) + " ms";
    if (aux_amplitude) s += ", aux " + fmt_g(*aux_amplitude) + " V";
    return s + ")";
}

// ---- PulseReport ------------------------------------------------------------------------

const std::array<std::string, 8> PulseReport::STEP_HEADER{
    "idx", "label", "v_req [V]", "v2_req [V]", "width_req [ms]", "width_act [ms]", "slot [s]", "start [s]"};

// The order must stay that of STEP_HEADER, since header() and rows() are produced separately and
// match only by position.
std::vector<Record> StepRow::cells() const {
    return {Record(idx),          Record(label),        Record(v_req),  v2_req ? Record(*v2_req) : Record(""),
            Record(width_req_ms), Record(width_act_ms), Record(slot_s), Record(start_s)};
}

// cycle_ and size_ are read from distinct_, which works because distinct_ is declared before them
// in the class; members are initialised in declaration order.
StepList::StepList(std::vector<PulseStep> steps)
    : distinct_(std::make_shared<const std::vector<PulseStep>>(std::move(steps))),
      cycle_(distinct_->size()),
      size_(distinct_->size()) {}

// The constructor has already set cycle_ to one pass, so only the total length changes: 2 steps
// with times 3 give size 6. No steps or times 0 gives an empty list.
StepList StepList::repeated(std::vector<PulseStep> cycle, std::size_t times) {
    StepList out(std::move(cycle));
    out.size_ = out.distinct_->empty() ? 0 : out.distinct_->size() * times;
    return out;
}

// Runs of 3 pot and 2 dep steps played twice give ends {3, 5}, a cycle of 5 and a size of 10,
// while only two steps are stored.
StepList StepList::repeated_runs(std::vector<Run> cycle, std::size_t times) {
    std::vector<PulseStep> steps;
    std::vector<std::size_t> ends;
    std::size_t length = 0;
    for (auto& [step, count] : cycle) {
        // A run of no steps must not stay among the distinct steps, or the engine would check the
        // times of a step that is not played.
        if (count == 0) continue;
        steps.push_back(std::move(step));
        length += count;
        ends.push_back(length);
    }
    StepList out(std::move(steps));
    out.run_ends_ = std::make_shared<const std::vector<std::size_t>>(std::move(ends));
    // Replaces the constructor's value, which counted the stored steps (one a run) and not the
    // pulses in a cycle.
    out.cycle_ = length;
    out.size_ = length * times;
    return out;
}

StepList StepList::made(std::size_t count, Maker make) {
    StepList out;
    out.make_ = std::make_shared<const Maker>(std::move(make));
    out.size_ = count;
    return out;
}

// Needs k below the size, which also means cycle_ is not zero. With ends {3, 5}, step 8 falls at 3
// in the cycle; upper_bound skips the end equal to 3 and gives run 1, as an end lies one past its
// run's last step.
std::size_t StepList::_distinct_at(std::size_t k) const {
    const std::size_t in_cycle = k % cycle_;
    if (!run_ends_) return in_cycle;
    const auto& ends = *run_ends_;
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), in_cycle) - ends.begin());
}

// A default-built list has neither a maker nor stored steps and counts as 0.
std::size_t StepList::distinct_count() const {
    if (make_) return size_;
    return distinct_ ? distinct_->size() : 0;
}

PulseStep StepList::distinct_step(std::size_t k) const { return make_ ? (*make_)(k) : (*distinct_)[k]; }

namespace {
// Row numbers and step indices are stored in 32 bits, so both have to stay below this.
constexpr std::int64_t ROW_INDEX_END = std::int64_t{1} << 32;

// The value kept for row k, or none.
template <class V>
const V* kept_at(const std::vector<std::pair<std::uint32_t, V>>& kept, std::size_t k) {
    if (kept.empty()) return nullptr;
    // Binary search is valid because record() appends with a rising row number, which keeps the
    // pairs sorted.
    const auto it = std::lower_bound(kept.begin(), kept.end(), k,
                                     [](const auto& e, std::size_t at) { return e.first < at; });
    return it != kept.end() && it->first == k ? &it->second : nullptr;
}
}  // namespace

// Call this before the first record(), which checks its index against these steps.
void StepRows::bind(StepList steps, std::size_t expected_rows, double interval_s) {
    steps_ = std::move(steps);
    interval_s_ = interval_s;
    // Its pages are taken only as rows are written: no copy on growth.
    timed_.reserve(expected_rows);
    // Four 2-bit rules share a byte, rounded up: 5 rows need 2 bytes.
    slot_rules_.reserve((expected_rows + 3) / 4);
    slot_marks_.reserve(expected_rows / SLOT_MARK + 1);
}

double StepRows::_interval_after(std::uint32_t idx) const {
    const PulseStep& step = steps_[idx];
    return step.interval_s ? *step.interval_s : interval_s_;
}

std::uint32_t StepRows::_idx_of(std::size_t k) const {
    const std::uint32_t* kept = kept_at(kept_idx_, k);
    return kept ? *kept : static_cast<std::uint32_t>(k);
}

double StepRows::_slot_of(std::size_t k) const {
    // From the last kept mark, row by row, by the rule each row was kept
    // with: the same sums in the same order as when it was recorded.
    std::size_t j = k - k % SLOT_MARK;
    // Row 18 starts from mark 1, the slot of row 16, and replays rows 17 and 18, so a lookup takes
    // at most 15 additions or replacements.
    double slot = slot_marks_[j / SLOT_MARK];
    while (j < k) {
        const std::uint32_t before = _idx_of(j);
        ++j;
        switch ((slot_rules_[j / 4] >> (2 * (j % 4))) & 3u) {
            case AFTER_LAST: slot = slot + _interval_after(before); break;
            case AT_START: slot = timed_[j].start_s; break;
            // The dereference relies on record() adding a kept_slots_ entry whenever it writes
            // KEPT.
            default: slot = *kept_at(kept_slots_, j); break;
        }
    }
    return slot;
}

// Stores the cheapest form from which _slot_of rebuilds the same slot. Any change to the rules
// here must be matched there.
void StepRows::record(std::int64_t idx, double width_act_ms, double slot_s, double start_s) {
    const std::size_t k = timed_.size();
    // Engine rows are refused once a whole row exists, because operator[] places all timed rows
    // before the packed ones.
    if (idx < 0 || idx >= ROW_INDEX_END || static_cast<std::size_t>(idx) >= steps_.size() || !rows_.empty() ||
        static_cast<std::int64_t>(k) >= ROW_INDEX_END)
        throw ValueError("step index " + std::to_string(idx) + " is outside the per-pulse record's range");
    const auto i = static_cast<std::uint32_t>(idx);
    if (i != k) kept_idx_.emplace_back(static_cast<std::uint32_t>(k), i);
    std::uint8_t rule = AFTER_LAST;
    // A mark row keeps the default rule, which is not read: _slot_of starts at the mark and only
    // looks at the rules of rows after it.
    if (k % SLOT_MARK == 0) {
        slot_marks_.push_back(slot_s);
    } else if (!same_bits(slot_s, last_slot_ + _interval_after(last_idx_))) {
        // Holds after the engine re-anchors, as it then sets the slot to the pulse's own start.
        if (same_bits(slot_s, start_s)) {
            rule = AT_START;
        } else {
            rule = KEPT;
            kept_slots_.emplace_back(static_cast<std::uint32_t>(k), slot_s);
        }
    }
    // Row 6 goes into byte 1 at bits 4 and 5, so AT_START adds 16 there. A fresh zero byte every
    // fourth row lets the OR work.
    if (k % 4 == 0) slot_rules_.push_back(0);
    slot_rules_.back() = static_cast<std::uint8_t>(slot_rules_.back() | (rule << (2 * (k % 4))));
    timed_.push_back(Timed{width_act_ms, start_s});
    // Updated for mark rows as well, since the next row's slot is compared with this one plus its
    // interval.
    last_slot_ = slot_s;
    last_idx_ = i;
}

void StepRows::push_back(const StepRow& row) {
    if (row.idx < 0 || row.idx >= ROW_INDEX_END)
        throw ValueError("step index " + std::to_string(row.idx) + " is outside the per-pulse record's range");
    std::uint32_t id = 0;
    if (auto it = label_ids_.find(row.label); it != label_ids_.end()) {
        id = it->second;
    } else {
        // Label ids must stay below the top bit, which flags a second level in the same word.
        if (labels_.size() >= HAS_V2) throw ValueError("too many distinct labels in one train");
        id = static_cast<std::uint32_t>(labels_.size());
        labels_.push_back(row.label);
        label_ids_.emplace(row.label, id);
    }
    // Set only after the plain id went into label_ids_, so rows with and without a second level
    // share a label. The flag also tells a real 0 V from the 0.0 stored for none.
    if (row.v2_req) id |= HAS_V2;
    rows_.push_back(Packed{row.v_req, row.v2_req.value_or(0.0), row.width_req_ms, row.width_act_ms, row.slot_s,
                           row.start_s, static_cast<std::uint32_t>(row.idx), id});
}

StepRow StepRows::operator[](std::size_t k) const {
    StepRow r;
    if (k < timed_.size()) {
        const Timed& t = timed_[k];
        const std::uint32_t idx = _idx_of(k);
        const PulseStep& step = steps_[idx];
        r.idx = static_cast<std::int64_t>(idx);
        r.label = step.label;
        r.v_req = step.amplitude;
        r.v2_req = step.aux_amplitude;
        r.width_req_ms = step.width_s * 1000;
        r.width_act_ms = t.width_act_ms;
        r.slot_s = _slot_of(k);
        r.start_s = t.start_s;
        return r;
    }
    // at() throws std::out_of_range for a k past the last row.
    const Packed& p = rows_.at(k - timed_.size());
    r.idx = static_cast<std::int64_t>(p.idx);
    r.label = labels_[p.label & ~HAS_V2];
    r.v_req = p.v_req;
    if (p.label & HAS_V2) r.v2_req = p.v2_req;
    r.width_req_ms = p.width_req_ms;
    r.width_act_ms = p.width_act_ms;
    r.slot_s = p.slot_s;
    r.start_s = p.start_s;
    return r;
}

std::string PulseReport::interval_summary() const {
    if (n == 0) return "no pulses";
    // The mean is not a number until two pulses have started.
    const std::string achieved =
        std::isnan(achieved_interval_s) ? "n/a" : fmt_fixed(achieved_interval_s * 1000, 1) + " ms";
    std::string s;
    if (variable_interval)
        s = "requested per-pulse (variable), achieved " + achieved + " mean, " + std::to_string(n) + " pulses";
    else
        s = "requested " + fmt_fixed(requested_interval_s * 1000, 1) + " ms, achieved " + achieved + " mean, " +
            std::to_string(n) + " pulses";
    if (late != 0)
        s += ", " + std::to_string(late) + " LATE (worst start " + fmt_fixed(worst_start_s * 1000, 1) +
             " ms off slot)";
    else
        s += ", 0 late";
    return s;
}

std::string PulseReport::width_summary() const {
    if (n == 0) return "no pulses";
    // Stays unset until a pulse reaches READ_BIAS with a nonzero width error, for example when the
    // train ends during its first PULSE. The stored index counts from 0, so 2 prints as pulse 3.
    if (!worst_width_step) return "not measured";
    return "worst deviation " + fmt_fixed(worst_width_error_s * 1000, 2, true) + " ms (pulse " +
           std::to_string(*worst_width_step + 1) + " of " + std::to_string(n) + ")";
}

std::vector<std::string> PulseReport::header() const { return {STEP_HEADER.begin(), STEP_HEADER.end()}; }

std::vector<std::vector<Record>> PulseReport::rows() const {
    std::vector<std::vector<Record>> out;
    out.reserve(steps.size());
    for (const auto& r : steps) out.push_back(r.cells());
    return out;
}

double minimum_interval_s(double width_s, double settle_s, double read_time_s) {
    return width_s + settle_s + read_time_s;
}

// ---- Phase engine -------------------------------------------------------------------------

namespace detail {

namespace {
class SteadyPulseClock : public PulseClock {
public:
    double now_s() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep_s(RunControlBase& ctl, double seconds) override { ctl.wait_unless_aborted(seconds); }
};
}  // namespace

PulseClock& steady_pulse_clock() {
    static SteadyPulseClock clock;
    return clock;
}

PulseReport run_pulse_steps_impl(RunControlBase& ctl, const StepList& steps, double interval_s,
                                 double settle_s, const PhaseCallback& on_phase, PulseClock& clock) {
    PulseReport report(interval_s);
    const std::size_t n_distinct = steps.distinct_count();

    // These tests come before check_time, so an interval of 0 or less returns quietly while NaN,
    // which compares false here, goes on and throws.
    if (steps.empty() || interval_s <= 0 || settle_s < 0) return report;
    // Looking at distinct steps costs one cycle however long the train is; a made list builds
    // every step.
    for (std::size_t k = 0; k < n_distinct; ++k) {
        const PulseStep s = steps.distinct_step(k);
        if (s.interval_s && *s.interval_s <= 0) return report;
    }

    // A wait derived from a time that is not finite (or absurdly long) would
    // never end or overflow the clock arithmetic.
    check_time(interval_s, "interval_s");
    check_time(settle_s, "settle_s");
    for (std::size_t k = 0; k < n_distinct; ++k) {
        const PulseStep s = steps.distinct_step(k);
        check_time(s.width_s, "width_s of step " + std::to_string(k));
        if (s.interval_s) check_time(*s.interval_s, "interval_s of step " + std::to_string(k));
        if (s.interval_s) report.variable_interval = true;
    }
    report.steps.bind(steps, steps.size(), interval_s);

    const double t0 = clock.now_s();
    auto clock_s = [&] { return clock.now_s() - t0; };

    // Schedule and step state.
    double deadline = 0.0;
    bool done = false;
    std::size_t idx = 0;
    std::size_t phase = 0;
    double slot = 0.0;
    double pulse_at = 0.0;
    double slot_at = 0.0;
    std::optional<double> first, last;

    auto step_interval = [&](const PulseStep& s) { return s.interval_s ? *s.interval_s : interval_s; };
    auto finish = [&] { done = true; };
    auto arm = [&](double d) { deadline = d; };
    // The next slot is counted from the current slot, not from the present time, so small delays
    // do not add up over the train.
    auto step_done = [&] {
        slot += step_interval(steps[idx]);
        ++idx;
        phase = 0;
        if (idx >= steps.size()) finish();
        else arm(slot);
    };

    auto advance = [&] {
        const double now = clock_s();
        // Asked before the callback, so no further phase is driven once the abort is seen.
        if (ctl.aborted()) {
            report.aborted = true;
            finish();
            return;
        }
        // operator[] returns a value; binding it to a const reference keeps it alive until advance
        // returns.
        const PulseStep& step = steps[idx];
        const std::string_view ph = PHASES[phase];
        if (phase == 0) {  // PULSE
            // With a 0.5 s interval and a slot at 1.5 s, a start after 1.75 s is late. A start at
            // 1.8 s counts as 0.3 s off, moves the slot to 1.8 s and puts the next one at 2.3 s.
            if (now > slot + step_interval(step) * LATE_FRACTION) {
                report.late += 1;
                report.worst_start_s = std::max(report.worst_start_s, now - slot);
                slot = now;  // re-anchor the grid at this start
            }
            slot_at = slot;
            pulse_at = now;
            if (!first) first = now;
            last = now;
            // Counted before the callback runs, so a pulse whose PULSE phase fails is in n but has
            // no row in steps.
            report.n += 1;
        } else if (phase == 1) {  // READ_BIAS
            // Measured between the starts of the two phases, before either callback's own duration
            // at READ_BIAS can enter.
            const double actual = now - pulse_at;
            const double err = actual - step.width_s;
            if (std::fabs(err) > std::fabs(report.worst_width_error_s)) {
                report.worst_width_error_s = err;
                report.worst_width_step = static_cast<std::int64_t>(idx);
            }
            report.steps.record(static_cast<std::int64_t>(idx), actual * 1000, slot_at, pulse_at);
        }

        bool go_on = true;
        try {
            go_on = on_phase(ph, static_cast<std::int64_t>(idx), step);
        } catch (const std::exception& e) {
            // A command the stop cut short ends the train as the abort does:
            // the report holds what the train did up to there.
            end_on_callback_error(ctl, e, report);
            finish();
            return;
        }
        if (!go_on) {
            report.stopped_by_callback = true;
            finish();
            return;
        }

        if (phase == 3) {  // IDLE
            step_done();
            return;
        }
        ++phase;
        // Both deadlines count from the measured pulse start. A start at 1.8 s, width 0.01 s and
        // settling 0.005 s give READ_BIAS at 1.81 s and READ at 1.815 s.
        if (phase == 1) arm(pulse_at + step.width_s);
        else if (phase == 2) arm(pulse_at + step.width_s + settle_s);
        else arm(0.0);
    };

    arm(0.0);
    while (!done) {
        const double remaining = deadline - clock_s();
        // advance() does not test the deadline again, so the phase timing depends on sleep_s
        // lasting the full time unless the run is aborted.
        if (remaining > 0) clock.sleep_s(ctl, remaining);
        advance();
    }

    // n pulses have n - 1 gaps: starts at 0, 0.5 and 1.8 s give a mean of 0.9 s.
    if (report.n >= 2) report.achieved_interval_s = (*last - *first) / static_cast<double>(report.n - 1);
    return report;
}

}  // namespace detail
}  // namespace tamso
