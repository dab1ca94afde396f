// The tone colour stage and the limiter on their own, with the signature preset's settings, at 48000
// Hz stereo in 480-frame buffers, under flush-to-zero. The argument "isa" picks the kernels: 0 the
// baseline, 1 AVX2, 2 AVX-512VL (a choice the processor lacks falls back to the best it has, and the
// label says which one ran).
#include <cstring>
#include <memory>
#include <vector>

#include "config/config.h"
#include "engine/color.h"
#include "engine/dynamics.h"
#include "engine/simd.h"
#include "os/fp_mode.h"
#include "programme.h"

namespace {

using ostrel::bench::kFrames;

// The shared programme's second, left and right apart, in double.
struct Programme {
    std::vector<double> left, right;
};

Programme programme(std::uint32_t seed, float level) {
    const std::vector<float> v = ostrel::bench::programme(seed, level);
    Programme p;
    for (std::size_t i = 0; i < v.size() / 2; ++i) {
        p.left.push_back(v[2 * i]);
        p.right.push_back(v[2 * i + 1]);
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
    const std::size_t total = source.left.size();
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(l.data(), source.left.data() + offset, kFrames * sizeof(double));
        std::memcpy(r.data(), source.right.data() + offset, kFrames * sizeof(double));
        stage.processBlock(l.data(), r.data(), kFrames);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
        offset = (offset + kFrames) % total;
    }
    ostrel::bench::reportFrames(state, kFrames);
}

void BM_ColourStage(benchmark::State& state) {
    ostrel::os::ScopedFlushDenormals ftz;
    auto stage = std::make_unique<ostrel::ColorStage>();
    stage->apply(ostrel::firstPresetConfig().color);
    stage->prepare(ostrel::bench::kRate);
    runBuffers(state, *stage, programme(1, 0.35f));
}
BENCHMARK(BM_ColourStage)->ArgName("isa")->Arg(0)->Arg(1)->Arg(2);

// The limiter at rest (no peak above the ceiling: the curve alone) and limiting (peaks well above it,
// so the gain recurrence runs in every buffer).
void BM_Limiter(benchmark::State& state) {
    ostrel::os::ScopedFlushDenormals ftz;
    auto limiter = std::make_unique<ostrel::Limiter>();
    limiter->prepare(ostrel::bench::kRate);
    limiter->apply(ostrel::firstPresetConfig().output);
    runBuffers(state, *limiter, programme(2, state.range(1) != 0 ? 1.4f : 0.25f));
}
BENCHMARK(BM_Limiter)->ArgNames({"isa", "limiting"})->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace
