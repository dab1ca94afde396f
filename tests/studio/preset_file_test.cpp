// Preset files: the exported bytes, the suggested file name, and export and import through the studio.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "studio/preset_export.h"
#include "tests/studio/studio_fixture.h"

using namespace ostrel;
using ostrel::fixtures::StudioTest;

TEST(PresetFile, ExactBytes) {
    MasteringConfig config = defaultConfig();  // not normalised: airPct is out of range
    const std::string text = buildPresetFile("Warm \"Master\"\tA", config);
    EXPECT_EQ(text, "{\n  \"format\": \"ostrel-pro-preset\",\n  \"version\": 1,\n  \"name\": \"Warm \\\"Master\\\"\\tA\",\n"
                    "  \"config\": " + writeConfigJson(normalizeConfig(config)) + "\n}\n");
    EXPECT_NE(buildPresetFile("", config).find("\"name\": \"Ostrel PRO Preset\","), std::string::npos);
    EXPECT_NE(buildPresetFile(std::string(60, 'n'), config).find("\"name\": \"" + std::string(48, 'n') + "\","),
              std::string::npos);
}

TEST(PresetFile, SanitizedFileNames) {
    const struct {
        std::string name, file;
    } cases[] = {
        {"Warm Master", "Warm Master"},
        {"", "Ostrel PRO Preset"},
        {"???.", "___"},
        {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\x01", "tab_here_"},
        {"trailing. . ", "trailing"},
        {" . ", "Ostrel PRO Preset"},
        {std::string(60, 'x'), std::string(48, 'x')},
        {std::string(47, 'x') + "\xC3\xA9", std::string(47, 'x') + "\xEF\xBF\xBD"},  // cut inside a character
        {"Caf\xC3\xA9 m\xC3\xBCsic", "Caf\xC3\xA9 m\xC3\xBCsic"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeFileName(c.name), c.file) << c.name;
}

TEST_F(StudioTest, ExportThroughTheSaveDialog) {
    startLive();
    const std::string target = (system.dir / "out.ostrelpreset").string();
    window.chosenPath = target;
    handleUiMessage(state, R"({"type":"EXPORT_PRESET_FILE","name":"","config":{"output":{"bypass":true}}})");
    EXPECT_EQ(window.exportRequests, 1);
    EXPECT_TRUE(window.posts.empty());  // the dialog runs after the handler, from the posted request
    EXPECT_FALSE(state.config.output.bypass);
    exportPresetFile(state);
    EXPECT_EQ(window.suggested, "Ostrel PRO Preset.ostrelpreset");
    EXPECT_EQ(window.extension, "ostrelpreset");
    ASSERT_EQ(window.saveFilters.size(), 3u);
    EXPECT_EQ(window.saveFilters[0].label, "Ostrel PRO Preset (*.ostrelpreset)");
    MasteringConfig expected = state.config;
    expected.output.bypass = true;
    EXPECT_EQ(fixtures::readFile(target), buildPresetFile("Ostrel PRO Preset", expected));
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(true, "export", 1, "", target));

    // A long name is cut in the file name and the file, but reported whole.
    const std::string longName(60, 'L');
    handleUiMessage(state, R"({"type":"EXPORT_PRESET_FILE","name":")" + longName + "\"}");
    exportPresetFile(state);
    EXPECT_EQ(window.suggested, std::string(48, 'L') + ".ostrelpreset");
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(true, "export", 1, longName, target));
    // A name that is not a string gives the default name.
    handleUiMessage(state, R"({"type":"EXPORT_PRESET_FILE","name":5})");
    EXPECT_EQ(state.pendingExport.name, "Ostrel PRO Preset");

    // Cancelled: nothing. Unwritable: "ok" false, count 0.
    window.chosenPath.reset();
    window.posts.clear();
    exportPresetFile(state);
    EXPECT_TRUE(window.posts.empty());
    const std::string nowhere = (system.dir / "missing" / "x.ostrelpreset").string();
    window.chosenPath = nowhere;
    exportPresetFile(state);
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(false, "export", 0, "Ostrel PRO Preset", nowhere));
}

TEST_F(StudioTest, ImportThroughTheOpenDialog) {
    startLive();
    const auto write = [&](const std::string& name, const std::string& text) {
        const auto path = system.dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    };
    std::string forty = "[";
    for (int i = 0; i < 40; ++i) forty += std::string(i ? "," : "") + R"({"output":{"outputGainDb":-)" + std::to_string(i % 10) + "}}";
    forty += "]";
    const std::string set = write("Set.json", forty);
    window.chosenPath = set;
    handleUiMessage(state, R"({"type":"IMPORT_PRESET_FILE"})");
    EXPECT_EQ(window.importRequests, 1);
    importPresetFile(state);
    EXPECT_EQ(window.openFilters[0].label, "Ostrel PRO Preset (*.ostrelpreset;*.json)");
    ASSERT_EQ(state.customPresets.size(), 32u);
    EXPECT_EQ(state.customPresets[0].name, "Set");
    EXPECT_EQ(state.customPresets[1].name, "Set (2)");
    EXPECT_EQ(state.customPresets[31].name, "Set (32)");
    EXPECT_EQ(state.customPresets[0].id, "custom-1700000000123-0");
    EXPECT_EQ(state.customPresets[31].id, "custom-1700000000123-31");
    EXPECT_EQ(state.activePresetId, "custom-1700000000123-0");
    EXPECT_EQ(blockRecord(), toSharedRecord(state.customPresets[0].config));
    EXPECT_EQ(window.postedTypes(), (std::vector<std::string>{"STATE_SYNC", "PRESET_IO_RESULT"}));
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(true, "import", 32, "Set", set));
    EXPECT_EQ(fixtures::readFile(presetsFile()), writeCustomPresetsJson(state.customPresets));

    // An exported file imported twice overwrites the same preset; a byte order mark is fine. The
    // first import falls in the millisecond of the one before, whose ids it must not repeat.
    MasteringConfig quiet = firstPresetConfig();
    quiet.output.outputGainDb = -9.0f;
    window.chosenPath = write("q.ostrelpreset", "\xEF\xBB\xBF" + buildPresetFile("Quiet", quiet));
    importPresetFile(state);
    clock += 10;
    importPresetFile(state);
    EXPECT_EQ(state.customPresets.size(), 33u);
    EXPECT_EQ(state.customPresets[0].id, "custom-1700000000124-0");
    EXPECT_EQ(state.customPresets[1].id, "custom-1700000000123-0");
    EXPECT_EQ(state.customPresets[0].name, "Quiet");
    EXPECT_EQ(state.config, normalizeConfig(quiet));

    // The first entry's name is blank: nothing stored for it, the state keeps its preset.
    window.chosenPath = write("blank.json", R"([{"name":"  ","config":{"eq":[]}},{"name":"Kept","config":{"eq":[]}}])");
    importPresetFile(state);
    EXPECT_EQ(state.activePresetId, "custom-1700000000124-0");
    EXPECT_EQ(state.customPresets[0].name, "Kept");
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(true, "import", 2, "", *window.chosenPath));

    // Failures: an empty file, no usable candidate ("config" a number), cancelled.
    const std::size_t stored = state.customPresets.size();
    for (const std::string& path : {write("empty.json", ""), write("n.json", R"([{"config":5}])")}) {
        window.chosenPath = path;
        importPresetFile(state);
        EXPECT_EQ(window.posts.back(), buildPresetIoResult(false, "import", 0, "", path));
    }
    window.chosenPath.reset();
    window.posts.clear();
    importPresetFile(state);
    EXPECT_TRUE(window.posts.empty());
    EXPECT_EQ(state.customPresets.size(), stored);
}

// A parametric-EQ text from a measurement database: its filters become the bands of the current
// configuration (everything else kept), stored as a custom preset named after the file; a refused
// line is reported with its number and changes nothing.
TEST_F(StudioTest, ImportOfAParametricEqText) {
    startLive();
    const auto write = [&](const std::string& name, const std::string& text) {
        const auto path = system.dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    };
    state.config.compressor.ratio = 3.0f;  // a setting the EQ text must leave alone
    window.chosenPath = write("Headphone X ParametricEQ.txt",
                              "Preamp: -5.1 dB\nFilter 1: ON LSC Fc 105 Hz Gain 4.8 dB Q 0.70\n"
                              "Filter 2: ON PK Fc 2900 Hz Gain -3.0 dB Q 2.10\nFilter 3: ON HSC Fc 10000 Hz Gain 2.0 dB Q 0.70\n");
    importPresetFile(state);
    ASSERT_EQ(state.customPresets.size(), 1u);
    EXPECT_EQ(state.customPresets[0].name, "Headphone X ParametricEQ");
    EXPECT_EQ(state.activePresetId, state.customPresets[0].id);
    EXPECT_EQ(state.config.bandCount, 3u);
    EXPECT_FLOAT_EQ(state.config.bands[1].frequency, 2900.0f);
    EXPECT_FLOAT_EQ(state.config.output.inputGainDb, -5.1f);
    EXPECT_FLOAT_EQ(state.config.compressor.ratio, 3.0f);
    EXPECT_EQ(blockRecord(), toSharedRecord(state.config));
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(true, "import", 1, "Headphone X ParametricEQ", *window.chosenPath));

    const MasteringConfig imported = state.config;
    window.chosenPath = write("bad.txt", "Preamp: -5 dB\nFilter 1: ON PK Fc 100 Hz Gain 2 dB Q 1\nFilter 2: ON XX Fc 1 Hz\n");
    importPresetFile(state);
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(false, "import", 0, "", *window.chosenPath));
    ASSERT_FALSE(window.boxes.empty());
    EXPECT_NE(window.boxes.back().text.find("line 3: unknown filter type \"XX\""), std::string::npos) << window.boxes.back().text;
    EXPECT_EQ(state.config, imported);
    EXPECT_EQ(state.customPresets.size(), 1u);
}
