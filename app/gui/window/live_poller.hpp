// The idle poll's instrument reads, on a thread of their own: an instrument
// that stops answering holds that thread for its reply waits, never the
// window's. One poll at a time; its result goes to a callback on the
// poller's thread, which hands it on to the window (queued).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "gui/window/instrument_session.hpp"

namespace tamso {

class LivePoller {
public:
    using Done = std::function<void(LivePollResult)>;
    // How often cut() interrupts again until the poll has ended (s).
    static constexpr double CUT_PASS_S = 0.05;

    LivePoller();
    // Cuts a poll in progress short (cut) and waits for its end.
    ~LivePoller();
    LivePoller(const LivePoller&) = delete;
    LivePoller& operator=(const LivePoller&) = delete;

    // Starts one poll of `drivers`; false (nothing started) while one is in
    // progress. `done` runs on the poller's thread with the result.
    bool start(const ChannelDrivers& drivers, const LivePollWaits& waits, Done done);
    // Whether a poll is in progress (until its `done` has returned).
    bool busy() const;
    // A poll in progress sends no further query (the one under way ends by
    // its reply or its wait) and reports itself stopped.
    void yield();
    // As yield, and the query under way ends now too (interrupted), so that
    // the poll is over within moments however long that query would wait:
    // for Disconnect, close and whatever must have the port at once.
    void cut();
    // Waits for the poll in progress to end, at most `max_s` (none: without
    // a bound); whether none is in progress now.
    bool wait_idle(std::optional<double> max_s);

private:
    void _loop();

    mutable std::mutex m_;
    std::condition_variable cv_;       // a job, or the end
    std::condition_variable idle_cv_;  // a poll ended
    bool quit_ = false;
    bool busy_ = false;
    std::atomic<bool> yield_{false};
    ChannelDrivers drivers_{};
    // The session of the poll in progress (none between polls), under m_.
    std::shared_ptr<TamsoSession> polled_;
    LivePollWaits waits_{};
    Done done_;
    std::thread thread_;
};

}  // namespace tamso
