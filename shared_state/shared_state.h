// The shared state block: 1088 bytes of memory shared by the studio, the configurator and every
// processing object. Configuration flows towards the processing objects, telemetry back to the
// studio; each direction is guarded by its own 64-bit sequence counter (odd while a write is in
// progress, 2 after initialisation, +2 per completed write). Readers never wait and never lock.
//
// The block lives in the file "ostrel_shared.dat" in the product data folder, or, when that file
// cannot be opened, in the named mapping "Local\\OSTREL_PRO_SharedState_v2".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/telemetry_fields.h"
#include "os/shared_memory.h"

namespace ostrel {

inline constexpr std::uint32_t kSharedStateMagic = 0x4F535450;  // bytes 50 54 53 4F: "OSTP"
inline constexpr std::uint32_t kSharedStateVersion = 2;
inline constexpr std::size_t kSharedStateBlockSize = 1088;
inline constexpr std::uint64_t kInitialSequence = 2;
inline constexpr const char* kSharedStateFileName = "ostrel_shared.dat";
inline constexpr const char* kSharedStateMappingName = "Local\\OSTREL_PRO_SharedState_v2";
inline constexpr const char* kProductFolderName = "OSTRELPRO";
inline constexpr const char* kBackupsFolderName = "backups";

// Meters and spectra of the latest processed buffer, in the block's layout; the members are the rows
// of config/telemetry_fields.h. Flags are single bytes holding 0 or 1.
struct TelemetrySnapshot {
    OSTREL_TELEMETRY_FIELDS(OSTREL_TELEMETRY_DECLARE_SNAPSHOT)
    std::uint8_t reserved0 = 0;
    OSTREL_TELEMETRY_SPECTRA(OSTREL_TELEMETRY_DECLARE_SNAPSHOT_SPECTRUM)  // copied only with spectrumValid 1
};

static_assert(sizeof(TelemetrySnapshot) == 560);
OSTREL_TELEMETRY_FIELDS(OSTREL_TELEMETRY_CHECK_OFFSET)
OSTREL_TELEMETRY_SPECTRA(OSTREL_TELEMETRY_CHECK_SPECTRUM_OFFSET)
static_assert(offsetof(TelemetrySnapshot, reserved0) == 47);
static_assert(offsetof(TelemetrySnapshot, spectrumInDb) == kTelemetryMeterBytes);

// The block as it lies in shared memory. Other processes write it concurrently: touch the counters,
// the flag and the areas only through the functions below, never through plain member access.
struct SharedStateBlock {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint64_t configSeq;
    std::uint32_t telemetryRequested;
    std::uint8_t reserved0[12];
    SharedConfigRecord config;
    std::uint8_t reserved1[4];
    std::uint64_t telemetrySeq;
    TelemetrySnapshot telemetry;
    std::uint8_t reserved2[56];
};

static_assert(sizeof(SharedStateBlock) == kSharedStateBlockSize);
static_assert(offsetof(SharedStateBlock, magic) == 0);
static_assert(offsetof(SharedStateBlock, version) == 4);
static_assert(offsetof(SharedStateBlock, configSeq) == 8);
static_assert(offsetof(SharedStateBlock, telemetryRequested) == 16);
static_assert(offsetof(SharedStateBlock, config) == 32);
static_assert(offsetof(SharedStateBlock, reserved1) == 460);
static_assert(offsetof(SharedStateBlock, telemetrySeq) == 464);
static_assert(offsetof(SharedStateBlock, telemetry) == 472);
static_assert(offsetof(SharedStateBlock, reserved2) == 1032);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free,
              "the sequence counters must be lock-free to work across processes");
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// One process's open view of the block.
struct SharedStateHandle {
    os::NativeHandle file = os::kInvalidHandle;     // the shared-state file, when open
    os::NativeHandle mapping = os::kInvalidHandle;  // the mapping object, when open
    SharedStateBlock* view = nullptr;                           // a block is mapped when not null
    bool fileBacked = false;  // the view maps the shared-state file (not the named mapping)
    bool readOnly = false;    // the view was mapped for reading only
    // The configuration counter after this handle's last write or restore. refreshSharedState
    // restarts a block that was re-initialised meanwhile above it, so that a counter a reader applied
    // last never comes back with other content.
    std::uint64_t configSeqFloor = 0;
};

// What refreshSharedState found.
enum class SharedStateHealth {
    NotMapped,    // the handle holds no block
    Healthy,      // the mapped block is the valid block in the file
    Restored,     // the block was mapped again or re-initialised in this call: publish the configuration again
    Unavailable,  // the file was shortened, replaced, removed or damaged and nothing usable is there yet;
                  // the view stays readable (counters below 2, which readers refuse, while it is lost)
};

// <ProgramData>/OSTRELPRO, without a trailing separator.
std::string productDataFolder();
// productDataFolder()/ostrel_shared.dat
std::string sharedStateFilePath();

// Releases any previous mapping of handle, then opens (create: creates when missing) the file, or
// the named mapping as the fallback. A valid block keeps its content; an invalid one is initialised
// (zeroed, magic, version, initialRecord or zeros, both counters 2) only by an opener with create
// and write access. On failure the handle is fully closed and false is returned.
// The product data folder and the file are never reached through a symbolic link, and a file with
// more than one hard link is never opened for writing (it counts as a file that cannot be opened).
bool openSharedState(SharedStateHandle& handle, bool create, const SharedConfigRecord* initialRecord);

// Off the time-critical path, at a low rate (the studio's timer, a processing object's watcher):
// checks that the view still maps the valid block of the file at its path. A view whose file was
// shortened, replaced or removed is mapped again at the same address (pointers into it stay valid)
// once a valid block is there; with create (and write access) this call restores the block itself as
// openSharedState would: it recreates or extends the file and initialises an invalid block with
// initialRecord. A handle on the named mapping is Healthy (only its creator can shorten it).
SharedStateHealth refreshSharedState(SharedStateHandle& handle, bool create, const SharedConfigRecord* initialRecord);

// Unmaps and closes whatever the handle holds and resets every field. Safe on a closed handle.
void closeSharedState(SharedStateHandle& handle);

// Writer protocol. Do nothing when no block is mapped or the view is read-only.
void writeConfigRecord(SharedStateHandle& handle, const SharedConfigRecord& record);
void writeTelemetry(SharedStateHandle& handle, const TelemetrySnapshot& snapshot);

// Reader protocol, at most maxAttempts attempts without waiting. On success the copy goes to the
// out parameter and, when sequence is given, the counter value the copy belongs to goes there.
// On failure the out parameters are left as they were.
bool readConfigRecord(const SharedStateHandle& handle, int maxAttempts, SharedConfigRecord& record,
                      std::uint64_t* sequence = nullptr);
bool readTelemetry(const SharedStateHandle& handle, int maxAttempts, TelemetrySnapshot& snapshot,
                   std::uint64_t* sequence = nullptr);

// Stores 1 or 0 into telemetryRequested when a writable block is mapped.
void setTelemetryRequested(SharedStateHandle& handle, bool on);

// The administrator's initialisation ("init-ipc"): creates the product data folder and its
// administrators-only "backups" folder, applies their access rules, opens or creates the file
// (initialising an invalid block with the first built-in preset, keeping a valid one) and applies
// the file's access rules. Only the file itself counts: the named mapping is no substitute here.
// Returns false on failure. When it refuses to touch something unsafe (a symbolic link, a file with
// more than one hard link, something that is not a file or folder, a "backups" folder that cannot be
// made administrators-only), refusal receives a text naming the path and the reason; other failures
// leave it empty. A data folder or "backups" folder that an administrator did not create (a user may
// prepare either beforehand) is moved aside unopened and a fresh one made; each such move adds a
// line naming both paths to warnings.
bool initializeSharedStateFile(std::string* refusal = nullptr, std::vector<std::string>* warnings = nullptr);

// ---- the per-buffer fast path of the processing object ----

// The configuration counter (one acquire load), or 0 when no block is mapped. A valid block's
// counter is never 0, so 0 never equals the value of an applied configuration.
inline std::uint64_t currentConfigSeq(const SharedStateHandle& handle) noexcept {
    if (handle.view == nullptr) return 0;
    return std::atomic_ref<std::uint64_t>(handle.view->configSeq).load(std::memory_order_acquire);
}

// The telemetryRequested flag (a relaxed load: the flag carries no data), false when unmapped.
inline bool telemetryRequested(const SharedStateHandle& handle) noexcept {
    if (handle.view == nullptr) return false;
    return std::atomic_ref<std::uint32_t>(handle.view->telemetryRequested).load(std::memory_order_relaxed) != 0;
}

}  // namespace ostrel
