// Each stage of the signature chain alone, on the input it meets in the chain: the benchmark programme
// is run once through the DC high-pass and EQ, the compressor, the colour stage, the stereo image
// stage and the limiter in turn (in 240-frame blocks, as the engine splits a 480-frame buffer), and
// every stage's input is kept; each benchmark then streams its stage's recorded input through the
// stage in 480-frame buffers. The automatic headroom and makeup gains are left at 1, so the levels are
// those of the chain before they adapt. The analyzer benchmark pushes the dry and processed mono mixes
// as the engine does. Together with the whole-chain figure this splits the time by stage.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "engine/analyzer.h"
#include "engine/biquad.h"
#include "engine/color.h"
#include "engine/dynamics.h"
#include "engine/filter_cascade.h"
#include "engine/stereo_image.h"
#include "os/fp_mode.h"
#include "programme.h"

namespace {

using ostrel::bench::kFrames;
using ostrel::bench::kRate;
using ostrel::bench::reportFrames;

constexpr std::size_t kBlock = 240;
constexpr std::size_t kSeconds = 48000;

// The DC high-pass and the EQ sections of a configuration, as the engine builds its cascade.
struct Filters {
    ostrel::BiquadCoeffs dc{};
    ostrel::BiquadState dcLeft{}, dcRight{};
    std::array<ostrel::EqBandProcessor, ostrel::kMaxEqBands> bands{};
    std::array<ostrel::CascadeSection, ostrel::kMaxCascadeSections> sections{};
    std::size_t count = 0;

    explicit Filters(const ostrel::MasteringConfig& c) {
        ostrel::designBiquad(dc, ostrel::BiquadType::HighPass, kRate, 18.0, 0.707, 0.0);
        sections[count++] = {&dc, &dcLeft, &dcRight};
        if (!c.eqEnabled) return;
        for (std::size_t b = 0; b < c.bandCount; ++b) {
            ostrel::designEqBand(bands[b], c.bands[b], kRate);
            if (!bands[b].active) continue;
            for (std::uint64_t k = 0; k < bands[b].count; ++k)
                sections[count++] = {&bands[b].sections[k], &bands[b].left[k], &bands[b].right[k]};
        }
    }
    void processBlock(double* L, double* R, std::size_t n) { ostrel::runCascade(sections.data(), count, L, R, n); }
};

struct Stages {
    ostrel::MasteringConfig config = ostrel::normalizeConfig(ostrel::firstPresetConfig());
    Filters filters{config};
    ostrel::Compressor compressor{};
    ostrel::ColorStage color{};
    ostrel::StereoImageStage image{};
    ostrel::Limiter limiter{};
    Stages() {
        compressor.prepare(kRate);
        compressor.apply(config.compressor);
        color.prepare(kRate);
        color.apply(config.color);
        image.prepare(kRate);
        image.apply(config.width);
        limiter.prepare(kRate);
        limiter.apply(config.output);
    }
};

enum StageIndex : std::size_t { kFilters, kCompressor, kColor, kImage, kLimiter, kOutput, kStageCount };

// Runs the stage whose input is the chain's point `stage` over n pairs.
void runStage(Stages& s, StageIndex stage, double* L, double* R, std::size_t n) {
    switch (stage) {
        case kFilters: s.filters.processBlock(L, R, n); break;
        case kCompressor: s.compressor.processBlock(L, R, n); break;
        case kColor: s.color.processBlock(L, R, n); break;
        case kImage: s.image.processBlock(L, R, n); break;
        default: s.limiter.processBlock(L, R, n); break;
    }
}

// Left and right of one second at every point of the chain, recorded once.
struct Recording {
    std::array<std::vector<double>, kStageCount> left, right;
};

const Recording& recording() {
    static const Recording rec = [] {
        ostrel::os::ScopedFlushDenormals ftz;
        Recording r;
        const std::vector<float> in = ostrel::bench::programme(1, 0.35f);
        const ostrel::MasteringConfig c = ostrel::normalizeConfig(ostrel::firstPresetConfig());
        const double inputGain = ostrel::dbToGainF(c.output.inputGainDb);
        Stages s;
        for (auto& v : r.left) v.resize(kSeconds);
        for (auto& v : r.right) v.resize(kSeconds);
        for (std::size_t i = 0; i < kSeconds; ++i) {
            r.left[kFilters][i] = inputGain * static_cast<double>(in[2 * i]);
            r.right[kFilters][i] = inputGain * static_cast<double>(in[2 * i + 1]);
        }
        for (std::size_t stage = kFilters; stage < kOutput; ++stage) {
            r.left[stage + 1] = r.left[stage];
            r.right[stage + 1] = r.right[stage];
            for (std::size_t at = 0; at < kSeconds; at += kBlock)
                runStage(s, static_cast<StageIndex>(stage), r.left[stage + 1].data() + at, r.right[stage + 1].data() + at, kBlock);
        }
        return r;
    }();
    return rec;
}

// Streams the recorded input of `stage` through its stage in 480-frame buffers.
void BM_Stage(benchmark::State& state, StageIndex stage) {
    ostrel::os::ScopedFlushDenormals ftz;
    const Recording& r = recording();
    Stages s;
    std::vector<double> L(kFrames), R(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(L.data(), r.left[stage].data() + offset, kFrames * sizeof(double));
        std::memcpy(R.data(), r.right[stage].data() + offset, kFrames * sizeof(double));
        for (std::size_t at = 0; at < kFrames; at += kBlock) runStage(s, stage, L.data() + at, R.data() + at, kBlock);
        benchmark::DoNotOptimize(L.data());
        benchmark::DoNotOptimize(R.data());
        offset = (offset + kFrames) % kSeconds;
    }
    reportFrames(state, kFrames);
}
BENCHMARK_CAPTURE(BM_Stage, Filters, kFilters);
BENCHMARK_CAPTURE(BM_Stage, Compressor, kCompressor);
BENCHMARK_CAPTURE(BM_Stage, Colour, kColor);
BENCHMARK_CAPTURE(BM_Stage, StereoImage, kImage);
BENCHMARK_CAPTURE(BM_Stage, Limiter, kLimiter);

// The analyzer fed the chain's input and output mono mixes, 480 values per buffer (about one
// analysis of both rings every 1024 values).
void BM_StageAnalyzer(benchmark::State& state) {
    ostrel::os::ScopedFlushDenormals ftz;
    const Recording& r = recording();
    std::vector<float> dry(kSeconds), wet(kSeconds);
    for (std::size_t i = 0; i < kSeconds; ++i) {
        dry[i] = static_cast<float>((r.left[kFilters][i] + r.right[kFilters][i]) * 0.5);
        wet[i] = static_cast<float>((r.left[kOutput][i] + r.right[kOutput][i]) * 0.5);
    }
    ostrel::SpectrumAnalyzer analyzer;
    analyzer.prepare(kRate);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < kFrames; at += kBlock)
            benchmark::DoNotOptimize(analyzer.push(dry.data() + offset + at, wet.data() + offset + at, kBlock));
        offset = (offset + kFrames) % kSeconds;
    }
    reportFrames(state, kFrames);
}
BENCHMARK(BM_StageAnalyzer)->Name("BM_Stage/Analyzer");

}  // namespace
