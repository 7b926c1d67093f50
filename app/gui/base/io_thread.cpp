#include "gui/base/io_thread.hpp"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QPointer>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "core/thread_stack.hpp"
#include "gui/base/crash_handler.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/worker_owner.hpp"

namespace tamso {

namespace {
// The failure of a worker class that does not define its body.
class NotImplementedError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "NotImplementedError"; }
};
// Passes every event on and keeps the error lines (the teardown's reports).
class KeepingReporter : public Reporter {
public:
    KeepingReporter(Reporter& inner, std::vector<std::string>& kept) : inner(inner), kept(kept) {}
    void point(const PointRecord& pt) override { inner.point(pt); }
    void sweep_started(std::int64_t sweep) override { inner.sweep_started(sweep); }
    void progress(std::int64_t current, std::int64_t total) override { inner.progress(current, total); }
    void error(const std::string& message) override {
        kept.push_back(message);
        inner.error(message);
    }
    void info(const std::string& message) override { inner.info(message); }

    Reporter& inner;
    std::vector<std::string>& kept;
};
}  // namespace

namespace detail {

// The one copy of a point's values: into the queue's cells.
void SignalReporter::point(const PointRecord& pt) { t->_post_point(pt); }
void SignalReporter::sweep_started(std::int64_t sweep) {
    t->_post({MeasurementThread::Event::Kind::sweep, sweep, 0, {}, {}});
}
void SignalReporter::progress(std::int64_t current, std::int64_t total) {
    t->_post({MeasurementThread::Event::Kind::progress, current, total, {}, {}});
}
void SignalReporter::error(const std::string& message) {
    // What the run's error drain found stays with the run, for its files.
    for (auto& e : run_error_entries(message)) t->_fw_errors.push_back(std::move(e));
    t->_post(MeasurementThread::_text_event(MeasurementThread::Event::Kind::error, message));
}
void SignalReporter::info(const std::string& message) {
    t->_post(MeasurementThread::_text_event(MeasurementThread::Event::Kind::info, message));
}

}  // namespace detail

std::shared_ptr<const ZeroResult> MeasurementThread::zero_convergence_info;

MeasurementThread::MeasurementThread(ChannelDrivers drivers_, RunParams params_, QObject* parent)
    : QThread(parent), drivers(std::move(drivers_)), params(std::move(params_)) {
    static const int registered = qRegisterMetaType<tamso::PointRecord>("tamso::PointRecord");
    (void)registered;
    track_worker_thread(this);
}

MeasurementThread::Event MeasurementThread::_text_event(Event::Kind kind, std::string text) {
    Event e{kind, 0, 0, {}, std::make_unique<EventText>()};
    e.more->text = std::move(text);
    return e;
}

void MeasurementThread::_post_point(const PointRecord& pt) {
    if (!pt.is_object()) {
        Event e{Event::Kind::point, 0, 0, {}, std::make_unique<EventText>()};
        e.more->pt = pt;
        _post(std::move(e));
        return;
    }
    const auto& cells = pt.get_ref<const PointRecord::object_t&>();
    bool same = _point_keys && _point_keys->size() == cells.size();
    if (same) {
        std::size_t k = 0;
        for (const auto& cell : cells)
            if ((*_point_keys)[k++] != cell.first) {
                same = false;
                break;
            }
    }
    if (!same) {
        auto keys = std::make_shared<std::vector<std::string>>();
        keys->reserve(cells.size());
        for (const auto& cell : cells) keys->push_back(cell.first);
        _point_keys = std::move(keys);
    }
    _post({Event::Kind::point, static_cast<std::int64_t>(cells.size()), 0, _point_keys, {}}, &pt);
}

void MeasurementThread::_post(Event&& e, const PointRecord* values) {
    const bool last = e.kind == Event::Kind::finished;
    bool ring = last;
    {
        std::lock_guard<std::mutex> lk(_queue_m);
        if (values)
            for (const auto& cell : values->get_ref<const PointRecord::object_t&>()) _cells.push_back(cell.second);
        _queue.push_back(std::move(e));
        if (!_drain_pending) ring = true;
        _drain_pending = true;
        // Counted under the lock, so that the drain that takes these events
        // is ordered after the count: once an event is taken, doorbells()
        // already counts the doorbell rung for it, the run's final one too.
        if (ring) ++_doorbells;
    }
    if (!ring) return;
    // The final event is drained at once: the run's end is not held for a
    // frame, and it comes before the thread's own finished signal.
    QMetaObject::invokeMethod(this, last ? "_drain" : "_on_doorbell", Qt::QueuedConnection);
}

void MeasurementThread::_post_in_order(std::function<void()> call) {
    Event e{Event::Kind::call, 0, 0, {}, std::make_unique<EventText>()};
    e.more->call = std::move(call);
    _post(std::move(e));
}

void MeasurementThread::_on_doorbell() {
    // Taken in at the window's next frame, ahead of the drawing they cause.
    FrameClock::instance().ask(this, [this] { _drain(); }, FrameClock::Stage::events);
}

void MeasurementThread::_drain() {
    ++_drains;
    bool took = false;
    // Taken whole, room and all: a burst of events (a fast run while the
    // window was busy) must not stay held for the rest of the run.
    std::vector<Event> taken;
    std::vector<Record> cells;
    {
        std::lock_guard<std::mutex> lk(_queue_m);
        if (_queue.empty()) {
            _drain_pending = false;
        } else {
            took = true;
            taken.swap(_queue);
            cells.swap(_cells);
        }
    }
    _ready.take(taken);
    _ready_cells.take(cells);
    // While events flow, the next drain is a frame away and the worker
    // thread rings no doorbell; the first empty drain ends that.
    if (took) FrameClock::instance().ask(this, [this] { _drain(); }, FrameClock::Stage::events);
    // A receiver may end this worker's life (its owner let go of it once
    // its thread ended): nothing of it is touched after that.
    QPointer<MeasurementThread> alive(this);
    while (alive && !_ready.empty()) {
        Event e = _ready.pop();
        switch (e.kind) {
            case Event::Kind::point:
                if (e.more)
                    emit point_ready(e.more->pt);
                else
                    _emit_point(e);
                break;
            case Event::Kind::sweep: emit sweep_started(e.a); break;
            case Event::Kind::progress: emit progress(e.a, e.b); break;
            case Event::Kind::error: emit error_occurred(QString::fromStdString(e.more->text)); break;
            case Event::Kind::info: emit info(QString::fromStdString(e.more->text)); break;
            case Event::Kind::call: e.more->call(); break;
            case Event::Kind::finished:
                FrameClock::instance().drop(this);
                emit measurement_finished();
                return;
        }
    }
}

void MeasurementThread::_emit_point(const Event& e) {
    // The run's points share their keys: the record is made once and its
    // values set in place, unless a receiver of an earlier point is still
    // reading its own (it ran an event loop of its own).
    PointRecord own;
    PointRecord& pt = _emitting > 0 ? own : _emitted;
    if (_emitting > 0 || _emitted_keys != e.keys) {
        pt = PointRecord::object();
        auto& cells = pt.get_ref<PointRecord::object_t&>();
        cells.reserve(e.keys->size());
        for (const auto& key : *e.keys) cells.emplace_back(key, nullptr);
        if (_emitting == 0) _emitted_keys = e.keys;
    }
    auto& cells = pt.get_ref<PointRecord::object_t&>();
    for (auto& cell : cells) {
        cell.second = _ready_cells.pop();
    }
    QPointer<MeasurementThread> alive(this);
    ++_emitting;
    emit point_ready(pt);
    if (alive) --_emitting;
}

MeasurementThread::~MeasurementThread() {
    // Only a worker deleted by hand against the rules (not through its
    // WorkerOwner) gets here running. Qt would end the process; stopping
    // the run and waiting for it is the lesser harm.
    if (isRunning()) {
        std::fputs("a running measurement worker was destroyed: aborting it and waiting for its end\n", stderr);
        abort();
        wait();
    }
}

std::optional<bool> MeasurementThread::ok() const {
    const int v = _ok.load(std::memory_order_acquire);
    if (v < 0) return std::nullopt;
    return v == 1;
}

bool MeasurementThread::ended_early() const { return aborted() || ok() == false; }

std::optional<std::string> MeasurementThread::failure() const {
    if (!ok()) return std::nullopt;
    return _failure;
}

std::vector<std::string> MeasurementThread::outputs_unconfirmed() const {
    if (!ok()) return {};
    return _unconfirmed;
}

std::vector<std::string> MeasurementThread::firmware_errors() const {
    if (!ok()) return {};
    return _fw_errors;
}

void MeasurementThread::_stop_session(TamsoSession& s) {
    s.hold_writes();
    // The query under way keeps its reply if the unit is still working on
    // it; one that goes overdue is cut, and nothing more is asked.
    s.stop_when_overdue();
}

void MeasurementThread::abort() {
    const bool own_thread = QThread::currentThread() == this;
    int nobody = 0;
    _abort_origin.compare_exchange_strong(nobody, own_thread ? 1 : 2);
    {
        std::lock_guard<std::mutex> lk(_wake_m);
        _abort.store(true);
    }
    _wake.notify_all();
    if (!own_thread) {
        std::lock_guard<std::mutex> lk(_body_m);
        if (_in_run) for_each_session(drivers, _stop_session);
    }
    if (!own_thread && nobody == 0) {
        // The first stop from outside says what it still waits for, when the
        // run has said it waits for something long.
        std::string what;
        double left = 0.0;
        {
            std::lock_guard<std::mutex> lk(_note_m);
            what = _note_what;
            left = _note_until - wait_clock_s();
        }
        if (!what.empty() && left > 0)
            _post(_text_event(Event::Kind::info, "Stopping: waiting for " + what + " to end (at most " +
                                                     fmt_fixed(left, 1) + " s), then the outputs go off."));
    }
}

void MeasurementThread::note_wait(const std::string& what, double at_most_s) {
    std::lock_guard<std::mutex> lk(_note_m);
    _note_what = what;
    _note_until = what.empty() ? 0.0 : wait_clock_s() + std::max(0.0, at_most_s);
}

double MeasurementThread::noted_wait_left_s() const {
    std::lock_guard<std::mutex> lk(_note_m);
    if (_note_what.empty()) return 0.0;
    return std::max(0.0, _note_until - wait_clock_s());
}

void MeasurementThread::_end_of_run_commands() {
    std::lock_guard<std::mutex> lk(_body_m);
    _in_run = false;
    for_each_session(drivers, [](TamsoSession& s) { s.accept_commands(); });
}

bool MeasurementThread::aborted() const { return _abort.load(); }

void MeasurementThread::msleep(double ms) {
    if (!(ms > 0)) return;
    QThread::usleep(static_cast<unsigned long>(std::llround(ms * 1000.0)));
}

void MeasurementThread::wait_unless_aborted(double seconds) {
    if (!(seconds > 0)) return;
    using clock = std::chrono::steady_clock;
    // In slices of at most an hour, so that no time point can overflow.
    const auto start = clock::now();
    const double deadline = wait_clock_s() + seconds;
    const double active = active_wait_s();
    const double sleeping = seconds - active;
    {
        std::unique_lock<std::mutex> lk(_wake_m);
        while (!_abort.load()) {
            const double left = sleeping - std::chrono::duration<double>(clock::now() - start).count();
            if (left <= 0) break;
            _wake.wait_for(lk, std::chrono::duration<double>(std::min(left, 3600.0)), [this] { return _abort.load(); });
        }
    }
    finish_wait(*this, deadline, active);
}

std::unique_ptr<Reporter> MeasurementThread::reporter() { return std::make_unique<detail::SignalReporter>(this); }

std::string MeasurementThread::follow_summary() const {
    if (_ok.load(std::memory_order_acquire) >= 0) return _summary_at_end;
    if (!isRunning() && !isFinished()) return _follow->summary();  // not started: nobody writes it
    throw Error("follow_summary read while the run is in progress");
}

void MeasurementThread::watch_follow(const std::string& label, double v_set, double v_mon,
                                     std::optional<double> i_meas) {
    if (auto warning = _follow->note(label, v_set, v_mon, i_meas)) _post(_text_event(Event::Kind::error, *warning));
    for (const auto& line : _follow->observations()) _post(_text_event(Event::Kind::info, line));
}

void MeasurementThread::prime_reads(const ChannelDrivers& d, double settle_ms, std::int64_t n) {
    tamso::prime_reads(*this, d, settle_ms, n);
}

void MeasurementThread::prime_reads(const DriverList& d, double settle_ms, std::int64_t n) {
    tamso::prime_reads(*this, d, settle_ms, n);
}

std::vector<std::string> MeasurementThread::drain_errors(const DriverPtr& driver, std::int64_t limit) {
    return tamso::drain_errors(driver, limit);
}

double MeasurementThread::settle_point(std::optional<double> ms) { return tamso::settle_point(*this, ms); }

std::pair<double, std::int64_t> MeasurementThread::soak_until_stable(const DriverPtr& driver, double settle_ms,
                                                                     double abs_tol, double rel_tol,
                                                                     std::int64_t stable_reads, double max_ms) {
    return tamso::soak_until_stable(*this, driver, settle_ms, abs_tol, rel_tol, stable_reads, max_ms);
}

void MeasurementThread::_run_impl() { throw NotImplementedError("Subclass must implement _run_impl"); }

void MeasurementThread::_cleanup() { _outputs_off(); }

void MeasurementThread::_outputs_off() {
    // A channel whose output-off could not be confirmed is reported, never raised.
    auto rep = reporter();
    KeepingReporter keep(*rep, _unconfirmed);
    cleanup_outputs(drivers, &keep, aborted());
}

void MeasurementThread::run() {
    const ThreadSignalStack signal_stack;  // so that a stack overflow still leaves a crash log
    {
        // From the run's first command (the wrapper's start sample): a stop
        // asked before the thread got here holds from that command on.
        std::lock_guard<std::mutex> lk(_body_m);
        _in_run = true;
        if (_abort_origin.load() == 2) for_each_session(drivers, _stop_session);
    }
    bool completed = false;
    const bool returned = run_guarded([&] {
        auto rep = reporter();
        completed = run_measurement(
            *this, drivers, *rep,
            [this] {
                try {
                    _run_impl();
                } catch (const std::exception& e) {
                    // A query cut short by the abort is the abort, not a failure.
                    if (!stopped_by_abort(*this, e)) _failure = error_text(e);
                    throw;
                }
            },
            [this] {
                _end_of_run_commands();
                _cleanup();
            });
    });
    // Whatever left the wrapper, the session serves the window again.
    _end_of_run_commands();
    if (!returned) {
        // Something escaped the wrapper (a teardown override that threw):
        // it was reported as a crash; the outputs still go off.
        try {
            _outputs_off();
        } catch (...) {
        }
    }
    try {
        _summary_at_end = _follow->summary();
    } catch (...) {
        _summary_at_end.clear();
    }
    _ok.store(returned && completed ? 1 : 0, std::memory_order_release);
    _post({Event::Kind::finished, 0, 0, {}, {}});
}

}  // namespace tamso
