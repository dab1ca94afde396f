#include "engine/stereo_image.h"
#include "engine/math.h"
#include "engine/sample_rate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace ostrel {

namespace {

// The band envelopes' time constants as rates: 12 ms attack, 120 ms release.
constexpr double kAttackRate = 1.0 / 0.012;
constexpr double kReleaseRate = 1.0 / 0.12;

// -8 dB and -14 dB converted in single precision.
constexpr double kLowThreshold = 0.3981071710586548;
constexpr double kLowMidThreshold = 0.19952623546123505;

// The share of a band's width above 100 %, plus the overall width's share, capped.
double bandAmount(float percent, double k1, double k2, double e, double cap) {
    return clampFinite(clampFinite((static_cast<double>(percent) - 100.0) * 0.01, 0.0, 1.0) * k1 + e * k2, 0.0, cap);
}

}  // namespace

StereoImageStage::StereoImageStage() {
    attackCoeff_ = math::exp(-kAttackRate / sampleRate_);
    releaseCoeff_ = math::exp(-kReleaseRate / sampleRate_);
    packLanes();
}

void StereoImageStage::prepare(double sampleRate) {
    sampleRate_ = floorSampleRate(sampleRate);
    attackCoeff_ = math::exp(-kAttackRate / sampleRate_);   // 12 ms
    releaseCoeff_ = math::exp(-kReleaseRate / sampleRate_);  // 120 ms
    apply(settings_);
    clear();
}

void StereoImageStage::apply(const WidthSettings& settings) {
    settings_ = settings;
    const double e = clampFinite((static_cast<double>(settings.widthPct) - 100.0) * 0.01, 0.0, 1.0);
    const double mix = clampFinite(static_cast<double>(settings.mixPct) * 0.01, 0.0, 1.0);
    const double tone = settings.sideToneDb > 0.0f ? static_cast<double>(settings.sideToneDb) : 0.0;
    const double fs = sampleRate_;

    double highPassHz = 115.0;
    if (settings.monoBass) highPassHz = settings.monoBassFreq > 165.0f ? static_cast<double>(settings.monoBassFreq) : 165.0;
    designBiquad(sourceHighPass_, BiquadType::HighPass, fs, highPassHz, 0.707, 0.0);
    designBiquad(allPass1_, BiquadType::AllPass, fs, 760.0 + 8.0 * tone, 0.58, 0.0);
    designBiquad(allPass2_, BiquadType::AllPass, fs, 5000.0 + 42.0 * tone, 0.7, 0.0);

    WidthBand& low = bands_[kWidthBandLow];
    low.useFilter1 = false;
    low.useFilter2 = true;
    designBiquad(low.filter2, BiquadType::LowPass, fs, 155.0, 0.707, 0.0);
    low.amount = mix * (settings.monoBass ? 0.0 : bandAmount(settings.lowWidthPct, 0.018, 0.006, e, 0.018));
    low.threshold = kLowThreshold;
    low.ratio = 1.6;

    WidthBand& lowMid = bands_[kWidthBandLowMid];
    lowMid.useFilter1 = true;
    lowMid.useFilter2 = true;
    designBiquad(lowMid.filter1, BiquadType::HighPass, fs, 165.0, 0.707, 0.0);
    designBiquad(lowMid.filter2, BiquadType::LowPass, fs, 720.0, 0.707, 0.0);
    lowMid.amount = mix * bandAmount(settings.lowMidWidthPct, 0.044, 0.014, e, 0.046);
    lowMid.threshold = kLowMidThreshold;
    lowMid.ratio = 1.6;

    WidthBand& mid = bands_[kWidthBandMid];
    mid.useFilter1 = true;
    mid.useFilter2 = true;
    designBiquad(mid.filter1, BiquadType::HighPass, fs, 720.0, 0.707, 0.0);
    designBiquad(mid.filter2, BiquadType::LowPass, fs, 4300.0 + 30.0 * tone, 0.707, 0.0);
    mid.amount = mix * bandAmount(settings.midWidthPct, 0.122, 0.044, e, 0.134);
    mid.threshold = dbToGainF(static_cast<float>(-18.0 - 46.0 * mid.amount));
    mid.ratio = 4.5 * mid.amount + 1.35;

    WidthBand& high = bands_[kWidthBandHigh];
    high.useFilter1 = true;
    high.useFilter2 = false;
    designBiquad(high.filter1, BiquadType::HighPass, fs, 6750.0 + 72.0 * tone, 0.707, 0.0);
    high.amount = mix * bandAmount(settings.highWidthPct, 0.248, 0.104, e, 0.292);
    high.threshold = dbToGainF(static_cast<float>(-20.0 - 50.0 * high.amount));
    high.ratio = 5.4 * high.amount + 1.55;

    designBiquad(toneShelf_, BiquadType::HighShelf, fs, 11200.0 + 210.0 * tone, 0.62,
                 clampFinite(static_cast<double>(settings.sideToneDb) * 0.27, -1.8, 5.2));

    packLanes();
}

void StereoImageStage::packLanes() {
    lanes::setLane(sourceLanes_, 0, &sourceHighPass_);
    lanes::setLane(sourceLanes_, 1, &allPass1_);
    lanes::setLane(sourceLanes_, 2, &allPass2_);
    lanes::setLane(sourceLanes_, 3, nullptr);
    for (int lane = 0; lane < 4; ++lane) {
        const WidthBand& b = bands_[static_cast<std::size_t>(lane)];
        lanes::setLane(filter1_, lane, b.useFilter1 ? &b.filter1 : nullptr);
        lanes::setLane(filter2_, lane, b.useFilter2 ? &b.filter2 : nullptr);
        threshold_[lane] = b.threshold;
        amount_[lane] = b.amount;
        gainExponent_[lane] = 1.0 / b.ratio - 1.0;
        hasAmount_[lane] = b.amount != 0.0 ? -1 : 0;
    }
}

void StereoImageStage::clear() {
    sourceState_ = {};
    lanes::clearState(filter1_);
    lanes::clearState(filter2_);
    envelope_ = simd::F64x4{};
}

namespace {

using simd::F64x4;
using simd::Mask64x4;
using simd::U64x4;


using simd::kLn2Hi;
using simd::kLn2Lo;
using simd::kRoundMagic;
using simd::kTwo52;

using I64x2 = long long __attribute__((vector_size(16)));
using U64x2 = unsigned long long __attribute__((vector_size(16)));

// Comparisons and selects on four lanes. Compiled for the baseline instruction set, a 256-bit
// comparison or select would be evaluated one element at a time; as two 128-bit halves it stays in
// vector registers. The result bits are the same either way.
template <bool Wide>
[[gnu::always_inline]] inline Mask64x4 less(const F64x4& a, const F64x4& b) {
    if constexpr (Wide) {
        return a < b;
    } else {
        const simd::F64x2 aLo = __builtin_shufflevector(a, a, 0, 1), aHi = __builtin_shufflevector(a, a, 2, 3);
        const simd::F64x2 bLo = __builtin_shufflevector(b, b, 0, 1), bHi = __builtin_shufflevector(b, b, 2, 3);
        const I64x2 lo = aLo < bLo, hi = aHi < bHi;
        return __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
    }
}

template <bool Wide>
[[gnu::always_inline]] inline F64x4 choose(const Mask64x4& mask, const F64x4& ifTrue, const F64x4& ifFalse) {
    if constexpr (Wide) {
        return mask ? ifTrue : ifFalse;
    } else {
        const U64x4 m = __builtin_bit_cast(U64x4, mask);
        return __builtin_bit_cast(F64x4, (__builtin_bit_cast(U64x4, ifTrue) & m) | (__builtin_bit_cast(U64x4, ifFalse) & ~m));
    }
}

}  // namespace

// The block kernel, in passes that each run several independent recurrences side by side or
// independent evaluations one after another:
//
// 1. Per sample, the source filters and then the band filters and envelopes (four bands side by
//    side). With wide vectors the source filters are staggered in one vector (lane 0 runs the
//    high-pass on sample j, lane 1 the first all-pass on sample j - 1, lane 2 the second on sample
//    j - 2) and the bands follow a few samples behind in the same loop; each lane does exactly the
//    arithmetic of its own section.
//    Pass 1 runs in segments; at each segment's end the high band's gains over it are formed, and
//    the tone shelf (the one recurrence after the bands) takes that segment's high band output
//    while the next segment's steps run (HighBand).
// 2. Per group of four samples of one band (the gain never feeds back into the envelope, so the
//    power has no recurrence): the gains of the other bands that compress somewhere in the block.
// 3. Per group of four samples, transposed so that a vector holds four samples of one band: the
//    band outputs and the side signal, with the shelved high band, added to four output pairs.
//
// Wide is true for the AVX2 copy; the baseline copy keeps values within 128-bit halves wherever
// the compiler would otherwise move them through memory. Both give the same bits.
struct StereoImageKernel {
    // r^p for r > 1 and -1 < p < 0 as exp(p ln r), within about 3e-15 relative of pow(r, p + 1) / r
    // (not bit for bit: the stage output differs from a pow-based evaluation by a few double ulps, far
    // below the output's float rounding). Other lanes give some value that is not used.
    //
    // The evaluation is one long dependency chain, so it runs in four steps, each over a whole list
    // of vectors before the next begins: then every step finds its inputs ready and many evaluations
    // overlap. An entry of the list carries its intermediate values from step to step: r, then the
    // exponent e and s of ln r, then the reduced argument f and k of exp.
    // Step 1: r = m 2^e with sqrt(1/2) <= m < sqrt(2), and s = (m - 1) / (m + 1).
    template <bool Wide>
    [[gnu::always_inline]] static inline void powerStep1(StereoImageStage::PowerInFlight& v) {
        const U64x4 bits = __builtin_bit_cast(U64x4, v.a);
        F64x4 m = __builtin_bit_cast(F64x4, (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
        F64x4 e = __builtin_bit_cast(F64x4, (bits >> 52) | 0x4330000000000000ull);
        e = e - kTwo52 - 1023.0;
        const Mask64x4 high = less<Wide>(F64x4{} + std::numbers::sqrt2, m);
        m = choose<Wide>(high, m * 0.5, m);
        v.a = choose<Wide>(high, e + 1.0, e);
        v.b = (m - 1.0) / (m + 1.0);
    }

    // Step 2: ln r = e ln 2 + ln m, ln m = 2 atanh(s) = 2 (s + s^3/3 + ... + s^17/17), |s| <= 0.1716,
    // the polynomial in s^2 evaluated in pairs (Estrin) to keep the chain short.
    [[gnu::always_inline]] static inline void powerStep2(StereoImageStage::PowerInFlight& v) {
        const F64x4 e = v.a, s = v.b;
        const F64x4 t = s * s, t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
        const F64x4 q0 = (t * (1.0 / 3.0) + 1.0) + (t * (1.0 / 7.0) + 1.0 / 5.0) * t2;
        const F64x4 q1 = (t * (1.0 / 11.0) + 1.0 / 9.0) + (t * (1.0 / 15.0) + 1.0 / 13.0) * t2;
        const F64x4 series = (q0 + q1 * t4) + t8 * (1.0 / 17.0);
        v.a = e * kLn2Hi + (e * kLn2Lo + 2.0 * s * series);
    }

    // Step 3: y = p ln r split as y = k ln 2 + f with k the nearest integer to y / ln 2 and
    // |f| <= ln 2 / 2.
    template <bool Wide>
    [[gnu::always_inline]] static inline void powerStep3(StereoImageStage::PowerInFlight& v, const F64x4& p) {
        F64x4 y = p * v.a;
        y = choose<Wide>(less<Wide>(y, F64x4{} - 700.0), F64x4{} - 700.0, y);
        const F64x4 k = (y * (1.0 / std::numbers::ln2) + kRoundMagic) - kRoundMagic;
        v.a = (y - k * kLn2Hi) - k * kLn2Lo;
        v.b = k;
    }

    // Step 4: exp(y) = 2^k e^f, e^f by its Taylor polynomial of degree 12, again in pairs.
    [[gnu::always_inline]] static inline void powerStep4(const StereoImageStage::PowerInFlight& v, F64x4& r) {
        const F64x4 f = v.a, k = v.b;
        const F64x4 f2 = f * f, f4 = f2 * f2, f8 = f4 * f4;
        const F64x4 e0 = (f + 1.0) + (f * (1.0 / 6.0) + 0.5) * f2;
        const F64x4 e1 = (f * (1.0 / 120.0) + 1.0 / 24.0) + (f * (1.0 / 5040.0) + 1.0 / 720.0) * f2;
        const F64x4 e2 = (f * (1.0 / 362880.0) + 1.0 / 40320.0) + (f * (1.0 / 39916800.0) + 1.0 / 3628800.0) * f2;
        const F64x4 expF = (e0 + e1 * f4) + (e2 + f4 * (1.0 / 479001600.0)) * f8;
        const U64x4 biased = __builtin_bit_cast(U64x4, k + (1023.0 + kTwo52));
        const F64x4 scale = __builtin_bit_cast(F64x4, (biased - 0x4330000000000000ull) << 52);
        r = expF * scale;
    }

    // One step of the staggered source filters; `y` holds the previous step's outputs and receives
    // this step's. Lanes outside `live` keep their state (the block's first and last two steps).
    template <bool Masked>
    [[gnu::always_inline]] static inline void sourceStep(lanes::Sections4& s, F64x4& y, double mid, const Mask64x4& live) {
        F64x4 x = __builtin_shufflevector(y, y, 0, 0, 1, 2);
        x[0] = mid;
        if constexpr (Masked) {
            F64x4 z1 = s.z1, z2 = s.z2;
            biquadStep(s, z1, z2, x);
            s.z1 = live ? z1 : s.z1;
            s.z2 = live ? z2 : s.z2;
        } else {
            biquadStep(s, s.z1, s.z2, x);
        }
        y = x;
    }

    // The band filters and envelopes for one sample of the decorrelated mid.
    template <bool Wide>
    [[gnu::always_inline]] static inline void bandStep(lanes::Sections4& f1, lanes::Sections4& f2, F64x4& env, double d,
                                                       const F64x4& attack, const F64x4& release, const F64x4& threshold,
                                                       Mask64x4& compressed, F64x4& signal, F64x4& envelope) {
        F64x4 x;
        if constexpr (Wide) {
            x = F64x4{d, d, d, d};
        } else {
            const simd::F64x2 half = {d, d};
            x = __builtin_shufflevector(half, half, 0, 1, 0, 1);
        }
        biquadStep(f1, f1.z1, f1.z2, x);
        biquadStep(f2, f2.z1, f2.z2, x);
        const F64x4 level = choose<Wide>(less<Wide>(x, F64x4{}), -x, x);
        const F64x4 coeff = choose<Wide>(less<Wide>(env, level), attack, release);
        env = level + (env - level) * coeff;
        compressed |= less<Wide>(threshold, env) & less<Wide>(F64x4{} + 1e-7, env);
        signal = x;
        envelope = env;
    }

    // Rows to columns: out[b] = {in[0][b], in[1][b], in[2][b], in[3][b]}; for the baseline
    // instruction set from 128-bit halves, so that no value travels through memory.
    template <bool Wide>
    [[gnu::always_inline]] static inline void transpose(const F64x4* in, F64x4* out) {
        if constexpr (Wide) {
            const F64x4 a = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
            const F64x4 b = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
            const F64x4 c = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
            const F64x4 d = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
            out[0] = __builtin_shufflevector(a, c, 0, 1, 4, 5);
            out[1] = __builtin_shufflevector(b, d, 0, 1, 4, 5);
            out[2] = __builtin_shufflevector(a, c, 2, 3, 6, 7);
            out[3] = __builtin_shufflevector(b, d, 2, 3, 6, 7);
        } else {
            simd::F64x2 lo[4], hi[4];
            for (int r = 0; r < 4; ++r) {
                simd::load(lo[r], reinterpret_cast<const double*>(&in[r]));
                simd::load(hi[r], reinterpret_cast<const double*>(&in[r]) + 2);
            }
            const simd::F64x2 c0a = __builtin_shufflevector(lo[0], lo[1], 0, 2), c0b = __builtin_shufflevector(lo[2], lo[3], 0, 2);
            const simd::F64x2 c1a = __builtin_shufflevector(lo[0], lo[1], 1, 3), c1b = __builtin_shufflevector(lo[2], lo[3], 1, 3);
            const simd::F64x2 c2a = __builtin_shufflevector(hi[0], hi[1], 0, 2), c2b = __builtin_shufflevector(hi[2], hi[3], 0, 2);
            const simd::F64x2 c3a = __builtin_shufflevector(hi[0], hi[1], 1, 3), c3b = __builtin_shufflevector(hi[2], hi[3], 1, 3);
            double* o = reinterpret_cast<double*>(out);
            simd::store(o, c0a);
            simd::store(o + 2, c0b);
            simd::store(o + 4, c1a);
            simd::store(o + 6, c1b);
            simd::store(o + 8, c2a);
            simd::store(o + 10, c2b);
            simd::store(o + 12, c3a);
            simd::store(o + 14, c3b);
        }
    }

    // The high band through the tone shelf, beside pass 1 instead of alone after it. Pass 1 runs in
    // segments of the block; when one ends, the high band's gains over it are formed (bandGains, the
    // power where the band compresses and exactly 1 elsewhere, so that g x = x there), and while
    // the next segment's band steps run, the shelf takes the finished segment's band output g x
    // amount one sample per step. Only the last segment's shelf runs after pass 1.
    struct HighBand {
        static constexpr std::size_t kSegments = 4;
        StereoImageStage& st;
        std::size_t n;
        const F64x4* signal;
        const double* gain;
        double* shelved;
        BiquadState shelfState;
        double amount;
        bool gained;            // the band has an amount, so its gains are formed
        std::size_t bound[kSegments + 1];
        std::size_t segment = 0;  // the segment whose band steps run
        std::size_t next = 0;     // the next sample to go through the shelf

        HighBand(StereoImageStage& stage, std::size_t count)
            : st(stage), n(count), signal(stage.bandSignal_.data()), gain(stage.bandGain_[kWidthBandHigh].data()),
              shelved(stage.shelved_.data()), shelfState(stage.sourceState_[3]), amount(stage.amount_[kWidthBandHigh]),
              gained(stage.hasAmount_[kWidthBandHigh] != 0) {
            // Boundaries on groups of four, so that each segment's gains are whole groups; a short
            // block is one segment.
            const std::size_t segments = n < 64 ? 1 : kSegments;
            bound[0] = 0;
            for (std::size_t k = 1; k < kSegments; ++k) bound[k] = k < segments ? (k * n / segments) & ~std::size_t{3} : n;
            bound[kSegments] = n;
        }

        [[gnu::always_inline]] void shelfTo(std::size_t end) {
            const BiquadCoeffs& c = st.toneShelf_;
            for (; next < end; ++next) {
                const double x = signal[next][kWidthBandHigh];
                shelved[next] = processMono(c, shelfState, (gained ? gain[next] * x : x) * amount);
            }
        }

        template <bool Wide>
        [[gnu::always_inline]] void gains(std::size_t from, std::size_t to) {
            if (gained) bandGains<Wide>(st, Mask64x4{0, 0, 0, -1}, from, to);
        }

        // After the band step of sample s.
        template <bool Wide>
        [[gnu::always_inline]] void afterBand(std::size_t s) {
            if (segment > 0 && next < bound[segment]) shelfTo(next + 1);
            if (s + 1 == bound[segment + 1] && segment + 1 < kSegments && bound[segment + 1] < n) {
                shelfTo(bound[segment]);
                gains<Wide>(bound[segment], bound[segment + 1]);
                ++segment;
            }
        }

        // After pass 1 and the zeroing past the block's end: the last segment's gains and shelf.
        template <bool Wide>
        [[gnu::always_inline]] void finish() {
            shelfTo(bound[segment]);
            gains<Wide>(bound[segment], n);
            shelfTo(n);
        }
    };

    // The gains of the compressing bands over the block, four samples of one band at a time: 1
    // where the envelope is at or below the threshold, the power r^(1/ratio - 1) of r = envelope /
    // threshold above it. Groups of four with no sample above the threshold need no power; the others
    // join one list whose evaluations overlap.
    template <bool Wide>
    [[gnu::always_inline]] static inline void bandGains(StereoImageStage& st, const Mask64x4& compressing, std::size_t from,
                                                        std::size_t to) {
        const F64x4* envelope = st.bandEnvelope_.data();
        StereoImageStage::PowerInFlight* power = st.power_.data();
        StereoImageStage::PowerTarget* target = st.powerTarget_.data();
        std::size_t count = 0;
        for (int b = 0; b < 4; ++b) {
            if (compressing[b] == 0) continue;
            const F64x4 threshold = F64x4{} + st.threshold_[b];
            double* gain = st.bandGain_[static_cast<std::size_t>(b)].data();
            for (std::size_t i = from; i < to; i += 4) {
                const F64x4 level = {envelope[i][b], envelope[i + 1][b], envelope[i + 2][b], envelope[i + 3][b]};
                const Mask64x4 compress = less<Wide>(threshold, level) & less<Wide>(F64x4{} + 1e-7, level);
                if (!simd::anyLane(compress)) {
                    simd::store(gain + i, F64x4{} + 1.0);
                    continue;
                }
                power[count].a = level / threshold;
                target[count] = {compress, gain + i, b};
                ++count;
            }
        }
        for (std::size_t k = 0; k < count; ++k) powerStep1<Wide>(power[k]);
        for (std::size_t k = 0; k < count; ++k) powerStep2(power[k]);
        for (std::size_t k = 0; k < count; ++k) powerStep3<Wide>(power[k], F64x4{} + st.gainExponent_[target[k].band]);
        for (std::size_t k = 0; k < count; ++k) {
            F64x4 g;
            powerStep4(power[k], g);
            g = choose<Wide>(target[k].compress, g, F64x4{} + 1.0);
            simd::store(target[k].gain, g);
        }
    }

    // The band outputs, the tone shelf and the side signal for samples i ... i + count - 1 (count
    // 4 except for the block's last group, whose work area entries beyond the block are zero).
    template <bool Wide, bool Full>
    [[gnu::always_inline]] static inline void outputGroup(const StereoImageStage& st, const F64x4* signal, const double* const (&gains)[4],
                                                          const double* shelvedHigh, double* L, double* R, std::size_t count) {
        F64x4 band[4];
        transpose<Wide>(signal, band);
        for (int b = 0; b < static_cast<int>(kWidthBandHigh); ++b) {
            // 1 x is exact where a sample does not compress
            if (gains[b] != nullptr) {
                F64x4 g;
                simd::load(g, gains[b]);
                band[b] = g * band[b];
            }
            band[b] = band[b] * st.amount_[b];
        }
        F64x4 shelved{};
        if constexpr (Full)
            simd::load(shelved, shelvedHigh);
        else
            for (std::size_t k = 0; k < count; ++k) shelved[static_cast<int>(k)] = shelvedHigh[k];
        const F64x4 side = (((shelved + band[kWidthBandLowMid]) + band[kWidthBandMid]) + band[kWidthBandLow]) * 0.35;
        if constexpr (Full) {
            F64x4 l, r;
            simd::load(l, L);
            simd::load(r, R);
            l = l + side;
            r = r - side;
            simd::store(L, l);
            simd::store(R, r);
        } else {
            for (std::size_t k = 0; k < count; ++k) {
                L[k] = L[k] + side[static_cast<int>(k)];
                R[k] = R[k] - side[static_cast<int>(k)];
            }
        }
    }

    template <bool Wide>
    [[gnu::always_inline]] static inline void run(StereoImageStage& st, double* L, double* R, std::size_t n) {
        lanes::Sections4 f1 = st.filter1_, f2 = st.filter2_;
        F64x4 env = st.envelope_;
        const F64x4 attack = F64x4{} + st.attackCoeff_, release = F64x4{} + st.releaseCoeff_;
        const F64x4 threshold = st.threshold_;
        F64x4* signal = st.bandSignal_.data();
        F64x4* envelope = st.bandEnvelope_.data();
        Mask64x4 compressed{};
        HighBand high(st, n);

        double* d = st.decorrelated_.data();
        if constexpr (!Wide) {
            // Pass 1 for the baseline instruction set, where moving values between the halves of a
            // vector goes through memory: the source filters one after the other on each sample,
            // then the bands.
            const BiquadCoeffs hp = st.sourceHighPass_, ap1 = st.allPass1_, ap2 = st.allPass2_;
            BiquadState hpState = st.sourceState_[0], ap1State = st.sourceState_[1], ap2State = st.sourceState_[2];
            for (std::size_t i = 0; i < n; ++i)
                d[i] = processMono(ap2, ap2State, processMono(ap1, ap1State, processMono(hp, hpState, (L[i] + R[i]) * 0.5)));
            st.sourceState_[0] = hpState;
            st.sourceState_[1] = ap1State;
            st.sourceState_[2] = ap2State;
            for (std::size_t i = 0; i < n; ++i) {
                bandStep<Wide>(f1, f2, env, d[i], attack, release, threshold, compressed, signal[i], envelope[i]);
                high.afterBand<Wide>(i);
            }
        } else {
            // Pass 1: step j feeds sample j into the high-pass and finishes the decorrelation of sample
            // j - 2; the first two and the last two steps leave the lanes without a sample untouched.
            // The bands run kLag samples behind, on decorrelated samples finished long before, so that
            // each recurrence waits only for itself and not for the other's latest step.
            lanes::Sections4 source = st.sourceLanes_;
            source.z1 = F64x4{st.sourceState_[0].z1, st.sourceState_[1].z1, st.sourceState_[2].z1, 0.0};
            source.z2 = F64x4{st.sourceState_[0].z2, st.sourceState_[1].z2, st.sourceState_[2].z2, 0.0};
            F64x4 y{};
            const Mask64x4 none{};
            std::size_t j = 0, s = 0;
            const std::size_t head = n < 2 ? n : 2, lagged = StereoImageStage::kLag + 2 < n ? StereoImageStage::kLag + 2 : n;
            for (; j < head; ++j) {
                const Mask64x4 live = {-1, j >= 1 ? -1 : 0, 0, 0};
                sourceStep<true>(source, y, (L[j] + R[j]) * 0.5, live);
            }
            for (; j < lagged; ++j) {
                sourceStep<false>(source, y, (L[j] + R[j]) * 0.5, none);
                d[j - 2] = y[2];
            }
            for (; j < n; ++j, ++s) {
                sourceStep<false>(source, y, (L[j] + R[j]) * 0.5, none);
                d[j - 2] = y[2];
                bandStep<Wide>(f1, f2, env, d[s], attack, release, threshold, compressed, signal[s], envelope[s]);
                high.afterBand<Wide>(s);
            }
            for (; j < n + 2; ++j) {
                const Mask64x4 live = {0, j < n + 1 && j >= 1 ? -1 : 0, j >= 2 ? -1 : 0, 0};
                sourceStep<true>(source, y, 0.0, live);
                if (j >= 2) d[j - 2] = y[2];
            }
            for (; s < n; ++s) {
                bandStep<Wide>(f1, f2, env, d[s], attack, release, threshold, compressed, signal[s], envelope[s]);
                high.afterBand<Wide>(s);
            }
            for (std::size_t lane = 0; lane < 3; ++lane) {
                st.sourceState_[lane].z1 = source.z1[static_cast<int>(lane)];
                st.sourceState_[lane].z2 = source.z2[static_cast<int>(lane)];
            }
        }
        for (std::size_t k = n; k < n + 4; ++k) signal[k] = envelope[k] = F64x4{};
        high.finish<Wide>();

        // Passes 2 and 3: the gains of the other bands that compress somewhere in the block (bands
        // without an amount add 0 whatever their gain), then the outputs.
        const Mask64x4 compressing = compressed & st.hasAmount_ & Mask64x4{-1, -1, -1, 0};
        bandGains<Wide>(st, compressing, 0, n);
        const double* gains[4] = {};
        for (std::size_t b = 0; b < 4; ++b)
            if (compressing[static_cast<int>(b)] != 0) gains[b] = st.bandGain_[b].data();
        const double* shelved = st.shelved_.data();
        for (std::size_t i = 0; i < n; i += 4) {
            const double* const at[4] = {gains[0] ? gains[0] + i : nullptr, gains[1] ? gains[1] + i : nullptr,
                                         gains[2] ? gains[2] + i : nullptr, gains[3] ? gains[3] + i : nullptr};
            if (i + 4 <= n)
                outputGroup<Wide, true>(st, signal + i, at, shelved + i, L + i, R + i, 4);
            else
                outputGroup<Wide, false>(st, signal + i, at, shelved + i, L + i, R + i, n - i);
        }

        st.sourceState_[3] = high.shelfState;
        st.filter1_ = f1;
        st.filter2_ = f2;
        st.envelope_ = env;
    }
};

void StereoImageStage::runBlock(double* L, double* R, std::size_t n) { StereoImageKernel::run<false>(*this, L, R, n); }

[[OSTREL_SIMD_AVX2]] void StereoImageStage::runBlockAvx2(double* L, double* R, std::size_t n) {
    StereoImageKernel::run<true>(*this, L, R, n);
}

void StereoImageStage::processBlock(double* L, double* R, std::size_t n) {
    if (!active() || L == nullptr || R == nullptr) return;
    lanes::forEachChunk<kBlock>(L, R, n, [this](double* l, double* r, std::size_t count) {
        if (simd::wideVectors())
            runBlockAvx2(l, r, count);
        else
            runBlock(l, r, count);
    });
}

}  // namespace ostrel
