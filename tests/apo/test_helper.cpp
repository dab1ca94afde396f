// A second process for the processing object tests.
//   apo_test_helper load <library>   loads the library once (its load leaves a trace line) and exits.
//   apo_test_helper publish <count>  plays the studio: asks for telemetry, publishes <count>
//       configurations with varying output gains and a last one with bypass on, then waits for the
//       processing object's telemetry and checks it. Exit code 0 when it arrived as expected.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/dynamic_library.h"
#include "shared_state/shared_state.h"

namespace {

int load(const char* path) {
    ostrel::platform::DynamicLibrary library;
    std::string error;
    if (!library.open(path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    return 0;
}

int publish(int count) {
    using namespace ostrel;
    SharedStateHandle block;
    if (!openSharedState(block, false, nullptr)) {
        std::fprintf(stderr, "no shared state block\n");
        return 2;
    }
    setTelemetryRequested(block, true);
    for (int i = 0; i < count; ++i) {
        MasteringConfig c = firstPresetConfig();
        c.output.outputGainDb = -static_cast<float>(i % 12);
        c.output.bypass = i == count - 1;
        writeConfigRecord(block, toSharedRecord(c));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Wait until buffers processed after the last configuration have reported back.
    TelemetrySnapshot t;
    std::uint64_t start = 0;
    readTelemetry(block, 4, t, &start);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uint64_t seq = start;
    while (seq < start + 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        readTelemetry(block, 4, t, &seq);
    }
    closeSharedState(block);
    std::printf("telemetry seq %llu -> %llu, apoActive=%d sampleRate=%d channels=%u\n",
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(seq), t.apoActive,
                t.sampleRate, t.activeChannels);
    return seq >= start + 4 && t.apoActive == 1 && t.sampleRate == 48000 && t.activeChannels == 2 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "load") return load(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "publish") return publish(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: apo_test_helper load <library> | publish <count>\n");
    return 1;
}
