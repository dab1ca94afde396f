/*
 * Turns equaliser settings into normalised second-order filter coefficients, one section at a
 * time. designEqBand picks the filter kind and the number of sections, then hands each section to
 * designBiquad, which clamps the inputs, skips the work if they barely moved since the last
 * design, and otherwise computes new coefficients. Only coefficients, their cache, and the band's
 * count and active flag are written. The running filter state is left alone, so a redesign does
 * not clear it.
 */
#include "engine/biquad.h"
#include "engine/math.h"
#include "engine/sample_rate.h"

#include <cmath>
#include <numbers>

namespace ostrel {

void designBiquad(BiquadCoeffs& s, BiquadType type, double sampleRate, double frequency, double q,
                  double gainDb) {
    const double fs = floorSampleRate(sampleRate);
    const double f = clampFinite(frequency, 10.0, 0.49 * fs);
    const double Q = clampFinite(q, 0.05, 30.0);
    const double g = clampFinite(gainDb, -36.0, 36.0);
    const auto code = static_cast<std::uint8_t>(type);

    // The cache holds clamped values, so at 48 kHz requests for 30000 and 40000 Hz both become
    // 23520 and count as equal. It moves only on a redesign, so tiny steps in one direction add up
    // until they pass the tolerance.
    if (code == s.cachedType && fs == s.cachedSampleRate && std::fabs(f - s.cachedFrequency) < 1e-4 &&
        std::fabs(Q - s.cachedQ) < 1e-5 && std::fabs(g - s.cachedGain) < 1e-4)
        return;
    s.cachedType = code;
    s.cachedSampleRate = fs;
    s.cachedFrequency = f;
    s.cachedQ = Q;
    s.cachedGain = g;

    const double w0 = 2.0 * std::numbers::pi * f / fs;
    double sn = 0.0, cs = 1.0;
    math::sincos(w0, sn, cs);
    // The exponent is gain / 40, so A is the square root of the linear gain: 12 dB gives A of
    // about 1.995, and the peaking centre reaches A * A, about 3.98.
    const double A = math::pow(10.0, g * 0.025);
    const double alpha = sn * (0.5 / Q);
    const double sq = 2.0 * std::sqrt(A) * alpha;

    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0;
    switch (type) {
        case BiquadType::LowPass:
            b0 = (1.0 - cs) / 2.0;
            b1 = 1.0 - cs;
            b2 = (1.0 - cs) / 2.0;
            a0 = 1.0 + alpha;
            a1 = -2.0 * cs;
            a2 = 1.0 - alpha;
            break;
        case BiquadType::HighPass:
            b0 = (1.0 + cs) / 2.0;
            b1 = -(1.0 + cs);
            b2 = (1.0 + cs) / 2.0;
            a0 = 1.0 + alpha;
            a1 = -2.0 * cs;
            a2 = 1.0 - alpha;
            break;
        case BiquadType::LowShelf:
            b0 = A * ((A + 1.0) - (A - 1.0) * cs + sq);
            b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cs);
            b2 = A * ((A + 1.0) - (A - 1.0) * cs - sq);
            a0 = (A + 1.0) + (A - 1.0) * cs + sq;
            a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cs);
            a2 = (A + 1.0) + (A - 1.0) * cs - sq;
            break;
        case BiquadType::HighShelf:
            b0 = A * ((A + 1.0) + (A - 1.0) * cs + sq);
            b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cs);
            b2 = A * ((A + 1.0) + (A - 1.0) * cs - sq);
            a0 = (A + 1.0) - (A - 1.0) * cs + sq;
            a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cs);
            a2 = (A + 1.0) - (A - 1.0) * cs - sq;
            break;
        case BiquadType::Peaking:
            // A multiplies alpha above and divides it below, so equal boost and cut are exact
            // inverses, and 0 dB (A = 1) makes both halves identical.
            b0 = 1.0 + alpha * A;
            b1 = -2.0 * cs;
            b2 = 1.0 - alpha * A;
            a0 = 1.0 + alpha / A;
            a1 = -2.0 * cs;
            a2 = 1.0 - alpha / A;
            break;
        case BiquadType::Notch:
            b0 = 1.0;
            b1 = -2.0 * cs;
            b2 = 1.0;
            a0 = 1.0 + alpha;
            a1 = -2.0 * cs;
            a2 = 1.0 - alpha;
            break;
        case BiquadType::AllPass:
            b0 = 1.0 - alpha;
            b1 = -2.0 * cs;
            b2 = 1.0 + alpha;
            a0 = 1.0 + alpha;
            a1 = -2.0 * cs;
            a2 = 1.0 - alpha;
            break;
        default:
            break;  // unknown kind: pass-through
    }
    // a0 stays positive: the frequency clamp keeps w0 between 0 and 0.98 pi, so alpha is above 0.
    s.b0 = b0 / a0;
    s.b1 = b1 / a0;
    s.b2 = b2 / a0;
    s.a1 = a1 / a0;
    s.a2 = a2 / a0;
}

namespace {

// Pole-pair Q values of Butterworth low/high-pass filters of order 2, 4, 6 and 8.
constexpr double kButterworthQ2[1] = {0.70710678};
// Each section's gain at the cutoff equals its Q, and the Q values in a row multiply to about
// 0.7071, so every order is 3 dB down there.
constexpr double kButterworthQ4[2] = {0.5411961, 1.30656296};
constexpr double kButterworthQ6[3] = {0.51763809, 0.70710678, 1.93185165};
constexpr double kButterworthQ8[4] = {0.50979558, 0.60134489, 0.89997622, 2.56291545};

BiquadType sectionKind(EqBandType type) {
    switch (type) {
        case EqBandType::LowCut: return BiquadType::HighPass;
        case EqBandType::LowShelf: return BiquadType::LowShelf;
        case EqBandType::Bell: return BiquadType::Peaking;
        case EqBandType::Notch: return BiquadType::Notch;
        case EqBandType::HighShelf: return BiquadType::HighShelf;
        case EqBandType::HighCut: return BiquadType::LowPass;
    }
    return BiquadType::Peaking;  // unknown band type codes behave as Bell
}

}  // namespace

void designEqBand(EqBandProcessor& band, const EqBand& settings, double sampleRate) {
    band.active = settings.enabled;
    if (!band.active) return;

    const BiquadType kind = sectionKind(settings.type);
    const bool isCut = settings.type == EqBandType::LowCut || settings.type == EqBandType::HighCut;
    if (!isCut) {
        // Resets the count a cut type may have left at up to 4, so its old sections stop running.
        band.count = 1;
        designBiquad(band.sections[0], kind, sampleRate, settings.frequency, settings.q, settings.gainDb);
        return;
    }

    const double* qs = kButterworthQ2;
    std::uint64_t count = 1;
    // Each section adds 12 dB per octave, and in-between slopes round down: 30 gives two sections,
    // anything below 24 gives one.
    if (settings.slope >= 48) {
        qs = kButterworthQ8;
        count = 4;
    } else if (settings.slope >= 36) {
        qs = kButterworthQ6;
        count = 3;
    } else if (settings.slope >= 24) {
        qs = kButterworthQ4;
        count = 2;
    }
    band.count = count;
    // All sections share one frequency. The band's own q and gain are ignored for cuts, so
    // changing them causes no redesign.
    for (std::uint64_t i = 0; i < count; ++i)
        designBiquad(band.sections[i], kind, sampleRate, settings.frequency, qs[i], 0.0);
}

}  // namespace ostrel
