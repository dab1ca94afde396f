#include "engine/stereo_image.h"

#include <cmath>

namespace ostrel {

namespace {

// -8 dB and -14 dB converted in single precision.
constexpr double kLowThreshold = 0.3981071710586548;
constexpr double kLowMidThreshold = 0.19952623546123505;

// The share of a band's width above 100 %, plus the overall width's share, capped.
double bandAmount(float percent, double k1, double k2, double e, double cap) {
    return clampFinite(clampFinite((static_cast<double>(percent) - 100.0) * 0.01, 0.0, 1.0) * k1 + e * k2, 0.0, cap);
}

}  // namespace

StereoImageStage::StereoImageStage() {
    attackCoeff_ = std::exp(-83.33333333333333 / sampleRate_);
    releaseCoeff_ = std::exp(-8.333333333333334 / sampleRate_);
    for (std::size_t i = 0; i < bands_.size(); ++i) inverseRatio_[i] = 1.0 / bands_[i].ratio;
}

void StereoImageStage::prepare(double sampleRate) {
    sampleRate_ = sampleRate > 8000.0 ? sampleRate : 8000.0;  // NaN gives 8000
    attackCoeff_ = std::exp(-83.33333333333333 / sampleRate_);   // 12 ms
    releaseCoeff_ = std::exp(-8.333333333333334 / sampleRate_);  // 120 ms
    apply(settings_);
    clear();
}

void StereoImageStage::apply(const WidthSettings& settings) {
    settings_ = settings;
    const double e = clampFinite((static_cast<double>(settings.widthPct) - 100.0) * 0.01, 0.0, 1.0);
    const double mix = clampFinite(static_cast<double>(settings.mixPct) * 0.01, 0.0, 1.0);
    const double tone = settings.sideToneDb > 0.0f ? static_cast<double>(settings.sideToneDb) : 0.0;
    const double fs = sampleRate_;

    double highPassHz = 115.0;
    if (settings.monoBass) highPassHz = settings.monoBassFreq > 165.0f ? static_cast<double>(settings.monoBassFreq) : 165.0;
    designBiquad(sourceHighPass_, BiquadType::HighPass, fs, highPassHz, 0.707, 0.0);
    designBiquad(allPass1_, BiquadType::AllPass, fs, 760.0 + 8.0 * tone, 0.58, 0.0);
    designBiquad(allPass2_, BiquadType::AllPass, fs, 5000.0 + 42.0 * tone, 0.7, 0.0);

    WidthBand& low = bands_[kWidthBandLow];
    low.useFilter1 = false;
    low.useFilter2 = true;
    designBiquad(low.filter2, BiquadType::LowPass, fs, 155.0, 0.707, 0.0);
    low.amount = mix * (settings.monoBass ? 0.0 : bandAmount(settings.lowWidthPct, 0.018, 0.006, e, 0.018));
    low.threshold = kLowThreshold;
    low.ratio = 1.6;

    WidthBand& lowMid = bands_[kWidthBandLowMid];
    lowMid.useFilter1 = true;
    lowMid.useFilter2 = true;
    designBiquad(lowMid.filter1, BiquadType::HighPass, fs, 165.0, 0.707, 0.0);
    designBiquad(lowMid.filter2, BiquadType::LowPass, fs, 720.0, 0.707, 0.0);
    lowMid.amount = mix * bandAmount(settings.lowMidWidthPct, 0.044, 0.014, e, 0.046);
    lowMid.threshold = kLowMidThreshold;
    lowMid.ratio = 1.6;

    WidthBand& mid = bands_[kWidthBandMid];
    mid.useFilter1 = true;
    mid.useFilter2 = true;
    designBiquad(mid.filter1, BiquadType::HighPass, fs, 720.0, 0.707, 0.0);
    designBiquad(mid.filter2, BiquadType::LowPass, fs, 4300.0 + 30.0 * tone, 0.707, 0.0);
    mid.amount = mix * bandAmount(settings.midWidthPct, 0.122, 0.044, e, 0.134);
    mid.threshold = dbToGainF(static_cast<float>(-18.0 - 46.0 * mid.amount));
    mid.ratio = 4.5 * mid.amount + 1.35;

    WidthBand& high = bands_[kWidthBandHigh];
    high.useFilter1 = true;
    high.useFilter2 = false;
    designBiquad(high.filter1, BiquadType::HighPass, fs, 6750.0 + 72.0 * tone, 0.707, 0.0);
    high.amount = mix * bandAmount(settings.highWidthPct, 0.248, 0.104, e, 0.292);
    high.threshold = dbToGainF(static_cast<float>(-20.0 - 50.0 * high.amount));
    high.ratio = 5.4 * high.amount + 1.55;

    designBiquad(toneShelf_, BiquadType::HighShelf, fs, 11200.0 + 210.0 * tone, 0.62,
                 clampFinite(static_cast<double>(settings.sideToneDb) * 0.27, -1.8, 5.2));

    for (std::size_t i = 0; i < bands_.size(); ++i) inverseRatio_[i] = 1.0 / bands_[i].ratio;
}

void StereoImageStage::clear() {
    clearState(sourceHighPass_);
    clearState(allPass1_);
    clearState(allPass2_);
    clearState(toneShelf_);
    for (WidthBand& b : bands_) {
        clearState(b.filter1);
        clearState(b.filter2);
        b.envelope = 0.0;
    }
}

}  // namespace ostrel
