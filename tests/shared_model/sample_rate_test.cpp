// Every stage floors the sample rate the same way: max(rate, 8000), NaN counting as 8000.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/sample_rate.h"

using namespace ostrel;

TEST(SampleRateFloor, EdgeValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        double rate;
        double floored;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 8000.0},
        {inf, inf},
        {-inf, 8000.0},
        {0.0, 8000.0},
        {-0.0, 8000.0},
        {7999.0, 8000.0},
        {7999.999, 8000.0},
        {8000.0, 8000.0},
        {8000.5, 8000.5},
        {48000.0, 48000.0},
    };
    // The comparison is exact, so 7999.999 must give precisely 8000 and 8000.5 must pass
    // unrounded. No expected value is NaN, because NaN never equals itself and such a row could
    // not pass.
    for (const auto& c : cases) EXPECT_EQ(floorSampleRate(c.rate), c.floored) << c.rate;
}

TEST(SampleRateFloor, TheEngineAndItsAnalyzerAgree) {
    auto engine = std::make_unique<MasteringEngine>();
    auto analyzer = std::make_unique<SpectrumAnalyzer>();
    // One engine and one analyzer go through all the rates in turn, so each prepare() must also
    // replace what the previous rate left behind. NaN comes first, and infinity, which the floor
    // lets through, comes last.
    for (double rate : {std::numeric_limits<double>::quiet_NaN(), 0.0, 7999.0, 8000.0, 96000.0,
                        std::numeric_limits<double>::infinity()}) {
        engine->prepare(rate);
        engine->applyConfig(firstPresetConfig());
        EXPECT_EQ(engine->sampleRate(), floorSampleRate(rate)) << rate;
        analyzer->prepare(rate);
        EXPECT_EQ(analyzer->sampleRate(), floorSampleRate(rate)) << rate;

        // Whatever the rate, a buffer goes through without a fault and stays finite.
        std::vector<float> buffer(2 * 512);
        // The samples stay between 0 and 0.4975. For i = 1, 7919 % 200 is 119, which gives 0.5 *
        // 119 / 200 = 0.2975.
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.5f * static_cast<float>((i * 7919) % 200) / 200.0f;
        engine->analyzerEnabled = true;
        engine->process(buffer.data(), 512, 2);
        for (float v : buffer) ASSERT_TRUE(std::isfinite(v)) << rate;
    }
}
