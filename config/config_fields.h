// The one list of the configuration's members. Each row gives a member's C++ type, kind, repair
// rule, range, default, control step, unit, label and its offset in the flat 428-byte record (for
// band members: in the 16-byte band slot). The settings structs are declared from these rows, and
// normalisation, the flat record in both directions, the "config" JSON object in both directions,
// the page's control table and the tests all walk the descriptors made from them. Adding a member
// is one row here plus the engine code that uses it.
//
// Row order is the member order of the JSON object and of the structs.
//
//   X(member, ctype, kind, repair, min, max, default, step, unit, label, offset, options)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace ostrel {

enum class EqBandType : std::uint8_t {
    LowCut = 0,     // high-pass
    LowShelf = 1,
    Bell = 2,       // peaking
    Notch = 3,
    HighShelf = 4,
    HighCut = 5,    // low-pass
};

enum class FieldKind : std::uint8_t { Bool, Int, Float, Enum };

// What makes a stored value valid.
enum class FieldRepair : std::uint8_t {
    None,    // flags: every value is valid
    Clamp,   // floats: normalisation applies clampFinite(value, min, max)
    Range,   // codes: a flat record's code outside min ... max reads as the default; a JSON number is
             // clamped into min ... max and truncated
    Choice,  // normalisation turns a value that is none of the options into the default; a JSON
             // number is clamped into the byte's range and truncated first
};

struct FieldOption {
    int value;
    std::string_view label;
};

inline constexpr FieldOption kBandTypeOptions[] = {{0, "Low cut"},   {1, "Low shelf"},  {2, "Bell"},
                                                   {3, "Notch"},     {4, "High shelf"}, {5, "High cut"}};
inline constexpr FieldOption kSlopeOptions[] = {
    {12, "12 dB/oct"}, {24, "24 dB/oct"}, {36, "36 dB/oct"}, {48, "48 dB/oct"}};
inline constexpr FieldOption kColorModeOptions[] = {{0, "Soft"}, {1, "Warm"}, {2, "Rich"}, {3, "Full"}};

// clang-format off
#define OSTREL_EQ_FIELDS(X) \
    X(eqEnabled,        bool,         Bool,  None,   0,     1,     true,      1,     "",       "Equaliser",          411, {})

#define OSTREL_BAND_FIELDS(X) \
    X(type,             EqBandType,   Enum,  Range,  0,     5,     EqBandType::Bell, 1, "",    "Type",               0, kBandTypeOptions) \
    X(frequency,        float,        Float, Clamp,  20,    20000, 1000.0f,   1,     "Hz",     "Frequency",          4, {}) \
    X(gainDb,           float,        Float, Clamp,  -24,   24,    0.0f,      0.1f,  "dB",     "Gain",               8, {}) \
    X(q,                float,        Float, Clamp,  0.1f,  24,    0.707f,    0.01f, "",       "Q",                  12, {}) \
    X(slope,            std::uint8_t, Enum,  Choice, 12,    48,    12,        12,    "dB/oct", "Slope",              2, kSlopeOptions) \
    X(enabled,          bool,         Bool,  None,   0,     1,     true,      1,     "",       "Band on",            1, {})

#define OSTREL_COMPRESSOR_FIELDS(X) \
    X(enabled,          bool,         Bool,  None,   0,     1,     true,      1,     "",       "Compressor",         260, {}) \
    X(thresholdDb,      float,        Float, Clamp,  -60,   0,     -24.4f,    0.1f,  "dB",     "Threshold",          264, {}) \
    X(ratio,            float,        Float, Clamp,  1,     20,    1.7f,      0.01f, ":1",     "Ratio",              268, {}) \
    X(kneeDb,           float,        Float, Clamp,  0,     40,    24.0f,     0.1f,  "dB",     "Knee",               272, {}) \
    X(attackSec,        float,        Float, Clamp,  0.001f, 0.2f, 0.032f,    0.001f, "s",     "Attack",             276, {}) \
    X(releaseSec,       float,        Float, Clamp,  0.02f, 1.5f,  0.21f,     0.001f, "s",     "Release",            280, {}) \
    X(makeupGainDb,     float,        Float, Clamp,  -18,   18,    0.88f,     0.01f, "dB",     "Makeup gain",        284, {}) \
    X(parallelMixPct,   float,        Float, Clamp,  0,     100,   92.0f,     0.5f,  "%",      "Parallel mix",       288, {})

#define OSTREL_COLOR_FIELDS(X) \
    X(enabled,          bool,         Bool,  None,   0,     1,     true,      1,     "",       "Colour",             292, {}) \
    X(mode,             std::uint8_t, Enum,  Range,  0,     3,     3,         1,     "",       "Mode",               293, kColorModeOptions) \
    X(driveDb,          float,        Float, Clamp,  0,     24,    3.12f,     0.01f, "dB",     "Drive",              296, {}) \
    X(bodyFreq,         float,        Float, Clamp,  95,    260,   166.0f,    1,     "Hz",     "Body frequency",     300, {}) \
    X(bodyPct,          float,        Float, Clamp,  -24,   24,    12.8f,     0.1f,  "%",      "Body",               304, {}) \
    X(smartBassPct,     float,        Float, Clamp,  0,     100,   55.0f,     0.5f,  "%",      "Smart bass",         308, {}) \
    X(warmthFreq,       float,        Float, Clamp,  300,   760,   500.0f,    1,     "Hz",     "Warmth frequency",   312, {}) \
    X(warmthPct,        float,        Float, Clamp,  -24,   24,    12.8f,     0.1f,  "%",      "Warmth",             316, {}) \
    X(harmonicsFreq,    float,        Float, Clamp,  1200,  3600,  2180.0f,   10,    "Hz",     "Harmonics frequency", 320, {}) \
    X(harmonicsPct,     float,        Float, Clamp,  0,     100,   34.0f,     0.5f,  "%",      "Harmonics",          324, {}) \
    X(airFreq,          float,        Float, Clamp,  6500,  16000, 12650.0f,  50,    "Hz",     "Air frequency",      328, {}) \
    X(airPct,           float,        Float, Clamp,  -24,   48,    48.8f,     0.1f,  "%",      "Air",                332, {}) \
    X(aiHighRepairPct,  float,        Float, Clamp,  0,     100,   46.0f,     0.5f,  "%",      "High repair",        336, {}) \
    X(velvetTreblePct,  float,        Float, Clamp,  0,     100,   66.0f,     0.5f,  "%",      "Velvet treble",      340, {}) \
    X(godParticlesPct,  float,        Float, Clamp,  0,     100,   92.0f,     0.5f,  "%",      "Sparkle",            344, {}) \
    X(vocalTicklePct,   float,        Float, Clamp,  0,     100,   67.0f,     0.5f,  "%",      "Vocal tickle",       348, {}) \
    X(vocalPresencePct, float,        Float, Clamp,  0,     100,   55.0f,     0.5f,  "%",      "Vocal presence",     352, {}) \
    X(midProjectionPct, float,        Float, Clamp,  0,     100,   65.0f,     0.5f,  "%",      "Mid projection",     356, {}) \
    X(stereoMidPct,     float,        Float, Clamp,  0,     100,   70.0f,     0.5f,  "%",      "Stereo mid",         360, {}) \
    X(mixPct,           float,        Float, Clamp,  0,     100,   30.5f,     0.5f,  "%",      "Colour mix",         364, {})

#define OSTREL_WIDTH_FIELDS(X) \
    X(enabled,          bool,         Bool,  None,   0,     1,     true,      1,     "",       "Stereo image",       368, {}) \
    X(monoBass,         bool,         Bool,  None,   0,     1,     true,      1,     "",       "Mono bass",          369, {}) \
    X(mixPct,           float,        Float, Clamp,  0,     100,   73.0f,     0.5f,  "%",      "Width mix",          372, {}) \
    X(widthPct,         float,        Float, Clamp,  0,     200,   153.0f,    1,     "%",      "Width",              376, {}) \
    X(lowWidthPct,      float,        Float, Clamp,  0,     200,   100.0f,    1,     "%",      "Low width",          380, {}) \
    X(lowMidWidthPct,   float,        Float, Clamp,  0,     200,   101.0f,    1,     "%",      "Low-mid width",      384, {}) \
    X(midWidthPct,      float,        Float, Clamp,  0,     200,   128.0f,    1,     "%",      "Mid width",          388, {}) \
    X(highWidthPct,     float,        Float, Clamp,  0,     200,   200.0f,    1,     "%",      "High width",         392, {}) \
    X(sourceProtectPct, float,        Float, Clamp,  0,     100,   56.0f,     0.5f,  "%",      "Source protection",  396, {}) \
    X(monoBassFreq,     float,        Float, Clamp,  60,    250,   150.0f,    1,     "Hz",     "Mono bass frequency", 400, {}) \
    X(sideToneDb,       float,        Float, Clamp,  -12,   18,    4.28f,     0.01f, "dB",     "Side tone",          404, {})

#define OSTREL_OUTPUT_FIELDS(X) \
    X(inputGainDb,      float,        Float, Clamp,  -24,   18,    0.0f,      0.01f, "dB",     "Input gain",         412, {}) \
    X(outputGainDb,     float,        Float, Clamp,  -24,   18,    -0.55f,    0.01f, "dB",     "Output gain",        416, {}) \
    X(limiterCeilingDb, float,        Float, Clamp,  -12,   0,     -1.05f,    0.01f, "dB",     "Limiter ceiling",    420, {}) \
    X(limiterDriveDb,   float,        Float, Clamp,  0,     12,    0.76f,     0.01f, "dB",     "Limiter drive",      424, {}) \
    X(limiterEnabled,   bool,         Bool,  None,   0,     1,     true,      1,     "",       "Limiter",            408, {}) \
    X(punchProtect,     bool,         Bool,  None,   0,     1,     true,      1,     "",       "Punch protection",   409, {}) \
    X(bypass,           bool,         Bool,  None,   0,     1,     false,     1,     "",       "Bypass",             410, {})

// The bytes of the flat record (and of a band slot) that no member uses; they are written as 0. A
// member that takes one of them removes it here.
inline constexpr std::size_t kRecordReservedBytes[] = {261, 262, 263, 294, 295, 370, 371};
inline constexpr std::size_t kBandSlotReservedBytes[] = {3};

// The groups of the page and of the JSON object, in order: X(Enumerator, json key, label, rows).
// The equaliser's group holds the top-level flag; its bands are the "eq" array beside it.
#define OSTREL_CONFIG_GROUPS(X) \
    X(Eq,         "eq",         "Equaliser",    OSTREL_EQ_FIELDS) \
    X(Compressor, "compressor", "Compressor",   OSTREL_COMPRESSOR_FIELDS) \
    X(Color,      "color",      "Colour",       OSTREL_COLOR_FIELDS) \
    X(Width,      "width",      "Stereo image", OSTREL_WIDTH_FIELDS) \
    X(Output,     "output",     "Output",       OSTREL_OUTPUT_FIELDS)
// clang-format on

// Declares a member with its default: `float thresholdDb = -24.4f;`
#define OSTREL_DECLARE_FIELD(member, ctype, kind, repair, lo, hi, def, step, unit, label, offset, options) \
    ctype member = def;

enum class ConfigGroup : std::uint8_t {
#define OSTREL_GROUP_ENUMERATOR(enumerator, key, label, rows) enumerator,
    OSTREL_CONFIG_GROUPS(OSTREL_GROUP_ENUMERATOR)
#undef OSTREL_GROUP_ENUMERATOR
};

struct ConfigGroupInfo {
    ConfigGroup group;
    std::string_view key;  // the JSON object of the group's members ("eq": the top level and the bands)
    std::string_view label;
};

inline constexpr ConfigGroupInfo kConfigGroups[] = {
#define OSTREL_GROUP_INFO(enumerator, key, label, rows) {ConfigGroup::enumerator, key, label},
    OSTREL_CONFIG_GROUPS(OSTREL_GROUP_INFO)
#undef OSTREL_GROUP_INFO
};

// Values pass through the descriptors as floats: every member is a float, a flag or a byte, and a
// float holds each of them exactly (a float member keeps its bits, NaN and -0 included).
template <typename T>
constexpr float fieldToNumber(T v) {
    if constexpr (std::is_same_v<T, bool>)
        return v ? 1.0f : 0.0f;
    else if constexpr (std::is_enum_v<T>)
        return static_cast<float>(static_cast<std::underlying_type_t<T>>(v));
    else
        return static_cast<float>(v);
}

// The caller passes values the member can hold (a byte member: a whole number 0 ... 255).
template <typename T>
constexpr T fieldFromNumber(float v) {
    if constexpr (std::is_same_v<T, bool>)
        return v != 0.0f;
    else if constexpr (std::is_enum_v<T>)
        return static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
    else
        return static_cast<T>(v);
}

// One member of Owner (MasteringConfig for the sections, EqBand for the band members).
template <typename Owner>
struct FieldDescriptor {
    ConfigGroup group;
    std::string_view name;  // JSON member name
    std::string_view label;
    std::string_view unit;
    FieldKind kind;
    FieldRepair repair;
    float min;
    float max;
    float defaultValue;
    float step;
    std::size_t offset;  // in the flat record (band members: in the band slot)
    std::span<const FieldOption> options;
    float (*get)(const Owner&);
    void (*set)(Owner&, float);

    constexpr bool allows(float v) const {
        for (const FieldOption& o : options)
            if (static_cast<float>(o.value) == v) return true;
        return false;
    }
};

}  // namespace ostrel
