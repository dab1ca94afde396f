// APOProcess allocates nothing: every allocation of the process (operator new and the C heap) is
// counted while buffers are processed, including buffers that pick up a new configuration and
// publish telemetry. The sanitizer builds own the heap themselves; there the test is skipped.
#include <gtest/gtest.h>

#include "apo/apo.h"
#include "tests/apo/apo_host.h"
#include "tests/support/counting_allocator.h"

namespace ostrel::apo_test {
namespace {

TEST(AllocationTest, ProcessingAllocatesNothing) {
#if !OSTREL_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer owns the heap in this build";
#else
    TestMachine machine;
    machine.createBlock();
    setTelemetryRequested(machine.block(), true);
    Apo apo = createApo();
    ASSERT_EQ(lockFloat(apo.config.get(), 2, 48000), S_OK);
    constexpr std::uint32_t kFrames = 480;
    std::vector<float> buffer = sine(kFrames, 2, 440, 0.5);
    std::vector<float> out(buffer.size());
    std::vector<SharedConfigRecord> records;
    for (int i = 0; i < 4; ++i) {
        MasteringConfig c = firstPresetConfig();
        c.output.outputGainDb = -3.0f * static_cast<float>(i);
        c.eqEnabled = i % 2 == 0;
        c.color.driveDb = 1.0f + static_cast<float>(i);
        records.push_back(toSharedRecord(c));
    }
    const std::uint64_t telemetryBefore = machine.telemetrySeq();

    // Sanity: the counter sees allocations made by this thread.
    gAllocations = 0;
    gCounting = true;
    delete new int(5);
    gCounting = false;
    ASSERT_EQ(gAllocations.load(), 1);

    // The object's block watcher wakes on a thread of its own; only this thread's buffers count.
    tMeasuredThread = true;
    gMeasuredThreadsOnly = true;
    gAllocations = 0;
    gCounting = true;
    for (int i = 0; i < 200; ++i) {
        if (i % 50 == 10) writeConfigRecord(machine.block(), records[static_cast<std::size_t>(i / 50)]);
        if (i == 120) apo.effects->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_OFF);
        if (i == 140) apo.effects->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_ON);
        processBuffer(apo.rt.get(), buffer.data(), out.data(), kFrames);
    }
    gCounting = false;
    EXPECT_EQ(gAllocations.load(), 0);
    EXPECT_EQ(machine.telemetrySeq(), telemetryBefore + 2 * 180) << "the buffers were really processed";
#endif
}

}  // namespace
}  // namespace ostrel::apo_test
