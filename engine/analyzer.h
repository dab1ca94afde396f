// Spectrum analysis of the chain's input and output: a radix-2 FFT of our own and SpectrumAnalyzer,
// which turns two mono streams into two sets of 64 smoothed band levels for the telemetry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "config/telemetry_fields.h"

namespace ostrel {

inline constexpr std::size_t kFftMaxSize = 4096;

// An in-place forward FFT of a fixed power-of-two size, single precision. Each stage's twiddle factors
// start at 1 and advance by one complex multiplication in float with the stage's step
// (cos, sin of -2*pi/length, computed in double and stored as float); the plan runs that recurrence once
// at construction and keeps the resulting factors in a table, so a transform does the same arithmetic
// as the step-by-step form without the serial dependency. Holds everything inline.
class FftPlan {
public:
    // size is rounded down to a power of two and kept within 2 ... kFftMaxSize.
    explicit FftPlan(std::size_t size = kFftMaxSize);

    std::size_t size() const { return size_; }

    // re and im hold size() values each; the spectrum replaces them (bin k at index k).
    void forward(float* re, float* im) const;

    // As forward, for input already placed in bit-reversed order (value i at bitReverse(i)).
    void forwardFromBitReversed(float* re, float* im) const;

    // As forwardFromBitReversed for real input: im is not read (taken as 0), only written. The same
    // numbers as with an im of zeros (up to the sign of zero results).
    void forwardRealFromBitReversed(float* re, float* im) const;

    std::size_t bitReverse(std::size_t i) const { return bitReverse_[i]; }

private:
    void butterflies(float* re, float* im, bool realInput) const;
    void butterfliesAvx2(float* re, float* im, bool realInput) const;
    friend struct FftKernel;
    friend struct AnalysisKernel;

    std::size_t size_ = 0;
    std::size_t log2Size_ = 0;
    std::array<std::uint16_t, kFftMaxSize> bitReverse_{};
    std::size_t swapCount_ = 0;
    std::array<std::uint16_t, kFftMaxSize> swapFirst_{};   // index pairs exchanged by the permutation
    std::array<std::uint16_t, kFftMaxSize> swapSecond_{};
    // Stage with half length h keeps its h factors at offset h - 1 (4095 in all for size 4096).
    alignas(64) std::array<float, kFftMaxSize> twiddleRe_{};
    alignas(64) std::array<float, kFftMaxSize> twiddleIm_{};
};

inline constexpr std::size_t kAnalysisSize = 4096;
inline constexpr std::size_t kAnalysisHop = 1024;
inline constexpr float kSpectrumFloorDb = -96.0f;

// Two rings of the latest 4096 dry and processed mono values; every 1024 pushed values both rings are
// windowed, transformed and reduced to 64 logarithmically spaced bands (20 Hz to 20 kHz) with a
// +1.5 dB/octave tilt around 1 kHz, then smoothed (fast rise, slower fall). Allocation-free after
// construction (about 110 KB inline); the arrays the kernels stream through start on cache lines.
class SpectrumAnalyzer {
    friend struct AnalysisKernel;

public:
    SpectrumAnalyzer();

    // sampleRate below 8000 (or NaN) is taken as 8000. Recomputes the window, band centres,
    // tilt and band plan, then clears.
    void prepare(double sampleRate);

    // Rings to 0, both band sets to -96, positions to 0, not valid.
    void clear();

    // Appends count value pairs; returns true when at least one analysis ran during the call. Null
    // arrays or a count of 0 return false and change nothing.
    bool push(const float* dry, const float* processed, std::size_t count);

    const std::array<float, kSpectrumBands>& inputBands() const { return inputBands_; }
    const std::array<float, kSpectrumBands>& outputBands() const { return outputBands_; }
    const std::array<float, kSpectrumBands>& bandCentres() const { return bandCentres_; }
    bool valid() const { return valid_; }
    double sampleRate() const { return sampleRate_; }

private:
    // How one band reads the power spectrum, fixed by prepare.
    struct BandPlan {
        std::uint16_t k0 = 1;      // first bin summed, or the lower interpolation bin
        std::uint16_t k1 = 1;      // last bin summed (wide bands only)
        bool wide = false;
        double weight = 0.0;       // interpolation fraction t, or max(v, 0)^3 below the first bin
        bool belowFirstBin = false;
    };

    // Bins 0 ... 2047 of a power spectrum and one more entry that stays 0: bands summed side by side
    // read it once they are past their last bin.
    static constexpr std::size_t kZeroBin = kAnalysisSize / 2;
    using PowerSpectrum = std::array<double, kAnalysisSize / 2 + 1>;

    // Both rings into their bands.
    void analyse();
    // Windows and transforms one ring into its power spectrum (bins 0 ... lastBin_ at least).
    void powerSpectrum(const std::array<float, kAnalysisSize>& ring, PowerSpectrum& power);

    double sampleRate_ = 48000.0;
    alignas(64) std::array<float, kAnalysisSize> window_{};
    // The rings in the order the values arrive (position writePosition_ is the oldest value); an
    // analysis reads them in the transform's bit-reversed order (see AnalysisKernel).
    alignas(64) std::array<float, kAnalysisSize> inputRing_{};
    alignas(64) std::array<float, kAnalysisSize> outputRing_{};
    // The transform's working space: real parts, then imaginary parts, each as four runs of 1024
    // places kRunStride apart, so that places 1024 apart (and the two parts) fall into different
    // cache sets.
    static constexpr std::size_t kRunStride = 1024 + 16;
    static constexpr std::size_t kImagStart = 4 * kRunStride;
    alignas(64) std::array<float, 8 * kRunStride> work_{};
    std::array<float, kSpectrumBands> bandCentres_{};
    std::array<float, kSpectrumBands> bandTilt_{};
    std::array<float, kSpectrumBands> inputBands_{};
    std::array<float, kSpectrumBands> outputBands_{};
    std::uint64_t writePosition_ = 0;
    std::uint64_t hopCounter_ = 0;
    bool valid_ = false;

    std::array<BandPlan, kSpectrumBands> bandPlan_{};
    std::size_t lastBin_ = kAnalysisSize / 2 - 1;  // the highest bin any band reads
    std::array<std::uint8_t, kSpectrumBands> wideBands_{};  // the bands that sum bins, in band order
    std::size_t wideCount_ = 0;
    alignas(64) PowerSpectrum inputPower_{};
    alignas(64) PowerSpectrum outputPower_{};
    FftPlan fft_{kAnalysisSize};
};

}  // namespace ostrel
