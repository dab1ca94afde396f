// What ostrel-play plays: a sound file (resampled to the mix rate when it differs), a sine tone, or a
// built-in music-like test programme. Every source renders interleaved float frames in the mix
// format, one block at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Band-limited sample-rate conversion of interleaved frames (windowed sinc, 32 taps per phase,
// cut off below the lower Nyquist frequency). Streams: push input, pull output.
class Resampler {
public:
    Resampler(std::uint32_t inputRate, std::uint32_t outputRate, std::uint32_t channels);
    void push(const float* frames, std::uint32_t count);
    // After the last push: the remaining input counts as followed by silence.
    void finish();
    // Writes up to `frames` output frames that the input pushed so far determines.
    std::uint32_t pull(float* out, std::uint32_t frames);
    void reset();

private:
    double step_;    // input frames per output frame
    double cutoff_;  // relative to the input's Nyquist frequency
    std::uint32_t channels_;
    std::vector<float> input_;  // interleaved frames not yet behind the filter
    double position_ = 0;       // of the next output frame, in input frames from input_'s start
    bool finished_ = false;
    std::uint32_t padFrames_ = 0;
};

}  // namespace ostrel::play
