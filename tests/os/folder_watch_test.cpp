// A folder watch says when the entry it is asked about is created, shortened, renamed or removed,
// stays quiet for other entries, and knows when the folder itself is gone; a wake event wakes a poll.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "os/folder_watch.h"
#include "os/poll.h"

namespace ostrel::os {
namespace {

namespace fs = std::filesystem;

// An empty folder of this test's own (tests run side by side).
fs::path scratchFolder(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("ostrel-folder-watch-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Whether the watch's descriptor became readable within a moment, and the events concerned name.
bool changed(FolderWatch& watch, const std::string& name) {
    Poller fds;
    fds.add(watch.fd());
    std::string error;
    EXPECT_TRUE(fds.wait(1000, error)) << error;
    return fds.ready(0) && watch.consume(name);
}

TEST(FolderWatchTest, ChangesOfTheNamedEntryAndTheFolderItself) {
    const fs::path dir = scratchFolder("changes");
    FolderWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(dir.string(), error)) << error;
    ASSERT_TRUE(watch.active());

    std::ofstream(dir / "other.dat") << "x";
    EXPECT_FALSE(changed(watch, "block.dat")) << "another entry is no change of this one";
    std::ofstream(dir / "block.dat") << "abcd";
    EXPECT_TRUE(changed(watch, "block.dat")) << "created";
    fs::resize_file(dir / "block.dat", 1);
    EXPECT_TRUE(changed(watch, "block.dat")) << "shortened";
    fs::rename(dir / "other.dat", dir / "block.dat");
    EXPECT_TRUE(changed(watch, "block.dat")) << "replaced by a rename";
    fs::remove(dir / "block.dat");
    EXPECT_TRUE(changed(watch, "block.dat")) << "removed";
    EXPECT_TRUE(watch.active());

    fs::remove_all(dir);
    EXPECT_TRUE(changed(watch, "block.dat")) << "the folder itself went";
    EXPECT_FALSE(watch.active());
    EXPECT_FALSE(watch.open(dir.string(), error)) << "no folder to watch";
    EXPECT_NE(error.find(dir.string()), std::string::npos) << error;
}

TEST(FolderWatchTest, EntriesOnlyLeaveOutSizeChanges) {
    const fs::path dir = scratchFolder("entries");
    std::ofstream(dir / "audiodg.log") << "line\n";
    FolderWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(dir.string(), error, false)) << error;
    std::ofstream(dir / "audiodg.log", std::ios::app) << "another line\n";
    Poller fds;
    fds.add(watch.fd());
    ASSERT_TRUE(fds.wait(100, error));
    EXPECT_FALSE(fds.ready(0)) << "a growing file wakes nobody";
    fs::remove(dir / "audiodg.log");
    EXPECT_TRUE(changed(watch, "")) << "any entry removed";
    fs::remove_all(dir);
}

TEST(WakeEventTest, WakesAPollUntilCleared) {
    WakeEvent event;
    std::string error;
    ASSERT_TRUE(event.open(error)) << error;
    Poller fds;
    fds.add(event.fd());
    ASSERT_TRUE(fds.wait(0, error));
    EXPECT_FALSE(fds.ready(0));
    event.signal();
    event.signal();
    ASSERT_TRUE(fds.wait(1000, error));
    EXPECT_TRUE(fds.ready(0));
    event.clear();
    ASSERT_TRUE(fds.wait(0, error));
    EXPECT_FALSE(fds.ready(0));
}

}  // namespace
}  // namespace ostrel::os
