// Files and shared memory: files opened for mapping, file-backed views, and named mappings in the
// session namespace. Shaped by what the shared state block needs.
//
// Files are opened inside one folder only, never through a symbolic link (neither the folder's last
// component nor the file), and a file opened for writing must be a regular file with exactly one
// hard link: a folder that ordinary users can write to must never make a privileged process write
// to a file elsewhere.
//
// Named mappings: "Local\\NAME" (or a bare NAME) becomes the POSIX shared memory object "/NAME.<id>",
// where <id> identifies the system root, so each stand-in machine has its own namespace. As on the
// original platform a named mapping disappears when the last process closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::os {

// A file, mapping object or similar kernel handle; kInvalidHandle when there is none.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kInvalidHandle = -1;

enum class FileAccess { ReadWrite, ReadOnly };
enum class FileDisposition { OpenExisting, OpenAlways };

enum class FileError {
    None,
    NotFound,        // the file (or the folder) does not exist
    AccessDenied,    // the caller lacks the rights
    SymbolicLink,    // the file or the folder is a symbolic link
    NotRegularFile,  // the file is a folder, a pipe, a device ...
    MultipleLinks,   // opened for writing, but the file has more than one hard link
    Other,           // any other failure; the code says which
};

struct FileResult {
    NativeHandle handle = kInvalidHandle;
    FileError error = FileError::None;
    int code = 0;  // the system's error number when error is not None
};

// Opens (OpenAlways: creates, mode rw for everyone less the umask) folder/name. The folder must
// exist. See the header comment for the symbolic-link and hard-link rules.
FileResult openFileInFolder(const std::string& folder, const std::string& name, FileAccess access,
                            FileDisposition disposition);

// Text for a FileError, e.g. "is a symbolic link".
std::string describeFileError(FileError error, int code);

void closeFile(NativeHandle file);
bool fileSize(NativeHandle file, std::uint64_t& size);
// Sets the file's length (extends with zeros or cuts).
bool setFileSize(NativeHandle file, std::uint64_t size);

// The mapping object of an open file (like a file mapping without a name).
NativeHandle createFileMapping(NativeHandle file);

// Named mappings. createNamedMapping creates or opens (read-write, at least size bytes; a new one
// is readable and writable by its creator only). openNamedMapping opens an existing one of at least
// size bytes; readOnly asks for read access only.
NativeHandle createNamedMapping(std::string_view name, std::size_t size);
NativeHandle openNamedMapping(std::string_view name, std::size_t size, bool readOnly);
// Closes a named mapping handle; the object is removed when no process has it open any more.
void closeNamedMapping(NativeHandle mapping, std::string_view name);
// Closes a mapping made by createFileMapping.
void closeFileMapping(NativeHandle mapping);
// Removes a named mapping regardless of who holds it (tests clean up with this).
void removeNamedMapping(std::string_view name);
// Whether a named mapping of that name exists.
bool namedMappingExists(std::string_view name);

// Maps size bytes from offset 0; nullptr on failure.
void* mapView(NativeHandle mapping, std::size_t size, bool readOnly);
void unmapView(void* view, std::size_t size);

}  // namespace ostrel::os
