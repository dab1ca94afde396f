// Appending lines to a diagnostic log file that several processes write at once.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel::os {

// Size at which the system's own logs begin a new file; the one before is kept beside it as
// "<name>.1", so that a log that others can make grow holds at most about twice this much.
inline constexpr std::size_t kLogRotateBytes = std::size_t{4} << 20;

// Appends size bytes to folder/name with one write (so lines of concurrent writers never mix),
// creating the file when it is missing (mode rw for everyone less the umask). The folder is not
// created. The file is never reached through a symbolic link, and a file that is not a regular file
// or has more than one hard link is left alone: a folder that users can write to must not make a
// privileged writer append to a file elsewhere. With rotateAtBytes non-zero, a file that has reached
// that size first becomes "<name>.1" (replacing an older one) and a new file is begun. False when
// nothing was written.
bool appendToLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size,
                     std::size_t rotateAtBytes = 0);

// The same for a log whose lines must be the writer's own: a missing file is created with mode 0644
// (only its creator may write it), and an existing one is appended to only when this process's user
// owns it. A file that another user put in a shared folder never receives the writer's lines, so
// they cannot lend it credibility.
bool appendToOwnLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size);

// Opens folder/name for appending under appendToLogFile's rules and rotation (for a process's
// output: a daemon's standard output and error), creating it with `mode` less the umask. The
// descriptor (close-on-exec), or -1 when the file cannot be opened.
int openLogFile(const std::string& folder, const std::string& name, std::size_t rotateAtBytes, unsigned mode);

// True when this process's standard error is a regular file: a daemon's output log, which a program
// that keeps a log of its own need not fill with a second copy of every line.
bool standardErrorIsAFile();

}  // namespace ostrel::os
