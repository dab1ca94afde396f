// Files that appear whole or not at all. A new file is written beside its target and becomes the
// target only on commit: data flushed to the disk, moved over the target in one step, the folder's
// entry flushed too. Every failure on the way is reported, and nothing is left behind by a failure,
// by destruction without commit, or (where the file system allows an unnamed temporary file) even by
// a killed process. Paths are native UTF-8 strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::os {

class AtomicFile {
public:
    // Creates the temporary file in target's folder with the permission bits `mode` (less the umask,
    // as for any new file) from the start. On Linux it is an unnamed file linked into place at commit
    // when the file system allows it, otherwise a short hidden name in the same folder. nullopt and
    // *error set on failure (the error names the folder and the cause).
    static std::optional<AtomicFile> create(const std::string& target, unsigned mode, std::string* error);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Removes the file unless it was committed.
    ~AtomicFile();

    // Appends all size bytes at the current position, or fails with *error set.
    bool write(const void* data, std::size_t size, std::string* error);
    // Writes all size bytes at offset without moving the current position (headers patched at the end).
    bool writeAt(std::uint64_t offset, const void* data, std::size_t size, std::string* error);

    // The open descriptor, for libraries that write through one themselves (read and write access,
    // positioned where write() would continue). Their errors are theirs to report; commit still
    // flushes and checks everything that reached the file. -1 once committed or discarded.
    int descriptorForLibraries() const { return fd_; }
    // Reads back up to size bytes written at offset (an encoder that reads what it wrote); the bytes
    // read, 0 at the end, -1 on an error.
    std::int64_t readAt(std::uint64_t offset, void* out, std::size_t size) const;

    // Flushes the data, puts the file at target in one step (a symbolic link at target is replaced,
    // never followed; a folder at target is refused), flushes the folder. false and *error on any
    // failure, after which nothing is left behind and the target is as it was.
    bool commit(std::string* error);
    // Closes and removes the file (also done by the destructor). Harmless after commit.
    void discard();

    const std::string& target() const { return target_; }

private:
    AtomicFile() = default;
    // All size bytes at the current position (offset < 0) or at offset.
    bool writeBytes(const void* data, std::size_t size, std::int64_t offset, std::string* error);

    std::string target_;
    std::string folder_;
    std::string tempName_;  // empty for an unnamed file
    int fd_ = -1;
};

// Writes bytes to target through an AtomicFile; false and *error on failure (target untouched).
bool writeFileAtomically(const std::string& target, std::string_view bytes, unsigned mode, std::string* error);

}  // namespace ostrel::os
