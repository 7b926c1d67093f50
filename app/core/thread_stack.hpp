// A stack of its own for the signal handlers of one thread. A stack overflow
// raises SIGSEGV on a stack with no room left, so the crash handler can write
// its log only when the signal is taken on another stack; each thread needs
// its own (a thread starts without one). Every thread the program starts
// holds one of these for its whole life, at the top of its body.
#pragma once

#include <cstddef>

namespace tamso {

class ThreadSignalStack {
public:
    // Sets an alternate signal stack for the calling thread, unless it has
    // one already (the window thread's, set by the crash handler) or the
    // memory cannot be had: the thread then runs as before.
    ThreadSignalStack();
    // Takes the stack away again and frees it (only the one set here).
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    // Whether this object set the thread's stack.
    bool active() const { return mem_ != nullptr; }

    static constexpr std::size_t SIZE = 64 * 1024;

private:
    void* mem_ = nullptr;
};

}  // namespace tamso
