// A second (or third) process for the shared state tests.
//   writer SECONDS       writes configuration records and telemetry snapshots as fast as it can
//   reader SECONDS       reads both areas with the reader protocol and checks every accepted copy
//   probe                opens without create and reports what it got; tries to write telemetry
//   paths                prints the system root, the ProgramData folder and the executable's folder
// Results go to standard output as key=value pairs; the exit code is 0 unless something was wrong.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "os/paths.h"
#include "shared_state/shared_state.h"
#include "stress_pattern.h"

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

bool openWithRetry(SharedStateHandle& h) {
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (!openSharedState(h, false, nullptr)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int writer(double seconds) {
    SharedStateHandle h;
    if (!openWithRetry(h) || h.readOnly) {
        std::cout << "error=open\n";
        return 2;
    }
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t writes = 0;
    while (Clock::now() < until) {
        for (int i = 0; i < 64; ++i) {
            ++writes;
            writeConfigRecord(h, fixtures::patternRecord(writes));
            writeTelemetry(h, fixtures::patternSnapshot(static_cast<std::uint32_t>(writes)));
        }
    }
    std::cout << "writes=" << writes << " fileBacked=" << h.fileBacked << "\n";
    closeSharedState(h);
    return 0;
}

int reader(double seconds) {
    SharedStateHandle h;
    if (!openWithRetry(h)) {
        std::cout << "error=open\n";
        return 2;
    }
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t configOk = 0, configRefused = 0, configTorn = 0, configBackwards = 0;
    std::uint64_t telemetryOk = 0, telemetryRefused = 0, telemetryTorn = 0, telemetryBackwards = 0;
    std::uint64_t lastConfig = 0, lastSeq = 0;
    std::uint32_t lastTelemetry = 0;
    while (Clock::now() < until) {
        for (int i = 0; i < 64; ++i) {
            // The processing object's way: one attempt per buffer.
            SharedConfigRecord r;
            std::uint64_t seq = 0;
            if (readConfigRecord(h, 1, r, &seq)) {
                std::uint64_t n = 0;
                // The test starts the block with write 0 of both patterns.
                if (!fixtures::checkRecord(r, n)) {
                    ++configTorn;
                } else {
                    ++configOk;
                    if (n < lastConfig || seq < lastSeq || seq % 2 != 0) ++configBackwards;
                    lastConfig = n;
                    lastSeq = seq;
                }
            } else {
                ++configRefused;
            }
            // The studio's way: up to four attempts per tick.
            TelemetrySnapshot s;
            if (readTelemetry(h, 4, s)) {
                std::uint32_t n = 0;
                if (!fixtures::checkSnapshot(s, n)) {
                    ++telemetryTorn;
                } else {
                    ++telemetryOk;
                    if (n < lastTelemetry) ++telemetryBackwards;
                    lastTelemetry = n;
                }
            } else {
                ++telemetryRefused;
            }
        }
    }
    std::cout << "configReads=" << configOk << " configRefused=" << configRefused << " configTorn=" << configTorn
              << " configBackwards=" << configBackwards << " telemetryReads=" << telemetryOk
              << " telemetryRefused=" << telemetryRefused << " telemetryTorn=" << telemetryTorn
              << " telemetryBackwards=" << telemetryBackwards << " fileBacked=" << h.fileBacked << "\n";
    closeSharedState(h);
    return configTorn + telemetryTorn + configBackwards + telemetryBackwards == 0 ? 0 : 1;
}

int probe() {
    SharedStateHandle h;
    if (!openSharedState(h, false, nullptr)) {
        std::cout << "opened=0\n";
        return 0;
    }
    SharedConfigRecord r;
    const bool read = readConfigRecord(h, 4, r);
    TelemetrySnapshot s;
    s.apoActive = 1;
    writeTelemetry(h, s);
    setTelemetryRequested(h, true);
    std::cout << "opened=1 fileBacked=" << h.fileBacked << " readOnly=" << h.readOnly << " configRead=" << read
              << " configSeq=" << currentConfigSeq(h) << "\n";
    closeSharedState(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (mode == "writer") return writer(seconds);
    if (mode == "reader") return reader(seconds);
    if (mode == "probe") return probe();
    if (mode == "paths") {
        std::cout << os::systemRoot() << "\n" << os::programDataFolder() << "\n"
                  << os::exeDirectory() << "\n";
        return 0;
    }
    std::cerr << "usage: shared_state_peer writer|reader SECONDS | probe | paths\n";
    return 2;
}
