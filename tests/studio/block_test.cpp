// The studio keeps its block when another process shortens or removes the file: it restores the
// block with its configuration, and tells the page while it cannot.
#include <filesystem>

#include "tests/studio/studio_fixture.h"

namespace ostrel::fixtures {
namespace {

namespace fs = std::filesystem;

TEST_F(StudioTest, ShortenedOrRemovedBlockIsRestoredWithTheCurrentConfiguration) {
    startLive();
    handleUiMessage(state, R"({"type":"UPDATE_CONFIG","config":{"output":{"outputGainDb":-3.5}}})");
    const SharedConfigRecord mine = toSharedRecord(state.config);
    ASSERT_EQ(blockRecord(), mine);

    fs::resize_file(system.sharedFile(), 0);
    onTelemetryTick(state);  // the next tick finds it cut and makes it anew
    EXPECT_EQ(fs::file_size(system.sharedFile()), kSharedStateBlockSize);
    EXPECT_EQ(refreshSharedState(reader, false, nullptr), SharedStateHealth::Healthy) << "the same file again";
    EXPECT_EQ(blockRecord(), mine);

    fs::remove(system.sharedFile());
    handleUiMessage(state, R"({"type":"UPDATE_CONFIG","config":{"output":{"outputGainDb":-4.5}}})");
    EXPECT_TRUE(fs::exists(system.sharedFile())) << "a publish restores it too";
    EXPECT_EQ(refreshSharedState(reader, false, nullptr), SharedStateHealth::Restored);
    EXPECT_EQ(blockRecord(), toSharedRecord(state.config));
    EXPECT_FALSE(state.blockUnavailable);
}

TEST_F(StudioTest, UnrestorableBlockIsReportedToThePage) {
    startLive();
    // Something that is no file takes the name: the block cannot be made there.
    fs::remove(system.sharedFile());
    fs::create_directory(system.sharedFile());
    window.posts.clear();
    onTelemetryTick(state);
    EXPECT_TRUE(state.blockUnavailable);
    ASSERT_EQ(window.postedTypes(), std::vector<std::string>{"STATE_SYNC"});
    EXPECT_NE(window.posts[0].find("\"ipcFileBacked\":false"), std::string::npos);
    ASSERT_FALSE(logLines.empty());
    EXPECT_NE(logLines.back().find("unavailable"), std::string::npos);

    onTelemetryTick(state);
    EXPECT_EQ(window.postedTypes().size(), 1u) << "said once";

    fs::remove(system.sharedFile());
    onTelemetryTick(state);
    EXPECT_FALSE(state.blockUnavailable);
    EXPECT_NE(window.posts.back().find("\"ipcFileBacked\":true"), std::string::npos);
    EXPECT_EQ(refreshSharedState(reader, false, nullptr), SharedStateHealth::Restored);
    EXPECT_EQ(blockRecord(), toSharedRecord(state.config));
}

}  // namespace
}  // namespace ostrel::fixtures
