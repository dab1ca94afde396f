// Second-order filter sections (transposed direct form II, double precision) with a design cache,
// and the parametric equaliser band built from up to four of them. Also the two small numeric
// helpers every engine stage uses: a double-precision clampFinite and dbToGainF.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "config/config.h"

namespace ostrel {

// lo when x is NaN or infinite, otherwise x clamped into lo ... hi (double-precision companion of the
// float version in config/config.h; double arguments pick this one).
inline double clampFinite(double x, double lo, double hi) {
    if (!std::isfinite(x)) return lo;
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// 10^(clampFinite(x, -120, 36) * 0.05), evaluated in single precision.
inline float dbToGainF(float x) {
    return std::pow(10.0f, clampFinite(x, -120.0f, 36.0f) * 0.05f);
}

enum class BiquadType : std::uint8_t {
    LowPass = 0,
    HighPass = 1,
    LowShelf = 2,
    HighShelf = 3,
    Peaking = 4,
    Notch = 5,
    AllPass = 6,
    // any other code designs a pass-through
};

// A new section is a pass-through whose cache describes the same (flat) response.
struct BiquadSection {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // normalised by a0
    double z1L = 0.0, z2L = 0.0, z1R = 0.0, z2R = 0.0;
    std::uint8_t cachedType = static_cast<std::uint8_t>(BiquadType::Peaking);
    double cachedSampleRate = 48000.0;
    double cachedFrequency = 1000.0;
    double cachedQ = 0.707;
    double cachedGain = 0.0;
};

// Designs the coefficients from the clamped inputs (rate >= 8000, 10 Hz <= f <= 0.49 fs,
// 0.05 <= Q <= 30, -36 <= gain <= 36 dB). Returns at once when the clamped inputs match the last
// design within the cache tolerance. Never touches the filter state.
void designBiquad(BiquadSection& section, BiquadType type, double sampleRate, double frequency, double q,
                  double gainDb);

// Filters a left/right pair, each channel with its own state.
inline void processStereo(BiquadSection& s, double& L, double& R) {
    const double yL = s.b0 * L + s.z1L;
    s.z1L = s.b1 * L - s.a1 * yL + s.z2L;
    s.z2L = s.b2 * L - s.a2 * yL;
    const double yR = s.b0 * R + s.z1R;
    s.z1R = s.b1 * R - s.a1 * yR + s.z2R;
    s.z2R = s.b2 * R - s.a2 * yR;
    L = yL;
    R = yR;
}

// Filters one signal with the left-channel state only.
inline double processMono(BiquadSection& s, double x) {
    const double y = s.b0 * x + s.z1L;
    s.z1L = s.b1 * x - s.a1 * y + s.z2L;
    s.z2L = s.b2 * x - s.a2 * y;
    return y;
}

inline void clearState(BiquadSection& s) {
    s.z1L = s.z2L = s.z1R = s.z2R = 0.0;
}

// One equaliser band: one section for shelves, bells and notches, one to four Butterworth sections
// for the cut types. A new processor has count 1 and is active.
struct EqBandProcessor {
    std::array<BiquadSection, 4> sections{};
    std::uint64_t count = 1;
    bool active = true;
};

// Designs the band's sections at sampleRate. A disabled band keeps its sections and count and is
// marked inactive.
void designEqBand(EqBandProcessor& band, const EqBand& settings, double sampleRate);

// Runs the designed sections in order while the band is active.
inline void processEqBand(EqBandProcessor& band, double& L, double& R) {
    if (!band.active) return;
    for (std::uint64_t i = 0; i < band.count; ++i) processStereo(band.sections[i], L, R);
}

// Clears the state of all four sections (designed or not).
inline void clearEqBand(EqBandProcessor& band) {
    for (BiquadSection& s : band.sections) clearState(s);
}

}  // namespace ostrel
