// Loudness of a stream as delivery specifications judge it: integrated loudness (LUFS), loudness
// range (LU), true peak (dBTP) and sample peak (dBFS), measured with libebur128; optionally the
// momentary (400 ms) and short-term (3 s) loudness every 100 ms for a picture over time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::render {

// Channels measured: the first eight (mono counted as played on both speakers, then left, right,
// centre, the unweighted LFE and four surrounds); further channels of a wider file are not measured.
inline constexpr int kMaxMeasuredChannels = 8;

// -infinity where there was nothing to measure (silence, or a file shorter than a gating block).
struct LoudnessFigures {
    double integratedLufs = 0.0;
    double rangeLu = 0.0;
    double truePeakDbtp = 0.0;
    double samplePeakDbfs = 0.0;
};

// Momentary and short-term loudness at the end of every 100 ms (LUFS, -infinity in silence).
struct LoudnessTimeline {
    static constexpr double kStepSeconds = 0.1;
    std::vector<float> momentary;
    std::vector<float> shortTerm;
};

class LoudnessMeter {
public:
    LoudnessMeter(int channels, int sampleRate, bool withTimeline);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Adds count interleaved frames of `channels` samples each (the file's channel count).
    void add(const float* frames, std::size_t count);
    LoudnessFigures figures() const;
    const LoudnessTimeline& timeline() const { return timeline_; }

private:
    void addMeasured(const float* frames, std::size_t count);

    struct State;
    std::unique_ptr<State> state_;
    int channels_ = 0;
    int measured_ = 0;
    bool withTimeline_ = false;
    std::size_t framesPerStep_ = 0;
    std::size_t framesInStep_ = 0;
    std::vector<float> narrow_;  // the measured channels of wider frames
    LoudnessTimeline timeline_;
};

}  // namespace ostrel::render
