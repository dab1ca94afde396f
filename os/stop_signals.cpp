/*
 * Gives a program three separate ways to meet stop signals. One blocks them and reports them on a
 * descriptor, one notes them while a scope lives and then puts the old actions back, and one notes
 * them for good. The last two keep their own flags, so received() and stopRequested() do not see
 * each other's signals.
 */
#include "os/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/signalfd.h>

namespace ostrel::os {

namespace {

constexpr int kDeferredSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kDeferredCount = sizeof kDeferredSignals / sizeof kDeferredSignals[0];

volatile std::sig_atomic_t gReceived = 0;

std::mutex gDeferralMutex;
int gDeferralDepth = 0;  // guarded by gDeferralMutex, as the saved actions are
struct sigaction gPrevious[kDeferredCount];
struct sigaction gPreviousPipe;

extern "C" void noteStopSignal(int signal) {
    // Keeps the first signal: after SIGINT and then SIGTERM, received() still gives SIGINT.
    if (gReceived == 0) gReceived = signal;
}

volatile std::sig_atomic_t gStopRequested = 0;

extern "C" void noteStopRequest(int) { gStopRequested = 1; }

}  // namespace

int stopSignalDescriptor(std::string& error) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Unblocked, these signals would take their usual action instead of waiting for the
    // descriptor.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (fd < 0) error = std::strerror(errno);
    return fd;
}

StopSignalDeferral::StopSignalDeferral() {
    std::lock_guard lock(gDeferralMutex);
    // Only the outermost deferral saves the actions; a nested one would save noteStopSignal as the
    // previous action, and the restore would leave it in place.
    if (gDeferralDepth++ > 0) return;
    struct sigaction note {};
    note.sa_handler = noteStopSignal;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;  // the interrupted calls go on; the work asks at its safe points
    for (std::size_t i = 0; i < kDeferredCount; ++i) ::sigaction(kDeferredSignals[i], &note, &gPrevious[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &gPreviousPipe);
}

StopSignalDeferral::~StopSignalDeferral() {
    std::lock_guard lock(gDeferralMutex);
    if (--gDeferralDepth > 0) return;
    for (std::size_t i = 0; i < kDeferredCount; ++i) ::sigaction(kDeferredSignals[i], &gPrevious[i], nullptr);
    ::sigaction(SIGPIPE, &gPreviousPipe, nullptr);
}

int StopSignalDeferral::received() noexcept { return gReceived; }

void noteStopSignals(bool alsoHangUp) {
    struct sigaction note {};
    note.sa_handler = noteStopRequest;
    sigemptyset(&note.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &note, nullptr);
    if (alsoHangUp) {
        for (const int signal : {SIGHUP, SIGPIPE, SIGQUIT}) ::sigaction(signal, &note, nullptr);
    }
}

bool stopRequested() noexcept { return gStopRequested != 0; }

}  // namespace ostrel::os
