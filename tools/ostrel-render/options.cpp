/*
 * Turns the command line into an Options record and then into the MasteringConfig the engine is
 * run with. parseOptions works in two stages: the handlers in kOptionTable check each value on its
 * own and store it, then one sequence of checks rejects combinations that make no sense and picks
 * the mode. ParseState carries the facts that Options does not hold from the first stage to the
 * second. resolveConfig runs on accepted Options and layers the settings in a fixed order: base
 * configuration, EQ text, output gain, normalisation. Failures are reported as a false return with
 * the message in error, and the output arguments may by then be partly written.
 */
#include "tools/ostrel-render/options.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/options.h"
#include "config/eq_text.h"
#include "studio/preset_import.h"
#include "tools/ostrel-render/audio_file.h"

namespace ostrel::render {

namespace {

// Accepts the text only if from_chars consumes all of it, so "48x", " 48" and "+48" are refused. A
// minus sign is refused too, because the type is unsigned, and a number too large for 64 bits
// gives an error code instead of wrapping. For "48x" value is already 48 when false is returned,
// so callers must not use it after a failure.
bool parseWhole(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parseDecimal(std::string_view text, double& value) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reads "inf" and "nan" as valid numbers; isfinite refuses them here, so the range
    // checks of the callers only ever compare finite values. Exponents such as "1e1" are accepted.
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(value);
}

// The text is inserted as it is, with quotes inside it left unescaped, so the result suits
// messages for a reader and not JSON.
std::string inQuotes(std::string_view s) {
    std::string quoted;
    quoted.reserve(s.size() + 2);
    quoted.push_back('"');
    quoted.append(s);
    quoted.push_back('"');
    return quoted;
}

// The built-in presets as id ("name"), joined by separator.
std::string knownPresets(std::string_view separator = ", ") {
    std::string list;
    for (const PresetDefinition& p : builtinPresets()) {
        // The separator goes before every entry but the first, so the list has none at its end.
        // The usage text passes a line break with indentation to get one preset a line; the error
        // message in resolveConfig uses the default comma.
        if (!list.empty()) list += separator;
        list += std::string(p.id) + " (" + inQuotes(p.name) + ")";
    }
    return list;
}

// A built-in preset named by its id or by the name the studio shows, both exactly; nullptr when
// neither matches.
const PresetDefinition* findPresetByIdOrName(std::string_view text) {
    // Ids are tried before names, so if one preset's id equals another's name, the id wins.
    if (const PresetDefinition* byId = findBuiltinPreset(text)) return byId;
    for (const PresetDefinition& p : builtinPresets()) {
        // The pointer refers to the element inside the collection, so it is valid only as long as
        // the storage behind builtinPresets() lives; resolveConfig copies the configuration out
        // straight away.
        if (text == p.name) return &p;
    }
    return nullptr;
}

}  // namespace

// The ranges and defaults quoted here are plain text, not built from the constants that
// kOptionTable checks against. A changed limit, such as the -24 to 18 of --output-gain, has to be
// changed in both places. Only the preset list is generated, so it follows the built-in presets by
// itself.
std::string usageText() {
    return "Usage:\n"
           "  ostrel-render [--preset ID | --config FILE] [--eq-file FILE] [--buffer FRAMES] [--analyzer]\n"
           "                [--telemetry OUT.jsonl] [--report FILE.json] [--report FILE.html]\n"
           "                [--target-lufs L [--true-peak-ceiling DBTP] | --output-gain DB] INPUT OUTPUT\n"
           "  ostrel-render [OPTIONS] --output-dir DIR [--format EXT] [-j N] INPUT...\n"
           "  ostrel-render [--preset ID | --config FILE] --print-config\n"
           "  ostrel-render --generate-test-signal [--seconds S] [--rate HZ] [--channels N] OUTPUT\n"
           "  ostrel-render --help\n"
           "\n"
           "Masters an audio file offline through the same engine and in the same steps as the\n"
           "audio processing object: buffers of FRAMES frames (default 480), 32-bit float.\n"
           "\n"
           "  --preset ID          built-in preset by its id or its name (default: signature):\n"
           "                         " +
           knownPresets("\n                         ") +
           "\n"
           "  --config FILE        configuration from a preset file, a custom presets file or a bare\n"
           "                       \"config\" object (the first entry is used)\n"
           "  --eq-file FILE       a parametric-EQ text (\"Preamp: -6 dB\", \"Filter 1: ON PK Fc 105 Hz\n"
           "                       Gain -3.2 dB Q 0.7\") replaces the bands and the input gain\n"
           "  --print-config       print the effective, normalised configuration as one line of JSON\n"
           "  --buffer FRAMES      frames per processing call, 1 to 1048576\n"
           "  --analyzer           run the spectrum analyzer (its spectra go into the telemetry)\n"
           "  --telemetry FILE     write the engine's meters after every buffer, one JSON object a line\n"
           "  --report FILE.json   write the loudness in and out and the settings as JSON\n"
           "  --report FILE.html   a page with the loudness over time, the spectra in and out, the\n"
           "                       compressor's and limiter's reduction, the figures and the settings\n"
           "  --target-lufs L      set the output gain so that the output's integrated loudness is L\n"
           "                       (within 0.1 LU), measured in passes over the input\n"
           "  --true-peak-ceiling DBTP  the true peak the target may not pass (default -1)\n"
           "  --output-gain DB     the output gain instead of the configuration's, -24 to 18\n"
           "  --output-dir DIR     master every INPUT (files, or the audio files of folders) into DIR,\n"
           "                       names kept; a file that fails is reported, the others finished\n"
           "  --format EXT         with --output-dir: the extension (and format) of every output\n"
           "  -j N                 with --output-dir: files rendered at once (default: processors)\n"
           "  --generate-test-signal  write a music-like test signal (tones, bass, drums, noise);\n"
           "                       default 8 s, 48000 Hz, 2 channels\n"
           "\n"
           "INPUT: any format libsndfile reads (WAV, FLAC, AIFF, OGG, ...), 1 to 4096 channels,\n"
           "8000 to 384000 Hz. OUTPUT: same rate and channels, 32-bit float (24-bit for formats\n"
           "without float), WAV unless its extension names another format. The output appears only\n"
           "when complete. The summary gives the integrated loudness (LUFS), loudness range (LU), true\n"
           "peak (dBTP) and sample peak of the input and the output. Exit codes: 0 done, 1 failed while rendering, 2 bad arguments or input,\n"
           "130 interrupted.\n";
}

namespace {

// What the options seen so far say, beyond the Options themselves.
struct ParseState {
    // A reference to the caller's Options, so handlers write into it directly and values accepted
    // before an error remain there.
    Options& options;
    bool generate = false, printConfig = false, help = false;
    // Options fields such as the buffer size have a default, so their value cannot tell whether
    // the user gave the option. These flags record that, and parseOptions needs them to refuse an
    // option in a mode where it has no meaning, even if the given value equals the default.
    bool sawSeconds = false, sawRate = false, sawChannels = false, sawBuffer = false;
};

// A whole number from lo to hi, or an error "NAME must be WHAT from lo to hi[ UNIT], not "text"".
bool wholeInRange(const std::string& value, std::uint64_t lo, std::uint64_t hi, const char* name, const char* what,
                  const char* unit, std::uint64_t& out, std::string& error) {
    // out is written before the range is checked, so a refused number can be left in it; for
    // "--buffer 0" the caller's field holds 0 when the error is returned.
    if (parseWhole(value, out) && out >= lo && out <= hi) return true;
    error = std::string(name) + " must be " + what + " from " + std::to_string(lo) + " to " + std::to_string(hi) +
            unit + ", not " + inQuotes(value);
    return false;
}

// A decimal number from lo to hi, or an error "NAME must be WHAT from lo to hi UNIT, not "text"".
bool decimalInRange(const std::string& value, double lo, double hi, const char* name, const char* what,
                    const char* unit, double& out, std::string& error) {
    if (parseDecimal(value, out) && out >= lo && out <= hi) return true;
    // The bounds are cast to int because to_string of a double would print -70.000000. Callers
    // must therefore pass whole-number bounds, or the message would state a range other than the
    // one checked. With -70 and 0, a value of 5 gives: --target-lufs must be a loudness from -70
    // to 0 LUFS, not "5".
    error = std::string(name) + " must be " + what + " from " + std::to_string(static_cast<int>(lo)) + " to " +
            std::to_string(static_cast<int>(hi)) + unit + ", not " + inQuotes(value);
    return false;
}

using OptionRow = ostrel::OptionRow<ParseState>;

// Every option of the command line: its name, its value, and what it does.
const OptionRow kOptionTable[] = {
    {"--help", nullptr, [](ParseState& s, const std::string&, std::string&) { return s.help = true; }},
    {"-h", nullptr, [](ParseState& s, const std::string&, std::string&) { return s.help = true; }},
    {"--preset", "a preset id",
     [](ParseState& s, const std::string& value, std::string& error) {
         // The flag is tested and not the text, so an empty preset id still counts as given.
         if (s.options.hasPreset) {
             error = "--preset given twice";
             return false;
         }
         s.options.presetId = value;
         // The assignment yields true, which is also the handler's success result; the other
         // handlers use the same shorthand.
         return s.options.hasPreset = true;
     }},
    {"--config", "a file",
     [](ParseState& s, const std::string& value, std::string& error) {
         if (s.options.hasConfig) {
             error = "--config given twice";
             return false;
         }
         s.options.configPath = value;
         return s.options.hasConfig = true;
     }},
    {"--eq-file", "a file",
     [](ParseState& s, const std::string& value, std::string& error) {
         // There is no separate flag for this option: a non-empty path is what marks it as given,
         // here and in resolveConfig. That is why an empty value is refused below; it would
         // otherwise be ignored without a word.
         if (!s.options.eqFilePath.empty()) {
             error = "--eq-file given twice";
             return false;
         }
         if (value.empty()) {
             error = "--eq-file needs a file name";
             return false;
         }
         s.options.eqFilePath = value;
         return true;
     }},
    {"--print-config", nullptr, [](ParseState& s, const std::string&, std::string&) { return s.printConfig = true; }},
    {"--buffer", "a number of frames",
     [](ParseState& s, const std::string& value, std::string& error) {
         // The number goes straight into the Options field, which already has the 64-bit type
         // wholeInRange writes. The handlers with narrower fields go through a local variable and
         // cast after the check.
         if (!wholeInRange(value, 1, kMaxBufferFrames, "--buffer", "a whole number of frames", "",
                           s.options.bufferFrames, error))
             return false;
         return s.sawBuffer = true;
     }},
    {"--analyzer", nullptr, [](ParseState& s, const std::string&, std::string&) { return s.options.analyzer = true; }},
    {"--telemetry", "a file",
     [](ParseState& s, const std::string& value, std::string& error) {
         if (value.empty()) {
             error = "--telemetry needs a file name";
             return false;
         }
         s.options.telemetryPath = value;
         return true;
     }},
    {"--report", "a file",
     [](ParseState& s, const std::string& value, std::string& error) {
         const std::string ext = lowerExtension(value);
         // JSON and HTML reports have a slot each, so one of both may be requested in the same run
         // while a second of the same kind is refused. Any extension other than json selects the
         // HTML slot, including unsupported ones, so nothing may be stored through slot until the
         // extension check below has passed.
         std::string& slot = ext == "json" ? s.options.jsonReportPath : s.options.htmlReportPath;
         if (ext != "json" && ext != "html" && ext != "htm") {
             error = "--report needs a file ending in .json or .html, not " + inQuotes(value);
             return false;
         }
         if (!slot.empty()) {
             error = "--report given twice for " + std::string(ext == "json" ? "JSON" : "HTML");
             return false;
         }
         slot = value;
         return true;
     }},
    {"--target-lufs", "a loudness in LUFS",
     [](ParseState& s, const std::string& value, std::string& error) {
         // The flag takes the result of the check, so it is true only when targetLufs holds an
         // accepted value.
         return s.options.hasTarget =
                    decimalInRange(value, -70, 0, "--target-lufs", "a loudness", " LUFS", s.options.targetLufs, error);
     }},
    {"--true-peak-ceiling", "a level in dBTP",
     [](ParseState& s, const std::string& value, std::string& error) {
         return s.options.hasCeiling = decimalInRange(value, -30, 0, "--true-peak-ceiling", "a level", " dBTP",
                                                      s.options.truePeakCeiling, error);
     }},
    {"--output-gain", "a gain in dB",
     [](ParseState& s, const std::string& value, std::string& error) {
         return s.options.hasOutputGain =
                    decimalInRange(value, -24, 18, "--output-gain", "a gain", " dB", s.options.outputGainDb, error);
     }},
    {"--output-dir", "a folder",
     [](ParseState& s, const std::string& value, std::string& error) {
         if (value.empty()) {
             error = "--output-dir needs a folder";
             return false;
         }
         s.options.outputDir = value;
         // This flag, not the mode, makes the run a batch: parseOptions then reads all positional
         // arguments as inputs, and main plans a list of jobs instead of a single one.
         return s.options.batch = true;
     }},
    {"--format", "a file extension",
     [](ParseState& s, const std::string& value, std::string& error) {
         std::string ext = value;
         // One leading dot is dropped, so ".flac" and "flac" mean the same. Any dot or path
         // separator still present is refused, as in "tar.gz" or "a/b", so that the text stays a
         // single extension and cannot change the folder or name of an output. Whether the format
         // can be written is not decided here.
         if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
         if (ext.empty() || ext.find_first_of("/\\.") != std::string::npos) {
             error = "--format needs a file extension such as wav or flac, not " + inQuotes(value);
             return false;
         }
         s.options.format = ext;
         return true;
     }},
    {"-j", "a number of files",
     [](ParseState& s, const std::string& value, std::string& error) {
         std::uint64_t jobs = 0;
         // The lower bound of 1 matters beyond the range: parseOptions takes a non-zero jobs as
         // the sign that -j was given.
         if (!wholeInRange(value, 1, 1024, "-j", "a number of files", "", jobs, error)) return false;
         s.options.jobs = static_cast<unsigned>(jobs);
         return true;
     }},
    {"--generate-test-signal", nullptr, [](ParseState& s, const std::string&, std::string&) { return s.generate = true; }},
    {"--seconds", "a duration",
     [](ParseState& s, const std::string& value, std::string& error) {
         // decimalInRange does not fit because the lower bound is exclusive: 0 is refused, 0.5 and
         // 86400 are accepted.
         if (!parseDecimal(value, s.options.seconds) || s.options.seconds <= 0 || s.options.seconds > 86400) {
             error = "--seconds must be a duration above 0 and at most 86400, not " + inQuotes(value);
             return false;
         }
         return s.sawSeconds = true;
     }},
    {"--rate", "a sample rate",
     [](ParseState& s, const std::string& value, std::string& error) {
         std::uint64_t rate = 0;
         if (!wholeInRange(value, kMinSampleRate, kMaxSampleRate, "--rate", "a sample rate", " Hz", rate, error))
             return false;
         // The cast cannot lose anything, as the value has just been checked against
         // kMaxSampleRate.
         s.options.sampleRate = static_cast<int>(rate);
         return s.sawRate = true;
     }},
    {"--channels", "a channel count",
     [](ParseState& s, const std::string& value, std::string& error) {
         std::uint64_t channels = 0;
         if (!wholeInRange(value, 1, kMaxChannels, "--channels", "a channel count", "", channels, error)) return false;
         s.options.channels = static_cast<int>(channels);
         return s.sawChannels = true;
     }},
};

constexpr std::string_view kAttachedValueOptions[] = {"-j"};  // "-j8"

}  // namespace

// Options are usable only after a true return. The order of the checks matters: each mode returns
// as soon as it is settled, so later checks can rely on the earlier modes being ruled out, and the
// order also decides which message a command line with several mistakes gets.
bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    std::vector<std::string> positional;
    ParseState state{options};
    if (!parseOptionTable<ParseState>(argc, argv, kOptionTable, state, positional, error, kAttachedValueOptions)) {
        return false;
    }
    const bool help = state.help, generate = state.generate, printConfig = state.printConfig;
    const bool sawSeconds = state.sawSeconds, sawRate = state.sawRate, sawChannels = state.sawChannels;
    const bool sawBuffer = state.sawBuffer;

    // Tested before all combination checks, so --help together with both --preset and --config
    // still prints the usage.
    if (help) {
        options.mode = Mode::Help;
        return true;
    }
    if (options.hasPreset && options.hasConfig) {
        error = "--preset and --config exclude each other";
        return false;
    }
    // Options that make sense only when audio is rendered; both --generate-test-signal and
    // --print-config refuse them. --output-gain is left out on purpose of the check, because
    // --print-config accepts it and shows its effect; the generator refuses it separately. A new
    // option for rendering has to be added here, or those two modes would accept and ignore it.
    const bool renderOnly = options.hasTarget || options.hasCeiling || !options.jsonReportPath.empty() ||
                            !options.htmlReportPath.empty() || options.batch || !options.format.empty() || options.jobs;
    if (generate) {
        if (printConfig || options.hasPreset || options.hasConfig || !options.eqFilePath.empty() || sawBuffer || options.analyzer ||
            !options.telemetryPath.empty() || renderOnly || options.hasOutputGain) {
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
    // The generator has returned above, so any of its own options seen at this point belongs to no
    // mode that could use it.
    if (sawSeconds || sawRate || sawChannels) {
        error = "--seconds, --rate and --channels belong to --generate-test-signal";
        return false;
    }
    if (options.hasCeiling && !options.hasTarget) {
        error = "--true-peak-ceiling belongs to --target-lufs";
        return false;
    }
    if (options.hasTarget && options.hasOutputGain) {
        error = "--output-gain and --target-lufs exclude each other (the target sets the output gain)";
        return false;
    }
    // Nothing is rendered in this mode, so only options that resolveConfig turns into
    // configuration are allowed.
    if (printConfig) {
        if (!positional.empty()) {
            error = "--print-config takes no INPUT or OUTPUT";
            return false;
        }
        if (renderOnly || sawBuffer || options.analyzer || !options.telemetryPath.empty()) {
            error = "--print-config takes only --preset or --config, --eq-file and --output-gain";
            return false;
        }
        options.mode = Mode::PrintConfig;
        return true;
    }
    if (options.batch) {
        if (positional.empty()) {
            error = "--output-dir needs at least one INPUT file or folder";
            return false;
        }
        // Each of these paths names a single output file, which several renders cannot share. A
        // JSON report remains allowed, since runBatch takes one path for the whole batch.
        if (!options.telemetryPath.empty() || !options.htmlReportPath.empty()) {
            error = "--telemetry and an HTML --report cover one file; leave them out of a batch";
            return false;
        }
        // A batch has the same mode as a single render; options.batch tells them apart. Only
        // inputs is filled here, while input and output stay unset.
        options.mode = Mode::Render;
        options.inputs = positional;
        return true;
    }
    // Reached only without --output-dir, because the batch branch returns in every case.
    if (!options.format.empty() || options.jobs) {
        error = "--format and -j belong to a batch with --output-dir";
        return false;
    }
    if (positional.size() != 2) {
        // No names gives the hint to --help; one gives "got 1 file name" and three give "got 3
        // file names".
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

// Later layers override earlier ones, so the order of the steps is part of the result. config may
// already hold the base configuration when an EQ file fails, so it must not be used after a false
// return. If both a file and a preset were set the file would win, but parseOptions refuses that
// pair.
bool resolveConfig(const Options& options, MasteringConfig& config, std::string& error) {
    if (options.hasConfig) {
        const std::string& path = options.configPath;
        std::string text, why;
        if (!readImportFile(path, text, why)) {
            error = "cannot read config file " + inQuotes(path) + ": " + why;
            return false;
        }
        // The parsed value is not used; this pass exists to tell a file that is not JSON from
        // valid JSON without a configuration, which gets a different message below.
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
        // Further entries in the file are ignored. front() needs at least one entry, so this
        // relies on parsePresetImport returning true only when it has found one.
        config = entries.front().config;
    } else if (options.hasPreset) {
        const PresetDefinition* preset = findPresetByIdOrName(options.presetId);
        if (!preset) {
            error = "unknown preset " + inQuotes(options.presetId) + "; the presets (id or name): " + knownPresets();
            return false;
        }
        config = preset->config;
    } else {
        config = firstPresetConfig();
    }
    if (!options.eqFilePath.empty()) {
        const std::string& path = options.eqFilePath;
        std::string text, why;
        if (!readImportFile(path, text, why)) {
            error = "cannot read EQ file " + inQuotes(path) + ": " + why;
            return false;
        }
        // config is passed for both configuration arguments, so the EQ text is applied on top of
        // the file or preset chosen above. applyEqText must keep working when the two are the same
        // object.
        if (!applyEqText(text, config, config, why)) {
            error = "EQ file " + inQuotes(path) + ": " + why;
            return false;
        }
    }
    // Comes after the EQ text so that the command line has the last word on the output gain. The
    // flag is needed because 0 dB is a valid request and cannot stand for "not given".
    if (options.hasOutputGain) config.output.outputGainDb = static_cast<float>(options.outputGainDb);
    // Runs last so that the values from the EQ file and the command line are normalised along with
    // the rest; a setting changed after this line would bypass it.
    config = normalizeConfig(config);
    return true;
}

// Uses the same precedence as resolveConfig, so that the name matches the base configuration in
// use. A preset is returned as the user typed it, which may be its name instead of its id. An EQ
// file or an output gain on top does not show in the result.
std::string settingsName(const Options& options) {
    if (options.hasConfig) return options.configPath;
    return options.hasPreset ? options.presetId : std::string(builtinPresets().front().id);
}

}  // namespace ostrel::render
