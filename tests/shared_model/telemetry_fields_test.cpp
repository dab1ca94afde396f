// The engine's telemetry reaches the block's layout member by member, at the offsets the table gives.
#include <gtest/gtest.h>

#include <cstring>

#include "config/telemetry_fields.h"
#include "engine/engine.h"
#include "shared_state/shared_state.h"

using namespace ostrel;

namespace {

// Every engine member a different non-zero value; the spectra count up from 1000.
EngineTelemetry distinctTelemetry(bool spectrumValid) {
    EngineTelemetry t;
    // Advances by 1 only inside the engine branch of the macro, so the engine members get 1.5,
    // 2.5, 3.5 and so on in table order. EngineMembersLandAtTheirOffsets repeats this count, so
    // the two must change together.
    float next = 1.5f;
#define OSTREL_TEST_SET(member, source, kind, ...) \
    OSTREL_TELEMETRY_IF_ENGINE_##source(t.member = static_cast<decltype(t.member)>(next); next += 1.0f;)
    OSTREL_TELEMETRY_FIELDS(OSTREL_TEST_SET)
#undef OSTREL_TEST_SET
    for (std::size_t i = 0; i < kSpectrumBands; ++i) {
        t.spectrumInDb[i] = 1000.0f + static_cast<float>(i);
        t.spectrumOutDb[i] = 2000.0f + static_cast<float>(i);
    }
    // Assigned after the table walk, so the argument has the last word on this flag.
    t.spectrumValid = spectrumValid;
    return t;
}

// Copies the bytes out instead of casting the pointer to float, so the read breaks no aliasing or
// alignment rule at any offset.
float floatAt(const TelemetrySnapshot& s, std::size_t offset) {
    float v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&s) + offset, sizeof v);
    return v;
}

}  // namespace

TEST(TelemetryFields, EngineMembersLandAtTheirOffsets) {
    const EngineTelemetry t = distinctTelemetry(true);
    TelemetrySnapshot s;
    s.sampleRate = 44100;
    copyEngineTelemetry(t, s);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
    // Runs in step with the counter in distinctTelemetry: it moves on only after an engine field,
    // so a member stored at its neighbour's offset shows up as a value off by 1 or more.
    float expected = 1.5f;
    for (const TelemetryField& f : kTelemetryFields) {
        if (f.source != TelemetrySource::Engine) {
            EXPECT_NE(f.kind, TelemetryKind::Float) << f.name;
            continue;
        }
        if (f.kind == TelemetryKind::Float)
            EXPECT_EQ(floatAt(s, f.offset), expected) << f.name;
        else
            EXPECT_EQ(bytes[f.offset], 1) << f.name << ": a set flag is stored as 1";
        expected += 1.0f;
    }
    EXPECT_EQ(s.sampleRate, 44100) << "the stream's members are the host's";
    EXPECT_EQ(s.apoActive, 0);
    for (const TelemetrySpectrum& sp : kTelemetrySpectra) EXPECT_GE(floatAt(s, sp.offset), 1000.0f) << sp.name;
    // The last band of the output spectrum: 63 floats of 4 bytes put it 252 bytes after the start,
    // and it was filled with 2000 + 63.
    EXPECT_EQ(floatAt(s, kTelemetrySpectra[1].offset + 4 * 63), 2063.0f);
}

TEST(TelemetryFields, SpectraOnlyWithAValidAnalysis) {
    TelemetrySnapshot s;
    // A marker value that must outlive the copy. The source bands hold 1000 and up, so -50 can
    // remain only if the copy leaves the spectra alone when the analysis is not valid.
    s.spectrumInDb[5] = -50.0f;
    copyEngineTelemetry(distinctTelemetry(false), s);
    EXPECT_EQ(s.spectrumInDb[5], -50.0f);
    EXPECT_EQ(s.spectrumValid, 0);

    int spectra = 0;
    int members = 0;
    // The member callback runs once for every table entry whatever the flags say, while the
    // spectrum callback depends on spectrumValid: no calls after the first copy, two after the
    // second.
    visitTelemetry(s, [&](const TelemetryField&, double) { ++members; },
                   [&](const TelemetrySpectrum&, std::span<const float, kSpectrumBands>) { ++spectra; });
    EXPECT_EQ(members, static_cast<int>(std::size(kTelemetryFields)));
    EXPECT_EQ(spectra, 0);
    copyEngineTelemetry(distinctTelemetry(true), s);
    visitTelemetry(s, [](const TelemetryField&, double) {},
                   [&](const TelemetrySpectrum& f, std::span<const float, kSpectrumBands> bands) {
                       ++spectra;
                       EXPECT_EQ(bands[0], f.name == "spectrumInDb" ? 1000.0f : 2000.0f);
                   });
    EXPECT_EQ(spectra, 2);
}
