// The bridge from the endpoint's event loop to the window's thread: a call
// carried there through the GuiPost, its outcome brought back in a one-shot
// future, and awaited on the loop with a time limit, so the loop serves other
// requests meanwhile and a window that does not answer costs a client at most
// the limit. Also the loop's way to run a blocking call on a thread of its
// own.
#pragma once

#include <utility>  // before Asio, whose awaitable uses std::exchange

#include <exception>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/records.hpp"
#include "remote/remote_bench.hpp"

namespace tamso {

inline constexpr const char* GUI_TIMEOUT_TEXT = "the bench app did not answer in time; it may be showing a dialog";

// One call's outcome, shared by the loop and the window's thread. Claim and
// cancel exclude each other: exactly one of them succeeds while it is pending.
class GuiFuture {
public:
    enum class State { pending, running, finished, cancelled };

    // Pending to running; false (and nothing changes) once cancelled.
    bool claim();
    // Running to finished, then the wake (if one is set) is called.
    void set_value(Record value);
    void set_failure(std::exception_ptr failure);
    // Pending to cancelled; false once claimed or finished.
    bool cancel();
    State state() const;
    // The stored value, or the stored failure raised again; once.
    Record take();

    // Called once the outcome is stored (at once when it already is), on
    // whichever thread stores it. clear_wake() drops it.
    void on_done(std::function<void()> wake);
    void clear_wake();

private:
    void finish_locked(std::unique_lock<std::mutex>& lock);
    mutable std::mutex mu_;
    State state_ = State::pending;
    Record value_;
    std::exception_ptr failure_;
    std::function<void()> wake_;
};

// Queues `fn` through `post` and returns its future at once. On the window's
// thread the call is claimed first (a cancelled one never runs); whatever fn
// throws is stored, never passed to the window's event loop.
std::shared_ptr<GuiFuture> submit(const GuiPost& post, std::function<Record()> fn);

// On the loop: submits fn and awaits it for at most timeout_s. Returns what
// fn returned or raises what it raised; past the limit, cancels the call and
// raises ToolError(GUI_TIMEOUT_TEXT). A call already claimed runs to its end
// and its outcome is dropped. A pending call whose wait is abandoned (the
// loop shutting down) is cancelled too.
boost::asio::awaitable<Record> gui_call(const GuiPost& post, std::function<Record()> fn, double timeout_s);

// The threads of blocking calls, one a call, so that no call waits for
// another to end before it begins (a wait's time runs from its request).
// How many there are is bounded by the caller (one a connection at most).
class CallThreads {
public:
    CallThreads() = default;
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;
    ~CallThreads() { join_all(); }

    // Starts fn (which may be move-only) on a new thread. Threads that have
    // ended are joined here.
    template <class Fn>
    void spawn(Fn fn) {
        std::unique_lock<std::mutex> lock(mu_);
        _join_ended(lock);
        running_.emplace_back();
        const auto self = std::prev(running_.end());
        // Its body moves its own entry to the ended list as its last step,
        // under the lock that is held here until the entry holds the thread.
        *self = std::thread([this, self, fn = std::move(fn)]() mutable {
            fn();
            std::lock_guard<std::mutex> done(mu_);
            ended_.splice(ended_.end(), running_, self);
        });
    }
    // Joins every thread, running or ended (their calls must be told to end).
    void join_all();
    // Threads started and not yet joined.
    std::size_t size() const;

private:
    void _join_ended(std::unique_lock<std::mutex>& lock);
    mutable std::mutex mu_;
    std::list<std::thread> running_;
    std::list<std::thread> ended_;
};

// On the loop: runs the blocking fn on a thread of `threads` and resumes on
// the loop with its outcome.
boost::asio::awaitable<Record> thread_call(CallThreads& threads, std::function<Record()> fn);

}  // namespace tamso
