// The command handlers behind the dispatch, one group per source file. Internal to the configurator.
#pragma once

#include <string>
#include <vector>

#include "configurator/configurator.h"

namespace ostrel::configurator {

// "init-ipc": creates the shared state file and gives it and the product data folder their access rules.
int runInitIpc(const std::vector<std::string>& args, Console console);

}  // namespace ostrel::configurator
