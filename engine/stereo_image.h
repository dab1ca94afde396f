// The stereo image stage: synthesises a side signal from the mid (high-passed, decorrelated by two
// all-passes, split into four level-tamed bands) and adds it to the left channel and subtracts it from
// the right, so L + R (the mid) is untouched. Widths at or below 100 % add nothing.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "config/config.h"
#include "engine/biquad.h"

namespace ostrel {

// One band of the synthetic side signal: up to two filters on the decorrelated mid, a compressor-style
// gain on the band's envelope, and the band's amount.
struct WidthBand {
    BiquadSection filter1{};
    BiquadSection filter2{};
    double amount = 0.0;
    double envelope = 0.0;    // linear magnitude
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
    void process(double& L, double& R);

    // Zeroes the state of every section and every band envelope.
    void clear();

    double sampleRate() const { return sampleRate_; }
    const WidthSettings& settings() const { return settings_; }
    const BiquadSection& sourceHighPass() const { return sourceHighPass_; }
    const BiquadSection& allPass1() const { return allPass1_; }
    const BiquadSection& allPass2() const { return allPass2_; }
    const BiquadSection& toneShelf() const { return toneShelf_; }
    const WidthBand& band(std::size_t index) const { return bands_[index]; }
    double attackCoefficient() const { return attackCoeff_; }
    double releaseCoefficient() const { return releaseCoeff_; }

private:
    bool active() const { return settings_.enabled && settings_.mixPct > 0.01f; }

    double sampleRate_ = 48000.0;
    WidthSettings settings_{};
    BiquadSection sourceHighPass_{};
    BiquadSection allPass1_{};
    BiquadSection allPass2_{};
    BiquadSection toneShelf_{};
    std::array<WidthBand, 4> bands_{};
    double attackCoeff_ = 0.0;
    double releaseCoeff_ = 0.0;
    std::array<double, 4> inverseRatio_{};  // 1 / ratio of each band, fixed by apply
};

inline void StereoImageStage::process(double& L, double& R) {
    if (!active()) return;
    double d = (L + R) * 0.5;
    d = processMono(sourceHighPass_, d);
    d = processMono(allPass1_, d);
    d = processMono(allPass2_, d);

    std::array<double, 4> out;
    for (std::size_t i = 0; i < 4; ++i) {
        WidthBand& b = bands_[i];
        double x = d;
        if (b.useFilter1) x = processMono(b.filter1, x);
        if (b.useFilter2) x = processMono(b.filter2, x);
        const double level = std::fabs(x);
        b.envelope = level + (b.envelope - level) * (b.envelope < level ? attackCoeff_ : releaseCoeff_);
        double gain = 1.0;
        // A band with no amount contributes 0 whatever its gain, so its power is skipped.
        if (b.amount != 0.0 && b.threshold < b.envelope && b.envelope > 1e-7) {
            const double r = b.envelope / b.threshold;
            gain = std::pow(r, inverseRatio_[i]) / r;
        }
        out[i] = gain * x * b.amount;
    }
    const double side = (processMono(toneShelf_, out[kWidthBandHigh]) + out[kWidthBandLowMid] +
                         out[kWidthBandMid] + out[kWidthBandLow]) *
                        0.35;
    L = L + side;
    R = R - side;
}

}  // namespace ostrel
