#include "engine/analyzer.h"

#include <algorithm>
#include <cmath>

#include "engine/biquad.h"  // clampFinite (double)

namespace ostrel {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kWindowStep = 0.0015343553863686413;      // 2*pi / 4095
constexpr double kBandStep = 0.015873015873015872;         // 1 / 63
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
    }
    for (std::size_t length = 2; length <= size_; length <<= 1) {
        const std::size_t half = length / 2;
        const double angle = -kTwoPi / static_cast<double>(length);
        const float stepRe = static_cast<float>(std::cos(angle));
        const float stepIm = static_cast<float>(std::sin(angle));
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
    const std::size_t n = size_;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = bitReverse_[i];
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::size_t half = 1; half < n; half <<= 1) {
        const float* __restrict wr = twiddleRe_.data() + (half - 1);
        const float* __restrict wi = twiddleIm_.data() + (half - 1);
        for (std::size_t start = 0; start < n; start += 2 * half) {
            float* __restrict aRe = re + start;
            float* __restrict aIm = im + start;
            float* __restrict bRe = re + start + half;
            float* __restrict bIm = im + start + half;
            for (std::size_t j = 0; j < half; ++j) {
                const float vRe = bRe[j] * wr[j] - bIm[j] * wi[j];
                const float vIm = bRe[j] * wi[j] + bIm[j] * wr[j];
                const float uRe = aRe[j];
                const float uIm = aIm[j];
                aRe[j] = uRe + vRe;
                aIm[j] = uIm + vIm;
                bRe[j] = uRe - vRe;
                bIm[j] = uIm - vIm;
            }
        }
    }
}

SpectrumAnalyzer::SpectrumAnalyzer() { prepare(48000.0); }

void SpectrumAnalyzer::prepare(double sampleRate) {
    sampleRate_ = (std::isfinite(sampleRate) && sampleRate > 8000.0) ? sampleRate : 8000.0;

    for (std::size_t i = 0; i < kAnalysisSize; ++i)
        window_[i] = static_cast<float>((1.0 - std::cos(static_cast<double>(i) * kWindowStep)) / 2.0);

    const double binsPerHz = static_cast<double>(kAnalysisSize) / sampleRate_;
    const double minimumBandWidth = 1.25 * sampleRate_ / static_cast<double>(kAnalysisSize);
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        const float centre = static_cast<float>(20.0 * std::pow(1000.0, static_cast<double>(j) * kBandStep));
        bandCentres_[j] = centre;
        bandTilt_[j] = static_cast<float>(1.5 * std::log2(std::max(static_cast<double>(centre), 20.0) * 0.001));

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
        std::copy_n(dry + n, run, inputRing_.data() + writePosition_);
        std::copy_n(processed + n, run, outputRing_.data() + writePosition_);
        n += run;
        writePosition_ = (writePosition_ + run) % kAnalysisSize;
        hopCounter_ += run;
        if (hopCounter_ == kAnalysisHop) {
            hopCounter_ = 0;
            analyse(inputRing_, inputBands_);
            analyse(outputRing_, outputBands_);
            valid_ = true;
            analysed = true;
        }
    }
    return analysed;
}

void SpectrumAnalyzer::analyse(const std::array<float, kAnalysisSize>& ring,
                               std::array<float, kSpectrumBands>& bands) {
    // Oldest value first: the ring from the write position on, then from its start.
    const std::size_t split = kAnalysisSize - writePosition_;
    for (std::size_t i = 0; i < split; ++i) real_[i] = ring[writePosition_ + i] * window_[i];
    for (std::size_t i = split; i < kAnalysisSize; ++i) real_[i] = ring[i - split] * window_[i];
    imag_.fill(0.0f);
    fft_.forward(real_.data(), imag_.data());

    for (std::size_t k = 0; k < kHalf; ++k) {
        const double re = real_[k];
        const double im = imag_[k];
        power_[k] = (re * re + im * im) * kPowerScale;
    }

    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        const BandPlan& plan = bandPlan_[j];
        double u;
        if (plan.wide) {
            double sum = 0.0;
            for (std::size_t k = plan.k0; k <= plan.k1; ++k) sum += power_[k];
            u = kHannMainLobe * sum;
        } else if (plan.belowFirstBin) {
            u = power_[1] * plan.weight;
        } else {
            const double t = plan.weight;
            u = power_[plan.k0] * (1.0 - t) + power_[plan.k0 + 1] * t;
        }
        const float level =
            clampFinite(static_cast<float>(10.0 * std::log10(std::max(u, 1e-12))) + bandTilt_[j] - 4.0f,
                        kSpectrumFloorDb, 6.0f);
        const float rate = level > bands[j] ? 0.5f : 0.24f;
        bands[j] += (level - bands[j]) * rate;
    }
}

}  // namespace ostrel
