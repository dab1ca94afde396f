#include "tools/ostrel-render/options.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "studio/json.h"
#include "studio/preset_import.h"
#include "tools/ostrel-render/audio_file.h"

namespace ostrel::render {

namespace {

bool parseWhole(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parseDecimal(std::string_view text, double& value) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(value);
}

std::string inQuotes(std::string_view s) {
    std::string quoted;
    quoted.reserve(s.size() + 2);
    quoted.push_back('"');
    quoted.append(s);
    quoted.push_back('"');
    return quoted;
}

std::string knownPresetIds() {
    std::string ids;
    for (const PresetDefinition& p : builtinPresets()) {
        if (!ids.empty()) ids += ", ";
        ids += p.id;
    }
    return ids;
}

}  // namespace

std::string usageText() {
    return "Usage:\n"
           "  ostrel-render [--preset ID | --config FILE] [--buffer FRAMES] [--analyzer]\n"
           "                [--telemetry OUT.jsonl] INPUT OUTPUT\n"
           "  ostrel-render [--preset ID | --config FILE] --print-config\n"
           "  ostrel-render --generate-test-signal [--seconds S] [--rate HZ] [--channels N] OUTPUT\n"
           "  ostrel-render --help\n"
           "\n"
           "Masters an audio file offline through the same engine and in the same steps as the\n"
           "audio processing object: buffers of FRAMES frames (default 480), 32-bit float.\n"
           "\n"
           "  --preset ID          built-in preset (default: signature); ids: " + knownPresetIds() + "\n"
           "  --config FILE        configuration from a preset file, a custom presets file or a bare\n"
           "                       \"config\" object (the first entry is used)\n"
           "  --print-config       print the effective, normalised configuration as one line of JSON\n"
           "  --buffer FRAMES      frames per processing call, 1 to 1048576\n"
           "  --analyzer           run the spectrum analyzer (its spectra go into the telemetry)\n"
           "  --telemetry FILE     write the engine's meters after every buffer, one JSON object a line\n"
           "  --generate-test-signal  write a music-like test signal (tones, bass, drums, noise);\n"
           "                       default 8 s, 48000 Hz, 2 channels\n"
           "\n"
           "INPUT: any format libsndfile reads (WAV, FLAC, AIFF, OGG, ...), 1 to 4096 channels,\n"
           "8000 to 384000 Hz. OUTPUT: same rate and channels, 32-bit float (24-bit for formats\n"
           "without float), WAV unless its extension names another format. The output appears only\n"
           "when complete. Exit codes: 0 done, 1 failed while rendering, 2 bad arguments or input,\n"
           "130 interrupted.\n";
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    std::vector<std::string> positional;
    bool generate = false, printConfig = false, help = false;
    bool sawSeconds = false, sawRate = false, sawChannels = false;
    bool sawBuffer = false;
    bool endOfOptions = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (endOfOptions || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        // "--name=value" and "--name value" are the same.
        std::string value;
        bool inlineValue = false;
        if (const std::size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        const auto takeValue = [&](const char* what) -> bool {
            if (inlineValue) return true;
            if (i + 1 >= argc) {
                error = arg + " needs " + what;
                return false;
            }
            value = argv[++i];
            return true;
        };
        const auto noValue = [&]() -> bool {
            if (inlineValue) {
                error = arg + " takes no value";
                return false;
            }
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            if (!noValue()) return false;
            help = true;
        } else if (arg == "--preset") {
            if (!takeValue("a preset id")) return false;
            if (options.hasPreset) {
                error = "--preset given twice";
                return false;
            }
            options.presetId = value;
            options.hasPreset = true;
        } else if (arg == "--config") {
            if (!takeValue("a file")) return false;
            if (options.hasConfig) {
                error = "--config given twice";
                return false;
            }
            options.configPath = value;
            options.hasConfig = true;
        } else if (arg == "--print-config") {
            if (!noValue()) return false;
            printConfig = true;
        } else if (arg == "--buffer") {
            if (!takeValue("a number of frames")) return false;
            std::uint64_t frames = 0;
            if (!parseWhole(value, frames) || frames < 1 || frames > kMaxBufferFrames) {
                error = "--buffer must be a whole number of frames from 1 to " + std::to_string(kMaxBufferFrames) +
                        ", not " + inQuotes(value);
                return false;
            }
            options.bufferFrames = frames;
            sawBuffer = true;
        } else if (arg == "--analyzer") {
            if (!noValue()) return false;
            options.analyzer = true;
        } else if (arg == "--telemetry") {
            if (!takeValue("a file")) return false;
            if (value.empty()) {
                error = "--telemetry needs a file name";
                return false;
            }
            options.telemetryPath = value;
        } else if (arg == "--generate-test-signal") {
            if (!noValue()) return false;
            generate = true;
        } else if (arg == "--seconds") {
            if (!takeValue("a duration")) return false;
            if (!parseDecimal(value, options.seconds) || options.seconds <= 0 || options.seconds > 86400) {
                error = "--seconds must be a duration above 0 and at most 86400, not " + inQuotes(value);
                return false;
            }
            sawSeconds = true;
        } else if (arg == "--rate") {
            if (!takeValue("a sample rate")) return false;
            std::uint64_t rate = 0;
            if (!parseWhole(value, rate) || rate < static_cast<std::uint64_t>(kMinSampleRate) ||
                rate > static_cast<std::uint64_t>(kMaxSampleRate)) {
                error = "--rate must be a sample rate from " + std::to_string(kMinSampleRate) + " to " +
                        std::to_string(kMaxSampleRate) + " Hz, not " + inQuotes(value);
                return false;
            }
            options.sampleRate = static_cast<int>(rate);
            sawRate = true;
        } else if (arg == "--channels") {
            if (!takeValue("a channel count")) return false;
            std::uint64_t channels = 0;
            if (!parseWhole(value, channels) || channels < 1 || channels > static_cast<std::uint64_t>(kMaxChannels)) {
                error = "--channels must be a channel count from 1 to " + std::to_string(kMaxChannels) + ", not " +
                        inQuotes(value);
                return false;
            }
            options.channels = static_cast<int>(channels);
            sawChannels = true;
        } else {
            error = "unknown option " + inQuotes(arg) + " (see --help)";
            return false;
        }
    }

    if (help) {
        options.mode = Mode::Help;
        return true;
    }
    if (options.hasPreset && options.hasConfig) {
        error = "--preset and --config exclude each other";
        return false;
    }
    if (generate) {
        if (printConfig || options.hasPreset || options.hasConfig || sawBuffer || options.analyzer ||
            !options.telemetryPath.empty()) {
            error = "--generate-test-signal takes only --seconds, --rate, --channels and OUTPUT";
            return false;
        }
        if (positional.size() != 1) {
            error = "--generate-test-signal needs exactly one OUTPUT file";
            return false;
        }
        options.mode = Mode::GenerateSignal;
        options.output = positional[0];
        return true;
    }
    if (sawSeconds || sawRate || sawChannels) {
        error = "--seconds, --rate and --channels belong to --generate-test-signal";
        return false;
    }
    if (printConfig) {
        if (!positional.empty()) {
            error = "--print-config takes no INPUT or OUTPUT";
            return false;
        }
        options.mode = Mode::PrintConfig;
        return true;
    }
    if (positional.size() != 2) {
        error = positional.empty() ? "missing INPUT and OUTPUT (see --help)"
                                   : "expected INPUT and OUTPUT, got " + std::to_string(positional.size()) +
                                         " file name" + (positional.size() == 1 ? "" : "s");
        return false;
    }
    options.mode = Mode::Render;
    options.input = positional[0];
    options.output = positional[1];
    return true;
}

bool resolveConfig(const Options& options, MasteringConfig& config, std::string& error) {
    if (options.hasConfig) {
        const std::string& path = options.configPath;
        std::string text, why;
        if (!readImportFile(path, text, why)) {
            error = "cannot read config file " + inQuotes(path) + ": " + why;
            return false;
        }
        if (JsonValue value; !parseJson(text, value)) {  // released before the import parses again
            error = "config file " + inQuotes(path) + " is not valid JSON";
            return false;
        }
        std::vector<ImportEntry> entries;
        if (!parsePresetImport(text, fileBaseName(path), firstPresetConfig(), entries)) {
            error = "config file " + inQuotes(path) + " holds no configuration (no \"eq\", \"compressor\", \"color\", "
                    "\"width\" or \"output\" group)";
            return false;
        }
        config = entries.front().config;
        return true;
    }
    if (options.hasPreset) {
        const PresetDefinition* preset = findBuiltinPreset(options.presetId);
        if (!preset) {
            error = "unknown preset " + inQuotes(options.presetId) + " (known: " + knownPresetIds() + ")";
            return false;
        }
        config = normalizeConfig(preset->config);
        return true;
    }
    config = normalizeConfig(firstPresetConfig());
    return true;
}

}  // namespace ostrel::render
