// The stereo image stage alone at 48000 Hz in 480-frame stereo buffers, with the signature preset's
// width settings, on a programme quiet enough that only the high band compresses and on one loud
// enough that every band compresses (mono bass off there, so that the low band has an amount).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "config/config.h"
#include "engine/stereo_image.h"
#include "os/fp_mode.h"
#include "programme.h"

namespace {

using ostrel::bench::kFrames;
using ostrel::bench::kRate;
constexpr std::size_t kSeconds = 1;

// Sines in every band of the stage plus some independent noise per channel, mostly common to both.
std::vector<double> imageProgramme(double level) {
    const std::size_t n = static_cast<std::size_t>(kRate) * kSeconds;
    std::vector<double> v(2 * n);
    std::uint32_t s = 7;
    auto noise = [&s] {
        s = s * 1664525u + 1013904223u;
        return static_cast<double>(s) / 4294967296.0 * 2.0 - 1.0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2.0 * std::numbers::pi * static_cast<double>(i) / kRate;
        const double a = 0.4 * std::sin(135.0 * w) + 0.3 * std::sin(400.0 * w) + 0.2 * std::sin(2000.0 * w) + 0.1 * std::sin(9000.0 * w);
        v[i] = level * (a + 0.2 * noise());
        v[n + i] = level * (0.9 * a + 0.2 * noise());
    }
    return v;
}

void BM_StereoImageStage(benchmark::State& state) {
    ostrel::os::ScopedFlushDenormals ftz;
    const bool allBands = state.range(0) != 0;
    ostrel::WidthSettings settings = ostrel::firstPresetConfig().width;
    if (allBands) settings.monoBass = false;
    ostrel::StereoImageStage stage;
    stage.apply(settings);
    stage.prepare(kRate);
    const std::vector<double> source = imageProgramme(allBands ? 2.0 : 0.35);
    const std::size_t total = source.size() / 2;
    std::vector<double> L(kFrames), R(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(L.data(), source.data() + offset, kFrames * sizeof(double));
        std::memcpy(R.data(), source.data() + total + offset, kFrames * sizeof(double));
        stage.processBlock(L.data(), R.data(), kFrames);
        benchmark::DoNotOptimize(L.data());
        benchmark::DoNotOptimize(R.data());
        offset = (offset + kFrames) % total;
    }
    ostrel::bench::reportFrames(state, kFrames);
}
BENCHMARK(BM_StereoImageStage)->ArgName("allBands")->Arg(0)->Arg(1);

}  // namespace
