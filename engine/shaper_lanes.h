// The shape() lookup for the vector kernels, reading ShaperPairs: the same numbers as shape() for
// every input (clamped to -1..1, NaN and infinities read the first point, linear interpolation in
// double, less the table's reading at 0), in fewer instructions.
//
// The position p = (x + 1) * 511.5 is clamped to 0..1023 instead of clamping x to -1..1 first: both
// steps of p are monotonic and give exactly 0 and 1023 at x = -1 and x = 1, so the clamped position
// is the same number either way. A maximum against 0 that keeps its second operand sends NaN to 0,
// and a finiteness test on x sends +inf there too. The interpolation weight is p less its integer
// part, taken with the rounding instruction where the instruction set has one, and the table
// offsets of the four lanes go through memory, which is cheaper than taking lanes out of a vector.
//
// The helpers are templates on the instruction set of the kernel they are inlined into
// (engine/simd.h): an instantiation for AVX2 or AVX-512 may only be inlined into a kernel compiled
// for at least that instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/shaper.h"
#include "engine/simd.h"

namespace ostrel::shaper_lanes {

using simd::F64x2;
using simd::F64x4;
using simd::I32x4;
using simd::Isa;
using simd::U64x4;

inline constexpr double kLastPoint = static_cast<double>(kShaperPoints - 1);
inline constexpr double kHalfSpan = kLastPoint / 2.0;
// Adding 2^48 to an integer k <= 1023 leaves 16 k, the byte offset of pair k, in the low bits of
// the sum's bit pattern (the sum's last bit is worth 1/16).
inline constexpr double kOffsetMagic = 0x1p48;

#if defined(__x86_64__) || defined(__i386__)
// Instructions of AVX and AVX-512 that code shared by all the kernels cannot name (the compiler
// declares their builtins only inside functions compiled for those instruction sets), written as
// inline assembly on ordinary vector operands, so the compiler still allocates the registers ("v"
// reaches the 32 registers of AVX-512). Only the AVX2 and AVX-512 kernels use them.

// p = min(max(p, 0), last): the maximum keeps its second operand when the first is NaN, so NaN gives 0.
[[gnu::always_inline]] inline void clampAvx(F64x4& p, const F64x4& last) {
    const F64x4 zero{};
    asm("vmaxpd %[zero], %[p], %[p]\n\tvminpd %[last], %[p], %[p]"
        : [p] "+v"(p)
        : [zero] "v"(zero), [last] "vm"(last));
}

// The integer part, rounding towards zero without an inexact exception (immediate 11). AVX-512's
// encoding of the same rounding also reaches the upper sixteen registers.
template <Isa kIsa>
[[gnu::always_inline]] inline void truncateAvx(const F64x4& p, F64x4& whole) {
    if constexpr (kIsa == Isa::Avx512)
        asm("vrndscalepd $11, %[p], %[w]" : [w] "=v"(whole) : [p] "v"(p));
    else
        asm("vroundpd $11, %[p], %[w]" : [w] "=x"(whole) : [p] "x"(p));
}
#endif

// The table byte offsets of four values (lanes 0..3 of `offset`) and their interpolation weights.
template <Isa kIsa>
[[gnu::always_inline]] inline void position4(const F64x4& x, U64x4& offset, F64x4& f) {
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (kIsa != Isa::Baseline) {
        F64x4 p = (x + 1.0) * kHalfSpan;
        clampAvx(p, F64x4{} + kLastPoint);
        p = x <= simd::kMaxDouble ? p : F64x4{};  // +inf (and NaN) read the first point
        F64x4 whole;
        truncateAvx<kIsa>(p, whole);
        f = p - whole;
        offset = __builtin_bit_cast(U64x4, whole + kOffsetMagic);
        // Read back from memory: the empty statement keeps the compiler from taking the offsets out
        // of the vector register lane by lane instead.
        asm("" : "+m"(offset));
        return;
    }
#endif
    // The baseline instruction set has neither a vector minimum that the compiler would choose nor a
    // vector rounding: the clamp of x and a round trip through integers compile best there.
    const F64x4 one = F64x4{} + 1.0;
    F64x4 c = x < -one ? -one : x;
    c = c > one ? one : c;
    c = (x - x) == 0.0 ? c : -one;
    const F64x4 p = (c + 1.0) * kHalfSpan;
    const I32x4 i = __builtin_convertvector(p, I32x4);
    f = p - __builtin_convertvector(i, F64x4);
    offset = __builtin_convertvector(i, U64x4) << 4;
}

// x becomes shape() of x in four tables, one per lane.
template <Isa kIsa>
[[gnu::always_inline]] inline void shape4(const ShaperPairs& t0, const ShaperPairs& t1, const ShaperPairs& t2,
                                          const ShaperPairs& t3, const F64x4& zeroOffset, F64x4& x) {
    U64x4 offset;
    F64x4 f;
    position4<kIsa>(x, offset, f);
    const auto* b0 = reinterpret_cast<const unsigned char*>(t0.values.data());
    const auto* b1 = reinterpret_cast<const unsigned char*>(t1.values.data());
    const auto* b2 = reinterpret_cast<const unsigned char*>(t2.values.data());
    const auto* b3 = reinterpret_cast<const unsigned char*>(t3.values.data());
    F64x2 e0, e1, e2, e3;
    std::memcpy(&e0, b0 + static_cast<std::uint32_t>(offset[0]), sizeof e0);
    std::memcpy(&e1, b1 + static_cast<std::uint32_t>(offset[1]), sizeof e1);
    std::memcpy(&e2, b2 + static_cast<std::uint32_t>(offset[2]), sizeof e2);
    std::memcpy(&e3, b3 + static_cast<std::uint32_t>(offset[3]), sizeof e3);
    const F64x4 e02 = __builtin_shufflevector(e0, e2, 0, 1, 2, 3);
    const F64x4 e13 = __builtin_shufflevector(e1, e3, 0, 1, 2, 3);
    const F64x4 lo = __builtin_shufflevector(e02, e13, 0, 4, 2, 6);
    const F64x4 hi = __builtin_shufflevector(e02, e13, 1, 5, 3, 7);
    x = lo * (1.0 - f) + hi * f - zeroOffset;
}

// shape() of one value.
template <Isa kIsa>
[[gnu::always_inline]] inline double shape1(const ShaperPairs& t, double zeroOffset, double x) {
    // The clamp in a two-lane vector so that it compiles to selects rather than branches.
    const F64x2 v = {x, x};
    F64x2 c = (v + 1.0) * kHalfSpan;
    c = c > 0.0 ? c : F64x2{};
    c = c < kLastPoint ? c : F64x2{} + kLastPoint;
    c = v <= simd::kMaxDouble ? c : F64x2{};
    const double p = c[0];
    const int i = static_cast<int>(p);
    double whole;
    if constexpr (kIsa == Isa::Baseline)
        whole = static_cast<double>(i);
    else
        whole = __builtin_trunc(p);
    const double f = p - whole;
    const auto k = static_cast<std::size_t>(i);
    return t.values[2 * k] * (1.0 - f) + t.values[2 * k + 1] * f - zeroOffset;
}

}  // namespace ostrel::shaper_lanes
