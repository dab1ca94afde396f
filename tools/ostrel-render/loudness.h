// Loudness of a stream as delivery specifications judge it: integrated loudness (LUFS), loudness
// range (LU), true peak (dBTP) and sample peak (dBFS), measured with libebur128; optionally the
// momentary (400 ms) and short-term (3 s) loudness every 100 ms for a picture over time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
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

// A LoudnessMeter on a thread of its own, so that the measurement runs beside the render instead
// of after each buffer: add copies the measured channels into a chunk and returns (waiting only when
// the thread is several chunks behind); finish waits until everything added is measured.
class BackgroundMeter {
public:
    BackgroundMeter(int channels, int sampleRate, bool withTimeline);
    ~BackgroundMeter();
    BackgroundMeter(const BackgroundMeter&) = delete;
    BackgroundMeter& operator=(const BackgroundMeter&) = delete;

    // Adds count interleaved frames of `channels` samples each.
    void add(const float* frames, std::size_t count);
    // The meter once every frame added is measured; add must not be called afterwards.
    const LoudnessMeter& finish();

private:
    static constexpr std::size_t kChunkFrames = 8192;
    static constexpr std::size_t kChunksAhead = 4;
    struct Chunk {
        std::vector<float> samples;
        std::size_t frames = 0;
    };
    void hand(std::unique_ptr<Chunk> chunk);
    void work();

    int channels_;
    int measured_;
    LoudnessMeter meter_;
    std::unique_ptr<Chunk> filling_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Chunk>> full_;   // waiting to be measured
    std::vector<std::unique_ptr<Chunk>> free_;  // measured, to be filled again
    bool closing_ = false;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace ostrel::render
