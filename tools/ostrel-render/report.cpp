#include "tools/ostrel-render/report.h"

#include <charconv>
#include <cmath>

#include "common/json.h"

namespace ostrel::render {

namespace {

std::string quoted(const std::string& s) { return "\"" + escapeJsonString(s) + "\""; }

// The shortest text that reads back as the same float, so that the gain can be given again exactly.
std::string shortestFloat(float v) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

std::string number(double v, int decimals) { return std::isfinite(v) ? fixedText(v, decimals) : "null"; }

// Builds an object member by member, one per line at the given indentation.
class ObjectText {
public:
    explicit ObjectText(int indent) : indent_(indent) {}
    ObjectText& add(const char* name, const std::string& valueText) {
        text_ += text_.empty() ? "{\n" : ",\n";
        text_ += std::string(static_cast<std::size_t>(indent_ + 2), ' ') + "\"" + name + "\": " + valueText;
        return *this;
    }
    std::string close() const { return (text_.empty() ? "{" : text_ + "\n" + std::string(static_cast<std::size_t>(indent_), ' ')) + "}"; }

private:
    int indent_;
    std::string text_;
};

std::string figures(const LoudnessFigures& f, int indent) {
    return ObjectText(indent)
        .add("integratedLufs", number(f.integratedLufs, 2))
        .add("loudnessRangeLu", number(f.rangeLu, 2))
        .add("truePeakDbtp", number(f.truePeakDbtp, 2))
        .add("samplePeakDbfs", number(f.samplePeakDbfs, 2))
        .close();
}

}  // namespace

std::string jsonReportObject(const RenderJob& job, const RenderResult& r, int indent) {
    ObjectText settings(indent + 2);
    settings.add("source", quoted(job.settingsName))
        .add("bufferFrames", std::to_string(job.bufferFrames))
        .add("analyzer", job.analyzer ? "true" : "false")
        .add("targetLufs", job.targetLufs ? number(*job.targetLufs, 2) : "null")
        .add("truePeakCeilingDbtp", job.targetLufs ? number(job.truePeakCeilingDb, 2) : "null")
        .add("outputGainDb", shortestFloat(r.outputGainDb))
        .add("passes", std::to_string(r.passes))
        .add("config", writeConfigJson(job.config));
    ObjectText loudness(indent + 2);
    loudness.add("input", figures(r.input, indent + 4)).add("output", figures(r.output, indent + 4));

    ObjectText out(indent);
    out.add("input", quoted(job.input))
        .add("output", quoted(job.output))
        .add("inputFormat", quoted(r.inputDescription))
        .add("outputFormat", quoted(r.outputDescription))
        .add("sampleRate", std::to_string(r.sampleRate))
        .add("channels", std::to_string(r.channels))
        .add("frames", std::to_string(r.frames))
        .add("durationSeconds", number(static_cast<double>(r.frames) / r.sampleRate, 3))
        .add("settings", settings.close())
        .add("loudness", loudness.close());
    if (job.targetLufs) {
        ObjectText target(indent + 2);
        target.add("reached", r.targetReached ? "true" : "false")
            .add("limit", r.targetLimit.empty() ? "null" : quoted(r.targetLimit))
            .add("shortfallLu", r.targetReached ? "0.00" : number(*job.targetLufs - r.output.integratedLufs, 2));
        out.add("target", target.close());
    }
    out.add("outputPeakDbfs", r.outputNonFinite ? "null" : number(r.outputPeak > 0 ? 20.0 * std::log10(r.outputPeak) : -INFINITY, 2))
        .add("outputHoldsNonFiniteSamples", r.outputNonFinite ? "true" : "false")
        .add("largestCompressorReductionDb", number(r.largestCompressorGrDb, 2))
        .add("largestLimiterReductionDb", number(r.largestLimiterGrDb, 2));
    return out.close();
}

std::string failedReportObject(const RenderJob& job, const RenderResult& result, int indent) {
    return ObjectText(indent)
        .add("input", quoted(job.input))
        .add("output", quoted(job.output))
        .add("error", quoted(result.error))
        .close();
}

std::string jsonReportText(const RenderJob& job, const RenderResult& result) {
    return jsonReportObject(job, result, 0) + "\n";
}

}  // namespace ostrel::render
