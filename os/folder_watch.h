// Sleeping until something happens instead of looking every few moments: a watch on a folder whose
// descriptor becomes readable when one of its entries is created, removed, renamed or changes size
// (or the folder itself goes away), and an event one thread raises to wake another that waits on
// descriptors. Changes made through a shared mapping are not file changes and raise nothing.
#pragma once

#include <string>

#include "os/descriptor.h"

namespace ostrel::os {

class FolderWatch {
public:
    // Starts watching folder (any earlier watch ends); false with error set when the system refuses
    // (no such folder, no watches left). Without sizes, only entries created, removed or renamed
    // count (a file that grows often wakes nobody).
    bool open(const std::string& folder, std::string& error, bool sizes = true);
    void close() noexcept { fd_.reset(); }
    // False once the folder itself was removed, renamed or unmounted (noticed by consume): open
    // it again to go on watching.
    bool active() const noexcept { return fd_.valid() && !folderGone_; }
    // Readable while events are pending; -1 while not open.
    int fd() const noexcept { return fd_.get(); }
    // Reads every pending event without waiting. True when one concerned the entry `name` (any
    // entry when name is empty) or the folder itself.
    bool consume(const std::string& name = {});

private:
    Descriptor fd_;
    bool folderGone_ = false;
};

class WakeEvent {
public:
    // False with error set when the system has no event for it.
    bool open(std::string& error);
    // Readable from signal until clear.
    int fd() const noexcept { return fd_.get(); }
    void signal() noexcept;
    void clear() noexcept;

private:
    Descriptor fd_;
};

}  // namespace ostrel::os
