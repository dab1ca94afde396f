// The administrator's console tool: command-line dispatch and the commands behind it. One command
// per run; the result is the process exit code, 0 for success and 1 for any failure or usage error.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ostrel::configurator {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// Where a command writes: reports and the usage text to out, "[ERROR] ", "[WARN] " and
// "[AUTO-ROLLBACK] " lines to err.
struct Console {
    std::ostream& out;
    std::ostream& err;
};

// args[0] is the command, args[1] its target, options from args[2] on (the program name is not
// included).
int runConfigurator(const std::vector<std::string>& args, Console console);

void printUsage(std::ostream& out);

}  // namespace ostrel::configurator
