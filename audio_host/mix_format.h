// The format an endpoint mixes in: 32-bit float samples, interleaved, in periods of 10 ms.
#pragma once

#include <cstdint>

namespace ostrel::audio_host {

struct MixFormat {
    std::uint32_t channels = 2;
    std::uint32_t sampleRate = 48000;
    std::uint32_t channelMask = 0x3;
    std::uint32_t periodFrames = 480;  // 10 ms
};

}  // namespace ostrel::audio_host
