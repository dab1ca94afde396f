// Batches: several inputs, or every audio file of a folder, mastered into an output folder with
// their names kept, several files at a time, with one progress line and a summary table.
#pragma once

#include <string>
#include <vector>

#include "tools/ostrel-render/options.h"
#include "tools/ostrel-render/render.h"

namespace ostrel::render {

// The job that options describe for one file, without its input and output.
RenderJob jobTemplate(const Options& options, const MasteringConfig& config);

// One job per input of options.inputs: files as given, folders by their audio files (not their
// subfolders; hidden files and files of other kinds left out), in name order. Each output is
// options.outputDir / the input's name, with the extension options.format when it is set. false
// with error when an input cannot be listed or two inputs would write one output.
bool planBatch(const Options& options, const RenderJob& base, std::vector<RenderJob>& jobs, std::string& error);

// Renders the jobs, `parallel` at once (0: the processor count), showing one progress line on
// standard error while it is a terminal and the summary table on standard output; with
// jsonReportPath one JSON report of every file. Returns 0 when every file was mastered, 1 when any
// failed (the others are finished all the same), 130 when interrupted.
int runBatch(const std::vector<RenderJob>& jobs, unsigned parallel, const std::string& jsonReportPath,
             std::string& error);

}  // namespace ostrel::render
