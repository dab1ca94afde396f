// The PipeWire backend against a private server: sinks followed, the virtual sink's mix processed and
// played to the real sink, the default sink claimed and given back, rate and quantum followed, and a
// server that goes away and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <mutex>
#include <set>

#include "audio_host/pipewire_backend.h"
#include "tests/pipewire/private_pipewire.h"

namespace ostrel::pwtest {
namespace {

using namespace std::chrono_literals;
using pipewire::Backend;
using pipewire::BackendEvents;
using pipewire::SinkInfo;

// Scales what it is given; counts what the backend asks of it.
class GainProcessor : public pipewire::SinkProcessor {
public:
    explicit GainProcessor(float gain) : gain_(gain) {}
    // Accepts any format and only records it. The count is raised last, so a test that sees the
    // new count also sees the rate, channels and maximum of that call.
    bool prepare(std::uint32_t rate, std::uint32_t channels, std::uint32_t maxFrames) override {
        rate_.store(rate);
        channels_.store(channels);
        maxFrames_.store(maxFrames);
        prepares_.fetch_add(1);
        return true;
    }
    void process(float* data, std::uint32_t frames, bool) noexcept override {
        // The samples are interleaved and two channels are assumed, whatever prepare() was told:
        // 1024 frames are 2048 floats.
        for (std::uint32_t i = 0; i < frames * 2; ++i) data[i] *= gain_.load(std::memory_order_relaxed);
        // Counts frames, not samples, so that a test can compare the growth directly with a sample
        // rate.
        processed_.fetch_add(frames, std::memory_order_relaxed);
    }
    void stopped() override { stops_.fetch_add(1); }

    // All of these are atomic because the test reads them while the backend may be calling the
    // processor.
    std::atomic<float> gain_;
    std::atomic<std::uint32_t> rate_{0}, channels_{0}, maxFrames_{0};
    std::atomic<int> prepares_{0}, stops_{0};
    std::atomic<std::uint64_t> processed_{0};
};

// What the backend told the host, collected from its thread.
struct EventLog {
    // Held by the callbacks while they write and by has() while it reads, since the callbacks do
    // not run on the test's thread.
    std::mutex mutex;
    // The sinks present now. A sink that goes and comes back is here once, while the list of added
    // sinks gets a second entry for it.
    std::set<std::string> present;
    std::vector<SinkInfo> added;
    int removed = 0;
    int connects = 0, disconnects = 0;

    // The callbacks capture this log by pointer, so it must outlive the backend they are given to.
    // In the fixture it does: the log is a member and the backend is a local of the test body.
    BackendEvents events() {
        BackendEvents e;
        e.sinkAdded = [this](const SinkInfo& s) {
            std::lock_guard lock(mutex);
            present.insert(s.nodeName);
            added.push_back(s);
        };
        e.sinkRemoved = [this](const std::string& name) {
            std::lock_guard lock(mutex);
            present.erase(name);
            ++removed;
        };
        e.connectionChanged = [this](bool c) {
            std::lock_guard lock(mutex);
            (c ? connects : disconnects)++;
        };
        return e;
    }
    bool has(const std::string& name) {
        std::lock_guard lock(mutex);
        return present.count(name) != 0;
    }
};

// Each test gets its own server and event log. The tests declare their processors before the
// backend, so the backend is destroyed first and never holds a pointer to a dead processor; keep
// that order in new tests.
class PipeWireBackendTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.logs();
    }

    // Returns only after both test sinks were reported or the wait ran out, so tests can attach by
    // name at once. It uses EXPECT because ASSERT cannot be used in a function that returns a
    // value; callers therefore check the pointer themselves.
    std::unique_ptr<Backend> makeBackend() {
        Backend::Options options;
        options.reconnectMilliseconds = 100;
        auto backend = Backend::create(log.events(), options);
        EXPECT_NE(backend, nullptr);
        if (backend) {
            EXPECT_TRUE(waitUntil([&] { return log.has("test-speakers") && log.has("test-second"); }, kSettleTimeout));
        }
        return backend;
    }

    bool running(Backend& backend, const std::string& sink) {
        // More than four cycles are asked for, so a stream that has merely been started does not
        // count as running.
        return waitUntil([&] { return backend.stats(sink).running && backend.stats(sink).cycles > 4; }, kSettleTimeout);
    }

    // Plays material to the default sink; how what reached the speakers relates to what was sent.
    Alignment play(const std::vector<float>& material) {
        const fs::path in = server.dir() / "material.wav";
        writeSound(in, material, 2, 48000);
        return playAndAlign(server, in, "test-speakers");
    }

    PrivatePipeWire server;
    EventLog log;
};

TEST_F(PipeWireBackendTest, SinksAppearWithDescriptionAndAdapterAndOwnNodesAreNotSinks) {
    GainProcessor processor(1.0f);
    auto backend = makeBackend();
    ASSERT_TRUE(backend);
    EXPECT_TRUE(backend->connected());
    std::map<std::string, SinkInfo> byName;
    for (const SinkInfo& s : backend->sinks()) byName[s.nodeName] = s;
    // Checked before the lookups below, because operator[] inserts an empty entry for a name it
    // does not find.
    ASSERT_EQ(byName.size(), 2u);
    EXPECT_EQ(byName["test-speakers"].description, "Test Speakers");
    EXPECT_EQ(byName["test-speakers"].adapterName, "Test Audio Adapter");
    EXPECT_EQ(byName["test-second"].description, "Second Device");

    backend->attach("test-second", &processor);
    ASSERT_TRUE(running(*backend, "test-second"));
    // The virtual sink exists on the server with its name and description, but is no endpoint.
    std::string nodes;
    server.run("pw-cli ls Node", &nodes);
    EXPECT_NE(nodes.find("ostrel_pro.test-second"), std::string::npos) << nodes;
    std::string info;
    server.run("pw-cli info ostrel_pro.test-second", &info);
    EXPECT_NE(info.find("Second Device (Ostrel PRO)"), std::string::npos) << info;
    EXPECT_EQ(backend->sinks().size(), 2u);

    // A sink that goes away is reported; the attachment waits for it.
    const int removedBefore = log.removed;
    server.run("pw-cli destroy test-second");
    EXPECT_TRUE(waitUntil([&] { return !log.has("test-second"); }, kSettleTimeout));
    EXPECT_GT(log.removed, removedBefore);
    EXPECT_FALSE(backend->stats("test-second").running);
    // No detach was called: the loss of the sink alone has to end the processing, and stopped()
    // must come exactly once.
    EXPECT_EQ(processor.stops_.load(), 1);
}

TEST_F(PipeWireBackendTest, AttachedDefaultSinkProcessesEveryApplicationAndDetachGivesItBack) {
    GainProcessor processor(0.5f);
    auto backend = makeBackend();
    ASSERT_TRUE(backend);
    // The starting state is asserted because the checks after detach expect exactly these two
    // values again.
    ASSERT_EQ(server.metadataValue("default.audio.sink"), "test-speakers");
    ASSERT_EQ(server.metadataValue("default.configured.audio.sink"), "");

    backend->attach("test-speakers", &processor);
    ASSERT_TRUE(running(*backend, "test-speakers"));
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "ostrel_pro.test-speakers"; }, kSettleTimeout));
    EXPECT_EQ(processor.rate_.load(), 48000u);
    EXPECT_EQ(processor.channels_.load(), 2u);
    EXPECT_EQ(backend->stats("test-speakers").quantum, 1024u);

    const std::vector<float> material = paddedSignal(0.5);
    const Alignment a = play(material);
    EXPECT_GT(a.correlation, 0.95);
    // The gain tells the paths apart: 0.5 means processed once, 1.0 would mean the sound went past
    // the processor and 0.25 that it was processed twice.
    EXPECT_NEAR(a.gain, 0.5, 0.005);
    EXPECT_GT(a.matched, 0.9);
    EXPECT_EQ(backend->stats("test-speakers").missedOutput, 0u);

    backend->detach("test-speakers");
    // Read without waiting: stopped() must have been called by the time detach returns. The
    // server's default sink, in contrast, is given time to change.
    EXPECT_EQ(processor.stops_.load(), 1);
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "test-speakers"; }, kSettleTimeout));
    EXPECT_EQ(server.metadataValue("default.configured.audio.sink"), "");

    const Alignment d = play(material);
    EXPECT_GT(d.correlation, 0.95);
    EXPECT_NEAR(d.gain, 1.0, 0.01);
    EXPECT_GT(d.matched, 0.9);
    RecordProperty("addedLatencyFrames", static_cast<int>(a.lag - d.lag));
    // The processed path adds at most one quantum to what the plain path to the speakers takes.
    EXPECT_GE(a.lag - d.lag, 0);
    // 1024 frames is the quantum checked after attaching, about 21 ms at 48000 Hz. Both takes go
    // through the same playing and recording path, so its own delay cancels out in the difference.
    EXPECT_LE(a.lag - d.lag, 1024) << "wet lag " << a.lag << ", dry lag " << d.lag;
}

// While neither the host's own streams nor an application play, an attached sink takes no cycle of
// the graph (the sinks can idle); an application that plays to the virtual sink wakes it, is
// processed from its first cycles without an underrun, and the sink falls idle again after it.
TEST_F(PipeWireBackendTest, AttachedSinkIdlesUntilAnApplicationPlaysToIt) {
    GainProcessor processor(0.5f);
    auto backend = makeBackend();
    ASSERT_TRUE(backend);
    backend->attach("test-speakers", &processor, true, false);
    ASSERT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "ostrel_pro.test-speakers"; }, kSettleTimeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t idle = backend->stats("test-speakers").cycles;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(backend->stats("test-speakers").cycles, idle) << "cycles while nothing plays";

    const Alignment a = play(paddedSignal(0.5));
    EXPECT_GT(a.correlation, 0.95);
    EXPECT_NEAR(a.gain, 0.5, 0.005);
    EXPECT_GT(a.matched, 0.9);
    EXPECT_GT(backend->stats("test-speakers").cycles, idle + 10);
    EXPECT_EQ(backend->stats("test-speakers").underruns, 0u);

    std::uint64_t after = 0;
    EXPECT_TRUE(waitUntil([&] {
        after = backend->stats("test-speakers").cycles;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return backend->stats("test-speakers").cycles == after;
    }, kSettleTimeout)) << "idle again once the application has gone";
    backend->detach("test-speakers");
}

TEST_F(PipeWireBackendTest, NonDefaultSinkLeavesTheDefaultAloneAndAUserChoiceIsGivenBack) {
    GainProcessor second(1.0f);
    auto backend = makeBackend();
    ASSERT_TRUE(backend);
    backend->attach("test-second", &second);
    ASSERT_TRUE(running(*backend, "test-second"));
    // Nothing is expected to change here, so there is no condition to wait for. Without this step
    // the next check could pass merely because it came too early.
    backend->sync();
    EXPECT_EQ(server.metadataValue("default.audio.sink"), "test-speakers");

    // The user makes the second device the default: its virtual sink takes its place, and on
    // detach the user's choice comes back.
    server.run("pw-metadata 0 default.configured.audio.sink '{\"name\":\"test-second\"}' Spa:String:JSON");
    // The configured value is the one the user just wrote, so seeing the virtual sink's name there
    // shows that the choice itself was replaced, and the last check shows that it was remembered.
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.configured.audio.sink") == "ostrel_pro.test-second"; }, kSettleTimeout));
    backend->detach("test-second");
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.configured.audio.sink") == "test-second"; }, kSettleTimeout));
}

TEST_F(PipeWireBackendTest, ClosingTheBackendGivesTheDefaultBack) {
    {
        // The inner scope ends the backend without a detach, so giving the default back is left to
        // its destruction.
        GainProcessor processor(1.0f);
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        backend->attach("test-speakers", &processor);
        ASSERT_TRUE(running(*backend, "test-speakers"));
        // Without this wait the checks after the scope could pass although the default had never
        // been claimed.
        ASSERT_TRUE(waitUntil([&] { return server.metadataValue("default.configured.audio.sink") == "ostrel_pro.test-speakers"; }, kSettleTimeout));
    }
    // Checked at once, so the configured value must be restored before the destructor returns;
    // only the resulting default sink may follow later.
    EXPECT_EQ(server.metadataValue("default.configured.audio.sink"), "");
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "test-speakers"; }, kSettleTimeout));
}

// A rate change of the graph renegotiates the streams; the processor is prepared at the new rate and
// the sink keeps processing there (not only for a moment), at every rate it is given; with and without
// a virtual sink.
TEST_F(PipeWireBackendTest, FollowsTheGraphsQuantumAndRate) {
    // One processor per sink keeps the counts of the two attachments apart.
    GainProcessor withVirtual(1.0f), ownStreamsOnly(1.0f);
    auto backend = makeBackend();
    ASSERT_TRUE(backend);
    backend->attach("test-speakers", &withVirtual);
    backend->attach("test-second", &ownStreamsOnly, false);
    ASSERT_TRUE(running(*backend, "test-speakers"));
    ASSERT_TRUE(running(*backend, "test-second"));

    server.run("pw-metadata -n settings 0 clock.force-quantum 512");
    EXPECT_TRUE(waitUntil([&] { return backend->stats("test-speakers").quantum == 512; }, kSettleTimeout));

    // Keeps running: cycles go on for longer than the backend's own timer takes to come round.
    const auto keepsProcessingAt = [&](const std::string& sink, GainProcessor& processor, std::uint32_t rate) {
        // First waits for the change to arrive; only then does the measured stretch begin, so the
        // time taken to renegotiate is not held against it.
        if (!waitUntil([&] { return processor.rate_.load() == rate && backend->stats(sink).running; }, kSettleTimeout))
            return false;
        const std::uint64_t before = processor.processed_.load();
        std::this_thread::sleep_for(600ms);
        const pipewire::SinkStats st = backend->stats(sink);
        // A quarter of a second's frames must arrive during the 600 ms sleep. At 96000 Hz that is
        // 24000 of about 57600 frames, which leaves room for a slow machine but fails a stream
        // that stalls soon after the change.
        return st.running && st.sampleRate == rate && processor.rate_.load() == rate &&
               processor.processed_.load() >= before + rate / 4;
    };
    // The second step starts from 96000, not from the original rate, so the streams are changed
    // once upwards and once downwards.
    for (const std::uint32_t rate : {96000u, 44100u}) {
        const int preparesBefore = withVirtual.prepares_.load();
        server.run("pw-metadata -n settings 0 clock.force-rate " + std::to_string(rate));
        EXPECT_TRUE(keepsProcessingAt("test-speakers", withVirtual, rate))
            << "rate " << withVirtual.rate_.load() << ", running " << backend->stats("test-speakers").running;
        EXPECT_TRUE(keepsProcessingAt("test-second", ownStreamsOnly, rate))
            << "rate " << ownStreamsOnly.rate_.load() << ", running " << backend->stats("test-second").running;
        // Only an increase is required, as one rate change may prepare the processor more than
        // once.
        EXPECT_GT(withVirtual.prepares_.load(), preparesBefore);
    }
    // The maximum is a bound for the buffers and does not shrink with the quantum, which was
    // forced to 512 above.
    EXPECT_EQ(withVirtual.maxFrames_.load(), 8192u);
    // A change of rate or quantum must not be reported as a stop. The counts cannot be negative,
    // so a sum of zero means neither processor was stopped.
    EXPECT_EQ(withVirtual.stops_.load() + ownStreamsOnly.stops_.load(), 0);
}

TEST_F(PipeWireBackendTest, SurvivesTheServerStoppingAndStartingAgain) {
    GainProcessor processor(0.5f);
    auto backend = makeBackend();
    ASSERT_TRUE(backend);
    backend->attach("test-speakers", &processor);
    ASSERT_TRUE(running(*backend, "test-speakers"));

    server.stop();
    EXPECT_TRUE(waitUntil([&] { return !backend->connected(); }, kSettleTimeout));
    // The loss of the sink and the stop of the processor are read without a further wait: both
    // must have happened by the time connected() turns false.
    EXPECT_FALSE(log.has("test-speakers"));
    EXPECT_EQ(processor.stops_.load(), 1);

    ASSERT_TRUE(server.start()) << server.logs();
    EXPECT_TRUE(waitUntil([&] { return backend->connected() && log.has("test-speakers"); }, kSettleTimeout));
    // attach is not called again, so the backend itself must have kept the attachment and the
    // processor through the outage.
    ASSERT_TRUE(running(*backend, "test-speakers"));
    EXPECT_TRUE(waitUntil([&] { return server.metadataValue("default.audio.sink") == "ostrel_pro.test-speakers"; }, kSettleTimeout));

    const std::vector<float> material = paddedSignal(0.5);
    const Alignment a = play(material);
    EXPECT_NEAR(a.gain, 0.5, 0.005);
    EXPECT_GT(a.matched, 0.9);
}

TEST(PipeWireBackendWithoutServer, KeepsTryingAndReportsNoSinks) {
    PrivatePipeWire server;  // never started: nothing listens in its folder
    EventLog log;
    Backend::Options options;
    options.reconnectMilliseconds = 50;
    auto backend = Backend::create(log.events(), options);
    ASSERT_NE(backend, nullptr);
    // Long enough for several attempts at an interval of 50 ms, so the checks cover the retrying
    // and not only the first failure.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(backend->connected());
    EXPECT_TRUE(backend->sinks().empty());
    // With no server to answer, sync has to give up and return false instead of blocking.
    EXPECT_FALSE(backend->sync(100));
    GainProcessor processor(1.0f);
    backend->attach("test-speakers", &processor);
    EXPECT_FALSE(backend->stats("test-speakers").running);
    backend->detach("test-speakers");
    // Attaching to a sink that is not there is accepted, but the processor is left untouched until
    // there is something to play to.
    EXPECT_EQ(processor.prepares_.load(), 0);
}

}  // namespace
}  // namespace ostrel::pwtest
