/*
 * Keeps the user's presets in a plain vector with new entries at the front and carries it to and
 * from a JSON file. The functions hold no state: the caller owns the list, passes in the clock
 * value and new ids, and decides when to save. Loading runs from readCustomPresetsFile into
 * parseCustomPresetsJson, saving from writeCustomPresetsFile into writeCustomPresetsJson. After a
 * Damaged result, setDamagedFileAside has to come before the next save, because the save replaces
 * whatever lies at the path.
 */
#include "studio/custom_presets.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "os/atomic_file.h"
#include "os/paths.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "studio/preset_import.h"
#include "common/utf8.h"

namespace ostrel {

namespace {

std::string validUtf8(const std::string& text) { return isValidUtf8(text) ? text : makeValidUtf8(text); }

// The cast matters: a byte from 0x80 up may be a negative char, and isspace is undefined for
// negative values other than EOF.
bool isSpaceByte(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

std::string trimPresetName(std::string_view name) {
    while (!name.empty() && isSpaceByte(name.front())) name.remove_prefix(1);
    while (!name.empty() && isSpaceByte(name.back())) name.remove_suffix(1);
    return std::string(name);
}

// An overwritten entry keeps its id and its place in the list; only its name and configuration
// change. A targetId that matches nothing is no error: the search falls through to the names and
// then to a new entry.
UpsertResult upsertCustomPreset(std::vector<CustomPreset>& list, std::string_view targetId, std::string_view name,
                                const MasteringConfig& config, std::string_view newId, std::size_t limit) {
    UpsertResult result;
    std::string trimmed = trimPresetName(name);
    if (trimmed.empty()) return result;
    // The cut counts bytes, so it can end inside a multi-byte character; validUtf8 repairs such a
    // name when the list is written.
    if (trimmed.size() > kMaxPresetNameBytes) trimmed.resize(kMaxPresetNameBytes);
    const MasteringConfig normalized = normalizeConfig(config);

    CustomPreset* found = nullptr;
    if (!targetId.empty()) {
        for (CustomPreset& entry : list) {
            if (entry.id == targetId) {
                found = &entry;
                break;
            }
        }
    }
    if (found == nullptr) {
        for (CustomPreset& entry : list) {
            if (equalsIgnoringAsciiCase(trimPresetName(entry.name), trimmed)) {
                found = &entry;
                break;
            }
        }
    }
    if (found != nullptr) {
        found->name = trimmed;
        found->config = normalized;
        result.id = found->id;
        result.overwrite = true;
    } else {
        // With a limit of 64 and 64 entries present, the insertion makes 65 and the resize drops
        // the last one, which is the entry inserted longest ago.
        list.insert(list.begin(), CustomPreset{std::string(newId), trimmed, normalized});
        if (list.size() > limit) list.resize(limit);
        result.id = std::string(newId);
    }
    // Moved only here, because both branches above still copy from it.
    result.name = std::move(trimmed);
    result.config = normalized;
    return result;
}

// Ends after at most list.size() + 1 tries, since each entry can block one id only. With
// "custom-5" and "custom-6" in the list and unixMs 5, the result is "custom-7".
std::string newCustomPresetId(const std::vector<CustomPreset>& list, std::uint64_t unixMs) {
    for (;; ++unixMs) {
        std::string id = "custom-" + std::to_string(unixMs);
        if (findCustomPreset(list, id) == nullptr) return id;
    }
}

std::uint64_t newImportStamp(const std::vector<CustomPreset>& list, std::uint64_t unixMs) {
    for (;; ++unixMs) {
        // The closing dash keeps stamps apart that begin alike: "custom-12-" does not match
        // "custom-123-1".
        const std::string prefix = "custom-" + std::to_string(unixMs) + "-";
        bool taken = false;
        // rfind with position 0 tests the start of the id only and does not search the rest.
        for (const CustomPreset& entry : list) taken = taken || entry.id.rfind(prefix, 0) == 0;
        if (!taken) return unixMs;
    }
}

void removeCustomPresets(std::vector<CustomPreset>& list, std::string_view id) {
    std::erase_if(list, [&](const CustomPreset& entry) { return entry.id == id; });
}

// The pointer leads into the vector, so it must not be used after the list has been inserted into,
// resized or erased from.
const CustomPreset* findCustomPreset(const std::vector<CustomPreset>& list, std::string_view id) {
    for (const CustomPreset& entry : list) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

std::string writeCustomPresetsJson(const std::vector<CustomPreset>& list) {
    std::string out;
    JsonWriter w(out);
    w.beginArray();
    for (const CustomPreset& preset : list) {
        w.beginObject().member("id", validUtf8(preset.id)).member("name", validUtf8(preset.name));
        // writeConfigJson already returns finished JSON text, so it goes in raw; written as a
        // string it would be quoted and no longer read back as an object.
        w.key("config").raw(writeConfigJson(preset.config));
        w.endObject();
    }
    w.endArray();
    return out;
}

bool parseCustomPresetsJson(std::string_view text, std::vector<CustomPreset>& list, std::size_t* skipped) {
    list.clear();
    if (skipped != nullptr) *skipped = 0;
    JsonValue root;
    if (!parseJson(text, root) || !root.isArray()) return false;
    // Settings that an element's "config" does not name take the values of this preset, except
    // inside equaliser bands, which readConfigJson fills from fixed defaults.
    const MasteringConfig base = firstPresetConfig();
    for (const JsonValue& element : root.items()) {
        const JsonValue* id = element.member("id");
        const JsonValue* name = element.member("name");
        const JsonValue* config = element.member("config");
        CustomPreset entry;
        // The entry stays empty unless all three members are there, and an id or name that is not
        // a string becomes empty text, so the one test below catches both cases.
        if (id != nullptr && name != nullptr && config != nullptr) entry = {id->asString(""), name->asString(""), {}};
        if (entry.id.empty() || entry.name.empty()) {
            if (skipped != nullptr) ++*skipped;
            continue;
        }
        entry.config = readConfigJson(*config, base);
        list.push_back(std::move(entry));
    }
    return true;
}

PresetsFileLoad readCustomPresetsFile(const std::string& path, std::vector<CustomPreset>& list, std::string& error,
                                      std::size_t* skipped) {
    list.clear();
    if (skipped != nullptr) *skipped = 0;
    std::error_code ec;
    // Looks at a link itself, not at its target: a link that leads nowhere is not Missing but
    // fails to open below and comes back as Damaged.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return PresetsFileLoad::Missing;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot be opened for reading";
        return PresetsFileLoad::Damaged;
    }
    // Never more than the limit and one byte: a larger file is refused before it is parsed.
    std::string text;
    char chunk[65536];
    // Reading goes on at exactly 16777216 bytes, so that one more chunk shows whether the file
    // ends there; a file of exactly the limit is accepted.
    while (text.size() <= kMaxCustomPresetsFileBytes && in) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file sets the eof and fail bits in the normal course, so only the
    // bad bit tells a real read error.
    if (in.bad()) {
        error = "cannot be read";
        return PresetsFileLoad::Damaged;
    }
    if (text.size() > kMaxCustomPresetsFileBytes) {
        error = "is larger than 16 MiB";
        return PresetsFileLoad::Damaged;
    }
    if (!parseCustomPresetsJson(text, list, skipped)) {
        error = "is not a JSON array of presets";
        return PresetsFileLoad::Damaged;
    }
    return PresetsFileLoad::Loaded;
}

bool writeCustomPresetsFile(const std::string& path, const std::vector<CustomPreset>& list, std::string& error) {
    return os::writeFileAtomically(path, writeCustomPresetsJson(list), 0644, &error);
}

bool setDamagedFileAside(const std::string& path, std::uint64_t unixMs, std::string& asidePath, std::string& error) {
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm utc{};
    // gmtime returns shared static storage, hence the immediate copy. For a time it cannot
    // represent it returns null, and the zeroed fields then give the stamp 19000100-000000.
    if (const std::tm* t = std::gmtime(&seconds)) utc = *t;
    char stamp[64];
    // For example, unixMs 1500 gives "19700101-000001-500".
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d-%03u", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(unixMs % 1000));
    // Set before the rename, so it holds the attempted name after a failure too.
    asidePath = path + std::string(kDamagedFileSuffix) + stamp;
    std::error_code ec;
    std::filesystem::rename(path, asidePath, ec);
    if (ec) {
        error = "cannot rename " + path + " to " + asidePath + ": " + ec.message();
        return false;
    }
    return true;
}

std::string userDataFolder() {
    const std::string roaming = os::roamingAppDataFolder();
    if (roaming.empty()) return os::exeDirectory();
    const std::string folder = os::joinPath(roaming, kUserDataFolderName);
    os::createDirectories(folder);
    return folder;
}

std::string customPresetsFilePath() { return os::joinPath(userDataFolder(), kCustomPresetsFileName); }

}  // namespace ostrel
