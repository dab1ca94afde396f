/*
 * Evaluates a transfer curve once at each of 1024 evenly spaced inputs, so that the costly tanh
 * work happens when a setting changes and not per sample. A rebuild picks the family's constants,
 * turns drive into a gain or a knee position, writes the limited points and last measures the
 * reading at zero. The vector kernels' pair layout is a separate copy, to be refilled after each
 * rebuild; it carries no zero offset.
 */
#include "engine/shaper.h"

#include "engine/math.h"

#include <cmath>

namespace ostrel {

namespace {

constexpr double kStep = 2.0 / 1023.0;

struct CurveConstants {
    double k, b, c;  // for curve 1: k and the asymmetry a (in b)
};

// [curve - 1][variant]
constexpr CurveConstants kConstants[7][4] = {
    {{0.48, 0.075, 0}, {0.54, 0.13, 0}, {0.62, 0.06, 0}, {0.56, 0.052, 0}},
    {{0.45, 0.07, 0}, {0.43, 0.115, 0}, {0.5, 0.058, 0}, {0.46, 0.05, 0}},
    {{0.4, 0.078, 0.022}, {0.44, 0.105, 0.022}, {0.5, 0.068, 0.035}, {0.46, 0.06, 0.027}},
    {{0.36, 0.03, 0}, {0.34, 0.046, 0}, {0.4, 0.03, 0}, {0.36, 0.034, 0}},
    {{0.2, 0.017, 0.034}, {0.21, 0.017, 0.034}, {0.24, 0.012, 0.044}, {0.22, 0.014, 0.038}},
    {{0.25, 0.04, 0.012}, {0.28, 0.074, 0.012}, {0.32, 0.052, 0.018}, {0.3, 0.058, 0.015}},
    {{0.17, 0.006, 0.022}, {0.18, 0.009, 0.022}, {0.2, 0.006, 0.027}, {0.19, 0.007, 0.024}},
};
// Upper drive bounds in dB for curves 1..7: curve 1 asked for 20 dB is built at 12, a gain of
// about 3.98.
constexpr double kMaxDrive[7] = {12, 9, 10, 9, 8, 6.2, 7};
constexpr double kLimit[7] = {0.98, 0.98, 0.97, 0.965, 0.92, 0.96, 0.9};

double curveValue(int curve, const CurveConstants& K, double g, double x) {
    const double k = K.k, b = K.b, c = K.c;
    // Subtracting 1/3 gives the even term a mean of zero over -1..1; it is -b/3 at the centre and
    // 2b/3 at both ends.
    const double even = b * (x * x - 1.0 / 3.0);
    switch (curve) {
        case 1: {
            const double a = K.b;
            const double s = (g * x >= 0.0) ? 1.0 + a : 1.0 - a;
            return 0.82 * math::tanh(k * g * x * s) / std::fmax(math::tanh(k * g * (1.0 + a)), 1e-6) + 0.18 * x;
        }
        case 2:
            return 0.46 * math::tanh(k * (g * x + even)) / std::fmax(math::tanh(k * g + b), 1e-6) + 0.54 * x;
        case 3:
            return 0.64 * math::tanh(k * ((c * x * x + g) * x + even)) / std::fmax(math::tanh(k * g + b), 1e-6) +
                   0.36 * x;
        case 4:
            return 0.44 * math::tanh(k * (g * x + even)) / std::fmax(math::tanh(k * g), 1e-6) + 0.56 * x;
        case 5:
            return 0.16 * math::tanh(k * g * x) / std::fmax(math::tanh(k * g), 1e-6) + (c * x * x + 0.8) * x + even;
        case 6:
            return 0.32 * math::tanh(k * ((c * x * x + g) * x + even)) / std::fmax(math::tanh(k * g + b), 1e-6) +
                   0.68 * x;
        case 7:
            return 0.14 * math::tanh(k * (g * x + even)) / std::fmax(math::tanh(k * g), 1e-6) + (c * x * x + 0.82) * x;
        default:
            return x;
    }
}

double kneeClip(double drive, double x) {
    // For this curve drive is the knee's threshold, not a gain in dB.
    const double t = clampFinite(drive, 0.72, 0.98);
    const double ax = std::fabs(x);
    if (ax <= t) return x;
    // The factor is 1 / tanh(1.55), so the knee would reach 1 at full scale before the 0.995 cap.
    // With t = 0.8, an input of 0.9 gives about 0.942.
    const double knee = t + (1.0 - t) * 1.0943487402837349 * math::tanh(1.55 * (ax - t) / (1.0 - t));
    return std::copysign(std::fmin(knee, 0.995), x);
}

}  // namespace

std::array<float, kShaperPoints> ShaperTable::identityPoints() {
    std::array<float, kShaperPoints> p{};
    for (std::size_t i = 0; i < kShaperPoints; ++i)
        p[i] = static_cast<float>(static_cast<double>(i) * kStep - 1.0);
    return p;
}

void buildShaper(ShaperTable& table, std::uint8_t curve, double drive, std::uint8_t variant) {
    // The comparison is with the drive last built, so slow drift still triggers a rebuild once it
    // adds up to 1e-4.
    if (curve == table.cachedCurve && variant == table.cachedVariant && std::fabs(drive - table.cachedDrive) < 1e-4)
        return;
    table.cachedDrive = drive;
    table.cachedCurve = curve;
    table.cachedVariant = variant;

    const bool saturating = curve >= 1 && curve <= 7;
    const int v = variant > 3 ? 3 : variant;
    double g = 1.0;
    if (saturating) g = math::pow(10.0, clampFinite(drive, 0.0, kMaxDrive[curve - 1]) * 0.05);

    for (std::size_t i = 0; i < kShaperPoints; ++i) {
        const double x = static_cast<double>(i) * kStep - 1.0;
        double y = x;
        if (saturating) {
            y = clampFinite(curveValue(curve, kConstants[curve - 1][v], g, x), -kLimit[curve - 1], kLimit[curve - 1]);
        } else if (curve == 8) {
            y = kneeClip(drive, x);
        }
        table.points[i] = static_cast<float>(y);
    }
    table.zeroOffset = 0.0;
    // Needs the finished points: zero lies midway between points 511 and 512, so the offset is
    // their average. The limits apply before it is subtracted.
    if (saturating) table.zeroOffset = shapeRaw(table, 0.0);
}

void fillShaperPairs(ShaperPairs& pairs, const ShaperTable& table) {
    for (std::size_t i = 0; i < kShaperPoints; ++i) {
        pairs.values[2 * i] = table.points[i];
        // The last pair repeats its point, keeping a lookup at x = 1 inside the table.
        pairs.values[2 * i + 1] = table.points[std::min(i + 1, kShaperPoints - 1)];
    }
}

}  // namespace ostrel
