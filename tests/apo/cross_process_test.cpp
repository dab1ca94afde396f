// Another process publishes configurations into the shared block while this one processes audio,
// and reads the telemetry back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/apo/apo_host.h"

namespace ostrel::apo_test {
namespace {

TEST(CrossProcessTest, ConfigurationsInTelemetryOut) {
    TestMachine machine;
    machine.createBlock();
    setTelemetryRequested(machine.block(), false);
    Apo apo = createApo();
    ASSERT_EQ(lockFloat(apo.config.get(), 2, 48000), S_OK);

    std::atomic<bool> done{false};
    int status = -1;
    std::thread studio([&] {
        const std::string command = std::string("'") + OSTREL_APO_TEST_HELPER + "' publish 40";
        status = std::system(command.c_str());
        done = true;
    });
    constexpr std::uint32_t kFrames = 480;
    std::uint64_t frame = 0;
    std::vector<float> in, out;
    auto next = [&] {
        in = sine(kFrames, 2, 500, 0.5, frame);
        out = in;
        processBuffer(apo.rt.get(), out.data(), out.data(), kFrames);
        frame += kFrames;
    };
    // Paced loosely like an audio thread, so that the other process sees buffers throughout.
    for (int i = 0; i < 200000 && !done; ++i) {
        next();
        std::this_thread::yield();
    }
    studio.join();
    EXPECT_EQ(status, 0) << "the other process saw this one's telemetry";

    // Its last configuration asked for bypass: once the crossfade is over, audio passes unchanged.
    for (int i = 0; i < 100; ++i) next();
    EXPECT_EQ(out, in);

    TelemetrySnapshot t;
    ASSERT_TRUE(readTelemetry(machine.block(), 4, t));
    EXPECT_EQ(t.apoActive, 1);
    EXPECT_NEAR(t.inputPeakLeft, 0.5f, 0.01f);
    EXPECT_NEAR(t.outputPeakLeft, 0.5f, 0.01f) << "bypassed";
}

}  // namespace
}  // namespace ostrel::apo_test
