// The tone colour stage: nine parallel voices added to a slightly lowered dry signal. Four stereo
// voices (body, warmth, harmonics, air) band-limit, saturate and re-shape each channel; three voices on
// the mid (presence, projection, sparkle) and two on the side (side air, side mid) add to both channels
// (the side ones with opposite signs). A fixed voicing turns the user's colour settings into the
// thirty filter designs, nine curves, drive gains and weights, a dry weight and an output gain.
#pragma once

#include <array>
#include <cstddef>

#include "config/config.h"
#include "engine/biquad.h"
#include "engine/shaper.h"

namespace ostrel {

// One voice: sections in signal order around one saturation curve. The first `beforeCurve` sections
// run before the curve, the rest after it.
struct ColorVoice {
    std::array<BiquadSection, 5> sections{};
    std::size_t sectionCount = 0;
    std::size_t beforeCurve = 0;
    ShaperTable shaper{};
    double driveGain = 1.0;  // linear, into the curve
    double weight = 0.0;     // share of the voice in the sum
};

inline constexpr std::size_t kColorVoices = 9;
inline constexpr std::size_t kColorStereoVoices = 4;  // voices 0..3 (body, warmth, harmonics, air)
inline constexpr std::size_t kColorFirstSideVoice = 7;  // voices 4..6 run on the mid, 7..8 on the side

// Mid and side voices at or below this weight are skipped and keep their filter state.
inline constexpr double kColorVoiceMinWeight = 1e-6;

class ColorStage {
public:
    // 48000 Hz, every section a pass-through, every curve the identity, drive gains 1, weights 0,
    // dry weight and output gain 1.
    ColorStage();

    // sampleRate below 8000 is taken as 8000; re-applies the stored settings and clears every section.
    void prepare(double sampleRate);

    // Copies the settings; when the stage is enabled and mixPct > 0.01, recomputes every design,
    // curve, gain and weight (unchanged designs and curves are skipped by their caches). Clears nothing.
    void apply(const ColorSettings& settings);

    // One sample pair in place; passes it unchanged while disabled or mixPct <= 0.01.
    void process(double& L, double& R);

    // Zeroes the state of all thirty sections.
    void clear();

    double sampleRate() const { return sampleRate_; }
    const ColorSettings& settings() const { return settings_; }
    const ColorVoice& voice(std::size_t index) const { return voices_[index]; }
    double dryWeight() const { return dryWeight_; }
    double outputGain() const { return outputGain_; }
    // The voicing chosen by the last recomputing apply: gentle (true) or full.
    bool gentleVoicing() const { return gentle_; }

private:
    bool active() const { return settings_.enabled && settings_.mixPct > 0.01f; }
    static void runStereo(ColorVoice& v, double& l, double& r);
    static double runMono(ColorVoice& v, double x);

    double sampleRate_ = 48000.0;
    ColorSettings settings_{};
    std::array<ColorVoice, kColorVoices> voices_{};
    double dryWeight_ = 1.0;
    double outputGain_ = 1.0;
    bool gentle_ = false;
};

inline double ColorStage::runMono(ColorVoice& v, double x) {
    std::size_t i = 0;
    for (; i < v.beforeCurve; ++i) x = processMono(v.sections[i], x);
    x = shape(v.shaper, x * v.driveGain);
    for (; i < v.sectionCount; ++i) x = processMono(v.sections[i], x);
    return x;
}

inline void ColorStage::runStereo(ColorVoice& v, double& l, double& r) {
    std::size_t i = 0;
    for (; i < v.beforeCurve; ++i) processStereo(v.sections[i], l, r);
    l = shape(v.shaper, l * v.driveGain);
    r = shape(v.shaper, r * v.driveGain);
    for (; i < v.sectionCount; ++i) processStereo(v.sections[i], l, r);
}

inline void ColorStage::process(double& L, double& R) {
    if (!active()) return;
    std::array<double, kColorStereoVoices> yL, yR;
    for (std::size_t v = 0; v < kColorStereoVoices; ++v) {
        yL[v] = L;
        yR[v] = R;
        runStereo(voices_[v], yL[v], yR[v]);
    }
    const double mid = (L + R) * 0.5;
    const double side = (L - R) * 0.5;
    double midSum = 0.0;
    for (std::size_t v = kColorStereoVoices; v < kColorFirstSideVoice; ++v)
        if (voices_[v].weight > kColorVoiceMinWeight) midSum += voices_[v].weight * runMono(voices_[v], mid);
    double sideSum = 0.0;
    for (std::size_t v = kColorFirstSideVoice; v < kColorVoices; ++v)
        if (voices_[v].weight > kColorVoiceMinWeight) sideSum += voices_[v].weight * runMono(voices_[v], side);
    const double w0 = voices_[0].weight, w1 = voices_[1].weight, w2 = voices_[2].weight, w3 = voices_[3].weight;
    const double outL = dryWeight_ * L + w0 * yL[0] + w1 * yL[1] + w2 * yL[2] + w3 * yL[3] + midSum + sideSum;
    const double outR = dryWeight_ * R + w0 * yR[0] + w1 * yR[1] + w2 * yR[2] + w3 * yR[3] + midSum - sideSum;
    L = outL * outputGain_;
    R = outR * outputGain_;
}

}  // namespace ostrel
