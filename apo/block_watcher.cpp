#include "apo/block_watcher.h"

#include <string>

#include "os/poll.h"

namespace ostrel::apo {

bool BlockWatcher::start(SharedStateHandle& handle) noexcept {
    stop();
    if (handle.view == nullptr || !handle.fileBacked) return false;
    try {
        std::string error;
        if (wake_.fd() < 0 && !wake_.open(error)) return false;
        wake_.clear();
        stopping_ = false;
        // The folder the block was opened in, named now: the watch follows that one.
        thread_ = std::thread(&BlockWatcher::run, this, &handle, productDataFolder());
        return true;
    } catch (...) {
        return false;
    }
}

void BlockWatcher::stop() noexcept {
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.signal();
    thread_.join();
}

void BlockWatcher::run(SharedStateHandle* handle, std::string folderPath) {
    os::FolderWatch folder;
    os::Poller fds;
    std::string error;
    // The block was just opened: usable until a change says otherwise.
    bool healthy = true;
    bool look = false;
    bool everWatched = false;
    while (!stopping_.load()) {
        if (!folder.active()) {
            // (Again) once the folder is there: a folder removed with the block comes back with it,
            // and whatever happened while it was not watched is looked at.
            if (folder.open(folderPath, error)) look = everWatched;
            everWatched = everWatched || folder.active();
        }
        if (look) {
            // A processing object never creates or initialises the block: it waits for init-ipc or the studio.
            const SharedStateHealth health = refreshSharedState(*handle, false, nullptr);
            if (health == SharedStateHealth::Restored) restorations_.fetch_add(1, std::memory_order_acq_rel);
            healthy = health == SharedStateHealth::Healthy || health == SharedStateHealth::Restored;
        }
        fds.clear();
        fds.add(wake_.fd());
        if (folder.active()) fds.add(folder.fd());
        const bool sleepUntilChange = healthy && folder.active();
        if (!fds.wait(sleepUntilChange ? -1 : kPeriodMs, error)) return;
        if (stopping_.load()) break;
        // Pending changes are always read, or the descriptor would stay readable.
        const bool changed = folder.active() && fds.ready(1) && folder.consume(kSharedStateFileName);
        look = changed || !sleepUntilChange || !folder.active();
    }
}

}  // namespace ostrel::apo
