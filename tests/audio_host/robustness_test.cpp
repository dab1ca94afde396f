// Clients that die or stall cost their own stream only: the host plays silence in their place,
// closes their stream and keeps every other stream playing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "system/audio/audio_devices.h"
#include "tests/audio_host/host_support.h"

namespace ostrel::host_test {
namespace {

using namespace ostrel::system;

// A child process that opens a stream on the endpoint, plays 100 ms of silence and then either keeps
// feeding silence forever (feed) or stops feeding while the stream stays started. A stalled child
// exits 0 once the host has invalidated its stream.
pid_t startChild(const std::string& id, bool feed) {
    // The child never returns from this function: each path ends in _exit, which skips exit
    // handlers and stream flushing, so it cannot run the rest of the parent's test. A failed fork
    // hands -1 to the caller. The exit codes tell the stages apart: 2 for setup, 3 for a lost
    // stream while feeding, 4 for a failed refill, 5 for running out of time.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    AudioClient client;
    AudioRenderClient render;
    WAVEFORMATEX* format = nullptr;
    BYTE* data = nullptr;
    if (client.activate(id) != S_OK || client.getMixFormat(&format) != S_OK ||
        client.initialize(AudioShareMode::Shared, 0, 1'000'000, 0, format, nullptr) != S_OK ||
        client.getRenderClient(render) != S_OK || render.getBuffer(4800, &data) != S_OK ||
        render.releaseBuffer(4800, AUDCLNT_BUFFERFLAGS_SILENT) != S_OK || client.start() != S_OK) {
        ::_exit(2);
    }
    // A thousand waits of 10 ms bound the child's life to a little over 10 s, even if the parent
    // stops early and never reaps it.
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        UINT32 padding = 0;
        const HRESULT hr = client.getCurrentPadding(padding);
        if (!feed) {
            // While stalled, other results are ignored, so exit code 0 can only mean that the host
            // invalidated the stream.
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED) ::_exit(0);
            continue;
        }
        if (hr != S_OK) ::_exit(3);
        // Refilling only below 2400 frames keeps the total under the 4800 frames written at the
        // start: 2399 + 2400 = 4799.
        if (padding < 2400 && (render.getBuffer(2400, &data) != S_OK || render.releaseBuffer(2400, AUDCLNT_BUFFERFLAGS_SILENT) != S_OK)) {
            ::_exit(4);
        }
    }
    ::_exit(5);
}

std::vector<float> rampFrom(float start, std::uint32_t frames) {
    // Two interleaved channels. The ramp runs over samples, not frames, so it restarts every 500
    // frames and neighbouring samples differ, which exposes lost or shifted data.
    std::vector<float> s(std::size_t{frames} * 2);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = start + 0.4f * static_cast<float>(i % 1000) / 1000.0f;
    return s;
}

// What the capture file holds from the first sound on.
std::vector<float> capturedFromFirstSound(const TempRoot& root) {
    // Finding the start relies on silence being exactly zero and on the input's first sample not
    // being zero; rampFrom(0.25f, ...) stays between 0.25 and 0.65. A silent capture gives an
    // empty vector, which the callers' size check catches.
    std::vector<float> s = readWav(root.path() / "capture.wav").samples;
    std::size_t first = 0;
    while (first < s.size() && s[first] == 0.0f) ++first;
    return {s.begin() + static_cast<std::ptrdiff_t>(first), s.end()};
}

bool waitForLog(const TempRoot& root, const std::string& text, int milliseconds) {
    for (int i = 0; i < milliseconds / 10; ++i) {
        if (root.hostLog().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ClientFailureTest, KilledClientLeavesTheHostAndOtherStreamsPlaying) {
    TempRoot root;
    HostProcess host;
    ASSERT_TRUE(host.start());
    const std::string id = endpointOfKind("capture");
    const pid_t child = startChild(id, true);
    // The host must have logged the child's stream before playback starts, otherwise the two
    // streams might not overlap.
    ASSERT_TRUE(waitForLog(root, "by pid " + std::to_string(child), 3000));

    const std::vector<float> input = rampFrom(0.25f, 48000);
    // The input lasts 1 s at 48 kHz, so a kill after 300 ms lands in the middle of it.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(child, SIGKILL);
    });
    const HRESULT played = playSamples(id, input);
    killer.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by signal proves the child was still feeding when killed and had not left earlier with
    // one of its error codes.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(played, S_OK);
    EXPECT_TRUE(waitForLog(root, "stream closed on " + std::string(endpointKeyName(id)) + " (pid " +
                                     std::to_string(child) + ")",
                           2000));
    EXPECT_TRUE(host.running());
    EXPECT_EQ(host.stop(), 0);

    const std::vector<float> got = capturedFromFirstSound(root);
    ASSERT_GE(got.size(), input.size());
    // Exact equality is possible because the child only ever added silence to the mix.
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(got[i], input[i]) << "sample " << i;
}

TEST(ClientFailureTest, StalledClientLosesItsStreamAndOthersPlayOn) {
    TempRoot root;
    HostProcess host;
    ASSERT_TRUE(host.start());
    const std::string id = endpointOfKind("capture");
    const pid_t child = startChild(id, false);
    ASSERT_TRUE(waitForLog(root, "by pid " + std::to_string(child), 3000));

    const std::vector<float> input = rampFrom(0.25f, 48000);
    EXPECT_EQ(playSamples(id, input), S_OK);
    EXPECT_TRUE(waitForLog(root, "stream of pid " + std::to_string(child), 3000));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stalled client saw no invalidation";
    EXPECT_TRUE(host.running());
    EXPECT_EQ(host.stop(), 0);

    const std::vector<float> got = capturedFromFirstSound(root);
    ASSERT_GE(got.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(got[i], input[i]) << "sample " << i;
}

}  // namespace
}  // namespace ostrel::host_test
