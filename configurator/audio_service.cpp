/*
 * Stops and starts the Windows audio service together with its dependents, and tests with a short
 * silent stream whether the audio engine really runs the processing object. The controller's stop
 * records the dependents that its start brings back, so both must be called on the same object.
 * The probe joins two kinds of evidence: the HRESULTs of using the endpoint as a client, and the
 * engine's lines in the trace log. It reads that log but does not clear it, so old lines have to
 * be deleted before the service starts.
 */
#include "configurator/audio_service.h"

#include <chrono>
#include <thread>

#include "apo/apo.h"
#include "platform/audio_devices.h"
#include "platform/files.h"
#include "shared_state/shared_state.h"

namespace ostrel::configurator {

using namespace ostrel::platform;

namespace {

constexpr auto kStatePoll = std::chrono::milliseconds(200);
// Bounds each wait to about 8 seconds: 40 polls, 200 ms apart. Every dependent gets this time for
// itself.
constexpr int kMaxPolls = 40;
// The delays alone add up to 3 seconds (10 times 300 ms) when every attempt is used.
constexpr int kProbeAttempts = 10;
constexpr auto kProbeAttemptDelay = std::chrono::milliseconds(300);
constexpr auto kProbeStreamTime = std::chrono::milliseconds(80);
constexpr auto kTraceSettle = std::chrono::milliseconds(250);
constexpr HNSTIME kProbeBufferDuration = 200000;  // 20 ms

// Maps only A to Z, whatever the locale; the bytes of other UTF-8 characters pass through
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// Polls a dependent until it stopped, a query fails or the polls run out.
void waitForDependentToStop(const ServiceHandle& dependent) {
    // Gives no result: the caller goes on to the next service even when this one has not stopped
    // in time.
    for (int i = 0; i < kMaxPolls; ++i) {
        ServiceStatus status;
        if (queryServiceStatus(dependent, status) != kServiceOk || status.state == kServiceStopped) return;
        std::this_thread::sleep_for(kStatePoll);
    }
}

// One probe attempt on the device; false when the service was not running and another attempt is due.
bool probeDevice(const std::string& deviceId, ProbeResult& result) {
    {
        // The level is read only to see whether the call works, and its value is dropped. A
        // failure here is recorded but does not keep the stream below from being tried.
        AudioEndpointVolume volume;
        result.endpointVolumeHr = volume.activate(deviceId);
        if (succeeded(result.endpointVolumeHr)) {
            float level = 0.0f;
            result.endpointVolumeHr = volume.getMasterVolumeLevelScalar(level);
        }
    }
    AudioClient client;
    WAVEFORMATEX* format = nullptr;
    result.audioClientHr = client.activate(deviceId);
    // Each step runs only if the one before it succeeded, so audioClientHr ends up as the code of
    // the first failing step.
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
                BYTE* data = nullptr;
                // The silent flag tells the engine to treat the whole buffer as silence, so the
                // data need not be written and the probe is not heard.
                if (succeeded(render.getBuffer(frames, &data))) render.releaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT);
            }
        }
        client.start();
        // The stream has to run for a moment so that the engine processes it and the object can
        // write its trace.
        std::this_thread::sleep_for(kProbeStreamTime);
        client.stop();
    }
    // The format was allocated by getMixFormat and belongs to the caller. It is still null when an
    // earlier step failed, which CoTaskMemFree accepts.
    CoTaskMemFree(format);
    return result.audioClientHr != AUDCLNT_E_SERVICE_NOT_RUNNING;
}

}  // namespace

// Queries before it sleeps, so a service already in the wanted state costs no delay. A failed
// query ends the wait at once.
bool waitForServiceState(const ServiceHandle& service, std::uint32_t wanted, int maxPolls) {
    for (int i = 0; i < maxPolls; ++i) {
        ServiceStatus status;
        if (queryServiceStatus(service, status) != kServiceOk) return false;
        if (status.state == wanted) return true;
        std::this_thread::sleep_for(kStatePoll);
    }
    return false;
}

bool AudioServiceController::stopAudioService() {
    stoppedDependents_.clear();
    ServiceHandle audio;
    if (openService(kAudioServiceName, kServiceStop | kServiceEnumerateDependents | kServiceQueryStatus, audio) !=
        kServiceOk) {
        return false;
    }
    std::vector<DependentService> dependents;
    std::uint32_t needed = 0;
    // The first call passes no buffer and only asks for the size; any answer but "more data" means
    // there is nothing to list. Dependents go first because Windows refuses to stop a service
    // while others that depend on it are running.
    if (enumerateDependentServices(audio, 0, dependents, needed) == kServiceErrorMoreData && needed != 0 &&
        enumerateDependentServices(audio, needed, dependents, needed) == kServiceOk) {
        for (const DependentService& d : dependents) {
            ServiceHandle dependent;
            if (openService(d.name, kServiceStop | kServiceQueryStatus, dependent) != kServiceOk) continue;
            const ServiceError e = stopService(dependent);
            if (e == kServiceOk || e == kServiceErrorNotActive) {
                waitForDependentToStop(dependent);
                // Only names recorded here are started again; a dependent that could not be opened
                // or refused the stop is left out.
                stoppedDependents_.push_back(d.name);
            }
            closeService(dependent);
        }
    }
    // The polled state decides, not this call's result, so a service that was already stopped also
    // counts as success.
    stopService(audio);
    const bool stopped = waitForServiceState(audio, kServiceStopped, kMaxPolls);
    closeService(audio);
    return stopped;
}

bool AudioServiceController::startAudioService() {
    ServiceHandle audio;
    if (openService(kAudioServiceName, kServiceStart | kServiceQueryStatus, audio) != kServiceOk) return false;
    const ServiceError e = startService(audio);
    const bool running =
        (e == kServiceOk || e == kServiceErrorAlreadyRunning) && waitForServiceState(audio, kServiceRunning, kMaxPolls);
    // Dependents are started even when the audio service did not reach its running state; the
    // result speaks for the audio service alone.
    for (const std::string& name : stoppedDependents_) {
        ServiceHandle dependent;
        if (openService(name, kServiceStart | kServiceQueryStatus, dependent) == kServiceOk) startService(dependent);
        closeService(dependent);
    }
    closeService(audio);
    return running;
}

void ensureAudioService() { provisionAudioService(); }

bool restartAudioService() {
    AudioServiceController controller;
    controller.stopAudioService();
    // The start is tried whatever the stop returned, and it alone decides the result.
    return controller.startAudioService();
}

std::string traceLogPath() { return productDataFolder() + "/" + apo::kTraceLogFileName; }

std::int32_t deleteApoTraceLog() { return removeFile(traceLogPath()); }

std::string readApoTraceLog() {
    std::string text;
    readFileTail(productDataFolder(), apo::kTraceLogFileName, kTraceLogReadLimit, text);
    return text;
}

void evaluateTrace(std::string_view traceText, bool& enteredDll, bool& lockForProcessOk) {
    // The processing object names its process as "[pid=<id> exe=<program>] ": the engine's lines say
    // exactly this program, and the lock is proven by its own line, not by any line elsewhere.
    const std::string exeMark = std::string("exe=") + kAudioEngineExecutableName + "]";
    // Lines are lowered before the search, so this mark must be in lower case, and so must the
    // program name in the other one.
    const std::string_view lockMark = "lockforprocess_ok";
    enteredDll = false;
    lockForProcessOk = false;
    std::size_t start = 0;
    while (start < traceText.size()) {
        std::size_t end = traceText.find('\n', start);
        // A last line without a newline counts too: for "a\nb" the second pass ends at 3 and sets
        // start to 4, which ends the loop.
        if (end == std::string_view::npos) end = traceText.size();
        std::string line(traceText.substr(start, end - start));
        for (char& c : line) c = lowerAscii(c);
        if (line.find(exeMark) != std::string::npos) {
            enteredDll = true;
            if (line.find(lockMark) != std::string::npos) lockForProcessOk = true;
        }
        start = end + 1;
    }
}

bool probeLiveAudioGraph(std::string_view endpointId, ProbeResult& result) {
    result = ProbeResult{};
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        // Comes before the first attempt as well, giving a service that was just started time to
        // list its devices. A failed listing or a missing endpoint uses up an attempt.
        std::this_thread::sleep_for(kProbeAttemptDelay);
        std::vector<std::string> devices;
        if (failed(enumerateActiveRenderEndpoints(devices))) continue;
        const std::string* target = nullptr;
        for (const std::string& device : devices) {
            if (equalsIgnoringAsciiCase(endpointKeyName(device), endpointId)) {
                target = &device;
                break;
            }
        }
        if (target == nullptr) continue;
        if (probeDevice(*target, result)) break;
    }
    // Lets the engine's last lines reach the log before it is read.
    std::this_thread::sleep_for(kTraceSettle);
    result.traceText = readApoTraceLog();
    evaluateTrace(result.traceText, result.enteredDll, result.lockForProcessOk);
    // enteredDll needs no test of its own, since a lock is accepted only on a line that also sets
    // it.
    return succeeded(result.audioClientHr) && succeeded(result.endpointVolumeHr) && result.lockForProcessOk;
}

}  // namespace ostrel::configurator
