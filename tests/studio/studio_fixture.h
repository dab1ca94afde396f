// A studio on a throw-away stand-in machine, with a window that records what the studio asks of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "studio/studio.h"
#include "tests/shared_state/temp_system.h"

namespace ostrel::fixtures {

// Stands in for the studio's surroundings, so that tests can drive it without a screen. The studio
// calls the window through StudioWindow, and the window counts or stores the calls for a test to
// inspect. StudioTest puts that window, a clock and a log into the StudioState before each test
// but leaves the studio stopped: a test calls startStudio or startLive itself. A second handle,
// reader, looks at the shared block from outside, so a test compares what was published and not
// only what the studio holds; it must be open before blockRecord or configSequence is used.
class RecordingWindow : public StudioWindow {
public:
    void openUi() override { ++opens; }
    void closeUi() override { ++closes; }
    void postToUi(std::string_view text) override { posts.emplace_back(text); }
    void postTelemetryToUi(std::string_view text) override { telemetry.emplace_back(text); }
    void startTelemetryTimer() override { timerRunning = true; }
    void stopTelemetryTimer() override { timerRunning = false; }
    void postExportRequest() override { ++exportRequests; }
    void postImportRequest() override { ++importRequests; }
    void quit() override { quitCalled = true; }
    void messageBox(std::string_view caption, std::string_view text, MessageIcon icon) override {
        boxes.push_back({std::string(caption), std::string(text), icon});
    }
    void chooseSaveFile(const std::string& suggestedName, const std::vector<FileFilter>& filters,
                        std::string_view defaultExtension, PathCallback done) override {
        suggested = suggestedName;
        saveFilters = filters;
        extension = std::string(defaultExtension);
        // The callback runs before this call returns, so a test sets chosenPath before it triggers
        // the dialog.
        done(chosenPath);
    }
    void chooseOpenFile(const std::vector<FileFilter>& filters, PathCallback done) override {
        openFilters = filters;
        done(chosenPath);
    }
    bool fileDialogsAvailable() const override { return dialogs; }
    std::string offerDownload(const std::string& fileName, std::string_view contentType, std::string content) override {
        offered.push_back({fileName, std::string(contentType), std::move(content)});
        // The size is read after the push: the first offer returns "download/1" and is found at
        // offered[0].
        return "download/" + std::to_string(offered.size());
    }

    // The types of the posted messages, in order.
    std::vector<std::string> postedTypes() const {
        std::vector<std::string> out;
        for (const std::string& text : posts) {
            JsonValue v;
            // Text that does not parse gets a marker instead of being skipped, so the result stays
            // in step with posts.
            out.push_back(parseJson(text, v) ? v.member("type")->asString("?") : "(not JSON)");
        }
        return out;
    }

    struct Box {
        std::string caption, text;
        MessageIcon icon;
    };
    std::vector<std::string> posts, telemetry;
    std::vector<Box> boxes;
    int opens = 0, closes = 0, exportRequests = 0, importRequests = 0;
    bool timerRunning = false, quitCalled = false;
    std::optional<std::string> chosenPath;  // what the dialogs answer; nullopt = cancelled
    std::string suggested, extension;
    std::vector<FileFilter> saveFilters, openFilters;
    bool dialogs = true;  // whether file dialogs can be shown
    struct Offered {
        std::string fileName, contentType, content;
    };
    std::vector<Offered> offered;  // downloads offered to the page
};

inline constexpr std::uint64_t kFixedClockMs = 1700000000123;

class StudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        configHome = system.dir / "config";
        std::filesystem::create_directories(configHome);
        // Set before a test can start the studio, and pointing to the same folder that
        // presetsFile() builds on.
        os::setEnvironmentVariable("XDG_CONFIG_HOME", configHome.string());
        state.window = &window;
        state.exeDirectory = "/opt/ostrel";
        // Reads the member at each call, so a test moves the studio's time by assigning to clock.
        state.clockMs = [this] { return clock; };
        state.log = [this](std::string_view line) { logLines.emplace_back(line); };
    }
    void TearDown() override {
        // Members are destroyed only after TearDown, so the window, clock and log the studio
        // refers to still exist while it stops.
        stopStudio(state);
        closeSharedState(reader);
        os::unsetEnvironmentVariable("XDG_CONFIG_HOME");
    }

    // Starts the studio and connects a page, as the web view arriving does.
    void startLive() {
        startStudio(state);
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_NE(state.block.view, nullptr);
        onWebViewReady(state);
        ASSERT_TRUE(openSharedState(reader, false, nullptr));
    }

    // What a processing object reads from the block.
    SharedConfigRecord blockRecord(std::uint64_t* sequence = nullptr) {
        SharedConfigRecord record;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(readConfigRecord(reader, 4, record, sequence));
        return record;
    }
    std::uint64_t configSequence() {
        std::uint64_t seq = 0;
        blockRecord(&seq);
        return seq;
    }
    std::filesystem::path presetsFile() const { return configHome / "OSTRELPRO" / "custom_presets.json"; }

    // Declared first and so destroyed last, after the members that work inside its folder.
    TempSystem system;
    std::filesystem::path configHome;
    RecordingWindow window;
    StudioState state;
    SharedStateHandle reader;
    std::uint64_t clock = kFixedClockMs;
    std::vector<std::string> logLines;
};

}  // namespace ostrel::fixtures
