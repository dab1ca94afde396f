// Level control of the mastering chain: the stereo-linked Compressor with parallel mix, the
// look-ahead-free Limiter (a fixed soft-clip curve followed by a peak-following gain) and SmartGain,
// which sets an input headroom cut and a makeup boost once per block from the meters.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "config/config.h"
#include "engine/biquad.h"
#include "engine/shaper.h"

namespace ostrel {

class Compressor {
public:
    void prepare(double rate);
    void apply(const CompressorSettings& settings);
    void clear() {
        envelope = -90.0;
        gainReduction = 0.0f;
    }

    // One stereo-linked sample pair, in place.
    void process(double& L, double& R) {
        if (!settings.enabled) {
            gainReduction = 0.0f;
            return;
        }
        const double level = 20.0 * std::log10(std::max({std::fabs(L), std::fabs(R), 1e-6}));
        const double coeff = level > envelope ? attackCoeff : releaseCoeff;
        envelope = level + (envelope - level) * coeff;
        const double gainDb = gainComputerDb(envelope);
        const double g = std::pow(10.0, gainDb * 0.05);
        gainReduction = gainDb < 0.0 ? static_cast<float>(-gainDb) : 0.0f;
        const double wet = g * makeupGain * wetWeight;
        L = L * wet + L * dryWeight;
        R = R * wet + R * dryWeight;
    }

    // Static curve: gain in dB (<= 0) for a detector level in dB.
    double gainComputerDb(double env) const {
        if (!(settings.ratio > 1.001f)) return 0.0;
        const double ratio = settings.ratio;
        const double threshold = settings.thresholdDb;
        const double diff = env - threshold;
        const double W = std::max(static_cast<double>(settings.kneeDb), 0.001);
        double out;
        if (2.0 * diff < -W)
            out = env;
        else if (2.0 * diff > W)
            out = threshold + diff / ratio;
        else {
            const double t = diff + W / 2.0;
            out = env + (1.0 / ratio - 1.0) * t * t / (2.0 * W);
        }
        return out - env;
    }

    double sampleRate = 48000.0;
    CompressorSettings settings{};
    double envelope = -90.0;  // detector level, dBFS
    double attackCoeff = 0.0;
    double releaseCoeff = 0.0;
    double dryWeight = 1.0;
    double wetWeight = 0.0;
    double makeupGain = 1.0;
    float gainReduction = 0.0f;  // dB, >= 0
};

class Limiter {
public:
    void prepare(double rate);
    void apply(const OutputSettings& settings);
    void clear() {
        gainState = 1.0;
        gainReduction = 0.0f;
    }

    void process(double& L, double& R) {
        if (!settings.limiterEnabled) {
            gainReduction = 0.0f;
            return;
        }
        const double a = shape(softClip, L * driveGain);
        const double b = shape(softClip, R * driveGain);
        const double peak = std::max(std::fabs(a), std::fabs(b));
        const double target = peak > ceiling ? ceiling / peak : 1.0;
        const double coeff = gainState > target ? attackCoeff : releaseCoeff;
        gainState = target + (gainState - target) * coeff;
        const double applied = std::min(gainState, target);
        L = clampFinite(applied * a, -ceiling, ceiling);
        R = clampFinite(applied * b, -ceiling, ceiling);
        gainReduction = static_cast<float>(std::max(-20.0 * std::log10(std::max(applied, 1e-6)), 0.0));
    }

    double sampleRate = 48000.0;
    OutputSettings settings{};
    ShaperTable softClip{};
    double driveGain = 1.0;
    double gainState = 1.0;
    double attackCoeff = 0.0;
    double releaseCoeff = 0.0;
    double ceiling = 1.0;
    float gainReduction = 0.0f;  // dB, >= 0
};

class SmartGain {
public:
    void prepare(double rate);
    void clear() {
        headroomDb = 0.0;
        makeupDb = 0.0;
        headroomGain = 1.0;
        makeupGain = 1.0;
    }

    // Once per block: peaks of the block's raw input and final output (linear), the limiter's gain
    // reduction in dB and the block length.
    void update(float inputPeak, float outputPeak, float limiterGrDb, std::uint64_t frames);

    double sampleRate = 48000.0;
    double headroomDb = 0.0;  // <= 0
    double makeupDb = 0.0;    // >= 0
    double headroomGain = 1.0;
    double makeupGain = 1.0;
};

}  // namespace ostrel
