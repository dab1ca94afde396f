// The ".fxbackup" file: an endpoint's effect settings as they were before the first attach.
//
// Little-endian: magic 0x4F535442 (bytes 42 54 53 4F), entry count N, then N entries of
// { name length L in UTF-16 units, L units of name, value type, data length D, D bytes of data },
// back to back. The reader accepts at most 4096 entries, names of 4096 units and data of 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::configurator {

inline constexpr std::uint32_t kFxBackupMagic = 0x4F535442;
inline constexpr std::uint32_t kFxBackupMaxEntries = 4096;
inline constexpr std::uint32_t kFxBackupMaxNameUnits = 4096;
inline constexpr std::uint32_t kFxBackupMaxDataBytes = 0x100000;
inline constexpr const char* kFxBackupExtension = ".fxbackup";

// One saved registry value: its name, its type code and its data exactly as the registry returned it.
struct FxBackupEntry {
    std::string name;  // UTF-8
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const FxBackupEntry&) const = default;
};

// Source of a backup's bytes that knows how many are left, so that no declared length is believed
// (or allocated) before the bytes are known to be there.
class FxBackupSource {
public:
    virtual ~FxBackupSource() = default;
    virtual std::uint64_t remaining() const = 0;
    // Exactly size bytes, or false.
    virtual bool read(void* data, std::size_t size) = 0;
};

std::string encodeFxBackup(const std::vector<FxBackupEntry>& entries);
// What keeps entries from reading back as a backup: empty when they are within the reader's limits,
// otherwise a sentence naming the first limit they pass (the count, a name's length or a value's size).
std::string fxBackupLimitExceeded(const std::vector<FxBackupEntry>& entries);
// False for a wrong magic, a count, name or data length above the limits, or a length that runs past
// the end; bytes after the last entry are ignored.
bool decodeFxBackup(FxBackupSource& source, std::vector<FxBackupEntry>& entries);
bool decodeFxBackup(std::string_view bytes, std::vector<FxBackupEntry>& entries);

}  // namespace ostrel::configurator
