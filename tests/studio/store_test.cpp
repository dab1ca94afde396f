// The custom preset store: upsert rules, the file and its round trip, and safety of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/studio/studio_fixture.h"

using namespace ostrel;
using ostrel::fixtures::RecordingWindow;
using ostrel::fixtures::StudioTest;

namespace {

std::vector<CustomPreset> listOf(std::size_t n, const std::string& prefix = "p") {
    std::vector<CustomPreset> list;
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back({prefix + std::to_string(i), "Name " + std::to_string(i), normalizeConfig(defaultConfig())});
    }
    return list;
}

std::vector<std::string> ids(const std::vector<CustomPreset>& list) {
    std::vector<std::string> out;
    for (const CustomPreset& p : list) out.push_back(p.id);
    return out;
}

}  // namespace

TEST(CustomPresetStore, UpsertRules) {
    std::vector<CustomPreset> list;
    MasteringConfig loud = defaultConfig();
    loud.output.outputGainDb = 3.0f;

    UpsertResult r = upsertCustomPreset(list, "", "Warm Master", defaultConfig(), "id-1", 64);
    EXPECT_FALSE(r.overwrite);
    EXPECT_EQ(r.id, "id-1");
    EXPECT_EQ(r.config, normalizeConfig(defaultConfig()));  // stored normalised (airPct is out of range)

    r = upsertCustomPreset(list, "", " warm master ", loud, "id-2", 64);
    EXPECT_TRUE(r.overwrite);
    EXPECT_EQ(r.id, "id-1");
    EXPECT_EQ(r.name, "warm master");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "warm master");
    EXPECT_EQ(list[0].config.output.outputGainDb, 3.0f);

    // A targetId that names nothing, with a new name: a new entry at the front.
    r = upsertCustomPreset(list, "nothing", "Other", loud, "id-3", 64);
    EXPECT_FALSE(r.overwrite);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"id-3", "id-1"}));

    // The targeted entry is overwritten, not the namesake.
    r = upsertCustomPreset(list, "id-1", "other", defaultConfig(), "id-4", 64);
    EXPECT_EQ(r.id, "id-1");
    EXPECT_EQ(list[1].name, "other");
    EXPECT_EQ(list[0].name, "Other");

    // Blank names store nothing; long names are cut to 48 bytes.
    EXPECT_TRUE(upsertCustomPreset(list, "", " \t\n", loud, "id-5", 64).id.empty());
    r = upsertCustomPreset(list, "", std::string(60, 'x'), loud, "id-6", 64);
    EXPECT_EQ(r.name, std::string(48, 'x'));
    EXPECT_EQ(list.size(), 3u);

    // A full list drops its last entry, never the new one.
    std::vector<CustomPreset> full = listOf(64);
    upsertCustomPreset(full, "", "New", loud, "new", 64);
    EXPECT_EQ(full.size(), 64u);
    EXPECT_EQ(full.front().id, "new");
    EXPECT_EQ(full.back().id, "p62");
}

TEST(CustomPresetStore, FileTextAndLoadingRules) {
    EXPECT_EQ(writeCustomPresetsJson({}), "[]");
    const std::vector<CustomPreset> two = listOf(2);
    EXPECT_EQ(writeCustomPresetsJson(two), R"([{"id":"p0","name":"Name 0","config":)" +
                                               writeConfigJson(two[0].config) + R"(},{"id":"p1","name":"Name 1","config":)" +
                                               writeConfigJson(two[1].config) + "}]");
    std::vector<CustomPreset> loaded;
    ASSERT_TRUE(parseCustomPresetsJson(writeCustomPresetsJson(two), loaded));
    EXPECT_EQ(ids(loaded), ids(two));
    EXPECT_EQ(loaded[1].config, two[1].config);

    // Elements without all three members, with a non-string or empty id or name, are skipped.
    ASSERT_TRUE(parseCustomPresetsJson(R"([{"id":"a","name":5,"config":{}},{"id":"b","name":"B"},)"
                                       R"({"id":"","name":"C","config":{}},7,{"id":"d","name":"D","config":3}])",
                                       loaded));
    EXPECT_EQ(ids(loaded), std::vector<std::string>{"d"});
    EXPECT_EQ(loaded[0].config, firstPresetConfig());
    EXPECT_FALSE(parseCustomPresetsJson(R"({"presets":[]})", loaded));

    // A file of 70 entries loads whole; the next insertion cuts to 64.
    ASSERT_TRUE(parseCustomPresetsJson(writeCustomPresetsJson(listOf(70)), loaded));
    EXPECT_EQ(loaded.size(), 70u);
    upsertCustomPreset(loaded, "", "New", defaultConfig(), "new", kCustomPresetLimit);
    EXPECT_EQ(loaded.size(), 64u);
}

TEST_F(StudioTest, PresetsFileRoundTripAcrossStarts) {
    startLive();
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"One","config":{"eqEnabled":false}})");
    clock += 1;
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"Two"})");
    const std::vector<CustomPreset> saved = state.customPresets;
    stopStudio(state);

    StudioState again;
    again.log = state.log;
    startStudio(again);
    EXPECT_EQ(ids(again.customPresets), ids(saved));
    EXPECT_FALSE(again.customPresets[1].config.eqEnabled);
    // The block kept the last published configuration, and it is not a built-in preset.
    EXPECT_EQ(again.config, saved[0].config);
    EXPECT_EQ(again.activePresetId, "custom");
    stopStudio(again);
}

// A presets file that does not load is kept aside before the first save instead of being replaced.
TEST_F(StudioTest, DamagedPresetsFileIsSetAside) {
    std::filesystem::create_directories(presetsFile().parent_path());
    { std::ofstream(presetsFile()) << "[{\"id\":\"x\",\"name\":\"Precious\",\"config\":{}"; }  // cut short
    startLive();
    EXPECT_TRUE(state.customPresets.empty());
    EXPECT_EQ(fixtures::readFile(presetsFile()).substr(0, 5), "[{\"id");  // loading touches nothing

    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"New"})");
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(presetsFile().parent_path())) {
        if (entry.path().filename().string().rfind("custom_presets.json.damaged-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string(), "custom_presets.json.damaged-20231114-221320-123");
    EXPECT_EQ(fixtures::readFile(aside[0]), "[{\"id\":\"x\",\"name\":\"Precious\",\"config\":{}");
    EXPECT_EQ(fixtures::readFile(presetsFile()), writeCustomPresetsJson(state.customPresets));
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_NE(window.boxes[0].text.find(aside[0].string()), std::string::npos);
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(true, "save", 1, "New", ""));
}

// A save that cannot write the file answers "ok" false; the list in memory still changes.
TEST_F(StudioTest, FailedSaveIsReported) {
    // A plain file where the presets folder should be: nothing can be written below it.
    { std::ofstream(presetsFile().parent_path()) << "not a folder"; }
    startLive();
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"Lost"})");
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(false, "save", 0, "Lost", ""));
    EXPECT_EQ(state.customPresets.size(), 1u);
    ASSERT_FALSE(window.boxes.empty());
    EXPECT_EQ(window.boxes.back().icon, MessageIcon::Error);
}

// A writer killed at any moment leaves either the old file or the new one, whole.
TEST(CustomPresetStoreFile, KilledSaveLeavesAWholeFile) {
    fixtures::TempSystem system;
    const std::string path = (system.dir / "custom_presets.json").string();
    std::string error;
    const std::vector<CustomPreset> before = listOf(64, "old");
    ASSERT_TRUE(writeCustomPresetsFile(path, before, error)) << error;
    const std::string oldText = writeCustomPresetsJson(before);
    const std::string newText = writeCustomPresetsJson(listOf(64, "new"));
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::vector<CustomPreset> next = listOf(64, "new");
            std::string e;
            for (;;) writeCustomPresetsFile(path, next, e);
        }
        ::usleep(static_cast<useconds_t>(2000 + 1500 * round));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string text = fixtures::readFile(path);
        EXPECT_TRUE(text == oldText || text == newText) << "round " << round << ": " << text.size() << " bytes";
    }
}

namespace {

std::vector<std::filesystem::path> asideFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("custom_presets.json.damaged-", 0) == 0) out.push_back(entry.path());
    }
    return out;
}

std::vector<std::string> names(const std::vector<CustomPreset>& list) {
    std::vector<std::string> out;
    for (const CustomPreset& p : list) out.push_back(p.name);
    return out;
}

}  // namespace

// Saves and imports within one millisecond still get ids of their own.
TEST_F(StudioTest, IdsAreUniqueWithinOneMillisecond) {
    startLive();
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"A"})");
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"B"})");
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"C"})");
    EXPECT_EQ(ids(state.customPresets),
              (std::vector<std::string>{"custom-1700000000125", "custom-1700000000124", "custom-1700000000123"}));
    EXPECT_EQ(newImportStamp({{"custom-5-0", "x", {}}, {"custom-6-3", "y", {}}, {"custom-7", "z", {}}}, 5), 7u);
    EXPECT_EQ(newCustomPresetId({{"custom-5", "x", {}}, {"custom-6-0", "y", {}}}, 5), "custom-6");
}

// Two studios on one presets file: each save is made to what the file holds at that moment, so
// neither undoes the other's saves or deletions.
TEST_F(StudioTest, StudiosSharingTheFileKeepEachOthersSaves) {
    startLive();
    StudioState other;
    other.log = state.log;
    other.clockMs = [this] { return clock + 1000; };
    startStudio(other);  // loads the file as it is now: empty

    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"Mine"})");
    handleUiMessage(other, R"({"type":"SAVE_CUSTOM_PRESET","name":"Theirs"})");
    EXPECT_EQ(names(other.customPresets), (std::vector<std::string>{"Theirs", "Mine"}));
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"Mine too"})");
    EXPECT_EQ(names(state.customPresets), (std::vector<std::string>{"Mine too", "Theirs", "Mine"}));
    // A deletion in one studio removes only what it names.
    handleUiMessage(other, R"({"type":"DELETE_CUSTOM_PRESET","presetId":"custom-1700000000123"})");
    EXPECT_EQ(names(other.customPresets), (std::vector<std::string>{"Mine too", "Theirs"}));
    std::vector<CustomPreset> file;
    std::string error;
    ASSERT_EQ(readCustomPresetsFile(presetsFile().string(), file, error), PresetsFileLoad::Loaded);
    EXPECT_EQ(names(file), (std::vector<std::string>{"Mine too", "Theirs"}));
    // Two saves in the same millisecond in two studios: still two ids.
    other.clockMs = [this] { return clock; };
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"Same time 1"})");
    handleUiMessage(other, R"({"type":"SAVE_CUSTOM_PRESET","name":"Same time 2"})");
    EXPECT_NE(other.customPresets[0].id, other.customPresets[1].id);
    EXPECT_TRUE(asideFiles(presetsFile().parent_path()).empty());
    stopStudio(other);
}

// Processes saving into one file at the same time: the lock keeps every save.
TEST(CustomPresetStoreFile, ConcurrentSavesOfSeveralProcessesAreAllKept) {
    fixtures::TempSystem system;
    const std::string path = (system.dir / "custom_presets.json").string();
    constexpr int kProcesses = 3, kSaves = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            StudioState studio;
            studio.customPresetsPath = path;
            bool ok = true;
            studio.log = [&ok](std::string_view) { ok = false; };  // any message box is a failure
            for (int i = 0; i < kSaves; ++i) {
                handleUiMessage(studio, R"({"type":"SAVE_CUSTOM_PRESET","name":"p)" + std::to_string(p) + "-" +
                                            std::to_string(i) + "\"}");
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<CustomPreset> file;
    std::string error;
    ASSERT_EQ(readCustomPresetsFile(path, file, error), PresetsFileLoad::Loaded) << error;
    EXPECT_EQ(file.size(), static_cast<std::size_t>(kProcesses * kSaves));
    std::vector<std::string> unique = ids(file);
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << "two presets share an id";
}

// A file whose entries would not all survive the next save is kept aside first: elements that were
// skipped at load, or entries beyond 64 that an insertion cuts. A deletion from a long file loses
// nothing else and keeps no copy.
TEST_F(StudioTest, AFileThatASaveWouldShortenIsKeptAside) {
    std::filesystem::create_directories(presetsFile().parent_path());
    const std::string entry = R"({"id":"a","name":"A","config":{}})";
    const struct {
        std::string text;
        std::string message;  // what the save's warning says; empty: nothing kept aside
        const char* change;
        std::size_t left;     // entries after the save
    } cases[] = {
        {"[" + entry + R"(,{"id":"b","name":7,"config":{}},{"id":"c","name":"C"}])", "held 2 unusable entries",
         R"({"type":"SAVE_CUSTOM_PRESET","name":"New"})", 2},
        {writeCustomPresetsJson(listOf(70)), "held more than 64 presets", R"({"type":"SAVE_CUSTOM_PRESET","name":"New"})",
         64},
        {writeCustomPresetsJson(listOf(70)), "", R"({"type":"DELETE_CUSTOM_PRESET","presetId":"p3"})", 69},
        {writeCustomPresetsJson(listOf(64)), "", R"({"type":"SAVE_CUSTOM_PRESET","name":"New"})", 64},
        {"[" + entry + "]", "", R"({"type":"SAVE_CUSTOM_PRESET","name":"New"})", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change + std::string(" on ") + c.text.substr(0, 60));
        for (const auto& old : asideFiles(presetsFile().parent_path())) std::filesystem::remove(old);
        { std::ofstream(presetsFile(), std::ios::trunc) << c.text; }
        StudioState studio;
        RecordingWindow box;
        studio.window = &box;
        studio.clockMs = [this] { return clock; };
        studio.log = state.log;
        startStudio(studio);
        handleUiMessage(studio, c.change);
        EXPECT_EQ(studio.customPresets.size(), c.left);
        EXPECT_EQ(fixtures::readFile(presetsFile()), writeCustomPresetsJson(studio.customPresets));
        const auto aside = asideFiles(presetsFile().parent_path());
        if (c.message.empty()) {
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(box.boxes.empty());
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(fixtures::readFile(aside[0]), c.text);
            ASSERT_EQ(box.boxes.size(), 1u);
            EXPECT_EQ(box.boxes[0].icon, MessageIcon::Warning);
            EXPECT_NE(box.boxes[0].text.find(c.message + " and was kept as " + aside[0].string()), std::string::npos)
                << box.boxes[0].text;
        }
        stopStudio(studio);
    }
}

// A presets file over 16 MiB is refused before it is parsed (and kept aside at the next save); one
// of exactly 16 MiB still loads.
TEST_F(StudioTest, APresetsFileOver16MiBIsNotRead) {
    std::filesystem::create_directories(presetsFile().parent_path());
    const std::string head = R"([{"id":"a","name":"A","config":{}})";
    for (const std::uint64_t size : {kMaxCustomPresetsFileBytes, kMaxCustomPresetsFileBytes + 1}) {
        {
            std::ofstream out(presetsFile(), std::ios::trunc | std::ios::binary);
            out << head << std::string(size - head.size() - 1, ' ') << ']';
        }
        ASSERT_EQ(std::filesystem::file_size(presetsFile()), size);
        std::vector<CustomPreset> list;
        std::string error;
        const PresetsFileLoad load = readCustomPresetsFile(presetsFile().string(), list, error);
        if (size == kMaxCustomPresetsFileBytes) {
            EXPECT_EQ(load, PresetsFileLoad::Loaded);
            EXPECT_EQ(list.size(), 1u);
        } else {
            EXPECT_EQ(load, PresetsFileLoad::Damaged);
            EXPECT_EQ(error, "is larger than 16 MiB");
            EXPECT_TRUE(list.empty());
        }
    }
    startLive();
    EXPECT_TRUE(state.customPresets.empty());
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"New"})");
    const auto aside = asideFiles(presetsFile().parent_path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(aside[0]), kMaxCustomPresetsFileBytes + 1);
    EXPECT_EQ(names(state.customPresets), std::vector<std::string>{"New"});
}
