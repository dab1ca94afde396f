// The mastering configuration model shared by every program: the settings record with its defaults,
// ranges and normalisation, its flat 428-byte form, and the built-in presets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "config/config_fields.h"

namespace ostrel {

struct EqBand {
    OSTREL_BAND_FIELDS(OSTREL_DECLARE_FIELD)

    bool operator==(const EqBand&) const = default;
};

inline constexpr std::size_t kMaxEqBands = 16;

// The sections; members, defaults and ranges are the rows of config/config_fields.h.
struct CompressorSettings {
    OSTREL_COMPRESSOR_FIELDS(OSTREL_DECLARE_FIELD)

    bool operator==(const CompressorSettings&) const = default;
};

struct ColorSettings {
    OSTREL_COLOR_FIELDS(OSTREL_DECLARE_FIELD)

    bool operator==(const ColorSettings&) const = default;
};

struct WidthSettings {
    OSTREL_WIDTH_FIELDS(OSTREL_DECLARE_FIELD)

    bool operator==(const WidthSettings&) const = default;
};

struct OutputSettings {
    OSTREL_OUTPUT_FIELDS(OSTREL_DECLARE_FIELD)

    bool operator==(const OutputSettings&) const = default;
};

// The complete settings of the mastering chain: a plain copyable value. Field names are the JSON
// member names of the "config" object.
struct MasteringConfig {
    OSTREL_EQ_FIELDS(OSTREL_DECLARE_FIELD)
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
inline constexpr std::size_t kBandSlotsOffset = 4;  // slot i at kBandSlotsOffset + kBandSlotSize * i
inline constexpr std::size_t kBandSlotSize = 16;

using ConfigField = FieldDescriptor<MasteringConfig>;
using BandField = FieldDescriptor<EqBand>;

// Every member outside the bands (the top-level flag and the four sections), group by group in the
// order of the JSON object.
std::span<const ConfigField> configFields();
// The members of one band, in the order of an "eq" element.
std::span<const BandField> bandFields();
// The descriptors of one group, in order.
std::span<const ConfigField> configGroupFields(ConfigGroup group);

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
