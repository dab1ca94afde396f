// Command line of ostrel-render.
#pragma once

#include <cstdint>
#include <string>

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

struct Options {
    Mode mode = Mode::Render;
    std::string presetId;    // set with --preset
    std::string configPath;  // set with --config
    bool hasPreset = false;
    bool hasConfig = false;
    std::uint64_t bufferFrames = kDefaultBufferFrames;
    bool analyzer = false;
    std::string telemetryPath;
    std::string input;
    std::string output;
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

std::string usageText();

}  // namespace ostrel::render
