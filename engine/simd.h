// The engine's one vector layer: the vector types every kernel uses, loads and stores, lane tests,
// selects, finiteness tests and the shared numeric constants, plus the single point that decides
// which instruction set the kernels run with.
//
// Kernels are written once on these types and compiled twice: for the baseline instruction set and,
// marked OSTREL_SIMD_AVX2, for AVX2. Kernels where it pays are compiled a third time, marked
// OSTREL_SIMD_AVX512, for AVX-512VL (still on 256-bit vectors: the gain is the 32 registers and the
// masked operations). No build contracts a * b + c into a fused multiply-add, so every copy rounds
// every operation the same way and gives the same numbers bit for bit; the choice only changes the
// speed. The choice is made once per process (the processor's abilities, narrowed by the
// environment variable OSTREL_SIMD=baseline or OSTREL_SIMD=avx2) and can be overridden by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel::simd {

// ---- types (GCC vector extensions; comparisons yield all bits set per true lane) ----
using F64x2 = double __attribute__((vector_size(16)));
using F64x4 = double __attribute__((vector_size(32)));
using F32x4 = float __attribute__((vector_size(16)));
using F32x8 = float __attribute__((vector_size(32)));
using I32x4 = int __attribute__((vector_size(16)));               // also the mask of F32x4 comparisons
using U32x4 = unsigned __attribute__((vector_size(16)));
using I64x4 = long long __attribute__((vector_size(32)));         // also the mask of F64x4 comparisons
using U64x4 = unsigned long long __attribute__((vector_size(32)));
using Mask64x4 = I64x4;
using Mask32x4 = I32x4;

// ---- shared constants ----
inline constexpr double kMaxDouble = 0x1.fffffffffffffp+1023;  // the largest finite double
inline constexpr float kMaxFloat = 0x1.fffffep+127f;           // the largest finite float
inline constexpr double kMinNormalDouble = 0x1p-1022;
inline constexpr double kTwo52 = 0x1p52;
// 1.5 * 2^52: adding it to |t| < 2^51 rounds t to the nearest integer (ties to even), which then
// sits in the low bits of the sum's bit pattern.
inline constexpr double kRoundMagic = 0x1.8p52;
// ln 2 split in two: the high part has its low bits cleared so that k * kLn2Hi is exact for the
// integers k the exponent functions see.
inline constexpr double kLn2Hi = 0x1.62e42feep-1;
inline constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;

// ---- loads and stores (unaligned; memcpy compiles to one vector move) ----
// Vectors travel by reference: passing them by value would tie the calling convention to the
// instruction set of the caller.
template <class V, class T>
[[gnu::always_inline]] inline void load(V& v, const T* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class T, class V>
[[gnu::always_inline]] inline void store(T* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// ---- lane tests on comparison results ----
[[gnu::always_inline]] inline bool anyLane(const Mask64x4& m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
[[gnu::always_inline]] inline bool anyLane(const Mask32x4& m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
[[gnu::always_inline]] inline bool allLanes(const Mask64x4& m) {
    const Mask64x4 half = m & __builtin_shufflevector(m, m, 2, 3, 0, 1);
    return (half & __builtin_shufflevector(half, half, 1, 0, 3, 2))[0] != 0;
}

// ---- selects, magnitudes and finiteness ----
// These return vectors by value; inside the engine's kernels they are always inlined. Headers that
// other folders include use the vector ternary (mask ? a : b) instead, so that no translation unit
// outside the engine meets a 256-bit return.
template <class M, class V>
[[gnu::always_inline]] inline V select(const M& mask, const V& ifTrue, const V& ifFalse) {
    return mask ? ifTrue : ifFalse;
}
template <class V>
[[gnu::always_inline]] inline V magnitude(const V& v) {
    return v < 0 ? -v : v;
}
// Finite lanes of a vector of magnitudes (NaN and infinities compare false).
template <class V>
[[gnu::always_inline]] inline auto finiteMagnitude(const V& magnitudeOfV) {
    if constexpr (sizeof(magnitudeOfV[0]) == sizeof(double))
        return Mask64x4(magnitudeOfV <= kMaxDouble);
    else
        return Mask32x4(magnitudeOfV <= kMaxFloat);
}
// Finite lanes of any vector: v - v is 0 exactly for finite values and NaN otherwise.
template <class V>
[[gnu::always_inline]] inline auto isFinite(const V& v) {
    return (v - v) == 0;
}

// ---- the instruction set of the kernels ----
// Ordered: each choice includes the ones before it.
enum class Isa : std::uint8_t {
    Baseline = 0,
    Avx2 = 1,
    Avx512 = 2,  // AVX-512F with VL; kernels without an AVX-512 copy run their AVX2 one
};

// The instruction set every kernel runs with. Decided once per process, at load time: the best the
// processor has, narrowed by OSTREL_SIMD. Reading it is one relaxed atomic load.
Isa activeIsa();
// Whether the AVX2 kernels run (also under AVX-512, for kernels that have no AVX-512 copy).
inline bool wideVectors() { return activeIsa() >= Isa::Avx2; }
// Whether the AVX-512 kernels run.
inline bool widestVectors() { return activeIsa() == Isa::Avx512; }

// The best instruction set the processor (and the operating system's saved register state) runs.
Isa processorIsa();

// The choice for an OSTREL_SIMD value (nullptr when unset) on a processor whose best is `best`:
// "baseline" forces the baseline kernels, "avx2" allows at most AVX2, anything else leaves the best.
Isa isaFor(const char* environmentValue, Isa best);

// Tests: runs the kernels with `isa` from now on (never more than the processor has) and returns
// the instruction set actually chosen. Not for the audio path's threads while they process.
Isa overrideIsa(Isa isa);

// Sets an instruction set for the lifetime of the object, then returns to the previous one.
class ScopedIsa {
public:
    explicit ScopedIsa(Isa isa) : previous_(activeIsa()) { chosen_ = overrideIsa(isa); }
    ~ScopedIsa() { overrideIsa(previous_); }
    ScopedIsa(const ScopedIsa&) = delete;
    ScopedIsa& operator=(const ScopedIsa&) = delete;
    Isa chosen() const { return chosen_; }

private:
    Isa previous_;
    Isa chosen_;
};

}  // namespace ostrel::simd

// Mark the AVX2 and AVX-512 copies of a kernel (empty attributes where the target has no such
// instruction sets).
#if defined(__x86_64__) || defined(__i386__)
#define OSTREL_SIMD_AVX2 gnu::target("avx2")
#define OSTREL_SIMD_AVX512 gnu::target("avx2,avx512f,avx512vl")
#else
#define OSTREL_SIMD_AVX2
#define OSTREL_SIMD_AVX512
#endif
