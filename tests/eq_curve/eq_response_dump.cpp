// Prints the equaliser's magnitude response as the audio engine designs it: the configuration (a
// "config" JSON object in a file) is read and normalised as the studio reads the page's messages,
// every enabled band in use is designed by the engine's own band design at the given sample rate,
// and the product of the sections' transfer functions is evaluated at 200 log-spaced frequencies
// from 20 Hz to 20 kHz. One line per frequency: "<frequency Hz> <magnitude dB>".
//
//   eq_response_dump <sample rate> <config.json>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>

#include "config/config.h"
#include "engine/biquad.h"
#include "common/json.h"

namespace {

constexpr int kPoints = 200;

double cascadeDb(const ostrel::MasteringConfig& config, double sampleRate, double frequency) {
    if (!config.eqEnabled) return 0.0;
    const std::complex<double> zInv = std::polar(1.0, -2.0 * std::numbers::pi * frequency / sampleRate);
    std::complex<double> h = 1.0;
    for (std::uint64_t i = 0; i < config.bandCount; ++i) {
        ostrel::EqBandProcessor band;
        ostrel::designEqBand(band, config.bands[i], sampleRate);
        if (!band.active) continue;
        for (std::uint64_t s = 0; s < band.count; ++s) {
            const ostrel::BiquadCoeffs& c = band.sections[s];
            h *= (c.b0 + zInv * (c.b1 + zInv * c.b2)) / (1.0 + zInv * (c.a1 + zInv * c.a2));
        }
    }
    return 20.0 * std::log10(std::abs(h));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: eq_response_dump <sample rate> <config.json>\n");
        return 2;
    }
    const double sampleRate = std::strtod(argv[1], nullptr);
    if (!(sampleRate >= 8000.0)) {
        std::fprintf(stderr, "eq_response_dump: sample rate '%s' is not a number of at least 8000\n", argv[1]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ostrel::JsonValue value;
    if (!in || !ostrel::parseJson(text, value) || !ostrel::looksLikeConfig(value)) {
        std::fprintf(stderr, "eq_response_dump: '%s' holds no configuration\n", argv[2]);
        return 2;
    }
    const ostrel::MasteringConfig config = ostrel::readConfigJson(value, ostrel::firstPresetConfig());
    for (int i = 0; i < kPoints; ++i) {
        const double f = 20.0 * std::pow(1000.0, static_cast<double>(i) / (kPoints - 1));
        std::printf("%.17g %.9f\n", f, cascadeDb(config, sampleRate, f));
    }
    return 0;
}
