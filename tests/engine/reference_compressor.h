// The compressor's block kernel as it was before its passes were fused, kept to compare the
// current kernels against bit for bit: the levels, their logarithm, the envelope recurrence, the
// gain curve, the power and the mix each as a pass of its own over the chunk. The logarithm and
// the power are the engine's block functions, which run the same four-value kernels in the same
// groups as the earlier code did. Test code only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/dynamics.h"
#include "engine/simd.h"

namespace ostrel {

[[gnu::always_inline]] inline void referenceCompressorChunk(Compressor& c, double* l, double* r, std::size_t count,
                                                            double& envelope) {
    constexpr std::size_t kChunk = 256;
    double level[kChunk + 4];
    for (std::size_t i = 0; i < count; ++i) level[i] = std::max(std::max(std::fabs(l[i]), std::fabs(r[i])), 1e-6);
    decibelsBlock(level, level, count);

    double* env = level;
    {
        const simd::F64x2 att = simd::F64x2{} + c.attackCoeff, rel = simd::F64x2{} + c.releaseCoeff;
        simd::F64x2 e = simd::F64x2{} + envelope;
        for (std::size_t i = 0; i < count; ++i) {
            const simd::F64x2 x = simd::F64x2{} + level[i];
            const simd::F64x2 delta = e - x;
            const simd::F64x2 rising = x + delta * att;
            const simd::F64x2 falling = x + delta * rel;
            e = x > e ? rising : falling;
            env[i] = e[0];
        }
        envelope = e[0];
    }

    double* gain = level;
    if (c.settings.ratio > 1.001f) {
        const double ratio = c.settings.ratio;
        const double threshold = c.settings.thresholdDb;
        const double W = std::max(static_cast<double>(c.settings.kneeDb), 0.001);
        const double slope = 1.0 / ratio - 1.0, halfW = W / 2.0, twoW = 2.0 * W;
        for (std::size_t i = count; i % 4 != 0; ++i) env[i] = -90.0;
        for (std::size_t i = 0; i < count; i += 4) {
            simd::F64x4 e;
            simd::load(e, env + i);
            const simd::F64x4 diff = e - threshold;
            const simd::F64x4 t = diff + halfW;
            const simd::F64x4 knee = e + slope * (t * t) / twoW;
            const simd::F64x4 above = threshold + diff / ratio;
            const simd::F64x4 out = 2.0 * diff < -W ? e : (2.0 * diff > W ? above : knee);
            const simd::F64x4 g = out - e;
            simd::store(gain + i, g);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) gain[i] = 0.0;
    }
    const double last = gain[count - 1];
    c.gainReduction = last < 0.0 ? static_cast<float>(-last) : 0.0f;

    gainsFromDecibelsBlock(gain, gain, count);
    const double makeup = c.makeupGain, wet = c.wetWeight, dry = c.dryWeight;
    for (std::size_t i = 0; i < count; ++i) {
        const double g = gain[i];
        l[i] = l[i] * g * makeup * wet + l[i] * dry;
        r[i] = r[i] * g * makeup * wet + r[i] * dry;
    }
}

// Compressor::processBlock as it was.
inline void referenceCompressorBlock(Compressor& c, double* L, double* R, std::size_t n) {
    if (!c.settings.enabled) {
        c.gainReduction = 0.0f;
        return;
    }
    double env = c.envelope;
    for (std::size_t start = 0; start < n; start += 256)
        referenceCompressorChunk(c, L + start, R + start, std::min<std::size_t>(256, n - start), env);
    c.envelope = env;
}

}  // namespace ostrel
