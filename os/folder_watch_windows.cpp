// Folder watches and wake events on Windows: a change notification on the folder
// (FindFirstChangeNotificationW, signalled while changes are pending) and a manual-reset event.
// A notification cannot say which entry changed: every change counts as one to the entry asked about.
#include "os/folder_watch.h"

#include "os/wide_windows.h"

namespace ostrel::os {

bool FolderWatch::open(const std::string& folder, std::string& error, bool sizes) {
    close();
    folderGone_ = false;
    const std::wstring wide = widen(folder);
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                         (sizes ? FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE : 0u);
    HANDLE h = wide.empty() ? INVALID_HANDLE_VALUE : ::FindFirstChangeNotificationW(wide.c_str(), FALSE, filter);
    if (h == INVALID_HANDLE_VALUE) {
        error = "cannot watch " + folder + " (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    fd_.reset(handleToInt(h));
    return true;
}

bool FolderWatch::consume(const std::string&) {
    if (!fd_.valid()) return false;
    HANDLE h = intToHandle(fd_.get());
    if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    // Re-arming fails once the folder is gone.
    if (::FindNextChangeNotification(h) == 0) folderGone_ = true;
    return true;
}

bool WakeEvent::open(std::string& error) {
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) {
        error = "cannot create an event (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    fd_.reset(handleToInt(h));
    return true;
}

void WakeEvent::signal() noexcept {
    if (fd_.valid()) ::SetEvent(intToHandle(fd_.get()));
}

void WakeEvent::clear() noexcept {
    if (fd_.valid()) ::ResetEvent(intToHandle(fd_.get()));
}

}  // namespace ostrel::os
