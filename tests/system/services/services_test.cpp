// Service control in a temporary system root: declaration and provisioning, start as a daemon, state,
// stop with SIGTERM and SIGKILL, pid files that must not make a stop hit another process, dependents.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "os/paths.h"
#include "system/registry/registry.h"
#include "system/services/services.h"
#include "tests/system/services/service_watchdog.h"
#include "tests/shared_state/temp_system.h"

using namespace ostrel::os;
using namespace ostrel::system;
using ostrel::fixtures::readFile;
using ostrel::fixtures::TempSystem;
using ostrel::fixtures::writeFile;
namespace fs = std::filesystem;

namespace {

// Starts real daemon processes through the service API and compares what it reports with what the
// processes do. A test declares services, opens handles with chosen rights, and then follows the
// state, the pid file and the ".started" file that the service program writes into the system
// root. Because the services outlive the test process, cleanup has two layers: TearDown stops them
// by name, and a watchdog child does so if the test process dies first. kAll joins the rights used
// here, so a refusal met with it comes from the state of the service and not from the handle.
constexpr std::uint32_t kAll = kServiceQueryStatus | kServiceEnumerateDependents | kServiceStart | kServiceStop;

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves out the test body, but TearDown still runs, so TearDown must work without
        // a watchdog.
        if (geteuid() != 0) GTEST_SKIP() << "needs root (an administrator of a fresh system root)";
        // This forks, and by now sys exists as a member. A service with a new name has to be added
        // both to this list and to the one in TearDown, or it can be left running.
        watchdog = std::make_unique<ostrel::fixtures::ServiceWatchdog>(
            std::vector<std::string>{"Top", "Middle", "Base", "Stubborn", kAudioServiceName});
    }
    // The names run from dependents to dependencies, because a service with running dependents
    // refuses to stop. Results are ignored: in most tests some of these services are undeclared or
    // already stopped.
    void TearDown() override {
        // Nothing started here outlives its test: stop whatever still runs, by its recorded pid.
        for (const char* name : {"Top", "Middle", "Base", "Stubborn", kAudioServiceName}) {
            ServiceHandle h;
            if (openService(name, kAll, h) == kServiceOk) stopService(h);
        }
    }
    // Builds a command line with the program path in quotes, so that blanks in it do not split it.
    // The tag is the first argument and names the ".started" file; extra, such as "ignore-term",
    // becomes the second.
    static std::string image(const std::string& tag, const std::string& extra = "") {
        return std::string("\"") + OSTREL_SERVICE_FIXTURE + "\" " + tag + (extra.empty() ? "" : " " + extra);
    }
    // Opens a handle of its own with the query right alone, so it works whatever rights the test's
    // handle has. A failure is recorded but does not end the test.
    std::uint32_t state(const char* name) {
        ServiceHandle h;
        ServiceStatus status;
        EXPECT_EQ(openService(name, kServiceQueryStatus, h), kServiceOk);
        EXPECT_EQ(queryServiceStatus(h, status), kServiceOk);
        return status.state;
    }
    // Members are destroyed in reverse order, so the pipe closes, and the child begins its stops,
    // after sys has been destroyed. Swapping the two would let the child work while sys is still
    // being torn down.
    std::unique_ptr<ostrel::fixtures::ServiceWatchdog> watchdog;  // outlives sys
    TempSystem sys;
};

// Signal 0 delivers nothing and just checks that the process exists. A child that has ended but
// was not waited for still counts as alive.
bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(Services, AudioServiceIsProvisionedBesideThePrograms) {
    ServiceHandle h;
    EXPECT_EQ(openService("Audiosrv", kServiceQueryStatus, h), kServiceErrorDoesNotExist);
    ASSERT_TRUE(provisionAudioService());
    ASSERT_EQ(openService("audiosrv", kServiceQueryStatus, h), kServiceOk);
    // Opened in lower case, the handle carries the declared spelling.
    EXPECT_EQ(h.name, "Audiosrv");
    RegKey key;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, std::string(kServicesKey) + "\\Audiosrv", kRegRead, key), kErrorSuccess);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(regGetValue(key, "ImagePath", type, data), kErrorSuccess);
    EXPECT_EQ(regSzFromData(data), joinPath(exeDirectory(), "audiodg"));
    // Any other name stays unknown.
    EXPECT_EQ(openService("NoSuchService", kServiceQueryStatus, h), kServiceErrorDoesNotExist);
    // The name selects a key below the services key, so a name with path parts must not reach a
    // service by a detour.
    EXPECT_EQ(openService("..\\Audiosrv", kServiceQueryStatus, h), kServiceErrorDoesNotExist);
}

TEST_F(Services, StartRunsTheImageAsADaemonAndStopEndsIt) {
    ASSERT_EQ(declareService("Base", image("base"), {}), kServiceOk);
    ServiceHandle h;
    ASSERT_EQ(openService("Base", kAll, h), kServiceOk);
    EXPECT_EQ(state("Base"), kServiceStopped);
    EXPECT_EQ(stopService(h), kServiceErrorNotActive);
    ASSERT_EQ(startService(h), kServiceOk);
    ServiceStatus status;
    ASSERT_EQ(queryServiceStatus(h, status), kServiceOk);
    EXPECT_EQ(status.state, kServiceRunning);
    const auto pid = static_cast<pid_t>(status.processId);
    // For kill, a pid of 0 or below addresses whole groups of processes, so such a value must not
    // reach the checks below.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(startService(h), kServiceErrorAlreadyRunning);
    // A daemon in a session of its own, with the machine's root in its environment.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    // The start can return before the program has written its file, so this waits up to 200 times
    // 5 ms, one second.
    for (int i = 0; i < 200 && !fs::exists(sys.root / "base.started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The service writes its own pid, so equality shows that the reported process is the service
    // itself and not a helper that launched it.
    EXPECT_EQ(readFile(sys.root / "base.started"), std::to_string(pid) + "\n");
    // Compares the pid together with the blank after it: for 4321 the first five characters must
    // be "4321 ". Without the blank, 43215 would match too.
    EXPECT_EQ(readFile(servicePidFilePath("Base")).substr(0, std::to_string(pid).size() + 1), std::to_string(pid) + " ");
    ASSERT_EQ(stopService(h), kServiceOk);
    // The pid may still be visible for a moment, or already belong to another process, so its
    // existence counts as a failure only when the service is not reported as stopped.
    EXPECT_FALSE(processAlive(pid) && state("Base") != kServiceStopped);
    EXPECT_EQ(state("Base"), kServiceStopped);
    EXPECT_FALSE(fs::exists(servicePidFilePath("Base")));
}

TEST_F(Services, StopKillsAServiceThatIgnoresTheRequest) {
    ASSERT_EQ(declareService("Stubborn", image("stubborn", "ignore-term"), {}), kServiceOk);
    ServiceHandle h;
    ASSERT_EQ(openService("Stubborn", kAll, h), kServiceOk);
    ASSERT_EQ(startService(h), kServiceOk);
    // The program ignores SIGTERM before it writes this file. A stop sent earlier could end it at
    // once, and the check of the waiting time below would fail.
    for (int i = 0; i < 200 && !fs::exists(sys.root / "stubborn.started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stopService(h), kServiceOk);
    // The lower bound shows that the stop first gave the service time to end by itself and did not
    // kill it straight away.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(state("Stubborn"), kServiceStopped);
}

TEST_F(Services, AStalePidFileNeverStopsAnotherProcess) {
    ASSERT_EQ(declareService("Base", image("base"), {}), kServiceOk);
    // An unrelated process holds the pid the file names; another with a forged start time.
    const pid_t other = ::fork();
    // The child must stay in this loop; returning would run the rest of the tests a second time.
    if (other == 0) {
        for (;;) pause();
    }
    ASSERT_GT(other, 0);
    // No service has been started in this test, so the directory may not exist yet.
    fs::create_directories(fs::path(servicePidFilePath("Base")).parent_path());
    // Live processes with a wrong start time (the child, the test itself and pid 1), then text
    // that is no pid at all. If the pid alone decided, the second entry would make the test stop
    // itself.
    for (const std::string& content : {std::to_string(other) + " 0\n", std::to_string(::getpid()) + " 1\n",
                                       std::string("1 0\n"), std::string("garbage")}) {
        SCOPED_TRACE(content);
        writeFile(servicePidFilePath("Base"), content);
        EXPECT_EQ(state("Base"), kServiceStopped);
        ServiceHandle h;
        ASSERT_EQ(openService("Base", kAll, h), kServiceOk);
        EXPECT_EQ(stopService(h), kServiceErrorNotActive);
        EXPECT_TRUE(processAlive(other));
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(Services, MissingImageFailsTheStart) {
    // Declaring does not check that the program exists; the start is what finds out.
    ASSERT_EQ(declareService("Base", (sys.dir / "nothing-here").string(), {}), kServiceOk);
    ServiceHandle h;
    ASSERT_EQ(openService("Base", kAll, h), kServiceOk);
    EXPECT_EQ(startService(h), kServiceErrorFileNotFound);
    EXPECT_EQ(state("Base"), kServiceStopped);
}

TEST_F(Services, DependentsStartAfterTheirDependenciesAndBlockTheirStop) {
    ASSERT_EQ(declareService("Base", image("base"), {}), kServiceOk);
    // The dependency is spelled "base" and still means "Base", as the start of "Top" shows below.
    ASSERT_EQ(declareService("Middle", image("middle"), {"base"}), kServiceOk);
    ASSERT_EQ(declareService("Top", image("top"), {"Middle"}), kServiceOk);
    ServiceHandle base, top;
    ASSERT_EQ(openService("Base", kAll, base), kServiceOk);
    ASSERT_EQ(openService("Top", kAll, top), kServiceOk);
    // Nothing active depends on it yet: success with nothing to report.
    std::vector<DependentService> list;
    // Preset so that the 0 below must come from the call.
    std::uint32_t needed = 99;
    EXPECT_EQ(enumerateDependentServices(base, 0, list, needed), kServiceOk);
    EXPECT_EQ(needed, 0u);
    // Starting the top starts what it needs first.
    ASSERT_EQ(startService(top), kServiceOk);
    // "Top" names just "Middle", so a running "Base" shows that the chain is followed through all
    // its levels.
    EXPECT_EQ(state("Base"), kServiceRunning);
    EXPECT_EQ(state("Middle"), kServiceRunning);
    ASSERT_EQ(enumerateDependentServices(base, 0, list, needed), kServiceErrorMoreData);
    // The size covers indirect dependents as well: "Top" depends on "Base" only through "Middle".
    EXPECT_EQ(needed, dependentEntryBytes("Top") + dependentEntryBytes("Middle"));
    EXPECT_TRUE(list.empty());
    // One byte less than needed is refused. needed is also the output, so the call has to report
    // the full size again for the next line to succeed.
    EXPECT_EQ(enumerateDependentServices(base, needed - 1, list, needed), kServiceErrorMoreData);
    ASSERT_EQ(enumerateDependentServices(base, needed, list, needed), kServiceOk);
    ASSERT_EQ(list.size(), 2u);  // in an order in which they can be stopped
    EXPECT_EQ(list[0].name, "Top");
    EXPECT_EQ(list[1].name, "Middle");
    EXPECT_EQ(list[0].status.state, kServiceRunning);
    EXPECT_EQ(stopService(base), kServiceErrorDependentsRunning);
    // The refused stop left the service running.
    EXPECT_EQ(state("Base"), kServiceRunning);
    EXPECT_EQ(stopService(top), kServiceOk);
    ServiceHandle middle;
    ASSERT_EQ(openService("middle", kAll, middle), kServiceOk);
    // "Middle" can stop now that "Top" is down, and "Base" after it.
    EXPECT_EQ(stopService(middle), kServiceOk);
    EXPECT_EQ(stopService(base), kServiceOk);
}

// A process that stopped services to restart them and was killed before it started them again
// leaves its marker; the next administrator's call starts them again, and only then.
TEST_F(Services, ARestartLeftUnfinishedIsResumed) {
    ASSERT_EQ(declareService("Base", image("base"), {}), kServiceOk);
    ASSERT_EQ(declareService("Middle", image("middle"), {"Base"}), kServiceOk);
    ServiceHandle base, middle;
    ASSERT_EQ(openService("Base", kAll, base), kServiceOk);
    ASSERT_EQ(openService("Middle", kAll, middle), kServiceOk);
    // This one call also starts "Base", on which "Middle" depends.
    ASSERT_EQ(startService(middle), kServiceOk);
    ASSERT_EQ(state("Base"), kServiceRunning);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t restarter = ::fork();
    if (restarter == 0) {
        RestartMarker marker;
        // The marker exists before the first stop, and "Middle" is recorded in it before "Base"
        // goes down. The chain ends at the first failure, and the byte sent below tells the parent
        // whether all four steps worked.
        bool ok = marker.begin("Base") == kServiceOk && stopService(middle) == kServiceOk &&
                  marker.add({"Middle"}) == kServiceOk && stopService(base) == kServiceOk;
        const char byte = ok ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // Waiting here keeps marker in scope, so this process remains the live restarter. The
        // SIGKILL later runs no destructor, which leaves the marker as a crash would.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has done its stops. The parent closed its own write end before this,
    // so a child that died early gives end of file instead of a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, 1);
    // Only administrators may open it: another user's lock on it would pass for a live restarter.
    EXPECT_EQ(fs::status(RestartMarker::path("Base")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // While the restarter lives the restart is its own.
    EXPECT_FALSE(resumeInterruptedRestart("Base"));
    // The refused resume changed nothing.
    EXPECT_EQ(state("Base"), kServiceStopped);
    ::kill(restarter, SIGKILL);
    ::waitpid(restarter, nullptr, 0);
    EXPECT_TRUE(resumeInterruptedRestart("Base"));
    EXPECT_EQ(state("Base"), kServiceRunning);
    // "Base" does not depend on "Middle", so "Middle" runs again because the marker lists it.
    EXPECT_EQ(state("Middle"), kServiceRunning);
    EXPECT_FALSE(fs::exists(RestartMarker::path("Base")));
    // The first resume used up the marker, so there is nothing left to do.
    EXPECT_FALSE(resumeInterruptedRestart("Base"));
    // A finished restart leaves nothing behind.
    {
        RestartMarker marker;
        // Begins and finishes without stopping anything; finish alone has to remove the file.
        ASSERT_EQ(marker.begin("Base"), kServiceOk);
        marker.finish();
    }
    EXPECT_FALSE(fs::exists(RestartMarker::path("Base")));
}

TEST_F(Services, RightsAreCheckedPerHandle) {
    ASSERT_EQ(declareService("Base", image("base"), {}), kServiceOk);
    ServiceHandle h;
    ASSERT_EQ(openService("Base", kServiceQueryStatus, h), kServiceOk);
    EXPECT_EQ(startService(h), kServiceErrorAccessDenied);
    // The service is not running, so access denied instead of "not active" shows that the right is
    // checked before the state.
    EXPECT_EQ(stopService(h), kServiceErrorAccessDenied);
    std::vector<DependentService> list;
    std::uint32_t needed = 0;
    // With the right to enumerate, the same call would succeed with nothing to report, as no
    // service depends on "Base" here.
    EXPECT_EQ(enumerateDependentServices(h, 0, list, needed), kServiceErrorAccessDenied);
    ServiceHandle closed;
    ServiceStatus status;
    EXPECT_EQ(queryServiceStatus(closed, status), kServiceErrorInvalidHandle);
}

}  // namespace
