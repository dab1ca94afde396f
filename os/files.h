// Plain file operations the configurator needs beyond mappings: removing a file, reading a file whole,
// reading the end of a log that others write, and reading a file that only administrators may have
// written. Paths are native UTF-8 strings. Writing files goes through os/atomic_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::os {

// Windows error codes of file operations.
inline constexpr std::int32_t kFileOk = 0;
inline constexpr std::int32_t kFileErrorNotFound = 2;
inline constexpr std::int32_t kFileErrorPathNotFound = 3;
inline constexpr std::int32_t kFileErrorAccessDenied = 5;
inline constexpr std::int32_t kFileErrorSharingViolation = 32;
inline constexpr std::int32_t kFileErrorGeneral = 31;

// The platform's error code of the last failed file call of this thread.
std::int32_t lastFileError();

// Removes the file (a symbolic link itself, never its target). The platform's error code: kFileOk,
// kFileErrorNotFound when nothing is there, kFileErrorAccessDenied, ...
std::int32_t removeFile(const std::string& path);

// The whole content of a file (links followed: the caller named it). False with the platform's error
// code in *error when it cannot be read.
bool readWholeFile(const std::string& path, std::string& out, std::int32_t* error = nullptr);

// At most the last maxBytes bytes of folder/name, shared with its writers. Neither the folder's last
// component nor the file is followed when it is a symbolic link, and only a regular file with one
// hard link is read: a log in a folder that users can write to must not make a privileged reader
// show another file. False (out empty) when it cannot be read.
bool readFileTail(const std::string& folder, const std::string& name, std::size_t maxBytes, std::string& out);

// A file that only an administrator can have written: opened inside folder without following a
// symbolic link (neither the folder's last component nor the file), a regular file with exactly one
// hard link, owned by uid 0 or the owner of the system root, and writable by nobody else.
class AdministratorFile {
public:
    enum class Result { Opened, Missing, Untrusted, Failed };

    AdministratorFile() = default;
    AdministratorFile(const AdministratorFile&) = delete;
    AdministratorFile& operator=(const AdministratorFile&) = delete;
    ~AdministratorFile();

    // On anything but Opened, error names the file and what was wrong.
    Result open(const std::string& folder, const std::string& name, std::string& error);
    void close() noexcept;

    std::uint64_t size() const noexcept { return size_; }
    // Reads exactly size bytes; false on a short read or an error.
    bool read(void* data, std::size_t size);

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// True when path names a folder (through a final symbolic link).
bool isDirectory(const std::string& path);

// The device and inode of what path names (through a final link when follow), if it exists; two
// equal identities are one file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileIdentity(const std::string& path, bool follow);

}  // namespace ostrel::os
