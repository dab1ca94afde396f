// The host's effect chains, end to end: the real processing object library registered in a
// temporary root, attached to the capture endpoint through its effect properties, and what a client
// plays compared with the engine run offline on the same input.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "apo/apo.h"
#include "config/config.h"
#include "engine/engine.h"
#include "os/fp_mode.h"
#include "shared_state/shared_state.h"
#include "tests/audio_host/host_support.h"

namespace ostrel::host_test {
namespace {

using namespace ostrel::os;
using namespace ostrel::system;

constexpr std::uint32_t kPeriod = 480;
constexpr const char* kRefusingClsid = "{6A1E7C2D-0B55-4C8F-9E61-3D2A4B5C6D7E}";

// Something music-like enough to make every stage work: two tones and a decaying click train.
std::vector<float> programme(std::uint32_t frames) {
    std::vector<float> s(std::size_t{frames} * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = i / 48000.0;
        const double click = std::exp(-static_cast<double>(i % 12000) / 400.0);
        s[2 * i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 110 * t) + 0.2 * click * std::sin(2 * M_PI * 3000 * t));
        s[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 165 * t + 0.3) + 0.1 * click);
    }
    return s;
}

// The engine as the processing object sets it up in the host: first preset at 48000 Hz, locked for
// the mix rate, the block's configuration when there is one; then 10 ms buffers in place.
std::vector<float> masterOffline(const std::vector<float>& input, const MasteringConfig* blockConfig) {
    ScopedFlushDenormals flush;
    auto engine = std::make_unique<MasteringEngine>();
    engine->prepare(48000);
    engine->applyConfig(firstPresetConfig());
    engine->prepare(48000);
    if (blockConfig != nullptr) engine->applyConfig(fromSharedRecord(toSharedRecord(*blockConfig)));
    std::vector<float> out = input;
    for (std::size_t at = 0; at < out.size(); at += kPeriod * 2) engine->process(out.data() + at, kPeriod, 2);
    for (float& x : out) x = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : (x == x ? x : 0.0f));
    return out;
}

void publishBlock(const MasteringConfig& config) {
    SharedStateHandle block{};
    const SharedConfigRecord record = toSharedRecord(config);
    ASSERT_TRUE(openSharedState(block, true, &record));
    closeSharedState(block);
}

class EffectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        captureId_ = provisionCaptureEndpoint();
        ASSERT_FALSE(captureId_.empty());
        ASSERT_TRUE(registerApoLibrary(OSTREL_APO_LIBRARY_PATH));
    }
    std::vector<float> capture() const { return readWav(root_.path() / "capture.wav").samples; }
    std::string trace() const { return readFile(root_.productFolder() / "apo_trace.log"); }

    TempRoot root_;
    std::string captureId_;
};

TEST_F(EffectsTest, PlayedAudioComesOutMasteredAsTheEngineMastersIt) {
    ASSERT_TRUE(setEndpointEffects(captureId_, {apo::kOstrelProApoClsidText}));
    const std::vector<float> input = programme(kPeriod * 100);
    {
        HostProcess host;
        ASSERT_TRUE(host.start());
        ASSERT_EQ(playSamples(captureId_, input), S_OK);
        EXPECT_EQ(host.stop(), 0);
    }
    const std::vector<float> expected = masterOffline(input, nullptr);
    const std::vector<float> got = capture();
    ASSERT_GE(got.size(), expected.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) differing += got[i] != expected[i];
    EXPECT_EQ(differing, 0u);
    EXPECT_NE(got[expected.size() / 2], input[expected.size() / 2]);  // it really was processed

    // The object's trace names the host; the host logs the lock and the release at its end.
    const std::string text = trace();
    EXPECT_NE(text.find("exe=audiodg] LockForProcess_OK hr=0x00000000 ch=2 sr=48000\r\n"), std::string::npos) << text;
    const std::string log = root_.hostLog();
    EXPECT_EQ(countOf(log, "effect {25020B2B-F44B-47E0-B892-416DEBF84CF5} locked"), 1u) << log;
    EXPECT_EQ(countOf(log, "effects unlocked and released"), 1u) << log;
}

TEST_F(EffectsTest, BypassThroughTheBlockGivesTheInputAfterTheCrossfade) {
    MasteringConfig config = firstPresetConfig();
    config.output.bypass = true;
    publishBlock(config);
    ASSERT_TRUE(setEndpointEffects(captureId_, {apo::kOstrelProApoClsidText}));
    const std::vector<float> input = programme(kPeriod * 90);
    {
        HostProcess host;
        ASSERT_TRUE(host.start());
        ASSERT_EQ(playSamples(captureId_, input), S_OK);
    }
    const std::vector<float> got = capture();
    ASSERT_GE(got.size(), input.size());
    const std::vector<float> expected = masterOffline(input, &config);
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
    // The crossfade (a 45 ms time constant) has faded the processed signal out after 600 ms.
    for (std::size_t i = 28800 * 2; i < input.size(); ++i) ASSERT_NEAR(got[i], input[i], 1e-5f) << "sample " << i;
}

// Settings within their ranges can take the chain far above full scale; the device never sees it.
TEST_F(EffectsTest, LoudSettingsAreClampedAtTheDevice) {
    MasteringConfig config = firstPresetConfig();
    config.output.limiterEnabled = false;
    config.output.inputGainDb = 18;
    config.output.outputGainDb = 18;
    publishBlock(config);
    ASSERT_TRUE(setEndpointEffects(captureId_, {apo::kOstrelProApoClsidText}));
    const std::vector<float> input = programme(kPeriod * 40);
    {
        HostProcess host;
        ASSERT_TRUE(host.start());
        ASSERT_EQ(playSamples(captureId_, input), S_OK);
    }
    const std::vector<float> got = capture();
    ASSERT_GE(got.size(), input.size());
    std::size_t atFullScale = 0;
    for (float x : got) {
        ASSERT_TRUE(std::isfinite(x));
        ASSERT_LE(std::fabs(x), 1.0f);
        atFullScale += std::fabs(x) == 1.0f;
    }
    EXPECT_GT(atFullScale, input.size() / 10);
}

TEST_F(EffectsTest, LibrariesThatFailLeaveTheEndpointPlayingWithoutThem) {
    ASSERT_TRUE(registerInprocServer("{11111111-2222-3333-4444-555555555555}",
                                     (root_.path() / "missing.so").string()));
    ASSERT_TRUE(registerInprocServer(kRefusingClsid, OSTREL_REFUSING_APO));
    ASSERT_TRUE(setEndpointEffects(captureId_, {"{11111111-2222-3333-4444-555555555555}", kRefusingClsid,
                                           "{99999999-2222-3333-4444-555555555555}"}));
    const std::vector<float> input = programme(kPeriod * 20);
    {
        HostProcess host;
        ASSERT_TRUE(host.start());
        ASSERT_EQ(playSamples(captureId_, input), S_OK);
        EXPECT_TRUE(host.running());
    }
    const std::vector<float> got = capture();
    ASSERT_GE(got.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(got[i], input[i]) << "sample " << i;
    const std::string log = root_.hostLog();
    EXPECT_NE(log.find("effect {11111111-2222-3333-4444-555555555555} not loaded: cannot load"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("effect ") + kRefusingClsid + " not loaded: LockForProcess failed with 0x887D0003"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("effect {99999999-2222-3333-4444-555555555555} not loaded: no HKCR"), std::string::npos) << log;
}

// The chain is locked when the first stream opens, released a while after the last one closed, and
// built again for the next stream.
TEST_F(EffectsTest, ChainIsReleasedWhenIdleAndBuiltAgainForTheNextStream) {
    ASSERT_TRUE(setEndpointEffects(captureId_, {apo::kOstrelProApoClsidText}));
    HostProcess host;
    ASSERT_TRUE(host.start({"--effects-linger-ms", "100"}));
    EXPECT_EQ(countOf(trace(), "LockForProcess_OK"), 0u);  // nothing is loaded before a stream opens
    ASSERT_EQ(playSamples(captureId_, programme(kPeriod * 4)), S_OK);
    for (int i = 0; i < 200 && countOf(root_.hostLog(), "effects unlocked and released") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(countOf(root_.hostLog(), "effects unlocked and released"), 1u);
    ASSERT_EQ(playSamples(captureId_, programme(kPeriod * 4)), S_OK);
    EXPECT_EQ(countOf(trace(), "LockForProcess_OK"), 2u);
    EXPECT_EQ(host.stop(), 0);
    EXPECT_EQ(countOf(root_.hostLog(), "effects unlocked and released"), 2u);
}

// Effect settings are read when the host starts: a change while it runs waits for the next start,
// which is why attaching restarts the audio service. A stream open at SIGTERM is invalidated and the
// host still ends cleanly.
TEST_F(EffectsTest, EffectSettingsAreReadAtStart) {
    const std::vector<float> input = programme(kPeriod * 20);
    {
        HostProcess host;
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(setEndpointEffects(captureId_, {apo::kOstrelProApoClsidText}));
        ASSERT_EQ(playSamples(captureId_, input), S_OK);
        EXPECT_EQ(host.stop(), 0);
    }
    std::vector<float> got = capture();
    ASSERT_GE(got.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(got[i], input[i]) << "sample " << i;
    EXPECT_EQ(countOf(trace(), "LockForProcess_OK"), 0u);

    HostProcess host;
    ASSERT_TRUE(host.start());
    AudioClient open;
    ASSERT_EQ(open.activate(std::string(endpointKeyName(captureId_))), E_NOTFOUND);  // a key name is not a device id
    ASSERT_EQ(open.activate(captureId_), S_OK);
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(open.getMixFormat(&format), S_OK);
    ASSERT_EQ(open.initialize(AudioShareMode::Shared, 0, 200000, 0, format, nullptr), S_OK);
    CoTaskMemFree(format);
    ASSERT_EQ(open.start(), S_OK);
    EXPECT_EQ(countOf(trace(), "LockForProcess_OK"), 1u);
    EXPECT_EQ(host.stop(), 0);
    UINT32 padding = 0;
    EXPECT_EQ(open.getCurrentPadding(padding), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(countOf(root_.hostLog(), "effects unlocked and released"), 1u);
}

}  // namespace
}  // namespace ostrel::host_test
