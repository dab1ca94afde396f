// A lock that processes sharing a file take around reading and rewriting it: an advisory lock on a
// lock file beside it, held while the object lives and released by the system when the holder dies.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ostrel::os {

class FileLock {
public:
    // Takes the lock of the lock file at path (created with mode 0600 when missing, never through a
    // symbolic link), waiting at most timeout while another process holds it. nullopt and error
    // (naming the file and the cause) when it cannot be had.
    static std::optional<FileLock> acquire(const std::string& path, std::chrono::milliseconds timeout,
                                           std::string& error);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ostrel::os
