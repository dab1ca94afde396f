// Waiting for several handles at once on Windows (WaitForMultipleObjects); a Descriptor's value is
// the handle. A handle is ready while it stays signalled (events and change notifications do until
// they are reset or re-armed).
#include "os/poll.h"

#include "os/wide_windows.h"

namespace ostrel::os {

struct Poller::Items {
    std::vector<HANDLE> handles;
    std::vector<bool> ready;
};

Poller::Poller() : items_(new Items) {}

Poller::~Poller() { delete items_; }

void Poller::clear() {
    items_->handles.clear();
    items_->ready.clear();
}

std::size_t Poller::add(int fd) {
    items_->handles.push_back(intToHandle(fd));
    items_->ready.push_back(false);
    return items_->handles.size() - 1;
}

std::size_t Poller::size() const { return items_->handles.size(); }

void Poller::truncate(std::size_t count) {
    if (count < items_->handles.size()) {
        items_->handles.resize(count);
        items_->ready.resize(count);
    }
}

bool Poller::wait(int timeoutMs, std::string& error) {
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    const std::size_t count = items_->handles.size();
    if (count > MAXIMUM_WAIT_OBJECTS) {
        error = "too many handles to wait for";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) items_->ready[i] = false;
    if (count == 0) {
        ::Sleep(timeout);
        return true;
    }
    const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(count), items_->handles.data(), FALSE, timeout);
    if (rc == WAIT_FAILED) {
        error = "waiting failed (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    if (rc == WAIT_TIMEOUT) return true;
    for (std::size_t i = 0; i < count; ++i) {
        items_->ready[i] = ::WaitForSingleObject(items_->handles[i], 0) == WAIT_OBJECT_0;
    }
    return true;
}

bool Poller::ready(std::size_t i) const { return items_->ready[i]; }

bool Poller::readable(std::size_t i) const { return items_->ready[i]; }

}  // namespace ostrel::os
