// What the engine benchmarks share: the test programme, the buffer size and the frame counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace ostrel::bench {

inline constexpr std::size_t kFrames = 480;  // the audio engine's 10 ms period at 48 kHz
inline constexpr double kRate = 48000.0;

// One second of noise and sines at about -10 dBFS for level 0.35, interleaved stereo.
inline std::vector<float> programme(std::uint32_t seed, float level) {
    std::vector<float> v(48000 * 2);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < 48000; ++i) {
        const double t = static_cast<double>(i) / kRate;
        s = s * 1664525u + 1013904223u;
        const float n = static_cast<float>(static_cast<double>(s) / 4294967296.0 * 2.0 - 1.0);
        const float a = static_cast<float>(std::sin(2 * std::numbers::pi * 97 * t) * 0.5 + std::sin(2 * std::numbers::pi * 3300 * t) * 0.2);
        v[2 * i] = level * (0.3f * n + a);
        v[2 * i + 1] = level * (0.3f * n - a * 0.8f);
    }
    return v;
}

// Frames per second and the real-time factor (audio seconds per CPU second) of a benchmark that
// processes framesPerIteration frames per iteration.
inline void reportFrames(benchmark::State& state, std::size_t framesPerIteration) {
    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(framesPerIteration);
    state.counters["frames_per_second"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["realtime_factor"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
}

}  // namespace ostrel::bench
