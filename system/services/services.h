// Services of the machine: the subset of service control that the configurator uses (open, query
// state, start, stop, active dependents), with the platform's error codes.
//
// A service is declared in the registry under HKLM\SYSTEM\CurrentControlSet\Services\<name>:
// "ImagePath" (REG_SZ or REG_EXPAND_SZ, the program and its arguments; a path with spaces in double
// quotes), "DependOnService" (REG_MULTI_SZ, the services it needs) and optionally "ReadyFile"
// (REG_SZ, a file name in the system root that the service creates once it serves; until then it is
// START_PENDING). A started service runs as a daemon of its own session; its pid file "<name>.pid" in the folder "services" of the system root
// holds its process id and the process's start time, so that a stale file (a process gone, or its id
// reused by another program) never makes a stop signal anybody else: a service counts as running
// only while that very process runs the service's image.
//
// A new machine gets its audio service "Audiosrv" from provisionAudioService.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/descriptor.h"

namespace ostrel::system {

// Windows error code of a service call (0 on success).
using ServiceError = std::int32_t;

inline constexpr ServiceError kServiceOk = 0;
inline constexpr ServiceError kServiceErrorFileNotFound = 2;          // the image does not exist
inline constexpr ServiceError kServiceErrorAccessDenied = 5;          // start or stop right asked by a non-administrator
inline constexpr ServiceError kServiceErrorInvalidHandle = 6;
inline constexpr ServiceError kServiceErrorMoreData = 234;            // buffer too small; the size needed is returned
inline constexpr ServiceError kServiceErrorDependentsRunning = 1051;  // stop refused while an active service depends on it
inline constexpr ServiceError kServiceErrorRequestTimeout = 1053;     // did not stop even after the kill
inline constexpr ServiceError kServiceErrorAlreadyRunning = 1056;
inline constexpr ServiceError kServiceErrorDoesNotExist = 1060;
inline constexpr ServiceError kServiceErrorNotActive = 1062;
inline constexpr ServiceError kServiceErrorDependencyFailed = 1068;   // a service it depends on did not start
inline constexpr ServiceError kServiceErrorCircularDependency = 1059;
inline constexpr ServiceError kServiceErrorStartFailed = 1064;        // could not create the process

// States as the platform numbers them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Access rights asked for when opening a service. Start and stop are for administrators only.
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceEnumerateDependents = 0x0008;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;

inline constexpr const char* kAudioServiceName = "Audiosrv";
// The audio engine's executable (the image of "Audiosrv"), as it names itself in logs.
inline constexpr const char* kAudioEngineExecutableName = "audiodg";

// The registry key below HKEY_LOCAL_MACHINE that holds the declared services.
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

struct ServiceHandle {
    std::string name;       // as declared (the key's name)
    std::uint32_t access = 0;
    bool isOpen() const noexcept { return !name.empty(); }
};

struct ServiceStatus {
    std::uint32_t state = kServiceStopped;
    std::uint32_t processId = 0;  // 0 unless running
};

struct DependentService {
    std::string name;
    ServiceStatus status;
};

// Declares (or redeclares) a service; needs write access to the registry.
ServiceError declareService(std::string_view name, std::string_view imagePath,
                            const std::vector<std::string>& dependOnService);

// On a machine where "Audiosrv" is not declared, an administrator declares it with the audio host
// "audiodg" beside the running program as its image (ready once the host's socket is there) and
// starts it, as a machine's audio service runs from boot. True when it is declared afterwards;
// nothing happens for other users. When it is declared already, a restart that a killed process
// left unfinished is resumed (resumeInterruptedRestart).
bool provisionAudioService();

// Opens a declared service with the given rights. kServiceErrorDoesNotExist when it is not declared,
// kServiceErrorAccessDenied when start or stop rights are asked by a non-administrator.
ServiceError openService(std::string_view name, std::uint32_t access, ServiceHandle& out);
void closeService(ServiceHandle& handle) noexcept;

ServiceError queryServiceStatus(const ServiceHandle& service, ServiceStatus& status);

// Starts the service's image as a daemon (starting the services it depends on first) and returns
// once the image runs. kServiceErrorAlreadyRunning when it runs already.
ServiceError startService(const ServiceHandle& service);

// The stop control: SIGTERM, a bounded wait, then SIGKILL; returns when the process is gone.
// kServiceErrorNotActive when it is not running, kServiceErrorDependentsRunning while an active
// service depends on it.
ServiceError stopService(const ServiceHandle& service);

// The active services that depend on this one (through their DependOnService), with the buffer
// contract of the platform's call: each entry takes dependentEntryBytes(name) of a buffer of
// bufferBytes; when they do not all fit, kServiceErrorMoreData and bytesNeeded is the size needed
// (out is then left empty). With no active dependent: success, bytesNeeded 0.
ServiceError enumerateDependentServices(const ServiceHandle& service, std::uint32_t bufferBytes,
                                        std::vector<DependentService>& out, std::uint32_t& bytesNeeded);
std::uint32_t dependentEntryBytes(std::string_view name);

// Where the pid file of a service lives.
std::string servicePidFilePath(std::string_view name);

// A restart in progress. An administrator's process that stops a service only to start it again
// holds a restart marker from before the stop until the start: the file "<name>.restart" beside the
// pid file, locked by that process while it lives and naming the service and the services stopped
// with it. A process killed in between leaves the marker unlocked, and resumeInterruptedRestart,
// called by the next administrator's command and by provisionAudioService, starts what it names again.
class RestartMarker {
public:
    RestartMarker() = default;
    RestartMarker(const RestartMarker&) = delete;
    RestartMarker& operator=(const RestartMarker&) = delete;
    // Unless finished, the marker stays for the next command to act on.
    ~RestartMarker();

    // Creates and locks the marker for the service (waiting a few seconds for another process that
    // is resuming an earlier one). Administrators only.
    ServiceError begin(std::string_view name);
    // Adds services that were stopped with it, to be started after it.
    ServiceError add(const std::vector<std::string>& alsoStopped);
    // The restart is done: the marker goes.
    void finish() noexcept;
    bool active() const noexcept { return fd_.valid(); }
    static std::string path(std::string_view name);

private:
    bool write();
    os::Descriptor fd_;
    std::string name_;
    std::vector<std::string> names_;  // the service, then what was stopped with it
};

// When a marker of the service is left by a process that is gone: starts the service, then the
// services named with it, and removes the marker. True when it started the service; nothing
// happens while its writer still runs, without a marker, or for other users.
bool resumeInterruptedRestart(std::string_view name);

// A mutex of the whole machine for administrators' processes (the platform's named mutex in its
// global namespace): the file "<name>.lock" in the system root, mode 0600 and owned by the system
// root's owner, so that every administrator may take it and no other user can open it, let alone
// hold it. Held until release or destruction, and by nothing the process starts.
class MachineLock {
public:
    enum class Result { Acquired, Busy, Failed };

    MachineLock() = default;
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;
    ~MachineLock() { release(); }

    // Waits at most wait for the lock. Busy: another process held it all that time; Failed: the
    // file could not be had or is not an administrator's (error says why).
    Result acquire(std::string_view name, std::chrono::milliseconds wait, std::string& error);
    void release() noexcept;
    bool held() const noexcept { return fd_.valid(); }
    static std::string path(std::string_view name);

private:
    os::Descriptor fd_;
};

}  // namespace ostrel::system
