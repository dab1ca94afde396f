// Command line of ostrel-render.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace ostrel::render {

inline constexpr std::uint64_t kDefaultBufferFrames = 480;
inline constexpr std::uint64_t kMaxBufferFrames = 1048576;

// Exit codes: 0 success, 1 a failure while rendering or writing, 2 bad arguments or input, 130
// interrupted.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitInterrupted = 130;

enum class Mode { Render, PrintConfig, GenerateSignal, Help };

// The default true-peak ceiling of a loudness target, dBTP.
inline constexpr double kDefaultTruePeakCeiling = -1.0;

struct Options {
    Mode mode = Mode::Render;
    std::string presetId;    // set with --preset
    std::string configPath;  // set with --config
    bool hasPreset = false;
    bool hasConfig = false;
    std::string eqFilePath;  // --eq-file: a parametric-EQ text over the configuration
    std::uint64_t bufferFrames = kDefaultBufferFrames;
    bool analyzer = false;
    std::string telemetryPath;
    std::string jsonReportPath;  // --report FILE.json
    std::string htmlReportPath;  // --report FILE.html
    bool hasTarget = false;
    double targetLufs = 0.0;
    bool hasCeiling = false;
    double truePeakCeiling = kDefaultTruePeakCeiling;
    bool hasOutputGain = false;
    double outputGainDb = 0.0;
    std::string input;   // a single render
    std::string output;
    // A batch (--output-dir): inputs are files or folders, outputs keep their names in outputDir.
    bool batch = false;
    std::vector<std::string> inputs;
    std::string outputDir;
    std::string format;  // --format: the extension of every output, without the dot
    unsigned jobs = 0;   // -j: files rendered at once; 0 for the processor count
    // --generate-test-signal
    double seconds = 8.0;
    int sampleRate = 48000;
    int channels = 2;
};

// Parses argv; false with a one-line message (without the program name) on bad usage.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

// The configuration chosen by --preset or --config (the first preset without either), normalised.
// false with a one-line message naming the id or file and the reason.
bool resolveConfig(const Options& options, MasteringConfig& config, std::string& error);

// What chose the configuration, for the reports: the config file, or the preset id.
std::string settingsName(const Options& options);

std::string usageText();

}  // namespace ostrel::render
