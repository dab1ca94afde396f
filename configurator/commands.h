// The command handlers behind the dispatch, one group per source file. Internal to the configurator.
#pragma once

#include <string>
#include <vector>

#include "configurator/configurator.h"

namespace ostrel::configurator {

// "init-ipc": creates the shared state file and gives it and the product data folder their access rules.
int runInitIpc(const std::vector<std::string>& args, Console console);

// "list" and "status": what the registry says about endpoints and registration; never fail.
int runList(const std::vector<std::string>& args, Console console);
int runStatus(const std::vector<std::string>& args, Console console);

// "attach <guid | --default> [options]" and "detach <guid | --all> [--restart-audio]"; args[1] exists.
int runAttach(const std::vector<std::string>& args, Console console);
int runDetach(const std::vector<std::string>& args, Console console);

// "start-audio" and "stop-audio": start and stop the audio service (administrators only).
int runStartAudio(const std::vector<std::string>& args, Console console);
int runStopAudio(const std::vector<std::string>& args, Console console);
// The audio service's state as status shows it: "RUNNING (pid N)", "STARTING", "STOPPING",
// "STOPPED" or "NOT INSTALLED".
std::string audioServiceStateText();

}  // namespace ostrel::configurator
