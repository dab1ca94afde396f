// Support of the audio host's tests: a temporary system root, the real `audiodg` started in it as a
// child process (stopped by its pid), and a client that plays a prepared signal.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "system/audio/audio_devices.h"

namespace ostrel::host_test {

// A system root of its own (with ProgramData and the product folder), set in the environment for
// this process and its children. Removed at destruction.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path productFolder() const { return path_ / "ProgramData" / "OSTRELPRO"; }
    std::string hostLog() const;

private:
    std::filesystem::path path_;
};

// `audiodg` as a child process.
class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    // Starts it and waits (up to 5 s) until its socket answers; false when it exited or never answered.
    // Its standard error goes to standardError (a file appended to).
    bool start(const std::vector<std::string>& args = {}, const std::string& standardError = "/dev/null");
    // SIGTERM and wait; returns the exit status (-1 when it had to be killed).
    int stop();
    // SIGKILL and wait: the host ends without any of its own clean-up.
    void kill();
    bool running() const;
    // Waits up to `milliseconds` for it to end by itself; its exit status, -1 when it was killed by a
    // signal, -2 when it still runs.
    int waitForExit(int milliseconds);
    pid_t pid() const { return pid_; }

private:
    // Collects the child once it has ended: the pid is not signalled again after that.
    bool reap(int options) const;

    mutable pid_t pid_ = -1;
    mutable int exitStatus_ = -1;
};

// Endpoint device identifiers of the running host's built-in endpoints.
std::string endpointOfKind(const std::string& kind);

// Plays interleaved stereo samples to an endpoint through one shared-mode stream with a buffer that
// holds all of it, then waits until the host has consumed it. Returns the first failing HRESULT.
system::HRESULT playSamples(const std::string& deviceId, const std::vector<float>& samples);

struct WavData {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;
};
WavData readWav(const std::filesystem::path& path);

// Registers a processing object library in the root's registry (its own DllRegisterServer).
bool registerApoLibrary(const std::string& path);
// Declares a class whose InprocServer32 is `library` (any path, even a missing one).
bool registerInprocServer(const std::string& clsid, const std::string& library);
// Writes the endpoint-effect list (",15" of the effect properties) of an endpoint, or the single
// endpoint effect (",7") when there is one entry.
bool setEndpointEffects(const std::string& deviceId, const std::vector<std::string>& clsids);

// The registry name of the capture endpoint, registered by starting and stopping a host once.
std::string provisionCaptureEndpoint();

// The trace log of the processing objects in this root.
std::string readFile(const std::filesystem::path& path);
// Number of times `needle` occurs in `text`.
std::size_t countOf(const std::string& text, const std::string& needle);

}  // namespace ostrel::host_test
