// ostrel-render's command line: printing the configuration, usage, and every refusal with its
// message and exit code.
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "config/eq_text.h"
#include "tests/render/render_test_support.h"

using namespace rendertest;
using ostrel::MasteringConfig;

namespace {

// Binary mode keeps line ends and byte order marks as given. The temporary stream closes at the
// end of the statement, so the file is complete before the program is started.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The text --print-config is expected to produce: the normalised configuration as JSON plus a line
// end. Comparing whole strings covers every written field at once.
std::string configLine(const MasteringConfig& c) { return ostrel::writeConfigJson(ostrel::normalizeConfig(c)) + "\n"; }

// Counts line ends, not lines: a message that lacks its final newline gives 0 and fails a check
// for 1.
int lineCount(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(RenderPrintConfig, BuiltinPresets) {
    // Each preset by its id and by the name the studio shows.
    for (const ostrel::PresetDefinition& p : ostrel::builtinPresets()) {
        // Id and name have to select the same configuration, so both are held against one expected
        // text.
        for (const char* chosen : {p.id, p.name}) {
            const RunResult r = runRender({"--preset", chosen, "--print-config"});
            EXPECT_EQ(r.exitCode, 0) << chosen << r.err;
            EXPECT_EQ(r.out, configLine(p.config)) << chosen;
            EXPECT_EQ(r.err, "");
        }
    }
    // Without a choice: the first preset; "--name=value" works as well.
    EXPECT_EQ(runRender({"--print-config"}).out, configLine(ostrel::firstPresetConfig()));
    EXPECT_EQ(runRender({"--preset=voice-focus", "--print-config"}).out,
              configLine(ostrel::findBuiltinPreset("voice-focus")->config));
}

TEST(RenderPrintConfig, ConfigFilesOfEveryImportShape) {
    TempDir dir;
    // Two fields are set apart from the first preset, so a run that ignored the file and fell back
    // to the default would be noticed.
    MasteringConfig quiet = ostrel::firstPresetConfig();
    quiet.output.outputGainDb = -12.0f;
    quiet.bandCount = 2;
    // The wrapped shape: the configuration sits under "config", next to fields that describe the
    // preset.
    const std::string exported = "{\n  \"format\": \"ostrel-pro-preset\",\n  \"version\": 1,\n  \"name\": \"Quiet\",\n"
                                 "  \"config\": " + ostrel::writeConfigJson(quiet) + "\n}\n";
    MasteringConfig bare = ostrel::firstPresetConfig();
    bare.compressor.ratio = 4.0f;
    // The bare file mentions only the ratio. The airPct of 48 expected here therefore comes from
    // how the import fills in absent fields, not from the file's text.
    bare.color.airPct = 48.0f;
    struct Case {
        const char* name;
        std::string text;
        MasteringConfig expected;
    };
    // In the array, the first entry has no configuration and is passed over, and the last would be
    // usable but comes too late. The bare file starts with the three bytes of a UTF-8 byte order
    // mark, which must not upset the parser.
    const Case cases[] = {
        {"exported.ostrelpreset", exported, quiet},
        {"array.json", "[{\"name\":\"x\"}," + exported + ",{\"eqEnabled\":false}]", quiet},  // first usable entry
        {"store.json", "{\"presets\":[{\"id\":\"custom-1\",\"name\":\"Q\",\"config\":" + ostrel::writeConfigJson(quiet) + "}]}",
         quiet},
        {"bare-bom.json", "\xEF\xBB\xBF{\"compressor\":{\"ratio\":4}}", bare},
    };
    for (const Case& c : cases) {
        writeText(dir / c.name, c.text);
        const RunResult r = runRender({"--config", dir / c.name, "--print-config"});
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, configLine(c.expected)) << c.name;
    }
}

// --eq-file puts a parametric-EQ text over the chosen configuration (bands and input gain), before
// --output-gain; a refused line stops the run with its number.
TEST(RenderPrintConfig, EqFileOverTheConfiguration) {
    TempDir dir;
    // The high-pass line has no Q and is accepted, while the peak filter in the second file is
    // refused for lacking one.
    writeText(dir / "curve.txt", "Preamp: -4 dB\nFilter 1: ON PK Fc 1000 Hz Gain -2 dB Q 1.5\nFilter 2: ON HP Fc 30 Hz\n");
    writeText(dir / "bad.txt", "Preamp: -4 dB\nFilter 1: ON PK Fc 1000 Hz Gain -2 dB\n");
    MasteringConfig expected = ostrel::findBuiltinPreset("live-punch")->config;
    std::string error;
    // The variable goes in as the live-punch configuration and comes out with the curve laid over
    // it, so settings the text does not touch keep the preset's values.
    ASSERT_TRUE(ostrel::applyEqText(fileBytes(dir / "curve.txt"), expected, expected, error)) << error;
    // Set after the curve has been applied, matching the order in which the program takes its
    // options.
    expected.output.outputGainDb = -3.0f;
    const RunResult r = runRender({"--preset", "live-punch", "--eq-file", dir / "curve.txt", "--output-gain", "-3", "--print-config"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, configLine(expected));
    // Checks the preamp as literal text. The comparison above uses the same EQ code on both sides
    // and could not reveal a preamp that this code dropped.
    EXPECT_NE(r.out.find("\"inputGainDb\":-4.0000"), std::string::npos) << r.out;

    const RunResult bad = runRender({"--eq-file", dir / "bad.txt", dir / "in.wav", dir / "out.wav"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("EQ file \"" + (dir / "bad.txt") + "\": line 2: a PK filter needs a Q"), std::string::npos) << bad.err;
    const RunResult missing = runRender({"--eq-file", dir / "none.txt", "--print-config"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("cannot read EQ file"), std::string::npos) << missing.err;
}

// Help is a successful run and goes to standard output; the refusals below leave that stream empty
// and write to standard error.
TEST(RenderCli, HelpAndUsageErrors) {
    const RunResult help = runRender({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);
    EXPECT_NE(help.out.find("--buffer FRAMES"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The audio and config files named here do not exist, so getting these messages shows that the
    // arguments are judged before a file is opened. Limits are probed from just outside, such as
    // 1048577 frames or 4097 channels. "-5" must be read as the value of --buffer, not as another
    // option, and "48x" must not pass as 48.
    const Case cases[] = {
        {{"--preset", "nope", "--print-config"},
         "unknown preset \"nope\"; the presets (id or name): signature (\"Ostrel Signature\"), global-master (\"Global "
         "Master\"), live-punch (\"Live Punch\"), voice-focus (\"Voice & Podcast\"), night-smooth (\"Night Smooth\")\n"},
        {{"--preset", "Signature", "--print-config"}, "unknown preset \"Signature\""},
        {{"--bogus"}, "unknown option \"--bogus\""},
        {{"--preset"}, "--preset needs a preset id"},
        {{"--preset", "signature", "--config", "x.json", "--print-config"}, "exclude each other"},
        {{"--print-config", "a.wav"}, "--print-config takes no INPUT or OUTPUT"},
        {{}, "missing INPUT and OUTPUT"},
        {{"in.wav"}, "expected INPUT and OUTPUT, got 1 file name"},
        {{"a", "b", "c"}, "got 3 file names"},
        {{"--buffer", "0", "a.wav", "b.wav"}, "--buffer must be a whole number of frames from 1 to 1048576, not \"0\""},
        {{"--buffer", "1048577", "a.wav", "b.wav"}, "not \"1048577\""},
        {{"--buffer", "-5", "a.wav", "b.wav"}, "not \"-5\""},
        {{"--buffer", "48x", "a.wav", "b.wav"}, "not \"48x\""},
        {{"--buffer", "", "a.wav", "b.wav"}, "not \"\""},
        {{"--analyzer=yes", "a", "b"}, "--analyzer takes no value"},
        {{"--seconds", "3", "a", "b"}, "belong to --generate-test-signal"},
        {{"--generate-test-signal"}, "needs exactly one OUTPUT"},
        {{"--generate-test-signal", "--rate", "4000", "x.wav"}, "--rate must be a sample rate from 8000 to 384000 Hz"},
        {{"--generate-test-signal", "--channels", "4097", "x.wav"}, "--channels must be a channel count from 1 to 4096"},
        {{"--generate-test-signal", "--seconds", "0", "x.wav"}, "--seconds must be a duration above 0"},
        {{"--target-lufs", "3", "a", "b"}, "--target-lufs must be a loudness from -70 to 0 LUFS, not \"3\""},
        {{"--target-lufs", "loud", "a", "b"}, "not \"loud\""},
        {{"--true-peak-ceiling", "-1", "a", "b"}, "--true-peak-ceiling belongs to --target-lufs"},
        {{"--target-lufs", "-14", "--true-peak-ceiling", "1", "a", "b"}, "--true-peak-ceiling must be a level from -30 to 0 dBTP"},
        {{"--target-lufs", "-14", "--output-gain", "1", "a", "b"}, "exclude each other"},
        {{"--output-gain", "19", "a", "b"}, "--output-gain must be a gain from -24 to 18 dB"},
        {{"--report", "r.txt", "a", "b"}, "--report needs a file ending in .json or .html, not \"r.txt\""},
        {{"--report", "a.json", "--report", "b.json", "a", "b"}, "--report given twice for JSON"},
        {{"--generate-test-signal", "--target-lufs", "-14", "x.wav"}, "--generate-test-signal takes only"},
    };
    for (const Case& c : cases) {
        const RunResult r = runRender(c.args);
        // Serves only to identify the failing row in the assertion messages.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.exitCode, 2) << joined;
        EXPECT_EQ(r.out, "") << joined;
        // The message has to begin with the program's name, which tells its source apart in a
        // longer log.
        EXPECT_EQ(r.err.rfind("ostrel-render: ", 0), 0u) << joined << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\n  got: " << r.err;
        // One line end means the refusal is a single line, with no usage text printed after it.
        EXPECT_EQ(lineCount(r.err), 1) << joined << r.err;
    }
}

TEST(RenderCli, BadConfigFiles) {
    TempDir dir;
    writeText(dir / "broken.json", "{\"eq\": [1, 2");
    writeText(dir / "empty.json", "");
    // Valid JSON in which no entry is usable: the first has no configuration and the second has a
    // number in its place. This must be reported differently from a syntax error.
    writeText(dir / "names.json", "[{\"name\":\"only a name\"},{\"config\":5}]");
    // One byte more than 2 MiB, all blanks. The expected complaint is about size, so the limit has
    // to take effect before the content is judged.
    writeText(dir / "big.json", std::string(2 * 1024 * 1024 + 1, ' '));
    std::filesystem::create_directory(dir / "folder.json");
    struct Case {
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {dir / "missing.json", "cannot read config file \"" + (dir / "missing.json") + "\": file not found"},
        {dir / "folder.json", "is a directory"},
        {dir / "empty.json", "the file is empty"},
        {dir / "big.json", "larger than 2 MiB"},
        {dir / "broken.json", "config file \"" + (dir / "broken.json") + "\" is not valid JSON"},
        {dir / "names.json", "config file \"" + (dir / "names.json") + "\" holds no configuration"},
    };
    for (const Case& c : cases) {
        // A bad file must be refused in the same words whether the run would print the
        // configuration or render with it.
        for (const bool print : {true, false}) {
            std::vector<std::string> args = {"--config", c.file};
            if (print)
                args.push_back("--print-config");
            else {
                args.push_back(dir / "in.wav");  // never opened: the configuration is checked first
                args.push_back(dir / "out.wav");
            }
            const RunResult r = runRender(args);
            EXPECT_EQ(r.exitCode, 2) << c.file;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << "\n  got: " << r.err;
            EXPECT_EQ(lineCount(r.err), 1) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
}

TEST(RenderCli, BadAudioInputLeavesNoOutput) {
    TempDir dir;
    writeText(dir / "text.wav", "this is not audio at all, just some text");
    // 4000 Hz lies below the supported range and the 400000 Hz of the next file above it. Both are
    // well-formed files, so the refusal must come from the rate.
    writeSound(dir / "slow.wav", makeSignal(800, 2, 4000), 2, 4000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeSound(dir / "fast.wav", makeSignal(800, 1, 400000), 1, 400000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSound(dir / "ok.wav", makeSignal(800, 2, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Three frames of 4097 channels, one channel more than the limit.
    writeWidePcm16Wav(dir / "wide.wav", std::vector<std::int16_t>(4097 * 3, 100), 4097, 48000);
    std::filesystem::create_directory(dir / "folder.wav");
    // Serves as the output of a run whose input is damaged, to show that a failed render does not
    // touch a file already there.
    writeText(dir / "existing.wav", "keep me");

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string out = dir / "out.wav";
    // Failures on the input side, the output side and in the telemetry path share one table
    // because they make the same promise: exit code 2, one line of explanation and an unchanged
    // folder.
    const Case cases[] = {
        {{dir / "missing.wav", out}, "cannot read input \"" + (dir / "missing.wav") + "\": file not found"},
        {{dir / "folder.wav", out}, "is a directory"},
        {{dir / "text.wav", out}, "unsupported or damaged audio file"},
        {{dir / "slow.wav", out}, "has a sample rate of 4000 Hz; 8000 to 384000 Hz are supported"},
        {{dir / "fast.wav", out}, "has a sample rate of 400000 Hz"},
        {{dir / "wide.wav", out}, "has 4097 channels; 1 to 4096 are supported"},
        {{dir / "ok.wav", dir / "no-such-folder/out.wav"}, "cannot write output"},
        {{dir / "ok.wav", dir / "folder.wav"}, "cannot write output \"" + (dir / "folder.wav") + "\": is a directory"},
        {{"--telemetry", dir / "no-such-folder/t.jsonl", dir / "ok.wav", out}, "cannot write telemetry"},
        {{dir / "text.wav", dir / "existing.wav"}, "unsupported or damaged audio file"},
        {{"--preset", "nope", dir / "ok.wav", out}, "unknown preset"},
    };
    for (const Case& c : cases) {
        const RunResult r = runRender(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << "\n  got: " << r.err;
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args[0];
        // Nothing else appeared either (no temporary files left behind).
        EXPECT_EQ(dir.files(), (std::vector<std::string>{"existing.wav", "fast.wav", "folder.wav", "ok.wav", "slow.wav",
                                                         "text.wav", "wide.wav"}));
    }
    // Read after all cases have run, so the content must have survived each of them.
    std::ifstream kept(dir / "existing.wav");
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
}

TEST(RenderCli, UnreadableInput) {
    TempDir dir;
    writeSound(dir / "locked.wav", makeSignal(100, 2, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::filesystem::permissions(dir / "locked.wav", std::filesystem::perms::none);
    RunResult r;
    // Opening the file is the direct test of whether the permissions bind this process; they do
    // not when it runs as root.
    if (!std::ifstream(dir / "locked.wav").good()) {
        r = runRender({dir / "locked.wav", dir / "out.wav"});
    } else {
        // Root ignores file permissions: run the renderer as an ordinary user, in a folder that user may
        // write to, so that only the input's permissions stand in the way.
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not available";
        std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
        // User and group are both switched, and --clear-groups drops the supplementary groups,
        // which might otherwise still grant access. The paths are quoted because the command goes
        // through a shell.
        r = runShell("setpriv --reuid=65534 --regid=65534 --clear-groups " + shellWord(OSTREL_RENDER_PROGRAM) + " " +
                     shellWord(dir / "locked.wav") + " " + shellWord(dir / "out.wav"));
        // A shell reports 126 for a command it cannot execute and 127 for one it cannot find.
        // Either means the renderer never started, so the run says nothing about unreadable input.
        if (r.exitCode == 126 || r.exitCode == 127) GTEST_SKIP() << "the program is out of an ordinary user's reach";
    }
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot open the file for reading"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
}

TEST(RenderCli, InterruptedRunLeavesNoOutput) {
    TempDir dir;
    // 60 s at 8000 Hz are 480000 frames, hence as many processing calls at one frame each. The low
    // rate keeps the file itself quick to generate.
    ASSERT_EQ(runRender({"--generate-test-signal", "--seconds", "60", "--rate", "8000", dir / "long.wav"}).exitCode, 0);
    // One frame per processing call keeps the run busy for seconds; it is interrupted after a moment.
    const std::string program = shellWord(OSTREL_RENDER_PROGRAM);
    // The render runs in the background so that the shell can signal it by process id; the final
    // wait passes the render's exit status on. A non-interactive shell starts background commands
    // with SIGINT ignored, so the program has to install its own handler for the signal to take
    // effect.
    const RunResult r = runShell(program + " --buffer 1 --telemetry " + shellWord(dir / "t.jsonl") + " " +
                                 shellWord(dir / "long.wav") + " " + shellWord(dir / "out.wav") +
                                 " & pid=$!; sleep 0.5; kill -INT $pid; wait $pid");
    // On a very fast machine the render may end within the half second; that is no failure, but
    // nothing was tested.
    if (r.exitCode == 0) GTEST_SKIP() << "the render finished before it could be interrupted";
    EXPECT_EQ(r.exitCode, 130) << r.err;
    // 130 is 128 + 2, which the shell would also report for a process killed outright by SIGINT.
    // Only the message shows that the program caught the signal and ended in its own way.
    EXPECT_NE(r.err.find("interrupted; no output written"), std::string::npos) << r.err;
    // Neither the partial output nor the telemetry written so far may remain; just the generated
    // input is left.
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"long.wav"}));
}
