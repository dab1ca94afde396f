// Saturation transfer curves as 1024-point tables over -1..1, read with linear interpolation, so
// that per-sample saturation costs one lookup. Used by the limiter's soft clip and the colour voices.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/biquad.h"  // clampFinite (double)

namespace ostrel {

inline constexpr std::size_t kShaperPoints = 1024;

// A new table is the identity (curve 0, variant 3, drive 0).
struct ShaperTable {
    std::array<float, kShaperPoints> points = identityPoints();  // y at x = i * 2/1023 - 1
    std::uint8_t cachedCurve = 0;
    std::uint8_t cachedVariant = 3;
    double cachedDrive = 0.0;
    // The table's own reading at x = 0, subtracted by shape() so that curves with an even bias
    // term map silence to silence instead of to a small DC offset. 0 for the identity and the
    // knee soft clip (curves 0 and 8), which pass through 0 already.
    double zeroOffset = 0.0;

    static std::array<float, kShaperPoints> identityPoints();
};

// Fills the table with curve `curve` (1..7 saturation families, 8 knee soft clip, anything else the
// identity) at `drive` and `variant` (values above 3 act as 3), unless the curve and variant match
// the last build and the drive is within 1e-4 of it.
void buildShaper(ShaperTable& table, std::uint8_t curve, double drive, std::uint8_t variant);

// The interpolated table reading at x (clamped to -1..1; NaN reads the first point), less the
// table's reading at 0.
inline double shapeRaw(const ShaperTable& t, double x) {
    const double c = clampFinite(x, -1.0, 1.0);
    const double p = (c + 1.0) * 511.5;
    const auto i = static_cast<std::size_t>(p);
    const double f = p - static_cast<double>(i);
    const std::size_t j = std::min<std::size_t>(i + 1, kShaperPoints - 1);
    return static_cast<double>(t.points[i]) * (1.0 - f) + static_cast<double>(t.points[j]) * f;
}

inline double shape(const ShaperTable& t, double x) { return shapeRaw(t, x) - t.zeroOffset; }

// A table laid out for the vector lookups (engine/shaper_lanes.h): entry i holds the points i and
// min(i + 1, 1023) as doubles (exact), so that one 16-byte load fetches both ends of an
// interpolation.
struct ShaperPairs {
    alignas(16) std::array<double, 2 * kShaperPoints> values{};
};

void fillShaperPairs(ShaperPairs& pairs, const ShaperTable& table);

}  // namespace ostrel
