// Descriptors on Windows: a Descriptor holds a kernel handle (files, events, change notifications),
// closed with CloseHandle (a change notification is a kernel handle like any other); reads and writes go through
// ReadFile and WriteFile.
#include "os/descriptor.h"

#include "os/wide_windows.h"

namespace ostrel::os {

void Descriptor::reset(int fd) noexcept {
    // Passing the handle already held keeps it open; closing it would leave fd_ naming a dead
    // handle.
    if (fd_ >= 0 && fd_ != fd) ::CloseHandle(intToHandle(fd_));
    fd_ = fd;
}

bool readFully(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        // ReadFile counts in 32 bits, so a large request goes in pieces of at most 1 GiB; a plain
        // cast would turn a size of 4 GiB into 0. A 2.5 GiB read takes at least three calls.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD n = 0;
        // Success with n == 0 means the data ended before size bytes came, which is a failure
        // here.
        if (::ReadFile(intToHandle(fd), p, chunk, &n, nullptr) == 0 || n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

bool writeFully(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD n = 0;
        if (::WriteFile(intToHandle(fd), p, chunk, &n, nullptr) == 0 || n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

std::int64_t readFullyAt(int fd, std::uint64_t offset, void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const std::size_t left = size - got;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        OVERLAPPED at{};
        const std::uint64_t position = offset + got;
        // The 64-bit position is split over two 32-bit fields: 0x180000000 gives Offset 0x80000000
        // and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD n = 0;
        if (::ReadFile(intToHandle(fd), bytes + got, chunk, &n, &at) == 0) {
            // A read that starts at or past the end can fail with this code when an OVERLAPPED is
            // given; it ends the loop like n == 0 and keeps the bytes already read.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (n == 0) break;
        got += n;
    }
    return static_cast<std::int64_t>(got);
}

}  // namespace ostrel::os
