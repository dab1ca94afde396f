// A stand-in processing object for the browser tests: writes telemetry into the shared state block
// and reads the configuration a processing object would apply.
//   ostrel_block_probe write-telemetry [name=value ...] [spectrum=1] [spectrumInDb.N=value ...]
//                      (values as strtod reads them, "nan" and "inf" among them; spectrum=1 first
//                      writes a ramp into both spectra, spectrumInDb.N / spectrumOutDb.N set bin N)
//   ostrel_block_probe read-config        prints the block's configuration as a "config" object
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "shared_state/shared_state.h"
#include "common/json.h"

using namespace ostrel;

namespace {

// Casts to the field's own type. For std::uint8_t the plain overload below wins over the template,
// so a flag becomes 0 or 1: 0.5 gives 1, where a cast would give 0.
template <typename T>
void assign(T& field, double value) {
    field = static_cast<T>(value);
}
void assign(std::uint8_t& flag, double value) { flag = value != 0 ? 1 : 0; }

bool setField(TelemetrySnapshot& s, std::string_view name, double value) {
#define OSTREL_PROBE_FIELD(member, source, kind, unit, lo, hi, offset, initial, label) \
    if (name == #member) {                                                             \
        assign(s.member, value);                                                       \
        return true;                                                                   \
    }
    OSTREL_TELEMETRY_FIELDS(OSTREL_PROBE_FIELD)
#undef OSTREL_PROBE_FIELD
    if (name == "spectrum") {
        // A ramp in both spectra, and the flag that makes them count.
        s.spectrumValid = value != 0 ? 1 : 0;
        for (std::size_t i = 0; i < kSpectrumBands; ++i) {
            s.spectrumInDb[i] = -90.0f + static_cast<float>(i);
            s.spectrumOutDb[i] = -80.0f + static_cast<float>(i);
        }
        return true;
    }
    for (const auto& [prefix, bins] : {std::pair{std::string_view("spectrumInDb."), &s.spectrumInDb},
                                       std::pair{std::string_view("spectrumOutDb."), &s.spectrumOutDb}}) {
        if (name.substr(0, prefix.size()) != prefix) continue;
        const std::string index(name.substr(prefix.size()));
        char* end = nullptr;
        const unsigned long bin = std::strtoul(index.c_str(), &end, 10);
        if (index.empty() || *end != 0 || bin >= kSpectrumBands) return false;
        (*bins)[bin] = static_cast<float>(value);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    SharedStateHandle block;
    if (!openSharedState(block, false, nullptr)) {
        std::cerr << "ostrel_block_probe: no shared state block\n";
        return 1;
    }
    // Every path after opening ends at the common exit, so the block is closed on errors too.
    int code = 0;
    if (command == "write-telemetry") {
        TelemetrySnapshot s;
        // Set before the arguments are applied, so an argument can override them.
        s.sampleRate = 48000;
        s.activeChannels = 2;
        s.apoActive = 1;
        for (int i = 2; i < argc; ++i) {
            const std::string_view arg = argv[i];
            const auto eq = arg.find('=');
            // The number is read from argv, not from the view, because atof needs a terminated
            // string.
            if (eq == std::string_view::npos || !setField(s, arg.substr(0, eq), std::atof(argv[i] + eq + 1))) {
                std::cerr << "ostrel_block_probe: bad field " << arg << "\n";
                code = 1;
            }
        }
        // All or nothing: each bad field is reported, but a single one keeps the whole snapshot
        // from being written.
        if (code == 0) writeTelemetry(block, s);
    } else if (command == "read-config") {
        SharedConfigRecord record;
        // When no record can be read, nothing is printed and the exit code is 1.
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
