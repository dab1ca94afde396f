// The one list of the telemetry's members: what the engine measures per block, what the host of the
// engine adds about the stream, and what only a processing object says. The engine's
// EngineTelemetry, the shared block's TelemetrySnapshot (with its offsets), the processing object's
// publisher, the renderer's telemetry line and the page's telemetryFields are all made from it.
//
//   X(member, source, kind, unit, min, max, offset in the snapshot, engine's initial value, label)
//
// source: Engine (EngineTelemetry has it), Stream (the engine's host fills it in: rate and channels),
//         Object (only a processing object writes it).
// kind:   Float (f32), Flag (bool in the engine, one byte 0 or 1 in the snapshot), Int (signed
//         32-bit), Count (unsigned 32-bit).
// A NaN bound means the value has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace ostrel {

// Bands of each spectrum, from the analyzer through the engine and the block to the page.
inline constexpr std::size_t kSpectrumBands = 64;

inline constexpr float kNoBound = std::numeric_limits<float>::quiet_NaN();

// clang-format off
#define OSTREL_TELEMETRY_FIELDS(X) \
    X(inputPeakLeft,   Engine, Float, "",   0,        kNoBound, 0,  0.0f, "Input peak L") \
    X(inputPeakRight,  Engine, Float, "",   0,        kNoBound, 4,  0.0f, "Input peak R") \
    X(outputPeakLeft,  Engine, Float, "",   0,        kNoBound, 8,  0.0f, "Output peak L") \
    X(outputPeakRight, Engine, Float, "",   0,        kNoBound, 12, 0.0f, "Output peak R") \
    X(compressorGrDb,  Engine, Float, "dB", 0,        kNoBound, 16, 0.0f, "Compressor reduction") \
    X(limiterGrDb,     Engine, Float, "dB", 0,        kNoBound, 20, 0.0f, "Limiter reduction") \
    X(smartHeadroomDb, Engine, Float, "dB", -11,      0,        24, 0.0f, "Smart headroom") \
    X(smartMakeupDb,   Engine, Float, "dB", 0,        6.4f,     28, 0.0f, "Smart makeup") \
    X(correlation,     Engine, Float, "",   -1,       1,        32, 1.0f, "Correlation") \
    X(sampleRate,      Stream, Int,   "Hz", kNoBound, kNoBound, 36, 0,    "Sample rate") \
    X(activeChannels,  Stream, Count, "",   kNoBound, kNoBound, 40, 0,    "Channels") \
    X(clipping,        Engine, Flag,  "",   0,        1,        44, false, "Clipping") \
    X(apoActive,       Object, Flag,  "",   0,        1,        45, false, "Processing") \
    X(spectrumValid,   Engine, Flag,  "",   0,        1,        46, false, "Spectrum valid")

// The two spectra, kSpectrumBands levels each: X(member, unit, min, max, offset in the snapshot, label).
// They are written only with spectrumValid set.
#define OSTREL_TELEMETRY_SPECTRA(X) \
    X(spectrumInDb,  "dB", -96, 6, 48,  "Input spectrum") \
    X(spectrumOutDb, "dB", -96, 6, 304, "Output spectrum")
// clang-format on

// Bytes of a snapshot before the spectra (meters, rate, channels, flags and one reserved byte): the
// part that every telemetry write copies.
inline constexpr std::size_t kTelemetryMeterBytes = 48;

#define OSTREL_TELEMETRY_ENGINE_TYPE_Float float
#define OSTREL_TELEMETRY_ENGINE_TYPE_Flag bool
#define OSTREL_TELEMETRY_ENGINE_TYPE_Int std::int32_t
#define OSTREL_TELEMETRY_ENGINE_TYPE_Count std::uint32_t
#define OSTREL_TELEMETRY_SNAPSHOT_TYPE_Float float
#define OSTREL_TELEMETRY_SNAPSHOT_TYPE_Flag std::uint8_t
#define OSTREL_TELEMETRY_SNAPSHOT_TYPE_Int std::int32_t
#define OSTREL_TELEMETRY_SNAPSHOT_TYPE_Count std::uint32_t

// Expands its arguments only for the rows of the named source.
#define OSTREL_TELEMETRY_IF_ENGINE_Engine(...) __VA_ARGS__
#define OSTREL_TELEMETRY_IF_ENGINE_Stream(...)
#define OSTREL_TELEMETRY_IF_ENGINE_Object(...)

// The engine's members with their initial values: `float correlation = 1.0f;`
#define OSTREL_TELEMETRY_DECLARE_ENGINE(member, source, kind, unit, lo, hi, offset, initial, label) \
    OSTREL_TELEMETRY_IF_ENGINE_##source(OSTREL_TELEMETRY_ENGINE_TYPE_##kind member = initial;)
#define OSTREL_TELEMETRY_DECLARE_ENGINE_SPECTRUM(member, unit, lo, hi, offset, label) \
    std::array<float, kSpectrumBands> member{};

// Every member in the block's layout, all zero.
#define OSTREL_TELEMETRY_DECLARE_SNAPSHOT(member, source, kind, unit, lo, hi, offset, initial, label) \
    OSTREL_TELEMETRY_SNAPSHOT_TYPE_##kind member = 0;
#define OSTREL_TELEMETRY_DECLARE_SNAPSHOT_SPECTRUM(member, unit, lo, hi, offset, label) \
    float member[kSpectrumBands] = {};
#define OSTREL_TELEMETRY_CHECK_OFFSET(member, ...) OSTREL_TELEMETRY_CHECK_OFFSET_AT(member, __VA_ARGS__)
#define OSTREL_TELEMETRY_CHECK_OFFSET_AT(member, source, kind, unit, lo, hi, offset, initial, label) \
    static_assert(offsetof(TelemetrySnapshot, member) == (offset), #member " sits at its offset");
#define OSTREL_TELEMETRY_CHECK_SPECTRUM_OFFSET(member, unit, lo, hi, offset, label) \
    static_assert(offsetof(TelemetrySnapshot, member) == (offset), #member " sits at its offset");

enum class TelemetrySource : std::uint8_t { Engine, Stream, Object };
enum class TelemetryKind : std::uint8_t { Float, Flag, Int, Count };

struct TelemetryField {
    std::string_view name;
    std::string_view label;
    std::string_view unit;
    TelemetrySource source;
    TelemetryKind kind;
    float min;  // NaN: no bound
    float max;
    std::size_t offset;  // in the snapshot
};

struct TelemetrySpectrum {
    std::string_view name;
    std::string_view label;
    std::string_view unit;
    float min;
    float max;
    std::size_t offset;
};

inline constexpr TelemetryField kTelemetryFields[] = {
#define OSTREL_TELEMETRY_ROW(member, source, kind, unit, lo, hi, offset, initial, label) \
    {#member, label, unit, TelemetrySource::source, TelemetryKind::kind, static_cast<float>(lo), static_cast<float>(hi), offset},
    OSTREL_TELEMETRY_FIELDS(OSTREL_TELEMETRY_ROW)
#undef OSTREL_TELEMETRY_ROW
};

inline constexpr TelemetrySpectrum kTelemetrySpectra[] = {
#define OSTREL_TELEMETRY_SPECTRUM_ROW(member, unit, lo, hi, offset, label) \
    {#member, label, unit, static_cast<float>(lo), static_cast<float>(hi), offset},
    OSTREL_TELEMETRY_SPECTRA(OSTREL_TELEMETRY_SPECTRUM_ROW)
#undef OSTREL_TELEMETRY_SPECTRUM_ROW
};

// Copies the engine's members of from into to (EngineTelemetry into a TelemetrySnapshot, flags as
// 0 or 1); the spectra only when from's spectrumValid is set, as the block's writer copies them only
// then. The stream's and the object's members of to stay as they are.
template <typename Engine, typename Snapshot>
void copyEngineTelemetry(const Engine& from, Snapshot& to) noexcept {
#define OSTREL_TELEMETRY_COPY(member, source, kind, unit, lo, hi, offset, initial, label) \
    OSTREL_TELEMETRY_IF_ENGINE_##source(to.member = static_cast<decltype(to.member)>(from.member);)
    OSTREL_TELEMETRY_FIELDS(OSTREL_TELEMETRY_COPY)
#undef OSTREL_TELEMETRY_COPY
    if (from.spectrumValid) {
#define OSTREL_TELEMETRY_COPY_SPECTRUM(member, unit, lo, hi, offset, label) \
    for (std::size_t i = 0; i < kSpectrumBands; ++i) to.member[i] = from.member[i];
        OSTREL_TELEMETRY_SPECTRA(OSTREL_TELEMETRY_COPY_SPECTRUM)
#undef OSTREL_TELEMETRY_COPY_SPECTRUM
    }
}

// Calls visit(field, value) for every member of a snapshot in order, the value widened to double
// (exact for every kind), then spectrum(field, bands) for each spectrum when spectrumValid is set.
template <typename Snapshot, typename Visit, typename VisitSpectrum>
void visitTelemetry(const Snapshot& s, Visit&& visit, VisitSpectrum&& spectrum) {
    std::size_t index = 0;
#define OSTREL_TELEMETRY_VISIT(member, source, kind, unit, lo, hi, offset, initial, label) \
    visit(kTelemetryFields[index++], static_cast<double>(s.member));
    OSTREL_TELEMETRY_FIELDS(OSTREL_TELEMETRY_VISIT)
#undef OSTREL_TELEMETRY_VISIT
    if (!s.spectrumValid) return;
    index = 0;
#define OSTREL_TELEMETRY_VISIT_SPECTRUM(member, unit, lo, hi, offset, label) \
    spectrum(kTelemetrySpectra[index++], std::span<const float, kSpectrumBands>(s.member));
    OSTREL_TELEMETRY_SPECTRA(OSTREL_TELEMETRY_VISIT_SPECTRUM)
#undef OSTREL_TELEMETRY_VISIT_SPECTRUM
}

}  // namespace ostrel
