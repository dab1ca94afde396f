// ostrel-render's audio path: the rendered file equals the engine run in process in the steps of the
// processing object, for every channel layout and buffer size; formats, telemetry and the generator.
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/json.h"
#include "tests/render/render_test_support.h"

using namespace rendertest;

namespace {

// Bit-exact comparison with a readable first difference.
void expectSameSamples(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
    // The sizes must agree before the loop may index both vectors with one counter. A fatal
    // assertion leaves this helper only, so the calling test carries on with its next checks after
    // a mismatch.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // Bytes are compared rather than values: 0.0 and -0.0 count as different, while a NaN matches
    // the same NaN pattern. The reported index counts interleaved samples, so in a stereo file
    // sample 7 is frame 3, channel 1.
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0) {
            FAIL() << what << ": first difference at sample " << i << ": " << actual[i] << " vs " << expected[i];
        }
}

// The lookup result is dereferenced directly, so id must name a built-in preset. Normalising
// yields the form in which the tests hand a configuration to the in-process engine.
ostrel::MasteringConfig presetConfig(const char* id) { return ostrel::normalizeConfig(ostrel::findBuiltinPreset(id)->config); }

}  // namespace

// Each case runs the program on one input file and repeats the work in process with the same
// preset and buffer size. Equality is required per buffer size; nothing here says that two buffer
// sizes give the same samples.
TEST(RenderAudio, StereoEqualsTheEngineInProcess) {
    TempDir dir;
    const int rate = 44100;
    // 88200 + 123 = 88323 frames: 184 buffers of 480 leave 3 frames over, 88 buffers of 1000 leave
    // 323, and the largest buffer is never filled at all. The extra frames vanish in the rounded
    // "2.00 s" of the summary.
    const std::vector<float> input = makeSignal(rate * 2 + 123, 2, rate, 0.9f);  // ends in a partial buffer
    // A float file stores the samples unrounded, which is why the reference below can be computed
    // from the vector instead of from the file read back.
    writeSound(dir / "in.wav", input, 2, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    // The preset and buffer repeat what the extra arguments select, because the reference and the
    // expected summary are built from them. Both sides of a row have to be changed together.
    struct Case {
        std::vector<std::string> extra;
        const char* preset;
        std::uint64_t buffer;
    };
    // The first row passes no options and so pins the defaults: the signature preset and 480
    // frames. The last two rows are the smallest and largest buffer sizes the command line
    // accepts.
    const Case cases[] = {
        {{}, "signature", 480},
        {{"--preset", "live-punch", "--buffer", "1000"}, "live-punch", 1000},
        {{"--buffer", "1"}, "signature", 1},
        {{"--buffer", "1048576"}, "signature", 1048576},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.extra;
        args.push_back(dir / "in.wav");
        args.push_back(dir / "out.wav");
        const RunResult r = runRender(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the start of the text, so this is a "begins
        // with" check that leaves the rest of the summary open.
        EXPECT_EQ(r.out.rfind("ostrel-render: mastered 2.00 s (2 ch, 44100 Hz, " + std::to_string(c.buffer) + "-frame buffers)", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("output peak "), std::string::npos);
        EXPECT_NE(r.out.find("largest limiter reduction "), std::string::npos);
        EXPECT_NE(r.out.find("(WAV, 32-bit float)"), std::string::npos);

        const Sound out = readSound(dir / "out.wav");
        EXPECT_EQ(out.sampleRate, rate);
        EXPECT_EQ(out.channels, 2);
        // The format value holds both container and sample type, so one comparison covers the two.
        EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const Reference ref = renderInProcess(input, 2, rate, presetConfig(c.preset), c.buffer);
        expectSameSamples(out.samples, ref.samples, c.preset + std::string(" buffer ") + std::to_string(c.buffer));
        // The exact listing also proves that no temporary file stays beside the output. Later
        // cases write over the same out.wav, so the list is the same in each round.
        EXPECT_EQ(dir.files(), (std::vector<std::string>{"in.wav", "out.wav"}));
    }
}

TEST(RenderAudio, ChannelLayouts) {
    TempDir dir;
    const int rate = 48000;
    const std::int64_t frames = 5000;
    // The runs below name no preset, so the reference has to use the one the program falls back
    // to.
    const auto config = presetConfig("signature");

    // Mono: the engine's own mono handling.
    const std::vector<float> mono = makeSignal(frames, 1, rate);
    writeSound(dir / "mono.wav", mono, 1, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(runRender({dir / "mono.wav", dir / "mono-out.wav"}).exitCode, 0);
    const Sound monoIn = readSound(dir / "mono.wav");  // as quantised to 24 bits
    // The reference starts from the samples read back from the 24-bit file, since those are what
    // the program received. Starting from the generated floats would bring in rounding differences
    // and break the bitwise match.
    expectSameSamples(readSound(dir / "mono-out.wav").samples,
                      renderInProcess(monoIn.samples, 1, rate, config, 480).samples, "mono");

    // Six channels, whole buffers and (with a buffer too large to hold whole) channels 0 and 1 only:
    // both equal the engine with the file's channel count; channels 2 to 5 pass bit for bit.
    const std::vector<float> six = makeSignal(frames, 6, rate);
    writeSound(dir / "six.wav", six, 6, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // 5000 frames make ten buffers of 480 with 200 left over, or a single short buffer at the
    // larger size.
    for (const std::uint64_t buffer : {480ull, 1048576ull}) {
        const RunResult r = runRender({"--buffer", std::to_string(buffer), dir / "six.wav", dir / "six-out.wav"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Sound out = readSound(dir / "six-out.wav");
        // Fatal, because the loop below addresses channels up to 5 and needs them to exist.
        ASSERT_EQ(out.channels, 6);
        const Reference ref = renderInProcess(six, 6, rate, config, buffer);
        expectSameSamples(out.samples, ref.samples, "six channels, buffer " + std::to_string(buffer));
        // Here the output is held against the input itself, which catches a change to the passed
        // channels that program and reference share. The step of 997 picks frames 0, 997, 1994,
        // 2991, 3988 and 4985; the full comparison above already covers the samples in between.
        for (std::int64_t f = 0; f < frames; f += 997)
            for (int c = 2; c < 6; ++c) ASSERT_EQ(out.at(f, c), six[static_cast<std::size_t>(f * 6 + c)]);
    }
}

TEST(RenderAudio, MaximumChannelCountWav) {
    // 4096 channels: more than libsndfile takes, read and written by the renderer's own WAV code.
    TempDir dir;
    const int channels = 4096;
    const std::int64_t frames = 700;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames * channels));
    const std::vector<float> signal = makeSignal(frames, 2, 48000, 0.8f);
    // Channels 0 and 1 carry the signal, scaled by 32767 so that +1.0 still fits 16 bits. The
    // others get a pattern from -1000 to 1000: frame 1, channel 2 gives (31 + 14) % 2001 - 1000 =
    // -955. Neighbouring channels differ by 7 and neighbouring frames by 31 before the wrap, so a
    // swapped channel or shifted frame changes values.
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            pcm[static_cast<std::size_t>(f * channels + c)] =
                c < 2 ? static_cast<std::int16_t>(std::lround(signal[static_cast<std::size_t>(f * 2 + c)] * 32767.0f))
                      : static_cast<std::int16_t>((f * 31 + c * 7) % 2001 - 1000);
    writeWidePcm16Wav(dir / "wide.wav", pcm, channels, 48000);

    std::vector<float> asFloat(pcm.size());
    // The divisor is 32768, not the 32767 used for writing, and the program's own conversion has
    // to match it bit for bit. Dividing a 16-bit integer by a power of two is exact in float, so
    // no rounding gets in the way.
    for (std::size_t i = 0; i < pcm.size(); ++i) asFloat[i] = static_cast<float>(pcm[i]) / 32768.0f;
    const auto config = presetConfig("signature");
    // 700 frames give two buffers of 256 plus 188 frames, or one short buffer of 4096.
    for (const std::uint64_t buffer : {256ull, 4096ull}) {  // 4096 × 4096 is too large to hold whole
        const RunResult r = runRender({"--buffer", std::to_string(buffer), dir / "wide.wav", dir / "wide-out.wav"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("(4096 ch, 48000 Hz"), std::string::npos) << r.out;
        const Sound out = readFloatWavByHand(dir / "wide-out.wav");
        // Shape and rate are settled before the samples, as a wrong channel count could otherwise
        // show up as a puzzling sample difference.
        ASSERT_EQ(out.channels, channels);
        ASSERT_EQ(out.sampleRate, 48000);
        ASSERT_EQ(out.frames, frames);
        expectSameSamples(out.samples, renderInProcess(asFloat, channels, 48000, config, buffer).samples,
                          "4096 channels, buffer " + std::to_string(buffer));
    }
}

TEST(RenderAudio, OutputFormatFollowsTheExtension) {
    TempDir dir;
    const std::vector<float> input = makeSignal(3000, 2, 32000);
    writeSound(dir / "in.flac", input, 2, 32000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    struct Case {
        const char* name;
        int format;
        const char* description;
    };
    // The rows cover upper-case extensions, a format without float samples (FLAC gets 24-bit PCM),
    // and the fallback to float WAV for an unknown or absent extension. The names are distinct, so
    // the outputs can share one folder.
    const Case cases[] = {
        {"out.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "(AIFF, 32-bit float)"},
        {"out.AIF", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "(AIFF, 32-bit float)"},
        {"out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "(FLAC, 24-bit PCM)"},
        {"out.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, "(CAF, 32-bit float)"},
        {"out.unknown", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "(WAV, 32-bit float)"},
        {"out", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "(WAV, 32-bit float)"},
    };
    // The FLAC input holds 16-bit samples, so the reference is built from the file as read back.
    // One reference serves all rows because only the writing differs between them.
    const Sound in = readSound(dir / "in.flac");
    const Reference ref = renderInProcess(in.samples, 2, 32000, presetConfig("signature"), 480);
    for (const Case& c : cases) {
        const RunResult r = runRender({dir / "in.flac", dir / c.name});
        ASSERT_EQ(r.exitCode, 0) << c.name << r.err;
        EXPECT_NE(r.out.find(c.description), std::string::npos) << r.out;
        const Sound out = readSound(dir / c.name);
        EXPECT_EQ(out.format, c.format) << c.name;
        EXPECT_EQ(out.frames, 3000);
        // The mask isolates the sample type. Float outputs must match exactly; 24-bit PCM has
        // steps of about 1.2e-7, so 1e-6 leaves room for rounding. The odd stride of 101 visits
        // both channels of the interleaved stereo data.
        if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) expectSameSamples(out.samples, ref.samples, c.name);
        else
            for (std::size_t i = 0; i < out.samples.size(); i += 101) EXPECT_NEAR(out.samples[i], ref.samples[i], 1e-6);
    }
    // A rate the format cannot hold is refused up front.
    writeSound(dir / "odd.wav", makeSignal(100, 2, 44100), 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Opus has no 44100 Hz mode, so this request must end with exit code 2 and without an output
    // file.
    const RunResult r = runRender({dir / "odd.wav", dir / "odd.opus"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("sample rates"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "odd.opus"));
}

TEST(RenderAudio, TelemetryLines) {
    TempDir dir;
    const int rate = 48000;
    // Twelve full buffers and one of 100 frames, which makes 13 telemetry lines.
    const std::int64_t frames = 480 * 12 + 100;
    const std::vector<float> input = makeSignal(frames, 2, rate, 1.2f);
    writeSound(dir / "in.wav", input, 2, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Both rounds write the same t.jsonl. The second has to replace the first, or its line numbers
    // and the final count would be wrong.
    for (const bool analyzer : {false, true}) {
        std::vector<std::string> args = {"--telemetry", dir / "t.jsonl", dir / "in.wav", dir / "out.wav"};
        // The flag goes to the very front because inserting it after "--telemetry" would put it
        // where that option expects its file name.
        if (analyzer) args.insert(args.begin(), "--analyzer");
        const RunResult r = runRender(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Reference ref = renderInProcess(input, 2, rate, presetConfig("signature"), 480, analyzer);

        std::ifstream in(dir / "t.jsonl");
        std::string line;
        std::size_t index = 0, withSpectra = 0;
        while (std::getline(in, line)) {
            ostrel::JsonValue v;
            ASSERT_TRUE(ostrel::parseJson(line, v)) << line;
            EXPECT_EQ(v.member("buffer")->asNumber(-1), static_cast<double>(index));
            EXPECT_EQ(v.member("frame")->asNumber(-1), static_cast<double>(index * 480));
            EXPECT_EQ(v.member("frames")->asNumber(-1), index < 12 ? 480.0 : 100.0);
            // For these fields only presence and type are checked; two of them are compared with
            // the reference further down.
            for (const char* name : {"inputPeakLeft", "inputPeakRight", "outputPeakLeft", "outputPeakRight",
                                     "compressorGrDb", "limiterGrDb", "smartHeadroomDb", "smartMakeupDb", "correlation"})
                EXPECT_TRUE(v.member(name) && v.member(name)->isNumber()) << name;
            EXPECT_EQ(v.member("sampleRate")->asNumber(0), 48000);
            EXPECT_EQ(v.member("activeChannels")->asNumber(0), 2);
            EXPECT_TRUE(v.member("clipping")->isBool());
            // Stops a surplus line from indexing past the end of the reference, which holds one
            // entry per processing call.
            ASSERT_LT(index, ref.limiterGrDb.size());
            // 5e-5 is half a unit in the fourth decimal place, the room needed by a value printed
            // with four decimals.
            EXPECT_NEAR(v.member("limiterGrDb")->asNumber(-1), ref.limiterGrDb[index], 5e-5);
            EXPECT_NEAR(v.member("outputPeakLeft")->asNumber(-1), ref.outputPeakLeft[index], 5e-5);
            const bool valid = v.member("spectrumValid")->asBool(false);
            // The spectra must appear exactly when the line declares them valid, so a reader can
            // rely on the flag alone.
            EXPECT_EQ(v.has("spectrumInDb"), valid);
            if (valid) {
                ++withSpectra;
                EXPECT_EQ(v.member("spectrumInDb")->items().size(), 64u);
                EXPECT_EQ(v.member("spectrumOutDb")->items().size(), 64u);
            }
            ++index;
        }
        EXPECT_EQ(index, 13u);
        // Analyses complete during the 3rd call of 480 frames and keep the spectra valid after it.
        EXPECT_EQ(withSpectra, analyzer ? 11u : 0u);
    }
}

TEST(RenderAudio, GeneratedTestSignal) {
    TempDir dir;
    const RunResult a = runRender({"--generate-test-signal", "--seconds", "1.5", "--rate", "44100", "--channels", "3",
                                   dir / "a.wav"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    EXPECT_NE(a.out.find("1.50 s test signal (3 ch, 44100 Hz)"), std::string::npos) << a.out;
    const Sound s = readSound(dir / "a.wav");
    EXPECT_EQ(s.channels, 3);
    EXPECT_EQ(s.sampleRate, 44100);
    // 1.5 s at 44100 Hz is 66150 frames, counted per channel.
    EXPECT_EQ(s.frames, 66150);
    float peak = 0;
    double energy = 0;
    // Peak and energy are taken over all channels together; the sum is kept in double because it
    // adds up 198450 small squares.
    for (float v : s.samples) {
        peak = std::max(peak, std::fabs(v));
        energy += static_cast<double>(v) * v;
    }
    EXPECT_GT(peak, 0.25f);  // loud enough to give the dynamics stages work
    EXPECT_LT(peak, 1.0f);
    // The mean square must exceed 0.001, an RMS of about 0.032. A file that is silent apart from a
    // few loud clicks would pass the peak check but fail here.
    EXPECT_GT(energy / static_cast<double>(s.samples.size()), 1e-3);
    // Deterministic: a second run writes the same samples.
    ASSERT_EQ(runRender({"--generate-test-signal", "--seconds", "1.5", "--rate", "44100", "--channels", "3", dir / "b.wav"})
                  .exitCode,
              0);
    EXPECT_EQ(readSound(dir / "b.wav").samples, s.samples);
}

// A delivery can be checksummed: the same input and settings give the same bytes in every format,
// also when the two renders fall into different seconds (formats that record the time of writing or
// draw a stream serial from the clock would differ there).
TEST(RenderAudio, TheSameRenderGivesTheSameBytesInEveryFormat) {
    TempDir dir;
    // 48000 Hz is a rate Opus accepts, so one input can be rendered to each name in the list.
    writeSound(dir / "in.wav", makeSignal(9000, 2, 48000, 0.9f), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const char* const names[] = {"out.wav", "out.rf64", "out.aiff", "out.caf", "out.flac", "out.ogg", "out.opus"};
    // A failed assertion returns from the lambda only: the remaining names of that pass are
    // skipped, but the test itself continues.
    const auto renderAll = [&](const std::string& prefix) {
        for (const char* name : names) {
            const RunResult r = runRender({dir / "in.wav", dir / (prefix + name)});
            ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
        }
    };
    renderAll("a-");
    // The clock is read after the first pass has ended, and the loop waits until the second
    // changes. Each render of the second pass therefore starts in a later second than those of the
    // first, at the cost of a wait of up to about one second.
    const std::time_t first = std::time(nullptr);
    while (std::time(nullptr) == first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    renderAll("b-");
    for (const char* name : names) {
        const std::string a = fileBytes(dir / ("a-" + std::string(name))), b = fileBytes(dir / ("b-" + std::string(name)));
        // Two empty files would compare equal, so emptiness has to be ruled out first.
        ASSERT_FALSE(a.empty()) << name;
        if (a == b) continue;
        std::size_t at = 0;
        while (at < std::min(a.size(), b.size()) && a[at] == b[at]) ++at;
        // Non-fatal, so the other formats are still compared. If one file is a prefix of the
        // other, the offset reported is the length of the shorter one.
        ADD_FAILURE() << name << ": the two renders differ from byte " << at;
    }
    // The rewritten Ogg pages still decode whole (a page with a wrong checksum would be skipped).
    for (const char* name : {"a-out.ogg", "a-out.opus"}) EXPECT_EQ(readSound(dir / name).frames, 9000) << name;
}
