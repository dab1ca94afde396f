// Property tests over random configurations (fixed seed): the flat record and the JSON text both
// carry a normalised configuration back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/json.h"

using namespace ostrel;

namespace {

// Draws random configurations and checks that, once normalised, they survive a trip through the
// flat record and through JSON text. Both tests take 2000 cases in turn from one seeded generator,
// so a case depends on the seed and on every draw before it. Adding, removing or reordering draws
// in next() therefore changes the cases that follow.
class RandomConfigs {
public:
    explicit RandomConfigs(std::uint32_t seed) : rng_(seed) {}

    // A value in lo ... hi with at most four decimals, as the nearest float: exactly what the JSON
    // number format can carry.
    float value(float lo, float hi) {
        // Works in whole ten-thousandths, rounding inward so that no step falls outside the range.
        // 0.1f widens to slightly more than 0.1, so its lower bound becomes 1001 and the smallest
        // value drawn is 0.1001.
        const auto kLo = static_cast<long long>(std::ceil(static_cast<double>(lo) * 10000.0));
        const auto kHi = static_cast<long long>(std::floor(static_cast<double>(hi) * 10000.0));
        std::uniform_int_distribution<long long> d(kLo, kHi);
        return static_cast<float>(static_cast<double>(d(rng_)) / 10000.0);
    }
    // Sometimes far outside the range or not finite, so that normalisation has work to do.
    float wild(float lo, float hi) {
        // Three of ten equally likely outcomes are abnormal. For a frequency of 20 ... 20000 they
        // are -980, 200001 and NaN; the other seven stay in range.
        switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
            case 0: return lo - 1000.0f;
            // The added 1 matters when hi is 0, as for the threshold and the limiter ceiling: the
            // product alone would be 0 and still in range.
            case 1: return hi * 10.0f + 1.0f;
            case 2: return std::nanf("");
            default: return value(lo, hi);
        }
    }
    // Both ends are included; flag() and the slope index below rely on that.
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool flag() { return integer(0, 1) == 1; }

    MasteringConfig next() {
        // Starting from the defaults matters for the slots past bandCount: the loop never touches
        // them, and the JSON test compares them with a default base.
        MasteringConfig c = defaultConfig();
        c.eqEnabled = flag();
        c.bandCount = static_cast<std::uint64_t>(integer(0, 16));
        for (std::size_t i = 0; i < c.bandCount; ++i) {
            EqBand& b = c.bands[i];
            b.type = static_cast<EqBandType>(integer(0, 5));
            b.frequency = wild(20, 20000);
            b.gainDb = wild(-24, 24);
            b.q = wild(0.1f, 24);
            const int slopes[] = {12, 24, 36, 48};
            // One time in four the slope is any byte, which may be none of the four listed;
            // otherwise it is one of them. The range 0 ... 255 keeps the cast from wrapping.
            b.slope = static_cast<std::uint8_t>(integer(0, 3) == 0 ? integer(0, 255) : slopes[integer(0, 3)]);
            b.enabled = flag();
        }
        CompressorSettings& k = c.compressor;
        k.enabled = flag();
        k.thresholdDb = wild(-60, 0);
        k.ratio = wild(1, 20);
        k.kneeDb = wild(0, 40);
        k.attackSec = wild(0.001f, 0.2f);
        k.releaseSec = wild(0.02f, 1.5f);
        k.makeupGainDb = wild(-18, 18);
        k.parallelMixPct = wild(0, 100);
        ColorSettings& col = c.color;
        col.enabled = flag();
        col.mode = static_cast<std::uint8_t>(integer(0, 3));
        col.driveDb = wild(0, 24);
        col.bodyFreq = wild(95, 260);
        col.bodyPct = wild(-24, 24);
        col.smartBassPct = wild(0, 100);
        col.warmthFreq = wild(300, 760);
        col.warmthPct = wild(-24, 24);
        col.harmonicsFreq = wild(1200, 3600);
        col.harmonicsPct = wild(0, 100);
        col.airFreq = wild(6500, 16000);
        col.airPct = wild(-24, 48);
        col.aiHighRepairPct = wild(0, 100);
        col.velvetTreblePct = wild(0, 100);
        col.godParticlesPct = wild(0, 100);
        col.vocalTicklePct = wild(0, 100);
        col.vocalPresencePct = wild(0, 100);
        col.midProjectionPct = wild(0, 100);
        col.stereoMidPct = wild(0, 100);
        col.mixPct = wild(0, 100);
        WidthSettings& w = c.width;
        w.enabled = flag();
        w.monoBass = flag();
        w.mixPct = wild(0, 100);
        w.widthPct = wild(0, 200);
        w.lowWidthPct = wild(0, 200);
        w.lowMidWidthPct = wild(0, 200);
        w.midWidthPct = wild(0, 200);
        w.highWidthPct = wild(0, 200);
        w.sourceProtectPct = wild(0, 100);
        w.monoBassFreq = wild(60, 250);
        w.sideToneDb = wild(-12, 18);
        OutputSettings& o = c.output;
        o.inputGainDb = wild(-24, 18);
        o.outputGainDb = wild(-24, 18);
        o.limiterCeilingDb = wild(-12, 0);
        o.limiterDriveDb = wild(0, 12);
        o.limiterEnabled = flag();
        o.punchProtect = flag();
        o.bypass = flag();
        return c;
    }

private:
    // The only state kept between draws, since each distribution is built anew for its call.
    std::mt19937 rng_;
};

constexpr int kIterations = 2000;

}  // namespace

TEST(ConfigRoundTrip, NormalisedThroughTheFlatRecord) {
    RandomConfigs gen(20261220);
    for (int i = 0; i < kIterations; ++i) {
        // Normalising comes first because the raw draw may hold NaN or values out of range, and
        // only the normalised form is expected to come back equal.
        const MasteringConfig c = normalizeConfig(gen.next());
        ASSERT_EQ(normalizeConfig(c), c) << "normalisation is not idempotent, case " << i;
        const MasteringConfig back = fromSharedRecord(toSharedRecord(c));
        ASSERT_EQ(back, c) << "case " << i << ": " << writeConfigJson(c);
        // Converting the result once more shows that the record is stable too, not just the
        // configuration read from it.
        ASSERT_EQ(toSharedRecord(back), toSharedRecord(c)) << "case " << i;
    }
}

TEST(ConfigRoundTrip, NormalisedThroughJsonText) {
    RandomConfigs gen(7);
    for (int i = 0; i < kIterations; ++i) {
        // A NaN left in here would be written as null and could not come back as the same number.
        const MasteringConfig c = normalizeConfig(gen.next());
        const std::string text = writeConfigJson(c);
        JsonValue v;
        ASSERT_TRUE(parseJson(text, v)) << text;
        ASSERT_TRUE(looksLikeConfig(v));
        // The base supplies only the unused band slots, which hold defaults on both sides.
        const MasteringConfig back = readConfigJson(v, defaultConfig());
        ASSERT_EQ(back, c) << "case " << i << ": " << text;
        // Comparing the text as well catches what float equality hides: -0.0f equals 0.0f, yet
        // they are formatted as -0.0000 and 0.0000.
        ASSERT_EQ(writeConfigJson(back), text);
    }
}
