// Renders every built-in preset and 40 random configurations (fixed seeds) through the engine, set
// up the way the processing object sets it up, and compares a digest of every output sample and
// every telemetry value with the digest recorded when the chain's numbers were last accepted. Any
// change to the engine that alters a single bit of output or telemetry fails here; a deliberate
// change of the numbers has to re-record the table.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/math.h"
#include "engine/simd.h"

namespace ostrel {
namespace {

// 64-bit FNV-1a over raw bytes.
class Digest {
public:
    // The hash carries over from call to call, so a buffer added in two parts gives the same value
    // as in one, and only the order of the bytes counts. Each byte is XORed in before the
    // multiplication, which is what makes this FNV-1a; swapping the two steps would change every
    // recorded digest.
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash_ ^= p[i];
            hash_ *= 0x100000001b3ull;
        }
    }
    // Hashes the bits and not the numeric value, so 0.0f and -0.0f give different digests although
    // they compare equal, and NaNs with different payloads differ too.
    void add(float v) { add(&v, sizeof v); }
    // A flag goes in as the four bytes of 1.0f or 0.0f, so its contribution does not depend on how
    // the platform stores a bool.
    void add(bool v) { add(static_cast<float>(v ? 1.0f : 0.0f)); }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// The order of the calls is part of the digest: moving, adding or dropping a field here changes
// the recorded values even when the engine's output is the same.
void addTelemetry(Digest& d, const EngineTelemetry& t) {
    d.add(t.inputPeakLeft);
    d.add(t.inputPeakRight);
    d.add(t.outputPeakLeft);
    d.add(t.outputPeakRight);
    d.add(t.compressorGrDb);
    d.add(t.limiterGrDb);
    d.add(t.smartHeadroomDb);
    d.add(t.smartMakeupDb);
    d.add(t.correlation);
    d.add(t.clipping);
    d.add(t.spectrumValid);
    for (float v : t.spectrumInDb) d.add(v);
    for (float v : t.spectrumOutDb) d.add(v);
}

// A small linear congruential generator: the same sequence with every standard library.
class Lcg {
public:
    // The multiplication spreads neighbouring seeds such as 1 and 2 over the 64-bit state, so
    // their sequences do not start close together. Overflow wraps, as unsigned arithmetic defines.
    explicit Lcg(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        // Keeps the top 31 bits, giving 0 to 2147483647. The low bits of a generator with a
        // power-of-two modulus repeat after short periods, and coin() and below() take remainders,
        // which would expose them.
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // Uniform in lo ... hi.
    float uniform(float lo, float hi) {
        // Dividing by 2^31 gives u from 0 up to but not including 1. The rounding to float
        // afterwards can still land on hi itself.
        const double u = static_cast<double>(next()) / 2147483648.0;
        return static_cast<float>(lo + (hi - lo) * u);
    }
    // The remainder runs from 0 to 99, so coin(85) is true for 0 to 84, and coin(0) would never be
    // true.
    bool coin(std::uint32_t percentTrue) { return next() % 100 < percentTrue; }
    // Gives 0 to n - 1; n must not be 0, as it is the divisor.
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

// Values a little beyond each range, so that normalisation's clamps take part as well.
float around(Lcg& r, float lo, float hi) {
    // The margin is 8% of the range on either side: -24 to 24 gives 3.84, so values run from
    // -27.84 to 27.84. For a range that starts near zero the result can be negative: 0.001 to 0.2
    // starts at about -0.015.
    const float margin = (hi - lo) * 0.08f;
    return r.uniform(lo - margin, hi + margin);
}

// Builds one configuration from a seed. All values come from one generator in statement order, so
// inserting, removing or moving a draw changes every value drawn after it, for all seeds, and the
// random cases then need new digests. Fields that are not drawn keep their value from
// defaultConfig().
MasteringConfig randomConfig(std::uint64_t seed) {
    Lcg r(seed);
    MasteringConfig c = defaultConfig();
    c.eqEnabled = r.coin(85);
    c.bandCount = r.below(18);
    static constexpr std::array<std::uint8_t, 5> kSlopes{12, 24, 36, 48, 13};
    // Every band is drawn, whatever bandCount came out as, so the number of draws is fixed and the
    // settings after the loop do not depend on bandCount.
    for (EqBand& b : c.bands) {
        b.type = static_cast<EqBandType>(r.below(6));
        // Drawn evenly on a logarithmic scale so that each octave is equally likely: half of the
        // bands fall below 600 Hz, the geometric mean of 15 and 24000. A linear draw would put
        // nearly all of them in the treble.
        b.frequency = math::expf(r.uniform(math::logf(15.0f), math::logf(24000.0f)));
        b.gainDb = around(r, -24.0f, 24.0f);
        b.q = math::expf(r.uniform(math::logf(0.08f), math::logf(30.0f)));
        b.slope = kSlopes[r.below(5)];
        b.enabled = r.coin(80);
    }
    CompressorSettings& k = c.compressor;
    k.enabled = r.coin(80);
    k.thresholdDb = around(r, -60.0f, 0.0f);
    k.ratio = around(r, 1.0f, 20.0f);
    k.kneeDb = around(r, 0.0f, 40.0f);
    k.attackSec = around(r, 0.001f, 0.2f);
    k.releaseSec = around(r, 0.02f, 1.5f);
    k.makeupGainDb = around(r, -18.0f, 18.0f);
    k.parallelMixPct = around(r, 0.0f, 100.0f);
    ColorSettings& col = c.color;
    col.enabled = r.coin(85);
    col.mode = static_cast<std::uint8_t>(r.below(6));
    col.driveDb = around(r, 0.0f, 24.0f);
    col.bodyFreq = around(r, 95.0f, 260.0f);
    col.bodyPct = around(r, -24.0f, 24.0f);
    col.smartBassPct = around(r, 0.0f, 100.0f);
    col.warmthFreq = around(r, 300.0f, 760.0f);
    col.warmthPct = around(r, -24.0f, 24.0f);
    col.harmonicsFreq = around(r, 1200.0f, 3600.0f);
    col.harmonicsPct = around(r, 0.0f, 100.0f);
    col.airFreq = around(r, 6500.0f, 16000.0f);
    col.airPct = around(r, -24.0f, 48.0f);
    col.aiHighRepairPct = around(r, 0.0f, 100.0f);
    col.velvetTreblePct = around(r, 0.0f, 100.0f);
    col.godParticlesPct = around(r, 0.0f, 100.0f);
    col.vocalTicklePct = around(r, 0.0f, 100.0f);
    col.vocalPresencePct = around(r, 0.0f, 100.0f);
    col.midProjectionPct = around(r, 0.0f, 100.0f);
    col.stereoMidPct = around(r, 0.0f, 100.0f);
    col.mixPct = around(r, 0.0f, 100.0f);
    WidthSettings& w = c.width;
    w.enabled = r.coin(85);
    w.monoBass = r.coin(60);
    w.mixPct = around(r, 0.0f, 100.0f);
    w.widthPct = around(r, 0.0f, 200.0f);
    w.lowWidthPct = around(r, 0.0f, 200.0f);
    w.lowMidWidthPct = around(r, 0.0f, 200.0f);
    w.midWidthPct = around(r, 0.0f, 200.0f);
    w.highWidthPct = around(r, 0.0f, 200.0f);
    w.sourceProtectPct = around(r, 0.0f, 100.0f);
    w.monoBassFreq = around(r, 60.0f, 250.0f);
    w.sideToneDb = around(r, -12.0f, 18.0f);
    OutputSettings& o = c.output;
    o.inputGainDb = around(r, -24.0f, 18.0f);
    o.outputGainDb = around(r, -24.0f, 18.0f);
    o.limiterCeilingDb = around(r, -12.0f, 0.0f);
    o.limiterDriveDb = around(r, 0.0f, 12.0f);
    o.limiterEnabled = r.coin(85);
    o.punchProtect = r.coin(60);
    o.bypass = r.coin(8);
    return c;
}

struct Format {
    double rate;
    std::uint64_t channels;
};

// Each render uses one of these, chosen by the case's index.
constexpr std::array<Format, 6> kFormats{{{48000.0, 2}, {44100.0, 2}, {96000.0, 2}, {48000.0, 1}, {22050.0, 4},
                                          {8000.0, 2}}};

// Buffer sizes cycled through during a render, including empty buffers and sizes across the
// engine's internal block size.
constexpr std::array<std::uint64_t, 12> kBufferFrames{480, 1, 7, 256, 0, 255, 1000, 3, 257, 64, 2048, 511};

// The programme (computed with the engine's own functions, so that every platform renders the same
// input): music-like material, a loud passage (clipping, with a few NaN and infinite
// samples), silence, then music again; the analyzer runs for the second half.
std::uint64_t renderDigest(const MasteringConfig& config, const Format& format) {
    auto engine = std::make_unique<MasteringEngine>();
    // The engine first runs through a setup at 48 kHz with the first preset, and only then gets
    // the case's rate and configuration. The digests were recorded with this sequence, so keep the
    // order of the four calls.
    engine->prepare(48000.0);
    engine->applyConfig(firstPresetConfig());
    engine->prepare(format.rate);
    engine->applyConfig(config);

    const auto rate = format.rate;
    // At 48 kHz this is 19200 + 12000 = 31200 frames: loud from 7800, silent from 12480, music
    // again from 15600. The fixed 12000 frames keep the render long enough at low rates; at 8 kHz
    // the total is 15200.
    const auto total = static_cast<std::uint64_t>(rate * 0.4) + 12000;
    const std::uint64_t loudStart = total / 4, loudEnd = total * 2 / 5;
    const std::uint64_t silenceEnd = total / 2;
    const std::uint64_t analyzerFrom = total / 2;
    Lcg noise(99);

    Digest digest;
    std::vector<float> buffer;
    std::uint64_t frame = 0;
    for (std::size_t b = 0; frame < total; ++b) {
        // The last buffer is cut to the frames that remain. An empty buffer leaves frame where it
        // is, but b still advances, so the loop goes on to the next size.
        const std::uint64_t n = std::min<std::uint64_t>(kBufferFrames[b % kBufferFrames.size()], total - frame);
        buffer.assign(static_cast<std::size_t>(n * format.channels), 0.0f);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t f = frame + i;
            const double t = static_cast<double>(f) / rate;
            const bool loud = f >= loudStart && f < loudEnd;
            const bool silent = f >= loudEnd && f < silenceEnd;
            for (std::uint64_t ch = 0; ch < format.channels; ++ch) {
                float v = 0.0f;
                if (!silent) {
                    // The channels differ in the frequency of the low tone (55 Hz, 95 Hz and so
                    // on) and in the phase of the middle one, so a stereo render has both mid and
                    // side content.
                    const double tone = 0.3 * math::sin(2.0 * std::numbers::pi * (55.0 + 40.0 * static_cast<double>(ch)) * t) +
                                        0.15 * math::sin(2.0 * std::numbers::pi * 1870.0 * t + static_cast<double>(ch)) +
                                        0.05 * math::sin(2.0 * std::numbers::pi * 9100.0 * t);
                    v = static_cast<float>(tone) + 0.1f * noise.uniform(-1.0f, 1.0f);
                    // The tones and noise reach at most about 0.6 in magnitude, so the loud
                    // passage can reach about 3.0, well over full scale.
                    if (loud) v *= 5.0f;
                }
                buffer[static_cast<std::size_t>(i * format.channels + ch)] = v;
            }
            // The special samples are placed by absolute frame, so changing the buffer sizes does
            // not move them. They replace the computed value after the noise was drawn, which
            // leaves the noise sequence as it was.
            if (f == loudStart + 17) buffer[static_cast<std::size_t>(i * format.channels)] = std::numeric_limits<float>::quiet_NaN();
            if (f == loudStart + 40) buffer[static_cast<std::size_t>(i * format.channels)] = std::numeric_limits<float>::infinity();
            if (f == loudStart + 41 && format.channels > 1)
                buffer[static_cast<std::size_t>(i * format.channels + 1)] = -std::numeric_limits<float>::infinity();
        }
        // Decided once per buffer from its first frame, so the analyzer starts with the first
        // buffer that begins at or after the halfway point. At 48 kHz that is frame 15645 and not
        // 15600.
        engine->analyzerEnabled = frame >= analyzerFrom;
        engine->process(buffer.data(), n, format.channels);
        // process() works in place, so the buffer now holds the output. An empty buffer adds no
        // bytes here, but its telemetry is still digested, so the list of buffer sizes also shapes
        // the digest.
        digest.add(buffer.data(), buffer.size() * sizeof(float));
        addTelemetry(digest, engine->telemetry());
        frame += n;
    }
    return digest.value();
}

struct DigestCase {
    std::string name;
    MasteringConfig config;
    Format format;
};

// A case's position here is its index into kExpectedDigests and also picks its format. The index
// runs on from the presets to the random cases, so adding a preset shifts each random case to
// another table entry and another format.
std::vector<DigestCase> digestCases() {
    std::vector<DigestCase> cases;
    std::size_t index = 0;
    for (const PresetDefinition& p : builtinPresets()) {
        cases.push_back({std::string("preset_") + p.id, p.config, kFormats[index % kFormats.size()]});
        ++index;
    }
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        cases.push_back({"random_" + std::to_string(seed), randomConfig(seed), kFormats[index % kFormats.size()]});
        ++index;
    }
    return cases;
}

// Recorded from the accepted numbers, in the order of digestCases().
constexpr std::array<std::uint64_t, 45> kExpectedDigests{
    0xff60b4cafdc69f7bull, 0x8b0d6198b2010b8full, 0x13bc075f112b7149ull,
    0x3b65b325b6ccfd7eull, 0x4ed6f390c186eae3ull, 0x9d41ad59699bb60eull,
    0x1e66534b3754404bull, 0xff46651e2cb644dfull, 0x5fddab25e4f94ff6ull,
    0x606fb5727348132cull, 0x7e9fe9abb1bb196dull, 0xf6cc5c812762e51eull,
    0x170fb266ceb31ce0ull, 0x980519ef4dbe7447ull, 0x6bea8ce25801572eull,
    0x90e6e6e7c94b6d09ull, 0x4132cec5afa74843ull, 0x387ce7afca8c148bull,
    0xb5711a9237069559ull, 0x34521062f72f74e0ull, 0x0cdc09016ae98be9ull,
    0x794b919e9f2e49c2ull, 0x877b07c13bfa3f24ull, 0x83153442f3485824ull,
    0xacff38cd8726b226ull, 0x6d3e1e4381d451a6ull, 0x6b76ee02e7ec631bull,
    0xe501aca7af1fa416ull, 0xf6bcf9cfafce5f34ull, 0xa2ed738d39f2159eull,
    0x4a8ac4a3f3fc299dull, 0xc48d5fe20159743dull, 0xb2c145813be3b24full,
    0x1088ba6902f74cbeull, 0x21c870bfdbe4a32bull, 0xac46bbd23bd90231ull,
    0x3eb340ec537cb756ull, 0xc4f1742f707eb1ceull, 0x197e9918015ed77cull,
    0x66459a1ecfb6d42bull, 0xe21c85e7c65eca29ull, 0x6c04bfb600501dd2ull,
    0xa713233b7489fcaeull, 0x1b70e5489ba8df74ull, 0xf049741aa42b1f36ull,
};

class EngineDigest : public ::testing::TestWithParam<std::size_t> {};

// Renders one case with each set of kernels the processor offers and compares them all with the
// same recorded digest, so the kernels must also agree with each other bit for bit.
TEST_P(EngineDigest, RenderIsBitForBitTheRecordedOne) {
#if defined(OSTREL_DIGEST_NEEDS_FMA)
    // This copy links an engine compiled for an instruction set with fused multiply-add.
    __builtin_cpu_init();
    // Checked before anything is rendered, because running an unsupported instruction would end
    // the whole process instead of failing one test.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        GTEST_SKIP() << "the processor has no AVX2 and FMA";
#endif
    // Built once, on first use, and shared by all the parameters that run in this process.
    static const std::vector<DigestCase> cases = digestCases();
    const std::size_t i = GetParam();
    const DigestCase& c = cases[i];
    for (const simd::Isa isa : {simd::Isa::Avx512, simd::Isa::Avx2, simd::Isa::Baseline}) {
        const simd::ScopedIsa path(isa);
        // Without this check a render on substitute kernels would be reported under the name of
        // the ones asked for.
        if (path.chosen() != isa) continue;  // the processor lacks it
        const char* kernels = isa == simd::Isa::Avx512 ? "AVX-512" : isa == simd::Isa::Avx2 ? "AVX2" : "baseline";
        const std::uint64_t got = renderDigest(c.config, c.format);
        char text[32];
        std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(got));
        // EXPECT lets the remaining kernels run after a mismatch, which shows whether one path
        // differs or all do. The message prints the digest in the table's hexadecimal form, ready
        // for re-recording.
        EXPECT_EQ(got, kExpectedDigests[i]) << c.name << " at " << c.format.rate << " Hz, " << c.format.channels
                                            << " channels, " << kernels << " kernels: digest " << text;
    }
}

// Range leaves out its end, so indexes 0 to 44 run. The 45 must match both the size of
// kExpectedDigests and the number of cases from digestCases(), since the test indexes both without
// a bounds check.
INSTANTIATE_TEST_SUITE_P(PresetsAndRandomConfigs, EngineDigest, ::testing::Range<std::size_t>(0, 45));

}  // namespace
}  // namespace ostrel
