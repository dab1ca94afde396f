// The registry tool's commands called in process: answers to questions on a terminal, and messages
// that name the real cause of a failure.
#include "tests/system/registry/registry_fixture.h"
#include "tools/ostrel-reg/reg_tool.h"

#include <sstream>

namespace ostrel::registry_test {
namespace {

// Runs the registry tool's entry function inside the test process and checks its exit code, its
// texts and what it leaves in the registry or on disk. runTool replaces the console with string
// streams and returns the outcome as a ToolRun. Within a test the registry keeps its contents from
// one run to the next, so the order of the commands matters: each test first adds the value that
// its later commands work on.
struct ToolRun {
    int exitCode;
    std::string out, err;
};

// A string stream is no terminal, so the caller states through the flag whether the tool should
// believe it has one. With the default empty input, a read meets the end at once.
ToolRun runTool(const std::vector<std::string>& args, const std::string& input = "", bool terminal = false) {
    std::ostringstream out, err;
    std::istringstream in(input);
    const int code = regtool::runRegTool(args, {out, err, in, terminal});
    return {code, out.str(), err.str()};
}

TEST_F(RegistryTest, ToolInProcessAsksOnATerminalOnly) {
    ASSERT_EQ(runTool({"add", "HKLM\\SOFTWARE\\T", "/v", "N", "/d", "one"}).exitCode, 0);
    // Overwriting asks; "n" keeps the value, "yes" replaces it; without a terminal the answer is no.
    ToolRun r = runTool({"add", "HKLM\\SOFTWARE\\T", "/v", "N", "/d", "two"}, "n\n", true);
    EXPECT_EQ(r.exitCode, 1);
    // The question names the root in full although the command used the short form HKLM.
    EXPECT_NE(r.out.find("Value \"N\" exists in HKEY_LOCAL_MACHINE\\SOFTWARE\\T, overwrite (Yes/No)? "),
              std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cancelled"), std::string::npos);
    EXPECT_NE(runTool({"query", "HKLM\\SOFTWARE\\T", "/v", "N"}).out.find("REG_SZ    one"), std::string::npos);
    r = runTool({"add", "HKLM\\SOFTWARE\\T", "/v", "N", "/d", "two"}, "yes\n", true);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(runTool({"query", "HKLM\\SOFTWARE\\T", "/v", "N"}).out.find("REG_SZ    two"), std::string::npos);
    // With /f the deletion needs no answer, so it succeeds without a terminal.
    r = runTool({"delete", "HKLM\\SOFTWARE\\T", "/f"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
    EXPECT_EQ(runTool({"query", "HKLM\\SOFTWARE\\T"}).exitCode, 1);
}

TEST_F(RegistryTest, ToolMessagesNameTheRealCause) {
    ASSERT_EQ(runTool({"add", "HKLM\\SOFTWARE\\T", "/v", "N", "/d", "x"}).exitCode, 0);
    const std::string existing = (dir_ / "existing.reg").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool looks at the file.
    std::ofstream(existing) << "keep";
    const std::string folder = (dir_ / "folder").string();
    std::filesystem::create_directory(folder);
    // 300 characters exceed the 255 bytes that common Linux file systems allow for a name, so the
    // system itself refuses this file.
    const std::string longFile = (dir_ / std::string(300, 'f')).string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The registry names here are one character past their limits: 16384 against 16383 for a
    // value, 256 against 255 for a key. The last case puts the long key in the middle of the path.
    const Case cases[] = {
        // export takes /y, not /f
        {{"export", "HKLM\\SOFTWARE\\T", existing}, "use /y to proceed without asking"},
        {{"export", "HKLM\\SOFTWARE\\T", folder}, "cannot write " + folder + ": it is a folder"},
        {{"export", "HKLM\\SOFTWARE\\T", folder + "/missing/x.reg"}, "No such file or directory"},
        {{"export", "HKLM\\SOFTWARE\\T", longFile}, "File name too long"},
        {{"query", "HKLM\\SOFTWARE\\T", "/v", std::string(16384, 'v')}, "it is longer than 16383 characters"},
        {{"add", "HKLM\\SOFTWARE\\" + std::string(256, 'k'), "/f"}, "a key name is longer than 255 characters"},
        {{"query", "HKLM\\SOFTWARE\\" + std::string(256, 'k') + "\\x"}, "a key name is longer than 255 characters"},
    };
    for (const Case& c : cases) {
        const ToolRun r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "got: " << r.err.substr(0, 400);
        // "Success" is the system's text for error number 0, and "not found" would blame a missing
        // entry; either would hide the real cause.
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err.substr(0, 400);
        EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err.substr(0, 400);
    }
    // The refused exports must leave no trace: the old text is intact and no file was begun in the
    // folder.
    EXPECT_EQ(readFile(existing), "keep");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // The longest names the registry takes still work.
    EXPECT_EQ(runTool({"add", "HKLM\\SOFTWARE\\" + std::string(255, 'k'), "/v", std::string(16383, 'v'), "/f"}).exitCode, 0);
    // The same export failed above for want of an answer; /y gives it in advance.
    EXPECT_EQ(runTool({"export", "HKLM\\SOFTWARE\\T", existing, "/y"}).exitCode, 0);
    // FF FE is the byte order mark of little-endian UTF-16, now in place of the old text.
    EXPECT_EQ(readFile(existing).substr(0, 2), "\xFF\xFE");
}

}  // namespace
}  // namespace ostrel::registry_test
