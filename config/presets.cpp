#include <cstring>
#include <initializer_list>

#include "config/config.h"

namespace ostrel {

namespace {

struct BandRow {
    EqBandType type;
    float frequency;
    float gainDb;
    float q;
};

// The section values in which the presets differ, in the columns of the preset table.
struct PresetValues {
    float thresholdDb, ratio, kneeDb, attackSec, releaseSec, makeupGainDb, parallelMixPct;
    std::uint8_t mode;
    float driveDb, bodyFreq, bodyPct, smartBassPct, warmthFreq, warmthPct, harmonicsFreq, harmonicsPct, airFreq,
        airPct, aiHighRepairPct, velvetTreblePct, godParticlesPct, vocalTicklePct, vocalPresencePct,
        midProjectionPct, stereoMidPct, colorMixPct;
    bool widthEnabled;
    float widthMixPct, widthPct, lowMidWidthPct, midWidthPct, highWidthPct, sourceProtectPct, monoBassFreq,
        sideToneDb;
    float inputGainDb, outputGainDb, limiterCeilingDb, limiterDriveDb;
};

MasteringConfig buildPreset(const PresetValues& v, std::initializer_list<BandRow> bands) {
    MasteringConfig c = defaultConfig();
    c.eqEnabled = true;
    c.bandCount = bands.size();
    std::size_t i = 0;
    for (const BandRow& row : bands) {
        EqBand& b = c.bands[i++];
        b.type = row.type;
        b.frequency = row.frequency;
        b.gainDb = row.gainDb;
        b.q = row.q;
        b.slope = row.type == EqBandType::LowCut ? 24 : 12;
        b.enabled = true;
    }

    CompressorSettings& k = c.compressor;
    k.enabled = true;
    k.thresholdDb = v.thresholdDb;
    k.ratio = v.ratio;
    k.kneeDb = v.kneeDb;
    k.attackSec = v.attackSec;
    k.releaseSec = v.releaseSec;
    k.makeupGainDb = v.makeupGainDb;
    k.parallelMixPct = v.parallelMixPct;

    ColorSettings& col = c.color;
    col.enabled = true;
    col.mode = v.mode;
    col.driveDb = v.driveDb;
    col.bodyFreq = v.bodyFreq;
    col.bodyPct = v.bodyPct;
    col.smartBassPct = v.smartBassPct;
    col.warmthFreq = v.warmthFreq;
    col.warmthPct = v.warmthPct;
    col.harmonicsFreq = v.harmonicsFreq;
    col.harmonicsPct = v.harmonicsPct;
    col.airFreq = v.airFreq;
    col.airPct = v.airPct;
    col.aiHighRepairPct = v.aiHighRepairPct;
    col.velvetTreblePct = v.velvetTreblePct;
    col.godParticlesPct = v.godParticlesPct;
    col.vocalTicklePct = v.vocalTicklePct;
    col.vocalPresencePct = v.vocalPresencePct;
    col.midProjectionPct = v.midProjectionPct;
    col.stereoMidPct = v.stereoMidPct;
    col.mixPct = v.colorMixPct;

    WidthSettings& w = c.width;
    w.enabled = v.widthEnabled;
    w.monoBass = true;
    w.mixPct = v.widthMixPct;
    w.widthPct = v.widthPct;
    w.lowWidthPct = 100.0f;
    w.lowMidWidthPct = v.lowMidWidthPct;
    w.midWidthPct = v.midWidthPct;
    w.highWidthPct = v.highWidthPct;
    w.sourceProtectPct = v.sourceProtectPct;
    w.monoBassFreq = v.monoBassFreq;
    w.sideToneDb = v.sideToneDb;

    OutputSettings& o = c.output;
    o.inputGainDb = v.inputGainDb;
    o.outputGainDb = v.outputGainDb;
    o.limiterCeilingDb = v.limiterCeilingDb;
    o.limiterDriveDb = v.limiterDriveDb;
    o.limiterEnabled = true;
    o.punchProtect = true;
    o.bypass = false;
    return normalizeConfig(c);
}

constexpr EqBandType kCut = EqBandType::LowCut;
constexpr EqBandType kLowShelf = EqBandType::LowShelf;
constexpr EqBandType kBell = EqBandType::Bell;
constexpr EqBandType kHighShelf = EqBandType::HighShelf;

std::array<PresetDefinition, kBuiltinPresetCount> buildCatalogue() {
    const PresetValues signature{-24.4f, 1.7f,   24.0f, 0.032f, 0.21f, 0.88f,  92.0f,   3,     3.12f, 166.0f,
                                 12.8f,  55.0f,  500.0f, 12.8f, 2180.0f, 34.0f, 12650.0f, 48.0f, 46.0f, 66.0f,
                                 92.0f,  67.0f,  55.0f, 65.0f,  70.0f,  30.5f,  true,    73.0f, 153.0f, 101.0f,
                                 128.0f, 200.0f, 56.0f, 150.0f, 4.28f,  0.0f,   -0.55f,  -1.05f, 0.76f};
    const PresetValues globalMaster{-24.2f, 1.62f,  26.0f, 0.036f, 0.225f, 0.64f,  91.0f,   3,     3.05f, 166.0f,
                                    14.2f,  58.0f,  500.0f, 12.7f, 2080.0f, 31.0f, 12650.0f, 34.4f, 50.0f, 72.0f,
                                    70.5f,  50.0f,  48.0f, 56.0f,  48.0f,  26.2f,  true,    64.0f, 134.0f, 102.0f,
                                    114.0f, 180.0f, 74.0f, 150.0f, 3.05f,  0.0f,   -1.7f,   -1.05f, 0.36f};
    const PresetValues livePunch{-24.8f, 1.72f,  25.0f, 0.03f,  0.2f,   0.62f,  90.0f,   3,     3.0f,  166.0f,
                                 14.8f,  64.0f,  500.0f, 13.2f, 2180.0f, 32.0f, 12650.0f, 36.0f, 52.0f, 74.0f,
                                 73.0f,  58.0f,  58.0f, 60.0f,  54.0f,  27.0f,  true,    65.0f, 138.0f, 103.0f,
                                 116.0f, 178.0f, 72.0f, 150.0f, 3.0f,   0.0f,   -1.55f,  -1.1f, 0.52f};
    const PresetValues voiceFocus{-26.8f, 1.95f,  24.0f, 0.018f, 0.17f, 1.25f,  88.0f,   0,     0.9f,  165.0f,
                                  3.5f,   22.0f,  490.0f, 6.0f,  2250.0f, 16.0f, 11800.0f, 14.0f, 32.0f, 52.0f,
                                  18.0f,  44.0f,  62.0f, 64.0f,  22.0f,  14.0f,  false,   0.0f,  100.0f, 100.0f,
                                  100.0f, 100.0f, 80.0f, 150.0f, 0.0f,   0.2f,   -2.6f,   -1.1f, 0.25f};
    const PresetValues nightSmooth{-33.0f, 2.65f, 24.0f, 0.015f, 0.22f, 1.9f,   92.0f,   1,     0.78f, 166.0f,
                                   3.0f,   58.0f, 500.0f, 12.7f, 2080.0f, 31.0f, 12650.0f, 10.0f, 50.0f, 72.0f,
                                   70.5f,  50.0f, 48.0f, 56.0f,  48.0f,  14.0f,  false,   0.0f,  96.0f, 98.0f,
                                   96.0f,  94.0f, 85.0f, 160.0f, 0.0f,   -1.2f,  -5.2f,   -1.6f, 0.1f};

    return {{
        {"signature", "Ostrel Signature",
         "Flagship Ostrel PRO balance: deep breathing bass, vocal pocket clarity, velvet treble, and natural "
         "stereo air.",
         buildPreset(signature, {{kCut, 25.0f, 0.0f, 0.707f},
                                 {kLowShelf, 76.0f, 1.3f, 0.64f},
                                 {kBell, 170.0f, 0.9f, 2.5f},
                                 {kBell, 325.0f, -1.32f, 0.86f},
                                 {kBell, 490.0f, 1.5f, 0.8f},
                                 {kBell, 2180.0f, 1.16f, 0.64f},
                                 {kBell, 6250.0f, 1.6f, 0.52f},
                                 {kHighShelf, 12650.0f, 4.38f, 0.38f}})},
        {"global-master", "Global Master",
         "Balanced all-genre system mastering chain with controlled harshness and long-listening comfort.",
         buildPreset(globalMaster, {{kCut, 26.0f, 0.0f, 0.707f},
                                    {kLowShelf, 82.0f, 1.18f, 0.68f},
                                    {kBell, 170.0f, 0.98f, 2.45f},
                                    {kBell, 345.0f, -0.66f, 0.86f},
                                    {kBell, 490.0f, 1.46f, 0.8f},
                                    {kBell, 2050.0f, 0.88f, 0.7f},
                                    {kBell, 4050.0f, -0.16f, 1.04f},
                                    {kBell, 6500.0f, 0.98f, 0.84f},
                                    {kBell, 8750.0f, 0.38f, 1.04f},
                                    {kHighShelf, 12650.0f, 2.86f, 0.42f}})},
        {"live-punch", "Live Punch",
         "Added low-end weight and percussive mid energy for energetic music and concert playback.",
         buildPreset(livePunch, {{kCut, 28.0f, 0.0f, 0.707f},
                                 {kLowShelf, 82.0f, 1.55f, 0.62f},
                                 {kBell, 180.0f, 1.05f, 2.2f},
                                 {kBell, 315.0f, -1.05f, 0.82f},
                                 {kBell, 490.0f, 1.42f, 0.82f},
                                 {kBell, 2250.0f, 1.18f, 0.62f},
                                 {kBell, 6500.0f, 1.28f, 0.56f},
                                 {kHighShelf, 12650.0f, 3.05f, 0.42f}})},
        {"voice-focus", "Voice & Podcast",
         "Clean speech intelligibility, chest weight, and smooth dynamics for calls, podcasts, and narration.",
         buildPreset(voiceFocus, {{kCut, 78.0f, 0.0f, 0.707f},
                                  {kBell, 190.0f, 0.6f, 0.78f},
                                  {kBell, 360.0f, -1.6f, 0.9f},
                                  {kBell, 2400.0f, 1.45f, 0.65f},
                                  {kHighShelf, 11500.0f, 1.3f, 0.5f}})},
        {"night-smooth", "Night Smooth",
         "Gentle dynamic leveling and relaxed top end for low-volume late-night listening.",
         buildPreset(nightSmooth, {{kCut, 26.0f, 0.0f, 0.707f},
                                   {kLowShelf, 82.0f, 0.65f, 0.68f},
                                   {kBell, 170.0f, 0.98f, 2.45f},
                                   {kBell, 345.0f, -0.66f, 0.86f},
                                   {kBell, 490.0f, 1.46f, 0.8f},
                                   {kBell, 2050.0f, 0.88f, 0.7f},
                                   {kBell, 4050.0f, -0.16f, 1.04f},
                                   {kBell, 6500.0f, 0.4f, 0.84f},
                                   {kBell, 8750.0f, 0.38f, 1.04f},
                                   {kHighShelf, 12650.0f, 1.45f, 0.42f}})},
    }};
}

}  // namespace

const std::array<PresetDefinition, kBuiltinPresetCount>& builtinPresets() {
    static const std::array<PresetDefinition, kBuiltinPresetCount> catalogue = buildCatalogue();
    return catalogue;
}

MasteringConfig firstPresetConfig() { return builtinPresets()[0].config; }

const PresetDefinition* findBuiltinPreset(std::string_view id) {
    for (const PresetDefinition& p : builtinPresets())
        if (id == p.id) return &p;
    return nullptr;
}

std::string_view matchBuiltinPreset(const SharedConfigRecord& record) {
    for (const PresetDefinition& p : builtinPresets())
        if (toSharedRecord(p.config) == record) return p.id;
    return "custom";
}

}  // namespace ostrel
