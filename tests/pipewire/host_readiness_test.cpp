// The audio host as the audio service of a new machine: it serves only once the sound server's
// sinks and default are endpoints, and its log says why a sound server cannot be reached.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "os/paths.h"
#include "tests/audio_host/host_support.h"
#include "tests/pipewire/private_pipewire.h"

namespace ostrel::pwtest {
namespace {

// The first administrator's command of a new machine starts the service; the endpoints it then
// lists are the sound server's, with its default sink as the default.
TEST(HostReadiness, TheFirstCommandOfANewMachineSeesTheServersDefaultSink) {
    PrivatePipeWire server;
    ASSERT_TRUE(server.start()) << server.logs();
    host_test::TempRoot root;
    const std::string configurator = shellWord(OSTREL_CONFIGURATOR);
    struct ServiceStopper {
        const PrivatePipeWire& server;
        std::string configurator;
        ~ServiceStopper() { server.run(configurator + " stop-audio"); }
    } stopper{server, configurator};

    std::string out;
    ASSERT_EQ(server.run(configurator + " list", &out), 0) << out;
    EXPECT_NE(out.find(" | Test Speakers (Test Audio Adapter) [DEFAULT] [ACTIVE]\n"), std::string::npos)
        << out << root.hostLog();
    EXPECT_NE(out.find(" | Capture Output (Audio Host (writes capture.wav)) [ACTIVE]\n"), std::string::npos) << out;
}

// A socket bound in folder under the name the library looks for; listening or not.
class FakeServerSocket {
public:
    FakeServerSocket(const std::filesystem::path& folder, bool listening) {
        const std::string path = (folder / "pipewire-0").string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        if (listening) {
            EXPECT_EQ(::listen(fd_, 8), 0);
        }
    }
    ~FakeServerSocket() { ::close(fd_); }
    FakeServerSocket(const FakeServerSocket&) = delete;
    FakeServerSocket& operator=(const FakeServerSocket&) = delete;

private:
    int fd_ = -1;
};

TEST(HostReadiness, TheLogSaysWhyNoSoundServerIsReachable) {
    enum class Setup { NoRuntimeFolder, NoSocket, Refused, Silent };
    const struct {
        Setup setup;
        std::string expected;
    } cases[] = {
        {Setup::NoRuntimeFolder, "no sound server reachable: XDG_RUNTIME_DIR is not set"},
        {Setup::NoSocket, "no sound server reachable: no socket "},
        {Setup::Refused, "no sound server reachable: the server refused the connection at "},
        {Setup::Silent, "the sound server did not list its sinks within 2 s; serving without them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        host_test::TempRoot root;
        os::unsetEnvironmentVariable("PIPEWIRE_REMOTE");
        os::unsetEnvironmentVariable("PIPEWIRE_RUNTIME_DIR");
        if (c.setup == Setup::NoRuntimeFolder) {
            os::unsetEnvironmentVariable("XDG_RUNTIME_DIR");
        } else {
            os::setEnvironmentVariable("XDG_RUNTIME_DIR", root.path().string());
        }
        std::unique_ptr<FakeServerSocket> socket;
        if (c.setup == Setup::Refused || c.setup == Setup::Silent) {
            socket = std::make_unique<FakeServerSocket>(root.path(), c.setup == Setup::Silent);
        }
        host_test::HostProcess host;
        ASSERT_TRUE(host.start()) << root.hostLog();
        const std::string log = root.hostLog();
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        // The reason is given once, not at every retry.
        if (c.setup != Setup::Silent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            EXPECT_EQ(host_test::countOf(root.hostLog(), "no sound server reachable"), 1u) << root.hostLog();
        }
        EXPECT_EQ(host.stop(), 0);
    }
}

}  // namespace
}  // namespace ostrel::pwtest
