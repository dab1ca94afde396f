/*
 * Exercises the atomic writer both through the single call writeFileAtomically and through an
 * AtomicFile that is created, written, patched and committed step by step. Each test works in a
 * folder of its own, and several compare the folder's whole listing as well as the contents, so a
 * leftover temporary fails them just as wrong bytes do. New content may appear under the target
 * name only at commit; an object dropped earlier must leave the old file as it was. The full-disk
 * case runs in a forked child that reports its result by exit code.
 */
#include "os/atomic_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ostrel::os::AtomicFile;
using ostrel::os::writeFileAtomically;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Sorted because directory iteration has no defined order; hidden names are listed too, so a stray
// temporary cannot go unnoticed.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name plus a clock reading keeps repeated or parallel runs out of each other's
        // folders.
        dir_ = fs::path(::testing::TempDir()) /
               ("atomic-" + std::string(info->name()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(AtomicFileTest, WritesTheWholeFileWithItsModeAndNothingElse) {
    // The umask belongs to the whole process, so it is fixed for the two writes and put back
    // before anything is checked.
    const mode_t oldMask = ::umask(022);
    std::string error;
    EXPECT_TRUE(writeFileAtomically(at("a.txt"), "hello", 0640, &error)) << error;
    EXPECT_TRUE(writeFileAtomically(at("b.txt"), "", 0666, &error)) << error;
    ::umask(oldMask);
    EXPECT_EQ(readFile(dir_ / "a.txt"), "hello");
    EXPECT_EQ(fs::file_size(dir_ / "b.txt"), 0u);
    // 0640 shares no bit with the mask 022 and stays whole; 0666 loses the write bits of group and
    // others and becomes 0644.
    EXPECT_EQ(fs::status(dir_ / "a.txt").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(dir_ / "b.txt").permissions(), fs::perms(0644));  // the umask applies
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(AtomicFileTest, ReplacesAFileAndALinkWithoutFollowingIt) {
    std::string error;
    ASSERT_TRUE(writeFileAtomically(at("old"), "old", 0644, &error)) << error;
    ASSERT_TRUE(writeFileAtomically(at("old"), "new", 0644, &error)) << error;
    EXPECT_EQ(readFile(dir_ / "old"), "new");

    ASSERT_TRUE(writeFileAtomically(at("victim"), "system file", 0644, &error)) << error;
    // One link has a target and one has none: a writer that opened the name itself would overwrite
    // "victim" through the first and create "nowhere" through the second.
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    ASSERT_TRUE(writeFileAtomically(at("link"), "mine", 0644, &error)) << error;
    ASSERT_TRUE(writeFileAtomically(at("dangling"), "mine too", 0644, &error)) << error;
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
    EXPECT_FALSE(fs::is_symlink(dir_ / "dangling"));
    EXPECT_EQ(readFile(dir_ / "link"), "mine");
    EXPECT_EQ(readFile(dir_ / "victim"), "system file");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"dangling", "link", "old", "victim"}));
}

TEST_F(AtomicFileTest, LeavesNothingWhenNotCommittedOrRefused) {
    std::string error;
    ASSERT_TRUE(writeFileAtomically(at("keep"), "precious", 0644, &error)) << error;
    {
        // The block ends without a commit, so destroying `moved` has to discard the half-written
        // data before the folder is checked.
        std::optional<AtomicFile> file = AtomicFile::create(at("keep"), 0644, &error);
        ASSERT_TRUE(file) << error;
        ASSERT_TRUE(file->write("half", 4, &error)) << error;
        AtomicFile moved = std::move(*file);  // the moved-from object owns nothing any more
        EXPECT_EQ(file->descriptorForLibraries(), -1);
        ASSERT_TRUE(moved.writeAt(0, "H", 1, &error)) << error;
    }
    EXPECT_EQ(readFile(dir_ / "keep"), "precious");
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"keep"}));

    // Neither refusal may leave a temporary behind, and the error for the missing parent must name
    // that folder along with the system's reason.
    fs::create_directory(dir_ / "folder");
    EXPECT_FALSE(writeFileAtomically(at("folder"), "x", 0644, &error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
    EXPECT_FALSE(writeFileAtomically(at("missing/x"), "x", 0644, &error));
    EXPECT_NE(error.find(at("missing")), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"folder", "keep"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

TEST_F(AtomicFileTest, TheLongestNamesStillGetATemporary) {
    // 255 bytes is the longest file name Linux allows, so a temporary named after the target plus
    // a suffix would not fit.
    const std::string name(255, 'n');
    std::string error;
    ASSERT_TRUE(writeFileAtomically(at(name), "x", 0644, &error)) << error;  // over nothing
    ASSERT_TRUE(writeFileAtomically(at(name), "y", 0644, &error)) << error;  // over itself
    EXPECT_EQ(readFile(dir_ / name), "y");
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{name});
}

TEST_F(AtomicFileTest, HeadersPatchedAtTheEndLandWhereTheyBelong) {
    std::string error;
    std::optional<AtomicFile> file = AtomicFile::create(at("f"), 0644, &error);
    ASSERT_TRUE(file) << error;
    // The first write fills offsets 0 to 7, the patch replaces 0 to 3, and "!" must land at offset
    // 8, giving nine bytes.
    ASSERT_TRUE(file->write("....body", 8, &error));
    ASSERT_TRUE(file->writeAt(0, "HEAD", 4, &error));
    ASSERT_TRUE(file->write("!", 1, &error));  // writeAt does not move the position
    ASSERT_TRUE(file->commit(&error)) << error;
    EXPECT_EQ(readFile(dir_ / "f"), "HEADbody!");
    // A commit uses the object up: it gives out no descriptor, and further writes or commits fail.
    EXPECT_EQ(file->descriptorForLibraries(), -1);
    EXPECT_FALSE(file->write("x", 1, &error));
    EXPECT_FALSE(file->commit(&error));
}

// Runs body in a child process with a tmpfs of `bytes` mounted at dir (a private mount namespace, so
// nothing outlives the child); the child's exit code is body's result. Skips without root rights.
int inSmallFileSystem(const fs::path& dir, std::size_t bytes, const std::function<int()>& body) {
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
    // copied output buffers a second time.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 77 is kept for "not permitted here", which the caller turns into a skip; body must not
        // return it for a failure of its own.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        // Mounts may be shared between namespaces; without this step the tmpfs could spread back
        // to the parent's view of the folder.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal yields 100, distinct from 77 and from the step numbers the body
    // returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(AtomicFileTest, AFullDiskIsAnErrorAndLeavesTheOldFile) {
    // The content is 256 KiB against a 64 KiB disk, so it cannot fit. Each non-zero return names
    // the step that went wrong.
    const int rc = inSmallFileSystem(dir_, 64 * 1024, [this] {
        std::string error;
        if (!writeFileAtomically(at("out"), "old content", 0644, &error)) return 1;
        const std::string big(256 * 1024, 'x');
        std::optional<AtomicFile> file = AtomicFile::create(at("out"), 0644, &error);
        if (!file) return 2;
        if (file->write(big.data(), big.size(), &error)) return 3;
        if (error.find("No space left on device") == std::string::npos) return 4;
        // Dropped before the second attempt, so that the single-call writer is tried on its own
        // and the listing afterwards covers the leftovers of both.
        file.reset();
        if (writeFileAtomically(at("out"), big, 0644, &error)) return 5;
        if (readFile(dir_ / "out") != "old content") return 6;
        if (namesIn(dir_) != std::vector<std::string>{"out"}) return 7;
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "mounting a small tmpfs needs root rights";
    EXPECT_EQ(rc, 0);
}

}  // namespace
