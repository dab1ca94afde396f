// Four independent filter sections side by side: the four-lane form that the colour and stereo image
// stages run their filters in. Each lane holds a copy of one section's coefficients and the only
// copy of that filter's state; the arithmetic per lane is exactly that of processMono, so a lane
// gives the same numbers as the section it was copied from.
#pragma once

#include <algorithm>
#include <cstddef>

#include "engine/biquad.h"
#include "engine/simd.h"

namespace ostrel::lanes {

using simd::F64x4;
using simd::Mask64x4;

// Four sections (one per lane) in transposed direct form II. A new one passes every lane through
// exactly (b0 = 1, the rest 0, state 0).
struct Sections4 {
    F64x4 b0{1.0, 1.0, 1.0, 1.0}, b1{}, b2{}, a1{}, a2{};
    F64x4 z1{}, z2{};
};

// Puts a section's coefficients (or an exact pass-through for nullptr) into one lane; the lane's
// state is kept.
inline void setLane(Sections4& lanes, int lane, const BiquadCoeffs* section) {
    lanes.b0[lane] = section ? section->b0 : 1.0;
    lanes.b1[lane] = section ? section->b1 : 0.0;
    lanes.b2[lane] = section ? section->b2 : 0.0;
    lanes.a1[lane] = section ? section->a1 : 0.0;
    lanes.a2[lane] = section ? section->a2 : 0.0;
}

inline void clearState(Sections4& lanes) { lanes.z1 = lanes.z2 = F64x4{}; }

// Vectors travel by reference: passing them by value would tie the calling convention to the
// instruction set.
inline void run(Sections4& s, F64x4& x) { biquadStep(s, s.z1, s.z2, x); }

// As run, but lanes outside `live` keep their state.
inline void runMasked(Sections4& s, F64x4& x, const Mask64x4& live) {
    F64x4 z1 = s.z1, z2 = s.z2;
    biquadStep(s, z1, z2, x);
    s.z1 = live ? z1 : s.z1;  // the vector ternary selects per lane
    s.z2 = live ? z2 : s.z2;
}

// Calls kernel(L, R, count) for consecutive pieces of at most Chunk pairs (the size of a work area).
template <std::size_t Chunk, class Kernel>
void forEachChunk(double* L, double* R, std::size_t n, Kernel&& kernel) {
    for (std::size_t done = 0; done < n; done += Chunk) kernel(L + done, R + done, std::min(Chunk, n - done));
}

}  // namespace ostrel::lanes
