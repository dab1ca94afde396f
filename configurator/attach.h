// Attaching the processing object to an endpoint and detaching it again: the library deployment,
// its registration, the backup of the endpoint's effect settings, their rewrite and their restore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "configurator/configurator.h"
#include "configurator/fx_backup.h"
#include "system/registry/registry.h"

namespace ostrel::configurator {

struct AttachOptions {
    std::string endpoint;  // the identifier as typed, or "--default"
    std::string dllPath;   // the library to register; by default the one beside the configurator
    bool restartAudio = false;
    bool autoRollback = true;
};

// The library beside the running program, and where attach deploys it.
std::string defaultApoLibraryPath();
std::string deployedApoLibraryPath();

bool attachEndpoint(Console console, const std::string& endpointId, const std::string& dllPath, bool restartAudio,
                    bool autoRollback);
bool detachEndpoint(Console console, const std::string& endpointId, bool restartAudio);

// Copies the library into the product data folder (through a temporary file with the final access
// rights, renamed over the target) and yields the path to register: the deployed copy, or the
// source itself when the copy failed.
std::string deployApoDll(Console console, const std::string& source);

// Keeps an existing backup only when it loads; otherwise saves every value of the key and reads the
// file back. False when the key cannot be read completely, its values pass a limit of the backup's
// reader, or the file cannot be written or does not read back as written; refusal then names the
// limit or the file (empty for other failures).
bool saveFxBackup(const system::RegKey& fxProperties, std::string_view endpointId, std::string* refusal = nullptr);
// Reads the endpoint's backup; on failure, refusal names a file that is not to be trusted (empty
// when the file is just missing or malformed).
bool loadFxBackup(std::string_view endpointId, std::vector<FxBackupEntry>& entries, std::string* refusal = nullptr);

}  // namespace ostrel::configurator
