// The running process: its id and the path of its executable.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::os {

std::uint32_t currentProcessId() noexcept;

// Full path of the program this process runs, empty when it cannot be determined.
std::string currentExecutablePath();

}  // namespace ostrel::os
