/*
 * Takes an exclusive flock on a lock file by trying without blocking and sleeping between tries
 * until a deadline. The lock belongs to the open descriptor, which moves into the returned
 * FileLock; on failure the local Descriptor closes it.
 */
#include "os/file_lock.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ostrel::os {

std::optional<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds timeout,
                                          std::string& error) {
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
        // Saved at once, since later calls may overwrite errno.
        const int code = errno;
        if (code != EWOULDBLOCK && code != EINTR) {
            error = "cannot lock " + path + ": " + std::strerror(code);
            break;
        }
        // Checked after a try, so a timeout of 0 still makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            error = path + " is held by another program";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace ostrel::os
