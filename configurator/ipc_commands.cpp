#include <string>

#include "configurator/commands.h"
#include "platform/security.h"
#include "shared_state/shared_state.h"

namespace ostrel::configurator {

int runInitIpc(const std::vector<std::string>&, Console console) {
    if (!platform::isAdministrator()) {
        console.err << "[ERROR] Run init-ipc as Administrator.\n";
        console.err.flush();
        return kExitFailure;
    }
    std::string error;
    if (!initializeSharedStateFile(&error)) {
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
