// The spectrum analyzer alone, in its two costs: copying values into the rings (per 480 values, with
// no analysis falling inside the timed push) and one analysis of both rings (the push of the value
// that completes a hop). Both run on the chain's test programme as dry and a scaled copy as
// processed stream, at 48 kHz, with manual timing around the measured pushes only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/analyzer.h"
#include "os/fp_mode.h"
#include "programme.h"

namespace {

using ostrel::bench::kFrames;
using ostrel::bench::kRate;

constexpr std::size_t kSeconds = 48000;

struct AnalyzerInput {
    std::vector<float> dry, wet;
    AnalyzerInput() : dry(kSeconds), wet(kSeconds) {
        const std::vector<float> stereo = ostrel::bench::programme(3, 0.35f);
        for (std::size_t i = 0; i < kSeconds; ++i) {
            dry[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
            wet[i] = dry[i] * 0.8f;
        }
    }
};

double secondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_AnalyzerRingFill(benchmark::State& state) {
    ostrel::os::ScopedFlushDenormals ftz;
    const AnalyzerInput in;
    auto analyzer = std::make_unique<ostrel::SpectrumAnalyzer>();
    analyzer->prepare(kRate);
    std::size_t offset = 0, toHop = ostrel::kAnalysisHop;
    auto pushUntimed = [&](std::size_t n) {
        if (offset + n > kSeconds) offset = 0;
        analyzer->push(in.dry.data() + offset, in.wet.data() + offset, n);
        offset += n;
    };
    for (auto _ : state) {
        // Past the next analysis point first, so that the timed push only copies.
        if (toHop <= kFrames) {
            pushUntimed(toHop);
            toHop = ostrel::kAnalysisHop;
        }
        if (offset + kFrames > kSeconds) offset = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool analysed = analyzer->push(in.dry.data() + offset, in.wet.data() + offset, kFrames);
        const auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(analysed);
        offset += kFrames;
        toHop -= kFrames;
        state.SetIterationTime(secondsOf(stop - start));
    }
    ostrel::bench::reportFrames(state, kFrames);
}
BENCHMARK(BM_AnalyzerRingFill)->UseManualTime();

void BM_AnalyzerAnalysis(benchmark::State& state) {
    ostrel::os::ScopedFlushDenormals ftz;
    const AnalyzerInput in;
    auto analyzer = std::make_unique<ostrel::SpectrumAnalyzer>();
    analyzer->prepare(kRate);
    std::size_t offset = 0;
    for (auto _ : state) {
        // All but the last value of a hop untimed; the last one runs the analysis.
        if (offset + ostrel::kAnalysisHop > kSeconds) offset = 0;
        analyzer->push(in.dry.data() + offset, in.wet.data() + offset, ostrel::kAnalysisHop - 1);
        offset += ostrel::kAnalysisHop - 1;
        const auto start = std::chrono::steady_clock::now();
        const bool analysed = analyzer->push(in.dry.data() + offset, in.wet.data() + offset, 1);
        const auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(analysed);
        offset += 1;
        state.SetIterationTime(secondsOf(stop - start));
    }
}
BENCHMARK(BM_AnalyzerAnalysis)->UseManualTime();

}  // namespace
