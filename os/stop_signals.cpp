#include "os/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/signalfd.h>

namespace ostrel::os {

int stopSignalDescriptor(std::string& error) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (fd < 0) error = std::strerror(errno);
    return fd;
}

}  // namespace ostrel::os
