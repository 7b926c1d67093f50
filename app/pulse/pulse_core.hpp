// Host-timed pulse trains: the step record (one pulse and the read after
// it), the report of what a train really did, and the phase engine that
// plays a list of steps on an absolute time grid. The engine owns only time:
// at each phase it calls the caller's phase callback, which drives the
// outputs and takes the readings.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/index_iterator.hpp"
#include "core/records.hpp"
#include "framework/measure_core.hpp"

namespace tamso {

// ---- Phase names ---------------------------------------------------------------
// Every step passes through the four phases in this order.
inline constexpr std::string_view PULSE = "pulse";          // apply the write amplitude
inline constexpr std::string_view READ_BIAS = "read_bias";  // end the pulse, apply the read bias
inline constexpr std::string_view READ = "read";            // take the reading (blocks)
inline constexpr std::string_view IDLE = "idle";            // rest level until the next slot
inline constexpr std::array<std::string_view, 4> PHASES{PULSE, READ_BIAS, READ, IDLE};

// A step is late when its pulse starts more than this fraction of its
// interval after its slot.
inline constexpr double LATE_FRACTION = 0.5;

// Timing values beyond these cannot be meant: they are refused with a
// ValueError rather than turned into waits that never end or conversions
// that overflow. The first bounds every single wait (a width, an interval,
// a settling time, a tick period, a hold), the second a run's duration.
inline constexpr double MAX_STEP_TIME_S = 86400.0;
inline constexpr double MAX_RUN_TIME_S = 1e9;

// The most pulses one run may play: a million endurance cycles of two
// pulses each. A larger train is refused before its first command.
inline constexpr std::int64_t MAX_RUN_PULSES = 2000000;
// ValueError "<what> would play N pulses, more than ..." when `pulses` (a
// count worked out in floating point, so that it cannot wrap) exceeds
// MAX_RUN_PULSES.
void check_pulse_count(double pulses, const std::string& what);

// ValueError "<name> is <value> s: not a usable time (...)" when value is not
// finite or its magnitude is above max_s.
void check_time(double value, const std::string& name, double max_s = MAX_STEP_TIME_S);
// The same for a run parameter, only when the key holds a number (a missing
// key is left to the engine's own reading of it).
void check_time_param(const Record& p, const std::string& key, double max_s = MAX_STEP_TIME_S);

// ---- Steps ---------------------------------------------------------------------------

// One pulse and the read that follows it. Never changed after construction.
struct PulseStep {
    double amplitude;                      // V, write level of the pulsed channel
    double width_s;                        // s, requested pulse width
    std::string label;                     // the caller's tag, carried through untouched
    std::optional<double> interval_s;      // s, this step's own spacing; none: the run's
    std::optional<double> aux_amplitude;   // V, second channel's level; none: one channel

    PulseStep(double amplitude, double width_s, std::string label = "",
              std::optional<double> interval_s = std::nullopt,
              std::optional<double> aux_amplitude = std::nullopt);

    // "PulseStep(1.5 V, 10 ms, 'pot', every 250 ms, aux 0.5 V)".
    std::string str() const;
};

// The steps of a train: a plain list; one cycle of steps played `times`
// over, which holds only that cycle however long the train (an endurance or
// LTP train repeats its cycle up to MAX_RUN_PULSES); a cycle given as runs of
// equal steps (an LTP train's pot and dep pulses), which holds one step a
// run however many pulses each run plays; or steps made one at a time when
// asked, from what the caller keeps anyway (a loaded sequence's rows), which
// holds no step at all. Copies share the steps, so that the per-pulse record
// reads a pulse's requested values back from them instead of keeping its
// own.
class StepList {
public:
    // Makes step k (k below the list's size). Called on whichever thread
    // reads the list, so it must only read what it holds.
    using Maker = std::function<PulseStep(std::size_t k)>;
    // A step and how many times in a row it is played.
    using Run = std::pair<PulseStep, std::size_t>;

    StepList() = default;
    StepList(std::vector<PulseStep> steps);  // NOLINT: a plain list converts
    static StepList repeated(std::vector<PulseStep> cycle, std::size_t times);
    // The runs one after the other make one cycle, played `times` over;
    // runs of no steps are left out.
    static StepList repeated_runs(std::vector<Run> cycle, std::size_t times);
    static StepList made(std::size_t count, Maker make);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    PulseStep operator[](std::size_t k) const { return make_ ? (*make_)(k) : (*distinct_)[_distinct_at(k)]; }
    // The steps that occur, each once: the cycle's (one a run), or every
    // step of a list (made or plain); distinct_step(k) is the k-th of them.
    std::size_t distinct_count() const;
    PulseStep distinct_step(std::size_t k) const;

private:
    // Which of the distinct steps step k plays.
    std::size_t _distinct_at(std::size_t k) const;
    std::shared_ptr<const std::vector<PulseStep>> distinct_;
    // For a cycle of runs: where each run ends within the cycle (one past
    // its last step), in order; none for a cycle of single steps.
    std::shared_ptr<const std::vector<std::size_t>> run_ends_;
    std::size_t cycle_ = 0;  // steps in one cycle
    std::shared_ptr<const Maker> make_;
    std::size_t size_ = 0;
};

// ---- Report --------------------------------------------------------------------------

// One row of the per-pulse record: a pulse as requested and as produced.
struct StepRow {
    std::int64_t idx = 0;                 // the step's index in the step list
    std::string label;
    double v_req = 0.0;                   // V
    std::optional<double> v2_req;         // V; none for a single-channel step
    double width_req_ms = 0.0;
    double width_act_ms = 0.0;            // PULSE start to READ_BIAS start
    double slot_s = 0.0;                  // the slot on the run clock (after re-anchoring)
    double start_s = 0.0;                 // when the PULSE phase started

    // The raw cells in STEP_HEADER order; the empty text for a missing v2.
    std::vector<Record> cells() const;
};

// The per-pulse record of a train, kept compact for trains of millions of
// pulses. The engine records what each pulse did, and what was asked of it
// is read back from the train's steps; of what it did only the measured
// width and the start are kept (16 bytes), as its index is its row and its
// slot is almost always the one before it plus its interval, or its own
// start where the train was re-anchored (2 bits a row, and every 16th
// row's slot). An index or slot that neither rule gives is kept beside the
// rows. Rows given whole (push_back) are packed in 56 bytes with each
// distinct label kept once. Rows read back as StepRow values, unchanged, in
// the order they came.
class StepRows {
public:
    std::size_t size() const { return timed_.size() + rows_.size(); }
    bool empty() const { return size() == 0; }
    // The engine's form: the rows that follow are read from these steps,
    // played at `interval_s` apart where a step has no interval of its own
    // (not a number: every slot is kept as it comes).
    void bind(StepList steps, std::size_t expected_rows,
              double interval_s = std::numeric_limits<double>::quiet_NaN());
    // ValueError for an index outside 0 .. 2^32 - 1 (both forms) or one
    // beyond the bound steps.
    void record(std::int64_t idx, double width_act_ms, double slot_s, double start_s);
    void push_back(const StepRow& row);
    StepRow operator[](std::size_t k) const;

    using const_iterator = IndexIterator<StepRows, StepRow>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    struct Packed {
        double v_req, v2_req, width_req_ms, width_act_ms, slot_s, start_s;
        std::uint32_t idx;
        std::uint32_t label;  // index into labels_; the top bit: v2_req holds a value
    };
    struct Timed {
        double width_act_ms, start_s;
    };
    // How a timed row's slot is had (2 bits a row).
    enum SlotRule : std::uint8_t { AFTER_LAST = 0, AT_START = 1, KEPT = 2 };
    static constexpr std::size_t SLOT_MARK = 16;  // every SLOT_MARK-th row's slot is kept
    static constexpr std::uint32_t HAS_V2 = 0x80000000u;
    // The interval after the row whose step is `idx`.
    double _interval_after(std::uint32_t idx) const;
    std::uint32_t _idx_of(std::size_t k) const;
    double _slot_of(std::size_t k) const;
    StepList steps_;
    double interval_s_ = std::numeric_limits<double>::quiet_NaN();
    std::vector<Timed> timed_;  // the engine's rows (before any given whole)
    std::vector<std::uint8_t> slot_rules_;
    std::vector<double> slot_marks_;
    std::vector<std::pair<std::uint32_t, double>> kept_slots_;        // (row, slot), in row order
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept_idx_;   // (row, index), where it is not the row
    double last_slot_ = 0.0;
    std::uint32_t last_idx_ = 0;
    std::vector<Packed> rows_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::uint32_t> label_ids_;
};

// What a train actually did; created and filled in by run_pulse_steps.
struct PulseReport {
    static const std::array<std::string, 8> STEP_HEADER;

    explicit PulseReport(double requested_interval_s) : requested_interval_s(requested_interval_s) {}

    double requested_interval_s;
    std::int64_t n = 0;          // pulses started
    std::int64_t late = 0;       // pulses started later than slot + LATE_FRACTION * interval
    double worst_start_s = 0.0;  // largest start offset among the late steps
    double achieved_interval_s = std::numeric_limits<double>::quiet_NaN();
    double worst_width_error_s = 0.0;           // signed: measured minus requested
    std::optional<std::int64_t> worst_width_step;
    bool aborted = false;
    bool stopped_by_callback = false;
    std::exception_ptr callback_error;  // raised again by the caller after the train
    StepRows steps;
    bool variable_interval = false;

    // "requested 500.0 ms, achieved 500.4 ms mean, 50 pulses, 0 late", or "no pulses".
    std::string interval_summary() const;
    // "worst deviation +0.43 ms (pulse 3 of 50)", "not measured" or "no pulses".
    std::string width_summary() const;
    // The header cells and the rows' cells, as the per-pulse record writes them.
    std::vector<std::string> header() const;
    std::vector<std::vector<Record>> rows() const;
};

// The shortest interval that holds one step (pulse, settling, read), with no slack.
double minimum_interval_s(double width_s, double settle_s, double read_time_s);

// ---- Phase engine ----------------------------------------------------------------------

// The phase callback: (phase, step index, step). False stops the train.
using PhaseCallback = std::function<bool(std::string_view phase, std::int64_t idx, const PulseStep& step)>;

namespace detail {
// The engine's clock and sleep: seconds on a monotonic clock, and one sleep
// of a given number of seconds for the run `ctl`. The standard one reads the
// steady clock and waits through the run control's wait_unless_aborted, so
// that an Abort or the console interrupt wakes a long wait.
class PulseClock {
public:
    virtual ~PulseClock() = default;
    virtual double now_s() = 0;
    virtual void sleep_s(RunControlBase& ctl, double seconds) = 0;
};
PulseClock& steady_pulse_clock();

PulseReport run_pulse_steps_impl(RunControlBase& ctl, const StepList& steps,
                                 double interval_s, double settle_s, const PhaseCallback& on_phase,
                                 PulseClock& clock = steady_pulse_clock());
}  // namespace detail

// Plays the steps on an absolute grid of the monotonic clock: PULSE at the
// step's slot, READ_BIAS at the pulse start + width, READ a further settle_s
// later, IDLE at once after the read; the next slot is one step interval on.
// A pulse starting more than LATE_FRACTION of its interval after its slot is
// counted late and re-anchors the grid. The run control's abort is asked
// once per phase, and ends a wait for the next phase early. A failure of the callback is kept in the report's
// callback_error (not raised); a KeyboardInterrupt passes through; a
// command of the callback that the stop cut short (stopped_by_abort) is the
// abort: aborted, no callback_error.
// Returns an untouched report for no steps, an interval of 0 or less, a
// negative settling time or a step with its own interval of 0 or less;
// raises ValueError for times that are not finite or beyond
// MAX_STEP_TIME_S. on_phase may return bool, std::optional<bool> or
// nothing; only an exact false stops.
template <class F>
PulseReport run_pulse_steps(RunControlBase& ctl, const StepList& steps,
                            double interval_s, double settle_s, F&& on_phase) {
    using R = std::invoke_result_t<F&, std::string_view, std::int64_t, const PulseStep&>;
    if constexpr (std::is_same_v<std::decay_t<R>, bool>) {
        return detail::run_pulse_steps_impl(
            ctl, steps, interval_s, settle_s,
            [&on_phase](std::string_view ph, std::int64_t i, const PulseStep& s) -> bool {
                return on_phase(ph, i, s);
            });
    } else if constexpr (std::is_same_v<std::decay_t<R>, std::optional<bool>>) {
        return detail::run_pulse_steps_impl(
            ctl, steps, interval_s, settle_s,
            [&on_phase](std::string_view ph, std::int64_t i, const PulseStep& s) -> bool {
                std::optional<bool> v = on_phase(ph, i, s);
                return !(v.has_value() && !*v);
            });
    } else {
        return detail::run_pulse_steps_impl(
            ctl, steps, interval_s, settle_s,
            [&on_phase](std::string_view ph, std::int64_t i, const PulseStep& s) -> bool {
                on_phase(ph, i, s);
                return true;
            });
    }
}

}  // namespace tamso
