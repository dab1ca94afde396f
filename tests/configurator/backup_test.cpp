// The backup file's format and its reader's limits, backups that detach must refuse (corrupt, or not
// written by an administrator), and the trace verdict of the live probe.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "configurator/audio_service.h"
#include "configurator/fx_backup.h"
#include "tests/configurator/configurator_fixture.h"

using namespace ostrel::configurator;
using namespace ostrel::configurator_test;

namespace {

// Builds the four bytes with the lowest first, the way the format stores numbers: 4097 is 0x1001
// and gives 01 10 00 00. The tests can so write files by hand without relying on the encoder.
std::string u32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

const std::string kMagic = "BTSO";

TEST(FxBackupFormat, EncodesAndDecodesBackToBack) {
    const std::vector<FxBackupEntry> entries = {{"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7", 1, ostrel::system::regSzData("{x}")},
                                                {"Größe", 4, {7, 0, 0, 0}},
                                                {"empty", 3, {}}};
    const std::string bytes = encodeFxBackup(entries);
    EXPECT_EQ(bytes.substr(0, 8), kMagic + u32(3));
    EXPECT_EQ(bytes.substr(8, 4), u32(40));  // UTF-16 units of the first name
    std::vector<FxBackupEntry> back;
    ASSERT_TRUE(decodeFxBackup(bytes, back));
    EXPECT_EQ(back, entries);
    // Trailing bytes are ignored; an empty key is an 8-byte file.
    ASSERT_TRUE(decodeFxBackup(bytes + "junk", back));
    EXPECT_EQ(back, entries);
    EXPECT_EQ(encodeFxBackup({}), kMagic + u32(0));
    ASSERT_TRUE(decodeFxBackup(kMagic + u32(0), back));
    EXPECT_TRUE(back.empty());
}

TEST(FxBackupFormat, RefusesWhatItCannotTrust) {
    // The smallest full entry with data: name length, "A" in UTF-16, type, data size and two
    // bytes. The explicit lengths keep the zero bytes, at which a plain literal would be cut off.
    const std::string entry = u32(1) + std::string("A\0", 2) + u32(1) + u32(2) + std::string("\0\0", 2);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Several cases isolate one rule. The name of 4097 units comes with all its 8194 bytes, so
    // only the limit can refuse it, while 0xFFFFF is within the data limit, so only the check
    // against the end of the file can.
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"short header", kMagic + "\1\0"},
        {"bad magic", "OSTB" + u32(0)},
        {"count 4097", kMagic + u32(4097) + entry},
        {"count larger than the entries", kMagic + u32(2) + entry},
        {"name longer than 4096 units", kMagic + u32(1) + u32(4097) + std::string(8194, 'a') + u32(1) + u32(0)},
        {"name past the end", kMagic + u32(1) + u32(100) + "ab"},
        {"data above 1 MiB", kMagic + u32(1) + u32(1) + "A" + std::string(1, '\0') + u32(3) + u32(0x100001)},
        {"data past the end", kMagic + u32(1) + u32(1) + "A" + std::string(1, '\0') + u32(3) + u32(0xFFFFF) + "xy"},
        {"type missing", kMagic + u32(1) + u32(1) + "A" + std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FxBackupEntry> out = {{"stale", 1, {}}};
        EXPECT_FALSE(decodeFxBackup(c.bytes, out));
    }
    // At the limits exactly.
    std::vector<FxBackupEntry> out;
    // Both limits are inclusive: 4096 units are 8192 bytes of name, and 0x100000 bytes are exactly
    // 1 MiB of data.
    EXPECT_TRUE(decodeFxBackup(kMagic + u32(1) + u32(4096) + std::string(8192, 'a') + u32(3) + u32(0x100000) +
                                   std::string(0x100000, 'd'),
                               out));
}

TEST(FxBackupFormat, MutatedFilesNeverReadPastTheirEnd) {
    const std::string valid = encodeFxBackup({{"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7", 1, ostrel::system::regSzData("{x}")},
                                              {"list", 7, ostrel::system::regMultiSzData({"a", "b"})},
                                              {"dword", 4, {1, 0, 0, 0}}});
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = valid;
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = next() % bytes.size();
            switch (next() % 3) {
                case 0: bytes[at] = static_cast<char>(next()); break;
                case 1: bytes.resize(at); break;
                default: bytes.insert(at, 1, static_cast<char>(next())); break;
            }
            if (bytes.empty()) break;
        }
        std::vector<FxBackupEntry> out;
        if (decodeFxBackup(bytes, out)) {
            EXPECT_LE(encodeFxBackup(out).size(), bytes.size());
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(TraceVerdict, BothMarksOnOneLineOfTheEnginesOwnProcess) {
    struct Case {
        const char* trace;
        bool entered, locked;
    };
    // The engine's process is 7.
    const Case cases[] = {
        {"[pid=7 exe=audiodg] LockForProcess_OK hr=0x00000000 ch=2 sr=48000\r\n", true, true},
        {"[PID=7 EXE=AUDIODG] LOCKFORPROCESS_OK", true, true},
        {"[pid=7 exe=audiodg] DllMain_ATTACH hr=0x00000000 ch=0 sr=0\r\n", true, false},
        {"[pid=7 exe=audiodg] DllMain_ATTACH\r\n[pid=8 exe=other] LockForProcess_OK\r\n", true, false},
        {"[pid=8 exe=audiodg] LockForProcess_OK hr=0x00000000\r\n", false, false},
        {"[pid=77 exe=audiodg] LockForProcess_OK\r\n", false, false},
        {"[pid=8 exe=other] LockForProcess_OK hr=0x00000000\r\n", false, false},
        {"[pid=7 exe=audiodg-fake] LockForProcess_OK\r\n", false, false},
        {"forged [pid=7 exe=audiodg] LockForProcess_OK\r\n", false, false},
        {"[pid=8 exe=x] [pid=7 exe=audiodg]\n LockForProcess_OK\n", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        bool entered = !c.entered, locked = !c.locked;
        evaluateTrace(c.trace, 7, entered, locked);
        EXPECT_EQ(entered, c.entered);
        EXPECT_EQ(locked, c.locked);
    }
    // Without a running engine nothing proves anything.
    bool entered = true, locked = true;
    evaluateTrace("[pid=0 exe=audiodg] LockForProcess_OK\r\n", 0, entered, locked);
    EXPECT_FALSE(entered);
    EXPECT_FALSE(locked);
}

class Backups : public ConfiguratorTest {
protected:
    static constexpr const char* kId = "{ba000000-0000-0000-0000-00000000000c}";
    void SetUp() override {
        ConfiguratorTest::SetUp();
        if (IsSkipped()) return;
        declareIdleAudioService();
        addEndpoint(kId, 1, {}, {sz("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7", "{25020B2B-F44B-47E0-B892-416DEBF84CF5}")});
        fs::create_directories(backupFile(kId).parent_path());
        fs::permissions(backupFile(kId).parent_path(), fs::perms::owner_all);
    }
    void expectRefused(const std::string& why = "") {
        const std::string before = exportFx(kId);
        const RunResult r = run(std::string("detach ") + kId);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, (why.empty() ? "" : "[ERROR] " + why + "\n") +
                             "[ERROR] Backup file not found or invalid for endpoint: " + kId + "\n");
        EXPECT_EQ(exportFx(kId), before);
    }
    // A valid backup that would put another library into the endpoint.
    const std::string planted = encodeFxBackup(
        {{"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7", 1, ostrel::system::regSzData("{66666666-6666-6666-6666-666666666666}")}});
};

TEST_F(Backups, CorruptFilesAreRefused) {
    for (const std::string& bytes : {std::string("OSTB") + u32(0), kMagic + u32(4097),
                                     kMagic + u32(1) + u32(1) + "A" + std::string(1, '\0') + u32(1) + u32(64) + "x"}) {
        // The three files fail at different depths: at the magic, at the count, and at an entry
        // that promises 64 bytes of data but has one.
        writeFile(backupFile(kId), bytes);
        expectRefused();
    }
}

TEST_F(Backups, FilesNotWrittenByAnAdministratorAreRefused) {
    const std::string path = backupFile(kId).string();
    const fs::path elsewhere = sys.dir / "elsewhere.fxbackup";
    writeFile(elsewhere, planted);
    fs::create_symlink(elsewhere, path);
    expectRefused(path + " is reached through a symbolic link");
    // This removes the link and not the file it points to, which is needed again for the hard
    // link.
    fs::remove(path);
    fs::create_hard_link(elsewhere, path);
    expectRefused(path + " has more than one hard link");
    fs::remove(path);
    writeFile(path, planted);
    // The file still belongs to root here, so the write permission for others is the only thing
    // wrong with it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    expectRefused(path + " is writable by other users");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // Others lose their write permission again, which leaves the owner as the only reason to
    // refuse.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    expectRefused(path + " is not owned by an administrator");
    // The same bytes from an administrator are restored.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(run(std::string("detach ") + kId).code, 0);
    // The same contents now reach the registry, so the earlier refusals were due to the file's
    // links, mode and owner and not to its bytes.
    EXPECT_NE(exportFx(kId).find("{66666666-6666-6666-6666-666666666666}"), std::string::npos);
}

TEST_F(Backups, TheProbeReadsOnlyTheEndOfAnAdministratorsLog) {
    fs::create_directories(sys.productFolder());
    const std::string line = "[pid=7 exe=audiodg] LockForProcess_OK hr=0x00000000 ch=2 sr=48000\r\n";
    writeFile(traceLog(), line + std::string(3u << 20, 'x') + "tail");
    const std::string text = readApoTraceLog();
    EXPECT_EQ(text.size(), kTraceLogReadLimit);
    EXPECT_EQ(text.substr(text.size() - 4), "tail");
    bool entered = true, locked = true;
    evaluateTrace(text, 7, entered, locked);
    EXPECT_FALSE(entered);
    // A log that another user could have written is not read: not through a link, not one that
    // others may write, not one of another user's.
    fs::remove(traceLog());
    fs::create_symlink(sys.dir / "elsewhere", traceLog());
    writeFile(sys.dir / "elsewhere", line);
    EXPECT_EQ(readApoTraceLog(), "");
    fs::remove(traceLog());
    writeFile(traceLog(), line);
    ASSERT_EQ(readApoTraceLog(), line);
    fs::permissions(traceLog(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(readApoTraceLog(), "");
    fs::permissions(traceLog(), fs::perms::others_write, fs::perm_options::remove);
    ASSERT_EQ(::chown(traceLog().c_str(), 65534, 65534), 0);
    EXPECT_EQ(readApoTraceLog(), "");
}

// Effect settings at and over each limit of the backup's reader: attach backs up only what reads
// back, so an endpoint whose settings pass a limit is refused before anything changes.
TEST_F(Backups, AttachBacksUpOnlySettingsThatReadBack) {
    const std::string id = "{ba000000-0000-0000-0000-00000000000d}";
    struct Case {
        const char* what;
        std::vector<Value> values;
        std::string limit;  // empty: within the limits
    };
    auto many = [](std::size_t count) {
        std::vector<Value> values;
        for (std::size_t i = 0; i < count; ++i) values.push_back({"v" + std::to_string(i), ostrel::system::kRegDword, {1, 0, 0, 0}});
        return values;
    };
    const std::vector<std::uint8_t> mib(1u << 20, 0x5A);
    std::vector<std::uint8_t> overMib = mib;
    overMib.push_back(0);
    const std::string longName(4096, 'n'), tooLongName(4097, 'n');
    const std::vector<Case> cases = {
        {"4096 values", many(4096), ""},
        {"4097 values", many(4097), "they hold 4097 values; a backup holds at most 4096"},
        {"a name of 4096 units", {{longName, ostrel::system::kRegSz, ostrel::system::regSzData("x")}}, ""},
        {"a name of 4097 units",
         {{tooLongName, ostrel::system::kRegSz, ostrel::system::regSzData("x")}},
         "the value \"" + tooLongName.substr(0, 64) +
             "...\" has a name of 4097 UTF-16 units; a backup holds names of at most 4096"},
        {"1 MiB of data", {{"big", ostrel::system::kRegBinary, mib}}, ""},
        {"1 MiB and a byte",
         {{"big", ostrel::system::kRegBinary, overMib}},
         "the value \"big\" holds 1048577 bytes; a backup holds at most 1048576 bytes per value"},
    };
    const std::string fxKey = std::string(ostrel::system::kRenderEndpointsKey) + "\\" + id + "\\FxProperties";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ostrel::system::regDeleteTree(ostrel::system::RegRoot::LocalMachine, std::string(ostrel::system::kRenderEndpointsKey) + "\\" + id);
        fs::remove(backupFile(id));
        addEndpoint(id, 1, {}, c.values);
        ostrel::system::RegKey fx;
        ASSERT_EQ(ostrel::system::regOpenKey(ostrel::system::RegRoot::LocalMachine, fxKey, ostrel::system::kRegRead, fx), 0);
        const RunResult r = run("attach " + id);
        std::vector<FxBackupEntry> entries;
        if (c.limit.empty()) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            ASSERT_TRUE(decodeFxBackup(readFile(backupFile(id)), entries));
            EXPECT_EQ(entries.size(), c.values.size());
            ASSERT_EQ(run("detach " + id).code, 0);
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "[ERROR] Cannot back up the effect settings of endpoint " + id + ": " + c.limit +
                                 ".\n[ERROR] Failed to save FxProperties backup before modification. Aborting.\n");
            EXPECT_FALSE(fs::exists(backupFile(id)));
        }
        // Either way the endpoint holds what it held: restored, or (when refused) never changed.
        for (const Value& v : c.values) {
            std::uint32_t type = 0;
            std::vector<std::uint8_t> data;
            ASSERT_EQ(ostrel::system::regGetValue(fx, v.name, type, data), 0) << v.name.substr(0, 16);
            EXPECT_EQ(type, v.type);
            EXPECT_EQ(data, v.data);
        }
        ostrel::system::RegKeyInfo info;
        ASSERT_EQ(ostrel::system::regQueryInfoKey(fx, info), 0);
        if (!c.limit.empty()) {
            EXPECT_EQ(info.valueCount, c.values.size());
        }
    }
}

}  // namespace
