// start-audio, stop-audio and the audio service's line in status, with the real audio host as the
// service of a new machine.
#include <gtest/gtest.h>

#include <string>

#include "tests/configurator/configurator_fixture.h"

using namespace ostrel::configurator_test;

namespace {

using Service = ConfiguratorTest;

// True while the process runs (a zombie has ended; its reaper may be slow to collect it).
bool processRuns(std::uint32_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string serviceLine(const std::string& statusOutput) {
    const std::string marker = "Audio Service (Audiosrv): ";
    const auto at = statusOutput.find(marker);
    if (at == std::string::npos) return "(no line)";
    return statusOutput.substr(at + marker.size(), statusOutput.find('\n', at) - at - marker.size());
}

TEST_F(Service, StatusShowsWhetherTheServiceRunsAndStopAndStartControlIt) {
    // The first administrator's command of a new machine starts the service.
    RunResult r = run("status");
    EXPECT_EQ(r.code, 0);
    const std::uint32_t pid = servicePid();
    ASSERT_NE(pid, 0u) << r.out << r.err;
    EXPECT_EQ(serviceLine(r.out), "RUNNING (pid " + std::to_string(pid) + ")");

    // Ordinary users may look but not stop it.
    r = run("stop-audio", kAsNobody);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[ERROR] Run stop-audio as Administrator.\n");
    EXPECT_EQ(servicePid(), pid);
    EXPECT_EQ(serviceLine(run("status", kAsNobody).out), "RUNNING (pid " + std::to_string(pid) + ")");

    r = run("stop-audio");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Audio service Audiosrv is stopped.\n");
    EXPECT_EQ(servicePid(), 0u);
    EXPECT_FALSE(processRuns(pid));  // the host's process is gone
    // A stopped service stays stopped: list and status do not bring it back; stopping again is fine.
    EXPECT_EQ(serviceLine(run("status").out), "STOPPED");
    EXPECT_EQ(run("list").code, 0);
    EXPECT_EQ(servicePid(), 0u);
    r = run("stop-audio");
    EXPECT_EQ(r.code, 0) << r.err;

    r = run("start-audio", kAsNobody);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[ERROR] Run start-audio as Administrator.\n");
    EXPECT_EQ(servicePid(), 0u);
    r = run("start-audio");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Audio service Audiosrv is running.\n");
    EXPECT_NE(servicePid(), 0u);
    EXPECT_EQ(run("start-audio").code, 0);  // already running
}

TEST_F(Service, AMachineWithoutTheServiceSaysSo) {
    EXPECT_EQ(serviceLine(run("status", kAsNobody).out), "NOT INSTALLED");
    const RunResult r = run("stop-audio");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[ERROR] Cannot open the audio service Audiosrv (err 1060).\n");
}

}  // namespace
