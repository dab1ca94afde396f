/*
 * Turns file bytes or uploaded text into named configurations. readImportFile loads and limits the
 * bytes, parseImportText decides between equaliser text and JSON, and parsePresetImport walks the
 * JSON candidates. The functions keep no state between calls; results go into the caller's
 * references, and false means that nothing usable came out.
 */
#include "studio/preset_import.h"

#include <fstream>
#include <system_error>

#include "common/json.h"
#include "config/eq_text.h"

namespace ostrel {

bool parsePresetImport(std::string_view text, std::string_view fallbackName, const MasteringConfig& base,
                       std::vector<ImportEntry>& entries) {
    entries.clear();
    JsonValue root;
    if (!parseJson(text, root)) return false;

    // Candidates: the elements of an array, the elements of an object's "presets" array, or the
    // object itself.
    const JsonValue::ArrayItems* list = nullptr;
    if (root.isArray()) {
        list = &root.items();
    } else if (root.isObject()) {
        const JsonValue* presets = root.member("presets");
        if (presets && presets->isArray()) list = &presets->items();
    } else {
        return false;
    }
    // Without a list the root itself is the single candidate, which includes an object whose
    // "presets" member is not an array.
    const std::size_t candidateCount = list ? list->size() : 1;

    // The limit counts accepted entries, not positions, so unusable elements do not use it up.
    for (std::size_t position = 0; position < candidateCount && entries.size() < kMaxImportEntries; ++position) {
        const JsonValue& candidate = list ? (*list)[position] : root;
        if (!candidate.isObject()) continue;
        const JsonValue* config = candidate.member("config");
        const JsonValue& source = config ? *config : candidate;
        if (!looksLikeConfig(source)) continue;

        ImportEntry entry;
        const JsonValue* name = candidate.member("name");
        if (name && name->isString() && !name->stringView().empty()) {
            entry.name = std::string(name->stringView());
        } else {
            entry.name = std::string(fallbackName.empty() ? kDefaultImportedName : fallbackName);
            // position also counts skipped elements: an unnamed entry at index 2 becomes "Imported
            // Preset (3)" even when index 1 was unusable.
            if (position > 0) entry.name += " (" + std::to_string(position + 1) + ")";
        }
        // Cutting after the suffix is added keeps the whole name, number included, within the
        // limit.
        if (entry.name.size() > kMaxPresetNameBytes) entry.name.resize(kMaxPresetNameBytes);
        entry.config = readConfigJson(source, base);
        entries.push_back(std::move(entry));
    }
    return !entries.empty();
}

bool parseImportText(std::string_view text, std::string_view fallbackName, const MasteringConfig& current,
                     std::vector<ImportEntry>& entries, std::string& error) {
    entries.clear();
    // Equaliser text is recognised first and its refusal is final: the error then speaks about
    // that text, and JSON is not tried.
    if (looksLikeEqText(text)) {
        ImportEntry entry;
        if (!applyEqText(text, current, entry.config, error)) return false;
        entry.name = std::string(fallbackName.empty() ? kDefaultImportedName : fallbackName);
        if (entry.name.size() > kMaxPresetNameBytes) entry.name.resize(kMaxPresetNameBytes);
        entries.push_back(std::move(entry));
        return true;
    }
    if (parsePresetImport(text, fallbackName, firstPresetConfig(), entries)) return true;
    error = "it holds no usable preset";
    return false;
}

std::string fileBaseName(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // With the dot at index 0 nothing is cut, so ".json" stays whole instead of becoming an empty
    // name.
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

bool readImportFile(const std::filesystem::path& path, std::string& text, std::string& error) {
    text.clear();
    // With an error code the status call reports failure through ec instead of throwing.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        error = "file not found";
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        error = "is a directory, not a file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open the file for reading";
        return false;
    }
    // Read at most one byte beyond the limit: enough to tell that a file is too large without reading
    // all of it (and without trusting a size reported for special files).
    std::string content(kMaxImportFileBytes + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer ends with eofbit and failbit set, which is the normal case
    // here; only badbit means that reading itself failed.
    if (in.bad()) {
        error = "read error";
        return false;
    }
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.empty()) {
        error = "the file is empty";
        return false;
    }
    if (content.size() > kMaxImportFileBytes) {
        error = "the file is larger than 2 MiB";
        return false;
    }
    if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
    text = std::move(content);
    return true;
}

}  // namespace ostrel
