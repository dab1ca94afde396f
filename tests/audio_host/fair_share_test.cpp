// No user can take the sound from the others: a hostile user who holds every connection and stream
// the host lets it have (streams started and fed, idle connections kept talking) leaves room for
// every other user and for the administrator; streams that are never started and connections that
// say nothing are closed; and what one user's requests make the host log is limited.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio_host/host.h"
#include "system/audio/audio_devices.h"
#include "system/audio/audio_stream_protocol.h"
#include "tests/audio_host/host_support.h"

namespace ostrel::host_test {
namespace {

using namespace ostrel::system;
namespace proto = system::audio_protocol;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using audio_host::AudioHost;

constexpr uid_t kHostileUser = 65534;  // nobody
constexpr uid_t kOtherUser = 65533;

// The host's protocol spoken directly, as any program of any user can.
class RawConnection {
public:
    RawConnection() {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = proto::socketPath();
        std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
    }
    ~RawConnection() {
        close();
        if (ring_ != nullptr) ::munmap(ring_, ringBytes_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // One request and its reply; false when the host closed the connection or did not answer in 2 s.
    bool exchange(proto::Op op, const std::string& endpoint, proto::Reply& reply, int* ringFd = nullptr) {
        proto::Request request{};
        request.magic = proto::kMessageMagic;
        request.op = static_cast<std::uint32_t>(op);
        std::memcpy(request.endpoint, endpoint.data(), std::min(endpoint.size(), sizeof request.endpoint - 1));
        request.channels = 2;
        request.sampleRate = 48000;
        request.bufferFrames = 4800;
        if (fd_ < 0 || ::send(fd_, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return false;
        iovec iov{&reply, sizeof reply};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof reply)) return false;
        int fd = -1;
        if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (ringFd != nullptr) *ringFd = fd;
        else if (fd >= 0) ::close(fd);
        return true;
    }

    // Opens a stream, starts it and keeps its ring mapped; the reply's result, or E_FAIL when the
    // connection is gone.
    HRESULT openStartedStream(const std::string& endpoint) {
        proto::Reply reply{};
        int fd = -1;
        if (!exchange(proto::Op::OpenStream, endpoint, reply, &fd)) return E_FAIL;
        if (fd >= 0) {
            ringBytes_ = proto::ringBytes(2, reply.bufferFrames);
            void* view = ::mmap(nullptr, ringBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ::close(fd);
            if (view != MAP_FAILED) {
                ring_ = static_cast<proto::RingHeader*>(view);
                std::atomic_ref<std::uint32_t>(ring_->started).store(1);
            }
        }
        return reply.hr;
    }
    // Keeps a started stream supplied (silence) a little ahead of the host.
    void feed() {
        if (ring_ == nullptr) return;
        const std::uint64_t read = std::atomic_ref<std::uint64_t>(ring_->readFrames).load();
        std::atomic_ref<std::uint64_t>(ring_->writtenFrames).store(read + 2400);
    }
    bool hasStream() const { return ring_ != nullptr; }

private:
    int fd_ = -1;
    proto::RingHeader* ring_ = nullptr;
    std::size_t ringBytes_ = 0;
};

std::string registryName(const std::string& kind) { return std::string(endpointKeyName(endpointOfKind(kind))); }

// A child as `uid` that takes every connection and stream it is given on the endpoints and holds
// them: it feeds its streams and keeps its other connections talking. It writes how many streams
// and connections it holds to `report`, then holds them until it is killed.
pid_t startHoarder(uid_t uid, const std::vector<std::string>& endpoints, int report) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    std::vector<std::unique_ptr<RawConnection>> held;
    int streams = 0;
    for (int attempt = 0; attempt < 400; ++attempt) {
        auto c = std::make_unique<RawConnection>();
        if (!c->connected()) break;
        const HRESULT hr = c->openStartedStream(endpoints[static_cast<std::size_t>(attempt) % endpoints.size()]);
        if (hr == E_FAIL) continue;  // refused: the host closed it
        if (c->hasStream()) ++streams;
        held.push_back(std::move(c));
    }
    const int counts[2] = {streams, static_cast<int>(held.size())};
    if (::write(report, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) ::_exit(3);
    for (int tick = 0;; ++tick) {
        for (auto& c : held) {
            c->feed();
            proto::Reply reply{};
            if (!c->hasStream() && tick % 50 == 0) c->exchange(proto::Op::GetMixFormat, endpoints[0], reply);
        }
        std::this_thread::sleep_for(10ms);
    }
}

class FairShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
        // Standard error to a file, as the service layer starts the host.
        ASSERT_TRUE(host.start({}, (root.path() / "standard-error.log").string())) << root.hostLog();
        endpoints = {registryName("null"), registryName("capture")};
        ASSERT_FALSE(endpoints[0].empty());
        ASSERT_FALSE(endpoints[1].empty());
    }
    void TearDown() override {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts a hoarder and waits for what it holds.
    std::pair<int, int> hoard(uid_t uid) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        children.push_back(startHoarder(uid, endpoints, fds[1]));
        ::close(fds[1]);
        int counts[2] = {-1, -1};
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) == 1) {
            EXPECT_EQ(::read(fds[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
        }
        ::close(fds[0]);
        return {counts[0], counts[1]};
    }

    TempRoot root;
    HostProcess host;
    std::vector<std::string> endpoints;
    std::vector<pid_t> children;
};

TEST_F(FairShareTest, AUserWhoTakesEverythingLeavesRoomForOthersAndTheAdministrator) {
    const auto [streams, connections] = hoard(kHostileUser);
    ASSERT_GE(streams, 1) << root.hostLog();
    EXPECT_LE(streams, 2 * AudioHost::kUserStreamsPerEndpoint);
    EXPECT_LE(connections, static_cast<int>(AudioHost::kUserConnections));

    // The administrator opens a stream at once, on every endpoint, through the ordinary client.
    for (const char* kind : {"null", "capture"}) {
        const auto began = Clock::now();
        AudioClient client;
        WAVEFORMATEX* format = nullptr;
        ASSERT_EQ(client.activate(endpointOfKind(kind)), S_OK) << kind;
        ASSERT_EQ(client.getMixFormat(&format), S_OK);
        EXPECT_EQ(client.initialize(AudioShareMode::Shared, 0, 200000, 0, format, nullptr), S_OK) << kind;
        CoTaskMemFree(format);
        EXPECT_LT(Clock::now() - began, 1s) << kind;
    }

    // Another ordinary user still gets streams on both endpoints, and holds them beside the first.
    const auto [otherStreams, otherConnections] = hoard(kOtherUser);
    EXPECT_EQ(otherStreams, 2 * AudioHost::kUserStreamsPerEndpoint) << root.hostLog();
    EXPECT_GE(otherConnections, otherStreams);
    EXPECT_TRUE(host.running());
}

TEST_F(FairShareTest, AStreamNeverStartedAndAConnectionThatSaysNothingAreClosed) {
    AudioClient client;
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(client.activate(endpointOfKind("null")), S_OK);
    ASSERT_EQ(client.getMixFormat(&format), S_OK);
    ASSERT_EQ(client.initialize(AudioShareMode::Shared, 0, 200000, 0, format, nullptr), S_OK);
    CoTaskMemFree(format);
    RawConnection idle;
    ASSERT_TRUE(idle.connected());

    const auto began = Clock::now();
    UINT32 padding = 0;
    HRESULT hr = S_OK;
    while ((hr = client.getCurrentPadding(padding)) == S_OK && Clock::now() - began < 10s) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hr, AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_GE(Clock::now() - began, 1500ms);

    // The host hangs up on the connection that never asked for anything, and on no other.
    pollfd p{idle.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(idle.fd(), &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_GE(Clock::now() - began, AudioHost::kIdleConnectionTimeout - 500ms);
    RawConnection again;
    proto::Reply reply{};
    EXPECT_TRUE(again.exchange(proto::Op::GetMixFormat, endpoints[0], reply));
    EXPECT_EQ(reply.hr, S_OK);
}

// A user who opens and drops streams and sends garbage as fast as it can makes the host log a burst of
// lines and a note that the rest is left out, not a line per request; the administrator's lines all
// come. The host's standard error, a file here as in a service, gets no copy of the log.
TEST_F(FairShareTest, WhatOneUsersRequestsMakeTheHostLogIsLimited) {
    const std::uintmax_t before = std::filesystem::file_size(root.path() / "audiodg.log");
    const std::string endpoint = endpoints[0];
    const pid_t churner = ::fork();
    if (churner == 0) {
        if (::setgid(kHostileUser) != 0 || ::setuid(kHostileUser) != 0) ::_exit(2);
        for (int i = 0; i < 400; ++i) {
            RawConnection c;
            if (i % 4 == 3) {
                (void)!::send(c.fd(), "bad", 3, MSG_NOSIGNAL);
                proto::Reply reply{};
                c.exchange(proto::Op::GetMixFormat, endpoint, reply);  // waits for the host to hang up
            } else {
                c.openStartedStream(endpoint);
            }
        }
        ::_exit(0);
    }
    ASSERT_GT(churner, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(churner, &status, 0), churner);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::this_thread::sleep_for(200ms);  // the last streams' closing

    const std::string log = root.hostLog().substr(static_cast<std::size_t>(before));
    EXPECT_LE(countOf(log, "pid " + std::to_string(churner)), 30u) << log.size() << " bytes";
    EXPECT_NE(log.find("uid 65534 causes more log lines than it may"), std::string::npos) << log;
    EXPECT_LT(log.size(), 8192u);

    AudioClient client;
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(client.activate(endpointOfKind("null")), S_OK);
    ASSERT_EQ(client.getMixFormat(&format), S_OK);
    ASSERT_EQ(client.initialize(AudioShareMode::Shared, 0, 200000, 0, format, nullptr), S_OK);
    CoTaskMemFree(format);
    EXPECT_NE(root.hostLog().find("by pid " + std::to_string(::getpid())), std::string::npos);
    EXPECT_EQ(readFile(root.path() / "standard-error.log").find("stream opened"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::host_test
