// The real host plays through the processing object while this process (an ordinary user with write
// access to the block's file) cuts, removes and replaces the file and, as the studio, restores it
// and publishes: the host lives on, the capture stays clean, and the last configuration published
// (bypass) is the one in force at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "apo/apo.h"
#include "config/config.h"
#include "shared_state/shared_state.h"
#include "tests/audio_host/host_support.h"

namespace ostrel::host_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::system;

TEST(BlockTruncationTest, HostPlaysOnWhileTheBlockFileIsCutAndRestored) {
    TempRoot root;
    const std::string guid = provisionCaptureEndpoint();
    ASSERT_FALSE(guid.empty());
    ASSERT_TRUE(registerApoLibrary(OSTREL_APO_LIBRARY_PATH));
    ASSERT_TRUE(setEndpointEffects(guid, {apo::kOstrelProApoClsidText}));

    SharedStateHandle studio;
    const SharedConfigRecord initial = toSharedRecord(firstPresetConfig());
    ASSERT_TRUE(openSharedState(studio, true, &initial));

    constexpr std::uint32_t kFrames = 240 * 380;  // 1.9 s (a stream buffer holds at most 2 s), whole periods
    std::vector<float> input(2 * std::size_t{kFrames});
    for (std::uint32_t i = 0; i < kFrames; ++i)
        input[2 * i] = input[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 200.0 * i / 48000.0));

    HostProcess host;
    ASSERT_TRUE(host.start());
    std::atomic<bool> playing{true};
    HRESULT played = E_FAIL;
    std::thread player([&] {
        played = playSamples(guid, input);
        playing = false;
    });

    // The object locks when the stream starts and maps the block then; a block missing at that
    // moment is looked for again only at its next lock. So the cutting starts once it plays.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // For 0.7 s (the rest of the stream leaves time for the last configuration): cut, remove or replace the file, then restore and publish as the studio does.
    const fs::path file = sharedStateFilePath();
    std::mt19937 rng(7);
    int rounds = 0;
    MasteringConfig current = firstPresetConfig();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (playing && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        switch (rng() % 3) {
            case 0: fs::resize_file(file, rng() % 2 ? 0 : rng() % 1088, ec); break;
            case 1: fs::remove(file, ec); break;
            default: {
                const fs::path copy = file.string() + ".copy";
                fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
                if (!ec) fs::rename(copy, file, ec);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 15));
        current.output.outputGainDb = -0.5f - 0.05f * static_cast<float>(rounds % 8);
        const SharedConfigRecord record = toSharedRecord(current);
        refreshSharedState(studio, true, &record);
        writeConfigRecord(studio, record);
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 15));
        ++rounds;
    }
    const bool overlapped = playing;
    MasteringConfig last = current;
    last.output.bypass = true;
    const SharedConfigRecord lastRecord = toSharedRecord(last);
    refreshSharedState(studio, true, &lastRecord);
    writeConfigRecord(studio, lastRecord);
    player.join();
    EXPECT_TRUE(overlapped) << "the cutting overlapped the playing";
    EXPECT_EQ(played, S_OK);
    EXPECT_TRUE(host.running()) << "the host outlived every cut";
    EXPECT_EQ(host.stop(), 0);
    closeSharedState(studio);
    EXPECT_GT(rounds, 20);

    const std::vector<float> got = readWav(root.path() / "capture.wav").samples;
    ASSERT_GE(got.size(), input.size());
    float worstStep = 0.0f;
    for (std::size_t i = 2; i < input.size(); i += 2) {
        ASSERT_TRUE(std::isfinite(got[i])) << "sample " << i;
        worstStep = std::max(worstStep, std::fabs(got[i] - got[i - 2]));
    }
    // The processed sine moves by about 0.012 per sample at most; a configuration read from a
    // block that a cut had half zeroed jumps far beyond.
    EXPECT_LT(worstStep, 0.02f) << "no click";
    // The last 0.3 s: bypassed, so the input unchanged. The capture may run a few frames ahead of or
    // behind the stream (when the stream started within the host's period), so the input is matched
    // at the best offset first.
    const std::ptrdiff_t tail = static_cast<std::ptrdiff_t>(input.size()) - 2 * 14400;
    std::ptrdiff_t offset = 0;
    float best = 1e9f;
    for (std::ptrdiff_t shift = -480; shift <= 480; ++shift) {
        float error = 0.0f;
        for (std::ptrdiff_t i = tail; i < tail + 2 * 200; i += 2) error += std::fabs(got[i] - input[i + 2 * shift]);
        if (error < best) best = error, offset = shift;
    }
    for (std::ptrdiff_t i = tail; i < static_cast<std::ptrdiff_t>(input.size()) - 2 * 480; ++i)
        ASSERT_NEAR(got[i], input[i + 2 * offset], 1e-4f) << "sample " << i << " (offset " << offset
                                                           << "): the last configuration is in force";
}

}  // namespace
}  // namespace ostrel::host_test
