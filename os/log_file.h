// Appending lines to a diagnostic log file that several processes write at once.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel::os {

// Appends size bytes to folder/name with one write (so lines of concurrent writers never mix),
// creating the file when it is missing (mode rw for everyone less the umask). The folder is not
// created. The file is never reached through a symbolic link, and a file that is not a regular file
// or has more than one hard link is left alone: a folder that users can write to must not make a
// privileged writer append to a file elsewhere. False when nothing was written.
bool appendToLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size);

// The same for a log whose lines must be the writer's own: a missing file is created with mode 0644
// (only its creator may write it), and an existing one is appended to only when this process's user
// owns it. A file that another user put in a shared folder never receives the writer's lines, so
// they cannot lend it credibility.
bool appendToOwnLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size);

}  // namespace ostrel::os
