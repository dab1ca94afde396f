// Helpers of the ostrel-render tests: running the built program, making and reading audio fixtures,
// and the reference render done in process with the engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"

namespace rendertest {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs ostrel-render with args (each passed as one argument) and collects its output.
RunResult runRender(const std::vector<std::string>& args);
// Runs a shell command line; the exit code is that of its last command.
RunResult runShell(const std::string& commandLine);
// s quoted as one shell word.
std::string shellWord(const std::string& s);

struct Sound {
    int sampleRate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    int format = 0;  // libsndfile format code (0 for files read by hand)
    std::vector<float> samples;  // interleaved
    float at(std::int64_t frame, int channel) const { return samples[static_cast<std::size_t>(frame * channels + channel)]; }
};

// Music-like test material: a few tones, a beat and some noise, deterministic.
std::vector<float> makeSignal(std::int64_t frames, int channels, int sampleRate, float level = 0.5f);

// Writes with libsndfile (format e.g. SF_FORMAT_WAV | SF_FORMAT_FLOAT).
void writeSound(const std::filesystem::path& path, const std::vector<float>& samples, int channels, int sampleRate,
                int format);
Sound readSound(const std::filesystem::path& path);

// A 16-bit PCM WAV of any channel count, written byte by byte (libsndfile stops at 1024 channels).
void writeWidePcm16Wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int channels,
                       int sampleRate);
// Reads an IEEE-float WAV (plain or extensible) byte by byte.
Sound readFloatWavByHand(const std::filesystem::path& path);

// The engine run in process exactly as the renderer must run it (set up in the processing object's
// steps, then reset); returns the processed samples
// and, per buffer, the telemetry's limiter reduction and output peak of the left channel.
struct Reference {
    std::vector<float> samples;
    std::vector<float> limiterGrDb;
    std::vector<float> outputPeakLeft;
};
Reference renderInProcess(std::vector<float> samples, int channels, int sampleRate,
                          const ostrel::MasteringConfig& config, std::uint64_t bufferFrames, bool analyzer = false);

// The bytes of a file (empty when it cannot be read).
std::string fileBytes(const std::filesystem::path& path);

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Names of the files in the folder, sorted.
    std::vector<std::string> files() const;

private:
    std::filesystem::path path_;
};

}  // namespace rendertest
