// What ostrel-play plays: a sound file (resampled to the mix rate when it differs), a sine tone, or a
// built-in music-like test programme. Every source renders interleaved float frames in the mix
// format, one block at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct soxr;  // libsoxr's resampler

namespace ostrel::play {

class Source {
public:
    virtual ~Source() = default;
    // Writes up to `frames` frames; returns how many (fewer only at the end of the source).
    virtual std::uint32_t render(float* out, std::uint32_t frames) = 0;
    // Starts again from the beginning (for --loop); false when the source cannot.
    virtual bool rewind() = 0;
    virtual std::string describe() const = 0;
};

// A sine at -12 dBFS on every channel.
std::unique_ptr<Source> makeTone(double frequency, std::uint32_t rate, std::uint32_t channels);

// The test programme: 32 s at 120 beats per minute in four sections (a quiet verse, a loud chorus,
// a wide breakdown, a loud finale) with a bass line, chords spread across the stereo field, kick,
// snare and hi-hats. Deterministic.
std::unique_ptr<Source> makeProgramme(std::uint32_t rate, std::uint32_t channels);

// A sound file that libsndfile reads, mapped to `channels` (mono to every channel, extra channels
// dropped) and resampled to `rate`. Null with error set when it cannot be opened.
std::unique_ptr<Source> openFile(const std::string& path, std::uint32_t rate, std::uint32_t channels,
                                 std::string& error);

// Sample-rate conversion of interleaved frames by libsoxr (high quality, linear phase: the output
// is aligned with the input and as long as it at the new rate). Streams: push input, pull output.
class Resampler {
public:
    Resampler(std::uint32_t inputRate, std::uint32_t outputRate, std::uint32_t channels);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    void push(const float* frames, std::uint32_t count);
    // After the last push: pull then gives the rest of the stream.
    void finish();
    // Writes up to `frames` output frames that the input pushed so far determines.
    std::uint32_t pull(float* out, std::uint32_t frames);
    void reset();

private:
    ::soxr* soxr_ = nullptr;
    std::uint32_t channels_;
    std::vector<float> pending_;  // interleaved frames pushed and not yet taken by the resampler
    bool finished_ = false;
};

}  // namespace ostrel::play
