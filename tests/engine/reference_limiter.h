// The limiter's block kernel as it was before its curve lookup was reworked, kept to compare the
// current kernels against bit for bit: the lookup clamps x to -1..1, converts the index back from
// an integer and reads float pairs. Test code only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "engine/dynamics.h"
#include "engine/simd.h"

namespace ostrel {

// shape(curve, x) for four values (the same operations as shape()), reading the paired table.
[[gnu::always_inline]] inline void referenceLimiterShape4(const float* pairs, double zeroOffset, const simd::F64x4& x,
                                                          simd::F64x4& y) {
    simd::F64x4 c = x < -1.0 ? simd::F64x4{} - 1.0 : x;
    c = c > 1.0 ? simd::F64x4{} + 1.0 : c;
    const simd::F64x4 ax = x < 0.0 ? -x : x;
    c = ax <= simd::kMaxDouble ? c : simd::F64x4{} - 1.0;  // NaN and infinities read the first point
    const simd::F64x4 p = (c + 1.0) * 511.5;
    const simd::I32x4 i = __builtin_convertvector(p, simd::I32x4);  // p >= 0: truncation is the floor
    const simd::F64x4 f = p - __builtin_convertvector(i, simd::F64x4);
    const float* t0 = pairs + 2 * i[0];
    const float* t1 = pairs + 2 * i[1];
    const float* t2 = pairs + 2 * i[2];
    const float* t3 = pairs + 2 * i[3];
    const simd::F64x4 a = simd::F64x4{t0[0], t1[0], t2[0], t3[0]};
    const simd::F64x4 b = simd::F64x4{t0[1], t1[1], t2[1], t3[1]};
    y = a * (1.0 - f) + b * f - zeroOffset;
}

// The limiter over at most 256 pairs: curve readings and per-sample targets (independent of the
// gain state) four at a time, then the gain recurrence alone, then the gains and the clamp.
[[gnu::always_inline]] inline void referenceLimiterChunk(Limiter& lim, const float* pairs, double* l, double* r,
                                                         std::size_t count, double& state, double& applied) {
    constexpr std::size_t kChunk = 256;
    double target[kChunk + 4];
    double gain[kChunk + 4];
    const double ceiling = lim.ceiling, drive = lim.driveGain, zero = lim.softClip.zeroOffset;
    simd::I64x4 overAny{};
    for (std::size_t i = 0; i < count; i += 4) {
        simd::F64x4 x, y;
        const std::size_t k = std::min<std::size_t>(4, count - i);
        double a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
        if (k == 4) {
            simd::load(x, l + i);
            simd::load(y, r + i);
        } else {
            for (std::size_t j = 0; j < k; ++j) {
                a[j] = l[i + j];
                b[j] = r[i + j];
            }
            simd::load(x, a);
            simd::load(y, b);
        }
        simd::F64x4 sl, sr;
        referenceLimiterShape4(pairs, zero, x * drive, sl);
        referenceLimiterShape4(pairs, zero, y * drive, sr);
        const simd::F64x4 al = sl < 0.0 ? -sl : sl, ar = sr < 0.0 ? -sr : sr;
        const simd::F64x4 peak = al < ar ? ar : al;  // std::max(|l|, |r|)
        const simd::I64x4 over = peak > ceiling;
        const simd::F64x4 t = over ? ceiling / peak : simd::F64x4{} + 1.0;
        if (k == 4) {
            simd::store(l + i, sl);
            simd::store(r + i, sr);
            overAny |= over;
        } else {
            for (std::size_t j = 0; j < k; ++j) {
                l[i + j] = sl[j];
                r[i + j] = sr[j];
                overAny[j] |= over[j];
            }
        }
        simd::store(target + i, t);
    }
    // At rest (gain state 1) and with no peak above the ceiling, every target is 1, the state
    // stays exactly 1 and the applied gain is 1: the curve output is the result.
    const bool overCeiling = simd::anyLane(overAny);
    if (state == 1.0 && !overCeiling) {
        applied = 1.0;
        return;
    }
    // The gain recurrence; both candidates are formed and a mask selects one (the direction changes
    // too often for a branch to be predicted).
    {
        const simd::F64x2 att = simd::F64x2{} + lim.attackCoeff, rel = simd::F64x2{} + lim.releaseCoeff;
        simd::F64x2 s = simd::F64x2{} + state;
        for (std::size_t i = 0; i < count; ++i) {
            const simd::F64x2 t = simd::F64x2{} + target[i];
            const simd::F64x2 delta = s - t;
            const simd::F64x2 falling = t + delta * att;
            const simd::F64x2 rising = t + delta * rel;
            s = s > t ? falling : rising;
            gain[i] = s[0];
        }
        state = s[0];
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double g = std::min(gain[i], target[i]);
        gain[i] = g;
        l[i] = clampFinite(g * l[i], -ceiling, ceiling);
        r[i] = clampFinite(g * r[i], -ceiling, ceiling);
    }
    applied = gain[count - 1];
}

// The soft clip curve in the earlier layout: point i and point min(i + 1, last) side by side, as floats.
using ReferenceSoftClipPairs = std::array<float, 2 * kShaperPoints>;
inline ReferenceSoftClipPairs referenceSoftClipPairs(const Limiter& lim) {
    ReferenceSoftClipPairs pairs;
    for (std::size_t i = 0; i < kShaperPoints; ++i) {
        pairs[2 * i] = lim.softClip.points[i];
        pairs[2 * i + 1] = lim.softClip.points[std::min(i + 1, kShaperPoints - 1)];
    }
    return pairs;
}

// Limiter::processBlock as it was, reading the curve from `pairs` (referenceSoftClipPairs of the limiter).
[[gnu::always_inline]] inline void referenceLimiterBlock(Limiter& lim, const ReferenceSoftClipPairs& pairs, double* L,
                                                         double* R, std::size_t n) {
    if (!lim.settings.limiterEnabled) {
        lim.gainReduction = 0.0f;
        return;
    }
    double state = lim.gainState;
    double applied = 1.0;
    for (std::size_t start = 0; start < n; start += 256)
        referenceLimiterChunk(lim, pairs.data(), L + start, R + start, std::min<std::size_t>(256, n - start), state,
                              applied);
    lim.gainState = state;
    if (n > 0) lim.gainReduction = Limiter::reductionDb(applied);
}

}  // namespace ostrel
