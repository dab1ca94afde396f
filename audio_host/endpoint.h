// One render endpoint of the audio host: the slots of its client streams, its effect chain and the
// real-time step that turns them into the device's next period.
//
// Threads: the control thread attaches and detaches streams and publishes or retracts the effect
// chain; the device's audio thread (or a sound server's callback) calls renderPeriod. They meet only
// through atomics: the audio side never waits, never allocates and never takes a lock, and the
// control side frees nothing until the audio side has let go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio_host/mix_format.h"
#include "system/audio/audio_stream_protocol.h"

namespace ostrel::audio_host {

class EffectChain;

inline constexpr std::uint32_t kMaxStreamsPerEndpoint = 16;
// A stream that supplies nothing for this many consecutive periods (2 s), started or not, is
// stalled: the host closes it (its slot plays silence meanwhile), so that no client holds a slot
// without playing.
inline constexpr std::uint32_t kStallPeriods = 200;

// Counters of the audio side, read by the control thread and at shutdown.
struct EndpointCounters {
    std::atomic<std::uint64_t> periods{0};
    std::atomic<std::uint64_t> starvedStreamPeriods{0};  // a started stream had less than a period
};

class Endpoint {
public:
    // maxFrames: the largest period a device asks for.
    Endpoint(const MixFormat& format, std::uint32_t maxFrames);
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const MixFormat& format() const { return format_; }
    // Control side, only while no device calls renderPeriod and every slot is free: the rate of the
    // periods that follow (a sound server's graph changed its rate). Periods stay 10 ms for clients.
    void setSampleRate(std::uint32_t sampleRate);
    std::uint32_t maxFrames() const { return maxFrames_; }

    // ---- audio side ----

    // Writes the next `frames` frames (at most maxFrames) of interleaved output to `out`: the mix of
    // the started streams (each sample held to -64 ... +64, NaN and infinities as 0), through the
    // effect chain, clamped to -1 ... +1 with NaN as 0. Returns whether any client stream was playing
    // in this period.
    bool renderPeriod(float* out, std::uint32_t frames) noexcept { return renderPeriod(out, frames, nullptr, false); }
    // The same with outside audio mixed in before the effect chain: `input` (interleaved, `frames`
    // frames, may be `out` itself, held to the same range) is what a sound server's applications
    // played, inputPlaying whether they played anything. Returns whether a client stream or the input played.
    bool renderPeriod(float* out, std::uint32_t frames, const float* input, bool inputPlaying) noexcept;

    // ---- control side ----

    // Puts a stream into a free slot; the ring must stay mapped until releaseStream. -1 when full.
    int attachStream(system::audio_protocol::RingHeader* ring, std::uint32_t capacityFrames);
    // Asks the audio side to let go of a slot; streamReleased tells when it has.
    void detachStream(int slot);
    bool streamReleased(int slot) const;
    // Frees a released slot (or any slot while no device calls renderPeriod).
    void freeSlot(int slot);
    // True once the stream in the slot supplied nothing for kStallPeriods, started or not.
    bool streamStalled(int slot) const;

    // Publishes a locked chain (or nullptr) for the next period. The previous one stays in use until
    // the period that loaded it has finished: see chainReleased.
    void publishChain(EffectChain* chain);
    // True when no period can still be using a chain retracted before `periodMark` was read.
    std::uint64_t periodMark() const { return counters_.periods.load(std::memory_order_seq_cst); }
    bool chainReleased(std::uint64_t markAfterRetract) const {
        return counters_.periods.load(std::memory_order_seq_cst) > markAfterRetract ||
               sleeping_.load(std::memory_order_seq_cst);
    }

    const EndpointCounters& counters() const { return counters_; }

    // ---- a device that may sleep while the endpoint has nothing to render ----

    // True while no slot is in use and no chain is published: a period would only render silence
    // that nobody hears, so a device paced by the host may stop calling renderPeriod until the
    // activity count moves. Read the count before asking, so that no change between the two is lost.
    bool idle() const noexcept;
    std::uint32_t activity() const noexcept { return activity_.load(std::memory_order_seq_cst); }
    // Device thread, between periods (not the audio path): sleeps until the activity count differs
    // from seen. Meanwhile no period runs, which chainReleased counts as a finished one.
    void sleepUntilActivity(std::uint32_t seen) noexcept;
    // Control side: moves the count and wakes a sleeping device (a stream attached, a chain
    // published, the device asked to stop).
    void wake() noexcept;

private:
    enum SlotState : std::uint32_t { kFree, kActive, kDetaching, kReleased };

    struct Slot {
        std::atomic<std::uint32_t> state{kFree};
        std::atomic<std::uint32_t> stalled{0};
        // Set by the control side before the slot becomes active, then read-only.
        system::audio_protocol::RingHeader* ring = nullptr;
        const float* data = nullptr;
        std::uint32_t capacity = 0;
        // Audio side only.
        std::uint64_t readPosition = 0;
        std::uint32_t starvedPeriods = 0;
    };

    bool mixStream(Slot& slot, std::uint32_t frames) noexcept;

    MixFormat format_;
    std::uint32_t maxFrames_;
    std::vector<float> mix_;  // the effect chain's connection buffer, maxFrames x channels
    Slot slots_[kMaxStreamsPerEndpoint];
    std::atomic<EffectChain*> chain_{nullptr};
    EndpointCounters counters_;
    std::atomic<std::uint32_t> activity_{0};
    std::atomic<bool> sleeping_{false};
};

// Clamps to -1 ... +1, NaN to 0 (what a device may receive).
void clampToDeviceRange(float* samples, std::size_t count) noexcept;

}  // namespace ostrel::audio_host
