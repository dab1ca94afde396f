// Second-order filter sections (transposed direct form II, double precision): the coefficients with
// their design cache and the per-channel state as separate types, the one step every filter runs,
// and the parametric equaliser band built from up to four sections. Also the two small numeric
// helpers every engine stage uses: a double-precision clampFinite and dbToGainF.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "config/config.h"
#include "engine/math.h"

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
    return math::powf(10.0f, clampFinite(x, -120.0f, 36.0f) * 0.05f);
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

// The coefficients of one second-order section (normalised by a0) and the inputs of their last
// design. A new one is a pass-through whose cache describes the same (flat) response.
struct BiquadCoeffs {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    std::uint8_t cachedType = static_cast<std::uint8_t>(BiquadType::Peaking);
    double cachedSampleRate = 48000.0;
    double cachedFrequency = 1000.0;
    double cachedQ = 0.707;
    double cachedGain = 0.0;
};

// The state of one section for one channel (transposed direct form II).
struct BiquadState {
    double z1 = 0.0, z2 = 0.0;
};

// The coefficients from the filter cookbook's formulas (R. Bristow-Johnson, "Cookbook formulae for
// audio EQ biquad filter coefficients"), for the clamped inputs (rate >= 8000, 10 Hz <= f <= 0.49 fs,
// 0.05 <= Q <= 30, -36 <= gain <= 36 dB). Returns at once when the clamped inputs match the last
// design within the cache tolerance.
void designBiquad(BiquadCoeffs& coeffs, BiquadType type, double sampleRate, double frequency, double q,
                  double gainDb);

// One step of a section in transposed direct form II, the one recurrence every filter of the engine
// runs: x is replaced by the output. T is double or a vector of doubles (one channel or section per
// lane); the coefficients c.b0 ... c.a2 are T or double. Arguments travel by reference so that a
// vector never crosses a call by value.
template <class Coeffs, class T>
[[gnu::always_inline]] inline void biquadStep(const Coeffs& c, T& z1, T& z2, T& x) {
    const T y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    x = y;
}

// Filters one signal.
inline double processMono(const BiquadCoeffs& c, BiquadState& state, double x) {
    biquadStep(c, state.z1, state.z2, x);
    return x;
}

// Filters a left/right pair, each channel with its own state.
inline void processStereo(const BiquadCoeffs& c, BiquadState& left, BiquadState& right, double& L, double& R) {
    biquadStep(c, left.z1, left.z2, L);
    biquadStep(c, right.z1, right.z2, R);
}

// One equaliser band: one section for shelves, bells and notches, one to four Butterworth sections
// for the cut types. A new processor has count 1 and is active.
struct EqBandProcessor {
    std::array<BiquadCoeffs, 4> sections{};
    std::array<BiquadState, 4> left{};
    std::array<BiquadState, 4> right{};
    std::uint64_t count = 1;
    bool active = true;
};

// Designs the band's sections at sampleRate. A disabled band keeps its sections and count and is
// marked inactive.
void designEqBand(EqBandProcessor& band, const EqBand& settings, double sampleRate);

// Runs the designed sections in order while the band is active.
inline void processEqBand(EqBandProcessor& band, double& L, double& R) {
    if (!band.active) return;
    for (std::uint64_t i = 0; i < band.count; ++i) processStereo(band.sections[i], band.left[i], band.right[i], L, R);
}

// Clears the state of all four sections (designed or not).
inline void clearEqBand(EqBandProcessor& band) {
    band.left = {};
    band.right = {};
}

}  // namespace ostrel
