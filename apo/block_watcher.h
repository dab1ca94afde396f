// Keeps a processing object's view of the shared state block usable while another process shortens,
// replaces or removes the block's file: a thread of its own looks at the block whenever the block's
// folder says the file was created, removed, renamed or changed size (the real-time path makes no
// system calls, so the look cannot happen there) and maps the file again in place once a valid block
// is back. Between such changes it sleeps; it looks a few times a second only while the block is
// unusable or the folder cannot be watched. The real-time path only learns, through restorations(),
// that it should read the configuration again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "os/folder_watch.h"
#include "shared_state/shared_state.h"

namespace ostrel::apo {

class BlockWatcher {
public:
    // How often it looks while it cannot rely on the folder's changes.
    static constexpr int kPeriodMs = 100;

    BlockWatcher() = default;
    BlockWatcher(const BlockWatcher&) = delete;
    BlockWatcher& operator=(const BlockWatcher&) = delete;
    ~BlockWatcher() { stop(); }

    // Starts watching handle (a file-backed block). Between start and stop only the watcher changes
    // the handle's file and mapping; its view address stays the same. False when no thread could be
    // started: the block then works unwatched.
    bool start(SharedStateHandle& handle) noexcept;
    void stop() noexcept;

    // How often the block was mapped again or found re-initialised (one atomic load).
    std::uint32_t restorations() const noexcept { return restorations_.load(std::memory_order_acquire); }

private:
    void run(SharedStateHandle* handle, std::string folderPath);

    std::thread thread_;
    os::WakeEvent wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> restorations_{0};
};

}  // namespace ostrel::apo
