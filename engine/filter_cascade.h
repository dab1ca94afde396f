// The engine's filter cascade: the DC high-pass and the equaliser's sections in series over both
// channels, each channel with its own state and every section's arithmetic exactly that of
// processStereo, so the output equals running each pair through the sections one by one.
#pragma once

#include <cstddef>

#include "engine/biquad.h"

namespace ostrel {

// One section of a cascade: its design and the state of each channel.
struct CascadeSection {
    const BiquadCoeffs* coeffs;
    BiquadState* left;
    BiquadState* right;
};

// The largest cascade the engine builds: the DC high-pass and sixteen bands of up to four sections.
inline constexpr std::size_t kMaxCascadeSections = 1 + 16 * 4;

// Runs n pairs through count (at most kMaxCascadeSections) sections in order, updating their state.
void runCascade(const CascadeSection* sections, std::size_t count, double* L, double* R, std::size_t n);

}  // namespace ostrel
