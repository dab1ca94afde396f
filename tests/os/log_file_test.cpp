// The log writer: a log that has reached its size is kept as "<name>.1" and a new one begun, so that
// no writer's log grows without bound; the rules about links and file kinds hold for the old file's
// name as for the log's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "os/log.h"
#include "os/log_file.h"
#include "os/process_info.h"

namespace ostrel::os {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ostrel-log-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool append(const std::string& line, std::size_t rotateAt) {
        return appendToLogFile(dir.string(), "test.log", line.data(), line.size(), rotateAt);
    }
    fs::path dir;
};

TEST_F(LogFileTest, ALogThatReachedItsSizeIsKeptAsTheOldOneAndBegunAnew) {
    const std::size_t rotateAt = 1000;
    std::string everything;
    for (int i = 0; i < 100; ++i) {
        const std::string line = "line " + std::to_string(i) + " of the test log\n";
        ASSERT_TRUE(append(line, rotateAt));
        everything += line;
        // Never more than the size and one line in each file.
        ASSERT_LT(fs::file_size(dir / "test.log"), rotateAt + line.size());
    }
    ASSERT_TRUE(fs::exists(dir / "test.log.1"));
    EXPECT_GE(fs::file_size(dir / "test.log.1"), rotateAt);
    // The old file and the new one are the end of what was written, in order; nothing else is there.
    const std::string kept = slurp(dir / "test.log.1") + slurp(dir / "test.log");
    EXPECT_EQ(everything.substr(everything.size() - kept.size()), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);

    // Without a size the log just grows.
    const auto before = fs::file_size(dir / "test.log");
    ASSERT_TRUE(append(std::string(3000, 'x') + "\n", 0));
    ASSERT_TRUE(append("after\n", 0));
    EXPECT_EQ(fs::file_size(dir / "test.log"), before + 3001 + 6);
}

TEST_F(LogFileTest, RotationReplacesALinkAtTheOldNameWithoutFollowingIt) {
    const fs::path outside = dir / "outside";
    { std::ofstream(outside) << "precious\n"; }
    fs::create_symlink(outside, dir / "test.log.1");
    ASSERT_TRUE(append(std::string(2000, 'a') + "\n", 1000));
    ASSERT_TRUE(append("next\n", 1000));
    EXPECT_EQ(slurp(outside), "precious\n");
    EXPECT_FALSE(fs::is_symlink(dir / "test.log.1"));
    EXPECT_EQ(slurp(dir / "test.log"), "next\n");

    // A log that is a link (symbolic or hard) is left alone, rotated or not.
    fs::remove(dir / "test.log");
    fs::create_symlink(outside, dir / "test.log");
    EXPECT_FALSE(append("into the link\n", 1000));
    fs::remove(dir / "test.log");
    fs::create_hard_link(outside, dir / "test.log");
    EXPECT_FALSE(append("into the link\n", 1));
    EXPECT_EQ(slurp(outside), "precious\n");
}

TEST_F(LogFileTest, ADaemonsOutputLogIsRotatedWhenOpened) {
    { std::ofstream(dir / "service.log") << std::string(5000, 'o'); }
    const int fd = openLogFile(dir.string(), "service.log", 4096, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "started\n", 8), 8);
    ::close(fd);
    EXPECT_EQ(slurp(dir / "service.log"), "started\n");
    EXPECT_EQ(fs::file_size(dir / "service.log.1"), 5000u);
    EXPECT_EQ(fs::status(dir / "service.log").permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(LogFileTest, LoggerTagsLinesAndDropsLevelsBelowItsThreshold) {
    const Logger logger("unit", LogTarget{dir.string(), "tagged.log", 0, false}, LogLevel::Warning);
    logger.error("first");
    logger.info("dropped");
    logger.debug("dropped too");
    logger.warning("second");
    std::istringstream lines(slurp(dir / "tagged.log"));
    const std::string tag = " unit[" + std::to_string(currentProcessId()) + "] ";
    std::string line;
    std::vector<std::string> messages;
    while (std::getline(lines, line)) {
        // 2027-01-02T06:45:00Z unit[4242] first
        ASSERT_EQ(line.size() > 20 && line[4] == '-' && line[10] == 'T' && line[19] == 'Z', true) << line;
        ASSERT_EQ(line.compare(20, tag.size(), tag), 0) << line;
        messages.push_back(line.substr(20 + tag.size()));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace ostrel::os
