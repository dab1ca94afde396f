// ostrel-play: plays a sound file, a tone or the built-in test programme to a render endpoint
// through a shared-mode client stream of the audio host.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "os/stop_signals.h"
#include "system/audio/audio_devices.h"
#include "tools/ostrel-play/sources.h"

namespace {

using namespace ostrel::system;

constexpr const char* kUsage =
    "usage: ostrel-play [--endpoint ID] (FILE | --tone HZ | --program) [--seconds S] [--loop]\n"
    "  --endpoint ID  a render endpoint: \"{0.0.0.00000000}.{guid}\" or its \"{guid}\" (default: the\n"
    "                 default render endpoint)\n"
    "  FILE           a sound file (resampled to the endpoint's rate when it differs)\n"
    "  --tone HZ      a sine at -12 dBFS (plays until --seconds or Ctrl-C)\n"
    "  --program      the built-in 32 s test programme\n"
    "  --seconds S    stop after S seconds\n"
    "  --loop         start the file or programme again at its end\n"
    "Exit codes: 0 played, 1 playback failed, 2 bad arguments or input, 130 interrupted.\n";

// Prints the failed step with the text of its HRESULT and gives back exit code 1, so main can
// write "return fail(...)" at each playback error. The extra sentences cover the three codes a
// user can act on.
int fail(const std::string& step, HRESULT hr) {
    std::cerr << "ostrel-play: " << step << " failed (" << hresultText(hr) << ")";
    if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING) std::cerr << ": the audio host is not running";
    if (hr == E_NOTFOUND) std::cerr << ": no such active render endpoint";
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED) std::cerr << ": the audio host closed the stream";
    std::cerr << "\n";
    return 1;
}

// Gives exit code 2, which sets bad arguments apart from the playback failures that fail reports
// with 1.
int usage(const std::string& problem) {
    std::cerr << "ostrel-play: " << problem << "\n" << kUsage;
    return 2;
}

// Accepts the text only when strtod consumes all of it: "440" passes, while "440Hz" stops at the H
// and the empty string leaves end at text. The isfinite test turns away "inf", "nan" and
// overflowing input such as 1e999. The value is written even on failure, so the result must be
// tested first.
bool parseNumber(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == 0 && std::isfinite(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::string endpoint, file;
    std::optional<double> tone, seconds;
    bool programme = false, loop = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        double v = 0;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            // Options that take a value match only when another argument follows. A trailing
            // "--tone" therefore falls through to the last branch and is reported as incomplete.
            return 0;
        } else if (arg == "--endpoint" && i + 1 < argc) {
            endpoint = argv[++i];
        } else if (arg == "--tone" && i + 1 < argc) {
            if (!parseNumber(argv[++i], v) || v <= 0 || v > 100000) return usage("bad tone frequency \"" + std::string(argv[i]) + "\"");
            tone = v;
        } else if (arg == "--program") {
            programme = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            if (!parseNumber(argv[++i], v) || v <= 0 || v > 1e7) return usage("bad duration \"" + std::string(argv[i]) + "\"");
            seconds = v;
        } else if (arg == "--loop") {
            loop = true;
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            // Taken once only: a second bare name finds file already set and ends in the usage
            // error.
            file = arg;
        } else {
            return usage("unknown or incomplete argument \"" + arg + "\"");
        }
    }
    // Counts the kinds of source that were given; none at all is refused just as two are.
    if ((file.empty() ? 0 : 1) + (tone ? 1 : 0) + (programme ? 1 : 0) != 1) {
        return usage("give exactly one of FILE, --tone HZ and --program");
    }

    std::string id;
    if (endpoint.empty()) {
        if (const HRESULT hr = getDefaultRenderEndpoint(id); failed(hr)) return fail("finding the default endpoint", hr);
    } else {
        // The rfind from position 0 is a starts-with test. An id that already has the prefix is
        // used as it stands, and anything else goes through renderDeviceId.
        id = endpoint.rfind(kRenderDeviceIdPrefix, 0) == 0 ? endpoint : renderDeviceId(endpoint);
    }

    AudioClient client;
    if (const HRESULT hr = client.activate(id); failed(hr)) return fail("opening endpoint " + id, hr);
    WAVEFORMATEX* mix = nullptr;
    if (const HRESULT hr = client.getMixFormat(&mix); failed(hr)) return fail("reading the mix format", hr);
    // Rate and channel count are copied out here because mix is freed right after initialize,
    // while the sources and the frame arithmetic below still need both.
    const std::uint32_t rate = mix->nSamplesPerSec;
    const std::uint32_t channels = mix->nChannels;
    // 100 ms of buffer: refilled every few milliseconds, far from the host's 10 ms period.
    HRESULT hr = client.initialize(AudioShareMode::Shared, 0, 1'000'000, 0, mix, nullptr);
    // Freed before hr is looked at, so the failure path releases the format too.
    CoTaskMemFree(mix);
    if (failed(hr)) return fail("initialising the stream", hr);

    // The source can be made only now, since it renders directly at the rate and channel count of
    // the mix.
    std::unique_ptr<ostrel::play::Source> source;
    if (tone) {
        source = ostrel::play::makeTone(*tone, rate, channels);
    } else if (programme) {
        source = ostrel::play::makeProgramme(rate, channels);
    } else {
        std::string error;
        source = ostrel::play::openFile(file, rate, channels, error);
        if (source == nullptr) {
            std::cerr << "ostrel-play: " << error << "\n";
            return 2;
        }
    }

    UINT32 bufferFrames = 0;
    AudioRenderClient render;
    if (failed(hr = client.getBufferSize(bufferFrames)) || failed(hr = client.getRenderClient(render))) {
        return fail("preparing the stream", hr);
    }
    ostrel::os::noteStopSignals();
    std::cout << "Playing " << source->describe() << " to " << id << " (" << rate << " Hz, " << channels
              << " channels)\n"
              << std::flush;

    // The limit is in frames: 2.5 s at 48000 Hz gives 120000. Without --seconds it is the largest
    // 64-bit number, which leaves the end to the source or a stop signal.
    const std::uint64_t limit = seconds ? static_cast<std::uint64_t>(*seconds * rate) : UINT64_MAX;
    std::uint64_t played = 0;
    bool started = false, ended = false;
    while (!ended && !ostrel::os::stopRequested()) {
        UINT32 padding = 0;
        if (failed(hr = client.getCurrentPadding(padding))) return fail("playing", hr);
        // Asks for no more than the free part of the buffer or the rest of the limit. With 4800
        // buffer frames and 4320 still queued, up to 480 are rendered.
        auto room = static_cast<std::uint32_t>(std::min<std::uint64_t>(bufferFrames - padding, limit - played));
        if (room > 0) {
            BYTE* data = nullptr;
            if (failed(hr = render.getBuffer(room, &data))) return fail("playing", hr);
            // The sources write 32-bit floats, so this cast relies on the mix format having float
            // samples.
            auto* out = reinterpret_cast<float*>(data);
            std::uint32_t got = source->render(out, room);
            // A short render means the source has ended. With --loop the rest of the same block is
            // filled from the start, which leaves no gap, and a very short file may be rewound
            // several times in one pass.
            while (got < room && loop && source->rewind()) {
                const std::uint32_t more = source->render(out + std::size_t{got} * channels, room - got);
                // Nothing after a rewind means an empty source; without this break the loop would
                // spin for ever.
                if (more == 0) break;
                got += more;
            }
            // Releases the frames really written, which may be fewer than were asked for at the
            // end of the source.
            if (failed(hr = render.releaseBuffer(got, 0))) return fail("playing", hr);
            played += got;
            if (got < room || played >= limit) ended = true;
        }
        // The stream starts after the first fill, so the host finds sound in the buffer from its
        // first period.
        if (!started) {
            if (failed(hr = client.start())) return fail("starting the stream", hr);
            started = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the host play what is buffered.
    while (!ostrel::os::stopRequested()) {
        UINT32 padding = 0;
        if (failed(hr = client.getCurrentPadding(padding))) return fail("playing", hr);
        // Zero padding means that the host has taken every queued frame; stopping earlier would
        // cut off the end.
        if (padding == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client.stop();
    // Counts the frames handed to the host, so after an interruption it can include some that were
    // still in the buffer.
    std::printf("Played %.2f s\n", static_cast<double>(played) / rate);
    return ostrel::os::stopRequested() ? 130 : 0;
}
