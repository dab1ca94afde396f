// Reports of a render: the figures and settings as JSON, and a page to look at.
#pragma once

#include <string>

#include "common/json_writer.h"
#include "tools/ostrel-render/render.h"

namespace ostrel::render {

// One JSON object (laid out, ending in a line feed): files, format, the settings (with the
// effective configuration), the loudness in and out, the target's outcome and the largest reductions.
// Levels without a value (the loudness of silence) are null.
std::string jsonReportText(const RenderJob& job, const RenderResult& result);

// The same object into a writer, for a batch report that lists several.
void writeJsonReport(JsonWriter& writer, const RenderJob& job, const RenderResult& result);

// A file of a batch that failed: its input, output and the error.
void writeFailedReport(JsonWriter& writer, const RenderJob& job, const RenderResult& result);

// One self-contained HTML page (inline SVG, no script, nothing fetched): the loudness over time
// (momentary and short-term, in and out), the average spectra in and out, the compressor's and
// limiter's reduction over time, the figures and the settings.
std::string htmlReportText(const RenderJob& job, const RenderResult& result);

}  // namespace ostrel::render
