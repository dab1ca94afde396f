// Another process shortens, removes and replaces the block's file over and over while a processing
// object processes and a studio stand-in publishes: nobody dies, the output stays clean, and once the
// file is back the configuration in force is the last one published.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "tests/apo/apo_host.h"

namespace ostrel::apo_test {
namespace {

MasteringConfig variant(int i) {
    MasteringConfig c = firstPresetConfig();
    c.output.outputGainDb = -0.5f - 0.05f * static_cast<float>(i % 8);  // small steps: no click of their own
    return c;
}

TEST(TruncationTest, ShortenedRemovedAndReplacedFileKillsNobody) {
    TestMachine machine;
    SharedStateHandle& studio = machine.createBlock();
    Apo apo = createApo();
    ASSERT_EQ(lockFloat(apo.config.get(), 2, 48000), S_OK);

    // The audio thread: a quiet sine through the object, as fast as it goes.
    std::atomic<bool> stop{false};
    std::atomic<bool> lastIsBypass{false};
    std::atomic<int> buffers{0};
    float worstPeak = 0.0f, worstStep = 0.0f;
    bool finite = true;
    bool passedUnchanged = false;
    std::thread audio([&] {
        constexpr std::uint32_t kFrames = 480;
        std::uint64_t frame = 0;
        float previous = 0.0f;
        while (!stop) {
            const std::vector<float> in = sine(kFrames, 2, 220, 0.2, frame);
            std::vector<float> out = in;
            processBuffer(apo.rt.get(), out.data(), out.data(), kFrames);
            frame += kFrames;
            for (std::size_t i = 0; i < out.size(); i += 2) {
                if (!std::isfinite(out[i]) || !std::isfinite(out[i + 1])) finite = false;
                worstPeak = std::max({worstPeak, std::fabs(out[i]), std::fabs(out[i + 1])});
                worstStep = std::max(worstStep, std::fabs(out[i] - previous));
                previous = out[i];
            }
            if (lastIsBypass) passedUnchanged = out == in;
            ++buffers;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    // Another process plays the user who shortens the file; this thread plays the studio.
    std::atomic<bool> truncatorDone{false};
    int truncatorStatus = -1;
    std::thread truncator([&] {
        const std::string command = std::string("'") + OSTREL_APO_TEST_HELPER + "' truncate 3000 >/dev/null";
        truncatorStatus = std::system(command.c_str());
        truncatorDone = true;
    });
    const SharedConfigRecord initial = toSharedRecord(firstPresetConfig());
    int published = 0;
    int restored = 0;
    MasteringConfig current = variant(0);
    while (!truncatorDone) {
        if (refreshSharedState(studio, true, &initial) == SharedStateHealth::Restored) {
            ++restored;
            machine.publish(current);
        }
        current = variant(++published);
        machine.publish(current);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    truncator.join();
    EXPECT_EQ(truncatorStatus, 0) << "the truncating process ran its rounds";
    EXPECT_GT(restored, 0) << "the studio saw the block go and restored it";

    // The file is back: the studio maps it again and publishes a last configuration with bypass on;
    // once the processing object has mapped it too (its watcher looks ten times a second) and the
    // crossfade is over, audio passes unchanged.
    refreshSharedState(studio, true, &initial);
    MasteringConfig last = current;
    last.output.bypass = true;
    machine.publish(last);
    lastIsBypass = true;
    for (int i = 0; i < 300 && !passedUnchanged; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    audio.join();

    EXPECT_TRUE(passedUnchanged) << "the last configuration published (bypass) is in force";
    EXPECT_TRUE(finite);
    EXPECT_LT(worstPeak, 1.0f);
    // The processed sine moves by at most 0.012 per sample (the same run without the other process);
    // a configuration read from a block that the cut had half zeroed makes steps of 0.04 and more.
    EXPECT_LT(worstStep, 0.02f) << "no click";
    EXPECT_GT(buffers.load(), 1000);
    EXPECT_EQ(apo.config->UnlockForProcess(), S_OK);
}

}  // namespace
}  // namespace ostrel::apo_test
