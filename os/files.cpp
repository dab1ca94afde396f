/*
 * Reads, removes and identifies files on POSIX systems, reporting many failures as the kFileError
 * codes that errno values are mapped to. Two ways of reading differ in strictness: readWholeFile
 * follows symbolic links, while readFileTail and AdministratorFile go through openInFolderNoFollow
 * and then check the opened descriptor with fstat. Checking the descriptor rather than the path
 * means that the file examined is the very one read, even if the name is replaced meanwhile.
 */
#include "os/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/descriptor.h"
#include "os/paths.h"

namespace ostrel::os {

namespace {

// Several errno values share one code, so the mapping cannot be reversed; those not listed become
// kFileErrorGeneral.
std::int32_t windowsErrorOf(int err) {
    switch (err) {
        case 0: return kFileOk;
        case ENOENT: return kFileErrorNotFound;
        case ENOTDIR: return kFileErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return kFileErrorAccessDenied;
        case EBUSY:
        case ETXTBSY: return kFileErrorSharingViolation;
        default: return kFileErrorGeneral;
    }
}

// A descriptor of folder/name opened for reading, following no symbolic link in the folder's last
// component or the file; non-blocking so that a planted named pipe cannot stall the reader.
int openInFolderNoFollow(const std::string& folder, const std::string& name, int& err) {
    err = 0;
    // The name must be a single component: a slash or ".." would lead out of the folder that was
    // opened.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        err = EINVAL;
        return -1;
    }
    const Descriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        err = errno;
        return -1;
    }
    // Resolved against the open folder, so renaming or replacing the folder's path after the first
    // open cannot redirect this one.
    const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    err = fd < 0 ? errno : 0;
    return fd;
}

// Accepts uid 0 and also whoever owns the system root folder; if that folder cannot be examined,
// only uid 0 passes.
bool isAdministratorUid(uid_t uid) {
    if (uid == 0) return true;
    struct stat st {};
    return ::stat(systemRoot().c_str(), &st) == 0 && st.st_uid == uid;
}

}  // namespace

// Call it straight after the failed call, before anything else can change errno.
std::int32_t lastFileError() { return windowsErrorOf(errno); }

// Removes the name itself, so a symbolic link goes and its target stays. On Linux a folder fails
// with EISDIR, reported as access denied.
std::int32_t removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return kFileOk;
    return windowsErrorOf(errno);
}

bool readWholeFile(const std::string& path, std::string& out, std::int32_t* error) {
    out.clear();
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        if (error != nullptr) *error = windowsErrorOf(errno);
        return false;
    }
    const int fd = file.get();
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int err = ok ? 0 : (errno != 0 ? errno : EISDIR);
    if (ok) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                err = errno;
                break;
            }
            // Reading goes on to the end instead of trusting st_size, so a file that grows
            // meanwhile is still read to its end.
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A failure halfway discards the part already read, so out never holds a partial file when
    // false is returned.
    if (!ok) {
        out.clear();
        if (error != nullptr) *error = windowsErrorOf(err);
    }
    return ok;
}

bool readFileTail(const std::string& folder, const std::string& name, std::size_t maxBytes, std::string& out) {
    out.clear();
    int err = 0;
    const Descriptor file(openInFolderNoFollow(folder, name, err));
    if (!file.valid()) return false;
    const int fd = file.get();
    struct stat st {};
    // A second hard link would let the same file be reached under a name outside this folder, so
    // such files are refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (ok) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // With 100 bytes and maxBytes 30, start is 70 and the last 30 are read; a file of 20 bytes
        // is read from 0.
        const std::uint64_t start = size > maxBytes ? size - maxBytes : 0;
        out.resize(static_cast<std::size_t>(size - start));
        // The writer may still append: read what was there at the size just taken.
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // If the file shrank after fstat, fewer bytes arrive and the unused zero-filled end is cut
        // off.
        out.resize(got);
    }
    if (!ok) out.clear();
    return ok;
}

AdministratorFile::~AdministratorFile() { close(); }

void AdministratorFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

AdministratorFile::Result AdministratorFile::open(const std::string& folder, const std::string& name,
                                                  std::string& error) {
    // The object holds one file at a time; after a failed open it holds none and size_ is 0.
    close();
    const std::string path = joinPath(folder, name);
    int err = 0;
    Descriptor file(openInFolderNoFollow(folder, name, err));
    if (!file.valid()) {
        if (err == ENOENT) {
            error = path + " does not exist";
            return Result::Missing;
        }
        // With these open flags, a link in the folder's last component gives ENOTDIR and a link as
        // the file gives ELOOP.
        if (err == ELOOP || err == ENOTDIR) {
            error = path + " is reached through a symbolic link";
            return Result::Untrusted;
        }
        error = path + ": cannot open: " + std::strerror(err);
        return Result::Failed;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return Result::Failed;
    }
    // The first failed test supplies the message. Ownership alone is not enough: mode 0664 is
    // refused for its group write bit, 0644 passes.
    const char* why = nullptr;
    if (!S_ISREG(st.st_mode)) {
        why = " is not a regular file";
    } else if (st.st_nlink != 1) {
        why = " has more than one hard link";
    } else if (!isAdministratorUid(st.st_uid)) {
        why = " is not owned by an administrator";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = " is writable by other users";
    }
    if (why != nullptr) {
        error = path + why;
        return Result::Untrusted;
    }
    // Ownership passes to fd_ only after all the tests; the earlier returns let the local
    // Descriptor close the file.
    fd_ = file.release();
    size_ = static_cast<std::uint64_t>(st.st_size);
    return Result::Opened;
}

// Continues from where the last read stopped, and fails if fewer than size bytes remain.
bool AdministratorFile::read(void* data, std::size_t size) { return fd_ >= 0 && readFully(fd_, data, size); }

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Device and inode together identify a file, since inode numbers repeat across file systems. With
// follow false a symbolic link yields its own identity, not its target's.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileIdentity(const std::string& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace ostrel::os
