// The audio host with a private PipeWire server: its sinks are render endpoints in the registry,
// an attached sink masters what applications play to the default sink, detach gives the dry sound
// and the earlier default back, and the host lives through the server stopping and starting.
#include <gtest/gtest.h>

#include <map>

#include "apo/apo.h"
#include "config/config.h"
#include "shared_state/shared_state.h"
#include "system/audio/audio_devices.h"
#include "system/audio/audio_stream_protocol.h"
#include "system/registry/registry.h"
#include "tests/audio_host/host_support.h"
#include "tests/pipewire/private_pipewire.h"

namespace ostrel::pwtest {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::system;

struct RegisteredEndpoint {
    std::string guid;
    std::string description;
    std::string adapter;
    std::uint32_t state = 0;
};

std::string textValue(const RegKey& key, std::string_view name) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (regGetValue(key, name, type, data) != kErrorSuccess || type != kRegSz) return {};
    return regSzFromData(data);
}

// The render endpoints in the registry, by description.
std::map<std::string, RegisteredEndpoint> registeredEndpoints() {
    std::map<std::string, RegisteredEndpoint> out;
    RegKey render;
    if (regOpenKey(RegRoot::LocalMachine, kRenderEndpointsKey, kRegRead, render) != kErrorSuccess) return out;
    std::string name;
    for (std::uint32_t i = 0; regEnumKey(render, i, name) == kErrorSuccess; ++i) {
        RegKey key, props;
        if (regOpenKey(render, name, kRegRead, key) != kErrorSuccess) continue;
        RegisteredEndpoint e;
        e.guid = name;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        if (regGetValue(key, kDeviceStateValue, type, data) == kErrorSuccess && data.size() == 4)
            e.state = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
        if (regOpenKey(key, kEndpointPropertiesSubkey, kRegRead, props) == kErrorSuccess) {
            e.description = textValue(props, kEndpointDescriptionProperty);
            e.adapter = textValue(props, kEndpointAdapterNameProperty);
        }
        out[e.description] = e;
    }
    return out;
}

std::string defaultEndpoint() {
    RegKey audio;
    if (regOpenKey(RegRoot::LocalMachine, kAudioEndpointsKey, kRegRead, audio) != kErrorSuccess) return {};
    return textValue(audio, kDefaultRenderEndpointValue);
}

// Detach as the configurator's restore leaves it when nothing was there before: no endpoint effect.
bool clearEndpointEffect(const std::string& guid) {
    RegKey fx;
    const std::string path = std::string(kRenderEndpointsKey) + "\\" + guid + "\\" + std::string(kEndpointFxPropertiesSubkey);
    if (regOpenKey(RegRoot::LocalMachine, path, kRegReadWrite, fx) != kErrorSuccess) return false;
    return regDeleteValue(fx, "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7") == kErrorSuccess;
}

bool endpointInState(const std::string& description, std::uint32_t state) {
    auto all = registeredEndpoints();
    auto it = all.find(description);
    return it != all.end() && it->second.state == state;
}

class PipeWireHostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.logs(); }

    // Starts the host and waits for both sinks to be active endpoints.
    void startHost(host_test::HostProcess& host) {
        ASSERT_TRUE(host.start()) << root.hostLog();
        ASSERT_TRUE(waitUntil([] { return endpointInState("Test Speakers", DEVICE_STATE_ACTIVE) &&
                                          endpointInState("Second Device", DEVICE_STATE_ACTIVE); }, kSettleTimeout))
            << root.hostLog();
    }

    // Whether the host's virtual sink for the speakers becomes the server's default within the settle time.
    bool speakersBecomeTheDefault() {
        return waitUntil([&] { return server.metadataValue("default.audio.sink") == "ostrel_pro.test-speakers"; }, kSettleTimeout);
    }

    // Plays material to the default sink and lines what reached the speakers up with `expected`.
    Alignment play(const std::vector<float>& material,
                   const std::function<std::vector<float>(const std::vector<float>&)>& expected = {},
                   PrivatePipeWire::Take* take = nullptr) {
        const fs::path in = server.dir() / "material.wav";
        writeSound(in, material, 2, 48000);
        return playAndAlign(server, in, "test-speakers", expected, 3, take);
    }

    // ostrel-render of what the player sent, in buffers of one quantum as the host processes them.
    std::vector<float> rendered(const std::vector<float>& sent) {
        const fs::path in = server.dir() / "sent.wav";
        const fs::path out = server.dir() / "rendered.wav";
        writeSound(in, sent, 2, 48000);
        std::string output;
        EXPECT_EQ(server.run(shellWord(OSTREL_RENDER) + " --buffer 1024 " + shellWord(in.string()) + " " +
                             shellWord(out.string()), &output), 0) << output;
        return readSoundFile(out).samples;
    }

    // Registers the sinks (one run of the host), names the processing object as the speakers'
    // endpoint effect and opens the block with the configuration in bypass.
    void attachSpeakersInBypass(SharedStateHandle& block) {
        {
            host_test::HostProcess host;
            startHost(host);
        }
        const std::string speakers = registeredEndpoints()["Test Speakers"].guid;
        ASSERT_TRUE(host_test::registerApoLibrary(OSTREL_APO_LIBRARY_PATH));
        ASSERT_TRUE(host_test::setEndpointEffects(speakers, {apo::kOstrelProApoClsidText}));
        MasteringConfig config = firstPresetConfig();
        config.output.bypass = true;
        const SharedConfigRecord record = toSharedRecord(config);
        ASSERT_TRUE(openSharedState(block, true, &record));
    }

    PrivatePipeWire server;
    host_test::TempRoot root;
};

TEST_F(PipeWireHostTest, SinksAreEndpointsThatFollowTheServer) {
    host_test::HostProcess host;
    startHost(host);
    auto endpoints = registeredEndpoints();
    const RegisteredEndpoint speakers = endpoints["Test Speakers"];
    EXPECT_EQ(speakers.adapter, "Test Audio Adapter");
    EXPECT_EQ(endpoints["Second Device"].adapter, "Second Audio Adapter");
    // The server's default sink is the default endpoint; the host's own endpoints stay.
    EXPECT_TRUE(waitUntil([&] { return defaultEndpoint() == speakers.guid; }, kSettleTimeout)) << root.hostLog();
    EXPECT_TRUE(endpointInState("Capture Output", DEVICE_STATE_ACTIVE));
    // Nothing is attached: no virtual sink, the default sink untouched.
    EXPECT_EQ(server.metadataValue("default.audio.sink"), "test-speakers");

    server.stop();
    EXPECT_TRUE(waitUntil([] { return endpointInState("Test Speakers", DEVICE_STATE_NOTPRESENT) &&
                                      endpointInState("Second Device", DEVICE_STATE_NOTPRESENT); }, kSettleTimeout))
        << root.hostLog();
    EXPECT_TRUE(host.running());
    EXPECT_TRUE(endpointInState("Capture Output", DEVICE_STATE_ACTIVE));
    std::vector<float> beep(48000 / 5 * 2, 0.25f);
    EXPECT_EQ(host_test::playSamples(host_test::endpointOfKind("capture"), beep), S_OK);

    ASSERT_TRUE(server.start()) << server.logs();
    EXPECT_TRUE(waitUntil([] { return endpointInState("Test Speakers", DEVICE_STATE_ACTIVE); }, kSettleTimeout)) << root.hostLog();
    EXPECT_EQ(registeredEndpoints()["Test Speakers"].guid, speakers.guid);
    EXPECT_EQ(host.stop(), 0);

    // The GUID is kept across restarts of the host too.
    host_test::HostProcess again;
    startHost(again);
    EXPECT_EQ(registeredEndpoints()["Test Speakers"].guid, speakers.guid);
}

// A sink without effects still plays what the host's own clients play to its endpoint; the
// applications keep playing to the real sink itself. While the host's clients play nothing to it, the
// host holds no cycle of the sink's graph: the sink idles, so that the session manager can suspend it.
TEST_F(PipeWireHostTest, ClientStreamsOnASinkWithoutEffectsReachTheSink) {
    host_test::HostProcess host;
    startHost(host);
    const auto idles = [&](const std::string& sink) {
        return waitUntil([&] { return server.nodeState(sink) == "idle" || server.nodeState(sink) == "suspended"; },
                         kSettleTimeout);
    };
    EXPECT_TRUE(idles("test-second")) << server.nodeState("test-second");
    EXPECT_TRUE(idles("test-speakers")) << server.nodeState("test-speakers");
    const std::string device = host_test::endpointOfKind("pipewire:test-second");
    ASSERT_FALSE(device.empty());
    const fs::path out = server.dir() / "second.wav";
    const std::string pid = shellWord((server.dir() / "second.pid").string());
    server.run("pw-record -P '{ node.name = ostrel-test-monitor node.autoconnect = false }' --rate 48000 --channels 2"
               " --format f32 " + shellWord(out.string()) + " >/dev/null 2>&1 & echo $! > " + pid);
    ASSERT_TRUE(server.waitForPort("ostrel-test-monitor:input_FR", true));
    ASSERT_EQ(server.run("pw-link test-second:monitor_FL ostrel-test-monitor:input_FL && "
                         "pw-link test-second:monitor_FR ostrel-test-monitor:input_FR"), 0);
    std::vector<float> tone(48000 * 2 / 2);
    for (std::size_t f = 0; f < tone.size() / 2; ++f)
        tone[2 * f] = tone[2 * f + 1] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(f) / 48000.0));
    EXPECT_EQ(host_test::playSamples(device, tone), S_OK) << root.hostLog();
    std::this_thread::sleep_for(200ms);
    server.run("kill -INT $(cat " + pid + ")");
    EXPECT_TRUE(server.waitForExit(server.dir() / "second.pid", kSettleTimeout));
    const Sound got = readSoundFile(out);
    float peak = 0;
    for (float x : got.samples) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, 0.25f, 0.01f);
    EXPECT_EQ(server.metadataValue("default.audio.sink"), "test-speakers");
    // The stream closed: the sink idles again.
    EXPECT_TRUE(idles("test-second")) << server.nodeState("test-second");
}

TEST_F(PipeWireHostTest, AttachedDefaultSinkMastersApplicationsAndDetachGivesThemBackDry) {
    {  // First start registers the sinks.
        host_test::HostProcess host;
        startHost(host);
    }
    const std::string speakers = registeredEndpoints()["Test Speakers"].guid;
    ASSERT_TRUE(host_test::registerApoLibrary(OSTREL_APO_LIBRARY_PATH));
    ASSERT_TRUE(host_test::setEndpointEffects(speakers, {apo::kOstrelProApoClsidText}));

    const std::vector<float> material = paddedSignal(1.0);
    {
        host_test::HostProcess host;
        startHost(host);
        ASSERT_TRUE(speakersBecomeTheDefault())
            << root.hostLog();
        PrivatePipeWire::Take take;
        const Alignment wet = play(material, [&](const std::vector<float>& sent) { return rendered(sent); }, &take);
        EXPECT_GT(wet.matched, 0.9) << "lag " << wet.lag << " gain " << wet.gain;
        EXPECT_NEAR(wet.gain, 1.0, 0.02);
        // It really was processed: the speakers did not get what the player sent.
        EXPECT_LT(align(take.direct, take.monitored).matched, 0.5);
        EXPECT_EQ(host.stop(), 0);
        const std::string trace = host_test::readFile(root.productFolder() / "apo_trace.log");
        EXPECT_NE(trace.find("exe=audiodg] LockForProcess_OK"), std::string::npos) << trace;
    }
    // Stopping the host gave the default sink back.
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "test-speakers"; }, kSettleTimeout));

    // Detached (no effects named): the sound stays dry and the default is the real sink.
    ASSERT_TRUE(clearEndpointEffect(speakers));
    host_test::HostProcess host;
    startHost(host);
    EXPECT_EQ(server.metadataValue("default.audio.sink"), "test-speakers");
    const Alignment dry = play(material);
    EXPECT_GT(dry.matched, 0.9);
    EXPECT_NEAR(dry.gain, 1.0, 0.01);
}

TEST_F(PipeWireHostTest, BypassThroughTheBlockPlaysTheInputUnchanged) {
    SharedStateHandle block{};
    ASSERT_NO_FATAL_FAILURE(attachSpeakersInBypass(block));
    closeSharedState(block);

    host_test::HostProcess host;
    startHost(host);
    ASSERT_TRUE(speakersBecomeTheDefault());
    const Alignment a = play(paddedSignal(0.5));
    EXPECT_GT(a.matched, 0.9);
    EXPECT_NEAR(a.gain, 1.0, 0.005);
    const std::string trace = host_test::readFile(root.productFolder() / "apo_trace.log");
    EXPECT_NE(trace.find("LockForProcess_OK"), std::string::npos) << trace;
}

// A host whose socket is removed (its test's system root deleted under it) ends by itself, as cleanly
// as on SIGTERM: the server's default sink is given back and the virtual sink goes.
TEST_F(PipeWireHostTest, AHostWhoseSocketIsRemovedEndsAndGivesTheDefaultSinkBack) {
    SharedStateHandle block{};
    ASSERT_NO_FATAL_FAILURE(attachSpeakersInBypass(block));
    closeSharedState(block);
    host_test::HostProcess host;
    startHost(host);
    ASSERT_TRUE(speakersBecomeTheDefault());

    ASSERT_TRUE(fs::remove(system::audio_protocol::socketPath()));
    EXPECT_EQ(host.waitForExit(5000), 0) << root.hostLog();
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "test-speakers"; }, kSettleTimeout));
    EXPECT_EQ(server.metadataValue("default.configured.audio.sink"), "");
    std::string nodes;
    server.run("pw-cli ls Node", &nodes);
    EXPECT_EQ(nodes.find("ostrel_pro.test-speakers"), std::string::npos) << nodes;
}

// A host that was killed could not give the default sink back: the configured default names its
// virtual sink, which is gone. The next host takes that over: while the sink is still attached it
// stands for it as its own claim and gives the real sink back when it stops; once detached, the real
// sink is the configured default again as soon as the host starts.
TEST_F(PipeWireHostTest, TheNextHostRestoresTheDefaultSinkAKilledHostLeftBehind) {
    SharedStateHandle block{};
    ASSERT_NO_FATAL_FAILURE(attachSpeakersInBypass(block));
    closeSharedState(block);
    const auto killedWhileClaiming = [&] {
        host_test::HostProcess host;
        startHost(host);
        ASSERT_TRUE(speakersBecomeTheDefault()) << root.hostLog();
        host.kill();
        EXPECT_EQ(server.metadataValue("default.configured.audio.sink"), "ostrel_pro.test-speakers");
    };
    const auto configuredIs = [&](const std::string& sink) {
        return waitUntil([&] { return server.metadataValue("default.configured.audio.sink") == sink; }, kSettleTimeout);
    };

    ASSERT_NO_FATAL_FAILURE(killedWhileClaiming());
    {
        host_test::HostProcess host;
        startHost(host);
        EXPECT_TRUE(speakersBecomeTheDefault()) << root.hostLog();
        EXPECT_EQ(host.stop(), 0);
    }
    EXPECT_TRUE(configuredIs("test-speakers")) << server.metadataValue("default.configured.audio.sink");

    ASSERT_NO_FATAL_FAILURE(killedWhileClaiming());
    ASSERT_TRUE(clearEndpointEffect(registeredEndpoints()["Test Speakers"].guid));
    host_test::HostProcess host;
    startHost(host);
    EXPECT_TRUE(configuredIs("test-speakers")) << server.metadataValue("default.configured.audio.sink");
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "test-speakers"; }, kSettleTimeout));
}

// The endpoint runs at the graph's rate: when the graph changes it, the endpoint's mix format
// follows, the processing object is locked again and processes at the new rate, a client stream
// opened before is invalidated (its client opens a new one at the new format), and what
// applications play still goes through the block (bypass: unchanged) to the speakers.
TEST_F(PipeWireHostTest, EndpointFollowsTheGraphsRateAndLocksItsEffectsAgain) {
    SharedStateHandle block{};
    ASSERT_NO_FATAL_FAILURE(attachSpeakersInBypass(block));
    setTelemetryRequested(block, true);
    struct Closer {
        SharedStateHandle& block;
        ~Closer() { closeSharedState(block); }
    } closer{block};
    // The rate the processing object published last (it publishes while sound plays).
    const auto processedRate = [&] {
        TelemetrySnapshot t{};
        return readTelemetry(block, 10, t) && t.apoActive ? static_cast<std::uint32_t>(t.sampleRate) : 0u;
    };
    const auto mixRate = [](const std::string& device) {
        AudioClient client;
        WAVEFORMATEX* format = nullptr;
        if (client.activate(device) != S_OK || client.getMixFormat(&format) != S_OK) return 0u;
        const std::uint32_t rate = format->nSamplesPerSec;
        CoTaskMemFree(format);
        return rate;
    };

    host_test::HostProcess host;
    startHost(host);
    ASSERT_TRUE(speakersBecomeTheDefault());
    const std::string device = host_test::endpointOfKind("pipewire:test-speakers");
    EXPECT_EQ(mixRate(device), 48000u);
    AudioClient before;
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(before.activate(device), S_OK);
    ASSERT_EQ(before.getMixFormat(&format), S_OK);
    ASSERT_EQ(before.initialize(AudioShareMode::Shared, 0, 2'000'000, 0, format, nullptr), S_OK);
    CoTaskMemFree(format);
    ASSERT_EQ(before.start(), S_OK);

    server.run("pw-metadata -n settings 0 clock.force-rate 96000");
    EXPECT_TRUE(waitUntil([&] { return mixRate(device) == 96000; }, kSettleTimeout)) << root.hostLog();
    const std::string trace = host_test::readFile(root.productFolder() / "apo_trace.log");
    EXPECT_NE(trace.find("exe=audiodg] LockForProcess_OK hr=0x00000000 ch=2 sr=96000"), std::string::npos) << trace;
    UINT32 padding = 0;
    EXPECT_TRUE(waitUntil([&] { return before.getCurrentPadding(padding) == AUDCLNT_E_DEVICE_INVALIDATED; }, kSettleTimeout));

    const Alignment a = play(paddedSignal(0.5));
    EXPECT_GT(a.matched, 0.9);
    EXPECT_NEAR(a.gain, 1.0, 0.005);
    EXPECT_EQ(processedRate(), 96000u);
    // A client at the new mix format plays on the endpoint.
    EXPECT_EQ(host_test::playSamples(device, std::vector<float>(96000 / 5 * 2, 0.25f)), S_OK) << root.hostLog();
    EXPECT_EQ(host.stop(), 0);
    EXPECT_NE(root.hostLog().find("frames at 96000 Hz"), std::string::npos) << root.hostLog();
}

// The administrator's whole story on the default PipeWire sink: attach with the service restart and
// live probe, every application's sound mastered, detach back to dry sound and the earlier default.
TEST_F(PipeWireHostTest, ConfiguratorAttachAndDetachWorkOnTheDefaultSink) {
    {  // The sinks are registered, the server's default sink is the default endpoint.
        host_test::HostProcess host;
        startHost(host);
        ASSERT_TRUE(waitUntil([&] { return defaultEndpoint() == registeredEndpoints()["Test Speakers"].guid; }, kSettleTimeout));
    }
    const std::string speakers = registeredEndpoints()["Test Speakers"].guid;
    const std::string configurator = shellWord(OSTREL_CONFIGURATOR);
    const std::string pidFile = shellWord((root.path() / "services" / "Audiosrv.pid").string());
    struct ServiceStopper {  // the service runs as a daemon: stop it by its pid file at the end
        const PrivatePipeWire& server;
        std::string pidFile;
        ~ServiceStopper() { server.run("test -f " + pidFile + " && kill $(awk '{print $1; exit}' " + pidFile + ")"); }
    } stopper{server, pidFile};

    std::string out;
    ASSERT_EQ(server.run(configurator + " attach --default --restart-audio", &out), 0) << out << root.hostLog();
    EXPECT_NE(out.find("[OK] Attached Ostrel PRO APO to endpoint " + speakers), std::string::npos) << out;
    EXPECT_NE(out.find("[OK] Live audio graph verified"), std::string::npos) << out;
    ASSERT_TRUE(speakersBecomeTheDefault())
        << root.hostLog();
    server.run(configurator + " list", &out);
    EXPECT_NE(out.find(speakers + " | Test Speakers (Test Audio Adapter) [DEFAULT] [ACTIVE]"), std::string::npos) << out;

    const std::vector<float> material = paddedSignal(1.0);
    PrivatePipeWire::Take take;
    const Alignment wet = play(material, [&](const std::vector<float>& sent) { return rendered(sent); }, &take);
    EXPECT_GT(wet.matched, 0.9) << "lag " << wet.lag << " gain " << wet.gain;
    EXPECT_LT(align(take.direct, take.monitored).matched, 0.5);

    ASSERT_EQ(server.run(configurator + " detach " + speakers + " --restart-audio", &out), 0) << out << root.hostLog();
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "test-speakers"; }, kSettleTimeout))
        << root.hostLog();
    EXPECT_EQ(server.metadataValue("default.configured.audio.sink"), "");
    const Alignment dry = play(material);
    EXPECT_GT(dry.matched, 0.9);
    EXPECT_NEAR(dry.gain, 1.0, 0.01);
}

}  // namespace
}  // namespace ostrel::pwtest
