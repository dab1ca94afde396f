#include <string>

#include "apo/apo.h"
#include "configurator/attach.h"
#include "configurator/audio_service.h"
#include "configurator/commands.h"
#include "configurator/endpoints.h"
#include "configurator/fx_properties.h"
#include "os/paths.h"
#include "shared_state/shared_state.h"

namespace ostrel::configurator {

using namespace ostrel::os;
using namespace ostrel::system;

namespace {

bool attachedOrBackedUp(const EndpointInfo& e) { return e.isAttached || e.hasBackup; }

}  // namespace

int runList(const std::vector<std::string>&, Console console) {
    ensureAudioService();
    for (const EndpointInfo& e : enumerateRenderEndpoints()) {
        const bool active = e.deviceState == fx::kDeviceStateActive;
        // Inactive endpoints are listed only while they still carry the object or have a backup
        // file. These are the same ones that "detach --all" would handle, so nothing it touches is
        // hidden here.
        if (!active && !attachedOrBackedUp(e)) continue;
        console.out << e.id << " | " << (e.description.empty() ? "(Unnamed)" : e.description) << " ("
                    << (e.interfaceName.empty() ? "Audio" : e.interfaceName) << ")";
        if (e.isDefault) console.out << " [DEFAULT]";
        console.out << (active ? " [ACTIVE]" : " [INACTIVE]");
        if (e.isAttached) console.out << " [OSTREL ATTACHED]";
        if (e.hasBackup) console.out << " [BACKUP]";
        console.out << "\n";
    }
    console.out.flush();
    return kExitSuccess;
}

int runStatus(const std::vector<std::string>&, Console console) {
    ensureAudioService();
    std::string registered;
    RegKey server;
    const bool found = regOpenKey(RegRoot::ClassesRoot, apo::kInprocServerKey, kRegRead, server) == kErrorSuccess &&
                       readRegistryString(server, "", registered) && !registered.empty();
    console.out << "COM CLSID " << apo::kOstrelProApoClsidText << ": " << (found ? registered : "NOT REGISTERED")
                << "\n";
    std::string message;
    const bool engine = checkApoRegistration(message);
    console.out << "APO Engine Registry (HKCR\\AudioEngine\\AudioProcessingObjects): " << (engine ? "OK" : message)
                << "\n";
    console.out << "Shared IPC File (" << sharedStateFilePath()
                << "): " << (pathExists(sharedStateFilePath()) ? "PRESENT" : "NOT INITIALIZED") << "\n";
    console.out << "Audio Service (" << kAudioServiceName << "): " << audioServiceStateText() << "\n";
    for (const EndpointInfo& e : enumerateRenderEndpoints()) {
        if (!attachedOrBackedUp(e)) continue;
        console.out << "  Endpoint " << e.id << " (" << e.description
                    << "): " << (e.isAttached ? "ATTACHED" : "RESTORED");
        if (e.hasBackup) console.out << " [BACKUP PRESENT]";
        console.out << "\n";
    }
    console.out.flush();
    return kExitSuccess;
}

int runAttach(const std::vector<std::string>& args, Console console) {
    ensureAudioService();
    AttachOptions options;
    options.endpoint = args[1];
    options.dllPath = defaultApoLibraryPath();
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--restart-audio") {
            options.restartAudio = true;
        } else if (args[i] == "--no-auto-rollback") {
            options.autoRollback = false;
        } else if (args[i] == "--dll" && i + 1 < args.size()) {
            // The bounds test keeps args[++i] inside the vector, and the increment consumes the
            // path so that it is not taken for an option. In "attach X --dll P --restart-audio", i
            // goes from 2 to 3 here and the loop goes on at 4.
            options.dllPath = args[++i];
        }
    }
    std::string endpointId = options.endpoint;
    if (endpointId == "--default") {
        endpointId = getDefaultRenderEndpointId();
        if (endpointId.empty()) {
            console.err << "[ERROR] Could not resolve default Windows render endpoint.\n";
            console.err.flush();
            return kExitFailure;
        }
    }
    return attachEndpoint(console, endpointId, options.dllPath, options.restartAudio, options.autoRollback)
               ? kExitSuccess
               : kExitFailure;
}

int runDetach(const std::vector<std::string>& args, Console console) {
    ensureAudioService();
    const std::string& target = args[1];
    bool restartAudio = false;
    for (std::size_t i = 2; i < args.size(); ++i) restartAudio = restartAudio || args[i] == "--restart-audio";
    if (target != "--all") return detachEndpoint(console, target, restartAudio) ? kExitSuccess : kExitFailure;
    bool all = true;
    for (const EndpointInfo& e : enumerateRenderEndpoints()) {
        // The call stands left of &&, so one failure does not keep the later endpoints from being
        // tried; swapped, the first failure would end the work. The false defers the restart to
        // the single one after the loop.
        if (attachedOrBackedUp(e)) all = detachEndpoint(console, e.id, false) && all;
    }
    // One restart serves all the endpoints and is left out when a detach failed. With nothing to
    // detach, all is still true and the restart takes place.
    if (restartAudio && all) restartAudioService();
    return all ? kExitSuccess : kExitFailure;
}

}  // namespace ostrel::configurator
