// Preset import: accepted shapes, skipping, naming and the file reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "studio/preset_import.h"

using namespace ostrel;

namespace {

std::vector<ImportEntry> import(const std::string& text, const std::string& fallback = "Mix") {
    std::vector<ImportEntry> entries;
    const bool ok = parsePresetImport(text, fallback, firstPresetConfig(), entries);
    EXPECT_EQ(ok, !entries.empty());
    return entries;
}

std::vector<std::string> names(const std::vector<ImportEntry>& entries) {
    std::vector<std::string> out;
    for (const ImportEntry& e : entries) out.push_back(e.name);
    return out;
}

// The preset file as the studio's export writes it.
std::string presetFile(const std::string& name, const MasteringConfig& config) {
    return "{\n  \"format\": \"ostrel-pro-preset\",\n  \"version\": 1,\n  \"name\": \"" + escapeJsonString(name) +
           "\",\n  \"config\": " + writeConfigJson(normalizeConfig(config)) + "\n}\n";
}

}  // namespace

TEST(ParsePresetImport, AcceptedShapes) {
    MasteringConfig quiet = firstPresetConfig();
    quiet.output.outputGainDb = -12.0f;
    const std::string file = presetFile("Quiet", quiet);

    // An exported preset file: one entry named by its "name".
    auto e = import(file);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].name, "Quiet");
    EXPECT_EQ(e[0].config, normalizeConfig(quiet));

    // The custom presets file / a STATE_SYNC text: an object with a "presets" array.
    e = import(R"({"type":"STATE_SYNC","presets":[{"id":"a","name":"A","config":{"eqEnabled":false}},)"
               R"({"id":"b","name":"B","config":{"output":{"bypass":true}}}]})");
    EXPECT_EQ(names(e), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(e[0].config.eqEnabled);
    EXPECT_TRUE(e[1].config.output.bypass);

    // A bare configuration object: named after the file.
    e = import(R"({"compressor":{"ratio":4}})");
    EXPECT_EQ(names(e), (std::vector<std::string>{"Mix"}));
    EXPECT_EQ(e[0].config.compressor.ratio, 4.0f);

    // An array mixing the shapes.
    e = import("[" + file + R"(,{"width":{"enabled":false}}])");
    EXPECT_EQ(names(e), (std::vector<std::string>{"Quiet", "Mix (2)"}));
    EXPECT_FALSE(e[1].config.width.enabled);

    // Members not given come from the base (the first preset), normalised.
    EXPECT_EQ(import(R"({"eqEnabled":true})")[0].config, normalizeConfig(firstPresetConfig()));
}

TEST(ParsePresetImport, SkippedCandidatesAndNoEntries) {
    // Positions count skipped candidates: the third element is named "(3)".
    auto e = import(R"([5,{"name":"x"},{"eq":[]},{"config":7},{"config":{"color":{}}},{"name":"Named","output":{}}])");
    EXPECT_EQ(names(e), (std::vector<std::string>{"Mix (3)", "Mix (5)", "Named"}));
    EXPECT_EQ(e[0].config.bandCount, 0u);

    // "config" present but of another kind: the candidate itself is not looked at.
    EXPECT_TRUE(import(R"({"config":null,"eq":[]})").empty());
    // A "presets" member that is not an array: the object itself is the candidate.
    EXPECT_EQ(import(R"({"presets":{},"eq":[]})").size(), 1u);
    EXPECT_TRUE(import(R"({"presets":{}})").empty());

    for (const char* text : {"", "not json", "[1,2", "42", "\"eq\"", "null", "[]", "{}", R"({"presets":[]})",
                             R"({"name":"only a name"})"})
        EXPECT_TRUE(import(text).empty()) << text;
}

TEST(ParsePresetImport, Naming) {
    // Fallbacks: the file's base name, else the default name; " (p+1)" from the second position.
    EXPECT_EQ(names(import(R"([{"eq":[]},{"eq":[]}])", "")),
              (std::vector<std::string>{"Imported Preset", "Imported Preset (2)"}));
    // A name that is empty or not a string falls back too; a blank name is kept as it is.
    EXPECT_EQ(names(import(R"([{"name":"","eq":[]},{"name":7,"eq":[]},{"name":"  ","eq":[]}])")),
              (std::vector<std::string>{"Mix", "Mix (2)", "  "}));
    // Names are cut to 48 bytes, fallback names after the suffix is added.
    const std::string longName(60, 'n');
    EXPECT_EQ(import(R"({"name":")" + longName + R"(","eq":[]})")[0].name, std::string(48, 'n'));
    const std::string longFallback(47, 'f');
    EXPECT_EQ(import(R"([{"eq":[]},{"eq":[]}])", longFallback)[1].name, longFallback + " ");
}

TEST(ParsePresetImport, AtMost32Entries) {
    std::string text = "[";
    for (int i = 0; i < 40; ++i) text += (i ? "," : "") + std::string(R"({"eqEnabled":true})");
    text += "]";
    const auto e = import(text, "Set");
    ASSERT_EQ(e.size(), 32u);
    EXPECT_EQ(e[0].name, "Set");
    EXPECT_EQ(e[1].name, "Set (2)");
    EXPECT_EQ(e[31].name, "Set (32)");
}

TEST(FileBaseName, Table) {
    struct Case {
        const char* path;
        const char* base;
    };
    const Case cases[] = {
        {"C:\\Users\\me\\Mix.json", "Mix"},  {"/home/me/Mix.v2.ostrelpreset", "Mix.v2"},
        {"Set.json", "Set"},                  {".hidden", ".hidden"},
        {"dir/.hidden.json", ".hidden"},      {"noext", "noext"},
        {"a/b\\c", "c"},                      {"trailing/", ""},
        {"x.", "x"},                          {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fileBaseName(c.path), c.base) << c.path;
}

class ReadImportFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ostrel-import-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(ReadImportFile, SizeLimitsAndByteOrderMark) {
    std::string text, error;
    ASSERT_TRUE(readImportFile(write("bom.json", "\xEF\xBB\xBF{\"eq\":[]}"), text, error)) << error;
    EXPECT_EQ(text, "{\"eq\":[]}");
    EXPECT_EQ(import(text).size(), 1u);

    ASSERT_TRUE(readImportFile(write("bomonly.json", "\xEF\xBB\xBF"), text, error));
    EXPECT_EQ(text, "");

    EXPECT_FALSE(readImportFile(write("empty.json", ""), text, error));
    EXPECT_NE(error.find("empty"), std::string::npos);

    std::string exact(kMaxImportFileBytes, ' ');
    exact.replace(0, 9, "{\"eq\":[]}");
    ASSERT_TRUE(readImportFile(write("exact.json", exact), text, error)) << error;
    EXPECT_EQ(text.size(), kMaxImportFileBytes);
    EXPECT_EQ(import(text).size(), 1u);

    EXPECT_FALSE(readImportFile(write("big.json", exact + " "), text, error));
    EXPECT_NE(error.find("2 MiB"), std::string::npos);
    EXPECT_TRUE(text.empty());

    EXPECT_FALSE(readImportFile(dir_ / "missing.json", text, error));
    EXPECT_NE(error.find("not found"), std::string::npos);
    EXPECT_FALSE(readImportFile(dir_, text, error));
    EXPECT_NE(error.find("directory"), std::string::npos);
}
