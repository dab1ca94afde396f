#include "engine/filter_cascade.h"

#include <utility>

#include "engine/simd.h"

namespace ostrel {

namespace {

using simd::F64x2;  // left, right

// Working copy of one stereo section: coefficients broadcast to both lanes, state as (L, R) pairs.
struct PairSection {
    F64x2 b0, b1, b2, a1, a2, z1, z2;
};

inline F64x2 runSection(PairSection& s, F64x2 x) {
    biquadStep(s, s.z1, s.z2, x);
    return x;
}

void runAny(PairSection* work, std::size_t count, double* L, double* R, std::size_t n);

using simd::F64x4;  // two sections' (left, right) pairs

// The coefficients of two sections, each broadcast to a (left, right) pair.
struct QuadCoeffs {
    F64x4 b0, b1, b2, a1, a2;
};

// The steady state of the skewed pipeline (below) with the sections paired into four-lane vectors:
//
//                lane 0           lane 1           lane 2                 lane 3
//   vector j     section j, L     section j, R     section j + N/2, L     section j + N/2, R
//
// The input of vector j is then
// simply the previous output of vector j - 1 (sections j - 1 and j - 1 + N/2), and vector 0 takes
// the new sample and the low half of the last vector. Same operations in the same order per section,
// so the result equals the two-lane form bit for bit.
template <std::size_t N>
[[OSTREL_SIMD_AVX2]] void steadyQuads(PairSection* s, F64x2* out, double* L, double* R, std::size_t n) {
    static_assert(N % 2 == 0);
    constexpr std::size_t Q = N / 2;
    QuadCoeffs c[Q];
    F64x4 z1[Q], z2[Q], o[Q];
    for (std::size_t j = 0; j < Q; ++j) {
        const PairSection& u = s[j];
        const PairSection& v = s[j + Q];
        c[j].b0 = F64x4{u.b0[0], u.b0[1], v.b0[0], v.b0[1]};
        c[j].b1 = F64x4{u.b1[0], u.b1[1], v.b1[0], v.b1[1]};
        c[j].b2 = F64x4{u.b2[0], u.b2[1], v.b2[0], v.b2[1]};
        c[j].a1 = F64x4{u.a1[0], u.a1[1], v.a1[0], v.a1[1]};
        c[j].a2 = F64x4{u.a2[0], u.a2[1], v.a2[0], v.a2[1]};
        z1[j] = F64x4{u.z1[0], u.z1[1], v.z1[0], v.z1[1]};
        z2[j] = F64x4{u.z2[0], u.z2[1], v.z2[0], v.z2[1]};
        o[j] = F64x4{out[j][0], out[j][1], out[j + Q][0], out[j + Q][1]};
    }
    for (std::size_t t = N - 1; t < n; ++t) {
        const F64x4 first = F64x4{L[t], R[t], o[Q - 1][0], o[Q - 1][1]};
        for (std::size_t j = Q; j-- > 0;) {
            F64x4 x = j == 0 ? first : o[j - 1];
            biquadStep(c[j], z1[j], z2[j], x);
            o[j] = x;
        }
        L[t + 1 - N] = o[Q - 1][2];
        R[t + 1 - N] = o[Q - 1][3];
    }
    for (std::size_t j = 0; j < Q; ++j) {
        s[j].z1 = F64x2{z1[j][0], z1[j][1]};
        s[j + Q].z1 = F64x2{z1[j][2], z1[j][3]};
        s[j].z2 = F64x2{z2[j][0], z2[j][1]};
        s[j + Q].z2 = F64x2{z2[j][2], z2[j][3]};
        out[j] = F64x2{o[j][0], o[j][1]};
        out[j + Q] = F64x2{o[j][2], o[j][3]};
    }
}

// A cascade of N sections run as a skewed pipeline: at step t section k filters sample t - k, taking
// what section k - 1 produced at step t - 1. The N sections of a step are then independent of each
// other and overlap in the processor, while every section still sees its samples in order, so the
// result is bit-identical to running each sample through all sections in turn. Needs n >= N.
template <std::size_t N>
void runSkewed(PairSection* s, double* L, double* R, std::size_t n, bool wide) {
    F64x2 in[N] = {};
    F64x2 out[N] = {};
    // Fill: at step t only sections 0 ... t have a sample.
    for (std::size_t t = 0; t + 1 < N; ++t) {
        for (std::size_t k = t; k >= 1; --k) in[k] = out[k - 1];
        in[0] = F64x2{L[t], R[t]};
        for (std::size_t k = 0; k <= t; ++k) out[k] = runSection(s[k], in[k]);
    }
    // Steady state: every section runs; the last one completes sample t - (N - 1).
    bool done = false;
    if constexpr (N % 2 == 0) {
        if (wide) {
            steadyQuads<N>(s, out, L, R, n);
            done = true;
        }
    }
    if (!done) {
        for (std::size_t t = N - 1; t < n; ++t) {
            for (std::size_t k = N - 1; k >= 1; --k) in[k] = out[k - 1];
            in[0] = F64x2{L[t], R[t]};
            for (std::size_t k = 0; k < N; ++k) out[k] = runSection(s[k], in[k]);
            L[t + 1 - N] = out[N - 1][0];
            R[t + 1 - N] = out[N - 1][1];
        }
    }
    // Drain: sections 0 ... t - n have seen the whole block.
    for (std::size_t t = n; t + 1 < n + N; ++t) {
        const std::size_t first = t - n + 1;
        for (std::size_t k = N - 1; k >= first; --k) in[k] = out[k - 1];
        for (std::size_t k = first; k < N; ++k) out[k] = runSection(s[k], in[k]);
        L[t + 1 - N] = out[N - 1][0];
        R[t + 1 - N] = out[N - 1][1];
    }
}

template <std::size_t N>
void runFixed(PairSection* work, double* L, double* R, std::size_t n, bool wide) {
    if (N == 1 || n < N + 1) {
        runAny(work, N, L, R, n);
        return;
    }
    if constexpr (N % 2 == 1) {
        if (wide) {
            // Pad to an even count with a pass-through section (b0 = 1, the rest 0) at the end; it
            // returns its input unchanged (up to the sign of a zero).
            PairSection s[N + 1];
            for (std::size_t k = 0; k < N; ++k) s[k] = work[k];
            s[N] = PairSection{F64x2{1.0, 1.0}, F64x2{}, F64x2{}, F64x2{}, F64x2{}, F64x2{}, F64x2{}};
            runSkewed<N + 1>(s, L, R, n, true);
            for (std::size_t k = 0; k < N; ++k) work[k] = s[k];
            return;
        }
    }
    PairSection s[N];
    for (std::size_t k = 0; k < N; ++k) s[k] = work[k];
    runSkewed<N>(s, L, R, n, wide);
    for (std::size_t k = 0; k < N; ++k) work[k] = s[k];
}

void runAny(PairSection* work, std::size_t count, double* L, double* R, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        F64x2 x = {L[i], R[i]};
        for (std::size_t k = 0; k < count; ++k) x = runSection(work[k], x);
        L[i] = x[0];
        R[i] = x[1];
    }
}

template <std::size_t... I>
void runPairSectionsImpl(PairSection* work, std::size_t count, double* L, double* R, std::size_t n, bool wide,
                         std::index_sequence<I...>) {
    using Kernel = void (*)(PairSection*, double*, double*, std::size_t, bool);
    static constexpr Kernel kernels[] = {&runFixed<I + 1>...};
    if (count >= 1 && count <= sizeof...(I))
        kernels[count - 1](work, L, R, n, wide);
    else
        runAny(work, count, L, R, n);
}

// Fixed kernels for 1 to 20 sections: the DC high-pass with up to sixteen one-section bands, or a few
// steep cuts. Measured on the development machine (256-pair blocks, one core), per pair and section:
// the AVX2 skewed kernels take 1.3-1.5 ns from 4 to 20 sections, the plain loop (runAny) 2.2-2.4 ns,
// so the fixed depths cover every cascade of the common presets; longer cascades (steep cuts on many
// bands) fall back to the plain loop, which costs no more per section there than the skewed form
// (2.2-3.0 ns). For the baseline kernels the plain loop (2.2 ns) is as fast as the skewed form
// (2.5-3.2 ns) from eight sections on.
void runPairSections(PairSection* work, std::size_t count, double* L, double* R, std::size_t n, bool wide) {
    runPairSectionsImpl(work, count, L, R, n, wide, std::make_index_sequence<20>{});
}


}  // namespace

void runCascade(const CascadeSection* sections, std::size_t count, double* L, double* R, std::size_t n) {
    if (count > kMaxCascadeSections) count = kMaxCascadeSections;
    PairSection work[kMaxCascadeSections];
    for (std::size_t k = 0; k < count; ++k) {
        const BiquadCoeffs& c = *sections[k].coeffs;
        const BiquadState& l = *sections[k].left;
        const BiquadState& r = *sections[k].right;
        work[k] = {F64x2{c.b0, c.b0}, F64x2{c.b1, c.b1}, F64x2{c.b2, c.b2}, F64x2{c.a1, c.a1},
                   F64x2{c.a2, c.a2}, F64x2{l.z1, r.z1}, F64x2{l.z2, r.z2}};
    }
    runPairSections(work, count, L, R, n, simd::wideVectors());
    for (std::size_t k = 0; k < count; ++k) {
        *sections[k].left = BiquadState{work[k].z1[0], work[k].z2[0]};
        *sections[k].right = BiquadState{work[k].z1[1], work[k].z2[1]};
    }
}

}  // namespace ostrel
