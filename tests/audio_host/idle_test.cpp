// A device paced by the host renders no periods while its endpoint has no stream and no effects: its
// thread sleeps until a stream comes, runs while the stream is there, sleeps again once the slot is
// free, and stops promptly while asleep.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "audio_host/devices.h"
#include "audio_host/endpoint.h"

namespace ostrel::audio_host {
namespace {

namespace proto = system::audio_protocol;
using namespace std::chrono_literals;

std::uint64_t periods(const Endpoint& e) { return e.counters().periods.load(); }

// Waits up to 2 s for the count of periods to move past `than`.
bool periodsPass(const Endpoint& e, std::uint64_t than) {
    for (int i = 0; i < 200 && periods(e) <= than; ++i) std::this_thread::sleep_for(10ms);
    return periods(e) > than;
}

TEST(IdleEndpointTest, PacedDeviceSleepsWhileNothingIsAttached) {
    MixFormat format;
    Endpoint endpoint(format, format.periodFrames);
    NullDevice device(format.periodFrames);
    std::string error;
    ASSERT_TRUE(device.start(endpoint, error)) << error;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(periods(endpoint), 0u) << "no period while the endpoint is idle";
    EXPECT_TRUE(endpoint.idle());

    const std::uint32_t capacity = format.periodFrames * 4;
    std::vector<std::uint64_t> memory(proto::ringBytes(format.channels, capacity) / sizeof(std::uint64_t) + 1, 0);
    auto* ring = reinterpret_cast<proto::RingHeader*>(memory.data());
    ring->channels = format.channels;
    ring->capacityFrames = capacity;
    const int slot = endpoint.attachStream(ring, capacity);
    ASSERT_GE(slot, 0);
    EXPECT_FALSE(endpoint.idle());
    EXPECT_TRUE(periodsPass(endpoint, 0)) << "a stream wakes the device";
    EXPECT_TRUE(periodsPass(endpoint, periods(endpoint))) << "and it keeps rendering";

    endpoint.detachStream(slot);
    for (int i = 0; i < 200 && !endpoint.streamReleased(slot); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(endpoint.streamReleased(slot));
    endpoint.freeSlot(slot);
    std::this_thread::sleep_for(50ms);  // the period in progress ends
    const std::uint64_t settled = periods(endpoint);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(periods(endpoint), settled) << "asleep again once the slot is free";
    EXPECT_TRUE(endpoint.chainReleased(settled)) << "a sleeping device holds no chain";

    const auto before = std::chrono::steady_clock::now();
    device.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "a sleeping device stops at once";
}

}  // namespace
}  // namespace ostrel::audio_host
