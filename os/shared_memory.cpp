/*
 * Opens files inside a given folder for mapping and manages named shared memory, with plain
 * descriptors as handles. For files, openFileInFolder returns a checked descriptor,
 * createFileMapping duplicates it and mapView maps the duplicate. Named mappings go through
 * posixName and openLockedShm, which leaves a shared lock on the descriptor; those locks are the
 * only record of who still uses the object. A named mapping must therefore be closed with
 * closeNamedMapping and the name it was opened by, since closeFileMapping would not remove the
 * object.
 */
#include "os/shared_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/descriptor.h"
#include "os/paths.h"

namespace ostrel::os {

namespace {

int toFd(NativeHandle h) { return static_cast<int>(h); }

// ENOTDIR means that a component of the path is not a folder, so the file cannot exist there.
// Codes without a case become Other, for which describeFileError prints the system's text.
FileError classify(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return FileError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS: return FileError::AccessDenied;
        case ELOOP: return FileError::SymbolicLink;
        case EISDIR: return FileError::NotRegularFile;
        default: return FileError::Other;
    }
}

FileResult failure(FileError error, int code) { return FileResult{kInvalidHandle, error, code}; }

// "Local\\NAME" -> "/NAME.<id of the system root>". Each system root is its own machine, so it has its
// own session namespace.
std::string posixName(std::string_view name) {
    if (const auto cut = name.find_last_of('\\'); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string out = "/";
    // A shared memory name may have a slash only at its start, so further ones are replaced.
    for (char c : name) out.push_back(c == '/' ? '_' : c);
    out += '.';
    out += systemRootId();
    return out;
}

// Every process that has a named mapping open holds a shared lock on it; a closer that can take the
// lock exclusively is the last one and removes the object. An opener that finds its object already
// removed (no links left) lost that race and opens again.
NativeHandle openLockedShm(const std::string& posix, int flags, std::size_t size, bool mayGrow) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Descriptor fd(::shm_open(posix.c_str(), flags | O_CLOEXEC, 0600));
        if (!fd.valid()) return kInvalidHandle;
        struct stat st {};
        // The lock must come before fstat. Once the shared lock is held, no closer can get the
        // exclusive one, so a link count above 0 read now stays valid against closers.
        if (::flock(fd.get(), LOCK_SH) != 0 || ::fstat(fd.get(), &st) != 0) return kInvalidHandle;
        if (st.st_nlink == 0) continue;  // removed by the last closer between our open and our lock
        // A new object has size 0 and is extended here; a larger existing one keeps its size. An
        // opener that may not grow it fails instead, for example when the creator has not set the
        // size yet.
        if (static_cast<std::uint64_t>(st.st_size) < size) {
            if (!mayGrow || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return kInvalidHandle;
        }
        // The lock belongs to the open descriptor, so it stays in force until closeNamedMapping
        // closes that descriptor.
        return fd.release();
    }
    return kInvalidHandle;
}

}  // namespace

FileResult openFileInFolder(const std::string& folder, const std::string& name, FileAccess access,
                            FileDisposition disposition) {
    // A slash would lead out of the folder. "." and ".." pass this test but are folders, so they
    // end as NotRegularFile further down.
    if (name.empty() || name.find('/') != std::string::npos) return failure(FileError::NotFound, ENOENT);
    // O_PATH needs no read permission on the folder. The file is then opened relative to this
    // descriptor, so replacing the folder's path in between does not redirect the open.
    const Descriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        const int err = errno;
        // A symbolic link as the last component is opened as the link itself and fails O_DIRECTORY.
        struct stat st {};
        // Without this test the link would be reported as NotFound, because the failed open leaves
        // ENOTDIR.
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return failure(FileError::SymbolicLink, ELOOP);
        return failure(classify(err), err);
    }
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    flags |= access == FileAccess::ReadWrite ? O_RDWR : O_RDONLY;
    if (disposition == FileDisposition::OpenAlways) flags |= O_CREAT;
    Descriptor fd(::openat(dir.get(), name.c_str(), flags, 0666));
    if (!fd.valid()) {
        const int err = errno;
        return failure(classify(err), err);
    }
    struct stat st {};
    // Type and link count are read from the open descriptor, not from the path, so they describe
    // exactly the file that is handed out.
    if (::fstat(fd.get(), &st) != 0) return failure(FileError::Other, errno);
    if (!S_ISREG(st.st_mode)) return failure(FileError::NotRegularFile, 0);
    if (access == FileAccess::ReadWrite && st.st_nlink != 1) return failure(FileError::MultipleLinks, 0);
    // The descriptor was opened non-blocking only so that a planted pipe cannot hang the open.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return FileResult{fd.release(), FileError::None, 0};
}

std::string describeFileError(FileError error, int code) {
    switch (error) {
        case FileError::None: return "no error";
        case FileError::NotFound: return "does not exist";
        case FileError::AccessDenied: return "access denied";
        case FileError::SymbolicLink: return "is a symbolic link";
        case FileError::NotRegularFile: return "is not a regular file";
        case FileError::MultipleLinks: return "has more than one hard link";
        case FileError::Other: break;
    }
    return std::string("cannot be opened: ") + std::strerror(code);
}

void closeFile(NativeHandle file) {
    if (file != kInvalidHandle) ::close(toFd(file));
}

bool fileSize(NativeHandle file, std::uint64_t& size) {
    struct stat st {};
    if (file == kInvalidHandle || ::fstat(toFd(file), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool setFileSize(NativeHandle file, std::uint64_t size) {
    return file != kInvalidHandle && ::ftruncate(toFd(file), static_cast<off_t>(size)) == 0;
}

// The duplicate has its own lifetime: file and mapping may be closed in either order, and each has
// to be closed.
NativeHandle createFileMapping(NativeHandle file) {
    if (file == kInvalidHandle) return kInvalidHandle;
    const int fd = ::fcntl(toFd(file), F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? kInvalidHandle : fd;
}

void closeFileMapping(NativeHandle mapping) {
    if (mapping != kInvalidHandle) ::close(toFd(mapping));
}

NativeHandle createNamedMapping(std::string_view name, std::size_t size) {
    return openLockedShm(posixName(name), O_RDWR | O_CREAT, size, true);
}

NativeHandle openNamedMapping(std::string_view name, std::size_t size, bool readOnly) {
    return openLockedShm(posixName(name), readOnly ? O_RDONLY : O_RDWR, size, false);
}

void closeNamedMapping(NativeHandle mapping, std::string_view name) {
    if (mapping == kInvalidHandle) return;
    const int fd = toFd(mapping);
    struct stat st {};
    // Trying for the exclusive lock converts our own shared one and fails while another holder
    // exists. With two holders, the first to close only closes; the second gets the lock and
    // unlinks. The unlink comes before the close so that an opener waiting for the lock then sees
    // link count 0 and retries. A count already at 0 means the name is gone or belongs to a newer
    // object, which must be left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
        ::shm_unlink(posixName(name).c_str());
    }
    ::close(fd);
}

void removeNamedMapping(std::string_view name) { ::shm_unlink(posixName(name).c_str()); }

bool namedMappingExists(std::string_view name) {
    const int fd = ::shm_open(posixName(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    // Access denied shows that an object of that name is there, only not readable for this caller.
    if (fd < 0) return errno == EACCES;
    ::close(fd);
    return true;
}

void* mapView(NativeHandle mapping, std::size_t size, bool readOnly) {
    if (mapping == kInvalidHandle || size == 0) return nullptr;
    void* view = ::mmap(nullptr, size, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, toFd(mapping), 0);
    return view == MAP_FAILED ? nullptr : view;
}

void unmapView(void* view, std::size_t size) {
    // The size has to be the one given to mapView, or part of the view stays mapped.
    if (view != nullptr) ::munmap(view, size);
}

}  // namespace ostrel::os
