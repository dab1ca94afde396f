#include "engine/color.h"
#include "engine/sample_rate.h"

#include <algorithm>

namespace ostrel {

namespace {

// Curve family and section layout of each voice: sections before the curve, sections in all.
struct VoiceLayout {
    std::uint8_t curve;
    std::size_t beforeCurve;
    std::size_t sectionCount;
};
constexpr std::array<VoiceLayout, kColorVoices> kLayouts = {{
    {2, 1, 4},  // body
    {3, 1, 3},  // warmth
    {4, 1, 2},  // harmonics
    {5, 1, 3},  // air
    {6, 3, 4},  // presence (mid)
    {6, 5, 5},  // projection (mid)
    {4, 1, 2},  // sparkle (mid)
    {7, 2, 3},  // side air (side)
    {4, 3, 4},  // side mid (side)
}};

constexpr double kOneOver24 = 0.041666666666666664;
constexpr double kOneOver48 = 0.020833333333333332;

double positive(double x) { return x > 0.0 ? x : 0.0; }  // NaN gives 0

}  // namespace

// The block kernel. Each pass runs one step of every voice over the whole block, so every loop carries
// several independent filter recurrences (the stereo groups, the mono lanes and the projection voice)
// and keeps their state in registers; the order of operations of every value is the one of the
// sample-by-sample evaluation.
struct ColorKernel {
    using F64x4 = simd::F64x4;
    using F64x2 = simd::F64x2;
    using Mask64x4 = simd::Mask64x4;
    using Sections4 = color_lanes::Sections4;

    // Projection: five sections in series and its curve; the weighted result replaces the mid in p.
    // Sections 0..3 run in the four lanes of one vector, skewed by one sample per lane (lane k
    // filters sample i - k in step i), so each lane's input is the previous step's output of the
    // lane before it and the four recurrences overlap; section 4 and the curve follow on lane 3.
    [[gnu::always_inline]] static inline void runProjection(const ColorVoice& proj, std::array<BiquadState, 5>& state,
                                                            const color_lanes::PairTable& curve, double* p,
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
            p[sample] = weight * color_lanes::shape1(curve, zero, x * drive);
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

    [[gnu::always_inline]] static inline void run(ColorStage& st, double* L, double* R, std::size_t n) {
        using lanes::run;
        using lanes::runMasked;
        using color_lanes::shape4;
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
                shape4(curves[0], curves[0], curves[1], curves[1], zero0, x0);
                shape4(curves[2], curves[2], curves[3], curves[3], zero1, x1);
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
                shape4(curves[4], curves[6], curves[7], curves[8], zero, xm);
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
};

void ColorStage::runBlock(double* L, double* R, std::size_t n) { ColorKernel::run(*this, L, R, n); }

[[OSTREL_SIMD_AVX2]] void ColorStage::runBlockAvx2(double* L, double* R, std::size_t n) {
    ColorKernel::run(*this, L, R, n);
}

void ColorStage::processBlock(double* L, double* R, std::size_t n) {
    if (!active() || L == nullptr || R == nullptr) return;
    lanes::forEachChunk<kBlock>(L, R, n, [this](double* l, double* r, std::size_t count) {
        if (simd::wideVectors())
            runBlockAvx2(l, r, count);
        else
            runBlock(l, r, count);
    });
}

void color_lanes::fillPairTable(PairTable& pairs, const ShaperTable& table) {
    for (std::size_t i = 0; i < kShaperPoints; ++i) {
        pairs.values[2 * i] = table.points[i];
        pairs.values[2 * i + 1] = table.points[std::min(i + 1, kShaperPoints - 1)];
    }
}

ColorStage::ColorStage() {
    for (std::size_t v = 0; v < kColorVoices; ++v) color_lanes::fillPairTable(curves_[v], voices_[v].shaper);
    for (std::size_t v = 0; v < kColorVoices; ++v) {
        voices_[v].beforeCurve = kLayouts[v].beforeCurve;
        voices_[v].sectionCount = kLayouts[v].sectionCount;
    }
}

void ColorStage::prepare(double sampleRate) {
    sampleRate_ = floorSampleRate(sampleRate);
    apply(settings_);
    clear();
}

void ColorStage::clear() {
    projectionState_ = {};
    for (lanes::Sections4& s : stereo0_) lanes::clearState(s);
    for (lanes::Sections4& s : stereo1_) lanes::clearState(s);
    lanes::clearState(stereoLast_);
    for (lanes::Sections4& s : mono_) lanes::clearState(s);
}

namespace {

const BiquadCoeffs* sectionOrNull(const ColorVoice& v, std::size_t index) {
    return index < v.sectionCount ? &v.sections[index] : nullptr;
}

}  // namespace

void ColorStage::packLanes() {
    // Stereo voices: slot 0 is the section before the curve, slots 1.. the sections after it.
    for (std::size_t slot = 0; slot < stereo0_.size(); ++slot) {
        for (int lane = 0; lane < 4; ++lane) lanes::setLane(stereo0_[slot], lane, sectionOrNull(voices_[lane / 2], slot));
    }
    for (std::size_t slot = 0; slot < stereo1_.size(); ++slot) {
        for (int lane = 0; lane < 4; ++lane) lanes::setLane(stereo1_[slot], lane, sectionOrNull(voices_[2 + lane / 2], slot));
    }
    // The last sections of body (section 3) and air (section 2) side by side.
    for (int lane = 0; lane < 4; ++lane)
        lanes::setLane(stereoLast_, lane, lane < 2 ? sectionOrNull(voices_[0], 3) : sectionOrNull(voices_[3], 2));
    stereoDrive0_ = simd::F64x4{voices_[0].driveGain, voices_[0].driveGain, voices_[1].driveGain, voices_[1].driveGain};
    stereoDrive1_ = simd::F64x4{voices_[2].driveGain, voices_[2].driveGain, voices_[3].driveGain, voices_[3].driveGain};
    stereoZero0_ = simd::F64x4{voices_[0].shaper.zeroOffset, voices_[0].shaper.zeroOffset,
                                     voices_[1].shaper.zeroOffset, voices_[1].shaper.zeroOffset};
    stereoZero1_ = simd::F64x4{voices_[2].shaper.zeroOffset, voices_[2].shaper.zeroOffset,
                                     voices_[3].shaper.zeroOffset, voices_[3].shaper.zeroOffset};

    // Mono lanes: three slots before the curve, filled from the end; one slot after it.
    constexpr std::size_t kMonoLaneVoices[4] = {4, 6, 7, 8};
    constexpr std::size_t kPreSlots = 3;
    for (int lane = 0; lane < 4; ++lane) {
        const ColorVoice& v = voices_[kMonoLaneVoices[lane]];
        const std::size_t firstReal = kPreSlots - v.beforeCurve;
        for (std::size_t slot = 0; slot < kPreSlots; ++slot)
            lanes::setLane(mono_[slot], lane, slot < firstReal ? nullptr : &v.sections[slot - firstReal]);
        lanes::setLane(mono_[kPreSlots], lane, sectionOrNull(v, v.beforeCurve));
        monoDrive_[lane] = v.driveGain;
        monoZero_[lane] = v.shaper.zeroOffset;
        monoWeight_[lane] = v.weight;
        monoLive_[lane] = v.weight > kColorVoiceMinWeight ? -1 : 0;
    }
    projectionRuns_ = voices_[5].weight > kColorVoiceMinWeight;
}

void ColorStage::apply(const ColorSettings& settings) {
    settings_ = settings;
    if (!active()) return;

    const ColorSettings& c = settings_;
    const double fs = sampleRate_;

    const double mix = clampFinite(c.mixPct * 0.01, 0.0, 1.0);
    const double body = clampFinite(c.bodyPct * kOneOver24, -1.0, 1.0);
    const double bodyPos = positive(body);
    const double bodyRaw = positive(c.bodyPct);
    const double warmth = clampFinite(c.warmthPct * kOneOver24, -1.0, 1.0);
    const double warmthPos = positive(warmth);
    const double warmthRaw = positive(c.warmthPct);
    const double air = clampFinite(c.airPct * kOneOver48, -0.5, 1.0);
    const double airPos = positive(air);
    const double airRaw = positive(c.airPct);
    const double harm = clampFinite(c.harmonicsPct * 0.01, 0.0, 1.0);
    const double velvet = clampFinite(c.velvetTreblePct * 0.01, 0.0, 1.0);
    const double repair = clampFinite(c.aiHighRepairPct * 0.01, 0.0, 1.0);
    const double god = clampFinite(c.godParticlesPct * 0.01, 0.0, 1.0);
    const double stereoMid = clampFinite(c.stereoMidPct * 0.01, 0.0, 1.0);
    const double presence = clampFinite(c.vocalPresencePct * 0.01, 0.0, 1.0);
    const double projection = clampFinite(c.midProjectionPct * 0.01, 0.0, 1.0);
    const double bodyF = clampFinite(static_cast<double>(c.bodyFreq), 95.0, 260.0);
    const double warmF = clampFinite(static_cast<double>(c.warmthFreq), 300.0, 760.0);
    const double harmF = clampFinite(static_cast<double>(c.harmonicsFreq), 1200.0, 3600.0);
    const double airF = clampFinite(static_cast<double>(c.airFreq), 6500.0, 16000.0);

    const bool g = c.mode == 0 && c.driveDb <= 2.2f && c.mixPct <= 16.0f;
    gentle_ = g;
    // pick(p, q): the gentle value p or the full value q.
    auto pick = [g](double gentleValue, double fullValue) { return g ? gentleValue : fullValue; };

    double modeScale = 0.58;
    if (!g) modeScale = c.mode == 0 ? 0.58 : c.mode == 1 ? 0.84 : c.mode == 2 ? 0.92 : 0.96;
    const double driveCap = pick(5.2, 12.2);
    const double V = clampFinite(c.driveDb * 0.92 + c.harmonicsPct * 0.034, 0.0, driveCap) * modeScale;
    const double treble = clampFinite(velvet * 0.48 + repair * 0.34, 0.0, 1.0);

    dryWeight_ = 1.0 - mix * pick(0.055, 0.105);

    auto design = [fs](ColorVoice& v, std::size_t section, BiquadType type, double frequency, double q,
                       double gainDb) { designBiquad(v.sections[section], type, fs, frequency, q, gainDb); };
    auto finish = [&c, this](ColorVoice& v, std::uint8_t curve, double curveDrive, double driveGainDb, double weight) {
        const std::uint8_t curveBefore = v.shaper.cachedCurve, variantBefore = v.shaper.cachedVariant;
        const double driveBefore = v.shaper.cachedDrive;
        buildShaper(v.shaper, curve, curveDrive, c.mode);
        // Only a rebuilt table needs its lane copy refreshed (the cache fields move on every rebuild).
        if (v.shaper.cachedCurve != curveBefore || v.shaper.cachedVariant != variantBefore ||
            !(v.shaper.cachedDrive == driveBefore))
            color_lanes::fillPairTable(curves_[static_cast<std::size_t>(&v - voices_.data())], v.shaper);
        v.driveGain = dbToGainF(static_cast<float>(driveGainDb));
        v.weight = weight;
    };
    using BT = BiquadType;

    // Voice 1, body.
    {
        ColorVoice& v = voices_[0];
        design(v, 0, BT::LowPass, clampFinite((bodyPos * 0.1 + 1.22) * bodyF, 118.0, 350.0), 0.62, 0.0);
        design(v, 1, BT::HighPass, clampFinite(bodyPos * 8.0 + bodyF * 0.34, 42.0, 96.0), 0.707, 0.0);
        design(v, 2, BT::LowPass, clampFinite(bodyF * 3.85 + harm * 120.0, 430.0, 900.0), 0.707, 0.0);
        design(v, 3, BT::Peaking, clampFinite(bodyPos * 36.0 + bodyF * 0.66, 95.0, 220.0), 0.72,
               bodyRaw * 0.145 + pick(0.25, 1.35) + harm * 0.42);
        finish(v, kLayouts[0].curve, pick(0.3, 0.44) * V + bodyRaw * 0.03, pick(0.22, 0.36) * V + bodyRaw * 0.026,
               clampFinite(mix * pick(0.06, bodyPos * 0.34 + 0.18 + harm * 0.08), 0.0, 0.355));
    }
    // Voice 2, warmth.
    {
        ColorVoice& v = voices_[1];
        design(v, 0, BT::Peaking, clampFinite(warmF - warmthPos * 18.0, 330.0, 720.0), warmthPos * 0.1 + 0.58, 3.0);
        design(v, 1, BT::HighPass, 90.0, 0.707, 0.0);
        design(v, 2, BT::Peaking, clampFinite(warmF + warmthPos * 18.0 + 35.0, 360.0, 760.0), 0.72,
               c.warmthPct * 0.084 + harm * pick(0.08, 0.34));
        finish(v, kLayouts[1].curve, pick(0.2, 0.32) * V + warmthRaw * 0.024, pick(0.22, 0.34) * V + warmthRaw * 0.025,
               mix * pick(0.08, warmthPos * 0.34 + 0.18 + harm * 0.12));
    }
    // Voice 3, harmonics.
    {
        ColorVoice& v = voices_[2];
        const double h = (c.mode == 1 && harmF >= 2100.0) ? 2100.0 : harmF;
        design(v, 0, BT::Peaking, clampFinite(harm * 180.0 + h, 1250.0, 3600.0), harm * 0.12 + 0.58, 2.4);
        design(v, 1, BT::Peaking, clampFinite(airRaw * 10.0 + harmF * 1.42, 2300.0, 4800.0), 0.68,
               airRaw * 0.012 + pick(0.04, 0.42) + harm * pick(0.08, 0.26));
        finish(v, kLayouts[2].curve, pick(0.09, 0.17) * V + harm * 0.28, pick(0.11, 0.2) * V + harm * pick(0.14, 0.36),
               mix * pick(0.035, warmthPos * 0.035 + harm * 0.12 + 0.09));
    }
    // Voice 4, air.
    {
        ColorVoice& v = voices_[3];
        design(v, 0, BT::HighPass, clampFinite(airF - airPos * 40.0 + velvet * 760.0 + treble * 260.0, 10800.0, 16000.0),
               harm * 0.014 + 0.28 - velvet * 0.05, 0.0);
        design(v, 1, BT::HighPass, clampFinite(airF * 0.68 + velvet * 760.0 + treble * 320.0, 9000.0, 11200.0), 0.707,
               0.0);
        design(v, 2, BT::HighShelf,
               clampFinite(velvet * 1280.0 + treble * 520.0 + harm * 820.0 + airF, 12400.0, 17800.0),
               0.42 - velvet * 0.1,
               (harm * pick(0.078, 0.25) + velvet * 0.09 + airRaw * 0.022 + pick(0.04, 0.38)) * (1.0 - treble * 0.026));
        const double curveDrive =
            (pick(0.056, 0.122) * V + harm * 0.4 + airPos * 0.25) * (1.0 - velvet * 0.22) * (1.0 - treble * 0.055);
        const double driveDb =
            (1.0 - treble * 0.045) * (1.0 - velvet * 0.24) * (pick(0.052, 0.108) * V + harm * 0.34 + airPos * 0.2);
        const double weight = std::max(pick(airPos * 0.066 + 0.03 + velvet * 0.012,
                                            velvet * 0.03 + harm * 0.106 + airPos * 0.296 + 0.106),
                                       0.0) *
                              mix * (1.0 - treble * 0.03);
        finish(v, kLayouts[3].curve, curveDrive, driveDb, weight);
    }
    // Voice 5, presence (mid).
    {
        ColorVoice& v = voices_[4];
        const double pd = (presence * pick(0.1, 0.34) + stereoMid * pick(0.28, 0.72)) * harm +
                          presence * pick(0.3, 0.82) + stereoMid * pick(0.66, 1.92) + warmthPos * 0.24;
        design(v, 0, BT::HighPass, clampFinite(warmthPos * 45.0 + warmF + 120.0, 560.0, 860.0), 0.707, 0.0);
        design(v, 1, BT::LowPass, clampFinite(harmF * 1.95 + harm * 180.0, 3400.0, 5000.0), 0.707, 0.0);
        design(v, 2, BT::Peaking,
               clampFinite(presence > 0.08 ? presence * 120.0 + 1980.0 + harm * 60.0 : harmF, 1650.0, 2450.0),
               harm * 0.05 + 0.48 + presence * 0.04, presence * pick(0.26, 0.86) + stereoMid * pick(0.44, 1.55));
        design(v, 3, BT::HighShelf, clampFinite(airRaw * 8.0 + harmF * 1.42, 2450.0, 3900.0), 0.56,
               presence * pick(0.03, 0.12) + stereoMid * pick(0.08, 0.34));
        finish(v, kLayouts[4].curve, pd + 0.85, pd,
               clampFinite((presence * pick(0.006, 0.03) + stereoMid * pick(0.024, 0.135)) * (mix * 0.42 + 0.58), 0.0,
                           pick(0.044, 0.178)));
    }
    // Voice 6, projection (mid).
    {
        ColorVoice& v = voices_[5];
        const double proj =
            clampFinite(projection * 0.54 + stereoMid * 0.24 + presence * 0.17 + harm * 0.05, 0.0, 1.0);
        const double jd = proj * pick(0.36, 1.18) + presence * pick(0.12, 0.46) + harm * pick(0.12, 0.38);
        design(v, 0, BT::HighPass, clampFinite(proj * 140.0 + 760.0, 720.0, 1040.0), 0.707, 0.0);
        design(v, 1, BT::LowPass, clampFinite(proj * 520.0 + 3350.0 - velvet * 140.0, 3100.0, 4300.0), 0.707, 0.0);
        design(v, 2, BT::Peaking, clampFinite(presence * 260.0 + 1780.0 + proj * 210.0, 1580.0, 2380.0),
               proj * 0.06 + 0.46, proj * pick(0.58, 1.72) + presence * pick(0.12, 0.38));
        design(v, 3, BT::Peaking, 980.0, 0.78, proj * pick(-0.18, -0.54));
        design(v, 4, BT::Peaking, clampFinite(proj * 240.0 + 3420.0, 3200.0, 4200.0), 0.72, proj * pick(-0.12, -0.42));
        finish(v, kLayouts[5].curve, jd + 0.7, jd,
               clampFinite(proj * pick(0.01, 0.054) * (mix * 0.4 + 0.6), 0.0, pick(0.02, 0.072)));
    }
    // Voice 7, sparkle (mid).
    {
        ColorVoice& v = voices_[6];
        const double sp = clampFinite(
            (1.0 - treble * 0.12) * (airPos * 0.22 + god * 0.34 + stereoMid * 0.1 + presence * 0.08), 0.0, 1.0);
        design(v, 0, BT::Peaking, 8750.0, sp * 0.2 + 0.86, 1.5);
        design(v, 1, BT::HighShelf, 8750.0, 0.78, clampFinite(sp * 0.44 + 0.1 - treble * 0.055, -0.12, 0.58));
        finish(v, kLayouts[6].curve, (sp * 0.48 + 0.14) * (1.0 - treble * 0.16),
               (1.0 - velvet * 0.18) * (V * 0.035 + 0.18 + sp * 0.62),
               clampFinite(mix * sp * pick(0.006, 0.026), 0.0, pick(0.012, 0.044)));
    }
    // Voice 8, side air (side).
    {
        ColorVoice& v = voices_[7];
        const double sa = clampFinite(harm * 0.16 + airRaw * 0.009583333333333333, 0.0, 1.0);
        const double ms = c.mode == 1 ? 0.26 : c.mode == 2 ? 0.48 : c.mode == 3 ? 0.42 : 0.14;
        design(v, 0, BT::HighPass, clampFinite(airF * 0.9 + velvet * 680.0 + treble * 360.0, 10800.0, 14800.0), 0.707,
               0.0);
        design(v, 1, BT::Peaking, clampFinite(harm * 460.0 + airF * 1.02 + treble * 420.0, 11600.0, 16200.0), 0.707,
               (airRaw * 0.012 + pick(0.022, 0.134) + harm * 0.132) * (1.0 - treble * 0.03));
        design(v, 2, BT::HighShelf, clampFinite(harm * 720.0 + airF + treble * 460.0, 12800.0, 17600.0), 0.707,
               (airRaw * 0.014 + pick(0.022, 0.172) + harm * 0.148) * (1.0 - treble * 0.03));
        finish(v, kLayouts[7].curve, (airPos * 0.15 + pick(0.02, 0.062) * V + harm * 0.28) * (1.0 - velvet * 0.22),
               (pick(0.02, 0.045) * V + harm * 0.22) * (1.0 - treble * 0.08),
               clampFinite(mix * ms * pick(sa * 0.016 + 0.004, sa * 0.158 + 0.016) * (1.0 - velvet * 0.07), 0.0,
                           pick(0.017, 0.178)));
    }
    // Voice 9, side mid (side).
    {
        ColorVoice& v = voices_[8];
        const double sd = (harm * 1.16 + pick(0.82, 2.65)) * stereoMid;
        design(v, 0, BT::HighPass, 220.0, 0.707, 0.0);
        design(v, 1, BT::LowPass, clampFinite(harmF * 1.9 + harm * 240.0, 3600.0, 5200.0), 0.707, 0.0);
        design(v, 2, BT::Peaking, clampFinite(harmF + harm * 120.0, 1850.0, 3150.0), 0.707, stereoMid * pick(0.92, 2.55));
        design(v, 3, BT::HighShelf, clampFinite(harmF * 1.55, 3000.0, 4300.0), 0.707, stereoMid * pick(0.42, 1.2));
        finish(v, kLayouts[8].curve, sd + 1.35, sd,
               clampFinite(stereoMid * pick(0.048, 0.36) * (mix * 0.44 + 0.56), 0.0, 0.46));
    }

    const double w5 = voices_[4].weight, w6 = voices_[5].weight, w7 = voices_[6].weight;
    const double w8 = voices_[7].weight, w9 = voices_[8].weight;
    outputGain_ = clampFinite(1.0 / (1.0 + airPos * mix * 0.024 + w7 * 0.04 + w5 * 0.055 + w6 * 0.066 +
                                     (harm * mix + w8) * 0.08 + w9 * 0.045 + V * mix * 0.013114754098360657),
                              pick(0.94, 0.84), 1.055);
    packLanes();
}

}  // namespace ostrel
