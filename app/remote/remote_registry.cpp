// The registry of remote runs: one lock over every run, its points and its
// outcome, shared by the window, the endpoint and the measurement thread.
#include "remote/remote_tools.hpp"

#include "remote/remote_tools_internal.hpp"

#include <algorithm>
#include <chrono>

#include "core/num_text.hpp"
#include "core/point_table.hpp"

namespace tamso {

using detail::joined;
using detail::string_list;

// ---- Run registry ------------------------------------------------------------------------------

namespace detail {

// Held by shared pointer by the registry and by each reporter, so a measurement still reporting
// keeps the lock and the records alive after the registry is gone. At most one run is active; the
// pointer is null when none is.
struct RegistryCore {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable std::size_t waiting = 0;  // calls of wait() blocked now, under mu
    std::vector<RunRecordPtr> runs;  // oldest first
    std::int64_t next_id = 1;
    RunRecordPtr active;
    RunRegistry::Clock clock;

    // With the lock held.
    RunRecordPtr get(const std::string& run_id) const {
        for (const auto& r : runs)
            if (r->run_id == run_id) return r;
        std::vector<std::string> ids;
        for (const auto& r : runs) ids.push_back(r->run_id);
        // Lists the kept ids, so a client asking for an evicted run sees what it can still ask
        // for.
        throw ToolError("no run " + excerpt(run_id) + "; runs kept: " + (ids.empty() ? "none" : joined(ids, ", ")));
    }
};

// The measurement's way into its record. Each call takes the registry's lock for one short update,
// so a status never sees half of one, such as a new current beside an old total.
class RecordReporter : public Reporter {
public:
    static constexpr std::size_t INFOS_KEPT = 50;
    RecordReporter(std::shared_ptr<RegistryCore> reg, RunRecordPtr rec) : reg_(std::move(reg)), rec_(std::move(rec)) {}

    void point(const PointRecord& pt) override {
        std::lock_guard<std::mutex> lock(reg_->mu);
        rec_->points_->append(pt);
    }
    void progress(std::int64_t current, std::int64_t total) override {
        std::lock_guard<std::mutex> lock(reg_->mu);
        rec_->progress_current_ = current;
        rec_->progress_total_ = total;
    }
    void error(const std::string& message) override {
        std::lock_guard<std::mutex> lock(reg_->mu);
        rec_->errors_.push_back(message);
    }
    void info(const std::string& message) override {
        std::lock_guard<std::mutex> lock(reg_->mu);
        auto& infos = rec_->infos_;
        infos.push_back(message);
        // Drops from the front, so the 51st message pushes out the first and the newest 50 stay.
        if (infos.size() > INFOS_KEPT) infos.erase(infos.begin(), infos.end() - INFOS_KEPT);
    }

private:
    std::shared_ptr<RegistryCore> reg_;
    RunRecordPtr rec_;
};

}  // namespace detail

RunRecord::RunRecord(std::string run_id_, std::string kind_, std::string client_, RunParams params_,
                     std::vector<std::string> warnings_, double started)
    : run_id(std::move(run_id_)),
      kind(std::move(kind_)),
      client(std::move(client_)),
      params(std::move(params_)),
      warnings(std::move(warnings_)),
      started_(started),
      points_(std::make_unique<PointTable>()) {}

// Defined here, where PointTable is a complete type, as the unique_ptr needs in order to delete
// it.
RunRecord::~RunRecord() = default;

double _wait_seconds(double timeout_s) {
    // The argument order matters: with the two swapped, a NaN would come out as WAIT_MAX_S, the
    // longest wait, instead of 0. Negative timeouts end as 0 too, and infinity as WAIT_MAX_S.
    double t = std::min(timeout_s, WAIT_MAX_S);  // a NaN timeout stays NaN here
    t = std::max(0.0, t);                         // and ends as 0.0 here
    return t;
}

namespace {

double wall_clock_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

RunRegistry::RunRegistry(Clock clock) : core_(std::make_shared<detail::RegistryCore>()) {
    // The clock is called with the lock held, so one passed in must not call back into the
    // registry.
    core_->clock = clock ? std::move(clock) : Clock(&wall_clock_now);
}

RunRegistry::~RunRegistry() = default;

// Refuses while another run is active. Otherwise the check, the new id and the claim on the active
// place happen under one lock, so two clients cannot both start.
RunRecordPtr RunRegistry::begin(const Prepared& prepared, const std::string& client) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->active)
        throw ToolError("busy: " + core_->active->run_id + " (" + core_->active->kind + ") is still running");
    // The counter only goes up, so an id is not used again after its run is evicted or discarded.
    const std::string id = "run-" + std::to_string(core_->next_id++);
    RunRecordPtr rec(new RunRecord(id, prepared.kind, client, prepared.params, prepared.warnings, core_->clock()));
    core_->runs.push_back(rec);
    core_->active = rec;
    // Evict the oldest runs that are not running beyond RUNS_KEPT.
    std::size_t excess = core_->runs.size() > RUNS_KEPT ? core_->runs.size() - RUNS_KEPT : 0;
    for (auto it = core_->runs.begin(); excess > 0 && it != core_->runs.end();) {
        // The running one is skipped, not counted as removed, so the next oldest goes in its
        // place. Evicting drops only the registry's hold: a reader that already has the pointer
        // can finish with it.
        if (*it != core_->active) {
            it = core_->runs.erase(it);
            --excess;
        } else {
            ++it;
        }
    }
    return rec;
}

std::unique_ptr<Reporter> RunRegistry::reporter(const RunRecordPtr& rec) {
    return std::make_unique<detail::RecordReporter>(core_, rec);
}

void RunRegistry::finish(const RunRecordPtr& rec, bool ok, bool aborted, const Record& summary,
                         const std::vector<std::string>& files) {
    std::lock_guard<std::mutex> lock(core_->mu);
    // An abort takes precedence: ok and aborted both true gives "aborted".
    rec->state_ = aborted ? "aborted" : ok ? "done" : "failed";
    rec->finished_ = core_->clock();
    rec->summary_ = summary.is_object() ? summary : Record::object();
    rec->files_ = files;
    // Frees the place only if this run holds it, so a late call for another run cannot release the
    // active one.
    if (core_->active == rec) core_->active.reset();
    core_->cv.notify_all();
}

// Leaves the record's state alone, so those waiting on it get away by the test in wait that it is
// no longer in the list.
void RunRegistry::discard(const RunRecordPtr& rec) {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto& runs = core_->runs;
    runs.erase(std::remove_if(runs.begin(), runs.end(), [&](const RunRecordPtr& r) { return r->run_id == rec->run_id; }),
               runs.end());
    if (core_->active == rec) core_->active.reset();
    core_->cv.notify_all();
}

RunRecordPtr RunRegistry::active() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->active;
}

// Reads the record's changing fields, so the caller must hold the lock.
Record RunRegistry::_status(const RunRecord& rec, double now) {
    Record s = Record::object();
    s["run_id"] = rec.run_id;
    s["kind"] = rec.kind;
    s["state"] = rec.state_;
    s["client"] = rec.client;
    s["progress"] = Record{{"current", rec.progress_current_}, {"total", rec.progress_total_}};
    s["n_points"] = static_cast<std::int64_t>(rec.points_->size());
    // To the nearest tenth, ties to the even tenth.
    s["elapsed_s"] = *parse_number(fmt_fixed(rec.finished_.value_or(now) - rec.started_, 1));
    s["warnings"] = string_list(rec.warnings);
    s["errors"] = string_list(rec.errors_);
    const auto& infos = rec.infos_;
    // With 8 messages kept, from is 3 and the last five are returned.
    const std::size_t from = infos.size() > 5 ? infos.size() - 5 : 0;
    s["recent_info"] =
        string_list(std::vector<std::string>(infos.begin() + static_cast<std::ptrdiff_t>(from), infos.end()));
    return s;
}

Record RunRegistry::status(const std::string& run_id) const {
    std::lock_guard<std::mutex> lock(core_->mu);
    const RunRecordPtr rec = core_->get(run_id);
    return _status(*rec, core_->clock());
}

Record RunRegistry::wait(const std::string& run_id, double timeout_s) const { return wait(run_id, timeout_s, {}); }

// The caller makes its give_up condition true first, then calls this. Taking the lock ensures that
// a waiter is either asleep, and woken, or has yet to test the condition.
void RunRegistry::wake_waiters() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->cv.notify_all();
}

Record RunRegistry::wait(const std::string& run_id, double timeout_s, const std::function<bool()>& give_up) const {
    const double t = _wait_seconds(timeout_s);
    std::unique_lock<std::mutex> lock(core_->mu);
    // Holding the pointer keeps the record valid through the wait, even if the run is discarded
    // meanwhile.
    const RunRecordPtr rec = core_->get(run_id);
    // Woken by the run's end, and by its discard (it will never end then).
    const auto ended_or_gone = [&] {
        if (rec->state_ != "running") return true;
        // Called with the lock held, so give_up must not call the registry, whose mutex is not
        // recursive.
        if (give_up && give_up()) return true;
        const auto& runs = core_->runs;
        return std::find(runs.begin(), runs.end(), rec) == runs.end();
    };
    // No time left: the state as it is, without blocking at all.
    if (t > 0) {
        ++core_->waiting;
        // Releases the lock while asleep, so reporters and finish can go on, and holds it again on
        // return. A timeout is no error: the status then simply still says the run goes on.
        core_->cv.wait_for(lock, std::chrono::duration<double>(t), ended_or_gone);
        --core_->waiting;
    }
    return _status(*rec, core_->clock());
}

std::size_t RunRegistry::waiting() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->waiting;
}

// Does not wait for the end: for a run in progress it gives the state so far, and finish is what
// fills in the summary and files.
Record RunRegistry::result(const std::string& run_id) const {
    std::lock_guard<std::mutex> lock(core_->mu);
    const RunRecordPtr rec = core_->get(run_id);
    Record r = _status(*rec, core_->clock());
    r["params"] = rec->params;
    r["summary"] = rec->summary_;
    r["files"] = string_list(rec->files_);
    return r;
}

Record RunRegistry::data(const std::string& run_id, std::int64_t offset, double limit,
                         std::optional<double> max_points) const {
    // Under the lock only the count; the points below it are read after.
    RunRecordPtr rec;
    std::size_t n_total = 0;
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        rec = core_->get(run_id);
        // Points are appended under this same lock, so those below the count are complete by the
        // time it is read. The pointer taken with it keeps the table alive if the run is evicted
        // during the read.
        n_total = rec->points_->size();
    }
    // With max_points given, offset and limit are ignored and the view spans the whole run.
    if (!max_points) return detail::page_table(*rec->points_, n_total, offset, limit);
    return detail::reduce_table(*rec->points_, n_total, *max_points);
}

}  // namespace tamso
