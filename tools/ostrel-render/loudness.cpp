#include "tools/ostrel-render/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace ostrel::render {

struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
    ~State() {
        if (meter) ebur128_destroy(&meter);
    }
};

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

double decibelsOf(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : kMinusInfinity; }

// libebur128 reports silence as -HUGE_VAL and the range of too short a stream as 0.
double finiteOrMinusInfinity(double v) { return std::isfinite(v) ? v : kMinusInfinity; }

}  // namespace

LoudnessMeter::LoudnessMeter(int channels, int sampleRate, bool withTimeline)
    : state_(std::make_unique<State>()), channels_(channels), measured_(std::min(channels, kMaxMeasuredChannels)),
      withTimeline_(withTimeline) {
    // Exact block lists rather than histograms (which round the range to 0.1 LU): a day of audio keeps
    // under a million block energies.
    const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK;
    state_->meter = ebur128_init(static_cast<unsigned>(measured_), static_cast<unsigned long>(sampleRate), mode);
    if (!state_->meter) throw std::bad_alloc();
    if (measured_ == 1) {
        ebur128_set_channel(state_->meter, 0, EBUR128_DUAL_MONO);
    } else {
        // The order of WAV channel masks: front left and right, centre, LFE, then the surrounds.
        const int map[kMaxMeasuredChannels] = {EBUR128_LEFT,          EBUR128_RIGHT,          EBUR128_CENTER,
                                               EBUR128_UNUSED,        EBUR128_LEFT_SURROUND,  EBUR128_RIGHT_SURROUND,
                                               EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
        // Four channels are a quadraphonic pair of pairs, as libebur128 takes them too.
        const int quad[4] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
        for (int c = 0; c < measured_; ++c)
            ebur128_set_channel(state_->meter, static_cast<unsigned>(c), measured_ == 4 ? quad[c] : map[c]);
    }
    framesPerStep_ = static_cast<std::size_t>((sampleRate + 5) / 10);
    if (measured_ < channels_) narrow_.resize(4096 * static_cast<std::size_t>(measured_));
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const float* frames, std::size_t count) {
    if (measured_ == channels_) return addMeasured(frames, count);
    const std::size_t piece = narrow_.size() / static_cast<std::size_t>(measured_);
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(piece, count - done);
        for (std::size_t f = 0; f < n; ++f)
            std::copy_n(frames + (done + f) * static_cast<std::size_t>(channels_), measured_,
                        narrow_.data() + f * static_cast<std::size_t>(measured_));
        addMeasured(narrow_.data(), n);
        done += n;
    }
}

void LoudnessMeter::addMeasured(const float* frames, std::size_t count) {
    if (!withTimeline_) {
        ebur128_add_frames_float(state_->meter, frames, count);
        return;
    }
    // Pieces that end on the 100 ms steps, where the timeline takes its values.
    while (count > 0) {
        const std::size_t n = std::min(count, framesPerStep_ - framesInStep_);
        ebur128_add_frames_float(state_->meter, frames, n);
        frames += n * static_cast<std::size_t>(measured_);
        count -= n;
        framesInStep_ += n;
        if (framesInStep_ == framesPerStep_) {
            framesInStep_ = 0;
            double momentary = kMinusInfinity, shortTerm = kMinusInfinity;
            ebur128_loudness_momentary(state_->meter, &momentary);
            ebur128_loudness_shortterm(state_->meter, &shortTerm);
            timeline_.momentary.push_back(static_cast<float>(finiteOrMinusInfinity(momentary)));
            timeline_.shortTerm.push_back(static_cast<float>(finiteOrMinusInfinity(shortTerm)));
        }
    }
}

LoudnessFigures LoudnessMeter::figures() const {
    LoudnessFigures f;
    double integrated = kMinusInfinity, range = 0.0;
    ebur128_loudness_global(state_->meter, &integrated);
    ebur128_loudness_range(state_->meter, &range);
    double truePeak = 0.0, samplePeak = 0.0;
    for (int c = 0; c < measured_; ++c) {
        double v = 0.0;
        if (ebur128_true_peak(state_->meter, static_cast<unsigned>(c), &v) == EBUR128_SUCCESS) truePeak = std::max(truePeak, v);
        if (ebur128_sample_peak(state_->meter, static_cast<unsigned>(c), &v) == EBUR128_SUCCESS) samplePeak = std::max(samplePeak, v);
    }
    f.integratedLufs = finiteOrMinusInfinity(integrated);
    f.rangeLu = std::isfinite(range) ? range : 0.0;
    f.truePeakDbtp = decibelsOf(truePeak);
    f.samplePeakDbfs = decibelsOf(samplePeak);
    return f;
}

BackgroundMeter::BackgroundMeter(int channels, int sampleRate, bool withTimeline)
    : channels_(channels), measured_(std::min(channels, kMaxMeasuredChannels)),
      meter_(measured_, sampleRate, withTimeline) {
    for (std::size_t i = 0; i < kChunksAhead + 1; ++i) {
        auto chunk = std::make_unique<Chunk>();
        chunk->samples.resize(kChunkFrames * static_cast<std::size_t>(measured_));
        free_.push_back(std::move(chunk));
    }
    filling_ = std::move(free_.back());
    free_.pop_back();
    thread_ = std::thread([this] { work(); });
}

BackgroundMeter::~BackgroundMeter() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundMeter::add(const float* frames, std::size_t count) {
    const auto stride = static_cast<std::size_t>(channels_), width = static_cast<std::size_t>(measured_);
    while (count > 0) {
        Chunk& c = *filling_;
        const std::size_t n = std::min(count, kChunkFrames - c.frames);
        float* to = c.samples.data() + c.frames * width;
        if (stride == width) {
            std::copy_n(frames, n * width, to);
        } else {
            for (std::size_t f = 0; f < n; ++f) std::copy_n(frames + f * stride, width, to + f * width);
        }
        c.frames += n;
        frames += n * stride;
        count -= n;
        if (c.frames == kChunkFrames) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !free_.empty() || failed_; });
            if (failed_) throw std::runtime_error("the loudness measurement failed");
            full_.push_back(std::move(filling_));
            filling_ = std::move(free_.back());
            free_.pop_back();
            filling_->frames = 0;
            lock.unlock();
            changed_.notify_all();
        }
    }
}

const LoudnessMeter& BackgroundMeter::finish() {
    {
        std::lock_guard lock(mutex_);
        if (filling_ && filling_->frames > 0) full_.push_back(std::move(filling_));
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (failed_) throw std::runtime_error("the loudness measurement failed");
    return meter_;
}

void BackgroundMeter::work() {
    for (;;) {
        std::unique_ptr<Chunk> chunk;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !full_.empty() || closing_; });
            if (full_.empty()) return;  // closing, and everything measured
            chunk = std::move(full_.front());
            full_.pop_front();
        }
        try {
            meter_.add(chunk->samples.data(), chunk->frames);
        } catch (...) {
            std::lock_guard lock(mutex_);
            failed_ = true;
        }
        {
            std::lock_guard lock(mutex_);
            chunk->frames = 0;
            free_.push_back(std::move(chunk));
        }
        changed_.notify_all();
        if (failed_) return;
    }
}

}  // namespace ostrel::render
