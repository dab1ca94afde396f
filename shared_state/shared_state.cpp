#include "shared_state/shared_state.h"

#include <cstring>

#include "os/mapping_guard.h"
#include "os/paths.h"
#include "os/security.h"

namespace ostrel {

namespace {

using os::FileAccess;
using os::FileDisposition;
using os::FileError;
using os::kInvalidHandle;

constexpr std::size_t kConfigOffset = offsetof(SharedStateBlock, config);
constexpr std::size_t kTelemetryOffset = offsetof(SharedStateBlock, telemetry);
static_assert(kConfigOffset % 8 == 0 && kTelemetryOffset % 8 == 0);
static_assert(sizeof(SharedConfigRecord) % 4 == 0 && sizeof(TelemetrySnapshot) % 8 == 0);

// Other processes read and write the block at the same time, so every access to it is atomic: the
// areas are copied as relaxed 64-bit (and one trailing 32-bit) words, and the sequence counters'
// acquire/release operations with the fences below order those copies. A plain memcpy would be a
// data race by the language's rules even though the counters detect its effect.
std::uint8_t* base(const SharedStateHandle& h) { return reinterpret_cast<std::uint8_t*>(h.view); }

void loadShared(const std::uint8_t* shared, void* out, std::size_t bytes) {
    auto* dst = static_cast<std::uint8_t*>(out);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        auto& word = *reinterpret_cast<std::uint64_t*>(const_cast<std::uint8_t*>(shared + i));
        const std::uint64_t v = std::atomic_ref<std::uint64_t>(word).load(std::memory_order_relaxed);
        std::memcpy(dst + i, &v, 8);
    }
    for (; i + 4 <= bytes; i += 4) {
        auto& word = *reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(shared + i));
        const std::uint32_t v = std::atomic_ref<std::uint32_t>(word).load(std::memory_order_relaxed);
        std::memcpy(dst + i, &v, 4);
    }
}

void storeShared(std::uint8_t* shared, const void* in, std::size_t bytes) {
    const auto* src = static_cast<const std::uint8_t*>(in);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, src + i, 8);
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(shared + i)).store(v, std::memory_order_relaxed);
    }
    for (; i + 4 <= bytes; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, src + i, 4);
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(shared + i)).store(v, std::memory_order_relaxed);
    }
}

std::uint32_t loadWord32(const std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(std::memory_order_relaxed);
}

// Writer protocol. Pieces are (offset within the area, length) pairs copied between the counter stores.
struct Piece {
    std::size_t offset;
    std::size_t length;
};

// Returns the counter after the write.
template <std::size_t N>
std::uint64_t writeArea(std::uint64_t& sequence, std::uint8_t* area, const void* content, const Piece (&pieces)[N]) {
    std::atomic_ref<std::uint64_t> counter(sequence);
    std::uint64_t s = counter.load(std::memory_order_acquire);
    if (s & 1) ++s;  // a writer stopped in the middle of a write
    counter.store(s + 1, std::memory_order_release);
    // Keeps the area stores below after the odd counter for any reader that sees one of them.
    std::atomic_thread_fence(std::memory_order_release);
    const auto* src = static_cast<const std::uint8_t*>(content);
    for (const Piece& p : pieces) {
        if (p.length != 0) storeShared(area + p.offset, src + p.offset, p.length);
    }
    counter.store(s + 2, std::memory_order_release);
    return s + 2;
}

// Reader protocol; true with the copy in out when an attempt saw the same even counter around it.
// witness: a counter that lies beyond the area in the same page, or null. A process that shortens
// the file zeroes the page from the new end onwards without touching the area's own counter; the
// witness, zero then, shows that the copy may hold zeros that nobody wrote.
bool readArea(std::uint64_t& sequence, const std::uint8_t* area, std::size_t bytes, int maxAttempts,
              void* out, std::uint64_t* seqOut, std::uint64_t* witness = nullptr) {
    std::atomic_ref<std::uint64_t> counter(sequence);
    alignas(8) std::uint8_t copy[kSharedStateBlockSize];
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        const std::uint64_t s1 = counter.load(std::memory_order_acquire);
        // Counters start at 2: a lower one is a block that is being made or a file that another
        // process shortened and zeroed, never content to use.
        if (s1 < kInitialSequence) return false;
        if (s1 & 1) continue;
        loadShared(area, copy, bytes);
        // Keeps the area loads above before the second counter load.
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t s2 = counter.load(std::memory_order_acquire);
        if (s1 != s2) continue;
        if (witness != nullptr &&
            std::atomic_ref<std::uint64_t>(*witness).load(std::memory_order_acquire) < kInitialSequence)
            return false;
        std::memcpy(out, copy, bytes);
        if (seqOut != nullptr) *seqOut = s1;
        return true;
    }
    return false;
}

// startSeq: the configuration counter of the new block (2, or more when a block is restored).
void initializeBlock(SharedStateHandle& h, const SharedConfigRecord* initialRecord,
                     std::uint64_t startSeq = kInitialSequence) {
    SharedStateBlock fresh{};  // every byte 0: the block has no padding
    fresh.magic = kSharedStateMagic;
    fresh.version = kSharedStateVersion;
    if (initialRecord != nullptr) fresh.config = *initialRecord;
    // Counters first as odd (a write in progress) so that a concurrent reader discards what it sees
    // while the rest is rewritten; then the content; then both counters at their start value.
    std::atomic_ref<std::uint64_t>(h.view->configSeq).store(1, std::memory_order_release);
    std::atomic_ref<std::uint64_t>(h.view->telemetrySeq).store(1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);
    const std::size_t kConfigSeqEnd = offsetof(SharedStateBlock, telemetryRequested);
    const std::size_t kTelemetrySeqAt = offsetof(SharedStateBlock, telemetrySeq);
    storeShared(base(h), &fresh, offsetof(SharedStateBlock, configSeq));
    storeShared(base(h) + kConfigSeqEnd, reinterpret_cast<const std::uint8_t*>(&fresh) + kConfigSeqEnd,
                kTelemetrySeqAt - kConfigSeqEnd);
    storeShared(base(h) + kTelemetryOffset, reinterpret_cast<const std::uint8_t*>(&fresh) + kTelemetryOffset,
                kSharedStateBlockSize - kTelemetryOffset);
    std::atomic_ref<std::uint64_t>(h.view->configSeq).store(startSeq, std::memory_order_release);
    std::atomic_ref<std::uint64_t>(h.view->telemetrySeq).store(kInitialSequence, std::memory_order_release);
    h.configSeqFloor = startSeq;
}

bool blockValid(const SharedStateBlock* view) {
    return loadWord32(view->magic) == kSharedStateMagic && loadWord32(view->version) == kSharedStateVersion;
}

void setError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// openSharedState with one addition for the administrator's initialisation: fileOnly forbids the
// named mapping, so that the file itself is initialised or the call fails; a file refused as unsafe
// is then named in error.
bool openBlock(SharedStateHandle& h, bool create, const SharedConfigRecord* initialRecord, bool fileOnly,
               std::string* error) {
    closeSharedState(h);
    const std::string folder = productDataFolder();
    if (create) os::createDirectory(folder);

    bool useFile = true;
    bool extended = false;  // a short file's content beyond its end is gone: the block is made anew
    auto opened = os::openFileInFolder(folder, kSharedStateFileName, FileAccess::ReadWrite,
                                             create ? FileDisposition::OpenAlways : FileDisposition::OpenExisting);
    if (opened.handle == kInvalidHandle) {
        if (fileOnly) {
            if (opened.error == FileError::SymbolicLink || opened.error == FileError::NotRegularFile ||
                opened.error == FileError::MultipleLinks) {
                setError(error, sharedStateFilePath() + " " + os::describeFileError(opened.error, opened.code));
            }
            return false;
        }
        if (create) {
            useFile = false;
        } else {
            opened = os::openFileInFolder(folder, kSharedStateFileName, FileAccess::ReadOnly,
                                                FileDisposition::OpenExisting);
            if (opened.handle == kInvalidHandle) {
                useFile = false;
            } else {
                h.readOnly = true;
            }
        }
    }
    if (useFile) {
        h.file = opened.handle;
        std::uint64_t size = 0;
        const bool sized = os::fileSize(h.file, size);
        if (!sized || size < kSharedStateBlockSize) {
            // A short file is extended only by a writer that may create the block; a failed extension
            // must not leave a mapping past the end of the file.
            extended = create && !h.readOnly && os::setFileSize(h.file, kSharedStateBlockSize);
            if (!extended) {
                if (fileOnly) {
                    closeSharedState(h);
                    return false;
                }
                os::closeFile(h.file);
                h.file = kInvalidHandle;
                h.readOnly = false;
                useFile = false;
            }
        }
    }
    if (useFile) {
        h.mapping = os::createFileMapping(h.file);
        h.fileBacked = true;
    } else if (create) {
        h.mapping = os::createNamedMapping(kSharedStateMappingName, kSharedStateBlockSize);
    } else {
        h.mapping = os::openNamedMapping(kSharedStateMappingName, kSharedStateBlockSize, false);
        if (h.mapping == kInvalidHandle) {
            h.mapping = os::openNamedMapping(kSharedStateMappingName, kSharedStateBlockSize, true);
            if (h.mapping != kInvalidHandle) h.readOnly = true;
        }
    }
    if (h.mapping == kInvalidHandle) {
        closeSharedState(h);
        return false;
    }
    h.view = static_cast<SharedStateBlock*>(os::mapView(h.mapping, kSharedStateBlockSize, h.readOnly));
    if (h.view == nullptr) {
        closeSharedState(h);
        return false;
    }
    // Another process that shortens the file must not end this one at its next access.
    os::guardView(h.view, kSharedStateBlockSize, h.readOnly);
    if (!extended && blockValid(h.view)) return true;  // a valid block keeps its configuration and counters
    if (!create || h.readOnly) {
        closeSharedState(h);
        return false;
    }
    initializeBlock(h, initialRecord);
    return true;
}

}  // namespace

std::string productDataFolder() { return os::joinPath(os::programDataFolder(), kProductFolderName); }

std::string sharedStateFilePath() { return os::joinPath(productDataFolder(), kSharedStateFileName); }

namespace {

// The counter a restored block starts from: above everything this handle wrote.
std::uint64_t restartSequence(const SharedStateHandle& h) {
    const std::uint64_t floor = (h.configSeqFloor + 1) & ~std::uint64_t{1};
    return floor + 2 > kInitialSequence ? floor + 2 : kInitialSequence;
}

// After another process re-initialised the block (its counter fell below this handle's last one):
// moves the counter past that, so that the caller's next write is a counter no reader has applied.
// True when it did.
bool restartAboveFloor(SharedStateHandle& h) {
    std::atomic_ref<std::uint64_t> counter(h.view->configSeq);
    const std::uint64_t seq = counter.load(std::memory_order_acquire);
    if (seq >= h.configSeqFloor || (seq & 1) != 0) return false;
    const std::uint64_t restart = restartSequence(h);
    counter.store(restart, std::memory_order_release);
    h.configSeqFloor = restart;
    return true;
}

// Maps the file now at the path in place of the handle's view. Without create only a valid block
// of full size is taken; with create a short file is extended and an invalid block initialised.
SharedStateHealth mapFileAgain(SharedStateHandle& h, bool create, const SharedConfigRecord* initialRecord) {
    const bool canRestore = create && !h.readOnly;
    const std::string folder = productDataFolder();
    if (create) os::createDirectory(folder);
    auto opened = os::openFileInFolder(folder, kSharedStateFileName,
                                             h.readOnly ? FileAccess::ReadOnly : FileAccess::ReadWrite,
                                             canRestore ? FileDisposition::OpenAlways : FileDisposition::OpenExisting);
    if (opened.handle == kInvalidHandle) return SharedStateHealth::Unavailable;
    const os::NativeHandle file = opened.handle;
    std::uint64_t size = 0;
    const bool full = os::fileSize(file, size) && size >= kSharedStateBlockSize;
    if (!full && !(canRestore && os::setFileSize(file, kSharedStateBlockSize))) {
        os::closeFile(file);
        return SharedStateHealth::Unavailable;
    }
    const os::NativeHandle mapping = os::createFileMapping(file);
    // Look before taking it: a processing object keeps what it has rather than map a block it
    // would refuse. The look itself is guarded: the file may shrink again meanwhile.
    bool valid = false;
    if (void* look = os::mapView(mapping, kSharedStateBlockSize, true)) {
        const bool guarded = os::guardView(look, kSharedStateBlockSize, true);
        valid = blockValid(static_cast<const SharedStateBlock*>(look)) && !os::viewLost(look);
        if (guarded) os::unguardView(look);
        os::unmapView(look, kSharedStateBlockSize);
    }
    if ((!valid && !canRestore) || !os::remapView(h.view, mapping, kSharedStateBlockSize, h.readOnly)) {
        os::closeFileMapping(mapping);
        os::closeFile(file);
        return SharedStateHealth::Unavailable;
    }
    os::closeFileMapping(h.mapping);
    os::closeFile(h.file);
    h.file = file;
    h.mapping = mapping;
    if (!valid || !full)
        initializeBlock(h, initialRecord, restartSequence(h));
    else if (canRestore)
        restartAboveFloor(h);
    return SharedStateHealth::Restored;
}

}  // namespace

SharedStateHealth refreshSharedState(SharedStateHandle& h, bool create, const SharedConfigRecord* initialRecord) {
    if (h.view == nullptr) return SharedStateHealth::NotMapped;
    if (!h.fileBacked) return SharedStateHealth::Healthy;
    const bool canRestore = create && !h.readOnly;
    std::uint64_t size = 0;
    const bool full = os::fileSize(h.file, size) && size >= kSharedStateBlockSize;
    const bool here = os::isFileAtPath(h.file, productDataFolder(), kSharedStateFileName);
    if (os::viewLost(h.view) || !here) return mapFileAgain(h, create, initialRecord);
    if (!full) {
        // Still the file at the path, but shortened: whatever lay beyond its new end reads zero now.
        if (!canRestore || !os::setFileSize(h.file, kSharedStateBlockSize)) return SharedStateHealth::Unavailable;
        initializeBlock(h, initialRecord, restartSequence(h));
        return SharedStateHealth::Restored;
    }
    if (!blockValid(h.view)) {
        if (!canRestore) return SharedStateHealth::Unavailable;
        initializeBlock(h, initialRecord, restartSequence(h));
        return SharedStateHealth::Restored;
    }
    // Valid, but re-initialised by another process since this handle's last write (its configuration
    // is gone). The counter moves on past this handle's last one first, so that no reader takes the
    // caller's next write for a counter it has already applied.
    return canRestore && restartAboveFloor(h) ? SharedStateHealth::Restored : SharedStateHealth::Healthy;
}

bool openSharedState(SharedStateHandle& handle, bool create, const SharedConfigRecord* initialRecord) {
    return openBlock(handle, create, initialRecord, false, nullptr);
}

void closeSharedState(SharedStateHandle& handle) {
    if (handle.view != nullptr) {
        os::unguardView(handle.view);
        os::unmapView(handle.view, kSharedStateBlockSize);
    }
    if (handle.mapping != kInvalidHandle) {
        if (handle.fileBacked) {
            os::closeFileMapping(handle.mapping);
        } else {
            os::closeNamedMapping(handle.mapping, kSharedStateMappingName);
        }
    }
    os::closeFile(handle.file);
    handle = SharedStateHandle{};
}

void writeConfigRecord(SharedStateHandle& handle, const SharedConfigRecord& record) {
    if (handle.view == nullptr || handle.readOnly) return;
    static constexpr Piece kWhole[] = {{0, sizeof(SharedConfigRecord)}};
    handle.configSeqFloor = writeArea(handle.view->configSeq, base(handle) + kConfigOffset, record.bytes.data(), kWhole);
}

void writeTelemetry(SharedStateHandle& handle, const TelemetrySnapshot& snapshot) {
    if (handle.view == nullptr || handle.readOnly) return;
    const std::size_t spectra = snapshot.spectrumValid == 1 ? sizeof(TelemetrySnapshot) - kTelemetryMeterBytes : 0;
    const Piece pieces[] = {{0, kTelemetryMeterBytes}, {kTelemetryMeterBytes, spectra}};
    writeArea(handle.view->telemetrySeq, base(handle) + kTelemetryOffset, &snapshot, pieces);
}

bool readConfigRecord(const SharedStateHandle& handle, int maxAttempts, SharedConfigRecord& record,
                      std::uint64_t* sequence) {
    if (handle.view == nullptr) return false;
    // The telemetry counter follows the configuration area: a cut inside the area zeroes it too.
    return readArea(handle.view->configSeq, base(handle) + kConfigOffset, sizeof(SharedConfigRecord), maxAttempts,
                    record.bytes.data(), sequence, &handle.view->telemetrySeq);
}

bool readTelemetry(const SharedStateHandle& handle, int maxAttempts, TelemetrySnapshot& snapshot,
                   std::uint64_t* sequence) {
    if (handle.view == nullptr) return false;
    return readArea(handle.view->telemetrySeq, base(handle) + kTelemetryOffset, sizeof(TelemetrySnapshot),
                    maxAttempts, &snapshot, sequence);
}

void setTelemetryRequested(SharedStateHandle& handle, bool on) {
    if (handle.view == nullptr || handle.readOnly) return;
    std::atomic_ref<std::uint32_t>(handle.view->telemetryRequested).store(on ? 1u : 0u, std::memory_order_relaxed);
}

bool initializeSharedStateFile(std::string* refusal, std::vector<std::string>* warnings) {
    using os::AccessResult;
    using os::AccessRule;
    const std::string folder = productDataFolder();
    const std::string backups = os::joinPath(folder, kBackupsFolderName);
    std::string why;

    // What a user made in place of the data folder or "backups" is moved aside, never adopted: its
    // content (planted backups, links) must not reach an administrator's restore.
    const auto setAside = [&](const std::string& path) {
        std::string movedTo;
        if (os::setAsideIfNotAdministrators(path, movedTo, why) != AccessResult::Applied) return false;
        if (!movedTo.empty() && warnings)
            warnings->push_back(path + " was not created by an administrator; moved it aside to " + movedTo +
                                " and made a fresh one");
        return true;
    };

    // The machine's ProgramData folder may not exist yet on a fresh system root.
    os::createDirectories(os::programDataFolder());
    if (!setAside(folder)) {
        setError(refusal, why);
        return false;
    }
    // The folder's access rule is best effort, but a folder that is not safe to touch stops here.
    if (os::createFolderWithAccess(folder, AccessRule::SharedFolder, why) == AccessResult::Refused) {
        setError(refusal, why);
        return false;
    }
    if (!setAside(backups)) {
        setError(refusal, why);
        return false;
    }
    // Backups of endpoint settings are for administrators only: no initialisation without that.
    switch (os::createFolderWithAccess(backups, AccessRule::AdministratorsOnlyFolder, why)) {
        case AccessResult::Applied: break;
        case AccessResult::Refused: setError(refusal, why); return false;
        case AccessResult::Failed: return false;
    }

    const SharedConfigRecord record = toSharedRecord(firstPresetConfig());
    SharedStateHandle handle;
    if (!openBlock(handle, true, &record, true, refusal)) return false;
    closeSharedState(handle);

    if (os::applyFileAccess(folder, kSharedStateFileName, AccessRule::SharedFile, why) ==
        AccessResult::Refused) {
        setError(refusal, why);
        return false;
    }
    return true;
}

}  // namespace ostrel
