// Replaces the process's allocator with one that counts: operator new and the C heap (malloc,
// calloc, realloc) are counted while `counting` is set, on every thread or, with `onlyMarkedThreads`,
// only on threads that set `countedThread`. Include it in exactly one source file of a test program
// (and give the program ENABLE_EXPORTS so shared libraries call it too). The sanitizer builds own the
// heap themselves; there nothing is replaced and kCountsAllocations is false.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_COUNT_ALLOCATIONS 0
#else
#define OSTREL_COUNT_ALLOCATIONS 1
#endif

namespace ostrel::testalloc {

inline constexpr bool kCountsAllocations = OSTREL_COUNT_ALLOCATIONS != 0;
inline std::atomic<bool> counting{false};
inline std::atomic<bool> onlyMarkedThreads{false};
inline std::atomic<long> allocations{0};
inline thread_local bool countedThread = false;

inline void noteAllocation() {
    if (counting.load(std::memory_order_relaxed) && (countedThread || !onlyMarkedThreads.load(std::memory_order_relaxed)))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ostrel::testalloc

#if OSTREL_COUNT_ALLOCATIONS
// The C library's own allocator, under the names it exports for replacements like this one.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);

extern "C" void* malloc(std::size_t n) {
    ostrel::testalloc::noteAllocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    ostrel::testalloc::noteAllocation();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
    ostrel::testalloc::noteAllocation();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

void* operator new(std::size_t n) {
    ostrel::testalloc::noteAllocation();
    if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ostrel::testalloc::noteAllocation();
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
    ostrel::testalloc::noteAllocation();
    if (void* p = __libc_memalign(static_cast<std::size_t>(a), n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
#endif
