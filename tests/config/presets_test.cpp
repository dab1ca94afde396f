/*
 * Pins the catalogue of built-in presets: its order, its ids, chosen values and the single shared
 * instance that all callers get by reference. Presets are reached by index, by id or through
 * firstPresetConfig, and matching goes the other way, from a config turned into a shared record
 * back to an id or "custom". The index-based checks rest on the order that the first test fixes.
 * Configs are copied before they are changed, so the shared catalogue stays as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

using namespace ostrel;

TEST(BuiltinPresets, OrderAndIdentity) {
    const auto& presets = builtinPresets();
    const char* ids[] = {"signature", "global-master", "live-punch", "voice-focus", "night-smooth"};
    // The catalogue bounds the loop, so ids needs an entry for each preset in it.
    for (std::size_t i = 0; i < presets.size(); ++i) EXPECT_STREQ(presets[i].id, ids[i]);
    EXPECT_EQ(&builtinPresets(), &presets);
    EXPECT_STREQ(presets[3].name, "Voice & Podcast");
}

TEST(BuiltinPresets, ConcurrentFirstUseSeesOneCatalogue) {
    std::vector<const void*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so no lock is needed. The index is captured by value
    // because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &builtinPresets(); });
    for (auto& t : threads) t.join();
    for (const void* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(BuiltinPresets, FindById) {
    const PresetDefinition* p = findBuiltinPreset("voice-focus");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, &builtinPresets()[3]);
    // Ids match exactly: another case, a trailing space or an empty string finds nothing.
    EXPECT_EQ(findBuiltinPreset("Voice-Focus"), nullptr);
    EXPECT_EQ(findBuiltinPreset("voice-focus "), nullptr);
    EXPECT_EQ(findBuiltinPreset(""), nullptr);
}

TEST(BuiltinPresets, FirstPresetValues) {
    const MasteringConfig c = firstPresetConfig();
    EXPECT_EQ(c.bandCount, 8u);
    EXPECT_EQ(c.color.airPct, 48.0f);
    EXPECT_EQ(c.width.sideToneDb, 4.28f);
    EXPECT_EQ(c.bands[0].type, EqBandType::LowCut);
    EXPECT_EQ(c.bands[0].slope, 24);
    EXPECT_EQ(c.bands[7].type, EqBandType::HighShelf);
    EXPECT_EQ(c.bands[7].gainDb, 4.38f);
    // With eight bands in use, index 8 is the first unused slot and must hold the default band.
    EXPECT_EQ(c.bands[8], EqBand{});
}

TEST(BuiltinPresets, NightSmoothDiffersFromGlobalMasterInThreeGains) {
    const auto& presets = builtinPresets();
    const MasteringConfig& g = presets[1].config;
    const MasteringConfig& n = presets[4].config;
    ASSERT_EQ(n.bandCount, 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(n.bands[i].frequency, g.bands[i].frequency);
        // Bands 1, 7 and 9 may differ; their gains are checked after the loop.
        if (i != 1 && i != 7 && i != 9) {
            EXPECT_EQ(n.bands[i], g.bands[i]) << i;
        }
    }
    EXPECT_EQ(n.bands[1].gainDb, 0.65f);
    EXPECT_EQ(n.bands[7].gainDb, 0.4f);
    EXPECT_EQ(n.bands[9].gainDb, 1.45f);
}

TEST(BuiltinPresets, NormalizedAndMatchable) {
    for (const PresetDefinition& p : builtinPresets()) {
        // A preset that normalizing would change could no longer match its own id after a round
        // through it.
        EXPECT_EQ(normalizeConfig(p.config), p.config) << p.id;
        EXPECT_EQ(std::string(matchBuiltinPreset(toSharedRecord(p.config))), p.id);
        EXPECT_TRUE(p.config.eqEnabled && p.config.compressor.enabled && p.config.color.enabled);
        EXPECT_TRUE(p.config.width.monoBass && p.config.output.limiterEnabled && p.config.output.punchProtect);
        EXPECT_FALSE(p.config.output.bypass);
    }
}

TEST(BuiltinPresets, MatchIsExact) {
    MasteringConfig c = firstPresetConfig();
    c.output.outputGainDb = -0.5f;
    EXPECT_EQ(matchBuiltinPreset(toSharedRecord(c)), "custom");

    MasteringConfig g = builtinPresets()[1].config;
    g.bands[12].frequency = 777;  // beyond the ten used bands
    EXPECT_EQ(matchBuiltinPreset(toSharedRecord(g)), "global-master");

    MasteringConfig z = firstPresetConfig();
    // The two zeros compare equal as floats, so a match by == would still name the preset.
    z.output.inputGainDb = -0.0f;  // bit pattern differs from +0
    EXPECT_EQ(matchBuiltinPreset(toSharedRecord(z)), "custom");
}
