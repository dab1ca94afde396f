// Reports of a render: the figures and settings as JSON.
#pragma once

#include <string>

#include "tools/ostrel-render/render.h"

namespace ostrel::render {

// One JSON object (pretty-printed, ending in a line feed): files, format, the settings (with the
// effective configuration), the loudness in and out, the target's outcome and the largest reductions.
// Levels without a value (the loudness of silence) are null.
std::string jsonReportText(const RenderJob& job, const RenderResult& result);

// The same object without the line feed, for a batch report that lists several.
std::string jsonReportObject(const RenderJob& job, const RenderResult& result, int indent);

// One self-contained HTML page (inline SVG, no script, nothing fetched): the loudness over time
// (momentary and short-term, in and out), the average spectra in and out, the compressor's and
// limiter's reduction over time, the figures and the settings.
std::string htmlReportText(const RenderJob& job, const RenderResult& result);

// A file of a batch that failed: its input, output and the error.
std::string failedReportObject(const RenderJob& job, const RenderResult& result, int indent);

}  // namespace ostrel::render
