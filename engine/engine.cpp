/*
 * Runs interleaved float audio through the mastering chain in place, one short block at a time.
 * Each block is split into left and right, guarded against non-finite samples, widened to double
 * for the filters and dynamics, and then crossfaded with its own guarded input to give a
 * click-free bypass. The passes at both ends of the chain also gather peaks and correlation, which
 * go to the telemetry and to the automatic gains; those gains take effect one block later, so they
 * form a feedback loop across blocks. Designs depend on the configuration and the rate, while
 * signal memory is cleared separately, so preparing for a rate has to come before audio is
 * processed.
 */
#include "engine/engine.h"
#include "engine/math.h"
#include "engine/sample_rate.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/filter_cascade.h"
#include "engine/simd.h"

namespace ostrel {

MasteringEngine::MasteringEngine() {
    telemetry_ = EngineTelemetry{};
    telemetry_.correlation = 1.0f;
}

// The order matters at the end: the stages first take the new rate with the settings they hold,
// applyConfig then hands them the engine's configuration, and reset comes last because it copies
// the bypass target that applyConfig sets.
void MasteringEngine::prepare(double sampleRate) {
    sampleRate_ = floorSampleRate(sampleRate);
    designBiquad(dcFilter_, BiquadType::HighPass, sampleRate_, 18.0, 0.707, 0.0);
    compressor_.prepare(sampleRate_);
    color_.prepare(sampleRate_);
    stereoImage_.prepare(sampleRate_);
    smartGain_.prepare(sampleRate_);
    analyzer_.prepare(sampleRate_);
    limiter_.prepare(sampleRate_);
    // The share of the remaining distance that the bypass weight covers per frame. At 48000 Hz it
    // is 1 - exp(-1/2160), about 0.00046, so roughly 63 % of a change is done after 2160 frames.
    bypassMixCoeff_ = 1.0 - math::exp(-(1.0 / 0.045) / sampleRate_);  // 45 ms
    configCurrent_ = false;  // the stored configuration must be designed again at the new rate
    // The argument is config_ itself. applyConfig works from its normalized copy, so assigning to
    // config_ does not disturb what it reads.
    applyConfig(config_);
    reset();
}

void MasteringEngine::applyConfig(const MasteringConfig& config) {
    // Normalizing comes before the comparison, so two requests that differ only in what
    // normalization removes count as the same configuration. config_ therefore holds a normalized
    // value after the first call.
    const MasteringConfig normalized = normalizeConfig(config);
    // Every stage derives its designs and gains from its settings and the rate alone, so the same
    // configuration at the same rate would change nothing.
    if (configCurrent_ && normalized == config_) return;
    config_ = normalized;
    configCurrent_ = true;
    // Bands from bandCount upwards keep their earlier design; runFilters stops at the same count,
    // so they do not sound.
    for (std::size_t i = 0; i < config_.bandCount; ++i) designEqBand(eqBands_[i], config_.bands[i], sampleRate_);
    compressor_.apply(config_.compressor);
    color_.apply(config_.color);
    stereoImage_.apply(config_.width);
    limiter_.apply(config_.output);
    inputGain_ = dbToGainF(config_.output.inputGainDb);
    outputGain_ = dbToGainF(config_.output.outputGainDb);
    // Only the target changes here. processBlock moves bypassMix_ towards it frame by frame, so
    // switching bypass during playback is a fade and not a jump.
    bypassMixTarget_ = config_.output.bypass ? 0.0 : 1.0;
}

// Clears signal memory and meters but keeps the configuration and the designs, so processing can
// go on without another prepare.
void MasteringEngine::reset() {
    dcLeft_ = dcRight_ = BiquadState{};
    for (EqBandProcessor& band : eqBands_) clearEqBand(band);
    compressor_.clear();
    color_.clear();
    stereoImage_.clear();
    smartGain_.clear();
    analyzer_.clear();
    limiter_.clear();
    // Jumps to the target, so the first block after a reset does not start in the middle of a
    // fade.
    bypassMix_ = bypassMixTarget_;

    const EngineTelemetry idle{};
    telemetry_ = idle;
    telemetry_.correlation = 1.0f;
    telemetry_.spectrumInDb.fill(-96.0f);
    telemetry_.spectrumOutDb.fill(-96.0f);
}

// Only the first two channels of a wider layout are read and written; the others keep their
// samples. Blocks start anew with each call: with blocks of 256, a call of 600 frames runs as 256,
// 256 and 88. As the smart gains move once per block, the caller's buffer size also decides where
// they step. An empty or null call leaves the telemetry as it was.
void MasteringEngine::process(float* samples, std::uint64_t frameCount, std::uint64_t channelCount) {
    if (samples == nullptr || frameCount == 0 || channelCount == 0) return;
    float left[kEngineBlockFrames];
    float right[kEngineBlockFrames];
    const std::size_t stride = static_cast<std::size_t>(channelCount);
    std::uint64_t done = 0;
    while (done < frameCount) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kEngineBlockFrames, frameCount - done));
        float* base = samples + static_cast<std::size_t>(done) * stride;
        if (stride == 2) {  // the common layout, with a constant stride the copies vectorise
            for (std::size_t i = 0; i < n; ++i) {
                left[i] = base[i * 2];
                right[i] = base[i * 2 + 1];
            }
        } else if (stride > 2) {
            for (std::size_t i = 0; i < n; ++i) {
                left[i] = base[i * stride];
                right[i] = base[i * stride + 1];
            }
        } else {
            // Mono feeds both sides with the same signal; on the way out the two sides are
            // averaged, which returns the value unchanged when they are equal.
            for (std::size_t i = 0; i < n; ++i) left[i] = right[i] = base[i];
        }
        processBlock(left, right, n);
        if (stride == 2) {
            for (std::size_t i = 0; i < n; ++i) {
                base[i * 2] = left[i];
                base[i * 2 + 1] = right[i];
            }
        } else if (stride > 2) {
            for (std::size_t i = 0; i < n; ++i) {
                base[i * stride] = left[i];
                base[i * stride + 1] = right[i];
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) base[i] = (left[i] + right[i]) * 0.5f;
        }
        done += n;
    }
}

namespace {

inline double finiteOrZero(double x) { return std::isfinite(x) ? x : 0.0; }
inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

namespace {

// A stage's block kernel when it has one, otherwise its per-pair call.
template <typename Stage>
void runStageBlock(Stage& stage, double* L, double* R, std::size_t n) {
    if constexpr (requires { stage.processBlock(L, R, n); }) {
        stage.processBlock(L, R, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) stage.process(L[i], R[i]);
    }
}

}  // namespace

// Collects the DC filter and the sections of all active bands into one list, in signal order, so
// that a single runCascade call handles them. The entries point at the engine's own designs and
// states, so the filter memory carries over to the next block although the list is local.
void MasteringEngine::runFilters(double* L, double* R, std::size_t n) {
    // The capacity has to cover the DC section plus the sections of every active band, since count
    // grows without being compared with it.
    CascadeSection sections[kMaxCascadeSections];
    std::size_t count = 0;
    sections[count++] = {&dcFilter_, &dcLeft_, &dcRight_};
    if (config_.eqEnabled) {
        for (std::size_t b = 0; b < config_.bandCount; ++b) {
            EqBandProcessor& band = eqBands_[b];
            if (!band.active) continue;
            for (std::uint64_t k = 0; k < band.count; ++k)
                sections[count++] = {&band.sections[k], &band.left[k], &band.right[k]};
        }
    }
    runCascade(sections, count, L, R, n);
}

namespace {

using simd::F32x4;
using simd::F64x4;
using simd::Mask32x4;
using simd::Mask64x4;

// The input guard (NaN and infinities become 0), the input peaks and the chain's input (the
// guarded input times the input gain, then the headroom gain), four frames at a time. The largest
// magnitude does not depend on the order in which the frames are compared.
[[gnu::always_inline]] inline void guardInput(const float* left, const float* right, double* xL, double* xR,
                                              double* L, double* R, double inputGain, double headroomGain,
                                              std::size_t n, double& peakL, double& peakR) {
    // One running peak per vector lane, folded into one per channel after the loop. They are taken
    // before the input and headroom gains, so the headroom cut does not influence the input level
    // from which it is computed.
    F64x4 pl{}, pr{};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        F32x4 fl, fr;
        simd::load(fl, left + i);
        simd::load(fr, right + i);
        F64x4 l = __builtin_convertvector(fl, F64x4), r = __builtin_convertvector(fr, F64x4);
        const F64x4 al = simd::magnitude(l), ar = simd::magnitude(r);
        const Mask64x4 okL = simd::finiteMagnitude(al), okR = simd::finiteMagnitude(ar);
        l = simd::select(okL, l, F64x4{});
        r = simd::select(okR, r, F64x4{});
        // The finite mask keeps an infinite sample, which would win every comparison, out of the
        // peak.
        pl = simd::select(okL && pl < al, al, pl);
        pr = simd::select(okR && pr < ar, ar, pr);
        simd::store(xL + i, l);
        simd::store(xR + i, r);
        // The factors multiply in the same order as in the tail loop below, so a frame gets the
        // same bits whichever loop handles it.
        const F64x4 gl = inputGain * l * headroomGain, gr = inputGain * r * headroomGain;
        simd::store(L + i, gl);
        simd::store(R + i, gr);
    }
    double ml = std::max(std::max(pl[0], pl[1]), std::max(pl[2], pl[3]));
    double mr = std::max(std::max(pr[0], pr[1]), std::max(pr[2], pr[3]));
    for (; i < n; ++i) {
        xL[i] = finiteOrZero(static_cast<double>(left[i]));
        xR[i] = finiteOrZero(static_cast<double>(right[i]));
        ml = std::max(ml, std::fabs(xL[i]));
        mr = std::max(mr, std::fabs(xR[i]));
        L[i] = inputGain * xL[i] * headroomGain;
        R[i] = inputGain * xR[i] * headroomGain;
    }
    peakL = ml;
    peakR = mr;
}

// The correlation sums of the output, added in frame order (a different order gives other bits).
struct CorrelationSums {
    double ll = 0.0, lr = 0.0, rr = 0.0;
};

// Output gain, bypass crossfade and the output guard for the processed prefix [0, m); the rest
// leaves as it came (after the input guard). Also the output peaks and the correlation sums: their
// additions are a chain through every frame, which here runs beside the mix's own work instead of
// in a loop of its own. With kMonoMixes also the analyzer's mono mixes of the input (dry) and of
// the output (wet; the input's where the chain did not run).
template <bool kMonoMixes>
[[gnu::always_inline]] inline void mixOutput(const double* L, const double* R, const double* xL, const double* xR,
                                             const double* mix, std::size_t m, std::size_t n, double outputGain,
                                             float* left, float* right, double& peakL, double& peakR,
                                             CorrelationSums& sums, float* dry, float* wet) {
    double sumLL = 0.0, sumLR = 0.0, sumRR = 0.0;
    F32x4 pl{}, pr{};
    std::size_t i = 0;
    // Whole groups inside the processed prefix only. With m = 6 and n = 10, frames 0 to 3 run
    // here, and the scalar loop mixes frames 4 and 5 and passes on 6 to 9.
    for (; i + 4 <= m; i += 4) {
        F64x4 l, r, dl, dr, w;
        simd::load(l, L + i);
        simd::load(r, R + i);
        simd::load(dl, xL + i);
        simd::load(dr, xR + i);
        simd::load(w, mix + i);
        const F64x4 outL = l * outputGain, outR = r * outputGain;
        F32x4 yl = __builtin_convertvector(w * outL + (1.0 - w) * dl, F32x4);
        F32x4 yr = __builtin_convertvector(w * outR + (1.0 - w) * dr, F32x4);
        const F32x4 al = simd::magnitude(yl), ar = simd::magnitude(yr);
        const Mask32x4 okL = simd::finiteMagnitude(al), okR = simd::finiteMagnitude(ar);
        // The guard follows the narrowing to float, so a finite double too large for a float,
        // which becomes infinite there, is silenced too.
        yl = simd::select(okL, yl, F32x4{});
        yr = simd::select(okR, yr, F32x4{});
        pl = simd::select(okL && pl < al, al, pl);
        pr = simd::select(okR && pr < ar, ar, pr);
        simd::store(left + i, yl);
        simd::store(right + i, yr);
        // Squares and products come from the rounded float samples that leave the engine. Two
        // 24-bit significands multiply exactly in a double, so only the additions round.
        const F64x4 ol = __builtin_convertvector(yl, F64x4), orr = __builtin_convertvector(yr, F64x4);
        const F64x4 ll = ol * ol, lr = ol * orr, rr = orr * orr;
        for (int j = 0; j < 4; ++j) {
            sumLL += ll[j];
            sumLR += lr[j];
            sumRR += rr[j];
        }
        if constexpr (kMonoMixes) {
            simd::store(dry + i, __builtin_convertvector((dl + dr) * 0.5, F32x4));
            simd::store(wet + i, (yl + yr) * 0.5f);
        }
    }
    float ml = std::max(std::max(pl[0], pl[1]), std::max(pl[2], pl[3]));
    float mr = std::max(std::max(pr[0], pr[1]), std::max(pr[2], pr[3]));
    for (; i < n; ++i) {
        float yL, yR;
        if (i < m) {
            const double outL = L[i] * outputGain;
            const double outR = R[i] * outputGain;
            yL = finiteOrZero(static_cast<float>(mix[i] * outL + (1.0 - mix[i]) * xL[i]));
            yR = finiteOrZero(static_cast<float>(mix[i] * outR + (1.0 - mix[i]) * xR[i]));
        } else {
            // The value was widened from a float, so narrowing it gives back the same sample.
            yL = static_cast<float>(xL[i]);
            yR = static_cast<float>(xR[i]);
        }
        left[i] = yL;
        right[i] = yR;
        ml = std::max(ml, std::fabs(yL));
        mr = std::max(mr, std::fabs(yR));
        const double dL = yL, dR = yR;
        sumLL += dL * dL;
        sumLR += dL * dR;
        sumRR += dR * dR;
        if constexpr (kMonoMixes) {
            dry[i] = static_cast<float>((xL[i] + xR[i]) * 0.5);
            wet[i] = i < m ? (yL + yR) * 0.5f : dry[i];
        }
    }
    peakL = ml;
    peakR = mr;
    sums = {sumLL, sumLR, sumRR};
}

void guardInputBase(const float* left, const float* right, double* xL, double* xR, double* L, double* R,
                    double inputGain, double headroomGain, std::size_t n, double& peakL, double& peakR) {
    guardInput(left, right, xL, xR, L, R, inputGain, headroomGain, n, peakL, peakR);
}
void mixOutputBase(const double* L, const double* R, const double* xL, const double* xR, const double* mix,
                   std::size_t m, std::size_t n, double outputGain, float* left, float* right, double& peakL,
                   double& peakR, CorrelationSums& sums, float* dry, float* wet) {
    // A non-null dry selects the mono mixes once per block. wet is not tested, so both pointers
    // must be given together.
    if (dry != nullptr)
        return mixOutput<true>(L, R, xL, xR, mix, m, n, outputGain, left, right, peakL, peakR, sums, dry, wet);
    mixOutput<false>(L, R, xL, xR, mix, m, n, outputGain, left, right, peakL, peakR, sums, dry, wet);
}
[[OSTREL_SIMD_AVX2]] void guardInputAvx2(const float* left, const float* right, double* xL, double* xR,
                                            double* L, double* R, double inputGain, double headroomGain,
                                            std::size_t n, double& peakL, double& peakR) {
    guardInput(left, right, xL, xR, L, R, inputGain, headroomGain, n, peakL, peakR);
}
[[OSTREL_SIMD_AVX2]] void mixOutputAvx2(const double* L, const double* R, const double* xL, const double* xR,
                                           const double* mix, std::size_t m, std::size_t n, double outputGain,
                                           float* left, float* right, double& peakL, double& peakR,
                                           CorrelationSums& sums, float* dry, float* wet) {
    if (dry != nullptr)
        return mixOutput<true>(L, R, xL, xR, mix, m, n, outputGain, left, right, peakL, peakR, sums, dry, wet);
    mixOutput<false>(L, R, xL, xR, mix, m, n, outputGain, left, right, peakL, peakR, sums, dry, wet);
}

}  // namespace

// n must not exceed kEngineBlockFrames, the size of the local buffers. left and right serve as
// input and output: guardInput copies them to xL and xR before mixOutput overwrites them.
void MasteringEngine::processBlock(float* left, float* right, std::size_t n) {
    // Both gains were set at the end of an earlier block and hold for this whole one; the update
    // below is first heard in the next block.
    const double headroomGain = smartGain_.headroomGain;
    const double makeupGain = smartGain_.makeupGain;

    double xL[kEngineBlockFrames], xR[kEngineBlockFrames];
    double L[kEngineBlockFrames], R[kEngineBlockFrames];
    double mix[kEngineBlockFrames];
    double inPeakL = 0.0, inPeakR = 0.0;

    // Input guard, input meters, the chain's input and the bypass weight of every frame. The chain
    // runs while the weight is above 1e-5 or the target is not 0; the weight only moves towards its
    // target, so the frames that run the chain are always a prefix of the block.
    const bool wide = simd::wideVectors();
    if (wide)
        guardInputAvx2(left, right, xL, xR, L, R, inputGain_, headroomGain, n, inPeakL, inPeakR);
    else
        guardInputBase(left, right, xL, xR, L, R, inputGain_, headroomGain, n, inPeakL, inPeakR);
    std::size_t processed = 0;
    if (bypassMix_ == bypassMixTarget_) {
        for (std::size_t i = 0; i < n; ++i) mix[i] = bypassMix_;
        if (bypassMix_ > 1e-5 || bypassMixTarget_ != 0.0) processed = n;
    } else {
        // Fading out from 1 at 48000 Hz, the weight falls as exp(-i/2160) and passes 1e-5 after
        // about 24900 frames, half a second; from there the chain is skipped. Fading in, the
        // target is 1, so the chain runs from the first frame however small the weight is.
        for (std::size_t i = 0; i < n; ++i) {
            if (bypassMix_ != bypassMixTarget_) bypassMix_ += (bypassMixTarget_ - bypassMix_) * bypassMixCoeff_;
            mix[i] = bypassMix_;
            if (processed == i && (bypassMix_ > 1e-5 || bypassMixTarget_ != 0.0)) processed = i + 1;
        }
    }

    const std::size_t m = processed;
    // When the chain is skipped, the stages keep the filter memory, envelopes and gain reductions
    // of the last block they processed, and continue from there.
    if (m > 0) {
        runFilters(L, R, m);
        compressor_.processBlock(L, R, m);
        runStageBlock(color_, L, R, m);
        runStageBlock(stereoImage_, L, R, m);
        // The makeup boost comes before the limiter so that the ceiling also holds for the boosted
        // signal. outputGain_ is applied later, in mixOutput, and so scales the limited level.
        for (std::size_t i = 0; i < m; ++i) {
            L[i] *= makeupGain;
            R[i] *= makeupGain;
        }
        limiter_.processBlock(L, R, m);
    }

    // The output, its meters and, while the analyzer runs, its mono mixes in one pass.
    double outPeakL = 0.0, outPeakR = 0.0;
    CorrelationSums sums;
    float dryChunk[kEngineBlockFrames];
    float wetChunk[kEngineBlockFrames];
    const bool analyze = analyzerEnabled;
    float* dry = analyze ? dryChunk : nullptr;
    float* wet = analyze ? wetChunk : nullptr;
    if (wide)
        mixOutputAvx2(L, R, xL, xR, mix, m, n, outputGain_, left, right, outPeakL, outPeakR, sums, dry, wet);
    else
        mixOutputBase(L, R, xL, xR, mix, m, n, outputGain_, left, right, outPeakL, outPeakR, sums, dry, wet);

    // A block holds at most 256 frames, so its analysis values form one chunk.
    if (analyze && analyzer_.push(dryChunk, wetChunk, n)) {
        std::copy(analyzer_.inputBands().begin(), analyzer_.inputBands().end(), telemetry_.spectrumInDb.begin());
        std::copy(analyzer_.outputBands().begin(), analyzer_.outputBands().end(), telemetry_.spectrumOutDb.begin());
        // This method does not clear the flag again; between analyses the telemetry keeps the last
        // spectra.
        telemetry_.spectrumValid = true;
    }

    const float maxOut = static_cast<float>(std::max(outPeakL, outPeakR));
    // While bypass is the target the automatic gains stay frozen, as the output then says little
    // about the chain. For example, an input peak of -6 dB pulls the headroom towards -8.3 + 6 =
    // -2.3 dB and the makeup towards 0.8 * 2.3 = 1.84 dB, less if the limiter reduces by more than
    // 1.5 dB or the output peaks above -1.1 dB.
    if (bypassMixTarget_ > 0.5)
        smartGain_.update(static_cast<float>(std::max(inPeakL, inPeakR)), maxOut, limiter_.gainReduction, n);

    // Equal channels give 1, inverted ones -1. The floor keeps silence from dividing zero by zero,
    // so a silent block reads 0; the clamp below removes any rounding past the ends.
    const double corr = sums.lr / std::sqrt(std::max(sums.ll * sums.rr, 1e-18));

    telemetry_.inputPeakLeft = static_cast<float>(inPeakL);
    telemetry_.inputPeakRight = static_cast<float>(inPeakR);
    telemetry_.outputPeakLeft = static_cast<float>(outPeakL);
    telemetry_.outputPeakRight = static_cast<float>(outPeakR);
    telemetry_.compressorGrDb = compressor_.gainReduction;
    telemetry_.limiterGrDb = limiter_.gainReduction;
    telemetry_.smartHeadroomDb = static_cast<float>(smartGain_.headroomDb);
    telemetry_.smartMakeupDb = static_cast<float>(smartGain_.makeupDb);
    telemetry_.correlation = static_cast<float>(clampFinite(corr, -1.0, 1.0));
    // Judged on the final output, after output gain and crossfade, and for this block alone; 0.995
    // is about -0.04 dB below full scale.
    telemetry_.clipping = maxOut >= 0.995f;
}

}  // namespace ostrel
