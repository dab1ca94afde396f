// The user's own presets: the list and its rules (ids, names, overwrite, limit) and the file
// "custom_presets.json" in the user's roaming application data that mirrors it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace ostrel {

inline constexpr std::size_t kCustomPresetLimit = 64;
// A presets file larger than this is not read (a list of 64 presets takes about 100 KiB).
inline constexpr std::uint64_t kMaxCustomPresetsFileBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kCustomPresetsFileName = "custom_presets.json";
inline constexpr std::string_view kUserDataFolderName = "OSTRELPRO";
// A presets file that does not load is renamed to this name followed by a time stamp before it is
// replaced, so that a damaged file never silently costs the user's presets.
inline constexpr std::string_view kDamagedFileSuffix = ".damaged-";
// Studios sharing the presets file lock "custom_presets.json.lock" beside it for each save.
inline constexpr std::string_view kLockFileSuffix = ".lock";

struct CustomPreset {
    std::string id;
    std::string name;
    MasteringConfig config;
};

struct UpsertResult {
    std::string id;  // empty: nothing was stored
    std::string name;
    MasteringConfig config;
    bool overwrite = false;  // an existing entry was replaced
};

// The name without leading and trailing white space (isspace in the "C" locale).
std::string trimPresetName(std::string_view name);

// Inserts or overwrites one entry: the entry named by targetId, else the first whose trimmed name
// equals the trimmed, cut name ignoring ASCII case; otherwise a new entry {newId, name, config} goes
// to the front and the list is cut to limit entries from the end. A blank name stores nothing.
UpsertResult upsertCustomPreset(std::vector<CustomPreset>& list, std::string_view targetId, std::string_view name,
                                const MasteringConfig& config, std::string_view newId, std::size_t limit);

// The id of a preset saved now: "custom-" and the milliseconds since 1970, one more while an entry
// already has that id (two saves within one millisecond).
std::string newCustomPresetId(const std::vector<CustomPreset>& list, std::uint64_t unixMs);
// The time stamp of an import's ids ("custom-<stamp>-<position>"): unixMs, one more while an entry's
// id already begins with that stamp.
std::uint64_t newImportStamp(const std::vector<CustomPreset>& list, std::uint64_t unixMs);

// Removes every entry with exactly this id; the rest keep their order.
void removeCustomPresets(std::vector<CustomPreset>& list, std::string_view id);

// The first entry, from the front, with exactly this id, or nullptr.
const CustomPreset* findCustomPreset(const std::vector<CustomPreset>& list, std::string_view id);

// The file's text: one compact array of {"id","name","config"} objects in list order. Always valid
// UTF-8: an ill-formed sequence in an id or a name (a name cut inside a character) is written as
// U+FFFD.
std::string writeCustomPresetsJson(const std::vector<CustomPreset>& list);

// The entries of a presets file's text. False when the text is not JSON or not an array (list is
// then empty); elements without a non-empty "id" and "name" or without "config" are skipped, and
// counted in *skipped when it is given.
bool parseCustomPresetsJson(std::string_view text, std::vector<CustomPreset>& list, std::size_t* skipped = nullptr);

enum class PresetsFileLoad {
    Missing,  // no file: an empty list, nothing to protect
    Loaded,   // the file's entries are in the list
    Damaged,  // a file exists but could not be read or parsed, or is larger than
              // kMaxCustomPresetsFileBytes: it must be set aside before a save
};

// Reads the presets file at path into list (emptied first). error names the cause for Damaged;
// *skipped (when given) counts the elements of a Loaded file that were not usable entries.
PresetsFileLoad readCustomPresetsFile(const std::string& path, std::vector<CustomPreset>& list, std::string& error,
                                      std::size_t* skipped = nullptr);

// Writes the list to path through a temporary file and a rename; false and error on failure (the
// previous file is then intact).
bool writeCustomPresetsFile(const std::string& path, const std::vector<CustomPreset>& list, std::string& error);

// Renames the file at path to path + ".damaged-" + a UTC time stamp made from unixMs
// (YYYYMMDD-HHMMSS-mmm); asidePath receives the new name. False and error when the rename fails.
bool setDamagedFileAside(const std::string& path, std::uint64_t unixMs, std::string& asidePath, std::string& error);

// The roaming application data folder followed by "OSTRELPRO", created when missing; the
// executable's folder when no roaming folder can be had.
std::string userDataFolder();
// userDataFolder() followed by "custom_presets.json".
std::string customPresetsFilePath();

}  // namespace ostrel
