/*
 * Checks the colour stage and its curve lookups by three means: worked formulas for single
 * settings, properties such as exact silence or unchanged bypass, and comparison with plainer
 * reference code. Signals come from seeded generators, so two stages or two kernels can be fed the
 * same samples. Comparisons with a reference are exact, down to the bits where NaN or signed zero
 * can occur, so a changed order of floating-point operations can fail them. Filter state runs on
 * from call to call; two runs are comparable only when they start from fresh stages and see the
 * same settings in the same order.
 */
#include "engine/color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/shaper_lanes.h"
#include "engine/simd.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine_stages/reference_color.h"

namespace ostrel {
namespace {

constexpr double kPi = 3.141592653589793;

std::unique_ptr<ColorStage> preparedStage(const ColorSettings& settings) {
    auto stage = std::make_unique<ColorStage>();
    // The settings go in first so that prepare designs the voices for them at 48000 Hz. With
    // disabled settings, prepare leaves the designs alone.
    stage->apply(settings);
    stage->prepare(48000.0);
    return stage;
}

// Well inside the gentle range: 2.2 dB with 16 % still counts as gentle, while 2.3 dB or 16.5 %
// does not.
ColorSettings gentleSettings() {
    ColorSettings c;
    c.mode = 0;
    c.driveDb = 2.0f;
    c.mixPct = 10.0f;
    return c;
}

// Music-like test signal: a few partials plus noise, partly correlated between the channels.
std::vector<std::pair<double, double>> testSignal(std::size_t n, unsigned seed, double level = 0.5) {
    // The generator is local and seeded by the caller, so the same arguments give the same signal
    // on each call within a build.
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 0.1);
    std::vector<std::pair<double, double>> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double tone = std::sin(2.0 * kPi * 110.0 * t) + 0.5 * std::sin(2.0 * kPi * 2300.0 * t) +
                            0.25 * std::sin(2.0 * kPi * 12000.0 * t);
        // The tone is shared and each channel draws its own noise, left first, which gives the
        // side voices something to work on. The tone is at most 1.75, so level 0.5 peaks near 0.5
        // * 0.6 * 1.75 = 0.525 before the noise.
        v[i] = {level * (0.6 * tone + dist(rng)), level * (0.6 * tone + dist(rng))};
    }
    return v;
}

TEST(ColorStage, VoicingIsGentleOnlyForMode0WithLowDriveAndMix) {
    struct Case {
        std::uint8_t mode;
        float driveDb, mixPct;
        bool gentle;
    };
    // The pairs bracket the limits: drive between 2.2 and 2.3 dB, mix between 16 and 16.5 %. The
    // last case shows that a low drive and mix are not enough outside mode 0.
    for (const Case& k : {Case{3, 3.12f, 30.5f, false}, Case{0, 2.0f, 10.0f, true}, Case{0, 2.2f, 16.0f, true},
                          Case{0, 2.3f, 10.0f, false}, Case{0, 2.0f, 16.5f, false}, Case{1, 2.0f, 10.0f, false}}) {
        ColorSettings c;
        c.mode = k.mode;
        c.driveDb = k.driveDb;
        c.mixPct = k.mixPct;
        const auto stage = preparedStage(c);
        EXPECT_EQ(stage->gentleVoicing(), k.gentle) << int(k.mode) << " " << k.driveDb << " " << k.mixPct;
        const double mix = k.mixPct * 0.01;
        // The voicing decides how much dry signal is given up. Gentle at 10 % mix keeps 1 - 0.1 *
        // 0.055 = 0.9945, and the first case keeps 1 - 0.305 * 0.105 = 0.967975. The mix values
        // are exact in float, which allows the tight tolerance.
        EXPECT_NEAR(stage->dryWeight(), 1.0 - mix * (k.gentle ? 0.055 : 0.105), 1e-12);
        EXPECT_GE(stage->outputGain(), k.gentle ? 0.94 : 0.84);
        EXPECT_LE(stage->outputGain(), 1.055);
    }
}

TEST(ColorStage, GentleAndFullVoicingsColourTheSignalByDifferentAmounts) {
    // Deviation from the dry signal (scaled by the dry weight and output gain) grows with the voicing.
    auto deviation = [](const ColorSettings& c) {
        auto stage = preparedStage(c);
        double sum = 0.0, ref = 0.0;
        for (const auto& [l, r] : testSignal(24000, 5)) {
            double L = l, R = r;
            stage->process(L, R);
            // The dry part leaves the stage multiplied by both factors. Subtracting the input at
            // this scale leaves what the voices added, so a plain level change does not count as
            // colour.
            const double scale = stage->dryWeight() * stage->outputGain();
            sum += (L - l * scale) * (L - l * scale) + (R - r * scale) * (R - r * scale);
            ref += l * l + r * r;
            EXPECT_TRUE(std::isfinite(L) && std::isfinite(R));
        }
        // Ratio of the RMS deviation to the RMS input, which makes the result independent of the
        // signal's level as a measure.
        return std::sqrt(sum / ref);
    };
    const double gentle = deviation(gentleSettings());
    const double full = deviation(ColorSettings{});
    // The lower bound makes sure that the gentle voicing does something at all; otherwise the
    // ratio test below would pass for any audible full voicing.
    EXPECT_GT(gentle, 1e-3);
    EXPECT_GT(full, 2.0 * gentle);
}

TEST(ColorStage, SilenceStaysExactlySilentInEveryModeAndVoicing) {
    for (std::uint8_t mode = 0; mode <= 3; ++mode) {
        for (bool gentle : {true, false}) {
            ColorSettings c = gentle ? gentleSettings() : ColorSettings{};
            c.mode = mode;
            // In mode 0 the 9 dB also puts the settings outside the gentle range, so that both
            // voicings are really reached there.
            if (!gentle) c.driveDb = 9.0f;  // heavy drive: every curve well into its bend
            auto stage = preparedStage(c);
            // Only mode 0 can be gentle, so the flag is checked just there; in the other modes
            // both passes run the full voicing with different drive and mix.
            if (mode == 0) {
                ASSERT_EQ(stage->gentleVoicing(), gentle);
            }
            for (int i = 0; i < 2000; ++i) {
                double L = 0.0, R = 0.0;
                stage->process(L, R);
                // Exact zero, not a tolerance: a curve with an offset at 0 that was not fully
                // removed would show here, and the filters would carry it on.
                ASSERT_EQ(L, 0.0) << "mode " << int(mode) << " gentle " << gentle << " sample " << i;
                ASSERT_EQ(R, 0.0) << "mode " << int(mode) << " gentle " << gentle << " sample " << i;
            }
        }
    }
}

TEST(ColorStage, PassesUnchangedWhenDisabledOrMixTiny) {
    ColorSettings disabled;
    disabled.enabled = false;
    ColorSettings tiny;
    // The limit itself counts as bypass, because the stage has to be above 0.01 to run.
    tiny.mixPct = 0.01f;
    ColorSettings nanMix;
    // NaN fails every ordered comparison, so a test written as mix > 0.01 treats it as bypass too.
    nanMix.mixPct = std::numeric_limits<float>::quiet_NaN();
    for (const ColorSettings& c : {disabled, tiny, nanMix}) {
        auto stage = preparedStage(c);
        for (const auto& [l, r] : testSignal(2000, 6)) {
            double L = l, R = r;
            stage->process(L, R);
            // Exact equality rules out that a bypassed stage still applies its dry weight or
            // output gain.
            ASSERT_EQ(L, l);
            ASSERT_EQ(R, r);
        }
    }
}

TEST(ColorStage, DisabledApplyKeepsTheLastVoicing) {
    auto stage = preparedStage(ColorSettings{});
    const double weight = stage->voice(0).weight;
    const double gain = stage->outputGain();
    ColorSettings off;
    off.enabled = false;
    // Both values differ clearly from the defaults, so the voicing would visibly change if the
    // disabled settings were taken over.
    off.bodyPct = 24.0f;
    off.mixPct = 100.0f;
    stage->apply(off);
    EXPECT_EQ(stage->voice(0).weight, weight);
    EXPECT_EQ(stage->outputGain(), gain);
    // The same settings, now enabled, must move the weight. Without this step the two checks above
    // could pass merely because the settings had no effect.
    off.enabled = true;
    stage->apply(off);
    EXPECT_NE(stage->voice(0).weight, weight);
}

TEST(ColorStage, QuietMidAndSideVoicesAreSkippedAndFreeze) {
    ColorSettings c;
    c.stereoMidPct = 0.0f;
    c.vocalPresencePct = 0.0f;
    c.midProjectionPct = 0.0f;
    c.harmonicsPct = 0.0f;
    c.airPct = 0.0f;
    c.godParticlesPct = 0.0f;
    auto stage = preparedStage(c);
    EXPECT_EQ(stage->voice(4).weight, 0.0);
    EXPECT_EQ(stage->voice(5).weight, 0.0);
    EXPECT_EQ(stage->voice(6).weight, 0.0);
    EXPECT_EQ(stage->voice(8).weight, 0.0);
    // The side air voice keeps its floor weight mix * ms * 0.016 * (1 - velvet * 0.07) (full voicing, mode 3).
    EXPECT_NEAR(stage->voice(7).weight, 0.305 * 0.42 * 0.016 * (1.0 - 0.66 * 0.07), 1e-9);

    // The floor weight of voice 7 is about 0.00195, far above the 1e-6 that ReferenceColor uses as
    // its limit, so it runs on although the air setting is 0. Voices 0 to 3 run here as well.
    for (std::size_t v = 0; v < kColorVoices; ++v) EXPECT_EQ(stage->voiceRuns(v), v < 4 || v == 7) << v;
}

// The stage evaluated plainly, sample by sample and voice by voice from its designs, with
// its own filter state: the packed lanes must give the same numbers.
class ReferenceColor {
public:
    // Takes over the stage's current designs; the filter state carries on.
    void sync(const ColorStage& stage) {
        // Call this after each apply. Weights, curves and gains are read from the stage during
        // process, so without a new sync they would be combined with filter coefficients of the
        // previous settings.
        for (std::size_t v = 0; v < kColorVoices; ++v)
            for (std::size_t s = 0; s < 5; ++s) {
                sections_[v][s] = stage.voice(v).sections[s];
            }
    }

    void process(const ColorStage& stage, double& L, double& R) {
        const ColorSettings& c = stage.settings();
        // Written as a negated comparison so that a NaN mix also returns here. The return comes
        // before any filter runs, so the state stands still during bypass.
        if (!c.enabled || !(c.mixPct > 0.01f)) return;
        double yL[4], yR[4];
        for (std::size_t v = 0; v < 4; ++v) {
            const ColorVoice& voice = stage.voice(v);
            yL[v] = L;
            yR[v] = R;
            // The index carries on from the first loop into the second, so each section runs once,
            // on one side of the curve. With beforeCurve 2 and sectionCount 3, sections 0 and 1
            // run, then the curve, then section 2.
            std::size_t s = 0;
            for (; s < voice.beforeCurve; ++s) processStereo(sections_[v][s], left_[v][s], right_[v][s], yL[v], yR[v]);
            yL[v] = shape(voice.shaper, yL[v] * voice.driveGain);
            yR[v] = shape(voice.shaper, yR[v] * voice.driveGain);
            for (; s < voice.sectionCount; ++s) processStereo(sections_[v][s], left_[v][s], right_[v][s], yL[v], yR[v]);
        }
        // Left is mid + side and right is mid - side. For L = 0.8 and R = 0.2, mid is 0.5 and side
        // is 0.3. Equal channels give a side of exactly 0.
        const double mid = (L + R) * 0.5, side = (L - R) * 0.5;
        // The one-channel voices use only the left_ state. Their indices start at 4, so they never
        // touch the state of the stereo voices 0 to 3.
        auto mono = [&](std::size_t v, double x) {
            const ColorVoice& voice = stage.voice(v);
            std::size_t s = 0;
            for (; s < voice.beforeCurve; ++s) x = processMono(sections_[v][s], left_[v][s], x);
            x = shape(voice.shaper, x * voice.driveGain);
            for (; s < voice.sectionCount; ++s) x = processMono(sections_[v][s], left_[v][s], x);
            return x;
        };
        double midSum = 0.0, sideSum = 0.0;
        // A voice at or below the weight limit is not evaluated at all, so its filter state
        // freezes and later resumes from the old values. Running it and discarding the result
        // would give different numbers once the voice returns.
        for (std::size_t v = 4; v < 7; ++v)
            if (stage.voice(v).weight > 1e-6) midSum += stage.voice(v).weight * mono(v, mid);
        for (std::size_t v = 7; v < 9; ++v)
            if (stage.voice(v).weight > 1e-6) sideSum += stage.voice(v).weight * mono(v, side);
        // The dry part comes first, then voices 0 to 3 in order, then the mid and side sums.
        // Floating-point addition depends on its order, and the comparison with the stage is
        // exact, so keep this sequence.
        double outL = stage.dryWeight() * L, outR = stage.dryWeight() * R;
        for (std::size_t v = 0; v < 4; ++v) {
            outL += stage.voice(v).weight * yL[v];
            outR += stage.voice(v).weight * yR[v];
        }
        L = (outL + midSum + sideSum) * stage.outputGain();
        // The side sum is subtracted on the right, the inverse of the split into mid and side
        // above.
        R = (outR + midSum - sideSum) * stage.outputGain();
    }

private:
    // Coefficients are kept apart from the state so that sync can replace them while the filters
    // go on ringing.
    std::array<std::array<BiquadCoeffs, 5>, kColorVoices> sections_{};
    std::array<std::array<BiquadState, 5>, kColorVoices> left_{}, right_{};
};

TEST(ColorStage, PackedLanesMatchTheSampleBySampleEvaluation) {
    // Settings change while audio runs, including mid and side voices dropping out and coming back.
    ColorSettings quiet;
    // The same six zeros as in the test of skipped voices: voices 4, 5, 6 and 8 drop out while
    // voice 7 keeps running.
    quiet.stereoMidPct = quiet.vocalPresencePct = quiet.midProjectionPct = 0.0f;
    quiet.harmonicsPct = quiet.airPct = quiet.godParticlesPct = 0.0f;
    ColorSettings heavy;
    heavy.mode = 1;
    heavy.driveDb = 11.0f;
    heavy.mixPct = 100.0f;
    heavy.stereoMidPct = 100.0f;
    heavy.airPct = -24.0f;
    // The quiet settings sit between two others, so voices freeze and then return under heavy
    // drive, with the state they had when they stopped.
    std::vector<ColorSettings> sequence = {ColorSettings{}, quiet, heavy, gentleSettings(), ColorSettings{}};
    sequence[3].mode = 0;

    auto stage = preparedStage(sequence[0]);
    ReferenceColor reference;
    reference.sync(*stage);
    const auto signal = testSignal(3000 * sequence.size(), 14, 0.9);
    std::vector<double> blockL(256), blockR(256);
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        stage->apply(sequence[k]);
        // Must follow the apply, before the first sample of the new settings.
        reference.sync(*stage);
        for (std::size_t i = 3000 * k; i < 3000 * (k + 1); ++i) {
            double L = signal[i].first, R = signal[i].second;
            double refL = L, refR = R;
            stage->process(L, R);
            reference.process(*stage, refL, refR);
            ASSERT_EQ(L, refL) << "settings " << k << " sample " << i;
            ASSERT_EQ(R, refR) << "settings " << k << " sample " << i;
        }
    }
    // Block calls of uneven lengths (shorter than the kernel's pipelines, and longer than its work
    // area) equal the same number of single calls.
    auto single = preparedStage(heavy);
    auto block = preparedStage(heavy);
    // One round takes 584 pairs, so the two rounds need 1168 of the 15000 generated. The second
    // round meets the same lengths with the filter state left by the first.
    constexpr std::size_t kLengths[] = {2, 3, 4, 1, 5, 7, 256, 300, 6};
    std::size_t start = 0;
    for (int round = 0; round < 2; ++round) {
        for (const std::size_t n : kLengths) {
            blockL.assign(n, 0.0);
            blockR.assign(n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                blockL[i] = signal[start + i].first;
                blockR[i] = signal[start + i].second;
            }
            block->processBlock(blockL.data(), blockR.data(), n);
            // The single-call stage catches up by the same n pairs, so both stages stand at the
            // same sample before the next block.
            for (std::size_t i = 0; i < n; ++i) {
                double L = signal[start + i].first, R = signal[start + i].second;
                single->process(L, R);
                ASSERT_EQ(L, blockL[i]) << "block of " << n << " at " << start << ", pair " << i;
                ASSERT_EQ(R, blockR[i]) << "block of " << n << " at " << start << ", pair " << i;
            }
            start += n;
        }
    }
}

TEST(ColorStage, MonoInputLeavesMonoOnceTheSideHasDecayed) {
    auto stage = preparedStage(ColorSettings{});
    // From silence, identical channels stay bit-identical: the side voices see exactly 0.
    for (const auto& [l, r] : testSignal(4000, 8)) {
        // The right channel of the signal is ignored; both inputs are the left one. The left and
        // right filters then hold equal states, and the side input is exactly 0.
        double L = l, R = l;
        stage->process(L, R);
        ASSERT_EQ(L, R);
    }
    // After real stereo content the side voices ring out.
    for (const auto& [l, r] : testSignal(4000, 9)) {
        double L = l, R = r;
        stage->process(L, R);
    }
    // Starts above the limit so that the check cannot pass without the loop. Only the last pair
    // counts, after 24000 pairs or half a second of decay. The separate left and right states of
    // voices 0 to 3 must converge as well.
    double lastDifference = 1.0;
    for (const auto& [l, r] : testSignal(24000, 10)) {
        double L = l, R = l;
        stage->process(L, R);
        lastDifference = std::fabs(L - R);
    }
    EXPECT_LT(lastDifference, 1e-9);
}

TEST(ColorStage, VoicingFormulasFollowTheSettings) {
    // Mode 1 centres the harmonics voice's first section at 2100 Hz (plus the harmonics shift) when the
    // harmonics frequency lies above it.
    ColorSettings c;
    c.harmonicsFreq = 3000.0f;
    c.mode = 1;
    auto stage = preparedStage(c);
    // 2100 + 61.2 = 2161.2 Hz. In mode 3, below, the 3000 Hz setting is used as it is, giving
    // 3061.2 Hz.
    EXPECT_NEAR(stage->voice(2).sections[0].cachedFrequency, 2100.0 + 0.34 * 180.0, 1e-6);
    c.mode = 3;
    stage->apply(c);
    EXPECT_NEAR(stage->voice(2).sections[0].cachedFrequency, 3000.0 + 0.34 * 180.0, 1e-6);

    // A negative warmth cuts with the warmth voice's last section and leaves every positive-only term at 0.
    c = ColorSettings{};
    c.warmthPct = -12.0f;
    stage->apply(c);
    const ColorVoice& warmth = stage->voice(1);
    // -1.008 + 0.1156 = -0.8924, so the small positive term does not turn the cut into a boost.
    EXPECT_NEAR(warmth.sections[2].cachedGain, -12.0 * 0.084 + 0.34 * 0.34, 1e-6);
    EXPECT_NEAR(warmth.sections[0].cachedFrequency, 500.0, 1e-6);
    EXPECT_NEAR(warmth.sections[0].cachedQ, 0.58, 1e-9);
    // 0.305 * 0.2208 = 0.067344, with no share from the negative warmth.
    EXPECT_NEAR(warmth.weight, 0.305 * (0.18 + 0.34 * 0.12), 1e-9);
    EXPECT_NEAR(stage->voice(4).sections[0].cachedFrequency, 500.0 + 120.0, 1e-6);
}

TEST(ColorStage, OutputGainStaysInItsWindowAndOutputStaysFinite) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> pct(0.0f, 100.0f), signedPct(-24.0f, 24.0f), drive(0.0f, 12.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One stage serves all trials, so each new set of settings meets filters still ringing from
    // the previous one.
    auto stage = std::make_unique<ColorStage>();
    stage->prepare(48000.0);
    const auto signal = testSignal(600, 12, 1.5);  // driven beyond full scale
    for (int trial = 0; trial < 60; ++trial) {
        ColorSettings c;
        // Runs through 0 to 4, one value beyond the modes 0 to 3 used in the other tests.
        c.mode = static_cast<std::uint8_t>(trial % 5);
        c.driveDb = drive(rng);
        // Every third trial keeps the mix at 16 % or less, which the gentle voicing needs together
        // with mode 0 and a low drive.
        c.mixPct = trial % 3 == 0 ? pct(rng) * 0.16f : pct(rng);
        c.bodyPct = signedPct(rng);
        c.warmthPct = signedPct(rng);
        c.airPct = 2.0f * signedPct(rng);
        c.harmonicsPct = pct(rng);
        c.velvetTreblePct = pct(rng);
        c.aiHighRepairPct = pct(rng);
        c.godParticlesPct = pct(rng);
        c.stereoMidPct = pct(rng);
        c.vocalPresencePct = pct(rng);
        c.midProjectionPct = pct(rng);
        c.bodyFreq = 50.0f + 4.0f * pct(rng);
        c.airFreq = 200.0f * pct(rng);
        // Placed after the random values so that it overrides them. The mix stays finite, so the
        // stage really runs with these NaN settings instead of being bypassed.
        if (trial == 59) c.driveDb = c.bodyPct = c.airFreq = c.harmonicsPct = c.stereoMidPct = nan;
        stage->apply(c);
        // The lower bound depends on the voicing, the upper one does not.
        EXPECT_GE(stage->outputGain(), stage->gentleVoicing() ? 0.94 : 0.84) << trial;
        EXPECT_LE(stage->outputGain(), 1.055) << trial;
        for (const auto& [l, r] : signal) {
            double L = l, R = r;
            stage->process(L, R);
            ASSERT_TRUE(std::isfinite(L) && std::isfinite(R)) << trial;
            ASSERT_LT(std::fabs(L), 8.0) << trial;
        }
    }
}

TEST(ColorStage, PrepareRedesignsForTheNewRateOnlyWhenEnabled) {
    auto stage = preparedStage(ColorSettings{});
    // Fills the filter states, so that the silence check after prepare would hear a tail if they
    // were not cleared.
    for (const auto& [l, r] : testSignal(500, 13)) {
        double L = l, R = r;
        stage->process(L, R);
    }
    stage->prepare(96000.0);
    EXPECT_EQ(stage->voice(3).sections[2].cachedSampleRate, 96000.0);
    // Cleared: silence in gives silence out at once.
    double L = 0.0, R = 0.0;
    stage->process(L, R);
    EXPECT_EQ(L, 0.0);
    EXPECT_EQ(R, 0.0);

    ColorSettings off;
    off.enabled = false;
    stage->apply(off);
    // The new rate is remembered although nothing is redesigned: the enabled apply below designs
    // for 44100 without another prepare.
    stage->prepare(44100.0);
    EXPECT_EQ(stage->voice(3).sections[2].cachedSampleRate, 96000.0);  // kept until the next enabled apply
    stage->apply(ColorSettings{});
    EXPECT_EQ(stage->voice(3).sections[2].cachedSampleRate, 44100.0);
    // A rate this low is raised to 8000.
    stage->prepare(1000.0);
    EXPECT_EQ(stage->sampleRate(), 8000.0);
}

using testing::availableIsas;
using testing::isaName;

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    // Comparing bytes makes equal NaN patterns match and tells 0.0 from -0.0, neither of which ==
    // does. The empty case is handled first because data() may then be null, which memcmp must not
    // get.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Both lookups over n values (n a multiple of 4): four lanes with table k % 4 in lane k, and one at
// a time with the same tables.
struct LookupTables {
    // Pointers only: the pairs they refer to must outlive this struct and must not move.
    std::array<const ShaperPairs*, 4> pairs;
    std::array<double, 4> zero;
};
// Inlined into each wrapper below, so the body is compiled with that wrapper's instruction set. If
// n were not a multiple of 4, the first loop would read and write past the ends of the arrays.
template <simd::Isa kIsa>
[[gnu::always_inline]] inline void lookupAll(const LookupTables& t, const double* x, double* four, double* one,
                                             std::size_t n) {
    simd::F64x4 zero;
    simd::load(zero, t.zero.data());
    for (std::size_t i = 0; i < n; i += 4) {
        simd::F64x4 v;
        simd::load(v, x + i);
        shaper_lanes::shape4<kIsa>(*t.pairs[0], *t.pairs[1], *t.pairs[2], *t.pairs[3], zero, v);
        simd::store(four + i, v);
    }
    // Value i uses table i % 4, the lane it had in the loop above, so both outputs can be compared
    // element by element.
    for (std::size_t i = 0; i < n; ++i) one[i] = shaper_lanes::shape1<kIsa>(*t.pairs[i % 4], t.zero[i % 4], x[i]);
}
// The three wrappers differ only in their target. The test calls the AVX2 and AVX-512 ones only
// when availableIsas lists them.
void lookupBaseline(const LookupTables& t, const double* x, double* four, double* one, std::size_t n) {
    lookupAll<simd::Isa::Baseline>(t, x, four, one, n);
}
[[OSTREL_SIMD_AVX2]] void lookupAvx2(const LookupTables& t, const double* x, double* four, double* one,
                                     std::size_t n) {
    lookupAll<simd::Isa::Avx2>(t, x, four, one, n);
}
[[OSTREL_SIMD_AVX512]] void lookupAvx512(const LookupTables& t, const double* x, double* four, double* one,
                                         std::size_t n) {
    lookupAll<simd::Isa::Avx512>(t, x, four, one, n);
}

TEST(CurveLookup, EveryKernelReadsTheSameNumbersAsTheEarlierLookup) {
    // Curves with their bends, asymmetries and offsets at 0 (each family, the knee and the identity).
    struct Curve {
        std::uint8_t curve, variant;
        double drive;
    };
    constexpr Curve kCurves[] = {{0, 3, 0.0}, {1, 0, 9.0}, {2, 1, 4.0}, {3, 2, 10.0},
                                 {4, 3, 2.5}, {5, 0, 8.0}, {6, 1, 6.0}, {7, 2, 7.0}, {8, 3, 0.8}};
    // Sized in advance, because LookupTables keeps pointers to elements of pairs and growing the
    // vector would invalidate them.
    std::vector<ShaperTable> tables(std::size(kCurves));
    std::vector<ShaperPairs> pairs(std::size(kCurves));
    for (std::size_t c = 0; c < tables.size(); ++c) {
        buildShaper(tables[c], kCurves[c].curve, kCurves[c].drive, kCurves[c].variant);
        fillShaperPairs(pairs[c], tables[c]);
    }

    // Every table point and its neighbours on both sides, the points in between, the ends and what
    // lies beyond them, zeros, subnormals, the largest doubles, infinities and NaNs of both signs.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> x;
    for (std::size_t i = 0; i < kShaperPoints; ++i) {
        // Index 0 gives -1 and index 1023 gives 1. Points lie 2/1023 apart, so adding 1/1023 lands
        // halfway between two of them, and nextafter steps to the adjacent double on either side,
        // where rounding could pick another interval.
        const double node = static_cast<double>(i) * (2.0 / 1023.0) - 1.0;
        x.insert(x.end(), {node, std::nextafter(node, -inf), std::nextafter(node, inf), node + 1.0 / 1023.0});
    }
    for (const double v : {1.0, -1.0, 1.0000000000000002, -1.0000000000000002, 0.9999999999999999,
                           -0.9999999999999999, 0.0, -0.0, 1.5, -1.5, 2.0, -2.0, 1e300, -1e300, simd::kMaxDouble,
                           -simd::kMaxDouble, 4.9e-324, -4.9e-324, inf, -inf, nan, -nan})
        x.push_back(v);
    std::mt19937 rng(3);
    // Random values fill up to at least 6000 and to a multiple of 4, as lookupAll requires; the
    // range reaches well beyond the table on both sides.
    std::uniform_real_distribution<double> wide(-3.0, 3.0);
    while (x.size() % 4 != 0 || x.size() < 6000) x.push_back(wide(rng));

    const std::size_t n = x.size();
    for (std::size_t first = 0; first < tables.size(); ++first) {
        LookupTables t;
        for (std::size_t k = 0; k < 4; ++k) {
            // Steps of two modulo nine tables give four different ones: first = 8 takes tables 8,
            // 1, 3 and 5. Over all nine starts each lane meets each table.
            const std::size_t c = (first + 2 * k) % tables.size();
            t.pairs[k] = &pairs[c];
            t.zero[k] = tables[c].zeroOffset;
        }
        // The earlier lookups, and shape() on the float table, give these numbers.
        std::vector<double> expected(n), expectedOne(n);
        for (std::size_t i = 0; i < n; i += 4) {
            simd::F64x4 v, zero;
            simd::load(v, x.data() + i);
            simd::load(zero, t.zero.data());
            referenceShape4(*t.pairs[0], *t.pairs[1], *t.pairs[2], *t.pairs[3], zero, v);
            simd::store(expected.data() + i, v);
        }
        for (std::size_t i = 0; i < n; ++i) {
            expectedOne[i] = referenceShape1(*t.pairs[i % 4], t.zero[i % 4], x[i]);
            // The same index formula as above with k = i % 4, so shape() reads the table that
            // belongs to the lane.
            const ShaperTable& table = tables[(first + 2 * (i % 4)) % tables.size()];
            const double plain = shape(table, x[i]);
            ASSERT_EQ(std::memcmp(&plain, &expected[i], sizeof plain), 0) << "x = " << x[i];
        }
        // Once both earlier lookups agree, expected alone can serve as the reference for four
        // lanes and for single values.
        ASSERT_TRUE(sameBits(expected, expectedOne));
        for (const simd::Isa isa : availableIsas()) {
            std::vector<double> four(n), one(n);
            if (isa == simd::Isa::Baseline) lookupBaseline(t, x.data(), four.data(), one.data(), n);
            if (isa == simd::Isa::Avx2) lookupAvx2(t, x.data(), four.data(), one.data(), n);
            if (isa == simd::Isa::Avx512) lookupAvx512(t, x.data(), four.data(), one.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(std::memcmp(&four[i], &expected[i], sizeof(double)), 0)
                    << isaName(isa) << " four lanes, x = " << x[i] << " (" << four[i] << " against " << expected[i]
                    << ")";
                ASSERT_EQ(std::memcmp(&one[i], &expected[i], sizeof(double)), 0)
                    << isaName(isa) << " one value, x = " << x[i];
            }
        }
    }
}

// A stereo programme driven beyond full scale, loud and quiet stretches, optionally with identical
// channels, optionally ending in infinities and NaN.
void drivenProgramme(std::vector<double>& L, std::vector<double>& R, std::size_t n, bool mono, bool nonFinite) {
    const auto signal = testSignal(n, 21, 1.0);
    L.resize(n);
    R.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Stretches of 3000 samples cycle through factors 0.8, 2.5 and 0.05: sample 3000 starts
        // the loud one, 6000 the quiet one, and 9000 is back at 0.8.
        const double loud = (i / 3000) % 3 == 1 ? 2.5 : (i / 3000) % 3 == 2 ? 0.05 : 0.8;
        L[i] = signal[i].first * loud;
        R[i] = mono ? L[i] : signal[i].second * loud;
    }
    if (nonFinite) {
        // Needs n of at least 900, since the unsigned subtraction would wrap. With the 45150
        // samples used below, the three values fall into the blocks of 297, 298 and 299, and the
        // block of 300 then runs on the state they leave.
        L[n - 900] = std::numeric_limits<double>::infinity();
        R[n - 700] = -std::numeric_limits<double>::infinity();
        L[n - 400] = std::numeric_limits<double>::quiet_NaN();
    }
}

TEST(ColorStage, EveryKernelMatchesTheEarlierKernelBitForBit) {
    ColorSettings heavy;
    heavy.mode = 1;
    heavy.driveDb = 11.0f;
    heavy.mixPct = 100.0f;
    heavy.stereoMidPct = 100.0f;
    heavy.vocalPresencePct = 100.0f;
    heavy.midProjectionPct = 100.0f;
    heavy.airPct = -24.0f;
    ColorSettings quiet;  // mode 2 without mid and side voices
    quiet.mode = 2;
    quiet.driveDb = 9.0f;
    quiet.stereoMidPct = quiet.vocalPresencePct = quiet.midProjectionPct = 0.0f;
    quiet.harmonicsPct = quiet.airPct = quiet.godParticlesPct = 0.0f;
    ColorSettings full;  // mode 3, every voice at full drive
    full.mode = 3;
    full.driveDb = 12.0f;
    full.mixPct = 80.0f;
    full.bodyPct = full.warmthPct = 24.0f;
    full.airPct = 48.0f;
    full.harmonicsPct = full.godParticlesPct = full.stereoMidPct = 100.0f;
    struct Case {
        const char* name;
        ColorSettings settings;
        bool mono, nonFinite;
    };
    const Case cases[] = {{"signature", firstPresetConfig().color, false, false},
                          {"signature, mono", firstPresetConfig().color, true, false},
                          {"gentle", gentleSettings(), false, false},
                          {"heavy", heavy, false, false},
                          {"quiet", quiet, false, false},
                          {"full, non-finite", full, false, true}};
    // Every block length from 1 to 300 (the work area is 256 frames).
    std::vector<std::size_t> blocks;
    for (std::size_t b = 1; b <= 300; ++b) blocks.push_back(b);
    std::size_t total = 0;
    // 1 + 2 + ... + 300 = 45150 samples.
    for (const std::size_t b : blocks) total += b;

    for (const Case& c : cases) {
        std::vector<double> L, R;
        drivenProgramme(L, R, total, c.mono, c.nonFinite);
        // The reference kernel works on a stage of its own, so its filter state starts just as
        // fresh as that of the stages compared with it.
        auto reference = preparedStage(c.settings);
        std::vector<double> refL = L, refR = R;
        // The increment adds the length of the block just done and then moves k on: block 1 starts
        // at 0, block 2 at 1, block 3 at 3.
        for (std::size_t offset = 0, k = 0; k < blocks.size(); offset += blocks[k++])
            ReferenceColorKernel::process(*reference, refL.data() + offset, refR.data() + offset, blocks[k]);
        const std::vector<double> refState = ReferenceColorKernel::state(*reference);
        for (const simd::Isa isa : availableIsas()) {
            // Lives until the end of the iteration, so both the preparation and the processing of
            // the stage below run under it.
            const simd::ScopedIsa path(isa);
            auto stage = preparedStage(c.settings);
            std::vector<double> outL = L, outR = R;
            for (std::size_t offset = 0, k = 0; k < blocks.size(); offset += blocks[k++])
                stage->processBlock(outL.data() + offset, outR.data() + offset, blocks[k]);
            // A bitwise comparison is needed because the non-finite case can produce NaN, which
            // never equals itself.
            EXPECT_TRUE(sameBits(outL, refL) && sameBits(outR, refR)) << c.name << ", " << isaName(isa);
            // The final filter state is compared too, which catches a difference that has not yet
            // reached the output.
            EXPECT_TRUE(sameBits(ReferenceColorKernel::state(*stage), refState)) << c.name << ", " << isaName(isa)
                                                                                << " state";
        }
    }
}

}  // namespace
}  // namespace ostrel
