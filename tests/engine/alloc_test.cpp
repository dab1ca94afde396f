// Counts every heap allocation made while the engine processes audio and applies configurations:
// both must make none. Outside the sanitizer build the C heap is counted as well as operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/counting_allocator.h"

namespace ostrel {
namespace {

TEST(EngineAllocations, CounterSeesAllocations) {
    gAllocations = 0;
    gCounting = true;
    auto v = std::make_unique<std::vector<int>>(100);
#if OSTREL_COUNT_ALLOCATIONS
    void* raw = std::malloc(64);
    std::free(raw);
    void* aligned = std::aligned_alloc(64, 128);
    std::free(aligned);
#endif
    gCounting = false;
#if OSTREL_COUNT_ALLOCATIONS
    EXPECT_EQ(gAllocations.load(), 4);  // the vector, its storage, the malloc and the aligned allocation
#else
    EXPECT_EQ(gAllocations.load(), 2);  // the vector and its storage
#endif
}

TEST(EngineAllocations, ProcessAndApplyConfigAllocateNothing) {
    auto e = std::make_unique<MasteringEngine>();
    testing::prepareEngine(*e, firstPresetConfig());
    auto signal = testing::stereoSignal(48000, 0.4f, 0.4f);
    std::vector<float> mono(4800, 0.25f);
    std::vector<float> six(1000 * 6, 0.1f);
    MasteringConfig changed = firstPresetConfig();
    changed.bands[2].gainDb += 1.5f;
    changed.color.driveDb += 2.0f;
    changed.width.widthPct = 180.0f;
    changed.output.bypass = true;

    gAllocations = 0;
    gCounting = true;
    e->analyzerEnabled = true;
    for (std::size_t off = 0; off + 480 <= 48000; off += 480) {
        e->process(signal.data() + 2 * off, 480, 2);
        if (off % 4800 == 0) e->applyConfig(firstPresetConfig());
        if (off % 9600 == 0) e->applyConfig(changed);
    }
    e->process(mono.data(), 4800, 1);
    e->process(six.data(), 1000, 6);
    for (const PresetDefinition& p : builtinPresets()) {
        e->applyConfig(p.config);
        e->process(signal.data(), 2000, 2);
    }
    e->reset();
    gCounting = false;
    EXPECT_EQ(gAllocations.load(), 0);
}

}  // namespace
}  // namespace ostrel
