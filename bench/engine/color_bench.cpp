// The tone colour stage and the limiter on their own, with the signature preset's settings, at 48000
// Hz stereo in 480-frame buffers, under flush-to-zero. The argument "isa" picks the kernels: 0 the
// baseline, 1 AVX2, 2 AVX-512VL (a choice the processor lacks falls back to the best it has, and the
// label says which one ran).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "config/config.h"
#include "engine/color.h"
#include "engine/dynamics.h"
#include "engine/simd.h"
#include "platform/fp_mode.h"

namespace {

constexpr std::size_t kFrames = 480;
constexpr std::size_t kSeconds = 48000;
constexpr double kRate = 48000.0;

// One second of noise and sines in double, left and right apart.
struct Programme {
    std::vector<double> left, right;
};

Programme programme(std::uint32_t seed, double level) {
    Programme p;
    p.left.resize(kSeconds);
    p.right.resize(kSeconds);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < kSeconds; ++i) {
        const double t = static_cast<double>(i) / kRate;
        s = s * 1664525u + 1013904223u;
        const double n = static_cast<double>(s) / 4294967296.0 * 2.0 - 1.0;
        const double a = std::sin(2 * std::numbers::pi * 97 * t) * 0.5 + std::sin(2 * std::numbers::pi * 3300 * t) * 0.2;
        p.left[i] = level * (0.3 * n + a);
        p.right[i] = level * (0.3 * n - a * 0.8);
    }
    return p;
}

const char* isaName(ostrel::simd::Isa isa) {
    switch (isa) {
        case ostrel::simd::Isa::Baseline: return "baseline";
        case ostrel::simd::Isa::Avx2: return "avx2";
        case ostrel::simd::Isa::Avx512: return "avx512vl";
    }
    return "?";
}

// Streams the programme through stage.processBlock buffer by buffer.
template <class Stage>
void runBuffers(benchmark::State& state, Stage& stage, const Programme& source) {
    const ostrel::simd::ScopedIsa path(static_cast<ostrel::simd::Isa>(state.range(0)));
    state.SetLabel(isaName(path.chosen()));
    std::vector<double> l(kFrames), r(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(l.data(), source.left.data() + offset, kFrames * sizeof(double));
        std::memcpy(r.data(), source.right.data() + offset, kFrames * sizeof(double));
        stage.processBlock(l.data(), r.data(), kFrames);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
        offset = (offset + kFrames) % kSeconds;
    }
    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(kFrames);
    state.counters["frames_per_second"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

void BM_ColourStage(benchmark::State& state) {
    ostrel::platform::ScopedFlushDenormals ftz;
    auto stage = std::make_unique<ostrel::ColorStage>();
    stage->apply(ostrel::firstPresetConfig().color);
    stage->prepare(kRate);
    runBuffers(state, *stage, programme(1, 0.35));
}
BENCHMARK(BM_ColourStage)->ArgName("isa")->Arg(0)->Arg(1)->Arg(2);

// The limiter at rest (no peak above the ceiling: the curve alone) and limiting (peaks well above it,
// so the gain recurrence runs in every buffer).
void BM_Limiter(benchmark::State& state) {
    ostrel::platform::ScopedFlushDenormals ftz;
    auto limiter = std::make_unique<ostrel::Limiter>();
    limiter->prepare(kRate);
    limiter->apply(ostrel::firstPresetConfig().output);
    runBuffers(state, *limiter, programme(2, state.range(1) != 0 ? 1.4 : 0.25));
}
BENCHMARK(BM_Limiter)->ArgNames({"isa", "limiting"})->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace
