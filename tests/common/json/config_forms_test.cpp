// Every derived form of a configuration (flat record, normalised record, JSON text, the record read
// back, the JSON read back) for the five presets and for random configurations, against digests
// kept from before the forms were derived from the field table: any byte that moves fails here.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "config/config.h"
#include "common/json.h"

using namespace ostrel;

namespace {

// SplitMix64: integer arithmetic with defined wraparound, so a seed gives the same sequence on
// every platform, as the stored digests need. Each draw advances the one state, so adding,
// removing or reordering a draw changes every value after it.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be zero. The slight bias of the modulo does not matter here; the sequence only
    // has to be repeatable.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    bool flag() { return (next() & 1) != 0; }
    // Mostly plausible values across several orders of magnitude, sometimes the awkward ones.
    float number() {
        static constexpr float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                                             std::numeric_limits<float>::infinity(),
                                             -std::numeric_limits<float>::infinity(),
                                             -0.0f,
                                             0.0f,
                                             1e9f,
                                             -1e9f,
                                             std::numeric_limits<float>::denorm_min()};
        // One draw in eight takes a special value. The second below(8) must match the number of
        // entries in kSpecial.
        if (below(8) == 0) return kSpecial[below(8)];
        const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;  // [0, 1)
        // The exponent runs from -1 to 4, so magnitudes reach from 0.1 up to 10000. With unit 0.75
        // and a draw of 2, the scale is 10 and the result (1.5 - 1) * 10 = 5.
        const double scale = std::pow(10.0, static_cast<double>(below(6)) - 1.0);
        return static_cast<float>((unit * 2.0 - 1.0) * scale);
    }
    // A number, half the time a hundred times larger (percentages and frequencies).
    float scaled() {
        const float v = number();
        return flag() ? v : v * 100.0f;
    }
};

// FNV-1a over raw bytes. Passing the previous result in as h chains several buffers into one
// digest, which then depends on their order as well as their content.
std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}
std::uint64_t fnv(std::uint64_t h, const SharedConfigRecord& r) { return fnv(h, r.bytes.data(), r.bytes.size()); }
// The closing newline marks where a text ends, so that moving characters from one text to the next
// changes the digest.
std::uint64_t fnv(std::uint64_t h, const std::string& s) { return fnv(fnv(h, s.data(), s.size()), "\n", 1); }

constexpr std::uint64_t kFnvStart = 0xCBF29CE484222325ull;

EqBand randomBand(SplitMix& rng) {
    EqBand b;
    // Two thirds of the types are in the range 0 to 5 and the rest may be any byte, so the digests
    // also cover how out-of-range types are handled.
    b.type = static_cast<EqBandType>(rng.below(3) == 0 ? rng.below(256) : rng.below(6));
    b.frequency = rng.below(2) ? rng.number() * 1000.0f : rng.number();
    b.gainDb = rng.number();
    b.q = rng.number();
    // Half the slopes are 12, 24, 36 or 48; the others may be any byte.
    b.slope = static_cast<std::uint8_t>(rng.below(2) ? 12 * (1 + rng.below(4)) : rng.below(256));
    b.enabled = rng.flag();
    return b;
}

MasteringConfig randomConfig(SplitMix& rng) {
    MasteringConfig c = defaultConfig();
    c.eqEnabled = rng.flag();
    // Up to 20 bands are claimed although the array holds 16, so the conversions have to cope with
    // a count that is too large.
    c.bandCount = rng.below(21);
    // Every slot is filled whatever the count says, so bands past bandCount hold random values too
    // and not the defaults.
    for (EqBand& b : c.bands) b = randomBand(rng);
    CompressorSettings& k = c.compressor;
    k.enabled = rng.flag();
    // The order of these pointers is the order of the draws. Reordering them, here or in the lists
    // below, gives different configurations and breaks the stored digests.
    for (float* f : {&k.thresholdDb, &k.ratio, &k.kneeDb, &k.attackSec, &k.releaseSec, &k.makeupGainDb,
                     &k.parallelMixPct})
        *f = rng.number();
    ColorSettings& col = c.color;
    col.enabled = rng.flag();
    col.mode = static_cast<std::uint8_t>(rng.below(2) ? rng.below(4) : rng.below(256));
    for (float* f : {&col.driveDb, &col.bodyFreq, &col.bodyPct, &col.smartBassPct, &col.warmthFreq, &col.warmthPct,
                     &col.harmonicsFreq, &col.harmonicsPct, &col.airFreq, &col.airPct, &col.aiHighRepairPct,
                     &col.velvetTreblePct, &col.godParticlesPct, &col.vocalTicklePct, &col.vocalPresencePct,
                     &col.midProjectionPct, &col.stereoMidPct, &col.mixPct})
        *f = rng.scaled();
    WidthSettings& w = c.width;
    w.enabled = rng.flag();
    w.monoBass = rng.flag();
    for (float* f : {&w.mixPct, &w.widthPct, &w.lowWidthPct, &w.lowMidWidthPct, &w.midWidthPct, &w.highWidthPct,
                     &w.sourceProtectPct, &w.monoBassFreq, &w.sideToneDb})
        *f = rng.scaled();
    OutputSettings& o = c.output;
    for (float* f : {&o.inputGainDb, &o.outputGainDb, &o.limiterCeilingDb, &o.limiterDriveDb}) *f = rng.number();
    o.limiterEnabled = rng.flag();
    o.punchProtect = rng.flag();
    o.bypass = rng.flag();
    return c;
}

// The digests of one configuration's forms.
struct FormDigests {
    // Each digest runs on over all configurations added, so one object can stand for a single
    // preset or for a whole random series. A mismatch tells which form changed but not which
    // configuration.
    std::uint64_t record = kFnvStart, normalised = kFnvStart, json = kFnvStart, recordBack = kFnvStart,
                  jsonBack = kFnvStart;

    void add(const MasteringConfig& c) {
        const SharedConfigRecord r = toSharedRecord(c);
        record = fnv(record, r);
        normalised = fnv(normalised, toSharedRecord(normalizeConfig(c)));
        const std::string text = writeConfigJson(c);
        json = fnv(json, text);
        // A configuration read back is folded in twice, as a record and as JSON text, so a
        // difference visible in only one of the two still counts.
        recordBack = fnv(recordBack, toSharedRecord(fromSharedRecord(r)));
        recordBack = fnv(recordBack, writeConfigJson(fromSharedRecord(r)));
        // Non-finite values are written as null, which a float member reads as the base value.
        JsonValue parsed;
        // The base is a preset and not c itself: a member the reader skips then shows up as the
        // preset's value instead of seeming to survive the trip. A text that fails to parse yields
        // the bare base, which moves the digest as well.
        const MasteringConfig base = firstPresetConfig();
        const MasteringConfig back = parseJson(text, parsed) ? readConfigJson(parsed, base) : base;
        jsonBack = fnv(jsonBack, toSharedRecord(back));
        jsonBack = fnv(jsonBack, writeConfigJson(back));
    }
};

void expectDigests(const char* what, const FormDigests& d, const std::array<std::uint64_t, 5>& expected) {
    const std::array<std::uint64_t, 5> got{d.record, d.normalised, d.json, d.recordBack, d.jsonBack};
    // Formats the new digests as an initialiser that can replace a row of the expected table after
    // an intended change. The text takes 115 characters: five of 21, four separators of 2 and the
    // braces.
    char text[256];
    std::snprintf(text, sizeof text, "{0x%016llXull, 0x%016llXull, 0x%016llXull, 0x%016llXull, 0x%016llXull}",
                  static_cast<unsigned long long>(got[0]), static_cast<unsigned long long>(got[1]),
                  static_cast<unsigned long long>(got[2]), static_cast<unsigned long long>(got[3]),
                  static_cast<unsigned long long>(got[4]));
    EXPECT_EQ(got, expected) << what << " now gives " << text;
}

}  // namespace

TEST(ConfigForms, PresetsKeepEveryByte) {
    // Columns follow expectDigests: record, normalised, JSON, record read back, JSON read back.
    // The first two agree because the presets are already normalised, and the last two because
    // both ways back give the same configuration. Rows follow the order of builtinPresets(); a
    // preset added without a row is compared with zeros and fails.
    static const std::array<std::uint64_t, 5> kExpected[kBuiltinPresetCount] = {
        {0x34239D8F3C7E6F79ull, 0x34239D8F3C7E6F79ull, 0xECA3F0D41156F36Dull, 0x4900BEED09E11B41ull,
         0x4900BEED09E11B41ull},
        {0x7D381F2124049731ull, 0x7D381F2124049731ull, 0x4517B13F35F6DE27ull, 0xBA221674D4C1162Bull,
         0xBA221674D4C1162Bull},
        {0x117A0EF97C0E31DDull, 0x117A0EF97C0E31DDull, 0x9F79FA0F3EBEBFBBull, 0xF6801C9DE1C339C3ull,
         0xF6801C9DE1C339C3ull},
        {0xDE68B634DF8E2F97ull, 0xDE68B634DF8E2F97ull, 0x187BAF7F47EAF02Bull, 0x36E4293E6819F431ull,
         0x36E4293E6819F431ull},
        {0xEFC4EF3A5B710A0Eull, 0xEFC4EF3A5B710A0Eull, 0x911C4FA4EA960A7Aull, 0x8A60449F0BA9FD67ull,
         0x8A60449F0BA9FD67ull},
    };
    for (std::size_t i = 0; i < kBuiltinPresetCount; ++i) {
        FormDigests d;
        d.add(builtinPresets()[i].config);
        expectDigests(builtinPresets()[i].id, d, kExpected[i]);
    }
    FormDigests defaults;
    defaults.add(defaultConfig());
    // Here the first two digests differ, since the defaults are not normalised (airPct is 48.8).
    // The last two still agree: reading back normalises on both paths.
    expectDigests("defaults", defaults,
                  {0x1FD11892064DFD98ull, 0x2DB39707EFCB6A09ull, 0xE65223D65641CDC9ull, 0x9FED80E48104F0ADull,
                   0x9FED80E48104F0ADull});
}

TEST(ConfigForms, RandomConfigurationsKeepEveryByte) {
    // Three seeds, 200 configurations each (non-finite values among them, written as null).
    static const std::array<std::uint64_t, 5> kExpected[3] = {
        {0x6948C130C84F741Aull, 0x387E759870979A92ull, 0x384E400D24F8101Eull, 0x4890B49AE5FABD1Eull,
         0x970964FD5D04C8B1ull},
        {0x069CB819C068C09Dull, 0xD8663F772B3A08D1ull, 0x8F8FFADAE1EB4B7Cull, 0x45A3A15F35ACE74Full,
         0xA8C9772D5F3D6EE6ull},
        {0x89E9678D12551AA8ull, 0x5B3462BA1F728D70ull, 0xE089451C468FE365ull, 0xD0614E4F98C00967ull,
         0x3AAF5E23F4233A1Aull},
    };
    const std::uint64_t seeds[3] = {1, 0x5EED, 20261221};
    for (int s = 0; s < 3; ++s) {
        // One generator serves all 200 configurations of a seed, so a later one can only be
        // reproduced by generating those before it.
        SplitMix rng{seeds[s]};
        FormDigests d;
        for (int i = 0; i < 200; ++i) d.add(randomConfig(rng));
        expectDigests(("seed " + std::to_string(seeds[s])).c_str(), d, kExpected[s]);
    }
}
