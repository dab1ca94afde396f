// Tests start real services (the audio host among them) as daemons that outlive the process that
// started them. A test stops them in its TearDown; this watchdog covers a test process that dies
// before that (a crash, a kill by the test runner): a child of the test waits until the test's end
// of a pipe closes, then stops the services it names in that system root, by their pid files.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "system/services/services.h"

namespace ostrel::fixtures {

class ServiceWatchdog {
public:
    // Call while the test process has no other threads (in SetUp, before anything starts them).
    explicit ServiceWatchdog(std::vector<std::string> services) {
        int fds[2];
        // Programs the test starts must not keep the test's end open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[1]);
            ::signal(SIGINT, SIG_IGN);  // a Ctrl-C of the test run must not skip the cleanup
            char byte;
            while (::read(fds[0], &byte, 1) > 0) {
            }
            for (const std::string& name : services) {
                system::ServiceHandle h;
                if (system::openService(name, system::kServiceStop, h) == system::kServiceOk) {
                    system::stopService(h);
                }
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        if (child > 0) writeEnd_ = fds[1];
        else ::close(fds[1]);
    }
    ~ServiceWatchdog() {
        if (writeEnd_ >= 0) ::close(writeEnd_);
    }
    ServiceWatchdog(const ServiceWatchdog&) = delete;
    ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

private:
    int writeEnd_ = -1;
};

}  // namespace ostrel::fixtures
