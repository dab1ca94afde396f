// Long-run stability: an hour of programme-like audio (noise, sines, full-scale passages and
// silences) in 480-frame buffers, shared out over the built-in presets. The output must stay finite
// and within the limiter ceiling times the output gain. The sanitizer build runs a minute instead.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include "tests/engine/engine_test_support.h"

namespace ostrel {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSoakSeconds = 60.0;
#else
constexpr double kSoakSeconds = 3600.0;
#endif

TEST(EngineSoak, EveryPresetStaysFiniteAndWithinTheCeiling) {
    constexpr std::size_t kFrames = 480;
    const std::size_t calls = static_cast<std::size_t>(kSoakSeconds / kBuiltinPresetCount * 48000.0 / kFrames);
    for (const PresetDefinition& p : builtinPresets()) {
        auto e = std::make_unique<MasteringEngine>();
        testing::prepareEngine(*e, p.config);
        e->analyzerEnabled = true;
        const MasteringConfig& c = e->config();
        const double bound =
            std::min(0.995, static_cast<double>(dbToGainF(c.output.limiterCeilingDb))) * dbToGainF(c.output.outputGainDb);
        testing::Noise noise(static_cast<std::uint32_t>(std::hash<std::string_view>{}(p.id)));
        std::vector<float> buf(kFrames * 2);
        double phaseA = 0, phaseB = 0;
        float maxSeen = 0;
        for (std::size_t call = 0; call < calls; ++call) {
            // A 20-second cycle: 8 s of noise and sines, 3 s of full-scale overload, 9 s of silence.
            const double t = std::fmod(static_cast<double>(call * kFrames) / 48000.0, 20.0);
            const float level = t < 8 ? 0.35f : (t < 11 ? 1.6f : 0.0f);
            const double fA = 40.0 + 15000.0 * (static_cast<double>(call % 977) / 977.0);
            for (std::size_t i = 0; i < kFrames; ++i) {
                phaseA += 2 * std::numbers::pi * fA / 48000.0;
                phaseB += 2 * std::numbers::pi * 61.0 / 48000.0;
                const float s = static_cast<float>(0.5 * std::sin(phaseA) + 0.5 * std::sin(phaseB));
                buf[2 * i] = level * (0.5f * noise.next() + s);
                buf[2 * i + 1] = level * (0.5f * noise.next() - s);
            }
            phaseA = std::fmod(phaseA, 2 * std::numbers::pi);
            phaseB = std::fmod(phaseB, 2 * std::numbers::pi);
            e->process(buf.data(), kFrames, 2);
            for (float x : buf) {
                ASSERT_TRUE(std::isfinite(x)) << p.id << " call " << call;
                ASSERT_LE(std::fabs(x), bound * (1 + 1e-6)) << p.id << " call " << call;
                maxSeen = std::max(maxSeen, std::fabs(x));
            }
            const EngineTelemetry& tel = e->telemetry();
            ASSERT_TRUE(std::isfinite(tel.correlation) && std::isfinite(tel.smartMakeupDb) &&
                        std::isfinite(tel.compressorGrDb) && std::isfinite(tel.limiterGrDb));
        }
        EXPECT_GT(maxSeen, 0.5 * bound) << p.id;  // the overload passages did reach the limiter
    }
}

}  // namespace
}  // namespace ostrel
