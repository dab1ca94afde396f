// ostrel-render's loudness: the figures in and out against signals of known loudness, the reports,
// and the loudness target, checked on the written file with an independent measurement.
#include <ebur128.h>
#include <sndfile.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "tests/render/render_test_support.h"

using namespace rendertest;

namespace {

std::vector<float> sine(std::int64_t frames, int channels, double freq, double peakDbfs) {
    std::vector<float> s(static_cast<std::size_t>(frames * channels));
    const double amplitude = std::pow(10.0, peakDbfs / 20.0);
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            s[static_cast<std::size_t>(f * channels + c)] =
                static_cast<float>(amplitude * std::sin(2 * 3.14159265358979 * freq * static_cast<double>(f) / 48000.0));
    return s;
}

ostrel::JsonValue readJson(const std::string& path) {
    ostrel::JsonValue v;
    EXPECT_TRUE(ostrel::parseJson(fileBytes(path), v)) << path;
    return v;
}

double member(const ostrel::JsonValue& v, std::initializer_list<const char*> path) {
    const ostrel::JsonValue* at = &v;
    for (const char* name : path) {
        at = at->member(name);
        if (!at) return NAN;
    }
    return at->asNumber(NAN);
}

// Integrated loudness and the largest true peak of a file, measured here with libebur128.
struct Measured {
    double lufs = 0, truePeakDb = 0;
};
Measured measure(const std::string& path) {
    const Sound s = readSound(path);
    ebur128_state* st = ebur128_init(static_cast<unsigned>(s.channels), static_cast<unsigned long>(s.sampleRate),
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, s.samples.data(), static_cast<std::size_t>(s.frames));
    Measured m;
    ebur128_loudness_global(st, &m.lufs);
    double peak = 0;
    for (int c = 0; c < s.channels; ++c) {
        double p = 0;
        ebur128_true_peak(st, static_cast<unsigned>(c), &p);
        peak = std::max(peak, p);
    }
    m.truePeakDb = 20 * std::log10(peak);
    ebur128_destroy(&st);
    return m;
}

std::string fixedDecimals(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The shortest text that reads back as the same float.
std::string floatText(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
    return std::string(buf, r.ptr);
}

}  // namespace

// A 997 Hz sine at -20 dBFS in both channels is -20 LUFS; a bypassed render leaves it so.
TEST(RenderLoudness, FiguresOfSignalsOfKnownLoudness) {
    TempDir dir;
    std::ofstream(dir / "bypass.json") << "{\"output\":{\"bypass\":true}}";
    writeSound(dir / "stereo.wav", sine(48000 * 6, 2, 997, -20), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSound(dir / "mono.wav", sine(48000 * 6, 1, 997, -20), 1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    for (const char* name : {"stereo.wav", "mono.wav"}) {  // mono counts as played on both speakers
        const RunResult r = runRender({"--config", dir / "bypass.json", "--report", dir / "r.json", dir / name, dir / "out.wav"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("ostrel-render: loudness in -20.0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ostrel-render: loudness out -20.0"), std::string::npos) << r.out;
        const ostrel::JsonValue report = readJson(dir / "r.json");
        for (const char* side : {"input", "output"}) {
            EXPECT_NEAR(member(report, {"loudness", side, "integratedLufs"}), -20.0, 0.05) << name << side;
            EXPECT_NEAR(member(report, {"loudness", side, "loudnessRangeLu"}), 0.0, 0.05) << name << side;
            EXPECT_NEAR(member(report, {"loudness", side, "samplePeakDbfs"}), -20.0, 0.01) << name << side;
            EXPECT_NEAR(member(report, {"loudness", side, "truePeakDbtp"}), -20.0, 0.05) << name << side;
        }
        EXPECT_EQ(member(report, {"frames"}), 48000 * 6);
        EXPECT_EQ(member(report, {"settings", "bufferFrames"}), 480);
        ASSERT_NE(report.member("settings")->member("config"), nullptr);
        EXPECT_TRUE(report.member("settings")->member("config")->member("output")->member("bypass")->asBool(false));
    }
    // Silence has no loudness: "-inf" in the summary, null in the report.
    writeSound(dir / "silence.wav", std::vector<float>(48000 * 2, 0.0f), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const RunResult r = runRender({"--report", dir / "s.json", dir / "silence.wav", dir / "out.wav"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("loudness in -inf LUFS"), std::string::npos) << r.out;
    const ostrel::JsonValue report = readJson(dir / "s.json");
    EXPECT_TRUE(report.member("loudness")->member("input")->member("integratedLufs")->isNull());
}

// The target lands within 0.1 LU on the written file, under the ceiling, and the file is exactly the
// render with the output gain the report names; where the ceiling comes first it says by how much.
TEST(RenderLoudness, TargetIsReachedOrTheShortfallNamed) {
    TempDir dir;
    writeSound(dir / "in.wav", makeSignal(48000 * 8, 2, 48000, 0.5f), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    struct Case {
        std::vector<std::string> extra;
        double target, ceiling;
        bool reachable;
    };
    const Case cases[] = {
        {{"--target-lufs", "-23"}, -23, -1, true},
        {{"--target-lufs", "-16", "--true-peak-ceiling", "-0.5"}, -16, -0.5, true},
        {{"--target-lufs", "-6"}, -6, -1, false},
        {{"--target-lufs=-9", "--true-peak-ceiling=-3"}, -9, -3, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.extra;
        for (const std::string& a : {dir / "r.json", dir / "in.wav", dir / "out.wav"}) args.push_back(a);
        args.insert(args.end() - 3, "--report");
        const RunResult r = runRender(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Measured m = measure(dir / "out.wav");
        EXPECT_LE(m.truePeakDb, c.ceiling + 0.01) << c.target;
        const ostrel::JsonValue report = readJson(dir / "r.json");
        EXPECT_EQ(report.member("target")->member("reached")->asBool(false), c.reachable) << c.target;
        if (c.reachable) {
            EXPECT_NEAR(m.lufs, c.target, 0.1) << r.out;
            EXPECT_NE(r.out.find("reached "), std::string::npos) << r.out;
        } else {
            EXPECT_GE(m.truePeakDb, c.ceiling - 0.2) << "the ceiling is reached: " << r.out;
            const double shortfall = member(report, {"target", "shortfallLu"});
            EXPECT_NEAR(shortfall, c.target - m.lufs, 0.02);
            EXPECT_NE(r.out.find("fell short by " + fixedDecimals(shortfall, 2) + " LU: the true-peak ceiling"),
                      std::string::npos)
                << r.out;
        }
        // The same bytes as a render with the chosen output gain.
        const double gain = member(report, {"settings", "outputGainDb"});
        const RunResult again = runRender({"--output-gain", floatText(gain), dir / "in.wav", dir / "same.wav"});
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(fileBytes(dir / "same.wav"), fileBytes(dir / "out.wav")) << c.target << " at " << gain << " dB";
    }
}

// The HTML report is one page that needs nothing else: no script, nothing to fetch; a failed render
// leaves no report behind.
TEST(RenderLoudness, HtmlReportIsSelfContained) {
    TempDir dir;
    writeSound(dir / "in.wav", makeSignal(48000 * 4, 2, 48000, 0.7f), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const RunResult r = runRender({"--report", dir / "r.html", "--target-lufs", "-20", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string page = fileBytes(dir / "r.html");
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    std::size_t charts = 0;
    for (std::size_t at = 0; (at = page.find("<svg", at)) != std::string::npos; ++at) ++charts;
    EXPECT_EQ(charts, 3u);
    for (const char* outside : {"<script", "http:", "https:", "src=", "url(", "@import"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_NE(page.find("Target -20.0 LUFS reached"), std::string::npos);

    const RunResult failed = runRender({"--report", dir / "f.html", dir / "missing.wav", dir / "out2.wav"});
    EXPECT_EQ(failed.exitCode, 2);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"in.wav", "out.wav", "r.html"}));
}

// The true peak between the samples: a quarter of the sample rate at 45 degrees has its samples 3 dB
// below its crest; on music the renderer's figure agrees with libebur128's.
TEST(RenderLoudness, TruePeakAgreesWithLibebur128) {
    TempDir dir;
    std::ofstream(dir / "bypass.json") << "{\"output\":{\"bypass\":true}}";
    std::vector<float> quarter(48000 * 2 * 2);
    for (std::size_t f = 0; f < quarter.size() / 2; ++f)
        quarter[2 * f] = quarter[2 * f + 1] =
            static_cast<float>(0.5 * std::sin(3.14159265358979 / 2 * static_cast<double>(f) + 3.14159265358979 / 4));
    writeSound(dir / "quarter.wav", quarter, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSound(dir / "music.wav", makeSignal(48000 * 3, 2, 48000, 0.9f), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSound(dir / "music96.wav", makeSignal(96000 * 2, 2, 96000, 0.9f), 2, 96000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    for (const char* name : {"quarter.wav", "music.wav", "music96.wav"}) {
        const RunResult r = runRender({"--config", dir / "bypass.json", "--report", dir / "r.json", dir / name, dir / "out.wav"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const ostrel::JsonValue report = readJson(dir / "r.json");
        const double truePeak = member(report, {"loudness", "output", "truePeakDbtp"});
        // Both read the crests of the noise near the Nyquist frequency a little low (a 4x grid misses
        // them by up to a few tenths of a dB); this one reads them at least as high.
        const double reference = measure(dir / "out.wav").truePeakDb;
        EXPECT_NEAR(truePeak, reference, 0.15) << name;
        EXPECT_GE(truePeak, reference - 0.05) << name;
        EXPECT_GE(truePeak, member(report, {"loudness", "output", "samplePeakDbfs"})) << name;
        if (std::string(name) == "quarter.wav") {
            EXPECT_GE(truePeak, -6.07);  // a reading a little high keeps a ceiling safe, one low would not
            EXPECT_LE(truePeak, -5.87);
            EXPECT_NEAR(member(report, {"loudness", "output", "samplePeakDbfs"}), -9.03, 0.02);
        }
    }
}
