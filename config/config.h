// The mastering configuration model shared by every program: the settings record with its defaults,
// ranges and normalisation, its flat 428-byte form, and the built-in presets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel {

enum class EqBandType : std::uint8_t {
    LowCut = 0,     // high-pass
    LowShelf = 1,
    Bell = 2,       // peaking
    Notch = 3,
    HighShelf = 4,
    HighCut = 5,    // low-pass
};

struct EqBand {
    EqBandType type = EqBandType::Bell;
    float frequency = 1000.0f;  // Hz
    float gainDb = 0.0f;
    float q = 0.707f;
    std::uint8_t slope = 12;    // dB per octave for the cut types: 12, 24, 36 or 48
    bool enabled = true;

    bool operator==(const EqBand&) const = default;
};

inline constexpr std::size_t kMaxEqBands = 16;

struct CompressorSettings {
    float thresholdDb = -24.4f;
    float ratio = 1.7f;
    float kneeDb = 24.0f;
    float attackSec = 0.032f;
    float releaseSec = 0.21f;
    float makeupGainDb = 0.88f;
    float parallelMixPct = 92.0f;
    bool enabled = true;

    bool operator==(const CompressorSettings&) const = default;
};

struct ColorSettings {
    bool enabled = true;
    std::uint8_t mode = 3;
    float driveDb = 3.12f;
    float bodyFreq = 166.0f;
    float bodyPct = 12.8f;
    float smartBassPct = 55.0f;
    float warmthFreq = 500.0f;
    float warmthPct = 12.8f;
    float harmonicsFreq = 2180.0f;
    float harmonicsPct = 34.0f;
    float airFreq = 12650.0f;
    float airPct = 48.8f;
    float aiHighRepairPct = 46.0f;
    float velvetTreblePct = 66.0f;
    float godParticlesPct = 92.0f;
    float vocalTicklePct = 67.0f;
    float vocalPresencePct = 55.0f;
    float midProjectionPct = 65.0f;
    float stereoMidPct = 70.0f;
    float mixPct = 30.5f;

    bool operator==(const ColorSettings&) const = default;
};

struct WidthSettings {
    bool enabled = true;
    bool monoBass = true;
    float mixPct = 73.0f;
    float widthPct = 153.0f;
    float lowWidthPct = 100.0f;
    float lowMidWidthPct = 101.0f;
    float midWidthPct = 128.0f;
    float highWidthPct = 200.0f;
    float sourceProtectPct = 56.0f;
    float monoBassFreq = 150.0f;
    float sideToneDb = 4.28f;

    bool operator==(const WidthSettings&) const = default;
};

struct OutputSettings {
    float inputGainDb = 0.0f;
    float outputGainDb = -0.55f;
    float limiterCeilingDb = -1.05f;
    float limiterDriveDb = 0.76f;
    bool limiterEnabled = true;
    bool punchProtect = true;
    bool bypass = false;

    bool operator==(const OutputSettings&) const = default;
};

// The complete settings of the mastering chain: a plain copyable value. Field names are the JSON
// member names of the "config" object.
struct MasteringConfig {
    bool eqEnabled = true;
    std::uint64_t bandCount = 8;
    std::array<EqBand, kMaxEqBands> bands{};
    CompressorSettings compressor{};
    ColorSettings color{};
    WidthSettings width{};
    OutputSettings output{};

    // Field-by-field equality; floats compare by value (so -0 equals +0 here, unlike the flat form).
    bool operator==(const MasteringConfig&) const = default;
};

inline constexpr std::size_t kSharedConfigRecordSize = 428;

// The flat little-endian form of a configuration: the only form that crosses processes, and the
// form compared byte for byte to recognise built-in presets.
struct SharedConfigRecord {
    std::array<std::uint8_t, kSharedConfigRecordSize> bytes{};

    bool operator==(const SharedConfigRecord&) const = default;
};
static_assert(sizeof(SharedConfigRecord) == kSharedConfigRecordSize);

// lo when x is NaN or infinite, otherwise x clamped into lo ... hi.
float clampFinite(float x, float lo, float hi);

// The defaults, not normalised (airPct holds 48.8, above its range).
MasteringConfig defaultConfig();

// The normalised copy: band count at most 16, band values clamped, bands stably sorted by frequency,
// every section value clamped into its range. Idempotent.
MasteringConfig normalizeConfig(const MasteringConfig& config);

// Every byte written; no normalisation.
SharedConfigRecord toSharedRecord(const MasteringConfig& config);

// Always normalised; unknown band types become Bell, unknown colour modes become 3.
MasteringConfig fromSharedRecord(const SharedConfigRecord& record);

// ---- built-in presets ----

struct PresetDefinition {
    const char* id;
    const char* name;
    const char* description;
    MasteringConfig config;
};

inline constexpr std::size_t kBuiltinPresetCount = 5;

// The five factory presets in their fixed order, built once (thread-safe) and kept for the process.
const std::array<PresetDefinition, kBuiltinPresetCount>& builtinPresets();

// A copy of the configuration of the first preset ("signature").
MasteringConfig firstPresetConfig();

// The entry whose id equals id exactly (case-sensitive), or nullptr.
const PresetDefinition* findBuiltinPreset(std::string_view id);

// The id of the first preset whose flat record equals record byte for byte, or "custom".
std::string_view matchBuiltinPreset(const SharedConfigRecord& record);

}  // namespace ostrel
