/*
 * Checks the shared block from inside one process: where its file lives, who may create or repair
 * it, how its counters guard the copies, and what the administrator's initialisation does to
 * folders, links and access modes. A typical test prepares the folder or file, opens the block
 * with or without create, acts through the handle and compares the file with an expected image
 * byte for byte. Where the file cannot be used, the named mapping is the fallback, so several
 * tests check whether that name exists. Others set the counters in the mapped block directly to
 * imitate a writer that stopped midway.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "config/config.h"
#include "os/shared_memory.h"
#include "shared_state/shared_state.h"
#include "stress_pattern.h"
#include "temp_system.h"

using namespace ostrel;
using ostrel::fixtures::readFile;
using ostrel::fixtures::TempSystem;
using ostrel::fixtures::writeFile;
namespace fs = std::filesystem;

namespace {

// With one value in all bytes, two records of different fill differ everywhere, so a partial copy
// cannot compare equal to either.
SharedConfigRecord recordOf(std::uint8_t fill) {
    SharedConfigRecord r;
    r.bytes.fill(fill);
    return r;
}

// These two reach the counters in the mapped block without going through the write functions, so a
// test can set up states that a finished write does not leave behind. The access is atomic, as
// other handles may map the same memory.
std::uint64_t loadSeq(std::uint64_t& counter) { return std::atomic_ref<std::uint64_t>(counter).load(); }
void storeSeq(std::uint64_t& counter, std::uint64_t v) { std::atomic_ref<std::uint64_t>(counter).store(v); }

// The state of a handle that holds nothing. It is expected after a close and also after a failed
// open, so a caller can test view alone.
void expectClosed(const SharedStateHandle& h) {
    EXPECT_EQ(h.view, nullptr);
    EXPECT_EQ(h.file, os::kInvalidHandle);
    EXPECT_EQ(h.mapping, os::kInvalidHandle);
    EXPECT_FALSE(h.fileBacked);
    EXPECT_FALSE(h.readOnly);
}

// A freshly initialised block as bytes: magic, version, both counters 2, the record, zeros elsewhere.
std::string freshBlockBytes(const SharedConfigRecord& record) {
    std::string b(kSharedStateBlockSize, '\0');
    const std::uint8_t magic[] = {0x50, 0x54, 0x53, 0x4F};
    std::memcpy(b.data(), magic, 4);
    // The fields are little-endian, so setting the lowest byte is enough for small numbers: the
    // version at 4, the configuration counter at 8 and the telemetry counter at 464. The record
    // takes bytes 32 to 459 (32 + 428 = 460), and 464 is the next multiple of 8.
    b[4] = 2;
    b[8] = 2;
    b[464] = 2;
    std::memcpy(b.data() + 32, record.bytes.data(), record.bytes.size());
    return b;
}

// symlink_status does not follow links, so the mode is that of the path itself and not of a link's
// target.
fs::perms modeOf(const fs::path& p) { return fs::symlink_status(p).permissions(); }

// GoogleTest builds a new fixture object for each test, so folders and environment settings start
// afresh from sys.
class SharedState : public ::testing::Test {
protected:
    TempSystem sys;
};

TEST_F(SharedState, PathsFollowProgramData) {
    EXPECT_EQ(productDataFolder(), (sys.programData / "OSTRELPRO").string());
    EXPECT_EQ(sharedStateFilePath(), sys.sharedFile().string());
    // Unset, empty or too long for the platform's path buffer: the system root's ProgramData.
    for (const std::string& value : {std::string(), std::string(260, 'x')}) {
        // The empty string stands for the unset variable. The other value is 261 characters long
        // with its leading slash.
        if (value.empty()) {
            os::unsetEnvironmentVariable("ProgramData");
        } else {
            os::setEnvironmentVariable("ProgramData", "/" + value);
        }
        EXPECT_EQ(productDataFolder(), (sys.root / "ProgramData" / "OSTRELPRO").string()) << value.size();
    }
    // A trailing slash must not end up doubled in the joined path.
    os::setEnvironmentVariable("ProgramData", sys.programData.string() + "/");
    EXPECT_EQ(productDataFolder(), (sys.programData / "OSTRELPRO").string());
}

TEST_F(SharedState, OpenWithoutCreateFailsWhenNothingExists) {
    SharedStateHandle h;
    EXPECT_FALSE(openSharedState(h, false, nullptr));
    expectClosed(h);
    // A failed open without create must leave no trace, neither a folder nor a name.
    EXPECT_FALSE(fs::exists(sys.productFolder()));
    EXPECT_FALSE(os::namedMappingExists(kSharedStateMappingName));
}

TEST_F(SharedState, CreateMakesAnInitialisedFile) {
    const SharedConfigRecord record = toSharedRecord(firstPresetConfig());
    SharedStateHandle h;
    ASSERT_TRUE(openSharedState(h, true, &record));
    EXPECT_TRUE(h.fileBacked);
    EXPECT_FALSE(h.readOnly);
    // An even counter means no write is under way. Starting at 2 also sets a fresh block apart
    // from a closed handle, for which currentConfigSeq returns 0.
    EXPECT_EQ(currentConfigSeq(h), 2u);
    closeSharedState(h);
    expectClosed(h);
    EXPECT_EQ(readFile(sys.sharedFile()), freshBlockBytes(record));

    // Without a record the configuration is 428 zero bytes.
    fs::remove(sys.sharedFile());
    ASSERT_TRUE(openSharedState(h, true, nullptr));
    closeSharedState(h);
    EXPECT_EQ(readFile(sys.sharedFile()), freshBlockBytes(SharedConfigRecord{}));
}

TEST_F(SharedState, ValidBlockKeepsConfigurationAndCounters) {
    const SharedConfigRecord first = recordOf(0x11), later = recordOf(0x22);
    SharedStateHandle studio;
    ASSERT_TRUE(openSharedState(studio, true, &first));
    writeConfigRecord(studio, later);
    TelemetrySnapshot t;
    t.sampleRate = 44100;
    writeTelemetry(studio, t);
    setTelemetryRequested(studio, true);
    closeSharedState(studio);

    SharedStateHandle again;
    // The record handed in here must be ignored: it is used to initialise a block, and this one is
    // already valid. Were it applied, the read below would return 0x11 bytes instead of 0x22.
    ASSERT_TRUE(openSharedState(again, true, &first));
    SharedConfigRecord got;
    std::uint64_t seq = 0;
    ASSERT_TRUE(readConfigRecord(again, 1, got, &seq));
    EXPECT_EQ(got, later);
    // 2 from the initialisation plus 2 for the one write; a block initialised again would be back
    // at 2.
    EXPECT_EQ(seq, 4u);
    EXPECT_EQ(loadSeq(again.view->telemetrySeq), 4u);
    EXPECT_TRUE(telemetryRequested(again));
    TelemetrySnapshot back;
    ASSERT_TRUE(readTelemetry(again, 1, back));
    EXPECT_EQ(back.sampleRate, 44100);
    closeSharedState(again);
}

TEST_F(SharedState, ShortFileExtendedByCreatorAndSkippedByOthers) {
    fs::create_directories(sys.productFolder());
    writeFile(sys.sharedFile(), std::string(100, '\x7f'));

    // Without create: the file is closed unused and there is no named mapping either.
    SharedStateHandle apo;
    EXPECT_FALSE(openSharedState(apo, false, nullptr));
    expectClosed(apo);
    // An opener without create must not extend the file, even though it is too short to map as a
    // block.
    EXPECT_EQ(fs::file_size(sys.sharedFile()), 100u);

    // With create: extended to exactly 1088 bytes and initialised.
    const SharedConfigRecord record = recordOf(0x5a);
    SharedStateHandle studio;
    ASSERT_TRUE(openSharedState(studio, true, &record));
    EXPECT_TRUE(studio.fileBacked);
    closeSharedState(studio);
    // The 0x7f bytes must be gone everywhere, including the reserved areas, so the creator has to
    // clear the whole block and not just fill in its fields.
    EXPECT_EQ(readFile(sys.sharedFile()), freshBlockBytes(record));
}

TEST_F(SharedState, ShortFileMakesReaderUseTheNamedMapping) {
    // A studio that could not use the file published its block under the name.
    const fs::path real = sys.programData;
    // The parent folder is missing too, so the data folder cannot be made and the studio has to
    // publish under the name.
    os::setEnvironmentVariable("ProgramData", (sys.dir / "missing" / "deeper").string());
    const SharedConfigRecord record = recordOf(0x33);
    SharedStateHandle studio;
    ASSERT_TRUE(openSharedState(studio, true, &record));
    EXPECT_FALSE(studio.fileBacked);
    EXPECT_TRUE(os::namedMappingExists(kSharedStateMappingName));

    os::setEnvironmentVariable("ProgramData", real.string());
    fs::create_directories(sys.productFolder());
    // The file now exists but is too short, so the open has to go on to the named mapping instead
    // of stopping at the file.
    writeFile(sys.sharedFile(), "short");
    SharedStateHandle apo;
    ASSERT_TRUE(openSharedState(apo, false, nullptr));
    EXPECT_FALSE(apo.fileBacked);
    EXPECT_FALSE(apo.readOnly);
    SharedConfigRecord got;
    ASSERT_TRUE(readConfigRecord(apo, 1, got));
    EXPECT_EQ(got, record);
    // The new record must show up in the second handle without reopening, which proves that both
    // map the same memory and not a copy.
    writeConfigRecord(studio, recordOf(0x44));
    ASSERT_TRUE(readConfigRecord(apo, 1, got));
    EXPECT_EQ(got, recordOf(0x44));

    // The named block lives while someone holds it and disappears with the last handle.
    closeSharedState(studio);
    EXPECT_TRUE(os::namedMappingExists(kSharedStateMappingName));
    closeSharedState(apo);
    EXPECT_FALSE(os::namedMappingExists(kSharedStateMappingName));
    EXPECT_FALSE(openSharedState(apo, false, nullptr));
}

TEST_F(SharedState, WrongMagicOrVersionReinitialisedOnlyByCreator) {
    // Offset 0 is in the magic and offset 4 is the version. Flipping the lowest bit turns version
    // 2 into 3, so a newer version is rejected just like a foreign file.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(offset);
        fs::create_directories(sys.productFolder());
        std::string junk = freshBlockBytes(recordOf(0x77));
        junk[offset] ^= 0x01;                  // another magic or another version
        junk[20] = 9;                          // reserved byte
        junk[1040] = 9;                        // reserved tail
        // The telemetry snapshot starts at 472, right after its 8-byte counter. This byte and the
        // two reserved ones show whether the creator clears the areas that a check of magic and
        // version does not look at.
        junk[472 + 36] = 1;                    // telemetry
        writeFile(sys.sharedFile(), junk);

        SharedStateHandle apo;
        EXPECT_FALSE(openSharedState(apo, false, nullptr));
        expectClosed(apo);
        // Without create the unknown content must stay as it is, byte for byte.
        EXPECT_EQ(readFile(sys.sharedFile()), junk);

        const SharedConfigRecord record = recordOf(0x12);
        SharedStateHandle studio;
        ASSERT_TRUE(openSharedState(studio, true, &record));
        closeSharedState(studio);
        EXPECT_EQ(readFile(sys.sharedFile()), freshBlockBytes(record));
    }
}

TEST_F(SharedState, ReopeningReleasesThePreviousMapping) {
    SharedStateHandle h;
    ASSERT_TRUE(openSharedState(h, true, nullptr));
    fs::remove(sys.sharedFile());
    // The handle is still open here. The call has to let go of the old mapping before it looks for
    // the file, so a failure leaves the handle closed and not pointing at the deleted file's
    // block.
    EXPECT_FALSE(openSharedState(h, false, nullptr));
    expectClosed(h);
    closeSharedState(h);  // closing a closed handle is harmless
    expectClosed(h);
}

TEST_F(SharedState, WriterStepsOverAnInterruptedWrite) {
    SharedStateHandle h;
    ASSERT_TRUE(openSharedState(h, true, nullptr));
    struct Case {
        std::uint64_t before, after;
    };
    // An odd counter is a write that never finished. It is first rounded up to even and then
    // raised by 2, so 5 goes to 6 and ends at 8, while an even 6 goes straight to 8. The last case
    // carries past 32 bits: 0xFFFFFFFF becomes 0x100000000 and then 0x100000002, which a 32-bit
    // step would lose.
    for (const Case c : {Case{5, 8}, Case{6, 8}, Case{2, 4}, Case{0xFFFFFFFFull, 0x100000002ull}}) {
        storeSeq(h.view->configSeq, c.before);
        writeConfigRecord(h, recordOf(1));
        EXPECT_EQ(loadSeq(h.view->configSeq), c.after) << c.before;
        storeSeq(h.view->telemetrySeq, c.before);
        writeTelemetry(h, TelemetrySnapshot{});
        EXPECT_EQ(loadSeq(h.view->telemetrySeq), c.after) << c.before;
    }
    closeSharedState(h);
}

TEST_F(SharedState, ReaderRefusesAWriteInProgress) {
    SharedStateHandle h;
    const SharedConfigRecord record = recordOf(0x21);
    ASSERT_TRUE(openSharedState(h, true, &record));
    TelemetrySnapshot t;
    t.sampleRate = 48000;
    writeTelemetry(h, t);

    // Odd counters make both areas look as if a writer were in the middle of them. Nobody finishes
    // the write, so all four attempts have to fail.
    storeSeq(h.view->configSeq, 7);
    storeSeq(h.view->telemetrySeq, 9);
    // Marker values that no write in this test produces, so any change to the caller's variables
    // on a refused read is noticed.
    SharedConfigRecord got = recordOf(0xEE);
    std::uint64_t seq = 99;
    EXPECT_FALSE(readConfigRecord(h, 4, got, &seq));
    EXPECT_EQ(got, recordOf(0xEE));  // the caller keeps what it had
    EXPECT_EQ(seq, 99u);
    TelemetrySnapshot back;
    back.sampleRate = -1;
    EXPECT_FALSE(readTelemetry(h, 4, back));
    EXPECT_EQ(back.sampleRate, -1);

    // Once the writer finished, the same call succeeds; no attempts at all never does.
    storeSeq(h.view->configSeq, 8);
    // The counter is even again and the data could be read, so this failure comes from the attempt
    // count alone.
    EXPECT_FALSE(readConfigRecord(h, 0, got));
    ASSERT_TRUE(readConfigRecord(h, 1, got, &seq));
    EXPECT_EQ(got, record);
    EXPECT_EQ(seq, 8u);
    closeSharedState(h);

    EXPECT_FALSE(readConfigRecord(h, 4, got));  // nothing mapped
    EXPECT_EQ(currentConfigSeq(h), 0u);
}

TEST_F(SharedState, TelemetryWithoutSpectrumKeepsTheEarlierSpectra) {
    SharedStateHandle h;
    ASSERT_TRUE(openSharedState(h, true, nullptr));
    TelemetrySnapshot withSpectra;
    withSpectra.spectrumValid = 1;
    withSpectra.apoActive = 1;
    // The values differ from band to band and between the two arrays, so swapped or shifted
    // spectra would not compare equal.
    for (std::size_t i = 0; i < kSpectrumBands; ++i) {
        withSpectra.spectrumInDb[i] = -float(i);
        withSpectra.spectrumOutDb[i] = -100.0f + float(i);
    }
    writeTelemetry(h, withSpectra);

    TelemetrySnapshot metersOnly;
    metersOnly.outputPeakRight = 0.5f;
    metersOnly.activeChannels = 6;
    metersOnly.clipping = 1;
    metersOnly.spectrumInDb[3] = 42.0f;  // not copied: spectrumValid is 0
    writeTelemetry(h, metersOnly);

    TelemetrySnapshot got;
    ASSERT_TRUE(readTelemetry(h, 1, got));
    EXPECT_EQ(got.outputPeakRight, 0.5f);
    EXPECT_EQ(got.activeChannels, 6u);
    EXPECT_EQ(got.clipping, 1);
    // The earlier snapshot had apoActive at 1. Fields outside the spectra are replaced as a whole,
    // so the 0 of the second write must win.
    EXPECT_EQ(got.apoActive, 0);
    EXPECT_EQ(got.spectrumValid, 0);
    // Compares all bands bit by bit. Band 3 must still be -3 from the first write and not 42.
    EXPECT_EQ(std::memcmp(got.spectrumInDb, withSpectra.spectrumInDb, sizeof got.spectrumInDb), 0);
    EXPECT_EQ(std::memcmp(got.spectrumOutDb, withSpectra.spectrumOutDb, sizeof got.spectrumOutDb), 0);
    closeSharedState(h);
}

TEST_F(SharedState, TelemetryRequestedFlag) {
    SharedStateHandle h;
    // A closed handle reads as "not requested", so callers need no check of their own before
    // asking.
    EXPECT_FALSE(telemetryRequested(h));
    setTelemetryRequested(h, true);  // nothing mapped: nothing happens
    ASSERT_TRUE(openSharedState(h, true, nullptr));
    EXPECT_FALSE(telemetryRequested(h));
    setTelemetryRequested(h, true);
    EXPECT_TRUE(telemetryRequested(h));
    // The flag is byte 16 of the block. It is visible in the file while the handle is still open,
    // because the mapping is shared with the file.
    EXPECT_EQ(readFile(sys.sharedFile())[16], 1);
    setTelemetryRequested(h, false);
    EXPECT_FALSE(telemetryRequested(h));
    closeSharedState(h);
}

TEST_F(SharedState, StudioNeverWritesThroughALinkInTheDataFolder) {
    fs::create_directories(sys.productFolder());
    const fs::path victim = sys.dir / "victim";
    writeFile(victim, "precious");
    // The two kinds need separate detection: a hard link is a regular file and shows only in its
    // link count, while a symbolic link shows in its type.
    for (const bool hardLink : {true, false}) {
        SCOPED_TRACE(hardLink);
        // Removes the link of the previous round; the victim it points to stays.
        fs::remove(sys.sharedFile());
        if (hardLink) {
            fs::create_hard_link(victim, sys.sharedFile());
        } else {
            fs::create_symlink(victim, sys.sharedFile());
        }
        // Such a file counts as one that cannot be opened: the studio falls back to the name.
        SharedStateHandle studio;
        ASSERT_TRUE(openSharedState(studio, true, nullptr));
        EXPECT_FALSE(studio.fileBacked);
        closeSharedState(studio);
        // The victim is 8 bytes long, so treating it as an ordinary short file would extend it to
        // 1088 bytes and overwrite its text.
        EXPECT_EQ(readFile(victim), "precious");
    }
}

// ---- the administrator's initialisation ----

TEST_F(SharedState, InitializeCreatesFolderBackupsAndFile) {
    fs::remove(sys.programData);  // a fresh machine: ProgramData itself is made
    std::string refusal;
    ASSERT_TRUE(initializeSharedStateFile(&refusal)) << refusal;
    EXPECT_TRUE(refusal.empty());
    EXPECT_EQ(readFile(sys.sharedFile()), freshBlockBytes(toSharedRecord(firstPresetConfig())));
    // Mode 1777: everybody may create files in the folder, but the sticky bit keeps users from
    // deleting or renaming entries that belong to others.
    EXPECT_EQ(modeOf(sys.productFolder()), fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(modeOf(sys.productFolder() / "backups"), fs::perms::owner_all);
    // Mode 0666, so that processes of other users can map the block for writing. The comparison is
    // exact, so a umask such as 022, which would leave 0644, must not show in the result.
    const auto rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    EXPECT_EQ(modeOf(sys.sharedFile()), rw);
}

TEST_F(SharedState, InitializeKeepsTheStudiosConfiguration) {
    const SharedConfigRecord studioConfig = recordOf(0x66);
    SharedStateHandle studio;
    ASSERT_TRUE(openSharedState(studio, true, nullptr));
    writeConfigRecord(studio, studioConfig);
    closeSharedState(studio);
    // Narrowed to 0600 so that the check at the end proves the initialisation sets the mode on an
    // existing file too, not just on one it creates.
    fs::permissions(sys.sharedFile(), fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(initializeSharedStateFile());
    ASSERT_TRUE(openSharedState(studio, false, nullptr));
    SharedConfigRecord got;
    std::uint64_t seq = 0;
    ASSERT_TRUE(readConfigRecord(studio, 1, got, &seq));
    EXPECT_EQ(got, studioConfig);
    // Still 2 + 2 for the studio's one write: the valid block was kept and not initialised again.
    EXPECT_EQ(seq, 4u);
    closeSharedState(studio);
    EXPECT_EQ(modeOf(sys.sharedFile()) & fs::perms::others_write, fs::perms::others_write);  // rules still applied
}

TEST_F(SharedState, InitializeFailsWithoutTheFile) {
    // ProgramData is a file: nothing can be created, and the named mapping is no substitute.
    fs::remove(sys.programData);
    writeFile(sys.programData, "not a folder");
    std::string refusal;
    EXPECT_FALSE(initializeSharedStateFile(&refusal));
    // The refusal text is for links found in the way. An ordinary failure returns false and leaves
    // it empty, so a caller has to look at the return value first.
    EXPECT_TRUE(refusal.empty()) << refusal;
    EXPECT_FALSE(os::namedMappingExists(kSharedStateMappingName));
}

// A user may plant links in the data folder before the administrator initialises it. None of them
// may make the initialisation write, extend or re-permission anything outside the folder.
TEST_F(SharedState, InitializeRefusesLinkedFiles) {
    const fs::path victim = sys.dir / "victim";
    // Mode 0600 differs from the 0666 that the shared file gets, so a mode change that went
    // through the link would show.
    const auto victimMode = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        bool hardLink;
        const char* reason;
    };
    // The reason is the end of the expected message, which starts with the path of the shared
    // file.
    for (const Case c : {Case{true, " has more than one hard link"}, Case{false, " is a symbolic link"}}) {
        SCOPED_TRACE(c.reason);
        // remove_all deletes a symbolic link itself and does not follow it, so the victim outlives
        // the clean-up between rounds.
        fs::remove_all(sys.productFolder());
        fs::create_directories(sys.productFolder());
        writeFile(victim, "precious");
        fs::permissions(victim, victimMode);
        if (c.hardLink) {
            fs::create_hard_link(victim, sys.sharedFile());
        } else {
            fs::create_symlink(victim, sys.sharedFile());
        }
        std::string refusal;
        EXPECT_FALSE(initializeSharedStateFile(&refusal));
        EXPECT_EQ(refusal, sys.sharedFile().string() + c.reason);
        EXPECT_EQ(readFile(victim), "precious");
        EXPECT_EQ(modeOf(victim), victimMode);
    }
}

TEST_F(SharedState, InitializeRefusesLinkedFolders) {
    const fs::path victimDir = sys.dir / "victim-dir";
    fs::create_directories(victimDir);
    fs::permissions(victimDir, fs::perms::owner_all);
    struct Case {
        fs::path link;
        const char* what;
    };
    // The link stands first in place of the data folder itself and then in place of backups inside
    // a real data folder, so the check is needed at both levels.
    for (const Case& c : {Case{sys.productFolder(), "data folder"}, Case{sys.productFolder() / "backups", "backups"}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sys.productFolder());
        // The backups link needs an existing parent, whereas in the first case the path has to
        // stay free for the link.
        if (c.link != sys.productFolder()) fs::create_directories(sys.productFolder());
        fs::create_symlink(victimDir, c.link);
        std::string refusal;
        EXPECT_FALSE(initializeSharedStateFile(&refusal));
        EXPECT_EQ(refusal, c.link.string() + " is a symbolic link");
        EXPECT_EQ(modeOf(victimDir), fs::perms::owner_all);
        // Neither a backups folder nor a shared file may have been created through the link.
        EXPECT_TRUE(fs::is_empty(victimDir));
    }
}

// The folder already exists and is open to everybody. Initialising must narrow it from 0777 to
// 0700 and not accept it as found.
TEST_F(SharedState, InitializeLocksDownAPreparedBackupsFolder) {
    fs::create_directories(sys.productFolder() / "backups");
    fs::permissions(sys.productFolder() / "backups", fs::perms::all);
    ASSERT_TRUE(initializeSharedStateFile());
    EXPECT_EQ(modeOf(sys.productFolder() / "backups"), fs::perms::owner_all);
}

}  // namespace
