#include "configurator/endpoints.h"

#include <cstdio>

#include "apo/apo.h"
#include "system/audio/audio_devices.h"
#include "configurator/fx_backup.h"
#include "configurator/fx_properties.h"
#include "os/paths.h"
#include "shared_state/shared_state.h"

namespace ostrel::configurator {

using namespace ostrel::os;
using namespace ostrel::system;

namespace {

bool queryDword(const RegKey& key, std::string_view name, std::uint32_t& out) {
    const std::optional<std::uint32_t> value = regGetDword(key, name);
    if (value) out = *value;
    return value.has_value();
}

// One match is enough. The three single effects are tried first, then the items of the composite
// endpoint list.
bool namesOstrel(const RegKey& fx) {
    for (const char* name : {fx::kEndpointEffect, fx::kStreamEffect, fx::kModeEffect}) {
        std::string value;
        if (readRegistryString(fx, name, value) && isOstrelClsid(value)) return true;
    }
    std::vector<std::string> list;
    if (readRegistryMultiString(fx, fx::kCompositeEndpointEffects, list)) {
        for (const std::string& item : list) {
            if (isOstrelClsid(item)) return true;
        }
    }
    return false;
}

// Folds only A to Z, independent of the locale; other bytes must be equal. That is enough for GUID
// text, whose letters are all ASCII.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::vector<EndpointInfo> enumerateRenderEndpoints() {
    const std::string defaultId = getDefaultRenderEndpointId();
    std::vector<EndpointInfo> out;
    RegKey render;
    if (regOpenKey(RegRoot::LocalMachine, fx::kRenderKey, kRegRead, render) != kErrorSuccess) return out;
    std::string name;
    for (std::uint32_t index = 0; regEnumKey(render, index, name) == kErrorSuccess; ++index) {
        RegKey endpoint;
        // An endpoint whose own key does not open is left out, whereas one without a properties or
        // effects key is still listed, with empty texts and isAttached false.
        if (regOpenKey(render, name, kRegRead, endpoint) != kErrorSuccess) continue;
        EndpointInfo info;
        info.id = name;
        // The default comes from the device id and the name from the registry, so their letter
        // case may differ. An empty defaultId means the lookup failed, and then no entry is
        // marked.
        info.isDefault = !defaultId.empty() && equalsIgnoringAsciiCase(defaultId, info.id);
        queryDword(endpoint, fx::kDeviceStateValue, info.deviceState);
        RegKey properties;
        if (regOpenKey(endpoint, fx::kPropertiesSubkey, kRegRead, properties) == kErrorSuccess) {
            readRegistryString(properties, fx::kDescription, info.description);
            readRegistryString(properties, fx::kInterfaceName, info.interfaceName);
        }
        RegKey effects;
        if (regOpenKey(endpoint, fx::kFxPropertiesSubkey, kRegRead, effects) == kErrorSuccess) {
            info.isAttached = namesOstrel(effects);
            std::uint32_t disabled = 0;
            info.sysFxDisabled = queryDword(effects, fx::kSysFxDisabled, disabled) && disabled != 0;
        }
        // info.id has the subkey's own spelling, as does the result of resolveEndpointId, so both
        // lead to the same backup file.
        info.hasBackup = pathExists(backupFilePath(info.id));
        out.push_back(std::move(info));
    }
    return out;
}

std::string getDefaultRenderEndpointId() {
    std::string device;
    if (failed(getDefaultRenderEndpoint(device))) return {};
    return std::string(endpointKeyName(device));
}

bool readRegistryString(const RegKey& key, std::string_view name, std::string& out) {
    std::optional<std::string> text = regGetString(key, name);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

bool readRegistryMultiString(const RegKey& key, std::string_view name, std::vector<std::string>& out) {
    out.clear();
    std::optional<std::vector<std::string>> items = regGetMultiString(key, name);
    if (!items) return false;
    out = std::move(*items);
    return true;
}

bool isOstrelClsid(std::string_view text) { return equalsIgnoringAsciiCase(text, apo::kOstrelProApoClsidText); }

// Tests only that the two keys open, not what they contain. It stops at the first missing one, so
// message names just that key; on success message is left as it was.
bool checkApoRegistration(std::string& message) {
    for (const char* path : {apo::kInprocServerKey, apo::kEngineKey}) {
        RegKey key;
        if (regOpenKey(RegRoot::ClassesRoot, path, kRegRead, key) != kErrorSuccess) {
            message = std::string("Missing HKCR\\") + path;
            return false;
        }
    }
    return true;
}

std::string backupsDirectory() { return joinPath(productDataFolder(), kBackupsFolderName); }

std::string backupFileName(std::string_view endpointId) { return std::string(endpointId) + kFxBackupExtension; }

std::string backupFilePath(std::string_view endpointId) {
    return joinPath(backupsDirectory(), backupFileName(endpointId));
}

std::string endpointKeyPath(std::string_view endpointId) {
    return std::string(fx::kRenderKey) + "\\" + std::string(endpointId);
}

std::string fxPropertiesKeyPath(std::string_view endpointId) {
    return endpointKeyPath(endpointId) + "\\" + std::string(fx::kFxPropertiesSubkey);
}

bool resolveEndpointId(std::string_view endpointId, std::string& canonical) {
    // The match against existing subkeys would not be enough alone: a registry key name may
    // contain "/" or "..", and the identifier also becomes a file name.
    if (endpointId.empty() || endpointId.find("..") != std::string_view::npos) return false;
    for (char c : endpointId) {
        // char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative, fall
        // below 0x20 and be refused as a control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || u < 0x20 || u == 0x7F) return false;
    }
    RegKey render;
    if (regOpenKey(RegRoot::LocalMachine, fx::kRenderKey, kRegRead, render) != kErrorSuccess) return false;
    // Among the subkeys by name, not by opening a path: the identifier is one component exactly.
    std::string name;
    for (std::uint32_t index = 0; regEnumKey(render, index, name) == kErrorSuccess; ++index) {
        if (regNamesEqual(name, endpointId)) {
            canonical = name;
            return true;
        }
    }
    return false;
}

// Keeps an identifier from breaking the line or steering the console: byte 0x0A becomes the four
// characters \x0A. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string printableId(std::string_view endpointId) {
    std::string out;
    for (char c : endpointId) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace ostrel::configurator
