/*
 * Pins down how a mastering configuration is brought into range and how it is laid out as bytes in
 * the shared record. The first tests feed normalizeConfig out-of-range, non-finite and unsorted
 * values and compare the results exactly. The later ones check fixed byte offsets, then damage a
 * record to see what reading repairs, and finally send a full configuration through both
 * conversions. Normalising and reading repair different things: a bad color mode passes through
 * the first and is corrected by the second.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "config/config.h"

using namespace ostrel;

TEST(ClampFinite, NonFiniteTakesLowerBound) {
    EXPECT_EQ(clampFinite(std::numeric_limits<float>::quiet_NaN(), -3, 4), -3);
    // Positive infinity gives -3, not the nearer bound 4, so finiteness has to be decided before
    // the range.
    EXPECT_EQ(clampFinite(std::numeric_limits<float>::infinity(), -3, 4), -3);
    EXPECT_EQ(clampFinite(-std::numeric_limits<float>::infinity(), -3, 4), -3);
    EXPECT_EQ(clampFinite(10, -3, 4), 4);
    EXPECT_EQ(clampFinite(-10, -3, 4), -3);
    EXPECT_EQ(clampFinite(1.5f, -3, 4), 1.5f);
}

TEST(NormalizeConfig, DefaultChangesOnlyAirPct) {
    MasteringConfig d = defaultConfig();
    EXPECT_EQ(d.color.airPct, 48.8f);
    MasteringConfig n = normalizeConfig(d);
    // 48.8 becomes 48, not the nearest whole number 49. Putting 48.8 back and comparing whole
    // configurations shows that no other field moved.
    EXPECT_EQ(n.color.airPct, 48.0f);
    n.color.airPct = 48.8f;
    EXPECT_EQ(n, d);
    // Normalising twice must equal normalising once, so a configuration can pass through
    // repeatedly without drifting.
    EXPECT_EQ(normalizeConfig(normalizeConfig(d)), normalizeConfig(d));
}

TEST(NormalizeConfig, BandCountCapped) {
    for (std::uint64_t count : {17ull, 1000ull}) {
        MasteringConfig c = defaultConfig();
        c.bandCount = count;
        EXPECT_EQ(normalizeConfig(c).bandCount, 16u);
    }
    // With a count of 0, the frequencies 5 and 3 are neither raised to 20 nor swapped.
    MasteringConfig c = defaultConfig();
    c.bandCount = 0;
    c.bands[0].frequency = 5;  // not in use: untouched
    c.bands[1].frequency = 3;
    const MasteringConfig n = normalizeConfig(c);
    EXPECT_EQ(n.bands[0].frequency, 5);
    EXPECT_EQ(n.bands[1].frequency, 3);
}

// Two bands share 100 Hz, and their gains 1 and 2 tell them apart: they must keep that order. Band
// 4 at 10 Hz would come first if the sort ran past the count.
TEST(NormalizeConfig, StableSortByFrequency) {
    MasteringConfig c = defaultConfig();
    c.bandCount = 4;
    c.bands[0].frequency = 5000;
    c.bands[1].frequency = 100;
    c.bands[1].gainDb = 1;
    c.bands[2].frequency = 100;
    c.bands[2].gainDb = 2;
    c.bands[3].frequency = 20;
    c.bands[4].frequency = 10;  // beyond the count: neither sorted nor clamped
    const MasteringConfig n = normalizeConfig(c);
    EXPECT_EQ(n.bands[0].frequency, 20);
    EXPECT_EQ(n.bands[1].frequency, 100);
    EXPECT_EQ(n.bands[1].gainDb, 1);
    EXPECT_EQ(n.bands[2].frequency, 100);
    EXPECT_EQ(n.bands[2].gainDb, 2);
    EXPECT_EQ(n.bands[3].frequency, 5000);
    EXPECT_EQ(n.bands[4].frequency, 10);
}

TEST(NormalizeConfig, BandRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        EqBandType type;
        float frequency, gainDb, q;
        std::uint8_t slope;
        float wantFrequency, wantGain, wantQ;
        std::uint8_t wantSlope;
    };
    // Each row gives the input, then the expected result. Slopes off the 12, 24, 36, 48 steps fall
    // back to 12 and not to the nearest step, so 49 gives 12. The two cut types lose their gain,
    // while a notch keeps its own, clamped from 40 to 24.
    const Case cases[] = {
        {EqBandType::Bell, 5, 3, 0.01f, 0, 20, 3, 0.1f, 12},
        {EqBandType::Bell, 30000, 30, 100, 6, 20000, 24, 24, 12},
        {EqBandType::Bell, nan, -30, nan, 13, 20, -24, 0.1f, 12},
        {EqBandType::Bell, inf, nan, 1, 49, 20, -24, 1, 12},
        {EqBandType::Bell, -inf, 1, 1, 255, 20, 1, 1, 12},
        {EqBandType::LowCut, 100, 6, 1, 24, 100, 0, 1, 24},
        {EqBandType::HighCut, 100, -6, 1, 36, 100, 0, 1, 36},
        {EqBandType::Notch, 100, 40, 1, 48, 100, 24, 1, 48},
    };
    for (const Case& k : cases) {
        MasteringConfig c = defaultConfig();
        // With a single band in use, sorting cannot move it, so index 0 is still the band under
        // test.
        c.bandCount = 1;
        c.bands[0] = EqBand{k.type, k.frequency, k.gainDb, k.q, k.slope, true};
        const EqBand b = normalizeConfig(c).bands[0];
        EXPECT_EQ(b.frequency, k.wantFrequency);
        EXPECT_EQ(b.gainDb, k.wantGain);
        EXPECT_EQ(b.q, k.wantQ);
        EXPECT_EQ(b.slope, k.wantSlope);
        EXPECT_EQ(b.type, k.type);
    }
}

TEST(NormalizeConfig, SectionClamps) {
    MasteringConfig c = defaultConfig();
    c.compressor.attackSec = std::numeric_limits<float>::quiet_NaN();
    c.compressor.releaseSec = 1e9f;
    c.compressor.thresholdDb = std::numeric_limits<float>::quiet_NaN();
    // Infinity takes the lower bound here as well, so the width drops to 0 instead of its maximum.
    c.width.widthPct = std::numeric_limits<float>::infinity();
    c.output.limiterCeilingDb = 3;
    c.output.inputGainDb = -100;
    c.color.mode = 200;  // not repaired by normalisation
    const MasteringConfig n = normalizeConfig(c);
    EXPECT_EQ(n.compressor.attackSec, 0.001f);
    EXPECT_EQ(n.compressor.releaseSec, 1.5f);
    EXPECT_EQ(n.compressor.thresholdDb, -60.0f);
    EXPECT_EQ(n.width.widthPct, 0.0f);
    EXPECT_EQ(n.output.limiterCeilingDb, 0.0f);
    EXPECT_EQ(n.output.inputGainDb, -24.0f);
    EXPECT_EQ(n.color.mode, 200);
}

namespace {
// Puts the bytes together lowest first. The top byte is made unsigned before the shift because a
// value such as 0xC0, the top byte of -3.25f, would not fit a signed int once shifted by 24.
std::uint32_t u32At(const SharedConfigRecord& r, std::size_t o) {
    return r.bytes[o] | (r.bytes[o + 1] << 8) | (r.bytes[o + 2] << 16) | (std::uint32_t(r.bytes[o + 3]) << 24);
}
}  // namespace

TEST(SharedRecord, LayoutOfKnownFields) {
    // Normalised first, which is why airPct is 48 below; the fields set afterwards reach the
    // record exactly as written here.
    MasteringConfig c = normalizeConfig(defaultConfig());
    c.bandCount = 5;
    c.bands[0] = EqBand{EqBandType::HighShelf, 1234.5f, -3.25f, 2.0f, 36, true};
    c.output.bypass = true;
    c.color.mode = 2;
    const SharedConfigRecord r = toSharedRecord(c);
    EXPECT_EQ(u32At(r, 0), 5u);
    // The count takes bytes 0 to 3, then each band has a 16-byte slot: type, enabled, slope, a
    // zero byte, then frequency, gain and q as floats.
    EXPECT_EQ(r.bytes[4], 4);
    EXPECT_EQ(r.bytes[5], 1);
    EXPECT_EQ(r.bytes[6], 36);
    EXPECT_EQ(r.bytes[7], 0);
    EXPECT_EQ(u32At(r, 8), 0x449A5000u);    // 1234.5f
    EXPECT_EQ(u32At(r, 12), 0xC0500000u);   // -3.25f
    EXPECT_EQ(u32At(r, 16), 0x40000000u);   // 2.0f
    // Five bands end at 4 + 16 * 5 = 84, and the sixteen slots end at 4 + 16 * 16 = 260. Slots
    // beyond the count must be zero, whatever the configuration holds there.
    for (std::size_t i = 4 + 16 * 5; i < 260; ++i) EXPECT_EQ(r.bytes[i], 0) << "slot byte " << i;
    // Gaps between fields are zero too; 261 to 263, for example, bring the float at 264 to a
    // multiple of four.
    for (std::size_t i : {261u, 262u, 263u, 294u, 295u, 370u, 371u}) EXPECT_EQ(r.bytes[i], 0) << "reserved " << i;
    EXPECT_EQ(r.bytes[260], 1);                // compressor enabled
    EXPECT_EQ(u32At(r, 264), 0xC1C33333u);     // -24.4f
    EXPECT_EQ(r.bytes[293], 2);
    EXPECT_EQ(u32At(r, 332), 0x42400000u);     // airPct 48
    EXPECT_EQ(r.bytes[410], 1);                // bypass
    EXPECT_EQ(r.bytes[411], 1);                // eqEnabled
    EXPECT_EQ(u32At(r, 424), std::bit_cast<std::uint32_t>(0.76f));
}

TEST(SharedRecord, ReadingRepairsTypeModeAndCount) {
    SharedConfigRecord r = toSharedRecord(normalizeConfig(defaultConfig()));
    // The bytes are changed directly, as damage to the record would. An unknown type falls back to
    // Bell, while mode 9 is clamped to 3.
    r.bytes[4] = 9;   // band 0 type
    r.bytes[293] = 9; // mode
    MasteringConfig c = fromSharedRecord(r);
    EXPECT_EQ(c.bands[0].type, EqBandType::Bell);
    EXPECT_EQ(c.color.mode, 3);
    // The lowest byte of the count; the other three are zero, so the record claims 20 bands and
    // reading caps it at 16.
    r.bytes[0] = 20;
    EXPECT_EQ(fromSharedRecord(r).bandCount, 16u);
}

TEST(SharedRecord, RoundTripWithSixteenBands) {
    MasteringConfig c = defaultConfig();
    c.bandCount = 16;
    for (std::size_t i = 0; i < 16; ++i) {
        // Covers six types, all four slopes and both enabled states. Frequencies rise from 30 to
        // 1530, so normalising keeps the order.
        c.bands[i] = EqBand{static_cast<EqBandType>(i % 6), 30.0f + 100.0f * static_cast<float>(i), 1.5f, 0.5f + static_cast<float>(i) * 0.1f,
                            static_cast<std::uint8_t>(12 * (1 + i % 4)), i % 3 != 0};
    }
    c.color.mode = 1;
    c.output.bypass = true;
    c.width.monoBass = false;
    // Needed before comparing: cut bands lose their 1.5 dB gain here, and the expected value must
    // already be in its normalised form.
    c = normalizeConfig(c);
    EXPECT_EQ(fromSharedRecord(toSharedRecord(c)), c);
}
