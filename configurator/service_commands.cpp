#include <string>
#include <vector>

#include "configurator/audio_service.h"
#include "configurator/commands.h"
#include "os/security.h"
#include "system/services/services.h"

namespace ostrel::configurator {

using namespace ostrel::os;
using namespace ostrel::system;

namespace {

// Opens the audio service for the command, or reports why it cannot be: a missing administrator
// right, or a machine without the service.
bool openForCommand(const char* command, std::uint32_t access, Console console) {
    if (!isAdministrator()) {
        console.err << "[ERROR] Run " << command << " as Administrator.\n";
        console.err.flush();
        return false;
    }
    ServiceHandle audio;
    const ServiceError e = openService(kAudioServiceName, access, audio);
    closeService(audio);
    if (e == kServiceOk) return true;
    console.err << "[ERROR] Cannot open the audio service " << kAudioServiceName << " (err " << e << ").\n";
    console.err.flush();
    return false;
}

}  // namespace

std::string audioServiceStateText() {
    ServiceHandle audio;
    if (openService(kAudioServiceName, kServiceQueryStatus, audio) != kServiceOk) return "NOT INSTALLED";
    ServiceStatus status;
    const ServiceError e = queryServiceStatus(audio, status);
    closeService(audio);
    if (e != kServiceOk) return "UNKNOWN (err " + std::to_string(e) + ")";
    switch (status.state) {
        case kServiceRunning: return "RUNNING (pid " + std::to_string(status.processId) + ")";
        case kServiceStartPending: return "STARTING";
        case kServiceStopPending: return "STOPPING";
        default: return "STOPPED";
    }
}

int runStartAudio(const std::vector<std::string>&, Console console) {
    ensureAudioService();
    if (!openForCommand("start-audio", kServiceStart | kServiceQueryStatus, console)) return kExitFailure;
    AudioServiceController controller;
    if (!controller.startAudioService()) {
        console.err << "[ERROR] The audio service " << kAudioServiceName << " did not start.\n";
        console.err.flush();
        return kExitFailure;
    }
    console.out << "[OK] Audio service " << kAudioServiceName << " is running.\n";
    console.out.flush();
    return kExitSuccess;
}

int runStopAudio(const std::vector<std::string>&, Console console) {
    if (!openForCommand("stop-audio", kServiceStop | kServiceQueryStatus, console)) return kExitFailure;
    AudioServiceController controller;
    if (!controller.stopAudioService()) {
        console.err << "[ERROR] The audio service " << kAudioServiceName << " did not stop.\n";
        console.err.flush();
        return kExitFailure;
    }
    console.out << "[OK] Audio service " << kAudioServiceName << " is stopped.\n";
    console.out.flush();
    return kExitSuccess;
}

}  // namespace ostrel::configurator
