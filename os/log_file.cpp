#include "os/log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/descriptor.h"

namespace ostrel::os {

namespace {

// The log in the folder open as dir, for appending; -1 unless it is a regular file of one link (and,
// with ownOnly, this process's user's).
int openLogAt(int dir, const std::string& name, mode_t mode, bool ownOnly, struct stat& st) {
    // Non-blocking open: a named pipe planted under the log's name must not stall the writer.
    Descriptor fd(
        ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid()) return -1;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (ownOnly && st.st_uid != ::geteuid())) {
        return -1;
    }
    return fd.release();
}

int openLog(const std::string& folder, const std::string& name, std::size_t rotateAtBytes, mode_t mode, bool ownOnly) {
    if (name.empty() || name.find('/') != std::string::npos) return -1;
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return -1;
    struct stat st {};
    Descriptor fd(openLogAt(dir.get(), name, mode, ownOnly, st));
    if (fd.valid() && rotateAtBytes > 0 && static_cast<std::size_t>(st.st_size) >= rotateAtBytes) {
        // Only the file just opened is moved aside: a writer that rotated it a moment ago has put a
        // new one in its place, which stays.
        struct stat named {};
        const std::string old = name + ".1";
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino && ::renameat(dir.get(), name.c_str(), dir.get(), old.c_str()) == 0) {
            fd.reset(openLogAt(dir.get(), name, mode, ownOnly, st));
        }
    }
    return fd.release();
}

bool appendTo(const std::string& folder, const std::string& name, const char* data, std::size_t size,
              std::size_t rotateAtBytes, mode_t mode, bool ownOnly) {
    if (data == nullptr) return false;
    const Descriptor fd(openLog(folder, name, rotateAtBytes, mode, ownOnly));
    if (!fd.valid()) return false;
    // One write for the whole line (the file is opened for appending), so that lines of processes
    // writing at once never interleave.
    return writeFully(fd.get(), data, size);
}

}  // namespace

bool appendToLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size,
                     std::size_t rotateAtBytes) {
    return appendTo(folder, name, data, size, rotateAtBytes, 0666, false);
}

bool appendToOwnLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size) {
    return appendTo(folder, name, data, size, 0, 0644, true);
}

int openLogFile(const std::string& folder, const std::string& name, std::size_t rotateAtBytes, unsigned mode) {
    return openLog(folder, name, rotateAtBytes, static_cast<mode_t>(mode), false);
}

bool standardErrorIsAFile() {
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ostrel::os
