#include "os/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "common/text.h"
#include "os/error_text.h"

namespace ostrel::os {

namespace {

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// The folder that holds path ("." for a bare name, "/" for a name in the root).
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A short hidden name in folder that nothing else uses yet; it stays short so that targets of the
// longest allowed names still get a temporary beside them.
std::string hiddenNameIn(const std::string& folder) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string name = ".ostrel-";
    std::uint64_t bits = generator();
    for (int i = 0; i < 12; ++i, bits >>= 4) name.push_back(kHexDigitsLower[bits & 15u]);
    name += ".tmp";
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool procFdAvailable() { return ::access("/proc/self/fd", X_OK) == 0; }

bool syncFolder(const std::string& folder, std::string* error) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        setError(error, "cannot open the folder " + folder + " to flush it: " + errnoText(errno));
        return false;
    }
    int rc = ::fsync(dirFd);
    const int code = errno;
    ::close(dirFd);
    // Some file systems cannot flush a folder; their entries are as durable as they get.
    if (rc != 0 && code != EINVAL && code != EROFS) {
        setError(error, "cannot flush the folder " + folder + ": " + errnoText(code));
        return false;
    }
    return true;
}

}  // namespace

std::optional<AtomicFile> AtomicFile::create(const std::string& target, unsigned mode, std::string* error) {
    if (target.empty() || target.back() == '/') {
        setError(error, "'" + target + "' names a folder, not a file");
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        setError(error, target + " is a folder, not a file");
        return std::nullopt;
    }
    AtomicFile file;
    file.target_ = target;
    file.folder_ = folderOf(target);
    const auto permissions = static_cast<mode_t>(mode & 07777u);

    if (procFdAvailable()) {
        file.fd_ = ::open(file.folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, permissions);
        if (file.fd_ >= 0) return file;
        // Only a file system without unnamed files falls back to a name; other errors are real.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            setError(error, "cannot create a file in " + file.folder_ + ": " + errnoText(errno));
            return std::nullopt;
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = hiddenNameIn(file.folder_);
        file.fd_ = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, permissions);
        if (file.fd_ >= 0) {
            file.tempName_ = std::move(name);
            return file;
        }
        if (errno != EEXIST) break;
    }
    setError(error, "cannot create a file in " + file.folder_ + ": " + errnoText(errno));
    return std::nullopt;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      folder_(std::move(other.folder_)),
      tempName_(std::move(other.tempName_)),
      fd_(std::exchange(other.fd_, -1)) {
    other.tempName_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        folder_ = std::move(other.folder_);
        tempName_ = std::move(other.tempName_);
        other.tempName_.clear();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::write(const void* data, std::size_t size, std::string* error) {
    return writeBytes(data, size, -1, error);
}

bool AtomicFile::writeAt(std::uint64_t offset, const void* data, std::size_t size, std::string* error) {
    return writeBytes(data, size, static_cast<std::int64_t>(offset), error);
}

bool AtomicFile::writeBytes(const void* data, std::size_t size, std::int64_t offset, std::string* error) {
    if (fd_ < 0) {
        setError(error, "the file is already closed");
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // At the current position, or at offset without moving the position.
        const ssize_t n = offset < 0 ? ::write(fd_, bytes, size) : ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, "write error: " + errnoText(errno));
            return false;
        }
        if (n == 0) {
            setError(error, "write error: nothing could be written");
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0) offset += n;
    }
    return true;
}

bool AtomicFile::commit(std::string* error) {
    if (fd_ < 0) {
        setError(error, "the file is already closed");
        return false;
    }
    if (::fsync(fd_) != 0) {
        setError(error, "cannot flush " + target_ + " to the disk: " + errnoText(errno));
        discard();
        return false;
    }
    if (tempName_.empty()) {
        // An unnamed file gets its first name straight at the target when that is free; otherwise a
        // hidden name first, then the rename that replaces the target in one step.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno != EEXIST) {
                setError(error, "cannot create " + target_ + ": " + errnoText(errno));
                discard();
                return false;
            }
            for (int attempt = 0; attempt < 100 && tempName_.empty(); ++attempt) {
                std::string name = hiddenNameIn(folder_);
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    tempName_ = std::move(name);
                } else if (errno != EEXIST) {
                    break;
                }
            }
            if (tempName_.empty()) {
                setError(error, "cannot create a file in " + folder_ + ": " + errnoText(errno));
                discard();
                return false;
            }
        }
    }
    // The data is on the disk since fsync, so closing can no longer lose any of it.
    ::close(std::exchange(fd_, -1));
    if (!tempName_.empty() && ::rename(tempName_.c_str(), target_.c_str()) != 0) {
        setError(error, "cannot replace " + target_ + ": " + errnoText(errno));
        discard();
        return false;
    }
    tempName_.clear();  // the data now lives at target
    // A folder that cannot be flushed is reported although the file is already in place.
    return syncFolder(folder_, error);
}

void AtomicFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!tempName_.empty()) {
        ::unlink(tempName_.c_str());
        tempName_.clear();
    }
}

bool writeFileAtomically(const std::string& target, std::string_view bytes, unsigned mode, std::string* error) {
    std::optional<AtomicFile> file = AtomicFile::create(target, mode, error);
    if (!file) return false;
    if (!file->write(bytes.data(), bytes.size(), error)) return false;
    return file->commit(error);
}

std::int64_t AtomicFile::readAt(std::uint64_t offset, void* out, std::size_t size) const {
    return static_cast<std::int64_t>(::pread(fd_, out, size, static_cast<off_t>(offset)));
}

}  // namespace ostrel::os
