// The stereo image stage: synthesises a side signal from the mid (high-passed, decorrelated by two
// all-passes, split into four level-tamed bands) and adds it to the left channel and subtracts it from
// the right, so L + R (the mid) is untouched. Widths at or below 100 % add nothing.
#pragma once

#include <array>
#include <cstddef>

#include "config/config.h"
#include "engine/biquad.h"
#include "engine/filter_lanes.h"

namespace ostrel {

// One band of the synthetic side signal: up to two filters on the decorrelated mid, a compressor-style
// gain on the band's envelope, and the band's amount. The designs only: the stage keeps the filter
// states and the envelope in its lanes.
struct WidthBand {
    BiquadCoeffs filter1{};
    BiquadCoeffs filter2{};
    double amount = 0.0;
    double threshold = 0.1;   // linear
    double ratio = 1.5;
    bool useFilter1 = false;
    bool useFilter2 = false;
};

inline constexpr std::size_t kWidthBandLow = 0;
inline constexpr std::size_t kWidthBandLowMid = 1;
inline constexpr std::size_t kWidthBandMid = 2;
inline constexpr std::size_t kWidthBandHigh = 3;

class StereoImageStage {
public:
    // 48000 Hz, pass-through filters, every amount 0: a new stage changes nothing.
    StereoImageStage();

    // sampleRate below 8000 is taken as 8000; re-applies the stored settings at the new rate and clears.
    void prepare(double sampleRate);

    // Copies the settings and redesigns (through the section caches) without clearing any state.
    void apply(const WidthSettings& settings);

    // One sample pair in place; passes it unchanged while disabled or mixPct <= 0.01.
    void process(double& L, double& R) { processBlock(&L, &R, 1); }

    // n sample pairs in place, as n calls of process: the four bands run side by side.
    void processBlock(double* L, double* R, std::size_t n);

    // Zeroes the state of every section and every band envelope.
    void clear();

    double sampleRate() const { return sampleRate_; }
    const WidthSettings& settings() const { return settings_; }
    const BiquadCoeffs& sourceHighPass() const { return sourceHighPass_; }
    const BiquadCoeffs& allPass1() const { return allPass1_; }
    const BiquadCoeffs& allPass2() const { return allPass2_; }
    const BiquadCoeffs& toneShelf() const { return toneShelf_; }
    // The state of the source high-pass, the two all-passes and the tone shelf, in that order.
    const std::array<BiquadState, 4>& sourceState() const { return sourceState_; }
    const WidthBand& band(std::size_t index) const { return bands_[index]; }
    // A band's envelope (linear magnitude).
    double bandEnvelope(std::size_t index) const { return envelope_[static_cast<int>(index)]; }
    double attackCoefficient() const { return attackCoeff_; }
    double releaseCoefficient() const { return releaseCoeff_; }

private:
    bool active() const { return settings_.enabled && settings_.mixPct > 0.01f; }
    void runBlock(double* L, double* R, std::size_t n);
    void runBlockAvx2(double* L, double* R, std::size_t n);
    void packLanes();
    friend struct StereoImageKernel;

    double sampleRate_ = 48000.0;
    WidthSettings settings_{};
    BiquadCoeffs sourceHighPass_{};
    BiquadCoeffs allPass1_{};
    BiquadCoeffs allPass2_{};
    BiquadCoeffs toneShelf_{};
    std::array<BiquadState, 4> sourceState_{};
    std::array<WidthBand, 4> bands_{};
    double attackCoeff_ = 0.0;
    double releaseCoeff_ = 0.0;

    // The source filters as lanes (high-pass, first all-pass, second all-pass, an unused
    // pass-through), run staggered a sample per lane; their state lives in sourceState_ between blocks.
    lanes::Sections4 sourceLanes_{};

    // The bands as lanes, with an exact pass-through where a band uses no filter:
    //
    //               lane 0        lane 1          lane 2           lane 3
    //   filter1_    pass          high-pass 165   high-pass 720    high-pass 6750+
    //   filter2_    low-pass 155  low-pass 720    low-pass 4300+   pass
    //
    // and per lane the envelope, threshold, amount and the exponent 1/ratio - 1 of the gain
    // r^(1/ratio) / r = r^(1/ratio - 1).
    lanes::Sections4 filter1_{};
    lanes::Sections4 filter2_{};
    simd::F64x4 envelope_{};
    simd::F64x4 threshold_{0.1, 0.1, 0.1, 0.1};
    simd::F64x4 amount_{};
    simd::F64x4 gainExponent_{};
    simd::Mask64x4 hasAmount_{};

    static constexpr std::size_t kBlock = 256;
    static constexpr std::size_t kLag = 4;
    // Work area of one block: the mid after the source filters; each band's signal and envelope
    // per sample, with room for the last group of four to run past the block's end; the gains of
    // the compressing bands per band and sample; and the groups of four whose gain is being
    // evaluated, with their intermediate values, the samples that take the result and where it goes.
    struct PowerInFlight {
        simd::F64x4 a, b;
    };
    struct PowerTarget {
        simd::Mask64x4 compress;
        double* gain;
        int band;
    };
    static constexpr std::size_t kGroups = 4 * ((kBlock + 3) / 4);
    std::array<double, kBlock> decorrelated_{};
    std::array<simd::F64x4, kBlock + 4> bandSignal_{};
    std::array<simd::F64x4, kBlock + 4> bandEnvelope_{};
    std::array<std::array<double, kBlock + 4>, 4> bandGain_{};
    std::array<double, kBlock> shelved_{};  // the high band's output through the tone shelf
    std::array<PowerInFlight, kGroups> power_{};
    std::array<PowerTarget, kGroups> powerTarget_{};
};

}  // namespace ostrel
