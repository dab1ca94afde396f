// Reading presets from files: the shapes a preset import accepts (an exported preset file, the custom
// presets file, an object with a "presets" array, a bare configuration object, or an array of any of
// these), the naming of the imported entries, and a portable reader for the file itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace ostrel {

inline constexpr std::size_t kMaxImportFileBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxImportEntries = 32;
inline constexpr std::size_t kMaxPresetNameBytes = 48;
inline constexpr std::string_view kDefaultImportedName = "Imported Preset";

struct ImportEntry {
    std::string name;  // UTF-8, at most kMaxPresetNameBytes bytes
    MasteringConfig config;  // normalised
};

// The entries of an import text, at most kMaxImportEntries; true when there is at least one. Text
// that is not JSON, or holds no usable candidate, gives none. Unnamed entries take fallbackName (or
// "Imported Preset" when it is empty), with " (n)" appended from the second array position on.
bool parsePresetImport(std::string_view text, std::string_view fallbackName, const MasteringConfig& base,
                       std::vector<ImportEntry>& entries);

// An import text of either kind: JSON presets (parsePresetImport over firstPresetConfig), or a
// parametric-EQ text (config/eq_text.h), which gives one entry: current with the text's bands and
// preamp, named fallbackName. false with error when the text holds nothing usable (for an EQ text,
// the line that was refused).
bool parseImportText(std::string_view text, std::string_view fallbackName, const MasteringConfig& current,
                     std::vector<ImportEntry>& entries, std::string& error);

// The last component of a path (after the last backslash or slash), cut at its last full stop when
// that stands anywhere but at the first character: "C:\\x\\Mix.v2.json" gives "Mix.v2".
std::string fileBaseName(std::string_view path);

// Reads an import file: it must exist, be readable and hold 1 ... kMaxImportFileBytes bytes; a
// leading UTF-8 byte order mark is removed. On failure error says why (without the path) and text
// is left empty.
bool readImportFile(const std::filesystem::path& path, std::string& text, std::string& error);

}  // namespace ostrel
