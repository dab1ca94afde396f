// ostrel-render: offline mastering of audio files through the mastering engine.
#include <csignal>
#include <iostream>

#include "studio/json.h"
#include "tools/ostrel-render/options.h"
#include "tools/ostrel-render/render.h"

namespace {

void onSignal(int) { ostrel::render::gInterrupted = 1; }

int fail(const std::string& message, int code) {
    std::cerr << "ostrel-render: " << message << "\n";
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ostrel::render;
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) return fail(error, kExitBadInput);
    if (options.mode == Mode::Help) {
        std::cout << usageText();
        return kExitOk;
    }

    // Ctrl-C or a termination request stops the run cleanly: the temporary output is removed.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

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
    const int code = runRender(options, config, error);
    return code == kExitOk ? code : fail(error, code);
}
