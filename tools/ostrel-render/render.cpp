#include "tools/ostrel-render/render.h"


#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "os/files.h"
#include "os/fp_mode.h"
#include "os/terminal.h"
#include "shared_state/shared_state.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "os/stop_signals.h"
#include "shared_state/telemetry_json.h"
#include "tools/ostrel-render/audio_file.h"
#include "tools/ostrel-render/report.h"

namespace ostrel::render {

namespace {

// Above this many samples per buffer (frames × channels) the buffer is not held whole: the engine
// gets channels 0 and 1 only, which is all it reads or writes, and the other channels are copied
// through from a second reader of the same file. Keeps memory bounded for 4096 channels with large
// buffers.
constexpr std::uint64_t kWholeBufferSamples = std::uint64_t{4} << 20;
// Frames per read when copying the other channels through.
constexpr std::uint64_t kCopySamples = std::uint64_t{1} << 20;
// Progress is shown only for inputs longer than this.
constexpr double kProgressMinSeconds = 3.0;

std::string fixed(double v, int precision) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    return std::string(buf, r.ptr);
}

std::string decibels(double linear) {
    if (!(linear > 0.0)) return "-inf";
    return fixed(20.0 * std::log10(linear), 2);
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The progress line of a single render, on standard error while it is a terminal and the input
// is long enough to wait for. With a loudness target the work is every pass over the input.
class Progress {
public:
    Progress() : start_(std::chrono::steady_clock::now()) {}
    void update(std::uint64_t done, std::uint64_t total, int rate) {
        if (!decided_) {
            decided_ = true;
            enabled_ = total > 0 && rate > 0 && static_cast<double>(total) / rate > kProgressMinSeconds &&
                       os::isTerminal(os::StandardStream::Error);
        }
        if (!enabled_) return;
        const double elapsed = secondsSince(start_);
        if (elapsed - lastShown_ < 0.2) return;
        lastShown_ = elapsed;
        const double doneSec = static_cast<double>(done) / rate;
        const double pct = 100.0 * static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1));
        std::cerr << "\rostrel-render: " << fixed(std::min(pct, 100.0), 0) << "% (" << fixed(doneSec, 1) << " s of "
                  << fixed(static_cast<double>(total) / rate, 1) << " s), "
                  << fixed(doneSec / std::max(elapsed, 1e-9), 1) << "x real time   " << std::flush;
        shown_ = true;
    }
    void finish() {
        if (shown_) std::cerr << "\r" << std::string(72, ' ') << "\r" << std::flush;
        shown_ = false;
    }
    ~Progress() { finish(); }

private:
    std::chrono::steady_clock::time_point start_;
    bool decided_ = false;
    bool enabled_ = false;
    bool shown_ = false;
    double lastShown_ = -1.0;
};

// Reads up to want frames, as many as the file still has.
std::int64_t readFully(AudioReader& reader, float* out, std::int64_t want, int channels) {
    std::int64_t got = 0;
    while (got < want) {
        const std::int64_t n = reader.read(out + got * channels, want - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace

std::string telemetryLine(const EngineTelemetry& t, std::uint64_t index, std::uint64_t frame, std::uint64_t frames,
                          int sampleRate, int channels) {
    std::string out;
    out.reserve(t.spectrumValid ? 1400 : 400);
    JsonWriter w(out);
    w.beginObject();
    w.key("buffer").unsignedInteger(index);
    w.key("frame").unsignedInteger(frame);
    w.key("frames").unsignedInteger(frames);
    // The renderer hosts the engine but is no processing object: it supplies the stream's members
    // and leaves out the object's.
    TelemetrySnapshot s;
    copyEngineTelemetry(t, s);
    s.sampleRate = sampleRate;
    s.activeChannels = static_cast<std::uint32_t>(channels);
    writeTelemetryMembers(w, s, false);
    w.endObject();
    return out;
}

namespace {

// Where the frames of each buffer come from, and where they go after processing. Normally the whole
// interleaved buffer goes through the engine. Above kWholeBufferSamples per buffer (very wide files
// with large buffers) the engine gets channels 0 and 1 only, which is all it reads or writes, and
// the other channels are copied through from a second reader of the same file, so memory stays
// bounded.
class FrameSource {
public:
    FrameSource(std::unique_ptr<AudioReader> reader, std::unique_ptr<AudioReader> copyReader, std::uint64_t bufferFrames)
        : reader_(std::move(reader)), copyReader_(std::move(copyReader)), bufferFrames_(bufferFrames) {
        channels_ = reader_->format().channels;
        engineChannels_ = copyReader_ ? 2 : static_cast<std::size_t>(channels_);
        buffer_.resize(static_cast<std::size_t>(bufferFrames) * engineChannels_);
        if (copyReader_) {
            copyFrames_ = std::max<std::uint64_t>(1, kCopySamples / static_cast<std::uint64_t>(channels_));
            copyBuffer_.resize(static_cast<std::size_t>(copyFrames_) * static_cast<std::size_t>(channels_));
        }
    }

    static bool needsCopyReader(int channels, std::uint64_t bufferFrames) {
        return channels > 2 && bufferFrames * static_cast<std::uint64_t>(channels) > kWholeBufferSamples;
    }

    // Measures the input as it is read, when set.
    BackgroundMeter* inputMeter = nullptr;

    float* engineBuffer() { return buffer_.data(); }
    std::size_t engineChannels() const { return engineChannels_; }
    const std::string& readError() const { return readError_; }

    // Reads the next buffer of up to bufferFrames frames into engineBuffer(); the frames read, 0 at
    // the end of the input, -1 on a read error (readError() says which).
    std::int64_t next() {
        std::int64_t n = 0;
        if (!copyReader_) {
            n = readFully(*reader_, buffer_.data(), static_cast<std::int64_t>(bufferFrames_), channels_);
            if (n > 0 && inputMeter) inputMeter->add(buffer_.data(), static_cast<std::size_t>(n));
        } else {
            while (n < static_cast<std::int64_t>(bufferFrames_)) {
                const std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(copyFrames_),
                                                                 static_cast<std::int64_t>(bufferFrames_) - n);
                const std::int64_t got = readFully(*reader_, copyBuffer_.data(), want, channels_);
                if (got <= 0) {
                    if (got < 0) n = -1;
                    break;
                }
                if (inputMeter) inputMeter->add(copyBuffer_.data(), static_cast<std::size_t>(got));
                for (std::int64_t f = 0; f < got; ++f) {
                    buffer_[static_cast<std::size_t>((n + f) * 2)] = copyBuffer_[static_cast<std::size_t>(f * channels_)];
                    buffer_[static_cast<std::size_t>((n + f) * 2 + 1)] = copyBuffer_[static_cast<std::size_t>(f * channels_ + 1)];
                }
                n += got;
                if (got < want) break;
            }
        }
        if (n < 0) readError_ = reader_->error();
        return n;
    }

    // Hands the n processed frames of engineBuffer() to sink as complete interleaved frames, in one or
    // more pieces: sink(frames, count) returns false to stop. false when reading the copied channels
    // failed (readError()) or sink stopped.
    template <typename Sink>
    bool emit(std::int64_t n, Sink&& sink) {
        if (!copyReader_) return sink(buffer_.data(), n);
        for (std::int64_t written = 0; written < n;) {
            const std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(copyFrames_), n - written);
            if (readFully(*copyReader_, copyBuffer_.data(), want, channels_) != want) {
                readError_ = "the file changed while it was read";
                return false;
            }
            for (std::int64_t f = 0; f < want; ++f) {
                float* frame = copyBuffer_.data() + f * channels_;
                frame[0] = buffer_[static_cast<std::size_t>((written + f) * 2)];
                frame[1] = buffer_[static_cast<std::size_t>((written + f) * 2 + 1)];
            }
            if (!sink(copyBuffer_.data(), want)) return false;
            written += want;
        }
        return true;
    }

private:
    std::unique_ptr<AudioReader> reader_;
    std::unique_ptr<AudioReader> copyReader_;
    std::uint64_t bufferFrames_;
    int channels_ = 0;
    std::size_t engineChannels_ = 0;
    std::vector<float> buffer_;
    std::uint64_t copyFrames_ = 0;
    std::vector<float> copyBuffer_;
    std::string readError_;
};

// The largest magnitude of what was written, and whether anything was not a finite number.
struct OutputMeter {
    float peak = 0.0f;
    bool nonFinite = false;
    // On the bit patterns, branch-free, so that the compiler vectorises it: without the sign bit a
    // float's pattern orders like its magnitude, and it is finite exactly below the pattern of +inf.
    void measure(const float* samples, std::size_t count) {
        constexpr std::uint32_t kInfinityBits = 0x7f800000u;
        std::uint32_t peakBits = std::bit_cast<std::uint32_t>(peak), nonFiniteSeen = nonFinite ? 1u : 0u;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t magnitudeBits = std::bit_cast<std::uint32_t>(samples[i]) & 0x7fffffffu;
            const bool finite = magnitudeBits < kInfinityBits;
            nonFiniteSeen |= finite ? 0u : 1u;
            peakBits = std::max(peakBits, finite ? magnitudeBits : 0u);
        }
        peak = std::bit_cast<float>(peakBits);
        nonFinite = nonFiniteSeen != 0;
    }
    std::string summary() const {
        return nonFinite ? std::string("output holds non-finite samples") : "output peak " + decibels(peak) + " dBFS";
    }
};

// Whether two paths name one file: the same file now, or the same place once created.
bool sameFile(const std::string& a, const std::string& b) {
    for (const bool follow : {true, false}) {
        const auto idA = os::fileIdentity(a, follow);
        if (idA && idA == os::fileIdentity(b, follow)) return true;
    }
    std::error_code ecA, ecB;
    const std::filesystem::path placeA = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ecA);
    const std::filesystem::path placeB = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ecB);
    return !ecA && !ecB && placeA == placeB;
}

struct RenderTotals {
    std::uint64_t frames = 0;
    OutputMeter meter;
    float largestLimiterGr = 0.0f;
    float largestCompressorGr = 0.0f;
    // The largest reductions of every 100 ms (filled while the timeline is kept).
    std::vector<float> compressorGr;
    std::vector<float> limiterGr;
    // Sums of the spectra's powers over the buffers in which they were valid.
    std::uint64_t spectrumCount = 0;
    std::array<double, kSpectrumBands> spectrumInPower{};
    std::array<double, kSpectrumBands> spectrumOutPower{};
};

// The files a pass writes: none while it only measures.
struct PassTargets {
    AudioWriter* writer = nullptr;
    TextFileWriter* telemetry = nullptr;
};

// What the passes over one input share: the open input, its format and the job.
struct PassContext {
    const RenderJob& job;
    std::shared_ptr<InputFile> input;
    int rate = 0;
    int channels = 0;
    bool keepTimeline = false;
    const ProgressFn& progress;
    std::uint64_t progressBase = 0;   // frames of earlier passes
    std::uint64_t progressTotal = 0;  // frames of all passes expected
};

void addSpectra(RenderTotals& totals, const EngineTelemetry& t) {
    if (!t.spectrumValid) return;
    ++totals.spectrumCount;
    for (std::size_t i = 0; i < kSpectrumBands; ++i) {
        totals.spectrumInPower[i] += std::pow(10.0, 0.1 * static_cast<double>(t.spectrumInDb[i]));
        totals.spectrumOutPower[i] += std::pow(10.0, 0.1 * static_cast<double>(t.spectrumOutDb[i]));
    }
}

// The largest reductions of the 100 ms steps that the buffer [frame, frame + frames) reaches into.
void addReductions(RenderTotals& totals, const EngineTelemetry& t, std::uint64_t frame, std::uint64_t frames, int rate) {
    const auto step = static_cast<std::uint64_t>((rate + 5) / 10);
    const std::uint64_t last = (frame + frames - 1) / step;
    for (std::uint64_t i = frame / step; i <= last; ++i) {
        if (totals.compressorGr.size() <= i) {
            totals.compressorGr.resize(i + 1, 0.0f);
            totals.limiterGr.resize(i + 1, 0.0f);
        }
        totals.compressorGr[i] = std::max(totals.compressorGr[i], t.compressorGrDb);
        totals.limiterGr[i] = std::max(totals.limiterGr[i], t.limiterGrDb);
    }
}

// Runs every buffer of source through engine into the targets, buffer by buffer, until the input
// ends. Returns an exit code with error set on failure; the targets are left uncommitted.
int processAll(FrameSource& source, MasteringEngine& engine, const PassTargets& targets, BackgroundMeter& outputMeter,
               PassContext& context, RenderTotals& totals, std::string& error) {
    const RenderJob& job = context.job;
    const int rate = context.rate, channels = context.channels;
    std::string why;
    for (std::uint64_t index = 0;; ++index) {
        if (os::stopRequested()) {
            error = "interrupted; no output written";
            return kExitInterrupted;
        }
        const std::int64_t n = source.next();
        if (n < 0) {
            error = "cannot read input " + inQuotes(job.input) + ": " + source.readError();
            return kExitFailure;
        }
        if (n == 0) return kExitOk;
        {
            os::ScopedFlushDenormals fp;
            engine.process(source.engineBuffer(), static_cast<std::uint64_t>(n), source.engineChannels());
        }
        const EngineTelemetry& t = engine.telemetry();
        totals.largestLimiterGr = std::max(totals.largestLimiterGr, t.limiterGrDb);
        totals.largestCompressorGr = std::max(totals.largestCompressorGr, t.compressorGrDb);
        if (context.keepTimeline) {
            addReductions(totals, t, totals.frames, static_cast<std::uint64_t>(n), rate);
            addSpectra(totals, t);
        }

        bool writeFailed = false;
        const bool emitted = source.emit(n, [&](const float* frames, std::int64_t count) {
            totals.meter.measure(frames, static_cast<std::size_t>(count) * static_cast<std::size_t>(channels));
            outputMeter.add(frames, static_cast<std::size_t>(count));
            writeFailed = targets.writer && !targets.writer->write(frames, count);
            return !writeFailed;
        });
        if (writeFailed) {
            error = "cannot write output " + inQuotes(job.output) + ": " + targets.writer->error();
            return kExitFailure;
        }
        if (!emitted) {
            error = "cannot read input " + inQuotes(job.input) + ": " + source.readError();
            return kExitFailure;
        }
        if (targets.telemetry &&
            !targets.telemetry->write(
                telemetryLine(t, index, totals.frames, static_cast<std::uint64_t>(n), rate, channels) + "\n", why)) {
            error = "cannot write telemetry " + inQuotes(job.telemetryPath) + ": " + why;
            return kExitFailure;
        }
        totals.frames += static_cast<std::uint64_t>(n);
        if (context.progress) context.progress(context.progressBase + totals.frames, context.progressTotal, rate);
    }
}

std::string noFramesMessage(const std::string& input) { return "input " + inQuotes(input) + " holds no audio frames"; }

// What one pass over the input gave.
struct PassResult {
    RenderTotals totals;
    LoudnessFigures output;
    LoudnessTimeline outputTimeline;
    std::optional<LoudnessFigures> input;  // when the pass measured the input
    LoudnessTimeline inputTimeline;
};

// One pass over the whole input with the output gain gainDb, measuring the output (and the input
// when measureInput), writing into targets when they are set.
int runPass(PassContext& context, float gainDb, bool measureInput, const PassTargets& targets, PassResult& result,
            std::string& error) {
    const RenderJob& job = context.job;
    std::string why;
    std::unique_ptr<AudioReader> reader = openAudioReader(context.input, why);
    std::unique_ptr<AudioReader> copyReader;
    if (reader && FrameSource::needsCopyReader(context.channels, job.bufferFrames))
        copyReader = openAudioReader(context.input, why);
    if (!reader || (FrameSource::needsCopyReader(context.channels, job.bufferFrames) && !copyReader)) {
        error = "cannot read input " + inQuotes(job.input) + ": " + why;
        return kExitBadInput;
    }
    MasteringConfig config = job.config;
    config.output.outputGainDb = gainDb;

    // Set up in the steps of the audio processing object (the first preset at 48000 Hz, then the
    // stream's rate and the chosen configuration), then reset: an offline render starts in the chosen
    // configuration instead of crossfading away from the first preset.
    auto engine = std::make_unique<MasteringEngine>();
    {
        os::ScopedFlushDenormals fp;
        engine->prepare(48000.0);
        engine->applyConfig(firstPresetConfig());
        engine->prepare(static_cast<double>(context.rate));
        engine->applyConfig(config);
        engine->reset();
    }
    engine->analyzerEnabled = job.analyzer || context.keepTimeline;

    FrameSource source(std::move(reader), std::move(copyReader), job.bufferFrames);
    std::optional<BackgroundMeter> inputMeter;
    if (measureInput) {
        inputMeter.emplace(context.channels, context.rate, context.keepTimeline);
        source.inputMeter = &*inputMeter;
    }
    BackgroundMeter outputMeter(context.channels, context.rate, context.keepTimeline);
    const int code = processAll(source, *engine, targets, outputMeter, context, result.totals, error);
    if (code != kExitOk) return code;
    if (result.totals.frames == 0) {
        error = noFramesMessage(job.input);
        return kExitBadInput;
    }
    context.progressBase += result.totals.frames;
    const LoudnessMeter& measuredOutput = outputMeter.finish();
    result.output = measuredOutput.figures();
    result.outputTimeline = measuredOutput.timeline();
    if (inputMeter) {
        const LoudnessMeter& measuredInput = inputMeter->finish();
        result.input = measuredInput.figures();
        result.inputTimeline = measuredInput.timeline();
    }
    return kExitOk;
}

constexpr float kMinOutputGainDb = -24.0f;
constexpr float kMaxOutputGainDb = 18.0f;
// Passes that write the output, at most, before the target search stops.
constexpr int kMaxTargetPasses = 5;
// The search aims closer than the tolerance, so that the rounding of the gain stays inside it, and a
// little below the ceiling: the automatic headroom follows the output's peaks, so the true peak does
// not move exactly dB for dB with the gain.
constexpr double kTargetAimLu = 0.05;
constexpr double kCeilingMarginDb = 0.02;
// A true peak this close below the ceiling has reached it.
constexpr double kCeilingReachedDb = 0.1;

// The next output gain: the step that brings the integrated loudness to the target, unless the
// true peak would pass the ceiling first (both move with the output gain dB for dB).
float nextGain(float gainDb, const LoudnessFigures& out, const RenderJob& job) {
    double step = *job.targetLufs - out.integratedLufs;
    if (std::isfinite(out.truePeakDbtp))
        step = std::min(step, job.truePeakCeilingDb - kCeilingMarginDb - out.truePeakDbtp);
    return static_cast<float>(std::clamp(static_cast<double>(gainDb) + step, static_cast<double>(kMinOutputGainDb),
                                         static_cast<double>(kMaxOutputGainDb)));
}

// Whether a pass at gainDb is as close to the target as it can come, and if not reached, why.
bool settled(float gainDb, const LoudnessFigures& out, const RenderJob& job, bool& reached, std::string& limit) {
    const double target = *job.targetLufs;
    const double miss = target - out.integratedLufs;
    const bool underCeiling = !(out.truePeakDbtp > job.truePeakCeilingDb);
    reached = underCeiling && std::fabs(miss) <= kTargetToleranceLu;
    if (underCeiling && std::fabs(miss) <= kTargetAimLu) return true;
    if (underCeiling && miss > 0 && job.truePeakCeilingDb - out.truePeakDbtp <= kCeilingReachedDb) {
        if (!reached) limit = "true-peak ceiling";
        return true;
    }
    if ((gainDb >= kMaxOutputGainDb && miss > 0 && underCeiling) || (gainDb <= kMinOutputGainDb && miss < 0)) {
        if (!reached) limit = "output gain range";
        return true;
    }
    return false;
}

// The reasons not to write two files over each other or over the input: every output of the job
// against the input and against each other; empty when there is none.
std::string sameFileConflict(const RenderJob& job, const InputFile& input) {
    const std::pair<std::uint64_t, std::uint64_t> inputId{input.device(), input.inode()};
    // The name itself, or what a link there leads to: the writer would replace the link, but a name
    // that leads to the input is a slip either way.
    const auto isInput = [&](const std::string& path) {
        return os::fileIdentity(path, true) == inputId || os::fileIdentity(path, false) == inputId;
    };
    const std::pair<const char*, const std::string*> outputs[] = {{"output", &job.output},
                                                                   {"telemetry", &job.telemetryPath},
                                                                   {"report", &job.jsonReportPath},
                                                                   {"report", &job.htmlReportPath}};
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        const auto& [what, path] = outputs[i];
        if (path->empty()) continue;
        if (isInput(*path))
            return std::string(what) + " " + inQuotes(*path) + " is the input file; choose another " + what +
                   (i == 0 ? "" : " file");
        for (std::size_t j = 0; j < i; ++j)
            if (!outputs[j].second->empty() && sameFile(*outputs[j].second, *path))
                return std::string(what) + " " + inQuotes(*path) + " and " + outputs[j].first + " " +
                       inQuotes(*outputs[j].second) + " are the same file; choose two different files";
    }
    return {};
}

// Opens the input and checks what the engine and the writers can take.
int openInput(const RenderJob& job, std::shared_ptr<InputFile>& input, AudioFormat& format, std::string& error) {
    std::string why;
    input = InputFile::open(job.input, why);
    if (!input) {
        error = "cannot read input " + inQuotes(job.input) + ": " + why;
        return kExitBadInput;
    }
    if (std::string conflict = sameFileConflict(job, *input); !conflict.empty()) {
        error = std::move(conflict);
        return kExitBadInput;
    }
    std::unique_ptr<AudioReader> reader = openAudioReader(input, why);
    if (!reader) {
        error = "cannot read input " + inQuotes(job.input) + ": " + why;
        return kExitBadInput;
    }
    format = reader->format();
    if (format.channels < 1 || format.channels > kMaxChannels) {
        error = "input " + inQuotes(job.input) + " has " + std::to_string(format.channels) + " channels; 1 to " +
                std::to_string(kMaxChannels) + " are supported";
        return kExitBadInput;
    }
    if (format.sampleRate < kMinSampleRate || format.sampleRate > kMaxSampleRate) {
        error = "input " + inQuotes(job.input) + " has a sample rate of " + std::to_string(format.sampleRate) +
                " Hz; " + std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
                " Hz are supported";
        return kExitBadInput;
    }
    if (format.frames == 0) {
        error = noFramesMessage(job.input);
        return kExitBadInput;
    }
    return kExitOk;
}

RenderResult failed(RenderResult result, int code, std::string error) {
    result.code = code;
    result.error = std::move(error);
    return result;
}

}  // namespace

RenderResult renderFile(const RenderJob& job, const ProgressFn& progress) {
    RenderResult result;
    std::shared_ptr<InputFile> input;
    AudioFormat format;
    std::string error, why;
    if (const int code = openInput(job, input, format, error); code != kExitOk) return failed(result, code, error);
    result.channels = format.channels;
    result.sampleRate = static_cast<int>(format.sampleRate);
    result.inputDescription = format.description;

    // Every file is created before the first pass, so that a name that cannot be written fails at once.
    std::unique_ptr<AudioWriter> writer =
        createAudioWriter(job.output, result.sampleRate, result.channels, format.frames, why);
    if (!writer) return failed(result, kExitBadInput, "cannot write output " + inQuotes(job.output) + ": " + why);
    result.outputDescription = writer->description();
    const auto openText = [&](TextFileWriter& file, const std::string& path, const char* what) {
        if (path.empty() || file.open(path, why)) return true;
        error = std::string("cannot write ") + what + " " + inQuotes(path) + ": " + why;
        return false;
    };
    TextFileWriter telemetry, jsonReport, htmlReport;
    if (!openText(telemetry, job.telemetryPath, "telemetry") || !openText(jsonReport, job.jsonReportPath, "report") ||
        !openText(htmlReport, job.htmlReportPath, "report"))
        return failed(result, kExitBadInput, error);
    const bool wantTelemetry = !job.telemetryPath.empty();

    const std::uint64_t expectedFrames = format.frames > 0 ? static_cast<std::uint64_t>(format.frames) : 0;
    PassContext context{job, input, result.sampleRate, result.channels, !job.htmlReportPath.empty(), progress, 0,
                        expectedFrames * (job.targetLufs ? 2u : 1u)};
    const auto start = std::chrono::steady_clock::now();
    float gain = job.config.output.outputGainDb;
    PassResult pass;
    LoudnessFigures inputFigures;
    LoudnessTimeline inputTimeline;
    if (job.targetLufs) {
        // A measuring pass at the configured gain; the input is measured only here.
        if (const int code = runPass(context, gain, true, PassTargets{}, pass, error); code != kExitOk)
            return failed(result, code, error);
        inputFigures = *pass.input;
        inputTimeline = std::move(pass.inputTimeline);
        if (!std::isfinite(pass.output.integratedLufs)) {
            result.targetLimit = "silent input";
        } else {
            gain = nextGain(gain, pass.output, job);
        }
    }
    for (int written = 1;; ++written) {
        const bool first = !job.targetLufs;
        PassResult next;
        if (const int code = runPass(context, gain, first, PassTargets{writer.get(), wantTelemetry ? &telemetry : nullptr},
                                     next, error);
            code != kExitOk)
            return failed(result, code, error);
        pass = std::move(next);
        if (first) {
            inputFigures = *pass.input;
            inputTimeline = std::move(pass.inputTimeline);
        }
        ++result.passes;
        if (!job.targetLufs || !result.targetLimit.empty()) break;
        if (settled(gain, pass.output, job, result.targetReached, result.targetLimit)) break;
        if (written == kMaxTargetPasses) {
            result.targetLimit = "no convergence";
            break;
        }
        // Another pass: the written file and telemetry start again.
        const float again = nextGain(gain, pass.output, job);
        if (again == gain) {
            result.targetLimit = "no convergence";
            break;
        }
        gain = again;
        writer = createAudioWriter(job.output, result.sampleRate, result.channels, format.frames, why);
        if (!writer) return failed(result, kExitFailure, "cannot write output " + inQuotes(job.output) + ": " + why);
        if (wantTelemetry && !openText(telemetry, job.telemetryPath, "telemetry")) return failed(result, kExitFailure, error);
        context.progressTotal = context.progressBase + expectedFrames;
    }
    if (job.targetLufs) ++result.passes;  // the measuring pass
    result.elapsedSeconds = secondsSince(start);

    result.frames = pass.totals.frames;
    result.outputPeak = pass.totals.meter.peak;
    result.outputNonFinite = pass.totals.meter.nonFinite;
    result.largestLimiterGrDb = pass.totals.largestLimiterGr;
    result.largestCompressorGrDb = pass.totals.largestCompressorGr;
    result.input = inputFigures;
    result.output = pass.output;
    result.outputGainDb = normalizeConfig([&] {
                              MasteringConfig c = job.config;
                              c.output.outputGainDb = gain;
                              return c;
                          }())
                              .output.outputGainDb;
    result.inputTimeline = std::move(inputTimeline);
    result.outputTimeline = std::move(pass.outputTimeline);
    result.compressorGrDb = std::move(pass.totals.compressorGr);
    result.limiterGrDb = std::move(pass.totals.limiterGr);
    if (pass.totals.spectrumCount > 0) {
        result.spectraValid = true;
        SpectrumAnalyzer analyzer;
        analyzer.prepare(result.sampleRate);
        result.spectrumCentresHz = analyzer.bandCentres();
        const auto count = static_cast<double>(pass.totals.spectrumCount);
        for (std::size_t i = 0; i < kSpectrumBands; ++i) {
            result.spectrumInDb[i] = static_cast<float>(10.0 * std::log10(pass.totals.spectrumInPower[i] / count));
            result.spectrumOutDb[i] = static_cast<float>(10.0 * std::log10(pass.totals.spectrumOutPower[i] / count));
        }
    }

    // The reports and the telemetry first, the audio last: a failure leaves none of them.
    std::vector<std::string> committed;
    const auto commitText = [&](TextFileWriter& file, const std::string& path, const std::string& text,
                                const char* what) {
        if (path.empty()) return true;
        if ((text.empty() || file.write(text, why)) && file.commit(why)) {
            committed.push_back(path);
            return true;
        }
        error = std::string("cannot write ") + what + " " + inQuotes(path) + ": " + why;
        return false;
    };
    const auto removeCommitted = [&] {
        for (const std::string& path : committed) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    };
    if (!commitText(telemetry, job.telemetryPath, {}, "telemetry") ||
        !commitText(jsonReport, job.jsonReportPath, jsonReportText(job, result), "report") ||
        !commitText(htmlReport, job.htmlReportPath, job.htmlReportPath.empty() ? std::string() : htmlReportText(job, result),
                    "report")) {
        removeCommitted();
        return failed(result, kExitFailure, error);
    }
    if (!writer->commit(why)) {
        removeCommitted();
        return failed(result, kExitFailure, "cannot write output " + inQuotes(job.output) + ": " + why);
    }
    return result;
}

std::string fixedText(double v, int decimals) { return fixed(v, decimals); }

std::string summaryText(const RenderJob& job, const RenderResult& r) {
    const double audioSeconds = static_cast<double>(r.frames) / r.sampleRate;
    std::ostringstream out;
    out << "ostrel-render: mastered " << fixed(audioSeconds, 2) << " s (" << r.channels << " ch, " << r.sampleRate
        << " Hz, " << job.bufferFrames << "-frame buffers) in " << fixed(r.elapsedSeconds, 2) << " s, "
        << fixed(audioSeconds * r.passes / std::max(r.elapsedSeconds, 1e-9), 1) << "x real time; "
        << (r.outputNonFinite ? std::string("output holds non-finite samples")
                              : "output peak " + decibels(r.outputPeak) + " dBFS")
        << "; largest limiter reduction " << fixed(r.largestLimiterGrDb, 2) << " dB; wrote " << inQuotes(job.output)
        << " (" << r.outputDescription << ")\n";
    const auto figures = [](const LoudnessFigures& f) {
        return fixed(f.integratedLufs, 2) + " LUFS, range " + fixed(f.rangeLu, 2) + " LU, true peak " +
               fixed(f.truePeakDbtp, 2) + " dBTP, sample peak " + fixed(f.samplePeakDbfs, 2) + " dBFS";
    };
    out << "ostrel-render: loudness in " << figures(r.input) << "\n";
    out << "ostrel-render: loudness out " << figures(r.output) << "\n";
    if (job.targetLufs) {
        const double target = *job.targetLufs;
        out << "ostrel-render: target " << fixed(target, 2) << " LUFS (true-peak ceiling "
            << fixed(job.truePeakCeilingDb, 2) << " dBTP): output gain " << fixed(r.outputGainDb, 2) << " dB after "
            << r.passes << " passes; ";
        if (r.targetReached)
            out << "reached " << fixed(r.output.integratedLufs, 2) << " LUFS\n";
        else if (r.targetLimit == "silent input")
            out << "not reached: the input is silent, no gain can bring it to a loudness\n";
        else
            out << "fell short by " << fixed(std::fabs(target - r.output.integratedLufs), 2) << " LU: the "
                << r.targetLimit << " stops the output at " << fixed(r.output.integratedLufs, 2) << " LUFS\n";
    }
    return out.str();
}

int runRender(const RenderJob& job, std::string& error) {
    Progress progress;
    const RenderResult result = renderFile(job, [&progress](std::uint64_t done, std::uint64_t total, int rate) {
        progress.update(done, total, rate);
    });
    progress.finish();
    if (result.code != kExitOk) {
        error = result.error;
        return result.code;
    }
    std::cout << summaryText(job, result) << std::flush;
    return kExitOk;
}

// ---- test signal ----

namespace {

// Deterministic noise: the same file on every machine.
class Noise {
public:
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<float>(static_cast<double>(state_) / 2147483648.0 - 1.0);
    }

private:
    std::uint32_t state_ = 0x9E3779B9u;
};

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A pluck-like tone with a few harmonics of falling strength.
double harmonicTone(double freq, double t, int harmonics, double nyquist) {
    double s = 0.0;
    for (int h = 1; h <= harmonics; ++h) {
        if (freq * h >= nyquist) break;
        s += std::sin(kTwoPi * freq * h * t) / h;
    }
    return s;
}

struct Chord {
    double root;
    double notes[3];
};

// A minor, F major, C major, G major: two seconds each at 120 beats per minute.
constexpr Chord kProgression[] = {
    {55.0, {220.00, 261.63, 329.63}},
    {43.65, {174.61, 220.00, 261.63}},
    {65.41, {261.63, 329.63, 392.00}},
    {49.00, {196.00, 246.94, 293.66}},
};
constexpr double kLead[] = {440.0, 523.25, 587.33, 659.26, 783.99, 659.26, 587.33, 523.25};

// Levels of the main pair and of further channels. The mix peaks at about 1.8 before them (at
// 96000 Hz, where the most harmonics fit); 0.63 keeps every rate's peak below -1 dBFS, as a test
// programme should stay clear of full scale.
constexpr double kMainLevel = 0.63;
constexpr double kExtraLevel = 0.31;

}  // namespace

int runGenerateSignal(const Options& options, std::string& error) {
    const int rate = options.sampleRate;
    const int channels = options.channels;
    const auto total = static_cast<std::uint64_t>(std::llround(options.seconds * rate));
    if (total == 0) {
        error = "--seconds must be at least one frame (" + fixed(1.0 / rate, 6) + " s at " + std::to_string(rate) +
                " Hz), not " + fixed(options.seconds, 6);
        return kExitBadInput;
    }
    std::string why;
    std::unique_ptr<AudioWriter> writer = createAudioWriter(options.output, rate, channels, static_cast<std::int64_t>(total), why);
    if (!writer) {
        error = "cannot write output " + inQuotes(options.output) + ": " + why;
        return kExitBadInput;
    }
    const double nyquist = 0.5 * rate;
    const double beat = 0.5;
    Noise noise;
    float hatPrev = 0.0f;
    const std::uint64_t block = 4096;
    std::vector<float> out(static_cast<std::size_t>(block) * static_cast<std::size_t>(channels));
    for (std::uint64_t pos = 0; pos < total; pos += block) {
        if (os::stopRequested()) {
            writer->discard();
            error = "interrupted; no output written";
            return kExitInterrupted;
        }
        const std::uint64_t n = std::min(block, total - pos);
        for (std::uint64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(pos + i) / rate;
            const Chord& chord = kProgression[static_cast<std::size_t>(t / 2.0) % 4];
            const double inBar = std::fmod(t, 2.0);
            const double beatPos = std::fmod(t, beat);
            const int beatIndex = static_cast<int>(t / beat) % 4;
            const double eighthPos = std::fmod(t, beat / 2);

            // Pad: three notes, the right side slightly detuned for width.
            const double padEnv = std::min(1.0, inBar / 0.02) * (0.6 + 0.4 * std::exp(-inBar / 0.8));
            double padL = 0.0, padR = 0.0;
            for (double f : chord.notes) {
                padL += harmonicTone(f, t, 6, nyquist);
                padR += harmonicTone(f * 1.003, t, 6, nyquist);
            }
            padL *= 0.07 * padEnv;
            padR *= 0.07 * padEnv;
            // Bass: the chord's root on eighths.
            const double bass = 0.28 * std::exp(-eighthPos / 0.15) *
                                (std::sin(kTwoPi * chord.root * t) + 0.3 * std::sin(kTwoPi * 2 * chord.root * t));
            // Kick on every beat: a falling sine.
            const double kickPhase = kTwoPi * (45.0 * beatPos + 80.0 * 0.03 * (1.0 - std::exp(-beatPos / 0.03)));
            const double kick = 0.5 * std::exp(-beatPos / 0.18) * std::sin(kickPhase);
            // Snare on beats two and four: noise and a short tone.
            const float white = noise.next();
            double snare = 0.0;
            if (beatIndex == 1 || beatIndex == 3)
                snare = std::exp(-beatPos / 0.08) * 0.2 * white + std::exp(-beatPos / 0.05) * 0.15 * std::sin(kTwoPi * 190.0 * t);
            // Hi-hat on eighths: differentiated (bright) noise.
            const float bright = white - hatPrev;
            hatPrev = white;
            const double hat = 0.05 * std::exp(-eighthPos / 0.03) * bright;
            // Lead in the second half of every eight seconds, with vibrato.
            double lead = 0.0;
            if (std::fmod(t, 8.0) >= 4.0) {
                const double note = kLead[static_cast<std::size_t>(t / beat) % 8];
                lead = 0.09 * std::min(1.0, beatPos / 0.01) * std::exp(-beatPos / 0.4) *
                       std::sin(kTwoPi * note * t + 0.3 * std::sin(kTwoPi * 5.5 * t));
            }
            const double left = padL + bass + kick + snare + 0.6 * hat + 0.7 * lead;
            const double right = padR + bass + kick + snare + 1.0 * hat + 0.4 * lead;
            float* frame = out.data() + i * static_cast<std::uint64_t>(channels);
            if (channels == 1) {
                frame[0] = static_cast<float>(kMainLevel * (left + right) * 0.5);
            } else {
                frame[0] = static_cast<float>(kMainLevel * left);
                frame[1] = static_cast<float>(kMainLevel * right);
                for (int c = 2; c < channels; ++c)
                    frame[c] = static_cast<float>(kExtraLevel * (left + right) * 0.5 * (1.0 - 0.5 * (c % 2)));
            }
        }
        if (!writer->write(out.data(), static_cast<std::int64_t>(n))) {
            error = "cannot write output " + inQuotes(options.output) + ": " + writer->error();
            writer->discard();
            return kExitFailure;
        }
    }
    if (!writer->commit(why)) {
        error = "cannot write output " + inQuotes(options.output) + ": " + why;
        return kExitFailure;
    }
    std::cout << "ostrel-render: wrote a " << fixed(options.seconds, 2) << " s test signal (" << channels << " ch, "
              << rate << " Hz) to " << inQuotes(options.output) << " (" << writer->description() << ")" << std::endl;
    return kExitOk;
}

}  // namespace ostrel::render
