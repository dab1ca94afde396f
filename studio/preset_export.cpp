/*
 * Turns a preset's name and configuration into the JSON text of an export, and the same name into
 * one usable for a file. Both start from cutName, so the two results share one limit and one
 * default.
 */
#include "studio/preset_export.h"

#include "common/json.h"
#include "common/json_writer.h"
#include "studio/preset_import.h"
#include "common/utf8.h"

namespace ostrel {

namespace {

std::string_view cutName(std::string_view name) {
    if (name.size() > kMaxPresetNameBytes) name = name.substr(0, kMaxPresetNameBytes);
    return name.empty() ? kDefaultPresetName : name;
}

}  // namespace

std::string buildPresetFile(std::string_view name, const MasteringConfig& config) {
    std::string out;
    JsonWriter w(out, 2);
    w.beginObject().member("format", "ostrel-pro-preset");
    w.key("version").integer(1);
    w.member("name", cutName(name));
    // The configuration is already JSON text here, so it goes in raw; written as a string member
    // it would be quoted.
    w.key("config").raw(writeConfigJson(normalizeConfig(config)));
    w.endObject();
    out += '\n';
    return out;
}

std::string sanitizeFileName(std::string_view name) {
    // A cut inside a character leaves an ill-formed tail; it becomes U+FFFD, as the conversion to
    // the platform's wide characters does.
    std::string text = makeValidUtf8(cutName(name));
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    // A name such as "..." passes cutName but is emptied by the loop above.
    return text.empty() ? std::string(kDefaultPresetName) : text;
}

}  // namespace ostrel
