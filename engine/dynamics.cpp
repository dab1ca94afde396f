#include "engine/dynamics.h"

#include <numbers>

namespace ostrel {

namespace {

// One-pole coefficient for a time constant in seconds; times below 0.5 ms (and NaN) count as 0.5 ms.
double onePole(float seconds, double rate) {
    const double t = std::isnan(seconds) ? 0.0005 : std::max(static_cast<double>(seconds), 0.0005);
    return std::exp(-1.0 / (t * rate));
}

double safeRate(double rate) { return std::fmax(rate, 8000.0); }

}  // namespace

void Compressor::prepare(double rate) {
    sampleRate = safeRate(rate);
    apply(settings);
    clear();
}

void Compressor::apply(const CompressorSettings& s) {
    settings = s;
    attackCoeff = onePole(s.attackSec, sampleRate);
    releaseCoeff = onePole(s.releaseSec, sampleRate);
    const double theta = clampFinite(static_cast<double>(s.parallelMixPct) * 0.01, 0.0, 1.0) * (std::numbers::pi / 2.0);
    wetWeight = std::sin(theta);
    dryWeight = std::cos(theta);
    makeupGain = dbToGainF(s.makeupGainDb);
}

void Limiter::prepare(double rate) {
    sampleRate = safeRate(rate);
    buildShaper(softClip, 8, 0.94, 3);
    apply(settings);
    clear();
}

void Limiter::apply(const OutputSettings& s) {
    settings = s;
    driveGain = dbToGainF(s.limiterDriveDb);
    ceiling = dbToGainF(s.limiterCeilingDb);
    const double attack = s.punchProtect ? 0.004 : 0.0015;
    const double release = s.punchProtect ? 0.08 : 0.055;
    attackCoeff = std::exp(-1.0 / (sampleRate * attack));
    releaseCoeff = std::exp(-1.0 / (sampleRate * release));
}

void SmartGain::prepare(double rate) {
    sampleRate = safeRate(rate);
    clear();
}

void SmartGain::update(float inputPeak, float outputPeak, float limiterGrDb, std::uint64_t frames) {
    // std::max keeps a NaN peak as NaN so that the targets fall back to their bounds below.
    const double inDb = 20.0 * std::log10(std::max(static_cast<double>(inputPeak), 1e-6));
    const double outDb = 20.0 * std::log10(std::max(static_cast<double>(outputPeak), 1e-6));
    const double headroomTarget = inDb <= -9.2 ? 0.0 : clampFinite(-8.3 - inDb, -11.0, 0.0);
    const double makeupTarget = clampFinite(-0.8 * headroomTarget -
                                                0.765 * std::max(static_cast<double>(limiterGrDb) - 1.5, 0.0) -
                                                1.026 * std::max(outDb + 1.1, 0.0),
                                            0.0, 6.4);
    const double k = std::exp(-5.555555555555555 * static_cast<double>(frames) / sampleRate);
    headroomDb += (headroomTarget - headroomDb) * (1.0 - k);
    makeupDb += (makeupTarget - makeupDb) * (1.0 - k);
    headroomGain = std::pow(10.0, headroomDb * 0.05);
    makeupGain = std::pow(10.0, makeupDb * 0.05);
}

}  // namespace ostrel

namespace ostrel {

void Compressor::processBlock(double* L, double* R, std::size_t n) {
    if (!settings.enabled) {
        gainReduction = 0.0f;
        return;
    }
    constexpr double kDbPerLn = 20.0 / 2.302585092994046;      // 20 log10(x) = kDbPerLn × ln(x)
    constexpr double kLnPerDb20 = 0.05 * 2.302585092994046;     // 10^(d × 0.05) = exp(d × kLnPerDb20)
    double env = envelope;
    double gainDb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double level = kDbPerLn * std::log(std::max({std::fabs(L[i]), std::fabs(R[i]), 1e-6}));
        const double coeff = level > env ? attackCoeff : releaseCoeff;
        env = level + (env - level) * coeff;
        gainDb = gainComputerDb(env);
        const double g = gainDb == 0.0 ? 1.0 : std::exp(gainDb * kLnPerDb20);
        L[i] = L[i] * g * makeupGain * wetWeight + L[i] * dryWeight;
        R[i] = R[i] * g * makeupGain * wetWeight + R[i] * dryWeight;
    }
    envelope = env;
    if (n > 0) gainReduction = gainDb < 0.0 ? static_cast<float>(-gainDb) : 0.0f;
}

void Limiter::processBlock(double* L, double* R, std::size_t n) {
    if (!settings.limiterEnabled) {
        gainReduction = 0.0f;
        return;
    }
    double state = gainState;
    double applied = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = shape(softClip, L[i] * driveGain);
        const double b = shape(softClip, R[i] * driveGain);
        const double peak = std::max(std::fabs(a), std::fabs(b));
        const double target = peak > ceiling ? ceiling / peak : 1.0;
        const double coeff = state > target ? attackCoeff : releaseCoeff;
        state = target + (state - target) * coeff;
        applied = std::min(state, target);
        L[i] = clampFinite(applied * a, -ceiling, ceiling);
        R[i] = clampFinite(applied * b, -ceiling, ceiling);
    }
    gainState = state;
    if (n > 0) gainReduction = reductionDb(applied);
}

}  // namespace ostrel
