/*
 * Test support that plays the audio engine's part: it loads the processing library, takes its four
 * exports and drives processing objects through their COM interfaces. A TestMachine gives each
 * test a temporary system root, reached through environment variables, with its own trace log and
 * shared state block. The usual path is a TestMachine first, then createApo, lockFloat with a
 * format, and processBuffer for each buffer. Failures in loading the library or in creating the
 * block, the class factory or an object end the process with a message, so tests need no checks
 * for them.
 */
#include "tests/apo/apo_host.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "apo/apo.h"
#include "os/dynamic_library.h"
#include "os/paths.h"
#include "os/process_info.h"

namespace ostrel::apo_test {

namespace fs = std::filesystem;

std::string apoLibraryPath() { return OSTREL_APO_LIBRARY_PATH; }

const ApoExports& apoLibrary() {
    // Never unloaded, as by the audio engine: whatever the library keeps for the process stays reachable.
    static DynamicLibrary& library = *new DynamicLibrary;
    // The initializer runs once, even when several threads arrive together, and later calls return
    // the same table. A missing symbol aborts here, so callers can use the four pointers without a
    // null check.
    static ApoExports exports = [] {
        std::string error;
        if (!library.open(apoLibraryPath(), &error)) {
            std::fprintf(stderr, "cannot load %s: %s\n", apoLibraryPath().c_str(), error.c_str());
            std::abort();
        }
        ApoExports e;
        e.canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(library.symbol(kDllCanUnloadNowName));
        e.getClassObject = reinterpret_cast<DllGetClassObjectFn>(library.symbol(kDllGetClassObjectName));
        e.registerServer = reinterpret_cast<DllRegisterServerFn>(library.symbol(kDllRegisterServerName));
        e.unregisterServer = reinterpret_cast<DllUnregisterServerFn>(library.symbol(kDllUnregisterServerName));
        if (!e.canUnloadNow || !e.getClassObject || !e.registerServer || !e.unregisterServer) {
            std::fprintf(stderr, "%s lacks one of the four exports\n", apoLibraryPath().c_str());
            std::abort();
        }
        return e;
    }();
    return exports;
}

TestMachine::TestMachine(bool withProductFolder) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // The process id separates test programs running at the same time, the counter separates
    // machines within one process, and the random number avoids a folder left behind by an earlier
    // process with the same id.
    const std::string name = "ostrel-apo-" + std::to_string(currentProcessId()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
    root_ = fs::temp_directory_path() / name;
    fs::create_directories(root_ / "ProgramData");
    if (withProductFolder) fs::create_directories(productFolder());
    // These must be set before apoLibrary() below, since a first load already writes to the log
    // under this root. The destructor does not restore them, and a second machine overwrites them,
    // so use one machine at a time.
    setEnvironmentVariable("OSTREL_SYSTEM_ROOT", root_.string());
    setEnvironmentVariable("ProgramData", (root_ / "ProgramData").string());
    setEnvironmentVariable("XDG_CONFIG_HOME", (root_ / "config").string());
    // The library's first load in this process leaves its attach line here; every test starts
    // with an empty log.
    apoLibrary();
    fs::remove(tracePath());
}

// The block is closed before its folder is deleted. The error_code overload keeps a failed removal
// from throwing out of the destructor.
TestMachine::~TestMachine() {
    closeSharedState(block_);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// Binary mode keeps the "\r\n" line ends that traceLines looks for. A log that does not exist
// reads as an empty string.
std::string TestMachine::readTrace() const {
    std::ifstream in(tracePath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits strictly at "\r\n" and marks an unterminated tail, so that a test comparing lines notices
// it: "a\r\nb" gives "a" and "b<no line end>", while "a\r\n" gives just "a", with no empty line
// after it.
std::vector<std::string> TestMachine::traceLines() const {
    std::vector<std::string> lines;
    const std::string text = readTrace();
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

SharedStateHandle& TestMachine::createBlock() {
    const SharedConfigRecord record = toSharedRecord(firstPresetConfig());
    if (!openSharedState(block_, true, &record)) {
        std::fprintf(stderr, "cannot create the shared state block below %s\n", root_.c_str());
        std::abort();
    }
    return block_;
}

void TestMachine::publish(const MasteringConfig& config) { writeConfigRecord(block_, toSharedRecord(config)); }

// Reads a snapshot only for its sequence number. The allocation test counts on a step of 2 per
// processed buffer: with 20 of its 200 buffers switched off, the number grows by 2 * 180 = 360.
std::uint64_t TestMachine::telemetrySeq() const {
    TelemetrySnapshot ignored;
    std::uint64_t seq = 0;
    readTelemetry(block_, 4, ignored, &seq);
    return seq;
}

IClassFactory* classFactory() {
    void* factory = nullptr;
    const HRESULT hr = apoLibrary().getClassObject(apo::kOstrelProApoClsid, IID_IClassFactory, &factory);
    if (hr != S_OK || factory == nullptr) {
        std::fprintf(stderr, "DllGetClassObject failed: 0x%08X\n", static_cast<unsigned>(hr));
        std::abort();
    }
    return static_cast<IClassFactory*>(factory);
}

Apo createApo() {
    Apo apo;
    // CreateInstance has to come first, because the other three interfaces are queried from the
    // object it returns; || stops at the first failure. The object comes back unlocked, so call
    // lockFloat before processing.
    if (classFactory()->CreateInstance(nullptr, IID_IAudioProcessingObject, apo.object.putVoid()) != S_OK ||
        apo.object->QueryInterface(IID_IAudioProcessingObjectConfiguration, apo.config.putVoid()) != S_OK ||
        apo.object->QueryInterface(IID_IAudioProcessingObjectRT, apo.rt.putVoid()) != S_OK ||
        apo.object->QueryInterface(IID_IAudioSystemEffects3, apo.effects.putVoid()) != S_OK) {
        std::fprintf(stderr, "cannot create a processing object\n");
        std::abort();
    }
    return apo;
}

Ref<IAudioMediaType> uncompressedFormat(const GUID& subtype, std::uint32_t channels, std::uint32_t containerBytes,
                                        std::uint32_t validBits, float rate, std::uint32_t mask) {
    UNCOMPRESSEDAUDIOFORMAT f{};
    f.guidFormatType = subtype;
    f.dwSamplesPerFrame = channels;
    f.dwBytesPerSampleContainer = containerBytes;
    f.dwValidBitsPerSample = validBits;
    f.fFramesPerSecond = rate;
    f.dwChannelMask = mask;
    Ref<IAudioMediaType> type;
    CreateAudioMediaTypeFromUncompressedAudioFormat(&f, type.put());
    return type;
}

Ref<IAudioMediaType> floatFormat(std::uint32_t channels, float rate, std::uint32_t mask) {
    return uncompressedFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, rate, mask);
}

Ref<IAudioMediaType> waveFormat(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX w{};
    w.wFormatTag = tag;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    // Bytes per frame, then bytes per second: 2 channels of 16 bits give 2 * 16 / 8 = 4, and at
    // 48000 Hz 192000. The division drops any remainder, so bits should be a multiple of 8.
    w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w.nAvgBytesPerSec = w.nBlockAlign * rate;
    Ref<IAudioMediaType> type;
    CreateAudioMediaType(&w, sizeof w, type.put());
    return type;
}

// A null type gives an all-zero description instead of a crash.
UNCOMPRESSEDAUDIOFORMAT describe(IAudioMediaType* type) {
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (type != nullptr) type->GetUncompressedAudioFormat(&f);
    return f;
}

HRESULT lockFloat(IAudioProcessingObjectConfiguration* config, std::uint32_t channels, float rate,
                  std::uint32_t inputFrames, std::uint32_t outputFrames) {
    // Both connections share this one format object. The descriptors hold plain pointers to it, so
    // it has to live until LockForProcess returns.
    Ref<IAudioMediaType> format = floatFormat(channels, rate);
    APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, inputFrames, format.get(), 0};
    APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, outputFrames, format.get(), 0};
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    return config->LockForProcess(1, ins, 1, outs);
}

// Both buffers must hold frames times the locked channel count. The connection properties live on
// the stack, so the call adds no allocation of its own to the allocation test's count. The output
// starts with 0 frames and BUFFER_INVALID, and what the object reports there is not passed on;
// callers see only the samples.
void processBuffer(IAudioProcessingObjectRT* rt, float* in, float* out, std::uint32_t frames, std::int32_t flags) {
    APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(in), frames, flags, 0};
    APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(out), 0, BUFFER_INVALID, 0};
    APO_CONNECTION_PROPERTY* ins[] = {&input};
    APO_CONNECTION_PROPERTY* outs[] = {&output};
    rt->APOProcess(1, ins, 1, outs);
}

std::vector<float> sine(std::uint32_t frames, std::uint32_t channels, double frequency, double amplitude,
                        std::uint64_t startFrame, double rate) {
    std::vector<float> v(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Time counts from startFrame, so consecutive buffers join without a phase jump: at 48000
        // Hz a second buffer of 480 frames starts at 480 / 48000 = 0.01 s.
        const double t = static_cast<double>(startFrame + i) / rate;
        const float s = static_cast<float>(amplitude * std::sin(2.0 * 3.141592653589793 * frequency * t));
        // Samples are interleaved, with the same value in every channel: frame 1, channel 1 of a
        // stereo signal lands at index 1 * 2 + 1 = 3.
        for (std::uint32_t c = 0; c < channels; ++c) v[static_cast<std::size_t>(i) * channels + c] = s;
    }
    return v;
}

std::string tracePrefix() {
    const std::string exe = currentExecutablePath();
    const auto cut = exe.find_last_of('/');
    // Without a slash, cut is npos and cut + 1 wraps to 0, so the whole string is taken as the
    // name.
    return "[pid=" + std::to_string(currentProcessId()) + " exe=" + exe.substr(cut + 1) + "] ";
}

}  // namespace ostrel::apo_test
