/*
 * Closes owned POSIX descriptors and turns read, write and pread, which may move fewer bytes than
 * asked, into loops that run until the whole size is moved, the data ends or a call fails for a
 * reason other than an interrupting signal.
 */
#include "os/descriptor.h"

#include <cerrno>
#include <unistd.h>

namespace ostrel::os {

void Descriptor::reset(int fd) noexcept {
    // Being handed the descriptor already held must not close it, or fd_ would name a closed
    // number.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

bool readFully(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t readFullyAt(int fd, std::uint64_t offset, void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // The end of the file is no error: 100 bytes asked for at offset 50 of a 120-byte file
        // return 70.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

}  // namespace ostrel::os
