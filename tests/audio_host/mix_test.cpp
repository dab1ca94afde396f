// What a client puts into an endpoint's mix: ordinary samples mix bit for bit, absurd ones are held
// to a bounded range before anything else sees them (so one sample of 3.4e38 or an infinity cannot
// take over the mix of every other client), and NaN and infinities count as silence. The same holds
// for the outside input a sound server hands in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio_host/endpoint.h"

namespace ostrel::host_test {
namespace {

namespace proto = system::audio_protocol;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A started stream whose ring holds one period of `value` in every sample.
struct TestStream {
    TestStream(std::uint32_t frames, float value) : memory(proto::ringBytes(2, frames) / 8 + 1, 0) {
        ring()->channels = 2;
        ring()->capacityFrames = frames;
        ring()->started = 1;
        auto* samples = reinterpret_cast<float*>(reinterpret_cast<char*>(ring()) + proto::kRingDataOffset);
        for (std::uint32_t i = 0; i < frames * 2; ++i) samples[i] = value;
        ring()->writtenFrames = frames;
    }
    proto::RingHeader* ring() { return reinterpret_cast<proto::RingHeader*>(memory.data()); }
    std::vector<std::uint64_t> memory;
};

TEST(MixTest, ClientSamplesAreHeldToABoundedRangeAndNonFiniteOnesAreSilence) {
    struct Case {
        float stream;
        float input;  // what the sound server's applications played, mixed in before the stream
        float expected;
    };
    const Case cases[] = {
        {0.3f, 0.2f, 0.3f + 0.2f},     // ordinary samples: the plain float sum
        {0.1f, -0.7f, 0.1f + -0.7f},
        {3.4e38f, -63.5f, 0.5f},       // held at +64 (the sum would stay 3.4e38 and clamp to +1)
        {-3.4e38f, 63.75f, -0.25f},    // held at -64
        {64.0f, -63.0f, 1.0f},         // the limit itself passes
        {65.0f, -63.75f, 0.25f},       // just over it is held
        {kInf, 0.25f, 0.25f},          // an infinity is silence (it would clamp to +1)
        {-kInf, -0.25f, -0.25f},
        {kNaN, 0.25f, 0.25f},          // NaN is silence (it would turn the whole sum into 0)
        {0.25f, kNaN, 0.25f},          // in the outside input too
        {63.5f, -3.4e38f, -0.5f},      // ... and held there as well
    };
    audio_host::MixFormat format;
    const std::uint32_t frames = format.periodFrames;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stream " << c.stream << ", input " << c.input);
        audio_host::Endpoint endpoint(format, frames);
        TestStream stream(frames, c.stream);
        ASSERT_EQ(endpoint.attachStream(stream.ring(), frames), 0);
        const std::vector<float> input(std::size_t{frames} * 2, c.input);
        std::vector<float> out(input.size(), 99.0f);
        EXPECT_TRUE(endpoint.renderPeriod(out.data(), frames, input.data(), true));
        const float device = std::max(-1.0f, std::min(1.0f, c.expected));
        std::size_t wrong = 0;
        for (float x : out) wrong += std::memcmp(&x, &device, sizeof x) != 0 ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << out[0] << " instead of " << device;
    }
}

}  // namespace
}  // namespace ostrel::host_test
