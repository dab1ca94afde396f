/*
 * Stops and starts the audio service together with its dependents, and gathers evidence after a
 * restart that the audio engine really runs the processing object. The stop and the start must use
 * the same controller, because the stop fills the list of dependents that the start works through,
 * and the restart marker spans both. The evidence has two parts: a short silent stream opened on
 * the endpoint, and the trace log, where only lines of the given engine process count. The log
 * therefore has to be renewed before the service starts, and the process id read after it.
 */
#include "configurator/audio_service.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "apo/apo.h"
#include "os/atomic_file.h"
#include "system/audio/audio_devices.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/security.h"
#include "shared_state/shared_state.h"

namespace ostrel::configurator {

using namespace ostrel::os;
using namespace ostrel::system;

namespace {

constexpr auto kStatePoll = std::chrono::milliseconds(200);
// With 200 ms between polls, one wait lasts about 8 seconds at most.
constexpr int kMaxPolls = 40;
// Each attempt begins with the 300 ms delay, so an endpoint that never appears costs about 3
// seconds.
constexpr int kProbeAttempts = 10;
constexpr auto kProbeAttemptDelay = std::chrono::milliseconds(300);
// Four times the requested 20 ms buffer.
constexpr auto kProbeStreamTime = std::chrono::milliseconds(80);
// Gives the engine time to write its last lines before the log is read.
constexpr auto kTraceSettle = std::chrono::milliseconds(250);
// Counted in units of 100 ns: 200000 * 100 ns = 20 ms.
constexpr HNSTIME kProbeBufferDuration = 200000;  // 20 ms
// The trace log as the configurator puts it in place: written only by its owner, read by everybody.
constexpr unsigned kTraceLogMode = 0644;

// Independent of the locale and limited to A to Z, so the bytes of multi-byte characters pass
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Also keeps the index below within both views.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// Polls a dependent until it stopped, a query fails or the polls run out.
void waitForDependentToStop(const ServiceHandle& dependent) {
    // Gives no result: the caller carries on with the next dependent however the wait ended.
    for (int i = 0; i < kMaxPolls; ++i) {
        ServiceStatus status;
        if (queryServiceStatus(dependent, status) != kServiceOk || status.state == kServiceStopped) return;
        std::this_thread::sleep_for(kStatePoll);
    }
}

// One probe attempt on the device; false when the service was not running and another attempt is due.
bool probeDevice(const std::string& deviceId, ProbeResult& result) {
    {
        // The inner block ends the volume object before the stream is opened. The result is a
        // success only if the level could actually be read, not merely the interface activated.
        AudioEndpointVolume volume;
        result.endpointVolumeHr = volume.activate(deviceId);
        if (succeeded(result.endpointVolumeHr)) {
            float level = 0.0f;
            result.endpointVolumeHr = volume.getMasterVolumeLevelScalar(level);
        }
    }
    AudioClient client;
    WAVEFORMATEX* format = nullptr;
    // Each following step runs only if the one before succeeded, so this field ends up holding the
    // first failure.
    result.audioClientHr = client.activate(deviceId);
    if (succeeded(result.audioClientHr)) result.audioClientHr = client.getMixFormat(&format);
    if (succeeded(result.audioClientHr)) {
        result.audioClientHr =
            client.initialize(AudioShareMode::Shared, 0, kProbeBufferDuration, 0, format, nullptr);
    }
    if (succeeded(result.audioClientHr)) {
        UINT32 frames = 0;
        if (succeeded(client.getBufferSize(frames))) {
            AudioRenderClient render;
            if (succeeded(client.getRenderClient(render)) && frames != 0) {
                // The buffer is filled before the start and flagged as silent, so the probe makes
                // no sound and need not write samples. Failures in this part do not affect the
                // result, which rests on initialize().
                BYTE* data = nullptr;
                if (succeeded(render.getBuffer(frames, &data))) render.releaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT);
            }
        }
        client.start();
        std::this_thread::sleep_for(kProbeStreamTime);
        client.stop();
    }
    // Accepts null, so this one call also covers the paths where no format was obtained.
    CoTaskMemFree(format);
    // Other errors count as an answer and end the attempts, just as success does.
    return result.audioClientHr != AUDCLNT_E_SERVICE_NOT_RUNNING;
}

}  // namespace

bool waitForServiceState(const ServiceHandle& service, std::uint32_t wanted, int maxPolls) {
    // The state is queried before the first sleep, so a service already in the wanted state
    // returns at once. With maxPolls 0 the answer is false without a query.
    for (int i = 0; i < maxPolls; ++i) {
        ServiceStatus status;
        if (queryServiceStatus(service, status) != kServiceOk) return false;
        if (status.state == wanted) return true;
        std::this_thread::sleep_for(kStatePoll);
    }
    return false;
}

bool AudioServiceController::stopAudioService(bool forRestart) {
    stoppedDependents_.clear();
    // Begins before the first service is stopped and is finished at the end of startAudioService,
    // so the whole time without audio lies inside it.
    if (forRestart) marker_.begin(kAudioServiceName);  // without it the restart still runs, unguarded
    ServiceHandle audio;
    if (openService(kAudioServiceName, kServiceStop | kServiceEnumerateDependents | kServiceQueryStatus, audio) !=
        kServiceOk) {
        return false;
    }
    std::vector<DependentService> dependents;
    std::uint32_t needed = 0;
    // Two calls: the first offers no space and learns the needed size, the second fetches the
    // list. If the first reports anything but "more data", as when there are no dependents, the
    // loop is skipped.
    if (enumerateDependentServices(audio, 0, dependents, needed) == kServiceErrorMoreData && needed != 0 &&
        enumerateDependentServices(audio, needed, dependents, needed) == kServiceOk) {
        for (const DependentService& d : dependents) {
            ServiceHandle dependent;
            if (openService(d.name, kServiceStop | kServiceQueryStatus, dependent) != kServiceOk) continue;
            const ServiceError e = stopService(dependent);
            if (e == kServiceOk || e == kServiceErrorNotActive) {
                // Noted in the list and the marker before the wait, so the name is already
                // recorded if the program ends while waiting.
                stoppedDependents_.push_back(d.name);
                if (marker_.active()) marker_.add({d.name});
                waitForDependentToStop(dependent);
            }
            closeService(dependent);
        }
    }
    // Comes after the dependents, because the service manager refuses to stop a service that
    // others running depend on. The wait below decides the result, so a service that was already
    // stopped counts as success.
    stopService(audio);
    const bool stopped = waitForServiceState(audio, kServiceStopped, kMaxPolls);
    closeService(audio);
    return stopped;
}

bool AudioServiceController::startAudioService() {
    ServiceHandle audio;
    if (openService(kAudioServiceName, kServiceStart | kServiceQueryStatus, audio) != kServiceOk) return false;
    const ServiceError e = startService(audio);
    // "Already running" is accepted, so starting also works after a stop that did not go through.
    const bool running =
        (e == kServiceOk || e == kServiceErrorAlreadyRunning) && waitForServiceState(audio, kServiceRunning, kMaxPolls);
    // The dependents follow the service they need. They are tried even if it did not come up, and
    // their own failures do not change the result.
    for (const std::string& name : stoppedDependents_) {
        ServiceHandle dependent;
        if (openService(name, kServiceStart | kServiceQueryStatus, dependent) == kServiceOk) startService(dependent);
        closeService(dependent);
    }
    closeService(audio);
    marker_.finish();
    return running;
}

void ensureAudioService() { provisionAudioService(); }

void resumeInterruptedAudioRestart() { resumeInterruptedRestart(kAudioServiceName); }

bool restartAudioService() {
    AudioServiceController controller;
    // The result is not needed: the start copes with a service that is still running.
    controller.stopAudioService(true);
    return controller.startAudioService();
}

std::string traceLogPath() { return joinPath(productDataFolder(), apo::kTraceLogFileName); }

// Zero means not running or not answering; evaluateTrace accepts no line for it.
std::uint32_t audioServiceProcessId() {
    ServiceHandle audio;
    ServiceStatus status;
    if (openService(kAudioServiceName, kServiceQueryStatus, audio) != kServiceOk) return 0;
    const bool running = queryServiceStatus(audio, status) == kServiceOk && status.state == kServiceRunning;
    closeService(audio);
    return running ? status.processId : 0;
}

bool renewApoTraceLog(std::string& movedAside, std::string& error) {
    const std::string path = traceLogPath();
    movedAside.clear();
    // The data folder is open to every user: something may take the name again between the move and
    // the replacement. A file there is simply replaced; anything else makes the move come round again.
    constexpr int kAttempts = 20;
    std::string writeError;
    // Runs at most 21 rounds. If nothing was in the way and the write fails in round 0, round 1
    // moves nothing either and leaves the loop with that write error.
    for (int attempt = 0; attempt <= kAttempts; ++attempt) {
        std::string moved;
        if (setAsideIfNotAdministrators(path, moved, error) != AccessResult::Applied) return false;
        if (!moved.empty()) {
            // After several rounds the caller learns the name of the last file moved.
            movedAside = moved;
        } else if (attempt > 0) {
            break;  // nothing of another user's in the way: the replacement itself fails
        }
        if (writeFileAtomically(path, {}, kTraceLogMode, &writeError)) return true;
    }
    error = writeError;
    return false;
}

std::string readApoTraceLog() {
    AdministratorFile file;
    std::string error;
    // A missing or untrusted log reads as empty text, which then proves nothing.
    if (file.open(productDataFolder(), apo::kTraceLogFileName, error) != AdministratorFile::Result::Opened) return {};
    // Read whole (the log is new at each restart) and keep the end.
    std::string text;
    char chunk[65536];
    for (std::uint64_t left = file.size(); left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk));
        if (!file.read(chunk, n)) break;
        text.append(chunk, n);
        // Trims only past twice the limit and then down to the limit, so memory stays bounded and
        // the costly front erase is rare: after a cut, more than another full limit of text must
        // arrive before the next one.
        if (text.size() > 2 * kTraceLogReadLimit) text.erase(0, text.size() - kTraceLogReadLimit);
        left -= n;
    }
    if (text.size() > kTraceLogReadLimit) text.erase(0, text.size() - kTraceLogReadLimit);
    return text;
}

void evaluateTrace(std::string_view traceText, std::uint32_t enginePid, bool& enteredDll, bool& lockForProcessOk) {
    // The processing object begins each line with "[pid=<id> exe=<program>] ". Only the restarted
    // engine's own lines count: its process id and exactly this program, at the start of a line.
    std::string processMark = "[pid=" + std::to_string(enginePid) + " exe=" + kAudioEngineExecutableName + "] ";
    // Mark and lines are both lowered, so letter case does not matter. The mark continues with a
    // space after the number, so for process 412 a line of process 4120 does not match.
    for (char& c : processMark) c = lowerAscii(c);
    const std::string_view lockMark = "lockforprocess_ok";
    enteredDll = false;
    lockForProcessOk = false;
    // Comes after both flags are set to false, so the caller gets defined answers here too.
    if (enginePid == 0) return;
    std::size_t start = 0;
    while (start < traceText.size()) {
        std::size_t end = traceText.find('\n', start);
        if (end == std::string_view::npos) end = traceText.size();
        std::string line(traceText.substr(start, end - start));
        for (char& c : line) c = lowerAscii(c);
        // Searching backwards from position 0 can match only at the start of the line; the same
        // text further in is ignored.
        if (line.rfind(processMark, 0) == 0) {
            enteredDll = true;
            if (line.find(lockMark, processMark.size()) != std::string::npos) lockForProcessOk = true;
        }
        // A last line without a newline is handled as well: end is then the text's size, and start
        // passes it and ends the loop.
        start = end + 1;
    }
}

bool probeLiveAudioGraph(std::string_view endpointId, std::uint32_t enginePid, ProbeResult& result) {
    result = ProbeResult{};
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        // Waits before the first attempt too, since a service that has just started may not list
        // its endpoints yet.
        std::this_thread::sleep_for(kProbeAttemptDelay);
        std::vector<std::string> devices;
        if (failed(enumerateActiveRenderEndpoints(devices))) continue;
        const std::string* target = nullptr;
        for (const std::string& device : devices) {
            // The device list has full identifiers, while endpointId is the name of the registry
            // key, so the device is reduced to that form first.
            if (equalsIgnoringAsciiCase(endpointKeyName(device), endpointId)) {
                target = &device;
                break;
            }
        }
        if (target == nullptr) continue;
        if (probeDevice(*target, result)) break;
    }
    std::this_thread::sleep_for(kTraceSettle);
    // Read after the stream has run, because opening the stream is what makes the engine load and
    // lock the processing object.
    result.traceText = readApoTraceLog();
    evaluateTrace(result.traceText, enginePid, result.enteredDll, result.lockForProcessOk);
    // All three are required: a stream that opens does not show that the processing object was
    // used, and a lock line does not show that the volume can be read.
    return succeeded(result.audioClientHr) && succeeded(result.endpointVolumeHr) && result.lockForProcessOk;
}

}  // namespace ostrel::configurator
