#include "os/paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::os {

namespace {

// The platform's path buffer: a value of 260 characters or more does not fit.
constexpr std::size_t kMaxPathChars = 260;

std::string homeFolder() {
    if (auto home = getEnvironmentVariable("HOME"); home && !home->empty()) return *home;
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

std::string nonEmptyVariable(std::string_view name) {
    auto value = getEnvironmentVariable(name);
    return value ? *value : std::string();
}

}  // namespace

std::optional<std::string> getEnvironmentVariable(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool setEnvironmentVariable(std::string_view name, std::string_view value) {
    const std::string key(name), text(value);
    return !key.empty() && ::setenv(key.c_str(), text.c_str(), 1) == 0;
}

bool unsetEnvironmentVariable(std::string_view name) {
    const std::string key(name);
    return !key.empty() && ::unsetenv(key.c_str()) == 0;
}

std::string exeDirectory() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return ".";
    const std::string path(buffer, static_cast<std::size_t>(n));
    const auto cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

std::string systemRoot() {
    if (std::string root = nonEmptyVariable("OSTREL_SYSTEM_ROOT"); !root.empty()) return root;
    if (geteuid() == 0) return "/var/lib/ostrelpro";
    std::string state = nonEmptyVariable("XDG_STATE_HOME");
    if (state.empty()) state = joinPath(homeFolder(), ".local/state");
    return joinPath(state, "ostrelpro");
}

std::string systemRootId() {
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : systemRoot()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(hash));
    return id;
}

std::string programDataFolder() {
    std::string value = nonEmptyVariable("ProgramData");
    if (value.empty() || wideCharCount(value) >= kMaxPathChars) return joinPath(systemRoot(), "ProgramData");
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

std::size_t wideCharCount(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;  // a four-byte sequence is a surrogate pair
    }
    return n;
}

std::string roamingAppDataFolder() {
    std::string config = nonEmptyVariable("XDG_CONFIG_HOME");
    if (!config.empty()) return config;
    return joinPath(homeFolder(), ".config");
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
    std::string out(a);
    if (out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

bool createDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectories(const std::string& path) {
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string parent = path.substr(0, pos);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return createDirectory(path);
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ostrel::os
