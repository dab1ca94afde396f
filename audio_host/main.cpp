// audiodg: the audio host of this platform and its "Audiosrv" service. Runs in the foreground until
// SIGTERM or SIGINT (the service layer daemonises it).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "audio_host/host.h"
#include "os/stop_signals.h"
#if OSTREL_HAVE_PIPEWIRE
#include "audio_host/pipewire_endpoints.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: audiodg [--default-endpoint null|capture] [--effects-linger-ms MS] [--no-pipewire]\n"
    "Registers the null and capture render endpoints of the system root ($OSTREL_SYSTEM_ROOT), serves\n"
    "client streams on its socket and runs each endpoint's effects. An endpoint's effects are released\n"
    "MS milliseconds (default 3000) after its last stream closed. The sinks of a reachable PipeWire\n"
    "server are further endpoints (not with --no-pipewire). Ends on SIGTERM or SIGINT.\n";

}  // namespace

int main(int argc, char** argv) {
    ostrel::audio_host::HostOptions options;
    [[maybe_unused]] bool usePipeWire = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--default-endpoint" && i + 1 < argc &&
            (std::strcmp(argv[i + 1], "null") == 0 || std::strcmp(argv[i + 1], "capture") == 0)) {
            options.defaultKind = argv[++i];
            continue;
        }
        if (arg == "--no-pipewire") {
            usePipeWire = false;
            continue;
        }
        if (arg == "--effects-linger-ms" && i + 1 < argc) {
            char* end = nullptr;
            const long ms = std::strtol(argv[i + 1], &end, 10);
            if (end != argv[i + 1] && *end == 0 && ms >= 0 && ms <= 600000) {
                options.chainLingerSeconds = static_cast<double>(ms) / 1000.0;
                ++i;
                continue;
            }
        }
        std::cerr << "audiodg: unknown or incomplete argument \"" << arg << "\"\n" << kUsage;
        return 2;
    }

    // The stop signals arrive on a descriptor the control loop polls; every thread blocks them.
    std::string stopError;
    const int stopFd = ostrel::os::stopSignalDescriptor(stopError);
    if (stopFd < 0) {
        std::cerr << "audiodg: cannot watch for stop signals: " << stopError << "\n";
        return 1;
    }

    ostrel::audio_host::AudioHost host(options);
#if OSTREL_HAVE_PIPEWIRE
    // The sinks of a PipeWire server, when one is (or becomes) reachable, are further endpoints,
    // listed with the server's default before the host serves.
    std::unique_ptr<ostrel::audio_host::PipeWireEndpoints> pipewire;
    const auto beforeServing = [&] {
        if (usePipeWire) pipewire = ostrel::audio_host::PipeWireEndpoints::start(host);
    };
#else
    const auto beforeServing = [] {};
#endif
    std::string error;
    if (!host.start(error, beforeServing)) {
        host.log("cannot start: " + error);
        return 1;
    }
    return host.run(stopFd);
}
