#include "engine/analyzer.h"
#include "engine/math.h"
#include "engine/sample_rate.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>

#include "engine/biquad.h"  // clampFinite (double)
#include "engine/simd.h"

namespace ostrel {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kWindowStep = kTwoPi / 4095.0;
constexpr double kBandStep = 1.0 / 63.0;
constexpr double kSemitoneDown = 0.9438743967462762;
constexpr double kSemitoneUp = 1.059463;
constexpr double kPowerScale = 1.0 / 1048576.0;            // 2^-20
constexpr double kHannMainLobe = 2.0 / 3.0;                // 1 / (1 + 0.25 + 0.25)
constexpr std::size_t kHalf = kAnalysisSize / 2;

std::size_t floorPowerOfTwo(std::size_t size, std::size_t& log2Size) {
    size = std::clamp<std::size_t>(size, 2, kFftMaxSize);
    log2Size = 0;
    while ((std::size_t{2} << log2Size) <= size) ++log2Size;
    return std::size_t{1} << log2Size;
}

}  // namespace

FftPlan::FftPlan(std::size_t size) {
    size_ = floorPowerOfTwo(size, log2Size_);
    for (std::size_t i = 0; i < size_; ++i) {
        std::size_t reversed = 0;
        for (std::size_t b = 0; b < log2Size_; ++b) reversed |= ((i >> b) & 1u) << (log2Size_ - 1 - b);
        bitReverse_[i] = static_cast<std::uint16_t>(reversed);
        if (reversed > i) {
            swapFirst_[swapCount_] = static_cast<std::uint16_t>(i);
            swapSecond_[swapCount_] = static_cast<std::uint16_t>(reversed);
            ++swapCount_;
        }
    }
    for (std::size_t length = 2; length <= size_; length <<= 1) {
        const std::size_t half = length / 2;
        const double angle = -kTwoPi / static_cast<double>(length);
        double sine = 0.0, cosine = 1.0;
        math::sincos(angle, sine, cosine);
        const float stepRe = static_cast<float>(cosine);
        const float stepIm = static_cast<float>(sine);
        float wRe = 1.0f;
        float wIm = 0.0f;
        for (std::size_t j = 0; j < half; ++j) {
            twiddleRe_[half - 1 + j] = wRe;
            twiddleIm_[half - 1 + j] = wIm;
            const float nextRe = wRe * stepRe - wIm * stepIm;
            wIm = wRe * stepIm + wIm * stepRe;
            wRe = nextRe;
        }
    }
}

void FftPlan::forward(float* re, float* im) const {
    for (std::size_t k = 0; k < swapCount_; ++k) {
        std::swap(re[swapFirst_[k]], re[swapSecond_[k]]);
        std::swap(im[swapFirst_[k]], im[swapSecond_[k]]);
    }
    forwardFromBitReversed(re, im);
}

void FftPlan::forwardFromBitReversed(float* re, float* im) const {
    if (simd::wideVectors())
        butterfliesAvx2(re, im, false);
    else
        butterflies(re, im, false);
}

void FftPlan::forwardRealFromBitReversed(float* re, float* im) const {
    if (simd::wideVectors())
        butterfliesAvx2(re, im, true);
    else
        butterflies(re, im, true);
}

// The butterfly stages. Every butterfly computes v = b * w, a' = a + v, b' = a - v with the stage's
// tabulated twiddle w in float, whatever the loop order; the loops only group the butterflies so that
// eight run side by side.
struct FftKernel {
    using F32x8 = simd::F32x8;

    // Vectors travel by reference: passing them by value would tie the calling convention to the
    // instruction set.
    static void load(F32x8& v, const float* p) { simd::load(v, p); }
    static void store(float* p, const F32x8& v) { simd::store(p, v); }

    [[gnu::always_inline]] static inline void butterfly(F32x8& aRe, F32x8& aIm, F32x8& bRe, F32x8& bIm, const F32x8& wr,
                                                        const F32x8& wi) {
        const F32x8 vRe = bRe * wr - bIm * wi;
        const F32x8 vIm = bRe * wi + bIm * wr;
        const F32x8 uRe = aRe, uIm = aIm;
        aRe = uRe + vRe;
        aIm = uIm + vIm;
        bRe = uRe - vRe;
        bIm = uIm - vIm;
    }

    // vectorised: eight butterflies side by side (worth it only where 256-bit vectors are native);
    // otherwise one butterfly at a time.
    // realInput: the imaginary parts are taken as 0 without being read.
    [[gnu::always_inline]] static inline void run(const FftPlan& plan, float* re, float* im, bool vectorised,
                                                  bool realInput) {
        const std::size_t n = plan.size_;
        const float* twr = plan.twiddleRe_.data();
        const float* twi = plan.twiddleIm_.data();
        if (n < 16 || !vectorised) {
            if (realInput) std::fill(im, im + n, 0.0f);
            for (std::size_t half = 1; half < n; half <<= 1) {
                const float* wr = twr + (half - 1);
                const float* wi = twi + (half - 1);
                for (std::size_t start = 0; start < n; start += 2 * half) {
                    for (std::size_t j = 0; j < half; ++j) {
                        float* aRe = re + start + j;
                        float* aIm = im + start + j;
                        float* bRe = aRe + half;
                        float* bIm = aIm + half;
                        const float vRe = *bRe * wr[j] - *bIm * wi[j];
                        const float vIm = *bRe * wi[j] + *bIm * wr[j];
                        const float uRe = *aRe, uIm = *aIm;
                        *aRe = uRe + vRe;
                        *aIm = uIm + vIm;
                        *bRe = uRe - vRe;
                        *bIm = uIm - vIm;
                    }
                }
            }
            return;
        }
        // Half lengths 1, 2 and 4: each run of 16 values holds 8 butterflies; gather their a and b
        // sides into two vectors, run them, and put them back.
        const F32x8 w1r = {twr[0], twr[0], twr[0], twr[0], twr[0], twr[0], twr[0], twr[0]};
        const F32x8 w1i = {twi[0], twi[0], twi[0], twi[0], twi[0], twi[0], twi[0], twi[0]};
        const F32x8 w2r = {twr[1], twr[2], twr[1], twr[2], twr[1], twr[2], twr[1], twr[2]};
        const F32x8 w2i = {twi[1], twi[2], twi[1], twi[2], twi[1], twi[2], twi[1], twi[2]};
        const F32x8 w4r = {twr[3], twr[4], twr[5], twr[6], twr[3], twr[4], twr[5], twr[6]};
        const F32x8 w4i = {twi[3], twi[4], twi[5], twi[6], twi[3], twi[4], twi[5], twi[6]};
        for (std::size_t i = 0; i < n; i += 16) {
            F32x8 xr, yr, xi, yi;
            load(xr, re + i);
            load(yr, re + i + 8);
            if (realInput) {
                // All imaginary parts are zero: the first twiddle is exactly 1, so half 1 only adds and subtracts
                // the real parts and leaves the imaginary parts at zero; half 2 multiplies only real parts.
                F32x8 ar = __builtin_shufflevector(xr, yr, 0, 2, 8, 10, 4, 6, 12, 14);
                F32x8 br = __builtin_shufflevector(xr, yr, 1, 3, 9, 11, 5, 7, 13, 15);
                const F32x8 sum = ar + br, difference = ar - br;
                xr = __builtin_shufflevector(sum, difference, 0, 8, 1, 9, 4, 12, 5, 13);
                yr = __builtin_shufflevector(sum, difference, 2, 10, 3, 11, 6, 14, 7, 15);
                ar = __builtin_shufflevector(xr, yr, 0, 1, 8, 9, 4, 5, 12, 13);
                br = __builtin_shufflevector(xr, yr, 2, 3, 10, 11, 6, 7, 14, 15);
                const F32x8 vRe = br * w2r, vIm = br * w2i;
                const F32x8 aRe = ar + vRe, bRe = ar - vRe, bIm = -vIm;
                xr = __builtin_shufflevector(aRe, bRe, 0, 1, 8, 9, 4, 5, 12, 13);
                yr = __builtin_shufflevector(aRe, bRe, 2, 3, 10, 11, 6, 7, 14, 15);
                xi = __builtin_shufflevector(vIm, bIm, 0, 1, 8, 9, 4, 5, 12, 13);
                yi = __builtin_shufflevector(vIm, bIm, 2, 3, 10, 11, 6, 7, 14, 15);
            } else {
                load(xi, im + i);
                load(yi, im + i + 8);
                // half 1: a at even, b at odd positions (patterns that stay inside 128-bit lanes)
                F32x8 ar = __builtin_shufflevector(xr, yr, 0, 2, 8, 10, 4, 6, 12, 14);
                F32x8 br = __builtin_shufflevector(xr, yr, 1, 3, 9, 11, 5, 7, 13, 15);
                F32x8 ai = __builtin_shufflevector(xi, yi, 0, 2, 8, 10, 4, 6, 12, 14);
                F32x8 bi = __builtin_shufflevector(xi, yi, 1, 3, 9, 11, 5, 7, 13, 15);
                butterfly(ar, ai, br, bi, w1r, w1i);
                xr = __builtin_shufflevector(ar, br, 0, 8, 1, 9, 4, 12, 5, 13);
                yr = __builtin_shufflevector(ar, br, 2, 10, 3, 11, 6, 14, 7, 15);
                xi = __builtin_shufflevector(ai, bi, 0, 8, 1, 9, 4, 12, 5, 13);
                yi = __builtin_shufflevector(ai, bi, 2, 10, 3, 11, 6, 14, 7, 15);
                // half 2: a at positions 0, 1 of every four, b at 2, 3
                ar = __builtin_shufflevector(xr, yr, 0, 1, 8, 9, 4, 5, 12, 13);
                br = __builtin_shufflevector(xr, yr, 2, 3, 10, 11, 6, 7, 14, 15);
                ai = __builtin_shufflevector(xi, yi, 0, 1, 8, 9, 4, 5, 12, 13);
                bi = __builtin_shufflevector(xi, yi, 2, 3, 10, 11, 6, 7, 14, 15);
                butterfly(ar, ai, br, bi, w2r, w2i);
                xr = __builtin_shufflevector(ar, br, 0, 1, 8, 9, 4, 5, 12, 13);
                yr = __builtin_shufflevector(ar, br, 2, 3, 10, 11, 6, 7, 14, 15);
                xi = __builtin_shufflevector(ai, bi, 0, 1, 8, 9, 4, 5, 12, 13);
                yi = __builtin_shufflevector(ai, bi, 2, 3, 10, 11, 6, 7, 14, 15);
            }
            // half 4: a at positions 0..3 of every eight, b at 4..7
            F32x8 ar = __builtin_shufflevector(xr, yr, 0, 1, 2, 3, 8, 9, 10, 11);
            F32x8 br = __builtin_shufflevector(xr, yr, 4, 5, 6, 7, 12, 13, 14, 15);
            F32x8 ai = __builtin_shufflevector(xi, yi, 0, 1, 2, 3, 8, 9, 10, 11);
            F32x8 bi = __builtin_shufflevector(xi, yi, 4, 5, 6, 7, 12, 13, 14, 15);
            butterfly(ar, ai, br, bi, w4r, w4i);
            store(re + i, __builtin_shufflevector(ar, br, 0, 1, 2, 3, 8, 9, 10, 11));
            store(re + i + 8, __builtin_shufflevector(ar, br, 4, 5, 6, 7, 12, 13, 14, 15));
            store(im + i, __builtin_shufflevector(ai, bi, 0, 1, 2, 3, 8, 9, 10, 11));
            store(im + i + 8, __builtin_shufflevector(ai, bi, 4, 5, 6, 7, 12, 13, 14, 15));
        }
        // Half lengths 8 and up: two stages per pass, then a last single one when their count is odd.
        std::size_t half = 8;
        for (; 4 * half <= n; half *= 4) twoStages(re, im, n, twr, twi, half);
        if (2 * half <= n) oneStage(re, im, n, twr, twi, half);
    }

    // Stages h and 2h in one pass: four vectors a, b, c, d at distances of h run stage h on (a, b) and
    // (c, d), then stage 2h on (a, c) and (b, d).
    [[gnu::always_inline]] static inline void twoStages(float* re, float* im, std::size_t n, const float* twr,
                                                        const float* twi, std::size_t h) {
        const float* wr = twr + (h - 1);
        const float* wi = twi + (h - 1);
        const float* wr2 = twr + (2 * h - 1);
        const float* wi2 = twi + (2 * h - 1);
        for (std::size_t start = 0; start < n; start += 4 * h) {
            for (std::size_t j = 0; j < h; j += 8) {
                float* pr = re + start + j;
                float* pi = im + start + j;
                F32x8 ar, ai, br, bi, cr, ci, dr, di, w, v;
                load(ar, pr);
                load(ai, pi);
                load(br, pr + h);
                load(bi, pi + h);
                load(cr, pr + 2 * h);
                load(ci, pi + 2 * h);
                load(dr, pr + 3 * h);
                load(di, pi + 3 * h);
                load(w, wr + j);
                load(v, wi + j);
                butterfly(ar, ai, br, bi, w, v);
                butterfly(cr, ci, dr, di, w, v);
                load(w, wr2 + j);
                load(v, wi2 + j);
                butterfly(ar, ai, cr, ci, w, v);
                load(w, wr2 + j + h);
                load(v, wi2 + j + h);
                butterfly(br, bi, dr, di, w, v);
                store(pr, ar);
                store(pi, ai);
                store(pr + h, br);
                store(pi + h, bi);
                store(pr + 2 * h, cr);
                store(pi + 2 * h, ci);
                store(pr + 3 * h, dr);
                store(pi + 3 * h, di);
            }
        }
    }

    // The single stage h.
    [[gnu::always_inline]] static inline void oneStage(float* re, float* im, std::size_t n, const float* twr,
                                                       const float* twi, std::size_t h) {
        const float* wr = twr + (h - 1);
        const float* wi = twi + (h - 1);
        for (std::size_t start = 0; start < n; start += 2 * h) {
            for (std::size_t j = 0; j < h; j += 8) {
                float* pr = re + start + j;
                float* pi = im + start + j;
                F32x8 ar, ai, br, bi, w, v;
                load(ar, pr);
                load(ai, pi);
                load(br, pr + h);
                load(bi, pi + h);
                load(w, wr + j);
                load(v, wi + j);
                butterfly(ar, ai, br, bi, w, v);
                store(pr, ar);
                store(pi, ai);
                store(pr + h, br);
                store(pi + h, bi);
            }
        }
    }
};

void FftPlan::butterflies(float* re, float* im, bool realInput) const {
    FftKernel::run(*this, re, im, false, realInput);
}

[[OSTREL_SIMD_AVX2]] void FftPlan::butterfliesAvx2(float* re, float* im, bool realInput) const {
    FftKernel::run(*this, re, im, true, realInput);
}

// The analysis of one ring: window, transform and power spectrum. The butterflies are those of
// FftKernel for real input (the same operations on the same values), grouped so that the data passes
// through memory fewer times:
//  - the first pass reads the ring in the transform's bit-reversed order, windows it and runs the
//    stages with half lengths 1, 2, 4 and 8;
//  - halves 16 ... 512, three stages per pass, one run of 1024 places at a time so that the run stays
//    in the first-level cache for all six;
//  - the last pass runs 1024 and 2048 and turns the result straight into power, computing only the
//    outputs of bins 0 ... lastBin (the bins above 2047 mirror those below and are never read).
struct AnalysisKernel {
    using F32x4 = simd::F32x4;
    using F32x8 = simd::F32x8;
    using F64x4 = simd::F64x4;
    static_assert(kAnalysisSize == 4096, "the passes are laid out for 4096 points");
    static constexpr std::size_t kRunStride = SpectrumAnalyzer::kRunStride;
    static constexpr std::size_t kImagStart = SpectrumAnalyzer::kImagStart;

    // Place k of the transform in the working space: run k / 1024, offset k mod 1024.
    static float* realAt(float* work, std::size_t k) { return work + (k >> 10) * kRunStride + (k & 1023); }
    static float* imagAt(float* work, std::size_t k) { return work + kImagStart + (k >> 10) * kRunStride + (k & 1023); }

    static void load(F32x8& v, const float* p) { simd::load(v, p); }
    static void store(float* p, const F32x8& v) { simd::store(p, v); }

    // Rows become columns: afterwards r[j][l] holds what r[l][j] held.
    [[gnu::always_inline]] static inline void transpose(F32x8* r) {
        const F32x8 t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
        const F32x8 t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
        const F32x8 t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
        const F32x8 t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
        const F32x8 t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
        const F32x8 t5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
        const F32x8 t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
        const F32x8 t7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
        const F32x8 u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
        const F32x8 u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
        const F32x8 u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        const F32x8 u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
        const F32x8 u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
        const F32x8 u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
        const F32x8 u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
        const F32x8 u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
        r[0] = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
        r[1] = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
        r[2] = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
        r[3] = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
        r[4] = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
        r[5] = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
        r[6] = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
        r[7] = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
    }

    // a = a + b * w: the first output of a butterfly alone.
    [[gnu::always_inline]] static inline void sumOnly(F32x8& aRe, F32x8& aIm, const F32x8& bRe, const F32x8& bIm,
                                                      const F32x8& wr, const F32x8& wi) {
        const F32x8 vRe = bRe * wr - bIm * wi;
        const F32x8 vIm = bRe * wi + bIm * wr;
        aRe = aRe + vRe;
        aIm = aIm + vIm;
    }

    // P = (re^2 + im^2) 2^-20 in double for eight bins.
    [[gnu::always_inline]] static inline void storePower(double* p, const F32x8& re, const F32x8& im) {
        const F32x4 reLow = __builtin_shufflevector(re, re, 0, 1, 2, 3);
        const F32x4 reHigh = __builtin_shufflevector(re, re, 4, 5, 6, 7);
        const F32x4 imLow = __builtin_shufflevector(im, im, 0, 1, 2, 3);
        const F32x4 imHigh = __builtin_shufflevector(im, im, 4, 5, 6, 7);
        const F64x4 rl = __builtin_convertvector(reLow, F64x4), il = __builtin_convertvector(imLow, F64x4);
        const F64x4 rh = __builtin_convertvector(reHigh, F64x4), ih = __builtin_convertvector(imHigh, F64x4);
        const F64x4 low = (rl * rl + il * il) * kPowerScale;
        const F64x4 high = (rh * rh + ih * ih) * kPowerScale;
        simd::store(p, low);
        simd::store(p + 4, high);
    }

    // ring in arrival order with its oldest value at rotation * 1024; window in age order.
    [[gnu::always_inline]] static inline void run(const FftPlan& plan, const float* ring, std::size_t rotation,
                                                  const float* window, float* work, double* power,
                                                  std::size_t lastBin) {
        firstPass(plan, ring, rotation, window, work);
        middlePasses(plan, work);
        lastPass(plan, work, power, lastBin);
    }

    [[gnu::always_inline]] static inline void firstPass(const FftPlan& plan, const float* ring, std::size_t rotation,
                                                        const float* window, float* work) {
        const float* twr = plan.twiddleRe_.data();
        const float* twi = plan.twiddleIm_.data();

        // Transform place k = 16 c + b takes the value of age bitReverse(k) = 256 rev4(b) + rev8(c).
        // Eight rows of 8 consecutive ages r0 ... r0 + 7, 256 s apart, transposed, give for each
        // r0 + j the values of one run of 16 places (c = rev8(r0 + j)): the even places 0, 2, ... 14
        // (rows s = rev4 of those) in one vector and the odd ones (rows s + 8) in the other. Each
        // stage then finds its pairs in the same lanes of two vectors; between stages one shuffle per
        // vector moves the next stage's place bit into the choice of vector (within 128-bit halves
        // for halves 2 and 4, across them for half 8).
        constexpr std::size_t kRows[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        const F32x8 w2r = {twr[1], twr[2], twr[1], twr[2], twr[1], twr[2], twr[1], twr[2]};
        const F32x8 w2i = {twi[1], twi[2], twi[1], twi[2], twi[1], twi[2], twi[1], twi[2]};
        const F32x8 w4r = {twr[3], twr[4], twr[5], twr[6], twr[3], twr[4], twr[5], twr[6]};
        const F32x8 w4i = {twi[3], twi[4], twi[5], twi[6], twi[3], twi[4], twi[5], twi[6]};
        F32x8 w8r, w8i;
        load(w8r, twr + 7);
        load(w8i, twi + 7);
        const std::size_t rowShift = 4 * rotation;  // ages 256 s are ring rows (s + 4 rotation) mod 16
        for (std::size_t r0 = 0; r0 < 256; r0 += 8) {
            F32x8 even[8], odd[8];
            for (std::size_t l = 0; l < 8; ++l) {
                const std::size_t s = kRows[l];
                F32x8 value, weight;
                load(value, ring + ((s + rowShift) & 15) * 256 + r0);
                load(weight, window + s * 256 + r0);
                even[l] = value * weight;
                load(value, ring + ((s + 8 + rowShift) & 15) * 256 + r0);
                load(weight, window + (s + 8) * 256 + r0);
                odd[l] = value * weight;
            }
            transpose(even);
            transpose(odd);
            for (std::size_t j = 0; j < 8; ++j) {
                const std::size_t k = plan.bitReverse_[r0 + j];  // 16 rev8(r0 + j)
                // Half 1 with imaginary parts zero and a twiddle of exactly 1, half 2 on real parts,
                // half 4, as FftKernel's real-input pass does them.
                const F32x8 sum = even[j] + odd[j], difference = even[j] - odd[j];
                // places 0, 1, 4, 5, 8, 9, 12, 13 and 2, 3, 6, 7, 10, 11, 14, 15
                const F32x8 ar2 = __builtin_shufflevector(sum, difference, 0, 8, 2, 10, 4, 12, 6, 14);
                const F32x8 br2 = __builtin_shufflevector(sum, difference, 1, 9, 3, 11, 5, 13, 7, 15);
                const F32x8 vRe = br2 * w2r, vIm = br2 * w2i;
                const F32x8 aRe = ar2 + vRe, bRe = ar2 - vRe, bIm = -vIm;
                // places 0 ... 3, 8 ... 11 and 4 ... 7, 12 ... 15
                F32x8 ar = __builtin_shufflevector(aRe, bRe, 0, 1, 8, 9, 4, 5, 12, 13);
                F32x8 br = __builtin_shufflevector(aRe, bRe, 2, 3, 10, 11, 6, 7, 14, 15);
                F32x8 ai = __builtin_shufflevector(vIm, bIm, 0, 1, 8, 9, 4, 5, 12, 13);
                F32x8 bi = __builtin_shufflevector(vIm, bIm, 2, 3, 10, 11, 6, 7, 14, 15);
                FftKernel::butterfly(ar, ai, br, bi, w4r, w4i);
                // places 0 ... 7 and 8 ... 15
                F32x8 xr = __builtin_shufflevector(ar, br, 0, 1, 2, 3, 8, 9, 10, 11);
                F32x8 yr = __builtin_shufflevector(ar, br, 4, 5, 6, 7, 12, 13, 14, 15);
                F32x8 xi = __builtin_shufflevector(ai, bi, 0, 1, 2, 3, 8, 9, 10, 11);
                F32x8 yi = __builtin_shufflevector(ai, bi, 4, 5, 6, 7, 12, 13, 14, 15);
                // half 8: the two halves of the run
                FftKernel::butterfly(xr, xi, yr, yi, w8r, w8i);
                float* re = realAt(work, k);
                float* im = imagAt(work, k);
                store(re, xr);
                store(re + 8, yr);
                store(im, xi);
                store(im + 8, yi);
            }
        }

    }

    [[gnu::always_inline]] static inline void middlePasses(const FftPlan& plan, float* work) {
        const float* twr = plan.twiddleRe_.data();
        const float* twi = plan.twiddleIm_.data();
        // Halves 16 ... 512 stay within runs of 1024 places: each run goes through all six stages,
        // three per pass, while it is in the first-level cache.
        for (std::size_t run = 0; run < kAnalysisSize; run += 1024) {
            threeStages(realAt(work, run), imagAt(work, run), twr, twi, 16);
            threeStages(realAt(work, run), imagAt(work, run), twr, twi, 128);
        }
    }

    // Stages h, 2h and 4h on one run of 1024 places: eight vectors at distances of h run stage h on
    // neighbouring pairs, stage 2h on pairs two apart and stage 4h on pairs four apart, eight
    // consecutive butterflies at a time. (The loops over the eight vectors must unroll for them to
    // stay in registers.)
    [[gnu::always_inline]] static inline void threeStages(float* re, float* im, const float* twr, const float* twi,
                                                          std::size_t h) {
        const float* wr1 = twr + (h - 1);
        const float* wi1 = twi + (h - 1);
        const float* wr2 = twr + (2 * h - 1);
        const float* wi2 = twi + (2 * h - 1);
        const float* wr4 = twr + (4 * h - 1);
        const float* wi4 = twi + (4 * h - 1);
        for (std::size_t start = 0; start < 1024; start += 8 * h) {
            for (std::size_t j = 0; j < h; j += 8) {
                float* pr = re + start + j;
                float* pi = im + start + j;
                F32x8 xr[8], xi[8], w, v;
#pragma GCC unroll 8
                for (std::size_t m = 0; m < 8; ++m) {
                    load(xr[m], pr + m * h);
                    load(xi[m], pi + m * h);
                }
                load(w, wr1 + j);
                load(v, wi1 + j);
#pragma GCC unroll 4
                for (std::size_t m = 0; m < 8; m += 2) FftKernel::butterfly(xr[m], xi[m], xr[m + 1], xi[m + 1], w, v);
#pragma GCC unroll 2
                for (std::size_t m = 0; m < 2; ++m) {
                    load(w, wr2 + j + m * h);
                    load(v, wi2 + j + m * h);
                    FftKernel::butterfly(xr[m], xi[m], xr[m + 2], xi[m + 2], w, v);
                    FftKernel::butterfly(xr[m + 4], xi[m + 4], xr[m + 6], xi[m + 6], w, v);
                }
#pragma GCC unroll 4
                for (std::size_t m = 0; m < 4; ++m) {
                    load(w, wr4 + j + m * h);
                    load(v, wi4 + j + m * h);
                    FftKernel::butterfly(xr[m], xi[m], xr[m + 4], xi[m + 4], w, v);
                }
#pragma GCC unroll 8
                for (std::size_t m = 0; m < 8; ++m) {
                    store(pr + m * h, xr[m]);
                    store(pi + m * h, xi[m]);
                }
            }
        }
    }

    [[gnu::always_inline]] static inline void lastPass(const FftPlan& plan, float* work, double* power,
                                                       std::size_t lastBin) {
        const float* twr = plan.twiddleRe_.data();
        const float* twi = plan.twiddleIm_.data();
        // Halves 1024 and 2048: a, b, c, d 1024 apart; stage 1024 on (a, b) and (c, d), then only the
        // first outputs of stage 2048, a + c w (bins j) and b + d w' (bins j + 1024).
        const float* wr1 = twr + 1023;
        const float* wi1 = twi + 1023;
        const float* wr2 = twr + 2047;
        const float* wi2 = twi + 2047;
        float* re = work;
        float* im = work + kImagStart;
        for (std::size_t j = 0; j < 1024 && j <= lastBin; j += 8) {
            F32x8 ar, ai, br, bi, cr, ci, dr, di, w, v;
            load(ar, re + j);
            load(ai, im + j);
            load(br, re + j + 1 * kRunStride);
            load(bi, im + j + 1 * kRunStride);
            load(cr, re + j + 2 * kRunStride);
            load(ci, im + j + 2 * kRunStride);
            load(dr, re + j + 3 * kRunStride);
            load(di, im + j + 3 * kRunStride);
            load(w, wr1 + j);
            load(v, wi1 + j);
            const bool upper = j + 1024 <= lastBin;
            if (upper) {
                FftKernel::butterfly(ar, ai, br, bi, w, v);
                FftKernel::butterfly(cr, ci, dr, di, w, v);
            } else {
                sumOnly(ar, ai, br, bi, w, v);
                sumOnly(cr, ci, dr, di, w, v);
            }
            load(w, wr2 + j);
            load(v, wi2 + j);
            sumOnly(ar, ai, cr, ci, w, v);
            storePower(power + j, ar, ai);
            if (upper) {
                load(w, wr2 + j + 1024);
                load(v, wi2 + j + 1024);
                sumOnly(br, bi, dr, di, w, v);
                storePower(power + j + 1024, br, bi);
            }
        }
    }
};

namespace {

void analysisBase(const FftPlan& plan, const float* ring, std::size_t rotation, const float* window, float* work,
                  double* power, std::size_t lastBin) {
    AnalysisKernel::run(plan, ring, rotation, window, work, power, lastBin);
}

[[OSTREL_SIMD_AVX2]] void analysisAvx2(const FftPlan& plan, const float* ring, std::size_t rotation,
                                       const float* window, float* work, double* power,
                                       std::size_t lastBin) {
    AnalysisKernel::run(plan, ring, rotation, window, work, power, lastBin);
}

// The same 256-bit kernel with AVX-512VL's 32 vector registers, so the passes of three stages keep
// all their values in registers.
[[OSTREL_SIMD_AVX512]] void analysisAvx512(const FftPlan& plan, const float* ring, std::size_t rotation,
                                           const float* window, float* work, double* power,
                                           std::size_t lastBin) {
    AnalysisKernel::run(plan, ring, rotation, window, work, power, lastBin);
}

}  // namespace

SpectrumAnalyzer::SpectrumAnalyzer() { prepare(48000.0); }

void SpectrumAnalyzer::prepare(double sampleRate) {
    sampleRate_ = floorSampleRate(sampleRate);

    for (std::size_t i = 0; i < kAnalysisSize; ++i)
        window_[i] = static_cast<float>((1.0 - math::cos(static_cast<double>(i) * kWindowStep)) / 2.0);

    const double binsPerHz = static_cast<double>(kAnalysisSize) / sampleRate_;
    const double minimumBandWidth = 1.25 * sampleRate_ / static_cast<double>(kAnalysisSize);
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        const float centre = static_cast<float>(20.0 * math::pow(1000.0, static_cast<double>(j) * kBandStep));
        bandCentres_[j] = centre;
        bandTilt_[j] = static_cast<float>(1.5 * math::log2(std::max(static_cast<double>(centre), 20.0) * 0.001));

        BandPlan plan;
        const double lo = centre * kSemitoneDown;
        const double hi = centre * kSemitoneUp;
        if (hi - lo > minimumBandWidth) {
            const double k0 = std::max(std::floor(lo * binsPerHz), 1.0);
            const double k1 = std::min(std::ceil(hi * binsPerHz), static_cast<double>(kHalf - 1));
            if (k1 > k0) {
                plan.wide = true;
                plan.k0 = static_cast<std::uint16_t>(k0);
                plan.k1 = static_cast<std::uint16_t>(k1);
            }
        }
        if (!plan.wide) {
            const double v = centre * binsPerHz;
            if (v >= 1.0) {
                const double k = std::min(std::floor(v), static_cast<double>(kHalf - 2));
                plan.k0 = static_cast<std::uint16_t>(k);
                plan.weight = clampFinite(v - k, 0.0, 1.0);
            } else {
                const double w = std::max(v, 0.0);
                plan.belowFirstBin = true;
                plan.weight = w * w * w;
            }
        }
        bandPlan_[j] = plan;
        if (j == 0) wideCount_ = 0;
        if (plan.wide) wideBands_[wideCount_++] = static_cast<std::uint8_t>(j);
        const std::size_t last = plan.wide ? plan.k1 : plan.belowFirstBin ? 1u : plan.k0 + 1u;
        lastBin_ = j == 0 ? last : std::max(lastBin_, last);
    }
    clear();
}

void SpectrumAnalyzer::clear() {
    inputRing_.fill(0.0f);
    outputRing_.fill(0.0f);
    inputBands_.fill(kSpectrumFloorDb);
    outputBands_.fill(kSpectrumFloorDb);
    writePosition_ = 0;
    hopCounter_ = 0;
    valid_ = false;
}

bool SpectrumAnalyzer::push(const float* dry, const float* processed, std::size_t count) {
    if (dry == nullptr || processed == nullptr || count == 0) return false;
    bool analysed = false;
    std::size_t n = 0;
    while (n < count) {
        // Copy up to the next analysis point (or the end of the ring) in one run.
        const std::size_t toHop = kAnalysisHop - hopCounter_;
        const std::size_t toWrap = kAnalysisSize - writePosition_;
        const std::size_t run = std::min({count - n, toHop, toWrap});
        std::memcpy(inputRing_.data() + writePosition_, dry + n, run * sizeof(float));
        std::memcpy(outputRing_.data() + writePosition_, processed + n, run * sizeof(float));
        n += run;
        writePosition_ = (writePosition_ + run) % kAnalysisSize;
        hopCounter_ += run;
        if (hopCounter_ == kAnalysisHop) {
            hopCounter_ = 0;
            analyse();
            valid_ = true;
            analysed = true;
        }
    }
    return analysed;
}

void SpectrumAnalyzer::powerSpectrum(const std::array<float, kAnalysisSize>& ring, PowerSpectrum& power) {
    // Analyses fall at multiples of 1024 values (the write position and the hop counter start
    // together at 0 and advance together), so the oldest value sits at a multiple of 1024.
    const std::size_t rotation = writePosition_ / kAnalysisHop;
    if (simd::widestVectors())
        analysisAvx512(fft_, ring.data(), rotation, window_.data(), work_.data(), power.data(), lastBin_);
    else if (simd::wideVectors())
        analysisAvx2(fft_, ring.data(), rotation, window_.data(), work_.data(), power.data(), lastBin_);
    else
        analysisBase(fft_, ring.data(), rotation, window_.data(), work_.data(), power.data(), lastBin_);
}

namespace {

// The band's power u from the power spectrum, by the band's plan.
template <class Plan, class Power>
double bandPower(const Plan& plan, const Power& power) {
    if (plan.belowFirstBin) return power[1] * plan.weight;
    const double t = plan.weight;
    return power[plan.k0] * (1.0 - t) + power[plan.k0 + 1] * t;
}

// One analysis step of a band level from log10 of its power (at least 1e-12): the power in dB with
// its tilt, clamped, then smoothed (half the distance up, 24 % of it down).
void smoothBand(float& band, double log10Power, float tilt) {
    const float level = clampFinite(static_cast<float>(10.0 * log10Power) + tilt - 4.0f, kSpectrumFloorDb, 6.0f);
    const float rate = level > band ? 0.5f : 0.24f;
    band += (level - band) * rate;
}

}  // namespace

void SpectrumAnalyzer::analyse() {
    powerSpectrum(inputRing_, inputPower_);
    powerSpectrum(outputRing_, outputPower_);

    std::array<double, kSpectrumBands> uIn, uOut;
    // The bands that sum bins, four at a time: eight chains of additions side by side, each in bin
    // order as the band's sum alone would run. A band past its last bin adds the zero entry, which
    // leaves its sum as it is (sums start at +0 and powers are never -0).
    for (std::size_t g = 0; g < wideCount_; g += 4) {
        std::size_t first[4], length[4], longest = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            first[i] = kZeroBin;
            length[i] = 0;
            if (g + i < wideCount_) {
                const BandPlan& plan = bandPlan_[wideBands_[g + i]];
                first[i] = plan.k0;
                length[i] = std::size_t{plan.k1} - plan.k0 + 1;
            }
            longest = std::max(longest, length[i]);
        }
        double sumIn[4] = {0.0, 0.0, 0.0, 0.0}, sumOut[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t t = 0; t < longest; ++t) {
            for (std::size_t i = 0; i < 4; ++i) {
                const std::size_t k = t < length[i] ? first[i] + t : kZeroBin;
                sumIn[i] += inputPower_[k];
                sumOut[i] += outputPower_[k];
            }
        }
        for (std::size_t i = 0; i < 4 && g + i < wideCount_; ++i) {
            uIn[wideBands_[g + i]] = kHannMainLobe * sumIn[i];
            uOut[wideBands_[g + i]] = kHannMainLobe * sumOut[i];
        }
    }
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        const BandPlan& plan = bandPlan_[j];
        if (!plan.wide) {
            uIn[j] = bandPower(plan, inputPower_);
            uOut[j] = bandPower(plan, outputPower_);
        }
    }
    // The logarithms of all band powers in one block, four at a time (the same bits as one by one).
    std::array<double, 2 * kSpectrumBands> logPower;
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        logPower[j] = std::max(uIn[j], 1e-12);
        logPower[kSpectrumBands + j] = std::max(uOut[j], 1e-12);
    }
    math::log10Block(logPower.data(), logPower.data(), logPower.size());
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        smoothBand(inputBands_[j], logPower[j], bandTilt_[j]);
        smoothBand(outputBands_[j], logPower[kSpectrumBands + j], bandTilt_[j]);
    }
}

}  // namespace ostrel
