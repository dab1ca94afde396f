#include "config/config.h"

#include <bit>
#include <cmath>

namespace ostrel {

float clampFinite(float x, float lo, float hi) {
    if (!std::isfinite(x)) return lo;
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

MasteringConfig defaultConfig() { return MasteringConfig{}; }

namespace {

bool isValidSlope(std::uint8_t slope) { return slope == 12 || slope == 24 || slope == 36 || slope == 48; }

void clampInPlace(float& value, float lo, float hi) { value = clampFinite(value, lo, hi); }

}  // namespace

MasteringConfig normalizeConfig(const MasteringConfig& input) {
    MasteringConfig c = input;
    if (c.bandCount > kMaxEqBands) c.bandCount = kMaxEqBands;
    const std::size_t count = static_cast<std::size_t>(c.bandCount);

    for (std::size_t i = 0; i < count; ++i) {
        EqBand& b = c.bands[i];
        clampInPlace(b.frequency, 20.0f, 20000.0f);
        if (b.type == EqBandType::LowCut || b.type == EqBandType::HighCut)
            b.gainDb = 0.0f;
        else
            clampInPlace(b.gainDb, -24.0f, 24.0f);
        clampInPlace(b.q, 0.1f, 24.0f);
        if (!isValidSlope(b.slope)) b.slope = 12;
    }

    // Stable insertion sort by ascending frequency: equal frequencies keep their order.
    for (std::size_t i = 1; i < count; ++i) {
        const EqBand key = c.bands[i];
        std::size_t j = i;
        while (j > 0 && c.bands[j - 1].frequency > key.frequency) {
            c.bands[j] = c.bands[j - 1];
            --j;
        }
        c.bands[j] = key;
    }

    CompressorSettings& k = c.compressor;
    clampInPlace(k.thresholdDb, -60.0f, 0.0f);
    clampInPlace(k.ratio, 1.0f, 20.0f);
    clampInPlace(k.kneeDb, 0.0f, 40.0f);
    clampInPlace(k.attackSec, 0.001f, 0.2f);
    clampInPlace(k.releaseSec, 0.02f, 1.5f);
    clampInPlace(k.makeupGainDb, -18.0f, 18.0f);
    clampInPlace(k.parallelMixPct, 0.0f, 100.0f);

    ColorSettings& col = c.color;
    clampInPlace(col.driveDb, 0.0f, 24.0f);
    clampInPlace(col.bodyFreq, 95.0f, 260.0f);
    clampInPlace(col.bodyPct, -24.0f, 24.0f);
    clampInPlace(col.smartBassPct, 0.0f, 100.0f);
    clampInPlace(col.warmthFreq, 300.0f, 760.0f);
    clampInPlace(col.warmthPct, -24.0f, 24.0f);
    clampInPlace(col.harmonicsFreq, 1200.0f, 3600.0f);
    clampInPlace(col.harmonicsPct, 0.0f, 100.0f);
    clampInPlace(col.airFreq, 6500.0f, 16000.0f);
    clampInPlace(col.airPct, -24.0f, 48.0f);
    clampInPlace(col.aiHighRepairPct, 0.0f, 100.0f);
    clampInPlace(col.velvetTreblePct, 0.0f, 100.0f);
    clampInPlace(col.godParticlesPct, 0.0f, 100.0f);
    clampInPlace(col.vocalTicklePct, 0.0f, 100.0f);
    clampInPlace(col.vocalPresencePct, 0.0f, 100.0f);
    clampInPlace(col.midProjectionPct, 0.0f, 100.0f);
    clampInPlace(col.stereoMidPct, 0.0f, 100.0f);
    clampInPlace(col.mixPct, 0.0f, 100.0f);

    WidthSettings& w = c.width;
    clampInPlace(w.mixPct, 0.0f, 100.0f);
    clampInPlace(w.widthPct, 0.0f, 200.0f);
    clampInPlace(w.lowWidthPct, 0.0f, 200.0f);
    clampInPlace(w.lowMidWidthPct, 0.0f, 200.0f);
    clampInPlace(w.midWidthPct, 0.0f, 200.0f);
    clampInPlace(w.highWidthPct, 0.0f, 200.0f);
    clampInPlace(w.sourceProtectPct, 0.0f, 100.0f);
    clampInPlace(w.monoBassFreq, 60.0f, 250.0f);
    clampInPlace(w.sideToneDb, -12.0f, 18.0f);

    OutputSettings& o = c.output;
    clampInPlace(o.inputGainDb, -24.0f, 18.0f);
    clampInPlace(o.outputGainDb, -24.0f, 18.0f);
    clampInPlace(o.limiterCeilingDb, -12.0f, 0.0f);
    clampInPlace(o.limiterDriveDb, 0.0f, 12.0f);
    return c;
}

namespace {

// Little-endian accessors, independent of the host's byte order.
void putU32(SharedConfigRecord& r, std::size_t offset, std::uint32_t v) {
    r.bytes[offset + 0] = static_cast<std::uint8_t>(v);
    r.bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
    r.bytes[offset + 2] = static_cast<std::uint8_t>(v >> 16);
    r.bytes[offset + 3] = static_cast<std::uint8_t>(v >> 24);
}
void putF32(SharedConfigRecord& r, std::size_t offset, float v) { putU32(r, offset, std::bit_cast<std::uint32_t>(v)); }
void putBool(SharedConfigRecord& r, std::size_t offset, bool v) { r.bytes[offset] = v ? 1 : 0; }

std::uint32_t getU32(const SharedConfigRecord& r, std::size_t offset) {
    return static_cast<std::uint32_t>(r.bytes[offset]) | (static_cast<std::uint32_t>(r.bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(r.bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(r.bytes[offset + 3]) << 24);
}
float getF32(const SharedConfigRecord& r, std::size_t offset) { return std::bit_cast<float>(getU32(r, offset)); }
bool getBool(const SharedConfigRecord& r, std::size_t offset) { return r.bytes[offset] != 0; }

// One table of (offset, member) for every float of the sections, so that writing and reading the
// flat form cannot drift apart.
template <typename Visitor>
void visitSectionFloats(MasteringConfig& c, Visitor&& visit) {
    visit(264, c.compressor.thresholdDb);
    visit(268, c.compressor.ratio);
    visit(272, c.compressor.kneeDb);
    visit(276, c.compressor.attackSec);
    visit(280, c.compressor.releaseSec);
    visit(284, c.compressor.makeupGainDb);
    visit(288, c.compressor.parallelMixPct);
    visit(296, c.color.driveDb);
    visit(300, c.color.bodyFreq);
    visit(304, c.color.bodyPct);
    visit(308, c.color.smartBassPct);
    visit(312, c.color.warmthFreq);
    visit(316, c.color.warmthPct);
    visit(320, c.color.harmonicsFreq);
    visit(324, c.color.harmonicsPct);
    visit(328, c.color.airFreq);
    visit(332, c.color.airPct);
    visit(336, c.color.aiHighRepairPct);
    visit(340, c.color.velvetTreblePct);
    visit(344, c.color.godParticlesPct);
    visit(348, c.color.vocalTicklePct);
    visit(352, c.color.vocalPresencePct);
    visit(356, c.color.midProjectionPct);
    visit(360, c.color.stereoMidPct);
    visit(364, c.color.mixPct);
    visit(372, c.width.mixPct);
    visit(376, c.width.widthPct);
    visit(380, c.width.lowWidthPct);
    visit(384, c.width.lowMidWidthPct);
    visit(388, c.width.midWidthPct);
    visit(392, c.width.highWidthPct);
    visit(396, c.width.sourceProtectPct);
    visit(400, c.width.monoBassFreq);
    visit(404, c.width.sideToneDb);
    visit(412, c.output.inputGainDb);
    visit(416, c.output.outputGainDb);
    visit(420, c.output.limiterCeilingDb);
    visit(424, c.output.limiterDriveDb);
}

template <typename Visitor>
void visitSectionBools(MasteringConfig& c, Visitor&& visit) {
    visit(260, c.compressor.enabled);
    visit(292, c.color.enabled);
    visit(368, c.width.enabled);
    visit(369, c.width.monoBass);
    visit(408, c.output.limiterEnabled);
    visit(409, c.output.punchProtect);
    visit(410, c.output.bypass);
    visit(411, c.eqEnabled);
}

constexpr std::size_t kBandSlotsOffset = 4;
constexpr std::size_t kBandSlotSize = 16;
constexpr std::size_t kModeOffset = 293;

}  // namespace

SharedConfigRecord toSharedRecord(const MasteringConfig& config) {
    SharedConfigRecord r{};  // every reserved byte and unused slot is zero
    MasteringConfig c = config;
    const std::uint32_t count =
        static_cast<std::uint32_t>(c.bandCount < kMaxEqBands ? c.bandCount : kMaxEqBands);
    putU32(r, 0, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const EqBand& b = c.bands[i];
        const std::size_t slot = kBandSlotsOffset + kBandSlotSize * i;
        r.bytes[slot + 0] = static_cast<std::uint8_t>(b.type);
        putBool(r, slot + 1, b.enabled);
        r.bytes[slot + 2] = b.slope;
        putF32(r, slot + 4, b.frequency);
        putF32(r, slot + 8, b.gainDb);
        putF32(r, slot + 12, b.q);
    }
    visitSectionFloats(c, [&](std::size_t offset, float& v) { putF32(r, offset, v); });
    visitSectionBools(c, [&](std::size_t offset, bool& v) { putBool(r, offset, v); });
    r.bytes[kModeOffset] = c.color.mode;
    return r;
}

MasteringConfig fromSharedRecord(const SharedConfigRecord& record) {
    MasteringConfig c = defaultConfig();
    const std::uint32_t stored = getU32(record, 0);
    c.bandCount = stored < kMaxEqBands ? stored : kMaxEqBands;
    for (std::size_t i = 0; i < c.bandCount; ++i) {
        EqBand& b = c.bands[i];
        const std::size_t slot = kBandSlotsOffset + kBandSlotSize * i;
        const std::uint8_t type = record.bytes[slot + 0];
        b.type = type < 6 ? static_cast<EqBandType>(type) : EqBandType::Bell;
        b.enabled = getBool(record, slot + 1);
        b.slope = record.bytes[slot + 2];
        b.frequency = getF32(record, slot + 4);
        b.gainDb = getF32(record, slot + 8);
        b.q = getF32(record, slot + 12);
    }
    visitSectionFloats(c, [&](std::size_t offset, float& v) { v = getF32(record, offset); });
    visitSectionBools(c, [&](std::size_t offset, bool& v) { v = getBool(record, offset); });
    const std::uint8_t mode = record.bytes[kModeOffset];
    c.color.mode = mode < 4 ? mode : 3;
    return normalizeConfig(c);
}

}  // namespace ostrel
