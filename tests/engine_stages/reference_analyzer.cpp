// The kept copy of the spectrum analyzer (see reference_analyzer.h).
#include "reference_analyzer.h"
#include "engine/sample_rate.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>

#include "engine/biquad.h"  // clampFinite (double)
#include "engine/math.h"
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
constexpr std::size_t kHalf = kReferenceAnalysisSize / 2;

std::size_t floorPowerOfTwo(std::size_t size, std::size_t& log2Size) {
    size = std::clamp<std::size_t>(size, 2, kReferenceFftMaxSize);
    log2Size = 0;
    while ((std::size_t{2} << log2Size) <= size) ++log2Size;
    return std::size_t{1} << log2Size;
}

}  // namespace

ReferenceFftPlan::ReferenceFftPlan(std::size_t size) {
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
        const float stepRe = static_cast<float>(math::cos(angle));
        const float stepIm = static_cast<float>(math::sin(angle));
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

void ReferenceFftPlan::forward(float* re, float* im) const {
    for (std::size_t k = 0; k < swapCount_; ++k) {
        std::swap(re[swapFirst_[k]], re[swapSecond_[k]]);
        std::swap(im[swapFirst_[k]], im[swapSecond_[k]]);
    }
    forwardFromBitReversed(re, im);
}

void ReferenceFftPlan::forwardFromBitReversed(float* re, float* im) const {
    if (simd::wideVectors())
        butterfliesAvx2(re, im, false);
    else
        butterflies(re, im, false);
}

void ReferenceFftPlan::forwardRealFromBitReversed(float* re, float* im) const {
    if (simd::wideVectors())
        butterfliesAvx2(re, im, true);
    else
        butterflies(re, im, true);
}

// The butterfly stages. Every butterfly computes v = b * w, a' = a + v, b' = a - v with the stage's
// tabulated twiddle w in float, whatever the loop order; the loops only group the butterflies so that
// eight run side by side.
struct ReferenceFftKernel {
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
    [[gnu::always_inline]] static inline void run(const ReferenceFftPlan& plan, float* re, float* im, bool vectorised,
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
        // Half lengths 8 and up, two stages per pass: four vectors a, b, c, d at distances of one half
        // run the stage of half h on (a, b) and (c, d), then the stage of half 2h on (a, c) and (b, d),
        // eight consecutive butterflies at a time.
        std::size_t half = 8;
        for (; 2 * half < n; half *= 4) {
            const float* wr = twr + (half - 1);
            const float* wi = twi + (half - 1);
            const float* wr2 = twr + (2 * half - 1);
            const float* wi2 = twi + (2 * half - 1);
            for (std::size_t start = 0; start < n; start += 4 * half) {
                for (std::size_t j = 0; j < half; j += 8) {
                    float* pr = re + start + j;
                    float* pi = im + start + j;
                    F32x8 ar, ai, br, bi, cr, ci, dr, di, w, v;
                    load(ar, pr);
                    load(ai, pi);
                    load(br, pr + half);
                    load(bi, pi + half);
                    load(cr, pr + 2 * half);
                    load(ci, pi + 2 * half);
                    load(dr, pr + 3 * half);
                    load(di, pi + 3 * half);
                    load(w, wr + j);
                    load(v, wi + j);
                    butterfly(ar, ai, br, bi, w, v);
                    butterfly(cr, ci, dr, di, w, v);
                    load(w, wr2 + j);
                    load(v, wi2 + j);
                    butterfly(ar, ai, cr, ci, w, v);
                    load(w, wr2 + j + half);
                    load(v, wi2 + j + half);
                    butterfly(br, bi, dr, di, w, v);
                    store(pr, ar);
                    store(pi, ai);
                    store(pr + half, br);
                    store(pi + half, bi);
                    store(pr + 2 * half, cr);
                    store(pi + 2 * half, ci);
                    store(pr + 3 * half, dr);
                    store(pi + 3 * half, di);
                }
            }
        }
        // A last single stage when the count of stages from half 8 on is odd.
        for (; half < n; half *= 2) {
            const float* wr = twr + (half - 1);
            const float* wi = twi + (half - 1);
            for (std::size_t start = 0; start < n; start += 2 * half) {
                for (std::size_t j = 0; j < half; j += 8) {
                    float* pr = re + start + j;
                    float* pi = im + start + j;
                    F32x8 ar, ai, br, bi, w, v;
                    load(ar, pr);
                    load(ai, pi);
                    load(br, pr + half);
                    load(bi, pi + half);
                    load(w, wr + j);
                    load(v, wi + j);
                    butterfly(ar, ai, br, bi, w, v);
                    store(pr, ar);
                    store(pi, ai);
                    store(pr + half, br);
                    store(pi + half, bi);
                }
            }
        }
    }
};

void ReferenceFftPlan::butterflies(float* re, float* im, bool realInput) const {
    ReferenceFftKernel::run(*this, re, im, false, realInput);
}

[[OSTREL_SIMD_AVX2]] void ReferenceFftPlan::butterfliesAvx2(float* re, float* im, bool realInput) const {
    ReferenceFftKernel::run(*this, re, im, true, realInput);
}

ReferenceSpectrumAnalyzer::ReferenceSpectrumAnalyzer() { prepare(48000.0); }

void ReferenceSpectrumAnalyzer::prepare(double sampleRate) {
    sampleRate_ = floorSampleRate(sampleRate);

    for (std::size_t i = 0; i < kReferenceAnalysisSize; ++i)
        window_[i] = static_cast<float>((1.0 - math::cos(static_cast<double>(i) * kWindowStep)) / 2.0);
    for (std::size_t k = 0; k < kReferenceAnalysisSize; ++k) {
        windowPermuted_[k] = window_[fft_.bitReverse(k)];
        ringIndex_[k] = static_cast<std::uint16_t>(fft_.bitReverse(k));
    }

    const double binsPerHz = static_cast<double>(kReferenceAnalysisSize) / sampleRate_;
    const double minimumBandWidth = 1.25 * sampleRate_ / static_cast<double>(kReferenceAnalysisSize);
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
    }
    clear();
}

void ReferenceSpectrumAnalyzer::clear() {
    inputRing_.fill(0.0f);
    outputRing_.fill(0.0f);
    inputBands_.fill(kReferenceSpectrumFloorDb);
    outputBands_.fill(kReferenceSpectrumFloorDb);
    writePosition_ = 0;
    hopCounter_ = 0;
    valid_ = false;
}

bool ReferenceSpectrumAnalyzer::push(const float* dry, const float* processed, std::size_t count) {
    if (dry == nullptr || processed == nullptr || count == 0) return false;
    bool analysed = false;
    std::size_t n = 0;
    while (n < count) {
        // Copy up to the next analysis point (or the end of the ring) in one run.
        const std::size_t toHop = kReferenceAnalysisHop - hopCounter_;
        const std::size_t toWrap = kReferenceAnalysisSize - writePosition_;
        const std::size_t run = std::min({count - n, toHop, toWrap});
        for (std::size_t i = 0; i < run; ++i) {
            const std::size_t at = ringIndex_[writePosition_ + i];
            inputRing_[at] = dry[n + i];
            outputRing_[at] = processed[n + i];
        }
        n += run;
        writePosition_ = (writePosition_ + run) % kReferenceAnalysisSize;
        hopCounter_ += run;
        if (hopCounter_ == kReferenceAnalysisHop) {
            hopCounter_ = 0;
            analyse();
            valid_ = true;
            analysed = true;
        }
    }
    return analysed;
}

void ReferenceSpectrumAnalyzer::powerSpectrum(const std::array<float, kReferenceAnalysisSize>& ring,
                                     std::array<double, kReferenceAnalysisSize / 2>& power) {
    // Place k of the transform's input takes the windowed value i = bitReverse(k) counted from the
    // oldest, that is ring position p = (i + writePosition) mod 4096, which the ring keeps at index
    // bitReverse(p). Analyses fall at multiples of 1024 values (the write position and the hop
    // counter start together at 0 and advance together), so writePosition = q * 1024 and p differs
    // from i only in its top two bits; bitReverse(p) then differs from k only in its two lowest bits,
    // by a fixed permutation of each group of four.
    {
        auto windowed = [&](auto permute) {
            for (std::size_t k = 0; k < kReferenceAnalysisSize; k += 4) {
                simd::F32x4 values, weights;
                std::memcpy(&values, ring.data() + k, sizeof values);
                std::memcpy(&weights, windowPermuted_.data() + k, sizeof weights);
                const simd::F32x4 out = permute(values) * weights;
                std::memcpy(real_.data() + k, &out, sizeof out);
            }
        };
        // Within a group, lane j reads lane rev2((rev2(j) + q) mod 4), rev2 reversing two bits.
        switch (writePosition_ / kReferenceAnalysisHop) {
            case 0: windowed([](simd::F32x4 v) { return v; }); break;
            case 1: windowed([](simd::F32x4 v) { return __builtin_shufflevector(v, v, 2, 3, 1, 0); }); break;
            case 2: windowed([](simd::F32x4 v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2); }); break;
            default: windowed([](simd::F32x4 v) { return __builtin_shufflevector(v, v, 3, 2, 0, 1); }); break;
        }
    }
    fft_.forwardRealFromBitReversed(real_.data(), imag_.data());

    // P(k) = (re^2 + im^2) 2^-20 in double, four bins at a time.
    for (std::size_t k = 0; k < kHalf; k += 4) {
        simd::F32x4 re, im;
        std::memcpy(&re, real_.data() + k, sizeof re);
        std::memcpy(&im, imag_.data() + k, sizeof im);
        const simd::F64x4 r = __builtin_convertvector(re, simd::F64x4);
        const simd::F64x4 i = __builtin_convertvector(im, simd::F64x4);
        const simd::F64x4 p = (r * r + i * i) * kPowerScale;
        std::memcpy(power.data() + k, &p, sizeof p);
    }
}

namespace {

// The band's power u from the power spectrum, by the band's plan.
template <class Plan>
double bandPower(const Plan& plan, const std::array<double, kHalf>& power) {
    if (plan.belowFirstBin) return power[1] * plan.weight;
    const double t = plan.weight;
    return power[plan.k0] * (1.0 - t) + power[plan.k0 + 1] * t;
}

// One analysis step of a band level: the band's power in dB with its tilt, clamped, then smoothed
// (half the distance up, 24 % of it down).
void smoothBand(float& band, double u, float tilt) {
    const float level =
        clampFinite(static_cast<float>(10.0 * math::log10(std::max(u, 1e-12))) + tilt - 4.0f, kReferenceSpectrumFloorDb, 6.0f);
    const float rate = level > band ? 0.5f : 0.24f;
    band += (level - band) * rate;
}

}  // namespace

void ReferenceSpectrumAnalyzer::analyse() {
    powerSpectrum(inputRing_, inputPower_);
    powerSpectrum(outputRing_, outputPower_);
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        const BandPlan& plan = bandPlan_[j];
        double uIn, uOut;
        if (plan.wide) {
            // Both sums in one loop: two independent chains of additions, each in bin order.
            double sumIn = 0.0, sumOut = 0.0;
            for (std::size_t k = plan.k0; k <= plan.k1; ++k) {
                sumIn += inputPower_[k];
                sumOut += outputPower_[k];
            }
            uIn = kHannMainLobe * sumIn;
            uOut = kHannMainLobe * sumOut;
        } else {
            uIn = bandPower(plan, inputPower_);
            uOut = bandPower(plan, outputPower_);
        }
        smoothBand(inputBands_[j], uIn, bandTilt_[j]);
        smoothBand(outputBands_[j], uOut, bandTilt_[j]);
    }
}

}  // namespace ostrel
