// Each test gets its own system root and user configuration folder, so it never touches the user's
// registry and tests can run in parallel.
#pragma once

#include "os/paths.h"
#include "system/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::registry_test {

// Gives each test its own folder and points the system root and the configuration folder into it
// through environment variables, which commands started by the test inherit. run() passes a
// command's exit code and both output streams back through files in that folder, so each call
// overwrites the last one's. TearDown deletes the folder with everything in it.
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock stamp tells apart processes running the same test, the counter fixtures within
        // one process.
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("ostrel-reg-" + std::string(info->name()) + "-" + std::to_string(stamp) + "-" +
                std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        root_ = dir_ / "root";
        std::filesystem::create_directories(root_);
        ASSERT_TRUE(os::setEnvironmentVariable("OSTREL_SYSTEM_ROOT", root_.string()));
        ASSERT_TRUE(os::setEnvironmentVariable("XDG_CONFIG_HOME", (dir_ / "config").string()));
    }
    void TearDown() override {
        // With an error code a failed removal is ignored instead of throwing.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs a shell command line with standard input from /dev/null (never a terminal).
    CommandResult run(const std::string& commandLine) {
        const auto out = dir_ / "cmd.out";
        const auto err = dir_ / "cmd.err";
        const auto rc = dir_ / "cmd.rc";
        // The parentheses confine an "exit" in the command to a subshell, so the echo after it
        // still runs and records the code.
        const std::string line = "(" + commandLine + ") >'" + out.string() + "' 2>'" + err.string() +
                                 "' </dev/null; echo $? >'" + rc.string() + "'";
        CommandResult r;
        // Nonzero here means the shell itself failed, not the command, and exitCode stays -1.
        if (std::system(line.c_str()) != 0) return r;
        r.exitCode = std::atoi(readFile(rc).c_str());
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }

    std::filesystem::path dir_;
    std::filesystem::path root_;
};

}  // namespace ostrel::registry_test
