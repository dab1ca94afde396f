/*
 * Gives the tests a throwaway system root and a real host process inside it, plus helpers that
 * read and write the registry, play samples and read results back. The root has to exist before a
 * host starts, because the child inherits the environment variables that the root sets. Starting a
 * host polls until an endpoint can be activated, so endpoint lookups and playback can follow
 * directly. The host's process id and last exit status are the shared state of its start, wait and
 * stop calls, and one reaping function clears the id.
 */
#include "tests/audio_host/host_support.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sndfile.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "system/com/com.h"
#include "os/dynamic_library.h"
#include "os/paths.h"
#include "os/process_info.h"
#include "system/registry/registry.h"

namespace ostrel::host_test {

namespace fs = std::filesystem;
using namespace ostrel::os;
using namespace ostrel::system;

// The process id, a counter and a random number together keep roots apart, both within one process
// and between test programs running in parallel.
TempRoot::TempRoot() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("ostrel-host-" + std::to_string(currentProcessId()) + "-" +
                                         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd()));
    fs::create_directories(productFolder());
    setEnvironmentVariable("OSTREL_SYSTEM_ROOT", path_.string());
    setEnvironmentVariable("ProgramData", (path_ / "ProgramData").string());
    setEnvironmentVariable("XDG_CONFIG_HOME", (path_ / "config").string());
}

// The error_code overload does not throw, so a test may already have removed the root itself.
TempRoot::~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempRoot::hostLog() const { return readFile(path_ / "audiodg.log"); }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts matches that do not overlap, since the search resumes behind each match: "aa" occurs
// twice in "aaaa" and once in "aaa".
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

HostProcess::~HostProcess() {
    if (pid_ > 0) stop();
}

// Overwrites the stored pid, so the object must not own a running child at this point. After a
// timeout the child stays owned, and stop() or the destructor ends it.
bool HostProcess::start(const std::vector<std::string>& args, const std::string& standardError) {
    exitStatus_ = -1;
    pid_ = ::fork();
    if (pid_ == 0) {
        std::vector<char*> argv;
        std::string program = OSTREL_AUDIODG;
        argv.push_back(program.data());
        // execv takes pointers to mutable characters, hence the copy, which has to outlive the
        // call.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::freopen(standardError.c_str(), "a", stderr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 500; ++i) {
        // Also catches a failed execv: the child then exits with 127 and is reaped here, so
        // start() need not wait out its 500 rounds.
        if (!running()) return false;
        // Any active endpoint that the host answers for (the registry may hold others' keys too).
        std::vector<std::string> ids;
        if (enumerateActiveRenderEndpoints(ids) == S_OK) {
            for (const std::string& id : ids) {
                AudioEndpointVolume volume;
                if (volume.activate(id) == S_OK) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// With WNOHANG, waitpid returns 0 while the child runs, which gives false. Once the child is
// collected, pid_ becomes -1 and further calls return true at once, leaving exitStatus_ as it was.
bool HostProcess::reap(int options) const {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, options) != pid_) return false;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
}

bool HostProcess::running() const { return !reap(WNOHANG); }

// Checks before each sleep, so even 0 milliseconds gets one look; 5000 gives 501 looks. A child
// collected earlier yields its stored status immediately.
int HostProcess::waitForExit(int milliseconds) {
    for (int i = 0; i <= milliseconds / 10; ++i) {
        if (reap(WNOHANG)) return exitStatus_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
}

// Calling it again after the child has ended is harmless and returns the stored status.
int HostProcess::stop() {
    if (pid_ <= 0) return exitStatus_;
    ::kill(pid_, SIGTERM);
    const int status = waitForExit(5000);
    if (status != -2) return status;
    ::kill(pid_, SIGKILL);
    reap(0);
    return -1;
}

void HostProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(0);
}

// Returns the first active endpoint whose AudioHostDevice value equals `kind` exactly, or an empty
// string when none does. Endpoints without that value are passed over.
std::string endpointOfKind(const std::string& kind) {
    std::vector<std::string> ids;
    enumerateActiveRenderEndpoints(ids);
    for (const std::string& id : ids) {
        RegKey key;
        if (regOpenKey(RegRoot::LocalMachine, std::string(kRenderEndpointsKey) + "\\" + std::string(endpointKeyName(id)),
                       kRegRead, key) != kErrorSuccess) {
            continue;
        }
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        if (regGetValue(key, "AudioHostDevice", type, data) == kErrorSuccess && regSzFromData(data) == kind) return id;
    }
    return {};
}

HRESULT playSamples(const std::string& deviceId, const std::vector<float>& samples) {
    AudioClient client;
    HRESULT hr = client.activate(deviceId);
    if (failed(hr)) return hr;
    WAVEFORMATEX* format = nullptr;
    if (failed(hr = client.getMixFormat(&format))) return hr;
    const std::uint32_t channels = format->nChannels;
    // The sample count has to be a multiple of the channel count, as the division drops a
    // remainder while the copy below writes every sample.
    const auto frames = static_cast<std::uint32_t>(samples.size() / channels);
    // In units of 100 ns, plus one to make up for the truncating division. For 1000 frames at
    // 48000 Hz it gives 208333 + 1; without the extra unit the duration would fall just short of
    // 1000 frames.
    const HNSTIME duration = static_cast<HNSTIME>(frames) * 10'000'000 / format->nSamplesPerSec + 1;
    hr = client.initialize(AudioShareMode::Shared, 0, duration, 0, format, nullptr);
    // Freed before the result is checked, so a failed initialize releases it too.
    CoTaskMemFree(format);
    if (failed(hr)) return hr;
    AudioRenderClient render;
    if (failed(hr = client.getRenderClient(render))) return hr;
    BYTE* data = nullptr;
    // The whole signal is queued before start(), so playback cannot run dry between writes.
    if (failed(hr = render.getBuffer(frames, &data))) return hr;
    std::copy(samples.begin(), samples.end(), reinterpret_cast<float*>(data));
    if (failed(hr = render.releaseBuffer(frames, 0))) return hr;
    if (failed(hr = client.start())) return hr;
    // Padding is the number of frames still queued; the loop ends only when it reaches zero or the
    // query fails.
    for (;;) {
        UINT32 padding = 0;
        if (failed(hr = client.getCurrentPadding(padding))) return hr;
        if (padding == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return client.stop();
}

// A file that cannot be opened gives zero channels, zero rate and no samples.
WavData readWav(const fs::path& path) {
    WavData out;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return out;
    out.channels = info.channels;
    out.rate = info.samplerate;
    // A libsndfile frame holds one sample per channel, so the interleaved buffer needs frames
    // times channels.
    out.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_readf_float(file, out.samples.data(), info.frames);
    sf_close(file);
    return out;
}

bool registerApoLibrary(const std::string& path) {
    // Loaded once and kept for the process, as a host keeps an in-process server it has used.
    static DynamicLibrary& library = *new DynamicLibrary;
    // Once the library is open `path` is no longer used, and a later call only repeats the
    // registration.
    if (!library.isOpen() && !library.open(path)) return false;
    auto registerServer = reinterpret_cast<DllRegisterServerFn>(library.symbol(kDllRegisterServerName));
    return registerServer != nullptr && registerServer() == S_OK;
}

bool registerInprocServer(const std::string& clsid, const std::string& library) {
    RegKey key;
    return regCreateKey(RegRoot::ClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", kRegReadWrite, key) ==
               kErrorSuccess &&
           regSetString(key, "", library) == kErrorSuccess;
}

bool setEndpointEffects(const std::string& deviceId, const std::vector<std::string>& clsids) {
    RegKey fx;
    const std::string path = std::string(kRenderEndpointsKey) + "\\" + std::string(endpointKeyName(deviceId)) +
                             "\\" + std::string(kEndpointFxPropertiesSubkey);
    if (regCreateKey(RegRoot::LocalMachine, path, kRegReadWrite, fx) != kErrorSuccess) return false;
    // Exactly one class goes into the single-effect value; an empty list takes the branch below
    // and is written as an empty list.
    if (clsids.size() == 1) return regSetString(fx, "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7", clsids[0]) == kErrorSuccess;
    return regSetMultiString(fx, "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},15", clsids) == kErrorSuccess;
}

std::string provisionCaptureEndpoint() {
    HostProcess host;
    if (!host.start()) return {};
    // The name is looked up while the host still runs, because only active endpoints are searched;
    // the destructor stops the host afterwards.
    return endpointOfKind("capture");
}

}  // namespace ostrel::host_test
