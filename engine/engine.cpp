#include "engine/engine.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

MasteringEngine::MasteringEngine() {
    telemetry_ = EngineTelemetry{};
    telemetry_.correlation = 1.0f;
}

void MasteringEngine::prepare(double sampleRate) {
    sampleRate_ = std::fmax(sampleRate, 8000.0);  // fmax also maps a NaN rate to 8000
    designBiquad(dcFilter_, BiquadType::HighPass, sampleRate_, 18.0, 0.707, 0.0);
    compressor_.prepare(sampleRate_);
    color_.prepare(sampleRate_);
    stereoImage_.prepare(sampleRate_);
    smartGain_.prepare(sampleRate_);
    analyzer_.prepare(sampleRate_);
    limiter_.prepare(sampleRate_);
    bypassMixCoeff_ = 1.0 - std::exp(-22.22222222222222 / sampleRate_);  // 45 ms
    applyConfig(config_);
    reset();
}

void MasteringEngine::applyConfig(const MasteringConfig& config) {
    config_ = normalizeConfig(config);
    for (std::size_t i = 0; i < config_.bandCount; ++i) designEqBand(eqBands_[i], config_.bands[i], sampleRate_);
    compressor_.apply(config_.compressor);
    color_.apply(config_.color);
    stereoImage_.apply(config_.width);
    limiter_.apply(config_.output);
    inputGain_ = dbToGainF(config_.output.inputGainDb);
    outputGain_ = dbToGainF(config_.output.outputGainDb);
    bypassMixTarget_ = config_.output.bypass ? 0.0 : 1.0;
}

void MasteringEngine::reset() {
    clearState(dcFilter_);
    for (EqBandProcessor& band : eqBands_) clearEqBand(band);
    compressor_.clear();
    color_.clear();
    stereoImage_.clear();
    smartGain_.clear();
    analyzer_.clear();
    limiter_.clear();
    bypassMix_ = bypassMixTarget_;

    const EngineTelemetry idle{};
    telemetry_ = idle;
    telemetry_.correlation = 1.0f;
    telemetry_.spectrumInDb.fill(-96.0f);
    telemetry_.spectrumOutDb.fill(-96.0f);
}

void MasteringEngine::process(float* samples, std::uint64_t frameCount, std::uint64_t channelCount) {
    if (samples == nullptr || frameCount == 0 || channelCount == 0) return;
    float left[kEngineBlockFrames];
    float right[kEngineBlockFrames];
    const std::size_t stride = static_cast<std::size_t>(channelCount);
    std::uint64_t done = 0;
    while (done < frameCount) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kEngineBlockFrames, frameCount - done));
        float* base = samples + static_cast<std::size_t>(done) * stride;
        if (stride >= 2) {
            for (std::size_t i = 0; i < n; ++i) {
                left[i] = base[i * stride];
                right[i] = base[i * stride + 1];
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) left[i] = right[i] = base[i];
        }
        processBlock(left, right, n);
        if (stride >= 2) {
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

void MasteringEngine::processBlock(float* left, float* right, std::size_t n) {
    const double headroomGain = smartGain_.headroomGain;
    const double makeupGain = smartGain_.makeupGain;

    double inPeakL = 0.0, inPeakR = 0.0, outPeakL = 0.0, outPeakR = 0.0;
    double sumLL = 0.0, sumLR = 0.0, sumRR = 0.0;
    float dryChunk[kEngineBlockFrames];
    float wetChunk[kEngineBlockFrames];
    std::size_t chunkCount = 0;
    bool newSpectrum = false;
    const bool analyze = analyzerEnabled;
    const bool eqOn = config_.eqEnabled;
    const std::size_t bandCount = static_cast<std::size_t>(config_.bandCount);

    for (std::size_t i = 0; i < n; ++i) {
        const double xL = finiteOrZero(static_cast<double>(left[i]));
        const double xR = finiteOrZero(static_cast<double>(right[i]));
        inPeakL = std::max(inPeakL, std::fabs(xL));
        inPeakR = std::max(inPeakR, std::fabs(xR));
        bypassMix_ += (bypassMixTarget_ - bypassMix_) * bypassMixCoeff_;

        float yL, yR;
        const bool processed = bypassMix_ > 1e-5 || bypassMixTarget_ != 0.0;
        if (processed) {
            double L = inputGain_ * xL * headroomGain;
            double R = inputGain_ * xR * headroomGain;
            processStereo(dcFilter_, L, R);
            if (eqOn)
                for (std::size_t b = 0; b < bandCount; ++b) processEqBand(eqBands_[b], L, R);
            compressor_.process(L, R);
            color_.process(L, R);
            stereoImage_.process(L, R);
            L *= makeupGain;
            R *= makeupGain;
            limiter_.process(L, R);
            L *= outputGain_;
            R *= outputGain_;
            yL = finiteOrZero(static_cast<float>(bypassMix_ * L + (1.0 - bypassMix_) * xL));
            yR = finiteOrZero(static_cast<float>(bypassMix_ * R + (1.0 - bypassMix_) * xR));
        } else {
            yL = static_cast<float>(xL);
            yR = static_cast<float>(xR);
        }
        left[i] = yL;
        right[i] = yR;

        const double dL = yL, dR = yR;
        sumLL += dL * dL;
        sumLR += dL * dR;
        sumRR += dR * dR;
        outPeakL = std::max(outPeakL, std::fabs(dL));
        outPeakR = std::max(outPeakR, std::fabs(dR));

        if (analyze) {
            const float dry = static_cast<float>((xL + xR) * 0.5);
            dryChunk[chunkCount] = dry;
            wetChunk[chunkCount] = processed ? (yL + yR) * 0.5f : dry;
            if (++chunkCount == kEngineBlockFrames) {
                newSpectrum |= analyzer_.push(dryChunk, wetChunk, chunkCount);
                chunkCount = 0;
            }
        }
    }

    if (analyze && chunkCount > 0) newSpectrum |= analyzer_.push(dryChunk, wetChunk, chunkCount);
    if (newSpectrum) {
        std::copy(analyzer_.inputBands().begin(), analyzer_.inputBands().end(), telemetry_.spectrumInDb.begin());
        std::copy(analyzer_.outputBands().begin(), analyzer_.outputBands().end(), telemetry_.spectrumOutDb.begin());
        telemetry_.spectrumValid = true;
    }

    const float maxOut = static_cast<float>(std::max(outPeakL, outPeakR));
    if (bypassMixTarget_ > 0.5)
        smartGain_.update(static_cast<float>(std::max(inPeakL, inPeakR)), maxOut, limiter_.gainReduction, n);

    const double corr = sumLR / std::sqrt(std::max(sumLL * sumRR, 1e-18));

    telemetry_.inputPeakLeft = static_cast<float>(inPeakL);
    telemetry_.inputPeakRight = static_cast<float>(inPeakR);
    telemetry_.outputPeakLeft = static_cast<float>(outPeakL);
    telemetry_.outputPeakRight = static_cast<float>(outPeakR);
    telemetry_.compressorGrDb = compressor_.gainReduction;
    telemetry_.limiterGrDb = limiter_.gainReduction;
    telemetry_.smartHeadroomDb = static_cast<float>(smartGain_.headroomDb);
    telemetry_.smartMakeupDb = static_cast<float>(smartGain_.makeupDb);
    telemetry_.correlation = static_cast<float>(clampFinite(corr, -1.0, 1.0));
    telemetry_.clipping = maxOut >= 0.995f;
}

}  // namespace ostrel
