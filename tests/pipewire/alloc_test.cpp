// The real-time thread of an attached sink allocates nothing while applications play: every
// allocation of the process (operator new and the C heap) made on the thread that calls the
// processor is counted over a stretch of steady playback. The sanitizer builds own the heap
// themselves; there the test is skipped.
#include <gtest/gtest.h>

#include "audio_host/pipewire_backend.h"
#include "tests/pipewire/private_pipewire.h"
#include "tests/support/counting_allocator.h"

namespace ostrel::pwtest {
namespace {

using namespace std::chrono_literals;

class MarkingProcessor : public pipewire::SinkProcessor {
public:
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(float* data, std::uint32_t frames, bool silent) noexcept override {
        tMeasuredThread = true;
        for (std::uint32_t i = 0; i < frames * 2; ++i) data[i] *= 0.5f;
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!silent) audible.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<long> calls{0};
    std::atomic<long> audible{0};
};

TEST(PipeWireAllocationTest, AttachedSinkAllocatesNothingOnItsAudioThread) {
    if (!OSTREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns the heap in this build";
    PrivatePipeWire server;
    ASSERT_TRUE(server.start()) << server.logs();
    MarkingProcessor processor;  // outlives the backend, which calls it until it closes
    auto backend = pipewire::Backend::create({});
    ASSERT_NE(backend, nullptr);
    ASSERT_TRUE(waitUntil([&] { return backend->sinks().size() == 2; }, kSettleTimeout));
    backend->attach("test-speakers", &processor);
    ASSERT_TRUE(waitUntil([&] { return backend->stats("test-speakers").running && processor.calls > 4; }, kSettleTimeout));

    // Sanity: the counter sees allocations made by a marked thread, and only those.
    gMeasuredThreadsOnly = true;
    gCounting = true;
    delete new int(5);
    tMeasuredThread = true;
    delete new int(5);
    tMeasuredThread = false;
    gCounting = false;
    ASSERT_EQ(gAllocations.exchange(0), 1);

    // An application plays while the counter runs over a stretch of its steady playback.
    const fs::path file = server.dir() / "long.wav";
    writeSound(file, paddedSignal(2.0), 2, 48000);
    server.run("pw-play " + shellWord(file.string()) + " >/dev/null 2>&1 & echo $! > " + shellWord((server.dir() / "play.pid").string()));
    ASSERT_TRUE(waitUntil([&] { return processor.audible > 2; }, kSettleTimeout));
    const long before = processor.audible;
    gCounting = true;
    std::this_thread::sleep_for(800ms);
    gCounting = false;
    EXPECT_GT(processor.audible - before, 20) << "the application's sound was processed meanwhile";
    EXPECT_EQ(gAllocations.load(), 0);
    server.waitForExit(server.dir() / "play.pid", kSettleTimeout);
}

}  // namespace
}  // namespace ostrel::pwtest
