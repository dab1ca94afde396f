#include "os/input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/descriptor.h"

namespace ostrel::os {

std::shared_ptr<InputFile> InputFile::open(const std::string& path, std::string& error) {
    // Without O_NONBLOCK, opening a pipe would wait for a writer; it is refused below instead.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) error = "file not found";
        else if (code == EACCES || code == EPERM) error = "cannot open the file for reading (permission denied?)";
        else if (code == ENAMETOOLONG) error = "the path is too long";
        else if (code == ELOOP) error = "too many levels of symbolic links";
        else error = std::string("cannot open the file: ") + std::strerror(code);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a directory, not a file"
                                    : "is not a regular file (a pipe, device or socket); only files can be rendered";
        return nullptr;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    std::shared_ptr<InputFile> file(new InputFile);
    file->fd_ = std::move(fd);
    file->size_ = static_cast<std::uint64_t>(st.st_size);
    file->device_ = static_cast<std::uint64_t>(st.st_dev);
    file->inode_ = static_cast<std::uint64_t>(st.st_ino);
    return file;
}

InputFile::~InputFile() = default;

std::int64_t InputFile::readAt(std::uint64_t offset, void* out, std::size_t size) const {
    return readFullyAt(fd_.get(), offset, out, size);
}

}  // namespace ostrel::os
