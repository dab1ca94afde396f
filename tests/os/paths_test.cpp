// The platform's folders as seen by a program started with a given environment and user.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/paths.h"
#include "tests/shared_state/temp_system.h"

using namespace ostrel;
using ostrel::fixtures::readFile;
using ostrel::fixtures::TempSystem;
namespace fs = std::filesystem;

namespace {

// Runs the peer's "paths" mode with an environment prefix; returns its three lines.
std::string pathsOf(const TempSystem& sys, const std::string& prefix) {
    const fs::path out = sys.dir / "paths.out";
    const std::string peer = OSTREL_SHARED_STATE_PEER;
    // The prefix is shell text placed before the quoted peer path, so it can hold variable
    // settings as well as a command such as setpriv that starts the peer as another user.
    EXPECT_EQ(TempSystem::shell(prefix + " '" + peer + "' paths >'" + out.string() + "'"), 0);
    return readFile(out);
}

TEST(PlatformPaths, SystemRootAndProgramDataDefaults) {
    TempSystem sys;
    // The third line expected in each case is the folder that holds the peer program, whatever the
    // environment says.
    const std::string bin = fs::path(OSTREL_SHARED_STATE_PEER).parent_path().string();
    const std::string root = sys.root.string(), data = sys.programData.string();
    struct Case {
        std::string env;
        std::string expected;
    };
    // ProgramData counts only when it has a value: unset and empty both fall back to the
    // "ProgramData" folder under the system root.
    std::vector<Case> cases = {
        {"env OSTREL_SYSTEM_ROOT='" + root + "' ProgramData='" + data + "'", root + "\n" + data + "\n" + bin + "\n"},
        {"env -u ProgramData OSTREL_SYSTEM_ROOT='" + root + "'", root + "\n" + root + "/ProgramData\n" + bin + "\n"},
        {"env OSTREL_SYSTEM_ROOT='" + root + "' ProgramData=", root + "\n" + root + "/ProgramData\n" + bin + "\n"},
    };
    // Only root can switch to user 65534, so the built-in defaults are checked just then. Root
    // gets a folder under /var/lib; another user gets XDG_STATE_HOME, or .local/state under HOME
    // when that is unset.
    if (fixtures::runningAsRoot()) {
        const std::string asNobody = " setpriv --reuid=65534 --regid=65534 --clear-groups";
        cases.push_back({"env -u OSTREL_SYSTEM_ROOT -u ProgramData",
                         "/var/lib/ostrelpro\n/var/lib/ostrelpro/ProgramData\n" + bin + "\n"});
        cases.push_back({"env -u OSTREL_SYSTEM_ROOT -u ProgramData HOME=/home/x XDG_STATE_HOME=/srv/state" + asNobody,
                         "/srv/state/ostrelpro\n/srv/state/ostrelpro/ProgramData\n" + bin + "\n"});
        cases.push_back({"env -u OSTREL_SYSTEM_ROOT -u ProgramData -u XDG_STATE_HOME HOME=/home/x" + asNobody,
                         "/home/x/.local/state/ostrelpro\n/home/x/.local/state/ostrelpro/ProgramData\n" + bin + "\n"});
    }
    for (const Case& c : cases) EXPECT_EQ(pathsOf(sys, c.env), c.expected) << c.env;
}

// The path buffer holds 259 wide characters: the limit counts UTF-16 units, not UTF-8 bytes.
TEST(PlatformPaths, ProgramDataLengthInWideCharacters) {
    TempSystem sys;
    const std::string bin = fs::path(OSTREL_SHARED_STATE_PEER).parent_path().string();
    const std::string root = sys.root.string();
    // Each added character takes two bytes but one UTF-16 unit, so this value is longer than 259
    // bytes yet within 259 units. A limit counted in bytes would wrongly reject it.
    std::string twoByteChars = "/";
    while (os::wideCharCount(twoByteChars) < 200) twoByteChars += "\xC3\xA9";  // 401 bytes, 201 units
    // The loop stops at exactly 260 units, one more than fits; the peer must then use the default
    // folder, not a shortened path.
    std::string tooLong = "/";
    while (os::wideCharCount(tooLong) < 260) tooLong += "\xC3\xA9";
    EXPECT_EQ(os::wideCharCount("\xF0\x9F\x8E\xB5"), 2u);  // outside the basic plane: a surrogate pair
    const struct {
        std::string value, expected;
    } cases[] = {
        {twoByteChars, twoByteChars},
        {tooLong, root + "/ProgramData"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathsOf(sys, "env OSTREL_SYSTEM_ROOT='" + root + "' ProgramData='" + c.value + "'"),
                  root + "\n" + c.expected + "\n" + bin + "\n");
    }
}

// Exactly one slash ends up between the parts, whether both sides bring one or neither does; an
// empty first part adds none, so the name stays relative.
TEST(PlatformPaths, JoinPath) {
    EXPECT_EQ(os::joinPath("/a", "b"), "/a/b");
    EXPECT_EQ(os::joinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(os::joinPath("", "b"), "b");
    EXPECT_EQ(os::joinPath("/", "b"), "/b");
}

}  // namespace
