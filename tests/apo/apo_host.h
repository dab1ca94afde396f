// A small audio-engine stand-in for the tests: loads the real OstrelProApo library, creates objects
// through its class factory and drives them the way the audio engine does. Every test gets its own
// system root and "ProgramData" folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "system/com/apo_interfaces.h"
#include "system/com/com.h"
#include "shared_state/shared_state.h"

namespace ostrel::apo_test {

using namespace ostrel::os;
using namespace ostrel::system;

// Owns one COM reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what is held first.
    T** put() {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }

private:
    T* p_ = nullptr;
};

// The library's exports, loaded once per process from the built library.
struct ApoExports {
    DllCanUnloadNowFn canUnloadNow = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllRegisterServerFn registerServer = nullptr;
    DllUnregisterServerFn unregisterServer = nullptr;
};
const ApoExports& apoLibrary();
std::string apoLibraryPath();

// A temporary machine: system root, ProgramData with the product folder, environment variables
// pointing at them. Removed again at destruction.
class TestMachine {
public:
    // withProductFolder: create ProgramData/OSTRELPRO (the trace log's folder).
    explicit TestMachine(bool withProductFolder = true);
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path productFolder() const { return root_ / "ProgramData" / "OSTRELPRO"; }
    std::filesystem::path tracePath() const { return productFolder() / "apo_trace.log"; }
    std::string readTrace() const;
    std::vector<std::string> traceLines() const;  // without their "\r\n"

    // Creates the shared state block with the first built-in preset and keeps a view of it.
    SharedStateHandle& createBlock();
    SharedStateHandle& block() { return block_; }
    void publish(const MasteringConfig& config);
    std::uint64_t telemetrySeq() const;

private:
    std::filesystem::path root_;
    SharedStateHandle block_{};
};

// The interfaces of one processing object.
struct Apo {
    Ref<IAudioProcessingObject> object;
    Ref<IAudioProcessingObjectConfiguration> config;
    Ref<IAudioProcessingObjectRT> rt;
    Ref<IAudioSystemEffects3> effects;
};
IClassFactory* classFactory();
Apo createApo();

// Host media types.
Ref<IAudioMediaType> floatFormat(std::uint32_t channels, float rate, std::uint32_t mask = 0);
Ref<IAudioMediaType> uncompressedFormat(const GUID& subtype, std::uint32_t channels, std::uint32_t containerBytes,
                                        std::uint32_t validBits, float rate, std::uint32_t mask = 0);
Ref<IAudioMediaType> waveFormat(WORD tag, WORD channels, DWORD rate, WORD bits);
UNCOMPRESSEDAUDIOFORMAT describe(IAudioMediaType* type);

// Locks an object for an in-place float stream with the given connections' maximum frame counts.
HRESULT lockFloat(IAudioProcessingObjectConfiguration* config, std::uint32_t channels, float rate,
                  std::uint32_t inputFrames = 480, std::uint32_t outputFrames = 480);

// One call of APOProcess; out may equal in (in place).
void processBuffer(IAudioProcessingObjectRT* rt, float* in, float* out, std::uint32_t frames,
                   std::int32_t flags = BUFFER_VALID);

// Interleaved sine: frames x channels, every channel the same.
std::vector<float> sine(std::uint32_t frames, std::uint32_t channels, double frequency, double amplitude,
                        std::uint64_t startFrame = 0, double rate = 48000.0);

// "[pid=<this process> exe=<this program>] " as the trace log starts each line of this process.
std::string tracePrefix();

}  // namespace ostrel::apo_test
