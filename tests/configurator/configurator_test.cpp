// The configurator as a program: dispatch, usage text, exit codes and "init-ipc" as an
// administrator, as an ordinary user and as the owner of the system root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "config/config.h"
#include "system/services/services.h"
#include "shared_state/shared_state.h"
#include "tests/configurator/configurator_fixture.h"

using namespace ostrel;
using ostrel::fixtures::readFile;
using ostrel::fixtures::TempSystem;
using ostrel::fixtures::writeFile;
namespace fs = std::filesystem;

namespace {

// Compared byte for byte with standard output, so a change of wording or column spacing in the
// program's help has to be repeated here.
const char* const kUsage =
    "Ostrel PRO Endpoint Configurator\n"
    "Commands:\n"
    "  list                                 List Windows playback endpoints and status\n"
    "  status                               Check COM registration, IPC file, and attachments\n"
    "  init-ipc                             Initialize cross-session IPC file (Admin)\n"
    "  attach <guid | --default> [--dll <path>] [--restart-audio] [--no-auto-rollback]\n"
    "  detach <guid | --all> [--restart-audio]\n"
    "  start-audio                          Start the audio service Audiosrv (Admin)\n"
    "  stop-audio                           Stop the audio service Audiosrv (Admin)\n";

using Configurator = ostrel::configurator_test::ConfiguratorTest;
using ostrel::configurator_test::kAsNobody;
using ostrel::configurator_test::RunResult;

// Command names match by exact letter case and without trimming: the shell strips the single
// quotes, so 'init-ipc ' arrives with its trailing blank and is unknown. attach and detach alone
// end here too, because they lack their endpoint argument. The help goes to standard output with
// exit code 1, and standard error stays empty.
TEST_F(Configurator, UsageForMissingOrUnknownCommands) {
    for (const char* args : {"", "LIST", "Status", "Init-ipc", "init-IPC", "bogus", "attach", "detach", "'init-ipc '",
                             "'list '", "ATTACH --default"}) {
        SCOPED_TRACE(args);
        const RunResult r = run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
    // A rejected command line must leave nothing on disk, not even an empty product folder.
    EXPECT_FALSE(fs::exists(sys.productFolder()));
}

TEST_F(Configurator, InitIpcAsAdministrator) {
    const RunResult r = run("init-ipc extra arguments are ignored");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Reading the record back through the shared-state functions checks the layout as a client
    // meets it, and the first preset as the starting content, rather than the mere presence of a
    // file.
    SharedStateHandle h;
    ASSERT_TRUE(openSharedState(h, false, nullptr));
    SharedConfigRecord got;
    ASSERT_TRUE(readConfigRecord(h, 1, got));
    EXPECT_EQ(got, toSharedRecord(firstPresetConfig()));
    closeSharedState(h);
    // Users may use the folder and the file, but never see the backups.
    EXPECT_EQ(TempSystem::shell(std::string(kAsNobody) + "sh -c \"touch '" + (sys.productFolder() / "mine").string() +
                                "' && test -w '" + sys.sharedFile().string() + "'\""),
              0);
    // Failure is the pass here: ls run as the ordinary user must end with a non-zero status,
    // whatever it prints.
    EXPECT_NE(TempSystem::shell(std::string(kAsNobody) + "ls '" + (sys.productFolder() / "backups").string() +
                                "' >/dev/null 2>&1"),
              0);
}

// The privilege check has to come before the first change on disk, which is why the missing
// product folder is checked along with the message.
TEST_F(Configurator, InitIpcRefusesOrdinaryUsers) {
    const RunResult r = run("init-ipc", kAsNobody);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[ERROR] Run init-ipc as Administrator.\n");
    EXPECT_FALSE(fs::exists(sys.productFolder()));
}

TEST_F(Configurator, OwnerOfTheSystemRootIsAdministrator) {
    // 65534 is the user that kAsNobody runs commands as. Owning the root is what makes that user
    // an administrator; owning the program data folder lets it create the product folder there.
    ASSERT_EQ(TempSystem::shell("chown 65534:65534 '" + sys.root.string() + "' '" + sys.programData.string() + "'"), 0);
    const RunResult r = run("init-ipc", kAsNobody);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(sys.sharedFile()).size(), kSharedStateBlockSize);
    // Again after root initialised the folder: what root owns already has the right rules.
    fs::remove_all(sys.productFolder());
    ASSERT_EQ(run("init-ipc").code, 0);
    // The folder now belongs to root, not to the caller. The command must accept it as it stands:
    // no failed attempt to change its rules, and no moving aside, which would show as a warning.
    const RunResult again = run("init-ipc", kAsNobody);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "");
}

TEST_F(Configurator, InitIpcTakesBackupsAwayFromUsers) {
    ASSERT_EQ(run("init-ipc").code, 0);
    // A user prepares "backups" before the administrator's next initialisation.
    const fs::path backups = sys.productFolder() / "backups";
    // fs::remove deletes a directory only when it is empty, so this also relies on a first
    // init-ipc leaving no file in backups.
    fs::remove(backups);
    // The user can create this folder because init-ipc opens the product folder to users. The
    // planted file later tells the user's folder from the fresh one.
    ASSERT_EQ(TempSystem::shell(std::string(kAsNobody) + "sh -c \"mkdir -m 777 '" + backups.string() + "' && touch '" +
                                (backups / "planted.fxbackup").string() + "'\""),
              0);
    const RunResult r = run("init-ipc");
    EXPECT_EQ(r.code, 0) << r.err;
    // The user's folder is moved aside whole, not adopted; the fresh one is the administrator's.
    const fs::path aside = backups.string() + ".untrusted-1";
    EXPECT_EQ(r.err, "[WARN] " + backups.string() + " was not created by an administrator; moved it aside to " +
                         aside.string() + " and made a fresh one\n");
    EXPECT_TRUE(fs::exists(aside / "planted.fxbackup"));
    // Nothing from the user's folder may be carried over, so the planted file must be found in the
    // set-aside folder only.
    EXPECT_TRUE(fs::is_empty(backups));
    EXPECT_NE(TempSystem::shell(std::string(kAsNobody) + "ls '" + backups.string() + "' >/dev/null 2>&1"), 0);
    // The user prefix covers only the rm; the exit status is that of the test after the semicolon.
    // Since test asks for absence, a non-zero status means that the folder survived the deletion
    // attempt.
    EXPECT_NE(TempSystem::shell(std::string(kAsNobody) + "rm -rf '" + backups.string() + "' 2>/dev/null; test ! -e '" +
                                backups.string() + "'"),
              0);
    // Once the folder is the administrator's, a later initialisation keeps it without a word.
    const RunResult again = run("init-ipc");
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.err, "");
}

TEST_F(Configurator, InitIpcSetsAsideWhatUsersPreparedInsteadOfFollowingIt) {
    // Only root can start a process as another user, and these cases depend on objects that really
    // belong to someone else.
    if (!fixtures::runningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
    const fs::path victim = sys.dir / "victim";
    fs::create_directories(victim);
    writeFile(victim / "system.conf", "precious");
    // Owner-only permissions serve as a marker: if init-ipc followed the link and applied its own
    // rules to the target, the mode check at the end of the loop would notice.
    fs::permissions(victim, fs::perms::owner_all);
    struct Case {
        std::string name;
        fs::path path;
        std::string prepare;  // run as the ordinary user
    };
    const fs::path product = sys.productFolder();
    const fs::path backups = product / "backups";
    // The first case occupies the product folder itself, the other two only the name backups
    // inside a folder the administrator has already made.
    const Case cases[] = {
        {"a data folder of the user's", product, "mkdir -m 777 '" + product.string() + "' && echo x >'" +
                                                     (product / "ostrel_shared.dat").string() + "'"},
        {"a link named backups", backups, "ln -s '" + victim.string() + "' '" + backups.string() + "'"},
        {"a file named backups", backups, "echo x >'" + backups.string() + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(product);
        // World-writable with the sticky bit: the ordinary user can create the product folder
        // here, as the first case needs, but cannot remove or rename what others own.
        ASSERT_EQ(TempSystem::shell("chmod 1777 '" + sys.programData.string() + "'"), 0);
        // The two backups cases need a product folder made by the administrator, with only the
        // name backups free for the user to take.
        if (c.path == backups) {
            ASSERT_EQ(run("init-ipc").code, 0);
            fs::remove(backups);
        }
        ASSERT_EQ(TempSystem::shell(std::string(kAsNobody) + "sh -c \"" + c.prepare + "\""), 0);
        const RunResult r = run("init-ipc");
        EXPECT_EQ(r.code, 0) << r.err;
        const fs::path aside = c.path.string() + ".untrusted-1";
        EXPECT_EQ(r.err, "[WARN] " + c.path.string() + " was not created by an administrator; moved it aside to " +
                             aside.string() + " and made a fresh one\n");
        // symlink_status looks at the entry itself. For the link case this shows that the link was
        // moved, and the next check that a real directory, not another link, took its place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.path)));
        EXPECT_EQ(readFile(sys.sharedFile()).size(), kSharedStateBlockSize);
        EXPECT_EQ(readFile(victim / "system.conf"), "precious");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_all);
        // The first case's set-aside folder lies beside the product folder, so clearing the
        // product folder in the next round would not remove it. Deleting it here leaves no remains
        // for the next case.
        fs::remove_all(aside);
    }
}

TEST_F(Configurator, InitIpcFailureIsSilent) {
    // With a plain file in place of the program data folder the product folder cannot be created,
    // and the exit code alone reports it.
    fs::remove(sys.programData);
    writeFile(sys.programData, "a file where the folder belongs");
    const RunResult r = run("init-ipc");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Configurator, InitIpcNamesAnUnsafeFile) {
    fs::create_directories(sys.productFolder());
    const fs::path victim = sys.dir / "victim";
    writeFile(victim, "precious");
    // Both names now refer to the same file, so writing the shared state through one would
    // overwrite the content seen through the other. The command must refuse before it writes.
    fs::create_hard_link(victim, sys.sharedFile());
    const RunResult r = run("init-ipc");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[ERROR] " + sys.sharedFile().string() + " has more than one hard link\n");
    EXPECT_EQ(readFile(victim), "precious");
}

// Commands that change the machine run one at a time: a second one waits a few seconds for the
// first, then refuses; ordinary users can neither hold the lock nor make anyone wait for it.
TEST_F(Configurator, OneCommandThatChangesTheMachineAtATime) {
    using Clock = std::chrono::steady_clock;
    const std::string lockFile = system::MachineLock::path("configurator");
    auto timedRun = [&](const std::string& args, const std::string& prefix = "") {
        const auto start = Clock::now();
        RunResult r = run(args, prefix);
        // The run has finished in the statement before, so the clock is read after it whatever
        // order the arguments are evaluated in.
        return std::make_pair(r, Clock::now() - start);
    };
    {
        system::MachineLock held;
        std::string error;
        ASSERT_EQ(held.acquire("configurator", std::chrono::milliseconds(0), error),
                  system::MachineLock::Result::Acquired)
            << error;
        // Released while the command waits: it goes ahead.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            held.release();
        });
        const auto [waited, took] = timedRun("init-ipc");
        // Joining first keeps the releasing thread from touching the lock object while it is
        // acquired again below.
        releaser.join();
        EXPECT_EQ(waited.code, 0) << waited.err;
        EXPECT_EQ(waited.err, "");
        // The releasing thread may begin its one-second sleep shortly before the timer starts,
        // hence 900 ms instead of the full second.
        EXPECT_GE(took, std::chrono::milliseconds(900));
        // Held all along: refused with a word, before anything changes.
        fs::remove_all(sys.productFolder());
        ASSERT_EQ(held.acquire("configurator", std::chrono::milliseconds(0), error),
                  system::MachineLock::Result::Acquired);
        const auto [refused, refusedAfter] = timedRun("attach --default --restart-audio");
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "[ERROR] Another configurator command is still running on this machine (it holds " +
                                   lockFile + "); try again once it has finished.\n");
        EXPECT_GE(refusedAfter, std::chrono::seconds(4));
        EXPECT_FALSE(fs::exists(sys.productFolder()));
        // An ordinary user is refused at once, as always, without waiting for the lock.
        const auto [user, userTook] = timedRun("init-ipc", kAsNobody);
        EXPECT_EQ(user.err, "[ERROR] Run init-ipc as Administrator.\n");
        // A command that waited for the lock would need at least the four seconds seen above, so
        // staying under two shows that privileges are checked before the lock.
        EXPECT_LT(userTook, std::chrono::seconds(2));
    }
    // The lock file is the administrators' alone.
    EXPECT_EQ(fs::status(lockFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Opening for reading alone must already fail, as a read-only descriptor can be enough to
    // place a lock.
    EXPECT_NE(TempSystem::shell(std::string(kAsNobody) + "sh -c \"exec 9<'" + lockFile + "'\" 2>/dev/null"), 0);
}

}  // namespace
