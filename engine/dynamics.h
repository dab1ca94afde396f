// Level control of the mastering chain: the stereo-linked Compressor with parallel mix, the
// look-ahead-free Limiter (a fixed soft-clip curve followed by a peak-following gain) and SmartGain,
// which sets an input headroom cut and a makeup boost once per block from the meters.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "engine/biquad.h"
#include "engine/shaper.h"

namespace ostrel {

// out[i] = 20 * log10(x[i]) for n values, four at a time in the vector unit (256-bit when the
// processor has it, the same numbers either way). Within about one double ulp of log10; values that
// are not positive, finite and normal go through math::log10. out may equal x.
void decibelsBlock(const double* x, double* out, std::size_t n);

// out[i] = 10^(db[i] * 0.05) for n values, as decibelsBlock. Within about one double ulp of
// pow(10, db * 0.05) and exactly 1 for 0 dB; exponents beyond +-300 go through math::pow.
void gainsFromDecibelsBlock(const double* db, double* out, std::size_t n);

class Compressor {
public:
    void prepare(double rate);
    void apply(const CompressorSettings& settings);
    void clear() {
        envelope = -90.0;
        gainReduction = 0.0f;
    }

    // One stereo-linked sample pair, in place.
    void process(double& L, double& R) { processBlock(&L, &R, 1); }

    // n pairs in place; the same result as n calls of process.
    void processBlock(double* L, double* R, std::size_t n);

    // Static curve: gain in dB (<= 0) for a detector level in dB.
    double gainComputerDb(double env) const {
        if (!(settings.ratio > 1.001f)) return 0.0;
        const double ratio = settings.ratio;
        const double threshold = settings.thresholdDb;
        const double diff = env - threshold;
        const double W = std::max(static_cast<double>(settings.kneeDb), 0.001);
        // All three regions are evaluated and one is selected, which keeps the detector loop free
        // of hard-to-predict branches while the level moves through the knee.
        const double t = diff + W / 2.0;
        const double knee = env + (1.0 / ratio - 1.0) * (t * t) / (2.0 * W);
        const double above = threshold + diff / ratio;
        const double out = 2.0 * diff < -W ? env : (2.0 * diff > W ? above : knee);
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
    Limiter() { pairSoftClip(); }
    void prepare(double rate);
    void apply(const OutputSettings& settings);
    void clear() {
        gainState = 1.0;
        gainReduction = 0.0f;
    }

    void process(double& L, double& R) { processBlock(&L, &R, 1); }

    // n pairs in place; the same result as n calls of process (the published reduction is the one
    // of the last pair, so it is computed once).
    void processBlock(double* L, double* R, std::size_t n);

    static float reductionDb(double applied) {
        // applied never exceeds 1 (target <= 1 and the state moves between targets), so 1 means none.
        if (applied >= 1.0) return 0.0f;
        return static_cast<float>(std::max(-20.0 * math::log10(std::max(applied, 1e-6)), 0.0));
    }

    // Copies the curve into softClipPairs; prepare does it after building the curve.
    void pairSoftClip() { fillShaperPairs(softClipPairs, softClip); }

    double sampleRate = 48000.0;
    OutputSettings settings{};
    ShaperTable softClip{};
    // The curve laid out for the vector lookup.
    ShaperPairs softClipPairs{};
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
