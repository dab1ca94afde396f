// Buffer processing through the loaded library: silent and empty buffers, copies between buffers,
// the configuration refresh, telemetry, the system-effect switch and the floating-point mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "apo/apo.h"
#include "tests/apo/apo_host.h"

namespace ostrel::apo_test {
namespace {

constexpr std::uint32_t kFrames = 480;

// A machine with its own block and one processing object locked for 2 channels at 48000 Hz.
struct Rig {
    explicit Rig(float rate = 48000) {
        machine = std::make_unique<TestMachine>();
        machine->createBlock();
        apo = createApo();
        lockResult = lockFloat(apo.config.get(), 2, rate);
    }
    void requestTelemetry(bool on) { setTelemetryRequested(machine->block(), on); }
    std::vector<float> process(const std::vector<float>& in) {
        std::vector<float> out = in;
        processBuffer(apo.rt.get(), out.data(), out.data(), static_cast<std::uint32_t>(in.size() / 2));
        return out;
    }
    TelemetrySnapshot telemetry() {
        TelemetrySnapshot t;
        EXPECT_TRUE(readTelemetry(machine->block(), 4, t));
        return t;
    }

    std::unique_ptr<TestMachine> machine;
    Apo apo;
    HRESULT lockResult = E_FAIL;
};

MasteringConfig withOutputGain(float db) {
    MasteringConfig c = firstPresetConfig();
    c.output.outputGainDb = db;
    return c;
}

float dbToGain(float db) { return std::pow(10.0f, db * 0.05f); }

TEST(ProcessTest, BuffersThatAreNotProcessed) {
    Rig rig;
    ASSERT_EQ(rig.lockResult, S_OK);
    rig.requestTelemetry(true);
    const std::uint64_t seq = rig.machine->telemetrySeq();

    struct Case {
        const char* name;
        std::uint32_t frames;
        std::int32_t flags;
    };
    const Case cases[] = {{"silent", kFrames, BUFFER_SILENT}, {"empty", 0, BUFFER_VALID}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> in(kFrames * 2, 0.25f), out(kFrames * 2, 7.0f);
        APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(in.data()), c.frames, c.flags, 0};
        APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(out.data()), 99, BUFFER_INVALID, 0};
        APO_CONNECTION_PROPERTY* ins[] = {&input};
        APO_CONNECTION_PROPERTY* outs[] = {&output};
        rig.apo.rt->APOProcess(1, ins, 1, outs);
        EXPECT_EQ(output.u32ValidFrameCount, c.frames);
        EXPECT_EQ(output.u32BufferFlags, c.flags);
        EXPECT_EQ(out, std::vector<float>(kFrames * 2, 7.0f)) << "the output buffer stays untouched";
    }
    EXPECT_EQ(rig.machine->telemetrySeq(), seq) << "the engine did not run";

    // Calls the object must ignore: no connections, or not locked.
    std::vector<float> buffer(kFrames * 2, 0.25f);
    APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(buffer.data()), 99, BUFFER_INVALID, 0};
    APO_CONNECTION_PROPERTY* outs[] = {&output};
    APO_CONNECTION_PROPERTY* ins[] = {&output};
    rig.apo.rt->APOProcess(0, ins, 1, outs);
    rig.apo.rt->APOProcess(1, nullptr, 1, outs);
    APO_CONNECTION_PROPERTY* noInput[] = {nullptr};
    rig.apo.rt->APOProcess(1, noInput, 1, outs);
    ASSERT_EQ(rig.apo.config->UnlockForProcess(), S_OK);
    rig.apo.rt->APOProcess(1, ins, 1, outs);
    EXPECT_EQ(output.u32ValidFrameCount, 99u);
    EXPECT_EQ(buffer, std::vector<float>(kFrames * 2, 0.25f));
    EXPECT_EQ(rig.machine->telemetrySeq(), seq);
}

TEST(ProcessTest, SeparateBuffersAreCopiedAndProcessed) {
    TestMachine machine;
    Apo apo = createApo();
    ASSERT_EQ(lockFloat(apo.config.get(), 6, 48000), S_OK) << "no block: processes with the first preset";
    std::vector<float> in = sine(kFrames, 6, 997, 0.5);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += static_cast<float>(i % 6) * 0.01f;  // tell channels apart
    const std::vector<float> original = in;
    std::vector<float> out(in.size(), -3.0f);
    for (int i = 0; i < 3; ++i) processBuffer(apo.rt.get(), in.data(), out.data(), kFrames);
    EXPECT_EQ(in, original) << "the input stays as it was";
    double difference = 0;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        for (std::uint32_t ch = 0; ch < 6; ++ch) {
            const std::size_t i = f * 6 + ch;
            if (ch < 2) {
                difference += std::fabs(out[i] - in[i]);
            } else {
                ASSERT_EQ(out[i], in[i]) << "channel " << ch << " is copied, not processed";
            }
        }
    }
    EXPECT_GT(difference, 1.0) << "channels 0 and 1 went through the chain";
}

// A block of another version is refused: the object runs with its own preset and never rewrites
// what it found.
TEST(ProcessTest, InvalidBlockIsLeftAlone) {
    TestMachine machine;
    std::vector<char> foreign(1088, '\x5A');
    {
        std::ofstream(machine.productFolder() / "ostrel_shared.dat", std::ios::binary).write(foreign.data(), 1088);
    }
    Apo apo = createApo();
    ASSERT_EQ(lockFloat(apo.config.get(), 2, 48000), S_OK);
    std::vector<float> buffer = sine(kFrames, 2, 440, 0.5);
    const std::vector<float> in = buffer;
    processBuffer(apo.rt.get(), buffer.data(), buffer.data(), kFrames);
    EXPECT_NE(buffer, in) << "processed with the first preset";
    std::ifstream file(machine.productFolder() / "ostrel_shared.dat", std::ios::binary);
    std::vector<char> after((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, foreign);
}

TEST(ProcessTest, TelemetryOnlyWhileRequested) {
    Rig rig(44100.75f);
    ASSERT_EQ(rig.lockResult, S_OK);
    const std::uint64_t seq = rig.machine->telemetrySeq();
    for (int i = 0; i < 3; ++i) rig.process(sine(kFrames, 2, 440, 0.5, i * kFrames, 44100));
    EXPECT_EQ(rig.machine->telemetrySeq(), seq);

    rig.requestTelemetry(true);
    for (int i = 0; i < 5; ++i) {
        rig.process(sine(kFrames, 2, 440, 0.5, (3 + i) * kFrames, 44100));
        EXPECT_EQ(rig.machine->telemetrySeq(), seq + 2 * (i + 1));
    }
    const TelemetrySnapshot t = rig.telemetry();
    EXPECT_EQ(t.apoActive, 1);
    EXPECT_EQ(t.sampleRate, 44100) << "the rate truncated toward zero";
    EXPECT_EQ(t.activeChannels, 2u);
    EXPECT_NEAR(t.inputPeakLeft, 0.5f, 0.01f);
    EXPECT_NEAR(t.inputPeakRight, 0.5f, 0.01f);
    EXPECT_GT(t.outputPeakLeft, 0.05f);
    EXPECT_EQ(t.spectrumValid, 1) << "the analyzer ran while telemetry was requested";
    float loudest = -96;
    for (float v : t.spectrumInDb) loudest = std::max(loudest, v);
    EXPECT_GT(loudest, -60.0f) << "two analyses have raised the bands well above the floor";

    rig.requestTelemetry(false);
    rig.process(sine(kFrames, 2, 440, 0.5));
    EXPECT_EQ(rig.machine->telemetrySeq(), seq + 10);
}

// Two objects, each with a block of its own, fed the same audio: identical while their
// configurations agree, and from the first sample of the next buffer in the ratio of the output
// gains once one block's configuration changes (the first 256-frame block of a buffer is compared:
// the automatic gains of later blocks follow the output level).
TEST(ProcessTest, NewConfigurationOnTheNextBufferAndHalfWrittenOnesSkipped) {
    Rig reference;
    Rig subject;
    ASSERT_EQ(reference.lockResult, S_OK);
    ASSERT_EQ(subject.lockResult, S_OK);
    auto both = [&](int buffer) {
        const std::vector<float> in = sine(kFrames, 2, 220, 0.4, static_cast<std::uint64_t>(buffer) * kFrames);
        return std::make_pair(reference.process(in), subject.process(in));
    };
    auto [r1, s1] = both(0);
    ASSERT_EQ(r1, s1);

    // A write in progress: the counter is odd while the new record is being copied in.
    const float baseGain = firstPresetConfig().output.outputGainDb;
    const SharedConfigRecord next = toSharedRecord(withOutputGain(baseGain - 12));
    SharedStateBlock* block = subject.machine->block().view;
    std::atomic_ref<std::uint64_t> configSeq(block->configSeq);
    const std::uint64_t before = configSeq.load();
    configSeq.store(before + 1);
    std::memcpy(&block->config, &next, sizeof next);
    auto [r2, s2] = both(1);
    EXPECT_EQ(r2, s2) << "a half-written configuration is not used";

    configSeq.store(before + 2);
    auto [r3, s3] = both(2);
    const float ratio = dbToGain(baseGain - 12) / dbToGain(baseGain);
    int compared = 0;
    for (std::size_t i = 0; i < 256 * 2; ++i) {
        if (std::fabs(r3[i]) < 1e-3f) continue;
        ASSERT_NEAR(s3[i] / r3[i], ratio, 1e-4f) << "sample " << i;
        ++compared;
    }
    EXPECT_GT(compared, 400);
}

TEST(ProcessTest, EffectOffPassesAudioThrough) {
    Rig rig;
    ASSERT_EQ(rig.lockResult, S_OK);
    rig.requestTelemetry(true);
    ASSERT_EQ(rig.apo.effects->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_OFF), S_OK);
    const std::uint64_t seq = rig.machine->telemetrySeq();
    const std::vector<float> in = sine(kFrames, 2, 1000, 0.7);
    EXPECT_EQ(rig.process(in), in);
    std::vector<float> out(in.size());
    processBuffer(rig.apo.rt.get(), const_cast<float*>(in.data()), out.data(), kFrames);
    EXPECT_EQ(out, in);
    EXPECT_EQ(rig.machine->telemetrySeq(), seq) << "no telemetry while the effect is off";

    ASSERT_EQ(rig.apo.effects->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_ON), S_OK);
    EXPECT_NE(rig.process(in), in);
    EXPECT_EQ(rig.machine->telemetrySeq(), seq + 2);
}

// A configuration that arrives while the effect is off is applied with bypass on; switching the
// effect on again must bring the processing back, not leave the chain bypassed until the studio
// happens to change something.
TEST(ProcessTest, EffectOnAgainAfterAConfigurationArrivedWhileOff) {
    Rig rig;
    ASSERT_EQ(rig.lockResult, S_OK);
    IAudioSystemEffects3* fx = rig.apo.effects.get();
    ASSERT_EQ(fx->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_OFF), S_OK);
    rig.machine->publish(withOutputGain(-12));
    std::uint64_t frame = 0;
    auto next = [&] {
        const std::vector<float> in = sine(kFrames, 2, 300, 0.5, frame);
        frame += kFrames;
        return std::make_pair(in, rig.process(in));
    };
    auto [in0, out0] = next();
    EXPECT_EQ(out0, in0);

    ASSERT_EQ(fx->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_ON), S_OK);
    // One second: far longer than the bypass crossfade, so a forced bypass would have reached the
    // dry signal exactly by now.
    for (int i = 0; i < 100; ++i) next();
    auto [in1, out1] = next();
    double difference = 0;
    for (std::size_t i = 0; i < in1.size(); ++i) difference += std::fabs(out1[i] - in1[i]);
    EXPECT_GT(difference, 10.0) << "the chain processes again";
}

// Denormal input must not reach the chain as such (it runs with flush-to-zero and
// denormals-are-zero), and the caller's floating-point mode is the same afterwards.
TEST(ProcessTest, FlushToZeroInsideAndTheCallersModeAfterwards) {
    Rig rig;
    ASSERT_EQ(rig.lockResult, S_OK);
    rig.requestTelemetry(true);
    volatile float tiny = 1e-30f;
    volatile float scale = 1e-10f;
    ASSERT_NE(tiny * scale, 0.0f) << "this test expects the default mode (subnormals kept)";

    const std::vector<float> in(kFrames * 2, 1e-40f);
    rig.process(in);
    const TelemetrySnapshot t = rig.telemetry();
    EXPECT_EQ(t.inputPeakLeft, 0.0f) << "a subnormal sample is read as zero";
    EXPECT_EQ(t.inputPeakRight, 0.0f);
    EXPECT_NE(tiny * scale, 0.0f) << "the caller's mode is restored";
}

}  // namespace
}  // namespace ostrel::apo_test
