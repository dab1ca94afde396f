// The baseline, AVX2 and AVX-512 kernels of every stage, and of the whole engine, give the same
// output and leave the same state, bit for bit: for short blocks (0 to 8 frames), blocks across the
// stages' 256-frame work areas, filter cascades of 1 to 20 sections, NaN and infinite input. An
// instruction set the processor lacks is left out (or, in the comparisons of two, falls back to the
// processor's best, so that the comparison holds trivially).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "config/config.h"
#include "engine/analyzer.h"
#include "engine/color.h"
#include "engine/dynamics.h"
#include "engine/engine.h"
#include "engine/simd.h"
#include "engine/stereo_image.h"
#include "tests/engine/engine_test_support.h"

namespace ostrel {
namespace {

using simd::Isa;

// Short blocks, then blocks on both sides of the 256-frame work areas and longer ones.
const std::vector<std::size_t> kBlocks = {0, 1, 2, 3, 4, 5, 6, 7, 8, 255, 256, 257, 511, 512, 513, 3, 1000, 0, 300};

std::size_t totalFrames() {
    std::size_t n = 0;
    for (std::size_t b : kBlocks) n += b;
    return n;
}

// Stereo programme in double: noise and tones, a loud stretch, and a few non-finite values.
void programme(std::vector<double>& L, std::vector<double>& R, std::size_t frames, bool nonFinite) {
    const std::vector<float> v = testing::stereoSignal(frames, 0.25f, 0.4f, 5);
    L.resize(frames);
    R.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double loud = (i / 700) % 3 == 1 ? 6.0 : 1.0;
        L[i] = v[2 * i] * loud;
        R[i] = v[2 * i + 1] * loud;
    }
    if (nonFinite && frames > 900) {
        L[601] = std::numeric_limits<double>::quiet_NaN();
        R[733] = std::numeric_limits<double>::infinity();
        L[890] = -std::numeric_limits<double>::infinity();
    }
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The state each stage exposes.
std::vector<double> stageState(const StereoImageStage& s) {
    std::vector<double> v;
    for (std::size_t b = 0; b < 4; ++b) v.push_back(s.bandEnvelope(b));
    for (const BiquadState& q : s.sourceState()) v.insert(v.end(), {q.z1, q.z2});
    return v;
}
std::vector<double> stageState(const ColorStage& s) {
    std::vector<double> v;
    for (const BiquadState& q : s.projectionState()) v.insert(v.end(), {q.z1, q.z2});
    return v;
}
std::vector<double> stageState(const Compressor& c) { return {c.envelope, static_cast<double>(c.gainReduction)}; }
std::vector<double> stageState(const Limiter& l) { return {l.gainState, static_cast<double>(l.gainReduction)}; }

// Runs a stage over the block sequence, then over a tail of 2000 frames (which shows any difference of
// state the sequence left), under the given instruction set.
template <class Stage, class Setup>
std::vector<double> runStage(Isa isa, Setup setup, bool nonFinite, std::vector<double>* state = nullptr) {
    const simd::ScopedIsa path(isa);
    auto stage = std::make_unique<Stage>();
    setup(*stage);
    const std::size_t frames = totalFrames() + 2000;
    std::vector<double> L, R;
    programme(L, R, frames, nonFinite);
    std::size_t offset = 0;
    for (std::size_t b : kBlocks) {
        stage->processBlock(L.data() + offset, R.data() + offset, b);
        offset += b;
    }
    if (state) *state = stageState(*stage);
    stage->processBlock(L.data() + offset, R.data() + offset, frames - offset);
    std::vector<double> out = L;
    out.insert(out.end(), R.begin(), R.end());
    return out;
}

// Every instruction set the processor has against the baseline (AVX-512 runs the AVX2 kernels of
// the stages that have no copy of their own).
template <class Stage, class Setup>
void expectSamePaths(const char* name, Setup setup) {
    for (const bool nonFinite : {false, true}) {
        std::vector<double> stateBase;
        const auto base = runStage<Stage>(Isa::Baseline, setup, nonFinite, &stateBase);
        for (const Isa isa : testing::availableIsas()) {
            if (isa == Isa::Baseline) continue;
            std::vector<double> stateWide;
            const auto wide = runStage<Stage>(isa, setup, nonFinite, &stateWide);
            EXPECT_TRUE(sameBits(wide, base)) << name << ", " << testing::isaName(isa)
                                              << (nonFinite ? " with non-finite input" : "");
            EXPECT_TRUE(sameBits(stateWide, stateBase)) << name << ", " << testing::isaName(isa) << " state";
        }
    }
}

TEST(InstructionSetPaths, ColourStageForEveryModeAndVoicing) {
    for (std::uint8_t mode = 0; mode < 4; ++mode) {
        for (const float drive : {1.5f, 9.0f}) {
            ColorSettings c;
            c.mode = mode;
            c.driveDb = drive;
            c.mixPct = drive < 2.0f ? 12.0f : 60.0f;  // the gentle voicing for mode 0 at low drive
            c.stereoMidPct = mode == 2 ? 0.0f : 70.0f;  // mid and side voices off in one case
            expectSamePaths<ColorStage>("colour", [&](ColorStage& s) {
                s.prepare(44100.0);
                s.apply(c);
            });
        }
    }
}

TEST(InstructionSetPaths, StereoImageStageWithZeroToFourCompressingBands) {
    for (const float width : {100.0f, 130.0f, 200.0f}) {
        for (const bool monoBass : {false, true}) {
            WidthSettings w;
            w.widthPct = width;
            w.lowWidthPct = width;
            w.highWidthPct = width;
            w.monoBass = monoBass;
            expectSamePaths<StereoImageStage>("stereo image", [&](StereoImageStage& s) {
                s.prepare(48000.0);
                s.apply(w);
            });
        }
    }
}

TEST(InstructionSetPaths, CompressorAndLimiter) {
    for (const float threshold : {-40.0f, -12.0f, 0.0f}) {
        CompressorSettings k;
        k.thresholdDb = threshold;
        k.ratio = 6.0f;
        expectSamePaths<Compressor>("compressor", [&](Compressor& c) {
            c.prepare(96000.0);
            c.apply(k);
        });
    }
    for (const float ceiling : {-6.0f, -1.05f, 0.0f}) {
        OutputSettings o;
        o.limiterCeilingDb = ceiling;
        o.limiterDriveDb = 4.0f;
        expectSamePaths<Limiter>("limiter", [&](Limiter& l) {
            l.prepare(48000.0);
            l.apply(o);
        });
    }
}

TEST(InstructionSetPaths, DecibelAndGainBlocksOverEveryLength) {
    std::vector<double> x;
    for (std::size_t i = 0; i < 40; ++i) x.push_back(std::exp(static_cast<double>(i) - 20.0));
    x[7] = 0.0;
    x[11] = std::numeric_limits<double>::quiet_NaN();
    x[13] = std::numeric_limits<double>::infinity();
    for (std::size_t n = 0; n <= x.size(); ++n) {
        std::vector<double> dbWide(n), dbBase(n), gWide(n), gBase(n);
        {
            const simd::ScopedIsa path(Isa::Avx2);
            decibelsBlock(x.data(), dbWide.data(), n);
            gainsFromDecibelsBlock(x.data(), gWide.data(), n);
        }
        {
            const simd::ScopedIsa path(Isa::Baseline);
            decibelsBlock(x.data(), dbBase.data(), n);
            gainsFromDecibelsBlock(x.data(), gBase.data(), n);
        }
        EXPECT_TRUE(sameBits(dbWide, dbBase)) << n;
        EXPECT_TRUE(sameBits(gWide, gBase)) << n;
    }
}

TEST(InstructionSetPaths, AnalyzerBandsAfterSeveralAnalyses) {
    auto run = [](Isa isa) {
        const simd::ScopedIsa path(isa);
        auto a = std::make_unique<SpectrumAnalyzer>();
        a->prepare(48000.0);
        const std::vector<float> v = testing::stereoSignal(9000, 0.3f, 0.5f, 9);
        std::vector<float> bands;
        std::size_t offset = 0, b = 0;
        while (offset < 9000) {
            const std::size_t n = std::min<std::size_t>(kBlocks[b++ % kBlocks.size()] % 257, 9000 - offset);
            std::vector<float> dry(n), wet(n);
            for (std::size_t i = 0; i < n; ++i) {
                dry[i] = v[2 * (offset + i)];
                wet[i] = v[2 * (offset + i) + 1];
            }
            if (a->push(dry.data(), wet.data(), n)) {
                bands.insert(bands.end(), a->inputBands().begin(), a->inputBands().end());
                bands.insert(bands.end(), a->outputBands().begin(), a->outputBands().end());
            }
            offset += n;
        }
        return bands;
    };
    const auto wide = run(Isa::Avx2), base = run(Isa::Baseline);
    ASSERT_FALSE(wide.empty());
    EXPECT_EQ(wide, base);
}

TEST(InstructionSetPaths, FftOfEverySize) {
    for (std::size_t size = 2; size <= kFftMaxSize; size *= 2) {
        auto run = [size](Isa isa, bool real) {
            const simd::ScopedIsa path(isa);
            const auto plan = std::make_unique<FftPlan>(size);
            std::vector<float> re(size), im(size);
            testing::Noise noise(static_cast<std::uint32_t>(size));
            for (std::size_t i = 0; i < size; ++i) {
                re[i] = noise.next();
                im[i] = real ? 0.0f : noise.next();
            }
            if (real)
                plan->forwardRealFromBitReversed(re.data(), im.data());
            else
                plan->forward(re.data(), im.data());
            re.insert(re.end(), im.begin(), im.end());
            return re;
        };
        for (const bool real : {false, true}) EXPECT_EQ(run(Isa::Avx2, real), run(Isa::Baseline, real)) << size;
    }
}

// The whole engine with only its filter cascade running, for cascades of 1 to 20 sections (the DC
// high-pass plus bells and steep cuts), then the signature preset with every stage and the analyzer.
TEST(InstructionSetPaths, EngineForCascadesOfOneToTwentySectionsAndTheFullChain) {
    auto render = [](Isa isa, const MasteringConfig& config, bool analyzer) {
        const simd::ScopedIsa path(isa);
        auto e = std::make_unique<MasteringEngine>();
        testing::prepareEngine(*e, config);
        e->analyzerEnabled = analyzer;
        std::vector<float> signal = testing::stereoSignal(totalFrames() + 1500, 0.2f, 0.3f, 21);
        signal[2 * 40] = std::numeric_limits<float>::quiet_NaN();
        std::size_t offset = 0;
        std::vector<float> telemetry;
        for (std::size_t b : kBlocks) {
            e->process(signal.data() + 2 * offset, b, 2);
            offset += b;
            const EngineTelemetry& t = e->telemetry();
            telemetry.insert(telemetry.end(), {t.inputPeakLeft, t.outputPeakLeft, t.outputPeakRight, t.compressorGrDb,
                                               t.limiterGrDb, t.smartHeadroomDb, t.correlation});
            telemetry.insert(telemetry.end(), t.spectrumOutDb.begin(), t.spectrumOutDb.end());
        }
        e->process(signal.data() + 2 * offset, 1500, 2);
        signal.insert(signal.end(), telemetry.begin(), telemetry.end());
        return signal;
    };
    for (std::size_t sections = 1; sections <= 20; ++sections) {
        MasteringConfig c = firstPresetConfig();
        c.compressor.enabled = false;
        c.color.enabled = false;
        c.width.enabled = false;
        c.output.limiterEnabled = false;
        // Bells give one section each, a 48 dB/octave cut four: sections - 1 after the DC high-pass.
        std::size_t remaining = sections - 1, band = 0;
        while (remaining > 0) {
            EqBand& b = c.bands[band];
            b = EqBand{};
            b.frequency = 50.0f * static_cast<float>(band + 1);
            if (remaining >= 4 && band % 2 == 1) {
                b.type = EqBandType::HighCut;
                b.frequency = 15000.0f;
                b.slope = 48;
                remaining -= 4;
            } else {
                b.type = EqBandType::Bell;
                b.gainDb = band % 2 ? 2.0f : -3.0f;
                remaining -= 1;
            }
            ++band;
        }
        c.bandCount = band;
        EXPECT_EQ(render(Isa::Avx2, c, false), render(Isa::Baseline, c, false)) << sections << " sections";
    }
    const auto base = render(Isa::Baseline, firstPresetConfig(), true);
    for (const Isa isa : testing::availableIsas())
        EXPECT_EQ(render(isa, firstPresetConfig(), true), base) << testing::isaName(isa);
}

TEST(InstructionSetPaths, EnvironmentNarrowsTheProcessorsChoice) {
    struct Case {
        const char* value;
        Isa best, chosen;
    };
    for (const Case& k : {Case{nullptr, Isa::Avx512, Isa::Avx512}, Case{"", Isa::Avx512, Isa::Avx512},
                          Case{"baseline", Isa::Avx512, Isa::Baseline}, Case{"avx2", Isa::Avx512, Isa::Avx2},
                          Case{"avx2", Isa::Avx2, Isa::Avx2}, Case{"avx2", Isa::Baseline, Isa::Baseline},
                          Case{"avx512", Isa::Avx2, Isa::Avx2}, Case{nullptr, Isa::Baseline, Isa::Baseline},
                          Case{"baseline", Isa::Baseline, Isa::Baseline}})
        EXPECT_EQ(simd::isaFor(k.value, k.best), k.chosen) << (k.value ? k.value : "unset") << " " << int(k.best);
    // The process's own choice follows the environment it was started with (this test also runs
    // with OSTREL_SIMD=baseline and OSTREL_SIMD=avx2).
    const Isa own = simd::isaFor(std::getenv("OSTREL_SIMD"), simd::processorIsa());
    EXPECT_EQ(simd::activeIsa(), own);
    for (const Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
        const simd::ScopedIsa path(isa);
        // Never more than the processor has; AVX-512 keeps the AVX2 kernels running.
        EXPECT_EQ(path.chosen(), isa > simd::processorIsa() ? simd::processorIsa() : isa);
        EXPECT_EQ(simd::activeIsa(), path.chosen());
        EXPECT_EQ(simd::wideVectors(), path.chosen() != Isa::Baseline);
        EXPECT_EQ(simd::widestVectors(), path.chosen() == Isa::Avx512);
    }
    EXPECT_EQ(simd::activeIsa(), own);
}

}  // namespace
}  // namespace ostrel
