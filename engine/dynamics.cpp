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

void Compressor::processBlock(double* L, double* R, std::size_t n) {
    if (!settings.enabled) {
        gainReduction = 0.0f;
        return;
    }
    constexpr std::size_t kChunk = 256;
    double level[kChunk];
    double gainDb[kChunk];
    double env = envelope;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t count = std::min(kChunk, n - start);
        double* l = L + start;
        double* r = R + start;
        // Detector levels and gains do not depend on each other across samples; only the envelope
        // is a recurrence. Separate passes keep the logarithms and powers out of its chain.
        // Runs of equal peaks (silence sits at the 1e-6 floor) and of equal gains reuse the last result.
        double lastPeak = -1.0, lastLevel = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const double peak = std::max({std::fabs(l[i]), std::fabs(r[i]), 1e-6});
            if (peak != lastPeak) {
                lastPeak = peak;
                lastLevel = 20.0 * std::log10(peak);
            }
            level[i] = lastLevel;
        }
        for (std::size_t i = 0; i < count; ++i) {
            // Both candidates are formed while the comparison resolves, shortening the recurrence.
            const double delta = env - level[i];
            const double rising = level[i] + delta * attackCoeff;
            const double falling = level[i] + delta * releaseCoeff;
            env = level[i] > env ? rising : falling;
            gainDb[i] = gainComputerDb(env);
        }
        double lastGainDb = 0.0, lastGain = 1.0;  // 10^0 is 1
        for (std::size_t i = 0; i < count; ++i) {
            if (gainDb[i] != lastGainDb) {
                lastGainDb = gainDb[i];
                lastGain = std::pow(10.0, gainDb[i] * 0.05);
            }
            const double g = lastGain;
            l[i] = l[i] * g * makeupGain * wetWeight + l[i] * dryWeight;
            r[i] = r[i] * g * makeupGain * wetWeight + r[i] * dryWeight;
        }
        const double last = gainDb[count - 1];
        gainReduction = last < 0.0 ? static_cast<float>(-last) : 0.0f;
    }
    envelope = env;
}

void Limiter::processBlock(double* L, double* R, std::size_t n) {
    if (!settings.limiterEnabled) {
        gainReduction = 0.0f;
        return;
    }
    constexpr std::size_t kChunk = 256;
    double target[kChunk];
    double state = gainState;
    double applied = 1.0;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t count = std::min(kChunk, n - start);
        double* l = L + start;
        double* r = R + start;
        // The curve lookups and the per-sample targets are independent of the gain state.
        bool overCeiling = false;
        for (std::size_t i = 0; i < count; ++i) {
            l[i] = shape(softClip, l[i] * driveGain);
            r[i] = shape(softClip, r[i] * driveGain);
            const double peak = std::max(std::fabs(l[i]), std::fabs(r[i]));
            const bool over = peak > ceiling;
            overCeiling |= over;
            target[i] = over ? ceiling / peak : 1.0;
        }
        // At rest (gain state 1) and with no peak above the ceiling, every target is 1, the state
        // stays exactly 1 and the applied gain is 1: the curve output is the result.
        if (state == 1.0 && !overCeiling) {
            applied = 1.0;
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const double delta = state - target[i];
            const double falling = target[i] + delta * attackCoeff;
            const double rising = target[i] + delta * releaseCoeff;
            state = state > target[i] ? falling : rising;
            applied = std::min(state, target[i]);
            l[i] = clampFinite(applied * l[i], -ceiling, ceiling);
            r[i] = clampFinite(applied * r[i], -ceiling, ceiling);
        }
    }
    gainState = state;
    if (n > 0) gainReduction = reductionDb(applied);
}

}  // namespace ostrel
