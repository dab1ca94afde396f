// What the loudness measurement costs beside the render: the engine over one second of the test
// programme in 480-frame buffers, and the measurement of that second in and out (two meters) in the
// render's own pieces, on one core. The renderer runs the meters on threads of their own, so they
// add this CPU time but little wall time.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/engine/programme.h"
#include "config/config.h"
#include "engine/engine.h"
#include "tools/ostrel-render/loudness.h"

namespace {

using ostrel::bench::kFrames;
using ostrel::bench::programme;
using ostrel::bench::reportFrames;

void BM_RenderEngine(benchmark::State& state) {
    auto engine = std::make_unique<ostrel::MasteringEngine>();
    engine->prepare(48000.0);
    engine->applyConfig(ostrel::firstPresetConfig());
    engine->reset();
    const std::vector<float> input = programme(7, 0.35f);
    std::vector<float> work = input;
    for (auto _ : state) {
        work = input;
        for (std::size_t at = 0; at < 48000; at += kFrames) engine->process(work.data() + at * 2, kFrames, 2);
        benchmark::DoNotOptimize(work.data());
    }
    reportFrames(state, 48000);
}
BENCHMARK(BM_RenderEngine)->Unit(benchmark::kMillisecond);

// Two meters (in and out), as a render measures; with the timeline of the HTML report when range(0).
void BM_LoudnessInAndOut(benchmark::State& state) {
    const std::vector<float> in = programme(7, 0.35f), out = programme(11, 0.5f);
    ostrel::render::LoudnessMeter input(2, 48000, state.range(0) != 0), output(2, 48000, state.range(0) != 0);
    for (auto _ : state) {
        for (std::size_t at = 0; at < 48000; at += kFrames) {
            input.add(in.data() + at * 2, kFrames);
            output.add(out.data() + at * 2, kFrames);
        }
    }
    benchmark::DoNotOptimize(input.figures());
    reportFrames(state, 48000);
}
BENCHMARK(BM_LoudnessInAndOut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
