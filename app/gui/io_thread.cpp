/*
 * Carries one measurement on a worker thread: run() executes _run_impl() and the teardown under
 * guards, relays their reports as signals, and publishes the outcome before it emits
 * measurement_finished. The hand-over hinges on _ok, which is negative while there is no outcome:
 * the failure text, the unconfirmed outputs and the final summary are written before it is stored,
 * and their readers check it first. abort() may come from another thread; it sets a flag and wakes
 * a wait in progress.
 */
#include "gui/io_thread.hpp"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/errors.hpp"
#include "core/thread_stack.hpp"
#include "gui/diagnostics.hpp"
#include "gui/worker_owner.hpp"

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

void SignalReporter::point(const PointRecord& pt) { emit t->point_ready(pt); }
void SignalReporter::sweep_started(std::int64_t sweep) { emit t->sweep_started(sweep); }
void SignalReporter::progress(std::int64_t current, std::int64_t total) { emit t->progress(current, total); }
void SignalReporter::error(const std::string& message) { emit t->error_occurred(QString::fromStdString(message)); }
void SignalReporter::info(const std::string& message) { emit t->info(QString::fromStdString(message)); }

}  // namespace detail

std::shared_ptr<const ZeroResult> MeasurementThread::zero_convergence_info;

MeasurementThread::MeasurementThread(ChannelDrivers drivers_, RunParams params_, QObject* parent)
    : QThread(parent), drivers(std::move(drivers_)), params(std::move(params_)) {
    // A PointRecord crosses threads in a queued signal, for which Qt must know the type; the
    // static registers it once per process.
    static const int registered = qRegisterMetaType<tamso::PointRecord>("tamso::PointRecord");
    (void)registered;
    track_worker_thread(this);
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
    // Pairs with the release store at the end of run(): a thread that reads 0 or 1 here also sees
    // the results written before that store.
    const int v = _ok.load(std::memory_order_acquire);
    if (v < 0) return std::nullopt;
    return v == 1;
}

// Without an outcome ok() is nullopt, and nullopt == false is false, so a run that was not aborted
// counts as ended early only once 0 is stored.
bool MeasurementThread::ended_early() const { return aborted() || ok() == false; }

std::optional<std::string> MeasurementThread::failure() const {
    if (!ok()) return std::nullopt;
    return _failure;
}

std::vector<std::string> MeasurementThread::outputs_unconfirmed() const {
    // An empty list can mean no outcome yet or no teardown error; ok() tells the two apart.
    if (!ok()) return {};
    return _unconfirmed;
}

void MeasurementThread::abort() {
    {
        // The flag changes under the mutex so that wait_unless_aborted() cannot test it, miss the
        // change and fall asleep after the notification.
        std::lock_guard<std::mutex> lk(_wake_m);
        _abort.store(true);
    }
    _wake.notify_all();
}

bool MeasurementThread::aborted() const { return _abort.load(); }

void MeasurementThread::msleep(double ms) {
    // Written this way so that NaN returns as well as zero and negatives. The sleep itself does
    // not watch the abort flag.
    if (!(ms > 0)) return;
    QThread::usleep(static_cast<unsigned long>(std::llround(ms * 1000.0)));
}

void MeasurementThread::wait_unless_aborted(double seconds) {
    if (!(seconds > 0)) return;
    using clock = std::chrono::steady_clock;
    // In slices of at most an hour, so that no time point can overflow.
    const auto start = clock::now();
    const double deadline = wait_clock_s() + seconds;
    // The interruptible sleep stops short by wait_precision_s(), and finish_wait() is handed the
    // full deadline. If the precision were 0.01 s, a 2 s wait would leave the loop after about
    // 1.99 s.
    const double sleeping = seconds - wait_precision_s();
    {
        std::unique_lock<std::mutex> lk(_wake_m);
        while (!_abort.load()) {
            const double left = sleeping - std::chrono::duration<double>(clock::now() - start).count();
            if (left <= 0) break;
            _wake.wait_for(lk, std::chrono::duration<double>(std::min(left, 3600.0)), [this] { return _abort.load(); });
        }
    }
    finish_wait(*this, deadline);
}

std::unique_ptr<Reporter> MeasurementThread::reporter() { return std::make_unique<detail::SignalReporter>(this); }

std::string MeasurementThread::follow_summary() const {
    // Once the run has ended the copy made by run() is read. In between, the worker thread may be
    // updating _follow, so a read from another thread would race with it and is refused.
    if (_ok.load(std::memory_order_acquire) >= 0) return _summary_at_end;
    if (!isRunning() && !isFinished()) return _follow->summary();  // not started: nobody writes it
    throw Error("follow_summary read while the run is in progress");
}

void MeasurementThread::watch_follow(const std::string& label, double v_set, double v_mon,
                                     std::optional<double> i_meas) {
    if (auto warning = _follow->note(label, v_set, v_mon, i_meas))
        emit error_occurred(QString::fromStdString(*warning));
    for (const auto& line : _follow->observations()) emit info(QString::fromStdString(line));
}

void MeasurementThread::prime_reads(const ChannelDrivers& d, double settle_ms, std::int64_t n) {
    // The tamso:: prefix is needed: unqualified, the name would find the member functions instead
    // of the free one.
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
    // Only cleanup_outputs() reports through this object, so errors from the measurement itself
    // stay out of _unconfirmed.
    KeepingReporter keep(*rep, _unconfirmed);
    cleanup_outputs(drivers, &keep);
}

void MeasurementThread::run() {
    const ThreadSignalStack signal_stack;  // so that a stack overflow still leaves a crash log
    bool completed = false;
    const bool returned = run_guarded([&] {
        auto rep = reporter();
        completed = run_measurement(
            *this, drivers, *rep,
            [this] {
                try {
                    _run_impl();
                } catch (const std::exception& e) {
                    // Kept on the way through and rethrown, so run_measurement() still sees the
                    // exception. One not derived from std::exception passes without leaving a
                    // text.
                    _failure = error_text(e);
                    throw;
                }
            },
            [this] { _cleanup(); });
    });
    if (!returned) {
        // Something escaped the wrapper (a teardown override that threw):
        // it was reported as a crash; the outputs still go off.
        try {
            _outputs_off();
        } catch (...) {
        }
    }
    try {
        // Copied before _ok is stored, because follow_summary() reads the copy from then on.
        _summary_at_end = _follow->summary();
    } catch (...) {
        _summary_at_end.clear();
    }
    // Must follow the writes of the results and precede the signal, whose receivers may ask ok()
    // at once. An exception that escaped makes this 0 even if completed was already true.
    _ok.store(returned && completed ? 1 : 0, std::memory_order_release);
    emit measurement_finished();
}

}  // namespace tamso
