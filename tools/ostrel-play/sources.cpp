/*
 * Produces interleaved float frames for the player from three kinds of source, and converts sample
 * rates where a file needs it. The generated sources compute each frame from a running frame
 * counter, so consecutive render calls join without a seam. A file takes a longer path: frames are
 * read, mapped to the output channels, pushed into the resampler and pulled out at the new rate,
 * or read straight into the output when the rates agree. Sources keep their position between
 * calls, and rewind must restore all of that state, not just the counter.
 */
#include "tools/ostrel-play/sources.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sndfile.h>
#include <soxr.h>

#include <stdexcept>

namespace ostrel::play {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// An endless source: render always fills the whole request, so only a time limit or a stop signal
// ends it. The phase comes from the frame counter n_ and not from a running sum, so rounding
// errors do not pile up.
class Tone final : public Source {
public:
    Tone(double frequency, std::uint32_t rate, std::uint32_t channels)
        : frequency_(frequency), rate_(rate), channels_(channels) {}
    std::uint32_t render(float* out, std::uint32_t frames) override {
        for (std::uint32_t i = 0; i < frames; ++i, ++n_) {
            // A peak of 0.25 is 20 * log10(0.25), about -12 dBFS.
            const auto v = static_cast<float>(0.25 * std::sin(kTwoPi * frequency_ * static_cast<double>(n_) / rate_));
            for (std::uint32_t c = 0; c < channels_; ++c) out[std::size_t{i} * channels_ + c] = v;
        }
        return frames;
    }
    bool rewind() override {
        n_ = 0;
        return true;
    }
    std::string describe() const override { return "a " + std::to_string(frequency_) + " Hz tone"; }

private:
    double frequency_;
    std::uint32_t rate_;
    std::uint32_t channels_;
    std::uint64_t n_ = 0;
};

// Deterministic white noise.
struct Noise {
    // An xorshift generator must not start at zero, because shifts and exclusive ors of zero give
    // zero for ever. The fixed seed makes each run give the same noise.
    std::uint32_t state = 0x12345678u;
    double next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Maps the 32-bit state to the range from -1 up to just below 1; 0x80000000 becomes 0.
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    }
};

class Programme final : public Source {
public:
    Programme(std::uint32_t rate, std::uint32_t channels) : rate_(rate), channels_(channels) {}

    std::uint32_t render(float* out, std::uint32_t frames) override {
        // The length in frames, 1536000 at 48000 Hz. The widening to 64 bits comes before the
        // multiplication, so a high rate cannot overflow it.
        const std::uint64_t length = std::uint64_t{rate_} * 32;
        std::uint32_t done = 0;
        for (; done < frames && n_ < length; ++done, ++n_) {
            double left = 0, right = 0;
            sample(static_cast<double>(n_) / rate_, left, right);
            float* frame = out + std::size_t{done} * channels_;
            if (channels_ == 1) {
                // Mono takes the mean of both sides, so neither side's part is lost.
                frame[0] = static_cast<float>(0.5 * (left + right));
            } else {
                frame[0] = static_cast<float>(left);
                frame[1] = static_cast<float>(right);
                for (std::uint32_t c = 2; c < channels_; ++c) frame[c] = 0.0f;
            }
        }
        return done;
    }
    bool rewind() override {
        n_ = 0;
        // The noise and the hi-hat filter go back to their first state together with the counter;
        // otherwise a repeat would differ from the first pass.
        noise_ = Noise{};
        hatState_ = 0;
        return true;
    }
    std::string describe() const override { return "the test programme"; }

private:
    // Bass roots of the four bars of each section (A, F, C, G) and the chords above them.
    static constexpr double kRoots[4] = {55.0, 43.65, 65.41, 49.0};
    static constexpr double kChords[4][3] = {
        {220.0, 261.63, 329.63}, {174.61, 220.0, 261.63}, {261.63, 329.63, 392.0}, {196.0, 246.94, 293.66}};

    // Computes one stereo frame for time t in seconds. It must be called once per frame and in
    // order, because the drums advance noise_ and hatState_ on each call.
    void sample(double t, double& left, double& right) {
        // At t = 9.3 the beat is 18.6, which gives section 1, bar 0, beat 2 of the bar, 0.3 s
        // since the beat and 0.05 s into the eighth note.
        const double beat = t * 2.0;  // 120 beats per minute
        const int section = static_cast<int>(t / 8.0) % 4;
        const int bar = static_cast<int>(beat / 4.0) % 4;
        const double inBeat = (beat - std::floor(beat)) / 2.0;  // seconds since the beat
        const int beatInBar = static_cast<int>(beat) % 4;
        const double eighth = std::fmod(t, 0.25);

        // Quiet verse, loud chorus, wide breakdown, loud finale.
        static constexpr double kLevel[4] = {0.08, 0.5, 0.25, 0.6};
        const bool drums = section != 2;

        // Bass: a few harmonics of the root, plucked on every beat.
        const double root = kRoots[bar];
        // Falls from 1 on the beat to about 0.05 half a second later, just before the next pluck.
        const double pluck = std::exp(-inBeat * 6.0);
        double bass = 0;
        for (int h = 1; h <= 4; ++h) bass += std::sin(kTwoPi * root * h * t) / h;
        bass *= 0.35 * pluck;

        // Chords: each note detuned between the sides, swelling over the bar.
        const double barPhase = std::fmod(beat, 4.0) / 4.0;
        // Zero at both ends of the bar and 1 in its middle, so the chord changes while it is
        // silent and does not click.
        const double swell = 0.5 - 0.5 * std::cos(kTwoPi * barPhase);
        double padL = 0, padR = 0;
        for (double f : kChords[bar]) {
            // The sides lie 0.3 % below and above the note, and the right one also starts 0.7
            // radians ahead, which makes the chord sound wide.
            padL += std::sin(kTwoPi * f * 0.997 * t);
            padR += std::sin(kTwoPi * f * 1.003 * t + 0.7);
        }
        const double padLevel = section == 2 ? 0.22 : 0.12;
        padL *= padLevel * swell;
        padR *= padLevel * swell;

        double kick = 0, snare = 0, hat = 0;
        if (drums) {
            if (beatInBar == 0 || beatInBar == 2) {
                // The pitch drops quickly from 120 Hz towards 45 Hz, which gives the kick its
                // attack.
                const double f = 45.0 + 75.0 * std::exp(-inBeat * 30.0);
                kick = 0.9 * std::exp(-inBeat * 9.0) * std::sin(kTwoPi * f * inBeat);
            } else {
                snare = 0.5 * std::exp(-inBeat * 18.0) * (noise_.next() * 0.8 + 0.3 * std::sin(kTwoPi * 190.0 * inBeat));
            }
            // Hi-hat: noise through a one-pole high-pass, short, alternating sides.
            const double raw = noise_.next();
            // hatState_ follows the slow part of the noise; subtracting it from raw leaves the
            // high frequencies.
            hatState_ = 0.6 * hatState_ + 0.4 * raw;
            hat = 0.2 * std::exp(-eighth * 60.0) * (raw - hatState_);
        }
        const bool hatLeft = static_cast<int>(t / 0.25) % 2 == 0;
        const double level = kLevel[section];
        left = level * (bass + kick + snare + padL + (hatLeft ? hat : 0.3 * hat));
        right = level * (bass + kick + snare + padR + (hatLeft ? 0.3 * hat : hat));
    }

    std::uint32_t rate_;
    std::uint32_t channels_;
    std::uint64_t n_ = 0;
    Noise noise_;
    double hatState_ = 0;
};

// Owns the open SNDFILE and closes it when destroyed. Channels are mapped before resampling, so
// the resampler works with the output channel count and not the file's.
class FileSource final : public Source {
public:
    FileSource(SNDFILE* file, const SF_INFO& info, std::string path, std::uint32_t rate, std::uint32_t channels)
        : file_(file),
          info_(info),
          path_(std::move(path)),
          channels_(channels),
          resampler_(static_cast<std::uint32_t>(info.samplerate), rate, channels),
          resample_(static_cast<std::uint32_t>(info.samplerate) != rate) {}
    ~FileSource() override { sf_close(file_); }

    std::uint32_t render(float* out, std::uint32_t frames) override {
        // With equal rates the frames bypass the resampler, which is constructed but stays idle.
        if (!resample_) return read(out, frames);
        std::uint32_t done = 0;
        while (done < frames) {
            // Takes what the resampler can already give before reading more, so the file is read
            // in blocks of 1024 frames and only as far as the request needs.
            done += resampler_.pull(out + std::size_t{done} * channels_, frames - done);
            if (done == frames || ended_) break;
            std::vector<float>& block = mapped_;
            block.resize(std::size_t{1024} * channels_);
            const std::uint32_t n = read(block.data(), 1024);
            if (n == 0) {
                // At the end of the file the resampler still holds a tail. finish releases it, and
                // ended_ makes later calls pull the rest without reading again.
                resampler_.finish();
                ended_ = true;
                done += resampler_.pull(out + std::size_t{done} * channels_, frames - done);
                break;
            }
            resampler_.push(block.data(), n);
        }
        return done;
    }
    bool rewind() override {
        // sf_seek returns the new position, or -1 on failure, so anything but 0 means that the
        // file cannot be replayed.
        if (sf_seek(file_, 0, SEEK_SET) != 0) return false;
        // Drops the old tail and lifts the finished mark, so that the new pass can push input
        // again.
        resampler_.reset();
        ended_ = false;
        return true;
    }
    std::string describe() const override {
        return path_ + " (" + std::to_string(info_.samplerate) + " Hz, " + std::to_string(info_.channels) + " channels" +
               (resample_ ? ", resampled" : "") + ")";
    }

private:
    // Frames of the file in the mix's channel layout.
    std::uint32_t read(float* out, std::uint32_t frames) {
        const auto fileChannels = static_cast<std::uint32_t>(info_.channels);
        raw_.resize(std::size_t{frames} * fileChannels);
        // Counts in frames, not single samples, and gives 0 at the end of the file.
        const auto n = static_cast<std::uint32_t>(sf_readf_float(file_, raw_.data(), frames));
        for (std::uint32_t i = 0; i < n; ++i) {
            const float* in = raw_.data() + std::size_t{i} * fileChannels;
            float* o = out + std::size_t{i} * channels_;
            // A mono file goes to every output channel. Otherwise channels pair up by index:
            // stereo into six channels leaves the last four silent, and stereo into one keeps only
            // the first.
            for (std::uint32_t c = 0; c < channels_; ++c) o[c] = fileChannels == 1 ? in[0] : (c < fileChannels ? in[c] : 0.0f);
        }
        return n;
    }

    SNDFILE* file_;
    SF_INFO info_;
    std::string path_;
    std::uint32_t channels_;
    Resampler resampler_;
    bool resample_;
    bool ended_ = false;
    std::vector<float> raw_;
    std::vector<float> mapped_;
};

}  // namespace

std::unique_ptr<Source> makeTone(double frequency, std::uint32_t rate, std::uint32_t channels) {
    return std::make_unique<Tone>(frequency, rate, channels);
}

std::unique_ptr<Source> makeProgramme(std::uint32_t rate, std::uint32_t channels) {
    return std::make_unique<Programme>(rate, channels);
}

std::unique_ptr<Source> openFile(const std::string& path, std::uint32_t rate, std::uint32_t channels,
                                 std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // With a null handle sf_strerror describes the last failed open, since there is no file to
        // ask.
        error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(file);
        error = path + " has no audio";
        return nullptr;
    }
    return std::make_unique<FileSource>(file, info, path, rate, channels);
}

// ---- resampler ----

Resampler::Resampler(std::uint32_t inputRate, std::uint32_t outputRate, std::uint32_t channels)
    : channels_(channels) {
    soxr_error_t error = nullptr;
    // Both sides use interleaved 32-bit floats, the layout of pending_ and of the output buffer.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, nullptr);
    if (!soxr_ || error) throw std::runtime_error(std::string("cannot start the resampler: ") + soxr_strerror(error));
}

Resampler::~Resampler() { soxr_delete(soxr_); }

void Resampler::reset() {
    soxr_clear(soxr_);
    // Input still waiting here belongs to the old position, so it goes along with the filter's
    // state.
    pending_.clear();
    finished_ = false;
}

void Resampler::push(const float* frames, std::uint32_t count) {
    pending_.insert(pending_.end(), frames, frames + std::size_t{count} * channels_);
}

// Sets only the mark; the flush happens in pull once pending_ has run empty.
void Resampler::finish() { finished_ = true; }

std::uint32_t Resampler::pull(float* out, std::uint32_t frames) {
    std::size_t done = 0;
    // The pending input first; after finish, what the filter still holds (no input means the end).
    while (done < frames) {
        const std::size_t pendingFrames = pending_.size() / channels_;
        if (pendingFrames == 0 && !finished_) break;
        std::size_t used = 0, made = 0;
        const bool flushing = pendingFrames == 0;
        // Null input tells soxr that the stream has ended, so it is passed only after finish and
        // once all pending frames are taken.
        const soxr_error_t error = soxr_process(soxr_, flushing ? nullptr : pending_.data(), pendingFrames, &used,
                                                out + done * channels_, frames - done, &made);
        if (error) break;
        // soxr may take only part of the input; the unused frames stay for the next round.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used * channels_));
        done += made;
        // Stops when the flush has run dry or a round neither took nor made anything. A round that
        // took input but made no output goes on, since the filter may just be filling.
        if (made == 0 && (flushing || used == 0)) break;
    }
    return static_cast<std::uint32_t>(done);
}

}  // namespace ostrel::play
