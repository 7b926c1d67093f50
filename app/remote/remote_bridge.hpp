// The bridge from the endpoint's event loop to the window's thread: a call
// carried there through the GuiPost, its outcome brought back in a one-shot
// future, and awaited on the loop with a time limit, so the loop serves other
// requests meanwhile and a window that does not answer costs a client at most
// the limit. Also the loop's way to run a blocking call on its pool.
#pragma once

#include <utility>  // before Asio, whose awaitable uses std::exchange

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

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

// On the loop: runs the blocking fn on `pool` and resumes on the loop with
// its outcome.
boost::asio::awaitable<Record> pool_call(boost::asio::thread_pool& pool, std::function<Record()> fn);

}  // namespace tamso
