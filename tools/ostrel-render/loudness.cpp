#include "tools/ostrel-render/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <deque>
#include <new>
#include <numbers>
#include <stdexcept>

namespace ostrel::render {

namespace {

// The true peak: the largest magnitude of the signal oversampled four times (twice from 96 kHz,
// not at all from 192 kHz), by a polyphase interpolator of 24 taps per phase (a Blackman-windowed
// sinc, every phase with unity gain at DC), and never below the sample peak. libebur128 measures the
// same, at several times the cost of the render itself; this one runs channel by channel over whole
// pieces of input, which the compiler turns into vector code.
class TruePeakMeter {
public:
    TruePeakMeter(int channels, int sampleRate)
        : channels_(static_cast<std::size_t>(channels)),
          factor_(sampleRate < 96000 ? 4 : (sampleRate < 192000 ? 2 : 1)),
          history_(channels_ * (kTaps - 1), 0.0f), peaks_(channels_, 0.0f) {
        // Centred on tap n / 2, so that phase 0 passes the samples as they are and the others fall
        // exactly between them (a crest halfway between two samples is met, not missed by half a
        // step); the window spans n + 1 points, the last of which is 0.
        const std::size_t n = factor_ * kTaps;
        const double centre = static_cast<double>(n) / 2.0;
        std::vector<double> coefficients(n);
        for (std::size_t phase = 0; phase < factor_; ++phase) {
            double sum = 0;
            for (std::size_t k = 0; k < kTaps; ++k) {
                const std::size_t i = phase + factor_ * k;  // tap k of this phase
                const double x = (static_cast<double>(i) - centre) / static_cast<double>(factor_);
                const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
                const double w = factor_ == 1 ? 1.0 : 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
                coefficients[phase * kTaps + k] = sinc * w;
                sum += sinc * w;
            }
            for (std::size_t k = 0; k < kTaps; ++k)
                coefficients_.push_back(static_cast<float>(coefficients[phase * kTaps + k] / sum));
        }
    }

    // count interleaved frames of the meter's channels.
    void add(const float* frames, std::size_t count) {
        if (count == 0) return;
        line_.resize(kTaps - 1 + count);
        out_.resize(count);
        for (std::size_t c = 0; c < channels_; ++c) {
            float* line = line_.data();
            std::copy_n(history_.data() + c * (kTaps - 1), kTaps - 1, line);
            for (std::size_t f = 0; f < count; ++f) line[kTaps - 1 + f] = frames[f * channels_ + c];
            float peak = peaks_[c];
            for (std::size_t phase = 0; phase < factor_; ++phase) {
                const float* h = coefficients_.data() + kTaps * phase;
                float* out = out_.data();
                std::fill_n(out, count, 0.0f);
                for (std::size_t k = 0; k < kTaps; ++k) {
                    const float hk = h[kTaps - 1 - k];
                    const float* x = line + k;
                    for (std::size_t f = 0; f < count; ++f) out[f] += hk * x[f];
                }
                for (std::size_t f = 0; f < count; ++f) peak = std::max(peak, std::fabs(out[f]));
            }
            for (std::size_t f = 0; f < count; ++f) peak = std::max(peak, std::fabs(line[kTaps - 1 + f]));
            peaks_[c] = peak;
            std::copy_n(line + count, kTaps - 1, history_.data() + c * (kTaps - 1));
        }
    }
    double peak() const { return peaks_.empty() ? 0.0 : *std::max_element(peaks_.begin(), peaks_.end()); }

private:
    static constexpr std::size_t kTaps = 24;

    std::size_t channels_;
    std::size_t factor_;
    std::vector<float> coefficients_;  // phase by phase, kTaps each
    std::vector<float> history_;  // per channel, its last kTaps - 1 samples
    std::vector<float> peaks_;
    std::vector<float> line_, out_;
};

}  // namespace

struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
    std::unique_ptr<TruePeakMeter> truePeak;
    // Energies of the last 30 windows of 100 ms, for the momentary (4) and short-term (30) loudness
    // of the timeline, newest last.
    std::deque<double> windows;
    ~State() {
        if (meter) ebur128_destroy(&meter);
    }
};

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr unsigned long kStepMs = 100;

double decibelsOf(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : kMinusInfinity; }

// libebur128 reports silence as -HUGE_VAL and the range of too short a stream as 0.
double finiteOrMinusInfinity(double v) { return std::isfinite(v) ? v : kMinusInfinity; }

}  // namespace

LoudnessMeter::LoudnessMeter(int channels, int sampleRate, bool withTimeline)
    : state_(std::make_unique<State>()), channels_(channels), measured_(std::min(channels, kMaxMeasuredChannels)),
      withTimeline_(withTimeline) {
    // Exact block lists rather than histograms (which round the range to 0.1 LU): a day of audio keeps
    // under a million block energies.
    const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK;
    state_->meter = ebur128_init(static_cast<unsigned>(measured_), static_cast<unsigned long>(sampleRate), mode);
    if (!state_->meter) throw std::bad_alloc();
    state_->truePeak = std::make_unique<TruePeakMeter>(measured_, sampleRate);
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
    state_->truePeak->add(frames, count);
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
            // The last 100 ms as a loudness, back to its energy: the 400 ms and 3 s means follow
            // from the last 4 and 30 of them without summing their samples again.
            double window = kMinusInfinity;
            ebur128_loudness_window(state_->meter, kStepMs, &window);
            std::deque<double>& w = state_->windows;
            w.push_back(std::isfinite(window) ? std::pow(10.0, (window + 0.691) / 10.0) : 0.0);
            if (w.size() > 30) w.pop_front();
            const auto loudnessOf = [&w](std::size_t windows) {
                double sum = 0;
                for (std::size_t i = w.size() - std::min(windows, w.size()); i < w.size(); ++i) sum += w[i];
                const double mean = sum / static_cast<double>(windows);  // windows before the start are silence
                return static_cast<float>(mean > 0 ? -0.691 + 10.0 * std::log10(mean) : kMinusInfinity);
            };
            timeline_.momentary.push_back(loudnessOf(4));
            timeline_.shortTerm.push_back(loudnessOf(30));
        }
    }
}

LoudnessFigures LoudnessMeter::figures() const {
    LoudnessFigures f;
    double integrated = kMinusInfinity, range = 0.0;
    ebur128_loudness_global(state_->meter, &integrated);
    ebur128_loudness_range(state_->meter, &range);
    double samplePeak = 0.0;
    for (int c = 0; c < measured_; ++c) {
        double v = 0.0;
        if (ebur128_sample_peak(state_->meter, static_cast<unsigned>(c), &v) == EBUR128_SUCCESS) samplePeak = std::max(samplePeak, v);
    }
    const double truePeak = std::max(samplePeak, state_->truePeak->peak());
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
