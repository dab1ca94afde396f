// The block shared between processes: one writer process at full speed, two reader processes, and
// an unprivileged opener that may only read.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "shared_state/shared_state.h"
#include "stress_pattern.h"
#include "temp_system.h"

using namespace ostrel;
using ostrel::fixtures::readFile;
using ostrel::fixtures::TempSystem;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Passed as text on the peer's command line, where atof turns it into a double, so a fraction such
// as 1.5 works.
constexpr const char* kStressSeconds = "1.5";
#else
constexpr const char* kStressSeconds = "2";
#endif

// Splits the text at white space and each word at its first '=': "writes=1280 fileBacked=1" gives
// two entries. Words without '=' are skipped, a repeated key keeps its last value, and the value
// has to be a number for stoull.
std::map<std::string, std::uint64_t> parseCounts(const std::string& text) {
    std::map<std::string, std::uint64_t> out;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = std::stoull(item.substr(eq + 1));
    }
    return out;
}

// Starts the block with write 0 of both patterns, runs one writer and two readers at once, and
// checks what they report.
void runStress(TempSystem& sys, bool expectFileBacked) {
    SharedStateHandle owner;  // keeps a named block alive for the peers
    const SharedConfigRecord first = fixtures::patternRecord(0);
    // The peers open without create, so the block has to exist before they start. A failed ASSERT
    // leaves only this function, not the calling test.
    ASSERT_TRUE(openSharedState(owner, true, &first));
    ASSERT_EQ(owner.fileBacked, expectFileBacked);
    // A reader may get in before the writer's first write. Without this snapshot it would find
    // zeroed telemetry instead of a pattern it can check.
    writeTelemetry(owner, fixtures::patternSnapshot(0));

    const std::string peer = OSTREL_SHARED_STATE_PEER;
    const fs::path w = sys.dir / "writer.out", r1 = sys.dir / "reader1.out", r2 = sys.dir / "reader2.out";
    // The three peers run in the background at once, and $! keeps the process id of each for its
    // wait. The exit codes are joined as text, so the test passes only for "000"; a first reader
    // that ends with 1 gives "010".
    const std::string cmd = "'" + peer + "' writer " + kStressSeconds + " >'" + w.string() + "' & a=$!; '" + peer +
                            "' reader " + kStressSeconds + " >'" + r1.string() + "' & b=$!; '" + peer + "' reader " +
                            kStressSeconds + " >'" + r2.string() + "' & c=$!; wait $a; x=$?; wait $b; y=$?; " +
                            "wait $c; z=$?; test \"$x$y$z\" = 000";
    // The command line returns after all three waits, so the output files are complete when they
    // are read below.
    const int code = TempSystem::shell(cmd);
    const std::string wOut = readFile(w), r1Out = readFile(r1), r2Out = readFile(r2);
    std::cout << "writer: " << wOut << "reader 1: " << r1Out << "reader 2: " << r2Out;
    EXPECT_EQ(code, 0) << wOut << r1Out << r2Out;

    // The peer writes in batches of 64, so this is a multiple of 64. If the key is missing,
    // operator[] yields 0 and the check below fails.
    const auto writes = parseCounts(wOut)["writes"];
    EXPECT_GT(writes, 1000u);
    for (const std::string& out : {r1Out, r2Out}) {
        auto c = parseCounts(out);
        // A key missing from the output also reads as 0 and would pass these four checks. The
        // strict comparisons at the end of the loop catch that, because 0 > 0 fails.
        EXPECT_EQ(c["configTorn"], 0u) << out;
        EXPECT_EQ(c["telemetryTorn"], 0u) << out;
        EXPECT_EQ(c["configBackwards"], 0u) << out;
        EXPECT_EQ(c["telemetryBackwards"], 0u) << out;
        EXPECT_EQ(c["fileBacked"], expectFileBacked ? 1u : 0u) << out;
        // Refusals are normal, since the reader tries a record once and gives up if a write is
        // under way. Accepted copies must still outnumber them.
        EXPECT_GT(c["configReads"], c["configRefused"]) << out;
        EXPECT_GT(c["telemetryReads"], c["telemetryRefused"]) << out;
    }
    // The last write is what stays.
    SharedConfigRecord last;
    std::uint64_t n = 0;
    // One attempt is enough here because the writer process has ended.
    ASSERT_TRUE(readConfigRecord(owner, 1, last));
    EXPECT_TRUE(fixtures::checkRecord(last, n));
    EXPECT_EQ(n, writes);
    // The counter starts at 2 and moves by 2 with each record written, so 1280 writes end at 2562.
    // This holds because a single process writes records during the run.
    EXPECT_EQ(currentConfigSeq(owner), 2 + 2 * writes);
    closeSharedState(owner);
}

TEST(SharedStateAcrossProcesses, FileBackedStress) {
    TempSystem sys;
    runStress(sys, true);
}

TEST(SharedStateAcrossProcesses, NamedMappingStress) {
    TempSystem sys;
    // The data folder cannot be made: every process ends up on the named mapping.
    os::setEnvironmentVariable("ProgramData", (sys.dir / "missing" / "deeper").string());
    runStress(sys, false);
}

// The block is made with full rights and closed, then opened by a user who may read the file but
// not write it. The probe still tries to write telemetry and set the request flag, and neither may
// reach the file.
TEST(SharedStateAcrossProcesses, ReadOnlyOpenerWritesNoTelemetry) {
    if (!fixtures::runningAsRoot()) GTEST_SKIP() << "needs root to run the opener as another user";
    TempSystem sys;
    const SharedConfigRecord record = fixtures::patternRecord(5);
    SharedStateHandle studio;
    ASSERT_TRUE(openSharedState(studio, true, &record));
    closeSharedState(studio);
    fs::permissions(sys.sharedFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    const std::string before = readFile(sys.sharedFile());

    const fs::path out = sys.dir / "probe.out";
    // Clearing the supplementary groups leaves the probe with the rights of "others" alone. The
    // shell opens the output file before setpriv drops the user, so the probe needs no write
    // access to the folder.
    const int code = TempSystem::shell("setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                       std::string(OSTREL_SHARED_STATE_PEER) + "' probe >'" + out.string() + "'");
    EXPECT_EQ(code, 0);
    // A sequence of 2 is that of a block initialised once and not written since.
    EXPECT_EQ(readFile(out), "opened=1 fileBacked=1 readOnly=1 configRead=1 configSeq=2\n");
    EXPECT_EQ(readFile(sys.sharedFile()), before);  // no telemetry, no flag
}

TEST(SharedStateAcrossProcesses, UnreadableFileLeavesTheOpenerWithoutBlock) {
    if (!fixtures::runningAsRoot()) GTEST_SKIP() << "needs root to run the opener as another user";
    TempSystem sys;
    SharedStateHandle studio;
    ASSERT_TRUE(openSharedState(studio, true, nullptr));
    closeSharedState(studio);
    // With mode 0600 the other user cannot even read the file. The studio used the file, so there
    // is no named mapping to fall back on, and the probe reports opened=0 while still exiting with
    // 0.
    fs::permissions(sys.sharedFile(), fs::perms::owner_read | fs::perms::owner_write);
    const fs::path out = sys.dir / "probe.out";
    EXPECT_EQ(TempSystem::shell("setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                std::string(OSTREL_SHARED_STATE_PEER) + "' probe >'" + out.string() + "'"),
              0);
    EXPECT_EQ(readFile(out), "opened=0\n");
}

}  // namespace
