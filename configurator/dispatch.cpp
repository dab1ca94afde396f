#include <string_view>

#include "configurator/commands.h"
#include "configurator/configurator.h"

namespace ostrel::configurator {

namespace {

// Commands whose handlers are not part of this build yet answer like an unknown command.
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
           "  detach <guid | --all> [--restart-audio]\n";
    out.flush();
}

int runConfigurator(const std::vector<std::string>& args, Console console) {
    if (args.empty()) return usageError(console);
    const std::string_view command = args[0];  // exact and case-sensitive
    if (command == "init-ipc") return runInitIpc(args, console);
    if (command == "list" || command == "status") return usageError(console);
    if (command == "attach" || command == "detach") return usageError(console);  // with or without a target
    return usageError(console);
}

}  // namespace ostrel::configurator
