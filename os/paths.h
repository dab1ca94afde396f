// Paths and environment: environment variables, the running executable's folder, the system root
// (the folder that stands in for the machine), the "ProgramData" and roaming application data
// folders, and path joining. Paths are native UTF-8 strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::os {

// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> getEnvironmentVariable(std::string_view name);
// Sets (overwriting) or removes a variable of this process; false on failure (bad name).
bool setEnvironmentVariable(std::string_view name, std::string_view value);
bool unsetEnvironmentVariable(std::string_view name);

// The folder of the running executable, "." when it cannot be determined.
std::string exeDirectory();

// $OSTREL_SYSTEM_ROOT; otherwise /var/lib/ostrelpro for root and $XDG_STATE_HOME/ostrelpro
// (default ~/.local/state/ostrelpro) for other users.
std::string systemRoot();

// Sixteen hexadecimal digits that identify the system root, for names that must differ between
// stand-in machines (named mappings, the single-instance folder).
std::string systemRootId();

// The "ProgramData" folder: the variable ProgramData when it is set, not empty and shorter than 260
// characters (the platform's path buffer), otherwise <system root>/ProgramData. No trailing separator.
std::string programDataFolder();

// Length of UTF-8 text in the platform's wide characters (UTF-16 code units), the unit in which path
// buffers are measured.
std::size_t wideCharCount(std::string_view utf8);

// The roaming application data folder: $XDG_CONFIG_HOME, default ~/.config.
std::string roamingAppDataFolder();

// a + separator + b, with exactly one separator between them; b alone when a is empty.
std::string joinPath(std::string_view a, std::string_view b);

// Creates one folder (mode rwx for everyone less the umask); true when it exists afterwards as a
// folder (a symbolic link to a folder does not count).
bool createDirectory(const std::string& path);

// Creates path and every missing parent folder; true when path is a folder afterwards.
bool createDirectories(const std::string& path);

// Whether something exists at path (its attributes can be read); a dangling link counts.
bool pathExists(const std::string& path);

}  // namespace ostrel::os
