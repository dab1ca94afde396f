#include "audio_host/endpoint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "audio_host/effect_chain.h"

namespace ostrel::audio_host {

namespace proto = system::audio_protocol;

void clampToDeviceRange(float* samples, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        // NaN fails both comparisons and becomes 0; infinities clamp like any other value.
        samples[i] = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : (x == x ? x : 0.0f));
    }
}

namespace {

// What a client may put into the mix: its samples pass unchanged up to kClientSampleLimit (far above
// full scale, so that a stream of ordinary samples mixes bit for bit), larger ones are held at it and
// infinities and NaN count as silence. One absurd sample must not reach the effects, whose level
// detectors would duck every other client's sound for seconds after it.
constexpr float kClientSampleLimit = 64.0f;

inline float clientSample(float x) noexcept {
    const float magnitude = std::fabs(x);
    // |x| with x's sign is x itself, bit for bit; NaN and infinity fail the comparison. No branch:
    // the loops that call this stay vectorised.
    const float held = std::copysign(std::min(magnitude, kClientSampleLimit), x);
    return magnitude < std::numeric_limits<float>::infinity() ? held : 0.0f;
}

}  // namespace

Endpoint::Endpoint(const MixFormat& format, std::uint32_t maxFrames)
    : format_(format), maxFrames_(maxFrames), mix_(std::size_t{maxFrames} * format.channels, 0.0f) {}

bool Endpoint::mixStream(Slot& slot, std::uint32_t frames) noexcept {
    proto::RingHeader* ring = slot.ring;
    if (std::atomic_ref<std::uint32_t>(ring->started).load(std::memory_order_acquire) == 0) {
        // Opened and never started, or stopped and left: it supplies nothing either.
        if (++slot.starvedPeriods >= kStallPeriods) slot.stalled.store(1, std::memory_order_release);
        return false;
    }
    const std::uint64_t written = std::atomic_ref<std::uint64_t>(ring->writtenFrames).load(std::memory_order_acquire);
    // The client owns writtenFrames: anything behind what was read, or more than a full ring
    // ahead of it, is bounded here.
    const std::uint64_t available =
        written > slot.readPosition ? std::min<std::uint64_t>(written - slot.readPosition, slot.capacity) : 0;
    const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, frames));
    const std::uint32_t channels = format_.channels;
    std::uint32_t done = 0;
    while (done < take) {
        const auto at = static_cast<std::uint32_t>(slot.readPosition % slot.capacity);
        const std::uint32_t run = std::min(take - done, slot.capacity - at);
        const float* src = slot.data + std::size_t{at} * channels;
        float* dst = mix_.data() + std::size_t{done} * channels;
        const std::size_t samples = std::size_t{run} * channels;
        for (std::size_t i = 0; i < samples; ++i) dst[i] += clientSample(src[i]);
        done += run;
        slot.readPosition += run;
    }
    std::atomic_ref<std::uint64_t>(ring->readFrames).store(slot.readPosition, std::memory_order_release);
    if (take < frames) counters_.starvedStreamPeriods.fetch_add(1, std::memory_order_relaxed);
    if (take == 0) {
        if (++slot.starvedPeriods >= kStallPeriods) slot.stalled.store(1, std::memory_order_release);
    } else {
        slot.starvedPeriods = 0;
    }
    return true;
}

bool Endpoint::renderPeriod(float* out, std::uint32_t frames, const float* input, bool inputPlaying) noexcept {
    frames = std::min(frames, maxFrames_);
    const std::size_t samples = std::size_t{frames} * format_.channels;
    // The outside input (a sound server's applications) is held to the same range as a client stream.
    if (input != nullptr) {
        for (std::size_t i = 0; i < samples; ++i) mix_[i] = clientSample(input[i]);
    } else {
        std::memset(mix_.data(), 0, samples * sizeof(float));
    }

    bool playing = input != nullptr && inputPlaying;
    for (Slot& slot : slots_) {
        const std::uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == kDetaching) {
            slot.state.store(kReleased, std::memory_order_release);
        } else if (state == kActive) {
            playing = mixStream(slot, frames) || playing;
        }
    }

    if (EffectChain* chain = chain_.load(std::memory_order_seq_cst)) chain->process(mix_.data(), frames, !playing);
    clampToDeviceRange(mix_.data(), samples);
    std::memcpy(out, mix_.data(), samples * sizeof(float));
    counters_.periods.fetch_add(1, std::memory_order_seq_cst);
    return playing;
}

int Endpoint::attachStream(proto::RingHeader* ring, std::uint32_t capacityFrames) {
    for (int i = 0; i < static_cast<int>(kMaxStreamsPerEndpoint); ++i) {
        Slot& slot = slots_[i];
        if (slot.state.load(std::memory_order_acquire) != kFree) continue;
        slot.ring = ring;
        slot.data = reinterpret_cast<const float*>(reinterpret_cast<const char*>(ring) + proto::kRingDataOffset);
        slot.capacity = capacityFrames;
        slot.readPosition = 0;
        slot.starvedPeriods = 0;
        slot.stalled.store(0, std::memory_order_relaxed);
        slot.state.store(kActive, std::memory_order_release);
        wake();
        return i;
    }
    return -1;
}

void Endpoint::detachStream(int slot) {
    // Only an active slot may move to detaching, so a repeated call cannot undo a release already
    // given.
    std::uint32_t expected = kActive;
    slots_[slot].state.compare_exchange_strong(expected, kDetaching, std::memory_order_acq_rel);
}

bool Endpoint::streamReleased(int slot) const {
    return slots_[slot].state.load(std::memory_order_acquire) == kReleased;
}

void Endpoint::freeSlot(int slot) {
    Slot& s = slots_[slot];
    s.ring = nullptr;
    s.data = nullptr;
    s.state.store(kFree, std::memory_order_release);
}

bool Endpoint::streamStalled(int slot) const { return slots_[slot].stalled.load(std::memory_order_acquire) != 0; }

void Endpoint::setSampleRate(std::uint32_t sampleRate) {
    format_.sampleRate = sampleRate;
    // A hundredth of a second in whole frames, so 44100 Hz gives 441. The size of mix_ does not
    // change.
    format_.periodFrames = sampleRate / 100;
}

void Endpoint::publishChain(EffectChain* chain) {
    chain_.store(chain, std::memory_order_seq_cst);
    if (chain != nullptr) wake();
}

bool Endpoint::idle() const noexcept {
    if (chain_.load(std::memory_order_seq_cst) != nullptr) return false;
    for (const Slot& slot : slots_) {
        if (slot.state.load(std::memory_order_seq_cst) != kFree) return false;
    }
    return true;
}

void Endpoint::sleepUntilActivity(std::uint32_t seen) noexcept {
    sleeping_.store(true, std::memory_order_seq_cst);
    activity_.wait(seen, std::memory_order_seq_cst);
    sleeping_.store(false, std::memory_order_seq_cst);
}

void Endpoint::wake() noexcept {
    activity_.fetch_add(1, std::memory_order_seq_cst);
    activity_.notify_all();
}

}  // namespace ostrel::audio_host
