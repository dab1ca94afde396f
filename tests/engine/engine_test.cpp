#include "engine/engine.h"
#include "engine/simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tests/engine/engine_test_support.h"

namespace ostrel {
namespace {

using testing::Noise;
using testing::prepareEngine;
using testing::stereoSignal;

// The engine is large (analyzer rings inline); keep it off the test's stack.
std::unique_ptr<MasteringEngine> makeEngine(const MasteringConfig& config = firstPresetConfig()) {
    auto e = std::make_unique<MasteringEngine>();
    prepareEngine(*e, config);
    return e;
}

bool sameTelemetry(const EngineTelemetry& a, const EngineTelemetry& b) {
    return a.inputPeakLeft == b.inputPeakLeft && a.inputPeakRight == b.inputPeakRight &&
           a.outputPeakLeft == b.outputPeakLeft && a.outputPeakRight == b.outputPeakRight &&
           a.compressorGrDb == b.compressorGrDb && a.limiterGrDb == b.limiterGrDb &&
           a.smartHeadroomDb == b.smartHeadroomDb && a.smartMakeupDb == b.smartMakeupDb &&
           a.correlation == b.correlation && a.clipping == b.clipping && a.spectrumValid == b.spectrumValid &&
           a.spectrumInDb == b.spectrumInDb && a.spectrumOutDb == b.spectrumOutDb;
}

TEST(Engine, IdleTelemetryAfterConstructionAndReset) {
    auto e = std::make_unique<MasteringEngine>();
    EXPECT_EQ(e->telemetry().correlation, 1.0f);
    EXPECT_FALSE(e->analyzerEnabled);
    EXPECT_EQ(e->sampleRate(), 48000.0);
    EXPECT_EQ(e->bypassMix(), 1.0);
    e->prepare(44100);
    EXPECT_EQ(e->sampleRate(), 44100.0);
    e->prepare(1000);
    EXPECT_EQ(e->sampleRate(), 8000.0);
    e->prepare(std::nan(""));
    EXPECT_EQ(e->sampleRate(), 8000.0);
    e->prepare(48000);
    auto signal = stereoSignal(4800, 0.3f, 0.3f);
    e->analyzerEnabled = true;
    e->process(signal.data(), 4800, 2);
    EXPECT_TRUE(e->telemetry().spectrumValid);
    e->reset();
    const EngineTelemetry& t = e->telemetry();
    EXPECT_EQ(t.correlation, 1.0f);
    EXPECT_EQ(t.inputPeakLeft, 0.0f);
    EXPECT_EQ(t.outputPeakRight, 0.0f);
    EXPECT_EQ(t.smartHeadroomDb, 0.0f);
    EXPECT_FALSE(t.spectrumValid);
    EXPECT_FALSE(t.clipping);
    for (float v : t.spectrumInDb) EXPECT_EQ(v, -96.0f);
    for (float v : t.spectrumOutDb) EXPECT_EQ(v, -96.0f);
}

TEST(Engine, IgnoresNullAndEmptyBuffers) {
    auto e = makeEngine();
    float one[2] = {0.5f, 0.5f};
    e->process(nullptr, 10, 2);
    e->process(one, 0, 2);
    e->process(one, 1, 0);
    EXPECT_EQ(one[0], 0.5f);
    EXPECT_EQ(e->telemetry().correlation, 1.0f);
}

TEST(Engine, BufferIsCutIntoBlocksOf256) {
    auto whole = makeEngine();
    auto pieces = makeEngine();
    auto a = stereoSignal(1000, 0.05f, 0.2f);
    a[2 * 100] = 0.9f;    // block 1
    a[2 * 900 + 1] = -0.7f;  // last block (frames 768..999)
    auto b = a;
    whole->process(a.data(), 1000, 2);
    std::size_t offset = 0;
    for (std::size_t n : {256, 256, 256, 232}) {
        pieces->process(b.data() + 2 * offset, n, 2);
        offset += n;
    }
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    EXPECT_TRUE(sameTelemetry(whole->telemetry(), pieces->telemetry()));
    // The telemetry describes frames 768..999 only.
    float peakL = 0, peakR = 0;
    auto input = stereoSignal(1000, 0.05f, 0.2f);
    input[2 * 900 + 1] = -0.7f;
    for (std::size_t i = 768; i < 1000; ++i) {
        peakL = std::max(peakL, std::fabs(input[2 * i]));
        peakR = std::max(peakR, std::fabs(input[2 * i + 1]));
    }
    EXPECT_EQ(whole->telemetry().inputPeakLeft, peakL);
    EXPECT_EQ(whole->telemetry().inputPeakRight, 0.7f);
    EXPECT_EQ(peakR, 0.7f);
}

TEST(Engine, SixChannelsProcessOnlyTheFirstTwo) {
    constexpr std::size_t frames = 700;
    auto six = makeEngine();
    auto two = makeEngine();
    auto stereo = stereoSignal(frames, 0.2f, 0.3f);
    std::vector<float> buffer(frames * 6);
    Noise n(99);
    for (std::size_t i = 0; i < frames; ++i) {
        buffer[6 * i] = stereo[2 * i];
        buffer[6 * i + 1] = stereo[2 * i + 1];
        for (int c = 2; c < 6; ++c) buffer[6 * i + c] = n.next() * 4.0f;  // loud: must not reach the meters
    }
    buffer[6 * 5 + 3] = std::nanf("");
    const auto original = buffer;
    six->process(buffer.data(), frames, 6);
    two->process(stereo.data(), frames, 2);
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(buffer[6 * i], stereo[2 * i]);
        ASSERT_EQ(buffer[6 * i + 1], stereo[2 * i + 1]);
        ASSERT_EQ(0, std::memcmp(&buffer[6 * i + 2], &original[6 * i + 2], 4 * sizeof(float)));
    }
    EXPECT_TRUE(sameTelemetry(six->telemetry(), two->telemetry()));
}

TEST(Engine, MonoBufferFeedsBothSidesAndWritesTheAverage) {
    constexpr std::size_t frames = 2000;
    auto mono = makeEngine();
    auto stereo = makeEngine();
    std::vector<float> m(frames);
    std::vector<float> s(frames * 2);
    Noise n(5);
    for (std::size_t i = 0; i < frames; ++i) m[i] = s[2 * i] = s[2 * i + 1] = 0.6f * n.next();
    mono->process(m.data(), frames, 1);
    stereo->process(s.data(), frames, 2);
    for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(m[i], (s[2 * i] + s[2 * i + 1]) * 0.5f);
    EXPECT_TRUE(sameTelemetry(mono->telemetry(), stereo->telemetry()));
}

TEST(Engine, NonFiniteSamplesEnterAndLeaveAsZero) {
    auto e = makeEngine();
    auto v = stereoSignal(512, 0.1f, 0.1f);
    v[2 * 300] = std::nanf("");
    v[2 * 301 + 1] = INFINITY;
    v[2 * 302] = -INFINITY;
    e->process(v.data(), 512, 2);
    for (float x : v) ASSERT_TRUE(std::isfinite(x));
    EXPECT_LT(e->telemetry().inputPeakLeft, 0.21f);
    EXPECT_LT(e->telemetry().inputPeakRight, 0.21f);

    // Fully bypassed: a NaN leaves as 0, everything else exactly as it came.
    MasteringConfig c = firstPresetConfig();
    c.output.bypass = true;
    auto b = makeEngine(c);
    b->reset();  // start fully bypassed, without the crossfade
    auto w = stereoSignal(512, 0.1f, 0.1f);
    w[10] = std::nanf("");
    const auto in = w;
    b->process(w.data(), 512, 2);
    EXPECT_EQ(w[10], 0.0f);
    for (std::size_t i = 0; i < w.size(); ++i)
        if (i != 10) {
            ASSERT_EQ(w[i], in[i]);
        }
}

TEST(Engine, SilentBlockReportsZeroCorrelationAndPeaks) {
    auto e = makeEngine();
    std::vector<float> z(256 * 2, 0.0f);
    e->process(z.data(), 256, 2);
    const EngineTelemetry& t = e->telemetry();
    EXPECT_EQ(t.correlation, 0.0f);
    EXPECT_EQ(t.outputPeakLeft, 0.0f);
    EXPECT_EQ(t.inputPeakRight, 0.0f);
    EXPECT_FALSE(t.clipping);
}

TEST(Engine, CorrelationOfInPhaseAndOppositeSignals) {
    MasteringConfig c = firstPresetConfig();
    c.output.bypass = true;  // measure the meters on untouched audio
    auto e = makeEngine(c);
    e->reset();
    std::vector<float> v(512 * 2);
    Noise n(3);
    for (std::size_t i = 0; i < 512; ++i) v[2 * i] = v[2 * i + 1] = 0.5f * n.next();
    e->process(v.data(), 512, 2);
    EXPECT_FLOAT_EQ(e->telemetry().correlation, 1.0f);
    for (std::size_t i = 0; i < 512; ++i) v[2 * i + 1] = -v[2 * i];
    e->process(v.data(), 512, 2);
    EXPECT_FLOAT_EQ(e->telemetry().correlation, -1.0f);
    for (std::size_t i = 0; i < 512; ++i) v[2 * i] = v[2 * i + 1] = 1.0f;
    e->process(v.data(), 512, 2);
    EXPECT_TRUE(e->telemetry().clipping);
}

// The correlation is formed from the output of the buffer's last block, summed in frame order, as
// the earlier engine did in a pass of its own after the mix. Buffers of 1..300 frames (full and
// short groups of four, one and two blocks), a bypass fade-out (only a prefix of a block runs the
// chain) and non-finite input, on every instruction set.
TEST(Engine, CorrelationIsTheFrameOrderSumOfTheLastBlocksOutput) {
    const auto reference = [](const std::vector<float>& out, std::size_t frames) {
        double ll = 0.0, lr = 0.0, rr = 0.0;
        for (std::size_t i = (frames - 1) / 256 * 256; i < frames; ++i) {
            const double l = out[2 * i], r = out[2 * i + 1];
            ll += l * l;
            lr += l * r;
            rr += r * r;
        }
        return static_cast<float>(clampFinite(lr / std::sqrt(std::max(ll * rr, 1e-18)), -1.0, 1.0));
    };
    for (const simd::Isa isa : testing::availableIsas()) {
        const simd::ScopedIsa path(isa);
        for (const bool fadeOut : {false, true}) {
            MasteringConfig c = firstPresetConfig();
            auto e = makeEngine(c);
            if (fadeOut) {
                auto warm = stereoSignal(48000, 0.3f, 0.3f, 21);
                e->process(warm.data(), 48000, 2);
                c.output.bypass = true;
                e->applyConfig(c);
            }
            std::uint32_t seed = 30;
            bool partial = false;
            for (std::size_t frames = 1; frames <= 300; ++frames) {
                std::vector<float> v = stereoSignal(frames, 0.4f, 0.3f, ++seed);
                if (frames % 7 == 0) v[frames] = std::numeric_limits<float>::quiet_NaN();
                if (frames % 11 == 0) v[2 * frames - 1] = -std::numeric_limits<float>::infinity();
                const double before = e->bypassMix();
                e->process(v.data(), frames, 2);
                partial |= before > 1e-5 && e->bypassMix() <= 1e-5;
                ASSERT_EQ(e->telemetry().correlation, reference(v, frames))
                    << testing::isaName(isa) << ", " << frames << " frames" << (fadeOut ? ", fading out" : "");
            }
            if (fadeOut) {
                EXPECT_TRUE(partial) << "the fade ended inside a buffer";
            }
        }
    }
}

// The analyzer is fed the mono mix of the guarded input (dry) and of the output (processed; the
// dry mix where the chain did not run), block by block, as the earlier engine formed them in a pass
// of their own: a second analyzer fed those mixes from the buffers reads the same spectra. Buffers of
// 1..300 frames while running, while fading out (the prefix that runs the chain found by the same
// weight recurrence) and bypassed, with non-finite input, on every instruction set.
TEST(Engine, AnalyzerIsFedTheMonoMixesOfInputAndOutput) {
    const double fade = 1.0 - std::exp(-(1.0 / 0.045) / 48000.0);
    for (const simd::Isa isa : testing::availableIsas()) {
        const simd::ScopedIsa path(isa);
        MasteringConfig c = firstPresetConfig();
        auto e = makeEngine(c);
        e->analyzerEnabled = true;
        auto analyzer = std::make_unique<SpectrumAnalyzer>();
        analyzer->prepare(48000.0);
        std::uint32_t seed = 50;
        std::size_t analyses = 0;
        for (int pass = 0; pass < 3; ++pass) {
            if (pass == 1) {
                c.output.bypass = true;
                e->applyConfig(c);
            }
            for (std::size_t frames = 1; frames <= 300; ++frames) {
                std::vector<float> v = stereoSignal(frames, 0.4f, 0.3f, ++seed);
                if (frames % 5 == 0) v[frames] = std::numeric_limits<float>::quiet_NaN();
                if (frames % 9 == 0) v[2 * frames - 1] = std::numeric_limits<float>::infinity();
                const std::vector<float> in = v;
                double weight = e->bypassMix();
                const double target = c.output.bypass ? 0.0 : 1.0;
                e->process(v.data(), frames, 2);
                bool analysed = false;
                for (std::size_t at = 0; at < frames; at += 256) {
                    const std::size_t n = std::min<std::size_t>(256, frames - at);
                    std::vector<float> dry(n), wet(n);
                    bool runs = true;
                    for (std::size_t i = 0; i < n; ++i) {
                        const std::size_t f = at + i;
                        if (weight != target) weight += (target - weight) * fade;
                        runs = runs && (weight > 1e-5 || target != 0.0);
                        const float l = std::isfinite(in[2 * f]) ? in[2 * f] : 0.0f;
                        const float r = std::isfinite(in[2 * f + 1]) ? in[2 * f + 1] : 0.0f;
                        dry[i] = static_cast<float>((static_cast<double>(l) + static_cast<double>(r)) * 0.5);
                        wet[i] = runs ? (v[2 * f] + v[2 * f + 1]) * 0.5f : dry[i];
                    }
                    analysed |= analyzer->push(dry.data(), wet.data(), n);
                }
                ASSERT_EQ(e->bypassMix(), weight) << frames;
                if (!analysed) continue;
                ++analyses;
                ASSERT_EQ(e->telemetry().spectrumInDb, analyzer->inputBands())
                    << testing::isaName(isa) << ", pass " << pass << ", " << frames << " frames";
                ASSERT_EQ(e->telemetry().spectrumOutDb, analyzer->outputBands())
                    << testing::isaName(isa) << ", pass " << pass << ", " << frames << " frames";
            }
        }
        EXPECT_GT(analyses, 100u);
        EXPECT_LE(e->bypassMix(), 1e-5);  // the last pass ran bypassed
    }
}

TEST(Engine, BypassCrossfadesWithA45msTimeConstantAndFreezes) {
    MasteringConfig c = firstPresetConfig();
    auto e = makeEngine(c);
    auto warm = stereoSignal(48000, 0.3f, 0.3f, 11);
    e->process(warm.data(), 48000, 2);
    ASSERT_NE(e->telemetry().smartMakeupDb, 0.0f);

    c.output.bypass = true;
    e->applyConfig(c);
    EXPECT_EQ(e->bypassMix(), 1.0);  // nothing moves before the next sample
    auto fade = stereoSignal(2160, 0.3f, 0.3f, 12);  // 45 ms
    e->process(fade.data(), 2160, 2);
    EXPECT_NEAR(e->bypassMix(), std::exp(-1.0), 1e-3);

    // Half a second more and the chain has stopped: output equals input bit for bit.
    auto rest = stereoSignal(24000, 0.3f, 0.3f, 13);
    e->process(rest.data(), 24000, 2);
    const float makeup = e->telemetry().smartMakeupDb;
    const float headroom = e->telemetry().smartHeadroomDb;
    EXPECT_LE(e->bypassMix(), 1e-5);
    auto dry = stereoSignal(4800, 0.5f, 0.2f, 14);
    auto out = dry;
    e->process(out.data(), 4800, 2);
    EXPECT_EQ(out, dry);
    EXPECT_EQ(e->telemetry().smartMakeupDb, makeup);
    EXPECT_EQ(e->telemetry().smartHeadroomDb, headroom);
    float peak = 0;
    for (std::size_t i = 4544 * 2; i < dry.size(); i += 2) peak = std::max(peak, std::fabs(dry[i]));
    EXPECT_EQ(e->telemetry().inputPeakLeft, peak);  // meters keep updating
    EXPECT_EQ(e->telemetry().outputPeakLeft, peak);

    // Clearing the flag resumes the chain at once and fades back in.
    c.output.bypass = false;
    e->applyConfig(c);
    auto back = stereoSignal(2160, 0.3f, 0.3f, 15);
    const auto backIn = back;
    e->process(back.data(), 2160, 2);
    EXPECT_NEAR(e->bypassMix(), 1.0 - std::exp(-1.0), 1e-3);
    EXPECT_NE(back, backIn);
}

TEST(Engine, BypassAfterResetHasNoFade) {
    MasteringConfig c = firstPresetConfig();
    auto e = makeEngine(c);
    c.output.bypass = true;
    e->applyConfig(c);
    e->reset();
    EXPECT_EQ(e->bypassMix(), 0.0);
    auto v = stereoSignal(256, 0.4f, 0.1f);
    const auto in = v;
    e->process(v.data(), 256, 2);
    EXPECT_EQ(v, in);
}

// Disabling everything but the fixed DC high-pass and the (disabled) limiter leaves input and output
// gains as the only level changes; both apply from the next sample and stay in their ranges.
TEST(Engine, InputAndOutputGainsAreBoundedAndImmediate) {
    MasteringConfig c = firstPresetConfig();
    c.eqEnabled = false;
    c.compressor.enabled = false;
    c.color.enabled = false;
    c.width.enabled = false;
    c.output.limiterEnabled = false;
    struct Case {
        float inDb, outDb;
        double wantGain;
    };
    const Case cases[] = {
        {0, -6, dbToGainF(-6)},
        {0, 40, dbToGainF(18)},             // output gain at most +18 dB
        {-30, 0, dbToGainF(-24)},           // input gain at least -24 dB
        {std::nanf(""), 0, dbToGainF(-24)}, // NaN takes the lower bound
        {0, std::nanf(""), dbToGainF(-24)},
    };
    for (const Case& k : cases) {
        c.output.inputGainDb = k.inDb;
        c.output.outputGainDb = k.outDb;
        auto e = makeEngine(firstPresetConfig());
        e->applyConfig(c);
        // A step at the first sample leaves the DC high-pass scaled by its b0.
        BiquadCoeffs dc;
        designBiquad(dc, BiquadType::HighPass, 48000, 18, 0.707, 0);
        float v[2] = {0.01f, 0.01f};
        e->process(v, 1, 2);
        const double want = 0.01 * k.wantGain * dc.b0;
        EXPECT_NEAR(v[0], want, want * 1e-6) << k.inDb << " " << k.outDb;
    }

    // With the limiter on, the output never exceeds ceiling × output gain.
    c = firstPresetConfig();
    c.output.outputGainDb = -3;
    c.output.limiterCeilingDb = -2;
    auto e = makeEngine(c);
    auto loud = stereoSignal(48000, 1.5f, 1.0f, 21);
    e->process(loud.data(), 48000, 2);
    const float bound = dbToGainF(-2) * dbToGainF(-3) * (1 + 1e-6f);
    for (float x : loud) ASSERT_LE(std::fabs(x), bound);
}

TEST(Engine, EqBandCountAndEnableSelectWhatRuns) {
    MasteringConfig c = firstPresetConfig();
    c.compressor.enabled = false;
    c.color.enabled = false;
    c.width.enabled = false;
    c.output.limiterEnabled = false;
    c.bandCount = 3;
    for (std::size_t i = 0; i < kMaxEqBands; ++i) {
        c.bands[i] = EqBand{};
        c.bands[i].type = EqBandType::Bell;
        c.bands[i].frequency = 500.0f + 100.0f * static_cast<float>(i);
        c.bands[i].gainDb = 0.0f;
    }
    c.bands[5].gainDb = 12.0f;  // beyond bandCount: never runs
    auto withBand = makeEngine(c);
    c.bands[5].gainDb = 0.0f;
    auto without = makeEngine(c);
    auto a = stereoSignal(4096, 0.2f, 0.2f);
    auto b = a;
    withBand->process(a.data(), 4096, 2);
    without->process(b.data(), 4096, 2);
    EXPECT_EQ(a, b);

    // eqEnabled false skips configured bands.
    c.bands[1].gainDb = 12.0f;
    c.eqEnabled = false;
    auto off = makeEngine(c);
    c.bands[1].gainDb = 0.0f;
    auto flat = makeEngine(c);
    a = stereoSignal(4096, 0.2f, 0.2f);
    b = a;
    off->process(a.data(), 4096, 2);
    flat->process(b.data(), 4096, 2);
    EXPECT_EQ(a, b);
}

TEST(Engine, AnalysesCompleteEvery1024PushedValues) {
    auto e = makeEngine();
    e->analyzerEnabled = true;
    auto signal = stereoSignal(480 * 10, 0.3f, 0.3f, 8);
    std::vector<int> callsWithNewSpectrum;
    auto previous = e->telemetry().spectrumOutDb;
    bool wasValid = false;
    for (int call = 1; call <= 10; ++call) {
        e->process(signal.data() + (call - 1) * 480 * 2, 480, 2);
        const EngineTelemetry& t = e->telemetry();
        if (t.spectrumOutDb != previous || (t.spectrumValid && !wasValid)) callsWithNewSpectrum.push_back(call);
        previous = t.spectrumOutDb;
        wasValid = t.spectrumValid;
        EXPECT_EQ(t.spectrumValid, call >= 3);
    }
    EXPECT_EQ(callsWithNewSpectrum, (std::vector<int>{3, 5, 7, 9}));

    // Switching the analyzer off keeps the last spectra.
    e->analyzerEnabled = false;
    const auto kept = e->telemetry().spectrumInDb;
    e->process(signal.data(), 2400, 2);
    EXPECT_EQ(e->telemetry().spectrumInDb, kept);
    EXPECT_TRUE(e->telemetry().spectrumValid);
}

TEST(Engine, SilenceStaysExactSilenceThroughEveryPreset) {
    for (const PresetDefinition& p : builtinPresets()) {
        auto e = makeEngine(p.config);
        e->analyzerEnabled = true;
        std::vector<float> z(480 * 2);
        for (int call = 0; call < 200; ++call) {
            std::fill(z.begin(), z.end(), 0.0f);
            e->process(z.data(), 480, 2);
            for (float x : z) ASSERT_EQ(x, 0.0f) << p.id << " call " << call;
        }
        const EngineTelemetry& t = e->telemetry();
        EXPECT_EQ(t.outputPeakLeft, 0.0f) << p.id;
        EXPECT_EQ(t.outputPeakRight, 0.0f) << p.id;
        EXPECT_EQ(t.correlation, 0.0f) << p.id;
        for (float v : t.spectrumOutDb) EXPECT_EQ(v, -96.0f) << p.id;
    }
}

// Identical left and right channels stay identical through every preset when the stereo image
// stage (whose job is to create width from a mono source) is off: the colour stage's side voices
// see a zero side signal and must add nothing.
TEST(Engine, MonoSourceStaysMonoWithoutTheWidthStage) {
    for (const PresetDefinition& p : builtinPresets()) {
        MasteringConfig c = p.config;
        c.width.enabled = false;
        auto e = makeEngine(c);
        std::vector<float> v(48000 * 2);
        Noise n(17);
        for (std::size_t i = 0; i < 48000; ++i)
            v[2 * i] = v[2 * i + 1] = 0.5f * n.next() + 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
        e->process(v.data(), 48000, 2);
        for (std::size_t i = 0; i < 48000; ++i) ASSERT_EQ(v[2 * i], v[2 * i + 1]) << p.id << " frame " << i;
        EXPECT_FLOAT_EQ(e->telemetry().correlation, 1.0f);
    }
}

TEST(Engine, ApplyingTheSameConfigurationChangesNothing) {
    auto a = makeEngine();
    auto b = makeEngine();
    auto x = stereoSignal(9600, 0.3f, 0.2f);
    auto y = x;
    for (std::size_t off = 0; off < 9600; off += 480) {
        a->process(x.data() + 2 * off, 480, 2);
        b->applyConfig(firstPresetConfig());
        b->process(y.data() + 2 * off, 480, 2);
    }
    EXPECT_EQ(x, y);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// With every other stage off, the engine's output is the input through the DC high-pass and the
// designed EQ sections, run one section at a time with the plain section call: bit for bit, for
// several band layouts (from one section to the 65-section maximum) and block lengths.
TEST(Engine, FilterCascadeMatchesSectionBySectionReference) {
    struct Layout {
        std::uint64_t bands;
        std::uint8_t slope;
    };
    for (const simd::Isa isa : {simd::Isa::Avx2, simd::Isa::Baseline})
    for (const Layout layout : {Layout{0, 12}, Layout{1, 12}, Layout{3, 24}, Layout{8, 12}, Layout{9, 12}, Layout{16, 48}}) {
        MasteringConfig c = firstPresetConfig();
        c.compressor.enabled = false;
        c.color.enabled = false;
        c.width.enabled = false;
        c.output.limiterEnabled = false;
        c.output.outputGainDb = 0.0f;
        c.bandCount = layout.bands;
        for (std::size_t b = 0; b < kMaxEqBands; ++b) {
            EqBand& band = c.bands[b];
            band = EqBand{};
            band.type = static_cast<EqBandType>(b % 6);
            band.frequency = 40.0f * static_cast<float>(b + 1) * static_cast<float>(b + 1);
            band.gainDb = (b % 2 ? 3.0f : -2.5f);
            band.q = 0.5f + 0.1f * static_cast<float>(b);
            band.slope = layout.slope;
        }
        const MasteringConfig normalized = normalizeConfig(c);
        const simd::ScopedIsa path(isa);
        const bool wide = path.chosen() == simd::Isa::Avx2;
        auto e = makeEngine(c);

        BiquadCoeffs dc;
        BiquadState dcLeft, dcRight;
        designBiquad(dc, BiquadType::HighPass, 48000, 18, 0.707, 0);
        std::array<EqBandProcessor, kMaxEqBands> bands{};
        for (std::size_t b = 0; b < normalized.bandCount; ++b) designEqBand(bands[b], normalized.bands[b], 48000);

        // Peaks below -9.2 dBFS keep the automatic headroom and makeup gains at exactly 1.
        auto signal = stereoSignal(3000, 0.12f, 0.12f, 77);
        auto out = signal;
        std::size_t offset = 0;
        for (std::size_t len : {1, 5, 256, 700, 1000, 1038}) {
            e->process(out.data() + 2 * offset, len, 2);
            offset += len;
        }
        for (std::size_t i = 0; i < 3000; ++i) {
            double L = signal[2 * i], R = signal[2 * i + 1];
            processStereo(dc, dcLeft, dcRight, L, R);
            for (std::size_t b = 0; b < normalized.bandCount; ++b) processEqBand(bands[b], L, R);
            ASSERT_EQ(out[2 * i], static_cast<float>(L)) << layout.bands << " wide " << wide << " frame " << i;
            ASSERT_EQ(out[2 * i + 1], static_cast<float>(R)) << layout.bands << " frame " << i;
        }
    }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// A new output gain applies from the very next sample: no ramp.
TEST(Engine, OutputGainChangeHasNoRamp) {
    auto a = makeEngine();
    auto b = makeEngine();
    auto warm = stereoSignal(4800, 0.2f, 0.2f, 31);
    auto warmB = warm;
    a->process(warm.data(), 4800, 2);
    b->process(warmB.data(), 4800, 2);
    MasteringConfig c = firstPresetConfig();
    c.output.outputGainDb = -9.0f;
    b->applyConfig(c);
    auto x = stereoSignal(64, 0.2f, 0.2f, 32);
    auto y = x;
    a->process(x.data(), 64, 2);
    b->process(y.data(), 64, 2);
    const double ratio = static_cast<double>(dbToGainF(-9.0f)) / dbToGainF(firstPresetConfig().output.outputGainDb);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) < 1e-3f) continue;
        ASSERT_NEAR(y[i] / x[i], ratio, 1e-5) << i;
    }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// prepare at a new rate designs the stored configuration again, even though it is unchanged.
TEST(Engine, PrepareAtANewRateRedesignsTheStoredConfiguration) {
    auto moved = makeEngine();            // 48000 Hz, signature
    moved->prepare(44100);
    auto fresh = std::make_unique<MasteringEngine>();
    fresh->prepare(44100);
    fresh->applyConfig(firstPresetConfig());
    fresh->reset();
    auto a = stereoSignal(4410, 0.3f, 0.2f, 41, 44100);
    auto b = a;
    moved->process(a.data(), 4410, 2);
    fresh->process(b.data(), 4410, 2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(moved->sampleRate(), 44100.0);
}

}  // namespace
}  // namespace ostrel
