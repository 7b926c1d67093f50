// A bound of a test's own on an operation that must end by itself (a
// time-out under test): the operation runs on a thread of its own, and when
// it has not ended within the bound the test fails at once with a message
// instead of waiting for the test runner's own time-out. An operation that
// overran is left running, detached; it owns everything it uses.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tamso::test {

// A generous bound: the operations under test end in about a second.
inline constexpr std::chrono::seconds OWN_BOUND{30};

// The value `f` gives, or no value (with a test failure naming `what`)
// when it has not ended within `bound`. A failure thrown by `f` is passed
// on. `f` must hold its own copies of what it uses.
template <class F>
auto ends_within(const std::string& what, F f, std::chrono::seconds bound = OWN_BOUND)
    -> std::optional<decltype(f())> {
    using T = decltype(f());
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    // What `f` holds is released before its outcome is told, so nothing of
    // this test outlives its end on the other thread (a test's fixtures
    // often reset process-wide state when they go).
    std::thread([promise, held = std::make_unique<F>(std::move(f))]() mutable {
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            value.emplace((*held)());
        } catch (...) {
            failure = std::current_exception();
        }
        held.reset();
        if (failure)
            promise->set_exception(failure);
        else
            promise->set_value(std::move(*value));
    }).detach();
    if (result.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << bound.count() << " s of its own";
        return std::nullopt;
    }
    return result.get();
}

}  // namespace tamso::test
