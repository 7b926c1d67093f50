// The remote tool layer: what a remote client may ask of the bench and what
// it is told back, without any network, window or instrument.
//
// For each remote measurement kind a table of typed fields, the JSON Schema
// made from it, and the preparation that merges a client's arguments with the
// command line's defaults and refuses a bad request in layers (names, types
// and bounds, the command line's own check and the stricter remote rules,
// the lab's caps). Then the registry of remote runs (one at a time, the last
// twenty kept) with each run's points, progress, errors and outcome, and the
// pages and decimated views of a run's points.
//
// Arguments are the values a JSON parser made, so whole and real numbers
// stay apart (3 is whole; 3.0 and 1e3 are real) and true and false are never
// numbers. Every refusal is a ToolError whose message is all the client reads.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/point_table.hpp"
#include "core/records.hpp"
#include "driver/input_check.hpp"
#include "framework/measure_core.hpp"
#include "pulse/pulse_sequence_csv.hpp"

namespace tamso {

// ---- Fields ------------------------------------------------------------------------

// One tool parameter. Bounds, choices and the list cap keep the kind of
// number they were made with (whole or real): the schema shows them so.
struct Field {
    std::string type;  // number, integer, boolean, string, enum, list, pulse_list
    std::string desc;  // without the unit; the schema appends it
    std::string unit;  // V, A, s, ms or empty; for a list, of each element
    Record lo;         // inclusive lower bound, null for none
    Record hi;         // inclusive upper bound, null for none
    Record choices = Record::array();  // an enum's values, in order; may hold null
    bool nullable = false;
    std::string role;  // "volts", "compliance" or empty: which lab cap applies
    std::optional<std::int64_t> max_items;
    bool required = false;
};

using FieldPtr = std::shared_ptr<const Field>;

// A kind's fields in the order a client sees them. Records are shared
// between tables; being immutable they are never copied.
class FieldTable {
public:
    using Entry = std::pair<std::string, FieldPtr>;

    FieldTable() = default;
    FieldTable(std::initializer_list<Entry> entries);

    // Adds a field, or replaces the record of a name already held (which
    // keeps its first place).
    void put(const std::string& name, FieldPtr field);
    // The entries of `other` in turn, in their own order.
    void merge(const FieldTable& other);

    const Field* find(const std::string& name) const;
    const Field& at(const std::string& name) const;
    bool contains(const std::string& name) const { return find(name) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    std::vector<std::string> names() const;

private:
    std::vector<Entry> entries_;
};

// ---- Constants -------------------------------------------------------------------------

// The remote measurement kinds, in the order the endpoint lists their tools.
inline constexpr std::array<const char*, 9> KINDS = {
    "iv", "it", "fet_output", "fet_transfer", "retention", "endurance", "ltp", "sequence", "epsc"};

inline constexpr std::int64_t N_SWEEPS_MAX = 10000;
inline constexpr std::int64_t FET_STEPS_MAX = 201;
inline constexpr std::int64_t ENDURANCE_CYCLES_MAX = 1000000;
inline constexpr std::int64_t LTP_COUNT_MAX = 100000;
inline constexpr std::int64_t LTP_CYCLES_MAX = 10000;
// Longest pulse width or read settle given in seconds (input_check::PULSE_MS_MAX / 1000.0).
inline constexpr double PULSE_S_MAX = input_check::PULSE_MS_MAX / 1000.0;
// Longest interval, onset, delay or wait given in seconds (INTERVAL_MS_MAX / 1000.0).
inline constexpr double INTERVAL_S_MAX = input_check::INTERVAL_MS_MAX / 1000.0;
// Most items of a remote pulse sequence: the sequence file's row limit.
inline constexpr std::int64_t SEQUENCE_ROWS_MAX = static_cast<std::int64_t>(MAX_ROWS);
inline constexpr std::int64_t PAGE_MAX = 500;
inline constexpr double WAIT_MAX_S = 60.0;
inline constexpr std::size_t RUNS_KEPT = 20;

// (0.025, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 25, 50, 100): reals, then whole numbers.
const Record& NPLC_CHOICES();
// (null, 0.01, 0.001, 1e-05, 1e-06): null is auto range.
const Record& RANGE_CHOICES();
// ("pulse", "constant", "off").
const Record& SEQUENCE_ROLES();

// ---- Builders and shared groups ----------------------------------------------------------

FieldPtr _volts(const std::string& desc);
FieldPtr _step(const std::string& desc);
FieldPtr _icc(const std::string& desc, bool nullable = false);
FieldPtr _channel(const std::string& desc);
FieldPtr _ms(const std::string& desc);
// `hi` keeps its kind: PULSE_S_MAX and INTERVAL_S_MAX are real, the run
// length's ceiling whole.
FieldPtr _secs(const std::string& desc, const Record& hi);

FieldTable _fet_fields(const std::string& swept, const std::string& stepped);
FieldTable _sensed(const std::string& channel_desc);
FieldTable _gate(const std::string& bias_desc);

const FieldPtr& SWEEP_TYPE();
const FieldPtr& FET_SWEEP_TYPE();
const FieldTable& SENSE();
const FieldTable& DWELL();
const FieldTable& PULSE_TIMING();
// The keys one pulse of a sequence may hold: v, v2, width_ms, interval_ms, label.
const FieldTable& PULSE_ITEM();

// ---- Kinds -------------------------------------------------------------------------------

// Every kind's field table, in KINDS order.
const std::vector<std::pair<std::string, FieldTable>>& FIELDS();
// The kind's field table; ToolError "unknown measurement 'x'; one of ..." for
// any other text (matched exactly).
const FieldTable& _kind(const std::string& kind);
// The defaults table a run of the kind starts from: the command line's own
// table (one for both FET kinds), and for sequence this layer's table with
// the role map as ch1_role and ch2_role. Only ever read.
const Record& DEFAULTS(const std::string& kind);
// The sentence that begins the description of the kind's two tools.
const std::string& DESCRIPTIONS(const std::string& kind);

// ---- Schema ------------------------------------------------------------------------------

Record _field_schema(const Field& field);
// The JSON Schema of the kind's run_ and dry_run_ tools; a new object each call.
Record input_schema(const std::string& kind);

// ---- Value checks --------------------------------------------------------------------------

// True for a whole or a real number; never for true or false.
bool _is_number(const Record& v);
// Each returns the error text for the client, or nothing when the value fits.
std::optional<std::string> _check_scalar(const std::string& name, const Field& field, const Record& v);
std::optional<std::string> _check_pulse(const std::string& name, const Record& item);
std::optional<std::string> _check_value(const std::string& name, const Field& field, const Record& v);

// ---- Lab limits ----------------------------------------------------------------------------

// The operator's caps on remote runs; none means no cap beyond the
// instrument. A cap must be a finite number above 0: ValueError otherwise,
// where the limits are made, so that a NaN cap can never mean no cap.
class LabLimits {
public:
    LabLimits(std::optional<double> max_abs_volts = std::nullopt,
              std::optional<double> max_compliance = std::nullopt);
    const std::optional<double>& max_abs_volts() const { return max_abs_volts_; }
    const std::optional<double>& max_compliance() const { return max_compliance_; }

private:
    std::optional<double> max_abs_volts_;
    std::optional<double> max_compliance_;
};

// One message for each field of `fields` whose value in `p` goes over a cap,
// in table order.
std::vector<std::string> _check_limits(const FieldTable& fields, const RunParams& p,
                                       const LabLimits& limits);

// ---- Kind checks and preparation ----------------------------------------------------------

// What a kind's check says a run will do (keys fixed per kind) and the
// command line check's warnings.
using CheckResult = std::pair<Record, std::vector<std::string>>;

// The kind's check: the command line's own check, then the remote rules.
// A command-line refusal passes out as it was raised; a remote rule raises
// ToolError.
CheckResult _check_kind(const std::string& kind, RunParams& p);
void _dt_within_duration(const RunParams& p);
void _interval_holds(const RunParams& p, const std::vector<std::string>& widths);

// One prepared remote request.
struct Prepared {
    std::string kind;
    RunParams params;   // the run's complete parameters in the command line's form
    Record summary;     // what a dry run returns
    std::vector<std::string> warnings;
};

// `args` is the client's argument object (null or empty: none). ToolError
// with every problem of the first layer that has any.
Prepared prepare(const std::string& kind, const Record& args = Record(),
                 const std::optional<LabLimits>& limits = std::nullopt);
Record dry_run(const std::string& kind, const Record& args = Record(),
               const std::optional<LabLimits>& limits = std::nullopt);
RunParams& _to_cli(const std::string& kind, RunParams& p);
// The kind's check with a command-line refusal turned into a ToolError of
// the same text.
CheckResult _run_cli_check(const std::string& kind, RunParams& p);

// ---- Points: pages and decimation -------------------------------------------------------------

// "i", "ids" or "i_hrs", whichever the first point carries first; none for no
// points or none of them.
std::optional<std::string> current_key(const std::vector<PointRecord>& points);
// {"offset", "n_total", "points"}: at most `limit` (bounded to 1..PAGE_MAX,
// truncated) points from `offset`. ToolError "offset must be >= 0".
Record page(const std::vector<PointRecord>& points, std::int64_t offset = 0,
            double limit = static_cast<double>(PAGE_MAX));
// At most max(2, n) points keeping the shape: the ends and each bucket's
// lowest and highest current, in index order.
std::vector<PointRecord> decimate(const std::vector<PointRecord>& points, double n);

// ---- Run registry -----------------------------------------------------------------------------

class RunRegistry;

namespace detail {
struct RegistryCore;
class RecordReporter;
}  // namespace detail

// One remote run. The first five fields never change; everything else is
// read and written only under the registry's lock, through the registry.
class RunRecord {
public:
    ~RunRecord();
    const std::string run_id;
    const std::string kind;
    const std::string client;
    const RunParams params;
    const std::vector<std::string> warnings;

private:
    friend class RunRegistry;
    friend class detail::RecordReporter;
    RunRecord(std::string run_id, std::string kind, std::string client, RunParams params,
              std::vector<std::string> warnings, double started);

    std::string state_ = "running";
    double started_;
    std::optional<double> finished_;
    std::int64_t progress_current_ = 0;
    std::int64_t progress_total_ = 0;
    std::unique_ptr<PointTable> points_;  // filed under the lock, read below a count without it
    std::vector<std::string> errors_;
    std::vector<std::string> infos_;
    Record summary_ = Record::object();
    std::vector<std::string> files_;
};

using RunRecordPtr = std::shared_ptr<RunRecord>;

// How long one wait may block: the timeout bounded to 0..WAIT_MAX_S, NaN 0.
double _wait_seconds(double timeout_s);

class RunRegistry {
public:
    // Wall-clock seconds since the Unix epoch, with fraction.
    using Clock = std::function<double()>;
    explicit RunRegistry(Clock clock = {});
    ~RunRegistry();
    RunRegistry(const RunRegistry&) = delete;
    RunRegistry& operator=(const RunRegistry&) = delete;

    // Opens the next run, now the active one. ToolError "busy: run-N (kind)
    // is still running" while another is active.
    RunRecordPtr begin(const Prepared& prepared, const std::string& client = "remote");
    // Files the run's reports into its record. The reporter keeps the record
    // (and the lock) alive, so a late report lands safely.
    std::unique_ptr<Reporter> reporter(const RunRecordPtr& rec);
    void finish(const RunRecordPtr& rec, bool ok, bool aborted, const Record& summary = Record(),
                const std::vector<std::string>& files = {});
    // Forgets a run that never started; its number is not reused.
    void discard(const RunRecordPtr& rec);
    RunRecordPtr active() const;

    Record status(const std::string& run_id) const;
    Record wait(const std::string& run_id, double timeout_s = WAIT_MAX_S) const;
    // As wait(), and also back early once `give_up` says so (looked at on
    // every wake); wake_waiters() makes every blocked wait look again.
    Record wait(const std::string& run_id, double timeout_s, const std::function<bool()>& give_up) const;
    void wake_waiters() const;
    // How many calls of wait() are blocked now (lets a caller act while one waits).
    std::size_t waiting() const;
    Record result(const std::string& run_id) const;
    Record data(const std::string& run_id, std::int64_t offset = 0,
                double limit = static_cast<double>(PAGE_MAX),
                std::optional<double> max_points = std::nullopt) const;

private:
    // The status record of `rec`; the caller holds the lock.
    static Record _status(const RunRecord& rec, double now);
    std::shared_ptr<detail::RegistryCore> core_;
};

}  // namespace tamso
