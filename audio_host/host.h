// The audio host: registers its endpoints, serves client streams over its Unix socket and runs each
// endpoint's device and effect chain. One control thread (run) does everything but the audio work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio_host/devices.h"
#include "audio_host/effect_chain.h"
#include "audio_host/endpoint.h"
#include "os/log.h"
#include "system/audio/audio_stream_protocol.h"
#include "system/audio/stream_server.h"

namespace ostrel::audio_host {

struct HostOptions {
    MixFormat format;
    // Device kind of the endpoint named default when none of the host's active endpoints is.
    std::string defaultKind = "capture";
    // Seconds the effect chain stays locked after the last stream of its endpoint closed.
    double chainLingerSeconds = 3.0;
};

class AudioHost {
public:
    explicit AudioHost(HostOptions options);
    ~AudioHost();
    AudioHost(const AudioHost&) = delete;
    AudioHost& operator=(const AudioHost&) = delete;

    // Registers and starts the built-in endpoints, calls beforeServing (a device backend that
    // registers its endpoints and names the default before the first client comes), then opens the
    // socket: its presence means the host serves, so nobody reads the endpoints before they are
    // complete. False with error set when the host cannot run (beforeServing is then not called).
    bool start(std::string& error, const std::function<void()>& beforeServing = {});
    // Serves clients until stopFd (a signal descriptor) becomes readable, or until the host's socket
    // is removed or replaced (its system root deleted, another host in its place), then shuts down:
    // streams closed, effects unlocked and released, devices stopped. Returns the exit code.
    int run(int stopFd);

    // Dynamic endpoints (control thread): registered under a stable kind key, started at once.
    // Returns the endpoint's GUID, empty on failure (logged).
    std::string addEndpoint(const std::string& kindKey, const std::string& description, const std::string& adapter,
                            std::unique_ptr<Device> device);
    // Stops and unregisters (DeviceState "not present") an endpoint added before.
    void removeEndpoint(const std::string& kindKey);
    // Gives an endpoint added before a new rate, for a device whose clock changed its rate (a sound
    // server's graph) and that does not call renderPeriod until this returns. Its streams are closed
    // (their clients see the device invalidated and open new ones at the new mix format) and its
    // effects are locked again at the new rate. False when there is no such endpoint or the rate is
    // outside 8000 ... 384000.
    bool setEndpointRate(const std::string& kindKey, std::uint32_t sampleRate);
    // Names the endpoint added under kindKey as the default render endpoint (a sound server's
    // default sink); false when there is no such endpoint.
    bool setDefaultEndpoint(const std::string& kindKey);

    // Lets a device backend run on the control thread: onReadable is called from the control loop
    // whenever fd is readable (for example a sound server's event descriptor, whose handler then
    // calls addEndpoint and removeEndpoint). Call before run.
    void watch(int fd, std::function<void()> onReadable);

    void log(const std::string& line);

    // What one user other than an administrator may hold, and what is always kept for
    // administrators (root and the owner of the system root), so that no user can take the sound
    // from the others.
    static constexpr std::size_t kMaxConnections = 256;
    static constexpr std::size_t kUserConnections = 32;
    static constexpr std::size_t kAdministratorConnections = 32;
    static constexpr int kUserStreamsPerEndpoint = 4;
    static constexpr int kAdministratorStreamsPerEndpoint = 2;
    // A connection without a stream that sends nothing for this long is closed.
    static constexpr std::chrono::seconds kIdleConnectionTimeout{5};

private:
    struct EndpointEntry;
    struct Connection;
    struct PendingRelease {
        EndpointEntry* entry;
        int slot;
        void* ring;
        std::size_t bytes;
    };

    void assignGuid(EndpointEntry& entry);
    bool registerEndpoint(EndpointEntry& entry, std::string& error);
    void nameDefaultEndpoint();
    void markAbsentEndpoints();
    EndpointEntry* findEndpoint(const char* guid);
    void acceptConnections();
    void handleRequest(Connection& connection);
    // Logs a line that a client's request caused; each user but the administrators may cause a
    // burst of lines and then one every few seconds, the rest is counted and said once.
    void logForClient(const Connection& connection, const std::string& line);
    void openStream(Connection& connection, const system::audio_protocol::Request& request,
                    system::audio_protocol::Reply& reply, int& fd);
    void closeConnection(Connection& connection, bool hostInitiated);
    void housekeeping();
    // How long the control loop may sleep: a short period while streams are open, otherwise until
    // the next idle connection, lingering chain or socket check is due (-1: nothing is).
    int housekeepingTimeoutMs(std::chrono::steady_clock::time_point socketCheck, bool socketWatched) const;
    void buildChain(EndpointEntry& entry);
    void retireChain(EndpointEntry& entry);
    void releaseStreamsAtOnce(EndpointEntry& entry);
    void shutdown();

    HostOptions options_;
    std::vector<std::unique_ptr<EndpointEntry>> endpoints_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<PendingRelease> pending_;
    std::vector<std::pair<int, std::function<void()>>> watched_;
    system::StreamListener listener_;
    os::Logger logger_;

    struct LogBudget {
        double lines = 0;  // lines the user may still cause now
        std::chrono::steady_clock::time_point refilled{};
        std::uint64_t leftOut = 0;  // lines left out since its last one
    };
    std::map<unsigned, LogBudget> logBudgets_;  // by user id
};

}  // namespace ostrel::audio_host
