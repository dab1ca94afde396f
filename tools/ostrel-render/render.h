// The offline render: an input file through a MasteringEngine into an output file, with its
// loudness before and after, optionally to a loudness target; and the generator of the test signal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "tools/ostrel-render/loudness.h"
#include "tools/ostrel-render/options.h"

namespace ostrel::render {

// One file to master.
struct RenderJob {
    std::string input;
    std::string output;
    std::string telemetryPath;   // empty: no telemetry
    std::string jsonReportPath;  // empty: no JSON report
    std::string htmlReportPath;  // empty: no HTML report
    std::string settingsName;    // what chose the configuration: a preset id or a file
    MasteringConfig config;      // normalised
    std::uint64_t bufferFrames = kDefaultBufferFrames;
    bool analyzer = false;
    std::optional<double> targetLufs;
    double truePeakCeilingDb = kDefaultTruePeakCeiling;
};

// What came of a render, for the summary and the reports.
struct RenderResult {
    int code = kExitOk;
    std::string error;  // set when code is not kExitOk

    int sampleRate = 0;
    int channels = 0;
    std::uint64_t frames = 0;
    std::string inputDescription;
    std::string outputDescription;
    double elapsedSeconds = 0.0;
    float outputPeak = 0.0f;
    bool outputNonFinite = false;
    float largestLimiterGrDb = 0.0f;
    float largestCompressorGrDb = 0.0f;
    LoudnessFigures input;
    LoudnessFigures output;

    // The output gain the written file was rendered with, and how many passes over the input it took.
    float outputGainDb = 0.0f;
    int passes = 0;
    // With a target: whether the output lands within the tolerance, and otherwise what stopped it.
    bool targetReached = false;
    std::string targetLimit;  // "true-peak ceiling", "output gain range", "silent input", "no convergence"

    // Over time, one value per 100 ms: loudness (LoudnessTimeline) and the largest gain reductions.
    LoudnessTimeline inputTimeline;
    LoudnessTimeline outputTimeline;
    std::vector<float> compressorGrDb;
    std::vector<float> limiterGrDb;
    // The average spectra in and out (dB per analyzer band), when the analyzer ran.
    bool spectraValid = false;
    std::array<float, kSpectrumBands> spectrumInDb{};
    std::array<float, kSpectrumBands> spectrumOutDb{};
    std::array<float, kSpectrumBands> spectrumCentresHz{};  // the analyzer's band centres
};

// Where the render reports its progress: frames processed so far over every pass, of the total it
// expects now (frames times passes; 0 while unknown), at the file's sample rate.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total, int sampleRate)>;

// The loudness target is met within this many LU.
inline constexpr double kTargetToleranceLu = 0.1;

// Renders job.input into job.output (and the telemetry and reports the job names). Quiet: the
// caller prints. With a target, measured passes first find the output gain, then the output is
// rendered with it. progress (may be empty) is called after every buffer.
RenderResult renderFile(const RenderJob& job, const ProgressFn& progress);

// The lines a single render prints on success: the render, the loudness in and out, and the target.
std::string summaryText(const RenderJob& job, const RenderResult& result);

// Renders one file with progress on standard error (when it is a terminal) and the summary on
// standard output. Returns an exit code; error is set when it is not kExitOk.
int runRender(const RenderJob& job, std::string& error);

// Writes the music-like test signal of options.seconds, .sampleRate and .channels to options.output.
int runGenerateSignal(const Options& options, std::string& error);

// One telemetry line (without the line feed): the engine's meters after buffer number index, which
// started at frame `frame` and held `frames` frames; members named as in the studio's TELEMETRY
// message, spectra only when valid, non-finite numbers as null.
std::string telemetryLine(const EngineTelemetry& t, std::uint64_t index, std::uint64_t frame, std::uint64_t frames,
                          int sampleRate, int channels);

// "12.34" with the given decimals; "-inf" for minus infinity.
std::string fixedText(double v, int decimals);

}  // namespace ostrel::render
