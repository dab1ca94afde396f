#include <string>
#include <vector>

#include "configurator/commands.h"
#include "os/security.h"
#include "shared_state/shared_state.h"

namespace ostrel::configurator {

int runInitIpc(const std::vector<std::string>&, Console console) {
    if (!os::isAdministrator()) {
        console.err << "[ERROR] Run init-ipc as Administrator.\n";
        console.err.flush();
        return kExitFailure;
    }
    std::string error;
    std::vector<std::string> warnings;
    const bool initialized = initializeSharedStateFile(&error, &warnings);
    for (const std::string& warning : warnings) console.err << "[WARN] " << warning << "\n";
    console.err.flush();
    if (!initialized) {
        // A file or folder that is unsafe to touch is named; other failures stay silent.
        if (!error.empty()) {
            console.err << "[ERROR] " << error << "\n";
            console.err.flush();
        }
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace ostrel::configurator
