#include "engine/dynamics.h"

#include "engine/filter_lanes.h"

#include <numbers>

namespace ostrel {

namespace {

// Four doubles and their bit patterns. The kernels below are written once and compiled twice, for
// the baseline instruction set and for AVX2; neither allows fused multiply-add, so both round every
// operation the same way and give the same numbers.
using V4 = double __attribute__((vector_size(32)));
using I4 = long long __attribute__((vector_size(32)));

constexpr double kRoundMagic = 0x1.8p52;  // adding it rounds |t| < 2^51 to an integer in the low bits

// 20 * log10 of four positive normal values. log10(x) = k log10(2) + log10(1 + f) with 1 + f in
// [sqrt(2)/2, sqrt(2)), log(1 + f) from the classic rational series in s = f / (2 + f), and the sum
// carried in two parts so that the result is within about one ulp.
[[gnu::always_inline]] inline void decibels4(const double* in, double* out) {
    constexpr double ivln10hi = 0x1.bcb7b152p-2, ivln10lo = 0x1.b9438ca9aadd5p-36;
    constexpr double log10_2hi = 0x1.34413509f6p-2, log10_2lo = 0x1.9fef311f12b36p-42;
    constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                     Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                     Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                     Lg7 = 1.479819860511658591e-01;
    V4 x;
    __builtin_memcpy(&x, in, sizeof x);
    I4 ix = __builtin_bit_cast(I4, x);
    ix += I4{} + ((0x3ff00000LL - 0x3fe6a09eLL) << 32);
    const I4 k = (ix >> 52) - 0x3ff;
    ix = (ix & 0x000fffffffffffffLL) + (0x3fe6a09eLL << 32);
    const V4 f = __builtin_bit_cast(V4, ix) - 1.0;
    const V4 hfsq = 0.5 * f * f;
    const V4 s = f / (2.0 + f);
    const V4 z = s * s;
    const V4 w = z * z;
    const V4 t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const V4 t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    const V4 R = t2 + t1;
    V4 hi = f - hfsq;
    hi = __builtin_bit_cast(V4, __builtin_bit_cast(I4, hi) & static_cast<long long>(~0ULL << 32));
    const V4 lo = f - hi - hfsq + s * (hfsq + R);
    const V4 dk = __builtin_bit_cast(V4, k + __builtin_bit_cast(long long, kRoundMagic)) - kRoundMagic;
    V4 valHi = hi * ivln10hi;
    const V4 y = dk * log10_2hi;
    V4 valLo = dk * log10_2lo + (lo + hi) * ivln10lo + lo * ivln10hi;
    const V4 sum = y + valHi;
    valLo += (y - sum) + valHi;
    valHi = sum;
    const V4 result = 20.0 * (valLo + valHi);
    __builtin_memcpy(out, &result, sizeof result);
}

// 10^(db * 0.05) for four values with |db * 0.05| <= 300: 10^y = 2^k 10^r with |r| <= log10(2)/2,
// r formed exactly from a split log10(2), 10^r from its series in r ln 10 (the first term with a
// split ln 10), and 2^k put into the exponent.
[[gnu::always_inline]] inline void gains4(const double* in, double* out) {
    constexpr double log2_10 = 0x1.a934f0979a371p+1;
    constexpr double log10_2hi = 0x1.34413509f6p-2, log10_2lo = 0x1.9fef311f12b36p-42;
    constexpr double ln10hi = 0x1.26bb1bbb55516p+1, ln10lo = -0x1.f48ad494ea3e9p-53;
    constexpr double c[] = {0x1.53524c73cea69p+1, 0x1.0470591de2ca4p+1, 0x1.2bd7609fd98c4p+0,
                            0x1.1429ffd1d4d76p-1, 0x1.a7ed70847c8b6p-3, 0x1.16e4dfc333a87p-4,
                            0x1.4116b05fdaa5dp-6, 0x1.4897c45d93d42p-8, 0x1.2ea52b2d182afp-10,
                            0x1.facfd5d909d64p-13, 0x1.84fe12df80be4p-15, 0x1.1398ad2c41708p-17};  // ln10^k / k!, k = 2 ... 13
    V4 db;
    __builtin_memcpy(&db, in, sizeof db);
    const V4 y = db * 0.05;
    const V4 big = y * log2_10 + kRoundMagic;
    const V4 kd = big - kRoundMagic;
    const I4 ki = __builtin_bit_cast(I4, big) - __builtin_bit_cast(long long, kRoundMagic);
    const V4 r = (y - kd * log10_2hi) - kd * log10_2lo;
    V4 q = V4{} + c[11];
    for (int j = 10; j >= 0; --j) q = c[j] + r * q;
    const V4 p = 1.0 + (r * ln10hi + r * (ln10lo + r * q));
    const V4 scale = __builtin_bit_cast(V4, (ki + 1023) << 52);
    const V4 result = p * scale;
    __builtin_memcpy(out, &result, sizeof result);
}

// Runs a four-value kernel over n values; a tail of fewer than four is padded with `pad`. Groups
// holding a value outside the kernel's range (NaN included) take the library function instead.
template <class Kernel, class InRange, class Fallback>
[[gnu::always_inline]] inline void runGroups(const double* x, double* out, std::size_t n, double pad, Kernel kernel,
                                             InRange inRange, Fallback fallback) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const bool ok = inRange(x[i]) & inRange(x[i + 1]) & inRange(x[i + 2]) & inRange(x[i + 3]);
        if (ok) {
            kernel(x + i, out + i);
        } else {
            for (std::size_t j = i; j < i + 4; ++j) out[j] = fallback(x[j]);
        }
    }
    if (i < n) {
        double a[4] = {pad, pad, pad, pad}, b[4];
        for (std::size_t j = i; j < n; ++j) a[j - i] = x[j];
        bool ok = true;
        for (double v : a) ok &= inRange(v);
        if (ok) {
            kernel(a, b);
        } else {
            for (std::size_t j = 0; j < 4; ++j) b[j] = fallback(a[j]);
        }
        for (std::size_t j = i; j < n; ++j) out[j] = b[j - i];
    }
}

[[gnu::always_inline]] inline bool decibelsInRange(double v) {
    return v >= 0x1p-1022 && v <= 0x1.fffffffffffffp+1023;
}
[[gnu::always_inline]] inline bool gainsInRange(double v) {
    const double y = v * 0.05;
    return y >= -300.0 && y <= 300.0;
}
inline double decibelsLibrary(double v) { return 20.0 * std::log10(v); }
inline double gainsLibrary(double v) { return std::pow(10.0, v * 0.05); }

void decibelsBase(const double* x, double* out, std::size_t n) {
    runGroups(x, out, n, 1.0, decibels4, decibelsInRange, decibelsLibrary);
}
void gainsBase(const double* x, double* out, std::size_t n) {
    runGroups(x, out, n, 0.0, gains4, gainsInRange, gainsLibrary);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] void decibelsAvx2(const double* x, double* out, std::size_t n) {
    runGroups(x, out, n, 1.0, decibels4, decibelsInRange, decibelsLibrary);
}
[[gnu::target("avx2")]] void gainsAvx2(const double* x, double* out, std::size_t n) {
    runGroups(x, out, n, 0.0, gains4, gainsInRange, gainsLibrary);
}
const bool kHasAvx2 = lanes::cpuHasAvx2();
#endif

// One-pole coefficient for a time constant in seconds; times below 0.5 ms (and NaN) count as 0.5 ms.
double onePole(float seconds, double rate) {
    const double t = std::isnan(seconds) ? 0.0005 : std::max(static_cast<double>(seconds), 0.0005);
    return std::exp(-1.0 / (t * rate));
}

double safeRate(double rate) { return std::fmax(rate, 8000.0); }

}  // namespace

void decibelsBlock(const double* x, double* out, std::size_t n) {
#if defined(__x86_64__)
    if (kHasAvx2) return decibelsAvx2(x, out, n);
#endif
    decibelsBase(x, out, n);
}

void gainsFromDecibelsBlock(const double* db, double* out, std::size_t n) {
#if defined(__x86_64__)
    if (kHasAvx2) return gainsAvx2(db, out, n);
#endif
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
    wetWeight = std::sin(theta);
    dryWeight = std::cos(theta);
    makeupGain = dbToGainF(s.makeupGainDb);
}

void Limiter::prepare(double rate) {
    sampleRate = safeRate(rate);
    buildShaper(softClip, 8, 0.94, 3);
    apply(settings);
    clear();
}

void Limiter::apply(const OutputSettings& s) {
    settings = s;
    driveGain = dbToGainF(s.limiterDriveDb);
    ceiling = dbToGainF(s.limiterCeilingDb);
    const double attack = s.punchProtect ? 0.004 : 0.0015;
    const double release = s.punchProtect ? 0.08 : 0.055;
    attackCoeff = std::exp(-1.0 / (sampleRate * attack));
    releaseCoeff = std::exp(-1.0 / (sampleRate * release));
}

void SmartGain::prepare(double rate) {
    sampleRate = safeRate(rate);
    clear();
}

void SmartGain::update(float inputPeak, float outputPeak, float limiterGrDb, std::uint64_t frames) {
    // std::max keeps a NaN peak as NaN so that the targets fall back to their bounds below.
    const double inDb = 20.0 * std::log10(std::max(static_cast<double>(inputPeak), 1e-6));
    const double outDb = 20.0 * std::log10(std::max(static_cast<double>(outputPeak), 1e-6));
    const double headroomTarget = inDb <= -9.2 ? 0.0 : clampFinite(-8.3 - inDb, -11.0, 0.0);
    const double makeupTarget = clampFinite(-0.8 * headroomTarget -
                                                0.765 * std::max(static_cast<double>(limiterGrDb) - 1.5, 0.0) -
                                                1.026 * std::max(outDb + 1.1, 0.0),
                                            0.0, 6.4);
    const double k = std::exp(-5.555555555555555 * static_cast<double>(frames) / sampleRate);
    headroomDb += (headroomTarget - headroomDb) * (1.0 - k);
    makeupDb += (makeupTarget - makeupDb) * (1.0 - k);
    headroomGain = std::pow(10.0, headroomDb * 0.05);
    makeupGain = std::pow(10.0, makeupDb * 0.05);
}

void Compressor::processBlock(double* L, double* R, std::size_t n) {
    if (!settings.enabled) {
        gainReduction = 0.0f;
        return;
    }
    constexpr std::size_t kChunk = 256;
    double level[kChunk];
    double gainDb[kChunk];
    double env = envelope;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t count = std::min(kChunk, n - start);
        double* l = L + start;
        double* r = R + start;
        // Detector levels and gains do not depend on each other across samples; only the envelope
        // is a recurrence. Separate passes keep the logarithms and powers out of its chain and let
        // them run four at a time.
        for (std::size_t i = 0; i < count; ++i) level[i] = std::max(std::max(std::fabs(l[i]), std::fabs(r[i])), 1e-6);
        decibelsBlock(level, level, count);
        for (std::size_t i = 0; i < count; ++i) {
            // Both candidates are formed while the comparison resolves, shortening the recurrence.
            const double delta = env - level[i];
            const double rising = level[i] + delta * attackCoeff;
            const double falling = level[i] + delta * releaseCoeff;
            env = level[i] > env ? rising : falling;
            gainDb[i] = env;
        }
        for (std::size_t i = 0; i < count; ++i) gainDb[i] = gainComputerDb(gainDb[i]);
        const double last = gainDb[count - 1];
        gainReduction = last < 0.0 ? static_cast<float>(-last) : 0.0f;
        double* gain = gainDb;
        gainsFromDecibelsBlock(gainDb, gain, count);
        for (std::size_t i = 0; i < count; ++i) {
            const double g = gain[i];
            l[i] = l[i] * g * makeupGain * wetWeight + l[i] * dryWeight;
            r[i] = r[i] * g * makeupGain * wetWeight + r[i] * dryWeight;
        }
    }
    envelope = env;
}

void Limiter::processBlock(double* L, double* R, std::size_t n) {
    if (!settings.limiterEnabled) {
        gainReduction = 0.0f;
        return;
    }
    constexpr std::size_t kChunk = 256;
    double target[kChunk];
    double state = gainState;
    double applied = 1.0;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t count = std::min(kChunk, n - start);
        double* l = L + start;
        double* r = R + start;
        // The curve lookups and the per-sample targets are independent of the gain state.
        bool overCeiling = false;
        for (std::size_t i = 0; i < count; ++i) {
            l[i] = shape(softClip, l[i] * driveGain);
            r[i] = shape(softClip, r[i] * driveGain);
            const double peak = std::max(std::fabs(l[i]), std::fabs(r[i]));
            const bool over = peak > ceiling;
            overCeiling |= over;
            target[i] = over ? ceiling / peak : 1.0;
        }
        // At rest (gain state 1) and with no peak above the ceiling, every target is 1, the state
        // stays exactly 1 and the applied gain is 1: the curve output is the result.
        if (state == 1.0 && !overCeiling) {
            applied = 1.0;
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const double delta = state - target[i];
            const double falling = target[i] + delta * attackCoeff;
            const double rising = target[i] + delta * releaseCoeff;
            state = state > target[i] ? falling : rising;
            applied = std::min(state, target[i]);
            l[i] = clampFinite(applied * l[i], -ceiling, ceiling);
            r[i] = clampFinite(applied * r[i], -ceiling, ceiling);
        }
    }
    gainState = state;
    if (n > 0) gainReduction = reductionDb(applied);
}

}  // namespace ostrel
