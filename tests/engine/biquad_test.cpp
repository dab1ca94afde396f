/*
 * Checks second-order filter sections and the equaliser bands built from them. designBiquad turns
 * a kind, sample rate, frequency, Q and gain into coefficients and stores the inputs it used
 * beside them, which lets a later call with the same inputs be skipped. designEqBand fills one or
 * more sections of a band, and processEqBand or processStereo then changes a pair of samples in
 * place, with separate state for each channel. Frequency responses are computed from the
 * coefficients, without running audio. Exact comparison is used where a result must be untouched
 * or identical, tolerances where a curve is measured.
 */
#include "engine/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace ostrel {
namespace {

// Evaluates the section's transfer function on the unit circle, with z1 and z2 as delays of one
// and two samples. At 12000 Hz and a rate of 48000 the angle is minus a quarter turn, so z1 is -i
// and z2 is -1. The leading 1.0 in the denominator means the coefficients are taken as already
// divided by a0.
double magnitude(const BiquadCoeffs& s, double freq, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * freq / fs);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
}

// Sections run in series, so their magnitudes multiply: two of 0.5 each give 0.25, about -12 dB.
// Only the first count sections are used, and a band with none gives 0 dB.
double bandMagnitudeDb(const EqBandProcessor& band, double freq, double fs) {
    double m = 1.0;
    for (std::uint64_t i = 0; i < band.count; ++i) m *= magnitude(band.sections[i], freq, fs);
    return 20.0 * std::log10(m);
}

// Compares the stored design inputs as well as the coefficients, all exactly, so it also notices a
// call that updated the stored inputs alone.
bool sameCoeffs(const BiquadCoeffs& a, const BiquadCoeffs& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2 && a.cachedType == b.cachedType &&
           a.cachedSampleRate == b.cachedSampleRate && a.cachedFrequency == b.cachedFrequency &&
           a.cachedQ == b.cachedQ && a.cachedGain == b.cachedGain;
}

TEST(Biquad, NewSectionIsPassThroughWithConsistentCache) {
    BiquadCoeffs s;
    BiquadState left, right;
    double L = 0.25, R = -0.5;
    processStereo(s, left, right, L, R);
    EXPECT_EQ(L, 0.25);
    EXPECT_EQ(R, -0.5);
    // The cache describes a flat Peaking design, so that design is a no-op.
    designBiquad(s, BiquadType::Peaking, 48000, 1000, 0.707, 0);
    EXPECT_EQ(s.b0, 1.0);
    // This is the telling check: the usual peaking formula gives a b0 of 1 at 0 dB too, but an a1
    // that is not zero.
    EXPECT_EQ(s.a1, 0.0);
}

// Each row gives the inputs and then the values that must be stored. The highest frequency depends
// on the clamped rate: 0.49 * 48000 is 23520, and a rate of 4000 is first raised to 8000, giving
// 3920. Q stays within 0.05 to 30 and gain within 36 dB either way. Values that are not finite
// land on the lower limit, an infinite frequency included.
TEST(Biquad, DesignInputsAreClamped) {
    struct Case {
        double rate, freq, q, gain;
        double wantRate, wantFreq, wantQ, wantGain;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {48000, 30000, 0.707, 0, 48000, 23520, 0.707, 0},
        {4000, 30000, 0.707, 0, 8000, 3920, 0.707, 0},
        {48000, 1000, 0, 0, 48000, 1000, 0.05, 0},
        {48000, 1000, 100, 0, 48000, 1000, 30, 0},
        {48000, 1000, 1, 40, 48000, 1000, 1, 36},
        {48000, nan, nan, nan, 48000, 10, 0.05, -36},
        {48000, INFINITY, 1, -INFINITY, 48000, 10, 1, -36},
    };
    for (const Case& c : cases) {
        BiquadCoeffs s;
        designBiquad(s, BiquadType::HighShelf, c.rate, c.freq, c.q, c.gain);
        EXPECT_EQ(s.cachedSampleRate, c.wantRate);
        EXPECT_DOUBLE_EQ(s.cachedFrequency, c.wantFreq);
        EXPECT_DOUBLE_EQ(s.cachedQ, c.wantQ);
        EXPECT_EQ(s.cachedGain, c.wantGain);
        // Wrong input must not leave a NaN in the coefficients, because the filter's feedback
        // would carry it into every later sample.
        EXPECT_TRUE(std::isfinite(s.b0) && std::isfinite(s.a1) && std::isfinite(s.a2));
    }
    // Gain +40 dB designs exactly the +36 dB filter.
    BiquadCoeffs a, b;
    designBiquad(a, BiquadType::Peaking, 48000, 1000, 1, 40);
    designBiquad(b, BiquadType::Peaking, 48000, 1000, 1, 36);
    EXPECT_EQ(a.b0, b.b0);
    EXPECT_EQ(a.a2, b.a2);
}

// A shift of 0.00005 Hz counts as unchanged and one of 0.001 Hz as real. Since the stored
// frequency must stay at 1000 after the small shift, slow drift is measured from the last actual
// design and cannot creep past the limit unnoticed.
TEST(Biquad, CacheSkipsUnchangedAndDriftLevelDesigns) {
    BiquadCoeffs s;
    designBiquad(s, BiquadType::LowPass, 48000, 1000, 0.7, 0);
    const BiquadCoeffs before = s;
    designBiquad(s, BiquadType::LowPass, 48000, 1000, 0.7, 0);
    designBiquad(s, BiquadType::LowPass, 48000, 1000.00005, 0.7, 0);
    EXPECT_TRUE(sameCoeffs(before, s));
    // A real change redesigns.
    designBiquad(s, BiquadType::LowPass, 48000, 1000.001, 0.7, 0);
    EXPECT_NE(s.b0, before.b0);
    // A different sample rate is never treated as unchanged.
    designBiquad(s, BiquadType::LowPass, 44100, 1000.001, 0.7, 0);
    EXPECT_EQ(s.cachedSampleRate, 44100);
}

TEST(Biquad, UnknownKindIsPassThrough) {
    BiquadCoeffs s;
    // Starts from a real low-pass, so the pass-through values below must have been written by the
    // second call and cannot be left over from a new section.
    designBiquad(s, BiquadType::LowPass, 48000, 500, 0.7, 0);
    designBiquad(s, static_cast<BiquadType>(42), 48000, 500, 0.7, 0);
    EXPECT_EQ(s.b0, 1.0);
    EXPECT_EQ(s.b1, 0.0);
    EXPECT_EQ(s.b2, 0.0);
    EXPECT_EQ(s.a1, 0.0);
    EXPECT_EQ(s.a2, 0.0);
}

// Each channel's state moves only with its own channel, whatever the other carries.
TEST(Biquad, ChannelsKeepSeparateState) {
    BiquadCoeffs s;
    designBiquad(s, BiquadType::LowPass, 48000, 500, 0.7, 0);
    BiquadState mono, left, right;
    // The right channel is silent, so any value in its state would have leaked from the left.
    double L = 1.0, R = 0.0;
    const double y = processMono(s, mono, 1.0);
    processStereo(s, left, right, L, R);
    EXPECT_EQ(L, y);
    EXPECT_EQ(left.z1, mono.z1);
    EXPECT_EQ(left.z2, mono.z2);
    // Guards the comparisons above: they would also hold if no state had been written at all.
    EXPECT_NE(left.z1, 0.0);
    EXPECT_EQ(right.z1, 0.0);
    EXPECT_EQ(right.z2, 0.0);
}

TEST(EqBand, ButterworthCutsAreMinus3DbAtTheCorner) {
    const double fs = 48000;
    for (EqBandType type : {EqBandType::LowCut, EqBandType::HighCut}) {
        // The slope is a byte, which a stream would print as a character; hence the int conversion
        // in the message below.
        for (const std::uint8_t slope : {std::uint8_t{12}, std::uint8_t{24}, std::uint8_t{36}, std::uint8_t{48}}) {
            EqBand b;
            b.type = type;
            b.frequency = 1000;
            b.slope = slope;
            EqBandProcessor p;
            designEqBand(p, b, fs);
            // Each section contributes 12 dB per octave, so a slope of 48 needs four.
            EXPECT_EQ(p.count, slope / 12u);
            EXPECT_NEAR(bandMagnitudeDb(p, 1000, fs), -3.0103, 0.01) << int(slope);
            // Roll-off of slope dB/octave well into the stop band (one octave beyond two octaves out).
            const double farA = type == EqBandType::LowCut ? 250 : 4000;
            // The two points lie two and three octaves from the corner, the nearer one being
            // louder, so the difference is positive. A fifth of the slope is allowed as error: 48
            // passes from 38.4 to 57.6 dB.
            const double farB = type == EqBandType::LowCut ? 125 : 8000;
            EXPECT_NEAR(bandMagnitudeDb(p, farA, fs) - bandMagnitudeDb(p, farB, fs), slope, 0.2 * slope);
        }
    }
}

TEST(EqBand, HighCutSlope48IgnoresQAndGain) {
    EqBand b;
    b.type = EqBandType::HighCut;
    b.frequency = 1000;
    b.slope = 48;
    // Both values would visibly alter the filter if they were used; the stored Q and gain below
    // show that they are not.
    b.q = 7;
    b.gainDb = 12;
    EqBandProcessor p;
    designEqBand(p, b, 48000);
    ASSERT_EQ(p.count, 4u);
    // The Q values of an eighth-order Butterworth filter split into four sections, 1 / (2 cos x)
    // for x of 11.25, 33.75, 56.25 and 78.75 degrees, rounded to eight decimals. Their order
    // matters, as section i is compared with entry i.
    const double qs[4] = {0.50979558, 0.60134489, 0.89997622, 2.56291545};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.sections[i].cachedType, static_cast<std::uint8_t>(BiquadType::LowPass));
        EXPECT_DOUBLE_EQ(p.sections[i].cachedQ, qs[i]);
        EXPECT_EQ(p.sections[i].cachedGain, 0.0);
        EXPECT_DOUBLE_EQ(p.sections[i].cachedFrequency, 1000.0);
    }
}

TEST(EqBand, NotchIgnoresGainAndBellAtZeroDbIsExact) {
    EqBand n;
    n.type = EqBandType::Notch;
    n.frequency = 3000;
    n.q = 2;
    n.gainDb = 9;
    // Two processors are designed from the same band, differing in gain alone, so equal
    // coefficients mean that gain plays no part.
    EqBandProcessor withGain, flat;
    designEqBand(withGain, n, 48000);
    n.gainDb = 0;
    designEqBand(flat, n, 48000);
    EXPECT_EQ(withGain.sections[0].b0, flat.sections[0].b0);
    EXPECT_EQ(withGain.sections[0].b1, flat.sections[0].b1);
    EXPECT_EQ(withGain.sections[0].a2, flat.sections[0].a2);

    EqBand bell;
    bell.type = EqBandType::Bell;
    bell.frequency = 2500;
    bell.q = 3;
    bell.gainDb = 0;
    EqBandProcessor p;
    designEqBand(p, bell, 48000);
    // A fixed seed makes the noise the same in every run. The 32-bit product wraps by design, and
    // dividing by 2 to the power 32 maps the result to the range from -1 up to but not including
    // 1.
    std::uint32_t seed = 1;
    for (int i = 0; i < 5000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double x = static_cast<double>(seed) / 4294967296.0 * 2.0 - 1.0;
        // The right sample differs from the left in sign and size, so swapped or mixed channels
        // would show.
        double L = x, R = -x * 0.5;
        processEqBand(p, L, R);
        ASSERT_EQ(L, x);
        ASSERT_EQ(R, -x * 0.5);
    }
}

TEST(EqBand, DisabledBandKeepsDesignAndIsSkipped) {
    EqBand b;
    b.type = EqBandType::LowCut;
    b.frequency = 200;
    b.slope = 36;
    EqBandProcessor p;
    designEqBand(p, b, 48000);
    // Slope 36 gives three sections, so index 2 is the last. It would fall out of use if the new
    // slope of 12, which needs one section, were applied.
    const double b0 = p.sections[2].b0;
    b.enabled = false;
    b.slope = 12;
    designEqBand(p, b, 48000);
    // Disabling clears the active flag and leaves the design alone; processEqBand must then pass
    // samples through although three sections are still filled in.
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.sections[2].b0, b0);
    double L = 0.3, R = 0.4;
    processEqBand(p, L, R);
    EXPECT_EQ(L, 0.3);
    EXPECT_EQ(R, 0.4);
}

TEST(EqBand, UnknownBandTypeActsAsBell) {
    EqBand b;
    b.type = static_cast<EqBandType>(9);
    b.frequency = 800;
    b.gainDb = 6;
    b.q = 1;
    EqBandProcessor p;
    designEqBand(p, b, 48000);
    EXPECT_EQ(p.sections[0].cachedType, static_cast<std::uint8_t>(BiquadType::Peaking));
    // At its centre frequency a bell reaches exactly its gain, so 6 dB at 800 Hz confirms that the
    // band's frequency and gain were used as well as the kind.
    EXPECT_NEAR(bandMagnitudeDb(p, 800, 48000), 6.0, 1e-9);
}

TEST(DcHighPass, RemovesOffsetAndIsMinus3DbAt18Hz) {
    BiquadCoeffs s;
    BiquadState left, right;
    designBiquad(s, BiquadType::HighPass, 48000, 18, 0.707, 0);
    // A second-order high-pass has a magnitude equal to its Q at the corner, and 20 * log10(0.707)
    // is about -3.01 dB.
    EXPECT_NEAR(20 * std::log10(magnitude(s, 18, 48000)), -3.0, 0.02);
    double L = 0, R = 0;
    for (int i = 0; i < 48000; ++i) {
        // processStereo overwrites L and R with its output, so the constant input has to be set
        // again for each sample. After one second of audio the last output must have settled to
        // almost zero.
        L = 0.5;
        R = -0.25;
        processStereo(s, left, right, L, R);
    }
    EXPECT_LT(std::fabs(L), 1e-6);
    EXPECT_LT(std::fabs(R), 1e-6);
}

// The conversion is 10 to the power of dB / 20, so -20 dB gives 0.1. Gain is capped at 36 dB,
// while NaN and minus infinity fall to 0.000001, which corresponds to -120 dB, so the result
// remains finite and above zero.
TEST(DbToGain, ClampsAndConverts) {
    EXPECT_FLOAT_EQ(dbToGainF(0), 1.0f);
    EXPECT_FLOAT_EQ(dbToGainF(-20), 0.1f);
    EXPECT_FLOAT_EQ(dbToGainF(100), dbToGainF(36));
    EXPECT_FLOAT_EQ(dbToGainF(std::nanf("")), 1e-6f);
    EXPECT_FLOAT_EQ(dbToGainF(-INFINITY), 1e-6f);
}

}  // namespace
}  // namespace ostrel
