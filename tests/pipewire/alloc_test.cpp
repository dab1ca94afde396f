// The real-time thread of an attached sink allocates nothing while applications play: every
// allocation of the process (operator new and the C heap) made on the thread that calls the
// processor is counted over a stretch of steady playback. The sanitizer builds own the heap
// themselves; there the test is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "audio_host/pipewire_backend.h"
#include "tests/pipewire/private_pipewire.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_COUNT_ALLOCATIONS 0
#else
#define OSTREL_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
thread_local bool tAudioThread = false;

[[maybe_unused]] void noteAllocation() {
    if (tAudioThread && gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if OSTREL_COUNT_ALLOCATIONS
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
extern "C" void free(void* p) { __libc_free(p); }

void* operator new(std::size_t n) {
    noteAllocation();
    if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    noteAllocation();
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
    noteAllocation();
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

namespace ostrel::pwtest {
namespace {

using namespace std::chrono_literals;

class MarkingProcessor : public pipewire::SinkProcessor {
public:
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(float* data, std::uint32_t frames, bool silent) noexcept override {
        tAudioThread = true;
        for (std::uint32_t i = 0; i < frames * 2; ++i) data[i] *= 0.5f;
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!silent) audible.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<long> calls{0};
    std::atomic<long> audible{0};
};

TEST(PipeWireAllocationTest, AttachedSinkAllocatesNothingOnItsAudioThread) {
#if !OSTREL_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer owns the heap in this build";
#else
    PrivatePipeWire server;
    ASSERT_TRUE(server.start()) << server.logs();
    MarkingProcessor processor;  // outlives the backend, which calls it until it closes
    auto backend = pipewire::Backend::create({});
    ASSERT_NE(backend, nullptr);
    ASSERT_TRUE(waitUntil([&] { return backend->sinks().size() == 2; }, 5s));
    backend->attach("test-speakers", &processor);
    ASSERT_TRUE(waitUntil([&] { return backend->stats("test-speakers").running && processor.calls > 4; }, 5s));

    // Sanity: the counter sees allocations made by a marked thread.
    tAudioThread = true;
    gCounting = true;
    delete new int(5);
    gCounting = false;
    tAudioThread = false;
    ASSERT_EQ(gAllocations.exchange(0), 1);

    // An application plays while the counter runs over a stretch of its steady playback.
    const fs::path file = server.dir() / "long.wav";
    writeSound(file, paddedSignal(2.0), 2, 48000);
    server.run("pw-play " + shellWord(file.string()) + " >/dev/null 2>&1 & echo $! > " + shellWord((server.dir() / "play.pid").string()));
    ASSERT_TRUE(waitUntil([&] { return processor.audible > 2; }, 5s));
    const long before = processor.audible;
    gCounting = true;
    std::this_thread::sleep_for(800ms);
    gCounting = false;
    EXPECT_GT(processor.audible - before, 20) << "the application's sound was processed meanwhile";
    EXPECT_EQ(gAllocations.load(), 0);
    server.waitForExit(server.dir() / "play.pid", 5s);
#endif
}

}  // namespace
}  // namespace ostrel::pwtest
