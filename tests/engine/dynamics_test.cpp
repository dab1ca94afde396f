/*
 * Checks the compressor, the limiter and the automatic gain stage in two ways: against values
 * worked out by hand, and against slower reference code fed with the same signal. A processor is
 * configured with apply and prepare, then fed sample pairs in place, after which the tests read
 * its published reduction and internal state. The block tests cut one long signal into many
 * lengths and carry state from block to block, so a slip at a block edge shows in what follows.
 * Some comparisons demand identical bits, others allow a stated tolerance. Signals come from fixed
 * seeds, so a failure repeats.
 */
#include "engine/dynamics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "engine/math.h"
#include "engine/simd.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine/reference_compressor.h"
#include "tests/engine/reference_limiter.h"

namespace ostrel {
namespace {

// Block lengths 1 to 300 in turn, for the tests that compare a kernel with its earlier version.
std::vector<std::size_t> everyBlockLength() {
    // The lengths add up to 300 * 301 / 2 = 45150 sample pairs, which fixes the signal length in
    // both tests that use them.
    std::vector<std::size_t> blocks(300);
    std::iota(blocks.begin(), blocks.end(), std::size_t{1});
    return blocks;
}

// Threshold -30 dB, knee 6 dB and the two times are fixed here, and the expected numbers below are
// built on them. Tests that need others change the returned settings before apply.
CompressorSettings compressorSettings(float ratio, float mixPct, float makeupDb) {
    CompressorSettings s;
    s.thresholdDb = -30;
    s.ratio = ratio;
    s.kneeDb = 6;
    s.attackSec = 0.01f;
    s.releaseSec = 0.1f;
    s.makeupGainDb = makeupDb;
    s.parallelMixPct = mixPct;
    s.enabled = true;
    return s;
}

// Ratio 1 leaves the wet path equal to the input. The weights at 50 % are the sine and cosine of
// 45 degrees, about 0.7071 each, so two identical signals add up to 1.4142 times the input, and
// 0.5 becomes about 0.7071.
TEST(Compressor, RatioOneParallelMixAddsAbout3Db) {
    Compressor c;
    c.apply(compressorSettings(1.0f, 50, 0));
    c.prepare(48000);
    double L = 0.5, R = -0.25;
    c.process(L, R);
    const double k = std::sin(std::numbers::pi / 4) + std::cos(std::numbers::pi / 4);
    EXPECT_NEAR(L, 0.5 * k, 1e-12);
    EXPECT_NEAR(R, -0.25 * k, 1e-12);
    EXPECT_NEAR(20 * std::log10(k), 3.01, 0.01);
    EXPECT_EQ(c.gainReduction, 0.0f);
}

TEST(Compressor, MixEndsAndMakeup) {
    // Mix 0: output is the input, yet the detector and the published reduction keep running.
    Compressor dry;
    dry.apply(compressorSettings(4, 0, 6));
    dry.prepare(48000);
    double L = 0, R = 0;
    for (int i = 0; i < 4800; ++i) {
        // process overwrites its arguments, so the input has to be set again for every sample.
        L = 0.9;
        R = 0.9;
        dry.process(L, R);
        ASSERT_EQ(L, 0.9);
    }
    // The level of 0.9 is about -0.9 dB, some 29 dB above the threshold, which at ratio 4 settles
    // near 21.8 dB of reduction. The loop lasts ten attack times, so 10 dB leaves a wide margin.
    EXPECT_GT(dry.gainReduction, 10.0f);

    // Mix 100: compressed × makeup only. A level of -10 dB with threshold -30, ratio 4, knee 6:
    // out = -30 + 20/4 = -25, gain -15 dB, makeup +6 dB.
    Compressor wet;
    wet.apply(compressorSettings(4, 100, 6));
    wet.prepare(48000);
    const double x = std::pow(10.0, -10.0 / 20);
    // One second is a hundred attack times, enough for the envelope to settle well within the
    // tolerance.
    for (int i = 0; i < 48000; ++i) {
        L = x;
        R = -x;
        wet.process(L, R);
    }
    EXPECT_NEAR(wet.gainReduction, 15.0f, 1e-3);
    // Makeup passes through the engine's float conversion, so the expected value uses the same
    // conversion instead of a plain 6. The sum is about -9 dB.
    EXPECT_NEAR(20 * std::log10(L / x), -15.0 + 20 * std::log10(dbToGainF(6)), 1e-3);
    // Opposite inputs must stay exact opposites, since one detector drives a single gain for both
    // channels.
    EXPECT_NEAR(R, -L, 1e-12);
}

TEST(Compressor, GainComputerKnee) {
    Compressor c;
    CompressorSettings s = compressorSettings(4, 100, 0);
    s.kneeDb = 0;  // hard knee: W = 0.001 dB
    c.apply(s);
    // The tiny knee reaches 0.0005 dB to either side of the threshold. -30.001 lies below it, so
    // the result is exactly zero and not merely small.
    EXPECT_EQ(c.gainComputerDb(-30.001), 0.0);
    // 10 dB over the threshold leaves 10 / 4 = 2.5 dB, hence -7.5 dB of gain.
    EXPECT_NEAR(c.gainComputerDb(-20), -7.5, 1e-12);
    EXPECT_NEAR(c.gainComputerDb(-30.0), 0.0, 1e-3);
    s.kneeDb = 12;
    c.apply(s);
    // Middle of the knee: (1/4 - 1) * 6^2 / 24 = -1.125 dB.
    EXPECT_NEAR(c.gainComputerDb(-30), -1.125, 1e-12);
    // A 12 dB knee around -30 begins at -36, so just below it there must be no reduction at all.
    EXPECT_EQ(c.gainComputerDb(-36.01), 0.0);
    // Reduction starts only for ratios above 1.001. At that very value even a level 30 dB over the
    // threshold gets zero gain change.
    s.ratio = 1.001f;
    c.apply(s);
    EXPECT_EQ(c.gainComputerDb(0), 0.0);
}

TEST(Compressor, DisabledPassesAndPublishesZero) {
    Compressor c;
    CompressorSettings s = compressorSettings(8, 100, 12);
    c.apply(s);
    c.prepare(48000);
    double L = 1, R = 1;
    for (int i = 0; i < 4800; ++i) {
        L = R = 1;
        c.process(L, R);
    }
    // Shows that reduction was under way, so the zero after switching off is a real change and not
    // the starting value.
    EXPECT_GT(c.gainReduction, 0.0f);
    s.enabled = false;
    c.apply(s);
    L = 1;
    R = 1;
    c.process(L, R);
    // The 12 dB of makeup must drop out together with the reduction; the sample comes back
    // exactly.
    EXPECT_EQ(L, 1.0);
    EXPECT_EQ(c.gainReduction, 0.0f);
}

TEST(Compressor, TimeConstantsAndReset) {
    Compressor c;
    CompressorSettings s = compressorSettings(2, 100, 0);
    // Both unusable times end up at the floor of 0.0005 s. That is 24 samples at 48 kHz, a
    // coefficient of exp(-1/24), about 0.959.
    s.attackSec = std::nanf("");
    s.releaseSec = 0.0f;
    c.apply(s);
    c.prepare(48000);
    EXPECT_DOUBLE_EQ(c.attackCoeff, std::exp(-1.0 / (0.0005 * 48000)));
    EXPECT_DOUBLE_EQ(c.releaseCoeff, c.attackCoeff);
    double L = 1, R = 1;
    c.process(L, R);
    // One full-scale sample moves the envelope from -90 to about -86 dB, so the checks after clear
    // have something to undo.
    EXPECT_GT(c.envelope, -90.0);
    c.clear();
    EXPECT_EQ(c.envelope, -90.0);
    EXPECT_EQ(c.gainReduction, 0.0f);
}

OutputSettings limiterSettings(float ceilingDb, float driveDb, bool enabled, bool punch) {
    OutputSettings o;
    o.limiterCeilingDb = ceilingDb;
    o.limiterDriveDb = driveDb;
    o.limiterEnabled = enabled;
    o.punchProtect = punch;
    return o;
}

// There is no delay in which the gain could fall ahead of a peak, so the very first sample has to
// come out at the ceiling. -1.05 dB is a factor of about 0.886.
TEST(Limiter, FullScalePairIsCaughtOnTheSameSample) {
    Limiter lim;
    lim.apply(limiterSettings(-1.05f, 0, true, true));
    lim.prepare(48000);
    double L = 1.0, R = 1.0;
    lim.process(L, R);
    EXPECT_NEAR(L, 0.886, 5e-4);
    EXPECT_NEAR(R, 0.886, 5e-4);
    EXPECT_LE(L, dbToGainF(-1.05f));
    // Slightly less than the 1.05 dB of the ceiling, because the soft-clip curve has already
    // lowered the full-scale sample before the limiter measures it.
    EXPECT_NEAR(lim.gainReduction, 1.0f, 0.02f);
    L = -1.0;
    R = -1.0;
    lim.process(L, R);
    EXPECT_NEAR(L, -0.886, 5e-4);
}

TEST(Limiter, OutputNeverExceedsCeilingAndNanBecomesMinusCeiling) {
    Limiter lim;
    lim.apply(limiterSettings(-3, 6, true, false));
    lim.prepare(48000);
    const double ceiling = dbToGainF(-3);
    std::uint32_t seed = 7;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The 32-bit seed wraps by design. Dividing by 2^32 gives 0 to 1, which is stretched to -3
        // to 3, so with 6 dB of drive the curve is pushed far beyond full scale.
        double L = (static_cast<double>(seed) / 4294967296.0 * 2 - 1) * 3;
        double R = -L * 0.7;
        lim.process(L, R);
        ASSERT_LE(std::fabs(L), ceiling);
        ASSERT_LE(std::fabs(R), ceiling);
    }
    double L = std::nan(""), R = 0.1;
    lim.process(L, R);
    // The final clamp turns a NaN into its lower bound, so a broken sample still leaves as a
    // finite number within the ceiling.
    EXPECT_EQ(L, -ceiling);
}

TEST(Limiter, DisabledPassesUnchangedWithoutDrive) {
    Limiter lim;
    lim.apply(limiterSettings(-6, 12, false, false));
    lim.prepare(48000);
    // 1.5 lies above both full scale and the ceiling, so it shows at once that drive, curve and
    // clamp are all bypassed.
    double L = 1.5, R = -0.2;
    lim.process(L, R);
    EXPECT_EQ(L, 1.5);
    EXPECT_EQ(R, -0.2);
    EXPECT_EQ(lim.gainReduction, 0.0f);
}

TEST(Limiter, PunchProtectSwitchesTimeConstants) {
    Limiter lim;
    // Here prepare comes first: each later apply must recompute the coefficients from the stored
    // sample rate without another prepare.
    lim.prepare(48000);
    lim.apply(limiterSettings(-1, 0, true, true));
    EXPECT_DOUBLE_EQ(lim.attackCoeff, std::exp(-1.0 / (48000 * 0.004)));
    EXPECT_DOUBLE_EQ(lim.releaseCoeff, std::exp(-1.0 / (48000 * 0.08)));
    lim.apply(limiterSettings(-1, 0, true, false));
    EXPECT_DOUBLE_EQ(lim.attackCoeff, std::exp(-1.0 / (48000 * 0.0015)));
    EXPECT_DOUBLE_EQ(lim.releaseCoeff, std::exp(-1.0 / (48000 * 0.055)));
}

TEST(Limiter, EveryKernelMatchesTheEarlierKernelBitForBit) {
    struct Case {
        float ceilingDb, driveDb;
        bool punch, mono, nonFinite;
    };
    const Case cases[] = {{-1.05f, 0.0f, true, false, false}, {-6.0f, 4.0f, false, false, false},
                          {0.0f, 12.0f, true, false, false},  {-3.0f, 6.0f, false, true, false},
                          {-1.0f, 2.0f, true, false, true}};
    // Every block length from 1 to 300 (the kernel works in 256-pair pieces and groups of four).
    const std::vector<std::size_t> blocks = everyBlockLength();
    const std::size_t total = std::accumulate(blocks.begin(), blocks.end(), std::size_t{0});
    // Loud and quiet stretches around full scale, so that the curve's ends, its middle and the gain
    // recurrence (and its resting shortcut) all take part.
    std::vector<double> L(total), R(total);
    std::uint32_t seed = 5;
    for (std::size_t i = 0; i < total; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed) / 4294967296.0 * 2 - 1;
        // The level changes every 2500 samples between quiet, overloaded and middling, so many
        // blocks begin while the gain is still moving.
        const double level = (i / 2500) % 3 == 0 ? 0.2 : (i / 2500) % 3 == 1 ? 1.6 : 0.7;
        L[i] = level * (0.6 * std::sin(static_cast<double>(i) * 0.013) + 0.4 * noise);
        R[i] = level * (0.6 * std::sin(static_cast<double>(i) * 0.021) - 0.4 * noise);
    }
    for (const Case& c : cases) {
        // Works on fresh copies because the kernels write in place, and returns the state after
        // each block. A deviation in the state is thus caught even where the audio still agrees.
        const auto run = [&](Limiter& lim, std::vector<double>& l, std::vector<double>& r, bool reference) {
            l = L;
            r = c.mono ? L : R;
            if (c.nonFinite) {
                // The bad values sit in the last 900 of 45150 pairs, so most of the signal is
                // compared under ordinary conditions and the recovery after them is compared as
                // well.
                l[total - 900] = std::numeric_limits<double>::infinity();
                r[total - 700] = -std::numeric_limits<double>::infinity();
                l[total - 500] = std::numeric_limits<double>::quiet_NaN();
                r[total - 100] = -1e300;
            }
            lim.apply(limiterSettings(c.ceilingDb, c.driveDb, true, c.punch));
            lim.prepare(48000);
            // Taken after apply and prepare, because it is derived from the limiter's curve as
            // configured for this case.
            const ReferenceSoftClipPairs pairs = referenceSoftClipPairs(lim);
            std::vector<double> published;
            // The step adds the length of the block just done and only then moves k on; offset
            // thus stays the sum of all finished blocks.
            for (std::size_t offset = 0, k = 0; k < blocks.size(); offset += blocks[k++]) {
                if (reference)
                    referenceLimiterBlock(lim, pairs, l.data() + offset, r.data() + offset, blocks[k]);
                else
                    lim.processBlock(l.data() + offset, r.data() + offset, blocks[k]);
                published.insert(published.end(), {lim.gainState, static_cast<double>(lim.gainReduction)});
            }
            return published;
        };
        // The reference result is computed once per case and serves every instruction set in the
        // loop below.
        Limiter reference;
        std::vector<double> refL, refR;
        const std::vector<double> refState = run(reference, refL, refR, true);
        for (const simd::Isa isa : testing::availableIsas()) {
            // The selected path holds for the lifetime of this object, so it must be created
            // before the limiter runs and live until the round ends.
            const simd::ScopedIsa path(isa);
            Limiter lim;
            std::vector<double> outL, outR;
            const std::vector<double> state = run(lim, outL, outR, false);
            // Comparing bytes is stricter than comparing values: 0.0 and -0.0 differ, while a NaN
            // equals another with the same bits. With == any NaN would fail the test.
            const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
                return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
            };
            EXPECT_TRUE(same(outL, refL) && same(outR, refR))
                << testing::isaName(isa) << ", ceiling " << c.ceilingDb << ", drive " << c.driveDb;
            EXPECT_TRUE(same(state, refState)) << testing::isaName(isa) << ", ceiling " << c.ceilingDb << " state";
        }
    }
}

TEST(Compressor, EveryKernelMatchesTheEarlierKernelBitForBit) {
    struct Case {
        const char* name;
        float thresholdDb, ratio, kneeDb, attackSec, releaseSec, mixPct;
        bool mono, nonFinite;
    };
    // Hard and soft knees with the level passing through them, no compression (ratio 1), a fully
    // wet and a parallel mix, mono, and non-finite input (groups of library logarithms and powers).
    const Case cases[] = {{"soft knee", -24.0f, 3.0f, 6.0f, 0.01f, 0.1f, 80.0f, false, false},
                          {"hard knee, fast", -12.0f, 8.0f, 0.0f, 0.0001f, 0.02f, 100.0f, false, false},
                          {"ratio 1", -30.0f, 1.0f, 6.0f, 0.01f, 0.1f, 50.0f, false, false},
                          {"mono, wide knee", -40.0f, 2.0f, 24.0f, 0.005f, 0.3f, 60.0f, true, false},
                          {"non-finite input", -20.0f, 4.0f, 3.0f, 0.002f, 0.05f, 70.0f, false, true}};
    // Every block length from 1 to 300 (the kernel works in 256-pair pieces and groups of four).
    const std::vector<std::size_t> blocks = everyBlockLength();
    const std::size_t total = std::accumulate(blocks.begin(), blocks.end(), std::size_t{0});
    // Quiet, loud and silent stretches, so that the envelope rises and falls through the knee.
    std::vector<double> L(total), R(total);
    std::uint32_t seed = 9;
    for (std::size_t i = 0; i < total; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed) / 4294967296.0 * 2 - 1;
        const std::size_t part = (i / 1700) % 4;
        // The silent part lets the envelope fall below the knee, and the louder parts bring it
        // back up. Each lasts 1700 samples, so the changes fall at varying places within the
        // blocks.
        const double level = part == 0 ? 0.02 : part == 1 ? 0.9 : part == 2 ? 0.0 : 0.25;
        L[i] = level * (0.6 * std::sin(static_cast<double>(i) * 0.011) + 0.4 * noise);
        R[i] = level * (0.6 * std::sin(static_cast<double>(i) * 0.017) - 0.4 * noise);
    }
    for (const Case& c : cases) {
        // Builds its own compressor on each call, so the reference and every instruction set start
        // from the same resting envelope.
        const auto run = [&](std::vector<double>& l, std::vector<double>& r, bool reference) {
            l = L;
            r = c.mono ? L : R;
            if (c.nonFinite) {
                // A NaN on the right leaves the detector alone (std::max keeps the left level); one
                // on the left or a huge value takes the detector's group through the library
                // logarithm, and a huge level the gains' group through the library power. The
                // infinity comes last: the envelope is NaN from there on.
                r[total - 4000] = std::numeric_limits<double>::quiet_NaN();
                r[total - 3001] = -std::numeric_limits<double>::quiet_NaN();
                l[total - 2500] = 1e300;
                l[total - 1202] = std::numeric_limits<double>::quiet_NaN();
                r[total - 2] = std::numeric_limits<double>::quiet_NaN();  // in the last, short group
                l[total - 1] = std::numeric_limits<double>::infinity();
            }
            CompressorSettings s = compressorSettings(c.ratio, c.mixPct, 2.5f);
            // The helper's fixed threshold, knee and times are replaced by those of the case
            // before apply, since apply is what passes them on.
            s.thresholdDb = c.thresholdDb;
            s.kneeDb = c.kneeDb;
            s.attackSec = c.attackSec;
            s.releaseSec = c.releaseSec;
            Compressor comp;
            comp.apply(s);
            comp.prepare(48000);
            std::vector<double> published;
            for (std::size_t offset = 0, k = 0; k < blocks.size(); offset += blocks[k++]) {
                if (reference)
                    referenceCompressorBlock(comp, l.data() + offset, r.data() + offset, blocks[k]);
                else
                    comp.processBlock(l.data() + offset, r.data() + offset, blocks[k]);
                // The envelope feeds the next block, so recording it after each one shows at which
                // block two kernels part.
                published.insert(published.end(), {comp.envelope, static_cast<double>(comp.gainReduction)});
            }
            return published;
        };
        std::vector<double> refL, refR;
        const std::vector<double> refState = run(refL, refR, true);
        for (const simd::Isa isa : testing::availableIsas()) {
            const simd::ScopedIsa path(isa);
            std::vector<double> outL, outR;
            const std::vector<double> state = run(outL, outR, false);
            // The infinity in the non-finite case leaves a NaN in the last recorded envelope. Only
            // a byte comparison can call two such results equal.
            const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
                return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
            };
            EXPECT_TRUE(same(outL, refL) && same(outR, refR)) << testing::isaName(isa) << ", " << c.name;
            EXPECT_TRUE(same(state, refState)) << testing::isaName(isa) << ", " << c.name << " state";
        }
    }
}

TEST(SmartGain, TargetsFromPeaks) {
    struct Case {
        float inPeakDb, outPeakDb, limiterGr;
        double headroom, makeup;
    };
    // Headroom is -8.3 dB minus the input peak, held between -11 and 0: a peak of -6 gives -2.3,
    // one of -20 gives 0. Makeup is 0.8 times the headroom taken away, minus penalties. The cap of
    // 6.4 comes after these: with 3.5 dB of limiting, 6.64 - 0.765 * 2 = 5.11 is expected, not 6.4
    // - 1.53.
    const Case cases[] = {
        {-6.0f, -12.0f, 0.0f, -2.3, 0.8 * 2.3},
        {-9.2f, -12.0f, 0.0f, 0.0, 0.0},
        {-20.0f, -12.0f, 0.0f, 0.0, 0.0},
        {6.0f, -12.0f, 0.0f, -11.0, 6.4},                        // headroom capped at -11, makeup at 6.4
        {0.0f, -12.0f, 3.5f, -8.3, 0.8 * 8.3 - 0.765 * 2.0},   // limiting beyond 1.5 dB
        {0.0f, 0.0f, 0.0f, -8.3, 0.8 * 8.3 - 1.026 * 1.1},     // output peak above -1.1 dBFS
    };
    for (const Case& c : cases) {
        SmartGain g;
        g.prepare(48000);
        // 2000 blocks of 256 samples are over ten seconds, long enough for the smoothing to reach
        // its target within the tolerance.
        for (int i = 0; i < 2000; ++i)
            g.update(std::pow(10.0f, c.inPeakDb / 20), std::pow(10.0f, c.outPeakDb / 20), c.limiterGr, 256);
        EXPECT_NEAR(g.headroomDb, c.headroom, 1e-4) << c.inPeakDb;
        EXPECT_NEAR(g.makeupDb, c.makeup, 1e-4) << c.inPeakDb;
        EXPECT_NEAR(g.headroomGain, std::pow(10.0, g.headroomDb / 20), 1e-12);
        EXPECT_NEAR(g.makeupGain, std::pow(10.0, g.makeupDb / 20), 1e-12);
    }
}

TEST(SmartGain, SmoothingPerBlockAndNanFallback) {
    SmartGain g;
    g.prepare(48000);
    g.update(0.5f, 0.1f, 0, 480);  // about -6 dBFS: target about -2.3 dB
    // The smoothing depends on the block's duration: 480 samples are 10 ms, so k is about 0.946.
    // One update covers 5.4 % of the way to -2.28 dB, about -0.123 dB.
    const double k = std::exp(-5.555555555555555 * 480 / 48000);
    EXPECT_NEAR(g.headroomDb, (-8.3 - 20 * std::log10(0.5)) * (1 - k), 1e-9);
    g.clear();
    // Ten seconds in a single block bring the smoothing practically to its target. With NaN peaks
    // that target is the most cautious one, full headroom and no makeup, and the NaN must not stay
    // in the state.
    g.update(std::nanf(""), std::nanf(""), std::nanf(""), 48000 * 10);
    EXPECT_NEAR(g.headroomDb, -11.0, 1e-6);
    EXPECT_NEAR(g.makeupDb, 0.0, 1e-6);
    g.clear();
    EXPECT_EQ(g.headroomGain, 1.0);
    EXPECT_EQ(g.makeupGain, 1.0);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The block kernels against a literal per-sample evaluation of the compressor and limiter formulas,
// across chunk boundaries and with the limiter moving between rest, limiting and recovery. The
// reference takes its logarithm and power either from the engine's block functions one value at a
// time (then every result must match bit for bit, which checks the kernels' structure) or from the
// library, which the block functions follow to about one double ulp: the results then agree to
// 1e-12 relative, far below the float rounding of the output.
struct ReferenceCompressor {
    CompressorSettings s;
    // The order of these members matters, as the test fills them by position. att and rel are the
    // share of the old distance kept per sample; env starts at the compressor's resting level of
    // -90 dB.
    double att, rel, dry, wet, makeup, env = -90;
    bool libraryMath = false;
    float gr = 0;
    double decibels(double x) const {
        if (libraryMath) return 20 * std::log10(x);
        decibelsBlock(&x, &x, 1);
        return x;
    }
    double gain(double db) const {
        if (libraryMath) return std::pow(10.0, db * 0.05);
        gainsFromDecibelsBlock(&db, &db, 1);
        return db;
    }
    void process(double& L, double& R) {
        // The louder channel decides for both. The floor of 1e-6 keeps silence at -120 dB instead
        // of minus infinity.
        const double level = decibels(std::max({std::fabs(L), std::fabs(R), 1e-6}));
        // A rising level uses the attack coefficient, a falling one the release coefficient.
        env = level + (env - level) * (level > env ? att : rel);
        double gainDb = 0;
        if (s.ratio > 1.001f) {
            // The lower limit on W keeps the knee formula from dividing by zero with a hard knee.
            const double diff = env - s.thresholdDb, W = std::max<double>(s.kneeDb, 0.001);
            double out;
            // Below the knee nothing changes, above it the excess is divided by the ratio, and
            // between them a parabola joins the two. With threshold -30, ratio 3 and knee 6, a
            // level of -18 gives -30 + 12 / 3 = -26, so -8 dB of gain; a level of -30 gives (1/3 -
            // 1) * 9 / 12 = -0.5 dB.
            if (2 * diff < -W)
                out = env;
            else if (2 * diff > W)
                out = s.thresholdDb + diff / s.ratio;
            else
                out = env + (1.0 / s.ratio - 1) * ((diff + W / 2) * (diff + W / 2)) / (2 * W);
            gainDb = out - env;
        }
        const double g = gain(gainDb);
        gr = static_cast<float>(std::max(-gainDb, 0.0));
        // Makeup belongs to the compressed share only; the dry share is mixed in at its input
        // level.
        L = L * g * makeup * wet + L * dry;
        R = R * g * makeup * wet + R * dry;
    }
};

// Sample-by-sample form of the limiter. It borrows the curve from the limiter under test through a
// pointer, so that limiter has to outlive it and keep its settings.
struct ReferenceLimiter {
    const ShaperTable* curve;
    double drive, ceiling, att, rel, state = 1;
    float gr = 0;
    void process(double& L, double& R) {
        const double a = shape(*curve, L * drive), b = shape(*curve, R * drive);
        const double peak = std::max(std::fabs(a), std::fabs(b));
        // A target is computed only above the ceiling, so a silent pair never leads to a division
        // by zero.
        const double target = peak > ceiling ? ceiling / peak : 1.0;
        // A gain that has to fall moves with the attack coefficient, a recovering one with the
        // release coefficient.
        state = target + (state - target) * (state > target ? att : rel);
        // The smoothed gain lags behind a sudden peak, so the smaller of the two is applied and
        // the peak is held on its own sample. state keeps its smooth course for the recovery.
        const double applied = std::min(state, target);
        L = clampFinite(applied * a, -ceiling, ceiling);
        R = clampFinite(applied * b, -ceiling, ceiling);
        gr = static_cast<float>(std::max(-20 * std::log10(std::max(applied, 1e-6)), 0.0));
    }
};

TEST(Dynamics, BlockKernelsMatchTheSampleFormulas) {
    std::vector<double> input(3000), inputR(3000);
    std::uint32_t seed = 3;
    for (std::size_t i = 0; i < input.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double level = (i / 400) % 2 ? 1.4 : 0.2;  // alternate quiet and overload passages
        input[i] = level * (static_cast<double>(seed) / 4294967296.0 * 2 - 1);
        inputR[i] = -0.8 * input[i] + 0.1 * std::sin(0.01 * static_cast<double>(i));
    }
    for (const bool libraryMath : {false, true}) {
        SCOPED_TRACE(libraryMath ? "library logarithm and power" : "block logarithm and power");
        // Relative tolerance: 0 demands equality.
        const double tol = libraryMath ? 1e-12 : 0.0;
        // Values below 1 are compared by absolute difference, larger ones relative to their size.
        // With a tolerance of zero both mean equality.
        const auto near = [tol](double a, double b) { return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b)); };
        std::vector<double> L = input, R = inputR;
        Compressor comp;
        comp.apply(compressorSettings(3, 80, 2));
        comp.prepare(48000);
        // The coefficients are copied from the compressor itself, so this test covers the sample
        // formulas; how the coefficients come about is checked in the tests above.
        ReferenceCompressor rc{comp.settings, comp.attackCoeff, comp.releaseCoeff, comp.dryWeight, comp.wetWeight,
                               comp.makeupGain};
        rc.libraryMath = libraryMath;
        Limiter lim;
        lim.apply(limiterSettings(-2, 3, true, false));
        lim.prepare(48000);
        ReferenceLimiter rl{&lim.softClip, lim.driveGain, lim.ceiling, lim.attackCoeff, lim.releaseCoeff};

        // bl and br go through the block kernels, L and R through the reference, both from the
        // same input.
        auto bl = L, br = R;
        std::size_t offset = 0;
        bool limited = false, rested = false;
        // The lengths add up to the 3000 samples of the input. They include less than one group,
        // exactly one 256-pair piece, six whole pieces, and pieces followed by a rest.
        for (std::size_t len : {7, 256, 300, 1, 900, 1536}) {
            // The kernels finish a whole block of compression before limiting it, while the
            // reference does both per sample. The results must agree because nothing flows back
            // from the limiter to the compressor.
            comp.processBlock(bl.data() + offset, br.data() + offset, len);
            lim.processBlock(bl.data() + offset, br.data() + offset, len);
            for (std::size_t i = offset; i < offset + len; ++i) {
                rc.process(L[i], R[i]);
                rl.process(L[i], R[i]);
                ASSERT_PRED2(near, bl[i], L[i]) << i;
                ASSERT_PRED2(near, br[i], R[i]) << i;
                limited |= rl.state < 0.9;
            }
            offset += len;
            // What a block publishes is the value at its last sample, which the reference holds at
            // this point.
            EXPECT_PRED2(near, comp.gainReduction, rc.gr);
            EXPECT_PRED2(near, comp.envelope, rc.env);
            EXPECT_PRED2(near, lim.gainReduction, rl.gr);
            EXPECT_PRED2(near, lim.gainState, rl.state);
            EXPECT_FALSE(std::signbit(lim.gainReduction));  // no "-0" in the telemetry
            EXPECT_FALSE(std::signbit(comp.gainReduction));
            rested |= lim.gainState == 1.0 && len > 1;  // a whole chunk at rest: the kernel's shortcut
        }
        EXPECT_EQ(offset, L.size());
        // These two guard the test itself: a signal that never reached deep limiting or full rest
        // would leave those paths uncompared.
        EXPECT_TRUE(limited);
        EXPECT_TRUE(rested);
    }
}

// Distance in units in the last place between two finite doubles.
std::uint64_t ulpDistance(double a, double b) {
    auto key = [](double x) {
        std::int64_t i;
        std::memcpy(&i, &x, sizeof i);
        // Negative doubles sort backwards when read as integers, so they are mirrored. -0.0 maps
        // to 0 just as 0.0 does, and the smallest negative number to -1, one step away.
        return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;  // monotonic in x
    };
    const std::int64_t d = key(a) - key(b);
    return d < 0 ? static_cast<std::uint64_t>(-d) : static_cast<std::uint64_t>(d);
}

TEST(Dynamics, BlockLogarithmAndPowerFollowTheLibrary) {
    // Log-uniform values over the detector's whole range and decibels over the gain range, in
    // lengths that exercise full groups and every tail.
    std::mt19937_64 rng(11);
    // Up to 5900 dB either way means powers of ten up to 295, which stay within the normal range
    // of a double. The lower exponent of -6 matches the detector's floor.
    std::uniform_real_distribution<double> exponent(-6.0, 300.0), db(-5900.0, 5900.0);
    std::uint64_t worstLog = 0, worstPow = 0;
    // In groups of four, 100003 leaves a tail of three, and the short lengths cover tails alone as
    // well as a full group with and without a rest.
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 256, 100003}) {
        std::vector<double> x(n), g(n), outX(n), outG(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = std::pow(10.0, exponent(rng));
            g[i] = i % 3 == 0 ? db(rng) * 1e-3 : db(rng);  // many small reductions as in use
        }
        decibelsBlock(x.data(), outX.data(), n);
        gainsFromDecibelsBlock(g.data(), outG.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            worstLog = std::max(worstLog, ulpDistance(outX[i], 20 * std::log10(x[i])));
            worstPow = std::max(worstPow, ulpDistance(outG[i], std::pow(10.0, g[i] * 0.05)));
        }
    }
    EXPECT_LE(worstLog, 2u);
    EXPECT_LE(worstPow, 2u);

    // Exact points, values outside the vector range and in-place use.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::vector<double> v = {1.0, 10.0, 1e-6, 0.0, inf, 1e-310, 2.0, 4.0, nan};
    decibelsBlock(v.data(), v.data(), v.size());
    // Unity must give exactly 0 dB although its group also contains a zero, whose result is minus
    // infinity.
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 20.0);
    EXPECT_NEAR(v[2], -120.0, 1e-12);
    EXPECT_EQ(v[3], -inf);
    EXPECT_EQ(v[4], inf);
    EXPECT_NEAR(v[5], 20 * std::log10(1e-310), 1e-9);
    EXPECT_NEAR(v[6], 20 * std::log10(2.0), 1e-14);
    EXPECT_TRUE(std::isnan(v[8]));
    std::vector<double> d = {0.0, -20.0, 20.0, -6020.0, 7000.0, -inf, nan, 0.0, -0.0};
    gainsFromDecibelsBlock(d.data(), d.data(), d.size());
    EXPECT_EQ(d[0], 1.0);
    EXPECT_NEAR(d[1], 0.1, 1e-17);
    EXPECT_NEAR(d[2], 10.0, 1e-15);
    EXPECT_EQ(d[3], math::pow(10.0, -6020.0 * 0.05));  // subnormal, from the scalar function
    // 7000 dB would be 10^350, beyond the range of a double, so it overflows to infinity.
    EXPECT_EQ(d[4], inf);
    EXPECT_EQ(d[5], 0.0);
    EXPECT_TRUE(std::isnan(d[6]));
    // This zero shares a group with the overflow, the infinity and the NaN, and must still give
    // exactly 1. A neighbour's special value may not leak into it.
    EXPECT_EQ(d[7], 1.0);
    EXPECT_EQ(d[8], 1.0);
}

}  // namespace
}  // namespace ostrel
