#include "os/process_info.h"

#include <climits>
#include <unistd.h>

namespace ostrel::os {

std::uint32_t currentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::string currentExecutablePath() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace ostrel::os
