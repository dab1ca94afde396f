// ostrel-render: offline mastering of audio files through the mastering engine.
#include <exception>
#include <iostream>
#include <string>

#include "common/json.h"
#include "os/stop_signals.h"
#include "tools/ostrel-render/batch.h"
#include "tools/ostrel-render/options.h"
#include "tools/ostrel-render/render.h"

namespace {

int fail(const std::string& message, int code) {
    std::cerr << "ostrel-render: " << message << "\n";
    return code;
}

int run(int argc, char** argv) {
    using namespace ostrel::render;
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) return fail(error, kExitBadInput);
    if (options.mode == Mode::Help) {
        std::cout << usageText();
        return kExitOk;
    }

    // Ctrl-C, a termination request, a closed terminal or pipe, or a quit request stop the run
    // cleanly: the unfinished output is dropped.
    ostrel::os::noteStopSignals(true);

    if (options.mode == Mode::GenerateSignal) {
        const int code = runGenerateSignal(options, error);
        return code == kExitOk ? code : fail(error, code);
    }

    ostrel::MasteringConfig config;
    if (!resolveConfig(options, config, error)) return fail(error, kExitBadInput);
    if (options.mode == Mode::PrintConfig) {
        std::cout << ostrel::writeConfigJson(config) << "\n";
        return kExitOk;
    }
    const RenderJob job = jobTemplate(options, config);
    if (options.batch) {
        std::vector<RenderJob> jobs;
        if (!planBatch(options, job, jobs, error)) return fail(error, kExitBadInput);
        const int code = runBatch(jobs, options.jobs, options.jsonReportPath, error);
        return code == kExitOk ? code : fail(error, code);
    }
    const int code = runRender(job, error);
    return code == kExitOk ? code : fail(error, code);
}

}  // namespace

int main(int argc, char** argv) {
    // Running out of memory (or any other unexpected failure) still unwinds, so that the writers
    // remove their temporary files.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what(), ostrel::render::kExitFailure);
    }
}
