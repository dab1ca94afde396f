// A file opened once for reading at any offset: a regular file, never a pipe or device (which could
// block for ever or deliver different bytes to each reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "os/descriptor.h"

namespace ostrel::os {

class InputFile {
public:
    // nullptr and error (without the path) when path cannot be used: not found, a folder, not a
    // regular file, not readable, too long.
    static std::shared_ptr<InputFile> open(const std::string& path, std::string& error);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to size bytes at offset; the bytes read (0 at the end), -1 on a read error.
    std::int64_t readAt(std::uint64_t offset, void* out, std::size_t size) const;
    std::uint64_t size() const { return size_; }
    // Identity of the file, to recognise it under another name.
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }

private:
    InputFile() = default;
    Descriptor fd_;
    std::uint64_t size_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

}  // namespace ostrel::os
