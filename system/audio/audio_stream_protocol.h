// What the audio host and its clients exchange: the control messages on the host's Unix socket and
// the layout of the shared-memory ring of one render stream. Used by system/audio/audio_devices (the
// client) and audio_host/ (the host); nothing else needs it.
//
// The socket is a sequenced-packet socket: one request, one reply, each a fixed-size message. The
// reply to OpenStream carries the ring's memory as a file descriptor. The ring is made and sized by
// the host and sealed against resizing, so a client can spoil only its own stream's samples and
// positions; the host keeps its own copies of the sizes and bounds every position it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::system::audio_protocol {

// The host's socket in the system root.
inline constexpr const char* kSocketName = "audiodg.sock";
std::string socketPath();

inline constexpr std::uint32_t kMessageMagic = 0x4F534841;  // "AHSO"
inline constexpr std::uint32_t kRingMagic = 0x474E4952;     // "RING"
inline constexpr std::uint32_t kRingVersion = 1;

enum class Op : std::uint32_t {
    GetMixFormat = 1,  // endpoint
    GetVolume = 2,     // endpoint
    OpenStream = 3,    // endpoint, channels, sampleRate, bufferFrames; reply carries the ring
};

struct Request {
    std::uint32_t magic;
    std::uint32_t op;
    char endpoint[64];  // the endpoint's registry name, NUL-terminated
    std::uint32_t channels;
    std::uint32_t sampleRate;
    std::uint32_t bufferFrames;
    std::uint32_t reserved;
};
static_assert(sizeof(Request) == 88);

struct Reply {
    std::uint32_t magic;
    std::int32_t hr;
    std::uint32_t channels;
    std::uint32_t sampleRate;
    std::uint32_t channelMask;
    std::uint32_t periodFrames;
    std::uint32_t bufferFrames;  // OpenStream: the ring's capacity
    float volume;
};
static_assert(sizeof(Reply) == 32);

// The ring's header; the samples (interleaved 32-bit float, capacityFrames frames) follow at
// kRingDataOffset. Positions count frames since the stream opened and only grow; the slot of frame
// n is n modulo capacityFrames. Accessed with atomic operations on both sides.
struct RingHeader {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t channels;
    std::uint32_t capacityFrames;
    std::uint32_t sampleRate;
    std::uint32_t reserved0;
    std::uint64_t writtenFrames;  // client: frames released so far
    std::uint64_t readFrames;     // host: frames consumed so far
    std::uint32_t started;        // client: 1 while the stream runs
    std::uint32_t invalidated;    // host: 1 once the host has closed the stream
};
static_assert(sizeof(RingHeader) == 48);
static_assert(offsetof(RingHeader, writtenFrames) == 24);
inline constexpr std::size_t kRingDataOffset = 64;

inline constexpr std::size_t ringBytes(std::uint32_t channels, std::uint32_t capacityFrames) {
    return kRingDataOffset + std::size_t{channels} * capacityFrames * sizeof(float);
}

}  // namespace ostrel::system::audio_protocol
