#include "os/folder_watch.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace ostrel::os {

bool FolderWatch::open(const std::string& folder, std::string& error, bool sizes) {
    close();
    folderGone_ = false;
    Descriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) {
        error = std::string("cannot watch for file changes: ") + std::strerror(errno);
        return false;
    }
    // IN_MODIFY covers a file shortened or grown by truncate, IN_ATTRIB a link count that fell.
    constexpr std::uint32_t kEntries =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const std::uint32_t events = kEntries | (sizes ? IN_MODIFY | IN_ATTRIB : 0u);
    if (::inotify_add_watch(fd.get(), folder.c_str(), events) < 0) {
        error = "cannot watch " + folder + ": " + std::strerror(errno);
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

bool FolderWatch::consume(const std::string& name) {
    if (!fd_.valid()) return false;
    bool concerned = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
                folderGone_ = true;
                concerned = true;
            } else if ((event->mask & IN_Q_OVERFLOW) != 0 || name.empty() ||
                       (event->len > 0 && name == event->name)) {
                concerned = true;
            }
        }
    }
    return concerned;
}

bool WakeEvent::open(std::string& error) {
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_.valid()) {
        error = std::string("cannot create an event: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void WakeEvent::signal() noexcept {
    const std::uint64_t one = 1;
    if (!fd_.valid()) return;
    const ssize_t n = ::write(fd_.get(), &one, sizeof one);
    (void)n;  // a counter already raised stays raised
}

void WakeEvent::clear() noexcept {
    std::uint64_t value = 0;
    if (!fd_.valid()) return;
    const ssize_t n = ::read(fd_.get(), &value, sizeof value);
    (void)n;  // nothing to read: already clear
}

}  // namespace ostrel::os
