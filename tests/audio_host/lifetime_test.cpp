// What the host leaves and finds: it ends by itself when its socket or its whole system root is taken
// away (and leaves a newer host's socket alone), and at its start it marks the endpoints of devices
// that did not come up as not present, so that no one takes them for served ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "system/audio/audio_devices.h"
#include "system/audio/audio_stream_protocol.h"
#include "system/registry/registry.h"
#include "tests/audio_host/host_support.h"

namespace ostrel::host_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::system;

// Longest time a host may take to notice that its socket is gone and to stop.
constexpr int kNoticeMs = 5000;

bool hostAnswers() {
    AudioEndpointVolume volume;
    return volume.activate(endpointOfKind("capture")) == S_OK;
}

TEST(HostLifetimeTest, EndsWhenItsSocketOrItsSystemRootIsRemoved) {
    for (const bool wholeRoot : {false, true}) {
        SCOPED_TRACE(wholeRoot ? "system root removed" : "socket removed");
        TempRoot root;
        HostProcess host;
        ASSERT_TRUE(host.start({"--no-pipewire"})) << root.hostLog();
        const fs::path socket = root.path() / fs::path(system::audio_protocol::socketPath()).filename();
        ASSERT_TRUE(fs::is_socket(socket));
        std::error_code ec;
        if (wholeRoot) {
            fs::remove_all(root.path(), ec);
        } else {
            fs::remove(socket, ec);
        }
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(host.waitForExit(kNoticeMs), 0);
        if (!wholeRoot) {
            EXPECT_NE(root.hostLog().find("was removed or replaced"), std::string::npos) << root.hostLog();
            EXPECT_NE(root.hostLog().find("stopping"), std::string::npos) << root.hostLog();
        }
        // Nothing put back in a removed root.
        EXPECT_EQ(fs::exists(root.path()), !wholeRoot);
        EXPECT_FALSE(fs::exists(socket));
    }
}

TEST(HostLifetimeTest, AHostWhoseSocketWasReplacedEndsAndLeavesTheNewSocketInPlace) {
    TempRoot root;
    HostProcess first;
    ASSERT_TRUE(first.start({"--no-pipewire"})) << root.hostLog();
    const fs::path socket = system::audio_protocol::socketPath();
    ASSERT_TRUE(fs::remove(socket));
    HostProcess second;
    ASSERT_TRUE(second.start({"--no-pipewire"})) << root.hostLog();
    struct stat bound {};
    ASSERT_EQ(::lstat(socket.c_str(), &bound), 0);

    EXPECT_EQ(first.waitForExit(kNoticeMs), 0);
    struct stat now {};
    ASSERT_EQ(::lstat(socket.c_str(), &now), 0) << "the first host removed the second one's socket";
    EXPECT_EQ(now.st_ino, bound.st_ino);
    EXPECT_TRUE(second.running());
    EXPECT_TRUE(hostAnswers());
    EXPECT_EQ(second.stop(), 0);
}

// An endpoint key as a host or someone else left it.
std::string registerEndpoint(const std::string& guid, const std::string& hostDeviceKind, DWORD state) {
    RegKey key, properties;
    EXPECT_EQ(regCreateKey(RegRoot::LocalMachine, std::string(kRenderEndpointsKey) + "\\" + guid, kRegReadWrite, key),
              kErrorSuccess);
    if (!hostDeviceKind.empty()) {
        EXPECT_EQ(regSetString(key, "AudioHostDevice", hostDeviceKind), kErrorSuccess);
    }
    EXPECT_EQ(regCreateKey(key, kEndpointPropertiesSubkey, kRegReadWrite, properties), kErrorSuccess);
    EXPECT_EQ(regSetString(properties, kEndpointDescriptionProperty, "Left " + guid), kErrorSuccess);
    EXPECT_EQ(regSetDword(key, kDeviceStateValue, state), kErrorSuccess);
    return guid;
}

DWORD stateOf(const std::string& guid) {
    RegKey key;
    std::uint32_t type = 0, state = 0, size = sizeof state;
    if (regOpenKey(RegRoot::LocalMachine, std::string(kRenderEndpointsKey) + "\\" + guid, kRegRead, key) != kErrorSuccess ||
        regQueryValue(key, kDeviceStateValue, &type, reinterpret_cast<std::uint8_t*>(&state), &size) != kErrorSuccess) {
        return 0;
    }
    return state;
}

std::string defaultEndpointName() {
    std::string id;
    return getDefaultRenderEndpoint(id) == S_OK ? std::string(endpointKeyName(id)) : std::string{};
}

TEST(HostLifetimeTest, EndpointsOfDevicesThatDidNotComeUpAreNotPresentAndLoseTheDefault) {
    TempRoot root;
    // A sound server's sink that a killed host left active, and that was the default.
    const std::string gone = registerEndpoint("{0a000000-0000-4000-8000-000000000001}", "pipewire:gone-sink",
                                              DEVICE_STATE_ACTIVE);
    // Keys that are not the host's own, and one of its endpoints that is unplugged already.
    const std::string foreign = registerEndpoint("{0a000000-0000-4000-8000-000000000002}", "", DEVICE_STATE_ACTIVE);
    const std::string unplugged = registerEndpoint("{0a000000-0000-4000-8000-000000000003}", "pipewire:unplugged",
                                                   DEVICE_STATE_UNPLUGGED);
    {
        RegKey audio;
        ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, kAudioEndpointsKey, kRegReadWrite, audio), kErrorSuccess);
        ASSERT_EQ(regSetString(audio, kDefaultRenderEndpointValue, gone), kErrorSuccess);
    }

    HostProcess host;
    ASSERT_TRUE(host.start({"--no-pipewire"})) << root.hostLog();
    EXPECT_EQ(stateOf(gone), DEVICE_STATE_NOTPRESENT) << root.hostLog();
    EXPECT_EQ(stateOf(foreign), DEVICE_STATE_ACTIVE);
    EXPECT_EQ(stateOf(unplugged), DEVICE_STATE_UNPLUGGED);
    // The default is an endpoint the host serves.
    EXPECT_EQ(defaultEndpointName(), std::string(endpointKeyName(endpointOfKind("capture")))) << root.hostLog();
    EXPECT_EQ(stateOf(std::string(endpointKeyName(endpointOfKind("null")))), DEVICE_STATE_ACTIVE);
    EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace ostrel::host_test
