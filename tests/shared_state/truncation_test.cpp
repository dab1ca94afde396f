// A block whose file another process shortens, removes or replaces: views survive, readers refuse
// what the cut zeroed, and refreshSharedState maps the file again once it is back.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/mapping_guard.h"
#include "shared_state/shared_state.h"
#include "tests/shared_state/temp_system.h"

using namespace ostrel;
using ostrel::fixtures::TempSystem;
namespace fs = std::filesystem;

namespace {

SharedConfigRecord recordOf(std::uint8_t fill) {
    SharedConfigRecord r;
    r.bytes.fill(fill);
    return r;
}

class BlockFile : public ::testing::Test {
protected:
    TempSystem sys;
    SharedStateHandle studio;  // opens with create, as the studio does
    SharedStateHandle apo;     // opens without, as a processing object does

    void SetUp() override {
        const SharedConfigRecord first = recordOf(0x11);
        ASSERT_TRUE(openSharedState(studio, true, &first));
        ASSERT_TRUE(openSharedState(apo, false, nullptr));
        writeConfigRecord(studio, recordOf(0x22));
    }
    void TearDown() override {
        closeSharedState(apo);
        closeSharedState(studio);
    }
    // What init-ipc does: open with create (restoring the file) and close again.
    void restoreLikeInitIpc(std::uint8_t fill) {
        SharedStateHandle h;
        const SharedConfigRecord record = recordOf(fill);
        ASSERT_TRUE(openSharedState(h, true, &record));
        closeSharedState(h);
    }
    SharedConfigRecord read(SharedStateHandle& h) {
        SharedConfigRecord r = recordOf(0xEE);
        EXPECT_TRUE(readConfigRecord(h, 4, r));
        return r;
    }
};

}  // namespace

TEST_F(BlockFile, EmptiedFileLeavesZeroPagesAndNoCrash) {
    fs::resize_file(sys.sharedFile(), 0);
    // The first access faults; the view reads zeros from then on, and readers refuse them.
    EXPECT_EQ(currentConfigSeq(apo), 0u);
    EXPECT_TRUE(os::viewLost(apo.view));
    SharedConfigRecord kept = recordOf(0x77);
    EXPECT_FALSE(readConfigRecord(apo, 4, kept));
    EXPECT_EQ(kept, recordOf(0x77));
    EXPECT_FALSE(telemetryRequested(apo));
    writeTelemetry(apo, TelemetrySnapshot{});  // into the view's own memory: harmless

    // Nothing usable yet: the processing object waits.
    EXPECT_EQ(refreshSharedState(apo, false, nullptr), SharedStateHealth::Unavailable);

    restoreLikeInitIpc(0x33);
    SharedStateBlock* const view = apo.view;
    EXPECT_EQ(refreshSharedState(apo, false, nullptr), SharedStateHealth::Restored);
    EXPECT_EQ(apo.view, view) << "mapped again in place";
    EXPECT_FALSE(os::viewLost(apo.view));
    EXPECT_EQ(read(apo), recordOf(0x33));
    EXPECT_EQ(refreshSharedState(apo, false, nullptr), SharedStateHealth::Healthy);
}

TEST_F(BlockFile, CutInsideTheConfigurationIsNeverRead) {
    const std::uint64_t before = currentConfigSeq(apo);
    fs::resize_file(sys.sharedFile(), 300);  // the counters survive, the record's tail reads zero
    EXPECT_EQ(currentConfigSeq(apo), before);
    SharedConfigRecord kept = recordOf(0x77);
    EXPECT_FALSE(readConfigRecord(apo, 4, kept)) << "a record the cut zeroed in part";
    EXPECT_EQ(refreshSharedState(apo, false, nullptr), SharedStateHealth::Unavailable);

    // The studio restores it with its configuration and publishes again, above every earlier counter.
    const SharedConfigRecord mine = recordOf(0x44);
    EXPECT_EQ(refreshSharedState(studio, true, &mine), SharedStateHealth::Restored);
    EXPECT_EQ(fs::file_size(sys.sharedFile()), kSharedStateBlockSize);
    EXPECT_GT(currentConfigSeq(apo), before);
    EXPECT_EQ(read(apo), mine);
    EXPECT_EQ(refreshSharedState(apo, false, nullptr), SharedStateHealth::Healthy);
}

TEST_F(BlockFile, ReplacedAndRemovedFiles) {
    // Replaced by another file: both sides move to it.
    const fs::path copy = sys.sharedFile().string() + ".new";
    fs::copy_file(sys.sharedFile(), copy);
    fs::rename(copy, sys.sharedFile());
    restoreLikeInitIpc(0x55);  // a valid block: kept as it is
    EXPECT_EQ(refreshSharedState(apo, false, nullptr), SharedStateHealth::Restored);
    EXPECT_EQ(read(apo), recordOf(0x22));
    writeConfigRecord(studio, recordOf(0x66));  // still the old file: the reader does not see it
    EXPECT_EQ(read(apo), recordOf(0x22));
    EXPECT_EQ(refreshSharedState(studio, true, nullptr), SharedStateHealth::Restored);
    writeConfigRecord(studio, recordOf(0x66));
    EXPECT_EQ(read(apo), recordOf(0x66));

    // Removed: the processing object keeps its view (and what it holds) until a file is back.
    fs::remove(sys.sharedFile());
    EXPECT_EQ(refreshSharedState(apo, false, nullptr), SharedStateHealth::Unavailable);
    EXPECT_EQ(read(apo), recordOf(0x66));
    const SharedConfigRecord mine = recordOf(0x67);
    EXPECT_EQ(refreshSharedState(studio, true, &mine), SharedStateHealth::Restored) << "the studio makes it anew";
    EXPECT_TRUE(fs::exists(sys.sharedFile()));
    EXPECT_EQ(refreshSharedState(apo, false, nullptr), SharedStateHealth::Restored);
    EXPECT_EQ(read(apo), mine);
}

TEST_F(BlockFile, ReinitialisedElsewhereTheStudioPublishesAgainAboveItsLastCounter) {
    for (int i = 0; i < 5; ++i) writeConfigRecord(studio, recordOf(0x22));
    const std::uint64_t last = currentConfigSeq(studio);
    fs::resize_file(sys.sharedFile(), 0);
    restoreLikeInitIpc(0x11);  // counters back at 2, the first preset in it
    EXPECT_EQ(currentConfigSeq(apo), kInitialSequence);
    EXPECT_EQ(refreshSharedState(studio, true, nullptr), SharedStateHealth::Restored);
    EXPECT_GT(currentConfigSeq(studio), last) << "no reader can take the next write for one it applied";
    writeConfigRecord(studio, recordOf(0x23));
    EXPECT_EQ(read(apo), recordOf(0x23));
}

TEST_F(BlockFile, ShortFileWithAValidHeaderIsMadeAnewByACreator) {
    closeSharedState(apo);
    closeSharedState(studio);
    fs::resize_file(sys.sharedFile(), 100);  // magic and counters intact, the record cut off
    SharedStateHandle h;
    const SharedConfigRecord record = recordOf(0x5a);
    ASSERT_TRUE(openSharedState(h, true, &record));
    EXPECT_EQ(read(h), record) << "not the half-zeroed record";
    EXPECT_EQ(currentConfigSeq(h), kInitialSequence);
    closeSharedState(h);
}

TEST_F(BlockFile, FaultsOutsideGuardedViewsStillEndTheProcess) {
    // With the handler in place for the block's views, an unguarded mapping of a shortened file
    // still ends the process, as it would without the handler.
    ASSERT_TRUE(os::viewLost(apo.view) == false);
    const std::string folder = productDataFolder();
    {
        std::ofstream(fs::path(folder) / "other.dat", std::ios::binary) << std::string(4096, 'x');
    }
    auto opened = os::openFileInFolder(folder, "other.dat", os::FileAccess::ReadWrite,
                                             os::FileDisposition::OpenExisting);
    ASSERT_NE(opened.handle, os::kInvalidHandle);
    const os::NativeHandle mapping = os::createFileMapping(opened.handle);
    auto* bytes = static_cast<volatile unsigned char*>(os::mapView(mapping, 4096, false));
    ASSERT_NE(bytes, nullptr);
    fs::resize_file(fs::path(folder) / "other.dat", 0);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own handler was there first: it reports the fault and exits with 1.
    EXPECT_EXIT({ std::exit(bytes[10] == 'x' ? 3 : 4); }, ::testing::ExitedWithCode(1), "BUS");
#else
    EXPECT_EXIT({ std::exit(bytes[10] == 'x' ? 3 : 4); }, ::testing::KilledBySignal(SIGBUS), "");
#endif
    os::unmapView(const_cast<unsigned char*>(bytes), 4096);
    os::closeFileMapping(mapping);
    os::closeFile(opened.handle);
}
