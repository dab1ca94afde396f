// attach and detach end to end: the real audio host as the audio service, the real processing object
// (and a fixture library that refuses to lock), backups kept and restored exactly, rollback after a
// failed probe, detach of every endpoint, and failures that must change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "configurator/fx_backup.h"
#include "system/audio/audio_devices.h"
#include "tests/configurator/configurator_fixture.h"

using namespace ostrel::configurator_test;

namespace {

constexpr const char* kClsid = "{25020B2B-F44B-47E0-B892-416DEBF84CF5}";

// The exact output of a successful attach. It is also the start of the output when the probe fails
// later, because the probe runs only after the endpoint has been changed.
std::string attachedLines(const std::string& id, const std::string& dll, const std::string& backup) {
    return "[OK] Attached Ostrel PRO APO to endpoint " + id + "\n     DLL: " + dll + "\n     Backup preserved at: " +
           backup + "\n";
}

// The registry tool's export with the value lines of each key sorted: a key's values are a set.
std::string normalized(const std::string& exported) {
    // Two exports can then be compared as text even if a restore wrote the values in another
    // order. Keys keep their order; only the lines within one key are sorted.
    std::istringstream in(exported);
    std::string line, out;
    std::vector<std::string> block;
    auto flush = [&] {
        std::sort(block.begin(), block.end());
        for (const std::string& l : block) out += l + "\n";
        block.clear();
    };
    while (std::getline(in, line)) {
        std::string more;  // long values continue on lines after a trailing backslash
        while (!line.empty() && line.back() == '\\' && std::getline(in, more)) line = line.substr(0, line.size() - 1) + more;
        // An empty line or a key header ends the block, so values never move from one key to
        // another.
        if (line.empty() || line.front() == '[') {
            flush();
            out += line + "\n";
        } else {
            block.push_back(line);
        }
    }
    // The last key has no header after it, so its values are still waiting in the block.
    flush();
    return out;
}

// A user who keeps planting forged proof: a child as nobody that, until it is stopped, appends a
// successful lock in the name of the running engine's process (read from the service's pid file)
// to the trace log, creating the log writable by everyone whenever it is missing.
class Planter {
public:
    Planter(const fs::path& log, const fs::path& pidFile) {
        const std::string logPath = log.string(), pidPath = pidFile.string();
        pid_ = ::fork();
        if (pid_ != 0) return;
        // Only async-signal-safe calls from here on.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        ::umask(0);
        const char head[] = "[pid=", tail[] = " exe=audiodg] LockForProcess_OK hr=0x00000000 ch=2 sr=48000\r\n";
        for (;;) {
            char line[160];
            std::size_t n = 0;
            for (const char* c = head; *c != '\0'; ++c) line[n++] = *c;
            const int pid = ::open(pidPath.c_str(), O_RDONLY | O_CLOEXEC);
            char digits[24] = {};
            const ssize_t got = pid >= 0 ? ::read(pid, digits, sizeof digits - 1) : 0;
            if (pid >= 0) ::close(pid);
            for (ssize_t i = 0; i < got && digits[i] >= '0' && digits[i] <= '9'; ++i) line[n++] = digits[i];
            for (const char* c = tail; *c != '\0'; ++c) line[n++] = *c;
            const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                const ssize_t ignored = ::write(fd, line, n);
                (void)ignored;
                ::close(fd);
            }
            ::usleep(300);
        }
    }
    ~Planter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Planter(const Planter&) = delete;
    Planter& operator=(const Planter&) = delete;

private:
    pid_t pid_ = -1;
};

class Attach : public ConfiguratorTest {
protected:
    // The audio host's endpoints, started on first use of the machine.
    std::vector<std::string> hostEndpoints() {
        EXPECT_EQ(run("list").code, 0);
        std::vector<std::string> ids;
        EXPECT_TRUE(ostrel::system::succeeded(ostrel::system::enumerateActiveRenderEndpoints(ids)));
        for (std::string& id : ids) id = std::string(ostrel::system::endpointKeyName(id));
        return ids;
    }
    std::string defaultEndpoint() {
        std::string device;
        EXPECT_TRUE(ostrel::system::succeeded(ostrel::system::getDefaultRenderEndpoint(device)));
        return std::string(ostrel::system::endpointKeyName(device));
    }
    // Plays a short silent stream on the endpoint and reports whether a processing object locked for it.
    bool streamLocksAnObject(const std::string& id) {
        fs::remove(traceLog());
        ostrel::system::AudioClient client;
        ostrel::system::WAVEFORMATEX* format = nullptr;
        EXPECT_TRUE(ostrel::system::succeeded(client.activate(ostrel::system::renderDeviceId(id))));
        EXPECT_TRUE(ostrel::system::succeeded(client.getMixFormat(&format)));
        EXPECT_TRUE(ostrel::system::succeeded(client.initialize(ostrel::system::AudioShareMode::Shared, 0, 200000, 0, format, nullptr)));
        client.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.stop();
        ostrel::system::CoTaskMemFree(format);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return readFile(traceLog()).find("LockForProcess_OK") != std::string::npos;
    }
};

TEST_F(Attach, DefaultWithRestartProvesTheLiveGraphAndDetachAllTakesItOut) {
    const RunResult r = run("attach --default --restart-audio");
    const std::string id = defaultEndpoint();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so the order of the steps is fixed too: attach, service start,
    // probe, verdict.
    EXPECT_EQ(r.out, attachedLines(id, (sys.productFolder() / "OstrelProApo.so").string(), backupFile(id).string()) +
                         "Starting Windows Audio service (Audiosrv)...\n"
                         "[OK] Audiosrv restarted. Probing live audio graph & APO load...\n"
                         "[OK] Live audio graph verified: audiodg.exe initialized & locked OstrelProApo.dll.\n");
    // The trace holds the lines of the running audio host and nothing older.
    const std::string trace = readFile(traceLog());
    // The prefix holds the id of the process running now, so a line left by the host from before
    // the restart would not match.
    const std::string host = "[pid=" + std::to_string(servicePid()) + " exe=audiodg] ";
    EXPECT_NE(trace.find(host + "LockForProcess_OK hr=0x00000000 ch=2 sr=48000\r\n"), std::string::npos) << trace;
    // The configurator must leave no lines of its own in the log that it judges.
    EXPECT_EQ(trace.find("exe=OstrelProConfigurator"), std::string::npos) << trace;
    EXPECT_NE(run("list").out.find(id + " | Capture Output"), std::string::npos);

    // Taken before the detach, so that the restart can be told from a service that was never
    // stopped.
    const std::uint32_t before = servicePid();
    const RunResult d = run("detach --all --restart-audio");
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(d.out, "[OK] Restored original FxProperties for endpoint " + id + "\n");
    EXPECT_EQ(d.err, "");
    EXPECT_NE(servicePid(), 0u);
    EXPECT_NE(servicePid(), before);
    EXPECT_EQ(run("list").out.find("[OSTREL ATTACHED]"), std::string::npos);
    // The list shows only what is registered. Playing a stream proves that the audio graph no
    // longer loads the object.
    EXPECT_FALSE(streamLocksAnObject(id));
}

TEST_F(Attach, AFailedProbeRollsBackUnlessToldNotTo) {
    const std::vector<std::string> ids = hostEndpoints();
    ASSERT_FALSE(ids.empty());
    const std::string id = ids.front();
    const std::string deployed = (sys.productFolder() / "OstrelProApo.so").string();
    // Both audio calls report success here, and yet the verdict is a failure: the trace shows that
    // the library was entered but never locked. A probe that trusted only the call results would
    // accept this library.
    const std::string verdict =
        "[ERROR] Audio graph probe FAILED after attach:\n"
        "        IAudioClient::Initialize HR = 0x0, IAudioEndpointVolume HR = 0x0\n"
        "        audiodg.exe entered DLL: YES, LockForProcess_OK: NO\n"
        "        Windows audiodg.exe entered the DLL, but aborted before LockForProcess\n"
        "        (on Windows 10/11, unsigned APOs are often rejected right after COM activation\n"
        "        by Audio Engine code-integrity policy unless WHQL-signed).\n";
    const std::string head = attachedLines(id, deployed, backupFile(id).string()) +
                             "Starting Windows Audio service (Audiosrv)...\n"
                             "[OK] Audiosrv restarted. Probing live audio graph & APO load...\n"
                             "--- apo_trace.log ---\n";

    // First run, with the default behaviour: the failed probe must put the original settings back
    // and still return 1.
    RunResult r = run("attach " + id + " --restart-audio --dll '" + OSTREL_REFUSING_APO + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, verdict +
                         "[AUTO-ROLLBACK] Restoring original endpoint FxProperties so Windows volume stays unlocked...\n");
    // The trace in the middle holds process ids and cannot be compared exactly, so only the fixed
    // head and tail around it are.
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_NE(r.out.find("exe=audiodg] LockForProcess_REFUSED"), std::string::npos);
    const std::string tail = "--- end trace ---\n[OK] Restored original FxProperties for endpoint " + id + "\n";
    // The sizes are unsigned. If the output were shorter than the tail, the subtraction below
    // would wrap and substr would throw instead of giving a readable failure.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(run("list").out.find("[OSTREL ATTACHED]"), std::string::npos);
    EXPECT_NE(servicePid(), 0u);

    // Options in either order; without the rollback the endpoint stays attached.
    r = run("attach " + id + " --no-auto-rollback --restart-audio --dll '" + OSTREL_REFUSING_APO + "'");
    EXPECT_EQ(r.code, 1);
    // The same verdict as before but without the rollback line, so the option changes only what
    // follows the failure and not the judgement.
    EXPECT_EQ(r.err, verdict);
    const std::string list = run("list").out;
    // Cuts out this endpoint's line, from its id up to the next line break, so that marks on
    // another endpoint's line cannot satisfy the check.
    const std::string line = list.substr(list.find(id), list.find('\n', list.find(id)) - list.find(id));
    EXPECT_NE(line.find("[OSTREL ATTACHED] [BACKUP]"), std::string::npos) << list;
}

TEST_F(Attach, ForgedProofOfAnotherUserProvesNothing) {
    const std::vector<std::string> ids = hostEndpoints();
    ASSERT_FALSE(ids.empty());
    ASSERT_EQ(run("init-ipc").code, 0);
    RunResult r;
    {
        Planter planter(traceLog(), ostrel::system::servicePidFilePath(ostrel::system::kAudioServiceName));
        r = run("attach " + ids.front() + " --restart-audio --dll '" + OSTREL_REFUSING_APO + "'");
    }
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out.find("[OK] Live audio graph verified"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("audiodg.exe entered DLL: YES, LockForProcess_OK: NO\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[AUTO-ROLLBACK] "), std::string::npos);
    EXPECT_EQ(run("list").out.find("[OSTREL ATTACHED]"), std::string::npos);
    // The log the engine wrote is an administrator's that nobody else can write.
    struct stat st {};
    ASSERT_EQ(::lstat(traceLog().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(readFile(traceLog()).find("LockForProcess_OK"), std::string::npos);
}

TEST_F(Attach, AFolderPlantedAtTheTraceLogIsMovedAside) {
    ASSERT_EQ(run("init-ipc").code, 0);
    ASSERT_EQ(TempSystem::shell(std::string(kAsNobody) + "sh -c \"mkdir '" + traceLog().string() + "' && touch '" +
                                (traceLog() / "inside").string() + "'\""),
              0);
    const RunResult r = run("attach --default --restart-audio");
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path aside = traceLog().string() + ".untrusted-1";
    EXPECT_EQ(r.err, "[WARN] " + traceLog().string() + " was not created by an administrator; moved it aside to " +
                         aside.string() + "\n");
    EXPECT_NE(r.out.find("[OK] Live audio graph verified"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(aside / "inside"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(traceLog())));
}

TEST_F(Attach, AnOldTraceThatCannotBeDeletedProvesNothing) {
    const std::vector<std::string> ids = hostEndpoints();
    ASSERT_FALSE(ids.empty());
    // A log that only grows: its old lines would otherwise pass for the new engine's.
    fs::create_directories(sys.productFolder());
    writeFile(traceLog(), "[pid=1 exe=audiodg] LockForProcess_OK hr=0x00000000 ch=2 sr=48000\r\n");
    ASSERT_EQ(TempSystem::shell("chattr +a '" + traceLog().string() + "'"), 0);
    const RunResult r = run("attach " + ids.front() + " --restart-audio --dll '" + OSTREL_REFUSING_APO + "'");
    TempSystem::shell("chattr -a '" + traceLog().string() + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[ERROR] Cannot replace the old trace log ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[AUTO-ROLLBACK] "), std::string::npos);
    EXPECT_EQ(r.out.find("[OK] Live audio graph verified"), std::string::npos);
}

TEST_F(Attach, DetachAllRestoresEveryEndpointAndRestartsOnlyWhenAskedAndAllWent) {
    const std::vector<std::string> ids = hostEndpoints();
    // The messages below name both endpoints by index, and their order in the output is the order
    // of the enumeration.
    ASSERT_EQ(ids.size(), 2u);
    for (const std::string& id : ids) ASSERT_EQ(run("attach " + id).code, 0);
    const std::uint32_t pid = servicePid();
    RunResult r = run("detach --all");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[OK] Restored original FxProperties for endpoint " + ids[0] +
                         "\n[OK] Restored original FxProperties for endpoint " + ids[1] + "\n");
    // Without the option the service keeps its process, although both endpoints were changed.
    EXPECT_EQ(servicePid(), pid);
    // One endpoint whose backup went bad: the other is still restored, nothing is restarted.
    writeFile(backupFile(ids[0]), "OSTB");
    r = run("detach --all --restart-audio");
    EXPECT_EQ(r.code, 1);
    // The second endpoint was already restored by the first detach. Its backup is still there, so
    // it is restored and reported once more.
    EXPECT_EQ(r.out, "[OK] Restored original FxProperties for endpoint " + ids[1] + "\n");
    EXPECT_EQ(r.err, "[ERROR] Backup file not found or invalid for endpoint: " + ids[0] + "\n");
    // One failed endpoint is enough to hold back the restart, even though it was asked for.
    EXPECT_EQ(servicePid(), pid);
    // With the bad file removed, this endpoint has no backup at all. For --all that is no failure,
    // unlike a detach that names such an endpoint, so the run succeeds and the restart takes
    // place.
    fs::remove(backupFile(ids[0]));
    r = run("detach --all --restart-audio");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(servicePid(), pid);
    EXPECT_NE(servicePid(), 0u);
}

TEST_F(Attach, AFailureAfterTheStopBringsTheServiceBack) {
    const std::vector<std::string> ids = hostEndpoints();
    ASSERT_FALSE(ids.empty());
    const std::uint32_t pid = servicePid();
    ASSERT_NE(pid, 0u);
    // The library path does not exist, so the attach fails at loading, when the service has
    // already been stopped for the restart.
    const RunResult r = run("attach " + ids.front() + " --restart-audio --dll '" + (sys.dir / "missing.so").string() + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[ERROR] Cannot load APO DLL: "), std::string::npos);
    EXPECT_NE(servicePid(), 0u);
    // A new process id shows that the service really was stopped and started again. If the error
    // came before the stop, the id would be unchanged and the test would not cover the recovery.
    EXPECT_NE(servicePid(), pid);
}

// Interrupted while the audio service is down for the restart: an interrupt, a terminate or a
// hang-up lets the attach finish the restart and undo the unproven attach before it ends; after a
// kill, the next command starts the service again.
class InterruptedAttach : public Attach, public ::testing::WithParamInterface<int> {
protected:
    // Starts the configurator with its output in files; returns its pid.
    pid_t spawn(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {OSTREL_CONFIGURATOR};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        const std::string out = (sys.dir / "stdout").string(), err = (sys.dir / "stderr").string();
        const pid_t child = ::fork();
        if (child == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        return child;
    }
};

TEST_P(InterruptedAttach, TheAudioServiceComesBackAndTheEndpointAsItWas) {
    const int signal = GetParam();
    const std::vector<std::string> ids = hostEndpoints();
    ASSERT_FALSE(ids.empty());
    const std::string id = ids.front();
    const std::string before = exportFx(id);
    for (const int delayMs : {50, 150, 250}) {
        SCOPED_TRACE(std::to_string(delayMs) + " ms");
        ASSERT_NE(servicePid(), 0u);
        const pid_t configurator = spawn({"attach", id, "--restart-audio", "--dll", OSTREL_REFUSING_APO});
        ASSERT_GT(configurator, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_EQ(::kill(configurator, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(configurator, &status, 0), configurator);
        const std::string err = readFile(sys.dir / "stderr");
        if (signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(run("list").code, 0);  // the next command finishes the restart
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 1) << err;
            EXPECT_NE(err.find("[ERROR] Interrupted by signal " + std::to_string(signal) + "; "), std::string::npos)
                << err;
            EXPECT_EQ(normalized(exportFx(id)), normalized(before)) << err;
        }
        EXPECT_NE(servicePid(), 0u) << err;
        EXPECT_FALSE(fs::exists(ostrel::system::RestartMarker::path(ostrel::system::kAudioServiceName)));
    }
}

// A detach interrupted during its restart of the audio service finishes it.
TEST_F(InterruptedAttach, AnInterruptedDetachFinishesItsRestart) {
    const std::vector<std::string> ids = hostEndpoints();
    ASSERT_FALSE(ids.empty());
    const std::string id = ids.front();
    for (const int delayMs : {60, 160}) {
        SCOPED_TRACE(std::to_string(delayMs) + " ms");
        ASSERT_EQ(run("attach " + id).code, 0);
        ASSERT_NE(servicePid(), 0u);
        const pid_t configurator = spawn({"detach", id, "--restart-audio"});
        ASSERT_GT(configurator, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_EQ(::kill(configurator, SIGINT), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(configurator, &status, 0), configurator);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(sys.dir / "stderr");
        EXPECT_NE(servicePid(), 0u);
        EXPECT_EQ(run("list").out.find("[OSTREL ATTACHED]"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedAttach, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGINT    ? "Interrupt"
                                                : param.param == SIGTERM ? "Terminate"
                                                : param.param == SIGHUP  ? "HangUp"
                                                                        : "Kill");
                         });

// Endpoints prepared in the registry, with an audio service that is declared but never runs.
class AttachPrepared : public ConfiguratorTest {
protected:
    static constexpr const char* kId = "{5ab00000-0000-0000-0000-00000000000a}";
    void SetUp() override {
        ConfiguratorTest::SetUp();
        if (IsSkipped()) return;
        declareIdleAudioService();
        addEndpoint(kId, 1, {sz("{a45c254e-df1c-4efd-8020-67d146a850e0},2", "Speakers")},
                    {sz("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7", "{11112222-3333-4444-5555-666677778888}"),
                     sz("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},4", "Vendor Effects"),
                     {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},13", ostrel::system::kRegMultiSz,
                      ostrel::system::regMultiSzData({"{aaaa0000-0000-0000-0000-000000000000}"})},
                     {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", ostrel::system::kRegDword, ostrel::system::regDwordData(1)},
                     {"{b725f130-47ef-101a-a5f1-02608c9eebac},10", ostrel::system::kRegSz, ostrel::system::regSzData("Vendor")},
                     {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},0", ostrel::system::kRegSz, ostrel::system::regSzData("{x}")},
                     {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5", ostrel::system::kRegBinary, {1, 2, 3}},
                     {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6", ostrel::system::kRegExpandSz, ostrel::system::regSzData("%x%")},
                     {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14", ostrel::system::kRegMultiSz, ostrel::system::regMultiSzData({})},
                     {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},15", ostrel::system::kRegMultiSz,
                      ostrel::system::regMultiSzData({"{bbbb0000-0000-0000-0000-000000000000}"})},
                     {"{d3993a3f-99c2-4402-b5ec-a92a0367664b},7", ostrel::system::kRegMultiSz, ostrel::system::regMultiSzData({"{m}"})},
                     {"{d3993a3f-99c2-4402-b5ec-a92a0367664b},5", ostrel::system::kRegNone, {}},
                     {"Vendor Private", ostrel::system::kRegQword, ostrel::system::regQwordData(42)}});
    }
    // While it lives the registry's write-ahead log is immutable: no change can commit, not even
    // root's, and reads go on.
    struct FrozenRegistry {
        explicit FrozenRegistry(const fs::path& root) : path((root / "registry.sqlite3-wal").string()) {
            EXPECT_EQ(TempSystem::shell("chattr +i '" + path + "'"), 0);
        }
        ~FrozenRegistry() { TempSystem::shell("chattr -i '" + path + "'"); }
        std::string path;
    };
};

TEST_F(AttachPrepared, AttachTwiceKeepsTheFirstBackupAndDetachRestoresExactly) {
    // Taken before any command runs; this is the state that detach has to bring back.
    const std::string before = exportFx(kId);
    ASSERT_NE(before, "");
    RunResult r = run(std::string("attach ") + kId);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string backup = readFile(backupFile(kId));
    // Only the owner may read and write the backup, because detach puts its contents into the
    // registry as they are.
    EXPECT_EQ(fs::status(backupFile(kId)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<ostrel::configurator::FxBackupEntry> entries;
    ASSERT_TRUE(ostrel::configurator::decodeFxBackup(backup, entries));
    // One entry for each effect value that SetUp created, including those that attach does not
    // touch.
    EXPECT_EQ(entries.size(), 13u);
    const std::string attached = exportFx(kId);
    EXPECT_NE(attached.find(kClsid), std::string::npos);
    ASSERT_EQ(run(std::string("attach ") + kId).code, 0);
    // At the second attach the endpoint already holds the product's values. Saving again would
    // replace the original settings with these, and detach could never bring the originals back.
    EXPECT_EQ(readFile(backupFile(kId)), backup);
    r = run(std::string("detach ") + kId);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("[OK] Restored original FxProperties for endpoint ") + kId + "\n");
    // Compared by value and not by order, since the restore may write the values in another
    // sequence.
    EXPECT_EQ(normalized(exportFx(kId)), normalized(before));
    // Restoring again gives the same state; the backup stays.
    ASSERT_EQ(run(std::string("detach ") + kId).code, 0);
    EXPECT_EQ(normalized(exportFx(kId)), normalized(before));
    EXPECT_EQ(readFile(backupFile(kId)), backup);
}

TEST_F(AttachPrepared, AnEndpointWithoutEffectSettingsGetsAnEmptyBackup) {
    const std::string id = "{5ab00000-0000-0000-0000-00000000000b}";
    addEndpoint(id, 1, {}, {}, false);
    ASSERT_EQ(run("attach " + id).code, 0);
    EXPECT_EQ(readFile(backupFile(id)), ostrel::configurator::encodeFxBackup({}));
    ASSERT_EQ(run("detach " + id).code, 0);
    ostrel::system::RegKey fx;
    ASSERT_EQ(ostrel::system::regOpenKey(ostrel::system::RegRoot::LocalMachine,
                                   std::string(ostrel::system::kRenderEndpointsKey) + "\\" + id + "\\FxProperties",
                                   ostrel::system::kRegRead, fx),
              0);
    // What attach deleted comes back as placeholders; what it wrote and detach does not list stays.
    auto text = [&](const char* name) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        if (ostrel::system::regGetValue(fx, name, type, data) != 0) return std::string("(missing)");
        return std::string(ostrel::system::regTypeName(type)) + ":" +
               (type == ostrel::system::kRegMultiSz ? std::to_string(data.size()) : ostrel::system::regSzFromData(data));
    };
    EXPECT_EQ(text("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7"), "(missing)");
    EXPECT_EQ(text("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},4"), "(missing)");
    EXPECT_EQ(text("{d3993a3f-99c2-4402-b5ec-a92a0367664b},7"), "(missing)");
    EXPECT_EQ(text("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5"), "REG_SZ:{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(text("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6"), "REG_SZ:{00000000-0000-0000-0000-000000000000}");
    for (const char* list : {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},13", "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14",
                             "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},15"}) {
        EXPECT_EQ(text(list), "REG_MULTI_SZ:2");
    }
    EXPECT_EQ(text("{b725f130-47ef-101a-a5f1-02608c9eebac},10"), "REG_SZ:Ostrel PRO System Audio Enhancer");
    EXPECT_EQ(text("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},0"), "REG_SZ:{00000000-0000-0000-0000-000000000000}");
}

TEST_F(AttachPrepared, DetachWithoutABackupChangesNothing) {
    const std::string before = exportFx(kId);
    // The restart is asked for, but the empty output shows that the command gives up before it
    // touches the service.
    const RunResult r = run(std::string("detach ") + kId + " --restart-audio");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("[ERROR] Backup file not found or invalid for endpoint: ") + kId + "\n");
    // Nothing may be written, so even the order of the values must be the same and the exports are
    // compared as they are.
    EXPECT_EQ(exportFx(kId), before);
}

TEST_F(AttachPrepared, FailedRegistryWritesAreReportedNotCalledSuccess) {
    // One full round first, so that the backup already exists and the state to compare with is one
    // that detach itself has produced.
    ASSERT_EQ(run(std::string("attach ") + kId).code, 0);
    ASSERT_EQ(run(std::string("detach ") + kId).code, 0);
    const std::string restored = exportFx(kId);
    // Both results are declared outside the blocks because they are checked only after the
    // registry has been thawed.
    RunResult r, d;
    {
        // Registration succeeds without writing; then no write of the registry can commit.
        FrozenRegistry frozen(sys.root);
        // A library that really registers itself would fail on its own registry writes, and the
        // attach would never reach the effect values that this test is about.
        r = run(std::string("attach ") + kId + " --dll '" + OSTREL_NOOP_REGISTER_APO + "'");
    }
    // The failed attach must not leave some of the values changed.
    EXPECT_EQ(exportFx(kId), restored);
    ASSERT_EQ(run(std::string("attach ") + kId).code, 0);
    {
        FrozenRegistry frozen(sys.root);
        d = run(std::string("detach ") + kId);
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The message names the value whose write failed. The error number after it is left open.
    EXPECT_NE(r.err.find("[ERROR] Cannot write FxProperties value {b725f130-47ef-101a-a5f1-02608c9eebac},10 of "
                         "endpoint " +
                         std::string(kId) + " (err "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.out, "");
    // rfind with position 0 tests whether the text starts with the message. Which value fails
    // first is not fixed here.
    EXPECT_EQ(d.err.rfind("[ERROR] Cannot restore FxProperties value ", 0), 0u) << d.err;
    // The failed detach did not use up the backup: once writes work again, the same command
    // completes the restore.
    ASSERT_EQ(run(std::string("detach ") + kId).code, 0);
    EXPECT_EQ(normalized(exportFx(kId)), normalized(restored));
}

TEST_F(AttachPrepared, AnExistingBackupThatDoesNotLoadStopsTheAttach) {
    const std::string before = exportFx(kId);
    fs::create_directories(backupFile(kId).parent_path());
    // Five bytes: the right magic, but only one byte of the four that hold the count.
    const std::string damaged = "BTSO\x01";
    writeFile(backupFile(kId), damaged);
    const RunResult r = run(std::string("attach ") + kId);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[ERROR] Failed to save FxProperties backup before modification. Aborting.\n");
    EXPECT_EQ(exportFx(kId), before);
    // The damaged file is left as it was. Replacing it would save the present values as if they
    // were the originals.
    EXPECT_EQ(readFile(backupFile(kId)), damaged);
}

TEST_F(AttachPrepared, TheDeployedLibraryReplacesWhatIsThereWithoutWritingThroughIt) {
    fs::create_directories(sys.productFolder());
    const fs::path target = sys.productFolder() / "OstrelProApo.so";
    const fs::path victim = sys.dir / "victim";
    for (const bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        // Written anew in each round, so that damage in the first round cannot carry over into the
        // second.
        writeFile(victim, "precious");
        // The first round leaves a real library at this path, and a link cannot be created where a
        // file exists.
        fs::remove(target);
        if (hardLink) {
            fs::create_hard_link(victim, target);
        } else {
            fs::create_symlink(victim, target);
        }
        const RunResult r = run(std::string("attach ") + kId);
        EXPECT_EQ(r.code, 0) << r.err;
        // Copying into the existing file would follow either kind of link and overwrite these
        // bytes.
        EXPECT_EQ(readFile(victim), "precious");
        EXPECT_FALSE(fs::is_symlink(target));
        // After the hard link round the symlink check says nothing. A count of 1 is what shows
        // that the target is a new file and no longer shares its data with the other name.
        EXPECT_EQ(fs::hard_link_count(target), 1u);
        // Mode 0755: everyone can load the library, but only its owner can change it.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
    }
}

}  // namespace
