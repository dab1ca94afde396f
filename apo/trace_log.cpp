#include "apo/trace_log.h"

#include <cstdio>
#include <string>

#include "apo/apo.h"
#include "os/log_file.h"
#include "os/paths.h"
#include "os/process_info.h"

namespace ostrel::apo {

namespace {

constexpr std::size_t kPathChars = 260;  // the platform's path buffer
constexpr std::size_t kLineBytes = 384;
constexpr std::size_t kExeNameChars = 64;

// "ProgramData" when it leaves room for the file name in the path buffer, otherwise the machine's.
std::string traceFolder() {
    const auto value = os::getEnvironmentVariable("ProgramData");
    std::string base;
    if (value) {
        const std::size_t n = os::wideCharCount(*value);
        if (n > 0 && n + 32 < kPathChars) base = *value;
    }
    if (base.empty()) base = os::joinPath(os::systemRoot(), "ProgramData");
    return os::joinPath(base, "OSTRELPRO");
}

std::string executableName() {
    const std::string path = os::currentExecutablePath();
    if (path.empty() || path.size() >= kPathChars) return "unknown";
    const auto cut = path.find_last_of("\\/");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (name.size() > kExeNameChars - 1) name.resize(kExeNameChars - 1);
    return name;
}

}  // namespace

void traceEvent(const char* event, system::HRESULT hr, std::uint32_t channels, double rate,
                const char* detail) noexcept {
    try {
        const std::string folder = traceFolder();
        const std::string exe = executableName();
        char line[kLineBytes];
        const unsigned long pid = os::currentProcessId();
        const unsigned long code = static_cast<std::uint32_t>(hr);
        int n;
        if (detail != nullptr && detail[0] != '\0') {
            n = std::snprintf(line, sizeof line, "[pid=%lu exe=%s] %s hr=0x%08lX ch=%u sr=%.0f (%s)\r\n", pid,
                              exe.c_str(), event, code, channels, rate, detail);
        } else {
            n = std::snprintf(line, sizeof line, "[pid=%lu exe=%s] %s hr=0x%08lX ch=%u sr=%.0f\r\n", pid,
                              exe.c_str(), event, code, channels, rate);
        }
        if (n <= 0) return;
        const std::size_t bytes = static_cast<std::size_t>(n) < kLineBytes - 1 ? static_cast<std::size_t>(n)
                                                                               : kLineBytes - 1;
        // The configurator takes the log's lines for proof of what this process did: they go only
        // into a file of this process's own user, never into one that another user put there.
        os::appendToOwnLogFile(folder, kTraceLogFileName, line, bytes);
    } catch (...) {
        // The trace never reports failures: an event that cannot be written is lost.
    }
}

}  // namespace ostrel::apo
