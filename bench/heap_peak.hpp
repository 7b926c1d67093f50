// The heap's peak in bytes for an in-process memory benchmark: malloc and its
// kin replaced by thin wrappers over glibc's own, counting the usable size
// of every block live and the highest count since the last reset. Qt and the
// C++ library allocate through malloc, so every container of the window and
// every queued event is counted; the thread stacks and the program's code are
// not. Include it in exactly one unit of a benchmark executable (it defines
// malloc): the executable's definitions take the place of glibc's in every
// library it loads.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace benchheap {

inline std::atomic<long long> live_bytes{0};
inline std::atomic<long long> peak_bytes{0};

inline void grew(void* p) {
    if (!p) return;
    const auto size = static_cast<long long>(::malloc_usable_size(p));
    const long long now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    long long seen = peak_bytes.load(std::memory_order_relaxed);
    while (now > seen && !peak_bytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}
inline void shrank(void* p) {
    if (p) live_bytes.fetch_sub(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
}

// Bytes in live blocks now.
inline long long live() { return live_bytes.load(); }
// The highest live count since the last reset_peak.
inline long long peak() { return peak_bytes.load(); }
// From now on, the peak counts from what is live now.
inline void reset_peak() { peak_bytes.store(live_bytes.load()); }

}  // namespace benchheap

extern "C" {
void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    benchheap::grew(p);
    return p;
}
void free(void* p) {
    benchheap::shrank(p);
    __libc_free(p);
}
void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    benchheap::grew(p);
    return p;
}
void* realloc(void* old, std::size_t n) {
    const long long before = old ? static_cast<long long>(::malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    if (p) {
        benchheap::live_bytes.fetch_sub(before, std::memory_order_relaxed);
        benchheap::grew(p);
    } else if (n == 0 && old) {
        benchheap::live_bytes.fetch_sub(before, std::memory_order_relaxed);
    }
    return p;
}
void* memalign(std::size_t align, std::size_t n) {
    void* p = __libc_memalign(align, n);
    benchheap::grew(p);
    return p;
}
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    void* p = memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
