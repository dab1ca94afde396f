// ostrel-play: its resampler against ideal sines, and the program end to end against a host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sys/wait.h>

#include "tests/audio_host/host_support.h"
#include "tools/ostrel-play/sources.h"

namespace ostrel::host_test {
namespace {

TEST(ResamplerTest, SinesKeepTheirFrequencyAndLength) {
    struct Case {
        std::uint32_t from, to;
        double frequency;
    };
    // Covers raising and lowering the rate, whole and fractional ratios, and a 15 kHz tone not far
    // below the 22.05 kHz limit of its output.
    for (const Case c : {Case{44100, 48000, 1000}, Case{96000, 48000, 5000}, Case{8000, 48000, 440},
                         Case{48000, 44100, 15000}}) {
        play::Resampler resampler(c.from, c.to, 2);
        const std::uint32_t inFrames = c.from;  // one second
        std::vector<float> in(std::size_t{inFrames} * 2);
        for (std::uint32_t i = 0; i < inFrames; ++i) {
            in[2 * i] = in[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.frequency * i / c.from));
        }
        // Room for two seconds of stereo, twice the expected output, so a resampler that produces
        // too much shows up in the length check.
        std::vector<float> out(std::size_t{c.to} * 4);
        std::uint32_t got = 0;
        // Feeds blocks of 1000 frames to test continuity across calls; 44100 frames make 44 full
        // blocks and one of 100.
        for (std::uint32_t at = 0; at < inFrames; at += 1000) {
            resampler.push(in.data() + std::size_t{at} * 2, std::min(1000u, inFrames - at));
            got += resampler.pull(out.data() + std::size_t{got} * 2, c.to * 2 - got);
        }
        // The last pull comes after finish() to collect the frames held back until the end of
        // input is known.
        resampler.finish();
        got += resampler.pull(out.data() + std::size_t{got} * 2, c.to * 2 - got);
        EXPECT_NEAR(static_cast<double>(got), c.to, 2.0) << c.from << " -> " << c.to;
        // Away from the edges the output is the same sine at the new rate.
        double error = 0, signal = 0;
        for (std::uint32_t i = 200; i + 200 < got; ++i) {
            const double ideal = 0.5 * std::sin(2 * std::numbers::pi * c.frequency * i / c.to);
            error += (out[2 * i] - ideal) * (out[2 * i] - ideal);
            signal += ideal * ideal;
            ASSERT_EQ(out[2 * i], out[2 * i + 1]);
        }
        // 60 dB means the error energy is below a millionth of the signal's.
        EXPECT_GT(10 * std::log10(signal / error), 60.0) << c.from << " -> " << c.to;
    }
}

// The command goes through the shell, so callers quote arguments such as an endpoint id with
// braces. A shell that didn't exit normally gives -1.
int runPlay(const std::string& args) {
    const std::string command = std::string(OSTREL_PLAY) + " " + args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OstrelPlayTest, PlaysTheProgrammeToAnEndpoint) {
    TempRoot root;
    EXPECT_EQ(runPlay("--program --seconds 1"), 1);  // no host
    HostProcess host;
    ASSERT_TRUE(host.start());
    const std::string id = endpointOfKind("capture");
    EXPECT_EQ(runPlay("--endpoint '" + id + "' --program --seconds 1"), 0);
    // Expected codes: 2 for two sources at once or a missing file, 1 when the endpoint can't be
    // played to.
    EXPECT_EQ(runPlay("--program --tone 100"), 2);
    EXPECT_EQ(runPlay("--endpoint '{00000000-0000-0000-0000-000000000000}' --tone 100"), 1);
    EXPECT_EQ(runPlay((root.path() / "missing.wav").string()), 2);
    ASSERT_EQ(host.stop(), 0);

    const WavData wav = readWav(root.path() / "capture.wav");
    // One second at 48000 Hz, give or take 960 frames (20 ms); the runs that fail must add no
    // audio beyond that.
    ASSERT_NEAR(static_cast<double>(wav.samples.size()) / 2, 48000.0, 960.0);
    double peak = 0, sideEnergy = 0;
    for (std::size_t i = 0; i + 1 < wav.samples.size(); i += 2) {
        peak = std::max({peak, std::fabs(static_cast<double>(wav.samples[i])), std::fabs(static_cast<double>(wav.samples[i + 1]))});
        // Identical channels would leave this sum at exactly 0.
        sideEnergy += std::pow(wav.samples[i] - wav.samples[i + 1], 2);
    }
    EXPECT_GT(peak, 0.02);
    EXPECT_LT(peak, 1.0);
    EXPECT_GT(sideEnergy, 0.0);  // it has stereo content
}

}  // namespace
}  // namespace ostrel::host_test
