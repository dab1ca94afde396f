// The client side of the audio host against the real `audiodg`: endpoints in the registry, the
// shared-mode stream contract and its errors, what reaches the capture file.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "system/audio/audio_devices.h"
#include "system/registry/registry.h"
#include "tests/audio_host/host_support.h"

namespace ostrel::host_test {
namespace {

using namespace ostrel::system;

// Plays the part of an application against a freshly started host and checks the result of each
// call. A test makes its TempRoot first and the HostProcess after it, so the host goes away before
// the root it works in. Streams follow one order: activate, getMixFormat, initialize, start; calls
// that break it must return their own error codes. The "null" endpoint serves the stream rules,
// and what is played to "capture" ends up in capture.wav. stereoRamp supplies interleaved sound
// within ±0.5, so only samples changed by hand can be clamped.
std::vector<float> stereoRamp(std::uint32_t frames) {
    std::vector<float> s(std::size_t{frames} * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Left is a sine of at most 0.5; right is a sawtooth that climbs from -0.25 to just under
        // 0.25 and starts over every 480 frames. Unlike channels make a swap or a slip by one
        // sample visible.
        s[2 * i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
        s[2 * i + 1] = -0.25f + 0.5f * static_cast<float>(i % 480) / 480.0f;
    }
    return s;
}

TEST(AudioClientTest, ServiceNotRunningWithoutHost) {
    TempRoot root;
    {
        // The inner scope ends the host before the checks below, while the root and its registry
        // live on.
        HostProcess host;
        ASSERT_TRUE(host.start());
    }
    // The endpoints stay registered while the host is down; streams and volume need the host.
    std::vector<std::string> ids;
    ASSERT_EQ(enumerateActiveRenderEndpoints(ids), S_OK);
    ASSERT_EQ(ids.size(), 2u);
    AudioClient client;
    EXPECT_EQ(client.activate(ids[0]), AUDCLNT_E_SERVICE_NOT_RUNNING);
    AudioEndpointVolume volume;
    EXPECT_EQ(volume.activate(ids[0]), AUDCLNT_E_SERVICE_NOT_RUNNING);
}

TEST(AudioClientTest, EndpointsKeepTheirGuidsAndTheDefaultAcrossRestarts) {
    TempRoot root;
    std::vector<std::string> first, second;
    std::string firstDefault, secondDefault;
    {
        HostProcess host;
        ASSERT_TRUE(host.start());
        ASSERT_EQ(enumerateActiveRenderEndpoints(first), S_OK);
        ASSERT_EQ(getDefaultRenderEndpoint(firstDefault), S_OK);
    }
    {
        HostProcess host;
        ASSERT_TRUE(host.start());
        ASSERT_EQ(enumerateActiveRenderEndpoints(second), S_OK);
        ASSERT_EQ(getDefaultRenderEndpoint(secondDefault), S_OK);
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstDefault, secondDefault);
    EXPECT_EQ(firstDefault, endpointOfKind("capture"));
    for (const std::string& id : first) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(id.rfind("{0.0.0.00000000}.{", 0), 0u) << id;
        // 17 characters for "{0.0.0.00000000}." and 38 for a GUID with its braces, 55 in all. The
        // prefix tested above is one longer because it takes in the GUID's opening brace.
        EXPECT_EQ(id.size(), 17u + 38u) << id;
        // The configurator reads description and adapter name from the endpoint's Properties.
        RegKey props;
        ASSERT_EQ(regOpenKey(RegRoot::LocalMachine,
                             std::string(kRenderEndpointsKey) + "\\" + std::string(endpointKeyName(id)) + "\\Properties",
                             kRegRead, props),
                  kErrorSuccess);
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        ASSERT_EQ(regGetValue(props, kEndpointDescriptionProperty, type, data), kErrorSuccess);
        EXPECT_EQ(type, kRegSz);
        EXPECT_FALSE(regSzFromData(data).empty());
        ASSERT_EQ(regGetValue(props, kEndpointAdapterNameProperty, type, data), kErrorSuccess);
        EXPECT_EQ(type, kRegSz);
    }
}

// The live probe's sequence: volume, mix format, a 20 ms stream, one silent buffer, start, stop.
TEST(AudioClientTest, ProbeSequence) {
    TempRoot root;
    HostProcess host;
    ASSERT_TRUE(host.start());
    std::string id;
    ASSERT_EQ(getDefaultRenderEndpoint(id), S_OK);

    AudioEndpointVolume volume;
    ASSERT_EQ(volume.activate(id), S_OK);
    // Starts outside the scalar range of 0 to 1, so a call that returned S_OK without writing the
    // level would fail the comparison.
    float level = -1;
    ASSERT_EQ(volume.getMasterVolumeLevelScalar(level), S_OK);
    EXPECT_FLOAT_EQ(level, 1.0f);

    AudioClient client;
    ASSERT_EQ(client.activate(id), S_OK);
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(client.getMixFormat(&format), S_OK);
    EXPECT_EQ(format->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(format->nChannels, 2);
    EXPECT_EQ(format->nSamplesPerSec, 48000u);
    EXPECT_EQ(format->wBitsPerSample, 32);
    EXPECT_EQ(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(format)->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    // The duration is in units of 100 ns: 200000 is 20 ms, which at 48000 Hz makes the 960 frames
    // expected below. Both initialize calls read the format, so it is freed only after the second.
    ASSERT_EQ(client.initialize(AudioShareMode::Shared, 0, 200000, 0, format, nullptr), S_OK);
    EXPECT_EQ(client.initialize(AudioShareMode::Shared, 0, 200000, 0, format, nullptr), AUDCLNT_E_ALREADY_INITIALIZED);
    CoTaskMemFree(format);
    UINT32 frames = 0;
    ASSERT_EQ(client.getBufferSize(frames), S_OK);
    EXPECT_EQ(frames, 960u);
    AudioRenderClient render;
    ASSERT_EQ(client.getRenderClient(render), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(render.getBuffer(frames, &data), S_OK);
    // The first packet is still held, so the order of calls is what is refused here. Once it is
    // released the same request fails for lack of room instead, since 960 of 960 frames are
    // queued.
    EXPECT_EQ(render.getBuffer(1, &data), AUDCLNT_E_OUT_OF_ORDER);
    ASSERT_EQ(render.releaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    UINT32 padding = 0;
    ASSERT_EQ(client.getCurrentPadding(padding), S_OK);
    EXPECT_EQ(padding, 960u);
    EXPECT_EQ(render.getBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(client.start(), S_OK);
    EXPECT_EQ(client.start(), AUDCLNT_E_NOT_STOPPED);
    // Four times the 20 ms that are queued, which leaves the host time to drain the buffer on a
    // busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    ASSERT_EQ(client.stop(), S_OK);
    ASSERT_EQ(client.getCurrentPadding(padding), S_OK);
    EXPECT_EQ(padding, 0u);  // the host consumed it at its own pace
}

TEST(AudioClientTest, RefusesWhatSharedModeCannotDo) {
    TempRoot root;
    HostProcess host;
    ASSERT_TRUE(host.start());
    const std::string id = endpointOfKind("null");
    ASSERT_FALSE(id.empty());

    AudioClient unknown;
    // A well-formed id with an unregistered GUID, the right prefix with something other than a
    // GUID, and plain text must all end in the same error.
    EXPECT_EQ(unknown.activate("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000001}"), E_NOTFOUND);
    EXPECT_EQ(unknown.activate("{0.0.0.00000000}.{../../x}"), E_NOTFOUND);
    EXPECT_EQ(unknown.activate("not an id"), E_NOTFOUND);

    AudioClient client;
    // The temporary UINT32 lives until the end of the full expression, so the reference is valid
    // for the whole call.
    EXPECT_EQ(client.getBufferSize(*std::make_unique<UINT32>()), AUDCLNT_E_NOT_INITIALIZED);
    ASSERT_EQ(client.activate(id), S_OK);
    EXPECT_EQ(client.start(), AUDCLNT_E_NOT_INITIALIZED);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client.getMixFormat(&mix), S_OK);
    // Copied by value, so the variants below can be altered after the host's format is freed.
    WAVEFORMATEXTENSIBLE other = *reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
    CoTaskMemFree(mix);

    struct Case {
        const char* what;
        AudioShareMode mode;
        DWORD flags;
        WAVEFORMATEXTENSIBLE format;
        HRESULT expected;
    };
    WAVEFORMATEXTENSIBLE rate = other;
    rate.Format.nSamplesPerSec = 44100;
    // Kept consistent with the new rate: two channels of 4 bytes are 8 bytes a frame, so the rate
    // is the only thing to object to.
    rate.Format.nAvgBytesPerSec = 44100 * 8;
    WAVEFORMATEXTENSIBLE pcm = other;
    pcm.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    pcm.Samples.wValidBitsPerSample = 16;
    WAVEFORMATEXTENSIBLE mono = other;
    mono.Format.nChannels = 1;
    mono.Format.nBlockAlign = 4;
    const Case cases[] = {
        {"exclusive mode", AudioShareMode::Exclusive, 0, other, AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
        {"event callback flag", AudioShareMode::Shared, 0x40000, other, E_INVALIDARG},
        {"another rate", AudioShareMode::Shared, 0, rate, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"integer samples", AudioShareMode::Shared, 0, pcm, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"another channel count", AudioShareMode::Shared, 0, mono, AUDCLNT_E_UNSUPPORTED_FORMAT},
    };
    // One client goes through all the cases. A refusal that left it initialized would turn the
    // next result into AUDCLNT_E_ALREADY_INITIALIZED.
    for (const Case& c : cases) {
        EXPECT_EQ(client.initialize(c.mode, c.flags, 200000, 0, &c.format.Format, nullptr), c.expected) << c.what;
    }
    // Still usable after the refusals.
    EXPECT_EQ(client.initialize(AudioShareMode::Shared, 0, 0, 0, &other.Format, nullptr), S_OK);
    UINT32 frames = 0;
    ASSERT_EQ(client.getBufferSize(frames), S_OK);
    // A duration of 0 was asked for, so this is the host's minimum: two periods of 480 frames, 10
    // ms each.
    EXPECT_EQ(frames, 960u);  // at least two periods
}

// An endpoint has 16 stream slots; a closed stream's slot serves the next client once the audio
// thread has let go of it, and streams opened and dropped in quick succession disturb nothing.
TEST(AudioClientTest, StreamSlotsAreLimitedAndReused) {
    TempRoot root;
    HostProcess host;
    ASSERT_TRUE(host.start());
    const std::string id = endpointOfKind("null");
    // Takes a client all the way to a started stream and returns the first failure. The format
    // stays null if an earlier step fails, and CoTaskMemFree accepts null.
    auto open = [&](AudioClient& client) {
        HRESULT hr = client.activate(id);
        WAVEFORMATEX* format = nullptr;
        if (succeeded(hr)) hr = client.getMixFormat(&format);
        if (succeeded(hr)) hr = client.initialize(AudioShareMode::Shared, 0, 200000, 0, format, nullptr);
        CoTaskMemFree(format);
        if (succeeded(hr)) hr = client.start();
        return hr;
    };
    std::vector<std::unique_ptr<AudioClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<AudioClient>());
        ASSERT_EQ(open(*clients.back()), S_OK) << "stream " << i;
    }
    AudioClient extra;
    EXPECT_EQ(open(extra), AUDCLNT_E_DEVICE_IN_USE);
    // Destroys the fourth client alone, which frees one slot from the middle while the other 15
    // streams keep running.
    clients.erase(clients.begin() + 3);
    bool reopened = false;
    // The slot comes back some time after the close, so this retries for about a second (100
    // tries, 10 ms apart), with a new client each time.
    for (int i = 0; i < 100 && !reopened; ++i) {
        AudioClient again;
        reopened = open(again) == S_OK;
        if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reopened);
    clients.clear();
    // Churn: streams opened and dropped at once, on both endpoints, while the host runs.
    for (int i = 0; i < 40; ++i) {
        AudioClient client;
        // Each client is destroyed at the end of its pass, right after starting. The next one may
        // come before a slot is free again, so AUDCLNT_E_DEVICE_IN_USE is as acceptable as
        // success; any other result is not.
        const HRESULT hr = open(client);
        EXPECT_TRUE(hr == S_OK || hr == AUDCLNT_E_DEVICE_IN_USE) << std::hex << hr;
    }
    EXPECT_TRUE(host.running());
    // The other endpoint must still play, and the host must still end with exit code 0 after the
    // churn.
    EXPECT_EQ(playSamples(endpointOfKind("capture"), stereoRamp(960)), S_OK);
    EXPECT_EQ(host.stop(), 0);
}

// Without effects the capture file holds exactly what was played, clamped to the device range; a
// client's NaN and infinities are silence.
TEST(AudioClientTest, CaptureHoldsThePlayedSamplesClamped) {
    TempRoot root;
    std::vector<float> input = stereoRamp(4800);
    // Samples are interleaved, so 100 and 101 are the left and right of frame 50, and 104 is the
    // left of frame 52. Their neighbours keep ordinary values, which shows that one bad sample
    // does not spoil the rest.
    input[100] = 3.0f;
    input[101] = -7.5f;
    input[102] = std::numeric_limits<float>::quiet_NaN();
    input[103] = std::numeric_limits<float>::infinity();
    input[104] = -std::numeric_limits<float>::infinity();
    {
        HostProcess host;
        ASSERT_TRUE(host.start());
        ASSERT_EQ(playSamples(endpointOfKind("capture"), input), S_OK);
        // The host has to end before the capture file is read below, so that everything played is
        // in it.
        EXPECT_EQ(host.stop(), 0);
    }
    const WavData wav = readWav(root.path() / "capture.wav");
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.rate, 48000);
    // The file may run on after the last played sample, but not start late: sample 0 of the file
    // is compared with sample 0 of the input, and whatever follows the input must be silence.
    ASSERT_GE(wav.samples.size(), input.size());
    std::vector<float> expected = input;
    expected[100] = 1.0f;
    expected[101] = -1.0f;
    expected[102] = 0.0f;
    expected[103] = 0.0f;
    expected[104] = 0.0f;
    // Compared without a tolerance: samples in range must pass through the host bit for bit in
    // value.
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(wav.samples[i], expected[i]) << "sample " << i;
    for (std::size_t i = input.size(); i < wav.samples.size(); ++i) ASSERT_EQ(wav.samples[i], 0.0f) << "sample " << i;
}

}  // namespace
}  // namespace ostrel::host_test
