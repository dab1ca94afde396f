// Counts the allocations of the process while gCounting is set, for tests that prove a real-time path
// allocates nothing. Include it in exactly one file of a test program: it replaces the operator new
// family and, outside the sanitizer builds, the C heap (malloc, calloc, realloc and the aligned
// allocations), so that allocations made by C code and the C++ runtime are seen too. The sanitizer
// builds own the C heap themselves: there only operator new is counted and OSTREL_COUNT_ALLOCATIONS
// is 0 (a test that must see every allocation of the process skips there).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_COUNT_ALLOCATIONS 0
#else
#define OSTREL_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

// With gMeasuredThreadsOnly set, only threads that set tMeasuredThread count: helper threads of the
// code under test (a watcher that wakes now and then) do not belong to the path measured.
std::atomic<bool> gMeasuredThreadsOnly{false};
thread_local bool tMeasuredThread = false;

[[maybe_unused]] void noteAllocation() {
    if (gCounting.load(std::memory_order_relaxed) &&
        (!gMeasuredThreadsOnly.load(std::memory_order_relaxed) || tMeasuredThread)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace

#if OSTREL_COUNT_ALLOCATIONS
// The C library's own allocator, under the names it exports for replacements like this one.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);

extern "C" void* malloc(std::size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    noteAllocation();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
extern "C" void* memalign(std::size_t align, std::size_t n) {
    noteAllocation();
    return __libc_memalign(align, n);
}
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) {
    noteAllocation();
    return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void** out, std::size_t align, std::size_t n) {
    noteAllocation();
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
extern "C" void free(void* p) { __libc_free(p); }
#endif

namespace {
// The operators below allocate and release through these out-of-line helpers (uncounted: each
// operator counts once), so that the compiler does not pair a visible malloc with a visible operator
// delete and warn about it.
[[gnu::noinline]] void* rawAllocate(std::size_t n, std::size_t align) {
    if (n == 0) n = 1;
#if OSTREL_COUNT_ALLOCATIONS
    return align <= alignof(std::max_align_t) ? __libc_malloc(n) : __libc_memalign(align, n);
#else
    if (align <= alignof(std::max_align_t)) return std::malloc(n);
    return std::aligned_alloc(align, (n + align - 1) / align * align);  // a whole number of alignments
#endif
}
[[gnu::noinline]] void rawRelease(void* p) noexcept {
#if OSTREL_COUNT_ALLOCATIONS
    __libc_free(p);
#else
    std::free(p);
#endif
}
}  // namespace

void* operator new(std::size_t n) {
    noteAllocation();
    if (void* p = rawAllocate(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    noteAllocation();
    return rawAllocate(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
    noteAllocation();
    if (void* p = rawAllocate(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    noteAllocation();
    return rawAllocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p) noexcept { rawRelease(p); }
void operator delete[](void* p) noexcept { rawRelease(p); }
void operator delete(void* p, std::size_t) noexcept { rawRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { rawRelease(p); }
void operator delete(void* p, std::align_val_t) noexcept { rawRelease(p); }
void operator delete[](void* p, std::align_val_t) noexcept { rawRelease(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { rawRelease(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { rawRelease(p); }
