// The lowest sample rate the engine designs for. Every stage takes max(rate, 8000): a NaN rate counts
// as 8000 and +infinity stays infinite, so that all stages agree on every input.
#pragma once

namespace ostrel {

inline constexpr double kSampleRateFloor = 8000.0;

constexpr double floorSampleRate(double rate) noexcept { return rate >= kSampleRateFloor ? rate : kSampleRateFloor; }

}  // namespace ostrel
