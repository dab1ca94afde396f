/*
 * Runs the renderer as a child process and supplies the sound files that go in and the means to
 * inspect what comes out. Arguments are quoted one by one, joined to a command line and run by a
 * shell whose streams and exit code are collected through a scratch folder. Sound files pass
 * through libsndfile, or are packed and parsed byte by byte where a test must not depend on it.
 * The engine can also be driven directly in the test process, for reference samples and meter
 * values. Each temporary folder lives as long as its object.
 */
#include "tests/render/render_test_support.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/engine.h"
#include "os/fp_mode.h"

namespace rendertest {

namespace fs = std::filesystem;

namespace {

// Within single quotes the shell treats nothing as special but the closing quote. That one is
// closed, escaped and reopened: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    // The cast to unsigned char stops sign extension: a byte of 0xFF would otherwise become -1 and
    // set all the higher bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

std::string shellWord(const std::string& s) { return shellQuote(s); }

std::string fileBytes(const fs::path& path) { return slurp(path); }

RunResult runShell(const std::string& commandLine) {
    static std::atomic<int> counter{0};
    // The counter keeps calls within one process apart, the random number separates test processes
    // running at the same time.
    const fs::path dir = fs::temp_directory_path() /
                         ("ostrel-render-run-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    // The shell reports the exit code in a file, which keeps the test free of wait-status decoding.
    const std::string script = "( " + commandLine + " ) >" + shellQuote((dir / "out").string()) + " 2>" +
                               shellQuote((dir / "err").string()) + " </dev/null; echo $? >" +
                               shellQuote((dir / "rc").string());
    RunResult r;
    // The status here is that of the final echo, so it is 0 even when the renderer fails.
    // Otherwise the result keeps its initial values.
    if (std::system(("sh -c " + shellQuote(script)).c_str()) == 0) {
        r.out = slurp(dir / "out");
        r.err = slurp(dir / "err");
        r.exitCode = std::atoi(slurp(dir / "rc").c_str());
    }
    fs::remove_all(dir);
    return r;
}

RunResult runRender(const std::vector<std::string>& args) {
    std::string cmd = shellQuote(OSTREL_RENDER_PROGRAM);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    return runShell(cmd);
}

std::vector<float> makeSignal(std::int64_t frames, int channels, int sampleRate, float level) {
    std::vector<float> s(static_cast<std::size_t>(frames * channels));
    // The fixed seed makes the signal the same on each call with the same arguments, so two
    // renders of it can be compared.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::int64_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / sampleRate;
        const double beat = std::fmod(t, 0.25);
        // The beat restarts every 0.25 s, in which 60 Hz completes 15 whole cycles, so the sine is
        // at zero there and the restart makes no jump.
        const double kick = std::exp(-beat / 0.05) * std::sin(2 * 3.14159265358979 * 60 * t);
        for (int c = 0; c < channels; ++c) {
            // The channels differ: their low tones are 220, 330, 440 Hz and so on, and the high
            // one is shifted by c radians. With noise and kick the sum stays within 0.5 * 0.65 +
            // 0.4 + 0.1 = 0.825 of level.
            const double tone = std::sin(2 * 3.14159265358979 * (220.0 * (1 + c * 0.5)) * t) * 0.5 +
                                std::sin(2 * 3.14159265358979 * 3100.0 * t + c) * 0.15;
            s[static_cast<std::size_t>(f * channels + c)] =
                level * static_cast<float>(0.5 * tone + 0.4 * kick + 0.1 * noise(rng));
        }
    }
    return s;
}

void writeSound(const fs::path& path, const std::vector<float>& samples, int channels, int sampleRate, int format) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed assertion returns from this helper only; the calling test goes on, marked as
    // failed.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Needs at least one channel. Samples that do not fill a last frame are left out.
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    EXPECT_EQ(sf_writef_float(f, samples.data(), frames), frames);
    sf_close(f);
}

Sound readSound(const fs::path& path) {
    Sound s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // ASSERT_NE needs a function returning void, so the failure is recorded here and the next line
    // returns an empty Sound.
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (!f) return s;
    s.sampleRate = info.samplerate;
    s.channels = info.channels;
    s.frames = info.frames;
    s.format = info.format;
    s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, s.samples.data(), info.frames), info.frames);
    sf_close(f);
    return s;
}

void writeWidePcm16Wav(const fs::path& path, const std::vector<std::int16_t>& samples, int channels, int sampleRate) {
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string h = "RIFF";
    put32(h, 36 + dataBytes);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, 1);
    put16(h, static_cast<std::uint16_t>(channels));
    put32(h, static_cast<std::uint32_t>(sampleRate));
    // Computed as int, so the product has to stay below 2^31: 48000 * 1025 * 2 is 98,400,000.
    put32(h, static_cast<std::uint32_t>(sampleRate * channels * 2));
    put16(h, static_cast<std::uint16_t>(channels * 2));
    put16(h, 16);
    h += "data";
    put32(h, dataBytes);
    // The cast keeps the two's complement bits: -1 is written as FF FF.
    for (std::int16_t v : samples) put16(h, static_cast<std::uint16_t>(v));
    std::ofstream(path, std::ios::binary) << h;
}

Sound readFloatWavByHand(const fs::path& path) {
    Sound s;
    const std::string b = slurp(path);
    EXPECT_GE(b.size(), 12u);
    if (b.size() < 12) return s;
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 4), "WAVE");
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::string id = b.substr(pos, 4);
        const std::uint32_t size = get32(b, pos + 4);
        if (id == "fmt ") {
            std::uint16_t tag = get16(b, pos + 8);
            s.channels = get16(b, pos + 10);
            s.sampleRate = static_cast<int>(get32(b, pos + 12));
            // 0xFFFE marks the extensible format, whose real tag is in the first two bytes of the
            // subformat, 24 bytes into the chunk body.
            if (tag == 0xFFFE) tag = get16(b, pos + 8 + 24);
            EXPECT_EQ(tag, 3) << "not IEEE float";
            EXPECT_EQ(get16(b, pos + 22), 32);
        } else if (id == "data") {
            const std::size_t count = size / 4;
            s.samples.resize(count);
            for (std::size_t i = 0; i < count; ++i) s.samples[i] = std::bit_cast<float>(get32(b, pos + 8 + 4 * i));
            // The channel count comes from the fmt chunk, which has to precede the data; without
            // it the count of frames is 0 rather than a division by zero.
            s.frames = s.channels ? static_cast<std::int64_t>(count) / s.channels : 0;
            return s;
        }
        // Chunks are padded to even length, and the size leaves the pad byte out: a body of 5
        // bytes moves on by 14.
        pos += 8 + size + (size & 1);
    }
    ADD_FAILURE() << "no data chunk in " << path;
    return s;
}

Reference renderInProcess(std::vector<float> samples, int channels, int sampleRate,
                          const ostrel::MasteringConfig& config, std::uint64_t bufferFrames, bool analyzer) {
    auto engine = std::make_unique<ostrel::MasteringEngine>();
    // Held until the function returns, so every process call below runs under it.
    ostrel::os::ScopedFlushDenormals fp;
    engine->prepare(48000.0);
    engine->applyConfig(ostrel::firstPresetConfig());
    engine->prepare(sampleRate);
    engine->applyConfig(config);
    engine->reset();  // an offline render starts in its configuration, without a crossfade from the first preset
    engine->analyzerEnabled = analyzer;
    Reference ref;
    const std::uint64_t frames = samples.size() / static_cast<std::size_t>(channels);
    // bufferFrames must not be 0, or the loop never advances. The last block may be short: 1000
    // frames at 480 go in as 480, 480 and 40.
    for (std::uint64_t pos = 0; pos < frames; pos += bufferFrames) {
        const std::uint64_t n = std::min(bufferFrames, frames - pos);
        // The engine works in place on this function's own copy, so the caller's samples stay as
        // they were. The meters are read after each block, one entry apiece.
        engine->process(samples.data() + pos * static_cast<std::uint64_t>(channels), n,
                        static_cast<std::uint64_t>(channels));
        ref.limiterGrDb.push_back(engine->telemetry().limiterGrDb);
        ref.outputPeakLeft.push_back(engine->telemetry().outputPeakLeft);
    }
    ref.samples = std::move(samples);
    return ref;
}

TempDir::TempDir() {
    // GoogleTest returns null here outside a running test, so a TempDir must be created within
    // one.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("ostrel-render-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
             std::to_string(std::random_device{}()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives back the owner's rights first, in case a test took them away and the folder could not
    // be emptied. Errors go to ec because an exception leaving a destructor would end the program.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace rendertest
