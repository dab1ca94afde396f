/*
 * Runs an endpoint in real time on an audio thread that sleeps to absolute deadlines, fetches one
 * period of samples, records how late it woke and passes the samples to the concrete device. While
 * the endpoint is idle the thread waits for activity instead and announces that in the pacing
 * word. The capture device adds a writer thread that empties a sample ring into a sound file and
 * follows the pacing word to poll, sleep or finish. Starting opens the device before the audio
 * thread exists; stopping joins that thread before closing.
 */
#include "audio_host/devices.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sndfile.h>
#include <time.h>

#include "os/fp_mode.h"

namespace ostrel::audio_host {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t monotonicNanos() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec;
}

// The deadline is an absolute time, so a wait cut short by a signal resumes with the same value
// and does not grow longer; a deadline already past returns at once.
void sleepUntil(std::int64_t deadline) noexcept {
    timespec ts{static_cast<time_t>(deadline / kNanosPerSecond), static_cast<long>(deadline % kNanosPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

void LatenessStats::record(std::uint64_t micros) noexcept {
    ++periods;
    ++histogram[micros < kBuckets - 1 ? micros : kBuckets - 1];
    if (micros > worstMicros) worstMicros = micros;
}

// Walks the histogram until more than rank periods are covered. With latenesses of 0, 10, 10 and
// 30 us, p = 0.5 gives rank 1 (1.5 cut down): bucket 0 covers 1 period, bucket 10 brings it to 3,
// so the result is 10.
std::uint64_t LatenessStats::percentile(double p) const {
    if (periods == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(p * static_cast<double>(periods - 1));
    std::uint64_t seen = 0;
    for (std::uint32_t i = 0; i < kBuckets; ++i) {
        seen += histogram[i];
        if (seen > rank) return i;
    }
    return kBuckets - 1;
}

PacedDevice::~PacedDevice() {
    // Derived devices stop (and close) in their own destructors; this only makes sure no thread
    // outlives the object.
    if (thread_.joinable()) {
        stopping_ = true;
        if (endpoint_ != nullptr) endpoint_->wake();
        thread_.join();
    }
}

bool PacedDevice::start(Endpoint& endpoint, std::string& error) {
    if (thread_.joinable()) return true;
    // Must precede open: the capture device starts its writer there, and a writer that read the
    // stopped state would leave its loop at once.
    setPacing(kPacingRunning);
    if (!open(endpoint.format(), error)) {
        setPacing(kPacingStopped);
        return false;
    }
    buffer_.assign(std::size_t{periodFrames_} * endpoint.format().channels, 0.0f);
    endpoint_ = &endpoint;
    starvedAtStart_ = endpoint.counters().starvedStreamPeriods.load();
    stopping_ = false;
    ready_ = false;
    thread_ = std::thread(&PacedDevice::run, this, &endpoint);
    while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void PacedDevice::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    if (endpoint_ != nullptr) endpoint_->wake();
    // The join comes before the next two steps because run also calls setPacing, whose load and
    // store are not one atomic step, and because deliver must have handed over its last period
    // before close ends the writer.
    thread_.join();
    setPacing(kPacingStopped);
    close();
}

void PacedDevice::run(Endpoint* endpoint) {
    // Real-time scheduling where the system permits it; the reason is kept for the log otherwise.
    sched_param param{};
    param.sched_priority = 20;
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc == 0) {
        schedulingNote_ = "real-time scheduling (SCHED_FIFO, priority 20)";
    } else {
        schedulingNote_ = std::string("real-time scheduling not permitted (") + std::strerror(rc) +
                          "); the audio thread runs at normal priority";
    }
    // Lets start return, so schedulingNote_ is complete by then.
    ready_ = true;

    os::ScopedFlushDenormals flushDenormals;
    const std::uint32_t rate = endpoint->format().sampleRate;
    // 480 frames at 48000 Hz give 10,000,000 ns.
    const std::int64_t period = std::int64_t{periodFrames_} * kNanosPerSecond / rate;
    std::int64_t deadline = monotonicNanos();
    for (;;) {
        // Read before the stop and idle checks and passed to the sleep, so that activity arriving
        // after this point can be told by a changed value.
        const std::uint32_t seen = endpoint->activity();
        if (stopping_.load(std::memory_order_seq_cst)) break;
        if (endpoint->idle()) {
            // No stream and no effects: nothing to render until a client comes. The thread sleeps
            // (the writer of a capture device as well) and the periods start afresh on waking.
            setPacing(kPacingAsleep);
            endpoint->sleepUntilActivity(seen);
            setPacing(kPacingRunning);
            deadline = monotonicNanos();
            continue;
        }
        deadline += period;
        sleepUntil(deadline);
        const std::int64_t late = monotonicNanos() - deadline;
        stats_.record(late > 0 ? static_cast<std::uint64_t>(late / 1000) : 0);
        if (late > period) {
            // The device would have run dry: count it and start counting from now, not from the
            // lost periods.
            ++stats_.deviceUnderruns;
            deadline = monotonicNanos();
        }
        const bool playing = endpoint->renderPeriod(buffer_.data(), periodFrames_);
        deliver(buffer_.data(), periodFrames_, playing);
    }
}

void PacedDevice::setPacing(std::uint32_t state) noexcept {
    // The change count sits above the two state bits: from 2 (stopped, no changes yet) running
    // gives 4, asleep then gives 9 and running again 12.
    const std::uint32_t changes = (pacing_.load(std::memory_order_seq_cst) >> 2) + 1;
    pacing_.store((changes << 2) | state, std::memory_order_seq_cst);
    pacing_.notify_all();
}

std::string PacedDevice::report() const {
    const std::uint64_t starved = endpoint_ ? endpoint_->counters().starvedStreamPeriods.load() - starvedAtStart_ : 0;
    return std::to_string(stats_.periods) + " periods, lateness median " + std::to_string(stats_.percentile(0.5)) +
           " us, p99 " + std::to_string(stats_.percentile(0.99)) + " us, worst " + std::to_string(stats_.worstMicros) +
           " us, device underruns " + std::to_string(stats_.deviceUnderruns) + ", stream periods short of data " +
           std::to_string(starved);
}

// ---- capture ----

CaptureDevice::CaptureDevice(std::uint32_t periodFrames, std::string path)
    : PacedDevice(periodFrames), path_(std::move(path)) {}

CaptureDevice::~CaptureDevice() {
    // Has to happen here: in the base destructor this class's deliver and close can no longer be
    // reached.
    PacedDevice::stop();
}

bool CaptureDevice::open(const MixFormat& format, std::string& error) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sampleRate);
    info.channels = static_cast<int>(format.channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error = "cannot create " + path_ + ": " + sf_strerror(nullptr);
        return false;
    }
    // Readers may open the file while it grows: the header follows every write.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    file_ = file;
    channels_ = format.channels;
    capacitySamples_ = std::size_t{format.sampleRate} * 4 * channels_;  // 4 s
    ring_.assign(capacitySamples_, 0.0f);
    written_ = 0;
    read_ = 0;
    writerStop_ = false;
    writer_ = std::thread(&CaptureDevice::writerLoop, this);
    return true;
}

void CaptureDevice::deliver(const float* samples, std::uint32_t frames, bool playing) noexcept {
    if (!playing) return;
    const std::size_t count = std::size_t{frames} * channels_;
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // The difference of the two counters is the fill level. At 48000 Hz stereo the ring holds
    // 384000 samples; with 383500 unread, a period of 960 does not fit into the 500 left and is
    // dropped whole, so the audio thread does not wait for the writer.
    if (capacitySamples_ - (w - r) < count) {
        dropped_.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) ring_[(w + i) % capacitySamples_] = samples[i];
    // The release store publishes the samples copied above to the acquire load in drain.
    written_.store(w + count, std::memory_order_release);
}

void CaptureDevice::drain() {
    auto* file = static_cast<SNDFILE*>(file_);
    std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    while (r < w) {
        const std::size_t at = r % capacitySamples_;
        // A run ends at the end of the ring. With 384000 slots, r = 383000 and w = 385000, the
        // first pass writes 1000 samples from slot 383000 and the second 1000 from slot 0.
        const std::size_t run = std::min<std::uint64_t>(w - r, capacitySamples_ - at);
        sf_write_float(file, ring_.data() + at, static_cast<sf_count_t>(run));
        r += run;
        read_.store(r, std::memory_order_release);
    }
}

void CaptureDevice::writerLoop() {
    while (!writerStop_.load()) {
        const std::uint32_t pacing = pacing_.load(std::memory_order_seq_cst);
        // Whatever the audio thread handed over before it fell asleep is written before this one does.
        drain();
        if (pacingState(pacing) == kPacingRunning) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (pacingState(pacing) == kPacingAsleep) {
            pacing_.wait(pacing, std::memory_order_seq_cst);
        } else {
            break;  // stopped: close follows
        }
    }
    // Picks up periods delivered after the last pass, for instance during the 20 ms sleep.
    drain();
}

void CaptureDevice::close() {
    if (file_ == nullptr) return;
    writerStop_ = true;
    setPacing(kPacingStopped);
    // The writer's final drain still uses the file, so it must end before sf_close.
    if (writer_.joinable()) writer_.join();
    sf_close(static_cast<SNDFILE*>(file_));
    file_ = nullptr;
}

}  // namespace ostrel::audio_host
