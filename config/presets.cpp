/*
 * Holds the five factory presets as code and answers lookups on them by id and by content. One
 * function per preset fills in a settings value and returns it normalised; buildCatalogue joins
 * the five with their ids and texts, and builtinPresets keeps the result in a static that the
 * other public functions read. The data is constant once built, so readers need no lock and may
 * keep pointers into it. Since the stored values are already normalised, matching can compare
 * their flat bytes directly, without repairing either side first.
 */
#include "config/config.h"

namespace ostrel {

namespace {

// Short names that keep the band rows below on one line each. kCut is the low cut, which is a
// high-pass; HighCut has no short name here.
constexpr EqBandType kCut = EqBandType::LowCut;
constexpr EqBandType kLowShelf = EqBandType::LowShelf;
constexpr EqBandType kBell = EqBandType::Bell;
constexpr EqBandType kHighShelf = EqBandType::HighShelf;

// Each preset names the values in which it differs from the defaults and is then normalised. Every
// preset keeps these defaults: the equaliser, compressor, colour, mono bass, limiter and punch
// protection on, bypass off, lowWidthPct 100, every band enabled and cut bands 24 dB per octave.

MasteringConfig signature() {
    // Designated initialisers must follow the declaration order, which is the row order in
    // config_fields.h, so moving a row there can stop these presets from compiling. A member left
    // out takes its table default: the cut band gets q 0.707 and gain 0, and the other bands get
    // slope 12. Outside the bands this preset restates the defaults, except airPct: the default
    // 48.8 lies above the range's end of 48, and 48.0 is what clamping would make of it. Because
    // the values are written out, a later change of a default does not move them.
    return normalizeConfig(MasteringConfig{
        .bandCount = 8,
        .bands = {{
            {.type = kCut, .frequency = 25.0f, .slope = 24},
            {.type = kLowShelf, .frequency = 76.0f, .gainDb = 1.3f, .q = 0.64f},
            {.type = kBell, .frequency = 170.0f, .gainDb = 0.9f, .q = 2.5f},
            {.type = kBell, .frequency = 325.0f, .gainDb = -1.32f, .q = 0.86f},
            {.type = kBell, .frequency = 490.0f, .gainDb = 1.5f, .q = 0.8f},
            {.type = kBell, .frequency = 2180.0f, .gainDb = 1.16f, .q = 0.64f},
            {.type = kBell, .frequency = 6250.0f, .gainDb = 1.6f, .q = 0.52f},
            {.type = kHighShelf, .frequency = 12650.0f, .gainDb = 4.38f, .q = 0.38f},
        }},
        .compressor = {
            .thresholdDb = -24.4f, .ratio = 1.7f, .kneeDb = 24.0f, .attackSec = 0.032f, .releaseSec = 0.21f,
            .makeupGainDb = 0.88f, .parallelMixPct = 92.0f,
        },
        .color = {
            .mode = 3, .driveDb = 3.12f, .bodyFreq = 166.0f, .bodyPct = 12.8f, .smartBassPct = 55.0f,
            .warmthFreq = 500.0f, .warmthPct = 12.8f, .harmonicsFreq = 2180.0f, .harmonicsPct = 34.0f,
            .airFreq = 12650.0f, .airPct = 48.0f, .aiHighRepairPct = 46.0f, .velvetTreblePct = 66.0f,
            .godParticlesPct = 92.0f, .vocalTicklePct = 67.0f, .vocalPresencePct = 55.0f,
            .midProjectionPct = 65.0f, .stereoMidPct = 70.0f, .mixPct = 30.5f,
        },
        .width = {
            .enabled = true, .mixPct = 73.0f, .widthPct = 153.0f, .lowMidWidthPct = 101.0f,
            .midWidthPct = 128.0f, .highWidthPct = 200.0f, .sourceProtectPct = 56.0f, .monoBassFreq = 150.0f,
            .sideToneDb = 4.28f,
        },
        .output = {
            .inputGainDb = 0.0f, .outputGainDb = -0.55f, .limiterCeilingDb = -1.05f, .limiterDriveDb = 0.76f,
        },
    });
}

// Shares its cut, its 170 to 490 Hz bells and most of its colour values with nightSmooth. The two
// are separate copies, so a change meant for both has to be made twice.
MasteringConfig globalMaster() {
    // bandCount must equal the number of rows listed. With 11 here and ten rows, the eleventh slot
    // would count as a default bell at 1000 Hz and 0 dB, which sorting places between the 490 and
    // 2050 Hz bands. With 9, the high shelf would fall outside the count.
    return normalizeConfig(MasteringConfig{
        .bandCount = 10,
        .bands = {{
            {.type = kCut, .frequency = 26.0f, .slope = 24},
            {.type = kLowShelf, .frequency = 82.0f, .gainDb = 1.18f, .q = 0.68f},
            {.type = kBell, .frequency = 170.0f, .gainDb = 0.98f, .q = 2.45f},
            {.type = kBell, .frequency = 345.0f, .gainDb = -0.66f, .q = 0.86f},
            {.type = kBell, .frequency = 490.0f, .gainDb = 1.46f, .q = 0.8f},
            {.type = kBell, .frequency = 2050.0f, .gainDb = 0.88f, .q = 0.7f},
            {.type = kBell, .frequency = 4050.0f, .gainDb = -0.16f, .q = 1.04f},
            {.type = kBell, .frequency = 6500.0f, .gainDb = 0.98f, .q = 0.84f},
            {.type = kBell, .frequency = 8750.0f, .gainDb = 0.38f, .q = 1.04f},
            {.type = kHighShelf, .frequency = 12650.0f, .gainDb = 2.86f, .q = 0.42f},
        }},
        .compressor = {
            .thresholdDb = -24.2f, .ratio = 1.62f, .kneeDb = 26.0f, .attackSec = 0.036f, .releaseSec = 0.225f,
            .makeupGainDb = 0.64f, .parallelMixPct = 91.0f,
        },
        .color = {
            .mode = 3, .driveDb = 3.05f, .bodyFreq = 166.0f, .bodyPct = 14.2f, .smartBassPct = 58.0f,
            .warmthFreq = 500.0f, .warmthPct = 12.7f, .harmonicsFreq = 2080.0f, .harmonicsPct = 31.0f,
            .airFreq = 12650.0f, .airPct = 34.4f, .aiHighRepairPct = 50.0f, .velvetTreblePct = 72.0f,
            .godParticlesPct = 70.5f, .vocalTicklePct = 50.0f, .vocalPresencePct = 48.0f,
            .midProjectionPct = 56.0f, .stereoMidPct = 48.0f, .mixPct = 26.2f,
        },
        .width = {
            .enabled = true, .mixPct = 64.0f, .widthPct = 134.0f, .lowMidWidthPct = 102.0f,
            .midWidthPct = 114.0f, .highWidthPct = 180.0f, .sourceProtectPct = 74.0f, .monoBassFreq = 150.0f,
            .sideToneDb = 3.05f,
        },
        .output = {
            .inputGainDb = 0.0f, .outputGainDb = -1.7f, .limiterCeilingDb = -1.05f, .limiterDriveDb = 0.36f,
        },
    });
}

// Has the strongest low end of the five: the largest low shelf gain (1.55 dB), bodyPct (14.8) and
// smartBassPct (64).
MasteringConfig livePunch() {
    return normalizeConfig(MasteringConfig{
        .bandCount = 8,
        .bands = {{
            {.type = kCut, .frequency = 28.0f, .slope = 24},
            {.type = kLowShelf, .frequency = 82.0f, .gainDb = 1.55f, .q = 0.62f},
            {.type = kBell, .frequency = 180.0f, .gainDb = 1.05f, .q = 2.2f},
            {.type = kBell, .frequency = 315.0f, .gainDb = -1.05f, .q = 0.82f},
            {.type = kBell, .frequency = 490.0f, .gainDb = 1.42f, .q = 0.82f},
            {.type = kBell, .frequency = 2250.0f, .gainDb = 1.18f, .q = 0.62f},
            {.type = kBell, .frequency = 6500.0f, .gainDb = 1.28f, .q = 0.56f},
            {.type = kHighShelf, .frequency = 12650.0f, .gainDb = 3.05f, .q = 0.42f},
        }},
        .compressor = {
            .thresholdDb = -24.8f, .ratio = 1.72f, .kneeDb = 25.0f, .attackSec = 0.03f, .releaseSec = 0.2f,
            .makeupGainDb = 0.62f, .parallelMixPct = 90.0f,
        },
        .color = {
            .mode = 3, .driveDb = 3.0f, .bodyFreq = 166.0f, .bodyPct = 14.8f, .smartBassPct = 64.0f,
            .warmthFreq = 500.0f, .warmthPct = 13.2f, .harmonicsFreq = 2180.0f, .harmonicsPct = 32.0f,
            .airFreq = 12650.0f, .airPct = 36.0f, .aiHighRepairPct = 52.0f, .velvetTreblePct = 74.0f,
            .godParticlesPct = 73.0f, .vocalTicklePct = 58.0f, .vocalPresencePct = 58.0f,
            .midProjectionPct = 60.0f, .stereoMidPct = 54.0f, .mixPct = 27.0f,
        },
        .width = {
            .enabled = true, .mixPct = 65.0f, .widthPct = 138.0f, .lowMidWidthPct = 103.0f,
            .midWidthPct = 116.0f, .highWidthPct = 178.0f, .sourceProtectPct = 72.0f, .monoBassFreq = 150.0f,
            .sideToneDb = 3.0f,
        },
        .output = {
            .inputGainDb = 0.0f, .outputGainDb = -1.55f, .limiterCeilingDb = -1.1f, .limiterDriveDb = 0.52f,
        },
    });
}

// The only preset without a low shelf; its cut sits at 78 Hz, where the others use 25 to 28 Hz.
MasteringConfig voiceFocus() {
    // Colour mode 0 is a real choice (Soft) and not an unset value; leaving the member out would
    // give 3. The width section is off and its mix is 0 as well, so setting enabled alone still
    // leaves a mix of 0. monoBass is a flag of its own and stays at its default of true.
    return normalizeConfig(MasteringConfig{
        .bandCount = 5,
        .bands = {{
            {.type = kCut, .frequency = 78.0f, .slope = 24},
            {.type = kBell, .frequency = 190.0f, .gainDb = 0.6f, .q = 0.78f},
            {.type = kBell, .frequency = 360.0f, .gainDb = -1.6f, .q = 0.9f},
            {.type = kBell, .frequency = 2400.0f, .gainDb = 1.45f, .q = 0.65f},
            {.type = kHighShelf, .frequency = 11500.0f, .gainDb = 1.3f, .q = 0.5f},
        }},
        .compressor = {
            .thresholdDb = -26.8f, .ratio = 1.95f, .kneeDb = 24.0f, .attackSec = 0.018f, .releaseSec = 0.17f,
            .makeupGainDb = 1.25f, .parallelMixPct = 88.0f,
        },
        .color = {
            .mode = 0, .driveDb = 0.9f, .bodyFreq = 165.0f, .bodyPct = 3.5f, .smartBassPct = 22.0f,
            .warmthFreq = 490.0f, .warmthPct = 6.0f, .harmonicsFreq = 2250.0f, .harmonicsPct = 16.0f,
            .airFreq = 11800.0f, .airPct = 14.0f, .aiHighRepairPct = 32.0f, .velvetTreblePct = 52.0f,
            .godParticlesPct = 18.0f, .vocalTicklePct = 44.0f, .vocalPresencePct = 62.0f,
            .midProjectionPct = 64.0f, .stereoMidPct = 22.0f, .mixPct = 14.0f,
        },
        .width = {
            .enabled = false, .mixPct = 0.0f, .widthPct = 100.0f, .lowMidWidthPct = 100.0f,
            .midWidthPct = 100.0f, .highWidthPct = 100.0f, .sourceProtectPct = 80.0f, .monoBassFreq = 150.0f,
            .sideToneDb = 0.0f,
        },
        .output = {
            .inputGainDb = 0.2f, .outputGainDb = -2.6f, .limiterCeilingDb = -1.1f, .limiterDriveDb = 0.25f,
        },
    });
}

// Compresses hardest of the five, with the lowest threshold (-33 dB), the highest ratio (2.65) and
// the shortest attack (0.015 s). It also has the lowest output gain and limiter ceiling.
MasteringConfig nightSmooth() {
    // The bands are those of globalMaster with three gains reduced: the low shelf from 1.18 to
    // 0.65 dB, the 6500 Hz bell from 0.98 to 0.4 dB and the high shelf from 2.86 to 1.45 dB.
    return normalizeConfig(MasteringConfig{
        .bandCount = 10,
        .bands = {{
            {.type = kCut, .frequency = 26.0f, .slope = 24},
            {.type = kLowShelf, .frequency = 82.0f, .gainDb = 0.65f, .q = 0.68f},
            {.type = kBell, .frequency = 170.0f, .gainDb = 0.98f, .q = 2.45f},
            {.type = kBell, .frequency = 345.0f, .gainDb = -0.66f, .q = 0.86f},
            {.type = kBell, .frequency = 490.0f, .gainDb = 1.46f, .q = 0.8f},
            {.type = kBell, .frequency = 2050.0f, .gainDb = 0.88f, .q = 0.7f},
            {.type = kBell, .frequency = 4050.0f, .gainDb = -0.16f, .q = 1.04f},
            {.type = kBell, .frequency = 6500.0f, .gainDb = 0.4f, .q = 0.84f},
            {.type = kBell, .frequency = 8750.0f, .gainDb = 0.38f, .q = 1.04f},
            {.type = kHighShelf, .frequency = 12650.0f, .gainDb = 1.45f, .q = 0.42f},
        }},
        .compressor = {
            .thresholdDb = -33.0f, .ratio = 2.65f, .kneeDb = 24.0f, .attackSec = 0.015f, .releaseSec = 0.22f,
            .makeupGainDb = 1.9f, .parallelMixPct = 92.0f,
        },
        .color = {
            .mode = 1, .driveDb = 0.78f, .bodyFreq = 166.0f, .bodyPct = 3.0f, .smartBassPct = 58.0f,
            .warmthFreq = 500.0f, .warmthPct = 12.7f, .harmonicsFreq = 2080.0f, .harmonicsPct = 31.0f,
            .airFreq = 12650.0f, .airPct = 10.0f, .aiHighRepairPct = 50.0f, .velvetTreblePct = 72.0f,
            .godParticlesPct = 70.5f, .vocalTicklePct = 50.0f, .vocalPresencePct = 48.0f,
            .midProjectionPct = 56.0f, .stereoMidPct = 48.0f, .mixPct = 14.0f,
        },
        .width = {
            .enabled = false, .mixPct = 0.0f, .widthPct = 96.0f, .lowMidWidthPct = 98.0f, .midWidthPct = 96.0f,
            .highWidthPct = 94.0f, .sourceProtectPct = 85.0f, .monoBassFreq = 160.0f, .sideToneDb = 0.0f,
        },
        .output = {
            .inputGainDb = -1.2f, .outputGainDb = -5.2f, .limiterCeilingDb = -1.6f, .limiterDriveDb = 0.1f,
        },
    });
}

// The order is part of the contract: firstPresetConfig takes entry 0, and matching returns the
// first equal entry. The number of entries must be kBuiltinPresetCount. Too many do not compile,
// but too few do, and leave entries with a null id that the string comparison in findBuiltinPreset
// must not meet. The texts are string literals, so the stored pointers stay valid for the whole
// run.
std::array<PresetDefinition, kBuiltinPresetCount> buildCatalogue() {
    return {{
        {"signature", "Ostrel Signature",
         "Flagship Ostrel PRO balance: deep breathing bass, vocal pocket clarity, velvet treble, and natural "
         "stereo air.",
         signature()},
        {"global-master", "Global Master",
         "Balanced all-genre system mastering chain with controlled harshness and long-listening comfort.",
         globalMaster()},
        {"live-punch", "Live Punch",
         "Added low-end weight and percussive mid energy for energetic music and concert playback.",
         livePunch()},
        {"voice-focus", "Voice & Podcast",
         "Clean speech intelligibility, chest weight, and smooth dynamics for calls, podcasts, and narration.",
         voiceFocus()},
        {"night-smooth", "Night Smooth",
         "Gentle dynamic leveling and relaxed top end for low-volume late-night listening.",
         nightSmooth()},
    }};
}

}  // namespace

const std::array<PresetDefinition, kBuiltinPresetCount>& builtinPresets() {
    // Built on the first call, not at program start, so the catalogue is ready even for a caller
    // that runs during another file's static initialisation. Threads that arrive during the build
    // wait for it to finish.
    static const std::array<PresetDefinition, kBuiltinPresetCount> catalogue = buildCatalogue();
    return catalogue;
}

// Returned by value, so the caller can edit the result without touching the catalogue.
MasteringConfig firstPresetConfig() { return builtinPresets()[0].config; }

// The result points into the static catalogue, so it stays valid and the caller must not free it.
// The whole length counts: "live" does not find "live-punch". An empty id finds nothing, and
// neither does "custom", the answer of matchBuiltinPreset when no preset fits, so callers that
// pass that answer on must handle nullptr.
const PresetDefinition* findBuiltinPreset(std::string_view id) {
    for (const PresetDefinition& p : builtinPresets())
        if (id == p.id) return &p;
    return nullptr;
}

// The record should come from a normalised configuration, because a value that normalisation would
// change is compared as it stands: the signature settings with airPct 48.8 give "custom", with
// 48.0 they give "signature". All 428 bytes count, so a nonzero reserved byte or a -0 in place of
// +0 also prevents a match. The returned view refers to a string literal and outlives the record.
std::string_view matchBuiltinPreset(const SharedConfigRecord& record) {
    // Each preset is encoded again on every call, up to five records when nothing matches; keep
    // this in mind before calling it often.
    for (const PresetDefinition& p : builtinPresets())
        if (toSharedRecord(p.config) == record) return p.id;
    return "custom";
}

}  // namespace ostrel
