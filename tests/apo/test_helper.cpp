// A second process for the processing object tests.
//   apo_test_helper load <library>   loads the library once (its load leaves a trace line) and exits.
//   apo_test_helper publish <count>  plays the studio: asks for telemetry, publishes <count>
//       configurations with varying output gains and a last one with bypass on, then waits for the
//       processing object's telemetry and checks it. Exit code 0 when it arrived as expected.
//   apo_test_helper truncate <ms>    plays an ordinary user with write access to the block's file for
//       <ms> milliseconds: shortens it (to nothing or to a few bytes), removes it or replaces it with a
//       copy, and after a moment restores it as init-ipc does; ends with the block restored. Prints
//       the number of rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "config/config.h"
#include "os/dynamic_library.h"
#include "shared_state/shared_state.h"

namespace {

int load(const char* path) {
    ostrel::os::DynamicLibrary library;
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

int truncateLoop(int milliseconds) {
    using namespace ostrel;
    namespace fs = std::filesystem;
    const fs::path path = sharedStateFilePath();
    const SharedConfigRecord first = toSharedRecord(firstPresetConfig());
    const auto restore = [&] {
        SharedStateHandle h;
        const bool ok = openSharedState(h, true, &first);
        closeSharedState(h);
        return ok;
    };
    std::mt19937 rng(20261221);
    const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000)); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        switch (rng() % 4) {
            case 0: fs::resize_file(path, 0, ec); break;
            case 1: fs::resize_file(path, rng() % 1088, ec); break;
            case 2: fs::remove(path, ec); break;
            default: {
                // Another file with the same content takes the name.
                const fs::path copy = path.string() + ".copy";
                fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
                if (!ec) fs::rename(copy, path, ec);
                break;
            }
        }
        pause();
        if (rng() % 3 != 0 && !restore()) {
            std::fprintf(stderr, "restoring the block failed\n");
            return 2;
        }
        pause();
        ++rounds;
    }
    if (!restore()) return 2;
    std::printf("%d rounds\n", rounds);
    return rounds >= 20 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "load") return load(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "publish") return publish(std::atoi(argv[2]));
    if (argc == 3 && std::string(argv[1]) == "truncate") return truncateLoop(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: apo_test_helper load <library> | publish <count>\n");
    return 1;
}
