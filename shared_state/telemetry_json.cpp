/*
 * Turns one telemetry snapshot into JSON members by giving visitTelemetry two callbacks, one for
 * single fields and one for spectra; the caller opens and closes the object around them.
 */
#include "shared_state/telemetry_json.h"

#include <cstdint>
#include <span>

namespace ostrel {

void writeTelemetryMembers(JsonWriter& w, const TelemetrySnapshot& s, bool withObjectMembers) {
    visitTelemetry(
        s,
        [&](const TelemetryField& f, double v) {
            if (!withObjectMembers && f.source == TelemetrySource::Object) return;
            w.key(f.name);
            switch (f.kind) {
                case TelemetryKind::Float: w.number(static_cast<float>(v)); return;
                case TelemetryKind::Flag: w.boolean(v != 0.0); return;
                // The block holds the rate as a signed 32-bit number; it is shown unsigned.
                case TelemetryKind::Int:
                    // Going through the signed type first matters: converting a negative double
                    // straight to an unsigned type is undefined. A stored -1 thus prints as
                    // 4294967295.
                    w.unsignedInteger(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
                    return;
                case TelemetryKind::Count: w.unsignedInteger(static_cast<std::uint64_t>(v)); return;
            }
        },
        [&](const TelemetrySpectrum& f, std::span<const float, kSpectrumBands> bands) {
            w.key(f.name).beginArray();
            for (const float band : bands) w.number(band);
            w.endArray();
        });
}

}  // namespace ostrel
