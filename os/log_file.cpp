#include "os/log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::os {

namespace {

bool appendTo(const std::string& folder, const std::string& name, const char* data, std::size_t size, mode_t mode,
              bool ownOnly) {
    if (data == nullptr || name.empty() || name.find('/') != std::string::npos) return false;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    // Non-blocking open: a named pipe planted under the log's name must not stall the writer.
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    ::close(dir);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && (!ownOnly || st.st_uid == ::geteuid());
    if (ok && size > 0) {
        ssize_t n;
        do {
            n = ::write(fd, data, size);
        } while (n < 0 && errno == EINTR);
        ok = n == static_cast<ssize_t>(size);
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool appendToLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size) {
    return appendTo(folder, name, data, size, 0666, false);
}

bool appendToOwnLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size) {
    return appendTo(folder, name, data, size, 0644, true);
}

}  // namespace ostrel::os
