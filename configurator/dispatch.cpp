#include <string_view>

#include "configurator/commands.h"
#include "configurator/configurator.h"

namespace ostrel::configurator {

namespace {

int usageError(Console console) {
    printUsage(console.out);
    return kExitFailure;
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
    if (command == "init-ipc") return runInitIpc(args, console);
    if (command == "list") return runList(args, console);
    if (command == "status") return runStatus(args, console);
    if (command == "attach" && args.size() >= 2) return runAttach(args, console);
    if (command == "detach" && args.size() >= 2) return runDetach(args, console);
    if (command == "start-audio") return runStartAudio(args, console);
    if (command == "stop-audio") return runStopAudio(args, console);
    return usageError(console);
}

}  // namespace ostrel::configurator
