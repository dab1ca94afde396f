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
#include "engine/filter_lanes.h"
#include "engine/shaper.h"

namespace ostrel {

// One voice: sections in signal order around one saturation curve. The first `beforeCurve` sections
// run before the curve, the rest after it. The voice holds the designs (and their caches); the stage
// runs them from packed lanes, which hold the only copy of the filter state.
struct ColorVoice {
    std::array<BiquadCoeffs, 5> sections{};
    std::size_t sectionCount = 0;
    std::size_t beforeCurve = 0;
    ShaperTable shaper{};
    double driveGain = 1.0;  // linear, into the curve
    double weight = 0.0;     // share of the voice in the sum
};

inline constexpr std::size_t kColorVoices = 9;
inline constexpr std::size_t kColorStereoVoices = 4;    // voices 0..3 (body, warmth, harmonics, air)
inline constexpr std::size_t kColorFirstSideVoice = 7;  // voices 4..6 run on the mid, 7..8 on the side

// Mid and side voices at or below this weight are skipped and keep their filter state.
inline constexpr double kColorVoiceMinWeight = 1e-6;

namespace color_lanes {

using lanes::Sections4;

}  // namespace color_lanes

class ColorStage {
public:
    // 48000 Hz, every section a pass-through, every curve the identity, drive gains 1, weights 0,
    // dry weight and output gain 1.
    ColorStage();

    // sampleRate below 8000 is taken as 8000; re-applies the stored settings and clears every section.
    void prepare(double sampleRate);

    // Copies the settings; when the stage is enabled and mixPct > 0.01, recomputes every design,
    // curve, gain and weight from the normalised settings (one design function per voice; unchanged
    // designs and curves are skipped by their caches). Clears nothing.
    void apply(const ColorSettings& settings);

    // One sample pair in place; passes it unchanged while disabled or mixPct <= 0.01.
    void process(double& L, double& R) { processBlock(&L, &R, 1); }

    // n sample pairs in place, with the same result as n calls of process but much faster: the
    // voices run section by section over the block, several independent filters at a time.
    void processBlock(double* L, double* R, std::size_t n);

    // Zeroes the state of all thirty sections.
    void clear();

    double sampleRate() const { return sampleRate_; }
    const ColorSettings& settings() const { return settings_; }
    const ColorVoice& voice(std::size_t index) const { return voices_[index]; }
    // The filter state of the projection voice, which runs on its own (the other voices' state lives
    // in the lanes).
    const std::array<BiquadState, 5>& projectionState() const { return projectionState_; }
    double dryWeight() const { return dryWeight_; }
    double outputGain() const { return outputGain_; }
    // The voicing chosen by the last recomputing apply: gentle (true) or full.
    bool gentleVoicing() const { return gentle_; }
    // Whether a voice runs (the stereo voices always do; mid and side voices above the minimum weight).
    bool voiceRuns(std::size_t index) const {
        return index < kColorStereoVoices || voices_[index].weight > kColorVoiceMinWeight;
    }

private:
    bool active() const { return settings_.enabled && settings_.mixPct > 0.01f; }
    // The block kernel, compiled for the baseline instruction set, for AVX2 and for AVX-512VL.
    void runBlock(double* L, double* R, std::size_t n);
    void runBlockAvx2(double* L, double* R, std::size_t n);
    void runBlockAvx512(double* L, double* R, std::size_t n);
    template <simd::Isa>
    friend struct ColorKernel;
    friend struct ReferenceColorKernel;  // the tests' copy of an earlier kernel, compared against it
    // Copies the voices' coefficients, gains and weights into the lanes after a recomputing apply.
    void packLanes();

    double sampleRate_ = 48000.0;
    ColorSettings settings_{};
    std::array<ColorVoice, kColorVoices> voices_{};
    double dryWeight_ = 1.0;
    double outputGain_ = 1.0;
    bool gentle_ = false;

    // Lanes (sN: the voice's section N; pass: an exact pass-through, b0 = 1 and the rest 0):
    //
    //                 lane 0         lane 1         lane 2        lane 3
    //   stereo0_[0]   body L s0      body R s0      warmth L s0   warmth R s0   before the curves
    //   stereo0_[1]   body L s1      body R s1      warmth L s1   warmth R s1
    //   stereo0_[2]   body L s2      body R s2      warmth L s2   warmth R s2
    //   stereo1_[0]   harmonics L s0 harmonics R s0 air L s0      air R s0      before the curves
    //   stereo1_[1]   harmonics L s1 harmonics R s1 air L s1      air R s1
    //   stereoLast_   body L s3      body R s3      air L s2      air R s2
    //   mono_[0]      presence s0    pass           pass          side mid s0   input mid, mid, side, side
    //   mono_[1]      presence s1    pass           side air s0   side mid s1
    //   mono_[2]      presence s2    sparkle s0     side air s1   side mid s2
    //   mono_[3]      presence s3    sparkle s1     side air s2   side mid s3   after the curves
    //
    // The last sections of body and air share one vector instead of filling two half-empty ones.
    // Projection (mid, five sections, none after the curve) runs in a vector of its own, skewed by one
    // sample per lane.
    std::array<color_lanes::Sections4, 3> stereo0_{};
    std::array<color_lanes::Sections4, 2> stereo1_{};
    color_lanes::Sections4 stereoLast_{};
    std::array<color_lanes::Sections4, 4> mono_{};
    simd::F64x4 stereoDrive0_{1.0, 1.0, 1.0, 1.0}, stereoDrive1_{1.0, 1.0, 1.0, 1.0};
    simd::F64x4 stereoZero0_{}, stereoZero1_{};
    simd::F64x4 monoDrive_{1.0, 1.0, 1.0, 1.0}, monoZero_{}, monoWeight_{};
    simd::Mask64x4 monoLive_{};
    bool projectionRuns_ = false;
    std::array<BiquadState, 5> projectionState_{};
    std::array<ShaperPairs, kColorVoices> curves_{};  // the voices' tables in lane layout

    // Work area of one block.
    static constexpr std::size_t kBlock = 256;
    std::array<simd::F64x4, kBlock> stereo0Work_{};
    std::array<simd::F64x4, kBlock> stereo1Work_{};
    std::array<simd::F64x4, kBlock> monoWork_{};
    std::array<double, kBlock> projectionWork_{};
};

}  // namespace ostrel
