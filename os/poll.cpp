#include "os/poll.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace ostrel::os {

struct Poller::Items {
    std::vector<pollfd> fds;
};

Poller::Poller() : items_(new Items) {}

Poller::~Poller() { delete items_; }

void Poller::clear() { items_->fds.clear(); }

std::size_t Poller::add(int fd) {
    items_->fds.push_back({fd, POLLIN, 0});
    return items_->fds.size() - 1;
}

std::size_t Poller::size() const { return items_->fds.size(); }

void Poller::truncate(std::size_t count) {
    if (count < items_->fds.size()) items_->fds.resize(count);
}

bool Poller::wait(int timeoutMs, std::string& error) {
    for (pollfd& p : items_->fds) p.revents = 0;
    const int rc = ::poll(items_->fds.data(), items_->fds.size(), timeoutMs);
    if (rc < 0 && errno != EINTR) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool Poller::ready(std::size_t i) const { return items_->fds[i].revents != 0; }

bool Poller::readable(std::size_t i) const { return (items_->fds[i].revents & POLLIN) != 0; }

}  // namespace ostrel::os
