// Descriptors (handles on Windows): an owner that closes its descriptor exactly once, and reads and
// writes that move every byte asked for, retrying after an interrupting signal and a short transfer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::os {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes fd.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Reads exactly size bytes; false on an error or when the data ends first.
bool readFully(int fd, void* data, std::size_t size);
// Writes all size bytes; false on an error.
bool writeFully(int fd, const void* data, std::size_t size);
// Reads up to size bytes at offset without moving the position: the bytes read (fewer only at the
// end), -1 on an error.
std::int64_t readFullyAt(int fd, std::uint64_t offset, void* data, std::size_t size);

}  // namespace ostrel::os
