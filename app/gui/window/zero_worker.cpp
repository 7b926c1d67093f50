/*
 * Carries one zero run on its own thread and turns the engine's callbacks into signals. run()
 * fills a ZeroWatchIo with functions that emit, then passes the worker itself to
 * run_zero_convergence as the run's control. Two locks split the shared state: _body_m covers the
 * flag that lets a stop reach the sessions, m_ the result and failure text. The clock and sleep
 * replacements are shared by all workers under g_time_m.
 */
#include "gui/window/zero_worker.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/errors.hpp"
#include "core/thread_stack.hpp"
#include "driver/smu_session.hpp"
#include "gui/base/worker_owner.hpp"

namespace tamso {

namespace {

std::mutex g_time_m;
std::function<double()> g_clock;
std::function<void(double)> g_sleep;

double real_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ZeroConvergeThread::ZeroConvergeThread(const ChannelDrivers& all, QObject* parent) : QThread(parent) {
    track_worker_thread(this);
    qRegisterMetaType<tamso::ZeroSample>();
    qRegisterMetaType<tamso::ZeroResult>();
    // Absent channels are dropped, so a position in this list is no channel index: {null, d}
    // becomes {d}.
    for (const auto& d : all)
        if (d) drivers.push_back(d);
}

ZeroConvergeThread::~ZeroConvergeThread() = default;

// The flag is set before _body_m is taken, and run() raises _in_body before testing the flag under
// that lock. One side therefore sees the other, whichever comes first. On the worker's own thread
// only the flag is set.
void ZeroConvergeThread::abort() {
    _abort.store(true);
    if (QThread::currentThread() == this) return;
    // A reading the unit is still taking keeps its answer; one that is
    // overdue ends now rather than at the end of its reply wait.
    std::lock_guard<std::mutex> lk(_body_m);
    if (_in_body) for_each_session(drivers, [](TamsoSession& s) { s.stop_when_overdue(); });
}

void ZeroConvergeThread::_end_of_watch() {
    // Reached twice in a run that tears down normally, from before_teardown and from the guard in
    // run(); the second call finds the flag down and returns. The lock stays held over
    // accept_commands(), so a late abort() cannot put the hold back.
    std::lock_guard<std::mutex> lk(_body_m);
    if (!_in_body) return;
    _in_body = false;
    for_each_session(drivers, [](TamsoSession& s) { s.accept_commands(); });
}

bool ZeroConvergeThread::aborted() const { return _abort.load(); }

void ZeroConvergeThread::msleep(double ms) {
    std::function<void(double)> s;
    {
        std::lock_guard<std::mutex> g(g_time_m);
        // Copied out so that the lock is not held during the sleep, which would block
        // set_time_source and the other workers.
        s = g_sleep;
    }
    if (s) {
        s(ms);
        return;
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

std::optional<std::string> ZeroConvergeThread::failure() const {
    std::lock_guard<std::mutex> g(m_);
    return failure_;
}

std::optional<ZeroResult> ZeroConvergeThread::result() const {
    std::lock_guard<std::mutex> g(m_);
    return result_;
}

void ZeroConvergeThread::set_time_source(std::function<double()> clock, std::function<void(double)> sleep_ms) {
    std::lock_guard<std::mutex> g(g_time_m);
    g_clock = std::move(clock);
    g_sleep = std::move(sleep_ms);
}

void ZeroConvergeThread::run() {
    const ThreadSignalStack signal_stack;  // so that a stack overflow still leaves a crash log
    std::function<double()> clock;
    {
        std::lock_guard<std::mutex> g(g_time_m);
        // Fixed for the whole run, whereas msleep looks up its replacement on each call.
        clock = g_clock ? g_clock : std::function<double()>(real_clock);
    }
    ZeroWatchIo io;
    io.clock = clock;
    io.on_tick = [this](std::int64_t s, std::int64_t it) {
        emit tick(static_cast<int>(s), static_cast<int>(it));
    };
    io.on_sample = [this](const ZeroSample& s) { emit sample(s); };
    io.on_progress = [this](const std::string& line) { emit progress_log(QString::fromStdString(line)); };
    io.on_failure = [this](const std::string& line) { emit failure_log(QString::fromStdString(line)); };
    io.before_teardown = [this] { _end_of_watch(); };
    {
        // A stop asked before the thread got here holds from the first command on.
        std::lock_guard<std::mutex> lk(_body_m);
        _in_body = true;
        if (_abort.load()) for_each_session(drivers, [](TamsoSession& s) { s.stop_when_overdue(); });
    }
    // Whatever way the run ends, the session serves the window again.
    struct EndOfWatch {
        ZeroConvergeThread& self;
        ~EndOfWatch() { self._end_of_watch(); }
    } end_of_watch{*this};
    try {
        ZeroResult r = run_zero_convergence(drivers, *this, io);
        {
            // Stored before the signal goes out, so a slot that asks result() finds it. The lock
            // ends first, since a directly connected slot would otherwise deadlock on m_.
            std::lock_guard<std::mutex> g(m_);
            result_ = r;
        }
        delivered_.store(true);
        emit finished_result(r);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(m_);
        failure_ = error_text(e);
    } catch (...) {
        std::lock_guard<std::mutex> g(m_);
        failure_ = "RuntimeError: unknown failure";
    }
}

}  // namespace tamso
