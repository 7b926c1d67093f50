#include "remote/remote_bridge.hpp"

#include <chrono>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"

namespace tamso {

namespace asio = boost::asio;

bool GuiFuture::claim() {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::pending) return false;
    state_ = State::running;
    return true;
}

void GuiFuture::finish_locked(std::unique_lock<std::mutex>& lock) {
    state_ = State::finished;
    std::function<void()> wake = std::move(wake_);
    wake_ = nullptr;
    lock.unlock();
    if (wake) wake();
}

void GuiFuture::set_value(Record value) {
    std::unique_lock<std::mutex> lock(mu_);
    value_ = std::move(value);
    finish_locked(lock);
}

void GuiFuture::set_failure(std::exception_ptr failure) {
    std::unique_lock<std::mutex> lock(mu_);
    failure_ = std::move(failure);
    finish_locked(lock);
}

bool GuiFuture::cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::pending) return false;
    state_ = State::cancelled;
    return true;
}

GuiFuture::State GuiFuture::state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

Record GuiFuture::take() {
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!failure_) return std::move(value_);
        // Taken out, so that the thrown object's last holder is the taking
        // thread and it is freed there: its reference count lives in the
        // C++ runtime, where the race checker cannot see the two threads
        // hand it over.
        failure = std::move(failure_);
        failure_ = nullptr;
    }
    std::rethrow_exception(failure);
}

void GuiFuture::on_done(std::function<void()> wake) {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ == State::finished) {
        lock.unlock();
        wake();
        return;
    }
    wake_ = std::move(wake);
}

void GuiFuture::clear_wake() {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = nullptr;
}

std::shared_ptr<GuiFuture> submit(const GuiPost& post, std::function<Record()> fn) {
    auto fut = std::make_shared<GuiFuture>();
    post([fut, fn = std::move(fn)] {
        if (!fut->claim()) return;
        std::exception_ptr failure;
        try {
            fut->set_value(fn());
            return;
        } catch (...) {
            failure = std::current_exception();
        }
        // Stored once its handler has ended: from here `failure` alone holds
        // the thrown object on this thread, and it goes into the future.
        fut->set_failure(std::move(failure));
    });
    return fut;
}

asio::awaitable<Record> gui_call(const GuiPost& post, std::function<Record()> fn, double timeout_s) {
    const auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout_s)));
    auto fut = submit(post, std::move(fn));
    // Whatever ends this wait (an answer, the limit, the loop shutting down
    // and dropping it), the window's thread must not reach back into it, and
    // a call it never claimed must not run later.
    struct Leave {
        std::shared_ptr<GuiFuture> fut;
        ~Leave() {
            fut->clear_wake();
            fut->cancel();
        }
    } leave{fut};
    // The store on the window's thread ends the wait early; the timer is
    // touched on the loop only.
    fut->on_done([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    if (fut->state() != GuiFuture::State::finished) {
        boost::system::error_code ec;
        auto waited = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waited);
    }
    if (fut->state() == GuiFuture::State::finished) co_return fut->take();
    fut->cancel();
    throw ToolError(GUI_TIMEOUT_TEXT);
}

void CallThreads::_join_ended(std::unique_lock<std::mutex>& lock) {
    std::list<std::thread> ended;
    ended.swap(ended_);
    lock.unlock();
    // An ended thread has only its return left to make.
    for (auto& t : ended)
        if (t.joinable()) t.join();
    lock.lock();
}

void CallThreads::join_all() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        _join_ended(lock);
        if (running_.empty()) return;
        // Joined here while it runs; its last step then finds it moved.
        std::thread t = std::move(running_.front());
        lock.unlock();
        if (t.joinable()) t.join();
        lock.lock();
        // The body's splice moved the entry (now empty) to ended_.
    }
}

std::size_t CallThreads::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_.size() + ended_.size();
}

asio::awaitable<Record> thread_call(CallThreads& threads, std::function<Record()> fn) {
    auto initiate = [&threads](auto handler, std::function<Record()> f) {
        auto ex = asio::get_associated_executor(handler);
        threads.spawn([h = std::move(handler), f = std::move(f), ex]() mutable {
            std::exception_ptr failure;
            Record value;
            try {
                value = f();
            } catch (...) {
                failure = std::current_exception();
            }
            // Moved, not copied: the thrown object then has its last holder
            // on the loop, which frees it (its count lives in the C++
            // runtime, where the race checker cannot see the hand-over).
            asio::post(ex, [h = std::move(h), failure = std::move(failure), value = std::move(value)]() mutable {
                std::move(h)(failure, std::move(value));
            });
        });
    };
    // Named before it is awaited: g++ 12 destroys a temporary of a co_await
    // expression twice when the awaited call throws.
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Record)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
    co_return co_await std::move(op);
}

}  // namespace tamso
