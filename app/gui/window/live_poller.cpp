/*
 * Runs instrument polls one at a time on a thread that lives as long as the object. start() leaves
 * a job in the members under m_ and wakes _loop, which moves it out, polls with the mutex released
 * and hands the result to the callback. busy_ stays set from start() until that callback has
 * returned, so cut() and wait_idle() must not be called from inside it: they would wait for their
 * own thread.
 */
#include "gui/window/live_poller.hpp"

#include <chrono>

namespace tamso {

// thread_ is the last member declared, so the mutex, conditions and flags _loop uses exist before
// it runs.
LivePoller::LivePoller() : thread_([this] { _loop(); }) {}

LivePoller::~LivePoller() {
    cut();
    {
        std::lock_guard<std::mutex> g(m_);
        quit_ = true;
    }
    // A start() that got in between cut() and quit_ has cleared yield_ again; once quit_ is set
    // start() refuses, so this store lasts.
    yield_.store(true);
    cv_.notify_all();
    thread_.join();
}

bool LivePoller::start(const ChannelDrivers& drivers, const LivePollWaits& waits, Done done) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (busy_ || quit_) return false;
        busy_ = true;
        yield_.store(false);
        drivers_ = drivers;
        waits_ = waits;
        done_ = std::move(done);
    }
    cv_.notify_all();
    return true;
}

bool LivePoller::busy() const {
    std::lock_guard<std::mutex> g(m_);
    return busy_;
}

void LivePoller::yield() { yield_.store(true); }

void LivePoller::cut() {
    yield_.store(true);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (!busy_) return;
            // A query begun just after an interrupt runs as usual: the next
            // pass ends that one too.
            if (polled_) polled_->interrupt();
        }
        if (wait_idle(CUT_PASS_S)) return;
    }
}

bool LivePoller::wait_idle(std::optional<double> max_s) {
    std::unique_lock<std::mutex> g(m_);
    if (!max_s) {
        idle_cv_.wait(g, [this] { return !busy_; });
        return true;
    }
    return idle_cv_.wait_for(g, std::chrono::duration<double>(*max_s), [this] { return !busy_; });
}

void LivePoller::_loop() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        cv_.wait(g, [this] { return quit_ || (busy_ && done_); });
        if (!busy_ || !done_) return;  // quit with nothing to do
        ChannelDrivers drivers = std::move(drivers_);
        drivers_ = {};
        const LivePollWaits waits = waits_;
        Done done = std::move(done_);
        done_ = nullptr;
        for (const auto& d : drivers)
            if (d && !polled_) polled_ = d->session_ptr();
        g.unlock();
        LivePollResult r;
        try {
            r = poll_instrument(drivers, waits, [this] { return yield_.load(); });
        } catch (...) {
            r.stopped = true;  // a failure nobody expected shows nothing
        }
        {
            // cut() calls interrupt() through polled_ under the same mutex, so the pointer cannot
            // be reset in the middle of that call.
            std::lock_guard<std::mutex> lk(m_);
            polled_.reset();
        }
        drivers = {};  // the session goes with its last holder, not with the next poll
        try {
            done(std::move(r));
        } catch (...) {
        }
        done = nullptr;
        g.lock();
        busy_ = false;
        idle_cv_.notify_all();
        if (quit_) return;
    }
}

}  // namespace tamso
