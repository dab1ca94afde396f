// The offline render: an input file through a MasteringEngine into an output file, and the
// generator of the test signal.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "engine/engine.h"
#include "tools/ostrel-render/options.h"

namespace ostrel::render {

// Set from a signal handler to stop a long run cleanly (no partial output is left).
extern volatile std::sig_atomic_t gInterrupted;

// Renders options.input into options.output with config. Prints progress (to standard error, when it
// is a terminal) and the summary line (standard output); errors go into error. Returns an exit code.
int runRender(const Options& options, const MasteringConfig& config, std::string& error);

// Writes the music-like test signal of options.seconds, .sampleRate and .channels to options.output.
int runGenerateSignal(const Options& options, std::string& error);

// One telemetry line (without the line feed): the engine's meters after buffer number index, which
// started at frame `frame` and held `frames` frames; members named as in the studio's TELEMETRY
// message, spectra only when valid, non-finite numbers as null.
std::string telemetryLine(const EngineTelemetry& t, std::uint64_t index, std::uint64_t frame, std::uint64_t frames,
                          int sampleRate, int channels);

}  // namespace ostrel::render
