// The colour stage's block kernel as it was before its curve lookups were reworked, kept to compare
// the current kernels against bit for bit: the same passes over the stage's lanes, with the lookup
// that clamps x to -1..1 and converts the index back from an integer. Test code only.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/color.h"

namespace ostrel {

// The lookup of four lanes, each in its own table.
inline void referenceShape4(const ShaperPairs& t0, const ShaperPairs& t1, const ShaperPairs& t2, const ShaperPairs& t3,
                            const simd::F64x4& zeroOffset, simd::F64x4& x) {
    using simd::F64x2;
    using simd::F64x4;
    using simd::I32x4;
    using simd::U32x4;
    const F64x4 one = {1.0, 1.0, 1.0, 1.0};
    F64x4 c = x < -one ? -one : x;
    c = c > one ? one : c;
    c = (x - x) == 0.0 ? c : -one;
    const F64x4 p = (c + 1.0) * 511.5;
    const I32x4 i = __builtin_convertvector(p, I32x4);
    const F64x4 f = p - __builtin_convertvector(i, F64x4);
    const U32x4 offset = __builtin_convertvector(i, U32x4) << 4;
    const auto* b0 = reinterpret_cast<const unsigned char*>(t0.values.data());
    const auto* b1 = reinterpret_cast<const unsigned char*>(t1.values.data());
    const auto* b2 = reinterpret_cast<const unsigned char*>(t2.values.data());
    const auto* b3 = reinterpret_cast<const unsigned char*>(t3.values.data());
    F64x2 e0, e1, e2, e3;
    std::memcpy(&e0, b0 + offset[0], sizeof e0);
    std::memcpy(&e1, b1 + offset[1], sizeof e1);
    std::memcpy(&e2, b2 + offset[2], sizeof e2);
    std::memcpy(&e3, b3 + offset[3], sizeof e3);
    const F64x4 e02 = __builtin_shufflevector(e0, e2, 0, 1, 2, 3);
    const F64x4 e13 = __builtin_shufflevector(e1, e3, 0, 1, 2, 3);
    const F64x4 lo = __builtin_shufflevector(e02, e13, 0, 4, 2, 6);
    const F64x4 hi = __builtin_shufflevector(e02, e13, 1, 5, 3, 7);
    x = lo * (1.0 - f) + hi * f - zeroOffset;
}

// The lookup of one value.
inline double referenceShape1(const ShaperPairs& t, double zeroOffset, double x) {
    using simd::F64x2;
    const F64x2 v = {x, x}, one = {1.0, 1.0};
    F64x2 c = v < -one ? -one : v;
    c = c > one ? one : c;
    c = (v - v) == 0.0 ? c : -one;
    const double p = (c[0] + 1.0) * 511.5;
    const int i = static_cast<int>(p);
    const double f = p - static_cast<double>(i);
    const auto k = static_cast<std::size_t>(i);
    return t.values[2 * k] * (1.0 - f) + t.values[2 * k + 1] * f - zeroOffset;
}

struct ReferenceColorKernel {
    using F64x4 = simd::F64x4;
    using F64x2 = simd::F64x2;
    using Mask64x4 = simd::Mask64x4;
    using Sections4 = color_lanes::Sections4;

    // Projection: five sections in series and its curve; the weighted result replaces the mid in p.
    // Sections 0..3 run in the four lanes of one vector, skewed by one sample per lane (lane k
    // filters sample i - k in step i), so each lane's input is the previous step's output of the
    // lane before it and the four recurrences overlap; section 4 and the curve follow on lane 3.
    [[gnu::always_inline]] static inline void runProjection(const ColorVoice& proj, std::array<BiquadState, 5>& state,
                                                            const ShaperPairs& curve, double* p,
                                                            std::size_t n) {
        Sections4 q;
        for (int k = 0; k < 4; ++k) {
            const auto section = static_cast<std::size_t>(k);
            lanes::setLane(q, k, &proj.sections[section]);
            q.z1[k] = state[section].z1;
            q.z2[k] = state[section].z2;
        }
        const BiquadCoeffs& lastCoeffs = proj.sections[4];
        BiquadState last = state[4];
        const double weight = proj.weight, drive = proj.driveGain, zero = proj.shaper.zeroOffset;
        F64x4 y{};
        const auto tail = [&](std::size_t sample) {
            const double x = processMono(lastCoeffs, last, y[3]);
            p[sample] = weight * referenceShape1(curve, zero, x * drive);
        };
        // Steps where some lane has no sample (the first three and the last three): lanes outside
        // the block keep their state.
        const auto edgeStep = [&](std::size_t i) {
            F64x4 x = __builtin_shufflevector(y, y, 0, 0, 1, 2);
            x[0] = i < n ? p[i] : 0.0;
            Mask64x4 live;
            for (int k = 0; k < 4; ++k) {
                const std::size_t lane = static_cast<std::size_t>(k);
                live[k] = (i >= lane && i - lane < n) ? -1 : 0;
            }
            lanes::runMasked(q, x, live);
            y = x;
            if (i >= 3 && i - 3 < n) tail(i - 3);
        };
        const std::size_t head = std::min<std::size_t>(3, n);
        for (std::size_t i = 0; i < head; ++i) edgeStep(i);
        for (std::size_t i = 3; i < n; ++i) {
            F64x4 x = __builtin_shufflevector(y, y, 0, 0, 1, 2);
            x[0] = p[i];
            lanes::run(q, x);
            y = x;
            tail(i - 3);
        }
        for (std::size_t i = n; i < n + 3; ++i) edgeStep(i);
        for (int k = 0; k < 4; ++k) {
            const auto section = static_cast<std::size_t>(k);
            state[section].z1 = q.z1[k];
            state[section].z2 = q.z2[k];
        }
        state[4] = last;
    }

    [[gnu::always_inline]] static inline void runChunk(ColorStage& st, double* L, double* R, std::size_t n) {
        using lanes::run;
        using lanes::runMasked;
        F64x4* s0 = st.stereo0Work_.data();
        F64x4* s1 = st.stereo1Work_.data();
        F64x4* m = st.monoWork_.data();
        double* p = st.projectionWork_.data();
        const Mask64x4 live = st.monoLive_;
        const bool projection = st.projectionRuns_;
        const ColorVoice& proj = st.voices_[5];
        const auto& curves = st.curves_;

        // Section before the curve of the stereo voices, first mono slot; the mid for projection.
        {
            Sections4 a = st.stereo0_[0], b = st.stereo1_[0], c = st.mono_[0];
            for (std::size_t i = 0; i < n; ++i) {
                const F64x4 in = {L[i], R[i], L[i], R[i]};
                const double mid = (L[i] + R[i]) * 0.5;
                const double side = (L[i] - R[i]) * 0.5;
                F64x4 x0 = in, x1 = in, xm = {mid, mid, side, side};
                run(a, x0);
                run(b, x1);
                runMasked(c, xm, live);
                s0[i] = x0;
                s1[i] = x1;
                m[i] = xm;
                p[i] = mid;
            }
            st.stereo0_[0] = a;
            st.stereo1_[0] = b;
            st.mono_[0] = c;
        }
        // Projection on its own: five sections and its curve in one loop, so that the five filter
        // recurrences overlap; the weighted result replaces the mid.
        if (projection) runProjection(proj, st.projectionState_, curves[5], p, n);
        // Stereo curves, second mono slot.
        {
            const F64x4 drive0 = st.stereoDrive0_, drive1 = st.stereoDrive1_;
            const F64x4 zero0 = st.stereoZero0_, zero1 = st.stereoZero1_;
            Sections4 c = st.mono_[1];
            for (std::size_t i = 0; i < n; ++i) {
                F64x4 x0 = s0[i] * drive0, x1 = s1[i] * drive1;
                referenceShape4(curves[0], curves[0], curves[1], curves[1], zero0, x0);
                referenceShape4(curves[2], curves[2], curves[3], curves[3], zero1, x1);
                s0[i] = x0;
                s1[i] = x1;
                runMasked(c, m[i], live);
            }
            st.mono_[1] = c;
        }
        // First sections after the stereo curves, third mono slot.
        {
            Sections4 a = st.stereo0_[1], b = st.stereo1_[1], c = st.mono_[2];
            for (std::size_t i = 0; i < n; ++i) {
                run(a, s0[i]);
                run(b, s1[i]);
                runMasked(c, m[i], live);
            }
            st.stereo0_[1] = a;
            st.stereo1_[1] = b;
            st.mono_[2] = c;
        }
        // Second sections after the stereo curves, mono curves.
        {
            Sections4 a = st.stereo0_[2];
            const F64x4 drive = st.monoDrive_, zero = st.monoZero_;
            for (std::size_t i = 0; i < n; ++i) {
                run(a, s0[i]);
                F64x4 xm = m[i] * drive;
                referenceShape4(curves[4], curves[6], curves[7], curves[8], zero, xm);
                m[i] = xm;
            }
            st.stereo0_[2] = a;
        }
        // Last sections of body and air, mono section after the curve, then the weighted sum.
        {
            Sections4 a = st.stereoLast_, c = st.mono_[3];
            const F64x4 weight = st.monoWeight_;
            const double dry = st.dryWeight_, gain = st.outputGain_;
            const F64x4 weights0 = {st.voices_[0].weight, st.voices_[0].weight, st.voices_[1].weight, st.voices_[1].weight};
            const F64x4 weights1 = {st.voices_[2].weight, st.voices_[2].weight, st.voices_[3].weight, st.voices_[3].weight};
            for (std::size_t i = 0; i < n; ++i) {
                F64x4 g0 = s0[i], g1 = s1[i], y = m[i];
                F64x4 last = __builtin_shufflevector(g0, g1, 0, 1, 6, 7);
                run(a, last);
                g0 = __builtin_shufflevector(last, g0, 0, 1, 6, 7);
                g1 = __builtin_shufflevector(g1, last, 0, 1, 6, 7);
                runMasked(c, y, live);
                const F64x4 terms = live ? weight * y : simd::F64x4{};
                const double projTerm = projection ? p[i] : 0.0;
                const double midSum = terms[0] + projTerm + terms[1];
                const double sideSum = terms[2] + terms[3];
                // Left and right side by side: dry + w1 y1 + w2 y2 + w3 y3 + w4 y4 + mid +/- side.
                const F64x4 p0 = weights0 * g0, p1 = weights1 * g1;
                F64x2 out = dry * F64x2{L[i], R[i]};
                out += F64x2{p0[0], p0[1]};
                out += F64x2{p0[2], p0[3]};
                out += F64x2{p1[0], p1[1]};
                out += F64x2{p1[2], p1[3]};
                out += midSum;
                out += F64x2{sideSum, -sideSum};
                out *= gain;
                L[i] = out[0];
                R[i] = out[1];
            }
            st.stereoLast_ = a;
            st.mono_[3] = c;
        }
    }

    // A whole block, in work-area pieces as ColorStage::processBlock runs it.
    [[gnu::always_inline]] static inline void process(ColorStage& st, double* L, double* R, std::size_t n) {
        if (!st.active()) return;
        for (std::size_t done = 0; done < n; done += ColorStage::kBlock)
            runChunk(st, L + done, R + done, std::min(ColorStage::kBlock, n - done));
    }

    // Every filter state of the stage: the lanes' and the projection voice's.
    static std::vector<double> state(const ColorStage& st) {
        std::vector<double> v;
        auto add = [&v](const Sections4& s) {
            for (int k = 0; k < 4; ++k) v.insert(v.end(), {s.z1[k], s.z2[k]});
        };
        for (const Sections4& s : st.stereo0_) add(s);
        for (const Sections4& s : st.stereo1_) add(s);
        add(st.stereoLast_);
        for (const Sections4& s : st.mono_) add(s);
        for (const BiquadState& q : st.projectionState_) v.insert(v.end(), {q.z1, q.z2});
        return v;
    }
};


}  // namespace ostrel
