// Throughput of the mastering engine at 48000 Hz stereo in 480-frame buffers (the audio engine's
// 10 ms period), the cost of applying configurations, and silence after a loud passage against
// signal. Every benchmark reports frames per second and the real-time factor (audio seconds per CPU
// second). Run under flush-to-zero, as the processing object and the renderer do.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "os/fp_mode.h"
#include "programme.h"

namespace {

using ostrel::MasteringConfig;
using ostrel::MasteringEngine;

using ostrel::bench::kFrames;
using ostrel::bench::kRate;
using ostrel::bench::programme;
using ostrel::bench::reportFrames;

std::unique_ptr<MasteringEngine> signatureEngine(bool analyzer) {
    auto e = std::make_unique<MasteringEngine>();
    e->prepare(kRate);
    e->applyConfig(ostrel::firstPresetConfig());
    e->analyzerEnabled = analyzer;
    return e;
}

// Streams the source through the engine buffer by buffer.
void runBuffers(benchmark::State& state, MasteringEngine& e, const std::vector<float>& source) {
    std::vector<float> buf(kFrames * 2);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(buf.data(), source.data() + offset * 2, kFrames * 2 * sizeof(float));
        e.process(buf.data(), kFrames, 2);
        benchmark::DoNotOptimize(buf.data());
        offset = (offset + kFrames) % 48000;
    }
    reportFrames(state, kFrames);
}

void BM_ProcessSignature(benchmark::State& state) {
    ostrel::os::ScopedFlushDenormals ftz;
    auto e = signatureEngine(state.range(0) != 0);
    runBuffers(state, *e, programme(1, 0.35f));
}
BENCHMARK(BM_ProcessSignature)->ArgName("analyzer")->Arg(0)->Arg(1);

// The signature chain without the colour and stereo image stages: filters, compressor, limiter,
// gains, meters and the frame passes alone.
void BM_ProcessSignatureWithoutColourAndImage(benchmark::State& state) {
    ostrel::os::ScopedFlushDenormals ftz;
    auto e = std::make_unique<MasteringEngine>();
    e->prepare(kRate);
    MasteringConfig c = ostrel::firstPresetConfig();
    c.color.enabled = false;
    c.width.enabled = false;
    e->applyConfig(c);
    runBuffers(state, *e, programme(1, 0.35f));
}
BENCHMARK(BM_ProcessSignatureWithoutColourAndImage);

void BM_ApplyConfigUnchanged(benchmark::State& state) {
    auto e = signatureEngine(false);
    const MasteringConfig c = ostrel::firstPresetConfig();
    for (auto _ : state) {
        e->applyConfig(c);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyConfigUnchanged);

void BM_ApplyConfigOneBandChanged(benchmark::State& state) {
    auto e = signatureEngine(false);
    MasteringConfig a = ostrel::firstPresetConfig();
    MasteringConfig b = a;
    b.bands[3].gainDb += 0.5f;
    bool flip = false;
    for (auto _ : state) {
        e->applyConfig(flip ? a : b);
        flip = !flip;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyConfigOneBandChanged);

// Silence following a full-scale passage: filter states decay towards the subnormal range, which
// flush-to-zero keeps off the slow path. Compare with BM_SignalAfterLoud.
void afterLoudInCurrentMode(benchmark::State& state, bool silence) {
    auto e = signatureEngine(false);
    std::vector<float> loud = programme(3, 2.5f);
    e->process(loud.data(), 48000, 2);
    const std::vector<float> source = silence ? std::vector<float>(48000 * 2, 0.0f) : programme(4, 0.35f);
    // Let states decay for a few seconds first, so that the measurement sees the settled tail.
    std::vector<float> warm = source;
    for (int i = 0; i < 5; ++i) {
        warm = source;
        e->process(warm.data(), 48000, 2);
    }
    runBuffers(state, *e, source);
}

void afterLoud(benchmark::State& state, bool silence) {
    ostrel::os::ScopedFlushDenormals ftz;
    afterLoudInCurrentMode(state, silence);
}

void BM_SilenceAfterLoud(benchmark::State& state) { afterLoud(state, true); }
void BM_SignalAfterLoud(benchmark::State& state) { afterLoud(state, false); }
// The same silence in the caller's floating-point mode (normally without flush-to-zero): shows what
// the processing object and the renderer avoid by flushing.
void BM_SilenceAfterLoudWithoutFlush(benchmark::State& state) { afterLoudInCurrentMode(state, true); }
BENCHMARK(BM_SilenceAfterLoud);
BENCHMARK(BM_SignalAfterLoud);
BENCHMARK(BM_SilenceAfterLoudWithoutFlush);

}  // namespace

BENCHMARK_MAIN();
