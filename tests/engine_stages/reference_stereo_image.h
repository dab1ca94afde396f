// The stereo image stage as it was before its kernel was restructured for throughput, kept only as
// the tests' reference: the restructured stage must give the same outputs and states bit for bit.
// Not linked into the product.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

#include "config/config.h"
#include "engine/biquad.h"
#include "engine/filter_lanes.h"
#include "engine/math.h"
#include "engine/sample_rate.h"
#include "engine/simd.h"
#include "engine/stereo_image.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ostrel {

class ReferenceStereoImageStage {
public:
    // 48000 Hz, pass-through filters, every amount 0: a new stage changes nothing.
    ReferenceStereoImageStage();

    // sampleRate below 8000 is taken as 8000; re-applies the stored settings at the new rate and clears.
    void prepare(double sampleRate);

    // Copies the settings and redesigns (through the section caches) without clearing any state.
    void apply(const WidthSettings& settings);

    // One sample pair in place; passes it unchanged while disabled or mixPct <= 0.01.
    void process(double& L, double& R) { processBlock(&L, &R, 1); }

    // n sample pairs in place, as n calls of process: the four bands run side by side.
    void processBlock(double* L, double* R, std::size_t n);

    // Zeroes the state of every section and every band envelope.
    void clear();

    double sampleRate() const { return sampleRate_; }
    const WidthSettings& settings() const { return settings_; }
    const BiquadCoeffs& sourceHighPass() const { return sourceHighPass_; }
    const BiquadCoeffs& allPass1() const { return allPass1_; }
    const BiquadCoeffs& allPass2() const { return allPass2_; }
    const BiquadCoeffs& toneShelf() const { return toneShelf_; }
    // The state of the source high-pass, the two all-passes and the tone shelf, in that order.
    const std::array<BiquadState, 4>& sourceState() const { return sourceState_; }
    const WidthBand& band(std::size_t index) const { return bands_[index]; }
    // A band's envelope (linear magnitude).
    double bandEnvelope(std::size_t index) const { return envelope_[static_cast<int>(index)]; }
    double attackCoefficient() const { return attackCoeff_; }
    double releaseCoefficient() const { return releaseCoeff_; }

private:
    bool active() const { return settings_.enabled && settings_.mixPct > 0.01f; }
    void runBlock(double* L, double* R, std::size_t n);
    void runBlockAvx2(double* L, double* R, std::size_t n);
    void packLanes();
    friend struct ReferenceStereoImageKernel;

    double sampleRate_ = 48000.0;
    WidthSettings settings_{};
    BiquadCoeffs sourceHighPass_{};
    BiquadCoeffs allPass1_{};
    BiquadCoeffs allPass2_{};
    BiquadCoeffs toneShelf_{};
    std::array<BiquadState, 4> sourceState_{};
    std::array<WidthBand, 4> bands_{};
    double attackCoeff_ = 0.0;
    double releaseCoeff_ = 0.0;

    // The bands as lanes, with an exact pass-through where a band uses no filter:
    //
    //               lane 0        lane 1          lane 2           lane 3
    //   filter1_    pass          high-pass 165   high-pass 720    high-pass 6750+
    //   filter2_    low-pass 155  low-pass 720    low-pass 4300+   pass
    //
    // and per lane the envelope, threshold, amount and the exponent 1/ratio - 1 of the gain
    // r^(1/ratio) / r = r^(1/ratio - 1).
    lanes::Sections4 filter1_{};
    lanes::Sections4 filter2_{};
    simd::F64x4 envelope_{};
    simd::F64x4 threshold_{0.1, 0.1, 0.1, 0.1};
    simd::F64x4 amount_{};
    simd::F64x4 gainExponent_{};
    simd::Mask64x4 hasAmount_{};

    static constexpr std::size_t kBlock = 256;
    // Work area of one block: the mid after the source filters, each band's signal and envelope.
    std::array<double, kBlock> decorrelated_{};
    std::array<simd::F64x4, kBlock> bandSignal_{};
    std::array<simd::F64x4, kBlock> bandEnvelope_{};
};

namespace reference_image_detail {

// The band envelopes' time constants as rates: 12 ms attack, 120 ms release.
constexpr double kAttackRate = 1.0 / 0.012;
constexpr double kReleaseRate = 1.0 / 0.12;

// -8 dB and -14 dB converted in single precision.
constexpr double kLowThreshold = 0.3981071710586548;
constexpr double kLowMidThreshold = 0.19952623546123505;

// The share of a band's width above 100 %, plus the overall width's share, capped.
inline double bandAmount(float percent, double k1, double k2, double e, double cap) {
    return clampFinite(clampFinite((static_cast<double>(percent) - 100.0) * 0.01, 0.0, 1.0) * k1 + e * k2, 0.0, cap);
}

}  // namespace reference_image_detail

using namespace reference_image_detail;

inline ReferenceStereoImageStage::ReferenceStereoImageStage() {
    attackCoeff_ = math::exp(-kAttackRate / sampleRate_);
    releaseCoeff_ = math::exp(-kReleaseRate / sampleRate_);
    packLanes();
}

inline void ReferenceStereoImageStage::prepare(double sampleRate) {
    sampleRate_ = floorSampleRate(sampleRate);
    attackCoeff_ = math::exp(-kAttackRate / sampleRate_);   // 12 ms
    releaseCoeff_ = math::exp(-kReleaseRate / sampleRate_);  // 120 ms
    apply(settings_);
    clear();
}

inline void ReferenceStereoImageStage::apply(const WidthSettings& settings) {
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

inline void ReferenceStereoImageStage::packLanes() {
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

inline void ReferenceStereoImageStage::clear() {
    sourceState_ = {};
    lanes::clearState(filter1_);
    lanes::clearState(filter2_);
    envelope_ = simd::F64x4{};
}

namespace reference_image_detail {

using simd::F64x4;
using simd::Mask64x4;
using simd::U64x4;


using simd::kLn2Hi;
using simd::kLn2Lo;
using simd::kRoundMagic;
using simd::kTwo52;

// r^p for r > 1 and -1 < p < 0 as exp(p ln r), within about 3e-15 relative of pow(r, p + 1) / r
// (not bit for bit: the stage output differs from a pow-based evaluation by a few double ulps, far
// below the output's float rounding). Other lanes give some value that is not used.
[[gnu::always_inline]] inline void powerBelowOne(F64x4& r, const F64x4& p) {
    // ln r = e ln 2 + ln m with r = m 2^e, sqrt(1/2) <= m < sqrt(2)
    const U64x4 bits = __builtin_bit_cast(U64x4, r);
    F64x4 m = __builtin_bit_cast(F64x4, (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    F64x4 e = __builtin_bit_cast(F64x4, (bits >> 52) | 0x4330000000000000ull);
    e = e - kTwo52 - 1023.0;
    const Mask64x4 high = m > std::numbers::sqrt2;
    m = high ? m * 0.5 : m;
    e = high ? e + 1.0 : e;
    // ln m = 2 atanh(s) = 2 (s + s^3/3 + ... + s^17/17), |s| <= 0.1716; the polynomial in s^2 is
    // evaluated in pairs (Estrin) to keep the dependency chain short.
    const F64x4 s = (m - 1.0) / (m + 1.0);
    const F64x4 t = s * s, t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
    const F64x4 q0 = (t * (1.0 / 3.0) + 1.0) + (t * (1.0 / 7.0) + 1.0 / 5.0) * t2;
    const F64x4 q1 = (t * (1.0 / 11.0) + 1.0 / 9.0) + (t * (1.0 / 15.0) + 1.0 / 13.0) * t2;
    const F64x4 series = (q0 + q1 * t4) + t8 * (1.0 / 17.0);
    const F64x4 lnR = e * kLn2Hi + (e * kLn2Lo + 2.0 * s * series);

    // exp(y) = 2^k e^f with k the nearest integer to y / ln 2 and |f| <= ln 2 / 2; e^f by its Taylor
    // polynomial of degree 12, again in pairs.
    F64x4 y = p * lnR;
    y = y < -700.0 ? F64x4{} - 700.0 : y;
    const F64x4 k = (y * (1.0 / std::numbers::ln2) + kRoundMagic) - kRoundMagic;
    const F64x4 f = (y - k * kLn2Hi) - k * kLn2Lo;
    const F64x4 f2 = f * f, f4 = f2 * f2, f8 = f4 * f4;
    const F64x4 e0 = (f + 1.0) + (f * (1.0 / 6.0) + 0.5) * f2;
    const F64x4 e1 = (f * (1.0 / 120.0) + 1.0 / 24.0) + (f * (1.0 / 5040.0) + 1.0 / 720.0) * f2;
    const F64x4 e2 = (f * (1.0 / 362880.0) + 1.0 / 40320.0) + (f * (1.0 / 39916800.0) + 1.0 / 3628800.0) * f2;
    const F64x4 expF = (e0 + e1 * f4) + (e2 + f4 * (1.0 / 479001600.0)) * f8;
    const U64x4 biased = __builtin_bit_cast(U64x4, k + (1023.0 + kTwo52));
    const F64x4 scale = __builtin_bit_cast(F64x4, (biased - 0x4330000000000000ull) << 52);
    r = expF * scale;
}

}  // namespace reference_image_detail

// The block kernel: the mid through the source high-pass and the all-passes for the whole block,
// then the four bands side by side with the tone shelf and the output.
struct ReferenceStereoImageKernel {
    [[gnu::always_inline]] static inline void run(ReferenceStereoImageStage& st, double* L, double* R, std::size_t n) {
        double* d = st.decorrelated_.data();
        {
            const BiquadCoeffs hp = st.sourceHighPass_, ap1 = st.allPass1_, ap2 = st.allPass2_;
            BiquadState hpState = st.sourceState_[0], ap1State = st.sourceState_[1], ap2State = st.sourceState_[2];
            for (std::size_t i = 0; i < n; ++i)
                d[i] = processMono(ap2, ap2State, processMono(ap1, ap1State, processMono(hp, hpState, (L[i] + R[i]) * 0.5)));
            st.sourceState_[0] = hpState;
            st.sourceState_[1] = ap1State;
            st.sourceState_[2] = ap2State;
        }
        lanes::Sections4 f1 = st.filter1_, f2 = st.filter2_;
        F64x4 env = st.envelope_;
        const double attack = st.attackCoeff_, release = st.releaseCoeff_;
        F64x4* bandSignal = st.bandSignal_.data();
        F64x4* bandEnvelope = st.bandEnvelope_.data();
        // Band filters and envelopes (the recurrences) first ...
        for (std::size_t i = 0; i < n; ++i) {
            F64x4 x = {d[i], d[i], d[i], d[i]};
            lanes::run(f1, x);
            lanes::run(f2, x);
            const F64x4 level = x < 0.0 ? -x : x;
            const F64x4 coeff = env < level ? F64x4{} + attack : F64x4{} + release;
            env = level + (env - level) * coeff;
            bandSignal[i] = x;
            bandEnvelope[i] = env;
        }
        // ... then the band outputs, whose gains depend on nothing but the envelope of their own
        // sample (no recurrence, so samples overlap freely) ...
        const F64x4 threshold = st.threshold_, amount = st.amount_, exponent = st.gainExponent_;
        const Mask64x4 hasAmount = st.hasAmount_;
        for (std::size_t i = 0; i < n; ++i) {
            const F64x4 x = bandSignal[i], level = bandEnvelope[i];
            // gain = r^(1/ratio) / r above the threshold (bands without an amount add 0 anyway)
            const Mask64x4 compress = (threshold < level) & (level > 1e-7) & hasAmount;
            // Below every threshold all gains are 1 and the power is not needed (1 x is exact).
            if (!simd::anyLane(compress)) {
                bandSignal[i] = x * amount;
                continue;
            }
            F64x4 gain = level / threshold;
            powerBelowOne(gain, exponent);
            gain = compress ? gain : F64x4{} + 1.0;
            bandSignal[i] = gain * x * amount;
        }
        // ... and last the tone shelf on the high band and the side signal.
        const BiquadCoeffs shelf = st.toneShelf_;
        BiquadState shelfState = st.sourceState_[3];
        for (std::size_t i = 0; i < n; ++i) {
            const F64x4 out = bandSignal[i];
            const double side =
                (processMono(shelf, shelfState, out[kWidthBandHigh]) + out[kWidthBandLowMid] + out[kWidthBandMid] + out[kWidthBandLow]) * 0.35;
            L[i] = L[i] + side;
            R[i] = R[i] - side;
        }
        st.filter1_ = f1;
        st.filter2_ = f2;
        st.sourceState_[3] = shelfState;
        st.envelope_ = env;
    }
};

inline void ReferenceStereoImageStage::runBlock(double* L, double* R, std::size_t n) { ReferenceStereoImageKernel::run(*this, L, R, n); }

[[OSTREL_SIMD_AVX2]] inline void ReferenceStereoImageStage::runBlockAvx2(double* L, double* R, std::size_t n) {
    ReferenceStereoImageKernel::run(*this, L, R, n);
}

inline void ReferenceStereoImageStage::processBlock(double* L, double* R, std::size_t n) {
    if (!active() || L == nullptr || R == nullptr) return;
    lanes::forEachChunk<kBlock>(L, R, n, [this](double* l, double* r, std::size_t count) {
        if (simd::wideVectors())
            runBlockAvx2(l, r, count);
        else
            runBlock(l, r, count);
    });
}


}  // namespace ostrel

#pragma GCC diagnostic pop
