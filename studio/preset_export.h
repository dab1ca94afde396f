// Preset files written by the studio: the six-line ".ostrelpreset" text and the file name suggested
// for it.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace ostrel {

inline constexpr std::string_view kPresetFileExtension = ".ostrelpreset";
inline constexpr std::string_view kDefaultPresetName = "Ostrel PRO Preset";

// The text of a preset file: the name cut to 48 bytes (empty: "Ostrel PRO Preset"), the normalised
// configuration, six lines each ended by a line feed.
std::string buildPresetFile(std::string_view name, const MasteringConfig& config);

// A file name (without extension) for a preset: the name cut to 48 bytes (empty: the default name),
// made valid UTF-8, every control character and each of < > : " / \ | ? * replaced by an underscore,
// trailing spaces and full stops removed; the default name when nothing is left.
std::string sanitizeFileName(std::string_view name);

}  // namespace ostrel
