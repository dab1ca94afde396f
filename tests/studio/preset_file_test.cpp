// Preset files: the exported bytes, the suggested file name, and export and import through the studio.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "studio/preset_export.h"
#include "studio/preset_import.h"
#include "tests/studio/studio_fixture.h"

using namespace ostrel;
using ostrel::fixtures::StudioTest;

TEST(PresetFile, ExactBytes) {
    MasteringConfig config = defaultConfig();  // not normalised: airPct is out of range
    // The quotes and the tab in the name must come out as JSON escapes, while the configuration
    // must come out normalised although the caller passed it raw.
    const std::string text = buildPresetFile("Warm \"Master\"\tA", config);
    EXPECT_EQ(text, "{\n  \"format\": \"ostrel-pro-preset\",\n  \"version\": 1,\n  \"name\": \"Warm \\\"Master\\\"\\tA\",\n"
                    "  \"config\": " + writeConfigJson(normalizeConfig(config)) + "\n}\n");
    EXPECT_NE(buildPresetFile("", config).find("\"name\": \"Ostrel PRO Preset\","), std::string::npos);
    // Names are cut at 48, so 60 letters leave 48.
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
    EXPECT_EQ(window.posts.back(),
              buildPresetIoResult(false, "export", 0, "Ostrel PRO Preset", nowhere,
                                  "cannot create a file in " + (system.dir / "missing").string() + ": No such file or directory"));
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

    // Failures, each with its reason: an empty file, no usable candidate ("config" a number),
    // cancelled.
    const std::size_t stored = state.customPresets.size();
    for (const auto& [path, reason] : {std::pair{write("empty.json", ""), "the file is empty"},
                                       std::pair{write("n.json", R"([{"config":5}])"), "it holds no usable preset"}}) {
        window.chosenPath = path;
        importPresetFile(state);
        EXPECT_EQ(window.posts.back(), buildPresetIoResult(false, "import", 0, "", path, reason));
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
    // The page's result names the reason too.
    const std::string failed = buildPresetIoResult(false, "import", 0, "", *window.chosenPath, "x");
    EXPECT_EQ(window.posts.back().substr(0, failed.size() - 3), failed.substr(0, failed.size() - 3));
    EXPECT_NE(window.posts.back().find("line 3: unknown filter type"), std::string::npos) << window.posts.back();
    ASSERT_FALSE(window.boxes.empty());
    EXPECT_NE(window.boxes.back().text.find("line 3: unknown filter type \"XX\""), std::string::npos) << window.boxes.back().text;
    EXPECT_EQ(state.config, imported);
    EXPECT_EQ(state.customPresets.size(), 1u);
}

// Without file dialogs the page handles files: an export is offered as a download of the same
// file, an import arrives as the page's upload under the file's name and follows the same rules; a
// dialog that fails to show switches to the page's way and says so.
TEST_F(StudioTest, FilesThroughThePageWithoutDialogs) {
    startLive();
    window.dialogs = false;
    handleUiMessage(state, R"({"type":"REQUEST_STUDIO_INFO"})");
    EXPECT_EQ(window.posts.back(),
              R"({"type":"STUDIO_INFO","fileDialogs":false,"studioCommand":"'/opt/ostrel/OstrelProStudio'"})");

    MasteringConfig loud = firstPresetConfig();
    loud.output.outputGainDb = 3.0f;
    handleUiMessage(state, R"({"type":"EXPORT_PRESET_FILE","name":"Loud/One","config":)" + writeConfigJson(loud) + "}");
    window.posts.clear();
    exportPresetFile(state);
    ASSERT_EQ(window.offered.size(), 1u);
    EXPECT_EQ(window.offered[0].fileName, "Loud_One.ostrelpreset");
    EXPECT_EQ(window.offered[0].content, buildPresetFile("Loud/One", loud));
    EXPECT_EQ(window.postedTypes(), (std::vector<std::string>{"PRESET_DOWNLOAD", "PRESET_IO_RESULT"}));
    EXPECT_EQ(window.posts[0], R"({"type":"PRESET_DOWNLOAD","name":"Loud/One","fileName":"Loud_One.ostrelpreset","href":"download/1"})");
    EXPECT_EQ(window.posts[1], buildPresetIoResult(true, "export", 1, "Loud/One", "Loud_One.ostrelpreset"));
    EXPECT_TRUE(window.suggested.empty()) << "no dialog was asked for";

    // An import asked for anyway is told to use the page.
    window.posts.clear();
    importPresetFile(state);
    EXPECT_EQ(window.postedTypes(), (std::vector<std::string>{"STUDIO_INFO", "PRESET_IO_RESULT"}));
    EXPECT_NE(window.posts[1].find(R"("ok":false,"action":"import")"), std::string::npos);
    EXPECT_NE(window.posts[1].find("choose the file in the page"), std::string::npos);

    // The upload of the exported file, with a byte order mark: stored under its name.
    importUploadedPresetFile(state, "Loud_One.ostrelpreset", "\xEF\xBB\xBF" + window.offered[0].content);
    ASSERT_FALSE(state.customPresets.empty());
    EXPECT_EQ(state.customPresets[0].name, "Loud/One");
    EXPECT_EQ(state.config, normalizeConfig(loud));
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(true, "import", 1, "Loud/One", "Loud_One.ostrelpreset"));
    // Nameless entries take the uploaded file's name.
    importUploadedPresetFile(state, "Set.json", R"([{"eq":[]},{"eq":[]}])");
    EXPECT_EQ(state.customPresets[0].name, "Set");
    EXPECT_EQ(state.customPresets[1].name, "Set (2)");
    const std::size_t stored = state.customPresets.size();
    for (const auto& [content, reason] : {std::pair{std::string(), "the file is empty"},
                                          std::pair{std::string(kMaxImportFileBytes + 1, ' '), "the file is larger than 2 MiB"},
                                          std::pair{std::string("not json"), "it holds no usable preset"}}) {
        importUploadedPresetFile(state, "bad.json", content);
        EXPECT_EQ(window.posts.back(), buildPresetIoResult(false, "import", 0, "", "bad.json", reason));
    }
    EXPECT_EQ(state.customPresets.size(), stored);

    // Dialogs that are said to exist but cannot be shown: the export becomes a download, and the
    // page learns to handle files itself.
    window.dialogs = true;
    window.posts.clear();
    onFileDialogUnavailable(state, true, "zenity could not be started");
    EXPECT_EQ(window.postedTypes(), (std::vector<std::string>{"STUDIO_INFO", "PRESET_DOWNLOAD", "PRESET_IO_RESULT"}));
    EXPECT_NE(window.posts[0].find(R"("fileDialogs":false)"), std::string::npos);
    EXPECT_EQ(window.offered.size(), 2u);
    window.posts.clear();
    exportPresetFile(state);
    EXPECT_EQ(window.offered.size(), 3u) << "later exports go straight to a download";
    onFileDialogUnavailable(state, false, "zenity could not be started");
    EXPECT_NE(window.posts.back().find("press Import again to choose the file in the page"), std::string::npos);
}
