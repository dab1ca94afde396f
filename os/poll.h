// Waiting for several descriptors at once: a control loop adds the descriptors it serves, waits, and
// asks which of them became ready.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::os {

class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Forgets every descriptor (the storage is kept for the next round).
    void clear();
    // Adds fd, to be watched for reading; returns its index.
    std::size_t add(int fd);
    std::size_t size() const;
    // Forgets the descriptors from index count on.
    void truncate(std::size_t count);

    // Waits up to timeoutMs for any descriptor to become ready. A wait cut short by a signal is not
    // a failure (nothing is ready then); false with error set when waiting failed.
    bool wait(int timeoutMs, std::string& error);
    // After wait: something happened on descriptor i (readable, hung up or failed).
    bool ready(std::size_t i) const;
    // After wait: descriptor i has data (or a connection) to read.
    bool readable(std::size_t i) const;

private:
    struct Items;
    Items* items_;
};

}  // namespace ostrel::os
