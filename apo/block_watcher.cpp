/*
 * Polls the shared block from a background thread and counts each restoration. The mutex guards
 * only stopping_, so it is free while the block is being examined.
 */
#include "apo/block_watcher.h"

#include <chrono>

namespace ostrel::apo {

bool BlockWatcher::start(SharedStateHandle& handle) noexcept {
    stop();
    if (handle.view == nullptr || !handle.fileBacked) return false;
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Cleared before the thread exists; a flag left from an earlier stop() would end the
            // new thread at once.
            stopping_ = false;
        }
        thread_ = std::thread(&BlockWatcher::run, this, &handle);
        return true;
    } catch (...) {
        return false;
    }
}

void BlockWatcher::stop() noexcept {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The handle may be closed only after this join, because run() uses it without holding the
    // mutex.
    thread_.join();
}

void BlockWatcher::run(SharedStateHandle* handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(kPeriodMs), [this] { return stopping_; })) {
        lock.unlock();
        // A processing object never creates or initialises the block: it waits for init-ipc or the studio.
        if (refreshSharedState(*handle, false, nullptr) == SharedStateHealth::Restored)
            restorations_.fetch_add(1, std::memory_order_acq_rel);
        lock.lock();
    }
}

}  // namespace ostrel::apo
