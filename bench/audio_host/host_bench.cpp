// The audio host's own work per 10 ms period, beyond the effects: mixing three client streams from
// their rings, the clamp and the copy to the device (480 stereo frames at 48000 Hz). The effect chain
// is left out so the figure is the host's alone; APOProcess is measured by apo_bench.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "audio_host/endpoint.h"
#include "system/audio/audio_stream_protocol.h"

namespace {

namespace proto = ostrel::system::audio_protocol;
using ostrel::audio_host::Endpoint;
using ostrel::audio_host::MixFormat;

void BM_HostPeriodThreeStreams(benchmark::State& state) {
    const MixFormat format;
    Endpoint endpoint(format, format.periodFrames);
    constexpr std::uint32_t kCapacity = 4800;
    const auto streams = static_cast<int>(state.range(0));
    std::vector<std::vector<std::uint64_t>> memory;
    std::vector<proto::RingHeader*> rings;
    for (int s = 0; s < streams; ++s) {
        memory.emplace_back(proto::ringBytes(2, kCapacity) / 8 + 1, 0);
        auto* ring = reinterpret_cast<proto::RingHeader*>(memory.back().data());
        ring->started = 1;
        auto* samples = reinterpret_cast<float*>(reinterpret_cast<char*>(ring) + proto::kRingDataOffset);
        for (std::uint32_t i = 0; i < kCapacity * 2; ++i) samples[i] = 0.001f * static_cast<float>(i % 997) - 0.4f;
        rings.push_back(ring);
        endpoint.attachStream(ring, kCapacity);
    }
    std::vector<float> out(std::size_t{format.periodFrames} * 2);
    std::uint64_t written = 0;
    for (auto _ : state) {
        written += format.periodFrames;
        for (auto* ring : rings) std::atomic_ref<std::uint64_t>(ring->writtenFrames).store(written, std::memory_order_release);
        endpoint.renderPeriod(out.data(), format.periodFrames);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["streams"] = static_cast<double>(streams);
}
BENCHMARK(BM_HostPeriodThreeStreams)->Arg(3)->Arg(0)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
