// Drives one processing object the way the audio engine does and prints a digest of its output, so
// that the Windows library (created through COM) and the Linux one (through its class factory) can
// be compared: Initialize, input format negotiation, LockForProcess, APOProcess on a fixed signal,
// UnlockForProcess, Release. The signal is made with integer arithmetic only, so it is the same bits
// everywhere, and no shared state block is reachable: the object runs its built-in first preset.
//   apo_digest <data folder> [library]     (the library only on Linux; Windows asks COM)
// Prints "digest <16 hex digits>" and exits 0, or names the failing step and exits 1.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "apo/apo.h"
#include "os/paths.h"
#include "system/com/apo_interfaces.h"
#include "system/com/com.h"

#if defined(_WIN32)
#include <objbase.h>
#else
#include "os/dynamic_library.h"
#endif

namespace {

using namespace ostrel::system;

constexpr std::uint32_t kChannels = 2;
constexpr float kRate = 48000.0f;
constexpr std::uint32_t kFrames = 480;
constexpr int kBuffers = 200;

bool check(HRESULT hr, const char* step) {
    if (succeeded(hr)) return true;
    std::fprintf(stderr, "apo_digest: %s failed: %s\n", step, hresultText(hr).c_str());
    return false;
}

template <class T>
void release(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

// Pseudo-random noise under a slow square wave: a linear congruential generator's top 24 bits as
// a float in [-0.5, 0.5), every step exact in single precision.
std::vector<float> fixedSignal(int buffer) {
    std::vector<float> v(static_cast<std::size_t>(kFrames) * kChannels);
    std::uint32_t state = 0x2545F491u + static_cast<std::uint32_t>(buffer) * 2654435761u;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const std::uint32_t frame = static_cast<std::uint32_t>(buffer) * kFrames + i;
        const float level = ((frame / 2400u) % 2u) == 0 ? 0.8f : 0.1f;
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            state = state * 1664525u + 1013904223u;
            const float unit = static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / 16777216.0f;
            v[static_cast<std::size_t>(i) * kChannels + c] = level * unit;
        }
    }
    return v;
}

// FNV-1a over the bytes of every output sample.
std::uint64_t fnv1a(std::uint64_t hash, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

int run(IAudioProcessingObject* object) {
    IAudioProcessingObjectConfiguration* config = nullptr;
    IAudioProcessingObjectRT* rt = nullptr;
    IAudioMediaType* format = nullptr;
    IAudioMediaType* supported = nullptr;
    int result = 1;
    UNCOMPRESSEDAUDIOFORMAT f{};
    f.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    f.dwSamplesPerFrame = kChannels;
    f.dwBytesPerSampleContainer = 4;
    f.dwValidBitsPerSample = 32;
    f.fFramesPerSecond = kRate;
    if (check(object->QueryInterface(IID_IAudioProcessingObjectConfiguration, reinterpret_cast<void**>(&config)),
              "QueryInterface(configuration)") &&
        check(object->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&rt)),
              "QueryInterface(real-time)") &&
        check(object->Initialize(0, nullptr), "Initialize") &&
        check(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &format), "creating the media type") &&
        check(object->IsInputFormatSupported(format, format, &supported), "IsInputFormatSupported")) {
        APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kFrames, format, 0};
        APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kFrames, format, 0};
        APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
        APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
        if (check(config->LockForProcess(1, ins, 1, outs), "LockForProcess")) {
            std::uint64_t hash = 0xcbf29ce484222325ull;
            std::size_t changed = 0;
            for (int b = 0; b < kBuffers; ++b) {
                const std::vector<float> signal = fixedSignal(b);
                std::vector<float> buffer = signal;
                APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(buffer.data()), kFrames, BUFFER_VALID, 0};
                APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(buffer.data()), 0, BUFFER_INVALID, 0};
                APO_CONNECTION_PROPERTY* inProps[] = {&input};
                APO_CONNECTION_PROPERTY* outProps[] = {&output};
                rt->APOProcess(1, inProps, 1, outProps);
                hash = fnv1a(hash, buffer.data(), buffer.size() * sizeof(float));
                for (std::size_t i = 0; i < buffer.size(); ++i) changed += buffer[i] != signal[i] ? 1 : 0;
            }
            // An object that passed the signal through unchanged did not process it.
            if (changed == 0) {
                std::fprintf(stderr, "apo_digest: the output equals the input: nothing was processed\n");
            } else if (check(config->UnlockForProcess(), "UnlockForProcess")) {
                std::printf("digest %016llx\n", static_cast<unsigned long long>(hash));
                result = 0;
            }
        }
    }
    release(supported);
    release(format);
    release(rt);
    release(config);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: apo_digest <data folder> [library]\n");
        return 2;
    }
    // The object looks for its block and writes its trace below the data folder: an empty one.
    ostrel::os::setEnvironmentVariable("ProgramData", argv[1]);
    ostrel::os::setEnvironmentVariable("OSTREL_SYSTEM_ROOT", argv[1]);
    IAudioProcessingObject* object = nullptr;
#if defined(_WIN32)
    if (!check(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx")) return 1;
    const bool created = check(CoCreateInstance(ostrel::apo::kOstrelProApoClsid, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_IAudioProcessingObject, reinterpret_cast<void**>(&object)),
                               "CoCreateInstance");
#else
    if (argc < 3) {
        std::fprintf(stderr, "apo_digest: name the library\n");
        return 2;
    }
    ostrel::os::DynamicLibrary library;
    std::string error;
    if (!library.open(argv[2], &error)) {
        std::fprintf(stderr, "apo_digest: %s\n", error.c_str());
        return 1;
    }
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(library.symbol(kDllGetClassObjectName));
    IClassFactory* factory = nullptr;
    const bool created =
        getClassObject != nullptr &&
        check(getClassObject(ostrel::apo::kOstrelProApoClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              "DllGetClassObject") &&
        check(factory->CreateInstance(nullptr, IID_IAudioProcessingObject, reinterpret_cast<void**>(&object)),
              "CreateInstance");
#endif
    const int result = created ? run(object) : 1;
    release(object);
#if defined(_WIN32)
    CoUninitialize();
#endif
    return result;
}
