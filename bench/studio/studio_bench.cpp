// The studio as a process with a live page:
// - UpdateConfigToBlock: from a page's UPDATE_CONFIG arriving on the WebSocket to the record being
//   published in the shared block (median and p99 over the iterations, in microseconds).
// - LivePageTelemetry: the studio's CPU use (percent of one core) and resident memory while a page
//   takes telemetry with spectra at the studio's 30 frames per second and a stand-in processing
//   object writes the block every 10 ms. OSTREL_BENCH_SECONDS sets the run's length (default 10;
//   600 for the ten-minute memory check).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tests/page_server/running_studio.h"

using namespace ostrel;
using namespace ostrel::fixtures;

namespace {

const std::string kStudio = OSTREL_STUDIO_PROGRAM;

// CPU time is cumulative since the process started, so a load figure needs the difference of two
// readings. Both fields stay zero when /proc cannot be read.
struct ProcessUsage {
    double cpuSeconds = 0;
    long rssKb = 0;
};

// Reads user plus system time from stat, and resident memory from status.
ProcessUsage usageOf(pid_t pid) {
    ProcessUsage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. Skipping ") " makes the first word read field 3.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        // The fields count clock ticks: 250 user and 50 system ticks at 100 per second give 3.0
        // seconds.
        usage.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) usage.rssKb = std::atol(line.c_str() + 6);
    }
    return usage;
}

// Nearest-rank percentile with p from 0 to 1; the vector is taken by value because it is sorted
// here. For 2000 values, p = 0.99 gives 1979.01 + 0.5, cut to index 1979.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void UpdateConfigToBlock(benchmark::State& state) {
    StudioMachine machine;
    RunningStudio studio(kStudio, {"--tray"}, machine.system.dir);
    if (!studio.serving()) return state.SkipWithError("the studio did not start");
    PageClient page;
    if (page.connect(studio.port, studio.page("/ws"), studio.origin()) != 101) {
        return state.SkipWithError("no WebSocket");
    }
    SharedStateHandle block;
    if (!openSharedState(block, false, nullptr)) return state.SkipWithError("no block");
    std::vector<double> micros;
    int n = 0;
    for (auto _ : state) {
        // The gain runs from -0.5 to -19.5 and then starts again, so no message repeats the value
        // of the one before.
        const std::string message = R"({"type":"UPDATE_CONFIG","config":{"output":{"outputGainDb":-)" +
                                    std::to_string(n++ % 20) + R"(.5}}})";
        // Read before sending: if the record were published before this read, the loop below would
        // wait for a change that had already happened.
        const std::uint64_t before = currentConfigSeq(block);
        const auto start = std::chrono::steady_clock::now();
        page.send(message);
        // Spins without sleeping, since a sleep's wake-up delay would be counted in the latency.
        while (currentConfigSeq(block) == before) {
        }
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        micros.push_back(seconds * 1e6);
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    closeSharedState(block);
}
// The fixed count gives the 99th percentile a steady base, with 20 slower samples above it.
BENCHMARK(UpdateConfigToBlock)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void LivePageTelemetry(benchmark::State& state) {
    const char* env = std::getenv("OSTREL_BENCH_SECONDS");
    // Text that is not a number reads as 0 and is raised to one second.
    const int seconds = env ? std::max(1, std::atoi(env)) : 10;
    StudioMachine machine;
    RunningStudio studio(kStudio, {"--tray"}, machine.system.dir);
    if (!studio.serving()) return state.SkipWithError("the studio did not start");
    SharedStateHandle block;
    if (!openSharedState(block, false, nullptr)) return state.SkipWithError("no block");

    // The stand-in processing object: a buffer every 10 ms, with spectra.
    std::atomic<bool> writing{true};
    // The thread uses the block and the flag by reference, so it must be joined before either goes
    // away.
    std::thread writer([&] {
        TelemetrySnapshot s;
        s.sampleRate = 48000;
        s.activeChannels = 2;
        s.apoActive = 1;
        s.spectrumValid = 1;
        // The counter moves the peak and every band at each write, so successive records differ.
        // Input bands run from -90 to -1 dB and output bands from -80 to -1 dB.
        for (int k = 0; writing; ++k) {
            s.inputPeakLeft = static_cast<float>(k % 100) / 100.0f;
            for (std::size_t i = 0; i < kSpectrumBands; ++i) {
                s.spectrumInDb[i] = -90.0f + static_cast<float>((k + static_cast<int>(i)) % 90);
                s.spectrumOutDb[i] = -80.0f + static_cast<float>((k + static_cast<int>(i)) % 80);
            }
            writeTelemetry(block, s);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    for (auto _ : state) {
        PageClient page;
        if (page.connect(studio.port, studio.page("/ws"), studio.origin()) != 101) {
            state.SkipWithError("no WebSocket");
            // Leaves the loop instead of returning, because destroying a thread that has not been
            // joined ends the program.
            break;
        }
        page.send(R"({"type":"READY"})");
        page.receive("STATE_SYNC");
        // Settle, then measure.
        for (int i = 0; i < 30; ++i) page.receive("TELEMETRY");
        // The first reading comes after 30 awaited frames, about one second, which keeps start-up
        // and connection work out of the figures.
        const ProcessUsage first = usageOf(studio.pid());
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        long frames = 0;
        while (std::chrono::steady_clock::now() < end) {
            // An empty result ends the measurement early; the rates stay right because they divide
            // by the time that really passed.
            if (page.receive("TELEMETRY").empty()) break;
            ++frames;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const ProcessUsage last = usageOf(studio.pid());
        state.SetIterationTime(elapsed);
        // For example, 0.3 CPU seconds over 10 seconds gives 3 percent.
        state.counters["cpu_pct_of_core"] = 100.0 * (last.cpuSeconds - first.cpuSeconds) / elapsed;
        state.counters["frames_per_s"] = static_cast<double>(frames) / elapsed;
        state.counters["rss_start_kb"] = static_cast<double>(first.rssKb);
        state.counters["rss_end_kb"] = static_cast<double>(last.rssKb);
    }
    // The order matters: stop the writer, wait for its last write, and only then close the block
    // it writes to.
    writing = false;
    writer.join();
    closeSharedState(block);
}
// One iteration already lasts the whole chosen time, so the library must not pick a count of its
// own.
BENCHMARK(LivePageTelemetry)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
