#include "engine/color.h"
#include "engine/sample_rate.h"
#include "engine/shaper_lanes.h"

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

constexpr double kOneOver24 = 1.0 / 24.0;
constexpr double kOneOver48 = 1.0 / 48.0;

double positive(double x) { return x > 0.0 ? x : 0.0; }  // NaN gives 0

}  // namespace

// The block kernel. Each pass runs one step of every voice over the whole block, so every loop carries
// several independent filter recurrences (the stereo groups, the mono lanes and the projection voice)
// and keeps their state in registers; the order of operations of every value is the one of the
// sample-by-sample evaluation.
template <simd::Isa kIsa>
struct ColorKernel {
    using F64x4 = simd::F64x4;
    using F64x2 = simd::F64x2;
    using Mask64x4 = simd::Mask64x4;
    using Sections4 = color_lanes::Sections4;

    // Projection: five sections in series and its curve; the weighted result replaces the mid in p.
    // Sections 0..3 run in the four lanes of one vector, skewed by one sample per lane (lane k
    // filters sample i - k in step i), so each lane's input is the previous step's output of the
    // lane before it and the four recurrences overlap; section 4 follows on lane 3. Step i runs in
    // the loop that computes the mid of sample i, beside that loop's recurrences; the curve runs
    // afterwards over the whole block, four samples at a time.
    struct Projection {
        const ColorVoice& voice;
        std::array<BiquadState, 5>& state;
        Sections4 q;
        BiquadState last;
        F64x4 y{};

        [[gnu::always_inline]] Projection(const ColorVoice& v, std::array<BiquadState, 5>& s)
            : voice(v), state(s), last(s[4]) {
            for (int k = 0; k < 4; ++k) {
                const auto section = static_cast<std::size_t>(k);
                lanes::setLane(q, k, &voice.sections[section]);
                q.z1[k] = state[section].z1;
                q.z2[k] = state[section].z2;
            }
        }

        // Section 4 of sample `sample`, which lane 3 has just produced; x * drive replaces the mid.
        [[gnu::always_inline]] void tail(double* p, std::size_t sample) {
            const double x = processMono(voice.sections[4], last, y[3]);
            p[sample] = x * voice.driveGain;
        }

        // Step i with every lane holding a sample (3 <= i < n).
        [[gnu::always_inline]] void step(double* p, std::size_t i) {
            F64x4 x = __builtin_shufflevector(y, y, 0, 0, 1, 2);
            x[0] = p[i];
            lanes::run(q, x);
            y = x;
            tail(p, i - 3);
        }

        // A step where some lane has no sample (the first three and the last three): lanes outside
        // the block keep their state.
        [[gnu::always_inline]] void edgeStep(double* p, std::size_t i, std::size_t n) {
            F64x4 x = __builtin_shufflevector(y, y, 0, 0, 1, 2);
            x[0] = i < n ? p[i] : 0.0;
            Mask64x4 live;
            for (int k = 0; k < 4; ++k) {
                const std::size_t lane = static_cast<std::size_t>(k);
                live[k] = (i >= lane && i - lane < n) ? -1 : 0;
            }
            lanes::runMasked(q, x, live);
            y = x;
            if (i >= 3 && i - 3 < n) tail(p, i - 3);
        }

        // The last three steps, the curve and the weight; keeps the state.
        [[gnu::always_inline]] void finish(const ShaperPairs& curve, double* p, std::size_t n) {
            for (std::size_t i = n; i < n + 3; ++i) edgeStep(p, i, n);
            const double weight = voice.weight, zero = voice.shaper.zeroOffset;
            const F64x4 zero4 = F64x4{} + zero;
            std::size_t i = 0;
            for (; i + 4 <= n; i += 4) {
                F64x4 v;
                simd::load(v, p + i);
                shaper_lanes::shape4<kIsa>(curve, curve, curve, curve, zero4, v);
                simd::store(p + i, weight * v);
            }
            for (; i < n; ++i) p[i] = weight * shaper_lanes::shape1<kIsa>(curve, zero, p[i]);
            for (int k = 0; k < 4; ++k) {
                const auto section = static_cast<std::size_t>(k);
                state[section].z1 = q.z1[k];
                state[section].z2 = q.z2[k];
            }
            state[4] = last;
        }
    };

    // Sample i through the sections before the stereo curves and the first two mono slots; the
    // mid for projection into p.
    [[gnu::always_inline]] static inline void inputStep(Sections4& a, Sections4& b, Sections4& c, Sections4& d,
                                                        const Mask64x4& live, const double* L, const double* R,
                                                        F64x4* s0, F64x4* s1, F64x4* m, double* p, std::size_t i) {
        const F64x4 in = {L[i], R[i], L[i], R[i]};
        const double mid = (L[i] + R[i]) * 0.5;
        const double side = (L[i] - R[i]) * 0.5;
        F64x4 x0 = in, x1 = in, xm = {mid, mid, side, side};
        lanes::run(a, x0);
        lanes::run(b, x1);
        lanes::runMasked(c, xm, live);
        lanes::runMasked(d, xm, live);
        s0[i] = x0;
        s1[i] = x1;
        m[i] = xm;
        p[i] = mid;
    }

    [[gnu::always_inline]] static inline void run(ColorStage& st, double* L, double* R, std::size_t n) {
        using lanes::run;
        using lanes::runMasked;
        using shaper_lanes::shape4;
        F64x4* s0 = st.stereo0Work_.data();
        F64x4* s1 = st.stereo1Work_.data();
        F64x4* m = st.monoWork_.data();
        double* p = st.projectionWork_.data();
        const Mask64x4 live = st.monoLive_;
        const bool projection = st.projectionRuns_;
        const ColorVoice& proj = st.voices_[5];
        const auto& curves = st.curves_;

        // Sections before the curve of the stereo voices, the first and second mono slots (the second
        // runs here rather than beside the stereo curves, whose loop is bound by the lookups'
        // throughput while this one waits on its recurrences) and the projection's filters.
        {
            Sections4 a = st.stereo0_[0], b = st.stereo1_[0], c = st.mono_[0], d = st.mono_[1];
            if (projection) {
                Projection pr(proj, st.projectionState_);
                const std::size_t head = std::min<std::size_t>(3, n);
                for (std::size_t i = 0; i < head; ++i) {
                    inputStep(a, b, c, d, live, L, R, s0, s1, m, p, i);
                    pr.edgeStep(p, i, n);
                }
                for (std::size_t i = 3; i < n; ++i) {
                    inputStep(a, b, c, d, live, L, R, s0, s1, m, p, i);
                    pr.step(p, i);
                }
                pr.finish(curves[5], p, n);
            } else {
                for (std::size_t i = 0; i < n; ++i) inputStep(a, b, c, d, live, L, R, s0, s1, m, p, i);
            }
            st.stereo0_[0] = a;
            st.stereo1_[0] = b;
            st.mono_[0] = c;
            st.mono_[1] = d;
        }
        // Stereo curves.
        {
            const F64x4 drive0 = st.stereoDrive0_, drive1 = st.stereoDrive1_;
            const F64x4 zero0 = st.stereoZero0_, zero1 = st.stereoZero1_;
            for (std::size_t i = 0; i < n; ++i) {
                F64x4 x0 = s0[i] * drive0, x1 = s1[i] * drive1;
                shape4<kIsa>(curves[0], curves[0], curves[1], curves[1], zero0, x0);
                shape4<kIsa>(curves[2], curves[2], curves[3], curves[3], zero1, x1);
                s0[i] = x0;
                s1[i] = x1;
            }
        }
        // The sections after the stereo curves, third mono slot.
        {
            Sections4 a = st.stereo0_[1], b = st.stereo1_[1], c = st.mono_[2], d = st.stereo0_[2];
            Sections4 e = st.stereoLast_;
            for (std::size_t i = 0; i < n; ++i) {
                F64x4 x0 = s0[i], x1 = s1[i];
                run(a, x0);
                run(b, x1);
                runMasked(c, m[i], live);
                run(d, x0);
                // The last sections of body and air share one vector.
                F64x4 last = __builtin_shufflevector(x0, x1, 0, 1, 6, 7);
                run(e, last);
                s0[i] = __builtin_shufflevector(last, x0, 0, 1, 6, 7);
                s1[i] = __builtin_shufflevector(x1, last, 0, 1, 6, 7);
            }
            st.stereo0_[1] = a;
            st.stereo1_[1] = b;
            st.mono_[2] = c;
            st.stereo0_[2] = d;
            st.stereoLast_ = e;
        }
        // Mono curves.
        {
            const F64x4 drive = st.monoDrive_, zero = st.monoZero_;
            for (std::size_t i = 0; i < n; ++i) {
                F64x4 xm = m[i] * drive;
                shape4<kIsa>(curves[4], curves[6], curves[7], curves[8], zero, xm);
                m[i] = xm;
            }
        }
        // Mono section after the curve, then the weighted sum.
        {
            Sections4 c = st.mono_[3];
            const F64x4 weight = st.monoWeight_;
            const double dry = st.dryWeight_, gain = st.outputGain_;
            const F64x4 weights0 = {st.voices_[0].weight, st.voices_[0].weight, st.voices_[1].weight, st.voices_[1].weight};
            const F64x4 weights1 = {st.voices_[2].weight, st.voices_[2].weight, st.voices_[3].weight, st.voices_[3].weight};
            for (std::size_t i = 0; i < n; ++i) {
                const F64x4 g0 = s0[i], g1 = s1[i];
                F64x4 y = m[i];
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
            st.mono_[3] = c;
        }
    }
};

void ColorStage::runBlock(double* L, double* R, std::size_t n) {
    ColorKernel<simd::Isa::Baseline>::run(*this, L, R, n);
}

[[OSTREL_SIMD_AVX2]] void ColorStage::runBlockAvx2(double* L, double* R, std::size_t n) {
    ColorKernel<simd::Isa::Avx2>::run(*this, L, R, n);
}

[[OSTREL_SIMD_AVX512]] void ColorStage::runBlockAvx512(double* L, double* R, std::size_t n) {
    ColorKernel<simd::Isa::Avx512>::run(*this, L, R, n);
}

void ColorStage::processBlock(double* L, double* R, std::size_t n) {
    if (!active() || L == nullptr || R == nullptr) return;
    lanes::forEachChunk<kBlock>(L, R, n, [this](double* l, double* r, std::size_t count) {
        if (simd::widestVectors())
            runBlockAvx512(l, r, count);
        else if (simd::wideVectors())
            runBlockAvx2(l, r, count);
        else
            runBlock(l, r, count);
    });
}

ColorStage::ColorStage() {
    for (std::size_t v = 0; v < kColorVoices; ++v) fillShaperPairs(curves_[v], voices_[v].shaper);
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

namespace {

// The user's colour settings as the quantities the voicing is written in: amounts as fractions,
// their positive parts, the raw percentages some terms use, the centre frequencies, the overall
// drive and the treble protection. The settings are normalised, so every fraction is in its range.
struct Voicing {
    double mix, bodyPositive, bodyRaw, warmthPct, warmthPositive, warmthRaw, airPositive, airRaw;
    double harmonics, velvet, godParticles, stereoMid, presence, projection;
    double bodyFreq, warmthFreq, harmonicsFreq, airFreq;
    double drive, treble;
    std::uint8_t mode;
    bool gentle;

    // The value of the gentle voicing or of the full one.
    double pick(double gentleValue, double fullValue) const { return gentle ? gentleValue : fullValue; }
};

Voicing makeVoicing(const ColorSettings& settings) {
    Voicing in{};
    in.mix = settings.mixPct * 0.01;
    in.bodyPositive = positive(settings.bodyPct * kOneOver24);
    in.bodyRaw = positive(settings.bodyPct);
    in.warmthPct = settings.warmthPct;
    in.warmthPositive = positive(settings.warmthPct * kOneOver24);
    in.warmthRaw = positive(settings.warmthPct);
    in.airPositive = positive(settings.airPct * kOneOver48);
    in.airRaw = positive(settings.airPct);
    in.harmonics = settings.harmonicsPct * 0.01;
    in.velvet = settings.velvetTreblePct * 0.01;
    const double repair = settings.aiHighRepairPct * 0.01;
    in.godParticles = settings.godParticlesPct * 0.01;
    in.stereoMid = settings.stereoMidPct * 0.01;
    in.presence = settings.vocalPresencePct * 0.01;
    in.projection = settings.midProjectionPct * 0.01;
    in.bodyFreq = settings.bodyFreq;
    in.warmthFreq = settings.warmthFreq;
    in.harmonicsFreq = settings.harmonicsFreq;
    in.airFreq = settings.airFreq;
    in.mode = settings.mode;
    in.gentle = settings.mode == 0 && settings.driveDb <= 2.2f && settings.mixPct <= 16.0f;

    double modeScale = 0.58;
    if (!in.gentle)
        modeScale = settings.mode == 0 ? 0.58 : settings.mode == 1 ? 0.84 : settings.mode == 2 ? 0.92 : 0.96;
    const double driveCap = in.pick(5.2, 12.2);
    in.drive = clampFinite(settings.driveDb * 0.92 + settings.harmonicsPct * 0.034, 0.0, driveCap) * modeScale;
    in.treble = clampFinite(in.velvet * 0.48 + repair * 0.34, 0.0, 1.0);
    return in;
}

// Designs one voice: its sections at the stage's rate, its curve (refreshing the lane copy of the
// table only when the curve was rebuilt), its drive gain and weight.
struct VoiceDesign {
    ColorVoice& voice;
    ShaperPairs& curveLanes;
    std::uint8_t curve;
    std::uint8_t variant;
    double sampleRate;

    void section(std::size_t index, BiquadType type, double frequency, double q, double gainDb) const {
        designBiquad(voice.sections[index], type, sampleRate, frequency, q, gainDb);
    }

    void finish(double curveDrive, double driveGainDb, double weight) const {
        const std::uint8_t curveBefore = voice.shaper.cachedCurve, variantBefore = voice.shaper.cachedVariant;
        const double driveBefore = voice.shaper.cachedDrive;
        buildShaper(voice.shaper, curve, curveDrive, variant);
        // Only a rebuilt table needs its lane copy refreshed (the cache fields move on every rebuild).
        if (voice.shaper.cachedCurve != curveBefore || voice.shaper.cachedVariant != variantBefore ||
            !(voice.shaper.cachedDrive == driveBefore))
            fillShaperPairs(curveLanes, voice.shaper);
        voice.driveGain = dbToGainF(static_cast<float>(driveGainDb));
        voice.weight = weight;
    }
};

// Voice 1, body: low band, saturated, then shaped.
void designBody(VoiceDesign& voice, const Voicing& in) {
    voice.section(0, BiquadType::LowPass, clampFinite((in.bodyPositive * 0.1 + 1.22) * in.bodyFreq, 118.0, 350.0), 0.62,
                  0.0);
    voice.section(1, BiquadType::HighPass, clampFinite(in.bodyPositive * 8.0 + in.bodyFreq * 0.34, 42.0, 96.0), 0.707,
                  0.0);
    voice.section(2, BiquadType::LowPass, clampFinite(in.bodyFreq * 3.85 + in.harmonics * 120.0, 430.0, 900.0), 0.707,
                  0.0);
    voice.section(3, BiquadType::Peaking, clampFinite(in.bodyPositive * 36.0 + in.bodyFreq * 0.66, 95.0, 220.0), 0.72,
                  in.bodyRaw * 0.145 + in.pick(0.25, 1.35) + in.harmonics * 0.42);
    voice.finish(in.pick(0.3, 0.44) * in.drive + in.bodyRaw * 0.03, in.pick(0.22, 0.36) * in.drive + in.bodyRaw * 0.026,
                 clampFinite(in.mix * in.pick(0.06, in.bodyPositive * 0.34 + 0.18 + in.harmonics * 0.08), 0.0, 0.355));
}

// Voice 2, warmth: the low mids.
void designWarmth(VoiceDesign& voice, const Voicing& in) {
    voice.section(0, BiquadType::Peaking, clampFinite(in.warmthFreq - in.warmthPositive * 18.0, 330.0, 720.0),
                  in.warmthPositive * 0.1 + 0.58, 3.0);
    voice.section(1, BiquadType::HighPass, 90.0, 0.707, 0.0);
    voice.section(2, BiquadType::Peaking, clampFinite(in.warmthFreq + in.warmthPositive * 18.0 + 35.0, 360.0, 760.0),
                  0.72, in.warmthPct * 0.084 + in.harmonics * in.pick(0.08, 0.34));
    voice.finish(in.pick(0.2, 0.32) * in.drive + in.warmthRaw * 0.024,
                 in.pick(0.22, 0.34) * in.drive + in.warmthRaw * 0.025,
                 in.mix * in.pick(0.08, in.warmthPositive * 0.34 + 0.18 + in.harmonics * 0.12));
}

// Voice 3, harmonics: the upper mids.
void designHarmonics(VoiceDesign& voice, const Voicing& in) {
    const double centre = (in.mode == 1 && in.harmonicsFreq >= 2100.0) ? 2100.0 : in.harmonicsFreq;
    voice.section(0, BiquadType::Peaking, clampFinite(in.harmonics * 180.0 + centre, 1250.0, 3600.0),
                  in.harmonics * 0.12 + 0.58, 2.4);
    voice.section(1, BiquadType::Peaking, clampFinite(in.airRaw * 10.0 + in.harmonicsFreq * 1.42, 2300.0, 4800.0), 0.68,
                  in.airRaw * 0.012 + in.pick(0.04, 0.42) + in.harmonics * in.pick(0.08, 0.26));
    voice.finish(in.pick(0.09, 0.17) * in.drive + in.harmonics * 0.28,
                 in.pick(0.11, 0.2) * in.drive + in.harmonics * in.pick(0.14, 0.36),
                 in.mix * in.pick(0.035, in.warmthPositive * 0.035 + in.harmonics * 0.12 + 0.09));
}

// Voice 4, air: the top octave.
void designAir(VoiceDesign& voice, const Voicing& in) {
    voice.section(
        0, BiquadType::HighPass,
        clampFinite(in.airFreq - in.airPositive * 40.0 + in.velvet * 760.0 + in.treble * 260.0, 10800.0, 16000.0),
        in.harmonics * 0.014 + 0.28 - in.velvet * 0.05, 0.0);
    voice.section(1, BiquadType::HighPass,
                  clampFinite(in.airFreq * 0.68 + in.velvet * 760.0 + in.treble * 320.0, 9000.0, 11200.0), 0.707, 0.0);
    voice.section(
        2, BiquadType::HighShelf,
        clampFinite(in.velvet * 1280.0 + in.treble * 520.0 + in.harmonics * 820.0 + in.airFreq, 12400.0, 17800.0),
        0.42 - in.velvet * 0.1,
        (in.harmonics * in.pick(0.078, 0.25) + in.velvet * 0.09 + in.airRaw * 0.022 + in.pick(0.04, 0.38)) *
            (1.0 - in.treble * 0.026));
    const double curveDrive = (in.pick(0.056, 0.122) * in.drive + in.harmonics * 0.4 + in.airPositive * 0.25) *
                              (1.0 - in.velvet * 0.22) * (1.0 - in.treble * 0.055);
    const double driveDb = (1.0 - in.treble * 0.045) * (1.0 - in.velvet * 0.24) *
                           (in.pick(0.052, 0.108) * in.drive + in.harmonics * 0.34 + in.airPositive * 0.2);
    const double weight = std::max(in.pick(in.airPositive * 0.066 + 0.03 + in.velvet * 0.012,
                                           in.velvet * 0.03 + in.harmonics * 0.106 + in.airPositive * 0.296 + 0.106),
                                   0.0) *
                          in.mix * (1.0 - in.treble * 0.03);
    voice.finish(curveDrive, driveDb, weight);
}

// Voice 5, presence, on the mid.
void designPresence(VoiceDesign& voice, const Voicing& in) {
    const double curveDrive = (in.presence * in.pick(0.1, 0.34) + in.stereoMid * in.pick(0.28, 0.72)) * in.harmonics +
                              in.presence * in.pick(0.3, 0.82) + in.stereoMid * in.pick(0.66, 1.92) +
                              in.warmthPositive * 0.24;
    voice.section(0, BiquadType::HighPass, clampFinite(in.warmthPositive * 45.0 + in.warmthFreq + 120.0, 560.0, 860.0),
                  0.707, 0.0);
    voice.section(1, BiquadType::LowPass, clampFinite(in.harmonicsFreq * 1.95 + in.harmonics * 180.0, 3400.0, 5000.0),
                  0.707, 0.0);
    voice.section(
        2, BiquadType::Peaking,
        clampFinite(in.presence > 0.08 ? in.presence * 120.0 + 1980.0 + in.harmonics * 60.0 : in.harmonicsFreq, 1650.0,
                    2450.0),
        in.harmonics * 0.05 + 0.48 + in.presence * 0.04,
        in.presence * in.pick(0.26, 0.86) + in.stereoMid * in.pick(0.44, 1.55));
    voice.section(3, BiquadType::HighShelf, clampFinite(in.airRaw * 8.0 + in.harmonicsFreq * 1.42, 2450.0, 3900.0),
                  0.56, in.presence * in.pick(0.03, 0.12) + in.stereoMid * in.pick(0.08, 0.34));
    voice.finish(curveDrive + 0.85, curveDrive,
                 clampFinite((in.presence * in.pick(0.006, 0.03) + in.stereoMid * in.pick(0.024, 0.135)) *
                                 (in.mix * 0.42 + 0.58),
                             0.0, in.pick(0.044, 0.178)));
}

// Voice 6, projection, on the mid (runs on its own).
void designProjection(VoiceDesign& voice, const Voicing& in) {
    const double amount =
        clampFinite(in.projection * 0.54 + in.stereoMid * 0.24 + in.presence * 0.17 + in.harmonics * 0.05, 0.0, 1.0);
    const double curveDrive =
        amount * in.pick(0.36, 1.18) + in.presence * in.pick(0.12, 0.46) + in.harmonics * in.pick(0.12, 0.38);
    voice.section(0, BiquadType::HighPass, clampFinite(amount * 140.0 + 760.0, 720.0, 1040.0), 0.707, 0.0);
    voice.section(1, BiquadType::LowPass, clampFinite(amount * 520.0 + 3350.0 - in.velvet * 140.0, 3100.0, 4300.0),
                  0.707, 0.0);
    voice.section(2, BiquadType::Peaking, clampFinite(in.presence * 260.0 + 1780.0 + amount * 210.0, 1580.0, 2380.0),
                  amount * 0.06 + 0.46, amount * in.pick(0.58, 1.72) + in.presence * in.pick(0.12, 0.38));
    voice.section(3, BiquadType::Peaking, 980.0, 0.78, amount * in.pick(-0.18, -0.54));
    voice.section(4, BiquadType::Peaking, clampFinite(amount * 240.0 + 3420.0, 3200.0, 4200.0), 0.72,
                  amount * in.pick(-0.12, -0.42));
    voice.finish(curveDrive + 0.7, curveDrive,
                 clampFinite(amount * in.pick(0.01, 0.054) * (in.mix * 0.4 + 0.6), 0.0, in.pick(0.02, 0.072)));
}

// Voice 7, sparkle, on the mid.
void designSparkle(VoiceDesign& voice, const Voicing& in) {
    const double sparkle = clampFinite((1.0 - in.treble * 0.12) * (in.airPositive * 0.22 + in.godParticles * 0.34 +
                                                                   in.stereoMid * 0.1 + in.presence * 0.08),
                                       0.0, 1.0);
    voice.section(0, BiquadType::Peaking, 8750.0, sparkle * 0.2 + 0.86, 1.5);
    voice.section(1, BiquadType::HighShelf, 8750.0, 0.78,
                  clampFinite(sparkle * 0.44 + 0.1 - in.treble * 0.055, -0.12, 0.58));
    voice.finish((sparkle * 0.48 + 0.14) * (1.0 - in.treble * 0.16),
                 (1.0 - in.velvet * 0.18) * (in.drive * 0.035 + 0.18 + sparkle * 0.62),
                 clampFinite(in.mix * sparkle * in.pick(0.006, 0.026), 0.0, in.pick(0.012, 0.044)));
}

// Voice 8, side air, on the side.
void designSideAir(VoiceDesign& voice, const Voicing& in) {
    const double sideAir = clampFinite(in.harmonics * 0.16 + in.airRaw * (0.23 * kOneOver24), 0.0, 1.0);
    const double modeShare = in.mode == 1 ? 0.26 : in.mode == 2 ? 0.48 : in.mode == 3 ? 0.42 : 0.14;
    voice.section(0, BiquadType::HighPass,
                  clampFinite(in.airFreq * 0.9 + in.velvet * 680.0 + in.treble * 360.0, 10800.0, 14800.0), 0.707, 0.0);
    voice.section(1, BiquadType::Peaking,
                  clampFinite(in.harmonics * 460.0 + in.airFreq * 1.02 + in.treble * 420.0, 11600.0, 16200.0), 0.707,
                  (in.airRaw * 0.012 + in.pick(0.022, 0.134) + in.harmonics * 0.132) * (1.0 - in.treble * 0.03));
    voice.section(2, BiquadType::HighShelf,
                  clampFinite(in.harmonics * 720.0 + in.airFreq + in.treble * 460.0, 12800.0, 17600.0), 0.707,
                  (in.airRaw * 0.014 + in.pick(0.022, 0.172) + in.harmonics * 0.148) * (1.0 - in.treble * 0.03));
    voice.finish(
        (in.airPositive * 0.15 + in.pick(0.02, 0.062) * in.drive + in.harmonics * 0.28) * (1.0 - in.velvet * 0.22),
        (in.pick(0.02, 0.045) * in.drive + in.harmonics * 0.22) * (1.0 - in.treble * 0.08),
        clampFinite(
            in.mix * modeShare * in.pick(sideAir * 0.016 + 0.004, sideAir * 0.158 + 0.016) * (1.0 - in.velvet * 0.07),
            0.0, in.pick(0.017, 0.178)));
}

// Voice 9, side mid, on the side.
void designSideMid(VoiceDesign& voice, const Voicing& in) {
    const double curveDrive = (in.harmonics * 1.16 + in.pick(0.82, 2.65)) * in.stereoMid;
    voice.section(0, BiquadType::HighPass, 220.0, 0.707, 0.0);
    voice.section(1, BiquadType::LowPass, clampFinite(in.harmonicsFreq * 1.9 + in.harmonics * 240.0, 3600.0, 5200.0),
                  0.707, 0.0);
    voice.section(2, BiquadType::Peaking, clampFinite(in.harmonicsFreq + in.harmonics * 120.0, 1850.0, 3150.0), 0.707,
                  in.stereoMid * in.pick(0.92, 2.55));
    voice.section(3, BiquadType::HighShelf, clampFinite(in.harmonicsFreq * 1.55, 3000.0, 4300.0), 0.707,
                  in.stereoMid * in.pick(0.42, 1.2));
    voice.finish(curveDrive + 1.35, curveDrive,
                 clampFinite(in.stereoMid * in.pick(0.048, 0.36) * (in.mix * 0.44 + 0.56), 0.0, 0.46));
}

using VoiceDesignFunction = void (*)(VoiceDesign&, const Voicing&);
constexpr std::array<VoiceDesignFunction, kColorVoices> kVoiceDesigns = {
    designBody,       designWarmth,  designHarmonics, designAir,     designPresence,
    designProjection, designSparkle, designSideAir,   designSideMid,
};

// The output gain that keeps the sum near the dry level, from the weights of the mid and side voices.
double outputGainFor(const Voicing& in, const std::array<ColorVoice, kColorVoices>& voices) {
    const double presence = voices[4].weight, projection = voices[5].weight, sparkle = voices[6].weight;
    const double sideAir = voices[7].weight, sideMid = voices[8].weight;
    constexpr double kDrivePerCap = 0.16 / 12.2;
    return clampFinite(
        1.0 / (1.0 + in.airPositive * in.mix * 0.024 + sparkle * 0.04 + presence * 0.055 + projection * 0.066 +
               (in.harmonics * in.mix + sideAir) * 0.08 + sideMid * 0.045 + in.drive * in.mix * kDrivePerCap),
        in.pick(0.94, 0.84), 1.055);
}

}  // namespace

// The settings go through the configuration's own normalisation first, so the voicing can rely on
// every range (the engine passes normalised settings, which this leaves unchanged).
void ColorStage::apply(const ColorSettings& settings) {
    settings_ = settings;
    if (!active()) return;

    MasteringConfig holder;
    holder.color = settings;
    const ColorSettings normalized = normalizeConfig(holder).color;
    const Voicing in = makeVoicing(normalized);
    gentle_ = in.gentle;
    dryWeight_ = 1.0 - in.mix * in.pick(0.055, 0.105);
    for (std::size_t v = 0; v < kColorVoices; ++v) {
        VoiceDesign design{voices_[v], curves_[v], kLayouts[v].curve, normalized.mode, sampleRate_};
        kVoiceDesigns[v](design, in);
    }
    outputGain_ = outputGainFor(in, voices_);
    packLanes();
}

}  // namespace ostrel
