#include "engine/dynamics.h"

#include "engine/sample_rate.h"
#include "engine/shaper_lanes.h"
#include "engine/simd.h"

#include <numbers>

namespace ostrel {

namespace {

// Four doubles and their bit patterns. The kernels below are written once and compiled for the
// baseline instruction set and for AVX2 (the compressor also for AVX-512VL); none allows fused
// multiply-add, so all round every operation the same way and give the same numbers.
using simd::F64x4;
using simd::I64x4;
using simd::U64x4;

using simd::kRoundMagic;

// Eight doubles, for the AVX-512 copy of the compressor: each value still sees the operations of
// the four-value kernels, only two groups of four share an instruction.
using F64x8 = double __attribute__((vector_size(64)));
using I64x8 = long long __attribute__((vector_size(64)));
using U64x8 = unsigned long long __attribute__((vector_size(64)));

template <int N>
struct Lanes;
template <>
struct Lanes<4> {
    using F = F64x4;
    using I = I64x4;
    using U = U64x4;
};
template <>
struct Lanes<8> {
    using F = F64x8;
    using I = I64x8;
    using U = U64x8;
};

// 20 * log10 of four positive normal values: log10(x) = k log10(2) + log10(1 + f) with 1 + f in
// [sqrt(2)/2, sqrt(2)), log(1 + f) from the rational series in s = f / (2 + f) with the minimax coefficients
// Lg1 ... Lg7 of the freely distributable fdlibm's log (Sun Microsystems, e_log.c), and the sum
// carried in two parts so that the result is within about one ulp. Returns false, writing nothing,
// when a value is out of that range (or NaN).
template <int N>
[[gnu::always_inline]] inline typename Lanes<N>::F decibelsCore(typename Lanes<N>::F x) {
    using V = typename Lanes<N>::F;
    using VI = typename Lanes<N>::I;
    using VU = typename Lanes<N>::U;
    constexpr double ivln10hi = 0x1.bcb7b152p-2, ivln10lo = 0x1.b9438ca9aadd5p-36;
    constexpr double log10_2hi = 0x1.34413509f6p-2, log10_2lo = 0x1.9fef311f12b36p-42;
    constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                     Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                     Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                     Lg7 = 1.479819860511658591e-01;
    // Unsigned, so that a lane out of range (whose result is not used) cannot overflow.
    VU ix = __builtin_bit_cast(VU, x);
    ix += VU{} + ((0x3ff00000ULL - 0x3fe6a09eULL) << 32);
    const VI k = __builtin_bit_cast(VI, ix >> 52) - 0x3ff;
    ix = (ix & 0x000fffffffffffffULL) + (0x3fe6a09eULL << 32);
    const V f = __builtin_bit_cast(V, ix) - 1.0;
    const V hfsq = 0.5 * f * f;
    const V s = f / (2.0 + f);
    const V z = s * s;
    const V w = z * z;
    const V t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const V t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    const V R = t2 + t1;
    V hi = f - hfsq;
    hi = __builtin_bit_cast(V, __builtin_bit_cast(VI, hi) & static_cast<long long>(~0ULL << 32));
    const V lo = f - hi - hfsq + s * (hfsq + R);
    const V dk = __builtin_bit_cast(V, k + __builtin_bit_cast(long long, kRoundMagic)) - kRoundMagic;
    V valHi = hi * ivln10hi;
    const V y = dk * log10_2hi;
    V valLo = dk * log10_2lo + (lo + hi) * ivln10lo + lo * ivln10hi;
    const V sum = y + valHi;
    valLo += (y - sum) + valHi;
    valHi = sum;
    return 20.0 * (valLo + valHi);
}

[[gnu::always_inline]] inline bool decibels4(const double* in, double* out) {
    F64x4 x;
    simd::load(x, in);
    if (!simd::allLanes(x >= simd::kMinNormalDouble && x <= simd::kMaxDouble)) return false;
    simd::store(out, decibelsCore<4>(x));
    return true;
}

// 10^(db * 0.05) for four values with |db * 0.05| <= 300: 10^y = 2^k 10^r with |r| <= log10(2)/2,
// r formed exactly from a split log10(2), 10^r from its series in r ln 10 (the first term with a
// split ln 10, the rest by Estrin's scheme for a short dependency chain), and 2^k put into the
// exponent. Returns false, writing nothing, when an exponent is out of range (or NaN).
template <int N>
[[gnu::always_inline]] inline typename Lanes<N>::F gainsCore(typename Lanes<N>::F db) {
    using V = typename Lanes<N>::F;
    using VI = typename Lanes<N>::I;
    constexpr double log2_10 = 0x1.a934f0979a371p+1;
    constexpr double log10_2hi = 0x1.34413509f6p-2, log10_2lo = 0x1.9fef311f12b36p-42;
    constexpr double ln10hi = 0x1.26bb1bbb55516p+1, ln10lo = -0x1.f48ad494ea3e9p-53;
    constexpr double c[] = {0x1.53524c73cea69p+1, 0x1.0470591de2ca4p+1, 0x1.2bd7609fd98c4p+0,
                            0x1.1429ffd1d4d76p-1, 0x1.a7ed70847c8b6p-3, 0x1.16e4dfc333a87p-4,
                            0x1.4116b05fdaa5dp-6, 0x1.4897c45d93d42p-8, 0x1.2ea52b2d182afp-10,
                            0x1.facfd5d909d64p-13, 0x1.84fe12df80be4p-15, 0x1.1398ad2c41708p-17};  // ln10^k / k!, k = 2 ... 13
    const V y = db * 0.05;
    const V big = y * log2_10 + kRoundMagic;
    const V kd = big - kRoundMagic;
    const VI ki = __builtin_bit_cast(VI, big) - __builtin_bit_cast(long long, kRoundMagic);
    const V r = (y - kd * log10_2hi) - kd * log10_2lo;
    const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const V q = ((c[0] + r * c[1]) + r2 * (c[2] + r * c[3])) + r4 * ((c[4] + r * c[5]) + r2 * (c[6] + r * c[7])) +
                 r8 * ((c[8] + r * c[9]) + r2 * (c[10] + r * c[11]));
    const V p = 1.0 + (r * ln10hi + r * (ln10lo + r * q));
    const V scale = __builtin_bit_cast(V, (ki + 1023) << 52);
    return p * scale;
}

[[gnu::always_inline]] inline bool gains4(const double* in, double* out) {
    F64x4 db;
    simd::load(db, in);
    const F64x4 y = db * 0.05;
    if (!simd::allLanes(y >= -300.0 && y <= 300.0)) return false;
    simd::store(out, gainsCore<4>(db));
    return true;
}

// Runs a four-value kernel over n values; a tail of fewer than four is padded with `pad`. Groups
// holding a value outside the kernel's range take the library function instead.
template <class Kernel, class Fallback>
[[gnu::always_inline]] inline void runGroups(const double* x, double* out, std::size_t n, double pad, Kernel kernel,
                                             Fallback fallback) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if (!kernel(x + i, out + i))
            for (std::size_t j = i; j < i + 4; ++j) out[j] = fallback(x[j]);
    }
    if (i < n) {
        double a[4] = {pad, pad, pad, pad};
        for (std::size_t j = i; j < n; ++j) a[j - i] = x[j];
        if (!kernel(a, a))
            for (double& v : a) v = fallback(v);
        for (std::size_t j = i; j < n; ++j) out[j] = a[j - i];
    }
}

inline double decibelsLibrary(double v) { return 20.0 * math::log10(v); }
inline double gainsLibrary(double v) { return math::pow(10.0, v * 0.05); }

void decibelsBase(const double* x, double* out, std::size_t n) {
    runGroups(x, out, n, 1.0, decibels4, decibelsLibrary);
}
void gainsBase(const double* x, double* out, std::size_t n) {
    runGroups(x, out, n, 0.0, gains4, gainsLibrary);
}
[[OSTREL_SIMD_AVX2]] void decibelsAvx2(const double* x, double* out, std::size_t n) {
    runGroups(x, out, n, 1.0, decibels4, decibelsLibrary);
}
[[OSTREL_SIMD_AVX2]] void gainsAvx2(const double* x, double* out, std::size_t n) {
    runGroups(x, out, n, 0.0, gains4, gainsLibrary);
}

// One-pole coefficient for a time constant in seconds; times below 0.5 ms (and NaN) count as 0.5 ms.
double onePole(float seconds, double rate) {
    const double t = std::isnan(seconds) ? 0.0005 : std::max(static_cast<double>(seconds), 0.0005);
    return math::exp(-1.0 / (t * rate));
}

double safeRate(double rate) { return floorSampleRate(rate); }

}  // namespace

void decibelsBlock(const double* x, double* out, std::size_t n) {
    if (simd::wideVectors()) return decibelsAvx2(x, out, n);
    decibelsBase(x, out, n);
}

void gainsFromDecibelsBlock(const double* db, double* out, std::size_t n) {
    if (simd::wideVectors()) return gainsAvx2(db, out, n);
    gainsBase(db, out, n);
}

void Compressor::prepare(double rate) {
    sampleRate = safeRate(rate);
    apply(settings);
    clear();
}

void Compressor::apply(const CompressorSettings& s) {
    settings = s;
    attackCoeff = onePole(s.attackSec, sampleRate);
    releaseCoeff = onePole(s.releaseSec, sampleRate);
    const double theta = clampFinite(static_cast<double>(s.parallelMixPct) * 0.01, 0.0, 1.0) * (std::numbers::pi / 2.0);
    math::sincos(theta, wetWeight, dryWeight);
    makeupGain = dbToGainF(s.makeupGainDb);
}

void Limiter::prepare(double rate) {
    sampleRate = safeRate(rate);
    buildShaper(softClip, 8, 0.94, 3);
    pairSoftClip();
    apply(settings);
    clear();
}

void Limiter::apply(const OutputSettings& s) {
    settings = s;
    driveGain = dbToGainF(s.limiterDriveDb);
    ceiling = dbToGainF(s.limiterCeilingDb);
    const double attack = s.punchProtect ? 0.004 : 0.0015;
    const double release = s.punchProtect ? 0.08 : 0.055;
    attackCoeff = math::exp(-1.0 / (sampleRate * attack));
    releaseCoeff = math::exp(-1.0 / (sampleRate * release));
}

void SmartGain::prepare(double rate) {
    sampleRate = safeRate(rate);
    clear();
}

void SmartGain::update(float inputPeak, float outputPeak, float limiterGrDb, std::uint64_t frames) {
    // std::max keeps a NaN peak as NaN so that the targets fall back to their bounds below.
    const double inDb = 20.0 * math::log10(std::max(static_cast<double>(inputPeak), 1e-6));
    const double outDb = 20.0 * math::log10(std::max(static_cast<double>(outputPeak), 1e-6));
    const double headroomTarget = inDb <= -9.2 ? 0.0 : clampFinite(-8.3 - inDb, -11.0, 0.0);
    const double makeupTarget = clampFinite(-0.8 * headroomTarget -
                                                0.765 * std::max(static_cast<double>(limiterGrDb) - 1.5, 0.0) -
                                                1.026 * std::max(outDb + 1.1, 0.0),
                                            0.0, 6.4);
    const double k = math::exp(-(1.0 / 0.18) * static_cast<double>(frames) / sampleRate);  // 180 ms
    headroomDb += (headroomTarget - headroomDb) * (1.0 - k);
    makeupDb += (makeupTarget - makeupDb) * (1.0 - k);
    headroomGain = math::pow(10.0, headroomDb * 0.05);
    makeupGain = math::pow(10.0, makeupDb * 0.05);
}

namespace {

using simd::F64x2;

// The compressor over at most 256 pairs, software-pipelined by groups of G pairs (4, or 8 in the
// AVX-512 copy): while the envelope recurrence runs through group g (its one loop-carried chain: a
// subtraction, a product and a sum per pair), the detector levels and their logarithm are formed
// for group g + 1 and the gain curve, the power and the mix finish group g - 1, so the processor
// executes that independent work in the recurrence's shadow. The logarithm's and the power's range
// checks are made per four values from the chunk's start, as in a pass of its own, so a four
// holding a value outside a kernel's range takes the library function for the same four values,
// and each value sees the same operations in the same order. Compiled for the baseline, AVX2 and
// AVX-512VL with the same operations, so all give the same numbers.
template <int G>
struct CompressorPipeline {
    using V = typename Lanes<G>::F;
    using VI = typename Lanes<G>::I;

    const Compressor& c;
    const double* l;
    const double* r;
    double* level;  // per pair: the detector level in dB, then the envelope (G entries past the end)
    bool curve;
    double ratio, threshold, W, slope, halfW, twoW, makeup, wet, dry;
    F64x2 att, rel;

    CompressorPipeline(const Compressor& comp, const double* left, const double* right, double* work)
        : c(comp), l(left), r(right), level(work), curve(comp.settings.ratio > 1.001f) {
        ratio = c.settings.ratio;
        threshold = c.settings.thresholdDb;
        W = std::max(static_cast<double>(c.settings.kneeDb), 0.001);
        slope = 1.0 / ratio - 1.0;
        halfW = W / 2.0;
        twoW = 2.0 * W;
        makeup = c.makeupGain;
        wet = c.wetWeight;
        dry = c.dryWeight;
        att = F64x2{} + c.attackCoeff;
        rel = F64x2{} + c.releaseCoeff;
    }

    // Whether every lane of the four from lane 4h is set.
    [[gnu::always_inline]] static bool allOfFour(const VI& m, int h) {
        if constexpr (G == 4) {
            (void)h;
            return simd::allLanes(m);
        } else {
            const I64x4 lo = __builtin_shufflevector(m, m, 0, 1, 2, 3), hi = __builtin_shufflevector(m, m, 4, 5, 6, 7);
            return simd::allLanes(h == 0 ? lo : hi);
        }
    }

    // 20 log10(max(|L|, |R|, 1e-6)) of the m (1 to G) pairs from i into level[i ...]; a short last
    // group is padded with 1.
    [[gnu::always_inline]] void detect(std::size_t i, std::size_t m) const {
        V peak;
        if (m == G) {
            V x, y;
            simd::load(x, l + i);
            simd::load(y, r + i);
            constexpr long long kNoSign = 0x7fffffffffffffffLL;  // fabs
            const V ax = __builtin_bit_cast(V, __builtin_bit_cast(VI, x) & kNoSign);
            const V ay = __builtin_bit_cast(V, __builtin_bit_cast(VI, y) & kNoSign);
            peak = ax < ay ? ay : ax;                // std::max(|L|, |R|)
            peak = peak < 1e-6 ? V{} + 1e-6 : peak;  // std::max(peak, 1e-6)
        } else {
            double a[G];
            for (std::size_t j = 0; j < G; ++j)
                a[j] = j < m ? std::max(std::max(std::fabs(l[i + j]), std::fabs(r[i + j])), 1e-6) : 1.0;
            simd::load(peak, a);
        }
        const VI ok = peak >= simd::kMinNormalDouble && peak <= simd::kMaxDouble;
        simd::store(level + i, decibelsCore<G>(peak));  // lanes out of range take the library function below
        for (int h = 0; h < G / 4; ++h) {
            if (allOfFour(ok, h)) continue;
            for (int j = 4 * h; j < 4 * h + 4; ++j) level[i + static_cast<std::size_t>(j)] = decibelsLibrary(peak[j]);
        }
    }

    // The envelope through the m pairs from i. The coefficient is selected by a mask (the direction
    // changes too often for a branch to be predicted) while the subtraction runs; x + delta * c is
    // the chosen candidate of the two, the same number. The envelopes go back to level[i ...].
    [[gnu::always_inline]] void follow(std::size_t i, std::size_t m, F64x2& e) const {
        for (std::size_t j = i; j < i + m; ++j) {
            const F64x2 x = F64x2{} + level[j];
            const F64x2 delta = e - x;
            e = x + delta * (x > e ? att : rel);
            level[j] = e[0];
        }
    }

    // Gain curve (Compressor::gainComputerDb, with the region chosen by masks), the power and the
    // mix of the m pairs from i; returns the curve's gain in dB of the last of them.
    [[gnu::always_inline]] double finish(std::size_t i, std::size_t m, double* L, double* R) const {
        V e;
        simd::load(e, level + i);
        V g{};
        if (curve) {
            if (m < G)
                for (std::size_t j = m; j < G; ++j) e[static_cast<int>(j)] = -90.0;  // pad the last group
            const V diff = e - threshold;
            const V t = diff + halfW;
            const V knee = e + slope * (t * t) / twoW;
            const V above = threshold + diff / ratio;
            const V out = 2.0 * diff < -W ? e : (2.0 * diff > W ? above : knee);
            g = out - e;
        }
        const double lastDb = g[static_cast<int>(m - 1)];
        if (m < G)
            for (std::size_t j = m; j < G; ++j) g[static_cast<int>(j)] = 0.0;  // a short last group is padded with 0
        const V y = g * 0.05;
        const VI ok = y >= -300.0 && y <= 300.0;
        V gain = gainsCore<G>(g);  // lanes out of range take the library function below
        for (int h = 0; h < G / 4; ++h) {
            if (allOfFour(ok, h)) continue;
            for (int j = 4 * h; j < 4 * h + 4; ++j) gain[j] = gainsLibrary(g[j]);
        }
        if (m == G) {
            V x, z;
            simd::load(x, L + i);
            simd::load(z, R + i);
            x = x * gain * makeup * wet + x * dry;
            z = z * gain * makeup * wet + z * dry;
            simd::store(L + i, x);
            simd::store(R + i, z);
        } else {
            for (std::size_t j = 0; j < m; ++j) {
                const double gj = gain[static_cast<int>(j)];
                L[i + j] = L[i + j] * gj * makeup * wet + L[i + j] * dry;
                R[i + j] = R[i + j] * gj * makeup * wet + R[i + j] * dry;
            }
        }
        return lastDb;
    }
};

template <int G>
[[gnu::always_inline]] inline void compressorChunk(Compressor& c, double* l, double* r, std::size_t count,
                                                   double& envelope) {
    constexpr std::size_t kChunk = 256;
    double level[kChunk + G];
    const CompressorPipeline<G> p(c, l, r, level);
    const auto size = [count](std::size_t i) { return std::min<std::size_t>(G, count - i); };
    F64x2 e = F64x2{} + envelope;
    p.detect(0, size(0));
    double lastDb = 0.0;
    for (std::size_t i = 0; i < count; i += G) {
        if (i + G < count) p.detect(i + G, size(i + G));
        p.follow(i, size(i), e);
        if (i >= G) p.finish(i - G, G, l, r);
        if (i + G >= count) lastDb = p.finish(i, size(i), l, r);
    }
    envelope = e[0];
    c.gainReduction = lastDb < 0.0 ? static_cast<float>(-lastDb) : 0.0f;
}

template <int G>
[[gnu::always_inline]] inline void compressorBlock(Compressor& c, double* L, double* R, std::size_t n) {
    double env = c.envelope;
    for (std::size_t start = 0; start < n; start += 256)
        compressorChunk<G>(c, L + start, R + start, std::min<std::size_t>(256, n - start), env);
    c.envelope = env;
}

void compressorBase(Compressor& c, double* L, double* R, std::size_t n) { compressorBlock<4>(c, L, R, n); }
[[OSTREL_SIMD_AVX2]] void compressorAvx2(Compressor& c, double* L, double* R, std::size_t n) {
    compressorBlock<4>(c, L, R, n);
}
// With 32 registers the logarithm's and the power's constants stay in registers instead of being
// loaded again for every group, and groups of eight in 512-bit vectors halve the instructions of
// the logarithm, the curve, the power and the mix.
[[OSTREL_SIMD_AVX512]] void compressorAvx512(Compressor& c, double* L, double* R, std::size_t n) {
    compressorBlock<8>(c, L, R, n);
}

}  // namespace

void Compressor::processBlock(double* L, double* R, std::size_t n) {
    if (!settings.enabled) {
        gainReduction = 0.0f;
        return;
    }
    if (simd::widestVectors()) return compressorAvx512(*this, L, R, n);
    if (simd::wideVectors()) return compressorAvx2(*this, L, R, n);
    compressorBase(*this, L, R, n);
}

namespace {

// The curve readings of four pairs (x and y become them), their targets and which peaks are above
// the ceiling.
template <simd::Isa kIsa>
[[gnu::always_inline]] inline void limiterGroup(const ShaperPairs& pairs, const F64x4& zero, double drive,
                                                double ceiling, F64x4& x, F64x4& y, F64x4& target, I64x4& over) {
    x *= drive;
    y *= drive;
    shaper_lanes::shape4<kIsa>(pairs, pairs, pairs, pairs, zero, x);
    shaper_lanes::shape4<kIsa>(pairs, pairs, pairs, pairs, zero, y);
    const F64x4 al = x < 0.0 ? -x : x, ar = y < 0.0 ? -y : y;
    const F64x4 peak = al < ar ? ar : al;  // std::max(|l|, |r|)
    over = peak > ceiling;
    target = over ? ceiling / peak : F64x4{} + 1.0;
}

// The limiter over at most 256 pairs: curve readings and per-sample targets (independent of the
// gain state) four at a time, then the gain recurrence alone, then the gains and the clamp.
template <simd::Isa kIsa>
[[gnu::always_inline]] inline void limiterChunk(Limiter& lim, double* l, double* r, std::size_t count, double& state,
                                                double& applied) {
    constexpr std::size_t kChunk = 256;
    double target[kChunk + 4];
    double gain[kChunk + 4];
    const double ceiling = lim.ceiling, drive = lim.driveGain;
    const F64x4 zero = F64x4{} + lim.softClip.zeroOffset;
    const ShaperPairs& pairs = lim.softClipPairs;
    I64x4 overAny{};
    std::size_t group = 0;
    for (; group + 4 <= count; group += 4) {
        F64x4 x, y;
        simd::load(x, l + group);
        simd::load(y, r + group);
        F64x4 t;
        I64x4 over;
        limiterGroup<kIsa>(pairs, zero, drive, ceiling, x, y, t, over);
        simd::store(l + group, x);
        simd::store(r + group, y);
        simd::store(target + group, t);
        overAny |= over;
    }
    if (group < count) {
        // The last pairs in a group padded with zeros; only their own lanes are kept.
        const std::size_t k = count - group;
        double a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
        for (std::size_t j = 0; j < k; ++j) {
            a[j] = l[group + j];
            b[j] = r[group + j];
        }
        F64x4 x, y, t;
        simd::load(x, a);
        simd::load(y, b);
        I64x4 over;
        limiterGroup<kIsa>(pairs, zero, drive, ceiling, x, y, t, over);
        for (std::size_t j = 0; j < k; ++j) {
            l[group + j] = x[j];
            r[group + j] = y[j];
            overAny[j] |= over[j];
        }
        simd::store(target + group, t);
    }
    // At rest (gain state 1) and with no peak above the ceiling, every target is 1, the state
    // stays exactly 1 and the applied gain is 1: the curve output is the result.
    const bool overCeiling = simd::anyLane(overAny);
    if (state == 1.0 && !overCeiling) {
        applied = 1.0;
        return;
    }
    // The gain recurrence; both candidates are formed and a mask selects one (the direction changes
    // too often for a branch to be predicted).
    {
        const F64x2 att = F64x2{} + lim.attackCoeff, rel = F64x2{} + lim.releaseCoeff;
        F64x2 s = F64x2{} + state;
        for (std::size_t i = 0; i < count; ++i) {
            const F64x2 t = F64x2{} + target[i];
            const F64x2 delta = s - t;
            const F64x2 falling = t + delta * att;
            const F64x2 rising = t + delta * rel;
            s = s > t ? falling : rising;
            gain[i] = s[0];
        }
        state = s[0];
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double g = std::min(gain[i], target[i]);
        gain[i] = g;
        l[i] = clampFinite(g * l[i], -ceiling, ceiling);
        r[i] = clampFinite(g * r[i], -ceiling, ceiling);
    }
    applied = gain[count - 1];
}

template <simd::Isa kIsa>
[[gnu::always_inline]] inline void limiterBlock(Limiter& lim, double* L, double* R, std::size_t n) {
    double state = lim.gainState;
    double applied = 1.0;
    for (std::size_t start = 0; start < n; start += 256)
        limiterChunk<kIsa>(lim, L + start, R + start, std::min<std::size_t>(256, n - start), state, applied);
    lim.gainState = state;
    if (n > 0) lim.gainReduction = Limiter::reductionDb(applied);
}

void limiterBase(Limiter& lim, double* L, double* R, std::size_t n) {
    limiterBlock<simd::Isa::Baseline>(lim, L, R, n);
}
[[OSTREL_SIMD_AVX2]] void limiterAvx2(Limiter& lim, double* L, double* R, std::size_t n) {
    limiterBlock<simd::Isa::Avx2>(lim, L, R, n);
}
// No AVX-512 copy: compiled for AVX-512VL this kernel ran as fast at rest and 10 % slower while
// limiting than its AVX2 copy.

}  // namespace

void Limiter::processBlock(double* L, double* R, std::size_t n) {
    if (!settings.limiterEnabled) {
        gainReduction = 0.0f;
        return;
    }
    if (simd::wideVectors()) return limiterAvx2(*this, L, R, n);
    limiterBase(*this, L, R, n);
}

}  // namespace ostrel
