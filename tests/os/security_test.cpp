// Access rules applied to files: the modes they give and the files they refuse to touch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/security.h"
#include "tests/shared_state/temp_system.h"

using namespace ostrel;
using ostrel::fixtures::readFile;
using ostrel::fixtures::TempSystem;
using ostrel::fixtures::writeFile;
using os::AccessResult;
using os::AccessRule;
namespace fs = std::filesystem;

namespace {

TEST(PlatformSecurity, FileRulesGiveTheirModes) {
    TempSystem sys;
    using P = fs::perms;
    // In octal, rw is 0666 and rx is 0755.
    const P rw = P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read | P::others_write;
    const P rx = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    struct Case {
        AccessRule rule;
        P mode;
    };
    for (const Case c : {Case{AccessRule::SharedFile, rw}, Case{AccessRule::DeployedLibrary, rx}}) {
        writeFile(sys.dir / "f", "x");
        // Starting from 0400 means neither expected mode is there beforehand, so a call that
        // reports success without changing anything fails the check below.
        fs::permissions(sys.dir / "f", P::owner_read);
        std::string error;
        EXPECT_EQ(os::applyFileAccess(sys.dir.string(), "f", c.rule, error), AccessResult::Applied) << error;
        EXPECT_EQ(fs::status(sys.dir / "f").permissions(), c.mode);
    }
}

TEST(PlatformSecurity, FilesThatLeadElsewhereAreRefused) {
    TempSystem sys;
    const fs::path victim = sys.dir / "victim";
    writeFile(victim, "x");
    // A hard link shares its mode with the victim, and changing the mode through a symbolic link
    // would reach it too. Starting at 0400 lets the last check reveal either.
    fs::permissions(victim, fs::perms::owner_read);
    fs::create_hard_link(victim, sys.dir / "hard");
    fs::create_symlink(victim, sys.dir / "soft");
    fs::create_directory(sys.dir / "folder");
    struct Case {
        const char* name;
        AccessResult result;
        std::string error;
    };
    const std::string base = sys.dir.string() + "/";
    // The first three names exist but are the wrong kind of entry, so they are refused; the
    // missing one cannot be opened at all, which counts as a failure and carries the system's
    // reason.
    for (const Case& c : {Case{"hard", AccessResult::Refused, base + "hard has more than one hard link"},
                          Case{"soft", AccessResult::Refused, base + "soft is a symbolic link"},
                          Case{"folder", AccessResult::Refused, base + "folder is not a regular file"},
                          Case{"missing", AccessResult::Failed, base + "missing: cannot open: No such file or directory"}}) {
        std::string error;
        EXPECT_EQ(os::applyFileAccess(sys.dir.string(), c.name, AccessRule::SharedFile, error), c.result) << c.name;
        EXPECT_EQ(error, c.error);
    }
    // Checked after all the cases, since a refusal must come before any change of mode, not after
    // it.
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read);
}

}  // namespace
