// A lock that processes sharing a file take around reading and rewriting it: an advisory lock on a
// lock file beside it, held while the object lives and released by the system when the holder dies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "os/descriptor.h"

namespace ostrel::os {

class FileLock {
public:
    // Takes the lock of the lock file at path (created with mode 0600 when missing, never through a
    // symbolic link), waiting at most timeout while another process holds it. nullopt and error
    // (naming the file and the cause) when it cannot be had.
    static std::optional<FileLock> acquire(const std::string& path, std::chrono::milliseconds timeout,
                                           std::string& error);

private:
    explicit FileLock(Descriptor fd) : fd_(std::move(fd)) {}
    Descriptor fd_;
};

}  // namespace ostrel::os
