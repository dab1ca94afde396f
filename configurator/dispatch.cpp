#include <chrono>
#include <string_view>

#include "configurator/audio_service.h"
#include "configurator/commands.h"
#include "configurator/configurator.h"
#include "os/security.h"
#include "system/services/services.h"
#include "os/stop_signals.h"

namespace ostrel::configurator {

namespace {

// Commands that change the machine run one at a time: two attaches at once (or an attach and a
// stop of the audio service) would stop and start the audio service under each other and take
// each other's trace lines for their own proof.
constexpr const char* kConfiguratorLockName = "configurator";
constexpr auto kConfiguratorLockWait = std::chrono::seconds(5);

int usageError(Console console) {
    printUsage(console.out);
    return kExitFailure;
}

// Takes the machine's configurator lock for an administrator (others are refused by the command
// itself); false after the error was reported.
bool lockMachine(system::MachineLock& lock, Console console) {
    if (!os::isAdministrator()) return true;
    std::string error;
    switch (lock.acquire(kConfiguratorLockName, kConfiguratorLockWait, error)) {
        case system::MachineLock::Result::Acquired: return true;
        case system::MachineLock::Result::Busy:
            console.err << "[ERROR] Another configurator command is still running on this machine (it holds "
                        << system::MachineLock::path(kConfiguratorLockName)
                        << "); try again once it has finished.\n";
            break;
        case system::MachineLock::Result::Failed: console.err << "[ERROR] " << error << "\n"; break;
    }
    console.err.flush();
    return false;
}

}  // namespace

void printUsage(std::ostream& out) {
    out << "Ostrel PRO Endpoint Configurator\n"
           "Commands:\n"
           "  list                                 List Windows playback endpoints and status\n"
           "  status                               Check COM registration, IPC file, and attachments\n"
           "  init-ipc                             Initialize cross-session IPC file (Admin)\n"
           "  attach <guid | --default> [--dll <path>] [--restart-audio] [--no-auto-rollback]\n"
           "  detach <guid | --all> [--restart-audio]\n"
           "  start-audio                          Start the audio service Audiosrv (Admin)\n"
           "  stop-audio                           Stop the audio service Audiosrv (Admin)\n";
    out.flush();
}

int runConfigurator(const std::vector<std::string>& args, Console console) {
    if (args.empty()) return usageError(console);
    const std::string_view command = args[0];  // exact and case-sensitive
    if (command == "list") return runList(args, console);
    if (command == "status") return runStatus(args, console);
    const bool changesMachine = command == "init-ipc" || command == "start-audio" || command == "stop-audio" ||
                                ((command == "attach" || command == "detach") && args.size() >= 2);
    if (!changesMachine) return usageError(console);
    system::MachineLock lock;
    if (!lockMachine(lock, console)) return kExitFailure;
    // A restart of the audio service that a killed command left unfinished is finished first.
    resumeInterruptedAudioRestart();
    if (command == "init-ipc") return runInitIpc(args, console);
    if (command == "attach" || command == "detach") {
        // Attach and detach stop the audio service and change endpoints: a Ctrl-C, a closed terminal
        // or a kill request lets them finish the restart (and undo what was not proven) first.
        os::StopSignalDeferral deferral;
        return command == "attach" ? runAttach(args, console) : runDetach(args, console);
    }
    if (command == "start-audio") return runStartAudio(args, console);
    return runStopAudio(args, console);
}

}  // namespace ostrel::configurator
