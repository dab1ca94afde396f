// Shared helpers of the engine tests: deterministic signals and a prepared engine.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/simd.h"

namespace ostrel::testing {

// Deterministic white noise in -1..1.
class Noise {
public:
    explicit Noise(std::uint32_t seed = 12345) : state_(seed) {}
    float next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<double>(state_) / 4294967296.0 * 2.0 - 1.0);
    }

private:
    std::uint32_t state_;
};

// Interleaved stereo: noise at `noiseLevel` plus sines at 110 Hz (left) and 2750 Hz (right).
inline std::vector<float> stereoSignal(std::size_t frames, float noiseLevel, float sineLevel, std::uint32_t seed = 1,
                                       double rate = 48000.0) {
    std::vector<float> v(frames * 2);
    Noise n(seed);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        v[2 * i] = noiseLevel * n.next() + sineLevel * static_cast<float>(std::sin(2 * std::numbers::pi * 110 * t));
        v[2 * i + 1] = noiseLevel * n.next() + sineLevel * static_cast<float>(std::sin(2 * std::numbers::pi * 2750 * t));
    }
    return v;
}

inline void prepareEngine(MasteringEngine& e, const MasteringConfig& config, double rate = 48000.0) {
    e.prepare(rate);
    e.applyConfig(config);
}

// The instruction sets this processor runs kernels for, from the baseline up, and their names.
inline std::vector<simd::Isa> availableIsas() {
    std::vector<simd::Isa> v;
    for (const simd::Isa isa : {simd::Isa::Baseline, simd::Isa::Avx2, simd::Isa::Avx512})
        if (isa <= simd::processorIsa()) v.push_back(isa);
    return v;
}
inline const char* isaName(simd::Isa isa) {
    return isa == simd::Isa::Baseline ? "baseline" : isa == simd::Isa::Avx2 ? "AVX2" : "AVX-512";
}

}  // namespace ostrel::testing
