/*
 * Turns a render's job and result into JSON, written member by member in a fixed order.
 * jsonReportText gives the writer a string of its own, while a batch passes in its shared writer
 * and picks the full or the failed form for each file. Both forms write one complete object, so
 * they can stand as elements of a larger document.
 */
#include "tools/ostrel-render/report.h"

#include <cmath>

#include "common/json.h"
#include "common/json_writer.h"

namespace ostrel::render {

namespace {

void figures(JsonWriter& w, const LoudnessFigures& f) {
    w.beginObject()
        .key("integratedLufs").number(f.integratedLufs, 2)
        .key("loudnessRangeLu").number(f.rangeLu, 2)
        .key("truePeakDbtp").number(f.truePeakDbtp, 2)
        .key("samplePeakDbfs").number(f.samplePeakDbfs, 2)
        .endObject();
}

}  // namespace

// The result must be that of a successful render: the duration divides by its sampleRate, which is
// 0 until set. 72000 frames at 48000 Hz give 1.5.
void writeJsonReport(JsonWriter& w, const RenderJob& job, const RenderResult& r) {
    w.beginObject()
        .member("input", job.input)
        .member("output", job.output)
        .member("inputFormat", r.inputDescription)
        .member("outputFormat", r.outputDescription)
        .key("sampleRate").integer(r.sampleRate)
        .key("channels").integer(r.channels)
        .key("frames").unsignedInteger(r.frames)
        .key("durationSeconds").number(static_cast<double>(r.frames) / r.sampleRate, 3);
    w.key("settings").beginObject()
        .member("source", job.settingsName)
        .key("bufferFrames").unsignedInteger(job.bufferFrames)
        .member("analyzer", job.analyzer);
    // A key needs exactly one value after it, so both branches write one. Without a target the
    // ceiling is null too, even though the job holds a default.
    w.key("targetLufs");
    job.targetLufs ? w.number(*job.targetLufs, 2) : w.null();
    w.key("truePeakCeilingDbtp");
    job.targetLufs ? w.number(job.truePeakCeilingDb, 2) : w.null();
    // The shortest text that reads back as the same float, so that the gain can be given again exactly.
    w.key("outputGainDb").shortestNumber(r.outputGainDb)
        .key("passes").integer(r.passes)
        .key("config").raw(writeConfigJson(job.config))
        .endObject();
    w.key("loudness").beginObject().key("input");
    figures(w, r.input);
    w.key("output");
    figures(w, r.output);
    w.endObject();
    if (job.targetLufs) {
        w.key("target").beginObject().member("reached", r.targetReached).key("limit");
        r.targetLimit.empty() ? w.null() : w.string(r.targetLimit);
        // Positive when the output is too quiet: target -14 and output -15.2 give 1.2. Once
        // reached, the remainder within the tolerance is reported as 0.
        w.key("shortfallLu").number(r.targetReached ? 0.0 : *job.targetLufs - r.output.integratedLufs, 2).endObject();
    }
    w.key("outputPeakDbfs");
    // A linear peak of 0.5 gives -6.02. The next member tells a null caused by non-finite samples
    // from other nulls.
    r.outputNonFinite ? w.null() : w.number(r.outputPeak > 0 ? 20.0 * std::log10(r.outputPeak) : -INFINITY, 2);
    w.member("outputHoldsNonFiniteSamples", r.outputNonFinite)
        .key("largestCompressorReductionDb").number(static_cast<double>(r.largestCompressorGrDb), 2)
        .key("largestLimiterReductionDb").number(static_cast<double>(r.largestLimiterGrDb), 2)
        .endObject();
}

void writeFailedReport(JsonWriter& w, const RenderJob& job, const RenderResult& result) {
    w.beginObject().member("input", job.input).member("output", job.output).member("error", result.error).endObject();
}

std::string jsonReportText(const RenderJob& job, const RenderResult& result) {
    std::string out;
    JsonWriter w(out, 2);
    writeJsonReport(w, job, result);
    return out + "\n";
}

}  // namespace ostrel::render
