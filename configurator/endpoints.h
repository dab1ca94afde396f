// Endpoint discovery: the render endpoints of the registry with their attachment and backup state,
// the default endpoint, the registry reads shared by the configurator, the registration check, and
// the places of the backup files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system/registry/registry.h"

namespace ostrel::configurator {

struct EndpointInfo {
    std::string id;             // name of the endpoint's subkey below the Render key
    std::string description;    // empty when unknown
    std::string interfaceName;  // the adapter's name, empty when unknown
    std::uint32_t deviceState = 0;  // 1: active
    bool isDefault = false;
    bool isAttached = false;     // the effect settings name the processing object
    bool sysFxDisabled = false;  // filled, shown by no command
    bool hasBackup = false;
};

// In registry enumeration order.
std::vector<EndpointInfo> enumerateRenderEndpoints();

// The default console render endpoint's identifier (the part after the last "." of the device id),
// empty when there is none or the audio service does not answer.
std::string getDefaultRenderEndpointId();

// REG_SZ or REG_EXPAND_SZ (not expanded) of more than one byte, trailing NULs dropped; out is not
// touched on failure. An empty name reads the key's default value.
bool readRegistryString(const system::RegKey& key, std::string_view name, std::string& out);
// REG_MULTI_SZ of more than one byte, up to its first empty string; out is cleared first.
bool readRegistryMultiString(const system::RegKey& key, std::string_view name, std::vector<std::string>& out);

// The whole text equals the processing object's CLSID, letter case aside.
bool isOstrelClsid(std::string_view text);

// Whether the registration keys exist; otherwise message is "Missing HKCR\<key>".
bool checkApoRegistration(std::string& message);

// <product data folder>/backups and <backups>/<id>.fxbackup.
std::string backupsDirectory();
std::string backupFilePath(std::string_view endpointId);
std::string backupFileName(std::string_view endpointId);

// "<Render key>\<id>" below HKEY_LOCAL_MACHINE, and its FxProperties.
std::string endpointKeyPath(std::string_view endpointId);
std::string fxPropertiesKeyPath(std::string_view endpointId);

// An identifier typed by the administrator becomes a registry path and a file name: accepted only
// when it names an existing Render subkey and holds no path separator, "..", or control character.
// canonical receives the subkey's own spelling (names compare without regard to case; files do not).
bool resolveEndpointId(std::string_view endpointId, std::string& canonical);

// The identifier as it may be shown: control characters as \xNN.
std::string printableId(std::string_view endpointId);

}  // namespace ostrel::configurator
