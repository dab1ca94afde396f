// Paths and environment on Windows: the process environment through the wide-character calls, the
// program's folder from its module file name, the data folders from ProgramData and APPDATA.
#include "os/paths.h"

#include <cstdint>
#include <cstdio>

#include "os/wide_windows.h"

namespace ostrel::os {

namespace {

constexpr std::size_t kMaxPathChars = 260;

std::string nonEmptyVariable(std::string_view name) {
    auto value = getEnvironmentVariable(name);
    return value ? *value : std::string();
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::optional<std::string> getEnvironmentVariable(std::string_view name) {
    const std::wstring key = widen(name);
    if (key.empty()) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);
    }
}

bool setEnvironmentVariable(std::string_view name, std::string_view value) {
    const std::wstring key = widen(name), text = widen(value);
    return !key.empty() && ::SetEnvironmentVariableW(key.c_str(), text.c_str()) != 0;
}

bool unsetEnvironmentVariable(std::string_view name) {
    const std::wstring key = widen(name);
    return !key.empty() && ::SetEnvironmentVariableW(key.c_str(), nullptr) != 0;
}

std::string exeDirectory() {
    wchar_t buffer[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n == 0 || n >= std::size(buffer)) return ".";
    const std::string path = narrow(std::wstring_view(buffer, n));
    const auto cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return ".";
    return path.substr(0, cut);
}

// The machine's Windows folder; OSTREL_SYSTEM_ROOT (a test's private root) takes its place.
std::string systemRoot() {
    if (std::string root = nonEmptyVariable("OSTREL_SYSTEM_ROOT"); !root.empty()) return root;
    if (std::string root = nonEmptyVariable("SystemRoot"); !root.empty()) return root;
    return "C:\\Windows";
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
    while (value.size() > 3 && isSeparator(value.back())) value.pop_back();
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
    if (std::string value = nonEmptyVariable("APPDATA"); !value.empty()) return value;
    return joinPath(nonEmptyVariable("USERPROFILE"), "AppData\\Roaming");
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    while (!b.empty() && isSeparator(b.front())) b.remove_prefix(1);
    std::string out(a);
    if (!isSeparator(out.back())) out.push_back('\\');
    out.append(b);
    return out;
}

bool createDirectory(const std::string& path) {
    const std::wstring wide = widen(path);
    if (wide.empty()) return false;
    if (::CreateDirectoryW(wide.c_str(), nullptr) == 0 && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool createDirectories(const std::string& path) {
    // A drive ("C:\") or a share's root is never created: the walk starts after it.
    std::size_t start = 1;
    if (path.size() >= 3 && path[1] == ':' && isSeparator(path[2])) start = 3;
    for (std::size_t pos = path.find_first_of("\\/", start); pos != std::string::npos;
         pos = path.find_first_of("\\/", pos + 1)) {
        const std::wstring parent = widen(path.substr(0, pos));
        if (::CreateDirectoryW(parent.c_str(), nullptr) == 0 && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return createDirectory(path);
}

bool pathExists(const std::string& path) {
    const std::wstring wide = widen(path);
    return !wide.empty() && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace ostrel::os
