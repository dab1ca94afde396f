// A stand-in processing object for the browser tests: writes telemetry into the shared state block
// and reads the configuration a processing object would apply.
//   ostrel_block_probe write-telemetry [name=value ...] [spectrum=1]
//   ostrel_block_probe read-config        prints the block's configuration as a "config" object
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "shared_state/shared_state.h"
#include "studio/json.h"

using namespace ostrel;

namespace {

bool setField(TelemetrySnapshot& s, std::string_view name, double value) {
    const auto f = static_cast<float>(value);
    if (name == "inputPeakLeft") s.inputPeakLeft = f;
    else if (name == "inputPeakRight") s.inputPeakRight = f;
    else if (name == "outputPeakLeft") s.outputPeakLeft = f;
    else if (name == "outputPeakRight") s.outputPeakRight = f;
    else if (name == "compressorGrDb") s.compressorGrDb = f;
    else if (name == "limiterGrDb") s.limiterGrDb = f;
    else if (name == "smartHeadroomDb") s.smartHeadroomDb = f;
    else if (name == "smartMakeupDb") s.smartMakeupDb = f;
    else if (name == "correlation") s.correlation = f;
    else if (name == "sampleRate") s.sampleRate = static_cast<std::int32_t>(value);
    else if (name == "activeChannels") s.activeChannels = static_cast<std::uint32_t>(value);
    else if (name == "clipping") s.clipping = value != 0 ? 1 : 0;
    else if (name == "apoActive") s.apoActive = value != 0 ? 1 : 0;
    else if (name == "spectrum") {
        s.spectrumValid = value != 0 ? 1 : 0;
        for (std::size_t i = 0; i < kSpectrumBands; ++i) {
            s.spectrumInDb[i] = -90.0f + static_cast<float>(i);
            s.spectrumOutDb[i] = -80.0f + static_cast<float>(i);
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    SharedStateHandle block;
    if (!openSharedState(block, false, nullptr)) {
        std::cerr << "ostrel_block_probe: no shared state block\n";
        return 1;
    }
    int code = 0;
    if (command == "write-telemetry") {
        TelemetrySnapshot s;
        s.sampleRate = 48000;
        s.activeChannels = 2;
        s.apoActive = 1;
        for (int i = 2; i < argc; ++i) {
            const std::string_view arg = argv[i];
            const auto eq = arg.find('=');
            if (eq == std::string_view::npos || !setField(s, arg.substr(0, eq), std::atof(argv[i] + eq + 1))) {
                std::cerr << "ostrel_block_probe: bad field " << arg << "\n";
                code = 1;
            }
        }
        if (code == 0) writeTelemetry(block, s);
    } else if (command == "read-config") {
        SharedConfigRecord record;
        if (readConfigRecord(block, 100, record)) {
            std::cout << writeConfigJson(fromSharedRecord(record)) << "\n";
        } else {
            code = 1;
        }
    } else {
        std::cerr << "usage: ostrel_block_probe write-telemetry [name=value ...] | read-config\n";
        code = 1;
    }
    closeSharedState(block);
    return code;
}
