// Counts every heap allocation made while the engine processes audio and applies configurations:
// both must make none. The global operator new/delete family is replaced and, outside the sanitizer
// build (where the sanitizer owns malloc), malloc, calloc, realloc and aligned allocations are
// wrapped as well, so allocations from C code or the C++ runtime are seen too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/engine.h"
#include "tests/engine/engine_test_support.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
inline void noteAllocation() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
    noteAllocation();
    return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
    noteAllocation();
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    noteAllocation();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    noteAllocation();
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

// The replacement operators allocate and release through these out-of-line helpers, so that the
// compiler does not pair a visible malloc with a visible operator delete and warn about it.
[[gnu::noinline]] static void* rawAllocate(std::size_t n, std::size_t align) {
    if (align <= alignof(std::max_align_t)) return std::malloc(n ? n : 1);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}
[[gnu::noinline]] static void rawRelease(void* p) noexcept { std::free(p); }

void* operator new(std::size_t n) {
    noteAllocation();
    if (void* p = rawAllocate(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    noteAllocation();
    if (void* p = rawAllocate(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { rawRelease(p); }
void operator delete[](void* p) noexcept { rawRelease(p); }
void operator delete(void* p, std::size_t) noexcept { rawRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { rawRelease(p); }
void operator delete(void* p, std::align_val_t) noexcept { rawRelease(p); }
void operator delete[](void* p, std::align_val_t) noexcept { rawRelease(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { rawRelease(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { rawRelease(p); }

namespace ostrel {
namespace {

TEST(EngineAllocations, CounterSeesAllocations) {
    g_allocations = 0;
    g_counting = true;
    auto v = std::make_unique<std::vector<int>>(100);
#if !defined(__SANITIZE_ADDRESS__)
    void* raw = std::malloc(64);
    std::free(raw);
#endif
    g_counting = false;
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(g_allocations.load(), 2);
#else
    EXPECT_EQ(g_allocations.load(), 5);  // new vector, its storage (each new via malloc) and the malloc
#endif
}

TEST(EngineAllocations, ProcessAndApplyConfigAllocateNothing) {
    auto e = std::make_unique<MasteringEngine>();
    testing::prepareEngine(*e, firstPresetConfig());
    auto signal = testing::stereoSignal(48000, 0.4f, 0.4f);
    std::vector<float> mono(4800, 0.25f);
    std::vector<float> six(1000 * 6, 0.1f);
    MasteringConfig changed = firstPresetConfig();
    changed.bands[2].gainDb += 1.5f;
    changed.color.driveDb += 2.0f;
    changed.width.widthPct = 180.0f;
    changed.output.bypass = true;

    g_allocations = 0;
    g_counting = true;
    e->analyzerEnabled = true;
    for (std::size_t off = 0; off + 480 <= 48000; off += 480) {
        e->process(signal.data() + 2 * off, 480, 2);
        if (off % 4800 == 0) e->applyConfig(firstPresetConfig());
        if (off % 9600 == 0) e->applyConfig(changed);
    }
    e->process(mono.data(), 4800, 1);
    e->process(six.data(), 1000, 6);
    for (const PresetDefinition& p : builtinPresets()) {
        e->applyConfig(p.config);
        e->process(signal.data(), 2000, 2);
    }
    e->reset();
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace
}  // namespace ostrel
