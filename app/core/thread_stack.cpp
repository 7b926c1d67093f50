#include "core/thread_stack.hpp"

#include <signal.h>
#include <sys/mman.h>

namespace tamso {

ThreadSignalStack::ThreadSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return;
    if (!(current.ss_flags & SS_DISABLE)) return;  // the thread has one
    void* mem = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = SIZE;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mem, SIZE);
        return;
    }
    mem_ = mem;
}

ThreadSignalStack::~ThreadSignalStack() {
    if (!mem_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Freed only once the thread no longer uses it for its signals.
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(mem_, SIZE);
}

}  // namespace tamso
