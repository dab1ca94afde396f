/*
 * Tests a stage that derives a synthetic side from the mid of a stereo pair, splits it into four
 * bands, compresses and scales each one, and adds the sum to the left channel while subtracting it
 * from the right. Some tests read designed frequencies, ratios and amounts back through accessors
 * and compare them with worked numbers. Others run audio through it, checking simple properties
 * such as an unchanged L + R, or compare it with a second evaluation fed the same samples.
 * Settings enter through apply, prepare sets the rate and clears state, and process and
 * processBlock share that state.
 */
#include "engine/stereo_image.h"
#include "engine/simd.h"
#include "tests/engine_stages/reference_stereo_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace ostrel {
namespace {

constexpr double kPi = 3.141592653589793;

// Full mix with all five widths at 100 adds no side, so a test can raise a single width and see
// its effect alone. Mono bass and side tone keep their defaults; tests that need the low band must
// switch monoBass off.
WidthSettings neutralWidth() {
    WidthSettings w;
    w.widthPct = 100.0f;
    w.lowWidthPct = 100.0f;
    w.lowMidWidthPct = 100.0f;
    w.midWidthPct = 100.0f;
    w.highWidthPct = 100.0f;
    w.mixPct = 100.0f;
    return w;
}

// Settings go in before the rate here. Tests that call apply again later rely on the new settings
// taking effect without another prepare, which would also clear the filters.
StereoImageStage preparedStage(const WidthSettings& settings) {
    StereoImageStage stage;
    stage.apply(settings);
    stage.prepare(48000.0);
    return stage;
}

// Noise with some common and some independent content in the two channels.
std::vector<std::pair<double, double>> stereoNoise(std::size_t n, unsigned seed) {
    // A fixed seed gives the same noise on each run, so a failing sample index can be reproduced.
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 0.25);
    std::vector<std::pair<double, double>> v(n);
    for (auto& [l, r] : v) {
        // The shared part dominates: each channel adds independent noise at 0.3 of its deviation,
        // so the mid is strong while L - R stays small but not zero.
        const double common = dist(rng);
        l = common + 0.3 * dist(rng);
        r = common + 0.3 * dist(rng);
    }
    return v;
}

TEST(StereoImageStage, KeepsTheMidAndWidensMono) {
    StereoImageStage stage = preparedStage(WidthSettings{});  // the default widens (widthPct 153)
    double largestSide = 0.0;
    for (const auto& [l, r] : stereoNoise(20000, 1)) {
        double L = l, R = r;
        stage.process(L, R);
        // The side is added to L and subtracted from R, so it cancels in the sum. The bound grows
        // with the signal because rounding error does.
        ASSERT_NEAR(L + R, l + r, 1e-12 * (1.0 + std::fabs(l + r)));
        // The input's own difference is taken out, which leaves twice the synthetic side. Without
        // this check a stage that did nothing would pass the test above.
        largestSide = std::max(largestSide, std::fabs((L - R) - (l - r)));
    }
    EXPECT_GT(largestSide, 1e-3);

    // A mono source leaves as stereo.
    stage.clear();
    // With equal inputs any difference between the outputs has to come from the stage, so L - R is
    // measured directly.
    double monoSide = 0.0;
    for (int i = 0; i < 4800; ++i) {
        const double x = 0.5 * std::sin(2.0 * kPi * 3000.0 * i / 48000.0) + 0.3 * std::sin(2.0 * kPi * 9000.0 * i / 48000.0);
        double L = x, R = x;
        stage.process(L, R);
        monoSide = std::max(monoSide, std::fabs(L - R));
        ASSERT_NEAR(L + R, 2.0 * x, 1e-12);
    }
    EXPECT_GT(monoSide, 1e-3);
}

// Equality is exact here: a path that adds nothing must not disturb even the last bit of the
// input.
TEST(StereoImageStage, PassesUnchangedWhenNothingWidens) {
    struct Case {
        const char* what;
        WidthSettings settings;
    };
    WidthSettings disabled;
    disabled.enabled = false;
    WidthSettings tinyMix;
    // Exactly 0.01 still counts as off, because the gate asks for a mix strictly greater than
    // 0.01.
    tinyMix.mixPct = 0.01f;
    std::vector<Case> cases = {{"widths at 100", neutralWidth()}, {"disabled", disabled}, {"mix 0.01", tinyMix}};
    // Widths under 100 do not narrow the image; they contribute no synthetic side, and the input's
    // own side stays as it is.
    WidthSettings narrow = neutralWidth();
    narrow.widthPct = 60.0f;
    narrow.highWidthPct = 0.0f;
    cases.push_back({"widths below 100", narrow});
    for (const Case& c : cases) {
        StereoImageStage stage = preparedStage(c.settings);
        for (const auto& [l, r] : stereoNoise(4000, 2)) {
            double L = l, R = r;
            stage.process(L, R);
            ASSERT_EQ(L, l) << c.what;
            ASSERT_EQ(R, r) << c.what;
        }
    }
}

// Pins the mapping from widths to band amounts, and from amounts to compressor ratios and
// thresholds. The indices run low, low-mid, mid, high.
TEST(StereoImageStage, BandAmountsFollowTheWidths) {
    WidthSettings w = neutralWidth();
    w.widthPct = 200.0f;
    w.mixPct = 50.0f;
    w.monoBass = false;
    StereoImageStage stage = preparedStage(w);
    const double expected[4] = {0.006, 0.014, 0.044, 0.104};
    // The mix scales the amounts linearly: at 50 percent the high band gets 0.5 * 0.104 = 0.052.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(stage.band(i).amount, 0.5 * expected[i], 1e-12) << i;

    // Caps: every width at its maximum.
    w.lowWidthPct = w.lowMidWidthPct = w.midWidthPct = w.highWidthPct = 200.0f;
    w.mixPct = 100.0f;
    // Applied to a stage that is already prepared, so the new amounts must show up without another
    // call to prepare.
    stage.apply(w);
    const double capped[4] = {0.018, 0.046, 0.134, 0.292};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(stage.band(i).amount, capped[i], 1e-12) << i;
    // The ratio follows the amount: 4.5 * 0.134 + 1.35 = 1.953 for the mid band, and 5.4 * 0.292 +
    // 1.55 = 3.1268 for the high band below.
    EXPECT_NEAR(stage.band(kWidthBandMid).ratio, 4.5 * 0.134 + 1.35, 1e-12);
    // The mid threshold falls as the amount rises, here to -18 - 6.164 = -24.164 dB. Exact
    // equality holds only if the decibel value is rounded to float before the conversion, as it is
    // here.
    EXPECT_EQ(stage.band(kWidthBandMid).threshold, dbToGainF(static_cast<float>(-18.0 - 46.0 * 0.134)));
    EXPECT_NEAR(stage.band(kWidthBandHigh).ratio, 5.4 * 0.292 + 1.55, 1e-12);
    EXPECT_EQ(stage.band(kWidthBandLow).threshold, static_cast<double>(dbToGainF(-8.0f)));
    EXPECT_EQ(stage.band(kWidthBandLowMid).threshold, static_cast<double>(dbToGainF(-14.0f)));
}

TEST(StereoImageStage, MonoBassKeepsTheSyntheticSideOutOfTheBass) {
    struct Case {
        bool monoBass;
        float monoBassFreq;
        double expectedHighPassHz;
    };
    // With mono bass on, the high-pass never goes below 165 Hz in these cases: 150 is raised to
    // 165, 240 is kept, and NaN lands on 165 too. With it off, the requested 240 is ignored and
    // the filter sits at 115 Hz.
    for (const Case& c : {Case{true, 150.0f, 165.0}, Case{true, 240.0f, 240.0},
                          Case{true, std::numeric_limits<float>::quiet_NaN(), 165.0}, Case{false, 240.0f, 115.0}}) {
        WidthSettings w = neutralWidth();
        w.widthPct = 200.0f;
        w.lowWidthPct = 200.0f;
        w.monoBass = c.monoBass;
        w.monoBassFreq = c.monoBassFreq;
        StereoImageStage stage = preparedStage(w);
        // This filter comes before the band split, so its corner limits how deep any band's
        // synthetic side can reach.
        EXPECT_DOUBLE_EQ(stage.sourceHighPass().cachedFrequency, c.expectedHighPassHz) << c.monoBassFreq;
        if (c.monoBass)
            EXPECT_EQ(stage.band(kWidthBandLow).amount, 0.0);
        else
            EXPECT_NEAR(stage.band(kWidthBandLow).amount, 0.018, 1e-12);
    }
}

// Positive tone moves the filters up, negative tone leaves them in place and only lowers the shelf
// gain.
TEST(StereoImageStage, SideToneMovesTheDecorrelationAndTheShelf) {
    struct Case {
        float toneDb;
        double allPass1Hz, allPass2Hz, shelfHz, shelfDb;
    };
    // At +18 dB the all-passes move by 8 and 42 Hz per dB: 760 + 144 = 904 and 5000 + 756 = 5756.
    // The shelf gain is 0.27 per dB, so 18 gives 4.86 and -3 gives -0.81. At -10 the product would
    // be -2.7, but the gain stops at -1.8.
    for (const Case& c : {Case{18.0f, 904.0, 5756.0, 11200.0 + 210.0 * 18.0, 4.86},
                          Case{-3.0f, 760.0, 5000.0, 11200.0, -0.81}, Case{-10.0f, 760.0, 5000.0, 11200.0, -1.8},
                          Case{0.0f, 760.0, 5000.0, 11200.0, 0.0}}) {
        WidthSettings w;
        w.sideToneDb = c.toneDb;
        StereoImageStage stage = preparedStage(w);
        EXPECT_NEAR(stage.allPass1().cachedFrequency, c.allPass1Hz, 1e-9) << c.toneDb;
        EXPECT_NEAR(stage.allPass2().cachedFrequency, c.allPass2Hz, 1e-9) << c.toneDb;
        EXPECT_NEAR(stage.toneShelf().cachedFrequency, c.shelfHz, 1e-9) << c.toneDb;
        EXPECT_NEAR(stage.toneShelf().cachedGain, c.shelfDb, 1e-6) << c.toneDb;
        // The band edges follow the same rule: at +18 dB they reach 4300 + 540 = 4840 Hz and 6750
        // + 1296 = 8046 Hz, and negative tones leave them at 4300 and 6750.
        EXPECT_NEAR(stage.band(kWidthBandMid).filter2.cachedFrequency, 4300.0 + 30.0 * std::max(0.0f, c.toneDb), 1e-9);
        EXPECT_NEAR(stage.band(kWidthBandHigh).filter1.cachedFrequency, 6750.0 + 72.0 * std::max(0.0f, c.toneDb), 1e-9);
    }
}

// Root mean square of the synthetic side (L' - R') / 2 for a mono 10 kHz sine of the given amplitude.
double highBandSideRms(StereoImageStage& stage, double amplitude) {
    // Each measurement starts from cleared filters and envelopes, so a loud run cannot leak into
    // the quiet one that follows.
    stage.clear();
    double sum = 0.0;
    // The first 9600 samples (0.2 s) are left out while filters and envelope settle. The remaining
    // 38400 hold exactly 8000 periods of the 10 kHz sine, so no partial period biases the mean.
    const int n = 48000, settle = 9600;
    for (int i = 0; i < n; ++i) {
        const double x = amplitude * std::sin(2.0 * kPi * 10000.0 * i / 48000.0);
        double L = x, R = x;
        stage.process(L, R);
        // The factor 0.25 is the square of the half in (L - R) / 2. The input is mono, so the
        // difference holds nothing but synthetic side.
        if (i >= settle) sum += 0.25 * (L - R) * (L - R);
    }
    return std::sqrt(sum / (n - settle));
}

TEST(StereoImageStage, BandLevelsAreTamedAboveTheirThreshold) {
    // Only the high band contributes; above its threshold its output grows by 2^(1/ratio) per doubling.
    WidthSettings w = neutralWidth();
    w.highWidthPct = 200.0f;
    StereoImageStage stage = preparedStage(w);
    const double ratio = stage.band(kWidthBandHigh).ratio;
    // With the overall width at 100 and the high width at 200 the high band's amount is 0.248,
    // which gives a ratio of 1.3392 + 1.55 = 2.8892.
    ASSERT_NEAR(ratio, 5.4 * 0.248 + 1.55, 1e-12);
    const double loud = highBandSideRms(stage, 0.5), louder = highBandSideRms(stage, 1.0);
    // Doubling the input should raise the output by 2^(1/2.8892), about 1.271, instead of 2. Both
    // levels must stay above the threshold for this to hold.
    EXPECT_NEAR(louder / loud, std::pow(2.0, 1.0 / ratio), 2e-3);
    // Below the threshold (about -32 dBFS) the band is linear.
    const double quiet = highBandSideRms(stage, 0.001), quieter = highBandSideRms(stage, 0.0005);
    EXPECT_NEAR(quiet / quieter, 2.0, 1e-6);
}

// The stage evaluated plainly, sample by sample from its designs (with pow), holding its
// own filter state and envelopes.
class ReferenceImage {
public:
    // Copies the designs only; filter states and envelopes carry on. It has to follow each apply
    // on the stage, because process reads amounts, thresholds and ratios live but filters through
    // these copies.
    void sync(const StereoImageStage& stage) {
        copyCoefficients(hp_, stage.sourceHighPass());
        copyCoefficients(ap1_, stage.allPass1());
        copyCoefficients(ap2_, stage.allPass2());
        copyCoefficients(shelf_, stage.toneShelf());
        for (std::size_t i = 0; i < 4; ++i) {
            copyCoefficients(f1_[i], stage.band(i).filter1);
            copyCoefficients(f2_[i], stage.band(i).filter2);
        }
    }

    void process(const StereoImageStage& stage, double& L, double& R) {
        const WidthSettings& w = stage.settings();
        // The early return also freezes filters and envelopes. Written as a negated comparison, it
        // catches a NaN mix as well.
        if (!w.enabled || !(w.mixPct > 0.01f)) return;
        // Read from the inside out: the mid passes the high-pass, then the first and the second
        // all-pass. All four bands start from this one decorrelated signal.
        double d = processMono(ap2_, ap2State_, processMono(ap1_, ap1State_, processMono(hp_, hpState_, (L + R) * 0.5)));
        double out[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const WidthBand& b = stage.band(i);
            double x = d;
            if (b.useFilter1) x = processMono(f1_[i], f1State_[i], x);
            if (b.useFilter2) x = processMono(f2_[i], f2State_[i], x);
            const double level = std::fabs(x);
            // One-pole follower: the envelope keeps a coefficient's share of its distance to the
            // level. From 0 towards 1 with a coefficient of 0.9 it moves to 1 + (0 - 1) * 0.9 =
            // 0.1. A rising level uses the attack coefficient, a falling or equal one the release.
            env_[i] = level + (env_[i] - level) *
                                  (env_[i] < level ? stage.attackCoefficient() : stage.releaseCoefficient());
            double gain = 1.0;
            // At or below the threshold the gain stays 1, so the curve has no step there.
            if (b.threshold < env_[i] && env_[i] > 1e-7) {
                const double r = env_[i] / b.threshold;
                // Above the threshold a level r times as high is brought to r^(1/ratio) times.
                // With r = 4 and ratio 2 the gain is 2 / 4 = 0.5, so the band ends at twice the
                // threshold.
                gain = std::pow(r, 1.0 / b.ratio) / r;
            }
            // The amount is applied after compression, so it does not influence the envelope or
            // when the band compresses.
            out[i] = gain * x * b.amount;
        }
        // Only the high band goes through the shelf. The bands are summed before the common factor
        // of 0.35.
        const double side = (processMono(shelf_, shelfState_, out[3]) + out[1] + out[2] + out[0]) * 0.35;
        L += side;
        R -= side;
    }

private:
    static void copyCoefficients(BiquadCoeffs& to, const BiquadCoeffs& from) { to = from; }
    BiquadCoeffs hp_, ap1_, ap2_, shelf_, f1_[4], f2_[4];
    // Every filter needs its own state, since the four bands run separately even though they start
    // from the same signal.
    BiquadState hpState_, ap1State_, ap2State_, shelfState_, f1State_[4], f2State_[4];
    double env_[4] = {};
};

TEST(StereoImageStage, BlockKernelMatchesTheSampleBySampleEvaluation) {
    WidthSettings wide;
    wide.lowWidthPct = wide.lowMidWidthPct = wide.midWidthPct = wide.highWidthPct = 200.0f;
    wide.widthPct = 200.0f;
    wide.monoBass = false;
    wide.mixPct = 100.0f;
    wide.sideToneDb = 12.0f;
    // The neutral entry does not bypass the stage: its mix is 100, so the reference keeps
    // filtering and following levels with zero amounts. The last entry matches only if the stage
    // has kept its state moving as well.
    const std::vector<WidthSettings> sequence = {WidthSettings{}, wide, neutralWidth(), WidthSettings{}};
    StereoImageStage stage = preparedStage(sequence[0]);
    ReferenceImage reference;
    // The reference starts with zero state, which agrees with a stage that has just been prepared
    // and has processed nothing.
    reference.sync(stage);
    // Loud and quiet stretches so that every band crosses its threshold both ways.
    auto signal = stereoNoise(6000 * sequence.size(), 5);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        // The level switches every 1500 samples, so each 6000-sample stretch has two loud and two
        // quiet parts, 400 times apart.
        const double level = (i / 1500) % 2 == 0 ? 4.0 : 0.01;
        signal[i].first *= level;
        signal[i].second *= level;
    }
    std::vector<double> blockL, blockR;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        // The state is not cleared between entries, so this also tests a change of settings in the
        // middle of a signal.
        stage.apply(sequence[k]);
        reference.sync(stage);
        blockL.clear();
        blockR.clear();
        for (std::size_t i = 6000 * k; i < 6000 * (k + 1); ++i) {
            blockL.push_back(signal[i].first);
            blockR.push_back(signal[i].second);
        }
        // Uneven block lengths, including single pairs.
        for (std::size_t done = 0, step = 1; done < blockL.size(); done += step, step = step * 3 % 700 + 1) {
            // The steps run 1, 4, 13, 40, 121, 364, 393 and so on. The last block is cut to
            // whatever remains, so that the stretch ends at 6000 pairs.
            const std::size_t n = std::min(step, blockL.size() - done);
            if (n == 1)
                stage.process(blockL[done], blockR[done]);
            else
                stage.processBlock(blockL.data() + done, blockR.data() + done, n);
        }
        for (std::size_t i = 0; i < blockL.size(); ++i) {
            // The stage worked in place on copies, so the untouched input is still here for the
            // reference. Running it afterwards is valid because the settings it reads from the
            // stage stay constant over the stretch.
            double L = signal[6000 * k + i].first, R = signal[6000 * k + i].second;
            reference.process(stage, L, R);
            // The power is evaluated as exp(p ln r); it agrees with pow to about 1e-15.
            ASSERT_NEAR(blockL[i], L, 1e-13 * (1.0 + std::fabs(L))) << "settings " << k << " sample " << i;
            ASSERT_NEAR(blockR[i], R, 1e-13 * (1.0 + std::fabs(R))) << "settings " << k << " sample " << i;
        }
    }
}

// Bit-for-bit agreement with the kernel the stage had before it was restructured; NaN agrees with NaN
// whatever its payload.
bool sameBits(double a, double b) {
    // Comparing bits tells 0.0 from -0.0, which == would treat as equal. NaN needs the second
    // clause because its bit patterns can differ.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Sines in every band plus noise: mono (both channels the same) or wide (mostly independent), with
// loud and quiet stretches so that the compressing bands cross their thresholds both ways, and
// optionally one non-finite sample.
std::vector<double> imageProgramme(std::size_t n, double level, bool mono, double special, std::size_t specialAt, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    // Left and right are interleaved: pair i sits at 2 * i and 2 * i + 1.
    std::vector<double> v(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // The phase of a 1 Hz tone at sample i; multiplying it by a frequency in Hz gives that
        // tone's phase.
        const double w = 2.0 * std::numbers::pi * static_cast<double>(i) / 48000.0;
        const double a = 0.4 * std::sin(135.0 * w) + 0.3 * std::sin(400.0 * w) + 0.2 * std::sin(2000.0 * w) + 0.1 * std::sin(9000.0 * w);
        // Two stretches of 2000 samples at full level are followed by one at 0.02, so samples 4000
        // to 5999 are the first quiet ones.
        const double envelope = (i / 2000) % 3 == 2 ? 0.02 : 1.0;
        const double l = a + 0.2 * noise(rng);
        v[2 * i] = level * envelope * l;
        // Mono copies the left sample and draws no noise for the right, so the mono and wide runs
        // get different noise from the same seed.
        v[2 * i + 1] = mono ? v[2 * i] : level * envelope * (0.8 * a + 0.6 * noise(rng));
    }
    // Only the left channel receives the special sample, even in mono. An index at or past n means
    // there is none.
    if (specialAt < n) v[2 * specialAt] = special;
    return v;
}

TEST(StereoImageStage, RestructuredKernelMatchesThePreviousKernelBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    WidthSettings signature = firstPresetConfig().width;
    WidthSettings allBands = signature;
    allBands.monoBass = false;
    // With monoBass off and only the low width raised, the low band is the one band with a
    // non-zero amount in this case.
    WidthSettings lowOnly = neutralWidth();
    lowOnly.monoBass = false;
    lowOnly.lowWidthPct = 200.0f;
    WidthSettings toned = allBands;
    toned.sideToneDb = -7.0f;
    toned.widthPct = 190.0f;
    struct Case {
        const char* what;
        WidthSettings settings;
        double level;
        std::uint8_t compressingBands;  // bit b: band b compresses somewhere in the run
        double special = 0.0;           // a non-finite sample when not 0
    };
    const std::vector<Case> cases = {
        {"no band", signature, 0.05, 0b0000},
        {"high band", signature, 0.35, 0b1000},
        {"mid and high bands", signature, 0.7, 0b1100},
        {"three bands", allBands, 1.0, 0b1110},
        {"every band", allBands, 2.0, 0b1111},
        {"low band only", lowOnly, 2.0, 0b0001},
        {"every band, NaN input", allBands, 2.0, 0b1111, nan},
        {"every band, +inf input", allBands, 2.0, 0b1111, inf},
        {"high band, -inf input", signature, 0.35, 0b1000, -inf},
    };
    // Every block size from 1 to 300 once, in an order that mixes small and large.
    std::vector<std::size_t> sizes;
    // 37 shares no factor with 300, so k * 37 % 300 visits each remainder once. The order starts
    // 1, 38, 75, 112.
    for (std::size_t k = 0; k < 300; ++k) sizes.push_back(k * 37 % 300 + 1);
    const std::size_t total = 300 * 301 / 2;
    for (const simd::Isa isa : {simd::Isa::Baseline, simd::Isa::Avx2}) {
        // Both implementations are built and run while this object is alive, so each pass stays on
        // one instruction set. The label below uses chosen(), the set actually selected.
        simd::ScopedIsa scopedIsa(isa);
        for (const Case& c : cases) {
            for (const bool mono : {true, false}) {
                const std::string what = std::string(c.what) + (mono ? ", mono" : ", wide") +
                                         (scopedIsa.chosen() == simd::Isa::Avx2 ? ", AVX2" : ", baseline");
                // NaN != 0.0 is true, so a NaN case gets its sample placed at a third of the run
                // like the infinities. For the others the index equals the length, which places
                // nothing.
                const std::vector<double> input =
                    imageProgramme(total, c.level, mono, c.special, c.special != 0.0 ? total / 3 : total, 11);
                StereoImageStage stage;
                ReferenceStereoImageStage reference;
                stage.apply(c.settings);
                stage.prepare(48000.0);
                reference.apply(c.settings);
                reference.prepare(48000.0);
                // Sized for the largest block and reused, so only the first n entries are
                // meaningful in each round.
                std::vector<double> L(300), R(300), refL(300), refR(300);
                std::uint8_t compressed = 0;
                std::size_t at = 0;
                for (std::size_t b = 0; b < sizes.size(); ++b) {
                    const std::size_t n = sizes[b];
                    // Neither stage is cleared here, so both must carry the same filter state and
                    // envelopes into the new designs.
                    if (b == sizes.size() / 2) {  // new settings mid-stream, as a configuration change does
                        stage.apply(toned);
                        reference.apply(toned);
                    }
                    for (std::size_t i = 0; i < n; ++i) {
                        L[i] = refL[i] = input[2 * (at + i)];
                        R[i] = refR[i] = input[2 * (at + i) + 1];
                    }
                    // Size 1 occurs once, as the very first block. It takes the single-pair path,
                    // and the block path must then continue from the state it leaves.
                    if (n == 1) {
                        stage.process(L[0], R[0]);
                        reference.process(refL[0], refR[0]);
                    } else {
                        stage.processBlock(L.data(), R.data(), n);
                        reference.processBlock(refL.data(), refR.data(), n);
                    }
                    for (std::size_t i = 0; i < n; ++i) {
                        ASSERT_TRUE(sameBits(L[i], refL[i]) && sameBits(R[i], refR[i]))
                            << what << ": sample " << at + i << " " << L[i] << " " << refL[i] << " " << R[i] << " " << refR[i];
                    }
                    // Comparing the state after each block catches a divergence where it arises,
                    // even if it has not reached the output yet.
                    for (std::size_t s = 0; s < 4; ++s) {
                        ASSERT_TRUE(sameBits(stage.sourceState()[s].z1, reference.sourceState()[s].z1) &&
                                    sameBits(stage.sourceState()[s].z2, reference.sourceState()[s].z2))
                            << what << ": source section " << s << " after block " << b;
                        ASSERT_TRUE(sameBits(stage.bandEnvelope(s), reference.bandEnvelope(s)))
                            << what << ": envelope " << s << " after block " << b;
                        // Only the first half is counted, because afterwards the toned settings
                        // are active and would mark other bands. Bands with a zero amount are left
                        // out, since compressing them has no audible effect.
                        if (b < sizes.size() / 2 && stage.bandEnvelope(s) > stage.band(s).threshold && stage.band(s).amount != 0.0)
                            compressed = static_cast<std::uint8_t>(compressed | 1u << s);
                    }
                    at += n;
                }
                // The programme did exercise the bands the case is about.
                if (c.special == 0.0) {
                    // The expected masks describe finite programmes; a non-finite sample disturbs
                    // the envelopes they are read from.
                    EXPECT_EQ(compressed, c.compressingBands) << what;
                }
            }
        }
    }
}

TEST(StereoImageStage, NonFiniteSettingsStayFiniteAndStable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    WidthSettings w;
    w.mixPct = 100.0f;
    w.widthPct = nan;
    w.lowWidthPct = nan;
    w.lowMidWidthPct = 200.0f;
    w.midWidthPct = INFINITY;
    w.highWidthPct = 200.0f;
    w.monoBassFreq = nan;
    w.sideToneDb = nan;
    StereoImageStage stage = preparedStage(w);
    // A NaN tone ends at the lowest shelf gain and the unshifted all-pass, the same result as a
    // tone of -10 dB.
    EXPECT_EQ(stage.toneShelf().cachedGain, -1.8);
    EXPECT_EQ(stage.allPass1().cachedFrequency, 760.0);
    for (const auto& [l, r] : stereoNoise(20000, 3)) {
        double L = l, R = r;
        stage.process(L, R);
        ASSERT_TRUE(std::isfinite(L) && std::isfinite(R));
        // Finite output alone could still be a filter running away slowly, so the added side is
        // bounded too.
        ASSERT_LT(std::fabs(L - l), 2.0);
    }
    // A NaN mix passes the signal unchanged.
    w.mixPct = nan;
    // The filters still hold the tail of the noise, so exact equality shows that nothing of it
    // leaks out.
    stage.apply(w);
    double L = 0.25, R = -0.5;
    stage.process(L, R);
    EXPECT_EQ(L, 0.25);
    EXPECT_EQ(R, -0.5);
}

TEST(StereoImageStage, PrepareRaisesLowRatesAndClears) {
    StereoImageStage stage = preparedStage(WidthSettings{});
    for (const auto& [l, r] : stereoNoise(1000, 4)) {
        double L = l, R = r;
        stage.process(L, R);
    }
    // The noise before this leaves non-zero filter states and envelopes; without it the zero
    // checks below would pass even if nothing were cleared. The rate of 4000 is raised to 8000.
    stage.prepare(4000.0);
    EXPECT_EQ(stage.sampleRate(), 8000.0);
    EXPECT_EQ(stage.allPass2().cachedSampleRate, 8000.0);
    // 83.33 per second corresponds to a time constant of 12 ms. At 8000 Hz that is 96 samples, so
    // the coefficient is exp(-1/96), about 0.9896.
    EXPECT_NEAR(stage.attackCoefficient(), std::exp(-83.33333333333333 / 8000.0), 1e-15);
    EXPECT_EQ(stage.bandEnvelope(kWidthBandHigh), 0.0);
    EXPECT_EQ(stage.sourceState()[1].z1, 0.0);
    // Silence after a clear stays exactly silent.
    double L = 0.0, R = 0.0;
    stage.process(L, R);
    EXPECT_EQ(L, 0.0);
    EXPECT_EQ(R, 0.0);
}

}  // namespace
}  // namespace ostrel
