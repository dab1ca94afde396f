// The audio service restart and the live probe: the audio engine reads endpoints' effect settings
// only when it starts, so the configurator restarts it and then proves from a short test stream and
// the processing object's trace log that the engine loaded and locked the object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system/com/com.h"
#include "system/services/services.h"

namespace ostrel::configurator {

// Stops and starts "Audiosrv" and the services that depend on it. Lives for one attach, one detach
// restart or one restartAudioService call, so that whatever stopAudioService stopped is started again.
class AudioServiceController {
public:
    // True when "Audiosrv" reached STOPPED; remembers the dependents it stopped, in that order. A
    // stop for a restart holds the service's restart marker from before the stop until
    // startAudioService, so that the next command starts the service again should this process be
    // killed in between.
    bool stopAudioService(bool forRestart = false);
    // True when "Audiosrv" reached RUNNING; then starts the remembered dependents whatever happened.
    bool startAudioService();

private:
    std::vector<std::string> stoppedDependents_;
    system::RestartMarker marker_;
};

// On a new machine declares and starts the audio service (see system/services/services.h), so that its
// endpoints are in the registry before they are looked up; on a known one finishes a restart that a
// killed command left unfinished.
void ensureAudioService();
// The latter alone.
void resumeInterruptedAudioRestart();

// A fresh controller: stop (result ignored), then the result of start.
bool restartAudioService();

// Polls the service's state at most maxPolls times, sleeping between polls; false when a query fails
// or the state never comes.
bool waitForServiceState(const system::ServiceHandle& service, std::uint32_t wanted, int maxPolls);

struct ProbeResult {
    system::HRESULT audioClientHr = system::E_FAIL;
    system::HRESULT endpointVolumeHr = system::E_FAIL;
    bool enteredDll = false;       // a line of the audio engine's process in the trace log
    bool lockForProcessOk = false;  // the same line reports a successful lock
    std::string traceText;          // the end of the trace log as read
};

// The process id of the running audio service, 0 when it does not run.
std::uint32_t audioServiceProcessId();

// Opens a short shared-mode stream on the endpoint and reads the trace log; only lines of the audio
// engine's process enginePid count. True exactly when both results are successes and lockForProcessOk.
bool probeLiveAudioGraph(std::string_view endpointId, std::uint32_t enginePid, ProbeResult& result);

// Puts an empty trace log of the administrator's in place of the old one, writable by nobody else,
// so that the probe sees only lines that the new engine wrote. Whatever another user put at its name
// (a file, a folder, a link) is moved aside unopened first; movedAside then names where it went.
// False with error naming the log when it cannot be done.
bool renewApoTraceLog(std::string& movedAside, std::string& error);

// At most the last kTraceLogReadLimit bytes of the trace log; empty when it cannot be read or is not
// an administrator's file that nobody else can write.
inline constexpr std::size_t kTraceLogReadLimit = 1u << 20;
std::string readApoTraceLog();
std::string traceLogPath();

// The verdict of a trace text: a line of the engine's process ("[pid=<enginePid> exe=audiodg] ",
// letter case aside) marks the DLL as entered; that same line naming "lockforprocess_ok" marks the lock.
void evaluateTrace(std::string_view traceText, std::uint32_t enginePid, bool& enteredDll, bool& lockForProcessOk);

}  // namespace ostrel::configurator
