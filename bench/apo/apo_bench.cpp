// APOProcess of the loaded library, as the audio engine calls it: 480-frame stereo buffers at
// 48000 Hz (10 ms), with the studio's telemetry requested. "Silence after loud" measures the silent
// buffers that follow a loud passage, where decaying filter states would reach the slow subnormal
// range without flush-to-zero; compare it with the signal case.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "apo/apo.h"
#include "config/config.h"
#include "system/com/apo_interfaces.h"
#include "os/dynamic_library.h"
#include "os/paths.h"
#include "os/process_info.h"
#include "shared_state/shared_state.h"

namespace {

using namespace ostrel;
using namespace ostrel::os;
using namespace ostrel::system;

// Drives one processing object through its COM interfaces to time APOProcess. Each benchmark
// builds its own Host, which sets up the environment and shared block, loads the library, creates
// the object and locks it to one stereo float format; process then runs a buffer in place. Because
// the output overwrites the input, benchmarks that need fixed input refill the buffer before every
// call. Setup errors end the program through fail.
constexpr std::uint32_t kFrames = 480;

// Exits with status 1, so a broken setup cannot pass for a measurement.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "apo_bench: %s\n", what);
    std::exit(1);
}

// A temporary machine with the shared state block, the library loaded, one locked object.
struct Host {
    Host() {
        // The process id keeps simultaneous runs apart. Hosts built one after another in a process
        // reuse the path, which the destructor has removed in between.
        root = std::filesystem::temp_directory_path() / ("ostrel-apo-bench-" + std::to_string(currentProcessId()));
        std::filesystem::create_directories(root / "ProgramData" / "OSTRELPRO");
        // Set before the block is opened and the library loaded, so that lookups made from then on
        // find the temporary root.
        setEnvironmentVariable("OSTREL_SYSTEM_ROOT", root.string());
        setEnvironmentVariable("ProgramData", (root / "ProgramData").string());
        const SharedConfigRecord record = toSharedRecord(firstPresetConfig());
        if (!openSharedState(block, true, &record)) fail("cannot create the shared state block");
        setTelemetryRequested(block, true);

        if (!library.open(OSTREL_APO_LIBRARY_PATH)) fail("cannot load the library");
        auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(library.symbol(kDllGetClassObjectName));
        IClassFactory* factory = nullptr;
        // The order matters: each step uses the pointer the previous one filled, and || stops at
        // the first failure before a null one is dereferenced.
        if (getClassObject == nullptr ||
            getClassObject(apo::kOstrelProApoClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK ||
            factory->CreateInstance(nullptr, IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&rt)) != S_OK ||
            rt->QueryInterface(IID_IAudioProcessingObjectConfiguration, reinterpret_cast<void**>(&config)) != S_OK) {
            fail("cannot create a processing object");
        }
        // Two channels of 32-bit float in 4-byte containers, mask 0x3 for front left and right: 8
        // bytes a frame, 3840 bytes per 480-frame buffer.
        UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3};
        IAudioMediaType* format = nullptr;
        CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &format);
        APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kFrames, format, 0};
        APO_CONNECTION_DESCRIPTOR out = in;
        APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
        APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
        // Has to succeed before the first APOProcess. It fixes the format and the 480-frame
        // maximum that process relies on.
        if (config->LockForProcess(1, ins, 1, outs) != S_OK) fail("LockForProcess failed");
        format->Release();
    }
    // Unlocks before releasing. The library member is destroyed only after this body, so the
    // Release calls still run in loaded code.
    ~Host() {
        config->UnlockForProcess();
        config->Release();
        rt->Release();
        closeSharedState(block);
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // terminate the program.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // The buffer must hold kFrames * 2 interleaved floats. Zeros are also passed as BUFFER_VALID,
    // so silence is not announced by the flag.
    void process(std::vector<float>& buffer) {
        APO_CONNECTION_PROPERTY io{reinterpret_cast<UINT_PTR>(buffer.data()), kFrames, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY* ins[] = {&io};
        APO_CONNECTION_PROPERTY* outs[] = {&io};
        rt->APOProcess(1, ins, 1, outs);
    }

    std::filesystem::path root;
    SharedStateHandle block;
    DynamicLibrary library;
    // Two interfaces of the same object, each holding its own reference, so both are released.
    IAudioProcessingObjectRT* rt = nullptr;
    IAudioProcessingObjectConfiguration* config = nullptr;
};

// Music-like test signal: two tones and some noise, about -6 dBFS peak.
std::vector<float> loudBuffer(std::uint64_t index) {
    // Static, so the noise runs on from call to call instead of repeating in each buffer.
    static std::mt19937 noise(7);
    std::uniform_real_distribution<float> n(-0.05f, 0.05f);
    std::vector<float> v(kFrames * 2);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        // Time continues across buffers: index 1 starts at 480 / 48000 = 0.01 s, so the tones join
        // without a jump.
        const double t = static_cast<double>(index * kFrames + i) / 48000.0;
        const float s = static_cast<float>(0.3 * std::sin(2 * M_PI * 110 * t) + 0.15 * std::sin(2 * M_PI * 2500 * t));
        v[2 * i] = s + n(noise);
        v[2 * i + 1] = 0.8f * s + n(noise);
    }
    return v;
}

void BM_ApoProcessSignal(benchmark::State& state) {
    Host host;
    std::vector<std::vector<float>> source;
    // 100 buffers make 1 s, a whole number of cycles of both tones (110 and 2500), so wrapping to
    // the first buffer keeps their phase.
    for (int i = 0; i < 100; ++i) source.push_back(loudBuffer(static_cast<std::uint64_t>(i)));
    std::vector<float> buffer(kFrames * 2);
    std::size_t k = 0;
    for (auto _ : state) {
        buffer = source[k++ % source.size()];
        host.process(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
    // Each iteration is 0.01 s of audio and kIsRate divides by the elapsed time: 10 µs per buffer
    // gives 1000.
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                                      benchmark::Counter::kIsRate);
}

void BM_ApoProcessSilenceAfterLoud(benchmark::State& state) {
    Host host;
    constexpr int kLoudBuffers = 100;     // 1 s of signal
    constexpr int kSilentBuffers = 3000;  // then 30 s of digital silence
    std::vector<float> buffer(kFrames * 2);
    int silentLeft = 0;
    std::uint64_t loudIndex = 0;
    for (auto _ : state) {
        // Starts at zero, so the loud passage comes before the first timed buffer and again after
        // every 3000 silent ones, outside the timing.
        if (silentLeft == 0) {
            state.PauseTiming();
            for (int i = 0; i < kLoudBuffers; ++i) {
                buffer = loudBuffer(loudIndex++);
                host.process(buffer);
            }
            silentLeft = kSilentBuffers;
            state.ResumeTiming();
        }
        // Cleared every time because the previous call left its output here.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        host.process(buffer);
        benchmark::DoNotOptimize(buffer.data());
        --silentLeft;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                                      benchmark::Counter::kIsRate);
}

// The object's own share: with the system effect off a buffer is refreshed, copied and returned.
void BM_ApoProcessEffectOff(benchmark::State& state) {
    Host host;
    IAudioSystemEffects3* effects = nullptr;
    if (host.rt->QueryInterface(IID_IAudioSystemEffects3, reinterpret_cast<void**>(&effects)) != S_OK ||
        effects->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_OFF) != S_OK) {
        fail("cannot switch the effect off");
    }
    // Filled once: each pass takes the previous output as input, so no refill is timed.
    std::vector<float> buffer = loudBuffer(0);
    for (auto _ : state) {
        host.process(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Released while host still keeps the library loaded.
    effects->Release();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
}

BENCHMARK(BM_ApoProcessSignal);
BENCHMARK(BM_ApoProcessEffectOff);
BENCHMARK(BM_ApoProcessSilenceAfterLoud);

}  // namespace

BENCHMARK_MAIN();
