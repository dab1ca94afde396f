// Self-checking contents for the cross-process tests: every byte of a configuration record or a
// telemetry snapshot follows from the number of the write that produced it, so a reader can tell
// a consistent copy from a torn one.
#pragma once

#include <cstdint>
#include <cstring>

#include "shared_state/shared_state.h"

namespace ostrel::fixtures {

inline SharedConfigRecord patternRecord(std::uint64_t n) {
    SharedConfigRecord r;
    std::memcpy(r.bytes.data(), &n, 8);
    for (std::size_t i = 8; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<std::uint8_t>(n * 17 + i * 3);
    return r;
}

// The write number of a consistent record, or nullopt-like false when any byte disagrees.
inline bool checkRecord(const SharedConfigRecord& r, std::uint64_t& n) {
    std::memcpy(&n, r.bytes.data(), 8);
    for (std::size_t i = 8; i < r.bytes.size(); ++i) {
        if (r.bytes[i] != static_cast<std::uint8_t>(n * 17 + i * 3)) return false;
    }
    return true;
}

constexpr std::size_t kSpectrumValidByte = offsetof(TelemetrySnapshot, spectrumValid);

// Snapshot number n; even numbers carry spectra (spectrumValid 1), odd ones keep the earlier ones.
inline TelemetrySnapshot patternSnapshot(std::uint32_t n) {
    std::uint8_t bytes[sizeof(TelemetrySnapshot)];
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, &n, 4);
    for (std::size_t i = 4; i < kTelemetryMeterBytes; ++i) bytes[i] = static_cast<std::uint8_t>(n * 31 + i);
    bytes[kSpectrumValidByte] = n % 2 == 0 ? 1 : 0;
    std::memcpy(bytes + kTelemetryMeterBytes, &n, 4);
    for (std::size_t i = kTelemetryMeterBytes + 4; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(n * 13 + i);
    TelemetrySnapshot s;
    std::memcpy(&s, bytes, sizeof s);
    return s;
}

// True when the meters belong to one write n, the spectra to one even write m <= n, and a snapshot
// that says it carries spectra carries those of its own write.
inline bool checkSnapshot(const TelemetrySnapshot& s, std::uint32_t& n) {
    std::uint8_t bytes[sizeof(TelemetrySnapshot)];
    std::memcpy(bytes, &s, sizeof bytes);
    std::memcpy(&n, bytes, 4);
    for (std::size_t i = 4; i < kTelemetryMeterBytes; ++i) {
        if (i != kSpectrumValidByte && bytes[i] != static_cast<std::uint8_t>(n * 31 + i)) return false;
    }
    if (bytes[kSpectrumValidByte] != (n % 2 == 0 ? 1 : 0)) return false;
    std::uint32_t m = 0;
    std::memcpy(&m, bytes + kTelemetryMeterBytes, 4);
    if (m > n || m % 2 != 0 || (n % 2 == 0 && m != n)) return false;
    for (std::size_t i = kTelemetryMeterBytes + 4; i < sizeof bytes; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(m * 13 + i)) return false;
    }
    return true;
}

}  // namespace ostrel::fixtures
