// The registry across processes: concurrent writers, an ordinary user against the machine's keys, and
// the ostrel-reg program with its output and exit codes.
#include "tests/system/registry/registry_fixture.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::registry_test {
namespace {

using namespace ostrel::os;
using namespace ostrel::system;
using Bytes = std::vector<std::uint8_t>;

// Checks what separate processes see of one registry: writers adding keys at once, writers killed
// in mid-work, an unprivileged user who may read but not write, and the command-line tool's text,
// exit codes and export format. Keys are prepared or inspected in this process through the API,
// while command lines put together by tool() and quote() run through the fixture's shell and are
// judged by exit code and captured output. Tests that switch to another user need root and skip
// themselves without it.
const std::string kReg = OSTREL_REG_PROGRAM;

// Asks for the effective user id. A shell that cannot be started also gives false, so the tests
// that need root are skipped.
bool runningAsRoot() { return std::system("test \"$(id -u)\" = 0") == 0; }

// Single quotes keep the shell from expanding anything, so the backslashes, braces and spaces of
// key paths and data arrive as written. The text must hold no single quote itself, as that would
// end the quoting early.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// The copy of the machine's database that ordinary users read.
std::string publicCopy() {
    // The copy lies in the same folder as the database, so its path follows from the one the API
    // reports.
    return (std::filesystem::path(registryDatabasePath(RegRoot::LocalMachine)).parent_path() /
            "registry-public.sqlite3")
        .string();
}

// Splits "a b \"c d\"" into a, b and "c d" (double quotes group; nothing else is special).
std::vector<std::string> splitArgs(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    // `any` records that an argument has begun, which the length of `cur` cannot tell: a pair of
    // quotes with nothing between them yields an empty argument, while a run of spaces yields
    // none.
    bool inQuotes = false, any = false;
    for (char c : line) {
        if (c == '"') {
            inQuotes = !inQuotes;
            any = true;
        } else if (c == ' ' && !inQuotes) {
            if (any) args.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur.push_back(c);
            any = true;
        }
    }
    // The last argument has no space after it to push it. An empty line yields no argument at all,
    // which the "missing command" step relies on.
    if (any) args.push_back(cur);
    return args;
}

// The tool's command line with every argument quoted for the shell.
std::string tool(const std::vector<std::string>& args) {
    std::string line = kReg;
    for (const auto& a : args) line += " " + quote(a);
    return line;
}

TEST_F(RegistryTest, ConcurrentWriterProcessesLoseNoWrite) {
#if defined(__SANITIZE_ADDRESS__)
    // Sanitized builds run slower and so make fewer writes. The expected counts below are computed
    // from this constant and follow it.
    constexpr int kCount = 60;
#else
    constexpr int kCount = 200;
#endif
    // The number of values expected in the shared key is kWriters * kCount: 800 normally, 240 with
    // the sanitizer. The thread count does not enter into it.
    constexpr int kWriters = 4;
    constexpr int kThreads = 2;
    std::string line;
    for (int w = 0; w < kWriters; ++w) {
        // The writers start in the background so that they overlap, and their process ids stay in
        // p0 to p3 so that each can be waited for by itself.
        line += std::string(OSTREL_REGISTRY_STRESS_WRITER) + " " + std::to_string(w) + " " + std::to_string(kCount) +
                " " + std::to_string(kThreads) + " & p" + std::to_string(w) + "=$!; ";
    }
    // Each writer's exit code is collected; any failed write fails the test.
    line += "fail=0; ";
    for (int w = 0; w < kWriters; ++w) line += "wait $p" + std::to_string(w) + " || fail=1; ";
    line += "exit $fail";
    const CommandResult r = run(line);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    RegKey shared;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\Classes\\Stress\\Shared", kRegRead, shared), kErrorSuccess);
    RegKeyInfo info;
    ASSERT_EQ(regQueryInfoKey(shared, info), kErrorSuccess);
    // All writers add values to this one key, so an update lost between two of them shows as a
    // smaller count.
    EXPECT_EQ(info.valueCount, static_cast<std::uint32_t>(kWriters * kCount));
    for (int w = 0; w < kWriters; ++w) {
        RegKey own;
        ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\Stress\\W" + std::to_string(w), kRegRead, own),
                  kErrorSuccess);
        ASSERT_EQ(regQueryInfoKey(own, info), kErrorSuccess);
        EXPECT_EQ(info.subKeyCount, static_cast<std::uint32_t>(kCount));
        // Every 37th write is read back as a sample, with 200 writes the indices 0, 37, 74, 111,
        // 148 and 185. The tag is both part of the value's name and its expected text, so data
        // stored under a wrong name is noticed too.
        for (int i = 0; i < kCount; i += 37) {
            const std::string tag = std::to_string(w) + "_" + std::to_string(i);
            std::uint32_t type = 0;
            Bytes data;
            ASSERT_EQ(regGetValue(shared, "V" + tag, type, data), kErrorSuccess) << tag;
            EXPECT_EQ(regSzFromData(data), tag);
        }
    }
}

TEST_F(RegistryTest, OrdinaryUserReadsButCannotWriteMachineKeys) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to run a command as another user";
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::ClassesRoot, "CLSID\\{A}", kRegReadWrite, key), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "", "registered"), kErrorSuccess);
    key.close();
    // The fixture's folders are made by root with the default modes; the user needs to traverse them.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    // setpriv changes the ids for one command only. The supplementary groups have to be cleared as
    // well, because root's would otherwise be kept and could still grant access.
    const std::string asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // The bytes of the database file are kept for the comparison at the end, which catches a
    // command that reports a refusal but has changed something anyway.
    const std::string before = readFile(registryDatabasePath(RegRoot::LocalMachine));
    // Whether the user gets this far also depends on the folders above dir_, whose modes the test
    // leaves alone. A closed one there makes the test skip instead of fail.
    if (run(asUser + "test -r " + quote(publicCopy())).exitCode != 0) {
        GTEST_SKIP() << "the temporary folder " << dir_ << " is not reachable for an ordinary user";
    }

    CommandResult r = run(asUser + tool({"query", "HKCR\\CLSID\\{A}", "/ve"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("(Default)    REG_SZ    registered"), std::string::npos) << r.out;

    struct Case {
        std::vector<std::string> args;
        const char* errorPart;
    };
    // The message has to name the key under the root the caller used. A key asked for as HKCR is
    // reported under HKEY_CLASSES_ROOT, although it can also be reached below HKEY_LOCAL_MACHINE.
    const Case denied[] = {
        {{"add", "HKLM\\SOFTWARE\\Evil", "/f"}, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil"},
        {{"add", "HKCR\\CLSID\\{A}", "/ve", "/d", "hijacked", "/f"}, "HKEY_CLASSES_ROOT\\CLSID\\{A}"},
        {{"delete", "HKCR\\CLSID\\{A}", "/f"}, "HKEY_CLASSES_ROOT\\CLSID\\{A}"},
        {{"delete", "HKCR\\CLSID\\{A}", "/ve", "/f"}, "HKEY_CLASSES_ROOT\\CLSID\\{A}"},
    };
    for (const auto& c : denied) {
        r = run(asUser + tool(c.args));
        EXPECT_EQ(r.exitCode, 1) << c.args[0];
        EXPECT_NE(r.err.find("access denied (err 5)"), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << c.args[0] << ": " << r.err;
    }
    EXPECT_EQ(readFile(registryDatabasePath(RegRoot::LocalMachine)), before) << "the database is unchanged";
}

TEST_F(RegistryTest, ReadersNeverFailBecauseAWriterWasKilled) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to run a command as another user";
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::ClassesRoot, "Stress\\Shared", kRegReadWrite, key), kErrorSuccess);
    // This value is stored before the first kill. It is what each read below asks for, and it must
    // still be there at the end.
    ASSERT_EQ(regSetString(key, "Before", "kept"), kErrorSuccess);
    key.close();
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    const std::string asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (run(asUser + "test -r " + quote(publicCopy())).exitCode != 0)
        GTEST_SKIP() << "the temporary folder " << dir_ << " is not reachable for an ordinary user";

    // Writers (as the administrator) are killed at varying moments of their transactions; right after
    // each kill, before any other writer has opened the database, an ordinary user reads.
    constexpr int kKills = 40;
    // A failed read names its attempt and the tool's error message.
    const std::string read = "{ e=$(" + asUser + tool({"query", "HKCR\\Stress\\Shared", "/v", "Before"}) +
                             " 2>&1 >/dev/null) || { echo \"$e\" >&2; false; }; }";
    // (i % 7) + 2 runs from 2 to 8, so the sleeps vary between 0.02 and 0.08 seconds. The wait
    // makes sure the writer is gone before the read begins. In `read`, standard error is pointed
    // at the capture before standard output is dropped, so e holds just the error text, and the
    // final false restores the failure status after the echo has succeeded.
    std::string line = "fail=0; for i in $(seq " + std::to_string(kKills) + "); do " +
                       quote(OSTREL_REGISTRY_STRESS_WRITER) + " k$i 100000 2 & p=$!; " +
                       "sleep 0.0$(( (i % 7) + 2 )); kill -KILL $p; wait $p 2>/dev/null; " + read +
                       " || { echo \"read after kill $i failed\" >&2; fail=1; }; done; exit $fail";
    const CommandResult r = run(line);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // An ordinary user reading while writers die also never fails, and the next writer carries on.
    line = "(for i in $(seq 15); do " + quote(OSTREL_REGISTRY_STRESS_WRITER) +
           " m$i 100000 2 & p=$!; sleep 0.05; kill -KILL $p; wait $p 2>/dev/null; done) & w=$!; fail=0; " +
           "n=0; while kill -0 $w 2>/dev/null; do n=$((n+1)); " + read +
           " || { echo \"read $n during the kills failed\" >&2; fail=1; }; done; wait $w; exit $fail";
    // The loop that kills runs in the background, 15 rounds of about 0.05 seconds, and kill -0
    // merely asks whether it is still alive. Reads therefore overlap with writers at work, where
    // the loop before read only after a writer had died.
    const CommandResult during = run(line);
    EXPECT_EQ(during.exitCode, 0) << during.err;
    ASSERT_EQ(regOpenKey(RegRoot::ClassesRoot, "Stress\\Shared", kRegReadWrite, key), kErrorSuccess);
    EXPECT_EQ(regSetString(key, "After", "written"), kErrorSuccess);
    std::uint32_t type = 0;
    Bytes data;
    ASSERT_EQ(regGetValue(key, "Before", type, data), kErrorSuccess);
    EXPECT_EQ(regSzFromData(data), "kept");
    // Writers killed while they published the users' copy leave at most one temporary file behind.
    int temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        temporaries += entry.path().filename().string().find(".tmp") != std::string::npos;
    }
    // A killed process cannot clean up after itself, so one leftover is accepted. After 55 kills,
    // 40 and then 15, leftovers that pile up would exceed it.
    EXPECT_LE(temporaries, 1);
}

TEST_F(RegistryTest, ReadersNeverWaitForAWritersIndex) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to run a command as another user";
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::ClassesRoot, "Stress\\Shared", kRegReadWrite, key), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "Before", "kept"), kErrorSuccess);
    key.close();  // this process lets go of the wal-index too
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    const std::string asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (run(asUser + "test -r " + quote(publicCopy())).exitCode != 0)
        GTEST_SKIP() << "the temporary folder " << dir_ << " is not reachable for an ordinary user";

    // A writer attached to the emptied wal-index and died without rebuilding it; an ordinary user
    // reads the copy meanwhile and gets the value at once, not after the writer is gone.
    const std::string ready = (dir_ / "attached").string();
    // The two marker files show the shell how far the holder is: `ready` must exist before the
    // read starts, and `gone` must not exist yet when the read has ended.
    const std::string gone = (dir_ / "gone").string();
    // SQLite keeps the wal-index in a file named like the database with -shm added. The waiting
    // loop leaves with 3 if the holder dies before making `ready`, as it would otherwise never
    // end. The query's exit code is saved in r at once, because the commands that stop the holder
    // would replace it.
    const std::string line = quote(OSTREL_REGISTRY_WAL_INDEX_HOLDER) + " " +
                             quote(registryDatabasePath(RegRoot::LocalMachine) + "-shm") + " " + quote(ready) +
                             " " + quote(gone) + " 3000 & h=$!; while [ ! -e " + quote(ready) +
                             " ]; do kill -0 $h || exit 3; sleep 0.01; done; " + asUser +
                             tool({"query", "HKCR\\Stress\\Shared", "/v", "Before"}) + "; r=$?; [ ! -e " + quote(gone) +
                             " ] || r=5; kill $h; wait $h; exit $r";
    const CommandResult r = run(line);
    EXPECT_EQ(r.exitCode, 0) << "3: the holder failed, 5: the read waited for it\n" << r.err;
    EXPECT_NE(r.out.find("Before    REG_SZ    kept"), std::string::npos) << r.out;
}

// An ordinary user cannot hold up an administrator's write: a child as nobody takes every lock it
// can on every file of the system root that it can open (read locks, and write locks where it may
// write, over whole files as process and as open-file-description locks, and flock) and keeps them.
// Root's writes still finish at once, and the user still reads them.
TEST_F(RegistryTest, NoOrdinaryUserCanHoldUpAWrite) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to run a process as another user";
    using Clock = std::chrono::steady_clock;
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Locked", kRegReadWrite, key), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "Before", "kept"), kErrorSuccess);
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    std::vector<std::string> files;
    // Listed after the first write, so that the files it created are included, and before the
    // fork, because walking a folder allocates memory and the child keeps to system calls.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) files.push_back(entry.path().string());
    ASSERT_GE(files.size(), 2u);
    int ready[2];
    // The child sends one byte when it has tried all its locks. Without that signal the timed
    // writes could start before the locks are held.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t locker = ::fork();
    if (locker == 0) {
        // Only system calls from here on.
        ::close(ready[0]);
        // The order is fixed: once setuid has given up root, the calls that change the groups
        // would be refused. _exit ends the child without running the destructors and exit handlers
        // copied from the parent.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        char held = 0;
        for (const std::string& file : files) {
            // Read-write comes first and the loop breaks at the first mode that opens, so the user
            // takes the strongest lock allowed on each file. Read-only is tried just where
            // read-write is refused.
            for (const int mode : {O_RDWR, O_RDONLY}) {
                const int fd = ::open(file.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                // Process locks are dropped as soon as the process closes any descriptor of the
                // file, so neither descriptor is closed. The other kind belongs to the open file
                // description and gets an open of its own. Linux treats the two as different
                // owners: after a process write lock the second attempt fails and is not counted,
                // while two read locks coexist.
                const int second = ::open(file.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                // The braces zero all fields, which F_OFD_SETLK needs, as it rejects a nonzero
                // l_pid.
                struct flock whole {};
                whole.l_type = mode == O_RDWR ? F_WRLCK : F_RDLCK;
                whole.l_whence = SEEK_SET;  // from the start to beyond any end
                if (::fcntl(fd, F_SETLK, &whole) == 0) ++held;
                if (second >= 0 && ::fcntl(second, F_OFD_SETLK, &whole) == 0) ++held;
                // None of the three lock calls waits, so a lock that cannot be had is passed over
                // and the child always reaches its report.
                if (::flock(fd, mode == O_RDWR ? LOCK_EX | LOCK_NB : LOCK_SH | LOCK_NB) == 0) ++held;
                break;
            }
        }
        if (::write(ready[1], &held, 1) != 1) ::_exit(1);
        // The locks last as long as the process and its descriptors, so the child sleeps until the
        // parent kills it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    // The parent has closed its own writing end, so a child that exits early makes this read
    // return 0 and the assertion fails instead of blocking.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    // With no lock held, the timing below would prove nothing.
    EXPECT_GT(held, 0) << "the user took no lock at all";
    const auto start = Clock::now();
    // From here until the child is killed results are just stored, not asserted: an assertion that
    // returned early would leave the sleeping child behind.
    const RegStatus set = regSetString(key, "During", "written");
    RegKey created;
    const RegStatus create = regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Locked\\New", kRegReadWrite, created);
    const auto took = Clock::now() - start;
    // A new administrator's process too, and an ordinary user reads what was written.
    const CommandResult added = run(tool({"add", "HKLM\\SOFTWARE\\Locked", "/v", "Tool", "/d", "x", "/f"}));
    const CommandResult read =
        run("setpriv --reuid=65534 --regid=65534 --clear-groups " + tool({"query", "HKLM\\SOFTWARE\\Locked"}));
    ::kill(locker, SIGKILL);
    ::waitpid(locker, nullptr, 0);
    EXPECT_EQ(set, kErrorSuccess);
    EXPECT_EQ(create, kErrorSuccess);
    // The limit covers the two writes made in this process, not the start of the tool.
    EXPECT_LT(took, std::chrono::milliseconds(100));
    EXPECT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(read.exitCode, 0) << read.err;
    for (const char* value : {"Before    REG_SZ    kept", "During    REG_SZ    written", "Tool    REG_SZ    x"}) {
        EXPECT_NE(read.out.find(value), std::string::npos) << read.out;
    }
}

TEST_F(RegistryTest, ToolAddsQueriesAndDeletes) {
    struct Step {
        std::string args;
        int exitCode;
        std::string outPart;  // expected in standard output (exit 0) or standard error (exit 1)
    };
    // The steps share one registry and build on one another, so their order matters. An empty
    // outPart is found in any text and leaves just the exit code to check. Names match without
    // regard to case but print as stored: "count" finds Count, and 0x1F comes back as 0x1f.
    // 4294967296 is 2^32, one more than a REG_DWORD holds: it is stored as a REG_QWORD and printed
    // as 0x100000000, while the same number is refused as a REG_DWORD.
    const Step steps[] = {
        {"add HKLM\\SOFTWARE\\Ostrel /v Name /d \"Ostrel PRO\"", 0, "The operation completed successfully."},
        {"add HKLM\\SOFTWARE\\Ostrel /v Count /t REG_DWORD /d 0x1F", 0, ""},
        {"add HKLM\\SOFTWARE\\Ostrel /v Big /t reg_qword /d 4294967296", 0, ""},
        {"add HKLM\\SOFTWARE\\Ostrel /v Modes /t REG_MULTI_SZ /d a\\0b", 0, ""},
        {"add HKLM\\SOFTWARE\\Ostrel /v Blob /t REG_BINARY /d 00ff7A", 0, ""},
        {"add HKLM\\SOFTWARE\\Ostrel /ve /d default", 0, ""},
        {"add HKLM\\SOFTWARE\\Ostrel\\Sub", 0, ""},
        {"query HKLM\\SOFTWARE\\Ostrel /v count", 0, "    Count    REG_DWORD    0x1f\n"},
        {"query HKLM\\SOFTWARE\\Ostrel /v Big", 0, "    Big    REG_QWORD    0x100000000\n"},
        {"query HKLM\\SOFTWARE\\Ostrel /v Modes", 0, "    Modes    REG_MULTI_SZ    a\\0b\n"},
        {"query HKLM\\SOFTWARE\\Ostrel /v Blob", 0, "    Blob    REG_BINARY    00FF7A\n"},
        {"query HKLM\\SOFTWARE\\Ostrel /ve", 0, "    (Default)    REG_SZ    default\n"},
        {"query HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel", 0,
         "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\n    Name    REG_SZ    Ostrel PRO\n    Count    REG_DWORD    0x1f\n"},
        {"query HKLM\\SOFTWARE\\Ostrel", 0, "\n\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Sub\n"},
        // Without /f and without a terminal, overwriting and deleting are refused, not asked.
        {"add HKLM\\SOFTWARE\\Ostrel /v Name /d other", 1, "use /f"},
        {"query HKLM\\SOFTWARE\\Ostrel /v Name", 0, "REG_SZ    Ostrel PRO\n"},
        {"add HKLM\\SOFTWARE\\Ostrel /v Name /d other /f", 0, ""},
        {"query HKLM\\SOFTWARE\\Ostrel /v Name", 0, "REG_SZ    other\n"},
        {"delete HKLM\\SOFTWARE\\Ostrel /v Count", 1, "use /f"},
        {"delete HKLM\\SOFTWARE\\Ostrel /v Count /f", 0, ""},
        {"query HKLM\\SOFTWARE\\Ostrel /v Count", 1, "value \"Count\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel"},
        {"delete HKLM\\SOFTWARE\\Ostrel /v Count /f", 1, "not found (err 2)"},
        {"delete HKLM\\SOFTWARE\\Ostrel", 1, "use /f"},
        {"query HKLM\\SOFTWARE\\Ostrel\\Sub", 0, ""},
        {"delete HKLM\\SOFTWARE\\Ostrel /f", 0, ""},
        {"query HKLM\\SOFTWARE\\Ostrel\\Sub", 1, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Sub: not found (err 2)"},
        {"delete HKLM\\SOFTWARE\\Ostrel /f", 1, "not found (err 2)"},
        // Bad input: each named in the message.
        {"query HKX\\SOFTWARE", 1, "invalid key name HKX\\SOFTWARE"},
        {"add HKLM\\SOFTWARE\\T /v D /t REG_DWORD /d 0x100000000", 1, "invalid REG_DWORD data \"0x100000000\""},
        {"add HKLM\\SOFTWARE\\T /v D /t REG_DWORD /d twelve", 1, "invalid REG_DWORD data"},
        {"add HKLM\\SOFTWARE\\T /v B /t REG_BINARY /d abc", 1, "invalid REG_BINARY data"},
        {"add HKLM\\SOFTWARE\\T /v X /t REG_FOO /d 1", 1, "unknown type REG_FOO"},
        {"add HKLM\\SOFTWARE\\T /d 1", 1, "/t and /d need /v NAME or /ve"},
        {"add HKLM\\\\SOFTWARE", 1, "invalid key path (err 161)"},
        {"delete HKLM /f", 1, "cannot delete the root key HKEY_LOCAL_MACHINE"},
        {"query HKLM\\SOFTWARE\\T /v", 1, "switch /v needs a value name"},
        {"frobnicate HKLM\\SOFTWARE", 1, "unknown command frobnicate"},
        {"", 1, "missing command"},
    };
    for (const auto& s : steps) {
        // Each step is a process of its own, so whatever a later step finds must have been stored
        // by an earlier one and not just kept in memory.
        const CommandResult r = run(tool(splitArgs(s.args)));
        EXPECT_EQ(r.exitCode, s.exitCode) << s.args << "\nout: " << r.out << "\nerr: " << r.err;
        const std::string& where = s.exitCode == 0 ? r.out : r.err;
        EXPECT_NE(where.find(s.outPart), std::string::npos) << s.args << "\nout: " << r.out << "\nerr: " << r.err;
    }
    RegKey gone;
    // The refused adds above name this key. It would exist if the tool created the key before it
    // had checked the type and data.
    EXPECT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\T", kRegRead, gone), kErrorFileNotFound)
        << "failed adds leave nothing behind";
}

TEST_F(RegistryTest, ToolListsTreesRecursively) {
    // Registration as the processing object's library writes it, seen through both roots.
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::ClassesRoot, "CLSID\\{C}\\InprocServer32", kRegReadWrite, key), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "", "/opt/x.so"), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "ThreadingModel", "Both"), kErrorSuccess);
    RegKey top;
    // Creating the deepest key has made its parents too, so CLSID\{C} can be opened here without
    // having been created by name.
    ASSERT_EQ(regOpenKey(RegRoot::ClassesRoot, "CLSID\\{C}", kRegReadWrite, top), kErrorSuccess);
    ASSERT_EQ(regSetString(top, "", "Object"), kErrorSuccess);

    const CommandResult r = run(tool({"query", "HKCR\\CLSID\\{C}", "/s"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The output is compared whole, which fixes the order as well: a blank line before each key,
    // the key before its subkeys, the default value before the named one, and a blank line at the
    // end.
    EXPECT_EQ(r.out,
              "\n"
              "HKEY_CLASSES_ROOT\\CLSID\\{C}\n"
              "    (Default)    REG_SZ    Object\n"
              "\n"
              "HKEY_CLASSES_ROOT\\CLSID\\{C}\\InprocServer32\n"
              "    (Default)    REG_SZ    /opt/x.so\n"
              "    ThreadingModel    REG_SZ    Both\n"
              "\n");
    // Written through HKEY_CLASSES_ROOT and read below HKLM\SOFTWARE\Classes: both paths lead to
    // the same key.
    const CommandResult viaMachine = run(tool({"query", "HKLM\\SOFTWARE\\Classes\\CLSID\\{C}\\InprocServer32", "/v", "ThreadingModel"}));
    EXPECT_EQ(viaMachine.exitCode, 0);
    EXPECT_NE(viaMachine.out.find("ThreadingModel    REG_SZ    Both"), std::string::npos);
}

TEST_F(RegistryTest, ToolExportsRegFiles) {
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Exp", kRegReadWrite, key), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "", "d\"q\\"), kErrorSuccess);
    ASSERT_EQ(regSetDword(key, "Flags", 15), kErrorSuccess);
    ASSERT_EQ(regSetMultiString(key, "Modes", {"a"}), kErrorSuccess);
    // 40 bytes are enough to make the exported line wrap once.
    ASSERT_EQ(regSetValue(key, "Bin", kRegBinary, Bytes(40, 0xAB)), kErrorSuccess);
    RegKey sub;
    ASSERT_EQ(regCreateKey(key, "Sub", kRegReadWrite, sub), kErrorSuccess);
    ASSERT_EQ(regSetString(sub, "Path", "%SystemRoot%", kRegExpandSz), kErrorSuccess);

    const auto file = dir_ / "out.reg";
    CommandResult r = run(tool({"export", "HKLM\\SOFTWARE\\Exp", file.string()}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string raw = readFile(file);
    ASSERT_GE(raw.size(), 2u);
    ASSERT_EQ(raw.substr(0, 2), "\xFF\xFE") << "UTF-16LE with a byte order mark";
    std::u16string units;
    // Starts after the two bytes of the mark and joins each pair low byte first. The cast to
    // unsigned char is needed because a plain char above 0x7F can be negative and would then fill
    // the upper bits of the unit.
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                              (static_cast<unsigned char>(raw[i + 1]) << 8)));
    }
    const std::string text = utf16ToUtf8(units);
    // Lines wrap after the byte that takes them past 76 columns: 23 bytes here, 25 on continuation lines.
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The prefix "Bin"=hex: takes 10 columns and each byte with its comma 3. After 22 bytes the
    // line is at 76, not yet past it, and the 23rd brings it to 79. The 17 bytes left fit on the
    // continuation line, the last without a comma.
    const std::string binLine = "\"Bin\"=hex:" + repeat("ab,", 23) + "\\\r\n  " + repeat("ab,", 16) + "ab\r\n";
    // The number after hex is the value's type, 7 for REG_MULTI_SZ and 2 for REG_EXPAND_SZ, whose
    // text is written as UTF-16 bytes. %SystemRoot% with its terminator makes 26 bytes, 21 on the
    // first line because of the longer prefix and 5 on the next.
    EXPECT_EQ(text,
              "Windows Registry Editor Version 5.00\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Exp]\r\n"
              "@=\"d\\\"q\\\\\"\r\n"
              "\"Flags\"=dword:0000000f\r\n"
              "\"Modes\"=hex(7):61,00,00,00,00,00\r\n" +
                  binLine +
                  "\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Exp\\Sub]\r\n"
                  "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
                  "  00,25,00,00,00\r\n"
                  "\r\n");

    // An existing file is replaced only with /y; without a terminal the tool refuses.
    r = run(tool({"export", "HKLM\\SOFTWARE\\Exp\\Sub", file.string()}));
    EXPECT_EQ(r.exitCode, 1);
    // The refused export must leave the old file as it was, byte for byte.
    EXPECT_EQ(readFile(file), raw);
    r = run(tool({"export", "HKLM\\SOFTWARE\\Exp\\Sub", file.string(), "/y"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The subkey alone exports to less text than its parent with the subkey, so a smaller file
    // shows that the content was replaced and not appended to.
    EXPECT_LT(readFile(file).size(), raw.size());

    // A missing key or an unwritable target: exit 1, nothing written, no temporary left.
    const auto other = dir_ / "missing.reg";
    r = run(tool({"export", "HKLM\\SOFTWARE\\Nope", other.string()}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(other));
    r = run(tool({"export", "HKLM\\SOFTWARE\\Exp", (dir_ / "no-such-dir" / "x.reg").string()}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    // The search also covers the earlier exports into this folder, the two that succeeded and the
    // one that was refused.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace ostrel::registry_test
