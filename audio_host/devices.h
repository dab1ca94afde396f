// The devices behind the host's endpoints.
//
// How a device kind plugs in: a device owns whatever clocks it and calls Endpoint::renderPeriod
// once per period from that clock, passing the number of frames it wants (at most the endpoint's
// maxFrames). Two shapes exist:
// - paced by the host: derive from PacedDevice and implement deliver(); PacedDevice runs the audio
//   thread with absolute deadlines and real-time priority (the null and capture outputs), and lets it
//   sleep while its endpoint is idle (no stream, no effects);
// - clocked externally (a sound server's process callback): derive from Device, start the server's
//   stream in start() and call renderPeriod from its callback with the server's quantum.
// The host registers each device as an endpoint under a stable key (kindKey), which keeps its GUID
// across restarts; devices that come and go (a sound server's sinks) are added with
// AudioHost::addEndpoint and removed with AudioHost::removeEndpoint from the control thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_host/endpoint.h"

namespace ostrel::audio_host {

class Device {
public:
    virtual ~Device() = default;
    // Starts calling endpoint.renderPeriod; false with error set when the device cannot run.
    virtual bool start(Endpoint& endpoint, std::string& error) = 0;
    // Stops the calls; after it returns renderPeriod is not called any more.
    virtual void stop() = 0;
    // The largest period it asks for.
    virtual std::uint32_t maxFrames() const = 0;
    // A line for the log at shutdown (timing figures), empty when there is nothing to say.
    virtual std::string report() const { return {}; }
    // True for a device whose audio also comes from outside the host (a sound server's
    // applications): its endpoint's effects are built when it comes up and stay while it runs,
    // instead of following the host's own client streams.
    virtual bool playsContinuously() const { return false; }
    // Control thread: the host's own client streams on the endpoint began (true) or have all ended
    // (false). A device clocked by a sound server's graph may let go of the graph's cycles while
    // none plays, so that the sink can idle and be suspended.
    virtual void clientStreamsChanged(bool playing) { (void)playing; }
};

// Period lateness of a paced device, in microseconds (fixed histogram; the audio thread writes it).
struct LatenessStats {
    static constexpr std::uint32_t kBuckets = 20001;  // 0 ... 20000 us, the last bucket holds the rest
    std::vector<std::uint32_t> histogram = std::vector<std::uint32_t>(kBuckets, 0);
    std::uint64_t periods = 0;
    std::uint64_t worstMicros = 0;
    std::uint64_t deviceUnderruns = 0;  // periods rendered more than a period after their deadline

    void record(std::uint64_t micros) noexcept;
    std::uint64_t percentile(double p) const;
};

class PacedDevice : public Device {
public:
    ~PacedDevice() override;
    bool start(Endpoint& endpoint, std::string& error) override;
    void stop() override;
    std::uint32_t maxFrames() const override { return periodFrames_; }
    std::string report() const override;
    const std::string& schedulingNote() const { return schedulingNote_; }

protected:
    explicit PacedDevice(std::uint32_t periodFrames) : periodFrames_(periodFrames) {}

    // What the audio thread does, for a helper thread that sleeps while it sleeps: the low two bits
    // say what, the rest counts the changes (so that a waiter misses no sleep-wake-sleep).
    static constexpr std::uint32_t kPacingRunning = 0;
    static constexpr std::uint32_t kPacingAsleep = 1;  // the endpoint is idle: no periods
    static constexpr std::uint32_t kPacingStopped = 2;
    static std::uint32_t pacingState(std::uint32_t pacing) noexcept { return pacing & 3u; }
    void setPacing(std::uint32_t state) noexcept;
    std::atomic<std::uint32_t> pacing_{kPacingStopped};
    // Audio thread: one rendered period; playing tells whether a client stream played in it.
    virtual void deliver(const float* samples, std::uint32_t frames, bool playing) noexcept = 0;
    virtual bool open(const MixFormat& format, std::string& error) = 0;
    virtual void close() = 0;

private:
    void run(Endpoint* endpoint);

    std::uint32_t periodFrames_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ready_{false};
    std::string schedulingNote_;
    std::vector<float> buffer_;
    LatenessStats stats_;
    std::uint64_t starvedAtStart_ = 0;
    Endpoint* endpoint_ = nullptr;
};

// Consumes audio in real time and discards it, like speakers on a headless machine.
class NullDevice final : public PacedDevice {
public:
    explicit NullDevice(std::uint32_t periodFrames) : PacedDevice(periodFrames) {}
    ~NullDevice() override { stop(); }

private:
    void deliver(const float*, std::uint32_t, bool) noexcept override {}
    bool open(const MixFormat&, std::string&) override { return true; }
    void close() override {}
};

// Writes every period in which a client played to a 32-bit float WAV file (the header kept valid
// while it grows). The audio thread hands periods to a writer thread through a lock-free ring.
class CaptureDevice final : public PacedDevice {
public:
    CaptureDevice(std::uint32_t periodFrames, std::string path);
    ~CaptureDevice() override;

private:
    void deliver(const float* samples, std::uint32_t frames, bool playing) noexcept override;
    bool open(const MixFormat& format, std::string& error) override;
    void close() override;
    void writerLoop();
    void drain();

    std::string path_;
    void* file_ = nullptr;  // SNDFILE*
    std::uint32_t channels_ = 2;
    std::vector<float> ring_;
    std::size_t capacitySamples_ = 0;
    std::atomic<std::uint64_t> written_{0};  // samples, audio thread
    std::atomic<std::uint64_t> read_{0};     // samples, writer thread
    std::atomic<std::uint64_t> dropped_{0};  // frames lost because the writer fell behind
    std::atomic<bool> writerStop_{false};
    std::thread writer_;
};

}  // namespace ostrel::audio_host
