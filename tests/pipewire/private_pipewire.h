// Test fixtures around a private PipeWire server (private_pipewire.sh): start and stop it in a
// temporary folder, point this process and the commands it runs at it, record a sink's monitor, and
// compare recorded audio with what was expected.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "os/paths.h"
#include "os/process_info.h"

namespace ostrel::pwtest {

namespace fs = std::filesystem;

inline std::string shellWord(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// How long a test waits for the graph to settle after a change. A settled graph answers within
// milliseconds; the bound only ends a wait that failed, and a loaded machine (a sanitizer build beside
// other builds) can take several seconds to reschedule the streams.
inline constexpr std::chrono::milliseconds kSettleTimeout{20000};

// Waits up to timeout for condition; true when it held.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

struct Sound {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

inline Sound readSoundFile(const fs::path& path) {
    Sound s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (f == nullptr) return s;
    s.sampleRate = info.samplerate;
    s.channels = info.channels;
    s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, s.samples.data(), info.frames), info.frames);
    sf_close(f);
    return s;
}

class PrivatePipeWire {
public:
    explicit PrivatePipeWire(int quantum = 1024) : quantum_(quantum) {
        std::random_device rd;
        for (;;) {
            dir_ = fs::temp_directory_path() / ("ostrel-pw-" + std::to_string(rd()) + std::to_string(rd()));
            if (fs::create_directory(dir_)) break;
        }
        // This process (the backend under test) and every command it runs talk to this server only.
        os::setEnvironmentVariable("XDG_RUNTIME_DIR", (dir_ / "run").string());
        os::setEnvironmentVariable("PIPEWIRE_RUNTIME_DIR", (dir_ / "run").string());
        os::setEnvironmentVariable("XDG_CONFIG_HOME", (dir_ / "config").string());
        os::setEnvironmentVariable("XDG_STATE_HOME", (dir_ / "state").string());
        os::unsetEnvironmentVariable("PIPEWIRE_REMOTE");
        os::unsetEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    }
    ~PrivatePipeWire() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // The server is stopped by a watcher should this process end without stopping it.
    bool start() {
        return script("start", std::to_string(quantum_) + " " + std::to_string(os::currentProcessId())) == 0;
    }
    void stop() { script("stop", ""); }

    const fs::path& dir() const { return dir_; }
    std::string logs() const {
        return slurp(dir_ / "pipewire.log") + slurp(dir_ / "wireplumber.log") + slurp(dir_ / "start-timeout.log");
    }

    // Runs a shell command line against this server; returns its exit code, output in out.
    int run(const std::string& commandLine, std::string* out = nullptr) const {
        const fs::path o = dir_ / "cmd.out";
        const fs::path rc = dir_ / "cmd.rc";
        const std::string wrapped = "( " + commandLine + " ) >" + shellWord(o.string()) + " 2>&1 </dev/null; echo $? >" +
                                    shellWord(rc.string());
        if (std::system(("sh -c " + shellWord(wrapped)).c_str()) != 0) return -1;
        if (out != nullptr) *out = slurp(o);
        return std::atoi(slurp(rc).c_str());
    }

    // The node name of the configured default sink ("" when none), as the session manager stores it.
    std::string metadataValue(const std::string& key) const {
        std::string out;
        run("pw-metadata 0 " + shellWord(key), &out);
        const std::string marker = "value:'";
        const auto at = out.find(marker);
        if (at == std::string::npos) return {};
        const auto end = out.find('\'', at + marker.size());
        const std::string value = out.substr(at + marker.size(), end - at - marker.size());
        const auto name = value.find("\"name\":\"");
        if (name == std::string::npos) return value;
        const auto nameEnd = value.find('"', name + 8);
        return value.substr(name + 8, nameEnd - name - 8);
    }

    // A node's state as the server reports it ("running", "idle", "suspended", ...; "" when unknown).
    std::string nodeState(const std::string& node) const {
        std::string out;
        run("pw-cli info " + shellWord(node), &out);
        const std::string marker = "state: \"";
        const auto at = out.find(marker);
        if (at == std::string::npos) return {};
        return out.substr(at + marker.size(), out.find('"', at + marker.size()) - at - marker.size());
    }

    // True once the port lists (pw-link -i / -o) show port.
    bool waitForPort(const std::string& port, bool input) const {
        return waitUntil([&] {
            std::string ports;
            run(std::string("pw-link ") + (input ? "-i" : "-o"), &ports);
            return ports.find(port + "\n") != std::string::npos;
        }, std::chrono::seconds(5));
    }

    struct Take {
        std::vector<float> direct;     // what the player sent, stereo
        std::vector<float> monitored;  // what reached the sink, stereo, on the same clock
    };

    // Plays file with pw-play to the default sink and records, in one four-channel recorder, the
    // player's own output and the monitor of sink. Both halves are captured in the same graph cycles,
    // so the lag between them is what the path to the sink adds. The file must start with at least
    // half a second of silence: the player's ports are linked to the recorder once they exist.
    Take playThrough(const fs::path& file, const std::string& sink) const {
        Take take;
        const fs::path out = dir_ / "take.wav";
        const fs::path recorderPid = dir_ / "recorder.pid";
        const fs::path playerPid = dir_ / "player.pid";
        fs::remove(out);
        run("pw-record -P '{ node.name = ostrel-test-recorder node.autoconnect = false }' --rate 48000 --channels 4"
            " --channel-map FL,FR,RL,RR --format f32 " + shellWord(out.string()) + " >/dev/null 2>&1 & echo $! > " +
            shellWord(recorderPid.string()));
        EXPECT_TRUE(waitForPort("ostrel-test-recorder:input_RR", true));
        EXPECT_EQ(run("pw-link " + shellWord(sink + ":monitor_FL") + " ostrel-test-recorder:input_RL && pw-link " +
                      shellWord(sink + ":monitor_FR") + " ostrel-test-recorder:input_RR"), 0);
        run("pw-play -P '{ node.name = ostrel-test-player }' " + shellWord(file.string()) + " >/dev/null 2>&1 & echo $! > " +
            shellWord(playerPid.string()));
        EXPECT_TRUE(waitForPort("ostrel-test-player:output_FR", false));
        EXPECT_EQ(run("pw-link ostrel-test-player:output_FL ostrel-test-recorder:input_FL && "
                      "pw-link ostrel-test-player:output_FR ostrel-test-recorder:input_FR"), 0);
        EXPECT_TRUE(waitForExit(playerPid, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run("kill -INT $(cat " + shellWord(recorderPid.string()) + ")");
        EXPECT_TRUE(waitForExit(recorderPid, std::chrono::seconds(5)));
        const Sound sound = readSoundFile(out);
        if (sound.channels != 4) {
            ADD_FAILURE() << "recording has " << sound.channels << " channels";
            return take;
        }
        for (std::size_t f = 0; f < sound.samples.size() / 4; ++f) {
            take.direct.push_back(sound.samples[4 * f]);
            take.direct.push_back(sound.samples[4 * f + 1]);
            take.monitored.push_back(sound.samples[4 * f + 2]);
            take.monitored.push_back(sound.samples[4 * f + 3]);
        }
        return take;
    }

    // Waits for the process whose pid is in pidFile to end (a zombie counts as ended: its reaper may
    // be slow); kills it when the time runs out.
    bool waitForExit(const fs::path& pidFile, std::chrono::milliseconds timeout) const {
        const std::string pid = slurp(pidFile);
        const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
        const bool ended = waitUntil([&] {
            std::ifstream in(stat);
            std::string pidField, name, state;
            return !(in >> pidField >> name >> state) || state == "Z";
        }, timeout);
        if (!ended) run("kill -KILL " + pid);
        return ended;
    }

private:
    int script(const std::string& command, const std::string& extra) const {
        std::string line = shellWord(OSTREL_PRIVATE_PIPEWIRE) + " " + command + " " + shellWord(dir_.string()) + " " + extra;
        return run(line);
    }

    int quantum_;
    fs::path dir_;
};

inline void writeSound(const fs::path& path, const std::vector<float>& samples, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    EXPECT_EQ(sf_writef_float(f, samples.data(), frames), frames);
    sf_close(f);
}

// Stereo test material: 0.6 s of silence, then `seconds` of tones, a beat and noise with different
// content per channel, then 0.4 s of silence.
inline std::vector<float> paddedSignal(double seconds, int rate = 48000, float level = 0.4f) {
    const auto lead = static_cast<std::size_t>(rate * 3 / 5);
    const auto body = static_cast<std::size_t>(seconds * rate);
    const auto tail = static_cast<std::size_t>(rate * 2 / 5);
    std::vector<float> s((lead + body + tail) * 2, 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t f = 0; f < body; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double kick = std::exp(-std::fmod(t, 0.25) / 0.05) * std::sin(2 * M_PI * 60 * t);
        for (int c = 0; c < 2; ++c) {
            const double tone = 0.5 * std::sin(2 * M_PI * (220.0 * (1 + c * 0.5)) * t) + 0.15 * std::sin(2 * M_PI * 3100.0 * t + c);
            s[(lead + f) * 2 + static_cast<std::size_t>(c)] = level * static_cast<float>(0.5 * tone + 0.4 * kick + 0.1 * noise(rng));
        }
    }
    return s;
}

// How a recording relates to a reference: the lag at which they line up best (recording frame =
// reference frame + lag), the least-squares gain at that lag, and the remaining error relative to the
// scaled reference.
//
// A loaded machine without real-time scheduling may drop a cycle now and then in any client (player,
// recorder, host), so gain and match are judged block by block: the gain is the median of the
// blocks' gains, and `matched` the share of sounding blocks that equal the scaled reference within
// 2 % (rms). A wrong gain, a missing or doubled quantum and unprocessed audio all fail every block.
struct Alignment {
    long lag = 0;
    double correlation = 0;  // normalised, 1 for a perfect match
    double gain = 0;
    double matched = 0;      // share of blocks that match
};

inline long onsetFrame(const std::vector<float>& s, float threshold) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::fabs(s[i]) > threshold) return static_cast<long>(i / 2);
    return -1;
}

// Lines the recording up with the reference: a coarse lag from the first sound in each, refined by
// cross-correlation of the left channel over the first third of a second.
inline Alignment align(const std::vector<float>& reference, const std::vector<float>& recording) {
    Alignment best;
    const long refFrames = static_cast<long>(reference.size() / 2);
    const long recFrames = static_cast<long>(recording.size() / 2);
    const long refOnset = onsetFrame(reference, 1e-3f);
    const long recOnset = onsetFrame(recording, 1e-3f);
    if (refOnset < 0 || recOnset < 0) return best;
    const long coarse = recOnset - refOnset;
    const long window = 16000;
    const long from = std::max(0L, refOnset - 256);
    for (long lag = coarse - 2048; lag <= coarse + 2048; ++lag) {
        double dot = 0, refEnergy = 0, recEnergy = 0;
        for (long f = from; f < from + window && f < refFrames; ++f) {
            if (f + lag < 0 || f + lag >= recFrames) continue;
            const double x = reference[static_cast<std::size_t>(2 * f)];
            const double r = recording[static_cast<std::size_t>(2 * (f + lag))];
            dot += x * r;
            refEnergy += x * x;
            recEnergy += r * r;
        }
        const double c = (refEnergy > 0 && recEnergy > 0) ? dot / std::sqrt(refEnergy * recEnergy) : 0;
        if (c > best.correlation) {
            best.correlation = c;
            best.lag = lag;
        }
    }
    constexpr long kBlock = 1024;
    std::vector<double> gains;
    std::vector<std::pair<double, double>> blocks;  // (reference energy, cross term) per block
    std::vector<long> starts;
    for (long start = 0; start + kBlock <= refFrames; start += kBlock) {
        double energy = 0, cross = 0;
        for (long f = start; f < start + kBlock; ++f) {
            const long g = f + best.lag;
            if (g < 0 || g >= recFrames) continue;
            for (std::size_t c = 0; c < 2; ++c) {
                const double x = reference[static_cast<std::size_t>(2 * f) + c];
                energy += x * x;
                cross += x * recording[static_cast<std::size_t>(2 * g) + c];
            }
        }
        if (energy < 1e-4 * kBlock) continue;  // quiet block: no say in gain or match
        gains.push_back(cross / energy);
        starts.push_back(start);
    }
    if (gains.empty()) return best;
    std::vector<double> sorted = gains;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    best.gain = sorted[sorted.size() / 2];
    std::size_t good = 0;
    for (long start : starts) {
        double err = 0, sig = 0;
        for (long f = start; f < start + kBlock; ++f) {
            const long g = f + best.lag;
            for (std::size_t c = 0; c < 2; ++c) {
                const double x = best.gain * reference[static_cast<std::size_t>(2 * f) + c];
                const double r = g >= 0 && g < recFrames ? recording[static_cast<std::size_t>(2 * g) + c] : 0.0;
                err += (r - x) * (r - x);
                sig += x * x;
            }
        }
        if (err <= 0.02 * 0.02 * sig) ++good;
    }
    best.matched = static_cast<double>(good) / static_cast<double>(starts.size());
    return best;
}

// Plays file through sink (see playThrough) and lines up what reached the sink with what the player
// sent, scaled by reference (a function of the sent audio: the expected processing; identity when
// empty). Without real-time guarantees a loaded machine drops cycles in any client now and then, so
// a take in which fewer than 95 % of the blocks match is played again, up to `tries` times; the
// best take counts. A wrong result fails every take.
inline Alignment playAndAlign(const PrivatePipeWire& server, const fs::path& file, const std::string& sink,
                              const std::function<std::vector<float>(const std::vector<float>&)>& expected = {},
                              int tries = 3, PrivatePipeWire::Take* bestTake = nullptr) {
    Alignment best;
    for (int i = 0; i < tries; ++i) {
        PrivatePipeWire::Take take = server.playThrough(file, sink);
        const Alignment a = align(expected ? expected(take.direct) : take.direct, take.monitored);
        if (i == 0 || a.matched > best.matched) {
            best = a;
            if (bestTake != nullptr) *bestTake = std::move(take);
        }
        if (best.matched >= 0.95) break;
    }
    return best;
}

}  // namespace ostrel::pwtest
