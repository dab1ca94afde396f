#include "os/security.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/descriptor.h"
#include "os/paths.h"

namespace ostrel::os {

namespace {

mode_t modeFor(AccessRule rule) {
    switch (rule) {
        case AccessRule::SharedFolder: return S_ISVTX | 0777;
        case AccessRule::AdministratorsOnlyFolder: return 0700;
        case AccessRule::SharedFile: return 0666;
        case AccessRule::DeployedLibrary: return 0755;
    }
    return 0700;
}

std::string systemError(int err) { return std::strerror(err); }

bool isSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// An O_PATH descriptor of folder (no read right needed), never through a symbolic link as its last
// component; -1 with the reason in error and result otherwise.
int openFolderNoFollow(const std::string& folder, std::string& error, AccessResult& result) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    result = AccessResult::Refused;
    if (isSymlink(folder)) {
        error = folder + " is a symbolic link";
    } else if (err == ENOTDIR) {
        error = folder + " is not a folder";
    } else {
        error = folder + ": cannot open folder: " + systemError(err);
        result = AccessResult::Failed;
    }
    return -1;
}

// Owned by root or the caller, and the mode is the rule's: nothing to change.
bool folderIsRight(const struct stat& st, AccessRule rule) {
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 07777) == modeFor(rule);
}

// Makes the caller the owner (only root may give an object away from someone else), then sets the
// mode. The descriptor was opened without following links and checked by the caller.
AccessResult applyToDescriptor(int fd, const struct stat& st, AccessRule rule, const std::string& path,
                               std::string& error) {
    const uid_t me = ::geteuid();
    // Objects of root or of the caller are in an administrator's hands already.
    if (st.st_uid != me && st.st_uid != 0) {
        // An administrators-only folder that someone else made is never adopted: what it holds
        // cannot be trusted (callers move such a folder aside first).
        if (rule == AccessRule::AdministratorsOnlyFolder) {
            error = path + " is owned by another user";
            return AccessResult::Refused;
        }
        if (me == 0) {
            if (::fchown(fd, me, ::getegid()) != 0) {
                error = path + ": cannot take ownership: " + systemError(errno);
                return AccessResult::Failed;
            }
        }
    }
    if ((st.st_mode & 07777) == modeFor(rule)) return AccessResult::Applied;
    if (::fchmod(fd, modeFor(rule)) != 0) {
        error = path + ": cannot set access rights: " + systemError(errno);
        return AccessResult::Failed;
    }
    return AccessResult::Applied;
}

}  // namespace

bool isAdministrator() {
    const uid_t me = ::geteuid();
    if (me == 0) return true;
    struct stat st {};
    return ::stat(systemRoot().c_str(), &st) == 0 && st.st_uid == me;
}

bool isAdministratorsOwner(unsigned uid) {
    if (uid == 0 || uid == ::geteuid()) return true;
    struct stat st {};
    return ::stat(systemRoot().c_str(), &st) == 0 && st.st_uid == uid;
}

AccessResult setAsideIfNotAdministrators(const std::string& path, std::string& setAsidePath, std::string& error) {
    setAsidePath.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return AccessResult::Applied;  // nothing there to move
        error = path + ": " + systemError(errno);
        return AccessResult::Failed;
    }
    if (isAdministratorsOwner(st.st_uid)) return AccessResult::Applied;
    // rename moves the entry itself (a link stays a link) and RENAME_NOREPLACE never overwrites.
    for (int n = 1; n <= 1000; ++n) {
        const std::string candidate = path + ".untrusted-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            setAsidePath = candidate;
            return AccessResult::Applied;
        }
        if (errno != EEXIST) {
            error = path + ": cannot move it aside: " + systemError(errno);
            return AccessResult::Failed;
        }
    }
    error = path + ": cannot move it aside: every name up to " + path + ".untrusted-1000 is taken";
    return AccessResult::Failed;
}

AccessResult createFolderWithAccess(const std::string& folder, AccessRule rule, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = folder + ": cannot create folder: " + systemError(errno);
        return AccessResult::Failed;
    }
    AccessResult opened = AccessResult::Applied;
    const Descriptor folderFd(openFolderNoFollow(folder, error, opened));
    if (!folderFd.valid()) return opened;
    const int fd = folderFd.get();
    struct stat st {};
    AccessResult result = AccessResult::Failed;
    if (::fstat(fd, &st) != 0) {
        error = folder + ": " + systemError(errno);
    } else if (folderIsRight(st, rule)) {
        result = AccessResult::Applied;
    } else {
        // fchmod and fchown need a real descriptor; "." reopens this very folder, not a path.
        const Descriptor real(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!real.valid()) {
            error = folder + ": cannot open folder: " + systemError(errno);
        } else {
            result = applyToDescriptor(real.get(), st, rule, folder, error);
        }
    }
    return result;
}

AccessResult applyFileAccess(const std::string& folder, const std::string& name, AccessRule rule,
                             std::string& error) {
    const std::string path = joinPath(folder, name);
    AccessResult opened = AccessResult::Applied;
    const Descriptor dir(openFolderNoFollow(folder, error, opened));
    if (!dir.valid()) return opened;
    const Descriptor file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int err = errno;
    const int fd = file.get();
    if (fd < 0) {
        if (err == ELOOP) {
            error = path + " is a symbolic link";
            return AccessResult::Refused;
        }
        error = path + ": cannot open: " + systemError(err);
        return AccessResult::Failed;
    }
    struct stat st {};
    AccessResult result = AccessResult::Refused;
    if (::fstat(fd, &st) != 0) {
        error = path + ": " + systemError(errno);
        result = AccessResult::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
    } else if (st.st_nlink != 1) {
        error = path + " has more than one hard link";
    } else {
        result = applyToDescriptor(fd, st, rule, path, error);
    }
    return result;
}

}  // namespace ostrel::os
