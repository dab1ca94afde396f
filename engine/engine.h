// MasteringEngine: the real-time mastering chain (DC high-pass, parametric EQ, compressor, tone
// colour, stereo image, automatic headroom and makeup, soft-clip limiter, output gain, bypass
// crossfade) with its per-block meters and spectra. Processes interleaved float buffers in place,
// allocates nothing after construction, holds no locks and makes no system calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "config/telemetry_fields.h"
#include "engine/analyzer.h"
#include "engine/biquad.h"
#include "engine/dynamics.h"
#include "engine/color.h"
#include "engine/stereo_image.h"

namespace ostrel {

inline constexpr std::size_t kEngineBlockFrames = 256;
// The engine's part of the telemetry snapshot; describes the last block of the last buffer. Members,
// units and ranges are the rows of config/telemetry_fields.h.
struct EngineTelemetry {
    OSTREL_TELEMETRY_FIELDS(OSTREL_TELEMETRY_DECLARE_ENGINE)
    OSTREL_TELEMETRY_SPECTRA(OSTREL_TELEMETRY_DECLARE_ENGINE_SPECTRUM)
};

class MasteringEngine {
public:
    // Default configuration, 48000 Hz, pass-through sections; call prepare and applyConfig before use.
    MasteringEngine();

    // Re-designs everything for a new sample rate (at least 8000 Hz), re-applies the stored
    // configuration and resets.
    void prepare(double sampleRate);

    // Normalises and applies a configuration without clearing any state; unchanged designs are free.
    void applyConfig(const MasteringConfig& config);

    // Returns every stage to silence and the meters to their idle values.
    void reset();

    // Processes an interleaved buffer in place: channel 0 as left and 1 as right (channels 2 and
    // above are left untouched), or one channel fed to both sides and written back as their average.
    void process(float* samples, std::uint64_t frameCount, std::uint64_t channelCount);

    const EngineTelemetry& telemetry() const { return telemetry_; }
    const MasteringConfig& config() const { return config_; }
    double sampleRate() const { return sampleRate_; }
    double bypassMix() const { return bypassMix_; }

    // Set before each process call; while true the dry and processed mono mixes feed the analyzer.
    bool analyzerEnabled = false;

private:
    void processBlock(float* left, float* right, std::size_t n);
    // The DC high-pass and the configured EQ sections over the first n pairs, all sections of a
    // sample in turn (independent sections overlap in the pipeline), left and right as one vector.
    void runFilters(double* L, double* R, std::size_t n);

    double sampleRate_ = 48000.0;
    MasteringConfig config_{};
    EngineTelemetry telemetry_{};
    BiquadCoeffs dcFilter_{};
    BiquadState dcLeft_{}, dcRight_{};
    std::array<EqBandProcessor, kMaxEqBands> eqBands_{};
    Compressor compressor_{};
    ColorStage color_{};
    StereoImageStage stereoImage_{};
    SmartGain smartGain_{};
    SpectrumAnalyzer analyzer_{};
    Limiter limiter_{};
    double inputGain_ = 1.0;
    double outputGain_ = 1.0;
    double bypassMix_ = 1.0;
    double bypassMixTarget_ = 1.0;
    double bypassMixCoeff_ = 0.0;
    bool configCurrent_ = false;  // config_ is applied at sampleRate_
};

}  // namespace ostrel
