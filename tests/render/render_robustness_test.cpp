// ostrel-render against unlucky and hostile conditions: a full disk for every output format, outputs
// that name the input, inputs that are no regular files or hold odd headers, signals, and a bypassed
// render that must be dry from its first sample.
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "tests/render/render_test_support.h"

using namespace rendertest;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps every byte as given, and a file already there is emptied first. The temporary
// stream closes at the end of the statement, so the contents can be read back at once.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A 32-bit float WAV with any rate in its header, written byte by byte (libsndfile would refuse to).
void writeFloatWav(const fs::path& path, const std::vector<float>& samples, int channels, std::uint32_t rate) {
    std::string h;
    // Lowest byte first, as RIFF wants it whatever the host's own order: put(3, 2) appends 03 00.
    const auto put = [&h](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // Four bytes a sample: 100 samples give 400 here and a RIFF size of 436. The 36 are "WAVE"
    // (4), the fmt chunk with its header (24) and the header of the data chunk (8).
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 4);
    h += "RIFF";
    put(36 + dataBytes, 4);
    h += "WAVEfmt ";
    put(16, 4);
    put(3, 2);
    put(static_cast<std::uint64_t>(channels), 2);
    put(rate, 4);
    // The product is taken in 64 bits and put keeps its low four bytes, so a rate of 0xFFFFFFFF in
    // mono is stored as 0xFFFFFFFC.
    put(static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(channels) * 4, 4);
    put(static_cast<std::uint64_t>(channels) * 4, 2);
    put(32, 2);
    h += "data";
    put(dataBytes, 4);
    // The samples go in as they lie in memory, which matches the format on a little-endian host.
    h.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    writeText(path, h);
}

// The shell lookup runs only for root; anyone else gets false without starting a process.
bool haveUnshare() { return ::geteuid() == 0 && std::system("command -v unshare >/dev/null 2>&1") == 0; }

// Runs the renderer with args in a private mount namespace in which `full` is a tmpfs of 8 KiB.
// Exit code 99 when anything was left in it, 77 when it could not be mounted.
RunResult renderOnFullDisk(const fs::path& full, const std::vector<std::string>& args) {
    std::string line = shellWord(OSTREL_RENDER_PROGRAM);
    for (const std::string& a : args) line += " " + shellWord(a);
    // The exit code is saved before ls replaces it, and the folder is listed inside the namespace
    // because the tmpfs is gone once that ends. A leftover file turns any result of the render
    // into 99.
    const std::string script = "mount -t tmpfs -o size=8k tmpfs " + shellWord(full) + " || exit 77; " + line +
                               "; rc=$?; [ -z \"$(ls -A " + shellWord(full) + ")\" ] || exit 99; exit $rc";
    // The words inside the script are quoted already; quoting the whole once more hands it to sh
    // -c as a single argument.
    return runShell("unshare -m sh -c " + shellWord(script));
}

}  // namespace

TEST(RenderFullDisk, EveryOutputFormatFailsAndLeavesNothing) {
    if (!haveUnshare()) GTEST_SKIP() << "mounting a small tmpfs needs root rights and unshare";
    TempDir dir;
    fs::create_directory(dir.path() / "full");
    fs::create_directory(dir.path() / "elsewhere");
    // Five seconds of stereo float are 1,920,000 bytes, far beyond the 8 KiB of the tmpfs. The
    // wide file holds 820,000 bytes of samples.
    writeSound(dir / "in.wav", makeSignal(48000 * 5, 2, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeWidePcm16Wav(dir / "wide.wav", std::vector<std::int16_t>(1025 * 400, 1000), 1025, 48000);
    const std::string full = dir / "full";

    struct Case {
        std::vector<std::string> args;
        std::string what;
    };
    std::vector<Case> cases;
    for (const char* name : {"out.wav", "out.aiff", "out.flac", "out.caf", "out.ogg", "out.opus", "out.mp3"})
        cases.push_back({{dir / "in.wav", full + "/" + name}, "cannot write output"});
    cases.push_back({{dir / "wide.wav", full + "/wide-out.wav"}, "cannot write output"});
    // The audio goes to a folder with room, so only the telemetry can hit the full disk. With 16
    // frames to a buffer the 240,000 frames make 15,000 blocks.
    cases.push_back({{"--buffer", "16", "--telemetry", full + "/t.jsonl", dir / "in.wav", dir / "elsewhere/out.wav"},
                     "cannot write telemetry"});
    for (const Case& c : cases) {
        const RunResult r = renderOnFullDisk(dir.path() / "full", c.args);
        // Checked before the expectations, since a failed mount says nothing about the renderer.
        // The skip leaves the whole test, not just this case.
        if (r.exitCode == 77) GTEST_SKIP() << "no tmpfs: " << r.err;
        // Expecting exactly 1 also rules out 99, the script's sign that a partial file stayed on
        // the tmpfs.
        EXPECT_EQ(r.exitCode, 1) << c.args.back() << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << c.args.back() << ": " << r.err;
    }
    // The audio output had room here, so an empty folder shows that it is not kept when the
    // telemetry fails.
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "full"));  // the tmpfs lived only in its namespace
}

TEST(RenderSameFile, OutputsThatNameTheInputOrEachOtherAreRefused) {
    TempDir dir;
    writeSound(dir / "in.wav", makeSignal(2000, 2, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    fs::create_directory(dir.path() / "sub");
    fs::create_hard_link(dir.path() / "in.wav", dir.path() / "hard.wav");
    fs::create_symlink(dir.path() / "in.wav", dir.path() / "soft.wav");
    writeText(dir / "old.jsonl", "{}\n");
    // The target is relative and resolves against the folder of the link, not the working
    // directory of the test.
    fs::create_symlink("old.jsonl", dir.path() / "old-link.jsonl");
    // Taken once all links exist, so that each refused run can be held against the same state.
    const std::string before = fileBytes(dir / "in.wav");
    const std::vector<std::string> filesBefore = dir.files();

    const std::string in = dir / "in.wav";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The paths differ as text but lead to one file: through dots, a hard link or a symbolic link.
    // In two of the telemetry cases the shared out.wav does not exist yet, so the clash has to be
    // found without a file to look at.
    const Case cases[] = {
        {{in, in}, "output \"" + in + "\" is the input file"},
        {{in, dir.path().string() + "/./in.wav"}, "is the input file"},
        {{in, dir.path().string() + "/sub/../in.wav"}, "is the input file"},
        {{in, dir / "hard.wav"}, "is the input file"},
        {{in, dir / "soft.wav"}, "is the input file"},
        {{dir / "soft.wav", in}, "is the input file"},
        {{"--telemetry", in, in, dir / "out.wav"}, "telemetry \"" + in + "\" is the input file"},
        {{"--telemetry", dir / "hard.wav", in, dir / "out.wav"}, "is the input file"},
        {{"--telemetry", dir / "out.wav", in, dir / "out.wav"}, "are the same file"},
        {{"--telemetry", dir.path().string() + "/sub/../out.wav", in, dir / "out.wav"}, "are the same file"},
        {{"--telemetry", dir / "old-link.jsonl", in, dir / "old.jsonl"}, "are the same file"},
    };
    for (const Case& c : cases) {
        const RunResult r = runRender(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.back() << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "got: " << r.err;
        EXPECT_EQ(fileBytes(dir / "in.wav"), before);
        EXPECT_EQ(dir.files(), filesBefore);
        // The list of files holds names only and would not show a link replaced by a regular file
        // of the same name.
        EXPECT_TRUE(fs::is_symlink(dir.path() / "soft.wav"));
    }
}

TEST(RenderInput, NonRegularInputsAreRefusedAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
    for (const std::string& input : {dir / "fifo.wav", std::string("/dev/zero")}) {
        // A pipe without a writer would block for ever if the renderer opened it for reading (a
        // blocked open outlasts SIGTERM, hence the kill after it).
        const RunResult r = runShell("timeout -k 1 10 " + shellWord(OSTREL_RENDER_PROGRAM) + " " + shellWord(input) + " " +
                                     shellWord(dir / "out.wav"));
        // timeout would report 124, or 137 after the kill, so a 2 comes from the renderer itself.
        // /dev/zero opens at once but never ends, which makes it the other way to hang.
        EXPECT_EQ(r.exitCode, 2) << input << r.err;
        EXPECT_NE(r.err.find("cannot read input \"" + input + "\": is not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(dir.files(), std::vector<std::string>{"fifo.wav"});
}

TEST(RenderSignals, EveryInterruptionLeavesNoFile) {
    TempDir dir;
    // 60 seconds at 8000 Hz are 480,000 frames; taken one frame at a time below, they keep the
    // render busy past the 0.4 seconds before the signal.
    ASSERT_EQ(runRender({"--generate-test-signal", "--seconds", "60", "--rate", "8000", dir / "long.wav"}).exitCode, 0);
    const std::string program = shellWord(OSTREL_RENDER_PROGRAM);
    // Terminal hang-up, a closed pipe and a quit request end the run like Ctrl-C; a kill cannot be
    // caught, and still leaves nothing because the unfinished output has no name.
    for (const std::string signal : {"HUP", "PIPE", "QUIT", "TERM", "KILL"}) {
        // wait comes last, so its status, that of the render, becomes the exit code. A shell
        // without job control starts background commands with SIGQUIT ignored, so the QUIT case
        // passes only if the program sets its own handling.
        const RunResult r = runShell(program + " --buffer 1 --telemetry " + shellWord(dir / "t.jsonl") + " " +
                                     shellWord(dir / "long.wav") + " " + shellWord(dir / "out.wav") +
                                     " & pid=$!; sleep 0.4; kill -" + signal + " $pid; wait $pid");
        if (r.exitCode == 0) GTEST_SKIP() << "the render finished before it could be interrupted";
        // 137 is 128 + 9, the shell's figure for a process killed by SIGKILL. The caught signals
        // share 130, the usual code for Ctrl-C (128 + 2).
        EXPECT_EQ(r.exitCode, signal == "KILL" ? 137 : 130) << signal << r.err;
        if (signal != "KILL") {
            EXPECT_NE(r.err.find("interrupted; no output written"), std::string::npos) << r.err;
        }
        EXPECT_EQ(dir.files(), (std::vector<std::string>{"long.wav"})) << signal;
    }
}

TEST(RenderOutput, TheLongestNamesAreWritten) {
    TempDir dir;
    writeSound(dir / "in.wav", makeSignal(1000, 2, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::string name = std::string(251, 'n') + ".wav";  // 255 bytes, the longest name a folder takes
    // 249 letters and ".jsonl" make 255 bytes as well, so neither name leaves room for a suffix on
    // a temporary file beside it.
    const RunResult r = runRender({"--telemetry", dir / (std::string(249, 't') + ".jsonl"), dir / "in.wav", dir / name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readSound(dir / name).frames, 1000);
    // Input, output and telemetry; a leftover temporary file would be the fourth.
    EXPECT_EQ(dir.files().size(), 3u);
}

TEST(RenderBypass, ABypassedRenderEqualsItsInputFromTheFirstSample) {
    TempDir dir;
    const std::vector<float> input = makeSignal(48000, 2, 48000, 0.8f);
    writeSound(dir / "in.wav", input, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Bypass in a configuration far from the first preset, which the engine must not crossfade from.
    writeText(dir / "bypass.json", "{\"output\":{\"bypass\":true,\"outputGainDb\":-12},\"compressor\":{\"ratio\":8}}");
    // 100 equal blocks, single frames, and the whole input in one block: a fade or delay tied to
    // block size would show in at least one of them.
    for (const char* buffer : {"480", "1", "48000"}) {
        const RunResult r = runRender({"--config", dir / "bypass.json", "--buffer", buffer, dir / "in.wav", dir / "out.wav"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Sound out = readSound(dir / "out.wav");
        ASSERT_EQ(out.samples.size(), input.size());
        // Compared bit for bit, so even a changed sign of zero fails. The size check above keeps
        // memcmp within both buffers.
        EXPECT_EQ(std::memcmp(out.samples.data(), input.data(), input.size() * sizeof(float)), 0) << "buffer " << buffer;
    }
}

TEST(RenderInput, HeadersAndContentsThatHoldNothingUsable) {
    TempDir dir;
    const std::vector<float> tone = makeSignal(100, 1, 48000);
    struct Case {
        std::string file;
        std::string message;
    };
    std::vector<Case> cases;
    // From 2147483648 on a rate no longer fits a signed 32-bit int, and 0xFFFFFFFF would turn into
    // -1. The message must still show the unsigned number.
    for (const std::uint32_t rate : {0u, 1u << 31, 0xFFFFFFFFu}) {
        const std::string name = "rate-" + std::to_string(rate) + ".wav";
        writeFloatWav(dir.path() / name, tone, 1, rate);
        cases.push_back({name, "has a sample rate of " + std::to_string(rate) + " Hz; 8000 to 384000 Hz are supported"});
    }
    writeFloatWav(dir.path() / "empty.wav", {}, 2, 48000);
    cases.push_back({"empty.wav", "holds no audio frames"});
    // The empty file is 44 bytes of header; 43 cut off the last byte of the data chunk's size
    // field.
    writeText(dir / "cut.wav", fileBytes(dir / "empty.wav").substr(0, 43));
    cases.push_back({"cut.wav", "holds no audio frames"});
    for (const Case& c : cases) {
        const RunResult r = runRender({dir / c.file, dir / "out.wav"});
        EXPECT_EQ(r.exitCode, 2) << c.file << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.wav")) << c.file;
    }

    // At 48000 Hz this is 0.48 of a frame.
    const RunResult tiny = runRender({"--generate-test-signal", "--seconds", "0.00001", dir / "out.wav"});
    EXPECT_EQ(tiny.exitCode, 2);
    EXPECT_NE(tiny.err.find("--seconds must be at least one frame"), std::string::npos) << tiny.err;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));

    // Channels above the first two pass through the engine untouched, NaN included: the summary
    // says so instead of a peak.
    std::vector<float> nan(300 * 3, 0.25f);
    // Samples 2, 5, 8 and so on are the third channel of each frame; the first two stay at 0.25.
    for (std::size_t i = 2; i < nan.size(); i += 3) nan[i] = std::numeric_limits<float>::quiet_NaN();
    writeFloatWav(dir.path() / "nan.wav", nan, 3, 48000);
    const RunResult r = runRender({dir / "nan.wav", dir / "out.wav"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("; output holds non-finite samples;"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("output peak"), std::string::npos) << r.out;
}

TEST(RenderGenerator, TheTestSignalStaysBelowMinusOneDbfs) {
    TempDir dir;
    for (const char* rate : {"8000", "44100", "96000", "192000"}) {
        for (const char* channels : {"1", "3"}) {
            ASSERT_EQ(runRender({"--generate-test-signal", "--seconds", "8", "--rate", rate, "--channels", channels,
                                 dir / "g.wav"})
                          .exitCode,
                      0);
            // The limits put the peak between about 0.50 and 0.89 of full scale. The lower one
            // matters too: silence gives minus infinity and would pass the upper check.
            float peak = 0;
            for (const float v : readSound(dir / "g.wav").samples) peak = std::max(peak, std::fabs(v));
            EXPECT_LT(20 * std::log10(peak), -1.0f) << rate << " Hz, " << channels << " ch";
            EXPECT_GT(20 * std::log10(peak), -6.0f) << rate << " Hz, " << channels << " ch";
        }
    }
}
