// Endpoints that a device backend adds and removes while the host runs (a sound server's sinks):
// the host in this process, its control loop driving the backend through a watched descriptor.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "audio_host/devices.h"
#include "audio_host/host.h"
#include "system/audio/audio_devices.h"
#include "system/registry/registry.h"
#include "tests/audio_host/host_support.h"

namespace ostrel::host_test {
namespace {

using namespace ostrel::system;

// Runs the host's control loop on a second thread and steers it with single bytes through a pipe,
// while the test thread watches the effects from outside. The callback given to host.watch reads a
// byte and adds or removes the endpoint; the test then polls the registry, a client or the log
// until the change shows. A byte on the stop pipe ends host.run, and the thread is joined before
// the descriptors are closed. deviceState returns 0 when the key or value cannot be read, which
// matches neither state the tests wait for.
DWORD deviceState(const std::string& guid) {
    RegKey key;
    std::uint32_t type = 0, state = 0, size = sizeof state;
    if (regOpenKey(RegRoot::LocalMachine, std::string(kRenderEndpointsKey) + "\\" + guid, kRegRead, key) !=
            kErrorSuccess ||
        regQueryValue(key, kDeviceStateValue, &type, reinterpret_cast<std::uint8_t*>(&state), &size) != kErrorSuccess) {
        return 0;
    }
    return state;
}

TEST(DynamicEndpointTest, BackendAddsAndRemovesEndpointsFromTheControlLoop) {
    TempRoot root;
    audio_host::AudioHost host(audio_host::HostOptions{});
    std::string error;
    ASSERT_TRUE(host.start(error)) << error;

    int commands[2], stop[2];
    ASSERT_EQ(::pipe(commands), 0);
    ASSERT_EQ(::pipe(stop), 0);
    // Written by the callback on the control thread and read here only after join, so it needs no
    // lock.
    std::string added;
    // Registered before the thread enters run. The callback holds references to locals of this
    // test, so the loop must have ended before they go.
    host.watch(commands[0], [&] {
        char c = 0;
        // Takes one byte per call, so each command leads to one addition or removal.
        if (::read(commands[0], &c, 1) != 1) return;
        if (c == 'a') {
            added = host.addEndpoint("test:sink", "Test Sink", "Test Server",
                                     std::make_unique<audio_host::NullDevice>(480));
        } else {
            host.removeEndpoint("test:sink");
        }
    });
    std::thread control([&] { host.run(stop[0]); });
    auto command = [&](char c) { ASSERT_EQ(::write(commands[1], &c, 1), 1); };
    // Polls for about 3 s (300 times 10 ms). The condition is evaluated once more for the result,
    // so it must be repeatable and still hold then.
    auto waitFor = [&](auto condition) {
        for (int i = 0; i < 300 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };

    command('a');
    ASSERT_TRUE(waitFor([&] {
        std::vector<std::string> ids;
        // The host's own two endpoints plus the one just added.
        return enumerateActiveRenderEndpoints(ids) == S_OK && ids.size() == 3;
    }));
    const std::string id = endpointOfKind("test:sink");
    const std::string guid(endpointKeyName(id));
    AudioClient client;
    ASSERT_EQ(client.activate(id), S_OK);
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(client.getMixFormat(&format), S_OK);
    ASSERT_EQ(client.initialize(AudioShareMode::Shared, 0, 200000, 0, format, nullptr), S_OK);
    CoTaskMemFree(format);
    // The stream is running when the removal comes, so the removal has to deal with a client in
    // the middle of playing.
    ASSERT_EQ(client.start(), S_OK);

    command('r');
    // The key outlives the removal with a changed state; a deleted key would read as 0 and the
    // wait would fail.
    ASSERT_TRUE(waitFor([&] { return deviceState(guid) == DEVICE_STATE_NOTPRESENT; }));
    UINT32 padding = 0;
    // Polled separately, because the registry change does not prove that the open stream has been
    // invalidated yet.
    EXPECT_TRUE(waitFor([&] { return client.getCurrentPadding(padding) == AUDCLNT_E_DEVICE_INVALIDATED; }));
    AudioClient late;
    EXPECT_EQ(late.activate(id), E_NOTFOUND);

    // The same kind comes back under the same GUID.
    command('a');
    // Waits on the GUID from the first addition, so an endpoint registered under a new one would
    // time out here.
    ASSERT_TRUE(waitFor([&] { return deviceState(guid) == DEVICE_STATE_ACTIVE; }));
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    control.join();
    EXPECT_EQ(renderDeviceId(added), id);
    for (int fd : {commands[0], commands[1], stop[0], stop[1]}) ::close(fd);
}

// A removal that the registry refuses is reported, not taken for done: clients would otherwise keep
// finding the endpoint active.
TEST(DynamicEndpointTest, ARemovalTheRegistryRefusesIsReported) {
    TempRoot root;
    audio_host::AudioHost host(audio_host::HostOptions{});
    std::string error;
    ASSERT_TRUE(host.start(error)) << error;
    int commands[2], stop[2];
    ASSERT_EQ(::pipe(commands), 0);
    ASSERT_EQ(::pipe(stop), 0);
    host.watch(commands[0], [&] {
        char c = 0;
        if (::read(commands[0], &c, 1) != 1) return;
        if (c == 'a') {
            host.addEndpoint("test:sink", "Test Sink", "Test Server", std::make_unique<audio_host::NullDevice>(480));
        } else {
            host.removeEndpoint("test:sink");
        }
    });
    std::thread control([&] { host.run(stop[0]); });
    auto waitFor = [&](auto condition) {
        for (int i = 0; i < 300 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    ASSERT_EQ(::write(commands[1], "a", 1), 1);
    EXPECT_TRUE(waitFor([&] { return !endpointOfKind("test:sink").empty(); }));
    // Looked up while the endpoint is active, for use in the log line expected after the removal.
    const std::string guid(endpointKeyName(endpointOfKind("test:sink")));
    // While the registry's write-ahead log is immutable no change can commit.
    const std::string wal = (root.path() / "registry.sqlite3-wal").string();
    // Setting the attribute takes privileges and a file system that supports it. A nonzero status
    // means neither the removal nor its check is run.
    const bool frozen = std::system(("chattr +i '" + wal + "' 2>/dev/null").c_str()) == 0;
    if (frozen) {
        ASSERT_EQ(::write(commands[1], "r", 1), 1);
        // EXPECT, not ASSERT: a missing log line must not return from the test before the
        // attribute is cleared and the thread joined.
        EXPECT_TRUE(waitFor([&] {
            return root.hostLog().find("endpoint " + guid + " (Test Sink) removed, but the registry still calls it "
                                       "active: cannot mark it not present (") != std::string::npos;
        })) << root.hostLog();
        // An immutable file cannot be deleted, so this has to happen before the TempRoot is
        // cleaned up.
        std::system(("chattr -i '" + wal + "'").c_str());
    }
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    control.join();
    for (int fd : {commands[0], commands[1], stop[0], stop[1]}) ::close(fd);
    // GTEST_SKIP returns from the test, so it comes after the join and the closing of the
    // descriptors.
    if (!frozen) GTEST_SKIP() << "the registry's file system cannot make a file immutable";
}

}  // namespace
}  // namespace ostrel::host_test
