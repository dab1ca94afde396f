#include "os/mapping_guard.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/paths.h"

namespace ostrel::os {

namespace {

// One guarded view. The signal handler reads the slots without locks; registration fills a slot's
// length and protection before publishing its start, and clears the start first when it leaves.
struct GuardSlot {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> length{0};
    std::atomic<int> protection{0};
    std::atomic<bool> lost{false};
};

constexpr std::size_t kGuardSlots = 64;
GuardSlot g_slots[kGuardSlots];
std::mutex g_registration;  // registration only; the handler never takes it
struct sigaction g_previous {};
bool g_installed = false;

std::size_t pageRounded(std::size_t size) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (size + p - 1) / p * p;
}

GuardSlot* findSlot(const void* view) {
    const auto address = reinterpret_cast<std::uintptr_t>(view);
    if (address == 0) return nullptr;
    for (GuardSlot& s : g_slots)
        if (s.start.load(std::memory_order_acquire) == address) return &s;
    return nullptr;
}

// Hands a fault that is not ours to whoever handled SIGBUS before.
void passOn(int signal, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(signal);
        return;
    }
    // The default action: the faulting access repeats on return and ends the process as it would
    // have without this handler.
    ::signal(SIGBUS, SIG_DFL);
}

void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    for (GuardSlot& s : g_slots) {
        const std::uintptr_t start = s.start.load(std::memory_order_acquire);
        if (start == 0) continue;
        const std::size_t length = s.length.load(std::memory_order_relaxed);
        if (address < start || address - start >= length) continue;
        // mmap is a plain system call here, safe in a signal handler. The new pages are zero.
        void* replaced = ::mmap(reinterpret_cast<void*>(start), length, s.protection.load(std::memory_order_relaxed),
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (replaced != MAP_FAILED) {
            s.lost.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    passOn(signal, info, context);
}

bool installHandler() {
    if (g_installed) return true;
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previous) != 0) return false;
    g_installed = true;
    return true;
}

}  // namespace

bool guardView(void* view, std::size_t size, bool readOnly) {
    if (view == nullptr || size == 0) return false;
    std::lock_guard<std::mutex> lock(g_registration);
    if (!installHandler()) return false;
    for (GuardSlot& s : g_slots) {
        if (s.start.load(std::memory_order_relaxed) != 0) continue;
        s.length.store(pageRounded(size), std::memory_order_relaxed);
        s.protection.store(readOnly ? PROT_READ : PROT_READ | PROT_WRITE, std::memory_order_relaxed);
        s.lost.store(false, std::memory_order_relaxed);
        s.start.store(reinterpret_cast<std::uintptr_t>(view), std::memory_order_release);
        return true;
    }
    return false;
}

void unguardView(void* view) {
    std::lock_guard<std::mutex> lock(g_registration);
    if (GuardSlot* s = findSlot(view)) s->start.store(0, std::memory_order_release);
    // With no view left the handler goes again, so that a library holding it can be unloaded; not
    // when someone installed a handler after it (that one may pass faults on to it).
    for (const GuardSlot& s : g_slots)
        if (s.start.load(std::memory_order_relaxed) != 0) return;
    struct sigaction current {};
    if (g_installed && ::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == onBusError) {
        ::sigaction(SIGBUS, &g_previous, nullptr);
        g_installed = false;
    }
}

bool viewLost(const void* view) {
    const GuardSlot* s = findSlot(view);
    return s != nullptr && s->lost.load(std::memory_order_acquire);
}

bool remapView(void* view, NativeHandle mapping, std::size_t size, bool readOnly) {
    if (view == nullptr || mapping == kInvalidHandle) return false;
    GuardSlot* s = findSlot(view);
    // Cleared before the new mapping goes in: a fault that replaces it again afterwards sets it anew.
    if (s != nullptr) s->lost.store(false, std::memory_order_release);
    void* mapped = ::mmap(view, size, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                          static_cast<int>(mapping), 0);
    if (mapped == MAP_FAILED) {
        // A failed fixed mapping may have taken the old pages away: never leave a hole at view.
        ::mmap(view, size, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0);
        if (s != nullptr) s->lost.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

bool isFileAtPath(NativeHandle file, const std::string& folder, const std::string& name) {
    struct stat open {};
    struct stat named {};
    if (file == kInvalidHandle || ::fstat(static_cast<int>(file), &open) != 0) return false;
    if (::lstat(joinPath(folder, name).c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace ostrel::os
